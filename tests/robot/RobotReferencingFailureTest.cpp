// A fault of any drive during a referencing ends every referencing run:
// the emulated drives each run their own referencing (towards a switch far
// enough that the runs are under way when the fault comes); a drive faults
// or falls silent, the one that references or another, during single-joint
// runs or a reference-all. No other joint ends referenced, no run goes on,
// the reference-all is cancelled, an ERROR line and the message name the
// joint, and the arm comes to rest as the drive storm judges it, the
// set-point monitor judging every cycle after the runs ended. Over emulated
// CANopen drives and QTX modules, on the six- and the four-axis arm.

#include "RobotDriveRig.h"

#include "support/PLCSettingsGuard.h"

#include <gmock/gmock.h>

#include <optional>
#include <string>

namespace ZorvanTest {
namespace {

using Zorvan::Kinematic::AxisType;
using Zorvan::Logging::LogLevel;

// What runs when the fault comes.
enum class Runs {
    OthersThanTheFaulty, // every joint but the faulty one, started one after the other at rest
    ReferenceAll, // a reference-all, each joint after the one before, the faulty one not yet started
    TheFaultyOne, // A2 alone, and it is A2 that fails
};

struct FailureCase {
    const char* name;
    DriveBus bus;
    const char* family;
    Runs runs;
    DriveFault fault;
};

std::string FailureCaseName(const testing::TestParamInfo<FailureCase>& info) { return info.param.name; }
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class RobotReferencingFailureTest : public RobotDriveTest, public testing::WithParamInterface<FailureCase> {
protected:
    void SetUp() override
    {
        RobotDriveTest::SetUp();
        settings.emplace();
    }
    void TearDown() override
    {
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = nullptr;
        RobotDriveTest::TearDown();
        settings.reset();
    }
    // Every drive's own run: its switch `distance` units away (A1 one way,
    // A2 the other, ...), at 0.3 of its joint's velocity and acceleration.
    void PlanRuns(double distance)
    {
        const SetPointLimits limits = Limits();
        const auto ticks = [](double units) { return static_cast<std::int32_t>(std::lround(units * CountsPerUnit)); };
        for (unsigned j = 0; j < joints; ++j) {
            const double side = j % 2 == 0 ? 1.0 : -1.0;
            const double speed = 0.3 * limits.vel[j] * CountsPerUnit;
            const double acceleration = 0.3 * limits.acc[j] * CountsPerUnit;
            if (busKind == DriveBus::CanOpen) {
                const CanOpenNodeEmulator::Node::HomingRun run{speed, acceleration,
                                                               DrivePosition(j) + ticks(side * distance), ticks(2.5)};
                emulator->Update(Node(j), [&](CanOpenNodeEmulator::Node& n) { n.homingRun = run; });
            } else {
                const QtxModuleEmulator::Module::ReferencingRun run{DrivePosition(j) + ticks(side * distance),
                                                                    ticks(2.5), speed, acceleration};
                qtxEmulator->Update(Node(j), [&](auto& m) { m.referencingRun = run; });
            }
        }
    }
    // Drive j runs by itself now (the emulator's own view).
    bool Running(unsigned j) const
    {
        return busKind == DriveBus::CanOpen
            ? emulator->Get(Node(j)).homingPhase != CanOpenNodeEmulator::Node::HomingPhase::None
            : qtxEmulator->Get(Node(j)).referencing;
    }
    bool Referenced(unsigned j) const { return protocol->GetRobotAxis(j)->m_Referenced.load(); }

    std::optional<PLCSettingsGuard> settings;
    std::vector<std::string> messages;
};

TEST_P(RobotReferencingFailureTest, AFaultEndsEveryRunAndSaysWhichJoint)
{
    const FailureCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BuildOn(c.bus, FamilyNamed(c.family)));
    // The blocking operations' waits pass on the one clock, as on a bus.
    onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
    PlanRuns(c.runs == Runs::ReferenceAll ? 1.0 : 20.0);
    DrainRelay();
    // The messages the operator sees (written on the cycle's thread: here).
    Zorvan::StateSingleton::Instance().m_ServerMessageCallback = [this](const std::string& m) {
        messages.push_back(m);
    };

    unsigned faulty = 1;
    switch (c.runs) {
    case Runs::OthersThanTheFaulty:
        faulty = 0;
        for (unsigned j = 1; j < joints; ++j) {
            std::string refusal;
            ASSERT_TRUE(robot->ReferenceJoint(AxisType::Robot, j, &refusal)) << "A" << j + 1 << ": " << refusal;
        }
        break;
    case Runs::TheFaultyOne: {
        std::string refusal;
        ASSERT_TRUE(robot->ReferenceJoint(AxisType::Robot, 1, &refusal)) << refusal;
        break;
    }
    case Runs::ReferenceAll: {
        // Event-driven: each joint once the one before is referenced; the
        // last joint faults while A2 runs.
        faulty = joints - 1;
        Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
        state.m_PLCRefUseEvents = true;
        for (unsigned j = 0; j < 9; ++j) {
            state.m_PLCJointToRef[j] = j < joints ? static_cast<int>(j) : -1;
            state.m_PLCRefJointCondition[j] = j == 0 || j >= joints ? -1 : static_cast<int>(j) - 1;
        }
        std::string refusal;
        ASSERT_TRUE(robot->ReferenceAllJoints(false, &refusal)) << refusal;
        break;
    }
    }
    // The runs under way (A2's at least).
    for (int k = 0; k < 3000 && !Running(1); ++k)
        Step();
    ASSERT_TRUE(Running(1)) << "A2 runs";
    Step(5);
    Inject(c.fault, faulty);
    for (int k = 0; k < 3000 && protocol->IsReferencing(); ++k)
        Step();
    Step(40);

    EXPECT_FALSE(protocol->IsReferencing());
    EXPECT_FALSE(robot->IsReferenceAllRequested());
    for (unsigned j = 1; j < joints; ++j) {
        EXPECT_FALSE(Running(j)) << "A" << j + 1 << " runs on";
        EXPECT_FALSE(Referenced(j)) << "A" << j + 1 << " ended referenced";
    }
    const std::string joint = "A" + std::to_string(faulty + 1);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                testing::Contains(testing::HasSubstr("RobotMaster: Referencing failed at " + joint)));
    EXPECT_THAT(messages, testing::Contains("Referencing failed at " + joint + "!"));

    EndFault(c.fault, faulty);
    ASSERT_TRUE(RunToRest());
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

const FailureCase FailureCases[] = {
    {"QTX_Arm6_A1FaultsWhileTheOthersRun", DriveBus::Qtx, "Arm6", Runs::OthersThanTheFaulty, DriveFault::Fault},
    {"QTX_Arm4_A1FallsSilentWhileTheOthersRun", DriveBus::Qtx, "Arm4", Runs::OthersThanTheFaulty, DriveFault::Silence},
    {"QTX_Arm6_LastFaultsDuringReferenceAll", DriveBus::Qtx, "Arm6", Runs::ReferenceAll, DriveFault::Fault},
    {"QTX_Arm4_LastFaultsDuringReferenceAll", DriveBus::Qtx, "Arm4", Runs::ReferenceAll, DriveFault::Fault},
    {"QTX_Arm6_A2FallsSilentInItsRun", DriveBus::Qtx, "Arm6", Runs::TheFaultyOne, DriveFault::Silence},
    {"CANopen_Arm6_A1FaultsWhileTheOthersRun", DriveBus::CanOpen, "Arm6", Runs::OthersThanTheFaulty, DriveFault::Fault},
    {"CANopen_Arm4_A1FallsSilentWhileTheOthersRun", DriveBus::CanOpen, "Arm4", Runs::OthersThanTheFaulty,
     DriveFault::Silence},
    {"CANopen_Arm6_LastFaultsDuringReferenceAll", DriveBus::CanOpen, "Arm6", Runs::ReferenceAll, DriveFault::Fault},
    {"CANopen_Arm4_LastFaultsDuringReferenceAll", DriveBus::CanOpen, "Arm4", Runs::ReferenceAll, DriveFault::Fault},
    {"CANopen_Arm6_A2FallsSilentInItsRun", DriveBus::CanOpen, "Arm6", Runs::TheFaultyOne, DriveFault::Silence},
};

INSTANTIATE_TEST_SUITE_P(Drives, RobotReferencingFailureTest, testing::ValuesIn(FailureCases), FailureCaseName);

} // namespace
} // namespace ZorvanTest
