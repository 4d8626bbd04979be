#pragma once
// What the smart camera and the bin-picking client share: the settings of a
// camera reached over the network, the loop thread with its start, stop and
// reconnect pause, the camera-to-robot transfer matrix built once from the
// camera pose, and the result members behind one small lock.
//
// Threads: Start (derived), Stop and the destructors [registry updater]; the
// loop (MainLoop, [camera thread]) writes the result members and the
// connection flag; GetTargetPos, GetResult and the flags [any]. The result
// members, the transfer matrix and the Up and Look vectors it rewrites are
// under m_stateMutex. Derived destructors call Stop before their members go.

#include "vision/CameraPause.h"
#include "vision/Cameras.h"

#include "core/Matrix44.h"
#include "core/Vector3.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace Zorvan::Camera {

class NetworkCamera : public CameraWithSettings, public CameraAddress, public CameraView {
public:
    static constexpr std::chrono::seconds ReconnectPause{5};

    struct Result {
        DataTypes::Vector3 position{};
        double angle = 0;
        int id = -1;
        bool valid = false;
    };

    using CameraWithSettings::CameraWithSettings;

    // Ends the loop thread, cutting its reconnect pause short, and waits for it.
    void Stop() override;
    // The stored result while connected, the angle wrapped into a half
    // turn; otherwise zeros, -1 and false.
    bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& result) const override;
    // [camera thread] The camera-to-robot transform from Origin, Up and Look
    // (which it rewrites: Up unit, Look its part orthogonal to Up); throws
    // std::invalid_argument for a zero Up or Look.
    void CreateTransferMatrix();

    // For tests.
    Result GetResult() const;
    bool IsConnected() const { return m_connected; }
    bool IsRunning() const { return m_running; }
    // [setup] The pause between connection attempts: its sleep, or the
    // length of the real one.
    void SetReconnectSleep(SleepFunction sleep) { m_pause.SetSleep(std::move(sleep)); }
    void SetReconnectPause(std::chrono::nanoseconds pause) { m_reconnectPause = pause; }

protected:
    // Starts the loop thread unless it runs or the camera is not Active;
    // false when it did nothing. The running flag is set before the thread
    // starts (so a Stop right after always ends it), and a loop that ended
    // by itself is joined first.
    bool StartLoop();
    // [camera thread] The transfer matrix unless already built; the reason
    // when Up or Look is zero (the loop then ends), else empty.
    std::string PrepareTransferMatrix();
    void CreateTransferMatrixLocked(); // m_stateMutex held
    // [camera thread] The wait before the next connection attempt.
    void PauseBeforeReconnect() { m_pause.Pause(m_reconnectPause); }

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_connected{false};
    mutable std::mutex m_stateMutex;
    bool m_transferMatrixValid = false; // m_stateMutex
    DataTypes::Matrix44 m_transferMatrix; // m_stateMutex
    DataTypes::Vector3 m_resultPosition{}; // m_stateMutex
    double m_resultAngle = 0; // m_stateMutex
    int m_resultId = -1; // m_stateMutex
    bool m_resultValid = false; // m_stateMutex

private:
    static void ThreadMainLoop(void* camera);
    virtual void MainLoop() = 0;

    CameraPause m_pause;
    std::chrono::nanoseconds m_reconnectPause = ReconnectPause;
    std::thread m_thread;
};

} // namespace Zorvan::Camera
