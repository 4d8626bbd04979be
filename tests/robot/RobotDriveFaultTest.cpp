// One drive or module that faults, goes to quick stop, restarts, falls
// silent or loses its power stops the arm along a controlled stop: the
// drives that still follow come to rest within their limits (a program
// along its own path, a jog by braking), and only then hold; the drive in
// fault takes no set-point (its own fault reaction stops it), and after a
// reset and an enable it starts from where it stands. Judged on what each
// emulated drive received, on CANopen and on QTX.

#include "RobotDriveRig.h"

#include <gmock/gmock.h>

#include <cstdlib>

namespace ZorvanTest {
namespace {

using Zorvan::Logging::LogLevel;

struct FaultCase {
    DriveBus bus;
    DriveFault fault;
};

std::string CaseName(const testing::TestParamInfo<FaultCase>& info)
{
    std::string name = std::string(BusName(info.param.bus)) + "_" + FaultName(info.param.fault);
    for (char& c : name)
        if (c == ' ' || c == '-')
            c = '_';
    return name;
}

const FaultCase FaultCases[] = {
    {DriveBus::CanOpen, DriveFault::Fault},      {DriveBus::CanOpen, DriveFault::QuickStop},
    {DriveBus::CanOpen, DriveFault::Restart},    {DriveBus::CanOpen, DriveFault::Silence},
    {DriveBus::CanOpen, DriveFault::NmtStopped}, {DriveBus::CanOpen, DriveFault::PowerLoss},
    {DriveBus::Qtx, DriveFault::Fault},          {DriveBus::Qtx, DriveFault::Restart},
    {DriveBus::Qtx, DriveFault::Silence},        {DriveBus::Qtx, DriveFault::PowerLoss},
};

class RobotDriveFaultTest : public RobotDriveTest, public testing::WithParamInterface<FaultCase> {
protected:
    // A program of blended lines around the home TCP, at speed.
    void LoadSquare()
    {
        Load(robot->GetIPO(), "square.xml",
             Linear(60, 0, -30, 150, 20, 1) + Linear(60, 60, -30, 150, 20, 2) + Linear(0, 60, 0, 150, 20, 3) +
                 Linear(0, 0, 0, 150, 20, 4));
    }
};

TEST_P(RobotDriveFaultTest, ADriveFaultingMidProgramStopsTheArmAlongAControlledStop)
{
    const FaultCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BuildOn(c.bus));
    LoadSquare();
    robot->StartProgram();
    Step(150); // well under way, at speed on the second line
    ASSERT_TRUE(robot->GetIPO().IsReplayRunning()) << testing::PrintToString(m_Events.Take());
    // The joint that moves fastest besides A3, which faults.
    const auto [moving, fastest] = FastestDrive(2);
    ASSERT_GT(fastest, 0) << "the arm moves when A3 faults";
    const std::size_t before = Received(moving).size();

    DrainRelay();
    Inject(c.fault, 2);
    ASSERT_TRUE(RunToRest()) << "the arm comes to rest";
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    EXPECT_FALSE(Ready()) << Published().hardwareStateString;
    EXPECT_EQ(Published().kinematicState, 99);
    // The others braked over several cycles (the judge holds them to
    // their accelerations) and got set-points after the fault.
    EXPECT_GT(Received(moving).size(), before + 5) << "A" << moving + 1;
    EXPECT_THAT(Judged(), testing::IsEmpty());
    // At rest the others hold: no set-point moves any more.
    const std::size_t held = Received(moving).size();
    Step(50);
    const std::vector<ReceivedSetPoint> points = Received(moving);
    for (std::size_t i = held; i < points.size(); ++i)
        EXPECT_EQ(points[i].target, points[held - 1].target) << i;

    // The drive answers again; the operator's reset and enable start it
    // where it stands, and the program runs to its end.
    EndFault(c.fault, 2, 3.6);
    Step(5);
    ResetEnableAndRunToTheEnd();
}

INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveFaultTest, testing::ValuesIn(FaultCases), CaseName);

class RobotDriveStopTest : public RobotDriveTest, public testing::WithParamInterface<DriveBus> {
protected:
    void LoadSquare()
    {
        Load(robot->GetIPO(), "square.xml",
             Linear(60, 0, -30, 150, 20, 1) + Linear(60, 60, -30, 150, 20, 2) + Linear(0, 60, 0, 150, 20, 3) +
                 Linear(0, 0, 0, 150, 20, 4));
    }
};

// Switched off mid-program, the drives take no set-point from the disable
// on: none of the controlled stop's ramp, only where they stand.
TEST_P(RobotDriveStopTest, ADisableMidProgramSendsNothingToTheDrivesItSwitchedOff)
{
    ASSERT_NO_FATAL_FAILURE(BuildOn(GetParam()));
    LoadSquare();
    robot->StartProgram();
    Step(150);
    ASSERT_TRUE(robot->GetIPO().IsReplayRunning());
    std::array<std::size_t, 6> before{};
    for (unsigned j = 0; j < 6; ++j)
        before[j] = Received(j).size();
    MotorsOff(); // the drives stop by themselves
    Step(200);
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    for (unsigned j = 0; j < 6; ++j) {
        const std::vector<ReceivedSetPoint> points = Received(j);
        for (std::size_t i = before[j]; i < points.size(); ++i)
            EXPECT_FALSE(points[i].enabled) << "A" << j + 1 << " " << i;
    }
    EXPECT_THAT(Judged(), testing::IsEmpty());
    robot->EnableMotors(true);
    Step(3);
    ASSERT_TRUE(Ready()) << Published().hardwareStateString;
    robot->StartProgram();
    StepWhileRunning(robot->GetIPO());
    EXPECT_TRUE(RunToRest());
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

// With a brake: a drive's fault applies it only once the controlled stop
// has brought the arm to rest, not while the others still brake.
TEST_P(RobotDriveStopTest, TheBrakeIsAppliedOnceTheArmStands)
{
    constexpr int BrakeOutput = 5;
    ASSERT_NO_FATAL_FAILURE(BuildOn(GetParam(), KinematicFamilies().front(), "", [](std::string& text) {
        text.replace(text.find("<Brake Active=\"false\"/>"), 23,
                     "<Brake Active=\"true\" DOutChannel=\"5\" DelayMS=\"0\"/>");
    }));
    Step(5);
    ASSERT_TRUE(Published().dOuts[BrakeOutput]) << "released";
    LoadSquare();
    robot->StartProgram();
    Step(150);
    ASSERT_TRUE(robot->GetIPO().IsReplayRunning());
    Inject(DriveFault::Fault, 2);
    int movingWithBrake = 0;
    int cycles = 0;
    for (; cycles < 1000 && Published().dOuts[BrakeOutput]; ++cycles)
        Step();
    EXPECT_LT(cycles, 1000) << "applied in the end";
    EXPECT_GT(cycles, 5) << "not while the others brake";
    EXPECT_TRUE(robot->IsStanding());
    for (int c = 0; c < 20; ++c) {
        Step();
        movingWithBrake += robot->IsStanding() ? 0 : 1;
        EXPECT_FALSE(Published().dOuts[BrakeOutput]);
    }
    EXPECT_EQ(movingWithBrake, 0);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveStopTest, testing::Values(DriveBus::CanOpen, DriveBus::Qtx),
                         [](const testing::TestParamInfo<DriveBus>& info) { return std::string(BusName(info.param)); });

// A plain reset (no enable) pressed while the arm moves, on every family
// and bus: a program at speed, a joint jog held, or the others braking
// after a drive's fault. The reset holds up the exchange and then takes
// the targets where the drives stand: the drives that follow would stop in
// one cycle. The arm comes to rest within the limits first (a program
// along its controlled stop) and the reset is refused while it moves;
// pressed again at rest, it resets.
enum class ResetWhile { Program, Jog, OthersBrake };

struct ResetCase {
    KinematicFamily family;
    DriveBus bus;
    ResetWhile during;
};

void PrintTo(const ResetCase& c, std::ostream* out)
{
    const char* during[] = {"a program", "a jog", "the others braking"};
    *out << c.family.name << " over " << BusName(c.bus) << ", during " << during[static_cast<int>(c.during)];
}

std::vector<ResetCase> ResetCases()
{
    std::vector<ResetCase> cases;
    for (const KinematicFamily& family : KinematicFamilies())
        for (const DriveBus bus : {DriveBus::CanOpen, DriveBus::Qtx})
            for (const ResetWhile during : {ResetWhile::Program, ResetWhile::Jog, ResetWhile::OthersBrake})
                cases.push_back({family, bus, during});
    return cases;
}

std::string ResetCaseName(const testing::TestParamInfo<ResetCase>& info)
{
    const char* during[] = {"Program", "Jog", "OthersBrake"};
    return std::string(info.param.family.name) + "_" + BusName(info.param.bus) + "_" +
        during[static_cast<int>(info.param.during)];
}

class RobotDriveResetTest : public RobotDriveTest, public testing::WithParamInterface<ResetCase> {};

TEST_P(RobotDriveResetTest, APlainResetWhileTheArmMovesStopsItWithinTheLimits)
{
    const ResetCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BuildOn(c.bus, c.family));
    // The blocking operations' waits pass on the one clock, as on a bus.
    onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
    const std::array<float, 9> jog{60, -60, 60};
    const auto hold = [&](int cycles) {
        for (int k = 0; k < cycles; ++k) {
            robot->SetJogValues(c.during == ResetWhile::Jog ? jog : std::array<float, 9>{});
            Step();
        }
    };
    if (c.during == ResetWhile::Jog) {
        robot->SetMotionMode(Zorvan::MotionType::Joint);
    } else {
        Load(robot->GetIPO(), "square.xml",
             Linear(40, 0, -20, 150, 20, 1) + Linear(40, 40, -20, 150, 20, 2) + Linear(0, 40, 0, 150, 20, 3) +
                 Linear(0, 0, 0, 150, 20, 4));
        robot->StartProgram();
    }
    hold(100);
    ASSERT_FALSE(robot->IsStanding()) << "the arm moves";
    if (c.during == ResetWhile::OthersBrake) {
        Inject(DriveFault::Fault, 1);
        hold(1);
        ASSERT_FALSE(robot->IsStanding()) << "the others brake";
    }

    robot->Reset();
    hold(20);
    robot->SetJogValues({});
    ASSERT_TRUE(RunToRest()) << "the arm comes to rest";
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning()) << "the reset stopped the program";
    EXPECT_THAT(Judged(), testing::IsEmpty());

    // At rest the reset (and an enable) goes through and the arm moves on.
    if (c.during == ResetWhile::OthersBrake)
        EndFault(DriveFault::Fault, 1);
    robot->Reset();
    Step(5);
    robot->EnableMotors(true);
    Step(5);
    EXPECT_TRUE(Ready()) << Published().hardwareStateString;
    robot->SetMotionMode(Zorvan::MotionType::Joint);
    for (int k = 0; k < 60; ++k) {
        robot->SetJogValues(jog);
        Step();
    }
    robot->SetJogValues({});
    EXPECT_TRUE(RunToRest());
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveResetTest, testing::ValuesIn(ResetCases()), ResetCaseName);

// A drive that falls silent while a jog is held and answers again, on
// every family and bus: for a few cycles (within the watchdog) and for long
// (reported dead, the others brake). Whatever the jog does meanwhile and
// after, no set-point steps beyond the limits: not the brake, and not the
// jog that goes on (from rest, not at once at its speed).
struct SilenceCase {
    KinematicFamily family;
    DriveBus bus;
    int cycles; // how long the drive is silent
    Zorvan::MotionType mode; // the jog's
};

void PrintTo(const SilenceCase& c, std::ostream* out)
{
    *out << c.family.name << " over " << BusName(c.bus) << ", silent for " << c.cycles << " cycles, "
         << (c.mode == Zorvan::MotionType::Joint ? "joint" : "Cartesian") << " jog";
}

std::vector<SilenceCase> SilenceCases()
{
    std::vector<SilenceCase> cases;
    for (const KinematicFamily& family : KinematicFamilies())
        for (const DriveBus bus : {DriveBus::CanOpen, DriveBus::Qtx})
            for (const int cycles : {2, 40})
                for (const Zorvan::MotionType mode : {Zorvan::MotionType::Joint, Zorvan::MotionType::CartBase})
                    cases.push_back({family, bus, cycles, mode});
    return cases;
}

std::string SilenceCaseName(const testing::TestParamInfo<SilenceCase>& info)
{
    return std::string(info.param.family.name) + "_" + BusName(info.param.bus) + "_" +
        std::to_string(info.param.cycles) + "Cycles" +
        (info.param.mode == Zorvan::MotionType::Joint ? "_Joint" : "_Cart");
}

class RobotDriveSilenceTest : public RobotDriveTest, public testing::WithParamInterface<SilenceCase> {};

TEST_P(RobotDriveSilenceTest, ADriveSilentWhileAJogIsHeldLeavesEveryStepWithinTheLimits)
{
    const SilenceCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BuildOn(c.bus, c.family));
    robot->SetMotionMode(c.mode);
    // Along x and z in Cartesian jogs: some families move in their x-z
    // plane only.
    const std::array<float, 9> jog =
        c.mode == Zorvan::MotionType::Joint ? std::array<float, 9>{60, -60, 60} : std::array<float, 9>{60, 0, 60};
    int notReady = 0;
    int stood = 0;
    const auto hold = [&](int cycles) {
        for (int k = 0; k < cycles; ++k) {
            robot->SetJogValues(jog);
            Step();
            notReady += Ready() ? 0 : 1;
            stood += robot->IsStanding() ? 1 : 0;
        }
    };
    hold(60);
    ASSERT_FALSE(robot->IsStanding()) << "the arm jogs";
    Inject(DriveFault::Silence, 1);
    hold(c.cycles);
    EndFault(DriveFault::Silence, 1);
    const std::array<float, 9> answered = Published().targetJointPos;
    hold(100);
    // Silent for long, it was reported and the others came to rest; a
    // short silence passes within the watchdog. Answering again (it still
    // heard, it stands where it was sent) it is in order: the held jog
    // goes on without a reset, from rest.
    if (c.cycles > 10) {
        EXPECT_GT(notReady, 0) << "the silence was reported";
        EXPECT_GT(stood, 0) << "the arm came to rest";
    } else {
        EXPECT_EQ(notReady, 0);
    }
    EXPECT_TRUE(Ready()) << Published().hardwareStateString;
    EXPECT_NE(Published().targetJointPos, answered) << "the jog went on";
    robot->SetJogValues({});
    EXPECT_TRUE(RunToRest());
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveSilenceTest, testing::ValuesIn(SilenceCases()), SilenceCaseName);

// Every drive loses its power and comes back where the arm was moved by
// hand meanwhile; reset and enable take the joints where they stand, then
// a Cartesian jog and a joint jog follow, on every family and bus. Where
// the kinematic refuses those joints (the rotary delta's linkage), it kept
// the pose from before the loss: a Cartesian jog from there stepped the
// joints back toward it at once (drive storm seeds 1040 and 1058, DeltaRot
// over QTX, 9.9 and 39.9 times A3's and A1's acceleration). It is refused
// there instead, as the kinematic refuses a joint jog there.
struct MovedByHand {
    const char* family;
    std::array<double, 3> offset; // A1 to A3 from home, while off
    bool refused; // the kinematic refuses the joints there
};

const MovedByHand MovedByHandCases[] = {
    {"DeltaRot", {32.3, -35.4, -22.8}, true},
};

class RobotDriveMovedByHandTest : public RobotDriveTest,
                                  public testing::WithParamInterface<std::tuple<KinematicFamily, DriveBus>> {};

TEST_P(RobotDriveMovedByHandTest, JogsAfterTheArmWasMovedByHandStartWhereItStands)
{
    const KinematicFamily family = std::get<0>(GetParam());
    const DriveBus bus = std::get<1>(GetParam());
    MovedByHand moved{family.name, {3, -3, 3}, false};
    for (const MovedByHand& m : MovedByHandCases)
        if (std::string(m.family) == family.name)
            moved = m;
    ASSERT_NO_FATAL_FAILURE(BuildOn(bus, family));
    onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
    const std::array<float, 9> home = Published().actualJointPos;
    for (unsigned j = 0; j < joints; ++j)
        Inject(DriveFault::PowerLoss, j);
    Step(20);
    for (unsigned j = 0; j < joints; ++j) {
        EndFault(DriveFault::PowerLoss, j);
        SetDrivePosition(j, home[j] + (j < 3 ? moved.offset[j] : 0.0));
    }
    Step(5);
    DrainRelay();
    robot->ResetEnableMotors();
    Step(5);
    ASSERT_TRUE(Ready()) << Published().hardwareStateString;
    bool refused = false;
    for (const RelayedEntry& entry : DrainRelay())
        refused = refused || entry.text.rfind("Error: Could not set joints during Reset", 0) == 0;
    EXPECT_EQ(refused, moved.refused);

    for (const Zorvan::MotionType mode : {Zorvan::MotionType::CartBase, Zorvan::MotionType::Joint}) {
        robot->SetMotionMode(mode);
        const std::array<float, 9> before = Published().targetJointPos;
        // The joint jog back toward home.
        const auto back = [&](std::size_t j) { return moved.offset[j] > 0 ? -50.0f : 50.0f; };
        const std::array<float, 9> jog = mode == Zorvan::MotionType::Joint
            ? std::array<float, 9>{back(0), back(1), back(2)}
            : std::array<float, 9>{50, 0, -50};
        for (int k = 0; k < 40; ++k) {
            robot->SetJogValues(jog);
            Step();
        }
        robot->SetJogValues({});
        EXPECT_TRUE(RunToRest());
        if (!moved.refused) {
            EXPECT_NE(Published().targetJointPos, before) << "the jog moved the arm";
        }
    }
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveMovedByHandTest,
                         testing::Combine(testing::ValuesIn(KinematicFamilies()),
                                          testing::Values(DriveBus::CanOpen, DriveBus::Qtx)),
                         FamilyBusName);

} // namespace
} // namespace ZorvanTest
