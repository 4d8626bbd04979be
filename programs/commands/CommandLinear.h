#pragma once
// Linear: a Cartesian motion (motion type 1) along a straight line to a pose
// in a user frame, at a path velocity in mm/s ("vel"). The target is handed
// out in base coordinates, cleaned of what the robot cannot do: joints it
// does not have, an orientation it cannot turn (the kinematic's default
// orientation instead) and directions it cannot move (0).
//
// Threads: [setup] construction and ReadXML; [path thread]
// GetTargetPosition (the kinematic is read only there);
// [tick] EvaluateAbortCondition.

#include "programs/commands/CommandCartesianTarget.h"

#include "kinematics/RobotKinematic.h"

#include <memory>

namespace Zorvan::Programs {

class CommandLinear : public CommandCartesianTarget {
public:
    // The reader's form; kinematic tells what the robot can do (may be
    // null: then nothing is removed from the target). Only read, so the
    // commands of a program may share one clone.
    CommandLinear(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                  const std::string& userFrame, std::shared_ptr<const Kinematic::RobotKinematic> kinematic);
    // A direct linear motion; the caller sets the motion parameters.
    CommandLinear(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                  const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                  std::array<float, 3> externals, const std::string& userFrame,
                  std::shared_ptr<const Kinematic::RobotKinematic> kinematic);
    ~CommandLinear() override;

    std::string ToString() const override;
    MotionType GetMotionType() const override { return CARTESIAN; }
    void GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel, float& velPercent,
                           float& acc, float& smooth) override;
    // Without an orientation axis the rotation block becomes the
    // kinematic's default orientation (a diagonal, off-diagonal elements 0);
    // the translation of every direction the robot cannot move becomes 0.
    void EliminateNonExistentOrientation(DataTypes::Matrix44& m) const;

    std::shared_ptr<const Kinematic::RobotKinematic> m_Kinematic;

protected:
    const char* ElementName() const override { return "Linear"; }
    const char* VelocityAttribute() const override { return "vel"; }
    void StoreVelocity(float velocity) override { m_Vel = velocity; }
    void LogNumerical(int nr) const override;
    void LogVariable(int nr) const override;
};

} // namespace Zorvan::Programs
