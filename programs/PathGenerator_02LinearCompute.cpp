// ComputePath: the queued commands become main elements (joint set, line,
// arc) with a blend at every corner, then two velocity passes make every
// blend start at the velocity its incoming element reaches and end at the
// outgoing one's.

#include "programs/PathBasicCurve.h"
#include "programs/PathElementCartesian.h"
#include "programs/PathElementCircular.h"
#include "programs/PathElementJointSet.h"
#include "programs/PathElementLine.h"
#include "programs/PathElementSpline.h"
#include "programs/PathElementSpline6.h"
#include "programs/PathGenerator_02Linear.h"
#include "programs/commands/CircleParameters.h"
#include "programs/commands/CommandCircular.h"

#include "kinematics/RobotKinematic.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;
using Logging::LogLevel;

// What a queued command asks for, taken once before the elements are built.
struct PlannedCommand {
    RobotState target;
    float v = 0.0f; // fraction of the joint maxima, or mm/s
    float accScale = 0.0f;
    float blendDist = 0.0f;
};

// Where a joint path's corner is cut: the same time on both legs, so
// that the blend joins the legs' velocities at constant accelerations; or
// a stop at the corner (for a Cartesian path only whether it stops).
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

// The corner between two joint legs. The blend takes the time that the
// smoothing distance asks for, at least what the joints' accelerations
// (limit times the programmed share) need to turn from one leg's
// velocities to the other's, at most what a third of either leg allows;
// where that is not enough, without smoothing, or where the legs turn
// back, the path stops at the corner.
JointCorner PlanJointCorner(const Joints& velocityIn, const Joints& velocityOut, double lengthIn, double lengthOut,
                            double blendDist, double accScale, const DataTypes::MotionLimits& limits)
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
    double tauAcc = 0.0;
    for (std::size_t j = 0; j < 9; ++j) {
        const double change = std::fabs(velocityOut[j] - velocityIn[j]);
        if (change == 0.0)
            continue;
        if (!(limits.jointAcc[j] > 0.0))
            return corner;
        tauAcc = std::max(tauAcc, change / (2.0 * limits.jointAcc[j] * accScale));
    }
    const double tauMax = std::min(lengthIn / 3.0 / speedIn, lengthOut / 3.0 / speedOut);
    const double tauWanted = blendDist / std::max(speedIn, speedOut);
    const double tau = std::max(std::min(tauWanted, tauMax), tauAcc);
    if (tau > tauMax)
        return corner;
    corner.stop = false;
    corner.cutIn = speedIn * tau;
    corner.cutOut = speedOut * tau;
    return corner;
}

// Cartesian corners within the path acceleration. A blend keeps its
// curve; its speed follows the curve (PathElementSpline::LimitAcceleration)
// within the programmed acceleration (the lower share of the two
// commands'), and the lines ramp to the speeds it starts and ends with. A
// corner that stops (corners[i - 1].stop) joins its lines at rest. Where a
// line is too short to change between the speeds of its two corners, the
// faster corner is taken slower. The elements' real boundary speeds are
// then checked against each blend once more (an orientation or external
// axis that governs a line leaves it a little off), and a corner the blend
// cannot take so is slowed, until none is.
void PlanCartesianCorners(const std::vector<std::shared_ptr<PathElement>>& elements,
                          const std::vector<PlannedCommand>& planned, const std::vector<JointCorner>& corners,
                          const DataTypes::MotionLimits& limits)
{
    // Below the limit, so that the float set-points and the profile's
    // points stay inside it.
    constexpr double Margin = 0.97;
    // A blend's boundary speed this far above what it allows is taken as
    // it is (rounding of the float profiles).
    constexpr double Slack = 1.0 + 1e-4;
    const std::size_t n = planned.size();
    const auto line = [&](std::size_t i) -> PathElementCartesian& {
        return static_cast<PathElementCartesian&>(*elements[2 * i]);
    };
    const auto blend = [&](std::size_t i) -> PathElementSpline& {
        return static_cast<PathElementSpline&>(*elements[2 * i - 1]);
    };
    const auto stops = [&](std::size_t i) { return corners[i - 1].stop; };

    // Corner i (1..n-1) joins line i - 1 (its end at capIn[i]) and line i
    // (its start at capOut[i]); the path starts and ends at rest.
    std::vector<double> capIn(n + 1, 0.0);
    std::vector<double> capOut(n + 1, 0.0);
    for (std::size_t i = 1; i < n; ++i) {
        const double share = std::min(planned[i - 1].accScale, planned[i].accScale);
        const double in = line(i - 1).GetVel();
        const double out = line(i).GetVel();
        blend(i).LimitAcceleration(limits.cartAcc * share * Margin, limits.cartAccInc * share, in, out, limits.oriVel);
        if (stops(i))
            continue;
        capIn[i] = std::min(in, blend(i).MaxEntrySpeed(out));
        capOut[i] = std::min(out, blend(i).MaxExitSpeed(in));
    }

    // What each line was last planned with (Init's start and end speeds at
    // first): a pass plans again only what a changed corner touches, so
    // that the work grows with the path, not with the path times the passes.
    std::vector<std::array<float, 2>> prepared(n);
    for (std::size_t i = 0; i < n; ++i)
        prepared[i] = {i == 0 || stops(i) ? 0.0f : planned[i].v, i + 1 == n || stops(i + 1) ? 0.0f : planned[i].v};

    std::vector<double> in(n + 1, 0.0);
    std::vector<double> out(n + 1, 0.0);
    for (int pass = 0; pass < 20; ++pass) {
        in = capIn;
        out = capOut;
        // Each line from out[i] to in[i + 1]: down to the next corner
        // (backwards), then up from the previous one (forwards); a blend
        // between them ends no faster than it can from its start and
        // starts no faster than it can end.
        const auto reachable = [&](std::size_t i, double from, double most) {
            const PathBasicCurve& path = line(i).m_Profiles[0];
            if (std::fabs(path.m_Length) < 0.01f)
                return most; // plans nothing, keeps no speed
            return static_cast<double>(
                PathBasicCurve::ReachableVelocity(static_cast<float>(from), path.m_Length * 0.999f,
                                                  static_cast<float>(most), path.m_Acc, path.m_AccInc));
        };
        for (std::size_t i = n - 1; i >= 1; --i) {
            out[i] = reachable(i, in[i + 1], out[i]);
            if (!stops(i))
                in[i] = std::min(in[i], blend(i).MaxEntrySpeed(out[i]));
        }
        for (std::size_t i = 1; i < n; ++i) {
            in[i] = reachable(i - 1, out[i - 1], in[i]);
            if (!stops(i))
                out[i] = std::min(out[i], blend(i).MaxExitSpeed(in[i]));
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::array<float, 2> speeds{static_cast<float>(out[i]), static_cast<float>(in[i + 1])};
            if (speeds == prepared[i])
                continue;
            line(i).SetBoundaryVelocities(speeds[0], speeds[1]);
            line(i).PrepareAcceleration();
            prepared[i] = speeds;
        }
        bool slowed = false;
        for (std::size_t i = 1; i < n; ++i) {
            if (stops(i))
                continue;
            const double a = line(i - 1).BoundaryVelocity(true);
            const double b = line(i).BoundaryVelocity(false);
            const double entry = blend(i).MaxEntrySpeed(b);
            const double exit = blend(i).MaxExitSpeed(a);
            if (a <= entry * Slack + 1e-6 && b <= exit * Slack + 1e-6)
                continue;
            capIn[i] = std::min({capIn[i], entry, a * 0.99});
            capOut[i] = std::min({capOut[i], exit, b * 0.99});
            slowed = true;
        }
        if (!slowed)
            break;
    }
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

void PathGenerator_02Linear::CheckJointTarget(const RobotState& target, Kinematic::RobotKinematic* forward) const
{
    std::array<double, 9> joints{};
    std::copy(target.targetJointPos.begin(), target.targetJointPos.end(), joints.begin());
    {
        std::lock_guard lock(m_KinematicMutex);
        if (m_Kinematic)
            m_Kinematic->CheckUserJointsWithinLimits(joints);
    }
    // What the kinematic's forward computation refuses (a delta's
    // linkage, arms that cannot meet).
    if (forward != nullptr)
        forward->SetJoints(target.targetJointPos, false);
}

void PathGenerator_02Linear::CheckJointPath(Kinematic::RobotKinematic& forward) const
{
    if (m_Elements.empty() || !(m_ElementEndTimes.back() > 0.0f))
        return;
    const double total = m_ElementEndTimes.back();
    // Every cycle of the planned path, at most MostPoints of them.
    constexpr double MostPoints = 65536.0;
    const double cycleMs = forward.m_CycleTimeMs > 0.0 ? forward.m_CycleTimeMs : 4.0;
    const double step = std::max(cycleMs, total / MostPoints);
    std::size_t element = 0;
    bool within = true;
    for (double t = 0.0;; t = std::min(t + step, total)) {
        while (element + 1 < m_Elements.size() && t >= m_ElementEndTimes[element])
            ++element;
        const float offset = element == 0 ? 0.0f : m_ElementEndTimes[element - 1];
        RobotState state;
        m_Elements[element]->GetPosition(static_cast<float>(t - offset), state);
        std::array<double, 9> joints{};
        std::copy(state.targetJointPos.begin(), state.targetJointPos.end(), joints.begin());
        try {
            forward.SetJoints(state.targetJointPos, false);
        } catch (const std::exception& e) {
            throw std::runtime_error(RefusedPose(m_Elements[element]->m_CommandIndex, e.what()));
        }
        // A blend may swing a joint past the targets on either side: a
        // step that leaves the limits refuses the path (one that starts
        // beyond them is the sampler's to judge).
        try {
            forward.CheckUserJointsWithinLimits(joints);
            within = true;
        } catch (const std::exception& e) {
            if (within && t > 0.0)
                throw std::runtime_error(RefusedPose(m_Elements[element]->m_CommandIndex, e.what()));
            within = false;
        }
        if (!(t < total))
            break;
    }
}

int PathGenerator_02Linear::ComputePath()
{
    std::lock_guard path(m_PathMutex);
    DeleteElements();

    if (m_NrOfSetPoints > static_cast<int>(m_SetPoints.size())) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "PathGen Error in ComputePath(): nrOfSetPoints > setPoints.size(): %d > %d",
                                     m_NrOfSetPoints, static_cast<int>(m_SetPoints.size()));
        return 0;
    }

    const int n = m_NrOfSetPoints;
    const bool joint = m_MotionType == MotionCommand::JOINT;

    std::vector<PlannedCommand> planned;
    planned.reserve(static_cast<std::size_t>(n));
    if (!PlanCommands(n, planned))
        return 0; // a partial path is never sampled; the next preparation plans anew

    std::vector<JointCorner> corners(static_cast<std::size_t>(n));
    if (joint && n > 1)
        PlanJointCorners(planned, corners);
    if (!joint)
        PlanCartesianStops(planned, corners);

    BuildElements(planned, corners);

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
        PlanCartesianTimeScale(planned);
    } else if (const std::unique_ptr<Kinematic::RobotKinematic> forward = ForwardKinematic()) {
        CheckJointPath(*forward);
    }

    m_PathAvailable.store(true, std::memory_order_release);
    return 0;
}

bool PathGenerator_02Linear::PlanCommands(int n, std::vector<PlannedCommand>& planned) const
{
    const bool joint = m_MotionType == MotionCommand::JOINT;
    RobotState previousTarget = m_StartState;
    std::unique_ptr<Kinematic::RobotKinematic> forward = joint ? ForwardKinematic() : nullptr;
    for (int i = 0; i < n; ++i) {
        if (IsInterruptRequested())
            return false;
        PlannedCommand p;
        RobotState from = previousTarget;
        float vel = 0.0f;
        float velPercent = 0.0f;
        float accPercent = 0.0f;
        float smoothPercent = 0.0f;
        m_SetPoints[static_cast<std::size_t>(i)]->GetTargetPosition(&from, &p.target, vel, velPercent, accPercent,
                                                                    smoothPercent);
        if (joint) {
            try {
                CheckJointTarget(p.target, forward.get());
            } catch (const std::exception& e) {
                throw std::runtime_error(RefusedPose(m_SetPointCommandIdx[static_cast<std::size_t>(i)], e.what()));
            }
        }
        // A point that repeats the one before within the path's resolution
        // is reached where the path is: the next command (an arc's circle
        // too) starts there, and no blend turns round the sliver between.
        if (!joint && dynamic_cast<const CommandCircular*>(m_SetPoints[static_cast<std::size_t>(i)].get()) == nullptr &&
            Repeats(previousTarget, p.target)) {
            p.target.tcp = previousTarget.tcp;
            p.target.UpdateABC();
            for (std::size_t k = 6; k < 9; ++k)
                p.target.targetJointPos[k] = previousTarget.targetJointPos[k];
        }
        previousTarget = p.target;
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
                                              std::vector<JointCorner>& corners) const
{
    const std::size_t n = planned.size();
    std::vector<Joints> cruise(n);
    std::vector<double> lengths(n);
    for (std::size_t i = 0; i < n; ++i) {
        const RobotState& from = i == 0 ? m_StartState : planned[i - 1].target;
        cruise[i] = CruiseVelocity(from, planned[i].target, planned[i].v, m_Limits);
        Joints travel{};
        for (std::size_t j = 0; j < 9; ++j)
            travel[j] = static_cast<double>(planned[i].target.targetJointPos[j]) - from.targetJointPos[j];
        lengths[i] = Norm(travel);
    }
    for (std::size_t i = 0; i + 1 < n; ++i)
        corners[i] = PlanJointCorner(cruise[i], cruise[i + 1], lengths[i], lengths[i + 1], planned[i].blendDist,
                                     std::min(planned[i].accScale, planned[i + 1].accScale), m_Limits);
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
    main->SetMotionParameter(m_Limits);
    main->SetDebugFlag(m_Debug);
    return main;
}

void PathGenerator_02Linear::BuildElements(const std::vector<PlannedCommand>& planned,
                                           const std::vector<JointCorner>& corners)
{
    const int n = static_cast<int>(planned.size());
    const bool joint = m_MotionType == MotionCommand::JOINT;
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
        const RobotState& target = p.target;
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
            blend->SetMotionParameter(m_Limits);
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
                                                std::vector<JointCorner>& corners) const
{
    // Legs shorter than this are not blended: their cuts would leave less
    // than a profile plans, and a blend between such cut points turns
    // round a sliver.
    constexpr double ShortestBlendedLeg = 0.05; // mm
    const std::size_t n = planned.size();
    std::vector<Leg> legs(n);
    for (std::size_t i = 0; i < n; ++i) {
        const RobotState& from = i == 0 ? m_StartState : planned[i - 1].target;
        legs[i] = LegOf(*m_SetPoints[i], from, planned[i].target);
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
    const bool joint = m_MotionType == MotionCommand::JOINT;
    // Main elements first (blends sit at the odd indices): a blend's table
    // is built once, in the second pass, with the velocities it keeps.
    std::vector<float> reached(m_Elements.size());
    for (std::size_t k = 0; k < m_Elements.size(); k += 2) {
        m_Elements[k]->PrepareAcceleration();
        reached[k] = m_Elements[k]->GetVel();
    }
    const bool cartesianCorners = !joint && planned.size() > 1 && m_Elements.size() == 2 * planned.size() - 1;
    if (cartesianCorners) {
        PlanCartesianCorners(m_Elements, planned, corners, m_Limits);
        for (std::size_t k = 1; k + 1 < m_Elements.size(); k += 2) {
            reached[k - 1] = static_cast<const PathElementCartesian&>(*m_Elements[k - 1]).BoundaryVelocity(true);
            reached[k + 1] = static_cast<const PathElementCartesian&>(*m_Elements[k + 1]).BoundaryVelocity(false);
            m_Elements[k]->m_ElementVelStart = reached[k - 1];
            m_Elements[k]->m_ElementVelEnd = reached[k + 1];
            m_Elements[k]->PrepareAcceleration();
        }
    }
    for (std::size_t k = 1; !cartesianCorners && k + 1 < m_Elements.size(); k += 2) {
        PathElement& blend = *m_Elements[k];
        blend.m_ElementVelStart = reached[k - 1];
        blend.m_ElementVelEnd = reached[k + 1];
        // A joint blend joins the velocities the joint sets really have at
        // its ends (a stopped corner has none).
        if (joint)
            static_cast<PathElementSpline6&>(blend).SetBoundaryVelocities(
                static_cast<const PathElementJointSet&>(*m_Elements[k - 1]).BoundaryVelocity(true),
                static_cast<const PathElementJointSet&>(*m_Elements[k + 1]).BoundaryVelocity(false));
        blend.PrepareAcceleration();
    }
}

void PathGenerator_02Linear::PlanCartesianTimeScale(const std::vector<PlannedCommand>& planned)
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
