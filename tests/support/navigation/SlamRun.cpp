/*
 * Turns waypoints into the per-step input of a SLAM filter and sets such a filter up with fixed
 * parameters. RecordRun drives the whole route first, then visits its steps in order. Each scan is
 * taken from the true pose but each control comes from neighbouring odometry poses, so segments
 * follow the truth while controls carry the drift.
 */
#include "support/navigation/SlamRun.h"

#include "navigation/slam/FeatureExtraction.h"

namespace ZorvanTest::Navigation {

using DataTypes::Pose;
using Zorvan::Navigation::SLAM::ControlPosition;
using Zorvan::Navigation::SLAM::FeatureExtraction;
using Zorvan::Navigation::SLAM::LineSegment;

ControlPosition Increment(const Pose& previous, const Pose& current)
{
    ControlPosition u;
    // The difference stays in the frame of the poses; it is not turned by the heading.
    u.delta = current.position - previous.position;
    u.dHeading = static_cast<double>(current.heading - previous.heading);
    u.odometry = current;
    return u;
}

std::vector<LineSegment> Segments(const Scan& scan)
{
    FeatureExtraction extractor;
    extractor.Initialize(15, 1.05f, 0.03f, 0.03f, 0.0062831854f);
    std::vector<LineSegment> segments;
    extractor.SequentialSegmentation(scan.points, segments);
    return segments;
}

std::vector<SlamStep> RecordRun(const ScanWorld& world, const std::vector<DataTypes::Vector3>& waypoints,
                                std::uint32_t seed, double sigma, const OdometryDrift& drift)
{
    const std::vector<TrajectoryStep> trajectory = Drive(waypoints, seed, drift);
    std::vector<SlamStep> run;
    run.reserve(trajectory.size());
    std::mt19937 random(seed + 1);
    Scan scan;
    for (std::size_t i = 0; i < trajectory.size(); ++i) {
        SlamStep step;
        step.pose = trajectory[i];
        world.ScanAt(trajectory[i].truth, sigma, random, scan);
        step.segments = Segments(scan);
        // Step 0 has no predecessor, and i - 1 would wrap round, so it keeps its default control.
        if (i > 0)
            step.control = Increment(trajectory[i - 1].odometry, trajectory[i].odometry);
        run.push_back(std::move(step));
    }
    return run;
}

void InitWithDefaults(Zorvan::Navigation::SLAM::FastSLAM& slam, int particles, std::uint32_t motionSeed,
                      double deviation, float localMapSize)
{
    // Radians per degree: 10 * degree is about 0.1745.
    constexpr float degree = 0.017453292519943295f;
    slam.Init(std::make_shared<Zorvan::Navigation::SLAM::MotionModel>(nullptr, deviation, motionSeed), particles, 0, 0,
              0, 0, 10 * degree, 0.07f, 0.5f, 0.5f, localMapSize, 0.05f, 20 * degree, 0.14f);
}

} // namespace ZorvanTest::Navigation
