// The numeric six-axis kinematic (KVN_BASICS_0103 model): forward
// kinematics, and the inverse as the control cycle calls it (warm-started
// from the previous joints, with the joint checks), beside KDL's
// Levenberg-Marquardt solver (ChainIkSolverPos_LMA) on the same chain, from
// the same seeds, to a comparable tolerance. Each inverse benchmark reports
// solves per second, the worst single solve, and the mean and largest
// number of iterations (Jacobian evaluations) per solve.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicGenericVariants.h"

#include <benchmark/benchmark.h>
#include <kdl/chain.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace {

using namespace Zorvan::Kinematic;
using Clock = std::chrono::steady_clock;

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// Counts the solver's updates: one Jacobian per update.
class CountingArm : public RobotKinematicGeneric_KVN_BASICS_0103 {
public:
    void SymbolicJac(float q1, float q2, float q3, float q4, float q5, float q6) override
    {
        ++jacobians;
        RobotKinematicGeneric_KVN_BASICS_0103::SymbolicJac(q1, q2, q3, q4, q5, q6);
    }
    long jacobians = 0;
};

// Per-solve time and iteration statistics.
class SolveStats {
public:
    template <typename Call>
    void Time(benchmark::State& state, Call&& call)
    {
        const Clock::time_point start = Clock::now();
        const int iterations = call();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        m_TotalSeconds += seconds;
        m_WorstSeconds = std::max(m_WorstSeconds, seconds);
        m_TotalIterations += iterations;
        m_MaxIterations = std::max(m_MaxIterations, iterations);
    }
    void Failed() { ++m_Failures; }
    void Report(benchmark::State& state) const
    {
        const double solves = static_cast<double>(state.iterations());
        if (m_TotalSeconds > 0.0)
            state.counters["solves_per_s"] = solves / m_TotalSeconds;
        state.counters["worst_us"] = m_WorstSeconds * 1e6;
        state.counters["iterations_mean"] = solves > 0 ? static_cast<double>(m_TotalIterations) / solves : 0.0;
        state.counters["iterations_max"] = m_MaxIterations;
        state.counters["failures"] = m_Failures;
    }

private:
    double m_TotalSeconds = 0.0;
    double m_WorstSeconds = 0.0;
    long m_TotalIterations = 0;
    int m_MaxIterations = 0;
    int m_Failures = 0;
};

const JointArray kCentre{10, -20, 30, 30, 45, -15, 0, 0, 0};

void SetUp(RobotKinematicGenericSixAxis& k)
{
    JointLimits limits{};
    for (int j = 0; j < 6; ++j)
        limits[j] = {-170.0f, 170.0f};
    k.SetMinMaxValues(limits);
    k.m_CycleTimeMs = 4.0;
    k.m_Referenced.fill(true);
}

// Targets: the poses of 64 joint vectors within spreadDeg of the centre.
std::vector<JointArray> Goals(float spreadDeg)
{
    std::mt19937 random(11u);
    std::uniform_real_distribution<float> offset(-spreadDeg, spreadDeg);
    std::vector<JointArray> goals(64, kCentre);
    for (JointArray& g : goals)
        for (int i = 0; i < 6; ++i)
            g[i] += offset(random);
    return goals;
}

void Forward(benchmark::State& state)
{
    CountingArm arm;
    SetUp(arm);
    const std::vector<JointArray> joints = Goals(3.0f);
    std::size_t i = 0;
    for (auto _ : state) {
        arm.SetJoints(joints[i++ % joints.size()], true);
        benchmark::DoNotOptimize(arm.m_Tcp);
    }
}

// Every solve starts from the centre joints, as a cycle starts from the
// previous cycle's joints.
void Inverse(benchmark::State& state, float spreadDeg)
{
    CountingArm arm;
    SetUp(arm);
    std::vector<DataTypes::Matrix44> targets;
    for (const JointArray& g : Goals(spreadDeg)) {
        arm.SetJoints(g, false);
        targets.push_back(arm.m_Tcp);
    }
    arm.SetJoints(kCentre, false);
    const JointArray centre = arm.m_Joints;
    SolveStats stats;
    std::size_t i = 0;
    for (auto _ : state) {
        arm.m_Joints = centre;
        const DataTypes::Matrix44& target = targets[i++ % targets.size()];
        stats.Time(state, [&] {
            const long before = arm.jacobians;
            try {
                arm.SetPosition(target, kCentre);
            } catch (const KinematicException&) {
                stats.Failed();
            }
            return static_cast<int>(arm.jacobians - before);
        });
        benchmark::DoNotOptimize(arm.m_Joints);
    }
    stats.Report(state);
}

// The same arm as a KDL chain in millimetres: a frame at each joint's axis
// point, aligned with the base at zero joints, turning about the axis.
KDL::Chain Chain()
{
    const double axes[6][3] = {{0, 0, 1}, {0, 1, 0}, {0, 1, 0}, {1, 0, 0}, {0, -1, 0}, {1, 0, 0}};
    const double points[6][3] = {{4, 0, 0}, {19, 0, 139}, {19, 0, 249}, {0, 0, 284}, {179, 0, 284}, {0, 0, 284}};
    KDL::Chain chain;
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None),
                                  KDL::Frame(KDL::Vector(points[0][0], points[0][1], points[0][2]))));
    for (int i = 0; i < 6; ++i) {
        const KDL::Vector here(points[i][0], points[i][1], points[i][2]);
        KDL::Frame tip;
        if (i < 5) {
            tip = KDL::Frame(KDL::Vector(points[i + 1][0], points[i + 1][1], points[i + 1][2]) - here);
        } else {
            // Home flange: x along base -z, y along +y, z along +x, at (224, 0, 284).
            tip = KDL::Frame(KDL::Rotation(KDL::Vector(0, 0, -1), KDL::Vector(0, 1, 0), KDL::Vector(1, 0, 0)),
                             KDL::Vector(224, 0, 284) - here);
        }
        const KDL::Joint joint(KDL::Vector::Zero(), KDL::Vector(axes[i][0], axes[i][1], axes[i][2]),
                               KDL::Joint::RotAxis);
        chain.addSegment(KDL::Segment(joint, tip));
    }
    return chain;
}

KDL::Frame ToKdl(const DataTypes::Matrix44& m)
{
    return KDL::Frame(KDL::Rotation(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)),
                      KDL::Vector(m(0, 3), m(1, 3), m(2, 3)));
}

void InverseKdlLma(benchmark::State& state, float spreadDeg)
{
    CountingArm arm;
    SetUp(arm);
    const KDL::Chain chain = Chain();
    // Millimetres and radians: weights that make 0.01 mm and 0.001 rad count alike.
    Eigen::Matrix<double, 6, 1> weights;
    weights << 1, 1, 1, 10, 10, 10;
    KDL::ChainIkSolverPos_LMA solver(chain, weights, 1e-4, 500);

    std::vector<KDL::Frame> targets;
    for (const JointArray& g : Goals(spreadDeg)) {
        arm.SetJoints(g, false);
        targets.push_back(ToKdl(arm.m_Tcp));
    }
    KDL::JntArray seed(6);
    for (unsigned i = 0; i < 6; ++i)
        seed(i) = kCentre[i] * kDegToRad;
    KDL::JntArray result(6);
    SolveStats stats;
    std::size_t i = 0;
    for (auto _ : state) {
        const KDL::Frame& target = targets[i++ % targets.size()];
        stats.Time(state, [&] {
            if (solver.CartToJnt(seed, target, result) < 0)
                stats.Failed();
            return solver.lastNrOfIter;
        });
        benchmark::DoNotOptimize(result.data);
    }
    stats.Report(state);
}

BENCHMARK(Forward)->Name("Forward/GenericSixAxis");
// Consecutive cycle targets lie a few degrees apart; farther ones show the
// iteration count growing.
BENCHMARK_CAPTURE(Inverse, GenericSixAxis_Nearby, 3.0f)->UseManualTime();
BENCHMARK_CAPTURE(InverseKdlLma, GenericSixAxis_KDL_LMA_Nearby, 3.0f)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, GenericSixAxis_Far, 20.0f)->UseManualTime();
BENCHMARK_CAPTURE(InverseKdlLma, GenericSixAxis_KDL_LMA_Far, 20.0f)->UseManualTime();

} // namespace
