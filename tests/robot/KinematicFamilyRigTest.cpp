// The rig of KinematicFamilyRig.h proves itself: every robot file of the
// rig loads through the real Init without a warning and with limits the
// judge can use, runs a gentle program of joint moves, lines and a small
// circle to its end within every limit; and the judge catches each kind of
// violation in a hand-made list of set-points, so that it cannot pass
// everything.

#include "KinematicFamilyRig.h"

#include "kinematics/KinematicState.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

using Zorvan::Logging::LogLevel;

class KinematicFamilyRigTest : public KinematicFamilyRig, public testing::WithParamInterface<KinematicFamily> {};

// Joints a little way from home towards the middle of each range: a joint
// move every family can make.
std::array<double, 6> Beside(const std::array<double, 6>& home, const SetPointLimits& limits)
{
    std::array<double, 6> joints = home;
    for (std::size_t j = 0; j < std::min<std::size_t>(limits.joints, 6); ++j) {
        const double step = 0.05 * (limits.max[j] - limits.min[j]);
        joints[j] += home[j] + step <= limits.max[j] ? step : -step;
    }
    return joints;
}

TEST_P(KinematicFamilyRigTest, LoadsCleanlyAndRunsAGentleProgramWithinEveryLimit)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    for (LogLevel level : {LogLevel::WARN, LogLevel::ERROR, LogLevel::FATAL})
        EXPECT_EQ(TextsOf(m_BuildLog, level), std::vector<std::string>{});

    // Limits the judge can hold a set-point to, the home within them.
    const SetPointLimits limits = Limits();
    ASSERT_GE(limits.joints, 2u);
    EXPECT_DOUBLE_EQ(limits.cycleSeconds, 0.004);
    EXPECT_GT(limits.cartVel, 0);
    EXPECT_GT(limits.cartAcc, 0);
    for (std::size_t j = 0; j < limits.joints; ++j) {
        SCOPED_TRACE("A" + std::to_string(j + 1));
        EXPECT_TRUE(std::isfinite(limits.min[j]) && std::isfinite(limits.max[j]));
        EXPECT_LE(limits.min[j], GetParam().home[j]);
        EXPECT_GE(limits.max[j], GetParam().home[j]);
        EXPECT_GT(limits.vel[j], 0);
        EXPECT_GT(limits.acc[j], 0);
    }

    // A joint move away, two lines, a small circle, a line, a joint move
    // back home.
    const float vel = 100; // mm/s
    const ProgramRun run =
        RunProgram("gentle.xml",
                   Joint(Beside(HomeJoints(), limits), 1, 50, 100, 0) + Linear(40, 0, 0, vel, 0, 2) +
                       Linear(40, 40, 0, vel, 50, 3) + Circular({20, 60, 0}, {0, 40, 0}, vel, 50, 4) +
                       Linear(0, 20, 0, vel, 0, 5) + Joint(HomeJoints(), 6, 50, 100, 0));
    ASSERT_TRUE(run.ended) << "no end event within " << run.cycles << " cycles";
    EXPECT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;

    const SetPointVerdict joints = Judge(run.points, limits);
    EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
    const TcpVerdict tcp = JudgeTcp(TcpOf(run.points), limits, vel / limits.cartVel, 1.0, During(run, {1, 2, 3, 4}));
    EXPECT_EQ(tcp.violations, std::vector<std::string>{})
        << "TCP at " << tcp.worstVel << " of its speed, " << tcp.worstAcc << " of its acceleration";

    // It moved, and came back to the home TCP.
    ASSERT_FALSE(run.points.empty());
    const std::vector<TcpPoint> ends = TcpOf({run.points.back()});
    const DataTypes::Vector3 home = HomeTcp();
    EXPECT_NEAR(ends[0][0], home.x, 0.01);
    EXPECT_NEAR(ends[0][1], home.y, 0.01);
    EXPECT_NEAR(ends[0][2], home.z, 0.01);
    EXPECT_GT(tcp.worstVel, 0.9) << "the lines reach their programmed speed";
}

INSTANTIATE_TEST_SUITE_P(Families, KinematicFamilyRigTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

// The limits the rig judges by are the loaded kinematic's: for Arm6.xml
// exactly those the six-axis tests write down, in user units (A3 has a
// joint offset of 90°).
TEST_F(KinematicFamilyRig, ReadsTheLimitsOfTheLoadedKinematic)
{
    BuildFamily(FamilyNamed("Arm6"));
    ASSERT_FALSE(HasFatalFailure());
    const SetPointLimits limits = Limits();
    const SetPointLimits arm = Arm6Limits();
    ASSERT_EQ(limits.joints, 6u);
    for (std::size_t j = 0; j < 6; ++j) {
        SCOPED_TRACE("A" + std::to_string(j + 1));
        EXPECT_DOUBLE_EQ(limits.min[j], arm.min[j]);
        EXPECT_DOUBLE_EQ(limits.max[j], arm.max[j]);
        EXPECT_DOUBLE_EQ(limits.vel[j], arm.vel[j]);
        EXPECT_DOUBLE_EQ(limits.acc[j], arm.acc[j]);
    }
    EXPECT_DOUBLE_EQ(limits.cartVel, 250);
    EXPECT_DOUBLE_EQ(limits.cartAcc, 800);
}

// What the tests of the open motion faults build on: the SCARA's vertical
// line from z 200 down to z 50 needs A1 at -250 mm, below its range; the
// delta refuses a pose by its linkage although every joint is within its
// range.
TEST_F(KinematicFamilyRig, OffersTheRefusalsTheMotionTestsNeed)
{
    BuildFamily(FamilyNamed("ScaraTool"));
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NEAR(HomeTcp().z, 200.0, 1e-3);
    EXPECT_DOUBLE_EQ(Limits().min[0], -200.0);
    robot.reset();

    BuildFamily(FamilyNamed("DeltaRot"));
    ASSERT_FALSE(HasFatalFailure());
    const SetPointLimits limits = Limits();
    const SetPoint leaning{-20, 30, 60};
    for (std::size_t j = 0; j < 3; ++j)
        EXPECT_TRUE(leaning[j] >= limits.min[j] && leaning[j] <= limits.max[j]);
    EXPECT_THROW(robot->CloneKinematic()->SetJoints(leaning, false), Zorvan::Kinematic::LinkageLimitedException);
}

// ---- The judge itself ----------------------------------------------------

// Two joints at 100 units/s and 1000 units/s², ranges -10..10, a 4 ms cycle;
// the TCP at 200 mm/s and 1000 mm/s².
SetPointLimits SmallLimits()
{
    SetPointLimits limits;
    limits.joints = 2;
    for (std::size_t j = 0; j < 2; ++j) {
        limits.min[j] = -10;
        limits.max[j] = 10;
        limits.vel[j] = 100;
        limits.acc[j] = 1000;
    }
    limits.cartVel = 200;
    limits.cartAcc = 1000;
    return limits;
}

// A2 ramping from rest at 900 units/s² for n cycles (within the velocity
// for n up to 28).
std::vector<SetPoint> Ramp(int n)
{
    std::vector<SetPoint> points;
    for (int i = 0; i < n; ++i) {
        const double t = i * 0.004;
        points.push_back({0, static_cast<float>(0.5 * 900 * t * t - 5)});
    }
    return points;
}

TEST(SetPointJudgeTest, CatchesEachKindOfViolation)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<SetPoint>&)> spoil;
        std::string first; // the first violation, "" for none
    };
    const std::vector<Case> cases = {
        {"within every limit", [](auto&) {}, ""},
        // A2 reaches 0.9 × 100 units/s over the ramp; a jump of 1 unit in
        // one cycle is 250 units/s.
        {"a jump", [](auto& p) { p[20][1] += 1.0f; }, "set-point 20 A2: velocity"},
        {"a jump back", [](auto& p) { p[20][0] = -0.5f; }, "set-point 20 A1: velocity"},
        // 0.02 units in one cycle: 5 units/s, within the velocity, but
        // 1250 units/s², beyond 1000.
        {"a kink", [](auto& p) { p[10][0] = 0.02f; }, "set-point 10 A1: acceleration"},
        {"beyond the range", [](auto& p) { p[0][0] = 10.01f; }, "set-point 0 A1: position"},
        {"not finite", [](auto& p) { p[5][1] = std::nanf(""); }, "set-point 5 A2: not finite"},
        {"infinite", [](auto& p) { p[5][0] = INFINITY; }, "set-point 5 A1: not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SetPoint> points = Ramp(26);
        c.spoil(points);
        const std::vector<std::string> found = Violations(points, SmallLimits());
        if (c.first.empty()) {
            EXPECT_EQ(found, std::vector<std::string>{});
            continue;
        }
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found[0].substr(0, c.first.size()), c.first) << found[0];
    }
}

TEST(SetPointJudgeTest, JudgesByTheSharesAndReportsTheWorst)
{
    // A2 up to 900 × 0.004 × 24.5 = 88.2 units/s, at 900 units/s².
    const std::vector<SetPoint> points = Ramp(26);
    const SetPointVerdict full = Judge(points, SmallLimits());
    EXPECT_EQ(full.violations, std::vector<std::string>{});
    EXPECT_NEAR(full.worstVel[1], 0.882, 0.002);
    EXPECT_NEAR(full.worstAcc[1], 0.9, 0.01);
    EXPECT_EQ(full.worstVel[0], 0.0);
    // At half the override the same ramp is too fast and accelerates too hard.
    EXPECT_NE(Violations(points, SmallLimits(), 0.5, 1.0), std::vector<std::string>{});
    EXPECT_NE(Violations(points, SmallLimits(), 1.0, 0.5), std::vector<std::string>{});
    // Without an acceleration share acceleration is not judged.
    std::vector<SetPoint> kinked = points;
    kinked[10][0] = 0.02f;
    EXPECT_EQ(Violations(kinked, SmallLimits(), 1.0, 0.0), std::vector<std::string>{});
    // Joints beyond the judged count are not judged.
    kinked[10][2] = 1000.0f;
    EXPECT_EQ(Violations(kinked, SmallLimits(), 1.0, 0.0), std::vector<std::string>{});
}

TEST(SetPointJudgeTest, TheSixAxisCallKeepsItsMeaning)
{
    // A1 of the six-axis arm (45 °/s, 300 °/s²): a kink of 0.01° is within
    // the velocity, beyond the acceleration; the old call judges the
    // acceleration only when asked.
    std::vector<SetPoint> points(10, SetPoint{});
    points[5][0] = 0.01f;
    EXPECT_EQ(Violations(points), std::vector<std::string>{});
    ASSERT_FALSE(Violations(points, 1.0, 1.0).empty());
    EXPECT_EQ(Violations(points, 1.0, 1.0)[0].substr(0, 29), "set-point 5 A1: acceleration ");
    // Beyond A2's maximum of 100°.
    points[5][1] = 100.5f;
    EXPECT_EQ(Violations(points)[0].substr(0, 25), "set-point 5 A2: position ");
}

TEST(SetPointJudgeTest, JudgesTheTcpWhereAsked)
{
    // Along x at 100 mm/s, then a jump of 2 mm in one cycle (500 mm/s).
    std::vector<TcpPoint> tcp;
    for (int i = 0; i < 20; ++i)
        tcp.push_back({0.4 * i, 0, 0});
    EXPECT_EQ(JudgeTcp(tcp, SmallLimits()).violations, std::vector<std::string>{});
    tcp[12][0] += 2.0;
    const TcpVerdict jumped = JudgeTcp(tcp, SmallLimits());
    ASSERT_FALSE(jumped.violations.empty());
    EXPECT_EQ(jumped.violations[0].substr(0, 22), "set-point 12 TCP: spee");
    EXPECT_GT(jumped.worstAcc, 100.0);
    // Left out where the mask leaves out set-point 12 (a joint move).
    std::vector<bool> judged(tcp.size(), true);
    judged[12] = false;
    EXPECT_EQ(JudgeTcp(tcp, SmallLimits(), 1.0, 1.0, judged).violations, std::vector<std::string>{});
    // A set-point the kinematic refused has no forward pose.
    tcp[12][0] = std::nan("");
    EXPECT_EQ(JudgeTcp(tcp, SmallLimits()).violations.at(0), "set-point 12 TCP: no forward pose");
    // A sideways kink within the speed: 0.03 mm off in one cycle is 1875 mm/s².
    tcp[12] = {0.4 * 12, 0.0, 0.03};
    const TcpVerdict kinked = JudgeTcp(tcp, SmallLimits());
    ASSERT_FALSE(kinked.violations.empty());
    EXPECT_EQ(kinked.violations[0].substr(0, 30), "set-point 12 TCP: acceleration");
}

} // namespace
} // namespace ZorvanTest
