/*
 * Casts simulated range scans against a list of walls and supplies the reference data that
 * navigation results are judged by. A scan keeps the wall hit, the exact point and the ray beside
 * each noisy point, and PiecesInView relies on these parallel arrays to cut the scan into wall
 * pieces. Drive yields poses to scan from, while WorldMap, ScatteredLandmarks and FittedPiece
 * build landmarks by fitting lines to sampled points. CompareLine and ComparePoses measure a
 * result against a wall or a true pose. Random values come from a seeded generator, so the same
 * seed repeats a run.
 */
#include "support/navigation/ScanWorld.h"
#include "SourcePaths.h"

#include "navigation/slam/FeatureExtraction.h"
#include "platform/sensors/SensorClientContour.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace ZorvanTest::Navigation {

using DataTypes::Line;
using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Navigation::SLAM::LineSegment;

namespace {

double WrapAngle(double a)
{
    // The remainder is taken from the nearest multiple of 2π, which gives −π to π: 3π/2 becomes
    // −π/2.
    a = std::remainder(a, 2 * std::numbers::pi);
    return a;
}

// Shifts by the pose, then rotates by minus its heading. From pose (1, 1) facing +y, the point (1,
// 3) has dx = 0 and dy = 2 and becomes (2, 0), two metres ahead.
Vector3 ToPlatform(const Vector3& p, const Pose& pose)
{
    const double c = std::cos(static_cast<double>(pose.heading));
    const double s = std::sin(static_cast<double>(pose.heading));
    const double dx = p.x - pose.position.x;
    const double dy = p.y - pose.position.y;
    return {static_cast<float>(c * dx + s * dy), static_cast<float>(-s * dx + c * dy), 0.0f};
}

} // namespace

std::string ScanWorld::File(const std::string& name)
{
    return std::string(ZORVAN_TEST_DATA_DIR) + "/navigation/" + name + ".xml";
}

ScanWorld ScanWorld::Load(const std::string& name)
{
    std::vector<Line> walls;
    // A file that reads well but holds no walls is refused too, since no ray could hit anything in
    // it.
    if (Zorvan::Sensors::SensorClientContour::ReadWallMap(File(name), walls) != 0 || walls.empty())
        throw std::runtime_error("scan world not readable: " + File(name));
    return ScanWorld(std::move(walls));
}

void ScanWorld::ScanAt(const Pose& pose, double sigma, std::mt19937& random, Scan& scan) const
{
    scan.points.clear();
    scan.wall.clear();
    scan.truth.clear();
    scan.ray.clear();
    // The distribution needs a positive deviation, so 1 stands in when sigma is 0. It is not drawn
    // from then, and the caller's generator stays untouched.
    std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
    const Vector3 origin{pose.position.x, pose.position.y, 0.0f};
    for (int i = 0; i < kRays; ++i) {
        const double relative = i * kRayStepDeg * std::numbers::pi / 180.0;
        const double angle = pose.heading + relative;
        // The ray reaches twice the maximum range, so a wall slightly too far is still found and
        // its noisy range decides: 10.005 m with −0.010 m of noise is kept as 9.995 m.
        const Line ray(origin,
                       origin +
                           Vector3{static_cast<float>(2 * kMaxRange * std::cos(angle)),
                                   static_cast<float>(2 * kMaxRange * std::sin(angle)), 0.0f});
        double nearest = std::numeric_limits<double>::infinity();
        int hit = -1;
        for (std::size_t w = 0; w < m_Walls.size(); ++w) {
            Vector3 crossing;
            if (ray.Intersection(m_Walls[w], crossing) != 0)
                continue;
            const double d =
                std::hypot(static_cast<double>(crossing.x) - origin.x, static_cast<double>(crossing.y) - origin.y);
            if (d < nearest) {
                nearest = d;
                hit = static_cast<int>(w);
            }
        }
        if (hit < 0)
            continue;
        // Noise is drawn for every ray that hits a wall, before the range check, so a dropped
        // point still advances the generator.
        const double range = sigma > 0 ? nearest + noise(random) : nearest;
        if (!(range > kMinRange && range < kMaxRange))
            continue;
        const double c = std::cos(relative);
        const double s = std::sin(relative);
        // Built from the angle relative to the heading, which puts the points in the platform
        // frame. All four arrays grow together here and must stay equally long.
        scan.points.push_back({static_cast<float>(range * c), static_cast<float>(range * s), 0.0f});
        scan.truth.push_back({static_cast<float>(nearest * c), static_cast<float>(nearest * s), 0.0f});
        scan.wall.push_back(hit);
        scan.ray.push_back(i);
    }
}

Scan ScanWorld::ScanAt(const Pose& pose, std::uint32_t seed, double sigma) const
{
    std::mt19937 random(seed);
    Scan scan;
    ScanAt(pose, sigma, random, scan);
    return scan;
}

std::vector<WallPiece> ScanWorld::PiecesInView(const Scan& scan, float minLength, float maxSpacing)
{
    std::vector<WallPiece> pieces;
    std::size_t first = 0;
    auto finish = [&](std::size_t last) {
        const float length = (scan.truth[last] - scan.truth[first]).Length();
        if (length > minLength)
            pieces.push_back({scan.wall[first], first, last, length});
    };
    // Runs one index past the last point, where joined is false, so that the final run is finished
    // as well.
    for (std::size_t i = 1; i <= scan.points.size(); ++i) {
        // A missing ray ends a run: rays 10, 11 and 13 on one wall give 10 to 11 and a new run
        // from 13. Rays 999 and 0 are not joined either, so a wall straight ahead is split in two.
        const bool joined = i < scan.points.size() && scan.wall[i] == scan.wall[i - 1] &&
            scan.ray[i] == scan.ray[i - 1] + 1 && (scan.truth[i] - scan.truth[i - 1]).Length() < maxSpacing;
        if (joined)
            continue;
        if (!scan.points.empty())
            finish(i - 1);
        first = i;
    }
    return pieces;
}

bool ScanWorld::IsFree(const Vector3& p, float clearance) const
{
    int crossings = 0;
    // The slight rise keeps the ray from being exactly parallel to walls along x. Walls more than
    // 1000 m away towards +x would not be counted.
    const Line ray(p, p + Vector3{1000.0f, 0.00037f, 0.0f});
    for (const Line& wall : m_Walls) {
        Vector3 crossing;
        if (ray.Intersection(wall, crossing) == 0)
            ++crossings;
        if (DistanceToWall(p, wall) < clearance)
            return false;
    }
    // Counting works only for closed outlines. Inside a block within a room the ray crosses the
    // block's wall and the room's, two in all, so the point is not free.
    return crossings % 2 == 1;
}

Pose ScanWorld::RandomFreePose(std::mt19937& random, float clearance) const
{
    // The maxima start at lowest(), because min() of a float is the smallest positive value and
    // would be wrong for walls at negative coordinates.
    float minX = std::numeric_limits<float>::max(), minY = minX;
    float maxX = std::numeric_limits<float>::lowest(), maxY = maxX;
    for (const Line& wall : m_Walls) {
        for (const Vector3& p : {wall.start, wall.end}) {
            minX = std::min(minX, p.x);
            minY = std::min(minY, p.y);
            maxX = std::max(maxX, p.x);
            maxY = std::max(maxY, p.y);
        }
    }
    std::uniform_real_distribution<float> x(minX, maxX), y(minY, maxY);
    std::uniform_real_distribution<float> heading(static_cast<float>(-std::numbers::pi),
                                                  static_cast<float>(std::numbers::pi));
    // Draws from the walls' bounding box until a point is free. There is no other way out, so the
    // world must have room for the clearance asked for.
    for (;;) {
        // The braces fix the order of the draws, x before y, which a seed needs to give the same
        // pose again.
        const Vector3 p{x(random), y(random), 0.0f};
        const float h = heading(random);
        if (IsFree(p, clearance))
            return Pose(p.x, p.y, h);
    }
}

std::vector<Line> ScanWorld::WallsInPlatformFrame(const Pose& pose) const
{
    std::vector<Line> walls;
    for (const Line& wall : m_Walls)
        walls.emplace_back(ToPlatform(wall.start, pose), ToPlatform(wall.end, pose));
    return walls;
}

int ScanWorld::NearestWall(const LineSegment& segment, const std::vector<Line>& walls, double& distance)
{
    int best = -1;
    distance = std::numeric_limits<double>::infinity();
    for (std::size_t w = 0; w < walls.size(); ++w) {
        // Taking the larger distance keeps a wall that is only touched at one end from winning:
        // ends 0 and 2 m away lose against 0.1 and 0.1 m. Without walls the result is −1 and an
        // infinite distance.
        const double d =
            std::max(DistanceToWall(segment.m_StartPoint, walls[w]), DistanceToWall(segment.m_EndPoint, walls[w]));
        if (d < distance) {
            distance = d;
            best = static_cast<int>(w);
        }
    }
    return best;
}

double DistanceToWall(const Vector3& p, const Line& wall)
{
    float t = 0.0f;
    Vector3 closest;
    // Height is dropped, so the distance is measured in the plane.
    const Vector3 flat{p.x, p.y, 0.0f};
    wall.ClosestPointToSegment(flat, t, closest);
    return std::hypot(static_cast<double>(flat.x) - closest.x, static_cast<double>(flat.y) - closest.y);
}

LineSegment WallLine(const Line& wall)
{
    const double x[2] = {wall.start.x, wall.end.x};
    const double y[2] = {wall.start.y, wall.end.y};
    // The sums of x², y², xy, x and y over the two ends, then the number of points: a wall from
    // (0, 0) to (2, 0) gives 4, 0, 0, 2, 0 and 2.
    LineSegment line(x[0] * x[0] + x[1] * x[1], y[0] * y[0] + y[1] * y[1], x[0] * y[0] + x[1] * y[1], x[0] + x[1],
                     y[0] + y[1], 2);
    line.SetStartPoint(wall.start);
    line.SetEndPoint(wall.end);
    return line;
}

LineError CompareLine(const LineSegment& line, const Line& wall)
{
    const LineSegment reference = WallLine(wall);
    LineError error;
    // (θ, ρ) and (θ + π, −ρ) are the same line.
    const double d = line.GetTheta() - reference.GetTheta();
    // The number of half turns between the two angles. With θ 3.13 against 0 it is 1, leaving an
    // error of 0.0116, and the odd count flips the reference's ρ, so −2 matches 2.
    const double turns = std::round(d / std::numbers::pi);
    error.theta = std::fabs(d - turns * std::numbers::pi);
    const double sign = std::fmod(std::fabs(turns), 2.0) == 1.0 ? -1.0 : 1.0;
    error.rho = std::fabs(line.GetRho() - sign * reference.GetRho());
    error.endPoint = std::max(DistanceToWall(line.m_StartPoint, wall), DistanceToWall(line.m_EndPoint, wall));
    float t0 = 0.0f, t1 = 0.0f;
    Vector3 p;
    wall.ClosestPointToSegment({line.m_StartPoint.x, line.m_StartPoint.y, 0.0f}, t0, p);
    wall.ClosestPointToSegment({line.m_EndPoint.x, line.m_EndPoint.y, 0.0f}, t1, p);
    // The two parameters are fractions of the wall's length: 0.25 and 0.75 on a 4 m wall cover 2
    // m. The absolute value makes the line's direction irrelevant.
    error.covered = std::fabs(static_cast<double>(t1) - t0) * wall.direction.Length();
    return error;
}

PoseError ComparePoses(const Pose& estimate, const Pose& truth)
{
    // Wrapped before the absolute value is taken, so headings of 3.1 and −3.1 differ by 0.083 and
    // not by 6.2.
    return {estimate.Distance(truth), std::fabs(WrapAngle(static_cast<double>(estimate.heading) - truth.heading))};
}

std::vector<TrajectoryStep> Drive(const std::vector<Vector3>& waypoints, std::uint32_t seed, const OdometryDrift& drift)
{
    std::vector<TrajectoryStep> steps;
    if (waypoints.size() < 2)
        return steps;
    std::mt19937 random(seed);
    std::normal_distribution<double> distanceNoise(0.0, drift.distanceNoise > 0 ? drift.distanceNoise : 1.0);
    std::normal_distribution<double> headingNoise(0.0, drift.headingNoise > 0 ? drift.headingNoise : 1.0);
    double x = waypoints[0].x, y = waypoints[0].y;
    double heading = std::atan2(waypoints[1].y - y, waypoints[1].x - x);
    double ox = x, oy = y, oh = heading;
    auto record = [&] {
        // Only the recorded headings are wrapped; the running ones go on unwrapped.
        steps.push_back({Pose(static_cast<float>(x), static_cast<float>(y), static_cast<float>(WrapAngle(heading))),
                         Pose(static_cast<float>(ox), static_cast<float>(oy), static_cast<float>(WrapAngle(oh)))});
    };
    // One true increment (forward distance, then rotation) and the odometry's view of it.
    auto move = [&](double distance, double rotation) {
        // The rotation takes effect before the distance, so the step goes along the new heading.
        heading += rotation;
        x += distance * std::cos(heading);
        y += distance * std::sin(heading);
        double d = distance * drift.distanceScale;
        // The bias grows with the distance driven: 0.2° per metre makes 0.01° in a 0.05 m step,
        // and nothing when turning on the spot.
        double r = rotation * drift.rotationScale + drift.headingBiasPerMetre * distance;
        // Noise is added to turning steps too, so the odometry's position wanders a little while
        // the true one stands.
        if (drift.distanceNoise > 0)
            d += distanceNoise(random);
        if (drift.headingNoise > 0)
            r += headingNoise(random);
        oh += r;
        ox += d * std::cos(oh);
        oy += d * std::sin(oh);
        record();
    };
    record();
    const double stepLength = ScanWorld::kSpeed * ScanWorld::kScanPeriod;
    // 4.5° per scan, so a quarter turn takes about 20 steps.
    const double stepTurn = ScanWorld::kTurnRate * ScanWorld::kScanPeriod;
    for (std::size_t w = 1; w < waypoints.size(); ++w) {
        const double tx = waypoints[w].x, ty = waypoints[w].y;
        double turn = WrapAngle(std::atan2(ty - y, tx - x) - heading);
        // The tolerance keeps a rounding remainder from adding a step of its own.
        while (std::fabs(turn) > 1e-9) {
            const double r = std::fabs(turn) > stepTurn ? std::copysign(stepTurn, turn) : turn;
            move(0.0, r);
            turn -= r;
        }
        double remaining = std::hypot(tx - x, ty - y);
        while (remaining > 1e-9) {
            const double d = std::min(stepLength, remaining);
            move(d, 0.0);
            remaining -= d;
        }
        // Puts the true position exactly on the waypoint, so that rounding does not build up over
        // the legs. The odometry is not corrected and keeps its drift.
        x = tx;
        y = ty;
    }
    return steps;
}

void InitWithDefaults(Zorvan::Navigation::SLAM::Map& map)
{
    // The angles are given in radians: 0.17453292 is 10° and 0.34906584 is 20°.
    map.Init(10.0f, 0.05f, 0.07f, 0.17453292f, 0.14f, 0.34906584f, 0.5f, 0.5f);
}

LineSegment FittedPiece(const Vector3& a, const Vector3& b, int observed)
{
    std::vector<Vector3> points;
    // At least two points, which also keeps the division by n − 1 from being by zero. The spacing
    // is only close to 0.05 m: a 0.12 m piece gets 3 points, 0.06 m apart.
    const int n = std::max(2, static_cast<int>(std::lround((b - a).Length() / 0.05f)) + 1);
    for (int i = 0; i < n; ++i)
        points.push_back(a + (b - a) * (static_cast<float>(i) / static_cast<float>(n - 1)));
    LineSegment s = Zorvan::Navigation::SLAM::FeatureExtraction().LeastSquareLineFit(points);
    s.m_ObservationCount = observed;
    return s;
}

Zorvan::Navigation::SLAM::Map ScatteredLandmarks(int n)
{
    Zorvan::Navigation::SLAM::Map map;
    InitWithDefaults(map);
    // The fixed seed draws the same pieces in the same order, so a larger n only adds further
    // ones.
    std::mt19937 random(69);
    std::uniform_real_distribution<float> position(-20.0f, 20.0f), angle(-3.14159f, 3.14159f);
    Zorvan::Navigation::SLAM::FeatureExtraction extractor;
    for (int i = 0; i < n; ++i) {
        const Vector3 a{position(random), position(random), 0};
        const float h = angle(random);
        const Vector3 b = a + Vector3{std::cos(h), std::sin(h), 0} * 2.0f;
        std::vector<Vector3> points;
        // 40 points leave 39 gaps, about 0.051 m each over the 2 m.
        for (int k = 0; k < 40; ++k)
            points.push_back(a + (b - a) * (static_cast<float>(k) / 39.0f));
        LineSegment s = extractor.LeastSquareLineFit(points);
        s.m_ObservationCount = i % 7;
        map.m_LineSegments.push_back(s);
    }
    // Sized once all landmarks are in, one entry for each; the search for the most observed line
    // follows for the same reason.
    map.m_MatchedFeatures.resize(map.m_LineSegments.size());
    map.FindMostObservedLine();
    return map;
}

Zorvan::Navigation::SLAM::Map WorldMap(const ScanWorld& world)
{
    Zorvan::Navigation::SLAM::Map map;
    InitWithDefaults(map);
    for (const Line& wall : world.Walls()) {
        const float length = wall.direction.Length();
        const int n = std::max(2, static_cast<int>(std::lround(length / 0.05f)) + 1);
        double sxx = 0, syy = 0, sxy = 0, sx = 0, sy = 0;
        for (int i = 0; i < n; ++i) {
            // The direction spans the whole wall, so the last factor, 1, lands on its end.
            const Vector3 p = wall.start + wall.direction * (static_cast<float>(i) / static_cast<float>(n - 1));
            // Widened before multiplying, so that the products are not rounded to float.
            sxx += static_cast<double>(p.x) * p.x;
            syy += static_cast<double>(p.y) * p.y;
            sxy += static_cast<double>(p.x) * p.y;
            sx += p.x;
            sy += p.y;
        }
        LineSegment landmark(sxx, syy, sxy, sx, sy, n);
        // Sums do not tell where a line ends, so the terminal points are set separately.
        landmark.SetStartPoint(wall.start);
        landmark.SetEndPoint(wall.end);
        map.m_LineSegments.push_back(landmark);
    }
    map.m_MatchedFeatures.resize(map.m_LineSegments.size());
    map.FindMostObservedLine();
    return map;
}

std::string MapFile(const std::string& world)
{
    return std::string(ZORVAN_TEST_DATA_DIR) + "/navigation/Maps/" + world + ".xml";
}

std::vector<Vector3> LoopCorridor()
{
    // The first point is repeated to close the loop. The legs of 9, 5, 9 and 5 m make 28 m, about
    // 560 driving steps, with three quarter turns between them; the drive ends facing −y, not as
    // it began.
    return {{1.5f, 1.5f, 0.0f}, {10.5f, 1.5f, 0.0f}, {10.5f, 6.5f, 0.0f}, {1.5f, 6.5f, 0.0f}, {1.5f, 1.5f, 0.0f}};
}

} // namespace ZorvanTest::Navigation
