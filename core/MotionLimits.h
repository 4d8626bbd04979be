#pragma once
// The velocity and acceleration limits of a robot: per joint (A1..A6,
// E1..E3) and for the TCP. One value type travels from the robot file (the
// kinematic reads it) through the robot master to the interpreters, their
// path generators, the path elements and the commands; each receives it by
// const reference and keeps its own copy, so nothing reads a half-changed
// set. The default below is the one default of every holder.
//
// Units: joints in axis units per second (degrees or mm), per second
// squared, per second cubed; TCP in mm/s, mm/s², mm/s³; orientation in
// degrees/s, degrees/s², degrees/s³.

#include <array>
#include <cstddef>

namespace DataTypes {

struct MotionLimits {
    static constexpr std::size_t Joints = 9;
    using JointValues = std::array<double, Joints>;

    // No joint moves before a robot file gave its limits.
    JointValues jointVel{};
    JointValues jointAcc{};
    JointValues jointAccInc{};
    double cartVel = 100.0;
    double cartAcc = 1000.0;
    double cartAccInc = 3000.0;
    double oriVel = 180.0;
    double oriAcc = 1000.0;
    double oriAccInc = 3000.0;

    bool operator==(const MotionLimits&) const = default;
};

} // namespace DataTypes
