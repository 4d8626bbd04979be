// Global localisation beside MRPT's Monte Carlo localisation
// (CMonteCarloLocalization2D: 100 particles, standard proposal, multinomial
// resampling, a 0.05 m occupancy grid rasterised from the same walls,
// uniform start over its free space), both fed the same scans of a standing
// platform in the "lshape" world, ten seeded runs of 100 steps. Per step
// "ours_us" (over the steps searched: the hub stops once the pose is
// found), "mrpt_us" (every step) and "ratio"; "ours_found" counts the runs
// whose search declared the pose within 0.1 m and 3°, "mrpt_found" the runs
// whose mean pose stood within 0.1 m and 3° after the 100 steps.

#include "navigation/slam/MonteCarloLocalization.h"

#include "MrptScan.h"
#include "support/navigation/SlamRun.h"

#include <benchmark/benchmark.h>
#include <mrpt/bayes/CParticleFilter.h>
#include <mrpt/maps/COccupancyGridMap2D.h>
#include <mrpt/obs/CActionCollection.h>
#include <mrpt/obs/CActionRobotMovement2D.h>
#include <mrpt/obs/CSensoryFrame.h>
#include <mrpt/poses/CPose2D.h>
#include <mrpt/random/RandomGenerators.h>
#include <mrpt/slam/CMonteCarloLocalization2D.h>

#include <chrono>
#include <numbers>
#include <random>
#include <vector>

namespace {

using DataTypes::Pose;
using Zorvan::Navigation::SLAM::LineSegment;
using Zorvan::Navigation::SLAM::Map;
using Zorvan::Navigation::SLAM::MonteCarloLocalization;
using Zorvan::Navigation::SLAM::MotionModel;
using namespace ZorvanTest::Navigation;

constexpr int kRuns = 10;
constexpr int kSteps = 100;
constexpr double kDegree = std::numbers::pi / 180;

// Free cells (farther than 3 cm from every wall, inside the room) 1, the rest 0.
mrpt::maps::COccupancyGridMap2D::Ptr Rasterise(const ScanWorld& world)
{
    auto grid = mrpt::maps::COccupancyGridMap2D::Create(-1.0f, 11.0f, -1.0f, 10.0f, 0.05f);
    for (unsigned cx = 0; cx < grid->getSizeX(); ++cx) {
        for (unsigned cy = 0; cy < grid->getSizeY(); ++cy) {
            const DataTypes::Vector3 centre{grid->idx2x(cx), grid->idx2y(cy), 0};
            grid->setCell(static_cast<int>(cx), static_cast<int>(cy), world.IsFree(centre, 0.03f) ? 1.0f : 0.0f);
        }
    }
    return grid;
}

bool Near(const Pose& estimate, const Pose& truth)
{
    const PoseError error = ComparePoses(estimate, truth);
    return error.distance < 0.1 && error.heading < 3 * kDegree;
}

void StepBesideMrptMcl(benchmark::State& state)
{
    const ScanWorld world = ScanWorld::Load("lshape");
    const auto grid = Rasterise(world);
    const auto lineMap = std::make_shared<Map>(WorldMap(world));
    std::mt19937 poses(72);
    double oursSeconds = 0, mrptSeconds = 0;
    int oursFound = 0, mrptFound = 0, steps = 0, oursSteps = 0;
    mrpt::obs::CActionRobotMovement2D::TMotionModelOptions motion;
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
            const Pose truth = world.RandomFreePose(poses, 0.5f);
            MonteCarloLocalization ours(static_cast<std::uint32_t>(run));
            std::string none;
            ours.Init(std::make_shared<MotionModel>(nullptr, 0.1, 100 + run), 100, 0.05f, 0.07f,
                      static_cast<float>(10 * kDegree), 0.5f, 0.5f, 10.0f, 0.14f, static_cast<float>(20 * kDegree),
                      none);
            *ours.m_SearchMap = *lineMap;
            ours.Reset(1000);

            mrpt::random::getRandomGenerator().randomize(static_cast<unsigned>(run));
            mrpt::slam::CMonteCarloLocalization2D mrpt(100);
            mrpt.options.metricMap = grid;
            mrpt.resetUniformFreeSpace(grid.get(), 0.7, 100);
            mrpt::bayes::CParticleFilter filter;
            filter.m_options.PF_algorithm = mrpt::bayes::CParticleFilter::pfStandardProposal;
            filter.m_options.resamplingMethod = mrpt::bayes::CParticleFilter::prMultinomial;
            filter.setVerbosityLevel(mrpt::system::LVL_ERROR);

            bool found = false;
            for (int step = 0; step < kSteps; ++step) {
                const Scan scan = world.ScanAt(truth, static_cast<std::uint32_t>(1000 + 100 * run + step));
                std::vector<LineSegment> segments = Segments(scan);
                mrpt::obs::CActionCollection actions;
                mrpt::obs::CActionRobotMovement2D standing;
                standing.computeFromOdometry(mrpt::poses::CPose2D(0, 0, 0), motion);
                actions.insert(standing);
                mrpt::obs::CSensoryFrame frame;
                frame.insert(ZorvanBench::MrptScan(scan));

                const auto a = std::chrono::steady_clock::now();
                // Once found the hub stops searching; MRPT has no decision
                // of its own and keeps filtering.
                if (!found) {
                    found = ours.Step(segments, {});
                    ++oursSteps;
                }
                const auto b = std::chrono::steady_clock::now();
                filter.executeOn(mrpt, &actions, &frame);
                const auto c = std::chrono::steady_clock::now();
                oursSeconds += std::chrono::duration<double>(b - a).count();
                mrptSeconds += std::chrono::duration<double>(c - b).count();
                ++steps;
            }
            if (found && Near(ours.GetBestPose(), truth))
                ++oursFound;
            mrpt::poses::CPose2D mean;
            mrpt.getMean(mean);
            if (Near(Pose(static_cast<float>(mean.x()), static_cast<float>(mean.y()), static_cast<float>(mean.phi())),
                     truth))
                ++mrptFound;
        }
        state.SetIterationTime(oursSeconds + mrptSeconds);
    }
    const double ours = oursSeconds / oursSteps, peer = mrptSeconds / steps;
    state.counters["ours_us"] = ours * 1e6;
    state.counters["mrpt_us"] = peer * 1e6;
    state.counters["ratio"] = peer > 0 ? ours / peer : 0.0;
    state.counters["ours_found"] = oursFound;
    state.counters["mrpt_found"] = mrptFound;
}

} // namespace

BENCHMARK(StepBesideMrptMcl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
