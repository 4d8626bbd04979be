// The time scale of a Cartesian path: the planned path sampled on a grid
// through inverse kinematics, the scale planned from it (PathTimeScale),
// then the cycles the interpreter will take from it checked one by one,
// where the grid cannot see a step: the path's first and last cycles, a
// joint's velocity that turns within a cycle, and the blends.

#include "programs/PathElementCircular.h"
#include "programs/PathElementSpline.h"
#include "programs/PathGenerator_02Linear.h"
#include "programs/commands/CircleParameters.h"

#include "kinematics/RobotKinematic.h"

#include "core/StringUtils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {

// A change of the scale for a step lowers the rate this many cycles before
// and after the step as well.
constexpr long SlowReach = 8;
// Steps that break a limit within this many cycles of each other are one
// place: the scale is planned anew once for all of them.
constexpr long TogetherCycles = 2 * SlowReach + 2;
// A path longer than this many cycles is not followed cycle by cycle (an
// hour at a 4 ms cycle; the grid's scale holds it).
constexpr long MostCycles = 1L << 20;
// A place whose steps still break a limit after the scale was planned anew
// this many times for it is left to the interpreter's own checks (a
// kinematic's rounding that no rate can mend).
constexpr int MostPlaceRounds = 8;
// A long path's finer points are planned this many at a time, and a
// window keeps this many behind the cycles still to be followed (for a
// change of the scale that reaches back).
constexpr std::size_t WindowPoints = 128;
constexpr std::size_t KeptBehind = 96;

} // namespace

void PathGenerator_02Linear::PlanTimeScale(const std::vector<double>& tcpAcc)
{
    // Whatever way this ends, the scale keeps only what sampling needs.
    struct Release {
        PathTimeScale& scale;
        ~Release() { scale.Release(); }
    } release{m_TimeScale};
    m_ScaleHeldPoints = 0;
    m_ScaleWindowed = false;
    if (!m_TimeScaleInWindows || !PlanTimeScaleFrom(tcpAcc, true))
        PlanTimeScaleFrom(tcpAcc, false);
}

bool PathGenerator_02Linear::PlanTimeScaleFrom(const std::vector<double>& tcpAcc, bool windows)
{
    m_TimeScale.Clear();
    m_ScaleGridPoints = 0;
    m_ScaleHeldPoints = 0;
    m_ScaleWindowed = false;
    if (m_Elements.empty() || !(m_ElementEndTimes.back() > 0.0f))
        return true;
    std::unique_ptr<Kinematic::RobotKinematic> kinematic;
    double cycleMs = 0.0;
    {
        std::lock_guard lock(m_KinematicMutex);
        if (!m_Kinematic)
            return true;
        kinematic = m_Kinematic->clone();
        cycleMs = m_Kinematic->m_CycleTimeMs;
    }
    // The grid's points lie a whole cycle or more apart, where a joint's
    // own checks (which judge a cycle's step) would refuse a fast but
    // planned turn; the limits are checked below, as a step that leaves them.
    kinematic->skipLimitChecks = true;
    // Windows look along the coarse points again, as the coarse look did:
    // with a kinematic of their own that starts where this one does.
    std::unique_ptr<Kinematic::RobotKinematic> coarseKinematic;
    if (windows) {
        coarseKinematic = kinematic->clone();
        coarseKinematic->skipLimitChecks = true;
    }
    const double total = m_ElementEndTimes.back();
    // Points two cycles apart where the path accelerates, sixteen cycles
    // apart elsewhere; on a slow path at most one per GridSpacing of its
    // length (mm and degrees), so that the grid is bounded by the length.
    const double fineMs = 2.0 * (cycleMs > 0.0 ? std::clamp(cycleMs, 1.0, 8.0) : 4.0);
    constexpr int CoarseSteps = 8;
    constexpr double GridSpacing = 0.5;
    constexpr std::size_t MostCoarse = 1u << 16;
    const double length = PathLength();
    const std::size_t mostSteps =
        std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(length / GridSpacing)), 64, MostCoarse);
    const std::size_t steps =
        std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(total / (fineMs * CoarseSteps))), 2, mostSteps);
    const double coarseMs = total / static_cast<double>(steps);

    // An arc writes the angle it reached into its circle, which a resumed
    // arc starts from: the grid must not leave its own there.
    std::vector<std::pair<CircleParameters*, double>> circles;
    for (const std::shared_ptr<PathElement>& e : m_Elements)
        if (const auto* arc = dynamic_cast<const PathElementCircular*>(e.get()))
            circles.emplace_back(arc->m_Circle.get(), arc->m_Circle->m_CurrentAngle.load());
    struct RestoreCircles {
        std::vector<std::pair<CircleParameters*, double>>& circles;
        ~RestoreCircles()
        {
            for (const auto& [circle, angle] : circles)
                circle->m_CurrentAngle.store(angle);
        }
    } restore{circles};

    // The pose at planned time t through the kinematic, which follows the
    // path in rising time from where it stands. A pose the kinematic
    // refuses refuses the path before the arm moves along it.
    // (A look of its own keeps its kinematic, its element and its state.)
    const auto sampleWith = [&](Kinematic::RobotKinematic& kinematic, std::size_t& element, RobotState& state,
                                double t) {
        while (element > 0 && t < m_ElementEndTimes[element - 1])
            --element;
        while (element + 1 < m_Elements.size() && t >= m_ElementEndTimes[element])
            ++element;
        const float offset = element == 0 ? 0.0f : m_ElementEndTimes[element - 1];
        static const DataTypes::Matrix44 Identity;
        state.tcp = Identity;
        state.targetJointPos = {};
        try {
            m_Elements[element]->GetPose(static_cast<float>(t - offset), state);
            kinematic.SetPosition(state.tcp, state.targetJointPos);
            kinematic.GetJoints(state.targetJointPos);
        } catch (const std::exception& e) {
            throw std::runtime_error(RefusedPose(m_Elements[element]->m_CommandIndex, e.what()));
        }
        PathTimeScale::Sample sample;
        sample.plannedMs = t;
        const Vector3 tcp = state.tcp.GetTranslation();
        sample.tcp = {tcp.x, tcp.y, tcp.z};
        sample.joints = state.targetJointPos;
        sample.tcpAcc = tcpAcc[element];
        return sample;
    };
    std::size_t element = 0;
    // One state for every point (a robot state is large to build): the
    // elements write its pose and external axes, the kinematic its joints.
    RobotState state;
    const auto sampleAt = [&](double t) { return sampleWith(*kinematic, element, state, t); };
    // A step from one point of the grid to the next that takes a joint
    // beyond its limits (one already beyond may move on: the sampler's own
    // checks judge that).
    Kinematic::JointLimits userLimits{};
    kinematic->GetMinMaxValues(userLimits);
    // Point k of a grid, whether the one before it was within the limits.
    const auto checkPoint = [&](const PathTimeScale::Sample& sample, std::size_t k, bool& within) {
        std::array<double, 9> joints{};
        try {
            std::copy(sample.joints.begin(), sample.joints.end(), joints.begin());
            kinematic->CheckUserJointsWithinLimits(joints, userLimits);
            within = true;
        } catch (const std::exception& e) {
            if (within && k > 0)
                throw std::runtime_error(
                    RefusedPose(m_Elements[ElementAt(sample.plannedMs)]->m_CommandIndex, e.what()));
            within = false;
        }
    };
    const auto checkLimits = [&](const std::vector<PathTimeScale::Sample>& grid) {
        bool within = true;
        for (std::size_t k = 0; k < grid.size(); ++k)
            checkPoint(grid[k], k, within);
    };
    PathTimeScale::JointLimits limits;
    limits.vel = m_Limits.jointVel;
    limits.acc = m_Limits.jointAcc;

    // A coarse look first, with a close look round the sharpest point of
    // every blend that slows for its turn (a joint's acceleration peaks
    // there within a few cycles, which points cycles apart would average
    // away); where the path comes near a limit, points two cycles apart
    // where a joint accelerates (at most CoarseSteps per span).
    // The grid's points: scratch of the path thread, shared by every path
    // it plans (the path keeps none of it; touching fresh memory for each
    // path would cost more than the rest of its planning). The fine grid
    // is built in place of the coarse one: only one grid is held at once.
    thread_local std::vector<double> times;
    thread_local std::vector<PathTimeScale::Sample> samples;
    thread_local std::vector<char> fine;
    // A long path's finer points, a window at a time.
    thread_local std::vector<PathTimeScale::Sample> window;
    // A few megabytes are kept for the next path, no more.
    struct Trim {
        ~Trim()
        {
            constexpr std::size_t MostKept = std::size_t{4} << 20;
            if ((samples.capacity() + window.capacity()) * sizeof(PathTimeScale::Sample) +
                    times.capacity() * sizeof(double) >
                MostKept) {
                std::vector<double>().swap(times);
                std::vector<PathTimeScale::Sample>().swap(samples);
                std::vector<PathTimeScale::Sample>().swap(window);
                std::vector<char>().swap(fine);
            }
        }
    } trim;
    constexpr int TipPoints = 8; // on either side, an eighth of the fine spacing apart
    std::size_t blends = 0;
    for (std::size_t k = 1; k < m_Elements.size(); k += 2)
        blends += dynamic_cast<const PathElementSpline*>(m_Elements[k].get()) != nullptr ? 1 : 0;
    times.clear();
    times.reserve(steps + 1 + blends * (2 * TipPoints + 1));
    for (std::size_t k = 0; k <= steps; ++k)
        times.push_back(k == steps ? total : static_cast<double>(k) * coarseMs);
    for (std::size_t k = 1; k < m_Elements.size(); k += 2) {
        const auto* blend = dynamic_cast<const PathElementSpline*>(m_Elements[k].get());
        const double tip = blend != nullptr ? blend->SharpestMs() : -1.0;
        if (tip < 0.0)
            continue;
        const double from = m_ElementEndTimes[k - 1];
        for (int i = -TipPoints; i <= TipPoints; ++i)
            times.push_back(
                std::clamp(from + tip + fineMs * i / TipPoints, from, static_cast<double>(m_ElementEndTimes[k])));
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end(), [](double a, double b) { return b - a < 1e-6; }), times.end());
    samples.clear();
    samples.reserve(times.size());
    for (const double t : times)
        samples.push_back(sampleAt(t));
    const std::size_t coarseCount = samples.size();
    checkLimits(samples);
    // Where a step of the cycle may break a limit between the grid's
    // points: the path's ends, every element's ends (where a joint's
    // velocity may turn within a cycle), and where a joint accelerates
    // noticeably (the fine spans, below).
    std::vector<std::pair<double, double>> places;
    // Where the coarse look finds the path well inside the limits it plans
    // the scale from the coarse points alone (which leaves the path as
    // planned unless a cycle's step below asks for less).
    const bool fineGrid = PathTimeScale::Survey(samples, limits, fine);
    const auto restart = [&](const std::array<float, 9>& joints) {
        kinematic->SetJoints(joints, false);
        element = 0;
    };
    // Where a cycle's step may break a limit besides the fine spans: the
    // path's ends, every element's end, and every cycle of a blend (a joint
    // may turn round within it, its acceleration peaking between points a
    // coarse look takes cycles apart).
    const auto addPlaces = [&] {
        places.emplace_back(0.0, 0.0);
        places.emplace_back(total, total);
        for (std::size_t k = 0; k + 1 < m_Elements.size(); ++k)
            places.emplace_back(m_ElementEndTimes[k], m_ElementEndTimes[k]);
        for (std::size_t k = 1; k < m_Elements.size(); ++k)
            if (dynamic_cast<const PathElementSpline*>(m_Elements[k].get()) != nullptr)
                places.emplace_back(m_ElementEndTimes[k - 1], m_ElementEndTimes[k]);
    };
    // The fine grid window by window: its points added span by span, the
    // scale planned as far as it is exact, the cycles followed there, and
    // what lies well behind them let go of.
    const auto planWindows = [&](std::size_t count, const auto& partsOf, const auto& finePoints) {
        m_ScaleWindowed = true;
        // The coarse points are let go of: the look along them is taken
        // again, point by point, as their spans are added.
        for (std::size_t k = 0; k + 1 < coarseCount; ++k)
            fine[k] = static_cast<char>(partsOf(k));
        std::vector<PathTimeScale::Sample>().swap(samples);
        std::size_t coarseElement = 0;
        RobotState coarseState;
        const auto coarseAt = [&](std::size_t k) {
            return sampleWith(*coarseKinematic, coarseElement, coarseState, times[k]);
        };
        window.clear();
        m_TimeScale.BeginWindows(limits, count);
        CycleScan scan = StartCycleScan(cycleMs, std::move(places));
        std::size_t index = 0; // the grid's index of the next point
        bool within = true;
        const auto take = [&](const PathTimeScale::Sample& point) {
            window.push_back(point);
            checkPoint(point, index++, within);
        };
        std::size_t fresh = 0;
        PathTimeScale::Sample point = coarseAt(0);
        for (std::size_t k = 0; k < coarseCount; ++k) {
            const int parts = k + 1 < coarseCount ? static_cast<int>(fine[k]) : 1;
            take(point);
            if (parts >= 2)
                finePoints(parts, point, times[k + 1], take);
            if (k + 1 < coarseCount)
                point = coarseAt(k + 1);
            fresh += static_cast<std::size_t>(parts);
            const bool complete = k + 1 == coarseCount;
            if (fresh < WindowPoints && !complete)
                continue;
            fresh = 0;
            m_TimeScale.Extend(window, complete);
            m_ScaleHeldPoints = std::max(m_ScaleHeldPoints, window.size());
            if (m_TimeScale.Failed())
                return false;
            if (!m_TimeScale.Scaling())
                continue;
            // The cycles are followed up to where the window's scale is
            // exact, short of a change's reach.
            const std::size_t exact = m_TimeScale.Exact();
            double limitMs = std::numeric_limits<double>::infinity();
            if (!complete) {
                limitMs = exact >= 4 ? window[exact - 4].plannedMs - static_cast<double>(SlowReach + 2) * cycleMs
                                     : -std::numeric_limits<double>::infinity();
                limitMs = std::min(limitMs, total - static_cast<double>(SlowReach + TogetherCycles + 4) * cycleMs);
            }
            if (BoundCycles(cycleMs, window, scan, sampleAt, restart, limitMs) == ScanEnd::Failed ||
                m_TimeScale.Failed())
                return false;
            if (complete)
                break;
            const long keepCycle = std::max(scan.from - SlowReach - 4, 0L);
            const double keepMs = std::min(m_TimeScale.PlannedMs(static_cast<double>(keepCycle) * cycleMs), total);
            const std::size_t before = static_cast<std::size_t>(
                std::lower_bound(window.begin(), window.end(), keepMs,
                                 [](const PathTimeScale::Sample& sample, double t) { return sample.plannedMs < t; }) -
                window.begin());
            std::size_t drop = before > KeptBehind + 1 ? before - KeptBehind - 1 : 0;
            drop = std::min(drop, exact > 8 ? exact - 8 : 0);
            if (drop >= WindowPoints / 2) {
                window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(drop));
                m_TimeScale.Drop(drop);
            }
        }
        if (index != count)
            return false;
        if (!m_TimeScale.Scaling()) {
            // The whole path within the limits as planned: the window holds
            // all of it, planned as a whole.
            if (!m_TimeScale.EndWindows())
                return false;
            BoundCycles(cycleMs, window, scan, sampleAt, restart, std::numeric_limits<double>::infinity());
        }
        // A scale that ends in a crawl or beyond an hour stopped the whole
        // grid's look at the cycles early: that one tells.
        return m_TimeScale.Empty() ||
            (m_TimeScale.Stall() == m_TimeScale.KnotCount() &&
             m_TimeScale.PathDurationMs() / cycleMs <= static_cast<double>(MostCycles));
    };
    if (fineGrid) {
        // The points each coarse span gets in between.
        const auto partsOf = [&](std::size_t k) {
            if (k + 1 == coarseCount || !fine[k])
                return 1;
            const double span = samples[k + 1].plannedMs - samples[k].plannedMs;
            return std::clamp(static_cast<int>(std::lround(span / fineMs)), 1, CoarseSteps);
        };
        std::size_t count = 0;
        std::size_t spans = 0;
        for (std::size_t k = 0; k < coarseCount; ++k) {
            count += static_cast<std::size_t>(partsOf(k));
            spans += k + 1 < coarseCount && fine[k] ? 1 : 0;
        }
        places.reserve(2 * m_Elements.size() + 2 + spans);
        for (std::size_t k = 0; k + 1 < coarseCount; ++k)
            if (fine[k])
                places.emplace_back(samples[k].plannedMs, samples[k + 1].plannedMs);
        // The points of coarse span k after its coarse point, in rising
        // time from the coarse point's joints on, so that the kinematic
        // keeps the branch the coarse look took.
        const auto finePoints = [&](int parts, const PathTimeScale::Sample& first, double toMs, const auto& take) {
            const double from = first.plannedMs;
            const double span = toMs - from;
            kinematic->SetJoints(first.joints, false);
            for (int i = 1; i < parts; ++i)
                take(sampleAt(from + span * i / parts));
        };
        m_ScaleGridPoints = coarseCount + count;
        // A long path is planned a window of its finer points at a time,
        // with the coarse ones kept (the fine grid holds them as well).
        if (windows && count > 4 * (WindowPoints + KeptBehind) && cycleMs > 0.0 &&
            total / cycleMs <= static_cast<double>(MostCycles)) {
            addPlaces();
            // Any failure on the way is the whole grid's to tell.
            try {
                return planWindows(count, partsOf, finePoints);
            } catch (const std::exception&) {
                return false;
            }
        }
        // The coarse points to their places from the last on, then the
        // points between them in rising time, as the kinematic follows
        // the path.
        std::vector<std::size_t> at(coarseCount);
        for (std::size_t k = 0, i = 0; k < coarseCount; i += static_cast<std::size_t>(partsOf(k)), ++k)
            at[k] = i;
        samples.resize(count);
        for (std::size_t k = coarseCount; k-- > 0;)
            samples[at[k]] = samples[k];
        for (std::size_t k = 0; k < coarseCount; ++k) {
            const std::size_t parts = k + 1 < coarseCount ? at[k + 1] - at[k] : 1;
            if (parts < 2)
                continue;
            std::size_t next = at[k] + 1;
            finePoints(static_cast<int>(parts), samples[at[k]], samples[at[k + 1]].plannedMs,
                       [&](const PathTimeScale::Sample& point) { samples[next++] = point; });
        }
        checkLimits(samples);
    } else {
        m_ScaleGridPoints = coarseCount;
        places.reserve(2 * m_Elements.size() + 2);
    }
    const std::vector<PathTimeScale::Sample>& grid = samples;
    m_ScaleHeldPoints = grid.size();
    m_TimeScale.Plan(grid, limits);
    addPlaces();
    CycleScan scan = StartCycleScan(cycleMs, std::move(places));
    BoundCycles(cycleMs, grid, scan, sampleAt, restart, std::numeric_limits<double>::infinity());
    if (m_TimeScale.Empty())
        return true;
    // A path the limits would hold to a crawl somewhere (a joint that
    // cannot follow it, as beside a singularity) is refused, not run.
    const std::size_t stall = m_TimeScale.Stall();
    if (stall < grid.size())
        throw std::runtime_error(StringUtils::Format(
            "%s: a joint cannot follow the path there within its limits (it would have to stand still)",
            CommandName(m_Elements[ElementAt(grid[stall].plannedMs)]->m_CommandIndex).c_str()));
    return true;
}

PathGenerator_02Linear::CycleScan
PathGenerator_02Linear::StartCycleScan(double cycleMs, std::vector<std::pair<double, double>> places) const
{
    // The places with room for what a change slows round them, in order,
    // overlapping ones joined.
    const double pad = static_cast<double>(SlowReach + 2) * cycleMs;
    for (auto& [from, to] : places) {
        from -= pad;
        to += pad;
    }
    std::sort(places.begin(), places.end());
    std::size_t kept = 0;
    for (std::size_t k = 1; k < places.size(); ++k) {
        if (places[k].first <= places[kept].second)
            places[kept].second = std::max(places[kept].second, places[k].second);
        else
            places[++kept] = places[k];
    }
    places.resize(std::min(places.size(), kept + 1));
    places.shrink_to_fit();
    CycleScan scan;
    // Bounds the whole: every place gets its rounds, no more.
    scan.mostChanges = static_cast<long>(MostPlaceRounds * (places.size() + 1));
    scan.places = std::move(places);
    return scan;
}

PathGenerator_02Linear::ScanEnd
PathGenerator_02Linear::BoundCycles(double cycleMs, const std::vector<PathTimeScale::Sample>& grid, CycleScan& scan,
                                    const std::function<PathTimeScale::Sample(double)>& sampleAt,
                                    const std::function<void(const std::array<float, 9>&)>& restart, double limitMs)
{
    if (scan.done)
        return ScanEnd::Done;
    if (!(cycleMs > 0.0) || grid.size() < 3) {
        scan.done = true;
        return ScanEnd::Done;
    }
    // The steps are judged a little inside the limits, as the scale plans
    // them, so that the set-points of float joints keep them.
    constexpr double CycleMargin = 0.97;
    constexpr double TcpMargin = 0.995;
    // A change lowers the rate at least this much where it slows, and
    // SlowReach cycles before and after the step, so that the path also slows
    // into the place and speeds up out of it more gently (a change that
    // slows the step alone finds the ramp into it too steep the next time).
    constexpr double LeastSlowing = 0.9;
    const double total = m_ElementEndTimes.back();
    const double seconds = cycleMs / 1000.0;
    // A scan up to limitMs: the scale beyond it is not yet what the whole
    // path's is.
    const bool bounded = limitMs < std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, double>>& places = scan.places;

    // The scale's knot looked at last: the cycles ask for times close by.
    std::size_t& knot = scan.knot;
    // The set-point of cycle k as the interpreter takes it at its full
    // rate: from rest at the start, a cycle's path time each, the end pose
    // from the first cycle that reaches it on (cycle `last`).
    const auto plannedAt = [&](long k) {
        return k <= 0 ? 0.0 : std::min(m_TimeScale.PlannedMs(static_cast<double>(k) * cycleMs, knot), total);
    };
    // The first cycle at or after `from` whose set-point lies beyond
    // plannedMs (inclusive: at or beyond); past `end` none is looked at.
    const auto firstBeyond = [&](long from, double plannedMs, bool inclusive, long end) {
        const auto beyond = [&](long k) {
            const double t = plannedAt(k);
            return k > end || (inclusive ? t >= plannedMs : t > plannedMs);
        };
        long step = 1;
        long high = from;
        while (!beyond(high)) {
            from = high + 1;
            high += step;
            step *= 2;
        }
        while (from < high) {
            const long mid = from + (high - from) / 2;
            if (beyond(mid))
                high = mid;
            else
                from = mid + 1;
        }
        return high;
    };
    // Restarts the kinematic at the grid's point before plannedMs.
    // False when a window no longer holds that point.
    const auto restartAt = [&](double plannedMs) {
        const auto after =
            std::upper_bound(grid.begin(), grid.end(), plannedMs,
                             [](double t, const PathTimeScale::Sample& sample) { return t < sample.plannedMs; });
        if (after == grid.begin() && grid.front().plannedMs > 0.0)
            return false;
        restart((after == grid.begin() ? grid.begin() : after - 1)->joints);
        return true;
    };
    // The share of the rate's square that keeps the step from before over
    // at to after within the limits (1: within them).
    // The joints up to the last one with a limit (no other holds a step).
    std::size_t limitedJoints = 0;
    for (std::size_t j = 0; j < 9; ++j)
        if (m_Limits.jointVel[j] > 0.0 || m_Limits.jointAcc[j] > 0.0)
            limitedJoints = j + 1;
    // Where a joint has no limit, no step exceeds it (for the quick look).
    std::array<double, 9> velHeld;
    std::array<double, 9> accHeld;
    for (std::size_t j = 0; j < 9; ++j) {
        const double vel = m_Limits.jointVel[j] * CycleMargin;
        const double acc = m_Limits.jointAcc[j] * CycleMargin;
        velHeld[j] = vel > 0.0 ? vel : std::numeric_limits<double>::infinity();
        accHeld[j] = acc > 0.0 ? acc : std::numeric_limits<double>::infinity();
    }
    // Whether any joint's step exceeds its limits: two joints at once,
    // each lane computing a value as the judgement below does.
    const auto anyJointExceeds = [&](const PathTimeScale::Sample& before, const PathTimeScale::Sample& at,
                                     const PathTimeScale::Sample& after) {
        using JointPairs::Mask;
        using JointPairs::Pair;
        const Pair perCycle = {seconds, seconds};
        const Pair perCycle2 = {seconds * seconds, seconds * seconds};
        const Pair two = {2.0, 2.0};
        Mask exceeds = {0, 0};
        std::size_t j = 0;
        for (; j + 1 < limitedJoints; j += 2) {
            const Pair q0 = JointPairs::At(before.joints, j);
            const Pair q1 = JointPairs::At(at.joints, j);
            const Pair q2 = JointPairs::At(after.joints, j);
            const Pair step = q2 - q1;
            const Pair turn = q2 - two * q1 + q0;
            const Pair vel = JointPairs::Abs(step) / perCycle;
            const Pair acc = JointPairs::Abs(turn) / perCycle2;
            exceeds |= (vel > JointPairs::At(velHeld, j)) | (acc > JointPairs::At(accHeld, j));
        }
        if (exceeds[0] != 0 || exceeds[1] != 0)
            return true;
        if (j < limitedJoints) {
            const double vel = std::fabs(static_cast<double>(after.joints[j]) - at.joints[j]) / seconds;
            const double acc = std::fabs(after.joints[j] - 2.0 * at.joints[j] + before.joints[j]) / (seconds * seconds);
            return vel > velHeld[j] || acc > accHeld[j];
        }
        return false;
    };
    const auto judge = [&](const PathTimeScale::Sample& before, const PathTimeScale::Sample& at,
                           const PathTimeScale::Sample& after) {
        // The rate's square: a step's speed goes with the rate, its
        // change with the rate's square along a curve and with the
        // rate itself across a kink; the square covers both.
        double factor = 1.0;
        const auto hold = [&](double value, double limit) {
            if (limit > 0.0 && value > limit)
                factor = std::min(factor, (limit / value) * (limit / value));
        };
        // Mostly no joint comes near: the quick look tells.
        if (anyJointExceeds(before, at, after)) {
            for (std::size_t j = 0; j < limitedJoints; ++j) {
                hold(std::fabs(static_cast<double>(after.joints[j]) - at.joints[j]) / seconds,
                     m_Limits.jointVel[j] * CycleMargin);
                hold(std::fabs(after.joints[j] - 2.0 * at.joints[j] + before.joints[j]) / (seconds * seconds),
                     m_Limits.jointAcc[j] * CycleMargin);
            }
        }
        double tcp = 0.0;
        for (std::size_t c = 0; c < 3; ++c) {
            const double d = after.tcp[c] - 2.0 * at.tcp[c] + before.tcp[c];
            tcp += d * d;
        }
        // The TCP's own profile is planned within its limit already:
        // only a step beyond it counts.
        hold(std::sqrt(tcp) / (seconds * seconds), at.tcpAcc * TcpMargin);
        return factor;
    };

    // A joint's velocity may turn at an element's end (a kink): a cycle
    // whose set-point lands on it changes that joint's step by the whole
    // turn, one that straddles it by a part. The interpreter's cycles need
    // not fall where these are taken (a ramp of the rate shifts them), so
    // the step over an element's end between the set-points of cycles i and
    // i + 1 (planned times t0 and t1) is judged as well with a set-point on
    // it, a cycle's path time either side.
    // The first element end after t0 (the last element's end when none is):
    // where the last look found it or a few ends on, as the cycles ask in
    // rising time, the ends rising (the same as a binary search).
    const std::size_t lastEnd = m_ElementEndTimes.size() - 1;
    std::size_t nextEnd = 0;
    const auto endAfter = [&](double t0) {
        nextEnd = std::min(nextEnd, lastEnd);
        while (nextEnd > 0 && t0 < static_cast<double>(m_ElementEndTimes[nextEnd - 1]))
            --nextEnd;
        while (nextEnd < lastEnd && !(t0 < static_cast<double>(m_ElementEndTimes[nextEnd])))
            ++nextEnd;
        return nextEnd;
    };
    const auto judgeKink = [&](long i, double t0, double t1) {
        const std::size_t end = endAfter(t0);
        if (end == lastEnd || !(static_cast<double>(m_ElementEndTimes[end]) < t1))
            return 1.0;
        const double kink = m_ElementEndTimes[end];
        // The path time at the kink, between the two cycles'.
        double low = static_cast<double>(i) * cycleMs;
        double high = static_cast<double>(i + 1) * cycleMs;
        for (int k = 0; k < 40 && high - low > 1e-9 * cycleMs; ++k) {
            const double middle = 0.5 * (low + high);
            (m_TimeScale.PlannedMs(middle, knot) < kink ? low : high) = middle;
        }
        const PathTimeScale::Sample before = sampleAt(std::max(m_TimeScale.PlannedMs(high - cycleMs, knot), 0.0));
        const PathTimeScale::Sample at = sampleAt(kink);
        const PathTimeScale::Sample after = sampleAt(std::min(m_TimeScale.PlannedMs(high + cycleMs, knot), total));
        return judge(before, at, after);
    };

    // Cycles before scan.from were judged with the scale as it is now.
    long& from = scan.from;
    std::vector<std::tuple<double, double, double>>& requests = scan.requests;
    for (;; ++scan.changes) {
        // A path held to a crawl is refused after this; a long one is left
        // to the grid. (A bounded scan cannot tell yet: a crawl or an hour
        // stays, and the caller asks the whole grid then.)
        if ((!bounded &&
             ((!m_TimeScale.Empty() && m_TimeScale.Stall() < m_TimeScale.KnotCount()) ||
              std::max(m_TimeScale.PathDurationMs(), total) / cycleMs > static_cast<double>(MostCycles))) ||
            scan.changes > scan.mostChanges) {
            scan.done = true;
            return ScanEnd::Done;
        }
        // The cycle that reaches the end (the scale's rate never drops to 0).
        const long last = firstBeyond(0, total, true, std::numeric_limits<long>::max());
        // The first cycle at the limit of a bounded scan.
        const long limit = bounded ? firstBeyond(from, limitMs, true, last) : last;
        // The first and last cycle found breaking a limit, and what they ask
        // for; the scan stops TogetherCycles cycles after the last one.
        long first = -1;
        long breaking = -1;
        auto place = places.begin();
        if (scan.paused.place < places.size()) {
            // Where the scan paused, with what it had found before.
            first = scan.paused.first;
            breaking = scan.paused.breaking;
            place = places.begin() + static_cast<std::ptrdiff_t>(scan.paused.place);
        } else {
            requests.clear();
            // Places that end before cycle `from` hold no cycle to judge
            // (and come before any that does): the scan starts after them.
            const double fromMs = plannedAt(from);
            place = std::lower_bound(places.begin(), places.end(), fromMs,
                                     [](const auto& p, double t) { return p.second < t; });
        }
        scan.paused.place = places.size();
        // A bounded scan pauses at a place that reaches beyond its limit,
        // unless what it found before is complete: the cycles before the
        // place need no look again (nothing found there: the scan goes on
        // from there; else from the place, with what it found).
        const auto pause = [&](long at) {
            if (first < 0) {
                from = std::max(from, at);
            } else {
                scan.paused.first = first;
                scan.paused.breaking = breaking;
                scan.paused.place = static_cast<std::size_t>(place - places.begin());
            }
            return ScanEnd::Paused;
        };
        for (; place != places.end(); ++place) {
            const auto& [placeFrom, placeTo] = *place;
            if (bounded && placeFrom > limitMs) {
                if (first >= 0 && limit > breaking + TogetherCycles)
                    break;
                return pause(limit);
            }
            const long k0 = firstBeyond(from, placeFrom, true, last);
            if (first >= 0 && k0 > breaking + TogetherCycles)
                break;
            if (bounded && placeTo > limitMs)
                return pause(k0);
            const long k1 = std::min(firstBeyond(k0, placeTo, false, last) - 1, last);
            if (k0 > k1)
                continue;
            // Three points at a time, from the cycle before the place on,
            // the kinematic from the grid's point before it.
            const long start = std::max(k0 - 1, 0L);
            if (!restartAt(plannedAt(start)))
                return ScanEnd::Failed;
            PathTimeScale::Sample before = sampleAt(plannedAt(start));
            PathTimeScale::Sample at = start == k0 ? before : sampleAt(plannedAt(k0));
            for (long i = k0; i <= k1; ++i) {
                PathTimeScale::Sample after = i < last ? sampleAt(plannedAt(i + 1)) : at;
                double factor = i > scan.givenUp ? judge(before, at, after) : 1.0;
                if (i > scan.givenUp && i < last)
                    factor = std::min(factor, judgeKink(i, at.plannedMs, after.plannedMs));
                if (factor < 1.0) {
                    requests.push_back({plannedAt(i - SlowReach), plannedAt(std::min(i + SlowReach, last)),
                                        std::min(factor, LeastSlowing)});
                    if (first < 0)
                        first = i;
                    breaking = i;
                }
                if (first >= 0 && i > breaking + TogetherCycles)
                    break;
                before = std::move(at);
                at = std::move(after);
            }
        }
        if (first < 0) {
            scan.done = true;
            return ScanEnd::Done;
        }
        // The same place again (the last change did not mend it), or a new one.
        scan.rounds = first <= scan.lastPlace + TogetherCycles ? scan.rounds + 1 : 1;
        scan.lastPlace = breaking;
        if (scan.rounds > MostPlaceRounds) {
            // Left as it is: judged no more, the scale not changed for it.
            scan.givenUp = breaking;
            scan.rounds = 0;
            from = breaking + 1;
            continue;
        }
        for (const auto& [slowFrom, slowTo, factor] : requests)
            m_TimeScale.Slow(slowFrom, slowTo, factor);
        const double unchangedMs = m_TimeScale.Replan();
        if (m_TimeScale.Failed())
            return ScanEnd::Failed;
        // The cycles whose three set-points lie before unchangedMs keep their
        // judgement; the scan goes on from the first that may have changed.
        const double unchangedCycles = unchangedMs / cycleMs;
        const long keep = unchangedCycles >= static_cast<double>(breaking)
            ? breaking + 1
            : std::max(static_cast<long>(std::floor(unchangedCycles)) - 2, 0L);
        from = std::min(keep, breaking + 1);
    }
}

} // namespace Zorvan::Programs
