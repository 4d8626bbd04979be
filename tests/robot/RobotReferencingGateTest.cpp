// A referencing starts only from an arm at rest, judged on what the drives
// report: asked while a jog is held, while a stopped program still comes to
// rest, during the controlled stop after a drive's fault, or while the
// drives still roll after the motors were switched off mid-motion, a single
// joint and reference-all are refused with the reason, a WARN line says so,
// and no drive starts a run (nor is switched on while it turns). Once the
// arm stands the same request starts the joint's run. Over emulated CANopen
// drives and QTX modules, on every kinematic family, judged as the drive
// storm judges.

#include "RobotDriveRig.h"

#include "programs/IPO.h"

#include <gmock/gmock.h>

#include <functional>
#include <string>

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;
using Zorvan::Kinematic::AxisType;
using Zorvan::Logging::LogLevel;

struct GateCase {
    DriveBus bus;
    KinematicFamily family;
};

std::vector<GateCase> GateCases()
{
    std::vector<GateCase> cases;
    for (const DriveBus bus : {DriveBus::CanOpen, DriveBus::Qtx})
        for (const KinematicFamily& family : KinematicFamilies())
            cases.push_back({bus, family});
    return cases;
}

std::string GateCaseName(const testing::TestParamInfo<GateCase>& info)
{
    return std::string(BusName(info.param.bus)) + "_" + info.param.family.name;
}

void PrintTo(const GateCase& c, std::ostream* out) { *out << BusName(c.bus) << " " << c.family.name; }

class RobotReferencingGateTest : public RobotDriveTest, public testing::WithParamInterface<GateCase> {
protected:
    // The robot on the bus; A2's drive has a run of its own, a short way
    // towards its switch at 0.3 of its joint's velocity and acceleration.
    void Build()
    {
        ASSERT_NO_FATAL_FAILURE(BuildOn(GetParam().bus, GetParam().family));
        // The blocking operations' waits pass on the one clock, as on a bus.
        onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
        const SetPointLimits limits = Limits();
        const auto ticks = [](double units) { return static_cast<std::int32_t>(std::lround(units * CountsPerUnit)); };
        const double speed = 0.3 * limits.vel[1] * CountsPerUnit;
        const double acceleration = 0.3 * limits.acc[1] * CountsPerUnit;
        const double at = Published().actualJointPos[1];
        const double side = limits.max[1] - at >= at - limits.min[1] ? 1.0 : -1.0;
        if (busKind == DriveBus::CanOpen) {
            const CanOpenNodeEmulator::Node::HomingRun run{speed, acceleration, DrivePosition(1) + ticks(side * 1.0),
                                                           ticks(2.5)};
            emulator->Update(Node(1), [&](CanOpenNodeEmulator::Node& n) { n.homingRun = run; });
        } else {
            const QtxModuleEmulator::Module::ReferencingRun run{DrivePosition(1) + ticks(side * 1.0), ticks(2.5), speed,
                                                                acceleration};
            qtxEmulator->Update(Node(1), [&](auto& m) { m.referencingRun = run; });
        }
        robot->SetMotionMode(MotionType::Joint);
        DrainRelay();
    }
    unsigned RunsOfA2() const
    {
        return busKind == DriveBus::CanOpen ? emulator->Get(Node(1)).homingRuns
                                            : qtxEmulator->Get(Node(1)).referencingRuns;
    }
    // Both requests while the arm moves: refused with a reason, nothing
    // started. singleReason: what the single joint's refusal says.
    void ExpectRefused(const char* situation, const char* singleReason = "the arm moves")
    {
        SCOPED_TRACE(situation);
        std::string single;
        EXPECT_FALSE(robot->ReferenceJoint(AxisType::Robot, 1, &single));
        EXPECT_EQ(single, singleReason);
        std::string all;
        EXPECT_FALSE(robot->ReferenceAllJoints(false, &all));
        EXPECT_FALSE(all.empty());
        EXPECT_FALSE(robot->IsReferenceAllRequested());
        EXPECT_FALSE(protocol->IsReferencing());
        ++refusals;
    }
    // The drives at rest again, enabled where they stand.
    void BackToRest()
    {
        robot->SetJogValues({});
        ASSERT_TRUE(RunToRest());
        if (!Ready()) {
            robot->ResetEnableMotors();
            Step(5);
        }
        ASSERT_TRUE(Ready()) << Published().hardwareStateString;
        ASSERT_TRUE(RunToRest());
    }
    void Jog()
    {
        robot->SetJogValues({40});
        Step(15);
    }

    int refusals = 0;
};

TEST_P(RobotReferencingGateTest, ReferencingIsRefusedWhileTheArmMovesAndStartsFromRest)
{
    ASSERT_NO_FATAL_FAILURE(Build());

    // A jog held, the arm moving.
    Jog();
    ExpectRefused("a held jog");
    ASSERT_NO_FATAL_FAILURE(BackToRest());

    // A jog just pressed: the arm stands yet, but moves from the next cycle.
    robot->SetJogValues({40});
    ExpectRefused("a jog just pressed");
    ASSERT_NO_FATAL_FAILURE(BackToRest());

    // A program stopped: its path still comes to rest.
    Load(robot->GetIPO(), "gate.xml", Linear(20, 0, -10, 100, 20, 1) + Linear(0, 0, 0, 100, 20, 2));
    robot->StartProgram();
    Step(15);
    robot->StopProgram(Zorvan::Programs::IPO::USER);
    ExpectRefused("a stopping program");
    ASSERT_NO_FATAL_FAILURE(BackToRest());

    // Another drive's fault while the arm jogs: the controlled stop brakes.
    const unsigned faulty = joints - 1 != 1 ? joints - 1 : 0;
    Jog();
    Inject(DriveFault::Fault, faulty);
    Step();
    ExpectRefused("a controlled stop");
    ASSERT_NO_FATAL_FAILURE(BackToRest());

    // The motors switched off mid-motion: the drives roll by themselves.
    Jog();
    MotorsOff();
    Tick(3);
    ExpectRefused("the drives roll");
    ASSERT_NO_FATAL_FAILURE(BackToRest());

    EXPECT_EQ(RunsOfA2(), 0u);
    const std::vector<std::string> warnings = TextsOf(DrainRelay(), LogLevel::WARN);
    EXPECT_THAT(warnings,
                testing::Contains(testing::HasSubstr("RobotMaster: referencing a joint refused, the arm moves")));
    EXPECT_THAT(warnings,
                testing::Contains(testing::HasSubstr("RobotMaster: referencing all joints refused, the arm moves")));

    // At rest, the same request starts A2's run, which ends referenced.
    std::string refusal;
    ASSERT_TRUE(robot->ReferenceJoint(AxisType::Robot, 1, &refusal)) << refusal;
    for (int c = 0; c < 3000 && !(protocol->GetRobotAxis(1)->m_Referenced.load() && !protocol->IsReferencing()); ++c)
        Step();
    EXPECT_TRUE(protocol->GetRobotAxis(1)->m_Referenced.load());
    EXPECT_EQ(RunsOfA2(), 1u);
    ASSERT_TRUE(RunToRest());
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Drives, RobotReferencingGateTest, testing::ValuesIn(GateCases()), GateCaseName);

class RobotReferencedLimitsTest : public RobotReferencingGateTest {};

// After A2's referencing (its zero moved by 2.5 units) the software limits
// hold where the drive now counts from: a jog held towards the limit and a
// move-to beyond it leave A2 within its range, at the drive as at the
// set-point.
TEST_P(RobotReferencedLimitsTest, TheSoftwareLimitsHoldAfterAReferencing)
{
    ASSERT_NO_FATAL_FAILURE(Build());
    std::string refusal;
    ASSERT_TRUE(robot->ReferenceJoint(AxisType::Robot, 1, &refusal)) << refusal;
    for (int c = 0; c < 3000 && !(protocol->GetRobotAxis(1)->m_Referenced.load() && !protocol->IsReferencing()); ++c)
        Step();
    ASSERT_TRUE(protocol->GetRobotAxis(1)->m_Referenced.load());
    ASSERT_TRUE(RunToRest());
    const SetPointLimits limits = Limits();
    const double at = Published().actualJointPos[1];
    const bool up = limits.max[1] - at >= at - limits.min[1];
    const double bound = up ? limits.max[1] : limits.min[1];
    const auto within = [&](double joint) { return up ? joint <= bound + 1e-3 : joint >= bound - 1e-3; };

    // A jog held towards the limit for longer than the way there takes.
    std::array<float, 9> jog{};
    jog[1] = up ? 100.0f : -100.0f;
    const int cycles = static_cast<int>(2.0 * (limits.max[1] - limits.min[1]) / limits.vel[1] / 0.004) + 200;
    for (int c = 0; c < cycles; ++c) {
        robot->SetJogValues(jog);
        Step();
        ASSERT_TRUE(within(Published().targetJointPos[1])) << "cycle " << c << ": " << Published().targetJointPos[1];
    }
    robot->SetJogValues({});
    ASSERT_TRUE(RunToRest());
    EXPECT_TRUE(within(DrivePosition(1) / CountsPerUnit)) << DrivePosition(1) / CountsPerUnit;

    // A move-to beyond the limit.
    std::array<float, 9> target = Published().targetJointPos;
    target[1] = static_cast<float>(bound + (up ? 10.0 : -10.0));
    std::string joints;
    for (unsigned j = 0; j < 6; ++j)
        joints += " a" + std::to_string(j + 1) + "=\"" + std::to_string(j < this->joints ? target[j] : 0.0f) + "\"";
    Load(robot->GetMoveToIPO(), "beyond.xml",
         "<Joint Nr=\"1\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"" + joints + "/>\n");
    robot->StartMoveTo(&refusal);
    StepWhileRunning(robot->GetMoveToIPO(), 5000);
    ASSERT_TRUE(RunToRest());
    EXPECT_TRUE(within(Published().targetJointPos[1])) << Published().targetJointPos[1];
    EXPECT_TRUE(within(DrivePosition(1) / CountsPerUnit)) << DrivePosition(1) / CountsPerUnit;
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Drives, RobotReferencedLimitsTest,
                         testing::Values(GateCase{DriveBus::CanOpen, FamilyNamed("Arm6")},
                                         GateCase{DriveBus::Qtx, FamilyNamed("Arm6")},
                                         GateCase{DriveBus::CanOpen, FamilyNamed("Arm4")},
                                         GateCase{DriveBus::Qtx, FamilyNamed("Arm4")}),
                         GateCaseName);

} // namespace
} // namespace ZorvanTest
