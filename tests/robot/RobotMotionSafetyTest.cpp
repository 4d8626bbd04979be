// No set-point beyond a joint's position, velocity or acceleration limit
// reaches the drives: the simulated six-axis arm of Arm6.xml (limits A1 ±120, A2
// -180..100, the others ±180; 45, 45, 45, 60, 60, 60 °/s; 4 ms cycle) runs
// whole programs by hand-driven ticks, the recording protocol keeps every
// set-point handed to it, and the checks look at all of them. A refused
// home position, a NaN override and a joint target beyond the limits each
// leave the arm where it is.

#include "RobotProgramTestSupport.h"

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

constexpr double CycleSeconds = 0.004;
constexpr std::array<double, 6> MinDeg{-120, -180, -180, -180, -180, -180};
constexpr std::array<double, 6> MaxDeg{120, 100, 180, 180, 180, 180};
constexpr std::array<double, 6> VelDegPerS{45, 45, 45, 60, 60, 60};
constexpr std::array<double, 6> AccDegPerS2{300, 300, 300, 400, 400, 400};
constexpr double JerkDegPerS3 = 2000;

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
    const char* name;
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
                              "<Linear Nr=\"%d\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" "
                              "e1=\"0\" e2=\"0\" e3=\"0\" vel=\"%g\" acc=\"%g\" smooth=\"%g\" "
                              "AbortCondition=\"false\" UserFrame=\"#base\" Source=\"numerical\"/>\n",
                              nr, to[0], to[1], to[2], double(m_Home.a), double(m_Home.b), double(m_Home.c),
                              double(c.vel), double(c.acc), double(c.smooth));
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
    for (const WholeProgram& program : programs) {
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
}

// ---- Limits travel as one value -----------------------------------------------------

// ---- Streamed positions ------------------------------------------------------

// A position-interface client on loopback whose frames the test sends one
// at a time: each is parsed (and stamped with the robot's clock) before the
// next tick.
class StreamClient {
public:
    explicit StreamClient(unsigned port)
    {
        m_Socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Connected = ::connect(m_Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~StreamClient() { ::close(m_Socket); }
    bool Connected() const { return m_Connected; }
    bool Send(Zorvan::Network::PositionInterface::PositionInterface& pi, float a1)
    {
        char frame[160];
        const int n = std::snprintf(frame, sizeof frame, "MSGSTART Pos J %.4f -20 30 0 45 0 MSGEND", double(a1));
        const std::size_t before = pi.GetQueuedTargets();
        if (::send(m_Socket, frame, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
            return false;
        return WaitUntil([&] { return pi.GetQueuedTargets() > before; });
    }

private:
    int m_Socket = -1;
    bool m_Connected = false;
};

// A streaming client drives A1 through the robot master's cycle: it starts
// at 40 deg/s from rest, stops dead, starts again and then jumps 30 degrees.
// Every set-point of the whole session keeps the joints' velocity and
// acceleration limits: the arm starts and stops at its acceleration, and
// the refused jump (kinematic state 51) brakes it at its acceleration too.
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
    const auto frames = [&](int count, float step) {
        for (int k = 0; k < count; ++k) {
            a1 += step;
            ASSERT_TRUE(client.Send(pi, a1)) << "frame at A1 " << a1;
            for (int c = 0; c < 2; ++c) {
                Tick();
                worst = std::max(worst, Published().kinematicState);
            }
        }
    };
    frames(10, 0.0f); // where the arm stands: the pace is known
    frames(100, 0.32f); // 0.8 s at 40 deg/s
    frames(60, 0.0f); // stopped dead
    EXPECT_EQ(worst, 0) << "the stream itself was accepted";
    EXPECT_NEAR(Published().targetJointPos[0], a1, 1e-3f) << "at rest on the last target";
    frames(40, 0.32f);
    frames(1, 30.0f); // the jump
    frames(60, 0.0f);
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
