#pragma once
// KDL's numeric inverse kinematics (ChainIkSolverPos_LMA) beside ours, for
// comparison in the same run only.

#include "bench/TimeBatches.h"
#include "core/Matrix44.h"

#include <benchmark/benchmark.h>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

#include <vector>

namespace ZorvanBench {

// The translation times lengthScale (1e-3: millimetres to metres).
inline KDL::Frame ToKdl(const DataTypes::Matrix44& m, double lengthScale = 1.0)
{
    return KDL::Frame(KDL::Rotation(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)),
                      KDL::Vector(m(0, 3) * lengthScale, m(1, 3) * lengthScale, m(2, 3) * lengthScale));
}

inline std::vector<KDL::Frame> ToKdl(const std::vector<DataTypes::Matrix44>& poses, double lengthScale = 1.0)
{
    std::vector<KDL::Frame> frames;
    for (const DataTypes::Matrix44& pose : poses)
        frames.push_back(ToKdl(pose, lengthScale));
    return frames;
}

// Solves from seed to each target in turn, each solve timed on its own
// (CallTimer, with the solver's iterations when countIterations), and
// reports the failed solves ("failures").
inline void TimeKdlSolves(benchmark::State& state, KDL::ChainIkSolverPos_LMA& solver, const KDL::JntArray& seed,
                          const std::vector<KDL::Frame>& targets, bool countIterations)
{
    KDL::JntArray result(seed.rows());
    CallTimer timer;
    std::size_t i = 0;
    int failures = 0;
    for (auto _ : state) {
        const KDL::Frame& target = targets[i++ % targets.size()];
        int status = 0;
        timer.Time(state, [&] { status = solver.CartToJnt(seed, target, result); });
        if (countIterations)
            timer.CountIterations(solver.lastNrOfIter);
        failures += status < 0 ? 1 : 0;
        benchmark::DoNotOptimize(result.data);
    }
    timer.Report(state);
    state.counters["failures"] = failures;
}

} // namespace ZorvanBench
