#pragma once
// The simulated camera: no hardware, always CONNECTED, always the target
// pose of its project-file element (result 1), and with "ImageEnabled" a
// blank 640 x 480 YUYV picture in its slot once per second. Only the
// project file makes one (Type "Sim"); CRI clients cannot.
//
// Threads: Read [setup] before the camera is added; Start, Stop and the
// destructor [registry updater]; GetTargetPos, GetStatus, Write and the
// configuration line [any] (the pose is only read once added); the picture
// thread ([camera thread]) is the only writer of the slot. The base's
// encoder never runs: the camera gives the CRI clients no image lines.

#include "vision/CameraInterface.h"
#include "vision/CameraPause.h"

#include "core/Clock.h"
#include "core/Vector3.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace Zorvan::Camera {

class CameraSimulated : public CameraInterface {
public:
    static constexpr const char* TYPE_ID = "Sim";
    static constexpr std::chrono::seconds PicturePause{1};
    static constexpr std::uint32_t PictureWidth = 640;
    static constexpr std::uint32_t PictureHeight = 480;

    explicit CameraSimulated(const std::string& name);
    ~CameraSimulated() override;

    // Starts the picture thread when pictures are enabled and it is not
    // running; otherwise nothing.
    void Start() override;
    // Ends the picture thread and waits for it (cutting its pause short).
    void Stop() override;
    // The configured pose, each angle wrapped once into [-180, 180]; result 1; true.
    bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& result) const override;
    int Read(const tinyxml2::XMLElement& element) override;
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const override;
    std::string GetCRIConfigString(int count) const override;
    int GetStatus() const override { return CONNECTED; }

    // [setup] The picture thread's pause (its sleep, or the length of the
    // real pause that Stop cuts short) and the pictures' creation time.
    void SetPictureSleep(SleepFunction sleep) { m_pause.SetSleep(std::move(sleep)); }
    void SetPicturePause(std::chrono::nanoseconds pause) { m_picturePause = pause; }
    void SetWallClock(WallClockFunction clock) { m_wallClock = std::move(clock); }

    DataTypes::Vector3 m_position{};
    DataTypes::Vector3 m_orientation{};
    int m_result = 1;
    // "ImageEnabled": the picture thread runs only with it.
    bool m_produceImages = false;

private:
    void Updater();

    std::atomic<bool> m_running{false};
    std::thread m_updaterThread;
    CameraPause m_pause;
    std::chrono::nanoseconds m_picturePause = PicturePause;
    WallClockFunction m_wallClock;
    std::vector<unsigned char> m_frame; // the picture thread's YUYV frame, all zero
};

} // namespace Zorvan::Camera
