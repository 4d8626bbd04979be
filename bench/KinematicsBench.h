#pragma once
// What the kinematics benchmarks share: a kinematic with its default
// geometry, set up as the robot master would after Init (no robot file
// needed), joint sets near a centre as consecutive targets of a motion
// would be, and the TCP poses of those joint sets.

#include "core/Matrix44.h"
#include "kinematics/RobotKinematic.h"

#include "bench/TimeBatches.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

namespace ZorvanBench {

// A kinematic and joints well inside its reach, and how far (user units)
// the joint sets of a row stray from them.
struct KinematicUnderTest {
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic;
    Zorvan::Kinematic::JointArray centre;
    float spread = 3.0f;
};

// User-format limits of the first joints (the others none) and the 4 ms
// cycle the robot master sets.
inline void SetLimits(Zorvan::Kinematic::RobotKinematic& k, const std::vector<std::array<float, 2>>& user)
{
    Zorvan::Kinematic::JointLimits limits{};
    for (std::size_t j = 0; j < user.size(); ++j)
        limits[j] = user[j];
    k.SetMinMaxValues(limits);
    k.m_CycleTimeMs = 4.0;
}

// 64 joint sets whose first `joints` joints lie within spread of the
// centre's, drawn from seed.
inline std::vector<Zorvan::Kinematic::JointArray> NearbyJoints(const Zorvan::Kinematic::JointArray& centre, int joints,
                                                               unsigned seed, float spread = 3.0f)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> offset(-spread, spread);
    std::vector<Zorvan::Kinematic::JointArray> sets(64, centre);
    for (Zorvan::Kinematic::JointArray& set : sets)
        for (int i = 0; i < joints; ++i)
            set[i] += offset(random);
    return sets;
}

// The TCP pose of each joint set (SetJoints without the checks), turned
// about its own x axis by tiltDeg; the kinematic is left at centre.
inline std::vector<DataTypes::Matrix44> TargetPoses(Zorvan::Kinematic::RobotKinematic& k,
                                                    const std::vector<Zorvan::Kinematic::JointArray>& joints,
                                                    const Zorvan::Kinematic::JointArray& centre, double tiltDeg = 0.0)
{
    DataTypes::Matrix44 tilt;
    tilt.SetRotationDeg(DataTypes::Matrix44::X, tiltDeg);
    std::vector<DataTypes::Matrix44> poses;
    for (const Zorvan::Kinematic::JointArray& set : joints) {
        k.SetJoints(set, false);
        poses.push_back(tilt * k.m_Tcp); // Matrix44: a * b is b·a
    }
    k.SetJoints(centre, false);
    return poses;
}

// The forward check that every SetPosition runs on its solution, alone:
// each target solved once, then the check of the solved joints against
// the target timed in batches (its cost is part of the Inverse rows).
inline void TimeReachCheck(benchmark::State& state, Zorvan::Kinematic::RobotKinematic& k,
                           const std::vector<DataTypes::Matrix44>& poses,
                           double toleranceMm = Zorvan::Kinematic::RobotKinematic::kReachToleranceMm,
                           double toleranceDeg = Zorvan::Kinematic::RobotKinematic::kReachToleranceDeg)
{
    using Zorvan::Kinematic::RobotKinematic;
    const Zorvan::Kinematic::JointArray external{};
    std::vector<Zorvan::Kinematic::JointArray> solved;
    for (const DataTypes::Matrix44& pose : poses) {
        k.SetPosition(pose, external);
        solved.push_back(k.m_Joints);
    }
    int missed = 0;
    TimeBatches(state, static_cast<int>(poses.size()), [&](int i) {
        double mm = 0.0, deg = 0.0;
        const bool reached = k.ReachesTarget(solved[static_cast<std::size_t>(i)], poses[static_cast<std::size_t>(i)],
                                             RobotKinematic::ReachCheck::Pose, toleranceMm, toleranceDeg, mm, deg);
        missed += reached ? 0 : 1;
        benchmark::DoNotOptimize(mm);
    });
    // Checks that did not pass, over all timed calls (0 for a sound solver).
    state.counters["missed"] = missed;
}

} // namespace ZorvanBench
