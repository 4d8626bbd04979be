// Forward (SetJoints) and inverse (SetPosition) kinematics of every arm
// class as the control cycle calls them (with the joint checks and the
// forward check of the solution, also timed alone as ReachCheck), and the
// same six-axis arm solved by KDL's numeric inverse kinematics
// (ChainIkSolverPos_LMA, on a chain in metres as its default tolerance
// expects) for comparison. Each benchmark reports solves per
// second and the worst single call.

#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"
#include "kinematics/RobotKinematicArticulatedArm5Axis.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#include "bench/KinematicsBench.h"
#include "bench/KinematicsKdl.h"
#include "bench/TimeBatches.h"

#include <benchmark/benchmark.h>
#include <kdl/chain.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace Zorvan::Kinematic;
using namespace ZorvanBench;

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
constexpr unsigned kSeed = 7u;

// The geometry the planar and four-axis arms' Init starts from.
template <typename Arm>
void InitGeometry(Arm& k)
{
    k.lz0 = 158;
    k.lz1 = 60;
    k.lz2 = 190;
    k.lz3 = 220;
    k.lz4 = 46;
    k.m_SingCenter = 5;
    k.m_SingEllbow = 30;
}

KinematicUnderTest Planar()
{
    auto k = std::make_unique<RobotKinematic3AxisPlane>();
    InitGeometry(*k);
    SetLimits(*k, {{-150, 150}, {-40, 60}, {-120, 140}});
    return {std::move(k), {20, 50, -40}};
}

KinematicUnderTest SixAxis()
{
    auto k = std::make_unique<RobotKinematicArticulatedArm6Axis>();
    SetLimits(*k, {{-120, 120}, {-180, 100}, {-180, 180}, {-180, 180}, {-180, 180}, {-180, 180}});
    return {std::move(k), {10, 20, -30, 40, 50, 60}};
}

KinematicUnderTest FiveAxis()
{
    auto k = std::make_unique<RobotKinematicArticulatedArm5Axis>();
    SetLimits(*k, {{-150, 150}, {-150, 150}, {-150, 150}, {-150, 150}, {-150, 150}});
    // Approach axis 20 degrees off the vertical: type 2 limits it freely.
    return {std::move(k), {10, 20, 30, 20, 50}};
}

KinematicUnderTest FiveAxisType2()
{
    KinematicUnderTest arm = FiveAxis();
    static_cast<RobotKinematicArticulatedArm5Axis&>(*arm.kinematic).m_WristRedundancy = 1;
    return arm;
}

KinematicUnderTest FourAxis()
{
    auto k = std::make_unique<RobotKinematicArticulatedArm4Axis>();
    InitGeometry(*k);
    SetLimits(*k, {{-150, 150}, {-40, 60}, {-120, 140}, {-150, 150}});
    return {std::move(k), {10, 20, 60, 30}};
}

std::vector<JointArray> NearbyJoints(const KinematicUnderTest& arm)
{
    return ZorvanBench::NearbyJoints(arm.centre, arm.kinematic->m_NumRobotJoints, kSeed);
}

void Forward(benchmark::State& state, const std::function<KinematicUnderTest()>& make)
{
    KinematicUnderTest arm = make();
    const std::vector<JointArray> joints = NearbyJoints(arm);
    CallTimer timer;
    std::size_t i = 0;
    for (auto _ : state) {
        const JointArray& j = joints[i++ % joints.size()];
        timer.Time(state, [&] { arm.kinematic->SetJoints(j, true); });
        benchmark::DoNotOptimize(arm.kinematic->m_Tcp);
    }
    timer.Report(state);
}

// Targets are the poses of nearby joints, turned about their own x axis by
// tiltDeg (out of reach of an arm with fewer than six joints, which then
// limits the orientation first).
void Inverse(benchmark::State& state, const std::function<KinematicUnderTest()>& make, double tiltDeg)
{
    KinematicUnderTest arm = make();
    const std::vector<DataTypes::Matrix44> poses = TargetPoses(*arm.kinematic, NearbyJoints(arm), arm.centre, tiltDeg);
    const JointArray external{};
    CallTimer timer;
    std::size_t i = 0;
    for (auto _ : state) {
        const DataTypes::Matrix44& pose = poses[i++ % poses.size()];
        timer.Time(state, [&] { arm.kinematic->SetPosition(pose, external); });
        benchmark::DoNotOptimize(arm.kinematic->m_Joints);
    }
    timer.Report(state);
}

// The forward check inside every Inverse row, alone.
void ReachCheck(benchmark::State& state, const std::function<KinematicUnderTest()>& make)
{
    KinematicUnderTest arm = make();
    TimeReachCheck(state, *arm.kinematic, TargetPoses(*arm.kinematic, NearbyJoints(arm), arm.centre));
}

BENCHMARK_CAPTURE(Forward, Planar3Axis, Planar)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, Planar3Axis, Planar, 0.0)->UseManualTime();
BENCHMARK_CAPTURE(Forward, ArticulatedArm6Axis, SixAxis)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, ArticulatedArm6Axis, SixAxis, 0.0)->UseManualTime();
BENCHMARK_CAPTURE(Forward, ArticulatedArm5Axis, FiveAxis)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, ArticulatedArm5Axis, FiveAxis, 0.0)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, ArticulatedArm5AxisTiltedTarget, FiveAxis, 5.0)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, ArticulatedArm5AxisType2, FiveAxisType2, 0.0)->UseManualTime();
// The type-2 search at work: up to 101 steps about the vertical.
BENCHMARK_CAPTURE(Inverse, ArticulatedArm5AxisType2TiltedTarget, FiveAxisType2, 5.0)->UseManualTime();
BENCHMARK_CAPTURE(Forward, ArticulatedArm4Axis, FourAxis)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, ArticulatedArm4Axis, FourAxis, 0.0)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, Planar3Axis, Planar)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, ArticulatedArm6Axis, SixAxis)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, ArticulatedArm5Axis, FiveAxis)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, ArticulatedArm4Axis, FourAxis)->UseManualTime();

// KDL's solver stops at a fixed error norm in the chain's own length unit
// (its default weights and 1e-5 are made for metres): in millimetres it
// would stop at 1e-5 mm, far finer than anything asked of ours.
constexpr double kMetresPerMm = 1e-3;

// The six-axis arm's default geometry as a KDL chain in metres, joint
// values in the internal format (radians): the same forward chain as the
// closed form.
KDL::Chain SixAxisChain(const RobotKinematicArticulatedArm6Axis& k)
{
    using KDL::Frame;
    using KDL::Joint;
    using KDL::Segment;
    using KDL::Vector;
    const double m = kMetresPerMm;
    KDL::Chain chain;
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame(Vector(k.lx1 * m, 0, (k.lz0 + k.lz1) * m))));
    chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(0, 0, k.lx2 * m))));
    chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(-k.lz3 * m, 0, (k.lx3 + k.lx4) * m))));
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame::Identity()));
    chain.addSegment(Segment(Joint(Joint::RotY), Frame::Identity()));
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame(Vector(0, 0, k.lx6 * m))));
    return chain;
}

void InverseKdlLma(benchmark::State& state)
{
    KinematicUnderTest arm = SixAxis();
    auto& six = static_cast<RobotKinematicArticulatedArm6Axis&>(*arm.kinematic);
    const KDL::Chain chain = SixAxisChain(six);
    KDL::ChainIkSolverPos_LMA solver(chain);
    const std::vector<KDL::Frame> targets = ToKdl(TargetPoses(six, NearbyJoints(arm), arm.centre), kMetresPerMm);
    // Seeded with the joints of the centre pose, as a cycle would seed with
    // the previous joints.
    KDL::JntArray seed(6);
    for (unsigned i = 0; i < 6; ++i)
        seed(i) = six.m_Joints[i] * kDegToRad;
    TimeKdlSolves(state, solver, seed, targets, false);
}

BENCHMARK(InverseKdlLma)->Name("Inverse/ArticulatedArm6Axis_KDL_LMA")->UseManualTime();

} // namespace
