#include "programs/PathRunProfile.h"
#include "programs/PathRunAxesTurns.h"
#include "programs/PathRunProfilePlanner.h"
#include "programs/PathRunProfileStretches.h"

#include "core/StringUtils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Zorvan::Programs {

namespace {

// A plain list of stretches as the planner reads it, once each length has
// become the run's distance at the stretch's end.
class StretchesOf {
public:
    explicit StretchesOf(const std::vector<PathRunProfile::Stretch>& stretches) : m_Stretches(stretches) {}
    std::size_t Size() const { return m_Stretches.size(); }
    double End(std::size_t k) const { return m_Stretches[k].length; }
    double Cap(std::size_t k) const { return m_Stretches[k].cap; }
    double Acc(std::size_t k) const { return m_Stretches[k].acc; }
    double Jerk(std::size_t k) const { return m_Stretches[k].jerk; }
    double Turn(std::size_t k) const { return m_Stretches[k].turn; }
    int Axes(std::size_t k) const { return m_Stretches[k].axes; }
    std::size_t LimitsEnd(std::size_t k) const { return k + 1; }
    const PathRunProfile::Stretch& At(std::size_t k) const { return m_Stretches[k]; }

private:
    const std::vector<PathRunProfile::Stretch>& m_Stretches;
};

// Throws std::invalid_argument where stretch k cannot be planned: a
// length that is no number or below 0, or a length with no speed,
// acceleration or jerk above 0.
void CheckStretch(std::size_t k, double length, double cap, double acc, double jerk)
{
    if (!std::isfinite(length) || length < 0.0)
        throw std::invalid_argument(
            StringUtils::Format("PathRunProfile: stretch %d has no length", static_cast<int>(k)));
    if (length > 0.0 && (!(cap > 0.0) || !(acc > 0.0) || !(jerk > 0.0) || std::isnan(cap)))
        throw std::invalid_argument(
            StringUtils::Format("PathRunProfile: stretch %d allows no speed, acceleration or jerk",
                                static_cast<int>(k)));
}

// A turn always leaves some of the acceleration for the change of speed.
double TurnCap(double cap, double acc, double turn, int axes)
{
    return turn > 0.0 && axes < 0 ? std::min(cap, std::sqrt(0.99 * acc / turn)) : cap;
}

} // namespace

void PathRunProfile::Restart()
{
    m_Sections.clear();
    m_StartMs.clear();
    m_Length = 0.0;
    m_DurationMs = 0.0;
    m_Settled = true;
}

template <typename Stretches>
void PathRunProfile::PlanSections(const Stretches& stretches, const AxesTurns& axes)
{
    RunPlanning::Planner<Stretches> planner(stretches, axes);
    m_Settled = planner.Run();
    // Exactly the sections' room (grown, twice them beside the planner).
    m_Sections.reserve(planner.Count());
    m_StartMs.reserve(planner.Count());
    double t = 0.0;
    for (std::size_t i = 0; i < planner.Count(); ++i) {
        const RunPlanning::Shape shape = planner.ShapeOf(i);
        Section section;
        section.s0 = planner.StartOf(i);
        section.t0 = t;
        section.length = shape.length;
        section.top = shape.top;
        section.up = shape.up;
        section.down = shape.down;
        section.cruise = shape.cruise;
        section.seconds = shape.seconds;
        if (!std::isfinite(section.seconds))
            throw std::invalid_argument("PathRunProfile: the run cannot be taken in a finite time");
        m_Sections.push_back(section);
        m_StartMs.push_back(t * 1000.0);
        t += section.seconds;
    }
    m_DurationMs = t * 1000.0;
}

void PathRunProfile::PlanOver(std::vector<Stretch>& stretches, const AxesTurns& axes)
{
    if (!axes.Sealed())
        throw std::logic_error("PathRunProfile: the turns are not sealed");
    Restart();
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        const Stretch& s = stretches[k];
        CheckStretch(k, s.length, s.cap, s.acc, s.jerk);
        m_Length += s.length;
    }
    if (!(m_Length > 0.0))
        return;
    // Stretches without length hold nothing. In place: a long run's
    // stretches are the largest thing planning it holds. Each length
    // becomes the run's distance at the stretch's end (the nodes'
    // distances: a long run has thousands).
    std::size_t moving = 0;
    double end = 0.0;
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        Stretch s = stretches[k];
        if (!(s.length > 0.0))
            continue;
        s.cap = TurnCap(s.cap, s.acc, s.turn, s.axes);
        end += s.length;
        s.length = end;
        stretches[moving++] = s;
    }
    stretches.resize(moving);
    PlanSections(StretchesOf(stretches), axes);
}

void PathRunProfile::PlanOver(StretchList& stretches, const AxesTurns& axes)
{
    if (!axes.Sealed())
        throw std::logic_error("PathRunProfile: the turns are not sealed");
    Restart();
    // Every record is in the run (stretches without length never are);
    // each group holds the records up to the next one's.
    const auto eachRecord = [&stretches](const auto& fn) {
        const std::vector<StretchList::Group>& groups = stretches.m_Groups;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const std::size_t end = g + 1 < groups.size() ? groups[g + 1].first : stretches.m_Records;
            for (std::size_t r = groups[g].first; r < end; ++r)
                fn(r, stretches.RecordAt(r), groups[g]);
        }
    };
    eachRecord([](std::size_t r, const StretchList::Record& record, const StretchList::Group& group) {
        CheckStretch(r, record.length, record.cap, group.acc, group.jerk);
    });
    m_Length = stretches.Length();
    if (!(m_Length > 0.0))
        return;
    // Each record once: the run's stretches that share it share its cap.
    eachRecord([](std::size_t, StretchList::Record& record, const StretchList::Group& group) {
        record.cap = TurnCap(record.cap, group.acc, record.turn, group.axes);
    });
    PlanSections(stretches, axes);
}

} // namespace Zorvan::Programs
