// The set-point monitor where set-points leave for the drives: motion at
// the full limits passes untouched through the float rounding of the
// set-points, at every magnitude a joint works at; each kind of fault is
// kept from the drives (what is sent stays within the limits, braking onto
// the requested set-point), counted and logged once a second with the
// source, the joint and the factor; a drive that starts from where it
// stands gives the basis, at rest, from which its first step is judged. On
// the robot master: a jump behind the sources' back never reaches the
// protocol, also right after a configuration change or a busy operation;
// enabling, a reset onto a drive's other actual position and a disabled
// robot's targets make it do nothing. A drive that does not follow the
// set-points it is sent is said at once.

#include "RobotMotionSafetyTestSupport.h"
#include "SetPointJudge.h"

#include "core/JointStep.h"
#include "robot/SetPointMonitor.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

using Zorvan::SetPointMonitor;
using Zorvan::Logging::LogLevel;

constexpr double Dt = 0.004;
constexpr double Vel = 45.0; // per second
constexpr double Acc = 300.0; // per second squared

SetPointMonitor::Limits OneJoint(bool range = false, double min = -1e4, double max = 1e4)
{
    SetPointMonitor::Limits limits{};
    limits[0].judged = true;
    limits[0].most = Vel * Dt;
    limits[0].change = Acc * Dt * Dt;
    limits[0].hasRange = range;
    limits[0].min = min;
    limits[0].max = max;
    return limits;
}

SetPointLimits JudgeLimits(double min = -1e9, double max = 1e9)
{
    SetPointLimits limits;
    limits.joints = 1;
    limits.min[0] = min;
    limits.max[0] = max;
    limits.vel[0] = Vel;
    limits.acc[0] = Acc;
    limits.cycleSeconds = Dt;
    return limits;
}

// A there-and-back move of joint A1 from start by distance, accelerating,
// cruising and braking at share of the limits (each step as large as the
// limits allow, the last ones onto the target), each set-point computed in
// double and rounded to float as the sources hand them over.
std::vector<SetPoint> Move(double start, double distance, double share)
{
    std::vector<SetPoint> points;
    const double most = Vel * Dt * share;
    const double change = Acc * Dt * Dt * share;
    double p = start;
    for (const double target : {start + distance, start}) {
        // Each leg from rest: the arm stands for a cycle where it turns.
        points.push_back({static_cast<float>(p)});
        const double direction = target > p ? 1.0 : -1.0;
        double step = 0.0;
        while (std::fabs(target - p) > 0.0) {
            step = std::min({step + change, most, Zorvan::Motion::BrakeableStep(std::fabs(target - p), change)});
            p = step >= std::fabs(target - p) ? target : p + direction * step;
            SetPoint point{};
            point[0] = static_cast<float>(p);
            points.push_back(point);
        }
    }
    return points;
}

// Sends points through the monitor; returns what it let pass.
std::vector<SetPoint> Through(SetPointMonitor& monitor, const std::vector<SetPoint>& points,
                              const SetPointMonitor::Limits& limits, std::int64_t& nowNs)
{
    std::vector<SetPoint> sent;
    for (SetPoint point : points) {
        monitor.Judge(point, limits, "test source", nowNs);
        nowNs += static_cast<std::int64_t>(Dt * 1e9);
        sent.push_back(point);
    }
    return sent;
}

class SetPointMonitorTest : public testing::Test {
protected:
    void SetUp() override { DrainRelay(); }
    std::vector<std::string> Errors() { return TextsOf(DrainRelay(), LogLevel::ERROR); }
    SetPointMonitor monitor;
    std::int64_t now = 1'000'000'000;
};

TEST_F(SetPointMonitorTest, MotionAtTheFullLimitsPassesUntouchedAtEveryMagnitude)
{
    // Degrees near zero and near a full turn, millimetres of a long axis:
    // the float rounding of the set-points grows with the magnitude.
    for (double start : {0.0, -179.0, 355.0, 1000.0, -2500.0}) {
        for (double share : {0.995, 1.0}) {
            SCOPED_TRACE(testing::Message() << "start " << start << " share " << share);
            SetPointMonitor fresh;
            for (double distance : {0.01, 3.0, 40.0}) {
                const std::vector<SetPoint> points = Move(start, distance, share);
                EXPECT_EQ(Through(fresh, points, OneJoint(), now), points);
            }
            EXPECT_EQ(fresh.Actions(), 0u);
        }
    }
    EXPECT_TRUE(Errors().empty());
}

struct Fault {
    const char* name;
    // The request after a move at 40 % of the limits towards +.
    float (*request)(float at, float step);
    const char* logged; // in the ERROR line
};

const Fault Faults[] = {
    {"JumpBeyondTheVelocity", [](float at, float) { return at + 5.0f; }, "A1 at "},
    {"ReversalBeyondTheAcceleration", [](float at, float step) { return at - step; }, "times its acceleration limit"},
    {"NotANumber", [](float, float) { return std::numeric_limits<float>::quiet_NaN(); }, "gave A1 no number"},
};

class SetPointMonitorFaultTest : public SetPointMonitorTest, public testing::WithParamInterface<Fault> {};

TEST_P(SetPointMonitorFaultTest, KeepsTheFaultFromTheDrivesCountsAndNamesIt)
{
    std::vector<SetPoint> requests;
    float at = 10.0f;
    const float step = static_cast<float>(0.4 * Vel * Dt);
    for (int i = 0; i < 30; ++i) {
        SetPoint p{};
        p[0] = at += std::min(step, static_cast<float>(0.4 * Acc * Dt * Dt * (i + 1)));
        requests.push_back(p);
    }
    // The faulty request, then held there for a while.
    SetPoint fault{};
    fault[0] = GetParam().request(at, step);
    for (int i = 0; i < 200; ++i)
        requests.push_back(fault);

    const std::vector<SetPoint> sent = Through(monitor, requests, OneJoint(), now);
    EXPECT_GE(monitor.Actions(), 1u);
    EXPECT_GE(SetPointMonitor::ProcessActions(), monitor.Actions());
    // What the drives got keeps every limit, and, where the request was a
    // number, ends on it, passing it no further than braking from the
    // step it had takes.
    EXPECT_EQ(Violations(sent, JudgeLimits()), std::vector<std::string>{});
    if (std::isfinite(fault[0])) {
        EXPECT_EQ(sent.back()[0], fault[0]);
        const double braking = step + Zorvan::Motion::BrakingDistance(step, Acc * Dt * Dt);
        for (const SetPoint& p : sent)
            EXPECT_LE(p[0], std::max(fault[0], at) + braking + 1e-4);
    } else {
        EXPECT_TRUE(std::isfinite(sent.back()[0]));
    }
    const std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), 1u) << "one line a second";
    EXPECT_NE(errors[0].find("Set-point monitor: the test source"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(GetParam().logged), std::string::npos) << errors[0];
}

INSTANTIATE_TEST_SUITE_P(Faults, SetPointMonitorFaultTest, testing::ValuesIn(Faults),
                         [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

TEST_F(SetPointMonitorTest, TheRangeHoldsWhereBrakingKeepsItAndTheOvershootIsReported)
{
    // A request beyond the range end is braked to rest on the end.
    SetPointMonitor::Limits limits = OneJoint(true, -100.0, 100.0);
    std::vector<SetPoint> requests;
    for (int i = 0; i < 1000; ++i)
        requests.push_back({static_cast<float>(99.0 + 0.002 * i)});
    std::vector<SetPoint> sent = Through(monitor, requests, limits, now);
    EXPECT_GE(monitor.Actions(), 1u);
    EXPECT_EQ(Violations(sent, JudgeLimits(-100.0, 100.0)), std::vector<std::string>{});
    EXPECT_NEAR(sent.back()[0], 100.0f, 1e-4);
    std::vector<std::string> errors = Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("asked A1"), std::string::npos) << errors[0];

    // Too fast to stop on the end: the acceleration holds, the overshoot is
    // reported.
    SetPointMonitor fast;
    requests.clear();
    const float step = static_cast<float>(Vel * Dt);
    for (int i = 0; i < 40; ++i)
        requests.push_back({static_cast<float>(99.0 + step * i)});
    sent = Through(fast, requests, limits, now);
    EXPECT_EQ(Violations(sent, JudgeLimits()), std::vector<std::string>{});
    errors = Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("beyond its position limit 100.000"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("took A1"), std::string::npos) << errors[0];

    // Standing beyond the end, or moving back in, is no fault.
    SetPointMonitor outside;
    requests.assign(10, {101.0f});
    for (int i = 0; i < 20; ++i)
        requests.push_back({static_cast<float>(101.0 - 0.001 * i * i)});
    EXPECT_EQ(Through(outside, requests, limits, now), requests);
    EXPECT_EQ(outside.Actions(), 0u);
}

TEST_F(SetPointMonitorTest, JudgesFromWhereTheDrivesStartAtRest)
{
    std::vector<SetPoint> requests(5, SetPoint{1.0f});
    Through(monitor, requests, OneJoint(), now);
    // The drive starts from 50, at rest (an enable, a reset): standing
    // there passes, and so does a first step within the acceleration...
    monitor.SetBasis(0, 50.0f);
    const float first = static_cast<float>(50.0 + Acc * Dt * Dt);
    requests = {SetPoint{50.0f}, SetPoint{50.0f}, SetPoint{first}};
    EXPECT_EQ(Through(monitor, requests, OneJoint(), now), requests);
    // ...but not a first step at full speed: from rest it is judged too.
    monitor.SetBasis(0, 50.0f);
    requests = {SetPoint{static_cast<float>(50.0 + Vel * Dt)}};
    EXPECT_NE(Through(monitor, requests, OneJoint(), now), requests);
    EXPECT_EQ(monitor.Actions(), 1u);

    // A drive that follows no set-point (off, in fault): what is asked
    // passes unjudged (nothing takes it), and where it stands is the basis
    // of the next set-point, at rest.
    SetPointMonitor::Limits off = OneJoint();
    off[0].follows = false;
    off[0].standing = -50.0;
    requests.assign(3, SetPoint{500.0f});
    EXPECT_EQ(Through(monitor, requests, off, now), requests);
    requests.assign(3, SetPoint{-50.0f});
    EXPECT_EQ(Through(monitor, requests, OneJoint(), now), requests);
    EXPECT_EQ(monitor.Actions(), 1u);
    off[0].standing = 0.0;
    Through(monitor, {SetPoint{0.0f}}, off, now);
    requests = {SetPoint{5.0f}};
    EXPECT_NE(Through(monitor, requests, OneJoint(), now), requests) << "a jump from where it stood";
    EXPECT_EQ(monitor.Actions(), 2u);

    // Other drives (Restart): the next set-point is the basis. A joint
    // that is not judged (absent, driven by velocity) passes, and starts
    // fresh when it is judged again.
    monitor.Restart();
    requests.assign(5, SetPoint{50.0f});
    EXPECT_EQ(Through(monitor, requests, OneJoint(), now), requests);
    SetPointMonitor::Limits none{};
    requests.assign(3, SetPoint{500.0f});
    EXPECT_EQ(Through(monitor, requests, none, now), requests);
    EXPECT_EQ(Through(monitor, requests, OneJoint(), now), requests);
    EXPECT_EQ(monitor.Actions(), 2u);
    // Without a new basis the same jump is kept from the drives.
    requests.assign(3, SetPoint{0.0f});
    EXPECT_NE(Through(monitor, requests, OneJoint(), now), requests);
    EXPECT_GE(monitor.Actions(), 3u);
}

TEST_F(SetPointMonitorTest, LogsOneLineASecondWithTheActionsInBetween)
{
    SetPoint p{};
    for (int i = 0; i < 300; ++i) {
        p[0] = i % 2 ? 5.0f : -5.0f;
        monitor.Judge(p, OneJoint(), "jog", now);
        now += 4'000'000;
    }
    // Nearly every set-point after the first (the basis) is a fault; 1.2 s
    // of them.
    EXPECT_GE(monitor.Actions(), 290u);
    const std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[1].find("more actions since the last line)"), std::string::npos) << errors[1];
}

// The set-point against where the drive reports it stands, on a move at
// half the limits: a drive that lags a few cycles, glitches for a cycle
// or two, or stands off by the gear play its protocol adds is in
// agreement; one that stands still while its joint is commanded on (it
// does not follow) is said in the third cycle beyond its lag, once while
// it lasts, again after it followed again. The set-point passes as it is.
struct ApartCase {
    const char* name;
    double slack;
    bool reported;
    // Where the drive reports it stands in cycle c, given what it was sent.
    std::function<double(int c, const std::vector<SetPoint>& sent)> standing;
    std::uint64_t actions;
};

double SentAt(const std::vector<SetPoint>& sent, int c) { return sent[static_cast<std::size_t>(std::max(c, 0))][0]; }

TEST_F(SetPointMonitorTest, SaysADriveThatDoesNotFollowItsSetPoints)
{
    const ApartCase cases[] = {
        {"follows a cycle late", 0.0, true, [](int c, const auto& s) { return SentAt(s, c - 1); }, 0},
        {"lags four cycles", 0.0, true, [](int c, const auto& s) { return SentAt(s, c - 4); }, 0},
        {"glitches for one cycle", 0.0, true,
         [](int c, const auto& s) { return SentAt(s, c - 1) + (c == 60 ? 2.0 : 0.0); }, 0},
        {"glitches for two cycles", 0.0, true,
         [](int c, const auto& s) { return SentAt(s, c - 1) + (c == 60 || c == 61 ? -2.0 : 0.0); }, 0},
        {"stands off by its gear play", 1.5, true, [](int c, const auto& s) { return SentAt(s, c - 1) - 1.5; }, 0},
        {"stands off by more than its gear play", 0.5, true,
         [](int c, const auto& s) { return SentAt(s, c - 1) - 1.5; }, 1},
        {"stands still", 0.0, true, [](int, const auto&) { return 0.0; }, 1},
        {"stands still, not heard of late", 0.0, false, [](int, const auto&) { return 0.0; }, 0},
        {"stands, follows, stands again", 0.0, true,
         [](int c, const auto& s) { return c < 40            ? 0.0
                                        : c >= 80 && c < 120 ? SentAt(s, 79)
                                                             : SentAt(s, c - 1); }, 2},
    };
    const std::vector<SetPoint> points = Move(0.0, 10.0, 0.5);
    for (const ApartCase& k : cases) {
        SCOPED_TRACE(k.name);
        SetPointMonitor judge;
        judge.SetBasis(0, 0.0f);
        std::vector<SetPoint> sent;
        for (int c = 0; c < static_cast<int>(points.size()); ++c) {
            SetPointMonitor::Limits limits = OneJoint();
            limits[0].reported = k.reported;
            limits[0].slack = k.slack;
            limits[0].standing = c == 0 ? 0.0 : k.standing(c, sent);
            SetPoint point = points[static_cast<std::size_t>(c)];
            judge.Judge(point, limits, "jog", now);
            now += 4'000'000;
            EXPECT_EQ(point, points[static_cast<std::size_t>(c)]) << "cycle " << c;
            sent.push_back(point);
        }
        EXPECT_EQ(judge.Actions(), k.actions);
        const std::vector<std::string> errors = Errors();
        if (k.actions > 0) {
            ASSERT_FALSE(errors.empty());
            EXPECT_NE(errors[0].find("the jog commands A1"), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find("the drive does not follow its set-points"), std::string::npos) << errors[0];
        } else {
            EXPECT_THAT(errors, testing::IsEmpty());
        }
        now += 2'000'000'000; // the next case's line is not held back by this one's
    }
}

// ---- On the robot master ----------------------------------------------------

class RobotSetPointMonitorTest : public RobotMotionSafetyTest {};

TEST_F(RobotSetPointMonitorTest, AJumpBehindTheSourcesNeverReachesTheDrives)
{
    BuildArm();
    Record();
    Step(10);
    // The live kinematic moved 20 degrees at once, as a faulty source would.
    Zorvan::Kinematic::JointArray joints;
    robot->GetKinematic()->GetJoints(joints);
    joints[0] += 20.0f;
    robot->GetKinematic()->SetJoints(joints, false);
    Step(500);
    EXPECT_GE(robot->GetSetPointMonitorActions(), 1u);
    EXPECT_EQ(MonitorActions(), robot->GetSetPointMonitorActions());
    const std::vector<SetPoint> points = SetPoints();
    EXPECT_EQ(Violations(points, 1.0, 1.0), std::vector<std::string>{});
    EXPECT_EQ(points.back(), Published().targetJointPos) << "braked onto the set-point asked for";
    const std::vector<std::string> errors = Lines(LogLevel::ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("Set-point monitor: the jog stepped A1 at "), std::string::npos) << errors[0];
    AcceptMonitorActions();
}

// The monitor is never blind: a jump in the cycle right after a
// configuration change (the drives know nothing of it) or a busy operation
// that left the drives as they were is kept from them like any other.
TEST_F(RobotSetPointMonitorTest, AJumpRightAfterAConfigurationChangeOrABusyOperationNeverReachesTheDrives)
{
    struct Case {
        const char* name;
        std::function<void(Zorvan::RobotMaster&)> before;
    };
    const Case cases[] = {
        {"joint limits widened",
         [](Zorvan::RobotMaster& r) {
             Zorvan::Kinematic::JointLimits range{};
             r.GetKinematic()->GetMinMaxValues(range);
             range[0][1] += 1.0f;
             ASSERT_TRUE(r.SetMinMaxValues(range));
         }},
        {"motors aligned", [](Zorvan::RobotMaster& r) { r.AlignMotors(); }},
        {"enabled again while enabled", [](Zorvan::RobotMaster& r) { r.EnableMotors(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildArm();
        Record();
        Step(10);
        c.before(*robot);
        Zorvan::Kinematic::JointArray joints;
        robot->GetKinematic()->GetJoints(joints);
        joints[0] += 20.0f;
        robot->GetKinematic()->SetJoints(joints, false);
        Step(500);
        EXPECT_GE(robot->GetSetPointMonitorActions(), 1u);
        EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{});
        AcceptMonitorActions();
        robot.reset();
    }
}

TEST_F(RobotSetPointMonitorTest, ResyncsOfTheDrivesAreNoFault)
{
    BuildArm();
    Record();
    // A drive that reports another actual position: the reset takes it.
    sim->actualOffset[1] = 7.5f;
    robot->Reset();
    sim->actualOffset[1] = 0.0f;
    Step(5);
    // Disabled, the targets may follow anything; enabled again the drives
    // start from there.
    robot->EnableMotors(false);
    Step(2);
    Zorvan::Kinematic::JointArray joints;
    robot->GetKinematic()->GetJoints(joints);
    joints[2] += 5.0f;
    robot->GetKinematic()->SetJoints(joints, false);
    Step(2);
    robot->EnableMotors(true);
    Step(5);
    // A configuration change of the kinematic (limits widened) while it
    // stands.
    Zorvan::Kinematic::JointLimits range{};
    robot->GetKinematic()->GetMinMaxValues(range);
    range[0][1] += 1.0f;
    ASSERT_TRUE(robot->SetMinMaxValues(range));
    Step(5);
    EXPECT_EQ(robot->GetSetPointMonitorActions(), 0u);
}

} // namespace
} // namespace ZorvanTest
