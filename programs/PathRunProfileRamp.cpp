// A run profile's ramps and sections, and the look-ups that sample a
// planned run by distance or time.
#include "programs/PathRunProfile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Zorvan::Programs {

// ---- Ramp ----------------------------------------------------------------------

namespace {

using RampPoint = PathRunProfile::RampPoint;

// The time (s) at which ramp has covered s, the search starting at
// point's time where that lies within the ramp (a time near the answer, as
// the one found for a distance close by), as Ramp::TimeOf; point then
// holds where it ended.
double SearchTime(const PathRunProfile::Ramp& ramp, double s, RampPoint& point)
{
    const double length = ramp.length;
    const double seconds = ramp.seconds;
    const RampPoint start = point;
    // Cleared before the early returns, so a caller never takes an old look for this distance's.
    // The copy in start still serves the loop below.
    point.looked = false;
    // Written negated so that a NaN distance ends here as well as zero and negative ones.
    if (!(s > 0.0)) {
        point.tau = 0.0;
        return 0.0;
    }
    if (s >= length) {
        point.tau = seconds;
        return seconds;
    }
    // Newton's method inside a bracket that bisection keeps.
    double low = 0.0;
    double high = seconds;
    const bool fromStart = start.tau >= 0.0 && start.tau <= seconds;
    // Without a usable hint, the first guess divides s by the mean of the ramp's start and end
    // speeds: v0 10, gain 20 and s 40 give 40 / 20 = 2 s.
    double tau = fromStart          ? start.tau
        : ramp.v0 + ramp.gain > 0.0 ? std::clamp(s / (ramp.v0 + 0.5 * ramp.gain), low, high)
                                    : 0.5 * seconds;
    // What the search stops at, worked out once.
    const double close = 1e-12 * (1.0 + length);
    const double narrow = 1e-15 * (1.0 + seconds);
    for (int i = 0; i < 80; ++i) {
        double at = 0.0;
        double v = 0.0;
        double a = 0.0;
        // The stored look replaces the first evaluation, which holds only if point was last used
        // with this same ramp.
        if (i == 0 && fromStart && start.looked) {
            at = start.s;
            v = start.v;
        } else {
            ramp.At(tau, at, v, a);
        }
        const double f = at - s;
        if (std::fabs(f) <= close) {
            point = {tau, at, v, true};
            return tau;
        }
        (f > 0.0 ? high : low) = tau;
        // With bracket 0 to 2, tau 1, at 5, s 3 and v 4, f is 2, high drops to 1 and the Newton
        // step gives 0.5. With v 1 it would give -1, outside the bracket, so the midpoint 0.5 is
        // taken. At zero speed there is no slope to divide by, hence bisection.
        const double next = v > 0.0 ? tau - f / v : 0.5 * (low + high);
        tau = next > low && next < high ? next : 0.5 * (low + high);
        if (high - low <= narrow)
            break;
    }
    // This tau has not been evaluated, so looked stays false and point carries it only as a hint.
    point.tau = tau;
    return tau;
}

double SearchTime(const PathRunProfile::Ramp& ramp, double s, double hint)
{
    RampPoint point;
    point.tau = hint;
    return SearchTime(ramp, s, point);
}

} // namespace

// A hint of -1 lies outside every ramp, so the search makes its own first guess.
double PathRunProfile::Ramp::TimeOf(double s) const { return SearchTime(*this, s, -1.0); }

double PathRunProfile::Ramp::TimeFrom(double s, RampPoint& point) const { return SearchTime(*this, s, point); }

// Largest acceleration between ta and tb, which must be in order. With jerk 10, t0 0.2, t1 0.3 and
// acc 2, the span 0.05 to 0.1 gives 10 * 0.1 = 1, and 0.6 to 0.65 gives 2 - 10 * 0.1 = 1.
double PathRunProfile::Ramp::MostAcceleration(double ta, double tb) const
{
    if (!(gain > 0.0))
        return 0.0;
    ta = std::clamp(ta, 0.0, seconds);
    tb = std::clamp(tb, 0.0, seconds);
    // Rises to acc, holds it, falls: the largest value lies where the span
    // comes nearest the hold.
    if (tb < t0)
        return jerk * tb;
    if (ta > t0 + t1)
        return acc - jerk * (ta - t0 - t1);
    return acc;
}

// ---- Section ----------------------------------------------------------------------

void PathRunProfile::Section::At(double tau, double& s, double& v, double& a) const
{
    const double cruiseSeconds = top > 0.0 ? cruise / top : 0.0;
    if (tau <= up.seconds) {
        up.At(tau, s, v, a);
        return;
    }
    if (tau <= up.seconds + cruiseSeconds) {
        s = up.length + top * (tau - up.seconds);
        v = top;
        a = 0.0;
        return;
    }
    // The down ramp is stored as a speed-up seen from the section's end. It is sampled by the time
    // left, its distance is taken off the length, and its acceleration changes sign.
    const double back = std::max(0.0, seconds - tau);
    double sd = 0.0;
    down.At(back, sd, v, a);
    s = length - sd;
    a = -a;
}

// Inverse of At, split at the same three phases. Each ramp has its own point, since a look at one
// means nothing on the other.
double PathRunProfile::Section::TimeOf(double s, RampPoint* upFrom, RampPoint* downFrom) const
{
    RampPoint fresh;
    if (s <= up.length)
        return SearchTime(up, s, upFrom != nullptr ? *upFrom : fresh);
    if (s <= up.length + cruise)
        return up.seconds + (top > 0.0 ? (s - up.length) / top : 0.0);
    return seconds - SearchTime(down, length - s, downFrom != nullptr ? *downFrom : fresh);
}

// Acceleration along the path that the axes leave at speed v, once the v * v term has taken its
// share. An axis with limit 10, across 0.5 and along 0.5 at v 4 has 10 - 8 = 2 left, so it allows
// 4. Infinity means that no axis limits it.
double PathRunProfile::AxesTurn::Left(double v) const
{
    double left = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < along.size(); ++j) {
        const double rest = limit[j] - across[j] * v * v;
        // An axis with next to no share along the path cannot bound the acceleration by division;
        // it counts only when v alone already exceeds its limit.
        if (along[j] > 1e-12)
            left = std::min(left, std::max(0.0, rest) / along[j]);
        else if (rest < 0.0)
            left = 0.0;
    }
    return left;
}

// Last section starting at or before s, so a shared boundary belongs to the later one. Needs
// sections sorted by s0. An empty list also gives 0, so callers must check for that first.
std::size_t PathRunProfile::IndexAtDistance(double s) const
{
    const auto after = std::upper_bound(m_Sections.begin(), m_Sections.end(), s,
                                        [](double d, const Section& section) { return d < section.s0; });
    return after == m_Sections.begin() ? 0 : static_cast<std::size_t>(after - m_Sections.begin()) - 1;
}

// m_StartMs runs parallel to m_Sections, so the index found here serves both.
std::size_t PathRunProfile::IndexAtTime(double tMs) const
{
    const auto after = std::upper_bound(m_StartMs.begin(), m_StartMs.end(), tMs);
    return after == m_StartMs.begin() ? 0 : static_cast<std::size_t>(after - m_StartMs.begin()) - 1;
}

const PathRunProfile::Section& PathRunProfile::SectionAtDistance(double s) const
{
    return m_Sections[IndexAtDistance(s)];
}

// The copied sections keep their s0 and t0, and the whole run's length and duration are kept too,
// so look-ups on the part take the same distances and times as on the full profile.
std::shared_ptr<const PathRunProfile> PathRunProfile::Part(double fromMm, double toMm) const
{
    auto part = std::make_shared<PathRunProfile>();
    part->m_Length = m_Length;
    part->m_DurationMs = m_DurationMs;
    if (m_Sections.empty())
        return part;
    // The element's own times and lengths are floats: a section that
    // starts within a rounding of either end is kept too.
    const double fromMs = TimeAt(fromMm);
    const double toMs = TimeAt(toMm);
    const double marginMm = 1e-4 * std::fabs(toMm - fromMm) + 1e-6 * (1.0 + m_Length);
    const double marginMs = 1e-4 * std::fabs(toMs - fromMs) + 1e-6 * (1.0 + m_DurationMs);
    // Distance and time can pick different sections near a boundary; the wider choice at each end
    // covers look-ups by either.
    const std::size_t first = std::min(IndexAtDistance(fromMm - marginMm), IndexAtTime(fromMs - marginMs));
    const std::size_t last = std::max(IndexAtDistance(toMm + marginMm), IndexAtTime(toMs + marginMs));
    part->m_Sections.assign(m_Sections.begin() + static_cast<std::ptrdiff_t>(first),
                            m_Sections.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    part->m_StartMs.assign(m_StartMs.begin() + static_cast<std::ptrdiff_t>(first),
                           m_StartMs.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    return part;
}

double PathRunProfile::TimeAt(double s) const
{
    if (m_Sections.empty())
        return 0.0;
    s = std::clamp(s, 0.0, m_Length);
    const Section& section = SectionAtDistance(s);
    return (section.t0 + section.TimeOf(std::clamp(s - section.s0, 0.0, section.length))) * 1000.0;
}

double PathRunProfile::SpeedAt(double s) const
{
    if (m_Sections.empty())
        return 0.0;
    s = std::clamp(s, 0.0, m_Length);
    const Section& section = SectionAtDistance(s);
    double at = 0.0, v = 0.0, a = 0.0;
    section.At(section.TimeOf(std::clamp(s - section.s0, 0.0, section.length)), at, v, a);
    return v;
}

// Suits queries that move forward: the cursor's section is the starting place and its ramp points
// seed the searches. A cursor belongs to one profile, as its section index and looks mean nothing
// in another.
void PathRunProfile::TimeAndSpeedAt(double s, double& ms, double& v, Cursor& cursor) const
{
    ms = 0.0;
    v = 0.0;
    if (m_Sections.empty())
        return;
    s = std::clamp(s, 0.0, m_Length);
    std::size_t i = std::min(cursor.section, m_Sections.size() - 1);
    // A step back uses the binary search; forward, the walk below ends on the section that search
    // would pick.
    if (s < m_Sections[i].s0) {
        i = static_cast<std::size_t>(&SectionAtDistance(s) - m_Sections.data());
    } else {
        while (i + 1 < m_Sections.size() && !(s < m_Sections[i + 1].s0))
            ++i;
    }
    // The ramp points describe the old section, and a look left over from it would pass for a
    // sample of the new ramp.
    if (i != cursor.section) {
        cursor = Cursor{};
        cursor.section = i;
    }
    const Section& section = m_Sections[i];
    const double local = std::clamp(s - section.s0, 0.0, section.length);
    const double tau = section.TimeOf(local, &cursor.up, &cursor.down);
    ms = (section.t0 + tau) * 1000.0;
    // A time the up ramp's search found by a look at it has that look's
    // speed (At would look at the same ramp at the same time).
    if (local <= section.up.length && cursor.up.looked) {
        v = cursor.up.v;
        return;
    }
    double at = 0.0, a = 0.0;
    section.At(tau, at, v, a);
}

// Times at or past the end give exactly m_Length, free of rounding from the sections.
double PathRunProfile::DistanceAt(double tMs) const
{
    if (m_Sections.empty() || !(tMs > 0.0))
        return 0.0;
    if (tMs >= m_DurationMs)
        return m_Length;
    const Section& section = m_Sections[IndexAtTime(tMs)];
    double s = 0.0, v = 0.0, a = 0.0;
    section.At(tMs / 1000.0 - section.t0, s, v, a);
    return std::min(section.s0 + std::clamp(s, 0.0, section.length), m_Length);
}

// Start time in ms of the slowest section start strictly between s0 and s1, or -1 if there is none
// or it is not slow enough. With end speeds 100 and 80 and share 0.5, a start at 30 is below 40
// and counts, one at 45 does not. Of equal speeds the first wins.
double PathRunProfile::SlowestBetween(double s0, double s1, double share) const
{
    double slowest = std::numeric_limits<double>::infinity();
    double when = -1.0;
    for (std::size_t i = 1; i < m_Sections.size(); ++i) {
        const Section& section = m_Sections[i];
        if (!(section.s0 > s0) || !(section.s0 < s1))
            continue;
        if (section.up.v0 < slowest) {
            slowest = section.up.v0;
            when = section.t0 * 1000.0;
        }
    }
    if (when < 0.0)
        return -1.0;
    const double ends = std::min(SpeedAt(s0), SpeedAt(s1));
    return slowest < share * ends ? when : -1.0;
}

} // namespace Zorvan::Programs
