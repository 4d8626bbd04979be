// Forward (SetJoints) and inverse (SetPosition) kinematics of every arm
// class as the control cycle calls them (with the joint checks), and the
// same six-axis arm solved by KDL's numeric inverse kinematics
// (ChainIkSolverPos_LMA) for comparison. Each benchmark reports solves per
// second and the worst single call.

#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"
#include "kinematics/RobotKinematicArticulatedArm5Axis.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#include <benchmark/benchmark.h>
#include <kdl/chain.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace Zorvan::Kinematic;
using Clock = std::chrono::steady_clock;

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// Times every call on its own, so that the worst call shows beside the mean.
class CallTimer {
public:
    template <typename Call>
    void Time(benchmark::State& state, Call&& call)
    {
        const Clock::time_point start = Clock::now();
        call();
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count());
        m_TotalSeconds += elapsed.count();
        m_WorstSeconds = std::max(m_WorstSeconds, elapsed.count());
    }
    void Report(benchmark::State& state) const
    {
        if (m_TotalSeconds > 0.0)
            state.counters["solves_per_s"] = static_cast<double>(state.iterations()) / m_TotalSeconds;
        state.counters["worst_us"] = m_WorstSeconds * 1e6;
    }

private:
    double m_TotalSeconds = 0.0;
    double m_WorstSeconds = 0.0;
};

// An arm with its default geometry and limits, set up as the robot master
// would after Init (no robot file needed here), plus joints around a pose
// well inside its reach.
struct ArmUnderTest {
    std::unique_ptr<RobotKinematic> arm;
    JointArray centre;
};

void LimitsFromUser(RobotKinematic& k, const std::vector<std::array<float, 2>>& user)
{
    JointLimits limits{};
    for (std::size_t j = 0; j < user.size(); ++j)
        limits[j] = user[j];
    k.SetMinMaxValues(limits);
    k.m_CycleTimeMs = 4.0;
}

ArmUnderTest Planar()
{
    auto k = std::make_unique<RobotKinematic3AxisPlane>();
    k->lz0 = 158;
    k->lz1 = 60;
    k->lz2 = 190;
    k->lz3 = 220;
    k->lz4 = 46;
    k->m_SingCenter = 5;
    k->m_SingEllbow = 30;
    LimitsFromUser(*k, {{-150, 150}, {-40, 60}, {-120, 140}});
    return {std::move(k), {20, 50, -40}};
}

ArmUnderTest SixAxis()
{
    auto k = std::make_unique<RobotKinematicArticulatedArm6Axis>();
    LimitsFromUser(*k, {{-120, 120}, {-180, 100}, {-180, 180}, {-180, 180}, {-180, 180}, {-180, 180}});
    return {std::move(k), {10, 20, -30, 40, 50, 60}};
}

ArmUnderTest FiveAxis()
{
    auto k = std::make_unique<RobotKinematicArticulatedArm5Axis>();
    LimitsFromUser(*k, {{-150, 150}, {-150, 150}, {-150, 150}, {-150, 150}, {-150, 150}});
    // Approach axis 20 degrees off the vertical: type 2 limits it freely.
    return {std::move(k), {10, 20, 30, 20, 50}};
}

ArmUnderTest FiveAxisType2()
{
    ArmUnderTest arm = FiveAxis();
    static_cast<RobotKinematicArticulatedArm5Axis&>(*arm.arm).m_WristRedundancy = 1;
    return arm;
}

ArmUnderTest FourAxis()
{
    auto k = std::make_unique<RobotKinematicArticulatedArm4Axis>();
    k->lz0 = 158;
    k->lz1 = 60;
    k->lz2 = 190;
    k->lz3 = 220;
    k->lz4 = 46;
    k->m_SingCenter = 5;
    k->m_SingEllbow = 30;
    LimitsFromUser(*k, {{-150, 150}, {-40, 60}, {-120, 140}, {-150, 150}});
    return {std::move(k), {10, 20, 60, 30}};
}

// 64 joint vectors within a few degrees of the centre, as consecutive
// targets of a motion would be.
std::vector<JointArray> NearbyJoints(const ArmUnderTest& arm)
{
    std::mt19937 random(7u);
    std::uniform_real_distribution<float> offset(-3.0f, 3.0f);
    std::vector<JointArray> joints(64, arm.centre);
    for (JointArray& j : joints)
        for (int i = 0; i < arm.arm->m_NumRobotJoints; ++i)
            j[i] += offset(random);
    return joints;
}

void Forward(benchmark::State& state, const std::function<ArmUnderTest()>& make)
{
    ArmUnderTest arm = make();
    const std::vector<JointArray> joints = NearbyJoints(arm);
    CallTimer timer;
    std::size_t i = 0;
    for (auto _ : state) {
        const JointArray& j = joints[i++ % joints.size()];
        timer.Time(state, [&] { arm.arm->SetJoints(j, true); });
        benchmark::DoNotOptimize(arm.arm->m_Tcp);
    }
    timer.Report(state);
}

// Targets are the poses of nearby joints, turned about their own x axis by
// tiltDeg (out of reach of an arm with fewer than six joints, which then
// limits the orientation first).
void Inverse(benchmark::State& state, const std::function<ArmUnderTest()>& make, double tiltDeg)
{
    ArmUnderTest arm = make();
    DataTypes::Matrix44 tilt;
    tilt.SetRotationDeg(DataTypes::Matrix44::X, tiltDeg);
    std::vector<DataTypes::Matrix44> poses;
    for (const JointArray& j : NearbyJoints(arm)) {
        arm.arm->SetJoints(j, false);
        poses.push_back(tilt * arm.arm->m_Tcp); // Matrix44: a * b is b·a
    }
    arm.arm->SetJoints(arm.centre, false);
    const JointArray external{};
    CallTimer timer;
    std::size_t i = 0;
    for (auto _ : state) {
        const DataTypes::Matrix44& pose = poses[i++ % poses.size()];
        timer.Time(state, [&] { arm.arm->SetPosition(pose, external); });
        benchmark::DoNotOptimize(arm.arm->m_Joints);
    }
    timer.Report(state);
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

// The six-axis arm's default geometry as a KDL chain, joint values in the
// internal format (radians): the same forward chain as the closed form.
KDL::Chain SixAxisChain(const RobotKinematicArticulatedArm6Axis& k)
{
    using KDL::Frame;
    using KDL::Joint;
    using KDL::Segment;
    using KDL::Vector;
    KDL::Chain chain;
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame(Vector(k.lx1, 0, k.lz0 + k.lz1))));
    chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(0, 0, k.lx2))));
    chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(-k.lz3, 0, k.lx3 + k.lx4))));
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame::Identity()));
    chain.addSegment(Segment(Joint(Joint::RotY), Frame::Identity()));
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame(Vector(0, 0, k.lx6))));
    return chain;
}

KDL::Frame ToKdl(const DataTypes::Matrix44& m)
{
    return KDL::Frame(KDL::Rotation(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)),
                      KDL::Vector(m(0, 3), m(1, 3), m(2, 3)));
}

void InverseKdlLma(benchmark::State& state)
{
    ArmUnderTest arm = SixAxis();
    auto& six = static_cast<RobotKinematicArticulatedArm6Axis&>(*arm.arm);
    const KDL::Chain chain = SixAxisChain(six);
    KDL::ChainIkSolverPos_LMA solver(chain);

    std::vector<KDL::Frame> targets;
    for (const JointArray& j : NearbyJoints(arm)) {
        six.SetJoints(j, false);
        targets.push_back(ToKdl(six.m_Tcp));
    }
    // Seeded with the joints of the centre pose, as a cycle would seed with
    // the previous joints.
    six.SetJoints(arm.centre, false);
    KDL::JntArray seed(6);
    for (unsigned i = 0; i < 6; ++i)
        seed(i) = six.m_Joints[i] * kDegToRad;
    KDL::JntArray result(6);

    CallTimer timer;
    std::size_t i = 0;
    int failures = 0;
    for (auto _ : state) {
        const KDL::Frame& target = targets[i++ % targets.size()];
        int status = 0;
        timer.Time(state, [&] { status = solver.CartToJnt(seed, target, result); });
        failures += status < 0 ? 1 : 0;
        benchmark::DoNotOptimize(result.data);
    }
    timer.Report(state);
    state.counters["failures"] = failures;
}

BENCHMARK(InverseKdlLma)->Name("Inverse/ArticulatedArm6Axis_KDL_LMA")->UseManualTime();

} // namespace
