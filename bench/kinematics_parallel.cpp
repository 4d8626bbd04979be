// Forward (SetJoints with the joint checks) and inverse (SetPosition)
// kinematics of the delta robots and the cylindrical Special001, as the
// control cycle and the path generation call them, with their default
// geometry. Each benchmark times batches of calls over a ring of nearby
// joint sets and reports the mean and the slowest batch per call
// ("worst_ns").

#include "kinematics/RobotKinematicDelta2Linear.h"
#include "kinematics/RobotKinematicDeltaLinear.h"
#include "kinematics/RobotKinematicDeltaRot.h"
#include "kinematics/RobotKinematicSpecial001.h"

#include "bench/KinematicsBench.h"
#include "bench/TimeBatches.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace Zorvan::Kinematic;
using namespace ZorvanBench;

constexpr unsigned kSeed = 13u;

KinematicUnderTest DeltaLinear()
{
    auto k = std::make_unique<RobotKinematicDeltaLinear>();
    SetLimits(*k, {{-5, 500}, {-5, 500}, {-5, 300}});
    return {std::move(k), {100, 120, 90}};
}

KinematicUnderTest DeltaLinearFourthAxis()
{
    auto k = std::make_unique<RobotKinematicDeltaLinear>();
    k->FourthAxis = true;
    k->m_NumRobotJoints = 4;
    SetLimits(*k, {{-5, 500}, {-5, 500}, {-5, 300}, {-170, 170}});
    return {std::move(k), {100, 120, 90, 30}};
}

KinematicUnderTest DeltaRot()
{
    auto k = std::make_unique<RobotKinematicDeltaRot>();
    SetLimits(*k, {{-60, 90}, {-60, 90}, {-60, 90}});
    return {std::move(k), {10, 20, 30}};
}

// Upper arms level within a ten-thousandth of a degree (a home of level
// arms and the poses a few micrometres beside it): the forward point comes
// from the trilateration's branch for centres level within 0.001 mm.
KinematicUnderTest DeltaRotLevelArms()
{
    KinematicUnderTest subject = DeltaRot();
    subject.centre = {30, 30, 30};
    subject.spread = 1e-4f;
    return subject;
}

KinematicUnderTest Delta2Linear()
{
    auto k = std::make_unique<RobotKinematicDelta2Linear>();
    SetLimits(*k, {{-5, 500}, {-5, 500}});
    return {std::move(k), {150, 160}};
}

KinematicUnderTest Special001()
{
    auto k = std::make_unique<RobotKinematicSpecial001>();
    SetLimits(*k, {{0, 600}, {0, 400}, {-170, 170}, {-170, 170}});
    return {std::move(k), {300, 200, 40, 30}};
}

std::vector<JointArray> NearbyJoints(const KinematicUnderTest& subject)
{
    return ZorvanBench::NearbyJoints(subject.centre, subject.kinematic->m_NumRobotJoints, kSeed, subject.spread);
}

void Forward(benchmark::State& state, const std::function<KinematicUnderTest()>& make)
{
    KinematicUnderTest subject = make();
    const std::vector<JointArray> joints = NearbyJoints(subject);
    subject.kinematic->SetJoints(subject.centre, false);
    TimeBatches(state, static_cast<int>(joints.size()), [&](int i) {
        subject.kinematic->SetJoints(joints[i], true);
        benchmark::DoNotOptimize(subject.kinematic->m_Tcp);
    });
}

void Inverse(benchmark::State& state, const std::function<KinematicUnderTest()>& make)
{
    KinematicUnderTest subject = make();
    const std::vector<DataTypes::Matrix44> poses =
        TargetPoses(*subject.kinematic, NearbyJoints(subject), subject.centre);
    const JointArray external{};
    TimeBatches(state, static_cast<int>(poses.size()), [&](int i) {
        subject.kinematic->SetPosition(poses[i], external);
        benchmark::DoNotOptimize(subject.kinematic->m_Joints);
    });
}

// The forward check inside every Inverse row, alone.
void ReachCheck(benchmark::State& state, const std::function<KinematicUnderTest()>& make)
{
    KinematicUnderTest subject = make();
    TimeReachCheck(state, *subject.kinematic, TargetPoses(*subject.kinematic, NearbyJoints(subject), subject.centre));
}

BENCHMARK_CAPTURE(Forward, DeltaLinear, DeltaLinear)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, DeltaLinear, DeltaLinear)->UseManualTime();
BENCHMARK_CAPTURE(Forward, DeltaLinearFourthAxis, DeltaLinearFourthAxis)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, DeltaLinearFourthAxis, DeltaLinearFourthAxis)->UseManualTime();
BENCHMARK_CAPTURE(Forward, DeltaRot, DeltaRot)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, DeltaRot, DeltaRot)->UseManualTime();
BENCHMARK_CAPTURE(Forward, DeltaRotLevelArms, DeltaRotLevelArms)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, DeltaRotLevelArms, DeltaRotLevelArms)->UseManualTime();
BENCHMARK_CAPTURE(Forward, Delta2Linear, Delta2Linear)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, Delta2Linear, Delta2Linear)->UseManualTime();
BENCHMARK_CAPTURE(Forward, Special001, Special001)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, Special001, Special001)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, DeltaLinear, DeltaLinear)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, DeltaLinearFourthAxis, DeltaLinearFourthAxis)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, DeltaRot, DeltaRot)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, DeltaRotLevelArms, DeltaRotLevelArms)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, Delta2Linear, Delta2Linear)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, Special001, Special001)->UseManualTime();

} // namespace
