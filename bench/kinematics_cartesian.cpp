// Forward (SetJoints with the joint checks) and inverse (SetPosition)
// kinematics of the gantries, the SCARA arms, the five-joint arm and the
// separate joints, as the control cycle and the path generation call them.
// Each benchmark times batches of calls over a ring of nearby joint sets
// and reports the mean and the slowest batch per call ("worst_ns").

#include "kinematics/RobotKinematicCartesian.h"
#include "kinematics/RobotKinematicDorrinKid.h"
#include "kinematics/RobotKinematicSCARA.h"
#include "kinematics/RobotKinematicSeparateJoints.h"

#include "bench/KinematicsBench.h"
#include "bench/TimeBatches.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace Zorvan::Kinematic;
using namespace ZorvanBench;

// One seed for every ring, so the Forward, Inverse and ReachCheck rows of a robot ask for the same
// joint sets and can be set side by side.
constexpr unsigned kSeed = 11u;

KinematicUnderTest Gantry3Axis()
{
    auto k = std::make_unique<RobotKinematicCartesian3Axis>();
    k->FourthAxis = true;
    // NearbyJoints is handed this count, so it has to agree with FourthAxis and with the four
    // limit pairs below.
    k->m_NumRobotJoints = 4;
    k->m_HasOrientation = true;
    SetLimits(*k, {{-5, 500}, {-5, 500}, {-5, 300}, {-170, 170}});
    // The centre needs room for the ring's spread, since Forward runs with the joint checks on.
    // The tightest joint is the third: 100 is 105 above its lower limit of -5.
    return {std::move(k), {200, 250, 100, 30}};
}

KinematicUnderTest GantryLine()
{
    auto k = std::make_unique<RobotKinematicCartesian2AxisLine>();
    k->dirA2 = {0.0f, 0.0f, -1.0f};
    // Comes after dirA2 is set, so that the matrices can take in the new direction; a call placed
    // before it could not see the change.
    k->BuildDirectionMatrices();
    SetLimits(*k, {{-5, 800}, {-5, 300}});
    return {std::move(k), {300, 100}};
}

KinematicUnderTest GantryPlane()
{
    auto k = std::make_unique<RobotKinematicCartesian2AxisPlane>();
    SetLimits(*k, {{-5, 600}, {-5, 400}});
    return {std::move(k), {300, 200}};
}

KinematicUnderTest ScaraLRRR()
{
    auto k = std::make_unique<RobotKinematicSCARALRRR>();
    k->FourthAxis = true;
    SetLimits(*k, {{-100, 100}, {-150, 150}, {-150, 150}, {-170, 170}});
    return {std::move(k), {10, 20, -40, 15}};
}

KinematicUnderTest ScaraRRLR()
{
    auto k = std::make_unique<RobotKinematicSCARARRLR>();
    k->FourthAxis = true;
    SetLimits(*k, {{-100, 100}, {-150, 150}, {-150, 150}, {-170, 170}});
    return {std::move(k), {10, 20, -40, 15}};
}

KinematicUnderTest ScaraRRR()
{
    auto k = std::make_unique<RobotKinematicSCARARRR>();
    SetLimits(*k, {{-150, 150}, {-150, 150}, {-170, 170}});
    return {std::move(k), {20, 60, -30}};
}

KinematicUnderTest DorrinKid()
{
    auto k = std::make_unique<RobotKinematicDorrinKid>();
    // The largest centre value is 50, so the ring keeps within the limits as long as its spread is
    // below 100.
    SetLimits(*k, {{-150, 150}, {-150, 150}, {-150, 150}, {-150, 150}, {-150, 150}});
    return {std::move(k), {10, 20, 30, 40, 50}};
}

KinematicUnderTest SeparateJoints()
{
    auto k = std::make_unique<RobotKinematicSeparateJointsRotational>();
    SetLimits(*k, {{-100, 100}, {-100, 100}, {-100, 100}, {-100, 100}, {-100, 100}});
    return {std::move(k), {10, 20, 30, 40, 50}};
}

std::vector<JointArray> NearbyJoints(const KinematicUnderTest& subject)
{
    // The qualifier is needed: ordinary lookup of the bare name stops at this one-argument
    // function, which hides the three-argument call meant here.
    return ZorvanBench::NearbyJoints(subject.centre, subject.kinematic->m_NumRobotJoints, kSeed);
}

void Forward(benchmark::State& state, const std::function<KinematicUnderTest()>& make)
{
    KinematicUnderTest subject = make();
    const std::vector<JointArray> joints = NearbyJoints(subject);
    // Puts the robot at the ring's centre, unchecked and untimed, so the first timed call starts
    // from a neighbouring pose as the later ones do.
    subject.kinematic->SetJoints(subject.centre, false);
    TimeBatches(state, static_cast<int>(joints.size()), [&](int i) {
        subject.kinematic->SetJoints(joints[i], true);
        // Marks the pose as used, so the compiler cannot drop work whose result nobody reads.
        benchmark::DoNotOptimize(subject.kinematic->m_Tcp);
    });
}

void Inverse(benchmark::State& state, const std::function<KinematicUnderTest()>& make)
{
    KinematicUnderTest subject = make();
    // Worked out before the timing starts. SetPosition has no catch around it below, so each pose
    // must be one the robot accepts.
    const std::vector<DataTypes::Matrix44> poses =
        TargetPoses(*subject.kinematic, NearbyJoints(subject), subject.centre);
    const JointArray external{};
    TimeBatches(state, static_cast<int>(poses.size()), [&](int i) {
        // m_Joints is not reset between calls, so a solve starts from the joints the previous one
        // left.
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

// The second argument is only the label in the row's name; the third is the factory passed as
// make. UseManualTime reports the times handed over by the timing loop.
BENCHMARK_CAPTURE(Forward, Cartesian3AxisFourthAxis, Gantry3Axis)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, Cartesian3AxisFourthAxis, Gantry3Axis)->UseManualTime();
BENCHMARK_CAPTURE(Forward, Cartesian2AxisLine, GantryLine)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, Cartesian2AxisLine, GantryLine)->UseManualTime();
BENCHMARK_CAPTURE(Forward, Cartesian2AxisPlane, GantryPlane)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, Cartesian2AxisPlane, GantryPlane)->UseManualTime();
BENCHMARK_CAPTURE(Forward, SCARALRRRFourthAxis, ScaraLRRR)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, SCARALRRRFourthAxis, ScaraLRRR)->UseManualTime();
BENCHMARK_CAPTURE(Forward, SCARARRLRFourthAxis, ScaraRRLR)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, SCARARRLRFourthAxis, ScaraRRLR)->UseManualTime();
BENCHMARK_CAPTURE(Forward, SCARARRR, ScaraRRR)->UseManualTime();
BENCHMARK_CAPTURE(Inverse, SCARARRR, ScaraRRR)->UseManualTime();
BENCHMARK_CAPTURE(Forward, DorrinKid, DorrinKid)->UseManualTime();
BENCHMARK_CAPTURE(Forward, SeparateJoints, SeparateJoints)->UseManualTime();
// Labels and factories match the Inverse rows, so taking a ReachCheck time from its Inverse time
// leaves roughly the cost of the solving itself.
BENCHMARK_CAPTURE(ReachCheck, Cartesian3AxisFourthAxis, Gantry3Axis)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, Cartesian2AxisLine, GantryLine)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, Cartesian2AxisPlane, GantryPlane)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, SCARALRRRFourthAxis, ScaraLRRR)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, SCARARRLRFourthAxis, ScaraRRLR)->UseManualTime();
BENCHMARK_CAPTURE(ReachCheck, SCARARRR, ScaraRRR)->UseManualTime();

} // namespace
