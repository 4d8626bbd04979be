// Referencing over emulated CANopen drives with the real robot master, on
// every kinematic family: each drive homes by itself (towards a switch at
// 0.3 of its joint's velocity and acceleration, its zero moved by 2.5 units
// there, then braking). Reference-all, delay-driven and event-driven, goes
// through every joint; while a drive walks into its homing and homes, every
// other drive takes its set-point each cycle and the homing one none; judged
// as the drive storm judges. A referencing cut by any fault leaves nothing
// set: after a reset and an enable a program starts.

#include "RobotDriveRig.h"

#include "support/PLCSettingsGuard.h"

#include <cctype>
#include <optional>

namespace ZorvanTest {
namespace {

using EmulatedNode = CanOpenNodeEmulator::Node;

class RobotCanOpenReferencingTest : public RobotDriveTest {
protected:
    void SetUp() override
    {
        RobotDriveTest::SetUp();
        settings.emplace();
    }
    void TearDown() override
    {
        RobotDriveTest::TearDown();
        settings.reset();
    }

    // The robot on emulated CANopen drives, each with its homing run: its
    // switch `distance` units from where it stands (A1 one way, A2 the
    // other, ...).
    void BuildHoming(const KinematicFamily& family, double distance = 1.0)
    {
        ASSERT_NO_FATAL_FAILURE(BuildOn(DriveBus::CanOpen, family));
        // The blocking operations' waits pass on the one clock, as on a bus.
        onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
        const SetPointLimits limits = Limits();
        for (unsigned j = 0; j < joints; ++j) {
            const double side = j % 2 == 0 ? 1.0 : -1.0;
            const EmulatedNode::HomingRun run{0.3 * limits.vel[j] * CountsPerUnit, 0.3 * limits.acc[j] * CountsPerUnit,
                                              DrivePosition(j) +
                                                  static_cast<std::int32_t>(
                                                      std::lround(side * distance * CountsPerUnit)),
                                              static_cast<std::int32_t>(std::lround(2.5 * CountsPerUnit))};
            emulator->Update(Node(j), [&](EmulatedNode& n) { n.homingRun = run; });
        }
        DrainRelay();
    }
    bool AllReferenced() const
    {
        Zorvan::Hardware::HardwareProtocol::ReferenceFlags flags{};
        bool all = false;
        protocol->GetReferenceStatus(flags, all);
        return all;
    }
    std::shared_ptr<Zorvan::Hardware::AxisModuleCanOpen> Drive(unsigned j) const
    {
        return canopen->GetModules()->m_RobotAxes.at(j);
    }
    struct Seen {
        std::size_t received = 0;
        bool follows = false;
        bool homing = false;
    };
    std::array<Seen, 6> Look() const
    {
        std::array<Seen, 6> seen{};
        for (unsigned j = 0; j < joints; ++j) {
            emulator->Update(Node(j), [&](EmulatedNode& n) {
                seen[j].received = n.received.size();
                seen[j].homing = n.homingPhase != EmulatedNode::HomingPhase::None;
            });
            seen[j].follows = Drive(j)->FollowsSetPoints();
        }
        return seen;
    }
    // One cycle, with what the drives got in it checked: a drive that
    // followed before and after it got its set-point (no call held the
    // cycle), a drive that homed throughout got none.
    void WatchedTick()
    {
        const std::array<Seen, 6> before = Look();
        Tick();
        const std::array<Seen, 6> after = Look();
        for (unsigned j = 0; j < joints; ++j) {
            if (before[j].follows && after[j].follows && after[j].received == before[j].received)
                ++missed;
            if (before[j].homing && after[j].homing && after[j].received != before[j].received)
                ++sentWhileHoming;
        }
    }
    // Ticks (watched) until all joints are referenced and the sequence
    // ended; false after max.
    bool TickUntilReferenced(int max = 6000)
    {
        for (int c = 0; c < max; ++c) {
            if (AllReferenced() && !robot->IsReferenceAllRequested() && !protocol->IsReferencing())
                return true;
            WatchedTick();
        }
        return false;
    }
    // Joint jog of the first joints, then at rest again, judged.
    void JogAndRest()
    {
        robot->SetMotionMode(Zorvan::MotionType::Joint);
        const std::array<float, 9> jog{40, -40, 40};
        for (int k = 0; k < 60; ++k) {
            robot->SetJogValues(jog);
            Step();
        }
        robot->SetJogValues({});
        EXPECT_TRUE(RunToRest());
    }

    std::optional<PLCSettingsGuard> settings;
    int missed = 0; // cycles a following drive got no set-point
    int sentWhileHoming = 0; // set-points to a drive that homed
};

struct ReferenceAllCase {
    KinematicFamily family;
    bool events;
};

void PrintTo(const ReferenceAllCase& c, std::ostream* out)
{
    *out << c.family.name << (c.events ? ", event-driven" : ", delay-driven");
}

std::vector<ReferenceAllCase> ReferenceAllCases()
{
    std::vector<ReferenceAllCase> cases;
    for (const KinematicFamily& family : KinematicFamilies())
        for (const bool events : {false, true})
            cases.push_back({family, events});
    return cases;
}

class RobotCanOpenReferenceAllTest : public RobotCanOpenReferencingTest,
                                     public testing::WithParamInterface<ReferenceAllCase> {};

// Every joint is referenced, one after the other, each drive once, its zero
// moved; the state reads no fault meanwhile and nothing is left
// referencing. After the reset and enable the arm jogs from where the
// drives stand, within its limits.
TEST_P(RobotCanOpenReferenceAllTest, GoesThroughEveryJoint)
{
    const ReferenceAllCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BuildHoming(c.family));
    Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
    state.m_PLCRefUseEvents = c.events;
    for (unsigned j = 0; j < 9; ++j) {
        state.m_PLCJointToRef[j] = j < joints ? static_cast<int>(j) : -1;
        state.m_PLCRefDelay[j] = j == 0 ? 0 : 1; // seconds before each step
        state.m_PLCRefJointCondition[j] = j == 0 || j >= joints ? -1 : static_cast<int>(j) - 1;
    }
    robot->ReferenceAllJoints(false);
    ASSERT_TRUE(TickUntilReferenced()) << Published().hardwareStateString;
    for (unsigned j = 0; j < joints; ++j) {
        const EmulatedNode n = emulator->Get(Node(j));
        EXPECT_EQ(n.homingRuns, 1u) << "A" << j + 1;
        EXPECT_EQ(n.homingsCut, 0u) << "A" << j + 1;
        // Past its switch, counted from its new zero.
        const double side = j % 2 == 0 ? 1.0 : -1.0;
        EXPECT_GT(side * (DrivePosition(j) - n.homingRun.zeroShift - n.homingRun.switchAt), 0.0) << "A" << j + 1;
    }
    EXPECT_EQ(missed, 0) << "cycles in which a following drive got no set-point";
    EXPECT_EQ(sentWhileHoming, 0);
    EXPECT_THAT(Judged(), testing::IsEmpty());
    const auto errors = TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::ERROR);
    EXPECT_THAT(errors, testing::IsEmpty());

    robot->ResetEnableMotors();
    Step(5);
    ASSERT_TRUE(Ready()) << Published().hardwareStateString;
    JogAndRest();
    EXPECT_THAT(Judged(), testing::IsEmpty());
    EXPECT_EQ(missed, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, RobotCanOpenReferenceAllTest, testing::ValuesIn(ReferenceAllCases()),
                         [](const testing::TestParamInfo<ReferenceAllCase>& info) {
                             return std::string(info.param.family.name) + (info.param.events ? "_Events" : "_Delays");
                         });

struct OffReferencingCase {
    KinematicFamily family;
    int cycles; // from the referencing request to the motors on
};

void PrintTo(const OffReferencingCase& c, std::ostream* out)
{
    *out << c.family.name << ", motors on " << c.cycles << " cycles after the request";
}

std::vector<OffReferencingCase> OffReferencingCases()
{
    std::vector<OffReferencingCase> cases;
    for (const KinematicFamily& family : KinematicFamilies())
        for (const int cycles : {1, 3, 6})
            cases.push_back({family, cycles});
    return cases;
}

class RobotCanOpenReferencingWhileOffTest : public RobotCanOpenReferencingTest,
                                            public testing::WithParamInterface<OffReferencingCase> {};

// A joint referenced while the motors are off after its drive rolled on by
// itself, the motors switched on while its drive is still set up for its
// homing run (the homing mode asked, its cyclic mode still taken): enabled,
// it is sent where it stands, not the set-point it had before the
// switch-off, and then homes.
TEST_P(RobotCanOpenReferencingWhileOffTest, TheEnableSendsTheHomingDriveWhereItStands)
{
    const OffReferencingCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BuildHoming(c.family));
    robot->SetMotionMode(Zorvan::MotionType::Joint);
    const std::array<float, 9> jog{60, -60, 60, -60};
    for (int k = 0; k < 80; ++k) {
        robot->SetJogValues(jog);
        Step();
    }
    robot->SetJogValues({});
    MotorsOff();
    ASSERT_TRUE(RunToRest());
    std::string refusal;
    ASSERT_TRUE(robot->ReferenceJoint(Zorvan::Kinematic::AxisType::Robot, 1, &refusal)) << refusal;
    Tick(c.cycles);
    robot->EnableMotors(true);
    for (int k = 0; k < 2000 && (protocol->IsReferencing() || !Drive(1)->m_Referenced.load()); ++k)
        WatchedTick();
    ASSERT_TRUE(Drive(1)->m_Referenced.load()) << Published().hardwareStateString;
    EXPECT_EQ(emulator->Get(Node(1)).homingRuns, 1u);
    EXPECT_EQ(sentWhileHoming, 0);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Families, RobotCanOpenReferencingWhileOffTest, testing::ValuesIn(OffReferencingCases()),
                         [](const testing::TestParamInfo<OffReferencingCase>& info) {
                             return std::string(info.param.family.name) + "_" + std::to_string(info.param.cycles);
                         });

// What cuts a referencing run: a fault of one of the rig's kinds on the
// homing drive or on another, the motors switched off. (The error reset
// cuts a run too, at the protocol: the robot master refuses a reset while
// the homing drives move.)
enum class Cut { DriveFault, OtherDriveFault, MotorsOff };

struct CutCase {
    KinematicFamily family;
    Cut cut;
    DriveFault fault;
};

void PrintTo(const CutCase& c, std::ostream* out)
{
    static const char* cuts[] = {"on the homing drive", "on another drive", "motors off"};
    *out << c.family.name << ": ";
    if (c.cut == Cut::DriveFault || c.cut == Cut::OtherDriveFault)
        *out << FaultName(c.fault) << " ";
    *out << cuts[static_cast<int>(c.cut)];
}

// Every family, every fault kind on the homing drive and on another, and
// the switch-off, spread over the families.
std::vector<CutCase> CutCases()
{
    const DriveFault faults[] = {DriveFault::Fault,   DriveFault::QuickStop, DriveFault::Restart,
                                 DriveFault::Silence, DriveFault::PowerLoss, DriveFault::NmtStopped};
    std::vector<CutCase> kinds;
    for (const DriveFault fault : faults)
        kinds.push_back({{}, Cut::DriveFault, fault});
    for (const DriveFault fault : faults)
        kinds.push_back({{}, Cut::OtherDriveFault, fault});
    kinds.push_back({{}, Cut::MotorsOff, DriveFault::Fault});
    std::vector<CutCase> cases;
    const std::vector<KinematicFamily>& families = KinematicFamilies();
    const std::size_t count = std::max(families.size(), kinds.size());
    for (std::size_t k = 0; k < count; ++k) {
        CutCase c = kinds[k % kinds.size()];
        c.family = families[k % families.size()];
        cases.push_back(c);
    }
    return cases;
}

class RobotCanOpenReferencingCutTest : public RobotCanOpenReferencingTest,
                                       public testing::WithParamInterface<CutCase> {};

// Two joints home; the cut ends both runs (the drives brake and stand),
// neither joint is referenced nor referencing, and after the operator's
// reset and enable a program starts and runs to its end within the limits.
TEST_P(RobotCanOpenReferencingCutTest, LeavesNothingSet)
{
    const CutCase c = GetParam();
    // Far switches: the runs are under way when the cut comes.
    ASSERT_NO_FATAL_FAILURE(BuildHoming(c.family, 20.0));
    ASSERT_TRUE(robot->ReferenceJoint(Zorvan::Kinematic::AxisType::Robot, 0));
    ASSERT_TRUE(robot->ReferenceJoint(Zorvan::Kinematic::AxisType::Robot, 1));
    const auto running = [&](unsigned j) {
        return emulator->Get(Node(j)).homingPhase == EmulatedNode::HomingPhase::Seeking;
    };
    for (int k = 0; k < 400 && !(running(0) && running(1)); ++k)
        WatchedTick();
    ASSERT_TRUE(running(0) && running(1));
    for (int k = 0; k < 20; ++k)
        WatchedTick();
    const unsigned faulty = c.cut == Cut::OtherDriveFault ? joints - 1 : 1;
    switch (c.cut) {
    case Cut::DriveFault:
    case Cut::OtherDriveFault: Inject(c.fault, faulty); break;
    case Cut::MotorsOff: MotorsOff(); break;
    }
    for (int k = 0; k < 40; ++k)
        WatchedTick();
    EXPECT_FALSE(protocol->IsReferencing());
    for (unsigned j : {0u, 1u}) {
        EXPECT_FALSE(Drive(j)->m_Referenced.load()) << "A" << j + 1;
        const EmulatedNode n = emulator->Get(Node(j));
        EXPECT_EQ(n.homingPhase, EmulatedNode::HomingPhase::None) << "A" << j + 1 << " still homes";
        EXPECT_EQ(n.homingsCut, 1u) << "A" << j + 1;
    }
    EXPECT_EQ(sentWhileHoming, 0);
    if (c.cut == Cut::DriveFault || c.cut == Cut::OtherDriveFault)
        EndFault(c.fault, faulty);
    ASSERT_TRUE(RunToRest());
    EXPECT_THAT(Judged(), testing::IsEmpty());
    DrainRelay();

    Load(robot->GetIPO(), "after.xml", Linear(20, 0, -10, 100, 20, 1) + Linear(0, 0, 0, 100, 20, 2));
    ASSERT_NO_FATAL_FAILURE(ResetEnableAndRunToTheEnd());
    const auto lines = TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::ERROR);
    EXPECT_THAT(lines, testing::Not(testing::Contains(testing::HasSubstr("while referencing"))));
    EXPECT_FALSE(protocol->IsReferencing());
}

std::string CutCaseName(const testing::TestParamInfo<CutCase>& info)
{
    static const char* cuts[] = {"", "Other", "MotorsOff"};
    std::string name = std::string(info.param.family.name) + "_" + cuts[static_cast<int>(info.param.cut)];
    if (info.param.cut == Cut::DriveFault || info.param.cut == Cut::OtherDriveFault)
        for (const char* p = FaultName(info.param.fault); *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)))
                name += *p;
    return name + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Families, RobotCanOpenReferencingCutTest, testing::ValuesIn(CutCases()), CutCaseName);

} // namespace
} // namespace ZorvanTest
