/*
 * Brings the platform to a pose on the map by way of intermediate goals. Interpolate requests a
 * plan from the planning worker and stands still until it arrives, then turns towards the front
 * goal, drives to it and moves it from m_Goals to m_ReachedGoals. An empty m_Goals means the
 * position is done and only the final heading is left. ReeveluateIntermediateGoals shortens the
 * list against the current contour. A platform that stops moving, or a list with no free corridor,
 * sets m_Replan.
 */
#include "missions/CommandPltfMoveTo.h"

#include "core/Clock.h"
#include "core/Log.h"
#include "core/RNG.h"
#include "core/RobotState.h"
#include "missions/IPOPltf.h"
#include "missions/MissionNavigation.h"
#include "missions/PlanningWorker.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <tinyxml2.h>

namespace Zorvan::ProgramsPltf {

using Logging::LogLevel;

namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerDeg = 3.14159265358979323846 / 180.0;
// Positions closer than this reach their goal (m); headings within this
// need no turn (degrees); beyond the second no drive.
constexpr double kTargetRadius = 0.1;
// Tighter than kTargetRadius: a target 0.08 m away at planning time needs no plan, but a goal
// being followed is approached to within 0.05 m.
constexpr double kGoalRadius = 0.05;
constexpr double kHeadingBand = 2.0;
constexpr double kDriveBand = 7.5;
// The count must exceed this, so the fifth unchanged cycle in a row asks for a new plan.
constexpr int kStandstillCycles = 4;

double Sign(double value) { return value > 0 ? 1.0 : (value < 0 ? -1.0 : 0.0); }

// Takes off one turn at most, which is enough up to 540 degrees: 270 becomes -90 and -200 becomes
// 160. Two headings within +-180 differ by at most 360, so their difference is covered.
float WrapDegrees(float angle)
{
    if (std::fabs(angle) > 180.0f)
        angle -= static_cast<float>(Sign(angle)) * 360.0f;
    return angle;
}

// A finite number, else the reading fails (the mission is refused).
float ReadFinite(const tinyxml2::XMLElement& element, const char* name, float current)
{
    // A missing attribute keeps the value the command already has; only a present one can fail.
    if (element.Attribute(name) == nullptr)
        return current;
    const float value = CommandPltf::ReadFloat(element, name);
    if (!std::isfinite(value))
        throw std::invalid_argument(std::string(name) + " is not a finite number");
    return value;
}

} // namespace

CommandPltfMoveTo::CommandPltfMoveTo() : CommandPltf(TARGET)
{
    m_Name = "CommandPltfMoveTo";
    // Goals are appended during the control cycle; the reserve spares the first 64 a memory
    // allocation there.
    m_ReachedGoals.reserve(64);
}

CommandPltfMoveTo::CommandPltfMoveTo(DataTypes::Pose target, float velocity) : CommandPltfMoveTo()
{
    // One velocity, in percent, serves for both driving and turning.
    m_Target = target;
    m_VelocityLin = velocity;
    m_VelocityAng = velocity;
}

void CommandPltfMoveTo::SetControlParams(double kP_ori, double kI_ori, double kP_pos, double kI_pos)
{
    m_kP_ori = kP_ori;
    m_kI_ori = kI_ori;
    m_kP_pos = kP_pos;
    m_kI_pos = kI_pos;
}

// Dropping the ticket keeps a fresh run from picking up a plan requested by an earlier one; the
// first-call flag set by the base then leads to a new request.
void CommandPltfMoveTo::Init()
{
    CommandPltf::Init();
    m_PlanPending = false;
    m_PlanTicket = 0;
}

void CommandPltfMoveTo::ReadXMLSpecific(tinyxml2::XMLElement* element, bool)
{
    try {
        if (element->Attribute("Nr") != nullptr)
            ReadInt(*element, "Nr");
        m_VelocityLin = ReadFinite(*element, "Velocity_lin", m_VelocityLin);
        m_VelocityAng = ReadFinite(*element, "Velocity_ang", m_VelocityAng);
        m_Target.position.x = ReadFinite(*element, "X", m_Target.position.x);
        m_Target.position.y = ReadFinite(*element, "Y", m_Target.position.y);
        m_Target.position.z = 0;
        // The heading is read apart from the others because the member is in radians and the
        // attribute in degrees. Passing the member as the fallback would convert it a second time.
        if (element->Attribute("Heading") != nullptr)
            m_Target.heading =
                static_cast<float>(static_cast<double>(ReadFinite(*element, "Heading", 0.0f)) * kRadPerDeg);
    } catch (const std::exception&) {
        m_Valid = false;
        Log::addError("ERROR - IPO: Could not read MoveTo command");
    }
}

// Turns a missing interpreter into an exception instead of a null access.
MissionNavigation& CommandPltfMoveTo::Navigation() const
{
    if (m_Ipo == nullptr)
        throw std::logic_error("MoveTo without a mission interpreter");
    return m_Ipo->GetNavigation();
}

// The integral part is the trapezoid over the last two errors only; nothing accumulates over
// longer time. With gains 1 and 0.01, a 20 ms cycle, error 10 and last error 12, the result is 10
// + 10 * 0.01 * 22 = 12.2. Call it once per cycle, as each call replaces the last error.
double CommandPltfMoveTo::PIControl_Ori(double error, int cycleMs)
{
    const double u = m_kP_ori * error + (cycleMs / 2.0) * m_kI_ori * (error + m_LastErrorOri);
    m_LastErrorOri = error;
    return u;
}

// The same rule for the distance. The last error is kept when the front goal changes, so the first
// step towards a new goal still includes the old goal's distance.
double CommandPltfMoveTo::PIControl_Fwd(double error, int cycleMs)
{
    const double u = m_kP_pos * error + (cycleMs / 2.0) * m_kI_pos * (error + m_LastErrorPos);
    m_LastErrorPos = error;
    return u;
}

// Measures to the front goal, or to the target when the list is empty; BeginPlanning relies on the
// second case.
double CommandPltfMoveTo::CurrentPosError(const DataTypes::RobotState* state) const
{
    const DataTypes::Vector3& goal = m_Goals.empty() ? m_Target.position : m_Goals.front().position;
    return (state->platformPoseMap.position - goal).Length();
}

// Returns the turn still needed in degrees, positive towards a growing heading. With target set it
// aims at the final heading, otherwise at the bearing of the front goal.
double CommandPltfMoveTo::CurrentOriError(const DataTypes::RobotState* state, bool target) const
{
    const DataTypes::Pose& map = state->platformPoseMap;
    float desired = 0;
    if (target) {
        desired = static_cast<float>(static_cast<double>(m_Target.heading) * kDegPerRad);
    } else {
        if (m_Goals.empty())
            return 0;
        const DataTypes::Vector3 d = m_Goals.front().position - map.position;
        const double length = std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y);
        // On the goal itself the bearing is undefined: no turn.
        if (!(length > 0))
            return 0;
        desired = static_cast<float>(std::atan2(d.y / length, d.x / length) * kDegPerRad);
    }
    // The map heading may exceed a full turn, so it is reduced first: 530 becomes 170. With a
    // desired heading of -170 the difference is -340, which wraps to a turn of 20.
    float heading = std::fmod(static_cast<float>(static_cast<double>(map.heading) * kDegPerRad), 360.0f);
    heading = WrapDegrees(heading);
    return WrapDegrees(desired - heading);
}

// Tests whether any point lies in the rectangle from start to goal that reaches one inner safety
// radius to each side.
bool CommandPltfMoveTo::CheckStraightPath(DataTypes::Vector3 from, DataTypes::Vector3 to,
                                          const std::vector<DataTypes::Vector3>& points) const
{
    DataTypes::Vector3 across = to - from;
    across.RotateZRad(1.5707964f);
    const std::optional<DataTypes::Vector3> unit = across.Normalized();
    // The platform stands on the goal: there is nothing to cross.
    if (!unit)
        return true;
    const DataTypes::Vector3 offset = *unit * Navigation().GetInnerSafetyRadius();
    // Corner a with the edges ab (width) and ad (length) spans the rectangle. A point is inside
    // when its projections on both edges fall between 0 and the edge's squared length. From (0,0)
    // to (2,0) with radius 0.3, point (1,0.1) gives 0.24 of 0.36 across and 2 of 4 along, so it
    // blocks. Points exactly on the border do not.
    const DataTypes::Vector3 a = from - offset;
    const DataTypes::Vector3 ab = offset * 2.0f;
    const DataTypes::Vector3 ad = to - from;
    const float abab = ab * ab;
    const float adad = ad * ad;
    for (const DataTypes::Vector3& m : points) {
        const DataTypes::Vector3 am = m - a;
        const float across_ = am * ab;
        const float along = am * ad;
        if (0 < across_ && across_ < abab && 0 < along && along < adad)
            return false;
    }
    return true;
}

void CommandPltfMoveTo::SendGoals(int active)
{
    // The callback is loaded once into a local, so the null check and the call use the same
    // pointer.
    const IPOPltf::IntermediateGoalsCallback hook =
        m_Ipo != nullptr ? m_Ipo->m_SendIntermediateMoveToGoalsCallback.load() : nullptr;
    if (hook == nullptr)
        return;
    // Reached goals come first and open ones after them, so the number of reached goals is the
    // index of the goal now being followed.
    std::deque<DataTypes::Pose> queue(m_ReachedGoals.begin(), m_ReachedGoals.end());
    queue.insert(queue.end(), m_Goals.begin(), m_Goals.end());
    hook(std::move(queue), active);
}

void CommandPltfMoveTo::ReeveluateIntermediateGoals(const DataTypes::RobotState* state)
{
    m_Scan.clear();
    WallTime stamp{};
    Navigation().GetContour(m_Scan, stamp);
    const DataTypes::Pose& map = state->platformPoseMap;
    // Goals from the back (the target first): the first free corridor wins,
    // the goals before it are dropped.
    for (std::size_t i = m_Goals.size(); i-- > 0;) {
        // The goal is moved and rotated into the platform's own frame, because the corridor check
        // starts at the origin and compares with the contour points as delivered.
        DataTypes::Vector3 local = m_Goals[i].position - map.position;
        local.RotateZRad(-map.heading);
        if (CheckStraightPath({}, local, m_Scan)) {
            // Goal i becomes the new front. If the target at the back is free, it alone remains.
            m_Goals.erase(m_Goals.begin(), m_Goals.begin() + static_cast<std::ptrdiff_t>(i));
            SendGoals(static_cast<int>(m_ReachedGoals.size()));
            return;
        }
    }
    m_Goals.clear();
    m_Replan = true;
}

// Sets the turn and stops the drive. A caller that wants to drive while turning must write
// component 0 after this call.
void CommandPltfMoveTo::HeadingStep(double error, int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    const double u = PIControl_Ori(error, cycleMs);
    // The direction comes from the error and only the size from the controller. Override and
    // velocity are percentages: 50 and 40 scale the result by 0.2.
    state->platformVelocity[2] = static_cast<float>(Sign(error) * Utils::RNG::Normalize(std::fabs(u), 0, 10) *
                                                    overridePercent / 100.0 * m_VelocityAng / 100.0);
    state->platformVelocity[0] = 0;
}

// The worker calls this, so it uses only its arguments and touches no command state. Headings
// arrive in radians and are logged in degrees.
void CommandPltfMoveTo::LogPlanning(const DataTypes::Pose& from, const DataTypes::Pose& target)
{
    Log::instance()->addInternal(
        LogLevel::INFO,
        "CommandPLtfMoveTo:  Planning sequence of intermediate positions to reach (%0.2f, %0.2f)@%0.2f from "
        "(%0.2f, %0.2f)@%0.2f",
        static_cast<double>(target.position.x), static_cast<double>(target.position.y),
        static_cast<double>(target.heading) * kDegPerRad, static_cast<double>(from.position.x),
        static_cast<double>(from.position.y), static_cast<double>(from.heading) * kDegPerRad);
}

void CommandPltfMoveTo::BeginPlanning(DataTypes::RobotState* state)
{
    m_StandstillCount = 0;
    // Must precede the distance check below, which measures to the target only while the list is
    // empty.
    m_Goals.clear();
    const DataTypes::Pose& map = state->platformPoseMap;
    if (m_Replan) {
        // A replan keeps the reached goals and adds the current pose, unless the platform still
        // stands on the last one. A fresh start clears them instead.
        if (!m_ReachedGoals.empty() && !(m_ReachedGoals.back().position == map.position))
            m_ReachedGoals.push_back(map);
    } else {
        m_ReachedGoals.clear();
    }
    if (CurrentPosError(state) > kTargetRadius) {
        // The planning line is written by the worker (LogPlanning) as it
        // begins this plan.
        m_PlanPending = true;
        m_PlanTicket = 0;
    } else {
        // Already within 0.1 m: no plan is requested, the goal list stays empty and Interpolate
        // goes straight to the final heading.
        m_FirstCall = false;
        m_Replan = false;
    }
}

int CommandPltfMoveTo::Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    // 1. Planning.
    if ((m_FirstCall || m_Replan) && !m_PlanPending) {
        // Checked only when a plan is about to begin; a move already being followed is not stopped
        // here.
        if (!Navigation().SLAMActive()) {
            Log::instance()->addInternal(LogLevel::WARN, "%s",
                                         "CommandPLtfMoveTo: MoveTo Command is only available if mapping is active!");
            static const std::string reason("mapping is not active");
            m_Ipo->Stop(MissionInterpreter::MOVETO_ABORT, reason);
            return MISSION_END;
        }
        BeginPlanning(state);
    }
    if (m_PlanPending) {
        PlanningWorker& worker = m_Ipo->GetPlanningWorker();
        // Ticket 0 means that no request has been accepted yet, so the request is repeated each
        // cycle until a ticket is given.
        if (m_PlanTicket == 0)
            m_PlanTicket = worker.RequestPlan(Navigation(), state->platformPoseMap, m_Target,
                                              Navigation().GetInnerSafetyRadius(), &CommandPltfMoveTo::LogPlanning);
        if (m_PlanTicket == 0 || !worker.TakePlan(m_PlanTicket, m_Goals)) {
            // Planning runs beside the cycle: stand still until it is done.
            state->platformVelocity[0] = 0;
            state->platformVelocity[2] = 0;
            return CONTINUE;
        }
        // The flags are cleared only now that the plan is taken; clearing them earlier would lose
        // the request during the wait.
        m_PlanPending = false;
        m_PlanTicket = 0;
        m_FirstCall = false;
        m_Replan = false;
        if (m_Goals.empty()) {
            Log::instance()->addInternal(LogLevel::WARN, "%s",
                                         "CommandPltfMoveTo: No path to target location found! Aborting mission!");
            const IPOPltf::IntermediateGoalsCallback hook = m_Ipo->m_SendIntermediateMoveToGoalsCallback.load();
            // An empty list with index -1 tells the callback that there is no route.
            if (hook != nullptr)
                hook({}, -1);
            m_ReachedGoals.clear();
            static const std::string reason("no path to the target");
            m_Ipo->Stop(MissionInterpreter::MOVETO_ABORT, reason);
            return MISSION_END;
        }
        // The platform pose and contour are read afresh here, so leading goals that a free
        // corridor makes needless are dropped before driving starts.
        ReeveluateIntermediateGoals(state);
    }

    if (m_Goals.empty()) {
        // 2. Final heading.
        const double e = CurrentOriError(state, true);
        if (std::fabs(e) <= kHeadingBand) {
            Log::addInfo("CommandPLtfMoveTo: Target pose reached!");
            state->platformVelocity[0] = 0;
            state->platformVelocity[2] = 0;
            // Arms the command again, so a mission loop that returns here plans anew.
            m_FirstCall = true;
            return m_Successors[0];
        }
        HeadingStep(e, cycleMs, overridePercent, state);
    } else {
        // 3. Following the goals.
        const double e = CurrentOriError(state, false);
        // The turn comes before the drive because HeadingStep zeroes component 0. At an error of 5
        // degrees the platform does both: it is outside the 2 degree band but inside the 7.5
        // degree one. At 10 degrees it only turns.
        if (std::fabs(e) > kHeadingBand)
            HeadingStep(e, cycleMs, overridePercent, state);
        else
            state->platformVelocity[2] = 0; // on the bearing: no turn carried on through the band
        if (std::fabs(e) < kDriveBand) {
            const double d = CurrentPosError(state);
            if (d > kGoalRadius) {
                const double u = PIControl_Fwd(d, cycleMs);
                state->platformVelocity[0] = static_cast<float>(overridePercent * Utils::RNG::Normalize(u, 0, 0.15) /
                                                                100.0 * m_VelocityLin / 100.0);
            } else {
                Log::addInfo("CommandPLtfMoveTo: Intermediate goal reached!");
                // Copied before the pop, which destroys the front element.
                m_ReachedGoals.push_back(m_Goals.front());
                m_Goals.pop_front();
                // With a single goal left there is nothing to skip, so the contour is not checked
                // again.
                if (m_Goals.size() > 1)
                    ReeveluateIntermediateGoals(state);
                // The platform stops for this cycle; the next one computes the bearing to the new
                // front goal.
                state->platformVelocity[0] = 0;
                state->platformVelocity[2] = 0;
                if (m_Goals.empty())
                    Log::addInfo("CommandPLtfMoveTo: Target position reached!");
            }
        }
    }

    // 4. Standstill.
    const DataTypes::Pose& odometry = state->platformPose;
    // Cycles that wait for a plan return earlier and are not counted as standstill. The comparison
    // uses the odometry pose, not the map pose that the steering uses.
    if (m_LastPose == odometry) {
        if (++m_StandstillCount > kStandstillCycles)
            m_Replan = true;
    } else {
        m_StandstillCount = 0;
    }
    // The heading is kept as it is: a round trip through degrees can change
    // its last bit, and a standing platform would never count as still.
    m_LastPose = DataTypes::Pose(odometry.position.x, odometry.position.y, odometry.heading);
    return CONTINUE;
}

std::string CommandPltfMoveTo::ToString() const
{
    char text[256];
    // The heading is converted back to degrees, the unit of the mission element; snprintf cuts a
    // longer text at the buffer's end.
    std::snprintf(text, sizeof text,
                  "CommandPltfMoveTo Target-Position: (%0.2f, %0.2f) -Heading: %0.2f  - Pre: %d - Succ: %d %d %d",
                  static_cast<double>(m_Target.position.x), static_cast<double>(m_Target.position.y),
                  static_cast<double>(m_Target.heading) * kDegPerRad, m_Predecessor, m_Successors[0], m_Successors[1],
                  m_Successors[2]);
    return text;
}

} // namespace Zorvan::ProgramsPltf
