#pragma once
// The ifm O2D smart camera (200 and 500 series) on TCP: one connection kept
// by the camera's loop thread, ticketed ASCII requests (trigger, keep-alive,
// picture data, device information), the camera's asynchronous result
// messages and pictures, and the found object's position in robot
// coordinates through the configured camera pose.
//
// Outside bytes never grow memory: messages live in a 256-byte sliding
// buffer, pictures in one buffer of at most 2 MiB; every length and number
// read from the camera is checked before use.
//
// Threads: Read [setup] before the camera is added; Start, Stop and the
// destructor [registry updater]; the loop ([camera thread]) is the only
// reader of the connection and the only writer of the buffers and time
// stamps. TriggerImageRecognition and GetTargetPos [any, tick included]
// (the program commands): neither waits for a lock or the connection: the
// trigger is a count the loop compares with the triggers it sent, and
// sends within one wait slice. SetModel, SetImageCoordinate and
// SetRobotCoordinate [any]; GetStatus, Write and the configuration line
// [any]. The result members, the transfer matrix and the Up and Look
// vectors it rewrites are under m_stateMutex; every use of the connection
// is under m_sendMutex. The receive operations are public
// for the tests and the fuzz target, which call them on one thread of their
// own instead of the loop.

#include "vision/NetworkCamera.h"
#include "vision/SmartCameraMessage.h"

#include "core/Clock.h"
#include "core/Matrix44.h"
#include "core/TcpClient.h"
#include "core/Vector3.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace Zorvan::Camera {

class CameraIFMO2D : public NetworkCamera {
public:
    static constexpr const char* TYPE_ID = "IFMO2D";

    // The camera series, also the result-message format.
    enum CameraModel : int { MODEL_UNKNOWN = 0, MODEL_O2D200 = 1, MODEL_O2D500 = 2 };

    static constexpr int MessageBufferSize = 256;
    static constexpr int MessageReadSize = 128;
    static constexpr int ImageReadSize = 8192;
    static constexpr std::uint32_t MaxImageLength = 2097152;
    // A pass's wait for data; a message reaching the end of the buffered
    // bytes is evaluated after one such wait without data.
    static constexpr std::chrono::milliseconds PassWait{100};

    explicit CameraIFMO2D(const std::string& name);
    ~CameraIFMO2D() override;

    void Start() override;
    int Read(const tinyxml2::XMLElement& element) override;
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const override;
    std::string GetCRIConfigString(int count) const override;
    int GetStatus() const override;
    // [any, tick included] The no-object result at once; the trigger
    // request goes out on the camera's thread within one wait slice while
    // connected (one request for the triggers of one slice). A trigger
    // while not connected is not sent later.
    void TriggerImageRecognition() override;
    // [camera thread] The two configuration lines.
    void PrintConfig() const;

    // [any] A stored result stays; one taken from the image is placed
    // again with the new model's image centre.
    void SetModel(CameraModel model);
    CameraModel GetModel() const { return m_model.load(); }
    CameraModel GetMessageFormat() const { return m_messageFormat.load(); }
    int ResolutionX() const { return m_model == MODEL_O2D500 ? 1280 : 640; }
    int ResolutionY() const { return m_model == MODEL_O2D500 ? 960 : 480; }
    // [any] Store a position (mapped from the image, or as given) and angle;
    // the result number and the new-result flag stay.
    int SetImageCoordinate(int x, int y, double angle);
    int SetRobotCoordinate(const DataTypes::Vector3& p, double angle);
    // [any] One framed request; nothing unless running and connected, and
    // nothing (an INFO line) for a ticket outside 1000..9999.
    void SendMessage(int ticket, const std::string& command);
    // [camera thread]
    void RequestKeepalive();
    void RequestPictureData();
    void RequestDeviceInfo();

    // ---- Receiving [camera thread] ----
    // Appends n bytes; the buffer keeps the newest 256.
    void ConsumePartialMessage(const char* data, int n);
    // Evaluates what the buffer holds. A result message that may still go
    // on (its bytes run to the end of the buffered ones) is held for more
    // bytes or for a pass without data (ParseHeldMessage).
    void ParsePartialMessage();
    // A pass found no data: a held message is complete.
    void ParseHeldMessage();
    void ConsumePartialImageData(const char* data, int n);
    // count more bytes are in the picture buffer; a picture complete with
    // them is accepted (true).
    bool ImageDataReceived(unsigned count);
    void ReserveImageDataBuffer(unsigned size);
    void AcceptImageData();
    void DiscardImageData();
    void SetCameraResultPass(int x, int y, double angle, int resultId);
    void SetCameraResultPass(const DataTypes::Vector3& p, double angle, int resultId);
    void SetCameraResultFail();
    void SetCameraResultError();
    void SetProtocolVersion(CameraModel format);
    // The first occurrence of pattern in data[start, start + length), or -1.
    static int Find(const char* data, int start, unsigned length, const std::string& pattern);

    // ---- Tests ----
    DataTypes::Matrix44 GetTransferMatrix() const;
    int MessageLength() const { return m_messageLength; }
    std::string BufferedBytes() const { return std::string(m_messageBuffer.data(), m_messageLength); }
    int ImageLength() const { return m_imageLength; }
    // Loop passes so far (a test waits for passes instead of for time).
    std::uint64_t PassCount() const { return m_passes; }
    // What the loop and the front ends hold at their longest: the
    // connection (the loop while it waits for picture bytes) and the result
    // lock (a front end's configuration line). A test holds both to show
    // that the program commands wait for neither.
    std::pair<std::unique_lock<std::mutex>, std::unique_lock<std::mutex>> HoldLocks() const
    {
        return {std::unique_lock(m_sendMutex), std::unique_lock(m_stateMutex)};
    }
    // [setup] The loop's clock (also resets the request time stamps to its
    // now) and the pause between connection attempts.
    void SetClock(ClockFunction clock);

    // Settings (Read, the CRI command SetCamera).
    // 1: the camera reports robot coordinates; 0: image coordinates.
    int m_coordinateType = 0;
    double m_scaleX = 0;
    double m_scaleY = 0;

    std::chrono::seconds m_receiveTimeout{5};
    std::chrono::seconds m_keepaliveIdle{3};
    std::chrono::milliseconds m_pictureInterval{1000};
    std::chrono::milliseconds m_deviceInfoInterval{2000};
    std::chrono::seconds m_connectionTimeout{5};

private:
    void MainLoop() override;
    // The passes of one connection; returns when it is to end.
    void RunConnection(SteadyTime connectedAt);
    // Up to PassWait for data, in short slices under m_sendMutex; a
    // trigger asked for meanwhile goes out between slices.
    bool WaitForData();
    // [camera thread] The trigger request, when a trigger came since the
    // last one sent.
    void SendRequestedTrigger();
    // m_stateMutex held: the base's, and the image point goes with the result.
    void AdoptTriggersLocked();
    int ReadLocked(char* buffer, int size);
    // While more than MessageReadSize picture bytes remain: the next
    // min(remaining, ImageReadSize) that have already arrived, straight into
    // the picture buffer; 0 when none had (the pass then waits as usual).
    int ReadPendingPictureBytes();
    SteadyTime Now() const { return ClockNow(m_clock); }
    // Drops count bytes from the buffer's start.
    void DropMessageBytes(int count);
    // Whether the bytes from end on may still belong to the message
    // matched before them.
    bool MessageMayGoOn(int end) const;
    void EvaluateResult();
    bool ParsePictureReply();
    void ParseDeviceInfo();
    // Starts a picture of length bytes, handing it rest (copied first: it
    // may point into the message buffer, which is emptied).
    void BeginPicture(std::uint32_t length, const char* rest, int restLength);
    DataTypes::Vector3 MapImagePoint(int x, int y) const; // m_stateMutex held
    // m_stateMutex held: the result position of an image point, which is
    // kept for a model recognised later.
    void StoreImagePoint(int x, int y);
    void StoreResult(const DataTypes::Vector3& position, double angle, int id, bool valid);
    void ResetReceiving();

    TcpClient m_client; // m_sendMutex
    mutable std::mutex m_sendMutex;

    std::atomic<CameraModel> m_model{MODEL_UNKNOWN};
    std::atomic<CameraModel> m_messageFormat{MODEL_O2D200};
    std::atomic<SteadyTime::rep> m_lastReceive;
    SteadyTime m_lastKeepalive;
    SteadyTime m_lastPictureRequest;
    SteadyTime m_lastDeviceInfoRequest;
    std::string m_pictureTicket;
    std::string m_deviceInfoTicket;
    std::string m_request; // m_sendMutex; the framed request being sent
    std::uint64_t m_triggersSent = 0; // camera thread: triggers requested when the last went out

    std::array<char, MessageBufferSize> m_messageBuffer{};
    std::atomic<int> m_messageLength{0}; // atomic: tests read it while the loop runs
    bool m_quietPass = false;
    std::unique_ptr<unsigned char[]> m_imageData;
    unsigned m_imageCapacity = 0;
    unsigned m_imageReceived = 0;
    std::atomic<int> m_imageLength{0};
    std::array<char, MessageReadSize> m_readBuffer{};
    // One ERROR line per request for an unknown model (its bytes stay in
    // the buffer and are examined again on every read).
    bool m_unknownModelLogged = false;

    ResultMessageMatch m_match;

    // The image point the stored result was mapped from; none when the
    // result came in robot coordinates or is the no-object one.
    std::optional<std::pair<int, int>> m_resultPixel; // m_stateMutex

    ClockFunction m_clock;
    std::atomic<std::uint64_t> m_passes{0};
};

} // namespace Zorvan::Camera
