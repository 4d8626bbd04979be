#pragma once
// The scan world every navigation test and benchmark measures against: a
// list of walls (read from the simulated contour's wall-map format), range
// scans at a true pose with seeded noise, a driven trajectory with its true
// poses and a drifting odometry, and the error metrics of poses and map
// lines. Worlds in tests/data/navigation: "loop" (12 x 8 m room around a
// 6 x 2 m block), "lshape" (an L room with two pillars), "marker" (the loop
// with the V target marker on its east wall, marker pose (11.9, 4, 0)).
//
// It casts its own rays, independent of the simulated contour, so that the
// two check each other. [tests]

#include "core/Line.h"
#include "core/Pose.h"
#include "core/Vector3.h"
#include "navigation/slam/LineSegment.h"
#include "navigation/slam/Map.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ZorvanTest::Navigation {

struct Scan {
    // Platform frame (x along the heading, y to the left), scan order.
    std::vector<DataTypes::Vector3> points;
    // Per point: the index of the wall hit and the noise-free point.
    std::vector<int> wall;
    std::vector<DataTypes::Vector3> truth;
    // Per point: the ray index (0 … kRays − 1).
    std::vector<int> ray;
};

// A run of consecutive rays on one wall.
struct WallPiece {
    int wall = -1;
    std::size_t first = 0; // point indexes in the scan, inclusive
    std::size_t last = 0;
    float length = 0.0f; // distance of its first and last noise-free points
};

struct PoseError {
    double distance = 0.0; // planar, m
    double heading = 0.0; // |wrapped difference|, rad
};

struct LineError {
    double rho = 0.0; // |Δρ|, m, with (θ + π, −ρ) taken as the same line
    double theta = 0.0; // |Δθ| modulo π, rad
    double endPoint = 0.0; // the farther terminal point's distance from the wall segment, m
    double covered = 0.0; // length of the line's projection onto the wall, clipped to it, m
};

// One step of a trajectory: the true pose and the odometry's.
struct TrajectoryStep {
    DataTypes::Pose truth;
    DataTypes::Pose odometry;
};

// The odometry's systematic and random errors.
struct OdometryDrift {
    double distanceScale = 1.01;
    double rotationScale = 1.02;
    double headingBiasPerMetre = 0.2 * 3.14159265358979323846 / 180.0;
    double distanceNoise = 0.001; // σ per step, m
    double headingNoise = 0.0005; // σ per step, rad
};

class ScanWorld {
public:
    static constexpr int kRays = 1000;
    static constexpr double kRayStepDeg = 0.36;
    static constexpr double kMinRange = 0.02;
    static constexpr double kMaxRange = 10.0;
    static constexpr double kNoiseSigma = 0.008;
    static constexpr double kSpeed = 0.5; // m/s
    static constexpr double kScanPeriod = 0.1; // s
    static constexpr double kTurnRate = 0.7853981633974483; // rad/s

    explicit ScanWorld(std::vector<DataTypes::Line> walls) : m_Walls(std::move(walls)) {}
    // tests/data/navigation/<name>.xml; throws std::runtime_error when unreadable.
    static ScanWorld Load(const std::string& name);
    static std::string File(const std::string& name);

    const std::vector<DataTypes::Line>& Walls() const { return m_Walls; }

    // 1000 rays, 0.36° apart, counter-clockwise from the heading; the
    // nearest wall by DataTypes::Line::Intersection, Gaussian range noise of
    // σ (0: exact), kept when 0.02 < range < 10 m.
    void ScanAt(const DataTypes::Pose& pose, double sigma, std::mt19937& random, Scan& scan) const;
    Scan ScanAt(const DataTypes::Pose& pose, std::uint32_t seed, double sigma = kNoiseSigma) const;

    // Runs of consecutive rays on the same wall whose noise-free points lie
    // closer than maxSpacing to their neighbours (the pieces a scanner of
    // this resolution resolves), longer than minLength.
    static std::vector<WallPiece> PiecesInView(const Scan& scan, float minLength, float maxSpacing);

    // True when p lies inside the walls' free space (odd number of wall
    // crossings towards +x) at least clearance from every wall.
    bool IsFree(const DataTypes::Vector3& p, float clearance) const;
    // A seeded pose in free space, heading uniform in [−π, π).
    DataTypes::Pose RandomFreePose(std::mt19937& random, float clearance) const;

    // The walls seen from pose, in the platform frame.
    std::vector<DataTypes::Line> WallsInPlatformFrame(const DataTypes::Pose& pose) const;

    // The wall whose segment lies nearest to the segment's terminal points
    // (the larger of the two distances counts); distance receives it.
    static int NearestWall(const Zorvan::Navigation::SLAM::LineSegment& segment,
                           const std::vector<DataTypes::Line>& walls, double& distance);

private:
    std::vector<DataTypes::Line> m_Walls;
};

// The walls as landmarks, each fitted to points sampled every 0.05 m along
// it (start and end on the wall's ends), in wall order; the map is
// initialised with the navigation configuration's defaults. Saved as
// tests/data/navigation/Maps/<world>.xml.
Zorvan::Navigation::SLAM::Map WorldMap(const ScanWorld& world);
// The navigation configuration's defaults: local map size 10, minimum
// feature length 0.05, fitting 0.07 m and 10°, pruning 0.14 m and 20°,
// weights 0.5 and 0.5.
void InitWithDefaults(Zorvan::Navigation::SLAM::Map& map);
std::string MapFile(const std::string& world);

// A map (configuration defaults) of n landmarks: 2 m pieces scattered over
// 40 x 40 m, seeded, observation counts i % 7, the reference line set.
Zorvan::Navigation::SLAM::Map ScatteredLandmarks(int n);
// A segment fitted to points 0.05 m apart from a to b (at least the two
// ends), with the given observation count.
Zorvan::Navigation::SLAM::LineSegment FittedPiece(const DataTypes::Vector3& a, const DataTypes::Vector3& b,
                                                  int observed = 0);
// A wall as a line of the segments' convention (fitted to its end points).
Zorvan::Navigation::SLAM::LineSegment WallLine(const DataTypes::Line& wall);
LineError CompareLine(const Zorvan::Navigation::SLAM::LineSegment& line, const DataTypes::Line& wall);
PoseError ComparePoses(const DataTypes::Pose& estimate, const DataTypes::Pose& truth);
// Distance of p from the wall segment.
double DistanceToWall(const DataTypes::Vector3& p, const DataTypes::Line& wall);

// Drives the waypoints (x, y) at 0.5 m/s with a scan every 100 ms: turns on
// the spot towards the next waypoint at 45°/s, then drives straight. The
// first pose stands on the first waypoint facing the second; the odometry
// starts there and integrates the true increments with drift, seeded.
std::vector<TrajectoryStep> Drive(const std::vector<DataTypes::Vector3>& waypoints, std::uint32_t seed,
                                  const OdometryDrift& drift = {});
// The corridor loop of the "loop" world, once round counter-clockwise from
// (1.5, 1.5) along the corridors' middle.
std::vector<DataTypes::Vector3> LoopCorridor();

} // namespace ZorvanTest::Navigation
