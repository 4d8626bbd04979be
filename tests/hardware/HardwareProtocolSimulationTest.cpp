/*
 * Runs the simulated hardware protocol through its life: reading the joints from a robot file,
 * changing the lists of external, tool, platform and digital IO modules, then the cycle of
 * SetJoints and GetJoints. In the cycle SetJoints carries targets from a RobotState into the axes
 * and GetJoints brings the actual positions back. Nothing moves before Connect. Errors in the
 * robot file end in the process-wide serious-fail state, so tests that cause several have to reset
 * it in between. Most results are checked twice, in the lists and in the log lines, which is why
 * the relay is drained before the step under test.
 */
#include "hardware/simulation/HardwareProtocolSimulation.h"

#include "support/hardware/ProtocolTestModules.h"

#include "config/StateSingleton.h"

#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"
#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <atomic>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

using testing::ElementsAre;
using testing::IsEmpty;
using Zorvan::operationMode;
using Zorvan::StateSingleton;
using Zorvan::Hardware::AxisModule;
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanModule;
using Zorvan::Hardware::DeviceID;
using Zorvan::Hardware::ExternalAxis;
using Zorvan::Hardware::HardwareProtocolSimulation;
using Zorvan::Hardware::JointErrorCode;
using Zorvan::Logging::LogLevel;
using ZorvanTest::DrainRelay;
using ZorvanTest::ExpectThrowText;
using ZorvanTest::External;
using ZorvanTest::TextsOf;
using ZorvanTest::Wheels;

namespace {

// Lets a test hold the module-list lock as another thread would.
class Simulation : public HardwareProtocolSimulation {
public:
    // The 7 comes back as the default digital input count in the first test below.
    Simulation() : HardwareProtocolSimulation(7, 7) {}
    // The mutex is recursive, so it has to be held from another thread: the thread that owns it
    // could lock it again and would notice nothing.
    std::recursive_mutex& Mutex() { return m_Mutex; }
};

// An AxisModule does not carry the identifier itself, so this casts across to CanModule. The cast
// is by reference: an axis without a CAN identifier throws std::bad_cast instead of giving a null
// pointer.
std::string IdOf(const std::shared_ptr<AxisModule>& axis)
{
    return dynamic_cast<const CanModule&>(*axis).m_CanId.ToString();
}

// The base class supplies Reason(), SeriousFail() and ResetState() for the process-wide failure
// state.
class SimulationTest : public ZorvanTest::SeriousFailTest {
protected:
    // A simulation with the three joints of the fixture robot, connected.
    void InitConnected()
    {
        sim.Init("Gantry", "Gantry3", ZorvanTest::TestDataPath("hardware/SimulationRobot.xml").string());
        sim.Connect();
        // Drops the lines of Init and Connect, so that a test can compare the complete list of
        // what it logs itself.
        DrainRelay();
    }

    Simulation sim;
};

} // namespace

// --- Configuration ---

TEST_F(SimulationTest, ReadsTheJointListOfTheRobotFile)
{
    sim.Init("Gantry", "Gantry3", ZorvanTest::TestDataPath("hardware/SimulationRobot.xml").string());
    EXPECT_EQ(sim.m_RobotName, "Gantry");
    EXPECT_EQ(sim.m_RobotType, "Gantry3");
    ASSERT_EQ(sim.GetRobotAxisCount(), 3u);
    for (unsigned j = 0; j < 3; ++j) {
        const auto axis = sim.GetRobotAxis(j);
        // The robot file gives the joints 16, 32 and 48, so both the values and their order are
        // checked.
        EXPECT_EQ(IdOf(axis), CanId(16u * (j + 1)).ToString());
        EXPECT_EQ(axis->m_ErrorCode.load(), JointErrorCode::NoError);
        EXPECT_TRUE(axis->m_Referenced);
        EXPECT_EQ(axis->m_ControlMode.load(), AxisModule::Position);
        EXPECT_TRUE(axis->m_ErrorText == "na");
    }
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Protocol Simulation: 3 joints:", "   Joint 0: CAN ID 0x10", "   Joint 1: CAN ID 0x20",
                            "   Joint 2: CAN ID 0x30"));
    EXPECT_FALSE(SeriousFail());
    // The counts are unsigned, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(sim.GetExternalAxisCount() + sim.GetToolAxisCount() + sim.GetPlatformAxisCount(), 0u);
    EXPECT_EQ(sim.GetDigitalInputCntDefault(), 7);
}

TEST_F(SimulationTest, MissingJointDefinitionStopsReading)
{
    sim.Init("R", "T", ZorvanTest::TestDataPath("hardware/SimulationRobotJointMissing.xml").string());
    // All axes are made from NrOfJoints before the single definitions are read, so the list has
    // its full length although the last definition is missing.
    ASSERT_EQ(sim.GetRobotAxisCount(), 3u);
    EXPECT_EQ(IdOf(sim.GetRobotAxis(0)), "0x10");
    EXPECT_EQ(IdOf(sim.GetRobotAxis(1)), "0x20");
    EXPECT_EQ(IdOf(sim.GetRobotAxis(2)), "0x02"); // provisional identifier
    for (unsigned j = 0; j < 3; ++j)
        EXPECT_EQ(sim.GetRobotAxis(j)->m_ErrorCode.load(), JointErrorCode::NoError);
    EXPECT_EQ(Reason(), "68 Robot ini file not complete");
    EXPECT_TRUE(SeriousFail());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::FATAL), ElementsAre("Simulation: joint definition not found!"));
}

TEST_F(SimulationTest, BrokenJointListsAreSeriousFailures)
{
    struct Row {
        const char* xml;
        const char* fatal;
        const char* reason;
        std::vector<int> codes; // error codes of the robot axes afterwards
    };
    // Each row breaks the file one level deeper than the row before, down to a single joint's ID.
    // The codes show how far reading came: a joint whose ID is missing or out of range has already
    // had its error cleared, while the joints after it keep 0x200, module dead. With the ID
    // missing at Joint1 of three that gives 0, 0, 0x200.
    const Row rows[] = {
        {"<Other/>", "Simulation: line Robot not found in robot ini file!", "63 Robot ini file not complete", {}},
        {"<Robot/>",
         "Simulation: line BusConfiguration not found in robot ini file!",
         "64 Robot ini file not complete",
         {}},
        {"<Robot><BusConfiguration/></Robot>",
         "Simulation: line Joints not found in robot ini file!",
         "66 Robot ini file not complete",
         {}},
        {"<Robot><BusConfiguration><Joints/></BusConfiguration></Robot>",
         "Simulation: attribute NrOfJoints not found in line Joints of robot ini file!",
         "67 Robot ini file not complete",
         {}},
        {"<Robot><BusConfiguration><Joints NrOfJoints='-2'/></BusConfiguration></Robot>",
         "Simulation: attribute NrOfJoints not found in line Joints of robot ini file!",
         "67 Robot ini file not complete",
         {}},
        {"<Robot><BusConfiguration><Joints NrOfJoints='7'/></BusConfiguration></Robot>",
         "Simulation: attribute NrOfJoints 7 in line Joints of robot ini file is out of range (0 to 6)!",
         "67 Robot ini file not complete",
         {}},
        {"<Robot><BusConfiguration><Joints NrOfJoints='3'/><Joint0 ID='1'/><Joint1/><Joint2 ID='3'/>"
         "</BusConfiguration></Robot>",
         "Simulation: joint ID not found!",
         "69 Robot ini file not complete",
         {0, 0, 0x200}},
        {"<Robot><BusConfiguration><Joints NrOfJoints='2'/><Joint0 ID='2045'/><Joint1 ID='3'/>"
         "</BusConfiguration></Robot>",
         "Simulation: joint ID 2045 out of range (0 to 2044)!",
         "69 Robot ini file not complete",
         {0, 0x200}},
    };
    for (const Row& row : rows) {
        // The failure state is process-wide, and without the reset the reason of the row before
        // could still stand.
        ResetState();
        // A new object for each row, so that no axes of an earlier row are counted.
        Simulation fresh;
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(row.xml), tinyxml2::XML_SUCCESS);
        DrainRelay();
        fresh.ReadConfig(document);
        EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::FATAL), ElementsAre(row.fatal)) << row.xml;
        EXPECT_EQ(Reason(), row.reason) << row.xml;
        EXPECT_TRUE(SeriousFail()) << row.xml;
        std::vector<int> codes;
        for (unsigned j = 0; j < fresh.GetRobotAxisCount(); ++j)
            codes.push_back(static_cast<int>(fresh.GetRobotAxis(j)->m_ErrorCode.load()));
        EXPECT_EQ(codes, row.codes) << row.xml;
    }
}

TEST_F(SimulationTest, NoJointsIsNoFailure)
{
    tinyxml2::XMLDocument document;
    // 0 is the lower end of the allowed range and differs from a missing or negative count, both
    // of which are serious failures.
    document.Parse("<Robot><BusConfiguration><Joints NrOfJoints='0'/></BusConfiguration></Robot>");
    sim.ReadConfig(document);
    EXPECT_EQ(sim.GetRobotAxisCount(), 0u);
    EXPECT_FALSE(SeriousFail());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("Protocol Simulation: 0 joints:"));
}

TEST_F(SimulationTest, MissingOrUnreadableRobotFile)
{
    ZorvanTest::TempDir dir;
    const std::string missing = (dir / "none.xml").string();
    sim.Init("R", "T", missing);
    EXPECT_EQ(Reason(), "61 Robot ini file not found");
    EXPECT_TRUE(SeriousFail());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::FATAL), ElementsAre("Simulation: File " + missing + " not available!"));

    // Clears the first failure, so that reason and log below belong to the unreadable file alone.
    ResetState();
    // The elements are never closed: the file exists but cannot be parsed, which has a reason of
    // its own.
    const std::string broken = dir.WriteFile("broken.xml", "<Robot><BusConfiguration>").string();
    sim.Init("R", "T", broken);
    EXPECT_EQ(Reason(), "62 Robot ini file not valid");
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::FATAL),
                ElementsAre("Simulation: could not read ini correctly: " + broken));
}

TEST_F(SimulationTest, LookupsBeyondTheListsAreRefused)
{
    // No robot file has been read, so each list is empty and even index 0 lies beyond it.
    ExpectThrowText<std::out_of_range>([&] { sim.GetRobotAxis(0); }, "tried to access invalid robot axis number");
    ExpectThrowText<std::out_of_range>([&] { sim.GetExternalAxis(0); }, "tried to access invalid external axis number");
    ExpectThrowText<std::out_of_range>([&] { sim.GetToolAxis(0); }, "tried to access invalid tool axis number");
    ExpectThrowText<std::out_of_range>([&] { sim.GetPlatformAxis(0); }, "tried to access invalid platform axis number");
    ExpectThrowText<std::out_of_range>([&] { sim.GetDigitalIOModule(0); },
                                       "tried to access invalid digital IO module number");
    // A negative count is raised to 0.
    sim.SetDigitalInputCntDefault(-3);
    EXPECT_EQ(sim.GetDigitalInputCntDefault(), 0);
}

// --- Module lists ---

TEST_F(SimulationTest, ExternalAxesAppendUpdateReplaceAndStopAtThree)
{
    // Index -1 appends.
    sim.AddExternalJoint(External(64, ExternalAxis::Velocity, 50, 12.5), -1);
    // The index names an axis with this same identifier, so the object stays and only takes over
    // gear scale and type. The maximum velocity of 99 is ignored.
    sim.AddExternalJoint(External(64, ExternalAxis::Position, 99, 20), 0); // same identifier: update
    const auto first = sim.GetExternalAxis(0);
    EXPECT_EQ(first->m_MaxVelocity, 50); // kept
    EXPECT_EQ(first->m_GearScale, 20);
    EXPECT_EQ(first->m_ControlMode.load(), AxisModule::Position);

    sim.AddExternalJoint(External(80, ExternalAxis::Torque), 0); // other identifier: replace
    // The variable still holds the old axis, so the new one cannot have been made at the same
    // address and the comparison means something.
    EXPECT_NE(sim.GetExternalAxis(0), first);
    EXPECT_EQ(sim.GetExternalAxis(0)->m_ControlMode.load(), AxisModule::Torque);
    EXPECT_EQ(sim.GetExternalAxis(0)->m_ErrorCode.load(), JointErrorCode::NoError);

    // An index beyond the end appends just as -1 does: the axis becomes number 1, not 7.
    sim.AddExternalJoint(External(96, ExternalAxis::Position), 7);
    sim.AddExternalJoint(External(112, ExternalAxis::Position), -1);
    sim.AddExternalJoint(External(128, ExternalAxis::Position), -1); // a fourth: refused
    EXPECT_EQ(sim.GetExternalAxisCount(), 3u);

    const auto entries = DrainRelay();
    EXPECT_THAT(TextsOf(entries, LogLevel::INFO),
                ElementsAre("   External Joint 0: CAN ID 0x40 - GearScale 12.500 - Type velocity",
                            "   Updating External Joint 0: CAN ID 0x40 - GearScale 20.000 - Type position",
                            "   Replacing External Joint 0: CAN ID 0x50 - GearScale 100.000 - Type torque",
                            "   External Joint 1: CAN ID 0x60 - GearScale 100.000 - Type position",
                            "   External Joint 2: CAN ID 0x70 - GearScale 100.000 - Type position"));
    EXPECT_THAT(TextsOf(entries, LogLevel::ERROR),
                ElementsAre("Simulation: Cannot add more than 3 external axes, CAN ID 0x80 not added!"));
}

TEST_F(SimulationTest, ModulesThatWouldBreakTheCycleAreRefused)
{
    // The highest identifier accepted is 2044, so this is the first one refused.
    sim.AddExternalJoint(External(2045, ExternalAxis::Position), -1);
    sim.AddExternalJoint(External(-1, ExternalAxis::Position), -1);
    sim.AddExternalJoint(External(64, ExternalAxis::Position, 0, 0), -1);
    sim.AddTool(DeviceID(2046u), 1, 0, -1);
    sim.AddTool(DeviceID(0x20u), 0, 0, -1);
    sim.AddDIOModule(DeviceID(3000u), 8, 8, -1);
    // The gear scale belongs to the platform, so neither wheel is added and there is one message,
    // not two.
    sim.AddPlatform(std::make_shared<Wheels>(std::vector<int>{1, 2}, 0.0f));
    // Covers the lists of all kinds at once: a refused module leaves no entry behind.
    EXPECT_EQ(sim.GetAllAxisCount() + sim.GetDigitalIOModuleCount(), 0u);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("Simulation: External Joint CAN ID 2045 out of range (0 to 2044), axis not added!",
                            "Simulation: External Joint CAN ID -1 out of range (0 to 2044), axis not added!",
                            "Simulation: External Joint CAN ID 0x40 has GearScale 0, axis not added!",
                            "Simulation: Gripper Joint CAN ID 2046 out of range (0 to 2044), axis not added!",
                            "Simulation: Gripper Joint CAN ID 0x20 has GearScale 0, axis not added!",
                            "Simulation: DIO module CAN ID 3000 out of range (0 to 2044), not added!",
                            "Simulation: Platform has GearScale 0, platform axes not added!"));
}

TEST_F(SimulationTest, ToolAxisUpdatesOnlyOnChange)
{
    sim.AddTool(DeviceID(0x20u), 10, 5, 0);
    sim.AddTool(DeviceID(0x20u), 10, 5, 0); // the same: nothing
    // Only the gear zero differs, from 5 to 6. That is enough for an update and its log line,
    // while the repeat before it logged nothing.
    sim.AddTool(DeviceID(0x20u), 10, 6, 0);
    EXPECT_EQ(sim.GetToolAxis(0)->m_GearZero, 6);
    // Another identifier at an index in use replaces the axis, so the count stays at 1. The next
    // two fill the list to three, and 0x24 finds no room.
    sim.AddTool(DeviceID(0x21u), 1, 0, 0);
    sim.AddTool(DeviceID(0x22u), 1, 0, -1);
    sim.AddTool(DeviceID(0x23u), 1, 0, -1);
    sim.AddTool(DeviceID(0x24u), 1, 0, -1);
    EXPECT_EQ(sim.GetToolAxisCount(), 3u);
    const auto entries = DrainRelay();
    EXPECT_THAT(TextsOf(entries, LogLevel::INFO),
                ElementsAre("   Gripper Joint: CAN ID 0x20 - GearScale 10.000 - GearZero 5.000",
                            "   Updating Gripper Joint 0: CAN ID 0x20 - GearScale 10.000 - GearZero 6.000",
                            "   Replacing Gripper Joint 0: CAN ID 0x21 - GearScale 1.000 - GearZero 0.000",
                            "   Gripper Joint: CAN ID 0x22 - GearScale 1.000 - GearZero 0.000",
                            "   Gripper Joint: CAN ID 0x23 - GearScale 1.000 - GearZero 0.000"));
    EXPECT_THAT(TextsOf(entries, LogLevel::ERROR),
                ElementsAre("Simulation: Cannot add more than 3 tool axes, CAN ID 0x24 not added!"));
}

TEST_F(SimulationTest, PlatformAxesOnePerWheel)
{
    // Only the low eight bits of a wheel's identifier are used: 0x132 becomes 0x32.
    sim.AddPlatform(std::make_shared<Wheels>(std::vector<int>{0x31, 0x132}, 2.5f));
    ASSERT_EQ(sim.GetPlatformAxisCount(), 2u);
    EXPECT_EQ(IdOf(sim.GetPlatformAxis(1)), "0x32");
    EXPECT_EQ(sim.GetPlatformAxis(1)->m_GearScale, 2.5);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("   Platform Joint 0: CAN ID 0x31 - GearScale 2.500 - GearZero 0.000",
                            "   Platform Joint 1: CAN ID 0x32 - GearScale 2.500 - GearZero 0.000"));

    // Five wheels are one more than allowed. After the exception the list is empty: the two axes
    // of the first platform are gone as well.
    ExpectThrowText<std::out_of_range>(
        [&] {
            sim.AddPlatform(std::make_shared<Wheels>(std::vector<int>{1, 2, 3, 4, 5}, 1.0f));
        },
        "Can not add more than 4 platform axes");
    EXPECT_EQ(sim.GetPlatformAxisCount(), 0u);
}

TEST_F(SimulationTest, DigitalIOModulesAreNumberedInListOrder)
{
    sim.AddDIOModule(DeviceID(0x100u), 8, 8, -1);
    // A negative number of inputs is taken as 0.
    sim.AddDIOModule(DeviceID(0x110u), -4, 4, -1);
    // Index 9 is beyond the end, so the module is appended as the third.
    sim.AddDIOModule(DeviceID(0x120u), 2, 2, 9);
    EXPECT_EQ(sim.GetDigitalIOModule(1)->m_InputCount, 0);
    // The first index depends only on the place in the list, not on the counts of the modules
    // before it: 20, 30 and 40 for places 0, 1 and 2.
    EXPECT_EQ(sim.GetDigitalIOModule(2)->m_FirstInputIndex, 40);
    EXPECT_EQ(sim.GetDigitalIOModule(2)->m_FirstOutputIndex, 40);

    sim.AddDIOModule(DeviceID(0x110u), 1, 1, 1); // same identifier: counts stay
    EXPECT_EQ(sim.GetDigitalIOModule(1)->m_OutputCount, 4);
    // Another identifier replaces the module together with its counts, but the place stays and
    // with it the first index of 30. The log counts from one and calls it module 2.
    sim.AddDIOModule(DeviceID(0x130u), 3, 5, 1);
    EXPECT_EQ(sim.GetDigitalIOModule(1)->m_OutputCount, 5);
    EXPECT_EQ(sim.GetDigitalIOModule(1)->m_FirstInputIndex, 30);

    // The modules behind it move up and are numbered again: the one that started at 30 now starts
    // at 20.
    sim.RemoveDIOModule(0);
    EXPECT_EQ(sim.GetDigitalIOModule(0)->m_FirstInputIndex, 20);
    EXPECT_EQ(sim.GetDigitalIOModule(1)->m_FirstInputIndex, 30);
    // Differs from RemoveExternalJoint, which ignores an index beyond the end.
    sim.RemoveDIOModule(5); // beyond the end: the last one
    EXPECT_EQ(sim.GetDigitalIOModuleCount(), 1u);

    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Simulation: Adding DIO module with CAN ID 0x100, 8 inputs, 8 outputs",
                            "Simulation: Adding DIO module with CAN ID 0x110, 0 inputs, 4 outputs",
                            "Simulation: Adding DIO module with CAN ID 0x120, 2 inputs, 2 outputs",
                            "Simulation: Replacing DIO module 2, CAN ID old: 0x110 new: 0x130, 3 inputs, 5 outputs",
                            "Simulation: Removing DIO module with ID 0x100",
                            "Simulation: Removing DIO module with ID 0x120"));
}

TEST_F(SimulationTest, RemovingAxes)
{
    sim.AddExternalJoint(External(64, ExternalAxis::Position), -1);
    sim.AddExternalJoint(External(80, ExternalAxis::Position), -1);
    sim.RemoveExternalJoint(5); // beyond the end: nothing
    EXPECT_EQ(sim.GetExternalAxisCount(), 2u);
    // The second axis moves up to index 0, so an index kept from before a removal may name another
    // axis.
    sim.RemoveExternalJoint(0);
    EXPECT_EQ(IdOf(sim.GetExternalAxis(0)), "0x50");
    // -1 needs no index: it takes the one axis that is left, and on the empty list below it does
    // nothing.
    sim.RemoveExternalJoint(-1);
    EXPECT_EQ(sim.GetExternalAxisCount(), 0u);
    sim.RemoveExternalJoint(-1); // empty: nothing

    sim.AddTool(DeviceID(1u), 1, 0, -1);
    sim.AddTool(DeviceID(2u), 1, 0, -1);
    sim.RemoveTool(5);
    EXPECT_EQ(IdOf(sim.GetToolAxis(0)), "0x01");
    sim.RemoveTool(-1);
    EXPECT_EQ(sim.GetToolAxisCount(), 0u);
    // Only the lines of the external axes are required. The others in the relay, among them those
    // for adding, are left open.
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                testing::IsSupersetOf({"Simulation: Removing external axis with ID 0x40",
                                       "Simulation: Removing external axis with ID 0x50"}));
}

// --- Cycle, enabling, referencing ---

TEST_F(SimulationTest, NothingMovesWhileNotConnected)
{
    // The axes exist and are without error here. Only the missing Connect keeps the target of 12
    // from reaching them.
    sim.Init("R", "T", ZorvanTest::TestDataPath("hardware/SimulationRobot.xml").string());
    DataTypes::RobotState state;
    state.targetJointPos[0] = 12;
    sim.SetJoints(state);
    EXPECT_EQ(sim.GetRobotAxis(0)->m_ActualPosition, 0);
    EXPECT_EQ(sim.GetErrorShort(), "NotConnected");
    std::string text, shortText;
    sim.GetError(text, shortText);
    EXPECT_EQ(text, "not connected");
}

TEST_F(SimulationTest, ErrorTextsFollowConnectionAndEnabling)
{
    InitConnected();
    std::string text, shortText;
    sim.GetError(text, shortText);
    EXPECT_EQ(text, "no error");
    EXPECT_EQ(shortText, "NoError");

    // A reset does not bring the motors back on: it leaves every joint with the motor-not-enabled
    // error until EnableMotors(true) clears it.
    sim.ResetError();
    EXPECT_FALSE(sim.IsMotorsEnabled());
    EXPECT_EQ(sim.GetRobotAxis(2)->m_ErrorCode.load(), JointErrorCode::MotorNotEnabled);
    sim.GetError(text, shortText);
    EXPECT_EQ(text, "motor not enabled");
    EXPECT_EQ(shortText, "MNE");

    sim.EnableMotors(true);
    EXPECT_EQ(sim.GetErrorShort(), "NoError");
    sim.EnableMotors(false);
    EXPECT_EQ(sim.GetErrorShort(), "MNE");
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Simulation: resetting errors", "Simulation: enabling motors",
                            "Simulation: disabling motors"));

    Simulation empty;
    // Without any axis there is none that could be disabled, so the answer is true.
    EXPECT_TRUE(empty.IsMotorsEnabled());
}

TEST_F(SimulationTest, ConnectAndDisconnectLogOnlyOnChange)
{
    {
        // The inner block ends the object's life before the log is read: the disconnected line
        // comes from its destruction. The second Connect changes nothing and logs nothing.
        Simulation local;
        local.Connect();
        local.Connect();
        EXPECT_TRUE(local.GetConnectionStatus());
        EXPECT_TRUE(local.GetInterface()->IsConnected());
        EXPECT_EQ(local.GetInterface()->GetMessageDumpSize(), 0u);
    }
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Simulation: connected", "Simulation: disconnected"));
}

TEST_F(SimulationTest, CycleWritesEveryGroupAndReadsItBack)
{
    InitConnected();
    sim.AddExternalJoint(External(64, ExternalAxis::Position), -1);
    sim.AddExternalJoint(External(80, ExternalAxis::Velocity, 50), -1);
    sim.AddExternalJoint(External(96, ExternalAxis::Torque), -1);
    sim.AddTool(DeviceID(0x20u), 1, 0, -1);
    sim.AddPlatform(std::make_shared<Wheels>(std::vector<int>{1, 2}, 1.0f));

    const auto velocityAxis = sim.GetExternalAxis(1);
    // These values are set by hand so that the checks below can tell an axis left alone from one
    // that was written.
    velocityAxis->m_ActualPosition = 7;
    const auto torqueAxis = sim.GetExternalAxis(2);
    torqueAxis->m_TargetPosition = 3;
    torqueAxis->m_ActualPosition = 4;

    DataTypes::RobotState state;
    // External axes start at index 6 however many joints the robot has. With three joints the
    // entries 3 to 5 are unused, and 10, 11 and 12 go to the position, velocity and torque axis.
    state.targetJointPos = {1, 2, 3, 0, 0, 0, 10, 11, 12};
    state.setpointJointVel[7] = 80;
    state.velocityOverride = 50;
    state.targetToolAxes[0] = 60;
    state.targetPlatformAxes = {5, 6, 0, 0};
    sim.SetJoints(state);
    sim.GetJoints(&state);

    EXPECT_EQ(state.actualJointPos[0], 1);
    EXPECT_EQ(state.actualJointPos[2], 3);
    EXPECT_EQ(state.actualJointPos[6], 10);
    // Clamping comes before the override. The other way round 80 would become 40, pass the limit
    // of 50 and end as 40 instead of 25.
    EXPECT_EQ(velocityAxis->m_TargetVelocity, 25); // 80 clamped to 50, at 50 %
    EXPECT_EQ(state.actualJointPos[7], 7); // a velocity axis keeps its position
    EXPECT_EQ(torqueAxis->m_TargetPosition, 3); // a torque axis keeps everything
    EXPECT_EQ(state.actualJointPos[8], 4);
    EXPECT_EQ(state.actualToolAxes[0], 60);
    EXPECT_EQ(state.actualPlatformAxes[1], 6);

    // The limit holds in both directions: -80 becomes -50 and, at 50 %, -25.
    state.setpointJointVel[7] = -80;
    sim.SetJoints(state);
    EXPECT_EQ(velocityAxis->m_TargetVelocity, -25);

    // Works on the axes directly. No SetJoints is needed, and the next GetJoints already reports
    // 0.
    sim.SetPlatformJointsToZeroPos();
    sim.GetJoints(&state);
    EXPECT_EQ(state.actualPlatformAxes[1], 0);
}

TEST_F(SimulationTest, NotANumberKeepsTheLastTarget)
{
    InitConnected();
    sim.AddExternalJoint(External(80, ExternalAxis::Velocity, 50), -1);
    DataTypes::RobotState state;
    state.velocityOverride = 100;
    state.targetJointPos[0] = 4;
    state.setpointJointVel[6] = 30;
    sim.SetJoints(state);
    EXPECT_EQ(sim.GetExternalAxis(0)->m_TargetVelocity, 30);

    // NaN is handled by the kind of axis. A position axis keeps its last target of 4 and so stands
    // still. A velocity axis must not keep its 30, as it would go on turning, and gets 0.
    state.targetJointPos[0] = std::numeric_limits<float>::quiet_NaN();
    state.setpointJointVel[6] = std::numeric_limits<float>::quiet_NaN();
    sim.SetJoints(state);
    sim.GetJoints(&state);
    EXPECT_EQ(state.actualJointPos[0], 4);
    EXPECT_EQ(sim.GetRobotAxis(0)->m_TargetPosition, 4);
    EXPECT_EQ(sim.GetExternalAxis(0)->m_TargetVelocity, 0); // no motion
}

TEST_F(SimulationTest, HeldSetUpLockSkipsOneCycleButNoLookUp)
{
    InitConnected();
    DataTypes::RobotState state;
    state.targetJointPos[0] = 42;

    std::promise<void> locked;
    std::promise<void> release;
    // Takes the lock in a second thread and keeps it until released, in place of a long change to
    // the module lists.
    std::thread holder([&] {
        std::lock_guard lock(sim.Mutex());
        locked.set_value();
        release.get_future().wait();
    });
    // Makes sure that the lock is really held before the cycle runs.
    locked.get_future().wait();
    // The cycle only tries the lock and skips its work when it is taken. If it waited, the test
    // would hang here, as the release comes later in this same thread.
    sim.SetJoints(state);
    DataTypes::RobotState readBack;
    // A marker: reading back 0 shows that GetJoints filled in the position although the lock was
    // held, rather than leaving the state untouched.
    readBack.actualJointPos[0] = -1;
    sim.GetJoints(&readBack);
    // Look-ups and counts take no lock: they answer while a change holds it.
    EXPECT_EQ(sim.GetRobotAxisCount(), 3u);
    EXPECT_EQ(IdOf(sim.GetRobotAxis(2)), "0x30");
    release.set_value();
    holder.join();

    EXPECT_EQ(sim.GetRobotAxis(0)->m_ActualPosition, 0); // skipped
    EXPECT_EQ(readBack.actualJointPos[0], 0); // read back unmoved
    // With the lock free the same target arrives, so only the one cycle was lost.
    sim.SetJoints(state);
    sim.GetJoints(&readBack);
    EXPECT_EQ(readBack.actualJointPos[0], 42);
}

// A front end polling look-ups and counts without pause while the cycle
// runs: every position axis reads back exactly the target written in the
// same cycle (a look-up that held a lock the cycle tries made it skip).
TEST_F(SimulationTest, LookUpsOfAFrontEndNeverMakeTheCycleReadBackAStaleTarget)
{
    InitConnected();
    sim.AddExternalJoint(External(64, ExternalAxis::Position), -1);
    sim.AddTool(DeviceID(0x20u), 1, 0, -1);
    sim.AddPlatform(std::make_shared<Wheels>(std::vector<int>{1, 2}, 1.0f));
    DrainRelay();

    std::atomic<bool> done{false};
    std::atomic<long> polls{0};
    std::thread frontEnd([&] {
        while (!done) {
            // Read anew in each round and used as the bound for GetModule, which numbers the axes
            // and the IO modules as one list.
            const unsigned modules = sim.GetAllAxisCount() + sim.GetDigitalIOModuleCount();
            for (unsigned n = 0; n < modules; ++n)
                sim.GetModule(n)->m_ErrorCode.load();
            for (unsigned n = 0; n < sim.GetRobotAxisCount(); ++n)
                sim.GetRobotAxis(n)->m_Referenced.load();
            sim.GetExternalAxis(0);
            sim.GetToolAxis(0);
            sim.GetPlatformAxis(1);
            ++polls;
        }
    });
    // The cycles start only after a full round of look-ups, so that the two threads really
    // overlap.
    while (polls == 0)
        std::this_thread::yield();

    DataTypes::RobotState state;
    state.velocityOverride = 100;
    int stale = 0;
    for (int cycle = 0; cycle < 10000; ++cycle) {
        // A new target for each cycle: a skipped one would read back the value of the cycle before
        // and be counted as stale.
        const float target = static_cast<float>(cycle) * 0.01f;
        state.targetJointPos = {target, target + 1, target + 2, 0, 0, 0, -target, 0, 0};
        state.targetToolAxes[0] = target + 3;
        state.targetPlatformAxes = {target + 4, target + 5, 0, 0};
        sim.SetJoints(state);
        sim.GetJoints(&state);
        // The floats are compared exactly on purpose. A position axis passes its target through
        // unchanged, and both sides compute the same expression.
        const bool fresh = state.actualJointPos[0] == target && state.actualJointPos[1] == target + 1 &&
            state.actualJointPos[2] == target + 2 && state.actualJointPos[6] == -target &&
            state.actualToolAxes[0] == target + 3 && state.actualPlatformAxes[0] == target + 4 &&
            state.actualPlatformAxes[1] == target + 5;
        stale += fresh ? 0 : 1;
    }
    // Has to be set before the join, as the front end runs until it sees it.
    done = true;
    frontEnd.join();
    EXPECT_EQ(stale, 0) << "of 10000 cycles";
    EXPECT_GT(polls.load(), 0);
}

TEST_F(SimulationTest, ZeroingReferencesTheAxis)
{
    InitConnected();
    const auto axis = sim.GetRobotAxis(0);
    axis->m_ActualPosition = 123.4;
    // The target differs from 0 to show that zeroing changes only the actual position and leaves
    // the target alone.
    axis->m_TargetPosition = 9;
    axis->m_Referenced = false;
    axis->m_Referencing = true;
    sim.SetToZeroPos(axis);
    EXPECT_EQ(axis->m_ActualPosition, 0);
    EXPECT_EQ(axis->m_TargetPosition, 9);
    EXPECT_TRUE(axis->m_Referenced);
    EXPECT_FALSE(axis->m_Referencing);
    DataTypes::RobotState state;
    // Replaced by the axis position in GetJoints, so the 0 below is not just the state's initial
    // value.
    state.actualJointPos[0] = 5;
    sim.GetJoints(&state);
    EXPECT_EQ(state.actualJointPos[0], 0);

    // Referencing takes the reference where the axis stands.
    sim.GetRobotAxis(1)->m_ActualPosition = 42.5;
    sim.GetRobotAxis(1)->m_Referenced = false;
    sim.ReferenceSingleJoint(sim.GetRobotAxis(1));
    EXPECT_EQ(sim.GetRobotAxis(1)->m_ActualPosition, 42.5);
    EXPECT_TRUE(sim.GetRobotAxis(1)->m_Referenced);
    // The line for the whole robot appears only when its status changes. The flag of the second
    // joint falls and rises again without a check in between that sees it down, so no further line
    // follows.
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Simulation: setting axis with ID 0x10 to 0", "Simulation: robot is referenced now",
                            "Simulation: referencing axis with ID 0x20"));

    sim.GetRobotAxis(2)->m_Referenced = false;
    sim.CheckReferencingStatus();
    // The second check finds the status unchanged and stays silent.
    sim.CheckReferencingStatus();
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("Simulation: robot is NOT referenced"));
}

// The reset before reference-all leaves every axis where it stands: the
// enable after it takes where the drives stand as the commanded arm.
TEST_F(SimulationTest, ReferenceResetReferencesTheSequenceAndResetsErrors)
{
    InitConnected();
    auto& state = StateSingleton::Instance();
    // The sequence belongs to the process-wide state object, so it is saved and put back right
    // after the call, before any check can fail.
    const auto saved = state.m_PLCJointToRef;
    // Only joint 1 is in the sequence. The -1 entries name no joint.
    state.m_PLCJointToRef = {1, -1, -1, -1, -1, -1, -1, -1, -1};
    sim.GetRobotAxis(1)->m_ActualPosition = 50;
    sim.GetRobotAxis(1)->m_Referenced = false;
    sim.ReferenceReset();
    state.m_PLCJointToRef = saved;
    EXPECT_EQ(sim.GetRobotAxis(1)->m_ActualPosition, 50);
    EXPECT_TRUE(sim.GetRobotAxis(1)->m_Referenced);
    // The reset of errors is part of the call, and it leaves the motors disabled.
    EXPECT_FALSE(sim.IsMotorsEnabled());
}

TEST_F(SimulationTest, CycleAllocatesNothing)
{
    InitConnected();
    sim.AddExternalJoint(External(64, ExternalAxis::Velocity, 50), -1);
    sim.AddTool(DeviceID(0x20u), 1, 0, -1);
    // Four wheels are the most a platform may have, so the cycle runs with its platform list full.
    sim.AddPlatform(std::make_shared<Wheels>(std::vector<int>{1, 2, 3, 4}, 1.0f));
    DataTypes::RobotState state;
    state.velocityOverride = 100;
    // One cycle runs before counting, so that memory taken once at the start is not charged to the
    // loop.
    sim.SetJoints(state); // warm up
    sim.GetJoints(&state);

    ZorvanTest::AllocationCounter counter;
    for (int cycle = 0; cycle < 1000; ++cycle) {
        // The target changes each time, and the 999 read at the end shows that the cycles did
        // their work and were not skipped.
        state.targetJointPos[0] = static_cast<float>(cycle);
        sim.SetJoints(state);
        sim.GetJoints(&state);
    }
    EXPECT_EQ(counter.Count(), 0u);
    EXPECT_EQ(state.actualJointPos[0], 999);
}
