/*
 * Translates the controller's robot state, poses and program-runner views into protobuf messages
 * for the app interface, and vectors and matrices back again. The robot-state conversion is the
 * hub: it calls the vector, matrix, joint-code and kinematic-state conversions for its parts and
 * asks the hardware protocol's axis modules about referencing. The motion-state conversion applies
 * one interpreter conversion to three runners. Nothing is kept between calls, and repeated fields
 * of a reused message are resized and overwritten rather than appended to.
 */
#include "apps/AppConversions.h"

#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"

#include <array>
#include <cstddef>

namespace Zorvan::Utils {

namespace {

// 180 / pi: a heading of pi / 2 goes out as 90.
constexpr double RadToDeg = 57.29577951308232;

// The codes the interface names, by code 0..99.
constexpr std::array<bool, 100> NamedKinematicStates = [] {
    // The braces set all 100 entries to false, so a code missing from the list counts as unnamed.
    // The lambda runs at compile time, so listing a code of 100 or more fails to compile instead
    // of writing past the array.
    std::array<bool, 100> named{};
    // Must be kept in step with the interface's enum: a code added there but not here still goes
    // out as the general error.
    for (int code : {0, 12, 13, 14, 17, 18, 21, 22, 23, 28, 30, 31, 32, 33, 34, 35, 50, 51, 61, 98, 99})
        named[static_cast<std::size_t>(code)] = true;
    return named;
}();

// Indexed by joint number: 0 to 5 are the robot axes, 6 to 8 the external ones, the same split the
// joint loop below uses.
constexpr const char* JointNames[9] = {"A1", "A2", "A3", "A4", "A5", "A6", "E1", "E2", "E3"};

zorvanapp::DIOState Level(bool high) { return high ? zorvanapp::HIGH : zorvanapp::LOW; }

zorvanapp::ReferencingState ModuleState(const std::shared_ptr<Hardware::AxisModule>& module)
{
    // A missing module counts as not referenced, so callers may pass on a null pointer.
    if (!module)
        return zorvanapp::NOT_REFERENCED;
    // Tested before m_Referenced, so an axis with both flags set reports the run in progress.
    if (module->m_Referencing.load())
        return zorvanapp::IS_REFERENCING;
    return module->m_Referenced.load() ? zorvanapp::IS_REFERENCED : zorvanapp::NOT_REFERENCED;
}

// Grows a repeated message field to count entries once; later fills find
// them there and overwrite them.
template <typename Repeated>
void EnsureSize(Repeated& field, int count)
{
    // Surplus entries go from the end: shrinking from 64 to 10 drops 10 to 63, while 0 to 9 keep
    // their old values until the caller overwrites them.
    while (field.size() > count)
        field.RemoveLast();
    while (field.size() < count)
        field.Add();
}

} // namespace

void convert_to_grpc_type(const DataTypes::Vector3& in, zorvanapp::Vector3& out)
{
    out.set_x(in.x);
    out.set_y(in.y);
    out.set_z(in.z);
}

DataTypes::Vector3 convert_from_grpc_type(const zorvanapp::Vector3& in)
{
    return DataTypes::Vector3{static_cast<float>(in.x()), static_cast<float>(in.y()), static_cast<float>(in.z())};
}

void convert_to_grpc_type(const DataTypes::Matrix44& in, zorvanapp::Matrix44& out)
{
    auto& data = *out.mutable_data();
    // Set needs existing elements; after this there are exactly 16, whatever the message held
    // before.
    data.Resize(16, 0.0);
    // Element (1, 2) lands at index 4 * 1 + 2 = 6.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            data.Set(4 * r + c, in(r, c));
}

void convert_from_grpc_type(const zorvanapp::Matrix44& in, DataTypes::Matrix44& out)
{
    // Starts afresh so that a message with fewer than 16 values leaves nothing of out's former
    // content behind.
    out = DataTypes::Matrix44();
    const int count = in.data_size() < 16 ? in.data_size() : 16;
    // The inverse of the index above: value 6 goes to row 6 / 4 = 1, column 6 % 4 = 2.
    for (int i = 0; i < count; ++i)
        out(i / 4, i % 4) = static_cast<float>(in.data(i));
}

zorvanapp::HardwareState convert_to_grpc_type(Hardware::JointErrorCode code)
{
    return static_cast<zorvanapp::HardwareState>(static_cast<int>(code));
}

zorvanapp::KinematicState convert_kinematic_state(int code)
{
    // The range tests come first and short-circuit, so the table is never read out of bounds. Code
    // 14 passes; 15 is in range but unnamed and 100 is out of range, so both become the general
    // error.
    if (code < 0 || code >= static_cast<int>(NamedKinematicStates.size()) ||
        !NamedKinematicStates[static_cast<std::size_t>(code)])
        return zorvanapp::KINEMATIC_ERROR_ErrGeneral;
    return static_cast<zorvanapp::KinematicState>(code);
}

void convert_to_grpc_type(const DataTypes::RobotState& in, zorvanapp::RobotState& out,
                          const std::shared_ptr<Hardware::HardwareProtocol>& protocol)
{
    convert_to_grpc_type(in.tcp, *out.mutable_tcp());

    zorvanapp::PlatformPose& pose = *out.mutable_platform_pose();
    zorvanapp::Vector3& position = *pose.mutable_position();
    convert_to_grpc_type(in.platformPose.position, position);
    pose.set_heading(static_cast<float>(in.platformPose.heading * RadToDeg));

    // Without a protocol both counts are 0. With six robot axes and one external axis, joint 6
    // asks external axis 0, while joints 7 and 8 have no module and stay NOT_REFERENCED.
    const unsigned robotAxes = protocol ? protocol->GetRobotAxisCount() : 0;
    const unsigned externalAxes = protocol ? protocol->GetExternalAxisCount() : 0;
    bool referencing = false;
    // mutable_joints(k) needs an existing entry, so the size is settled before the loop.
    EnsureSize(*out.mutable_joints(), 9);
    for (int k = 0; k < 9; ++k) {
        const auto j = static_cast<std::size_t>(k);
        zorvanapp::Joint& joint = *out.mutable_joints(k);
        joint.set_id(static_cast<unsigned>(k));
        joint.set_name(JointNames[k]);
        joint.mutable_position()->set_position(in.actualJointPos[j]);
        joint.mutable_position()->set_target_position(in.targetJointPos[j]);
        joint.set_state(convert_to_grpc_type(in.jointErrorCodes[j]));
        zorvanapp::ReferencingState state = zorvanapp::NOT_REFERENCED;
        if (protocol) {
            if (k < 6 && static_cast<unsigned>(k) < robotAxes)
                state = ModuleState(protocol->GetRobotAxis(static_cast<unsigned>(k)));
            else if (k >= 6 && static_cast<unsigned>(k - 6) < externalAxes)
                state = ModuleState(protocol->GetExternalAxis(static_cast<unsigned>(k - 6)));
        } else if (in.allReferenced) {
            // With no modules to ask, the one flag stands for all nine joints.
            state = zorvanapp::IS_REFERENCED;
        }
        // Sticky over the loop: one joint being referenced is enough for the summary at the end.
        referencing = referencing || state == zorvanapp::IS_REFERENCING;
        joint.set_referencing_state(state);
        joint.set_temperature_board(in.temperatureBoard[j]);
        joint.set_temperature_motor(in.temperatureMotor[j]);
        joint.set_current(static_cast<float>(in.jointCurrents[j]));
        joint.set_target_velocity(in.setpointJointVel[j]);
    }

    EnsureSize(*out.mutable_dins(), static_cast<int>(in.dIns.size()));
    for (std::size_t j = 0; j < in.dIns.size(); ++j) {
        zorvanapp::DIn& input = *out.mutable_dins(static_cast<int>(j));
        input.set_id(static_cast<unsigned>(j));
        input.set_state(Level(in.dIns[j]));
    }
    EnsureSize(*out.mutable_douts(), static_cast<int>(in.dOuts.size()));
    for (std::size_t j = 0; j < in.dOuts.size(); ++j) {
        zorvanapp::DOut& output = *out.mutable_douts(static_cast<int>(j));
        output.set_id(static_cast<unsigned>(j));
        output.set_state(Level(in.dOuts[j]));
        // The state holds one level per output, so it is reported as both the actual and the
        // target level.
        output.set_target_state(Level(in.dOuts[j]));
    }
    EnsureSize(*out.mutable_gsigs(), static_cast<int>(in.gSigs.size()));
    for (std::size_t j = 0; j < in.gSigs.size(); ++j) {
        zorvanapp::GSig& signal = *out.mutable_gsigs(static_cast<int>(j));
        signal.set_id(static_cast<unsigned>(j));
        signal.set_state(Level(in.gSigs[j]));
        signal.set_target_state(Level(in.gSigs[j]));
    }

    out.set_hardware_state_string(in.hardwareStateString);
    out.set_kinematic_state(convert_kinematic_state(in.kinematicState));
    out.set_velocity_override(in.velocityOverride);
    out.set_cartesian_velocity(in.cartesianVelocity);
    out.set_temperature_cpu(in.temperatureCPU);
    out.set_supply_voltage(static_cast<float>(in.supplyVoltage));
    out.set_current_all(static_cast<float>(in.currentAll));
    // A run in progress outranks allReferenced. Without a protocol no joint can report one, so
    // allReferenced alone decides.
    out.set_referencing_state(referencing            ? zorvanapp::IS_REFERENCING
                                  : in.allReferenced ? zorvanapp::IS_REFERENCED
                                                     : zorvanapp::NOT_REFERENCED);
}

} // namespace Zorvan::Utils

namespace Zorvan::Apps {

void convert_to_grpc_type(const InterpreterView& in, zorvanapp::MotionState_InterpolatorState& out)
{
    // Every value other than 2 and 0, such as 1 or a negative one, is reported as not running.
    switch (in.runState) {
    case 2: out.set_runstate(zorvanapp::RUNNING); break;
    case 0: out.set_runstate(zorvanapp::PAUSED); break;
    default: out.set_runstate(zorvanapp::NOT_RUNNING); break;
    }
    // 1 is repeat, 2 is step, and any other value falls back to single.
    out.set_replay_mode(in.replayMode == 1       ? zorvanapp::REPEAT
                            : in.replayMode == 2 ? zorvanapp::STEP
                                                 : zorvanapp::SINGLE);
    out.set_main_program_name(in.mainProgram);
    out.set_current_program_name(in.activeProgram);
    out.set_current_program_idx(in.activeProgramIndex);
    out.set_program_count(in.programCount);
    out.set_current_command_idx(in.commandIndex);
    out.set_command_count(in.commandCount);
}

void convert_to_grpc_type(const AppRobotLink& robot, zorvanapp::MotionState& out)
{
    // The mutable accessors create their sub-message, so all three are present in the reply even
    // when a runner has nothing loaded.
    convert_to_grpc_type(robot.GetInterpreter(AppRobotLink::Runner::Motion), *out.mutable_motion_ipo());
    convert_to_grpc_type(robot.GetInterpreter(AppRobotLink::Runner::Logic), *out.mutable_logic_ipo());
    convert_to_grpc_type(robot.GetInterpreter(AppRobotLink::Runner::MoveTo), *out.mutable_move_to_ipo());
    // Taken once, so that the three fields below come from the same view.
    const PositionInterfaceView position = robot.GetPositionInterface();
    out.mutable_position_interface()->set_is_enabled(position.started);
    out.mutable_position_interface()->set_is_in_use(position.inUse);
    out.mutable_position_interface()->set_port(position.port);
    out.set_request_successful(true);
}

} // namespace Zorvan::Apps
