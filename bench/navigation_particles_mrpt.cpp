// The particle filters' sampling beside MRPT in the same run ("ratio", ours
// over MRPT): the odometry motion model per particle beside MRPT's
// Thrun-model odometry sample (prepared once, then one fast draw and one
// pose composition per particle), and drawing the resampled indexes of
// 1000 weights beside MRPT's multinomial resampling of the same weights.

#include "navigation/slam/ImportanceResampler.h"
#include "navigation/slam/MotionModel.h"

#include "PairedTiming.h"

#include <benchmark/benchmark.h>
#include <mrpt/bayes/CParticleFilter.h>
#include <mrpt/bayes/CParticleFilterCapable.h>
#include <mrpt/obs/CActionRobotMovement2D.h>
#include <mrpt/poses/CPose2D.h>
#include <mrpt/random/RandomGenerators.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using DataTypes::Pose;
using Zorvan::Navigation::SLAM::ControlPosition;
using Zorvan::Navigation::SLAM::ImportanceResampler;
using Zorvan::Navigation::SLAM::MotionModel;
using ZorvanBench::Paired;

// Both sides loop over this many poses, so a reported time covers 100 samples, not one.
constexpr int kParticles = 100;

void SampleMotionModelBesideMrpt(benchmark::State& state)
{
    // Must stay equal to the odometry increment given to MRPT below (0.05, 0.01, 0.02), or the two
    // sides would sample different motions.
    const ControlPosition step{{0.05f, 0.01f, 0}, 0.02, {0, 0, 0}};
    MotionModel model(nullptr, 0.1, 70);
    std::vector<Pose> ours(kParticles);

    // MRPT draws from one global generator, so it is seeded here to make the peer's samples
    // repeatable.
    mrpt::random::getRandomGenerator().randomize(70);
    mrpt::obs::CActionRobotMovement2D action;
    mrpt::obs::CActionRobotMovement2D::TMotionModelOptions options;
    // Has to be chosen before computeFromOdometry, which builds the motion distribution from these
    // options.
    options.modelSelection = mrpt::obs::CActionRobotMovement2D::mmThrun;
    action.computeFromOdometry(mrpt::poses::CPose2D(0.05, 0.01, 0.02), options);
    // Must follow computeFromOdometry and precede the first fast draw. It runs once, outside the
    // timed part, so the peer pays only for drawing and composing.
    action.prepareFastDrawSingleSamples();
    std::vector<mrpt::poses::CPose2D> peer(kParticles);
    mrpt::poses::CPose2D sample;

    Paired(
        state,
        [&] {
            for (Pose& pose : ours)
                model.SampleMotionModel(step, pose);
        },
        [&] {
            for (mrpt::poses::CPose2D& pose : peer) {
                action.fastDrawSingleSample(sample);
                // For MRPT poses + is composition, not a sum of components: the sample is applied
                // in the frame of the pose. At a heading of 90°, a sample of 0.05 along x moves
                // the pose 0.05 along y.
                pose = pose + sample;
            }
        });
    state.counters["particles"] = kParticles;
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(peer.data());
}

void ResampleIndexesBesideMrpt(benchmark::State& state)
{
    std::mt19937 random(70);
    std::uniform_real_distribution<float> weight(0.0f, 1.0f);
    std::vector<float> weights(1000);
    std::vector<double> logWeights(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        weights[i] = weight(random);
        // MRPT expects logarithms of the weights, so the same values are converted before timing:
        // 0.5 becomes about -0.693, and its exponential is 0.5 again.
        logWeights[i] = std::log(static_cast<double>(weights[i]));
    }
    mrpt::random::getRandomGenerator().randomize(70);
    ImportanceResampler resampler(70);
    std::vector<int> ours;
    ours.reserve(weights.size());
    std::vector<std::size_t> peer;
    Paired(
        state,
        [&] {
            // Handing over the weights is timed as well, because the peer's single call also
            // starts from the complete weight vector.
            resampler.Reset();
            for (const float w : weights)
                resampler.AddWeight(w);
            resampler.DrawIndexes(ours);
        },
        [&] {
            mrpt::bayes::CParticleFilterCapable::computeResampling(mrpt::bayes::CParticleFilter::prMultinomial,
                                                                   logWeights, peer);
        });
    // Marks both results as used, so the compiler cannot drop the work that produced them.
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(peer.data());
}

} // namespace

BENCHMARK(SampleMotionModelBesideMrpt)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ResampleIndexesBesideMrpt)->UseManualTime()->Unit(benchmark::kMicrosecond);
