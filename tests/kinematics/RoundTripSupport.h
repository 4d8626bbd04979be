#pragma once
// Forward -> inverse round trips over random joints: SetJoints, then
// SetPosition with the pose it committed, must give the joints and the pose
// back. A failure prints the joints, so that they can become a fixed case.

#include "kinematics/RobotKinematic.h"

#include "KinematicsTestSupport.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <random>
#include <string>

namespace ZorvanTest {

constexpr double kRoundTripJointTolerance = 1e-3; // mm or degrees
constexpr double kRoundTripPositionTolerance = 1e-3; // mm
constexpr double kRoundTripRotationTolerance = 1e-5;

// User joints drawn uniformly within the user-format limits of the robot
// joints in use; the other slots (E1..E3 included) as in base.
inline Zorvan::Kinematic::JointArray RandomJoints(const Zorvan::Kinematic::RobotKinematic& k, std::mt19937& random,
                                                  const Zorvan::Kinematic::JointArray& base = {})
{
    Zorvan::Kinematic::JointLimits limits{};
    k.GetMinMaxValues(limits);
    Zorvan::Kinematic::JointArray joints = base;
    for (int j = 0; j < k.m_NumRobotJoints && j < 6; ++j)
        joints[j] = std::uniform_real_distribution<float>(limits[j][0], limits[j][1])(random);
    return joints;
}

// One round trip; false (with the failures reported) when the joints or
// the pose did not come back.
inline bool ExpectRoundTrip(Zorvan::Kinematic::RobotKinematic& k, const Zorvan::Kinematic::JointArray& joints,
                            const std::string& label)
{
    const std::string input = label + " joints " + JointsText(joints);
    k.SetJoints(joints, false);
    const DataTypes::Matrix44 pose = k.m_Tcp;
    try {
        k.SetPosition(pose, joints);
    } catch (const std::exception& e) {
        ADD_FAILURE() << input << ": SetPosition threw " << e.what();
        return false;
    }
    Zorvan::Kinematic::JointArray back{};
    k.GetJoints(back);
    bool ok = true;
    for (int j = 0; j < k.m_NumRobotJoints && j < 6; ++j)
        if (!(std::fabs(back[j] - joints[j]) <= kRoundTripJointTolerance)) {
            ADD_FAILURE() << input << ": A" << j + 1 << " came back as " << back[j];
            ok = false;
        }
    for (int r = 0; r < 3; ++r) {
        if (!(std::fabs(k.m_Tcp(r, 3) - pose(r, 3)) <= kRoundTripPositionTolerance)) {
            ADD_FAILURE() << input << ": TCP "
                          << "xyz"[r] << " " << k.m_Tcp(r, 3) << " instead of " << pose(r, 3);
            ok = false;
        }
        for (int c = 0; c < 3; ++c)
            if (!(std::fabs(k.m_Tcp(r, c) - pose(r, c)) <= kRoundTripRotationTolerance)) {
                ADD_FAILURE() << input << ": TCP rotation (" << r << ", " << c << ") " << k.m_Tcp(r, c)
                              << " instead of " << pose(r, c);
                ok = false;
            }
    }
    return ok;
}

// Heap allocations of 20 control cycles that each step joint slot by 0.5
// and call SetJoints with the checks, SetPosition with the committed pose
// and GetJoints, as the cycle and the path generation do.
inline std::size_t CycleAllocations(Zorvan::Kinematic::RobotKinematic& k, Zorvan::Kinematic::JointArray joints,
                                    int slot)
{
    k.SetJoints(joints, true);
    AllocationCounter counter;
    for (int i = 0; i < 20; ++i) {
        joints[slot] += 0.5f;
        k.SetJoints(joints, true);
        const DataTypes::Matrix44 pose = k.m_Tcp;
        k.SetPosition(pose, joints);
        k.GetJoints(joints);
    }
    return counter.Count();
}

} // namespace ZorvanTest
