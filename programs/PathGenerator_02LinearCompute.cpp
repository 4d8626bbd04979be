// ComputePath: the queued commands become main elements (joint set, line,
// arc) with a blend at every corner; each blended run between two stops
// is then timed by one velocity profile along its length (PathRunProfile),
// which carries the speed and its change across the elements' boundaries.

#include "programs/PathBasicCurve.h"
#include "programs/PathElementCartesian.h"
#include "programs/PathElementCircular.h"
#include "programs/PathElementJointSet.h"
#include "programs/PathElementLine.h"
#include "programs/PathElementSpline.h"
#include "programs/PathElementSpline6.h"
#include "programs/PathGenerator_02Linear.h"
#include "programs/PathRunAxesTurns.h"
#include "programs/PathRunProfile.h"
#include "programs/PathRunProfileStretches.h"
#include "programs/commands/CircleParameters.h"
#include "programs/commands/CommandCircular.h"

#include "kinematics/RobotKinematic.h"
#include "kinematics/tools/Tool.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;
using Logging::LogLevel;

// What a queued command asks for, taken once before the elements are built
// (its target beside it, let go once the elements are built).
struct PlannedCommand {
    float v = 0.0f; // fraction of the joint maxima, or mm/s
    float accScale = 0.0f;
    float blendDist = 0.0f;
};

// Where a joint path's corner is cut (the joint-space distance off each
// leg), or a stop at the corner (for a Cartesian path only whether it
// stops).
struct JointCorner {
    bool stop = true;
    double cutIn = 0.0; // joint-space distance cut off the incoming leg
    double cutOut = 0.0; // ... and off the outgoing one
};

namespace {

using Joints = std::array<double, 9>;

double Norm(const Joints& v)
{
    double sum = 0.0;
    for (const double x : v)
        sum += x * x;
    return std::sqrt(sum);
}

// The velocities (units/s) of a joint-set element from `from` to `to` at
// the fraction v of the joint maxima while it cruises: the joint that needs
// longest runs at its maximum times v, the others in proportion to their
// travel (as the element moves them).
Joints CruiseVelocity(const RobotState& from, const RobotState& to, float v, const DataTypes::MotionLimits& limits)
{
    Joints travel{};
    double slowest = 0.0;
    for (std::size_t j = 0; j < 9; ++j) {
        travel[j] = static_cast<double>(to.targetJointPos[j]) - from.targetJointPos[j];
        if (limits.jointVel[j] > 0.0)
            slowest = std::max(slowest, std::fabs(travel[j]) / limits.jointVel[j]);
    }
    Joints velocity{};
    if (slowest > 0.0)
        for (std::size_t j = 0; j < 9; ++j)
            velocity[j] = travel[j] * v / slowest;
    return velocity;
}

// Whether a corner whose legs meet at this cosine turns back: within a
// degree of straight back, where a Cartesian blend would have to stand
// still at its tip and a joint blend would turn the joints round short of
// the point the program goes to and back from. Such a corner stops at its
// point, Cartesian or joint, each joint within its acceleration.
bool TurnsBack(double cosine) { return cosine < -std::cos(1.0 * M_PI / 180.0); }

// The corner between two joint legs: cut by the smoothing distance on
// both legs (each element keeps at most a third of its leg for it), the
// blend's curve taken at the speed its turn allows in every joint (a
// corner where one joint turns round while the others go on is taken
// slower, not stopped). The path stops at the corner without smoothing,
// where a leg does not move, and where the whole joint vector turns back.
JointCorner PlanJointCorner(const Joints& velocityIn, const Joints& velocityOut, double blendDist, double accScale)
{
    JointCorner corner;
    const double speedIn = Norm(velocityIn);
    const double speedOut = Norm(velocityOut);
    if (!(blendDist > 0.0) || !(speedIn > 0.0) || !(speedOut > 0.0) || !(accScale > 0.0))
        return corner;
    double dot = 0.0;
    for (std::size_t j = 0; j < 9; ++j)
        dot += velocityIn[j] * velocityOut[j];
    if (TurnsBack(dot / (speedIn * speedOut)))
        return corner;
    corner.stop = false;
    corner.cutIn = blendDist;
    corner.cutOut = blendDist;
    return corner;
}

// The runs of a path from each stop to the next (the path's ends, a
// corner that stops): fn(a, b) for each run of commands a to b with at
// least one blended corner.
template <typename Fn>
void ForEachRun(std::size_t n, const std::vector<JointCorner>& corners, Fn fn)
{
    for (std::size_t a = 0, b = 0; a < n; a = b + 1) {
        b = a;
        while (b + 1 < n && !corners[b].stop)
            ++b;
        if (a < b)
            fn(a, b);
    }
}

// Plans run over stretches; a stretch that allows no motion refuses the
// path naming the run's first command.
// The stretches are the planner's to change (PlanOver).
template <typename Stretches, typename Turns>
std::shared_ptr<PathRunProfile> PlanRun(Stretches& stretches, const Turns& turns, const std::string& command)
{
    auto run = std::make_shared<PathRunProfile>();
    try {
        run->PlanOver(stretches, turns);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error(command + ": the path cannot move there within its limits");
    }
    return run;
}

// Joint blended runs: the joint sets and blends of each run are timed by
// one velocity profile along their length in joint space, every joint
// within its velocity and acceleration (the command's shares of the
// limits; at a blend the faster velocity share, which hands over from one
// to the other, and the lower acceleration share) and its jerk.
void PlanJointRuns(const std::vector<std::shared_ptr<PathElement>>& elements,
                   const std::vector<PlannedCommand>& planned, const std::vector<JointCorner>& corners,
                   const DataTypes::MotionLimits& limits, const std::function<std::string(int)>& name)
{
    const auto main = [&](std::size_t i) -> PathElementJointSet& {
        return static_cast<PathElementJointSet&>(*elements[2 * i]);
    };
    const auto blend = [&](std::size_t i) -> PathElementSpline6& {
        return static_cast<PathElementSpline6&>(*elements[2 * i - 1]);
    };
    std::vector<double> starts; // per element of the run: its start along the run
    ForEachRun(planned.size(), corners, [&](std::size_t a, std::size_t b) {
        starts.clear();
        const std::size_t blends = b - a;
        // The legs' stretches first: each joint set then lets go of its own
        // profiles (the run times it from here on) before the blends'
        // stretches and turns grow.
        std::vector<PathRunProfile::Stretch> legs;
        legs.reserve(blends + 1);
        for (std::size_t i = a; i <= b; ++i) {
            legs.push_back(main(i).RunStretch());
            main(i).ReleaseProfiles();
        }
        // Room for the whole run at once: grown step by step, the
        // stretches would at their peak hold up to three times what they
        // need (the turns grow in blocks of their own).
        std::vector<PathRunProfile::Stretch> stretches;
        stretches.reserve(blends + 1 + blends * PathElementSpline6::kRunStretches);
        PathRunProfile::AxesTurns turns;
        turns.Reserve(blends * PathElementSpline6::kRunStretches);
        starts.reserve(2 * blends + 2);
        double along = 0.0;
        for (std::size_t i = a; i <= b; ++i) {
            starts.push_back(along);
            stretches.push_back(legs[i - a]);
            along += stretches.back().length;
            if (i == b)
                break;
            std::array<double, 9> vel{}, acc{};
            const double v = std::max(planned[i].v, planned[i + 1].v);
            const double share = std::min(planned[i].accScale, planned[i + 1].accScale);
            for (std::size_t j = 0; j < 9; ++j) {
                vel[j] = limits.jointVel[j] * v;
                acc[j] = limits.jointAcc[j] * share;
            }
            starts.push_back(along);
            const std::size_t first = stretches.size();
            blend(i + 1).RunStretches(vel, acc, limits.jointAccInc, stretches, turns);
            for (std::size_t k = first; k < stretches.size(); ++k)
                along += stretches[k].length;
        }
        starts.push_back(along);
        legs = {};
        turns.Seal();
        const std::shared_ptr<PathRunProfile> run = PlanRun(stretches, turns, name(elements[2 * a]->m_CommandIndex));
        // The elements' parts of the run need neither.
        stretches = {};
        turns = {};
        for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
            const double from = run->TimeAt(starts[k]);
            const float duration = static_cast<float>(run->TimeAt(starts[k + 1]) - from);
            const std::size_t i = a + k / 2;
            // Each element keeps the part of the run it samples.
            const std::shared_ptr<const PathRunProfile> part = run->Part(starts[k], starts[k + 1]);
            if (k % 2 == 0)
                main(i).SetRunTiming(part, starts[k], from, duration);
            else
                blend(i + 1).SetRunTiming(part, starts[k], from, duration);
        }
    });
}

// Cartesian blended runs: from each stop (the path's ends, a corner that
// stops) to the next, the lines, arcs and blends between are timed by one
// velocity profile along their length (PathRunProfile), so that the speed
// and its change carry across their boundaries. A line or arc may run at
// its command's speed and acceleration as far as the orientation and the
// external axes, which follow it, allow; a blend at most at the faster of
// its two commands' speeds (it hands over from one to the other) and at
// what its turn allows (a share of the lower acceleration of its two
// commands, a little below the limit so that the float set-points stay
// inside it), the rest of it for the change of speed. A run of one element
// keeps that element's own profile. Throws std::runtime_error naming the
// command where a run cannot move at all.
void PlanCartesianRuns(const std::vector<std::shared_ptr<PathElement>>& elements,
                       const std::vector<PlannedCommand>& planned, const std::vector<JointCorner>& corners,
                       const DataTypes::MotionLimits& limits, const std::function<std::string(int)>& name)
{
    constexpr double Margin = 0.97;
    const std::size_t n = planned.size();
    const auto main = [&](std::size_t i) -> PathElementCartesian& {
        return static_cast<PathElementCartesian&>(*elements[2 * i]);
    };
    const auto blend = [&](std::size_t i) -> PathElementSpline& {
        return static_cast<PathElementSpline&>(*elements[2 * i - 1]);
    };
    // A corner that stops joins its lines at rest: its blend has no time.
    for (std::size_t i = 1; i < n; ++i) {
        if (!corners[i - 1].stop)
            continue;
        blend(i).m_ElementVelStart = 0.0f;
        blend(i).m_ElementVelEnd = 0.0f;
        blend(i).PrepareAcceleration();
    }
    // Scratch of the path thread, shared by every path it plans. What a
    // path of a few dozen blends needs is kept for the next path, no more:
    // whatever is kept adds to the peak of the planning that follows.
    constexpr std::size_t MostKept = std::size_t{256} << 10;
    thread_local std::vector<double> starts; // per element of the run: its start along the run
    PathRunProfile::AxesTurns noTurns;
    noTurns.Seal();
    ForEachRun(n, corners, [&](std::size_t a, std::size_t b) {
        starts.clear();
        // The run's stretches, blends of the same shape sharing their
        // records; room for the whole run at once (grown step by step, the
        // distances would at their peak hold up to three times what they
        // need).
        PathRunProfile::StretchList stretches;
        const std::size_t blends = b - a;
        stretches.Reserve(blends + 1 + blends * PathElementSpline::kRunStretches);
        starts.reserve(2 * blends + 2);
        PathElementSpline::SameShapes same;
        // Each line's or arc's limits in the run (it let go of its own
        // profiles as it was built), read once.
        float nextVel = 0.0f, nextAcc = 0.0f, nextJerk = 0.0f;
        main(a).RunLimits(nextVel, nextAcc, nextJerk);
        for (std::size_t i = a; i <= b; ++i) {
            const float vel = nextVel, acc = nextAcc, jerk = nextJerk;
            starts.push_back(stretches.Length());
            stretches.Add({main(i).m_Lengths[0], vel, acc, jerk});
            if (i == b)
                break;
            main(i + 1).RunLimits(nextVel, nextAcc, nextJerk);
            const double share = std::min(planned[i].accScale, planned[i + 1].accScale);
            starts.push_back(stretches.Length());
            blend(i + 1).RunStretches(limits.cartAcc * share * Margin, limits.cartAccInc * share,
                                      std::max(vel, nextVel), limits.oriVel, stretches, same);
        }
        starts.push_back(stretches.Length());
        const std::shared_ptr<PathRunProfile> run = PlanRun(stretches, noTurns, name(elements[2 * a]->m_CommandIndex));
        // Planned: the stretches go before the elements take their timing
        // from the run.
        stretches = {};
        for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
            const std::size_t i = a + k / 2;
            if (k % 2 == 1) {
                blend(i + 1).TimeFromRun(*run, starts[k]);
                continue;
            }
            // The blends copy their timing; the lines keep the part of
            // the run they sample.
            const double from = run->TimeAt(starts[k]);
            main(i).SetRunTiming(run->Part(starts[k], starts[k + 1]), starts[k], from,
                                 static_cast<float>(run->TimeAt(starts[k + 1]) - from));
        }
    });
    if (starts.capacity() * sizeof(double) > MostKept)
        std::vector<double>().swap(starts);
}

// What a Cartesian command's leg is where its corners are: its length
// (along the line or arc, mm) and the directions it starts and ends in.
struct Leg {
    double length = 0.0;
    Vector3 startDirection{};
    Vector3 endDirection{};
};

// The leg of command `cmd` from `from` to its planned target.
Leg LegOf(const MotionCommand& cmd, const RobotState& from, const RobotState& to)
{
    Leg leg;
    if (const auto* circular = dynamic_cast<const CommandCircular*>(&cmd)) {
        if (const std::shared_ptr<CircleParameters> circle = circular->GetCircle()) {
            leg.length = std::fabs(circle->m_TargetAngle) * circle->m_Radius;
            leg.startDirection = circle->CalculateDirection(0.0);
            leg.endDirection = circle->CalculateDirection(circle->m_TargetAngle);
            return leg;
        }
    }
    const Vector3 d = to.tcp.GetTranslation() - from.tcp.GetTranslation();
    leg.length = d.Length();
    leg.startDirection = d.Normalized().value_or(Vector3{});
    leg.endDirection = leg.startDirection;
    return leg;
}

// Whether `to` repeats `from` within the path's resolution: the position,
// the orientation and the external axes all closer than a velocity profile
// plans at all (0.01 units).
bool Repeats(const RobotState& from, const RobotState& to)
{
    constexpr float Resolution = 0.01f;
    if ((to.tcp.GetTranslation() - from.tcp.GetTranslation()).Length() >= Resolution)
        return false;
    for (std::size_t k = 6; k < 9; ++k)
        if (std::fabs(to.targetJointPos[k] - from.targetJointPos[k]) >= Resolution)
            return false;
    DataTypes::Matrix44 fromInverse = from.tcp;
    fromInverse.SetTranslation(0.0f, 0.0f, 0.0f);
    fromInverse.Transpose();
    DataTypes::Matrix44 rotation = to.tcp;
    rotation.SetTranslation(0.0f, 0.0f, 0.0f);
    Vector3 axis;
    float angle = 0.0f;
    (fromInverse * rotation).GetAxisAngle(&axis, &angle);
    return std::fabs(angle) < Resolution;
}

} // namespace

int PathGenerator_02Linear::ComputePath()
{
    std::lock_guard path(m_PathMutex);
    DeleteElements();
    {
        // Every clone the planning takes starts at the path's start, so
        // that its inverse solutions keep the arm's configuration.
        std::lock_guard lock(m_KinematicMutex);
        if (m_Kinematic)
            m_Kinematic->SetJoints(m_StartState.targetJointPos, false);
    }

    if (m_NrOfSetPoints > static_cast<int>(m_SetPoints.size())) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "PathGen Error in ComputePath(): nrOfSetPoints > setPoints.size(): %d > %d",
                                     m_NrOfSetPoints, static_cast<int>(m_SetPoints.size()));
        return 0;
    }

    const int n = m_NrOfSetPoints;
    const bool joint = m_MotionType == MotionCommand::JOINT;

    std::vector<PlannedCommand> planned;
    std::vector<RobotState> targets;
    planned.reserve(static_cast<std::size_t>(n));
    targets.reserve(static_cast<std::size_t>(n));
    if (!PlanCommands(n, planned, targets))
        return 0; // a partial path is never sampled; the next preparation plans anew

    std::vector<JointCorner> corners(static_cast<std::size_t>(n));
    if (joint && n > 1)
        PlanJointCorners(planned, targets, corners);
    if (!joint)
        PlanCartesianStops(planned, targets, corners);

    BuildElements(planned, targets, corners);
    // The elements hold their poses: the targets (a whole robot state
    // each) go before the velocities are planned, the peak of a long path.
    std::vector<RobotState>().swap(targets);

    // A path without elements is never sampled.
    if (m_Elements.empty())
        return 0;

    PlanElementVelocities(planned, corners);

    m_ElementEndTimes.resize(m_Elements.size());
    float endTime = 0.0f;
    for (std::size_t k = 0; k < m_Elements.size(); ++k) {
        endTime += m_Elements[k]->GetDuration();
        m_ElementEndTimes[k] = endTime;
    }

    if (!joint) {
        // The corners are planned into the elements: their room goes before
        // the time scale's working data, which is the peak of a long path.
        std::vector<JointCorner>().swap(corners);
        PlanCartesianTimeScale(planned);
    } else if (const std::unique_ptr<Kinematic::RobotKinematic> forward = ForwardKinematic()) {
        CheckJointPath(*forward);
    }

    m_PathAvailable.store(true, std::memory_order_release);
    return 0;
}

bool PathGenerator_02Linear::PlanCommands(int n, std::vector<PlannedCommand>& planned, std::vector<RobotState>& targets)
{
    const bool joint = m_MotionType == MotionCommand::JOINT;
    bool holdsOrientation = true;
    DataTypes::Matrix44 toolInverse;
    DataTypes::Vector3 defaultOrientation;
    {
        std::lock_guard lock(m_KinematicMutex);
        holdsOrientation = !m_Kinematic || m_Kinematic->m_HasOrientation;
        if (m_Kinematic && m_Kinematic->m_Tool)
            toolInverse = m_Kinematic->m_Tool->m_ToolMatrixInverse;
        if (m_Kinematic)
            defaultOrientation = m_Kinematic->GetDefaultOrientation();
    }
    // The orientation the motion commands put into their targets there.
    const auto defaulted = [&defaultOrientation](const DataTypes::Matrix44& pose) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                if (std::fabs(pose(r, c) - (r == c ? defaultOrientation[static_cast<unsigned>(r)] : 0.0f)) > 1e-6f)
                    return false;
        return true;
    };
    RobotState previousTarget = m_StartState;
    std::unique_ptr<Kinematic::RobotKinematic> forward = joint ? ForwardKinematic() : nullptr;
    for (int i = 0; i < n; ++i) {
        if (IsInterruptRequested())
            return false;
        PlannedCommand p;
        RobotState& target = targets.emplace_back();
        RobotState from = previousTarget;
        float vel = 0.0f;
        float velPercent = 0.0f;
        float accPercent = 0.0f;
        float smoothPercent = 0.0f;
        m_SetPoints[static_cast<std::size_t>(i)]->GetTargetPosition(&from, &target, vel, velPercent, accPercent,
                                                                    smoothPercent);
        // An orientation the kinematic does not hold is never turned: where
        // the first target has the one the commands put in, the path starts
        // in it too, whatever the pose reached says (a SCARA without a tool
        // axis turns its tool with the arm); unless a tool's offset made
        // that another flange position there.
        if (i == 0 && !joint && !holdsOrientation && defaulted(target.tcp)) {
            RobotState kept = m_StartState;
            kept.tcp = target.tcp;
            kept.tcp.SetTranslation(m_StartState.tcp.GetTranslation());
            constexpr float SameFlangeMm = 1e-3f;
            if (((kept.tcp * toolInverse).GetTranslation() - (m_StartState.tcp * toolInverse).GetTranslation())
                    .Length() < SameFlangeMm) {
                kept.UpdateABC();
                m_StartState = kept;
                previousTarget = kept;
            }
        }
        if (joint) {
            try {
                CheckJointTarget(target, forward.get());
            } catch (const std::exception& e) {
                throw std::runtime_error(RefusedPose(m_SetPointCommandIdx[static_cast<std::size_t>(i)], e.what()));
            }
        }
        // A point that repeats the one before within the path's resolution
        // is reached where the path is: the next command (an arc's circle
        // too) starts there, and no blend turns round the sliver between.
        if (!joint && dynamic_cast<const CommandCircular*>(m_SetPoints[static_cast<std::size_t>(i)].get()) == nullptr &&
            Repeats(previousTarget, target)) {
            target.tcp = previousTarget.tcp;
            target.UpdateABC();
            for (std::size_t k = 6; k < 9; ++k)
                target.targetJointPos[k] = previousTarget.targetJointPos[k];
        }
        previousTarget = target;
        p.v = joint ? velPercent / 100.0f : vel;
        p.accScale = accPercent / 100.0f;
        p.blendDist = (joint ? m_SmoothDistJoint : m_SmoothDistCart) * smoothPercent / 100.0f;
        planned.push_back(p);
    }
    return true;
}

std::unique_ptr<Kinematic::RobotKinematic> PathGenerator_02Linear::ForwardKinematic() const
{
    std::lock_guard lock(m_KinematicMutex);
    if (!m_Kinematic)
        return nullptr;
    std::unique_ptr<Kinematic::RobotKinematic> forward = m_Kinematic->clone();
    forward->skipLimitChecks = true;
    return forward;
}

void PathGenerator_02Linear::PlanJointCorners(const std::vector<PlannedCommand>& planned,
                                              const std::vector<RobotState>& targets,
                                              std::vector<JointCorner>& corners) const
{
    const std::size_t n = planned.size();
    std::vector<Joints> cruise(n);
    for (std::size_t i = 0; i < n; ++i) {
        const RobotState& from = i == 0 ? m_StartState : targets[i - 1];
        cruise[i] = CruiseVelocity(from, targets[i], planned[i].v, m_Limits);
    }
    for (std::size_t i = 0; i + 1 < n; ++i)
        corners[i] = PlanJointCorner(cruise[i], cruise[i + 1], planned[i].blendDist,
                                     std::min(planned[i].accScale, planned[i + 1].accScale));
}

std::shared_ptr<PathElementMainBase> PathGenerator_02Linear::MakeMainElement(std::size_t at, bool& arc) const
{
    const int commandIdx = m_SetPointCommandIdx[at];
    const int successor = m_SetPointSuccessor[at];
    std::shared_ptr<PathElementMainBase> main;
    arc = false;
    const std::shared_ptr<MotionCommand>& cmd = m_SetPoints[at];
    if (m_MotionType == MotionCommand::JOINT) {
        main = std::make_shared<PathElementJointSet>(commandIdx, successor);
    } else if (auto* circular = dynamic_cast<CommandCircular*>(cmd.get())) {
        std::shared_ptr<CircleParameters> circle = circular->GetCircle();
        if (!circle)
            throw std::runtime_error("PGLinear: circular command without a circle");
        main = std::make_shared<PathElementCircular>(commandIdx, successor, std::move(circle));
        arc = true;
    } else {
        main = std::make_shared<PathElementLine>(commandIdx, successor);
    }
    main->SetMotionParameter(m_ElementLimits);
    main->SetDebugFlag(m_Debug);
    return main;
}

void PathGenerator_02Linear::BuildElements(const std::vector<PlannedCommand>& planned,
                                           const std::vector<RobotState>& targets,
                                           const std::vector<JointCorner>& corners)
{
    const int n = static_cast<int>(planned.size());
    const bool joint = m_MotionType == MotionCommand::JOINT;
    // One set of limits for every element of the path.
    if (!m_ElementLimits || *m_ElementLimits != m_Limits)
        m_ElementLimits = std::make_shared<const DataTypes::MotionLimits>(m_Limits);
    m_Elements.reserve(2 * planned.size());
    RobotState elementStart = m_StartState;
    RobotState cutEnd = m_StartState;
    RobotState blendStart;
    RobotState corner;
    RobotState blendEnd;
    float previousBlendDist = 0.0f;
    float previousVel = 0.0f;
    std::shared_ptr<PathElementMainBase> previousMain;

    for (int i = 0; i < n; ++i) {
        const std::size_t at = static_cast<std::size_t>(i);
        const PlannedCommand& p = planned[at];
        const RobotState& target = targets[at];
        const float v = p.v;
        const float accScale = p.accScale;
        const float blendDist = p.blendDist;

        // The blend before command i belongs to command i.
        std::shared_ptr<PathElementSplineBase> blend;
        std::shared_ptr<PathElementSpline> cartesianBlend;
        if (i >= 1) {
            const int commandIdx = m_SetPointCommandIdx[at];
            const int successor = m_SetPointSuccessor[at];
            if (joint) {
                blend = std::make_shared<PathElementSpline6>(commandIdx, successor);
            } else {
                cartesianBlend = std::make_shared<PathElementSpline>(commandIdx, successor);
                blend = cartesianBlend;
            }
            blend->SetMotionParameter(m_ElementLimits);
            blend->SetDebugFlag(m_Debug);
            m_Elements.push_back(blend);
        }

        bool arc = false;
        std::shared_ptr<PathElementMainBase> main = MakeMainElement(at, arc);
        const bool first = i == 0;
        const bool last = i == n - 1;
        if (joint) {
            // A stop at a corner starts and ends the legs at rest there.
            const bool stopBefore = first || corners[at - 1].stop;
            const bool stopAfter = last || corners[at].stop;
            main->Init(target, v, stopBefore ? 0.0f : v, stopAfter ? 0.0f : v, accScale, 0, 0);
            main->PrepareGeometry(elementStart, stopBefore ? 0.0f : static_cast<float>(corners[at - 1].cutOut),
                                  stopAfter ? 0.0f : static_cast<float>(corners[at].cutIn), cutEnd);
        } else {
            // A corner that stops is not cut: the lines meet at rest there.
            const bool stopBefore = first || corners[at - 1].stop;
            const bool stopAfter = last || corners[at].stop;
            main->Init(target, v, stopBefore ? 0.0f : v, stopAfter ? 0.0f : v, accScale, 0, 0);
            main->PrepareGeometry(elementStart, stopBefore ? 0.0f : previousBlendDist, stopAfter ? 0.0f : blendDist,
                                  cutEnd);
            // A line or arc of a blended run is timed by the run: its own
            // profiles give only its limits there, planned now and let go
            // (a path of many short moves would hold them all at once).
            if (!(stopBefore && stopAfter)) {
                main->PrepareAcceleration();
                static_cast<PathElementCartesian&>(*main).ReleaseProfiles();
            }
        }
        m_Elements.push_back(main);

        if (i >= 1) {
            blendEnd = elementStart;
            const bool previousArc = dynamic_cast<PathElementCircular*>(previousMain.get()) != nullptr;
            if (!joint && (arc || previousArc)) {
                // Cubic: the inner control points lie on the tangents at the
                // cut points, so the blend leaves and joins the arc smoothly.
                const Vector3 from3 = blendStart.tcp.GetTranslation();
                const Vector3 to3 = blendEnd.tcp.GetTranslation();
                const float reach = 0.3f * (to3 - from3).Length();
                RobotState control1 = corner;
                control1.tcp.SetTranslation(from3 + previousMain->m_DirectionEnd * reach);
                RobotState control2 = control1;
                control2.tcp.SetTranslation(to3 - main->m_DirectionStart * reach);
                cartesianBlend->InitSpline(blendStart, control1, control2, blendEnd, v, previousVel, v, accScale, 0, 0);
            } else {
                blend->InitSpline(blendStart, corner, blendEnd, v, previousVel, v, accScale, 0, 0);
            }
        }

        if (!last) {
            blendStart = cutEnd;
            corner = target;
            elementStart = target;
            previousBlendDist = blendDist;
            previousVel = v;
            previousMain = main;
        }
    }
}

void PathGenerator_02Linear::PlanCartesianStops(const std::vector<PlannedCommand>& planned,
                                                const std::vector<RobotState>& targets,
                                                std::vector<JointCorner>& corners) const
{
    // Legs shorter than this are not blended: their cuts would leave less
    // than a profile plans, and a blend between such cut points turns
    // round a sliver.
    constexpr double ShortestBlendedLeg = 0.05; // mm
    const std::size_t n = targets.size();
    std::vector<Leg> legs(n);
    for (std::size_t i = 0; i < n; ++i) {
        const RobotState& from = i == 0 ? m_StartState : targets[i - 1];
        legs[i] = LegOf(*m_SetPoints[i], from, targets[i]);
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const Leg& in = legs[i];
        const Leg& out = legs[i + 1];
        const bool shortLeg = in.length < ShortestBlendedLeg || out.length < ShortestBlendedLeg;
        const bool back = TurnsBack(in.endDirection * out.startDirection);
        corners[i].stop = !(planned[i].blendDist > 0.0f) || shortLeg || back;
    }
}

void PathGenerator_02Linear::PlanElementVelocities(const std::vector<PlannedCommand>& planned,
                                                   const std::vector<JointCorner>& corners)
{
    // Main elements first (blends sit at the odd indices): their own
    // profiles time a path of one command and give what each may do in a
    // blended run.
    for (std::size_t k = 0; k < m_Elements.size(); k += 2) {
        // Those of a blended run were planned as they were built.
        const auto* cartesian = dynamic_cast<const PathElementCartesian*>(m_Elements[k].get());
        if (cartesian == nullptr || cartesian->HoldsProfiles())
            m_Elements[k]->PrepareAcceleration();
    }
    if (planned.size() < 2 || m_Elements.size() != 2 * planned.size() - 1)
        return;
    const auto name = [this](int commandIndex) { return CommandName(commandIndex); };
    if (m_MotionType != MotionCommand::JOINT) {
        PlanCartesianRuns(m_Elements, planned, corners, m_Limits, name);
        return;
    }
    // A corner that stops joins its joint sets at rest: its blend has no
    // time.
    for (std::size_t k = 1; k + 1 < m_Elements.size(); k += 2) {
        if (!corners[k / 2].stop)
            continue;
        auto& blend = static_cast<PathElementSpline6&>(*m_Elements[k]);
        blend.m_ElementVelStart = 0.0f;
        blend.m_ElementVelEnd = 0.0f;
        blend.SetBoundaryVelocities({}, {});
        blend.PrepareAcceleration();
    }
    PlanJointRuns(m_Elements, planned, corners, m_Limits, name);
}

void PathGenerator_02Linear::PlanCartesianTimeScale(std::vector<PlannedCommand>& planned)
{
    // The TCP's acceleration limit per element: its command's share, the
    // lower of the two at a blend.
    std::vector<double> tcpAcc(m_Elements.size());
    for (std::size_t k = 0; k < m_Elements.size(); ++k) {
        const std::size_t i = std::min(k / 2, planned.size() - 1);
        const float share = k % 2 == 0 || i + 1 >= planned.size()
            ? planned[i].accScale
            : std::min(planned[i].accScale, planned[i + 1].accScale);
        tcpAcc[k] = m_Limits.cartAcc * share;
    }
    // Nothing else is read of the commands' plans: let them go first.
    std::vector<PlannedCommand>().swap(planned);
    PlanTimeScale(tcpAcc);
}

double PathGenerator_02Linear::PathLength() const
{
    double length = 0.0;
    for (const std::shared_ptr<PathElement>& e : m_Elements) {
        if (const auto* main = dynamic_cast<const PathElementCartesian*>(e.get()))
            length += static_cast<double>(main->m_Lengths[0]) + main->m_Lengths[1] + main->m_Lengths[2] +
                main->m_Lengths[3] + main->m_Lengths[4];
        else if (const auto* blend = dynamic_cast<const PathElementSpline*>(e.get()))
            length += blend->m_Length;
    }
    return length;
}

std::size_t PathGenerator_02Linear::ElementAt(double plannedMs) const
{
    const auto after =
        std::upper_bound(m_ElementEndTimes.begin(), m_ElementEndTimes.end(), static_cast<float>(plannedMs));
    const std::size_t k = static_cast<std::size_t>(after - m_ElementEndTimes.begin());
    return std::min(k, m_Elements.size() - 1);
}

std::string PathGenerator_02Linear::RefusedPose(int commandIndex, const char* reason) const
{
    return StringUtils::Format("%s leads into a pose the robot refuses: %s", CommandName(commandIndex).c_str(), reason);
}

} // namespace Zorvan::Programs
