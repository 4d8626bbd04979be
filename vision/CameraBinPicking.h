#pragma once
// The client of a bin-picking vision server on TCP: the camera's loop polls
// the server with "REQUEST", collects each reply ("0000start" ... "stop",
// optionally carrying a 640 x 480 8-bit bitmap after "#BMP#<length>#") in one
// accumulation buffer of 309,000 bytes, and offers the result and the
// picture through the camera interface.
//
// Outside bytes never grow memory: one accumulation buffer per camera and
// one picture; a bitmap is built only from bytes of its own message.
//
// Threads: Read [setup] before the camera is added; Start, Stop and the
// destructor [registry updater]; the loop ([camera thread]) owns the
// connection, the accumulation and the image slot's writes. GetTargetPos,
// GetStatus, Write and the configuration line [any]. The result members,
// the transfer matrix and the Up and Look vectors it rewrites are under
// m_stateMutex. BeginConnection and Receive (the byte path the loop feeds
// from its socket) are public for the tests and the fuzz target, which call
// them on one thread of their own instead of the loop.

#include "vision/NetworkCamera.h"

#include "core/Clock.h"
#include "core/Matrix44.h"
#include "core/Vector3.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Zorvan {
class TcpClient;
}

namespace Zorvan::Camera {

class CameraBinPicking : public NetworkCamera {
public:
    static constexpr const char* TYPE_ID = "SolutionBinPicking";
    static constexpr std::size_t AccumulationSize = 309000;
    static constexpr int ReadSize = 8192;
    // The bitmap a reply carries (640 x 480, 8 bits, palette): where its
    // "stop" is looked for.
    static constexpr std::size_t BitmapLength = 308278;
    // "#BMP#" is looked for only while fewer bytes are collected.
    static constexpr std::size_t BitmapHeaderWindow = 8320;
    // The text ParseMessage examines at most.
    static constexpr std::size_t MessageTextLength = 128;
    static constexpr std::chrono::seconds ActivityTimeout{4};

    explicit CameraBinPicking(const std::string& name);
    ~CameraBinPicking() override;

    void Start() override;
    int Read(const tinyxml2::XMLElement& element) override;
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const override;
    std::string GetCRIConfigString(int count) const override;
    int GetStatus() const override;
    // [camera thread] The two configuration lines.
    void PrintConfig() const;

    // [any] Stores only the angle (x and y are not used) and sets the
    // result valid.
    int SetImageCoordinate(int x, int y, double angle);
    // The first occurrence of pattern in text[0, length), or -1.
    static int Find(const char* text, unsigned length, const std::string& pattern);
    // [camera thread] Evaluates one message of length bytes (up to its
    // "stop"): 0 PASS, -1 FAIL, -2 neither; the picture from its own bytes.
    int ParseMessage(const char* message, unsigned length);

    // [camera thread] A new connection: nothing collected, bitmap mode off.
    void BeginConnection();
    // [camera thread] n bytes read from the server: collected and every
    // complete message evaluated. A message is dropped whole when it runs
    // over AccumulationSize bytes; bytes behind its "stop" (the next
    // reply's) never count against it.
    void Receive(const char* data, int n);
    std::size_t Accumulated() const { return m_accumulated; }

    // ---- Tests ----
    // [setup] The steady clock of the activity time-out, the loop's short
    // pauses (100 ms between polls, 50 ms after an empty read), and the
    // pause between connection attempts.
    void SetClock(ClockFunction clock) { m_clock = std::move(clock); }
    void SetPollSleep(SleepFunction sleep) { m_pollSleep = std::move(sleep); }

private:
    void MainLoop() override;
    // One pass of a connection; false when the connection is to end.
    bool Pass(TcpClient& client, SteadyTime& lastActivity);
    void Evaluate();
    // Receive for at most ReadSize bytes.
    void ReceiveRead(const char* data, std::size_t count);
    // count bytes read into the accumulation behind the bytes collected:
    // taken into the message and every complete message evaluated.
    void Collected(std::size_t count);
    SteadyTime Now() const { return ClockNow(m_clock); }
    // [camera thread] The picture of count bitmap bytes: a picture that
    // nobody holds any more rebuilt, else a new one. Raises
    // std::invalid_argument as the image does.
    std::shared_ptr<const Imaging::Image> MakePicture(const unsigned char* bytes, std::uint32_t count);

    // AccumulationSize bytes and one read, made once: the read that ends a
    // message may carry the next one's start.
    std::unique_ptr<char[]> m_accumulation;
    static constexpr std::size_t AccumulationCapacity = AccumulationSize + ReadSize;
    std::atomic<std::size_t> m_accumulated{0}; // atomic: tests read it while the loop runs
    bool m_bitmapMode = false;

    ClockFunction m_clock;
    SleepFunction m_pollSleep;
    // A released picture waits here for the next message instead of being
    // freed: a new 300 KB buffer per message cost its allocation and page
    // faults. Shared with the pictures, which may outlive the camera.
    struct PictureSpare;
    std::shared_ptr<PictureSpare> m_pictureSpare;
};

} // namespace Zorvan::Camera
