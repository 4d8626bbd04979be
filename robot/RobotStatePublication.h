#pragma once
// The publication of the robot master's working state: after every cycle
// the tick copies the state into a slot that no reader holds, readers copy
// the latest slot; neither waits for the other (core/SnapshotPublisher.h).
// A base of the robot master: the readers' side is public, the tick's side
// (m_Published) its own.

#include "core/RobotState.h"
#include "core/SnapshotPublisher.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace Zorvan {

class RobotStatePublication {
public:
    // [any] Copies the last published state. No allocation while the
    // state's texts stay short.
    void UpdateRobotState(DataTypes::RobotState& out) const { m_Published.Read(out); }
    // [any] Blocks until the next publication.
    void WaitForNewRobotState() { m_Published.WaitForNext(); }
    // [any] The same, false when nothing was published within timeout.
    bool WaitForNewRobotState(std::chrono::nanoseconds timeout) { return m_Published.WaitForNext(timeout); }
    // Tests: runs in every reader's copy of the published state while the
    // reader holds it. Set before readers run.
    void SetPublishedReadHook(std::function<void()> hook) { m_Published.SetReadHook(std::move(hook)); }
    // [any] Number of publications so far.
    std::uint64_t GetPublicationCount() const { return m_Published.Count(); }
    // [any] Time the last publication took (it never waits for readers).
    std::chrono::nanoseconds GetLastPublishWait() const
    {
        return std::chrono::nanoseconds(m_LastPublishWaitNs.load(std::memory_order_relaxed));
    }

protected:
    // Written by the tick only; readers never hold up the tick.
    SnapshotPublisher<DataTypes::RobotState> m_Published;
    // The time the last publication took.
    std::atomic<std::int64_t> m_LastPublishWaitNs{0};
};

} // namespace Zorvan
