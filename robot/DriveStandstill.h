#pragma once
// Whether the drives themselves stand, judged on the positions they report,
// not on the set-point: a drive switched off, faulted or restarted rolls on
// by its own deceleration while the set-point stands, and a one-cycle
// encoder glitch is a step too. An enable or a reset takes the commanded
// joints (and the platform's wheels) from the reported positions, which lag
// a moving drive by a cycle: it waits until every drive's report has stood
// still from one exchange to the next StillCycles times in a row.
//
// A report counts as still when it moved at most the drive's still step
// since the one before: half its acceleration limit times the cycle
// squared, so that a drive given the report of a cycle ago, even moving
// at that pace the other way, changes speed within its acceleration limit.
// The arm's joints and the platform's wheels are judged apart, so that a
// refusal can say which one still moves; the drives stand when both do.
//
// Threads: Observe, Restart and Forget with the cycle's lock held (the
// tick, or a front end setting a protocol); Stand, ArmStands and
// WheelsStand [any].

#include <array>
#include <atomic>
#include <cstddef>

namespace Zorvan {

class DriveStandstill {
public:
    static constexpr std::size_t Joints = 9;
    static constexpr std::size_t Wheels = 4;
    static constexpr int StillCycles = 2;
    // Per joint (per wheel), the largest step of a still report; below 0:
    // not judged (no drive takes a position set-point there).
    using StillSteps = std::array<double, Joints>;
    using WheelStillSteps = std::array<double, Wheels>;

    // Forgets the reports: the next one is the basis (another set of
    // drives, or the same ones after the bus was away). Where judged drives
    // stand is unknown until StillCycles reports after that basis have
    // stood still: an unknown standstill is none. Drives that cannot move
    // by themselves are not judged.
    void Restart(bool judged)
    {
        m_Judged = judged;
        m_Arm.Restart(judged);
        m_Wheels.Restart(judged);
    }
    // The same drives, their reports lost meanwhile.
    void Forget() { Restart(m_Judged); }
    // One exchange's reported positions: the joints', then the wheels'.
    void Observe(const std::array<float, Joints>& joints, const StillSteps& jointSteps,
                 const std::array<float, Wheels>& wheels, const WheelStillSteps& wheelSteps);
    bool Stand() const { return ArmStands() && WheelsStand(); }
    bool ArmStands() const { return m_Arm.stand.load(); }
    bool WheelsStand() const { return m_Wheels.stand.load(); }

private:
    // The drives judged together: their last reports and still count.
    struct Group {
        void Restart(bool judged)
        {
            known = false;
            stillCycles = judged ? 0 : StillCycles;
            stand.store(!judged);
        }
        void Observe(const float* reported, const double* still, std::size_t count);

        std::array<float, Joints> last{};
        bool known = false;
        // Nothing reported yet: unknown, so not standing.
        int stillCycles = 0;
        std::atomic<bool> stand{false};
    };

    Group m_Arm;
    Group m_Wheels;
    bool m_Judged = true;
};

} // namespace Zorvan
