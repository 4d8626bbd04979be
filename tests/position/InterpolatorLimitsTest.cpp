// The interpolator at the joints' limits, on an injected clock: streams that
// start, stop or jump faster than the arm may, an arm taken over in motion,
// and the cycle's set-point observed while the listener holds the queue.

#include "InterpolatorRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The first cycle whose A1 set-point moves faster than 100 units/s or
// changes its step by more than 500 units/s^2 allows, as text; empty when
// every one keeps the limits.
std::string FirstLimitBreach(const std::vector<float>& points)
{
    constexpr double Cycle = 0.004;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const double step = static_cast<double>(points[i]) - points[i - 1];
        if (std::fabs(step) > 100.0 * Cycle * 1.0001)
            return "velocity at cycle " + std::to_string(i) + ": " + std::to_string(step / Cycle);
        if (i < 2)
            continue;
        const double change = step - (static_cast<double>(points[i - 1]) - points[i - 2]);
        // Float set-points: a few millionths of a unit of rounding.
        if (std::fabs(change) > 500.0 * Cycle * Cycle * 1.0001 + 1e-5)
            return "acceleration at cycle " + std::to_string(i) + ": " + std::to_string(change / (Cycle * Cycle));
    }
    return {};
}
// A stream that starts at 80 units/s from rest, runs for 0.6 s and then
// stops dead: the arm starts and stops at its acceleration (overshooting
// the stop a little and coming back), never faster than its velocity,
// runs on the stream's path in between, and comes to rest on the last
// target, without a refusal.
TEST(Interpolator, AStreamStartingAtSpeedAndStoppingDeadIsFollowedWithinVelocityAndAcceleration)
{
    Rig rig(LimitedKinematic());
    const auto ramp = [](double ms) { return static_cast<float>(0.08 * std::clamp(ms, 0.0, 600.0)); };
    std::vector<float> points{0.0f};
    int errors = 0;
    double worstOnThePath = 0.0;
    for (int t = 0; t <= 1500; t += 2) {
        rig.At(std::chrono::milliseconds(t));
        if (t % 10 == 0 && t <= 600)
            rig.PushJoints({ramp(t)}, std::chrono::milliseconds(t));
        if (t % 4 != 0)
            continue;
        errors += rig.CycleError() != 0 ? 1 : 0;
        points.push_back(rig.state.targetJointPos[0]);
        // Up to speed after 0.16 s, the lag closed at the 20 units/s left
        // below the velocity limit by 0.5 s.
        if (t >= 500 && t <= 600)
            worstOnThePath = std::max(worstOnThePath, std::fabs(static_cast<double>(points.back()) - ramp(t - 16)));
    }
    EXPECT_EQ(errors, 0) << rig.lastError;
    EXPECT_EQ(FirstLimitBreach(points), "");
    EXPECT_LT(worstOnThePath, 1e-3);
    EXPECT_GT(*std::max_element(points.begin(), points.end()), ramp(600) + 1.0f) << "no overshoot: not braked";
    EXPECT_NEAR(points.back(), ramp(600), 1e-4f);
}

// The same stream ending dead on A1's maximum of 48: the arm slows in time
// to stop on it, never beyond it, within velocity and acceleration.
TEST(Interpolator, AStreamStoppingDeadOnASoftwareLimitIsNotOvershot)
{
    auto kinematic = LimitedKinematic();
    kinematic->m_NumRobotJoints = 6;
    kinematic->m_MinMax[0] = {-100.0f, 48.0f};
    Rig rig(std::move(kinematic));
    const auto ramp = [](double ms) { return static_cast<float>(0.08 * std::clamp(ms, 0.0, 600.0)); };
    std::vector<float> points{0.0f};
    int errors = 0;
    for (int t = 0; t <= 1500; t += 2) {
        rig.At(std::chrono::milliseconds(t));
        if (t % 10 == 0 && t <= 600)
            rig.PushJoints({ramp(t)}, std::chrono::milliseconds(t));
        if (t % 4 != 0)
            continue;
        errors += rig.CycleError() != 0 ? 1 : 0;
        points.push_back(rig.state.targetJointPos[0]);
    }
    EXPECT_EQ(errors, 0) << rig.lastError;
    EXPECT_EQ(FirstLimitBreach(points), "");
    EXPECT_LE(*std::max_element(points.begin(), points.end()), 48.0f);
    EXPECT_NEAR(points.back(), 48.0f, 1e-4f);
}

// A refused jump while the arm moves at 80 units/s: the cycle that gets the
// 51 brakes (as the robot master does) and the arm comes to rest at its
// acceleration, not within one cycle; a stream that then goes on from
// where the arm stands is followed again.
TEST(Interpolator, ARefusedJumpBrakesAtTheAccelerationAndTheStreamIsFollowedAgain)
{
    Rig rig(LimitedKinematic());
    std::vector<float> points{0.0f};
    float value = 0.0f;
    int refused = 0;
    bool resumed = false;
    for (int t = 0; t <= 1500; t += 2) {
        rig.At(std::chrono::milliseconds(t));
        if (t % 10 == 0) {
            value = t < 400 ? 0.08f * static_cast<float>(t) : t == 400 ? value + 40.0f : value;
            if (t == 800) {
                // The client sends from where the arm stands.
                value = rig.state.targetJointPos[0] + 0.5f;
                resumed = true;
            }
            rig.PushJoints({value}, std::chrono::milliseconds(t));
        }
        if (t % 4 != 0)
            continue;
        if (rig.CycleError() == KinematicState::Velocity) {
            ++refused;
            rig.state.targetJointPos = rig.interpolator.BrakingJoints(rig.state);
        }
        points.push_back(rig.state.targetJointPos[0]);
    }
    EXPECT_TRUE(resumed);
    EXPECT_GT(refused, 10);
    EXPECT_EQ(FirstLimitBreach(points), "");
    EXPECT_NEAR(points.back(), value, 1e-4f) << "followed again";
}

// An arm taken over at speed (a jog or another stream before) with no
// target queued yet brakes to rest at its acceleration where it is, and
// does not swing back to where it was taken over.
TEST(Interpolator, AnArmTakenOverInMotionBrakesToRestWithoutSwingingBack)
{
    Rig rig(LimitedKinematic());
    // The cycles before: A1 at 80 units/s, made by another source.
    for (int k = 0; k < 5; ++k) {
        rig.interpolator.ObserveSetPoint(rig.state.targetJointPos);
        rig.state.targetJointPos[0] += 0.32f;
    }
    rig.interpolator.ObserveSetPoint(rig.state.targetJointPos);
    const float takenOver = rig.state.targetJointPos[0];
    std::vector<float> points{takenOver - 0.32f, takenOver};
    for (int c = 0; c < 60; ++c) {
        rig.At(std::chrono::milliseconds(4 * (c + 1)));
        rig.Cycle();
        rig.interpolator.ObserveSetPoint(rig.state.targetJointPos);
        points.push_back(rig.state.targetJointPos[0]);
    }
    EXPECT_EQ(FirstLimitBreach(points), "");
    EXPECT_EQ(points.back(), points[points.size() - 10]) << "at rest";
    EXPECT_GT(points.back(), takenOver + 0.05f) << "braked on, not stopped dead";
    EXPECT_TRUE(std::is_sorted(points.begin(), points.end())) << "never back";
}

} // namespace

namespace Zorvan::Network::PositionInterface {

struct InterpolatorTestAccess {
    // The lock the listener holds while it queues or judges a target.
    static std::mutex& QueueMutex(Interpolator& interpolator) { return interpolator.m_QueueMutex; }
};

} // namespace Zorvan::Network::PositionInterface

namespace {

using Zorvan::Network::PositionInterface::InterpolatorTestAccess;

// The cycle tells the interpolator every set-point while the listener holds
// the queue (preempted inside a judgement, say): the cycles go on without
// waiting for it, and the next arrival is judged from the newest set-point.
TEST(Interpolator, ObservingTheCyclesSetPointNeverWaitsForTheListener)
{
    Rig rig(LimitedKinematic());
    std::mutex& queue = InterpolatorTestAccess::QueueMutex(rig.interpolator);
    std::unique_lock<std::mutex> held(queue);
    std::atomic<bool> finished{false};
    std::thread cycle([&] {
        JointArray setPoint{};
        for (int k = 1; k <= 1000; ++k) {
            setPoint[0] = 0.05f * static_cast<float>(k);
            rig.interpolator.ObserveSetPoint(setPoint);
        }
        finished = true;
    });
    // The cycles end by themselves; 30 s is a bound for a loaded machine.
    EXPECT_TRUE(WaitFor([&] { return finished.load(); }, 30s)) << "the cycle waited for the queue lock";
    held.unlock();
    cycle.join();
    // A stream's first frame may move A1 by 2 units (100 units/s over one
    // frame of 20 ms): from the newest set-point (50), not from an older one.
    EXPECT_TRUE(rig.interpolator.Offer(rig.Joints({51.5f}, 0ms)).accepted);
}

} // namespace
