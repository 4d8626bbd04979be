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
// It also compares the set-point with where the drive reports it stands,
// for every joint whose drive follows and answers: a drive lags its
// set-point by up to a few cycles of the set-point's velocity (LagCycles
// of the larger of its last two steps), plus one cycle's step at the
// joint's velocity limit and what its protocol adds to the command (the
// slack). Beyond that in three cycles in a row (a one-cycle encoder glitch
// is no disagreement, nor a glitch a drive reported just before it fell
// silent: its report counts while it answered of late), the master
// commands a joint whose drive does not follow it: that is said at once
// (an ERROR line with the joint and the gap, counted as an action), not
// found later by a move. The set-point is left as it is.
//
// It is never blind: it judges from the set-point and step it last let
// pass, across configuration changes (limits, tool, frame, look-ahead: the
// drives know nothing of them) and busy operations alike. A joint takes a
// new basis only where its drive itself starts from its actual position:
// while the drive follows no set-point (not enabled, faulted, switched
// off, referencing by itself, torque-free) its basis is where it stands,
// at rest; where the robot master sets the commanded joints to the actual
// ones (enable, reset) that is the basis, at rest. So the first step after
// it is judged too, against the velocity and the acceleration from rest.
// Only a new set of drives (another hardware protocol) starts it fresh:
// the first set-point after Restart is the basis (only checked for a
// number and its range), the second gives the step.
//
// Threads: [tick] Judge on the timer thread with the cycle's lock held;
// Restart and SetBasis under the same lock (the tick, or a front end's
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
    // A drive lags its set-point by up to this many cycles of its velocity.
    static constexpr double LagCycles = 4.0;
    // Cycles in a row beyond that before it is said.
    static constexpr int ApartCycles = 3;
    using SetPoint = std::array<float, Joints>;

    // One joint's limits for a cycle, in user units per cycle.
    struct JointLimit {
        bool judged = false; // the joint exists and is driven by position
        double most = 0.0; // velocity limit x cycle time
        double change = 0.0; // acceleration limit x cycle time squared; 0: none
        bool hasRange = false;
        double min = 0.0;
        double max = 0.0;
        // The joint's drive follows the set-point sent now; when not, its
        // basis is standing (where it stands), at rest, and the set-point
        // passes unjudged (no drive takes it).
        bool follows = true;
        double standing = 0.0;
        // standing is the drive's current report, and it follows: the two
        // are compared (see above), with slack added to the tolerance.
        bool reported = false;
        double slack = 0.0;
    };
    using Limits = std::array<JointLimit, Joints>;

    // [tick] Judges setPoint (the set-point to be sent) and replaces it by
    // what may be sent. source names what made it ("program", "jog", ...);
    // nowNs is the cycle's time (for the rate limit of the log). Returns the
    // number of joints acted on.
    int Judge(SetPoint& setPoint, const Limits& limits, const char* source, std::int64_t nowNs);
    // Every joint starts fresh with the next set-point (new drives).
    void Restart();
    // The joint's drive starts from this position, at rest: the next
    // set-point is judged from there.
    void SetBasis(std::size_t joint, float position);
    void SetBasis(const SetPoint& positions);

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
    // The set-point sent (its step before: stepBefore) against the drive's
    // report; finding gets the disagreement once it has lasted ApartCycles.
    void JudgeReport(std::size_t j, double stepBefore, const JointLimit& limit, Finding& finding);
    void Report(const Finding& finding, const char* source, std::int64_t nowNs);

    SetPoint m_Sent{};
    std::array<double, Joints> m_SentStep{};
    std::array<Known, Joints> m_Known{};
    // Cycles in a row the joint's report stood beyond its lag (up to
    // ApartCycles; one more once said).
    std::array<int, Joints> m_Apart{};
    std::atomic<std::uint64_t> m_Actions{0};
    // The log's rate limit: the time of the last line, the actions since.
    std::int64_t m_LastLineNs = 0;
    bool m_Logged = false;
    std::uint64_t m_Unlogged = 0;
};

} // namespace Zorvan
