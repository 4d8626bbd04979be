// The occupancy grid's hot paths beside MRPT's occupancy grid
// (mrpt::maps::COccupancyGridMap2D) and Monte Carlo localisation
// (mrpt::slam::CMonteCarloLocalization2D), in one run, each pair timed
// with PairedTiming ("ratio" is ours over MRPT, "peer_us" is MRPT's).
// Both grids first take the "loop" world's scans at 12 standstill poses,
// each by its own code.
//
// IntegrateScan: a 1000-point scan (the 8 of the 12 standstill scans in
// which every ray found a wall, in turn) into a 400 × 400 grid of 0.05 m
// cells beside insertObservation of the same scan at the same pose into
// MRPT's grid of the same cells. MRPT's insertion options:
// maxDistanceInsertion 10 m (the scanner's range; ours walks every ray to
// its point, and no point lies farther), considerInvalidRangesAsFreeSpace
// off (ours frees nothing along rays without an echo),
// wideningBeamsWithDistance off and decimation 1 (ours walks one line per
// point), useMapAltitude off; its Bayesian cell update stays as it is.
// Ours offers the pose twice, 3 s apart on an injected clock, because it
// integrates once per standstill, and writes its INFO line through the
// process logger; MRPT logs nothing.
//
// RayCast: one cast along a pose's heading (ours, 10 m) beside
// laserScanSimulator for one ray at the same pose (aperture 0, no noise;
// it wants two rays, decimation 2 simulates the first only; maxRange
// 12.5 m, since its rays reach 0.8 × maxRange). MRPT's grid holds our
// grid's cells here (free 1, unknown 0.5, occupied 0), so both walk the
// same walls; "range_diff_mean_m" is the mean difference of the two
// answers (ours ends on the wall cell's centre, MRPT steps along the ray).
//
// LocalizationUpdate: one update of ours (300 particles, 8 beams) beside
// CParticleFilter::executeOn of CMonteCarloLocalization2D with 300
// particles on that same grid, both tracking the world's "loop"
// trajectory from the known start with the same odometry and scans,
// prepared before timing. MRPT: standard proposal, multinomial
// resampling at every step (BETA 1, as ours resamples every update),
// ray-tracing likelihood (lmRayTracing) with rayTracing_decimation 125,
// i.e. the rays 0, 125, …, 875 of the 1000, which are the beams ours
// weighs, rayTracing_stdHit 0.1 m (our beam sigma) and
// rayTracing_useDistanceFilter off (ours weighs short ranges too),
// maxRange of the scans 12.5 m (its simulated rays then reach 10 m, as
// ours);
// Gaussian odometry model with 10 % of the increment (a1, a4) and minimum
// deviations of 0.058 m and 5.8° (those of our uniform ±0.1 m / ±10°
// jitter). Ours reports its best particle, MRPT its mean; both errors
// against the truth are counters (step 0 not counted: our start pose
// replaces the particles only after that update). "full_beams" is the
// share of steps whose 8 beams all found a wall within 10 m.

#include "navigation/LocalizationMonteCarlo.h"
#include "navigation/OccupancyGrid.h"

#include "GridBenchWorld.h"
#include "MrptScan.h"
#include "PairedTiming.h"
#include "support/FakeClock.h"

#include <benchmark/benchmark.h>
#include <mrpt/bayes/CParticleFilter.h>
#include <mrpt/maps/COccupancyGridMap2D.h>
#include <mrpt/math/TPose2D.h>
#include <mrpt/obs/CActionCollection.h>
#include <mrpt/obs/CActionRobotMovement2D.h>
#include <mrpt/obs/CObservation2DRangeScan.h>
#include <mrpt/obs/CSensoryFrame.h>
#include <mrpt/poses/CPose2D.h>
#include <mrpt/poses/CPose3D.h>
#include <mrpt/random/RandomGenerators.h>
#include <mrpt/slam/CMonteCarloLocalization2D.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Navigation::ControlPosition;
using Zorvan::Navigation::LocalizationMonteCarlo;
using Zorvan::Navigation::OccupancyGrid;
using ZorvanBench::Paired;
using namespace ZorvanTest::Navigation;
using namespace std::chrono_literals;

using namespace ZorvanBench::GridWorld;
constexpr int kParticles = 300;
constexpr int kBeams = 8;
constexpr double kDegree = std::numbers::pi / 180;

// The standstill scans as MRPT observations, in the same order.
const std::vector<mrpt::obs::CObservation2DRangeScan::Ptr>& MrptScans()
{
    static const auto scans = [] {
        std::vector<mrpt::obs::CObservation2DRangeScan::Ptr> list;
        for (const Standstill& s : StandstillScans())
            list.push_back(ZorvanBench::MrptScan(s.scan));
        return list;
    }();
    return scans;
}

mrpt::poses::CPose3D MrptPose(const Pose& pose)
{
    return {pose.position.x, pose.position.y, 0.0, pose.heading, 0.0, 0.0};
}

// Our cell (col, row) covers [(col − 200 − ½) × 0.05 + 6, …): MRPT's grid
// starts at the same edge, so cell indices agree.
mrpt::maps::COccupancyGridMap2D::Ptr MrptGrid()
{
    const auto edge = [](double origin) { return static_cast<float>(origin - (kSize / 2 + 0.5) * kCell); };
    const float x0 = edge(kOriginX), y0 = edge(kOriginY);
    auto grid =
        mrpt::maps::COccupancyGridMap2D::Create(x0, static_cast<float>(x0 + kSize * kCell), y0,
                                                static_cast<float>(y0 + kSize * kCell), static_cast<float>(kCell));
    if (grid->getSizeX() != kSize || grid->getSizeY() != kSize)
        throw std::runtime_error("MRPT grid size differs from ours");
    auto& o = grid->insertionOptions;
    o.maxDistanceInsertion = static_cast<float>(ScanWorld::kMaxRange);
    o.considerInvalidRangesAsFreeSpace = false;
    o.wideningBeamsWithDistance = false;
    o.decimation = 1;
    o.useMapAltitude = false;
    return grid;
}

// Both grids with the twelve scans integrated, each by its own code.
struct Grids {
    ZorvanTest::FakeClock clock;
    std::shared_ptr<OccupancyGrid> ours = std::make_shared<OccupancyGrid>();
    mrpt::maps::COccupancyGridMap2D::Ptr mrpt = MrptGrid();
    Grids()
    {
        ours->SetClock(clock.Function());
        ours->Initialize(kSize, kSize, kCell, kOriginX, kOriginY, 10.0);
        for (std::size_t k = 0; k < StandstillScans().size(); ++k) {
            const Standstill& s = StandstillScans()[k];
            std::vector<Vector3> points = s.scan.points;
            ours->IntegrateScan(s.pose, points);
            clock.Advance(3100ms);
            ours->IntegrateScan(s.pose, points);
            mrpt->insertObservation(*MrptScans()[k], MrptPose(s.pose));
        }
    }
    // MRPT's cells become ours, for the casts and the filters.
    void CopyOursIntoMrpt()
    {
        for (int col = 0; col < kSize; ++col) {
            for (int row = 0; row < kSize; ++row) {
                const double x = (col - kSize / 2) * kCell + kOriginX;
                const double y = (row - kSize / 2) * kCell + kOriginY;
                const int state = ours->GetCellState(x, y);
                mrpt->setCell(col, row,
                              state == OccupancyGrid::kFree           ? 1.0f
                                  : state == OccupancyGrid::kOccupied ? 0.0f
                                                                      : 0.5f);
            }
        }
    }
};

// Each side keeps its own index: the paired helper alternates which side
// runs first, and one shared index would hand the two different inputs.
void IntegrateScan(benchmark::State& state)
{
    Grids grids;
    // The standstill scans in which every ray found a wall: 1000 points.
    std::vector<std::size_t> full;
    for (std::size_t k = 0; k < StandstillScans().size(); ++k)
        if (StandstillScans()[k].scan.points.size() == ScanWorld::kRays)
            full.push_back(k);
    if (full.empty())
        throw std::runtime_error("no standstill scan of 1000 points");
    std::vector<std::vector<Vector3>> points;
    for (const std::size_t k : full)
        points.push_back(StandstillScans()[k].scan.points);
    const std::size_t count = full.size();
    // Every other round 1 cm off, so that ours sees a new standstill.
    const auto pose = [&](std::size_t i) {
        Pose p = StandstillScans()[full[i % count]].pose;
        p.position.x += static_cast<float>((i / count) % 2) * 0.01f;
        return p;
    };
    std::size_t oursIndex = 0, mrptIndex = 0;
    Paired(
        state,
        [&] {
            // The first offer records the pose, the one 3 s later integrates.
            const Pose p = pose(oursIndex);
            std::vector<Vector3>& scan = points[oursIndex++ % count];
            grids.ours->IntegrateScan(p, scan);
            grids.clock.Advance(3100ms);
            grids.ours->IntegrateScan(p, scan);
        },
        [&] {
            const Pose p = pose(mrptIndex);
            grids.mrpt->insertObservation(*MrptScans()[full[mrptIndex++ % count]], MrptPose(p));
        });
    state.counters["scans"] = static_cast<double>(count);
}

void RayCast(benchmark::State& state)
{
    Grids grids;
    grids.CopyOursIntoMrpt();
    std::mt19937 random(5);
    std::vector<Pose> poses;
    std::vector<mrpt::poses::CPose2D> mrptPoses;
    for (int k = 0; k < 256; ++k) {
        poses.push_back(World().RandomFreePose(random, 0.3f));
        mrptPoses.emplace_back(poses.back().position.x, poses.back().position.y, poses.back().heading);
    }
    mrpt::obs::CObservation2DRangeScan ray;
    ray.aperture = 0.0f;
    // Its simulated rays reach 0.8 × maxRange (measured: 10 m gave answers
    // of at most 8 m): 12.5 m reaches as far as ours.
    ray.maxRange = 12.5f;
    ray.rightToLeft = true;
    ray.sensorPose = mrpt::poses::CPose3D();
    // The answers of both for every pose, for the comparison.
    std::vector<double> oursRange(poses.size()), mrptRange(poses.size());
    std::size_t oursIndex = 0, mrptIndex = 0;
    Paired(
        state,
        [&] {
            const std::size_t i = oursIndex++ % poses.size();
            oursRange[i] = grids.ours->GetClosestWallDistance(poses[i]);
        },
        [&] {
            const std::size_t i = mrptIndex++ % poses.size();
            // It wants two rays at least; decimation 2 simulates the first only.
            grids.mrpt->laserScanSimulator(ray, mrptPoses[i], 0.6f, 2, 0.0f, 2);
            mrptRange[i] = ray.getScanRange(0);
        });
    double diff = 0.0;
    for (std::size_t i = 0; i < poses.size(); ++i)
        diff += std::fabs(oursRange[i] - mrptRange[i]);
    state.counters["range_diff_mean_m"] = diff / static_cast<double>(poses.size());
}

struct Step {
    ControlPosition control;
    std::vector<Vector3> beams;
    mrpt::obs::CActionCollection actions;
    mrpt::obs::CSensoryFrame frame;
};

void LocalizationUpdate(benchmark::State& state)
{
    Grids grids;
    grids.CopyOursIntoMrpt();
    static const std::vector<TrajectoryStep> trajectory = Drive(LoopCorridor(), 5);
    const Pose start = trajectory.front().truth;

    // Odometry increments and scans of every step, made before timing.
    mrpt::obs::CActionRobotMovement2D::TMotionModelOptions motion;
    motion.modelSelection = mrpt::obs::CActionRobotMovement2D::mmGaussian;
    motion.gaussianModel = {0.1, 0.0, 0.0, 0.1, 0.058, 5.8 * kDegree};
    std::vector<Step> steps(trajectory.size());
    std::size_t fullBeams = 0;
    for (std::size_t k = 0; k < trajectory.size(); ++k) {
        const Pose& previous = trajectory[k == 0 ? 0 : k - 1].odometry;
        const Pose& current = trajectory[k].odometry;
        steps[k].control.delta = previous.position - current.position;
        steps[k].control.dHeading = static_cast<double>(previous.heading) - current.heading;
        const Scan scan = World().ScanAt(trajectory[k].truth, static_cast<std::uint32_t>(k));
        // The points of the rays 0, 125, … 875, those MRPT weighs; a ray
        // without a wall within range has no point (MRPT's is invalid).
        for (std::size_t i = 0; i < scan.points.size(); ++i)
            if (scan.ray[i] % (ScanWorld::kRays / kBeams) == 0)
                steps[k].beams.push_back(scan.points[i]);
        fullBeams += steps[k].beams.size() == kBeams ? 1 : 0;
        // The increment in the frame of the previous pose.
        const mrpt::poses::CPose2D a(previous.position.x, previous.position.y, previous.heading);
        const mrpt::poses::CPose2D b(current.position.x, current.position.y, current.heading);
        mrpt::obs::CActionRobotMovement2D move;
        move.computeFromOdometry(b - a, motion);
        steps[k].actions.insert(move);
        // Its ray tracing simulates up to 0.8 × maxRange: 12.5 m casts as
        // far as our 10 m ray (the measured ranges stay within 10 m).
        auto observation = ZorvanBench::MrptScan(scan);
        observation->maxRange = 12.5f;
        steps[k].frame.insert(observation);
    }

    LocalizationMonteCarlo ours;
    ours.SeedRandom(17);
    ours.Init(grids.ours, kParticles, kBeams, nullptr);
    ours.SetPosition(start);

    auto& likelihood = grids.mrpt->likelihoodOptions;
    likelihood.likelihoodMethod = mrpt::maps::COccupancyGridMap2D::lmRayTracing;
    likelihood.rayTracing_decimation = ScanWorld::kRays / kBeams;
    likelihood.rayTracing_stdHit = 0.1f;
    likelihood.rayTracing_useDistanceFilter = false;
    mrpt::random::getRandomGenerator().randomize(17);
    mrpt::slam::CMonteCarloLocalization2D mrpt(kParticles);
    mrpt.options.metricMap = grids.mrpt;
    mrpt.resetDeterministic(mrpt::math::TPose2D(start.position.x, start.position.y, start.heading), kParticles);
    mrpt::bayes::CParticleFilter filter;
    filter.m_options.PF_algorithm = mrpt::bayes::CParticleFilter::pfStandardProposal;
    filter.m_options.resamplingMethod = mrpt::bayes::CParticleFilter::prMultinomial;
    filter.m_options.BETA = 1.0;
    filter.m_options.adaptiveSampleSize = false;
    filter.setVerbosityLevel(mrpt::system::LVL_ERROR);

    // Each filter's estimate per step, compared with the truth after timing.
    std::vector<Pose> oursEstimates(steps.size()), mrptEstimates(steps.size());
    std::size_t oursIndex = 0, mrptIndex = 0;
    Paired(
        state,
        [&] {
            if (oursIndex == steps.size()) {
                // Round again from the start.
                oursIndex = 0;
                ours.SetPosition(start);
            }
            ours.Update(steps[oursIndex].control, steps[oursIndex].beams);
            oursEstimates[oursIndex++] = ours.m_COG;
        },
        [&] {
            if (mrptIndex == steps.size()) {
                mrptIndex = 0;
                mrpt.resetDeterministic(mrpt::math::TPose2D(start.position.x, start.position.y, start.heading));
            }
            filter.executeOn(mrpt, &steps[mrptIndex].actions, &steps[mrptIndex].frame);
            mrpt::poses::CPose2D mean;
            mrpt.getMean(mean);
            mrptEstimates[mrptIndex++] =
                Pose(static_cast<float>(mean.x()), static_cast<float>(mean.y()), static_cast<float>(mean.phi()));
        });
    double oursSum = 0, mrptSum = 0, oursWorst = 0, mrptWorst = 0, oursHeading = 0, mrptHeading = 0;
    const std::size_t measured = std::min(oursIndex, mrptIndex);
    for (std::size_t k = 1; k < measured; ++k) {
        const PoseError o = ComparePoses(oursEstimates[k], trajectory[k].truth);
        const PoseError m = ComparePoses(mrptEstimates[k], trajectory[k].truth);
        oursSum += o.distance;
        mrptSum += m.distance;
        oursWorst = std::max(oursWorst, o.distance);
        mrptWorst = std::max(mrptWorst, m.distance);
        oursHeading = std::max(oursHeading, o.heading / kDegree);
        mrptHeading = std::max(mrptHeading, m.heading / kDegree);
    }
    const double n = std::max<double>(1.0, static_cast<double>(measured) - 1.0);
    state.counters["ours_error_mean_m"] = oursSum / n;
    state.counters["mrpt_error_mean_m"] = mrptSum / n;
    state.counters["ours_error_worst_m"] = oursWorst;
    state.counters["mrpt_error_worst_m"] = mrptWorst;
    state.counters["ours_heading_worst_deg"] = oursHeading;
    state.counters["mrpt_heading_worst_deg"] = mrptHeading;
    // Share of the steps whose 8 beams all found a wall.
    state.counters["full_beams"] = static_cast<double>(fullBeams) / static_cast<double>(steps.size());
}

BENCHMARK(IntegrateScan)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RayCast)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(LocalizationUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(621);

} // namespace
