#pragma once
// The speed along a run of path elements joined by blends, from rest to
// rest: one jerk-limited velocity profile along the whole run, so that the
// speed and its change carry across the elements' boundaries. A path cut
// into many short moves then runs as fast as the same path in one move.
//
// The run is given as stretches in order, each with its length (mm along a
// Cartesian path, joint-space units along a joint path) and what holds
// along it: the highest speed (a line's programmed speed, a turn's, the
// orientation's or a joint's velocity), the highest change of speed and the
// highest change of acceleration. The owner chooses them so that a profile
// within them keeps every limit of the robot on that stretch (a blend's
// turn takes its share of the acceleration out of the speed it allows and
// leaves the rest for the change of speed).
//
// Along a blend the turn takes part of the acceleration at the speed the
// profile has there: the change of speed gets the rest (Stretch::turn for
// the TCP's vector, AxesTurn for joints that each keep their own limit).
//
// Planning. The profile is a chain of sections between binding points,
// where it comes to rest or passes a lowest speed without accelerating
// (the run's ends at rest; where a turn, a slower line or a reorientation
// holds the speed down). Each section ramps up from the speed at its start,
// cruises and ramps down to the speed at its end, the ramps jerk-limited
// (PathBasicCurveAcc's shape, planned whole). Planning starts with the
// run's ends alone and checks every stretch: where a section's cruise
// passes a stretch that allows less, the cruise is lowered or a binding
// point is set at the lowest speed there (whichever takes less time);
// where a ramp changes speed faster than a stretch allows, that ramp is
// planned gentler. Between binding points the speeds are kept consistent
// by passes forward and backward (how fast a ramp can change within the
// distance).
//
// Threads: [path thread] Plan and the planning queries (allocate); [tick]
// DistanceAt (a binary search and a few multiply-adds, no allocation).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace Zorvan::Programs {

class PathRunProfile {
public:
    // One stretch of the run. A profile with speed at most cap and change
    // of acceleration at most jerk anywhere on it, whose change of speed a
    // and turn v² × turn together (as the sides of a right angle) stay
    // within acc, keeps the limits there.
    struct Stretch {
        double length = 0.0; // units
        double cap = 0.0; // units/s
        double acc = 0.0; // units/s²
        double jerk = 0.0; // units/s³
        double turn = 0.0; // 1/units: the path's curvature (at most) on it
        // Instead of turn, where each axis limits the acceleration on its
        // own: the index of its AxesTurn (-1: none).
        int axes = -1;
    };
    // A stretch along which each of up to nine axes (a joint path's
    // joints) moves with along[j] of the run's speed v and accelerates
    // across[j] × v² for the turn: the change of speed a that keeps every
    // axis within its limit[j] (|across × v² | + |along × a| at most it).
    struct AxesTurn {
        std::array<double, 9> along{};
        std::array<double, 9> across{};
        std::array<double, 9> limit{};
        // The change of speed left at speed v (0 where the turn takes all).
        double Left(double v) const;
    };

    // The same turns held compactly, for runs of many (PathRunAxesTurns.h).
    class AxesTurns;
    // A run's stretches held compactly, each distinct one once: a run
    // whose blends repeat a shape (PathRunProfileStretches.h).
    class StretchList;

    // [path thread] Plans the profile over stretches from rest at their
    // start to rest at their end. Throws std::invalid_argument when a
    // stretch of some length allows no speed, acceleration or jerk above 0
    // (or any is not a number), naming the stretch's index.
    void Plan(const std::vector<Stretch>& stretches, const std::vector<AxesTurn>& axes = {});
    // [path thread] The same, working in stretches itself (no copy of a
    // long run's stretches): afterwards it holds only those with a length,
    // as the planner took them, each with the run's distance at its end in
    // place of its length.
    void PlanOver(std::vector<Stretch>& stretches, const std::vector<AxesTurn>& axes = {});
    // [path thread] The same with the turns held compactly; throws
    // std::logic_error when they are not sealed.
    void PlanOver(std::vector<Stretch>& stretches, const AxesTurns& axes);
    // [path thread] The same over stretches held compactly, to the bit the
    // profile the plain list of the same stretches gives; the caps of
    // their turns are lowered as the planner takes them.
    void PlanOver(StretchList& stretches, const AxesTurns& axes);

    double LengthUnits() const { return m_Length; }
    double DurationMs() const { return m_DurationMs; }
    // [path thread] The time (ms) at which the profile reaches distance s,
    // and its speed there (units/s); both clamped to the run.
    double TimeAt(double s) const;
    double SpeedAt(double s) const;
    // Where a ramp's time search ended: the time found (s) and, where the
    // search ended on a look at that time, the distance and speed there
    // (the next search from it starts without looking again).
    struct RampPoint {
        double tau = -1.0;
        double s = 0.0;
        double v = 0.0;
        bool looked = false;
    };
    // [path thread] Both at once, for a caller going along the run in
    // rising distance: each search starts from where the last one, kept in
    // the same Cursor, ended (a fresh Cursor for each walk).
    struct Cursor {
        std::size_t section = 0;
        RampPoint up; // where the ramps' searches ended last
        RampPoint down;
    };
    void TimeAndSpeedAt(double s, double& ms, double& v, Cursor& cursor) const;
    // [tick] The distance covered at tMs: 0 before the start, the run's
    // length from its end on.
    double DistanceAt(double tMs) const;
    // [path thread] The time (ms) of the slowest binding point strictly
    // between distances s0 and s1 where the profile slows below share of
    // the slower of its speeds at s0 and s1; -1 when there is none.
    double SlowestBetween(double s0, double s1, double share) const;
    // The number of sections (binding points but the first).
    std::size_t Sections() const { return m_Sections.size(); }
    // Whether planning settled within its rounds; false: the sections that
    // still broke a speed then cruise at their lowest one (slower than the
    // run could go).
    bool Settled() const { return m_Settled; }
    // [path thread] What an element that runs from distance fromMm to
    // toMm of the run needs of it: the sections that reach into that
    // stretch (and its time), with a rounding's margin. Within the stretch
    // DistanceAt, TimeAt and SpeedAt give exactly what the whole profile
    // gives; the run's length and duration stay the whole run's. A run of
    // many blends has a dozen sections round each corner, nearly all
    // inside the blends, which copy their timing when planned: the
    // elements that sample the run at every cycle keep only their part.
    std::shared_ptr<const PathRunProfile> Part(double fromMm, double toMm) const;

    // A jerk-limited change of speed from v0 up by gain, at most acc and
    // jerk, planned whole (no distance bound): rises at the jerk, holds
    // acc, falls at the jerk.
    struct Ramp {
        double v0 = 0.0;
        double gain = 0.0;
        double acc = 0.0; // held, units/s²
        double jerk = 0.0;
        double t0 = 0.0; // s: each jerk phase
        double t1 = 0.0; // s: the hold
        double length = 0.0;
        double seconds = 0.0;

        static Ramp Make(double v0, double v1, double acc, double jerk);
        // Distance, speed and acceleration tau seconds after its start.
        void At(double tau, double& s, double& v, double& a) const;
        // The time (s) at which it has covered s.
        double TimeOf(double s) const;
        // The same, the search starting at point's time where that lies
        // within the ramp (a time near the answer, as the one found for a
        // distance close by); point then holds where it ended.
        double TimeFrom(double s, RampPoint& point) const;
        // The largest acceleration between times ta and tb (s).
        double MostAcceleration(double ta, double tb) const;
    };

private:
    // Back to an empty profile, before planning.
    void Restart();
    // Plans the sections over stretches as the planner reads them
    // (PathRunProfilePlanner.h).
    template <typename Stretches>
    void PlanSections(const Stretches& stretches, const AxesTurns& axes);

    // One section: from a binding point to the next.
    struct Section {
        double s0 = 0.0; // run distance at its start
        double t0 = 0.0; // run time (s) at its start
        double length = 0.0;
        double top = 0.0; // cruise speed
        Ramp up; // from the start speed to top
        Ramp down; // from the end speed up to top, played backwards
        double cruise = 0.0; // length at top
        double seconds = 0.0;

        // Distance, speed and acceleration tau seconds after its start.
        void At(double tau, double& s, double& v, double& a) const;
        // The time (s) at which it has covered s; the ramps' searches
        // start from *upFrom and *downFrom where given (and keep where
        // they ended).
        double TimeOf(double s, RampPoint* upFrom = nullptr, RampPoint* downFrom = nullptr) const;
    };

    const Section& SectionAtDistance(double s) const;
    // The index of the section at distance s (at time tMs), as the
    // queries find it.
    std::size_t IndexAtDistance(double s) const;
    std::size_t IndexAtTime(double tMs) const;

    std::vector<Section> m_Sections;
    std::vector<double> m_StartMs; // per section, for the tick's search
    double m_Length = 0.0;
    double m_DurationMs = 0.0;
    bool m_Settled = true;
};

// In line: the planner makes ramps by the thousand (its searches for a
// cruise plan a ramp each step).
inline PathRunProfile::Ramp PathRunProfile::Ramp::Make(double v0, double v1, double acc, double jerk)
{
    Ramp ramp;
    ramp.v0 = v0;
    ramp.gain = std::max(0.0, v1 - v0);
    ramp.jerk = jerk;
    if (!(ramp.gain > 0.0) || !(acc > 0.0) || !(jerk > 0.0))
        return ramp;
    // Velocity limit: the two jerk phases alone reach the gain below acc.
    if (ramp.gain < acc * acc / jerk) {
        ramp.t0 = std::sqrt(ramp.gain / jerk);
        ramp.acc = jerk * ramp.t0;
        ramp.t1 = 0.0;
    } else {
        ramp.t0 = acc / jerk;
        ramp.acc = acc;
        ramp.t1 = ramp.gain / acc - ramp.t0;
    }
    ramp.seconds = 2.0 * ramp.t0 + ramp.t1;
    double v = 0.0;
    double a = 0.0;
    ramp.At(ramp.seconds, ramp.length, v, a);
    return ramp;
}

inline void PathRunProfile::Ramp::At(double tau, double& s, double& v, double& a) const
{
    tau = std::clamp(tau, 0.0, seconds);
    const double j = jerk;
    if (tau <= t0) {
        a = j * tau;
        v = v0 + j * tau * tau / 2.0;
        s = v0 * tau + j * tau * tau * tau / 6.0;
        return;
    }
    const double s0 = v0 * t0 + j * t0 * t0 * t0 / 6.0;
    const double w0 = v0 + j * t0 * t0 / 2.0;
    if (tau <= t0 + t1) {
        const double x = tau - t0;
        a = acc;
        v = w0 + acc * x;
        s = s0 + w0 * x + acc * x * x / 2.0;
        return;
    }
    const double s1 = s0 + w0 * t1 + acc * t1 * t1 / 2.0;
    const double w1 = w0 + acc * t1;
    const double x = tau - t0 - t1;
    a = acc - j * x;
    v = w1 + acc * x - j * x * x / 2.0;
    s = s1 + w1 * x + acc * x * x / 2.0 - j * x * x * x / 6.0;
}

} // namespace Zorvan::Programs
