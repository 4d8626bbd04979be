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
    EXPECT_DOUBLE_EQ(trans, 5.0);  // 500 mm/s^2 x 10 ms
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
