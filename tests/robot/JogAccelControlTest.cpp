// The two jog limiters: ramp at the normal rate while a jog is requested,
// stop at the fast rate, pass through while inactive.

#include "robot/JogAccelControl.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Zorvan::Kinematic::JogAccelControlCart;
using Zorvan::Kinematic::JogAccelControlJoint;

TEST(JogAccelControlTest, CartesianRampsUpAtTheRateAndStopsAtTheFastRate)
{
    JogAccelControlCart limiter;
    limiter.Init(true, 10, 500, 1500, 45, 180);
    double trans = 0;
    double rot = 0;
    limiter.SetTargetVel(100, 10, &trans, &rot);
    EXPECT_DOUBLE_EQ(trans, 5.0); // 500 mm/s^2 x 10 ms
    EXPECT_DOUBLE_EQ(rot, 0.45);
    for (int i = 0; i < 30; ++i)
        limiter.SetTargetVel(100, 10, &trans, &rot);
    EXPECT_DOUBLE_EQ(trans, 100.0); // clamped at the target
    EXPECT_DOUBLE_EQ(rot, 10.0);
    limiter.SetTargetVel(50, 0, &trans, &rot); // still jogging: the normal rate down
    EXPECT_DOUBLE_EQ(trans, 95.0);
    limiter.SetTargetVel(0, 0, &trans, &rot); // all zero: the fast rate
    EXPECT_DOUBLE_EQ(trans, 80.0);
    EXPECT_NEAR(rot, 10.0 - 0.45 - 1.8, 1e-12);
    limiter.Reset();
    limiter.SetTargetVel(0, 0, &trans, &rot);
    EXPECT_EQ(trans, 0.0);
    limiter.Init(false, 10, 500, 1500, 45, 180);
    limiter.SetTargetVel(-70, 3, &trans, &rot);
    EXPECT_EQ(trans, -70.0);
    EXPECT_EQ(rot, 3.0);
}

TEST(JogAccelControlTest, JointRatesPerJoint)
{
    JogAccelControlJoint limiter;
    EXPECT_EQ(limiter.m_Accel[4], 45.0);
    EXPECT_EQ(limiter.m_FastDecel[8], 180.0);
    std::array<float, 9> accel{10, 20, 30, 40, 50, 60, 70, 80, 90};
    std::array<float, 9> decel{};
    decel.fill(1000);
    limiter.Init(true, 100, accel.data(), decel.data());
    std::array<double, 9> target{};
    target.fill(-100);
    std::array<double, 9> out{};
    limiter.SetTargetVel(target.data(), out.data());
    for (std::size_t j = 0; j < 9; ++j)
        EXPECT_DOUBLE_EQ(out[j], -accel[j] * 0.1) << j;
    target.fill(0);
    limiter.SetTargetVel(target.data(), out.data());
    for (double v : out)
        EXPECT_EQ(v, 0.0); // 1000 x 0.1 passes 0: clamped
}

} // namespace

namespace {

// One step of the joint limiter as a table (4 ms, 90 / 360 deg/s^2): the
// normal rate while a jog is requested, also for slowing down; the fast rate
// only when the nine targets together are about zero; an inactive limiter
// passes the targets through.
TEST(JogAccelControlTest, JointStepTable)
{
    struct Case {
        const char* name;
        bool active;
        double current; // every joint
        double target; // every joint
        double expected;
    };
    const Case cases[] = {
        {"speeding up at the rate", true, 0, 50, 0.36},
        {"slowing down while jogging: the rate", true, 10, 5, 9.64},
        {"reaching the target, not passing it", true, 49.9, 50, 50},
        {"all about zero: the fast rate", true, 10, 0.00001, 10 - 1.44},
        {"just above about zero: the rate", true, 10, 0.00002, 9.64},
        {"stopping within one fast step", true, 1.0, 0, 0},
        {"negative direction", true, -10, -50, -10.36},
        {"inactive passes through", false, 3, -70, -70},
    };
    std::array<float, 9> accel{};
    std::array<float, 9> decel{};
    accel.fill(90);
    decel.fill(360);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JogAccelControlJoint joint;
        joint.Init(c.active, 4, accel.data(), decel.data());
        joint.m_Vel.fill(c.current);
        std::array<double, 9> target{};
        target.fill(c.target);
        std::array<double, 9> out{};
        joint.SetTargetVel(target.data(), out.data());
        for (double v : out)
            EXPECT_NEAR(v, c.expected, 1e-12);
        if (c.active) {
            EXPECT_EQ(joint.m_Vel, out); // kept for the next cycle
        }
    }
    // One joint requested keeps the normal rate for the others' stop.
    JogAccelControlJoint joint;
    joint.Init(true, 4, accel.data(), decel.data());
    joint.m_Vel.fill(10);
    std::array<double, 9> target{};
    target[0] = 20;
    std::array<double, 9> out{};
    joint.SetTargetVel(target.data(), out.data());
    EXPECT_NEAR(out[0], 10.36, 1e-12);
    EXPECT_NEAR(out[8], 9.64, 1e-12);
}

// The Cartesian limiter (4 ms, 500 / 1500 mm/s^2, 45 / 180 deg/s^2): the
// fast rate only when translation and rotation together are about zero.
TEST(JogAccelControlTest, CartesianStepTable)
{
    struct Case {
        const char* name;
        bool active;
        double trans, rot; // current
        double targetTrans, targetRot; // requested
        double expectedTrans, expectedRot;
    };
    const Case cases[] = {
        {"speeding up at the rates", true, 0, 0, 100, 10, 2.0, 0.18},
        {"both about zero: the fast rates", true, 10, 1, 0.00004, 0.00004, 4.0, 0.28},
        {"sum just above about zero: the rates", true, 10, 1, 0.00006, 0.00005, 8.0, 0.82},
        {"rotation requested: translation slows at its rate", true, 10, 0, 0, 5, 8.0, 0.18},
        {"inactive passes through", false, 3, 2, -70, 4, -70, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JogAccelControlCart cart;
        cart.Init(c.active, 4, 500, 1500, 45, 180);
        cart.m_VelTrans = c.trans;
        cart.m_VelRot = c.rot;
        double trans = 0;
        double rot = 0;
        cart.SetTargetVel(c.targetTrans, c.targetRot, &trans, &rot);
        EXPECT_NEAR(trans, c.expectedTrans, 1e-12);
        EXPECT_NEAR(rot, c.expectedRot, 1e-12);
        if (c.active) {
            EXPECT_EQ(cart.m_VelTrans, trans);
            EXPECT_EQ(cart.m_VelRot, rot);
        }
    }
}

} // namespace
