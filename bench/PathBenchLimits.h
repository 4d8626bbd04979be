#pragma once
// The limits the path benchmarks hand to their elements and generators:
// joints 45 units/s (E1..E3 100), 450 units/s², 1350 units/s³; Cartesian
// 100 mm/s, 1000 mm/s², 3000 mm/s³; orientation alike in degrees.

#include "core/MotionLimits.h"

inline DataTypes::MotionLimits PathBenchLimits()
{
    DataTypes::MotionLimits limits;
    limits.jointVel = {45, 45, 45, 45, 45, 45, 100, 100, 100};
    limits.jointAcc = {450, 450, 450, 450, 450, 450, 1000, 1000, 1000};
    limits.jointAccInc = {1350, 1350, 1350, 1350, 1350, 1350, 3000, 3000, 3000};
    limits.cartVel = 100;
    limits.cartAcc = 1000;
    limits.cartAccInc = 3000;
    limits.oriVel = 100;
    limits.oriAcc = 1000;
    limits.oriAccInc = 3000;
    return limits;
}
