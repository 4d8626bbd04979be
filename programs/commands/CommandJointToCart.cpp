/*
 * Turns a Cartesian pose into the robot joints that reach it, so that the path generator can run a
 * joint motion to it. GetTargetPosition has the base class write the target in base coordinates,
 * seeds the command's own kinematic clone with the start joints, solves the pose on that clone and
 * copies the result into the target. The clone carries state from step to step, so seeding must
 * come before solving, and its limit flag must be restored before the joints are checked. ToString
 * and LogNumerical print the pose as stored in the command, not the solved joints.
 */
#include "programs/commands/CommandJointToCart.h"

#include "core/Log.h"
#include "core/Matrix44.h"

#include <cstdio>
#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandJointToCart::CommandJointToCart(std::array<float, 9>* programJointOffset,
                                       std::array<float, 6>* programCartOffset, const std::string& userFrame,
                                       std::unique_ptr<Kinematic::RobotKinematic> kinematic)
    : CommandCartesianTarget(programJointOffset, programCartOffset, userFrame), m_Kinematic(std::move(kinematic))
{
    m_TypeName = "CommandJointToCart";
}

CommandJointToCart::~CommandJointToCart() = default;

std::string CommandJointToCart::ToString() const
{
    const DataTypes::Vector3 p = m_Target.tcp.GetTranslation();
    const auto& j = m_Target.targetJointPos;
    char buffer[256];
    // At most 255 characters and the terminator are written: a longer text is cut. Elements 6 to 8
    // of the nine joints are the external axes E1 to E3.
    std::snprintf(buffer, sizeof buffer,
                  "Command JointToCart Pos %1.1f %1.1f %1.1f Ori %1.1f %1.1f %1.1f Ext %1.1f %1.1f %1.1f - Pre: %d - "
                  "Succ: %d %d %d",
                  double(p.x), double(p.y), double(p.z), double(m_Target.a), double(m_Target.b), double(m_Target.c),
                  double(j[6]), double(j[7]), double(j[8]), m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    return buffer;
}

void CommandJointToCart::LogNumerical(int nr) const
{
    const DataTypes::Vector3 p = m_Target.tcp.GetTranslation();
    const auto& j = m_Target.targetJointPos;
    Log::instance()
        ->addInternal(LogLevel::INFO,
                      "   Nr. %d: JointToCart %.1lf %.1lf %.1lf -- %.1lf %.1lf %.1lf  Ext %.1lf %.1lf %.1lf   "
                      "with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                      nr, double(p.x), double(p.y), double(p.z), double(m_Target.a), double(m_Target.b),
                      double(m_Target.c), double(j[6]), double(j[7]), double(j[8]), double(m_VelPercent), double(m_Acc),
                      double(m_Smooth), m_AbortCondition.c_str());
}

void CommandJointToCart::LogVariable(int nr) const
{
    Log::instance()
        ->addInternal(LogLevel::INFO,
                      "   Nr. %d: JointToCart by Variable %s  with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, "
                      "abortcond %s",
                      nr, m_VariableName.c_str(), double(m_VelPercent), double(m_Acc), double(m_Smooth),
                      m_AbortCondition.c_str());
}

void CommandJointToCart::GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel,
                                           float& velPercent, float& acc, float& smooth)
{
    if (!m_Kinematic)
        throw std::logic_error("CommandJointToCart: no kinematic");
    DataTypes::Vector3 position;
    DataTypes::Vector3 abc;
    // Position and abc come back for the pose built below, so this call has to run before the
    // solution. If it throws, the clone has not been touched yet.
    WriteBaseTarget(target, true, position, abc);
    HandOutMotionParameters(vel, velPercent, acc, smooth);

    // The solution nearest to where the motion begins: the clone starts
    // from the start joints. Joints it cannot take leave the clone as it was.
    if (start != nullptr) {
        try {
            m_Kinematic->SetJoints(start->targetJointPos, false);
        } catch (const std::exception&) {
        }
    }
    DataTypes::Matrix44 pose;
    pose.SetRotationABCDeg(abc.x, abc.y, abc.z);
    pose.SetTranslation(position);
    // The target may lie a whole motion away from the start: the one-cycle
    // rollover test does not apply to it, the joint limits do.
    const bool skipChecks = m_Kinematic->skipLimitChecks;
    m_Kinematic->skipLimitChecks = true;
    try {
        m_Kinematic->SetPosition(pose, target->targetJointPos);
    } catch (...) {
        // The clone serves later calls too, so a failed solution, such as an unreachable pose,
        // must not leave it with its limit checks switched off.
        m_Kinematic->skipLimitChecks = skipChecks;
        throw;
    }
    m_Kinematic->skipLimitChecks = skipChecks;
    // The joints are checked only if the clone had its checks on at entry, and only once the flag
    // is back, because the solution itself ran with it set.
    if (!skipChecks)
        m_Kinematic->CheckJoints(m_Kinematic->m_Joints);
    Kinematic::JointArray joints{};
    m_Kinematic->GetJoints(joints);
    // A1 to A6 come from the solution. With i running from 0 to 5, this loop leaves the external
    // joints 6 to 8 alone.
    for (std::size_t i = 0; i < 6; ++i)
        target->targetJointPos[i] = joints[i];
    // This has to come last: the loop above would otherwise write values back into joints that the
    // robot does not have.
    EliminateNonexistentJoints(target->targetJointPos);
}

} // namespace Zorvan::Programs
