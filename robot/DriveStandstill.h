#pragma once
// Whether the drives themselves stand, judged on the positions they report,
// not on the set-point: a drive switched off, faulted or restarted rolls on
// by its own deceleration while the set-point stands, and a one-cycle
// encoder glitch is a step too. An enable or a reset takes the commanded
// joints from the reported positions, which lag a moving drive by a cycle:
// it waits until every joint's report has stood still from one exchange
// to the next StillCycles times in a row.
//
// A report counts as still when it moved at most the joint's still step
// since the one before: half its acceleration limit times the cycle
// squared, so that a drive given the report of a cycle ago, even moving
// at that pace the other way, changes speed within its acceleration limit.
//
// Threads: Observe, Restart and Forget with the cycle's lock held (the
// tick, or a front end setting a protocol); Stand [any].

#include <array>
#include <atomic>
#include <cstddef>

namespace Zorvan {

class DriveStandstill {
public:
    static constexpr std::size_t Joints = 9;
    static constexpr int StillCycles = 2;
    // Per joint, the largest step of a still report; below 0: the joint is
    // not judged (no drive takes a position set-point there).
    using StillSteps = std::array<double, Joints>;

    // Forgets the reports: the next one is the basis (another set of
    // drives, or the same ones after the bus was away). Where judged drives
    // stand is unknown until StillCycles reports after that basis have
    // stood still: an unknown standstill is none. Drives that cannot move
    // by themselves are not judged.
    void Restart(bool judged)
    {
        m_Known = false;
        m_Judged = judged;
        m_StillCycles = judged ? 0 : StillCycles;
        m_Stand.store(!judged);
    }
    // The same drives, their reports lost meanwhile.
    void Forget() { Restart(m_Judged); }
    // One exchange's reported positions.
    void Observe(const std::array<float, Joints>& reported, const StillSteps& still);
    bool Stand() const { return m_Stand.load(); }

private:
    std::array<float, Joints> m_Last{};
    bool m_Known = false;
    bool m_Judged = true;
    // Nothing reported yet: unknown, so not standing.
    int m_StillCycles = 0;
    std::atomic<bool> m_Stand{false};
};

} // namespace Zorvan
