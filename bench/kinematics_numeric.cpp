// The numeric six-axis kinematic (KVN_BASICS_0103 model): forward
// kinematics, and the inverse as the control cycle calls it (warm-started
// from the previous joints, with the joint checks), beside KDL's
// Levenberg-Marquardt solver (ChainIkSolverPos_LMA) on the same chain, from
// the same seeds, to a comparable tolerance. Each inverse benchmark reports
// solves per second, the worst single solve, and the mean and largest
// number of iterations (Jacobian evaluations) per solve.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicGenericVariants.h"

#include "bench/KinematicsBench.h"
#include "bench/KinematicsKdl.h"
#include "bench/TimeBatches.h"

#include <benchmark/benchmark.h>
#include <kdl/chain.hpp>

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

void InverseKdlLma(benchmark::State& state, float spreadDeg)
{
    CountingArm arm;
    SetUp(arm);
    const KDL::Chain chain = Chain();
    // Millimetres and radians: weights that make 0.01 mm and 0.001 rad count alike.
    Eigen::Matrix<double, 6, 1> weights;
    weights << 1, 1, 1, 10, 10, 10;
    KDL::ChainIkSolverPos_LMA solver(chain, weights, 1e-4, 500);
    const std::vector<KDL::Frame> targets = ToKdl(TargetPoses(arm, Goals(spreadDeg), kCentre));
    KDL::JntArray seed(6);
    for (unsigned i = 0; i < 6; ++i)
        seed(i) = kCentre[i] * kDegToRad;
    TimeKdlSolves(state, solver, seed, targets, true);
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

} // namespace
