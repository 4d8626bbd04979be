#pragma once
// A driven run through a scan world as the navigation hub would hand it to
// the mapping filter: per step the true pose, the drifting odometry, the
// segments of SequentialSegmentation (configuration defaults) of a seeded
// scan at the true pose, and the odometry increment since the previous
// step. [tests, benchmarks]

#include "support/navigation/ScanWorld.h"

#include "navigation/slam/ControlPosition.h"
#include "navigation/slam/FastSLAM.h"
#include "navigation/slam/LineSegment.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ZorvanTest::Navigation {

struct SlamStep {
    TrajectoryStep pose;
    std::vector<Zorvan::Navigation::SLAM::LineSegment> segments;
    Zorvan::Navigation::SLAM::ControlPosition control; // zero for the first step
};

// The waypoints driven through world, scans with σ (seeded from seed).
std::vector<SlamStep> RecordRun(const ScanWorld& world, const std::vector<DataTypes::Vector3>& waypoints,
                                std::uint32_t seed, double sigma = ScanWorld::kNoiseSigma,
                                const OdometryDrift& drift = {});

// The increment the hub forms from two successive odometry poses.
Zorvan::Navigation::SLAM::ControlPosition Increment(const DataTypes::Pose& previous, const DataTypes::Pose& current);

// The segments of one scan, extracted with the configuration defaults.
std::vector<Zorvan::Navigation::SLAM::LineSegment> Segments(const Scan& scan);

// FastSLAM::Init with the configuration defaults (fitting 10° / 0.07 m,
// pruning 20° / 0.14 m, weights 0.5, minimum length 0.05 m) and a seeded
// motion model of the given deviation (the hub's default 0.1).
void InitWithDefaults(Zorvan::Navigation::SLAM::FastSLAM& slam, int particles, std::uint32_t motionSeed,
                      double deviation = 0.1, float localMapSize = 10.0f);

} // namespace ZorvanTest::Navigation
