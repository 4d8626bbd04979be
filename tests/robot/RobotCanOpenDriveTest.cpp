// The six-axis arm of Arm6.xml on the real CANopen protocol: six emulated
// CSP drives (nodes 5 to 10) on the tests' CAN bus, one fake clock for the
// robot master, the protocol, the bus and the emulated nodes, ticks by
// hand. A drive that leaves NMT operational stops the arm the way a drive
// fault does: the published state names it, the motors count as off,
// jogging stops, the other joints brake to rest within their limits while
// that drive takes nothing, and then hold; the reset and enable of an
// operator bring it back.

#include "RobotCycleTestSupport.h"
#include "RobotMotionSafetyTestSupport.h"

#include "config/StateSingleton.h"
#include "hardware/canopen/HardwareProtocolCANopen.h"
#include "support/RobotMasterTestAccess.h"
#include "support/hardware/CanOpenNodeEmulator.h"
#include "support/hardware/TestCanBus.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

using Zorvan::Hardware::AxisModuleCanOpen;
using Zorvan::Hardware::HardwareProtocolCANopen;
using Zorvan::Hardware::JointErrorCode;
using ZorvanTest::AxisSetPointLimits;
using ZorvanTest::JudgeNotFollowing;
using ZorvanTest::JudgeReceived;

class RobotCanOpenDriveTest : public ArmTest {
protected:
    void TearDown() override
    {
        if (robot)
            robot->SetHardwareProtocol(std::make_shared<RecordingProtocol>());
        canopen.reset();
        emulator.reset();
        ArmTest::TearDown();
    }

    // The arm with the CANopen protocol connected in place of the simulated
    // one (its robot file's joints on nodes 5 to 10, referencing not
    // mandatory).
    void BuildOnCanOpen()
    {
        Build();
        bus = std::make_shared<TestCanBus>();
        bus->SetClock(clock.Function());
        emulator = std::make_unique<CanOpenNodeEmulator>(*bus);
        for (unsigned node = 5; node <= 10; ++node)
            emulator->AddDrive(node);
        canopen = std::make_shared<HardwareProtocolCANopen>(bus, AxisModuleCanOpen::CSP);
        canopen->SetClock(clock.Function());
        canopen->SetWaitFunction([this](std::chrono::nanoseconds pause) {
            clock.Advance(pause);
            emulator->Poll();
        });
        std::string text = ReadWholeFile(RobotFile("Arm6.xml"));
        for (unsigned j = 0; j < 6; ++j) {
            const std::string id = "ID=\"" + std::to_string(16 * (j + 1)) + "\"";
            text.replace(text.find(id), id.size(), "ID=\"" + std::to_string(5 + j) + "\"");
            // Fine counts, so that the judge of the drives' set-points sees
            // hundredths of a degree per cycle.
            text.replace(text.find("GearScale=\"100\""), 16, "GearScale=\"10000\"");
        }
        text.replace(text.find("Protocol=\"Simulation\""), 21, "Protocol=\"CANopen_CSP\" GapMS=\"0\"");
        text.replace(text.rfind("</Robot>"), 8, "<Referencing Mandatory=\"false\"/>\n</Robot>");
        canopen->Init("TestRobot", "Arm6", RobotFile(WriteRobotFile("Arm6CanOpen.xml", text)).string());
        ASSERT_FALSE(SeriousFail()) << Reason();
        if (withIO) {
            canopen->AddDIOModule(Zorvan::Hardware::CanId(20u), 8, 8, -1);
            emulator->AddDigitalIO(20, 1, 1);
        }
        robot->SetHardwareProtocol(canopen);
        canopen->Connect();
        ASSERT_TRUE(canopen->GetConnectionStatus());
        // An enable waits until the drives have stood by their own reports
        // for a few cycles after the connect.
        for (int c = 0; c < 1000 && !Zorvan::RobotMasterTestAccess::DrivesStand(*robot); ++c)
            Tick();
        ASSERT_TRUE(Zorvan::RobotMasterTestAccess::DrivesStand(*robot)) << "the drives never stood";
        for (unsigned node = 5; node <= 10; ++node)
            emulator->Update(node, [](auto& n) { n.recordSetPoints = true; });
    }
    // Every set-point each drive received, against Arm6.xml's joint limits;
    // none but where it stands to a drive that does not follow.
    void ExpectJudged()
    {
        for (unsigned j = 0; j < 6; ++j) {
            const AxisSetPointLimits limits{10000, 0, VelDegPerS[j], AccDegPerS2[j], Cycle};
            const auto received = emulator->Get(5 + j).received;
            EXPECT_THAT(JudgeReceived(received, limits), testing::IsEmpty()) << "A" << j + 1;
            EXPECT_THAT(JudgeNotFollowing(received, limits), testing::IsEmpty()) << "A" << j + 1;
        }
    }
    // Drive j (0..5) moved by `degrees` while it takes no set-point.
    void Push(unsigned j, double degrees)
    {
        emulator->Update(5 + j, [&](auto& n) {
            auto& position = n.dictionary[{0x6064, 0}].value;
            position = static_cast<std::uint32_t>(static_cast<std::int32_t>(position) +
                                                  static_cast<std::int32_t>(degrees * 10000));
        });
    }
    std::array<std::int32_t, 6> Positions() const
    {
        std::array<std::int32_t, 6> counts{};
        for (unsigned j = 0; j < 6; ++j)
            counts[j] = emulator->Position(5 + j);
        return counts;
    }
    // Jogging for count cycles, as the main loop hands the jog values on.
    void Jog(const std::array<float, 9>& values, int count)
    {
        for (int i = 0; i < count; ++i) {
            robot->SetJogValues(values);
            Tick();
        }
    }

    std::shared_ptr<TestCanBus> bus;
    std::unique_ptr<CanOpenNodeEmulator> emulator;
    std::shared_ptr<HardwareProtocolCANopen> canopen;
    bool withIO = false; // an I/O module on node 20 (inputs 20 to 27)
};

TEST_F(RobotCanOpenDriveTest, DriveLeavingTheBusStopsTheArmAlongAControlledStop)
{
    ASSERT_NO_FATAL_FAILURE(BuildOnCanOpen());
    robot->EnableMotors(true);
    Tick(2); // the first SYNC brings the transmit PDOs
    ASSERT_EQ(Published().hardwareStateString, "operation_enabled");
    Jog({50, 50, 0, 0, 0, 0, 0, 0, 0}, 40);
    const auto moving = Positions();
    ASSERT_NE(moving[0], 0) << "A1 follows the jog";
    ASSERT_NE(moving[1], 0) << "A2 follows the jog";

    DrainRelay();
    emulator->ChangeNmtState(6, 0x04); // A2's drive stops
    Jog({50, 50, 0, 0, 0, 0, 0, 0, 0}, 2);
    const auto published = Published();
    EXPECT_EQ(published.hardwareStateString, "NMT_0x06_STOPPED");
    EXPECT_EQ(published.kinematicState, 99) << "the motion gate is closed";
    EXPECT_TRUE(HasError(published.jointErrorCodes[1], JointErrorCode::NotReady));
    EXPECT_FALSE(canopen->IsMotorsEnabled());
    EXPECT_THAT(Lines(Zorvan::Logging::LogLevel::INFO),
                testing::Contains("RobotMaster: Resetting DOuts on error (main loop), error state: NMT_0x06_STOPPED"));
    // A1 brakes to rest within its acceleration (the judge below), not in
    // one cycle; A2 takes nothing; then the arm holds.
    const std::int32_t a2 = Positions()[1];
    Jog({50, 50, 0, 0, 0, 0, 0, 0, 0}, 40);
    EXPECT_NE(Positions()[0], moving[0]) << "A1 came to rest over several cycles";
    EXPECT_EQ(Positions()[1], a2);
    const auto frozen = Positions();
    const auto targets = Published().targetJointPos;
    Jog({50, 50, 0, 0, 0, 0, 0, 0, 0}, 30);
    EXPECT_EQ(Positions(), frozen);
    EXPECT_EQ(Published().targetJointPos, targets);
    ExpectJudged();

    // An operator's reset and enable start the drive again; the arm follows
    // the jog from where it stands.
    robot->ResetEnableMotors();
    Tick(2);
    EXPECT_EQ(emulator->Get(6).nmtState, 0x05);
    ASSERT_EQ(Published().hardwareStateString, "operation_enabled");
    Jog({50, 50, 0, 0, 0, 0, 0, 0, 0}, 20);
    const auto again = Positions();
    EXPECT_NE(again[0], frozen[0]);
    EXPECT_NE(again[1], frozen[1]);
    ExpectJudged();
}

// Switched off while jogging, two drives come to rest elsewhere (they
// coasted, or were pushed); enabled again, the arm starts where it stands:
// no drive steps back to its old target, every set-point within the
// joints' limits.
TEST_F(RobotCanOpenDriveTest, EnabledAgainTheArmStartsWhereItStands)
{
    ASSERT_NO_FATAL_FAILURE(BuildOnCanOpen());
    robot->EnableMotors(true);
    Tick(2);
    Jog({50, -50, 50, 0, 0, 0, 0, 0, 0}, 150);
    robot->EnableMotors(false);
    Jog({0, 0, 0, 0, 0, 0, 0, 0, 0}, 3); // the jog keys let go
    Push(0, 2.5);
    Push(1, -1.5);
    // An enable waits until the drives' reports have stood for a few cycles.
    Jog({0, 0, 0, 0, 0, 0, 0, 0, 0}, 5);
    const auto off = Positions();
    DrainRelay();

    robot->EnableMotors(true);
    EXPECT_EQ(Positions(), off) << "enabled where they stand";
    Tick(2);
    const auto published = Published();
    ASSERT_EQ(published.hardwareStateString, "operation_enabled");
    for (unsigned j = 0; j < 6; ++j) {
        // A set-point is the integer part of its counts: a float joint may
        // come back one count short.
        EXPECT_NEAR(Positions()[j], off[j], 1) << j;
        EXPECT_NEAR(published.targetJointPos[j], off[j] / 10000.0, 1e-4) << j;
    }
    Jog({-50, 50, 50, 0, 0, 0, 0, 0, 0}, 150);
    EXPECT_NE(Positions(), off);
    EXPECT_THAT(Lines(Zorvan::Logging::LogLevel::ERROR), testing::IsEmpty());
    ExpectJudged();
}

// The PLC's one-button start on motors that are only switched off (error
// code 4) enables them; the arm starts where it stands as well.
TEST_F(RobotCanOpenDriveTest, AltStartEnablesFromWhereTheArmStands)
{
    Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
    const bool active = state.m_PLCActive;
    const int altStart = state.m_PLCAltStartNumber;
    state.m_PLCActive = true;
    state.m_PLCAltStartNumber = 20;
    withIO = true;
    ASSERT_NO_FATAL_FAILURE(BuildOnCanOpen());
    robot->EnableMotors(true);
    Tick(3);
    Jog({0, 0, 0, 50, 50, 0, 0, 0, 0}, 150);
    robot->EnableMotors(false);
    Jog({0, 0, 0, 0, 0, 0, 0, 0, 0}, 3);
    Push(3, 4);
    EXPECT_EQ(canopen->GetErrorCode() & ~0x1000, 4);
    const auto off = Positions();
    DrainRelay();
    emulator->SetInputs(20, 1);
    Jog({0, 0, 0, 0, 0, 0, 0, 0, 0}, 3);
    emulator->SetInputs(20, 0);
    Jog({0, 0, 0, 0, 0, 0, 0, 0, 0}, 2);
    EXPECT_THAT(Lines(Zorvan::Logging::LogLevel::INFO), testing::Contains("PLCInterface: AltStart - Enable"));
    for (unsigned j = 0; j < 6; ++j)
        EXPECT_NEAR(Positions()[j], off[j], 1) << j;
    EXPECT_EQ(Published().hardwareStateString, "operation_enabled");
    Jog({0, 0, 0, -50, 50, 0, 0, 0, 0}, 100);
    EXPECT_NE(Positions(), off);
    ExpectJudged();
    state.m_PLCActive = active;
    state.m_PLCAltStartNumber = altStart;
}

} // namespace
} // namespace ZorvanTest
