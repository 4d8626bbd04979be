// The interpolator on an injected clock: targets pushed at chosen times,
// cycles run at chosen times, the commanded joints fed back as the control
// cycle does.

#include "InterpolatorRig.h"

#include "kinematics/KinematicsTestSupport.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"
#include "kinematics/RobotKinematicCartesian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>

namespace {

struct Scenario {
    const char* name;
    std::function<void()> run;
};

// Test names and failure messages show the case by its name.
void PrintTo(const Scenario& c, std::ostream* out) { *out << c.name; }

class InterpolatorScenario : public ::testing::TestWithParam<Scenario> {};

const Scenario kScenarios[] = {
    {"EmptyQueueHoldsTheCommandedJoints",
     [] {
         // No velocity at all may be used: the hold passes the check.
         Rig rig(std::make_unique<PoseKinematic>(0.0f));
         rig.state.targetJointPos = {1, 2, 3, 4, 5, 6, 7, 8, 9};
         EXPECT_EQ(rig.Cycle(), (JointArray{1, 2, 3, 4, 5, 6, 7, 8, 9}));
     }},
    {"SingleDueTargetIsAppliedRemovedAndHeld",
     [] {
         Rig rig;
         rig.state.targetJointPos = {0, 0, 0, 0, 0, 0, 7, 8, 9};
         rig.PushJoints({10, 20, 30, 40, 50, 60}, 0ms);
         rig.At(4ms);
         EXPECT_EQ(rig.Cycle(), (JointArray{10, 20, 30, 40, 50, 60, 7, 8, 9}));
         EXPECT_EQ(rig.interpolator.GetQueueSize(), 0u);
         for (auto t : {8ms, 12ms, 500ms}) {
             rig.At(t);
             EXPECT_EQ(rig.Cycle(), (JointArray{10, 20, 30, 40, 50, 60, 7, 8, 9}));
         }
     }},
    {"EleventhPushDropsTheOldest",
     [] {
         Rig rig;
         // Target k at k * 100 ms with A1 = k * k; the average is 100 ms.
         for (int k = 1; k <= 11; ++k)
             rig.PushJoints({static_cast<float>(k * k)}, k * 100ms);
         EXPECT_EQ(rig.interpolator.GetQueueSize(), 10u);
         rig.At(200ms);
         // Play time 0: the front is target 2 at 200 ms, f = 4 / 200 (target 1
         // would give 1 * 4 / 100).
         EXPECT_NEAR(rig.Cycle()[0], 4.0f * 4.0f / 200.0f, 1e-6f);
     }},
    {"TargetAheadOfTheHorizonMovesByCycleOverRemaining",
     [] {
         Rig rig;
         rig.state.targetJointPos = {1, 1, 1, 1, 1, 1, 0, 0, 0};
         TenMillisecondPace(rig, {6, 11, 1, 1, 1, 1}, {100, 100, 100, 100, 100, 100});
         // Now 10 ms, play time -10 ms: target 0 (at 0) is 10 ms away.
         const float f = 4.0f / 10.0f;
         ExpectJoints(rig.Cycle(), {1 + 5 * f, 1 + 10 * f, 1, 1, 1, 1, 0, 0, 0}, 1e-5f, "f = 0.4");
     }},
    {"ExternalAxesBlend",
     [] {
         Rig rig;
         rig.state.targetJointPos = {1, 2, 3, 4, 5, 6, 10, 20, 30};
         TargetPosition axes;
         axes.externalAxes = std::array<float, 3>{110, 20, -70};
         axes.time = rig.start;
         rig.Push(axes);
         rig.At(10ms);
         rig.PushJoints({}, 10ms);
         ExpectJoints(rig.Cycle(), {1, 2, 3, 4, 5, 6, 10 + 100 * 0.4f, 20, 30 - 100 * 0.4f}, 1e-5f, "f = 0.4");
     }},
    {"TargetWithoutPartsChangesNothing",
     [] {
         Rig rig;
         rig.state.targetJointPos = {1, 2, 3, 4, 5, 6, 7, 8, 9};
         TargetPosition empty;
         empty.time = rig.start;
         // Ahead of the horizon (blended), then due (applied).
         rig.Push(empty);
         rig.At(10ms);
         empty.time = rig.start + 10ms;
         rig.Push(empty);
         EXPECT_EQ(rig.Cycle(), (JointArray{1, 2, 3, 4, 5, 6, 7, 8, 9}));
         rig.At(100ms);
         EXPECT_EQ(rig.Cycle(), (JointArray{1, 2, 3, 4, 5, 6, 7, 8, 9}));
         EXPECT_EQ(rig.interpolator.GetQueueSize(), 0u);
     }},
    {"PartialCartesianTargetChangesNothing",
     [] {
         Rig rig;
         rig.state.targetJointPos = {1, 2, 3, 4, 5, 6, 7, 8, 9};
         TargetPosition positionOnly;
         positionOnly.position = DataTypes::Vector3{500, 0, 0};
         positionOnly.time = rig.start;
         rig.Push(positionOnly);
         rig.At(4ms);
         EXPECT_EQ(rig.Cycle(), (JointArray{1, 2, 3, 4, 5, 6, 7, 8, 9}));
     }},
    {"MinusOneEightyBlendsAsOneEighty",
     [] {
         Rig rig;
         rig.state.targetJointPos = {100, 0, 0, 170, 0, 0, 0, 0, 0};
         rig.state.tcp.SetTranslation(100, 0, 0);
         rig.state.SetABC(170, 0, 0);
         TargetPosition pose;
         pose.position = DataTypes::Vector3{200, 0, 0};
         pose.orientation = DataTypes::Vector3{-180, 0, 0};
         pose.time = rig.start;
         rig.Push(pose);
         rig.At(10ms);
         rig.PushJoints({100, 0, 0, 170}, 10ms);
         const JointArray result = rig.Cycle();
         // f = 0.4: X 100 -> 200 and A 170 -> 180 (not through 0 to -180).
         EXPECT_NEAR(result[0], 140.0f, 1e-3f);
         EXPECT_NEAR(result[3], 174.0f, 1e-3f);
     }},
    {"UnreachableTargetThrows22EveryCycleUntilReplaced",
     [] {
         Rig rig;
         TargetPosition far;
         far.position = DataTypes::Vector3{20000, 0, 0};
         far.orientation = DataTypes::Vector3{0, 0, 0};
         far.time = rig.start;
         rig.Push(far);
         // Due and alone: it is applied, fails and stays.
         for (auto t : {4ms, 8ms, 12ms, 2000ms}) {
             rig.At(t);
             EXPECT_EQ(rig.CycleError(), KinematicState::KinReach) << t.count();
             EXPECT_EQ(rig.interpolator.GetQueueSize(), 1u);
         }
         EXPECT_EQ(rig.state.targetJointPos, JointArray{});
         // A newer target takes its place.
         rig.PushJoints({5}, 2000ms);
         rig.At(2004ms);
         EXPECT_EQ(rig.CycleError(), 0);
         EXPECT_EQ(rig.state.targetJointPos[0], 5.0f);
     }},
    {"UnreachableTargetAheadThrowsUntilOverdue",
     [] {
         Rig rig;
         TenMillisecondPace(rig);
         TargetPosition far;
         far.position = DataTypes::Vector3{0, 1e6f, 0};
         far.orientation = DataTypes::Vector3{0, 0, 0};
         far.time = rig.start + 20ms;
         rig.Push(far);
         rig.PushJoints({3}, 30ms);
         // The far target is the front in the cycles at 28, 32 and 36 ms.
         int errors = 0;
         for (auto t = 12ms; t <= 60ms; t += 4ms) {
             rig.At(t);
             const int code = rig.CycleError();
             EXPECT_TRUE(code == 0 || code == KinematicState::KinReach) << code;
             errors += code != 0 ? 1 : 0;
         }
         EXPECT_EQ(errors, 3);
         EXPECT_EQ(rig.state.targetJointPos[0], 3.0f);
     }},
    {"JumpBeyondMaximumVelocityThrows51NamingTheJoint",
     [] {
         // 45 units per second: 0.18 per 4 ms cycle.
         Rig rig(std::make_unique<PoseKinematic>(45.0f));
         rig.PushJoints({0.1f, 0.1f, 10.0f}, 0ms);
         rig.At(4ms);
         EXPECT_EQ(rig.CycleError(), KinematicState::Velocity);
         EXPECT_NE(rig.lastError.find("A3"), std::string::npos) << rig.lastError;
         EXPECT_EQ(rig.state.targetJointPos, JointArray{});
     }},
    {"WithoutKinematicOrCycleTimeTheCommandedJointsHold",
     [] {
         Rig rig(nullptr);
         rig.state.targetJointPos = {1, 2, 3, 4, 5, 6, 7, 8, 9};
         rig.PushJoints({50}, 0ms);
         rig.At(4ms);
         EXPECT_EQ(rig.Cycle(), (JointArray{1, 2, 3, 4, 5, 6, 7, 8, 9}));
         rig.interpolator.SetKinematics(std::make_unique<PoseKinematic>(1e6f, 0.0));
         EXPECT_EQ(rig.Cycle(), (JointArray{1, 2, 3, 4, 5, 6, 7, 8, 9}));
         EXPECT_EQ(rig.interpolator.GetQueueSize(), 1u);
         rig.interpolator.SetKinematics(std::make_unique<PoseKinematic>());
         EXPECT_EQ(rig.Cycle(), (JointArray{50, 0, 0, 0, 0, 0, 7, 8, 9}));
     }},
    {"LatestTargetWithoutInterpolation",
     [] {
         Rig rig;
         rig.state.targetJointPos = {0, 0, 0, 0, 0, 0, 4, 5, 6};
         for (int k = 1; k <= 3; ++k)
             rig.PushJoints({static_cast<float>(k)}, k * 10ms);
         EXPECT_EQ(rig.interpolator.InterpolateLatest(rig.state), (JointArray{3, 0, 0, 0, 0, 0, 4, 5, 6}));
         EXPECT_EQ(rig.interpolator.GetQueueSize(), 1u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Interpolator, InterpolatorScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST_P(InterpolatorScenario, Runs) { GetParam().run(); }

// A steady 10 ms stream of a ramp (10 units per second), cycles every 4 ms:
// from target 2 on, every cycle commands the ramp's value 16 ms back, which
// the drives take one cycle later: each target is reached 20 ms after its
// arrival, linearly in between.
TEST(Interpolator, SteadyStreamIsPlayedTwoIntervalsLateAndLinear)
{
    Rig rig;
    auto ramp = [](double ms) { return static_cast<float>(std::max(0.0, ms) * 0.01); };
    int exactHits = 0;
    for (int t = 0; t <= 600; t += 2) {
        rig.At(std::chrono::milliseconds(t));
        if (t % 10 == 0 && t <= 500)
            rig.PushJoints({ramp(t)}, std::chrono::milliseconds(t));
        if (t % 4 != 0)
            continue;
        const float commanded = rig.Cycle()[0];
        if (t >= 40 && t <= 500) {
            EXPECT_NEAR(commanded, ramp(t - 16), kTolerance) << "cycle at " << t << " ms";
            if ((t - 16) % 10 == 0) {
                EXPECT_NEAR(commanded, ramp(t - 16), 1e-6f) << "target of " << t - 16 << " ms";
                ++exactHits;
            }
        }
    }
    EXPECT_GT(exactHits, 20);
    // The stream ended at 500 ms: its last target is held.
    EXPECT_NEAR(rig.state.targetJointPos[0], ramp(500), 1e-6f);
}

// A 10 ms sine stream (peak 63 units/s, limit 100) whose frame at 1 s
// comes 53 ms late, on its old path: the arm is not stopped, no cycle
// steps beyond the limit, and it follows the sine again once the late
// interval has left the average.
TEST(Interpolator, SineStreamWithOneLateFrameIsFollowedWithinTheLimitAndWithoutA51)
{
    constexpr float Limit = 100.0f;
    Rig rig(std::make_unique<PoseKinematic>(Limit));
    const auto sine = [](double ms) { return static_cast<float>(10.0 * std::sin(2.0 * M_PI * ms / 1000.0)); };
    const float mostPerCycle = Limit * 0.004f;
    int next = 0;
    float previous = 0.0f;
    int errors = 0;
    double worstAfterwards = 0.0;
    for (int t = 0; t <= 2000; ++t) {
        rig.At(std::chrono::milliseconds(t));
        if (t == next) {
            rig.PushJoints({sine(t)}, std::chrono::milliseconds(t));
            next = t == 990 ? 1053 : t + 10;
        }
        if (t % 4 != 0)
            continue;
        const int error = rig.CycleError();
        errors += error != 0 ? 1 : 0;
        const float commanded = rig.state.targetJointPos[0];
        EXPECT_LE(std::fabs(commanded - previous), mostPerCycle * 1.0001f) << "cycle at " << t << " ms";
        previous = commanded;
        if (t >= 1500)
            worstAfterwards = std::max(worstAfterwards, static_cast<double>(std::fabs(commanded - sine(t - 16))));
    }
    EXPECT_EQ(errors, 0) << rig.lastError;
    EXPECT_LT(worstAfterwards, 0.05);
}

// The same sine, but the listener stalls twice and then reads what has
// come in at once: the frames of 1000 to 1040 ms at 1040 ms, those of 1500
// to 1520 ms at 1520 ms, each stamped with the time it was read. They still
// move at the sine's pace, so no cycle refuses them, none steps beyond the
// limit, and the sine is followed again afterwards.
TEST(Interpolator, SineStreamReadInBurstsIsFollowedWithoutA51)
{
    constexpr float Limit = 100.0f;
    Rig rig(std::make_unique<PoseKinematic>(Limit));
    const auto sine = [](double ms) { return static_cast<float>(10.0 * std::sin(2.0 * M_PI * ms / 1000.0)); };
    const auto readAt = [](int sent) {
        return sent >= 1000 && sent <= 1040 ? 1040 : sent >= 1500 && sent <= 1520 ? 1520 : sent;
    };
    const float mostPerCycle = Limit * 0.004f;
    float previous = 0.0f;
    int errors = 0;
    double worstAfterwards = 0.0;
    for (int t = 0; t <= 2000; ++t) {
        rig.At(std::chrono::milliseconds(t));
        for (int sent = t - t % 10 - 40; sent <= t; sent += 10)
            if (sent >= 0 && sent % 10 == 0 && readAt(sent) == t)
                rig.PushJoints({sine(sent)}, std::chrono::milliseconds(t));
        if (t % 4 != 0)
            continue;
        const int error = rig.CycleError();
        errors += error != 0 ? 1 : 0;
        const float commanded = rig.state.targetJointPos[0];
        EXPECT_LE(std::fabs(commanded - previous), mostPerCycle * 1.0001f) << "cycle at " << t << " ms";
        previous = commanded;
        if (t >= 1800)
            worstAfterwards = std::max(worstAfterwards, static_cast<double>(std::fabs(commanded - sine(t - 16))));
    }
    EXPECT_EQ(errors, 0) << rig.lastError;
    EXPECT_LT(worstAfterwards, 0.05);
}

// The same sine from a sender that runs late: the frame of 1000 ms leaves
// 11 to 19 ms late, and the sender, skipping what it missed, sends the
// frame of 1020 ms 1 to 9 ms after it (the one of 1010 ms never comes).
// Two intervals' motion arrive within a few milliseconds of the frame
// before; no cycle refuses them, and the stream's last target is reached.
TEST(Interpolator, SineStreamFromALateSenderThatSkipsAFrameIsFollowedWithoutA51)
{
    constexpr float Limit = 45.0f;
    // 31.4 units/s at its steepest, as the real-time stream tests send.
    const auto sine = [](double ms) { return static_cast<float>(10.0 * std::sin(M_PI * ms / 1000.0)); };
    for (int lateMs = 11; lateMs <= 19; lateMs += 2) {
        for (int afterMs = 1; afterMs <= 9; ++afterMs) {
            SCOPED_TRACE("late " + std::to_string(lateMs) + " ms, next " + std::to_string(afterMs) + " ms after");
            Rig rig(std::make_unique<PoseKinematic>(Limit));
            // When the frame of each 10 ms slot is read, in milliseconds; -1: never.
            const auto readAt = [&](int slot) {
                return slot == 1000 ? 1000 + lateMs : slot == 1010 ? -1 : slot == 1020 ? 1000 + lateMs + afterMs : slot;
            };
            int errors = 0;
            for (int t = 0; t <= 2100; ++t) {
                rig.At(std::chrono::milliseconds(t));
                for (int slot = 0; slot <= 2000; slot += 10)
                    if (readAt(slot) == t)
                        rig.PushJoints({sine(slot)}, std::chrono::milliseconds(t));
                if (t % 4 == 0)
                    errors += rig.CycleError() != 0 ? 1 : 0;
            }
            EXPECT_EQ(errors, 0) << rig.lastError;
            EXPECT_NEAR(rig.state.targetJointPos[0], sine(2000), 1e-3f);
        }
    }
}

// A stream that jumps 20 units and stays there: every cycle refuses it with
// 51, and the arm holds where it was.
TEST(Interpolator, AStreamThatJumps20GetsA51InEveryCycleAndTheArmHolds)
{
    Rig rig(std::make_unique<PoseKinematic>(100.0f));
    int refused = 0;
    for (int t = 0; t <= 600; t += 2) {
        rig.At(std::chrono::milliseconds(t));
        if (t % 10 == 0)
            rig.PushJoints({t < 300 ? 0.0f : 20.0f}, std::chrono::milliseconds(t));
        if (t % 4 != 0)
            continue;
        const int error = rig.CycleError();
        if (t < 300) {
            EXPECT_EQ(error, 0) << t;
        } else if (t >= 330) {
            EXPECT_EQ(error, KinematicState::Velocity) << t;
            EXPECT_NE(rig.lastError.find("A1"), std::string::npos) << rig.lastError;
        }
        refused += error == KinematicState::Velocity ? 1 : 0;
        EXPECT_EQ(rig.state.targetJointPos[0], 0.0f) << t;
    }
    EXPECT_GT(refused, 60);
}

// A pause is not an arrival interval: after ten minutes a 10 ms stream is
// again reached 20 ms after each arrival from its first target on; a
// stream slowing to 30 ms has its new pace within 20 targets.
TEST(Interpolator, PauseKeepsThePaceAndASlowingStreamAdapts)
{
    Rig rig;
    for (int t = 0; t <= 200; t += 10)
        rig.PushJoints({1}, std::chrono::milliseconds(t));
    rig.At(300ms);
    rig.Cycle();
    ASSERT_FLOAT_EQ(rig.interpolator.GetAverageIntervalMs(), 10.0f);

    const auto pause = std::chrono::minutes(10);
    rig.At(pause);
    rig.Cycle();
    // The first target after the pause, and a stream on from it.
    for (int k = 0; k < 3; ++k)
        rig.PushJoints({1.0f + 0.1f * static_cast<float>(k + 1)}, pause + k * 10ms);
    EXPECT_FLOAT_EQ(rig.interpolator.GetAverageIntervalMs(), 10.0f);
    rig.At(pause + 16ms);
    EXPECT_NEAR(rig.Cycle()[0], 1.1f, 1e-6f);

    // Slowing down to 30 ms.
    auto t = pause + 20ms;
    for (int k = 1; k <= 20; ++k) {
        t += 30ms;
        rig.PushJoints({1}, t);
        if (k < 20) {
            EXPECT_LT(rig.interpolator.GetAverageIntervalMs(), 30.0f - 1e-3f) << k;
        }
    }
    EXPECT_NEAR(rig.interpolator.GetAverageIntervalMs(), 30.0f, 1e-3f);
}

// On arrival each target is judged against the target accepted before it,
// over the time between them and the stream's own average interval: a
// stream within the joints' velocity (100 units/s) is queued, a jump is
// refused and names the first joint too fast, a Cartesian target out of
// reach is refused, and a stream that goes on from the accepted target
// after a refusal is accepted again. A new stream after one at 2 ms is
// judged by its own pace.
TEST(Interpolator, ArrivingTargetsAreJudgedByTheStreamsOwnPace)
{
    Rig rig(LimitedKinematic());
    rig.interpolator.ObserveSetPoint(rig.state.targetJointPos);
    struct Frame {
        int ms;
        JointArray joints; // A1..A6, E1..E3
        bool cartesianOutOfReach;
        const char* refusal; // "" when accepted
    };
    const auto external = [&](JointArray j) {
        TargetPosition t = rig.Joints(j, 0ms);
        t.externalAxes = std::array<float, 3>{j[6], j[7], j[8]};
        return t;
    };
    // A client at 2 ms apart; then a new one every 10 ms (its first interval
    // 6 ms), one unit a frame: 1.0 in 6 ms passes only by its own pace.
    std::vector<Frame> fast;
    for (int k = 0; k < 25; ++k)
        fast.push_back({2 * k, {}, false, ""});
    const Frame frames[] = {
        {60, {}, false, ""},
        {66, {1.0f}, false, ""},
        {76, {2.0f}, false, ""},
        {86, {7.0f}, false, "VELOCITY A1"},
        {96, {3.0f}, false, ""}, // on from 2.0 at 76 ms
        {106, {3.0f, 0, 0, 0, 0, 0, 3.0f}, false, "VELOCITY E1"},
        {116, {}, true, "REACH"},
        {126, {4.0f}, false, ""},
    };
    for (const Frame& f : fast) {
        rig.At(std::chrono::milliseconds(f.ms));
        EXPECT_TRUE(rig.interpolator.Offer(rig.Joints(f.joints, rig.clock.Now() - rig.start)).accepted);
    }
    ASSERT_NEAR(rig.interpolator.GetAverageIntervalMs(), 2.0f, 1e-3f);
    rig.interpolator.BeginStream();
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.ms);
        rig.At(std::chrono::milliseconds(f.ms));
        TargetPosition target = f.joints[6] != 0.0f ? external(f.joints) : rig.Joints(f.joints, 0ms);
        if (f.cartesianOutOfReach) {
            target.joints.reset();
            target.position = DataTypes::Vector3{20000, 0, 0};
            target.orientation = DataTypes::Vector3{0, 0, 0};
        }
        target.time = rig.clock.Now();
        const std::size_t queued = rig.interpolator.GetQueueSize();
        const Interpolator::Verdict verdict = rig.interpolator.Offer(target);
        EXPECT_EQ(verdict.reason, f.refusal);
        EXPECT_EQ(verdict.accepted, *f.refusal == '\0');
        EXPECT_EQ(rig.interpolator.GetQueueSize(), queued + (verdict.accepted ? 1 : 0)) << "queued only when accepted";
        EXPECT_EQ(rig.interpolator.TakeRefusal(), verdict.accepted ? 0 : verdict.state);
    }
}

// Cartesian targets along a line, on the six-axis arm and on a gantry: the
// commanded joints reach each target within 1e-3 mm by forward kinematics.
struct CartesianCase {
    const char* name;
    std::function<std::unique_ptr<Zorvan::Kinematic::RobotKinematic>()> make;
    JointArray start;
    DataTypes::Vector3 step; // per target, every 10 ms
};

// Test names and failure messages show the case by its name.
void PrintTo(const CartesianCase& c, std::ostream* out) { *out << c.name; }

class CartesianStream : public ::testing::TestWithParam<CartesianCase> {};

const CartesianCase kCartesianCases[] = {
    {"SixAxisArm",
     [] { return MakeArm<Zorvan::Kinematic::RobotKinematicArticulatedArm6Axis>(KinematicsFixture("arm6.xml")); },
     {10, 20, -30, 40, 50, 60},
     {0.05f, -0.03f, 0.02f}},
    {"ThreeAxisGantry",
     [] { return MakeArm<Zorvan::Kinematic::RobotKinematicCartesian3Axis>(KinematicsFixture("gantry3.xml")); },
     {100, 150, 50},
     {0.1f, 0.05f, -0.02f}},
};

INSTANTIATE_TEST_SUITE_P(Interpolator, CartesianStream, ::testing::ValuesIn(kCartesianCases),
                         [](const ::testing::TestParamInfo<CartesianCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_P(CartesianStream, TracksItsTargetsByForwardKinematics)
{
    const CartesianCase& c = GetParam();
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> live = c.make();
    Rig rig(live->clone());
    // The cycle's state as the robot master keeps it: commanded joints and
    // their forward kinematics.
    auto forward = [&](const JointArray& joints) {
        live->SetJoints(joints, false);
        rig.state.targetJointPos = joints;
        rig.state.tcp = live->m_Tcp;
        rig.state.UpdateABC();
    };
    forward(c.start);
    const DataTypes::Vector3 origin = rig.state.tcp.GetTranslation();
    const DataTypes::Vector3 abc{rig.state.a, rig.state.b, rig.state.c};
    auto target = [&](int k) { return origin + c.step * static_cast<float>(k); };

    int checked = 0;
    for (int t = 0; t <= 700; t += 2) {
        rig.At(std::chrono::milliseconds(t));
        if (t % 10 == 0 && t <= 500) {
            TargetPosition pose;
            pose.position = target(t / 10);
            pose.orientation = abc;
            pose.time = rig.start + std::chrono::milliseconds(t);
            rig.Push(pose);
        }
        if (t % 4 != 0)
            continue;
        JointArray result;
        ASSERT_NO_THROW(result = rig.interpolator.GetJoints(rig.state)) << "cycle at " << t << " ms";
        forward(result);
        // The stream starts at full speed; the axes start from rest at
        // their accelerations and are on it from the target of 60 ms on.
        if (t >= 76 && (t - 16) % 20 == 0 && t - 16 <= 500) {
            const DataTypes::Vector3 reached = rig.state.tcp.GetTranslation();
            const DataTypes::Vector3 wanted = target((t - 16) / 10);
            EXPECT_NEAR(reached.x, wanted.x, 1e-3f) << "target of " << t - 16 << " ms";
            EXPECT_NEAR(reached.y, wanted.y, 1e-3f) << "target of " << t - 16 << " ms";
            EXPECT_NEAR(reached.z, wanted.z, 1e-3f) << "target of " << t - 16 << " ms";
            ++checked;
        }
    }
    EXPECT_GT(checked, 20);
    const DataTypes::Vector3 last = rig.state.tcp.GetTranslation();
    EXPECT_NEAR(last.x, target(50).x, 1e-3f);
    EXPECT_NEAR(last.y, target(50).y, 1e-3f);
    EXPECT_NEAR(last.z, target(50).z, 1e-3f);
}

} // namespace
