// The mapping filter beside MRPT's Rao-Blackwellised particle filter
// (CMetricMapBuilderRBPF: 100 particles, a 0.05 m occupancy grid, the
// standard proposal, multinomial resampling, every step processed), both
// fed the same scans and odometry of one loop of the "loop" world in the
// same run. Per step "ratio" (ours over MRPT), and after the loop both
// filters' pose errors ("ours_error_m", "mrpt_error_m", headings in
// degrees).

#include "navigation/slam/FastSLAM.h"

#include "MrptScan.h"
#include "PairedTiming.h"
#include "support/navigation/SlamRun.h"

#include <benchmark/benchmark.h>
#include <mrpt/maps/COccupancyGridMap2D.h>
#include <mrpt/obs/CActionCollection.h>
#include <mrpt/obs/CActionRobotMovement2D.h>
#include <mrpt/obs/CObservation2DRangeScan.h>
#include <mrpt/obs/CSensoryFrame.h>
#include <mrpt/poses/CPose2D.h>
#include <mrpt/poses/CPose3D.h>
#include <mrpt/poses/CPosePDFGaussian.h>
#include <mrpt/random/RandomGenerators.h>
#include <mrpt/slam/CMetricMapBuilderRBPF.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using DataTypes::Pose;
using Zorvan::Navigation::SLAM::FastSLAM;
using Zorvan::Navigation::SLAM::LineSegment;
using ZorvanBench::Paired;
using namespace ZorvanTest::Navigation;

constexpr int kParticles = 100;

struct Recorded {
    std::vector<SlamStep> steps;
    std::vector<Scan> scans;
};

const Recorded& LoopRun()
{
    static const Recorded recorded = [] {
        Recorded r;
        const ScanWorld world = ScanWorld::Load("loop");
        r.steps = RecordRun(world, LoopCorridor(), 71);
        // The same scans again (RecordRun draws them in this order).
        std::mt19937 random(72);
        for (const SlamStep& step : r.steps) {
            Scan scan;
            world.ScanAt(step.pose.truth, ScanWorld::kNoiseSigma, random, scan);
            r.scans.push_back(std::move(scan));
        }
        return r;
    }();
    return recorded;
}

// The odometry increment in the platform frame of the previous pose.
mrpt::poses::CPose2D Increment(const Pose& previous, const Pose& current)
{
    const mrpt::poses::CPose2D a(previous.position.x, previous.position.y, previous.heading);
    const mrpt::poses::CPose2D b(current.position.x, current.position.y, current.heading);
    return b - a;
}

void StepBesideMrptRbpf(benchmark::State& state)
{
    const Recorded& run = LoopRun();
    const Pose start = run.steps[0].pose.truth;

    FastSLAM ours(7);
    InitWithDefaults(ours, kParticles, 8);
    ours.ResetParticlesToPose(start);

    mrpt::random::getRandomGenerator().randomize(70);
    mrpt::slam::CMetricMapBuilderRBPF::TConstructionOptions options;
    options.insertionLinDistance = 0;
    options.insertionAngDistance = 0;
    options.localizeLinDistance = 0;
    options.localizeAngDistance = 0;
    options.PF_options.sampleSize = kParticles;
    options.PF_options.PF_algorithm = mrpt::bayes::CParticleFilter::pfStandardProposal;
    options.PF_options.resamplingMethod = mrpt::bayes::CParticleFilter::prMultinomial;
    mrpt::maps::COccupancyGridMap2D::TMapDefinition grid;
    grid.min_x = -2;
    grid.max_x = 14;
    grid.min_y = -2;
    grid.max_y = 10;
    grid.resolution = 0.05f;
    options.mapsInitializers.push_back(grid);
    options.verbosity_level = mrpt::system::LVL_ERROR;
    mrpt::slam::CMetricMapBuilderRBPF mrpt(options);
    const mrpt::poses::CPosePDFGaussian x0(mrpt::poses::CPose2D(start.position.x, start.position.y, start.heading));
    mrpt.initialize(mrpt::maps::CSimpleMap(), &x0);
    mrpt::obs::CActionRobotMovement2D::TMotionModelOptions motion;
    motion.modelSelection = mrpt::obs::CActionRobotMovement2D::mmGaussian;

    // Each side walks the run on its own (the pair alternates its order).
    std::size_t oursStep = 1, i = 1;
    Pose oursLast;
    mrpt::poses::CPose3D mrptLast;
    Paired(
        state,
        [&] {
            std::vector<LineSegment> scan = run.steps[oursStep].segments;
            oursLast = ours.Step_parallel(scan, run.steps[oursStep].control);
            ++oursStep;
        },
        [&] {
            mrpt::obs::CActionCollection actions;
            mrpt::obs::CActionRobotMovement2D action;
            action.computeFromOdometry(Increment(run.steps[i - 1].pose.odometry, run.steps[i].pose.odometry), motion);
            actions.insert(action);
            mrpt::obs::CSensoryFrame frame;
            frame.insert(ZorvanBench::MrptScan(run.scans[i]));
            mrpt.processActionObservation(actions, frame);
            ++i;
        });
    mrptLast = mrpt.getCurrentPoseEstimation()->getMeanVal();
    const Pose truth = run.steps[i - 1].pose.truth;
    const PoseError oursError = ComparePoses(oursLast, truth);
    const PoseError mrptError = ComparePoses(Pose(static_cast<float>(mrptLast.x()), static_cast<float>(mrptLast.y()),
                                                  static_cast<float>(mrptLast.yaw())),
                                             truth);
    state.counters["ours_error_m"] = oursError.distance;
    state.counters["ours_error_deg"] = oursError.heading * 180 / std::numbers::pi;
    state.counters["mrpt_error_m"] = mrptError.distance;
    state.counters["mrpt_error_deg"] = mrptError.heading * 180 / std::numbers::pi;
    state.counters["steps"] = static_cast<double>(i - 1);
}

} // namespace

// One loop: every step once.
BENCHMARK(StepBesideMrptRbpf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(620);
