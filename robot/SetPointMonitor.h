#pragma once
// The last line between the motion sources and the drives: every cycle's
// joint set-point is judged against the one actually sent the cycle before
// (each joint's position range, velocity and acceleration limits, as the
// live kinematic gives them), before the hardware protocol sends it.
//
// A step beyond a joint's velocity or acceleration limit, or towards a
// position beyond its range, never reaches a drive: the monitor sends the
// step the joint can make instead, braking toward the requested set-point
// (and within the range where braking still keeps it). A set-point that is
// not a number is never sent: the joint brakes from its last step. Every
// such action is a fault of the source that made the set-point: it is
// counted (for this monitor and for the process) and logged as an ERROR
// naming the source, the joint and the factor by which the limit was
// exceeded, at most one line a second. A position that braking cannot
// keep within the range is reported the same way with the overshoot.
// The source itself goes on: the monitor only keeps what the drives get.
//
// Tolerance: only the float rounding of set-points at the full limit.
// Set-points are floats in user units; a source that computes a path at
// exactly 1.0 x a joint's velocity limit hands over steps up to about
// 4e-5 of the limit beyond it (measured on the joint moves of the six-axis
// arm). A step passes up to its velocity limit plus r = 1e-4 of that limit
// plus 4 units in the last place of the largest set-point involved; a
// change of step up to the acceleration limit plus 2 r (the rounding of
// two steps); a position up to its range end plus 1e-6 of the range plus 4
// units. Sources aim at 0.995 of their limits and never come near.
//
// Where the drives themselves start from their actual position again
// (enable, reset, referencing, a drive that is not enabled, a joint that
// follows the hand in zero torque) or the joints change (a kinematic or
// limit change), the monitor starts fresh: the first set-point after it is
// the basis (only checked for a number and its range), the second gives
// the step, from the third on everything is judged.
//
// Threads: [tick] Judge on the timer thread with the cycle's lock held;
// Restart and RestartJoint under the same lock (the tick, or a front end's
// blocking operation or configuration change); the counters [any].
// Judge allocates nothing unless it logs.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Zorvan {

class SetPointMonitor {
public:
    static constexpr std::size_t Joints = 9;
    using SetPoint = std::array<float, Joints>;

    // One joint's limits for a cycle, in user units per cycle.
    struct JointLimit {
        bool judged = false; // the joint exists and is driven by position
        double most = 0.0; // velocity limit x cycle time
        double change = 0.0; // acceleration limit x cycle time squared; 0: none
        bool hasRange = false;
        double min = 0.0;
        double max = 0.0;
    };
    using Limits = std::array<JointLimit, Joints>;

    // [tick] Judges setPoint (the set-point to be sent) and replaces it by
    // what may be sent. source names what made it ("program", "jog", ...);
    // nowNs is the cycle's time (for the rate limit of the log). Returns the
    // number of joints acted on.
    int Judge(SetPoint& setPoint, const Limits& limits, const char* source, std::int64_t nowNs);
    // Every joint starts fresh with the next set-point.
    void Restart();
    // One joint starts fresh with the next set-point.
    void RestartJoint(std::size_t joint);

    // [any] Actions of this monitor, and of every monitor of the process.
    std::uint64_t Actions() const { return m_Actions.load(std::memory_order_relaxed); }
    static std::uint64_t ProcessActions();

private:
    enum class Known : std::uint8_t { Nothing, Position, Step };
    struct Finding {
        const char* what = nullptr; // null: none
        std::size_t joint = 0;
        double figure = 0.0;
        double limit = 0.0;
    };
    // The value sent for one joint; finding gets what the monitor did.
    float JudgeJoint(std::size_t j, float wanted, const JointLimit& limit, Finding& finding);
    void Report(const Finding& finding, const char* source, std::int64_t nowNs);

    SetPoint m_Sent{};
    std::array<double, Joints> m_SentStep{};
    std::array<Known, Joints> m_Known{};
    std::atomic<std::uint64_t> m_Actions{0};
    // The log's rate limit: the time of the last line, the actions since.
    std::int64_t m_LastLineNs = 0;
    bool m_Logged = false;
    std::uint64_t m_Unlogged = 0;
};

} // namespace Zorvan
