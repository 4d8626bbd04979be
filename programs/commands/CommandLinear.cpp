/*
 * Supplies a straight-line motion with a target reduced to what the robot can do.
 * GetTargetPosition has the base class write the pose in base coordinates, then clears missing
 * joints, replaces an orientation the robot cannot turn, zeroes directions it cannot move, and
 * finally hands out the motion parameters. The steps work in place on the caller's target, so the
 * base target has to be written first. The kinematic is only asked for its abilities and never
 * changed, which lets several commands share it.
 */
#include "programs/commands/CommandLinear.h"

#include "core/Log.h"

#include <cstdio>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandLinear::CommandLinear(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                             const std::string& userFrame, std::shared_ptr<const Kinematic::RobotKinematic> kinematic)
    : CommandCartesianTarget(programJointOffset, programCartOffset, userFrame), m_Kinematic(std::move(kinematic))
{
    m_TypeName = "CommandLinear";
}

// Delegates to the reader's form, so the base part and the type name are set before the pose is
// stored. The kinematic has been moved on by then: in the body, use m_Kinematic and not the
// parameter.
CommandLinear::CommandLinear(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                             const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                             std::array<float, 3> externals, const std::string& userFrame,
                             std::shared_ptr<const Kinematic::RobotKinematic> kinematic)
    : CommandLinear(programJointOffset, programCartOffset, userFrame, std::move(kinematic))
{
    SetTargetPose(position, orientation, externals);
    m_Source = "numerical";
}

CommandLinear::~CommandLinear() = default;

std::string CommandLinear::ToString() const
{
    const DataTypes::Vector3 p = m_Target.tcp.GetTranslation();
    const auto& j = m_Target.targetJointPos;
    char buffer[256];
    // The buffer bounds the text to 255 characters plus the terminator. Joint elements 6 to 8 are
    // the external axes.
    std::snprintf(buffer, sizeof buffer,
                  "Command Linear Pos %1.1f %1.1f %1.1f Ori %1.1f %1.1f %1.1f Ext %1.1f %1.1f %1.1f - Pre: %d - Succ: "
                  "%d %d %d",
                  double(p.x), double(p.y), double(p.z), double(m_Target.a), double(m_Target.b), double(m_Target.c),
                  double(j[6]), double(j[7]), double(j[8]), m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    return buffer;
}

void CommandLinear::LogNumerical(int nr) const
{
    const DataTypes::Vector3 p = m_Target.tcp.GetTranslation();
    const auto& j = m_Target.targetJointPos;
    Log::instance()
        ->addInternal(LogLevel::INFO,
                      "   Nr. %d: Linear %.1lf %.1lf %.1lf -- %.1lf %.1lf %.1lf  Ext %.1lf %.1lf %.1lf   with "
                      "%.1lf mm/s acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                      nr, double(p.x), double(p.y), double(p.z), double(m_Target.a), double(m_Target.b),
                      double(m_Target.c), double(j[6]), double(j[7]), double(j[8]), double(m_Vel), double(m_Acc),
                      double(m_Smooth), m_AbortCondition.c_str());
}

void CommandLinear::LogVariable(int nr) const
{
    Log::instance()->addInternal(LogLevel::INFO,
                                 "   Nr. %d: Linear by Variable %s  with %.1lf mm/s acc %.1lf%%, smooth %.1lf%%, "
                                 "abortcond %s",
                                 nr, m_VariableName.c_str(), double(m_Vel), double(m_Acc), double(m_Smooth),
                                 m_AbortCondition.c_str());
}

// Works in place on a pose in base coordinates: rows and columns 0 to 2 hold the rotation, column
// 3 the translation. Without a kinematic the pose stays as it is.
void CommandLinear::EliminateNonExistentOrientation(DataTypes::Matrix44& m) const
{
    if (!m_Kinematic)
        return;
    if (!m_Kinematic->m_HasOrientation) {
        // The whole block: a diagonal with old off-diagonal elements would be
        // no rotation at all.
        const DataTypes::Vector3 diagonal = m_Kinematic->GetDefaultOrientation();
        // A default diagonal of (1, -1, -1), for example, gives a tool turned by 180 degrees about
        // X, with zeros in the other six elements.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m(r, c) = r == c ? diagonal[static_cast<unsigned>(r)] : 0.0f;
    }
    // The flags are filled by reference and start as true, so a direction counts as movable unless
    // the kinematic says otherwise.
    bool moves[3] = {true, true, true};
    m_Kinematic->GetMoveDirections(moves[0], moves[1], moves[2]);
    // Rows 0, 1 and 2 of column 3 are x, y and z. With moves = {true, true, false}, x and y stay
    // and m(2, 3) becomes 0.
    for (int axis = 0; axis < 3; ++axis)
        if (!moves[axis])
            m(axis, 3) = 0.0f;
}

// The start state is not used: unlike a joint solution, the pose does not depend on where the
// motion begins.
void CommandLinear::GetTargetPosition(DataTypes::RobotState*, DataTypes::RobotState* target, float& vel,
                                      float& velPercent, float& acc, float& smooth)
{
    DataTypes::Vector3 position;
    DataTypes::Vector3 abc;
    // The cleaning below works on target->tcp and the target's joints; position and abc are not
    // needed after this call.
    WriteBaseTarget(target, false, position, abc);
    EliminateNonexistentJoints(target->targetJointPos);
    EliminateNonExistentOrientation(target->tcp);
    // The angles follow the default orientation that replaced the given one.
    if (m_Kinematic && !m_Kinematic->m_HasOrientation)
        target->UpdateABC();
    HandOutMotionParameters(vel, velPercent, acc, smooth);
}

} // namespace Zorvan::Programs
