#pragma once
// The USB camera: a Video4Linux2 capture device "/dev/video<N>" opened
// non-blocking on the camera's own capture thread, asked for 800 x 600 in
// YUYV or RGB24, read by memory-mapped streaming or read(), and polled
// every 50 ms; at most one frame a second becomes the slot's image. A
// missing or failing device is closed and opened again, each attempt at
// least 11 s after the previous one began, for as long as the camera is
// Active. The device calls go through a VideoDevice (tests stand one in).
//
// Threads: Start, Stop and the destructor [registry updater]; Read,
// SetDeviceNumber and the seams [setup], before Start; the device, its
// buffers and the format members belong to the capture thread
// ([camera thread]); GetStatus, GetTargetPos and the settings [any].

#include "vision/CameraPause.h"
#include "vision/Cameras.h"
#include "vision/VideoDevice.h"

#include "core/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct v4l2_format;

namespace Zorvan::Camera {

class CameraUSB : public CameraWithSettings {
public:
    static constexpr const char* TYPE_ID = "USB";
    static constexpr const char* DefaultDevicePrefix = "/dev/video";
    static constexpr std::chrono::milliseconds ReconnectWait{500};
    static constexpr std::chrono::milliseconds PollPause{50};
    // A new attempt only once this much has passed since the last began.
    static constexpr std::chrono::seconds AttemptSpacing{11};
    static constexpr unsigned int RequestedBuffers = 4;
    // The largest frame a device may grant (bytes per line x height, or its
    // image size): the read buffer and the packed frame are allocated here,
    // so a device reporting more is refused rather than trusted.
    static constexpr std::uint64_t MaxFrameBytes = 64ull << 20;

    enum class IOMethod { Read = 0, MemoryMap = 1 };
    enum class PixelFormat { RGB24 = 0, YUV = 1, Other = 2 };

    struct MappedBuffer {
        void* start = nullptr;
        std::size_t length = 0;
    };

    // No thread; the device is not touched.
    CameraUSB(const std::string& name, int deviceNumber);
    ~CameraUSB() override;

    // Starts the capture thread when Active and no thread waits for Stop.
    void Start() override;
    // Ends the capture thread (cutting its reconnect wait short) and waits for it.
    void Stop() override;
    // A USB camera has no result: false, outputs unchanged.
    bool GetTargetPos(DataTypes::Vector3&, DataTypes::Vector3&, int&) const override { return false; }
    int Read(const tinyxml2::XMLElement& element) override;
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const override;
    std::string GetCRIConfigString(int count) const override;
    // INACTIVE; NOTCONNECTED while the device is closed; CONNECTED while open.
    int GetStatus() const override;

    // [setup] The number and the device path (prefix + number; empty for
    // a negative number).
    void SetDeviceNumber(int deviceNumber);
    int GetDeviceNumber() const { return m_deviceNumber; }
    const std::string& GetDevicePath() const { return m_devicePath; }

    // [setup] Seams: the device calls, the path prefix (a scratch folder in
    // tests), the clock of the frame spacing and of the attempt spacing,
    // and the loop's pauses (then Stop no longer cuts them short).
    void SetDevice(std::shared_ptr<VideoDevice> device) { m_device = std::move(device); }
    void SetDevicePrefix(std::string prefix);
    void SetClock(ClockFunction clock) { m_clock = std::move(clock); }
    void SetSleep(SleepFunction sleep) { m_pause.SetSleep(std::move(sleep)); }
    // For tests: the length of the real reconnect pause (a long one shows
    // that Stop cuts it short, whatever the machine's load).
    void SetReconnectWait(std::chrono::nanoseconds wait) { m_reconnectWait = wait; }

    // For tests and benchmarks: what the last connection negotiated, and
    // one frame handed in as the capture thread would.
    IOMethod GetIOMethod() const { return m_ioMethod; }
    PixelFormat GetPixelFormat() const { return m_pixelFormat; }
    bool IsRunning() const { return m_running; }
    bool IsOpen() const { return m_fd != -1; }
    void ProcessImage(const unsigned char* data, std::size_t size);
    void SetNegotiatedFrame(PixelFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t bytesPerLine);
    // [camera thread] One poll of the open device (no-op while closed) and
    // the connection steps; public for the benchmark's single passes.
    void Connect(bool quiet);
    void StartCapturing();
    void CaptureFrame();
    void Disconnect();

private:
    static void ThreadMainLoopStatic(CameraUSB* camera);
    void ThreadMainLoop();
    void OpenDevice();
    void InitDevice(bool quiet);
    void InitRead(unsigned int size);
    void InitMmap();
    bool NegotiateVideoFormats(v4l2_format& format, bool quiet);
    bool NegotiateVideoFormat(v4l2_format& requested, v4l2_format& actual, bool quiet);
    bool RequestVideoFormat(v4l2_format& format, bool quiet);
    bool QueryVideoFormat(v4l2_format& format, bool quiet);
    PixelFormat TranslatePixelFormat(unsigned int pixelFormat) const;
    void StopCapturing();
    void UninitDevice();
    void CloseDevice();
    SteadyTime Now() const { return ClockNow(m_clock); }

    std::atomic<bool> m_running{false};
    int m_deviceNumber = 0;
    std::string m_devicePath;
    std::string m_devicePrefix = DefaultDevicePrefix;
    IOMethod m_ioMethod = IOMethod::Read;
    PixelFormat m_pixelFormat = PixelFormat::Other;
    // Asked of the device.
    std::uint32_t m_width = 800;
    std::uint32_t m_height = 600;
    std::uint32_t m_frameIntervalNumerator = 1;
    std::uint32_t m_frameIntervalDenominator = 1;
    // What it agreed to: images are built at this size.
    std::uint32_t m_frameWidth = 800;
    std::uint32_t m_frameHeight = 600;
    std::uint32_t m_bytesPerLine = 1600;
    std::vector<unsigned char> m_packedFrame; // rows of a padded frame, packed
    SteadyTime m_lastFrameTime{};
    std::atomic<int> m_fd{-1};
    std::vector<unsigned char> m_readBuffer;
    std::vector<MappedBuffer> m_buffers;
    std::uint32_t m_bufferCount = 0;
    int m_streamType = 0;
    std::shared_ptr<VideoDevice> m_device = KernelVideoDevice();
    ClockFunction m_clock;
    CameraPause m_pause;
    std::chrono::nanoseconds m_reconnectWait = ReconnectWait; // set before Start
    std::thread m_thread;
};

} // namespace Zorvan::Camera
