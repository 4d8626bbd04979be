/*
 * Turns a Cartesian target, given as numbers or by a position variable, into a pose in base
 * coordinates. Reading the XML fills m_Target or m_VariableName and hands the velocity to the
 * derived class, which also supplies the element and attribute names. Nothing is transformed at
 * that time: WriteBaseTarget looks up frame, variable and program offsets on each call, so changes
 * to them act on the next target. Its order is fixed: check the input, leave the user frame, add
 * the offsets, check again, write the result.
 */
#include "programs/commands/CommandCartesianTarget.h"

#include "programs/MemoryPosition.h"
#include "programs/ProgramOffsets.h"

#include "config/UserFramesSingleton.h"
#include "core/Log.h"
#include "core/UserFrame.h"
#include "core/XmlUtils.h"
#include "kinematics/KinematicState.h"

#include <tinyxml2.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Zorvan::Programs {

using Logging::LogLevel;

// The offset arrays are kept as pointers, not copied, so they must outlive the command. A null
// pointer means that no offset of that kind is added.
CommandCartesianTarget::CommandCartesianTarget(std::array<float, 9>* programJointOffset,
                                               std::array<float, 6>* programCartOffset, const std::string& userFrame)
    : m_ProgramJointOffset(programJointOffset), m_ProgramCartOffset(programCartOffset), m_UserFrame(userFrame)
{
}

void CommandCartesianTarget::TargetPose::SetABC(float newA, float newB, float newC)
{
    // The angles go through a temporary robot state so that matrix and angles follow the same
    // convention as everywhere else. State() carries the present tcp along, so the call starts
    // from the existing translation.
    DataTypes::RobotState state = State();
    state.SetABC(newA, newB, newC);
    tcp = state.tcp;
    a = state.a;
    b = state.b;
    c = state.c;
}

DataTypes::RobotState CommandCartesianTarget::TargetPose::State() const
{
    DataTypes::RobotState state;
    state.tcp = tcp;
    state.targetJointPos = targetJointPos;
    state.a = a;
    state.b = b;
    state.c = c;
    return state;
}

void CommandCartesianTarget::SetTargetPose(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                                           const std::array<float, 3>& externals)
{
    // SetABC replaces the whole tcp matrix, so the translation is set after it.
    m_Target.SetABC(orientation.x, orientation.y, orientation.z);
    m_Target.tcp.SetTranslation(position);
    m_Target.tcp(3, 3) = 1.0f;
    // The externals 0..2 land in joints 6..8; joints 0..5 of m_Target are not touched.
    for (std::size_t i = 0; i < 3; ++i)
        m_Target.targetJointPos[6 + i] = externals[i];
}

void CommandCartesianTarget::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        m_UserFrame = XmlUtils::QueryString(*element, "UserFrame", "");
        if (m_UserFrame.empty())
            m_UserFrame = UserFramesSingleton::BASE_FRAME;
        m_Source = "numerical";
        if (const char* source = element->Attribute("Source"))
            m_Source = ToLowerCase(source);

        const bool numerical = m_Source == "numerical";
        if (!numerical && m_Source != "variable") {
            Log::instance()->addInternal(LogLevel::ERROR, "ERROR: could not read Command%s, wrong source type!",
                                         ElementName());
            m_Valid = false;
            return;
        }

        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        DataTypes::Vector3 position{};
        DataTypes::Vector3 orientation{};
        std::array<float, 3> externals{};
        // With a variable as source the coordinate attributes are not read and m_Target keeps its
        // content. With numbers, a missing coordinate counts as 0.
        if (numerical) {
            position = {XmlUtils::QueryFloat(*element, "x", 0.0f), XmlUtils::QueryFloat(*element, "y", 0.0f),
                        XmlUtils::QueryFloat(*element, "z", 0.0f)};
            orientation = {XmlUtils::QueryFloat(*element, "a", 0.0f), XmlUtils::QueryFloat(*element, "b", 0.0f),
                           XmlUtils::QueryFloat(*element, "c", 0.0f)};
            externals = {XmlUtils::QueryFloat(*element, "e1", 0.0f), XmlUtils::QueryFloat(*element, "e2", 0.0f),
                         XmlUtils::QueryFloat(*element, "e3", 0.0f)};
        }
        const float velocity = XmlUtils::QueryFloat(*element, VelocityAttribute(), 0.0f);
        const float acc = XmlUtils::QueryFloat(*element, "acc", 0.0f);
        const float smooth = XmlUtils::QueryFloat(*element, "smooth", 0.0f);
        const char* abort = element->Attribute("AbortCondition");
        // The numbers are held in locals up to here, so a missing AbortCondition leaves pose,
        // velocity, acceleration and smoothing as they were. An empty one is accepted at this
        // point.
        if (abort == nullptr) {
            m_Valid = false;
            Log::instance()->addInternal(LogLevel::ERROR, "Could not read Command%s, incomplete arguments",
                                         ElementName());
            return;
        }
        if (numerical)
            SetTargetPose(position, orientation, externals);
        StoreVelocity(velocity);
        m_Acc = acc;
        m_Smooth = smooth;
        m_AbortCondition = abort;
        if (!numerical) {
            // Without a variable there is no target: refused now rather
            // than when the motion is planned.
            m_VariableName = ToLowerCase(XmlUtils::ReadString(*element, "VariableName"));
        }
        m_Valid = true;
        if (!quiet) {
            if (numerical)
                LogNumerical(nr);
            else
                LogVariable(nr);
        }
    } catch (const std::exception& e) {
        // No std::exception leaves this method. One may come after some members were already set,
        // so m_Valid, not the members, tells whether the command was read.
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read %s command: %s", ElementName(), e.what());
    }
}

namespace {

void RequireFinite(const DataTypes::Vector3& position, const DataTypes::Vector3& abc,
                   const std::array<float, 9>& joints)
{
    static constexpr char kAxes[] = "XYZABC";
    const float values[] = {position.x, position.y, position.z, abc.x, abc.y, abc.z};
    for (std::size_t i = 0; i < 6; ++i)
        if (!std::isfinite(values[i]))
            throw std::runtime_error(std::string("NAN value in Cartesian position in ") + kAxes[i]);
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(joints[static_cast<std::size_t>(6 + i)]))
            throw Kinematic::JointNANException('E', i);
}

} // namespace

// position and abc carry the pose through the steps and also return it to the caller. *target is
// changed before the last check, so after an exception its content must not be used as a target.
void CommandCartesianTarget::WriteBaseTarget(DataTypes::RobotState* target, bool wholeTarget,
                                             DataTypes::Vector3& position, DataTypes::Vector3& abc) const
{
    if (target == nullptr)
        throw std::invalid_argument("Command: no target state");
    // The frame is copied, so one computation uses the same frame throughout.
    const DataTypes::UserFrame frame = UserFramesSingleton::Instance()->GetUserFrame(m_UserFrame);
    if (m_Source == "variable") {
        MemoryPosition variable;
        GetVariableFromProgramMemory(m_VariableName, &variable);
        if (variable.m_Type != MemoryPosition::TypePosition)
            throw std::runtime_error("variable must be a position variable");
        const DataTypes::RobotState& given = variable.m_State;
        RequireFinite(given.tcp.GetTranslation(), {given.a, given.b, given.c}, given.targetJointPos);
        // The variable's A, B, C decide its rotation: the matrix is rebuilt from them before the
        // frame sees it, whatever rotation it held. The angles must have passed the check first,
        // or a NaN would spread into the matrix.
        variable.m_State.UpdateMatrixFromABC();
        // Despite its name, GetInversePose leads from the user frame to the base here. *target
        // still holds the user-frame pose after this branch, until the last lines replace it.
        frame.GetInversePose(variable.m_State.tcp, position, abc);
        *target = variable.m_State;
    } else {
        RequireFinite(m_Target.tcp.GetTranslation(), {m_Target.a, m_Target.b, m_Target.c}, m_Target.targetJointPos);
        frame.GetInversePose(m_Target.tcp, position, abc);
        if (wholeTarget) {
            *target = m_Target.State();
        } else {
            // Joints 0..5 and the rest of the caller's state stay as they came in.
            for (std::size_t i = 6; i < 9; ++i)
                target->targetJointPos[i] = m_Target.targetJointPos[i];
        }
    }
    // The program offset shifts the pose in the base frame.
    if (m_ProgramCartOffset != nullptr) {
        const std::array<float, 6> offset = LoadOffsets(*m_ProgramCartOffset);
        // Added after the frame transformation, an x offset of 10 moves the target 10 mm along the
        // base's X even if the user frame is rotated. The angles are added one by one, not
        // combined as rotations: 10, 0, 0 plus 0, 0, 5 gives 10, 0, 5.
        position = position + DataTypes::Vector3{offset[0], offset[1], offset[2]};
        abc = abc + DataTypes::Vector3{offset[3], offset[4], offset[5]};
    }
    if (m_ProgramJointOffset != nullptr) {
        const std::array<float, 9> offset = LoadOffsets(*m_ProgramJointOffset);
        // The external axes were freshly copied from the variable or m_Target above, so the offset
        // does not add up over repeated calls.
        for (std::size_t i = 6; i < 9; ++i)
            target->targetJointPos[i] += offset[i];
    }
    // The frame and the offsets may make it so too.
    RequireFinite(position, abc, target->targetJointPos);
    target->tcp.SetTranslation(position);
    target->SetABC(abc.x, abc.y, abc.z);
}

int CommandCartesianTarget::EvaluateAbortCondition(int, DataTypes::RobotState* state)
{
    return EvaluateAbort(m_AbortEvaluator, m_AbortCondition, state);
}

} // namespace Zorvan::Programs
