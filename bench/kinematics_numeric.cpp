// The numeric six-axis kinematic (KVN_BASICS_0103 model): forward
// kinematics, and the inverse as the control cycle calls it (warm-started
// from the previous joints, with the joint checks), beside KDL's
// Levenberg-Marquardt solver (ChainIkSolverPos_LMA) on the same chain, from
// the same seeds, to our tolerance: millimetres and radians weighted 1 and
// 10, so that our 0.01 mm and 0.001 rad both weigh 0.01, which is KDL's eps
// (it stops once the weighted error's norm is below it). Each inverse
// benchmark reports solves per second, the worst single solve, and the mean
// and largest number of iterations (Jacobian evaluations) per solve; the
// paired rows solve each target with both, interleaved (PairedTiming.h:
// "ratio" is KDL's time over ours here, "speedup"), and report the largest
// remaining position and orientation error of each, so the accuracy they
// stop at shows beside the speed.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicGenericVariants.h"

#include "bench/KinematicsBench.h"
#include "bench/KinematicsKdl.h"
#include "bench/PairedTiming.h"
#include "bench/TimeBatches.h"

#include <benchmark/benchmark.h>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace Zorvan::Kinematic;
using namespace ZorvanBench;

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

const JointArray kCentre{10, -20, 30, 30, 45, -15, 0, 0, 0};

void SetUp(RobotKinematicGenericSixAxis& k)
{
    SetLimits(k, {{-170, 170}, {-170, 170}, {-170, 170}, {-170, 170}, {-170, 170}, {-170, 170}});
    k.m_Referenced.fill(true);
}

// Targets: the poses of 64 joint vectors within spreadDeg of the centre.
std::vector<JointArray> Goals(float spreadDeg) { return NearbyJoints(kCentre, 6, 11u, spreadDeg); }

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
    const std::vector<DataTypes::Matrix44> targets = TargetPoses(arm, Goals(spreadDeg), kCentre);
    const JointArray centre = arm.m_Joints;
    CallTimer timer;
    std::size_t i = 0;
    int failures = 0;
    for (auto _ : state) {
        arm.m_Joints = centre;
        const DataTypes::Matrix44& target = targets[i++ % targets.size()];
        const long before = arm.jacobians;
        timer.Time(state, [&] {
            try {
                arm.SetPosition(target, kCentre);
            } catch (const KinematicException&) {
                ++failures;
            }
        });
        timer.CountIterations(static_cast<int>(arm.jacobians - before));
        benchmark::DoNotOptimize(arm.m_Joints);
    }
    timer.Report(state);
    state.counters["failures"] = failures;
}

// The same arm as a KDL chain in millimetres: a frame at each joint's axis
// point, aligned with the base at zero joints, turning about the axis.
KDL::Chain Chain()
{
    const double axes[6][3] = {{0, 0, 1}, {0, 1, 0}, {0, 1, 0}, {1, 0, 0}, {0, -1, 0}, {1, 0, 0}};
    const double points[6][3] = {{4, 0, 0}, {19, 0, 139}, {19, 0, 249}, {0, 0, 284}, {179, 0, 284}, {0, 0, 284}};
    KDL::Chain chain;
    chain.addSegment(
        KDL::Segment(KDL::Joint(KDL::Joint::None), KDL::Frame(KDL::Vector(points[0][0], points[0][1], points[0][2]))));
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

// Our tolerance for KDL: millimetres and radians weighted so that 0.01 mm
// and 0.001 rad count alike, and the norm of the weighted error below 0.01.
KDL::ChainIkSolverPos_LMA KdlSolver(const KDL::Chain& chain, const RobotKinematicGenericSixAxis& arm)
{
    Eigen::Matrix<double, 6, 1> weights;
    const double orientationWeight = static_cast<double>(arm.epsPosition) / static_cast<double>(arm.epsOrientation);
    weights << 1, 1, 1, orientationWeight, orientationWeight, orientationWeight;
    return KDL::ChainIkSolverPos_LMA(chain, weights, arm.epsPosition, arm.maxIterations);
}

void InverseKdlLma(benchmark::State& state, float spreadDeg)
{
    CountingArm arm;
    SetUp(arm);
    const KDL::Chain chain = Chain();
    KDL::ChainIkSolverPos_LMA solver = KdlSolver(chain, arm);
    const std::vector<KDL::Frame> targets = ToKdl(TargetPoses(arm, Goals(spreadDeg), kCentre));
    KDL::JntArray seed(6);
    for (unsigned i = 0; i < 6; ++i)
        seed(i) = kCentre[i] * kDegToRad;
    TimeKdlSolves(state, solver, seed, targets, true);
}

// Position (mm) and orientation (rad) error of a pose against the target.
std::pair<double, double> PoseError(const KDL::Frame& reached, const KDL::Frame& target)
{
    const KDL::Twist error = KDL::diff(reached, target);
    return {error.vel.Norm(), error.rot.Norm()};
}

// Each target solved by ours and by KDL from the same start, interleaved.
void InverseBesideKdl(benchmark::State& state, float spreadDeg)
{
    CountingArm arm;
    SetUp(arm);
    const std::vector<DataTypes::Matrix44> targets = TargetPoses(arm, Goals(spreadDeg), kCentre);
    const std::vector<KDL::Frame> kdlTargets = ToKdl(targets);
    const JointArray centre = arm.m_Joints;
    const KDL::Chain chain = Chain();
    KDL::ChainIkSolverPos_LMA solver = KdlSolver(chain, arm);
    KDL::ChainFkSolverPos_recursive forward(chain);
    KDL::JntArray seed(6), result(6);
    for (unsigned i = 0; i < 6; ++i)
        seed(i) = kCentre[i] * kDegToRad;
    std::size_t oursNext = 0, kdlNext = 0;
    int failures = 0, kdlFailures = 0;
    double oursPosition = 0, oursOrientation = 0, kdlPosition = 0, kdlOrientation = 0;
    Paired(
        state,
        [&] {
            arm.m_Joints = centre;
            try {
                arm.SetPosition(targets[oursNext++ % targets.size()], kCentre);
            } catch (const KinematicException&) {
                ++failures;
            }
            benchmark::DoNotOptimize(arm.m_Joints);
        },
        [&] {
            kdlFailures += solver.CartToJnt(seed, kdlTargets[kdlNext++ % kdlTargets.size()], result) < 0 ? 1 : 0;
            benchmark::DoNotOptimize(result.data);
        });
    // The accuracy each stops at, per target: KDL's joints and ours through
    // the forward kinematics.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        KDL::Frame reached;
        solver.CartToJnt(seed, kdlTargets[i], result);
        forward.JntToCart(result, reached);
        const auto [p, o] = PoseError(reached, kdlTargets[i]);
        kdlPosition = std::max(kdlPosition, p);
        kdlOrientation = std::max(kdlOrientation, o);
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        arm.m_Joints = centre;
        arm.SetPosition(targets[i], kCentre);
        JointArray solved{};
        arm.GetJoints(solved);
        CountingArm check;
        SetUp(check);
        check.SetJoints(solved, false);
        const auto [p, o] = PoseError(ToKdl(check.m_Tcp), kdlTargets[i]);
        oursPosition = std::max(oursPosition, p);
        oursOrientation = std::max(oursOrientation, o);
    }
    state.counters["speedup"] = state.counters["ratio"].value > 0 ? 1.0 / state.counters["ratio"].value : 0.0;
    state.counters["failures"] = failures;
    state.counters["kdl_failures"] = kdlFailures;
    state.counters["ours_mm"] = oursPosition;
    state.counters["ours_rad"] = oursOrientation;
    state.counters["kdl_mm"] = kdlPosition;
    state.counters["kdl_rad"] = kdlOrientation;
}

// The forward check inside every Inverse row (within the file's
// tolerances there), alone.
void ReachCheck(benchmark::State& state)
{
    CountingArm arm;
    SetUp(arm);
    TimeReachCheck(state, arm, TargetPoses(arm, Goals(3.0f), kCentre), 2.0 * arm.epsPosition,
                   2.0 * arm.epsOrientation * 57.29577951308232);
}

BENCHMARK(Forward)->Name("Forward/GenericSixAxis");
BENCHMARK(ReachCheck)->Name("ReachCheck/GenericSixAxis")->UseManualTime();
// Consecutive cycle targets lie a few degrees apart; farther ones show the
// iteration count growing.
BENCHMARK_CAPTURE(Inverse, GenericSixAxis_Nearby, 3.0f)->UseManualTime();
BENCHMARK_CAPTURE(InverseKdlLma, GenericSixAxis_KDL_LMA_Nearby, 3.0f)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, GenericSixAxis_Far, 20.0f)->UseManualTime();
BENCHMARK_CAPTURE(InverseKdlLma, GenericSixAxis_KDL_LMA_Far, 20.0f)->UseManualTime();
BENCHMARK_CAPTURE(InverseBesideKdl, GenericSixAxis_Nearby, 3.0f)->UseManualTime();
BENCHMARK_CAPTURE(InverseBesideKdl, GenericSixAxis_Far, 20.0f)->UseManualTime();

} // namespace
