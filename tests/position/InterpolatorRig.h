#pragma once
// The interpolator tests' rig: one interpolator on an injected clock, the
// robot state the cycle feeds back, and the helpers the tests share.

#include "PositionTestSupport.h"

#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using namespace ZorvanTest;
using Zorvan::Kinematic::KinematicException;
using Zorvan::Kinematic::KinematicState;

namespace {

constexpr float kTolerance = 1e-4f;

// One interpolator, its clock and the robot state the cycle feeds back.
struct Rig {
    explicit Rig(std::unique_ptr<Zorvan::Kinematic::RobotKinematic> k = std::make_unique<PoseKinematic>())
        : interpolator(std::move(k))
    {
        interpolator.SetClock(clock.Function());
        start = clock.Now();
    }

    void At(std::chrono::nanoseconds sinceStart)
    {
        const auto now = clock.Now();
        const auto wanted = start + sinceStart;
        ASSERT_GE(wanted, now);
        clock.Advance(wanted - now);
    }

    TargetPosition Joints(JointArray j, std::chrono::nanoseconds sinceStart) const
    {
        TargetPosition t;
        t.joints = std::array<float, 6>{j[0], j[1], j[2], j[3], j[4], j[5]};
        t.time = start + sinceStart;
        return t;
    }
    void Push(TargetPosition t) { interpolator.Push(t); }
    void PushJoints(JointArray j, std::chrono::nanoseconds sinceStart) { Push(Joints(j, sinceStart)); }

    // One control cycle: the result becomes the commanded joints.
    JointArray Cycle()
    {
        const JointArray result = interpolator.GetJoints(state);
        state.targetJointPos = result;
        return result;
    }
    // The kinematic state code a cycle throws, 0 when it passes.
    int CycleError()
    {
        try {
            Cycle();
            return 0;
        } catch (const KinematicException& e) {
            lastError = e.what();
            return e.GetErrorCode();
        }
    }

    FakeClock clock;
    FakeClock::TimePoint start;
    Interpolator interpolator;
    DataTypes::RobotState state;
    std::string lastError;
};

void ExpectJoints(const JointArray& actual, const JointArray& expected, float tolerance, const std::string& where)
{
    for (std::size_t j = 0; j < 9; ++j)
        EXPECT_NEAR(actual[j], expected[j], tolerance) << where << ", slot " << j;
}

// Pushes target 0 at 0 and target 1 at 10 ms: the average interval is then
// 10 ms, the clock stands at 10 ms and target 0 is still queued.
void TenMillisecondPace(Rig& rig, JointArray first = {}, JointArray second = {})
{
    rig.PushJoints(first, 0ms);
    rig.At(10ms);
    rig.PushJoints(second, 10ms);
    ASSERT_FLOAT_EQ(rig.interpolator.GetAverageIntervalMs(), 10.0f);
}

// Joint limits of 100 units/s and 500 units/s^2 on every joint.
std::unique_ptr<PoseKinematic> LimitedKinematic()
{
    auto kinematic = std::make_unique<PoseKinematic>(100.0f);
    kinematic->m_Limits.jointAcc.fill(500.0);
    return kinematic;
}

} // namespace
