#pragma once
// The velocity and acceleration limits of a robot: per joint (A1..A6,
// E1..E3) and for the TCP, all in double from the robot file on.
//
// One set owns them: the live kinematic's m_Limits (the robot file's
// values, the external axes' in slots 6..8). The robot master reads that
// set under its cycle lock and hands copies on at fixed moments only, so
// that no thread reads a half-changed set:
// - the interpreters and their path generators, after every change of the
//   kinematic (RobotMaster::SyncJointVelData);
// - the path elements, when the path generator plans them;
// - the commands, when a program is loaded (a loaded program keeps the
//   limits it was loaded with).
// The default below is the struct's; the kinematics start from their own
// joint values before the robot file is read (RobotKinematic::SetUpParallel).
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
