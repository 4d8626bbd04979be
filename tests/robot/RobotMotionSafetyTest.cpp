// No set-point beyond a joint's position, velocity or acceleration limit
// reaches the drives: the simulated six-axis arm of Arm6.xml (limits A1 ±120, A2
// -180..100, the others ±180; 45, 45, 45, 60, 60, 60 °/s; 4 ms cycle) runs
// programs, streams and jogs by hand-driven ticks, the recording protocol
// keeps every set-point handed to it, and the checks look at all of them. A
// refused home position, a NaN override and a joint target beyond the
// limits each leave the arm where it is. Whole programs at the limits are
// in RobotWholeProgramTest.cpp.

#include "RobotMotionSafetyTestSupport.h"

#include "programs/PathGenerator_02Linear.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace ZorvanTest {
namespace {

using ::testing::HasSubstr;
using Zorvan::Logging::LogLevel;

// ---- Home position -------------------------------------------------------------

struct HomeCase {
    const char* name;
    std::array<double, 9> home;
    const char* axis;
};

TEST_F(RobotMotionSafetyTest, HomePositionOutsideTheLimitsOrNotFiniteIsRefusedAndNothingMoves)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const HomeCase cases[] = {
        {"A1 beyond its maximum", {500, -20, 30, 0, 45, 0, 0, 0, 0}, "A1 (500.0 > 120.0)"},
        {"A2 beyond its maximum", {0, 101, 30, 0, 45, 0, 0, 0, 0}, "A2 (101.0 > 100.0)"},
        {"NaN", {0, nan, 30, 0, 45, 0, 0, 0, 0}, "in A2"},
        {"infinite", {0, -20, 30, 0, -inf, 0, 0, 0, 0}, "in A5"},
    };
    for (const HomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // From the project file: before Init, then applied to the arm.
        DrainRelay();
        Build(c.home, "Simulation", "", false);
        const std::vector<std::string> errors = Lines(LogLevel::ERROR);
        ASSERT_FALSE(errors.empty());
        EXPECT_THAT(errors.back(), HasSubstr("RobotMaster: home position refused:"));
        EXPECT_THAT(errors.back(), HasSubstr(c.axis));
        Enable();
        Record();
        Tick(60);
        const std::vector<std::array<float, 9>> points = SetPoints();
        ASSERT_EQ(points.size(), 60u);
        EXPECT_EQ(Violations(points), std::vector<std::string>{});
        EXPECT_TRUE(AllEqual(points, points.front())) << "the arm stays where it is";
        EXPECT_EQ(Published().targetJointPos, Published().actualJointPos);

        // Through the API while the arm stands at a valid home (set while
        // the motors were off, so that no set-point steps there): refused,
        // the targets stay at the actual joints.
        robot->EnableMotors(false);
        robot->SetHomePos(ArmHome);
        Tick();
        Enable();
        const std::array<float, 9> before = Published().targetJointPos;
        DrainRelay();
        robot->SetHomePos(c.home);
        EXPECT_THAT(Lines(LogLevel::ERROR), testing::Contains(HasSubstr(c.axis)));
        Record();
        Tick(30);
        EXPECT_TRUE(AllEqual(SetPoints(), before));
        robot.reset();
    }
}

// ---- Override -------------------------------------------------------------------

TEST_F(RobotMotionSafetyTest, NaNOverrideIsIgnoredAndTheProgramKeepsItsLimits)
{
    BuildArm();
    Load(robot->GetIPO(), "joints.xml",
         "<Joint Nr=\"1\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" a1=\"60\" a2=\"-20\" "
         "a3=\"30\" a4=\"0\" a5=\"45\" a6=\"0\"/>\n"
         "<Joint Nr=\"2\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" a1=\"-60\" "
         "a2=\"-20\" a3=\"30\" a4=\"0\" a5=\"45\" a6=\"0\"/>\n");
    robot->SetOverride(50.0f);
    Record();
    robot->StartProgram();
    Step(200);
    DrainRelay();
    robot->SetOverride(std::numeric_limits<float>::quiet_NaN());
    EXPECT_THAT(Lines(LogLevel::WARN), testing::Contains(HasSubstr("RobotMaster: override nan ignored")));
    EXPECT_EQ(robot->GetOverride(), 50.0f);
    robot->SetOverride(std::numeric_limits<float>::infinity());
    EXPECT_EQ(robot->GetOverride(), 50.0f);
    StepWhileRunning(robot->GetIPO(), 5000);
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    const std::vector<std::array<float, 9>> points = SetPoints();
    EXPECT_EQ(Violations(points, 0.5), std::vector<std::string>{});
    EXPECT_NEAR(points.back()[0], -60.0f, 1e-3f) << "the program reached its end";
}

TEST_F(RobotMotionSafetyTest, InterpreterStandsStillOnANonFiniteOverride)
{
    BuildArm();
    Load(robot->GetIPO(), "joint.xml",
         "<Joint Nr=\"1\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" a1=\"60\" a2=\"-20\" "
         "a3=\"30\" a4=\"0\" a5=\"45\" a6=\"0\"/>\n");
    Record();
    robot->StartProgram();
    Step(50);
    // What a caller of the interpreter may hand it, whatever the robot
    // master stores: the path time does not jump, the path comes to rest
    // within the joints' limits (as for an override of 0) and stands.
    WaitPathIdle(robot->GetIPO());
    DataTypes::RobotState state = Published();
    std::vector<std::array<float, 9>> points = SetPoints();
    points.push_back(state.targetJointPos);
    for (int i = 0; i < 100; ++i) {
        robot->GetIPO().GetNextPosition(4, std::numeric_limits<float>::quiet_NaN(), &state);
        points.push_back(state.targetJointPos);
    }
    EXPECT_EQ(Violations(points, 1.0, 1.0), std::vector<std::string>{});
    EXPECT_EQ(points.back(), points[points.size() - 20]) << "standing";
    EXPECT_LT(points.back()[0], 59.0f) << "on the way, not at the end";
    EXPECT_TRUE(robot->GetIPO().IsReplayRunning());
}

// ---- Joint targets beyond the limits -------------------------------------------

TEST_F(RobotMotionSafetyTest, JointTargetBeyondTheLimitsStopsTheProgramBeforeTheMove)
{
    BuildArm();
    Load(robot->GetIPO(), "beyond.xml",
         "<Joint Nr=\"1\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" a1=\"150\" a2=\"-20\" "
         "a3=\"30\" a4=\"0\" a5=\"45\" a6=\"0\"/>\n");
    DrainRelay();
    Record();
    robot->StartProgram();
    StepWhileRunning(robot->GetIPO(), 500);
    Step(5);
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    EXPECT_THAT(Lines(LogLevel::ERROR), testing::Contains(HasSubstr("Joint limit max reached in A1 (150.0 > 120.0)")));
    const std::vector<std::array<float, 9>> points = SetPoints();
    ASSERT_FALSE(points.empty());
    EXPECT_TRUE(AllEqual(points, m_Home.targetJointPos)) << "nothing moved towards the target";
}

// A line that leads out of the arm's reach is refused while it is planned,
// with EXECERROR naming the command and the reason: the arm does not start
// along it (it used to run at full speed and stop dead, within one cycle,
// where the pose could not be reached).
TEST_F(RobotMotionSafetyTest, ALineOutOfReachIsRefusedBeforeTheArmMovesAlongIt)
{
    BuildArm();
    Load(robot->GetIPO(), "reach.xml",
         "<Joint Nr=\"1\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" a1=\"0\" "
         "a2=\"-20\" a3=\"30\" a4=\"0\" a5=\"45\" a6=\"0\"/>\n" +
             Linear(0, 150, 0, 250, 50, 2) + Linear(0, 150, 900, 250, 0, 3));
    m_Events.Take();
    Record();
    robot->StartProgram();
    StepWhileRunning(robot->GetIPO(), 5000);
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    const std::vector<RobotEvent> errors = Only(Zorvan::EXECERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().command, 1);
    EXPECT_EQ(errors.front().text,
              "PathGen ERROR: command 3 (CommandLinear) leads into a pose the robot refuses: Out of reach");
    const std::vector<std::array<float, 9>> points = SetPoints();
    ASSERT_FALSE(points.empty());
    EXPECT_TRUE(AllEqual(points, m_Home.targetJointPos)) << "nothing moved along the lines";
    EXPECT_EQ(Violations(points, 1.0, 1.0), std::vector<std::string>{});
}

// ---- Joint-space blends ------------------------------------------------------------

TEST_F(RobotMotionSafetyTest, JointBlendsKeepEveryJointWithinItsProgrammedLimits)
{
    struct Case {
        const char* name;
        std::vector<std::array<double, 6>> targets;
        double velPercent;
        double accPercent;
        double smooth;
    };
    const Case cases[] = {
        // A6 turns back inside the second blend, A2 leads one leg and not
        // the other.
        {"joint reversal inside the blend",
         {{40, -20, 30, 0, 45, 0}, {40, -10, 30, 0, 45, 20}, {30, 0, 40, 0, 45, 0}},
         30,
         50,
         50},
        {"one joint still", {{20, -20, 30, 0, 45, 0}, {20, -5, 30, 0, 60, 0}, {0, -5, 30, 10, 60, 0}}, 60, 100, 100},
        {"all joints moving",
         {{10, -10, 40, 10, 55, 10}, {25, 0, 50, 25, 65, 30}, {5, -15, 35, -5, 40, -10}},
         100,
         100,
         100},
        {"short legs", {{2, -19, 31, 1, 46, 1}, {4, -18, 32, 2, 47, 2}, {6, -19, 31, 3, 46, 1}}, 50, 30, 100},
    };
    BuildArm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string program = Joint({0, -20, 30, 0, 45, 0}, 1, c.velPercent, c.accPercent, 0);
        int nr = 2;
        for (const auto& target : c.targets)
            program += Joint(target, nr++, c.velPercent, c.accPercent, c.smooth);
        program += Joint({0, -20, 30, 0, 45, 0}, nr, c.velPercent, c.accPercent, 0);
        Load(robot->GetIPO(), "blends.xml", program);
        Record();
        robot->StartProgram();
        StepWhileRunning(robot->GetIPO(), 20000);
        EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
        const std::vector<std::array<float, 9>> points = SetPoints();
        EXPECT_EQ(Violations(points, c.velPercent / 100.0, c.accPercent / 100.0), std::vector<std::string>{});
        EXPECT_NEAR(points.back()[0], 0.0f, 1e-3f);
        EXPECT_NEAR(points.back()[1], -20.0f, 1e-3f);
    }
}

// ---- Cartesian paths: every joint within its velocity limit ------------------------

TEST_F(RobotMotionSafetyTest, CartesianProgramsKeepEveryJointWithinItsVelocityLimit)
{
    struct Case {
        const char* name;
        float override;
        std::string program;
    };
    BuildArm();
    // A joint move, then lines at the TCP limit, one of them close to the
    // wrist's stretched pose where the wrist joints turn fastest.
    const std::string joint = "<Joint Nr=\"1\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" "
                              "a1=\"0\" a2=\"-20\" a3=\"30\" a4=\"0\" a5=\"45\" a6=\"0\"/>\n";
    const Case cases[] = {
        {"lines at 250 mm/s", 100.0f,
         joint + Linear(0, 150, 0, 250, 50, 2) + Linear(0, 150, -200, 250, 50, 3) + Linear(0, 0, 0, 250, 0, 4)},
        {"the same at 40 % override", 40.0f,
         joint + Linear(0, 150, 0, 250, 50, 2) + Linear(0, 150, -200, 250, 50, 3) + Linear(0, 0, 0, 250, 0, 4)},
        {"towards the stretched wrist", 100.0f, joint + Linear(-260, 0, -60, 250, 0, 2) + Linear(0, 0, 0, 250, 0, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        robot->SetOverride(c.override);
        Load(robot->GetIPO(), "cartesian.xml", c.program);
        Record();
        robot->StartProgram();
        StepWhileRunning(robot->GetIPO(), 20000);
        EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
        EXPECT_EQ(Violations(SetPoints(), c.override / 100.0), std::vector<std::string>{});
    }
}

// ---- Cartesian corners: the path acceleration within the programmed one -------------

// The largest TCP acceleration (mm/s²) over three consecutive positions.
double PeakPathAcceleration(const std::vector<DataTypes::Vector3>& tcp)
{
    double peak = 0.0;
    for (std::size_t i = 2; i < tcp.size(); ++i) {
        const DataTypes::Vector3 second = tcp[i] - tcp[i - 1] * 2.0f + tcp[i - 2];
        peak = std::max(peak, static_cast<double>(second.Length()) / (CycleSeconds * CycleSeconds));
    }
    return peak;
}

TEST_F(RobotMotionSafetyTest, CartesianCornersKeepThePathAccelerationWithinTheProgrammedOne)
{
    struct Case {
        const char* name;
        float override;
        // Corners of a path from the home TCP and back, as offsets (mm).
        std::vector<std::array<float, 3>> corners;
        float smooth;
    };
    // The arm's Cartesian limits: 250 mm/s, 800 mm/s²; every line at 250
    // mm/s with 100 % acceleration.
    const Case cases[] = {
        {"right angles", 100.0f, {{0, 150, 0}, {0, 150, -150}}, 50},
        {"right angles at 50 % override", 50.0f, {{0, 150, 0}, {0, 150, -150}}, 50},
        {"acute corner", 100.0f, {{0, 200, 0}, {0, 50, -60}}, 100},
        {"obtuse corners", 100.0f, {{0, 150, 0}, {0, 280, -80}}, 100},
        {"obtuse corners at 30 % override", 30.0f, {{0, 150, 0}, {0, 280, -80}}, 100},
    };
    BuildArm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string program = "<Joint Nr=\"1\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" "
                              "a1=\"0\" a2=\"-20\" a3=\"30\" a4=\"0\" a5=\"45\" a6=\"0\"/>\n";
        int nr = 2;
        for (const auto& corner : c.corners)
            program += Linear(corner[0], corner[1], corner[2], 250, c.smooth, nr++);
        program += Linear(0, 0, 0, 250, 0, nr);
        robot->SetOverride(c.override);
        Load(robot->GetIPO(), "corners.xml", program);
        Record();
        robot->StartProgram();
        std::vector<DataTypes::Vector3> tcp;
        for (int i = 0; i < 20000 && robot->GetIPO().IsReplayRunning(); ++i) {
            Step();
            tcp.push_back(Tcp());
        }
        EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
        const double share = c.override / 100.0;
        // The programmed acceleration, whatever the override: a lower
        // override plans the path slower, but where a joint's velocity
        // limit times the override holds the TCP back, the path's speed
        // follows that joint. Float positions: a ten-thousandth of a
        // millimetre of rounding.
        const double allowed = 800.0 * 1.02 + 4e-4 / (CycleSeconds * CycleSeconds);
        EXPECT_LE(PeakPathAcceleration(tcp), allowed);
        EXPECT_EQ(Violations(SetPoints(), share, 1.0), std::vector<std::string>{});
        const DataTypes::Vector3 end = tcp.back() - m_Home.tcp.GetTranslation();
        EXPECT_LT(end.Length(), 1e-2f) << "back at the start";
    }
}
// ---- Limits travel as one value -----------------------------------------------------

// ---- Streamed positions ------------------------------------------------------

// A streaming client drives A1 through the robot master's cycle: it starts
// at 40 deg/s from rest, stops dead, starts again and then jumps 30 degrees.
// Every set-point of the whole session keeps the joints' velocity and
// acceleration limits: the arm starts and stops at its acceleration, and
// the jump is refused on arrival ("ERROR VELOCITY A1", kinematic state 51)
// while the arm comes to rest on the last target accepted.
TEST_F(RobotMotionSafetyTest, AStreamThatStartsStopsAndJumpsKeepsEveryJointLimit)
{
    BuildArm();
    Zorvan::Network::PositionInterface::PositionInterface& pi = robot->GetPositionInterface();
    pi.SetClock(clock.Function());
    const unsigned port = FreeLoopbackPort();
    robot->SetPositionInterfacePort(port);
    robot->StartPositionInterface();
    ASSERT_TRUE(WaitUntil([&] { return robot->IsPositionInterfaceStarted(); }));
    StreamClient client(port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitUntil([&] { return pi.IsAvailable(); }));
    robot->UsePositionInterface(true);
    Record();

    // A frame every 8 ms (two cycles): 0.32 degrees per frame is 40 deg/s.
    float a1 = 0.0f;
    int worst = 0;
    const auto frames = [&](int count, float step, const char* answer) {
        for (int k = 0; k < count; ++k) {
            a1 += step;
            ASSERT_EQ(client.SendJoints({a1, -20, 30, 0, 45, 0}), answer) << "frame at A1 " << a1;
            for (int c = 0; c < 2; ++c) {
                Tick();
                worst = std::max(worst, Published().kinematicState);
            }
        }
    };
    frames(10, 0.0f, "OK"); // where the arm stands: the pace is known
    frames(100, 0.32f, "OK"); // 0.8 s at 40 deg/s
    frames(60, 0.0f, "OK"); // stopped dead
    EXPECT_EQ(worst, 0) << "the stream itself was accepted";
    EXPECT_NEAR(Published().targetJointPos[0], a1, 1e-3f) << "at rest on the last target";
    frames(40, 0.32f, "OK");
    frames(1, 30.0f, "ERROR VELOCITY A1"); // the jump, refused on arrival
    frames(60, 0.0f, "ERROR VELOCITY A1"); // the stream stays where it jumped to
    EXPECT_EQ(worst, 51);

    const std::vector<std::array<float, 9>> points = SetPoints();
    ASSERT_GT(points.size(), 500u);
    EXPECT_EQ(Violations(points, 1.0, 1.0), std::vector<std::string>{});
    // The arm came to rest short of the jump's target.
    EXPECT_EQ(points.back(), points[points.size() - 20]);
    EXPECT_LT(points.back()[0], a1 - 25.0f);
    robot->StopPositionInterface();
}

TEST_F(RobotMotionSafetyTest, AChangedJointVelocityLimitReachesEveryConsumer)
{
    BuildArm();
    Zorvan::Hardware::ExternalAxis axis;
    axis.m_Number = 0;
    axis.m_VelMax = 37.5;
    axis.m_Acc = 210;
    axis.m_AccInc = 900;
    axis.m_Min = -1000;
    axis.m_Max = 1000;
    robot->SetExternalAxis(axis);
    const DataTypes::MotionLimits limits = robot->GetMotionLimits();
    ASSERT_EQ(limits.jointVel[6], 37.5);
    EXPECT_EQ(limits.jointVel[0], 45.0) << "the other joints keep the robot file's";
    for (IPO* ipo : {&robot->GetIPO(), &robot->GetLogicIPO(), &robot->GetMoveToIPO()}) {
        EXPECT_EQ(ipo->GetMotionLimits(), limits);
        const auto generator =
            std::dynamic_pointer_cast<Zorvan::Programs::PathGenerator_02Linear>(ipo->GetPathGenerator());
        ASSERT_TRUE(generator);
        EXPECT_EQ(generator->m_Limits, limits);
    }
    Load(robot->GetIPO(), "setvel.xml", "<SetVel Nr=\"1\" Joint=\"0\" Vel=\"40\" Acc=\"10\"/>\n");
    const auto programs = robot->GetIPO().GetPrograms();
    ASSERT_TRUE(programs && !programs->empty() && !programs->front().m_Commands.empty());
    EXPECT_EQ(programs->front().m_Commands.front()->m_Limits, limits);
}

// ---- Jogging -------------------------------------------------------------------

struct JogRampCase {
    const char* name;
    // Replaces the robot file's AccelerationJog line; null keeps it (its
    // fast deceleration, 360 deg/s2, is above A1-A3's 300).
    const char* accelerationJog;
};

class RobotJogSafetyTest : public RobotMotionSafetyTest, public ::testing::WithParamInterface<JogRampCase> {
protected:
    void Jog(const std::array<float, 9>& values, int cycles)
    {
        for (int c = 0; c < cycles; ++c) {
            robot->SetJogValues(values);
            Tick();
            worst = std::max(worst, Published().kinematicState);
        }
    }
    int worst = 0;
};

// Keys pressed, reversed and released in every jog mode, a joint held
// against its software limit and a Cartesian jog driven until the arm can
// go no further: every set-point keeps the joints' velocity and
// acceleration limits, whether the robot file ramps jogging slower than
// the joints, faster, or not at all.
TEST_P(RobotJogSafetyTest, EverySetPointKeepsTheJointLimits)
{
    const char* line = GetParam().accelerationJog;
    BuildArm("", true, [line](std::string& text) {
        if (line == nullptr)
            return;
        const std::size_t begin = text.find("<AccelerationJog");
        ASSERT_NE(begin, std::string::npos);
        text.replace(begin, text.find("/>", begin) + 2 - begin, line);
    });
    Record();

    robot->SetMotionMode(Zorvan::MotionType::Joint);
    Jog({100, 0, 0, 0, 0, 100}, 150);
    Jog({-100, 0, 0, 0, 0, -100}, 150);
    Jog({}, 300);
    Jog({0, 60, -60, 100, 0, 0}, 100);
    Jog({}, 300);
    EXPECT_EQ(worst, 0);
    // A1 held against its limit at 120 degrees stops on it, says so, and
    // leaves it at once when the key is reversed.
    Jog({100}, 1500);
    EXPECT_NEAR(Published().targetJointPos[0], 120.0f, 0.05f);
    EXPECT_EQ(Published().kinematicState, 14);
    Jog({-100}, 50);
    EXPECT_LT(Published().targetJointPos[0], 119.9f);
    EXPECT_EQ(Published().kinematicState, 0);
    Jog({}, 300);

    for (const Zorvan::MotionType mode : {Zorvan::MotionType::CartBase, Zorvan::MotionType::CartTool}) {
        robot->SetMotionMode(mode);
        Jog({100, 0, 0}, 150);
        Jog({0, -100, 100, 0, 0, 0}, 150);
        Jog({0, 0, 0, 100, 0, -100}, 100);
        Jog({-100, 0, 0, 0, -100, 0}, 100);
        Jog({}, 400);
    }
    // Straight up until the arm stretches out: the refused steps brake it.
    robot->SetMotionMode(Zorvan::MotionType::CartBase);
    worst = 0;
    Jog({0, 0, 100}, 2500);
    Jog({}, 400);
    EXPECT_NE(worst, 0) << "the arm reached the end of its reach";

    const std::vector<std::array<float, 9>> points = SetPoints();
    ASSERT_GT(points.size(), 5000u);
    EXPECT_EQ(Violations(points, 1.0, 1.0), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Ramps, RobotJogSafetyTest,
    ::testing::Values(JogRampCase{"SlowerThanTheJoints", nullptr}, JogRampCase{"Missing", ""},
                      JogRampCase{"Off",
                                  "<AccelerationJog Active=\"false\" AccelJogJointDegPerSec2=\"90\" "
                                  "FastDecelJogJointDegPerSec2=\"360\" AccelJogCartMMPerSec2=\"500\" "
                                  "FastDecelJogCartMMPerSec2=\"1500\" AccelJogCartDegPerSec2=\"45\" "
                                  "FastDecelJogCartDegPerSec2=\"180\"/>"},
                      JogRampCase{"FasterThanTheJoints",
                                  "<AccelerationJog Active=\"true\" AccelJogJointDegPerSec2=\"5000\" "
                                  "FastDecelJogJointDegPerSec2=\"9000\" AccelJogCartMMPerSec2=\"20000\" "
                                  "FastDecelJogCartMMPerSec2=\"50000\" AccelJogCartDegPerSec2=\"5000\" "
                                  "FastDecelJogCartDegPerSec2=\"9000\"/>"}),
    [](const ::testing::TestParamInfo<JogRampCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace ZorvanTest
