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
// under m_stateMutex. Readers never take that lock: each change of the
// result is published whole (core/SnapshotPublisher.h), and GetTargetPos,
// which the control cycle calls, copies the latest without waiting for a
// writer. Derived destructors call Stop before their members go.

#include "vision/CameraPause.h"
#include "vision/Cameras.h"

#include "core/Matrix44.h"
#include "core/SnapshotPublisher.h"
#include "core/Vector3.h"

#include <atomic>
#include <chrono>
#include <cstdint>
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

    // The result GetTargetPos reports (connected or not); for tests.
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

    // [any, tick included] A trigger: from now on readers get the no-object
    // result (zeros, -1, valid) until a result written after it. Bounded,
    // no lock, no allocation; the camera's thread sends the request.
    void RequestTrigger();
    // Triggers asked for so far (the camera's thread compares it with those
    // it has sent).
    std::uint64_t TriggersRequested() const { return m_triggersRequested.load(std::memory_order_acquire); }
    // m_stateMutex held, before a new result is written into the members:
    // when a trigger came since the last one, the members first become the
    // no-object result (true), as the trigger would have left them.
    bool AdoptTriggersLocked();
    // m_stateMutex held, after every change of the result members: makes
    // them what readers get.
    void PublishResultLocked();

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

    // The result members as readers get them, with the count of triggers
    // they answer: a smaller count than m_triggersRequested is the
    // no-object result.
    struct Published {
        DataTypes::Vector3 position{};
        double angle = 0;
        int id = -1;
        bool valid = false;
        std::uint64_t triggers = 0;
    };
    Result PublishedResult() const;

    std::atomic<std::uint64_t> m_triggersRequested{0};
    std::uint64_t m_publishedTriggers = 0; // m_stateMutex
    // Readers: the tick, the CRI lines, the cloud; more slots than readers.
    SnapshotPublisher<Published, 8> m_published;

    CameraPause m_pause;
    std::chrono::nanoseconds m_reconnectPause = ReconnectPause;
    std::thread m_thread;
};

} // namespace Zorvan::Camera
