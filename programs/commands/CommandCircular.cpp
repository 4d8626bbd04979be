/*
 * Plans an arc from the start state by way of a helper point, and hands out its end as the
 * motion's target. GetTargetPosition brings the points into base coordinates, drops what the robot
 * cannot move, builds the CircleParameters and publishes them in m_Circle for GetCircle. For a
 * pause, StoreStateForResume keeps that circle and RestoreStateForResume requests its reuse; the
 * next GetTargetPosition then continues the old arc instead of calculating one, and uses up the
 * request. m_CircleMutex guards the two circle pointers and the request flag.
 */
#include "programs/commands/CommandCircular.h"

#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"

#include "config/UserFramesSingleton.h"
#include "core/Log.h"
#include "core/Matrix44.h"
#include "core/UserFrame.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cstdio>
#include <stdexcept>

namespace Zorvan::Programs {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using Logging::LogLevel;

// The string argument is ignored: the frame starts as the base frame until the XML names another.
// The command owns the kinematic, which may be null; the two Eliminate methods for direction and
// orientation then change nothing.
CommandCircular::CommandCircular(const std::string&, std::unique_ptr<Kinematic::RobotKinematic> kinematic)
    : m_UserFrame(UserFramesSingleton::BASE_FRAME), m_Kinematic(std::move(kinematic))
{
    m_TypeName = "CommandCircular";
}

CommandCircular::~CommandCircular() = default;

// Drops both circles so that a new run calculates its arc from its own start. The request flag is
// left alone, but without a stored circle it has no effect in GetTargetPosition.
void CommandCircular::Init()
{
    Command::Init();
    std::lock_guard lock(m_CircleMutex);
    m_Circle.reset();
    m_ResumeCircle.reset();
}

void CommandCircular::StoreStateForResume()
{
    std::lock_guard lock(m_CircleMutex);
    // This shares the circle rather than copying it, so a later Resume() acts on the object that
    // holders of GetCircle's result see too. Before the first target there is no circle, and the
    // stored one becomes empty.
    m_ResumeCircle = m_Circle;
}

void CommandCircular::RestoreStateForResume()
{
    std::lock_guard lock(m_CircleMutex);
    // The request is noted even when no circle is stored; GetTargetPosition needs both and
    // otherwise calculates a new arc.
    m_ResumeRequested = true;
    if (m_ResumeCircle)
        m_ResumeCircle->Resume();
}

void CommandCircular::ClearStateForResume()
{
    std::lock_guard lock(m_CircleMutex);
    // The stored circle stays, but without the flag the next target is calculated anew.
    m_ResumeRequested = false;
}

std::shared_ptr<CircleParameters> CommandCircular::GetCircle() const
{
    std::lock_guard lock(m_CircleMutex);
    // The returned pointer shares ownership, so the caller's circle stays alive when Init or a new
    // target replaces m_Circle.
    return m_Circle;
}

bool CommandCircular::IsResumeRequested() const
{
    std::lock_guard lock(m_CircleMutex);
    return m_ResumeRequested;
}

std::string CommandCircular::ToString() const { return "Command Circular" + LinksText(); }

void CommandCircular::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        const tinyxml2::XMLElement& e = *element;
        // Values go straight into the members, so an exception halfway leaves new and old ones
        // mixed; the catch below then marks the command invalid.
        m_AbortCondition = XmlUtils::ReadString(e, "AbortCondition");
        const int nr = XmlUtils::ReadInt(e, "Nr");
        m_Vel = XmlUtils::ReadFloat(e, "vel");
        m_Acc = XmlUtils::ReadFloat(e, "acc");
        m_Smooth = XmlUtils::ReadFloat(e, "smooth");
        m_UserFrame = XmlUtils::QueryString(e, "UserFrame", "");
        if (m_UserFrame.empty())
            m_UserFrame = UserFramesSingleton::BASE_FRAME;
        m_UseAngle = XmlUtils::ReadBool(e, "useAngle");
        // Read even when useAngle is false, although CalculateCircleParameters does not use it
        // then.
        m_Angle = XmlUtils::ReadDouble(e, "angle");
        // Just "variable", in any letter case, selects the variables; every other text makes the
        // command read numbers.
        m_SourceIsVariable = ToLowerCase(XmlUtils::ReadString(e, "Source")) == "variable";
        if (m_SourceIsVariable) {
            m_VariableHelperName = XmlUtils::ReadString(e, "VariableHelperName");
            m_VariableEndName = XmlUtils::ReadString(e, "VariableEndName");
        } else {
            const auto read = [&e](const char* name) { return XmlUtils::ReadFloat(e, name); };
            m_HelperPoint = {read("p1x"), read("p1y"), read("p1z")};
            m_TargetPoint = {read("p2x"), read("p2y"), read("p2z")};
            m_Orientation = {read("a"), read("b"), read("c")};
            m_Externals = {read("e1"), read("e2"), read("e3")};
        }
        m_Valid = true;
        if (quiet)
            return;
        const double vel = m_Vel, acc = m_Acc, smooth = m_Smooth;
        const char* abort = m_AbortCondition.c_str();
        if (m_SourceIsVariable) {
            if (m_UseAngle)
                Log::instance()->addInternal(LogLevel::INFO,
                                             "   Nr. %d: Circular var helper=\"%s\", var target=\"%s\", angle %.1lf   "
                                             "with %.1lf mm/s acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                                             nr, m_VariableHelperName.c_str(), m_VariableEndName.c_str(), m_Angle, vel,
                                             acc, smooth, abort);
            else
                Log::instance()->addInternal(LogLevel::INFO,
                                             "   Nr. %d: Circular var helper=\"%s\", var target=\"%s\"   with %.1lf "
                                             "mm/s acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                                             nr, m_VariableHelperName.c_str(), m_VariableEndName.c_str(), vel, acc,
                                             smooth, abort);
            return;
        }
        const Vector3& h = m_HelperPoint;
        const Vector3& t = m_TargetPoint;
        const Vector3& o = m_Orientation;
        const std::array<float, 3>& x = m_Externals;
        if (m_UseAngle)
            Log::instance()
                ->addInternal(LogLevel::INFO,
                              "   Nr. %d: Circular %.1lf %.1lf %.1lf, %.1lf %.1lf %.1lf, Ori %.1lf %.1lf %.1lf "
                              "Ext %.1lf %.1lf %.1lf, angle %.1lf   with %.1lf mm/s acc %.1lf%%, smooth "
                              "%.1lf%%, abortcond %s",
                              nr, double(h.x), double(h.y), double(h.z), double(t.x), double(t.y), double(t.z),
                              double(o.x), double(o.y), double(o.z), double(x[0]), double(x[1]), double(x[2]), m_Angle,
                              vel, acc, smooth, abort);
        else
            Log::instance()
                ->addInternal(LogLevel::INFO,
                              "   Nr. %d: Circular %.1lf %.1lf %.1lf, %.1lf %.1lf %.1lf, Ori %.1lf %.1lf %.1lf "
                              "Ext %.1lf %.1lf %.1lf   with %.1lf mm/s acc %.1lf%%, smooth %.1lf%%, "
                              "abortcond %s",
                              nr, double(h.x), double(h.y), double(h.z), double(t.x), double(t.y), double(t.z),
                              double(o.x), double(o.y), double(o.z), double(x[0]), double(x[1]), double(x[2]), vel, acc,
                              smooth, abort);
    } catch (const std::exception& ex) {
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Error: Could not read CommandCircular: %s", ex.what());
    }
}

// All points must be in base coordinates and already reduced to the directions the robot can move.
// In both cases the caller takes the target from the circle's m_TargetAngle, so with useAngle the
// motion need not end at the given end point.
std::shared_ptr<CircleParameters>
CommandCircular::CalculateCircleParameters(const Vector3& start, const Vector3& helper, const Vector3& end) const
{
    if (m_UseAngle)
        return std::make_shared<CircleParameters>(start, helper, end, m_Angle);
    return std::make_shared<CircleParameters>(start, helper, end);
}

// Sets the coordinate of each direction the robot cannot move to 0. It has to be applied to start,
// helper and end alike: for a robot without Z, heights of 50, 20 and 0 all become 0 and the arc
// lies flat, while treating just some of them would tilt it.
void CommandCircular::EliminateNonExistentDirection(Vector3& p) const
{
    if (!m_Kinematic)
        return;
    bool x = true, y = true, z = true;
    m_Kinematic->GetMoveDirections(x, y, z);
    if (!x)
        p.x = 0.0f;
    if (!y)
        p.y = 0.0f;
    if (!z)
        p.z = 0.0f;
}

// For a robot without orientation the programmed angles are replaced by those of its default
// orientation; otherwise they stay.
void CommandCircular::EliminateNonExistentOrientation(Vector3& abc) const
{
    if (!m_Kinematic || m_Kinematic->m_HasOrientation)
        return;
    // The default orientation is a rotation diagonal; its angles.
    const Vector3 diagonal = m_Kinematic->GetDefaultOrientation();
    // Just the diagonal is filled in, which relies on a new Matrix44 being zero beside it. A
    // diagonal of 1, 1, 1 is the identity and gives angles of 0.
    Matrix44 rotation;
    for (int i = 0; i < 3; ++i)
        rotation(i, i) = diagonal[static_cast<unsigned>(i)];
    rotation.GetABCDeg(&abc.x, &abc.y, &abc.z);
}

void CommandCircular::GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel,
                                        float& velPercent, float& acc, float& smooth)
{
    if (start == nullptr || target == nullptr)
        throw std::invalid_argument("CommandCircular: no start or target state");
    // Looked up before the resume case is decided, so an unknown frame throws there as well.
    const DataTypes::UserFrame frame = UserFramesSingleton::Instance()->GetUserFrame(m_UserFrame);

    std::shared_ptr<CircleParameters> circle;
    {
        // Just the pointer is taken under the lock; the calculation below runs without it, so
        // other threads do not wait for it.
        std::lock_guard lock(m_CircleMutex);
        if (m_ResumeRequested && m_ResumeCircle)
            circle = m_ResumeCircle;
    }
    Vector3 orientation;
    // On a resume, start is where the robot stopped, not where the arc began, and a calculation
    // from there would give another arc. Points, variables and frame are therefore not read again;
    // the stored orientation is already in base coordinates and must not go through the frame
    // twice.
    if (circle) {
        for (std::size_t i = 6; i < 9; ++i)
            target->targetJointPos[i] = m_StoredJoints[i];
        orientation = m_StoredOrientation;
    } else {
        Vector3 helper, end;
        std::array<float, 3> externals{};
        if (m_SourceIsVariable) {
            const ProgramMemory* memory = m_ProgramMemory;
            if (memory != nullptr &&
                (!memory->HasVariable(m_VariableHelperName) || !memory->HasVariable(m_VariableEndName)))
                throw std::runtime_error("CommandCircular: Variable is not defined");
            MemoryPosition helperVariable, endVariable;
            GetVariableFromProgramMemory(m_VariableHelperName, &helperVariable);
            GetVariableFromProgramMemory(m_VariableEndName, &endVariable);
            // A number has no point; its default state would put the arc through the origin.
            if (helperVariable.m_Type != MemoryPosition::TypePosition ||
                endVariable.m_Type != MemoryPosition::TypePosition)
                throw std::runtime_error("variable must be a position variable");
            // The helper variable gives nothing but its point; orientation and external axes come
            // from the end variable.
            helper = helperVariable.m_State.tcp.GetTranslation();
            end = endVariable.m_State.tcp.GetTranslation();
            orientation = {endVariable.m_State.a, endVariable.m_State.b, endVariable.m_State.c};
            for (std::size_t i = 0; i < 3; ++i)
                externals[i] = endVariable.m_State.targetJointPos[6 + i];
        } else {
            helper = m_HelperPoint;
            end = m_TargetPoint;
            orientation = m_Orientation;
            externals = m_Externals;
        }

        // Base coordinates first: the directions the robot cannot move are
        // directions of the base, not of the user frame.
        Vector3 unused;
        Matrix44 point;
        // Each point is copied into the matrix before the call, because helper and end are both
        // source and result. The angles that come back belong to the matrix's own rotation and are
        // dropped.
        point.SetTranslation(helper);
        frame.GetInversePose(point, helper, unused);
        point.SetTranslation(end);
        frame.GetInversePose(point, end, unused);
        Matrix44 rotation;
        rotation.SetRotationABCDeg(orientation.x, orientation.y, orientation.z);
        // Here it is the other way round: the orientation is kept and the translation dropped.
        frame.GetInversePose(rotation, unused, orientation);

        // The start comes from the robot's state and is in base coordinates already, so it skips
        // the frame but not the reduction.
        Vector3 startPoint = start->tcp.GetTranslation();
        EliminateNonExistentDirection(startPoint);
        EliminateNonExistentDirection(helper);
        EliminateNonExistentDirection(end);
        EliminateNonExistentOrientation(orientation);
        circle = CalculateCircleParameters(startPoint, helper, end);

        // On this path target is first written here, so an exception from the variables, the frame
        // or the circle leaves it as it was.
        for (std::size_t i = 0; i < 3; ++i)
            target->targetJointPos[6 + i] = externals[i];
        // Kept for a resume: the orientation after frame and reduction, and the joints, of which
        // 6..8 are read back.
        m_StoredOrientation = orientation;
        m_StoredJoints = target->targetJointPos;
    }
    {
        std::lock_guard lock(m_CircleMutex);
        // A resumed circle becomes the current one again, so a second pause can store it once
        // more. Clearing the stored circle and the flag makes each request count for one target;
        // the next call calculates a new arc.
        m_Circle = circle;
        m_ResumeCircle.reset();
        m_ResumeRequested = false;
    }

    target->tcp.SetRotationABCDeg(orientation.x, orientation.y, orientation.z);
    // Derives A, B, C from the matrix just set, so both describe the same rotation.
    target->UpdateABC();
    // The end is taken from the circle, not from the end point, which makes the target agree with
    // the path for a given angle and for a resumed arc.
    target->tcp.SetTranslation(circle->CalculatePosition(circle->m_TargetAngle));
    target->tcp(3, 3) = 1.0f;
    HandOutMotionParameters(vel, velPercent, acc, smooth);
    // Comes after both branches, since each writes the external axes without asking whether the
    // robot has them.
    EliminateNonexistentJoints(target->targetJointPos);
}

int CommandCircular::EvaluateAbortCondition(int, DataTypes::RobotState* state)
{
    return EvaluateAbort(m_AbortEvaluator, m_AbortCondition, state);
}

} // namespace Zorvan::Programs
