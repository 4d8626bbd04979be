#pragma once
// JointToCart: a joint-space motion (motion type 0) to the joints that reach
// a pose in a user frame, at a velocity in percent of the joint maxima
// ("velPercent"). The command solves the joints itself, on its own
// kinematic clone, when the path generator asks for the target; the solution
// starts from the joints where the motion begins.
//
// Threads: [setup] construction and ReadXML; [path thread]
// GetTargetPosition (the only user of the clone); [tick]
// EvaluateAbortCondition.

#include "programs/commands/CommandCartesianTarget.h"

#include "kinematics/RobotKinematic.h"

#include <memory>

namespace Zorvan::Programs {

class CommandJointToCart : public CommandCartesianTarget {
public:
    // The reader's form; kinematic is a clone of the robot's kinematic.
    CommandJointToCart(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                       const std::string& userFrame, std::unique_ptr<Kinematic::RobotKinematic> kinematic);
    ~CommandJointToCart() override;

    std::string ToString() const override;
    MotionType GetMotionType() const override { return JOINT; }
    // Throws what the frame, the variable and the inverse solution throw
    // (an unreachable pose: the kinematic's exception), and
    // std::logic_error without a kinematic.
    void GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel, float& velPercent,
                           float& acc, float& smooth) override;

    std::unique_ptr<Kinematic::RobotKinematic> m_Kinematic;

protected:
    const char* ElementName() const override { return "JointToCart"; }
    const char* VelocityAttribute() const override { return "velPercent"; }
    void StoreVelocity(float velocity) override { m_VelPercent = velocity; }
    void LogNumerical(int nr) const override;
    void LogVariable(int nr) const override;
};

} // namespace Zorvan::Programs
