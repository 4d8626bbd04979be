#pragma once
// Limits for the tests in the order the robot file lists them: nine joint
// velocities, accelerations and jerks, then the Cartesian and orientation
// velocity, acceleration and jerk.

#include "core/MotionLimits.h"

#include <algorithm>

namespace ZorvanTest {

inline DataTypes::MotionLimits MakeLimits(const float* jointVel, const float* jointAcc, const float* jointAccInc,
                                          double cartVel, double cartAcc, double cartAccInc, double oriVel,
                                          double oriAcc, double oriAccInc)
{
    DataTypes::MotionLimits limits;
    std::copy_n(jointVel, 9, limits.jointVel.begin());
    std::copy_n(jointAcc, 9, limits.jointAcc.begin());
    std::copy_n(jointAccInc, 9, limits.jointAccInc.begin());
    limits.cartVel = cartVel;
    limits.cartAcc = cartAcc;
    limits.cartAccInc = cartAccInc;
    limits.oriVel = oriVel;
    limits.oriAcc = oriAcc;
    limits.oriAccInc = oriAccInc;
    return limits;
}

} // namespace ZorvanTest
