#pragma once
// Conversions between the controller's value types and the app interface's
// messages. The robot-state conversion writes every field in place, so a
// message that is reused from one published state to the next allocates
// nothing after its first fill.

#include "apps/AppRobotLink.h"
#include "apps/proto/zorvanapp.pb.h"

#include "core/JointErrorCode.h"
#include "core/Matrix44.h"
#include "core/RobotState.h"
#include "core/Vector3.h"

#include <memory>

namespace Zorvan::Hardware {
class HardwareProtocol;
}

namespace Zorvan::Utils {

void convert_to_grpc_type(const DataTypes::Vector3& in, zorvanapp::Vector3& out);
DataTypes::Vector3 convert_from_grpc_type(const zorvanapp::Vector3& in);
// The 16 elements in row-major order.
void convert_to_grpc_type(const DataTypes::Matrix44& in, zorvanapp::Matrix44& out);
// The identity, overwritten by the first (at most 16) values in row-major
// order; further values are ignored.
void convert_from_grpc_type(const zorvanapp::Matrix44& in, DataTypes::Matrix44& out);
// The same integer (combinations of bits pass as their value).
zorvanapp::HardwareState convert_to_grpc_type(Hardware::JointErrorCode code);
// A code the interface names passes; every other becomes -1.
zorvanapp::KinematicState convert_kinematic_state(int code);
// Fills every field of out (see the schema): nine joints, 64 inputs, 64
// outputs, 100 global signals, the platform pose with its heading in
// degrees. The protocol's axis modules give each joint's referencing state;
// without one, allReferenced decides.
void convert_to_grpc_type(const DataTypes::RobotState& in, zorvanapp::RobotState& out,
                          const std::shared_ptr<Hardware::HardwareProtocol>& protocol);

} // namespace Zorvan::Utils

namespace Zorvan::Apps {

void convert_to_grpc_type(const InterpreterView& in, zorvanapp::MotionState_InterpolatorState& out);
// The three runners (motion, logic, move-to) and the position interface;
// request_successful true, current_source left at JOG.
void convert_to_grpc_type(const AppRobotLink& robot, zorvanapp::MotionState& out);

} // namespace Zorvan::Apps
