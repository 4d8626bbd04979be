// Programs on every kinematic family of the rig (KinematicFamilyRig.h)
// timed against the least time their limits allow (support/PathLeastTime.h:
// the fastest timing along the path the drives received within each
// joint's velocity and acceleration and the TCP's speed and acceleration,
// and the TCP's length or each joint's net travel as one S-curve move,
// piece by piece between the path's stops), with a look-ahead that plans
// each program as one path. Every set-point is judged by the set-point
// monitor (the rig fails a test in which it acted), and the TCP of the
// Cartesian programs within its speed and acceleration.
//
// What used to hold them back: every line and blend started and ended its
// speed change at rest acceleration, so a line written as 50 blended moves
// of 2 mm took 2.2 to 3.8 times as long as the same line in one move; a
// joint corner whose velocity change did not fit into a third of a short
// leg stopped, and 50 blended joint moves took 1.7 to 8.9 times the least
// time with the monitor acting; the path's time scale compounded the
// slowing it asked for round a place where a joint ran a hair too fast,
// cycle by cycle, and held lines at full speed to 1.2 to 1.5 times it.
// The rest of the time of a blended square or of joint moves that turn
// joints round is the jerk of their corners, which the least time here
// does not count.

#include "KinematicFamilyRig.h"

#include "support/PathLeastTime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

// A whole program's time: from the first set-point that moves to the last,
// the least time of that path, and the cycles on the way (beyond its first
// and last twentieth) where the set-point stood.
struct Timing {
    double seconds = 0.0;
    double least = 0.0;
    int standing = 0;
    double Factor() const { return least > 0.0 ? seconds / least : 0.0; }
};

class RobotPathTimeFamilyTest : public KinematicFamilyRig, public testing::WithParamInterface<KinematicFamily> {
protected:
    // Long enough to plan every program as one path.
    static constexpr int LookAhead = 120;

    void SetUp() override
    {
        KinematicFamilyRig::SetUp();
        BuildFamily(GetParam(), "", LookAhead);
    }

    // The program after a joint move home (command 0): commands 1 on
    // (their numbers in the text one more).
    ProgramRun Run(const std::string& text)
    {
        return RunProgram("time.xml", Joint(HomeJoints(), 1, 100, 100, 0) + text, 100, 30000);
    }

    // Times the set-points of run that belong to commands; a Cartesian
    // program at vel (mm/s, 100 % acceleration), a joint program (vel 0)
    // at velPercent of the joints' velocities. The path comes to rest
    // where each command of stops begins.
    Timing Measure(const ProgramRun& run, const std::vector<int>& commands, double vel, double velPercent = 100,
                   const std::vector<int>& stops = {}) const
    {
        Timing timing;
        const std::vector<bool> in = During(run, commands);
        std::size_t first = 0, last = 0;
        for (std::size_t i = 1; i < run.points.size() && i < in.size(); ++i)
            if (in[i] && run.points[i] != run.points[i - 1]) {
                first = first == 0 ? i : first;
                last = i;
            }
        if (last <= first)
            return timing;
        const SetPointLimits limits = Limits();
        const DataTypes::MotionLimits motion = robot->GetMotionLimits();
        timing.seconds = static_cast<double>(last - first + 1) * limits.cycleSeconds;
        // Inside the motion: where it starts and ends from rest the float
        // set-points may hold a step too small for them.
        const std::size_t edge = (last - first) / 20;
        const auto inner = [&](std::size_t i) { return i > first + edge && i + edge < last; };
        for (std::size_t i = first; i <= last; ++i)
            timing.standing += inner(i) && run.points[i] == run.points[i - 1] ? 1 : 0;
        LeastTimeLimits least;
        least.joints = limits.joints;
        for (std::size_t j = 0; j < 9; ++j) {
            least.vel[j] = limits.vel[j] * velPercent / 100.0;
            least.acc[j] = limits.acc[j];
        }
        // A joint program's profiles keep each joint's jerk, a Cartesian
        // one's the TCP's.
        LeastTimeJerk jerk;
        if (vel > 0.0) {
            least.tcpVel = vel;
            least.tcpAcc = limits.cartAcc;
            least.tcpJerk = motion.cartAccInc;
        } else {
            jerk.jerk = motion.jointAccInc;
        }
        std::size_t from = first - 1;
        for (std::size_t i = first; i <= last + 1; ++i) {
            const bool stop = i > last ||
                (std::find(stops.begin(), stops.end(), run.command[i]) != stops.end() &&
                 run.command[i] != run.command[i - 1]);
            if (!stop)
                continue;
            const std::vector<SetPoint> piece(run.points.begin() + static_cast<std::ptrdiff_t>(from),
                                              run.points.begin() + static_cast<std::ptrdiff_t>(i));
            timing.least += LeastPathSeconds(piece, TcpOf(piece), least, jerk);
            from = i - 1;
        }
        return timing;
    }

    // The program ended, and its TCP kept its speed and acceleration on
    // commands (Cartesian programs).
    void ExpectEndedWithinTheTcpLimits(const ProgramRun& run, const std::vector<int>& commands)
    {
        ASSERT_TRUE(run.ended) << "no end event within " << run.cycles << " cycles";
        ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
        const TcpVerdict tcp = JudgeTcp(TcpOf(run.points), Limits(), 1.0, 1.0, During(run, commands));
        EXPECT_EQ(tcp.violations, std::vector<std::string>{}) << "TCP at " << tcp.worstAcc << " of its acceleration";
    }

    // Blended moves of 2 mm (commands 1 to count) along offsets, at vel.
    std::string ShortMoves(int count, float vel, const std::function<std::array<float, 3>(int)>& offset) const
    {
        std::string text;
        for (int i = 1; i <= count; ++i) {
            const std::array<float, 3> o = offset(i);
            text += Linear(o[0], o[1], o[2], vel, i < count ? 100 : 0, i + 1);
        }
        return text;
    }

    static std::vector<int> Commands(int from, int to)
    {
        std::vector<int> commands;
        for (int c = from; c <= to; ++c)
            commands.push_back(c);
        return commands;
    }
    // 200 mm/s, or the robot's Cartesian speed where that is lower.
    float Speed() const { return static_cast<float>(std::min(200.0, Limits().cartVel)); }
};

// A line of 100 mm written as 50 blended moves of 2 mm takes the time of
// the same line as one move: the speed and its change run across the
// moves' boundaries.
TEST_P(RobotPathTimeFamilyTest, ALineWrittenAsShortBlendedMovesRunsAsFastAsOneMove)
{
    const float vel = Speed();
    const ProgramRun one = Run(Linear(100, 0, 0, vel, 0, 2));
    ExpectEndedWithinTheTcpLimits(one, {1});
    const Timing single = Measure(one, {1}, vel);
    const ProgramRun split = Run(ShortMoves(50, vel, [](int i) {
        return std::array<float, 3>{2.0f * static_cast<float>(i), 0, 0};
    }));
    ExpectEndedWithinTheTcpLimits(split, Commands(1, 50));
    const Timing timing = Measure(split, Commands(1, 50), vel);
    ASSERT_GT(single.seconds, 0.0);
    EXPECT_LE(timing.seconds, 1.1 * single.seconds) << "one move " << single.seconds << " s";
    EXPECT_LE(timing.Factor(), 1.1) << timing.seconds << " s against the least time " << timing.least << " s";
    EXPECT_EQ(timing.standing, 0);
}

// 50 blended moves of 2 mm round an arc of radius 100 mm (a contour as a
// CAM system writes it) run at their speed.
TEST_P(RobotPathTimeFamilyTest, ShortBlendedMovesOnACurveRunNearTheLeastTime)
{
    const float vel = Speed();
    const ProgramRun run = Run(ShortMoves(50, vel, [](int i) {
        const double angle = 2.0 * i / 100.0;
        return std::array<float, 3>{static_cast<float>(100.0 * std::sin(angle)),
                                    static_cast<float>(100.0 * (1.0 - std::cos(angle))), 0};
    }));
    ExpectEndedWithinTheTcpLimits(run, Commands(1, 50));
    const Timing timing = Measure(run, Commands(1, 50), vel);
    EXPECT_LE(timing.Factor(), 1.2) << timing.seconds << " s against the least time " << timing.least << " s";
    EXPECT_EQ(timing.standing, 0);
}

// 50 blended joint moves at 80 % along a smooth joint path on which A1 goes
// on while A2 turns round twice and A3 once: every corner is blended (the
// set-point never stands on the way), each joint within its limits.
TEST_P(RobotPathTimeFamilyTest, BlendedJointMovesThatTurnJointsRoundBlendInsteadOfStopping)
{
    const SetPointLimits limits = Limits();
    std::string text;
    for (int i = 1; i <= 50; ++i) {
        const double x = i / 50.0;
        std::array<double, 6> joints = HomeJoints();
        const double share[3] = {0.2 * x, 0.1 * std::sin(3.0 * M_PI * x), 0.1 * (1.0 - std::cos(2.0 * M_PI * x))};
        for (std::size_t j = 0; j < std::min<std::size_t>(limits.joints, 3); ++j) {
            const double range = std::isfinite(limits.max[j] - limits.min[j]) ? limits.max[j] - limits.min[j] : 200;
            const double side = joints[j] + 0.3 * range <= limits.max[j] ? 1.0 : -1.0;
            joints[j] += side * share[j] * range * 0.5;
        }
        text += Joint(joints, i + 1, 80, 100, i < 50 ? 100 : 0);
    }
    const ProgramRun run = Run(text);
    ASSERT_TRUE(run.ended) << "no end event within " << run.cycles << " cycles";
    ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
    const Timing timing = Measure(run, Commands(1, 50), 0, 80);
    EXPECT_EQ(timing.standing, 0);
    EXPECT_LE(timing.Factor(), 1.6) << timing.seconds << " s against the least time " << timing.least << " s";
}

// Lines at the robot's full speed out from its home TCP (radially, a third
// again as far from the base; across the middle on a robot whose home
// lies on its base axis) and back in past it: where a joint nears its
// velocity or acceleration on the way, the path slows there only.
TEST_P(RobotPathTimeFamilyTest, LinesThroughTheWorkspaceAtFullSpeedSlowOnlyWhereAJointMustWait)
{
    const float full = static_cast<float>(Limits().cartVel);
    const DataTypes::Vector3 home = HomeTcp();
    const double r = std::hypot(home.x, home.y);
    const bool onAxis = r < 20.0;
    const double ux = onAxis ? 1.0 : home.x / r;
    const double uy = onAxis ? 0.0 : home.y / r;
    const double out = onAxis ? 100.0 : 0.35 * r;
    const double in = onAxis ? -100.0 : -0.5 * r;
    // Offsets along the base plane as they are (InPlane would bend them).
    const auto line = [&](double d, int nr) {
        return RobotProgramTest::Linear(static_cast<float>(ux * d), static_cast<float>(uy * d), 0, full, 0, nr);
    };
    const ProgramRun run = Run(line(out, 2) + line(in, 3));
    ExpectEndedWithinTheTcpLimits(run, {1, 2});
    const Timing timing = Measure(run, {1, 2}, full, 100, {2});
    EXPECT_LE(timing.Factor(), 1.2) << timing.seconds << " s against the least time " << timing.least << " s";
}

// A square of 80 mm blended at 50 %, and a line out to a point, the same
// point again and straight back, both at full speed.
TEST_P(RobotPathTimeFamilyTest, ABlendedSquareAndATurnBackAtFullSpeedRunNearTheLeastTime)
{
    const float full = static_cast<float>(Limits().cartVel);
    const ProgramRun square = Run(Linear(80, 0, 0, full, 50, 2) + Linear(80, 80, 0, full, 50, 3) +
                                  Linear(0, 80, 0, full, 50, 4) + Linear(0, 0, 0, full, 0, 5));
    ExpectEndedWithinTheTcpLimits(square, {1, 2, 3, 4});
    const Timing around = Measure(square, {1, 2, 3, 4}, full);
    EXPECT_LE(around.Factor(), 1.6) << around.seconds << " s against the least time " << around.least << " s";
    const ProgramRun back =
        Run(Linear(60, 0, 0, full, 50, 2) + Linear(60, 0, 0, full, 50, 3) + Linear(0, 0, 0, full, 0, 4));
    ExpectEndedWithinTheTcpLimits(back, {1, 2, 3});
    const Timing turn = Measure(back, {1, 2, 3}, full, 100, {3});
    EXPECT_LE(turn.Factor(), 1.1) << turn.seconds << " s against the least time " << turn.least << " s";
}

INSTANTIATE_TEST_SUITE_P(Families, RobotPathTimeFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
