// No set-point beyond a joint's position or velocity limit reaches the
// drives: the simulated six-axis arm of Arm6.xml (limits A1 ±120, A2
// -180..100, the others ±180; 45, 45, 45, 60, 60, 60 °/s; 4 ms cycle) runs
// whole programs by hand-driven ticks, the recording protocol keeps every
// set-point handed to it, and the checks look at all of them. A refused
// home position, a NaN override and a joint target beyond the limits each
// leave the arm where it is.

#include "RobotProgramTestSupport.h"

#include "programs/PathGenerator_02Linear.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace ZorvanTest {
namespace {

using ::testing::HasSubstr;
using Zorvan::Logging::LogLevel;

constexpr double CycleSeconds = 0.004;
constexpr std::array<double, 6> MinDeg{-120, -180, -180, -180, -180, -180};
constexpr std::array<double, 6> MaxDeg{120, 100, 180, 180, 180, 180};
constexpr std::array<double, 6> VelDegPerS{45, 45, 45, 60, 60, 60};
constexpr std::array<double, 6> AccDegPerS2{300, 300, 300, 400, 400, 400};

// The first violations among the recorded set-points: not finite, beyond
// a position limit, faster than the velocity limit times share (the
// override and the programmed velocity) from one set-point to the next,
// and, with accShare above 0, a change of velocity from one cycle to the
// next beyond the acceleration limit times accShare.
std::vector<std::string> Violations(const std::vector<std::array<float, 9>>& points, double share = 1.0,
                                    double accShare = 0.0)
{
    std::vector<std::string> found;
    const auto add = [&](std::size_t i, std::size_t j, const std::string& what) {
        if (found.size() < 5) {
            std::ostringstream text;
            text << "set-point " << i << " A" << j + 1 << ": " << what;
            found.push_back(text.str());
        }
    };
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = 0; j < 6; ++j) {
            const double p = points[i][j];
            if (!std::isfinite(p)) {
                add(i, j, "not finite");
                continue;
            }
            if (p < MinDeg[j] - 1e-3 || p > MaxDeg[j] + 1e-3)
                add(i, j, "position " + std::to_string(p));
            if (i == 0)
                continue;
            const double v = std::fabs(p - points[i - 1][j]) / CycleSeconds;
            if (v > VelDegPerS[j] * share * 1.001)
                add(i, j, "velocity " + std::to_string(v));
            if (i < 2 || accShare <= 0.0)
                continue;
            const double a = std::fabs(p - 2.0 * points[i - 1][j] + points[i - 2][j]) / (CycleSeconds * CycleSeconds);
            // Set-points are floats: a few thousandths of a degree of rounding.
            if (a > AccDegPerS2[j] * accShare * 1.02 + 2e-4 / (CycleSeconds * CycleSeconds))
                add(i, j, "acceleration " + std::to_string(a));
        }
    }
    return found;
}

class RobotMotionSafetyTest : public RobotProgramTest {
protected:
    void Record()
    {
        sim->setPoints.clear();
        sim->setPoints.reserve(20000);
        sim->recordSetPoints = true;
    }
    std::vector<std::array<float, 9>> SetPoints() const { return sim->setPoints; }
    static bool AllEqual(const std::vector<std::array<float, 9>>& points, const std::array<float, 9>& value)
    {
        return std::all_of(points.begin(), points.end(), [&](const auto& p) { return p == value; });
    }
};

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

        // Through the API while the arm stands at a valid home: refused, the
        // targets stay at the actual joints.
        robot->SetHomePos(ArmHome);
        Tick();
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
    robot->StartProgram();
    Step(50);
    // What a caller of the interpreter may hand it, whatever the robot
    // master stores: the path time does not move from one call to the next.
    WaitPathIdle(robot->GetIPO());
    DataTypes::RobotState state = Published();
    robot->GetIPO().GetNextPosition(4, std::numeric_limits<float>::quiet_NaN(), &state);
    const std::array<float, 9> first = state.targetJointPos;
    for (int i = 0; i < 5; ++i) {
        robot->GetIPO().GetNextPosition(4, std::numeric_limits<float>::quiet_NaN(), &state);
        EXPECT_EQ(state.targetJointPos, first);
    }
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

// ---- Joint-space blends ------------------------------------------------------------

std::string Joint(const std::array<double, 6>& a, int nr, double velPercent, double accPercent, double smooth)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "<Joint Nr=\"%d\" velPercent=\"%g\" acc=\"%g\" smooth=\"%g\" AbortCondition=\"false\" a1=\"%g\" "
                  "a2=\"%g\" a3=\"%g\" a4=\"%g\" a5=\"%g\" a6=\"%g\"/>\n",
                  nr, velPercent, accPercent, smooth, a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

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

// ---- Limits travel as one value -----------------------------------------------------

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

} // namespace
} // namespace ZorvanTest
