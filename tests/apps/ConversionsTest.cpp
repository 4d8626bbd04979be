// The conversions between the controller's values and the interface's
// messages, as tables; the robot state of the simulated arm with one
// external axis; a reused message converts without allocating.

#include "apps/AppConversions.h"

#include "AppsTestSupport.h"

#include "hardware/HardwareModule.h"
#include "support/AllocationCounter.h"
#include "support/IdleAppRobotLink.h"

#include <cmath>

namespace ZorvanTest {
namespace {

using Zorvan::Utils::convert_from_grpc_type;
using Zorvan::Utils::convert_to_grpc_type;

// Checks the conversions against fixed tables and against the state that a running simulated arm
// publishes. The first tests need no robot: they feed in codes, matrices, interpreter views and a
// link with fixed answers. The others share a fixture that waits for a published state, change
// fields in their own copy and convert that, so the expected values are known. Referencing is
// different: given a hardware protocol, the conversion reads it from the axis modules, so the test
// sets flags there, and only without a protocol does the state's own flag count.
TEST(AppConversionsTest, KinematicStatesTheInterfaceNamesPassOthersBecomeGeneral)
{
    // -1 is the general error. 52 lies next to 51 and 100 next to 99, yet only 51 and 99 pass, so
    // the rule is a set of known codes and not a range.
    const std::vector<std::pair<int, int>> table = {{0, 0},   {51, 51},  {99, 99}, {13, 13}, {61, 61},
                                                    {52, -1}, {150, -1}, {-5, -1}, {19, -1}, {100, -1}};
    for (const auto& [code, expected] : table)
        EXPECT_EQ(Zorvan::Utils::convert_kinematic_state(code), expected) << code;
}

TEST(AppConversionsTest, MatrixFromMessageTakesSixteenValuesOverTheIdentity)
{
    // Four values more than a matrix holds: 17 to 20 must be ignored.
    zorvanapp::Matrix44 twenty;
    for (int i = 0; i < 20; ++i)
        twenty.add_data(i + 1);
    DataTypes::Matrix44 matrix;
    convert_from_grpc_type(twenty, matrix);
    // The message is row-major: i = 7 is row 1, column 3, and holds 8.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(matrix(i / 4, i % 4), static_cast<float>(i + 1)) << i;

    zorvanapp::Matrix44 three;
    for (const double v : {7.0, 8.0, 9.0})
        three.add_data(v);
    // The matrix still holds 1 to 16 from the conversion above. That the rest then equals the
    // identity proves that the target is reset first, and not just overwritten where values came.
    convert_from_grpc_type(three, matrix);
    const DataTypes::Matrix44 identity;
    EXPECT_EQ(matrix(0, 0), 7.0f);
    EXPECT_EQ(matrix(0, 1), 8.0f);
    EXPECT_EQ(matrix(0, 2), 9.0f);
    for (int i = 3; i < 16; ++i)
        EXPECT_EQ(matrix(i / 4, i % 4), identity(i / 4, i % 4)) << i;

    // And back in row-major order, translation at 3, 7, 11.
    DataTypes::Matrix44 pose;
    // Index 3 of the message is row 0, column 3, and 7 and 11 are the same column in the next two
    // rows; 15 is the corner, which stays 1.
    pose.SetTranslation(10.0f, 20.0f, 30.0f);
    zorvanapp::Matrix44 message;
    convert_to_grpc_type(pose, message);
    ASSERT_EQ(message.data_size(), 16);
    EXPECT_EQ(message.data(3), 10.0);
    EXPECT_EQ(message.data(7), 20.0);
    EXPECT_EQ(message.data(11), 30.0);
    EXPECT_EQ(message.data(15), 1.0);
}

TEST(AppConversionsTest, InterpreterStatesMapToTheInterfaceNames)
{
    struct Row {
        int runState, replayMode;
        zorvanapp::RunState run;
        zorvanapp::ReplayMode replay;
    };
    // Run state 2 is running, 0 paused and 1 not running. The last row holds values outside the
    // known ones: 7 must become NOT_RUNNING and 3 must fall back to SINGLE.
    const std::vector<Row> table = {{2, 0, zorvanapp::RUNNING, zorvanapp::SINGLE},
                                    {0, 1, zorvanapp::PAUSED, zorvanapp::REPEAT},
                                    {1, 2, zorvanapp::NOT_RUNNING, zorvanapp::STEP},
                                    {7, 3, zorvanapp::NOT_RUNNING, zorvanapp::SINGLE}};
    for (const Row& row : table) {
        Zorvan::Apps::InterpreterView view;
        view.runState = row.runState;
        view.replayMode = row.replayMode;
        // Names, indices and counts all differ from one another, so two fields swapped in the
        // conversion would show.
        view.mainProgram = "main.xml";
        view.activeProgram = "sub.xml";
        view.activeProgramIndex = 1;
        view.programCount = 2;
        view.commandIndex = 4;
        view.commandCount = 9;
        zorvanapp::MotionState_InterpolatorState state;
        Zorvan::Apps::convert_to_grpc_type(view, state);
        EXPECT_EQ(state.runstate(), row.run) << row.runState;
        EXPECT_EQ(state.replay_mode(), row.replay) << row.replayMode;
        EXPECT_EQ(state.main_program_name(), "main.xml");
        EXPECT_EQ(state.current_program_name(), "sub.xml");
        EXPECT_EQ(state.current_program_idx(), 1);
        EXPECT_EQ(state.program_count(), 2u);
        EXPECT_EQ(state.current_command_idx(), 4);
        EXPECT_EQ(state.command_count(), 9u);
    }
}

// A link that reports fixed runner states and a position interface.
class FixedLink : public IdleAppRobotLink {
public:
    Zorvan::Apps::InterpreterView GetInterpreter(Runner runner) const override
    {
        Zorvan::Apps::InterpreterView view;
        // Each of the three runners reports another state, so a mix-up between them is seen in the
        // message.
        view.runState = runner == Runner::Motion ? 2 : runner == Runner::Logic ? 0 : 1;
        return view;
    }
    // In order: enabled, not in use, port.
    Zorvan::Apps::PositionInterfaceView GetPositionInterface() const override { return {true, false, 3940}; }
};

TEST(AppConversionsTest, MotionStateTakesTheThreeRunnersAndThePositionInterface)
{
    zorvanapp::MotionState state;
    Zorvan::Apps::convert_to_grpc_type(FixedLink(), state);
    EXPECT_EQ(state.motion_ipo().runstate(), zorvanapp::RUNNING);
    EXPECT_EQ(state.logic_ipo().runstate(), zorvanapp::PAUSED);
    EXPECT_EQ(state.move_to_ipo().runstate(), zorvanapp::NOT_RUNNING);
    EXPECT_TRUE(state.position_interface().is_enabled());
    EXPECT_FALSE(state.position_interface().is_in_use());
    EXPECT_EQ(state.position_interface().port(), 3940u);
    // The field is optional in the message, so it must be set and not merely read as true.
    ASSERT_TRUE(state.has_request_successful());
    EXPECT_TRUE(state.request_successful());
    // FixedLink names no source; JOG is what comes out without one.
    EXPECT_EQ(state.current_source(), zorvanapp::MotionState::JOG);
}

class RobotStateConversionTest : public AppsRobotTest {
protected:
    // Waits up to two seconds for the robot to publish a new state and returns a copy. Tests may
    // change that copy freely without touching the robot.
    DataTypes::RobotState Published()
    {
        robot->WaitForNewRobotState(std::chrono::seconds(2));
        DataTypes::RobotState state;
        robot->UpdateRobotState(state);
        return state;
    }
};

TEST_F(RobotStateConversionTest, SimulatedArmGivesNineJointsAndTheFullIoLists)
{
    DataTypes::RobotState state = Published();
    // The state holds radians and the message degrees: pi / 2 must arrive as 90, within 1e-4
    // because the heading is a float.
    state.platformPose.heading = static_cast<float>(M_PI / 2);
    // A code the interface has no name for, so the message must carry the general error.
    state.kinematicState = 52;
    state.supplyVoltage = 48;
    // Two flags at once, to show that the whole mask is carried over and not one error picked from
    // it; together they are the 0x101 expected below.
    state.jointErrorCodes[2] =
        Zorvan::Hardware::JointErrorCode::OverTemperature | Zorvan::Hardware::JointErrorCode::BusDead;
    state.dOuts[5] = true;
    state.gSigs[99] = true;
    zorvanapp::RobotState message;
    convert_to_grpc_type(state, message, robot->GetHardwareProtocol());

    // The message has the six arm axes and then three external ones, however many external axes
    // the robot really has.
    const std::vector<std::string> names = {"A1", "A2", "A3", "A4", "A5", "A6", "E1", "E2", "E3"};
    ASSERT_EQ(message.joints_size(), 9);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(message.joints(k).id(), static_cast<unsigned>(k));
        EXPECT_EQ(message.joints(k).name(), names[static_cast<std::size_t>(k)]);
        // Positions are compared exactly: they pass without a change of unit, unlike the heading.
        EXPECT_EQ(message.joints(k).position().position(), state.actualJointPos[static_cast<std::size_t>(k)]);
    }
    // The lists come in full length, not just the signals that are set, and an id equals its
    // zero-based index. The sizes are asserted because the checks below pick entries by index.
    ASSERT_EQ(message.dins_size(), 64);
    ASSERT_EQ(message.douts_size(), 64);
    ASSERT_EQ(message.gsigs_size(), 100);
    for (int j = 0; j < 64; ++j) {
        EXPECT_EQ(message.dins(j).id(), static_cast<unsigned>(j));
        EXPECT_EQ(message.douts(j).id(), static_cast<unsigned>(j));
    }
    EXPECT_EQ(message.gsigs(99).id(), 99u);
    // An output has a state and a target state, and the one flag in dOuts must set both.
    EXPECT_EQ(message.douts(5).state(), zorvanapp::HIGH);
    EXPECT_EQ(message.douts(5).target_state(), zorvanapp::HIGH);
    EXPECT_EQ(message.gsigs(99).target_state(), zorvanapp::HIGH);
    EXPECT_EQ(message.douts(4).state(), zorvanapp::LOW);
    EXPECT_EQ(static_cast<int>(message.joints(2).state()), 0x101);
    EXPECT_TRUE(message.has_platform_pose());
    EXPECT_NEAR(message.platform_pose().heading(), 90.0, 1e-4);
    EXPECT_EQ(message.kinematic_state(), zorvanapp::KINEMATIC_ERROR_ErrGeneral);
    EXPECT_EQ(message.supply_voltage(), 48.0f);
    EXPECT_EQ(message.hardware_state_string(), state.hardwareStateString);
    // One external axis: E2 and E3 have no module.
    EXPECT_EQ(message.joints(7).referencing_state(), zorvanapp::NOT_REFERENCED);
    EXPECT_EQ(message.joints(8).referencing_state(), zorvanapp::NOT_REFERENCED);
}

TEST_F(RobotStateConversionTest, ReferencingComesFromTheAxisModulesOrWithoutProtocolFromTheState)
{
    const auto protocol = robot->GetHardwareProtocol();
    DataTypes::RobotState state = Published();
    zorvanapp::RobotState message;

    // Set on the module and not in the state. A single axis that is referencing is enough for the
    // whole robot to count as referencing.
    protocol->GetRobotAxis(1)->m_Referencing.store(true);
    convert_to_grpc_type(state, message, protocol);
    EXPECT_EQ(message.joints(1).referencing_state(), zorvanapp::IS_REFERENCING);
    EXPECT_EQ(message.referencing_state(), zorvanapp::IS_REFERENCING);
    // Taken back before the next conversion, which must not report it any longer although the
    // message is the same one.
    protocol->GetRobotAxis(1)->m_Referencing.store(false);

    // External axis 0 is joint 6, the first after the six arm axes.
    protocol->GetExternalAxis(0)->m_Referenced.store(true);
    convert_to_grpc_type(state, message, protocol);
    EXPECT_EQ(message.joints(6).referencing_state(), zorvanapp::IS_REFERENCED);
    EXPECT_NE(message.referencing_state(), zorvanapp::IS_REFERENCING);

    state.allReferenced = true;
    // Without a protocol there are no modules to ask: allReferenced decides for all nine joints,
    // also for those without a module, and for the robot as a whole.
    convert_to_grpc_type(state, message, nullptr);
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(message.joints(k).referencing_state(), zorvanapp::IS_REFERENCED) << k;
    EXPECT_EQ(message.referencing_state(), zorvanapp::IS_REFERENCED);
    state.allReferenced = false;
    convert_to_grpc_type(state, message, nullptr);
    EXPECT_EQ(message.joints(0).referencing_state(), zorvanapp::NOT_REFERENCED);
    EXPECT_EQ(message.referencing_state(), zorvanapp::NOT_REFERENCED);
}

// One message per stream: after its first fill the conversion overwrites
// in place.
TEST_F(RobotStateConversionTest, ReusedMessageConvertsWithoutAllocating)
{
    const auto protocol = robot->GetHardwareProtocol();
    DataTypes::RobotState state = Published();
    zorvanapp::RobotState message;
    // This first fill may allocate: it creates the joints, the signal entries and their strings.
    convert_to_grpc_type(state, message, protocol);
    state = Published();
    state.dIns[3] = true;
    // Counting starts here, so the new state has to be fetched before; Published() may allocate.
    AllocationCounter counter;
    convert_to_grpc_type(state, message, protocol);
    EXPECT_EQ(counter.Count(), 0u);
    // Input 3 was set after the first fill, so this shows that the second conversion really wrote
    // into the message.
    EXPECT_EQ(message.dins(3).state(), zorvanapp::HIGH);
}

} // namespace
} // namespace ZorvanTest
