// Whole programs on the simulated six-axis arm of Arm6.xml at the TCP's
// and the joints' limits, run by hand-driven ticks: every set-point the
// recording protocol keeps stays within the joints' limits, the TCP within
// its acceleration and on its path.

#include "RobotMotionSafetyTestSupport.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace ZorvanTest {
namespace {

// ---- Whole programs: the TCP and every joint within their limits, every cycle -----

// One command of a whole program. Positions are offsets (mm) from the home
// TCP, which keeps its orientation; a circle runs through helper to to and
// on round to where it started (360 degrees).
struct ProgramCommand {
    enum Kind { JointMove, Line, Circle } kind;
    std::array<double, 6> joints{}; // JointMove
    std::array<double, 3> to{}; // Line, Circle
    std::array<double, 3> helper{}; // Circle
    float vel = 250.0f; // mm/s, or % of the joints' maxima for JointMove
    float acc = 100.0f; // %
    float smooth = 100.0f; // %
    int decimals = 4; // of the written position and angles, as a teach pendant rounds them
};

// The arm's Cartesian limits (mm/s, mm/s², mm/s³) and the smoothing
// distance of the whole-program robot file (mm).
constexpr double CartVel = 250.0;
constexpr double CartAcc = 800.0;
constexpr double CartJerk = 2400.0;
constexpr double SmoothDistCart = 100.0;

using Point = std::array<double, 3>;
Point operator+(const Point& a, const Point& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Point operator-(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point operator*(const Point& a, double f) { return {a[0] * f, a[1] * f, a[2] * f}; }
double Dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double Length(const Point& a) { return std::sqrt(Dot(a, a)); }
Point Cross(const Point& a, const Point& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The highest speed a start from rest reaches after the distance d when
// the acceleration is at most acc and changes at most at jerk: it ramps up
// at the jerk, then holds.
double RestRamp(double d, double acc, double jerk)
{
    const double t1 = acc / jerk;
    const double s1 = jerk * t1 * t1 * t1 / 6.0;
    if (d <= s1)
        return 0.5 * jerk * std::pow(6.0 * d / jerk, 2.0 / 3.0);
    const double v1 = 0.5 * jerk * t1 * t1;
    return std::sqrt(v1 * v1 + 2.0 * acc * (d - s1));
}

// The least time (s) of a straight move of d from rest to rest at most at
// vel, acc and jerk.
double RestToRestSeconds(double d, double vel, double acc, double jerk)
{
    if (!(d > 0.0))
        return 0.0;
    // One ramp from rest to u: its time, and its distance (the ramp is
    // symmetric, so the mean speed is u / 2).
    const auto ramp = [&](double u, double& time) {
        const double peak = std::min(acc, std::sqrt(u * jerk));
        time = u / peak + peak / jerk;
        return 0.5 * u * time;
    };
    double time = 0.0;
    if (2.0 * ramp(vel, time) <= d)
        return 2.0 * time + (d - 2.0 * ramp(vel, time)) / vel;
    double low = 0.0;
    double high = vel;
    for (int i = 0; i < 100; ++i) {
        const double mid = 0.5 * (low + high);
        (2.0 * ramp(mid, time) <= d ? low : high) = mid;
    }
    ramp(low, time);
    return 2.0 * time;
}

// The least time (s) a TCP path can take along the positions tcp (joints:
// the set-points there) when nothing but the limits hold it back: the TCP
// at most vel and acc (tangential acceleration and speed² × curvature each
// within acc; from and to a standstill the acceleration grows at most at
// jerk), every joint within its velocity and, where the path bends it, its
// acceleration (|q''| v² is at most a joint's limit plus what the TCP's own
// speed change, at most acc, may take from it). The path stands still at
// its ends and where the TCP stood (a corner without blend). A forward and
// a backward pass over the path's arc length.
double LeastSeconds(const std::vector<Point>& tcp, const std::vector<std::array<float, 9>>& joints, double vel,
                    double acc, double jerk)
{
    std::vector<Point> p;
    std::vector<std::array<double, 6>> q;
    std::vector<bool> stop;
    for (std::size_t i = 0; i < tcp.size(); ++i) {
        if (!p.empty() && Length(tcp[i] - p.back()) < 1e-3) {
            stop.back() = stop.back() || Length(tcp[i] - tcp[i - 1]) < 1e-4;
            continue;
        }
        p.push_back(tcp[i]);
        std::array<double, 6> joint{};
        for (std::size_t j = 0; j < 6; ++j)
            joint[j] = joints[i][j];
        q.push_back(joint);
        stop.push_back(false);
    }
    const std::size_t n = p.size();
    if (n < 2)
        return 0.0;
    stop.front() = true;
    stop.back() = true;
    std::vector<double> s(n, 0.0);
    for (std::size_t i = 1; i < n; ++i)
        s[i] = s[i - 1] + Length(p[i] - p[i - 1]);
    std::vector<double> cap(n, vel);
    constexpr double Reach = 1.0; // mm on either side for the derivatives
    std::size_t lo = 0;
    std::size_t hi = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        while (lo + 1 < i && s[i] - s[lo + 1] >= Reach)
            ++lo;
        hi = std::max(hi, i + 1);
        while (hi + 1 < n && s[hi] - s[i] < Reach)
            ++hi;
        const Point a = p[i] - p[lo];
        const Point b = p[hi] - p[i];
        const double la = Length(a);
        const double lb = Length(b);
        const double lc = Length(p[hi] - p[lo]);
        const double curvature = 2.0 * Length(Cross(a, b)) / (la * lb * lc);
        if (curvature > 0)
            cap[i] = std::min(cap[i], std::sqrt(acc / curvature));
        const double sa = s[i] - s[lo];
        const double sb = s[hi] - s[i];
        for (std::size_t j = 0; j < 6; ++j) {
            const double d1 = (q[hi][j] - q[lo][j]) / (sa + sb);
            const double d2 = 2.0 * ((q[hi][j] - q[i][j]) / sb - (q[i][j] - q[lo][j]) / sa) / (sa + sb);
            if (std::fabs(d1) > 0)
                cap[i] = std::min(cap[i], VelDegPerS[j] / std::fabs(d1));
            if (std::fabs(d2) > 0)
                cap[i] = std::min(cap[i], std::sqrt((AccDegPerS2[j] + std::fabs(d1) * acc) / std::fabs(d2)));
        }
    }
    // Leaving and reaching each standstill.
    double last = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        if (stop[i])
            last = s[i];
        cap[i] = std::min(cap[i], stop[i] ? 0.0 : RestRamp(s[i] - last, acc, jerk));
    }
    last = std::numeric_limits<double>::infinity();
    for (std::size_t i = n; i-- > 0;) {
        if (stop[i])
            last = s[i];
        cap[i] = std::min(cap[i], RestRamp(last - s[i], acc, jerk));
    }
    std::vector<double> v = cap;
    for (std::size_t i = 1; i < n; ++i)
        v[i] = std::min(v[i], std::sqrt(v[i - 1] * v[i - 1] + 2.0 * acc * (s[i] - s[i - 1])));
    for (std::size_t i = n - 1; i-- > 0;)
        v[i] = std::min(v[i], std::sqrt(v[i + 1] * v[i + 1] + 2.0 * acc * (s[i + 1] - s[i])));
    double seconds = 0.0;
    for (std::size_t i = 1; i < n; ++i)
        seconds += 2.0 * (s[i] - s[i - 1]) / std::max(v[i] + v[i - 1], 1e-9);
    return seconds;
}

// The least time (s) of a joint move from rest to rest: the joint that
// needs longest at its velocity and acceleration (each times its share)
// and its jerk.
double LeastJointSeconds(const std::array<float, 9>& from, const std::array<double, 6>& to, double velShare,
                         double accShare)
{
    double seconds = 0.0;
    for (std::size_t j = 0; j < 6; ++j)
        seconds = std::max(seconds,
                           RestToRestSeconds(std::fabs(to[j] - from[j]), VelDegPerS[j] * velShare,
                                             AccDegPerS2[j] * accShare, JerkDegPerS3));
    return seconds;
}

// How far p lies from the circle through a, b and c (mm).
double DistanceFromCircle(const Point& p, const Point& a, const Point& b, const Point& c)
{
    const Point ab = b - a;
    const Point ac = c - a;
    const Point normal = Cross(ab, ac);
    const double nn = Dot(normal, normal);
    const Point centre = a + (Cross(normal, ab) * Dot(ac, ac) + Cross(ac, normal) * Dot(ab, ab)) * (0.5 / nn);
    const Point unit = normal * (1.0 / std::sqrt(nn));
    const Point d = p - centre;
    const double height = Dot(d, unit);
    const double radial = Length(d - unit * height) - Length(a - centre);
    return std::sqrt(height * height + radial * radial);
}

// The radius of the circle through a, b and c (mm).
double CircleRadius(const Point& a, const Point& b, const Point& c)
{
    return Length(b - a) * Length(c - b) * Length(a - c) / (2.0 * Length(Cross(b - a, c - a)));
}

// How far p lies from the segment a-b (mm).
double DistanceFromSegment(const Point& p, const Point& a, const Point& b)
{
    const Point ab = b - a;
    const double length2 = Dot(ab, ab);
    const double t = length2 > 0 ? std::clamp(Dot(p - a, ab) / length2, 0.0, 1.0) : 0.0;
    return Length(p - (a + ab * t));
}

struct WholeProgram {
    std::string name;
    float override;
    std::vector<ProgramCommand> commands;
};

class RobotWholeProgramTest : public RobotMotionSafetyTest {
protected:
    // Every set-point while the program runs, its TCP position (forward
    // kinematics) and the command it belongs to.
    struct Run {
        std::vector<Point> tcp;
        std::vector<std::array<float, 9>> joints;
        std::vector<int> command;
    };

    void SetUp() override
    {
        RobotMotionSafetyTest::SetUp();
        // A look-ahead that blends a whole square.
        BuildArm("<PathGeneration Optimize=\"true\" SlicingMS=\"50\" LookAhead=\"8\" GeneratorType=\"02Linear\" "
                 "SmoothDistCart=\"100\" SmoothDistJoint=\"10\"/>");
        m_Kinematic = robot->CloneKinematic();
    }

    Point Absolute(const std::array<double, 3>& offset) const
    {
        const DataTypes::Vector3 home = m_Home.tcp.GetTranslation();
        return {home.x + offset[0], home.y + offset[1], home.z + offset[2]};
    }
    Point TcpAt(const std::array<float, 9>& joints) const
    {
        DataTypes::RobotState state;
        m_Kinematic->SetJoints(joints, false);
        m_Kinematic->GetPosition(state);
        const DataTypes::Vector3 t = state.tcp.GetTranslation();
        return {t.x, t.y, t.z};
    }

    std::string Text(const std::vector<ProgramCommand>& commands) const
    {
        std::string text;
        int nr = 1;
        for (const ProgramCommand& c : commands) {
            char line[768];
            const Point to = Absolute(c.to);
            const Point helper = Absolute(c.helper);
            if (c.kind == ProgramCommand::JointMove) {
                text += Joint(c.joints, nr++, c.vel, c.acc, c.smooth);
                continue;
            }
            if (c.kind == ProgramCommand::Line)
                std::snprintf(line, sizeof line,
                              "<Linear Nr=\"%d\" x=\"%.*f\" y=\"%.*f\" z=\"%.*f\" a=\"%.*f\" b=\"%.*f\" c=\"%.*f\" "
                              "e1=\"0\" e2=\"0\" e3=\"0\" vel=\"%g\" acc=\"%g\" smooth=\"%g\" "
                              "AbortCondition=\"false\" UserFrame=\"#base\" Source=\"numerical\"/>\n",
                              nr, c.decimals, to[0], c.decimals, to[1], c.decimals, to[2], c.decimals, double(m_Home.a),
                              c.decimals, double(m_Home.b), c.decimals, double(m_Home.c), double(c.vel), double(c.acc),
                              double(c.smooth));
            else
                std::snprintf(line, sizeof line,
                              "<Circular Nr=\"%d\" p1x=\"%.4f\" p1y=\"%.4f\" p1z=\"%.4f\" p2x=\"%.4f\" p2y=\"%.4f\" "
                              "p2z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" e2=\"0\" e3=\"0\" vel=\"%g\" "
                              "acc=\"%g\" smooth=\"%g\" useAngle=\"true\" angle=\"360\" AbortCondition=\"false\" "
                              "UserFrame=\"#base\" Source=\"numerical\"/>\n",
                              nr, helper[0], helper[1], helper[2], to[0], to[1], to[2], double(m_Home.a),
                              double(m_Home.b), double(m_Home.c), double(c.vel), double(c.acc), double(c.smooth));
            text += line;
            ++nr;
        }
        return text;
    }

    Run RunProgram(const WholeProgram& program)
    {
        static int count = 0;
        Load(robot->GetIPO(), "whole" + std::to_string(++count) + ".xml", Text(program.commands));
        robot->SetOverride(program.override);
        Run run;
        Record();
        robot->StartProgram();
        for (int i = 0; i < 20000 && robot->GetIPO().IsReplayRunning(); ++i) {
            Step();
            const DataTypes::RobotState state = Published();
            run.tcp.push_back(TcpAt(state.targetJointPos));
            run.joints.push_back(state.targetJointPos);
            run.command.push_back(state.programCommandIndex);
        }
        return run;
    }

    // Runs the program and judges every set-point: the joints within their
    // limits, the TCP within its acceleration on Cartesian commands and on
    // its path (on the lines and circles, or inside a corner's zone), the
    // whole no longer than 1.5 × the least time the limits allow.
    void RunAndJudge(const WholeProgram& program)
    {
        using C = ProgramCommand;
        SCOPED_TRACE(program.name);
        const std::array<float, 9> start = Published().targetJointPos;
        const Run run = RunProgram(program);
        ASSERT_FALSE(robot->GetIPO().IsReplayRunning());
        ASSERT_FALSE(run.tcp.empty());
        const std::vector<ProgramCommand>& commands = program.commands;
        const double share = program.override / 100.0;

        // Joints: velocity within the limit times the override and the
        // programmed share, acceleration within the limit.
        EXPECT_EQ(Violations(SetPoints(), share, 1.0), std::vector<std::string>{});

        // The programmed geometry: where each command starts, and the zone
        // round each blended corner.
        std::vector<Point> from(commands.size());
        std::vector<Point> to(commands.size());
        std::vector<double> zone(commands.size(), 0.0);
        std::vector<double> length(commands.size(), 0.0);
        Point previous = TcpAt(start);
        for (std::size_t c = 0; c < commands.size(); ++c) {
            from[c] = previous;
            if (commands[c].kind == C::JointMove) {
                std::array<float, 9> joints{};
                for (std::size_t j = 0; j < 6; ++j)
                    joints[j] = static_cast<float>(commands[c].joints[j]);
                to[c] = TcpAt(joints);
            } else {
                to[c] = Absolute(commands[c].to);
            }
            length[c] = commands[c].kind == C::Circle
                ? 2.0 * M_PI * CircleRadius(from[c], Absolute(commands[c].helper), to[c])
                : Length(to[c] - from[c]);
            previous = to[c];
        }
        for (std::size_t c = 0; c + 1 < commands.size(); ++c)
            if (commands[c].kind != C::JointMove && commands[c + 1].kind != C::JointMove)
                // Each side is cut by the blend distance, at most a third of its command.
                zone[c] = std::max(std::min(SmoothDistCart * commands[c].smooth / 100.0, length[c] / 3.0),
                                   std::min(SmoothDistCart * commands[c].smooth / 100.0, length[c + 1] / 3.0));

        double worstTcp = 0.0;
        double worstPath = 0.0;
        std::vector<Point> cartesian;
        std::vector<std::array<float, 9>> cartesianJoints;
        for (std::size_t i = 0; i < run.tcp.size(); ++i) {
            const int c = run.command[i];
            ASSERT_GE(c, 0);
            ASSERT_LT(c, static_cast<int>(commands.size()));
            if (commands[static_cast<std::size_t>(c)].kind == C::JointMove)
                continue;
            cartesian.push_back(run.tcp[i]);
            cartesianJoints.push_back(run.joints[i]);
            // On the command's line or circle, or inside a corner's zone.
            double off = std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < commands.size(); ++k) {
                if (commands[k].kind == C::Line)
                    off = std::min(off, DistanceFromSegment(run.tcp[i], from[k], to[k]));
                else if (commands[k].kind == C::Circle)
                    off = std::min(off, DistanceFromCircle(run.tcp[i], from[k], Absolute(commands[k].helper), to[k]));
                if (zone[k] > 0.0)
                    off = std::min(off, std::max(0.0, Length(run.tcp[i] - to[k]) - zone[k]));
            }
            worstPath = std::max(worstPath, off);
            // The TCP's acceleration over three set-points of Cartesian
            // commands (a move between motion types starts at rest).
            if (i < 2 || commands[static_cast<std::size_t>(std::max(run.command[i - 2], 0))].kind == C::JointMove)
                continue;
            const double acc =
                Length(run.tcp[i] - run.tcp[i - 1] * 2.0 + run.tcp[i - 2]) / (CycleSeconds * CycleSeconds);
            // Float set-points: a ten-thousandth of a millimetre of rounding.
            const double limit = CartAcc * commands[static_cast<std::size_t>(c)].acc / 100.0 * 1.02 +
                4e-4 / (CycleSeconds * CycleSeconds);
            worstTcp = std::max(worstTcp, acc / limit);
        }
        EXPECT_LE(worstTcp, 1.0) << "of the TCP's acceleration limit";
        EXPECT_LE(worstPath, 0.05) << "mm off the programmed path";

        // The least time: the joint moves from rest to rest at their
        // limits, the Cartesian part along the path it took.
        double least = 0.0;
        std::array<float, 9> joints = start;
        double cartesianAcc = CartAcc;
        double cartesianJerk = CartJerk;
        for (const ProgramCommand& c : commands) {
            if (c.kind == C::JointMove) {
                least += LeastJointSeconds(joints, c.joints, c.vel / 100.0, c.acc / 100.0) / share;
                for (std::size_t j = 0; j < 6; ++j)
                    joints[j] = static_cast<float>(c.joints[j]);
            } else {
                cartesianAcc = std::min(cartesianAcc, CartAcc * c.acc / 100.0);
                cartesianJerk = std::min(cartesianJerk, CartJerk * c.acc / 100.0);
            }
        }
        // The override runs the path that much slower in time.
        least += LeastSeconds(cartesian, cartesianJoints, CartVel, cartesianAcc, cartesianJerk) / share;
        const double seconds = static_cast<double>(run.tcp.size()) * CycleSeconds;
        EXPECT_LE(seconds, 1.5 * least) << "the least time is " << least << " s";
    }

    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> m_Kinematic;
};

// Whole programs on the six-axis arm at the TCP's and the joints' limits:
// squares of blended corners at full speed with smoothing from 100 to 0 %,
// lines that pass close to the wrist's stretched pose (where A4 and A6 turn
// fast), full circles at full speed, a joint move into lines. On every
// cycle: each joint within its velocity and acceleration (times the
// override and the programmed shares), the TCP's acceleration on Cartesian
// commands within AccLin × the programmed acceleration, the path on its
// lines and circles or inside the blend zone of a corner (the blend
// distance round the programmed point), and the whole program no longer
// than 1.5 × the least time the limits allow along the path it took.
TEST_F(RobotWholeProgramTest, TheTcpAndEveryJointKeepTheirLimitsOnEveryCycle)
{
    using C = ProgramCommand;
    const std::array<double, 6> home{0, -20, 30, 0, 45, 0};
    const auto square = [&](const char* name, float override, double side, std::array<int, 2> axes,
                            std::array<float, 4> smooth) {
        const auto at = [&](double a, double b) {
            std::array<double, 3> p{};
            p[static_cast<std::size_t>(axes[0])] = a;
            p[static_cast<std::size_t>(axes[1])] = b;
            return p;
        };
        return WholeProgram{name,
                            override,
                            {{C::JointMove, home, {}, {}, 100, 100, 0},
                             {C::Line, {}, at(side, 0), {}, 250, 100, smooth[0]},
                             {C::Line, {}, at(side, -side), {}, 250, 100, smooth[1]},
                             {C::Line, {}, at(0, -side), {}, 250, 100, smooth[2]},
                             {C::Line, {}, at(0, 0), {}, 250, 100, smooth[3]},
                             {C::Line, {}, at(side, 0), {}, 250, 100, 0}}};
    };
    const std::vector<WholeProgram> programs = {
        square("large square upright, smoothing 100 to 0 %", 100, 200, {1, 2}, {100, 60, 30, 0}),
        square("large square upright, smoothing 60 %", 100, 200, {1, 2}, {60, 60, 60, 60}),
        square("small square level, smoothing 100 %", 100, 60, {0, 1}, {100, 100, 100, 100}),
        square("square across, 50 % override", 50, 150, {0, 2}, {100, 50, 100, 50}),
        {"lines past the wrist's stretched pose",
         100,
         {{C::JointMove, home, {}, {}, 100, 100, 0},
          {C::Line, {}, {72, -150, -227}, {}, 250, 100, 0},
          {C::Line, {}, {72, 150, -227}, {}, 250, 100, 50},
          {C::Line, {}, {22, 150, -222}, {}, 250, 100, 50},
          {C::Line, {}, {22, -150, -222}, {}, 250, 100, 0}}},
        {"a line across the wrist's stretched pose, falling",
         100,
         {{C::JointMove, home, {}, {}, 100, 100, 0},
          {C::Line, {}, {22, -60, -180}, {}, 250, 100, 0},
          {C::Line, {}, {72, 60, -237}, {}, 250, 100, 0}}},
        {"a line just beside the wrist's stretched pose",
         100,
         {{C::JointMove, home, {}, {}, 100, 100, 0},
          {C::Line, {}, {122, -150, -247}, {}, 250, 100, 0},
          {C::Line, {}, {122, 150, -247}, {}, 250, 100, 0}}},
        {"full circle at full speed",
         100,
         {{C::JointMove, home, {}, {}, 100, 100, 0},
          {C::Line, {}, {0, 60, 0}, {}, 250, 100, 0},
          {C::Circle, {}, {0, -60, 0}, {60, 0, 0}, 250, 100, 0},
          {C::Line, {}, {0, 0, 0}, {}, 250, 100, 0}}},
        {"joint move into lines at 40 % acceleration",
         100,
         {{C::JointMove, {20, -10, 40, 10, 40, 10}, {}, {}, 100, 100, 100},
          {C::Line, {}, {0, 100, 0}, {}, 250, 40, 100},
          {C::Line, {}, {-100, 100, -50}, {}, 250, 40, 0}}},
    };
    for (const WholeProgram& program : programs)
        RunAndJudge(program);
}

// Blended programs that used to hang the path generator or crawl: a line
// to the pose the arm already stands at (as taught, rounded to three
// decimals), lines that turn straight back, a raster whose blends turn
// nearly back, and very short legs between blended corners. Each ends within the cycles the limits allow (the
// ceiling of RunProgram) and is judged like the programs above.
TEST_F(RobotWholeProgramTest, BlendedProgramsWithRepeatedPointsTurnBacksAndShortLegsEnd)
{
    using C = ProgramCommand;
    const std::array<double, 6> home{0, -20, 30, 0, 45, 0};
    const C start{C::JointMove, home, {}, {}, 100, 100, 0};
    std::vector<WholeProgram> programs = {
        {"a line to where the joint move ended, then lines",
         100,
         {start,
          {C::Line, {}, {0, 0, 0}, {}, 250, 100, 100, 3},
          {C::Line, {}, {0, 100, 0}, {}, 250, 100, 100},
          {C::Line, {}, {0, 100, -100}, {}, 250, 100, 0}}},
        {"out and straight back, smoothing 80 %",
         100,
         {start, {C::Line, {}, {0, 60, 0}, {}, 250, 100, 80}, {C::Line, {}, {0, 0, 0}, {}, 250, 100, 0}}},
        {"out and straight back along x, smoothing 20 %",
         100,
         {start, {C::Line, {}, {60, 0, 0}, {}, 250, 100, 20}, {C::Line, {}, {0, 0, 0}, {}, 250, 100, 0}}},
        {"a 10 mm leg down and back up",
         100,
         {start, {C::Line, {}, {0, 0, -10}, {}, 250, 100, 80}, {C::Line, {}, {0, 0, 0}, {}, 250, 100, 0}}},
        {"a 179 degree corner",
         100,
         {start, {C::Line, {}, {0, 60, 0}, {}, 250, 100, 80}, {C::Line, {}, {1.047, 0, 0}, {}, 250, 100, 0}}},
    };
    // A raster: 150 mm out and back 10 mm further on, each turn nearly
    // back on itself, blended at 100 %.
    WholeProgram raster{"a raster of lines turning nearly back, smoothing 100 %", 100, {start}};
    for (int row = 0; row < 6; ++row)
        raster.commands.push_back(
            {C::Line, {}, {row % 2 == 0 ? 150.0 : 0.0, 10.0 * row, 0}, {}, 250, 100, row < 5 ? 100.0f : 0.0f});
    programs.push_back(raster);
    for (const double leg : {0.001, 0.01, 0.05, 0.1, 0.2, 2.0}) {
        programs.push_back({"a blended leg of " + std::to_string(leg) + " mm",
                            100,
                            {start,
                             {C::Line, {}, {0, 100, 0}, {}, 250, 100, 50},
                             {C::Line, {}, {leg, 100, 0}, {}, 250, 100, 50},
                             {C::Line, {}, {0, 100, -100}, {}, 250, 100, 0}}});
    }
    for (const WholeProgram& program : programs)
        RunAndJudge(program);
}

} // namespace
} // namespace ZorvanTest
