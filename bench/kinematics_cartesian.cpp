// Forward (SetJoints with the joint checks) and inverse (SetPosition)
// kinematics of the gantries, the SCARA arms, the five-joint arm and the
// separate joints, as the control cycle and the path generation call them.
// Each benchmark times batches of calls over a ring of nearby joint sets
// and reports the mean and the slowest batch per call ("worst_ns").

#include "kinematics/RobotKinematicCartesian.h"
#include "kinematics/RobotKinematicDorrinKid.h"
#include "kinematics/RobotKinematicSCARA.h"
#include "kinematics/RobotKinematicSeparateJoints.h"

#include "bench/TimeBatches.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace Zorvan::Kinematic;
using ZorvanBench::TimeBatches;

constexpr int kRing = 64;

// A kinematic with its default geometry, set up as the robot master would
// after Init (no robot file needed here), and joints well inside its reach.
struct Subject {
    std::unique_ptr<RobotKinematic> kinematic;
    JointArray centre;
};

void Limits(RobotKinematic& k, std::vector<std::array<float, 2>> user)
{
    JointLimits limits{};
    for (std::size_t j = 0; j < user.size(); ++j)
        limits[j] = user[j];
    k.SetMinMaxValues(limits);
    k.m_CycleTimeMs = 4.0;
}

Subject Gantry3Axis()
{
    auto k = std::make_unique<RobotKinematicCartesian3Axis>();
    k->FourthAxis = true;
    k->m_NumRobotJoints = 4;
    k->m_HasOrientation = true;
    Limits(*k, {{-5, 500}, {-5, 500}, {-5, 300}, {-170, 170}});
    return {std::move(k), {200, 250, 100, 30}};
}

Subject GantryLine()
{
    auto k = std::make_unique<RobotKinematicCartesian2AxisLine>();
    k->dirA2 = {0.0f, 0.0f, -1.0f};
    k->BuildDirectionMatrices();
    Limits(*k, {{-5, 800}, {-5, 300}});
    return {std::move(k), {300, 100}};
}

Subject GantryPlane()
{
    auto k = std::make_unique<RobotKinematicCartesian2AxisPlane>();
    Limits(*k, {{-5, 600}, {-5, 400}});
    return {std::move(k), {300, 200}};
}

Subject ScaraLRRR()
{
    auto k = std::make_unique<RobotKinematicSCARALRRR>();
    k->FourthAxis = true;
    Limits(*k, {{-100, 100}, {-150, 150}, {-150, 150}, {-170, 170}});
    return {std::move(k), {10, 20, -40, 15}};
}

Subject ScaraRRLR()
{
    auto k = std::make_unique<RobotKinematicSCARARRLR>();
    k->FourthAxis = true;
    Limits(*k, {{-100, 100}, {-150, 150}, {-150, 150}, {-170, 170}});
    return {std::move(k), {10, 20, -40, 15}};
}

Subject ScaraRRR()
{
    auto k = std::make_unique<RobotKinematicSCARARRR>();
    Limits(*k, {{-150, 150}, {-150, 150}, {-170, 170}});
    return {std::move(k), {20, 60, -30}};
}

Subject DorrinKid()
{
    auto k = std::make_unique<RobotKinematicDorrinKid>();
    Limits(*k, {{-150, 150}, {-150, 150}, {-150, 150}, {-150, 150}, {-150, 150}});
    return {std::move(k), {10, 20, 30, 40, 50}};
}

Subject SeparateJoints()
{
    auto k = std::make_unique<RobotKinematicSeparateJointsRotational>();
    Limits(*k, {{-100, 100}, {-100, 100}, {-100, 100}, {-100, 100}, {-100, 100}});
    return {std::move(k), {10, 20, 30, 40, 50}};
}

// Joint sets within a few units of the centre, as consecutive targets of a
// motion would be.
std::vector<JointArray> NearbyJoints(const Subject& subject)
{
    std::mt19937 random(11u);
    std::uniform_real_distribution<float> offset(-3.0f, 3.0f);
    std::vector<JointArray> joints(kRing, subject.centre);
    for (JointArray& j : joints)
        for (int i = 0; i < subject.kinematic->m_NumRobotJoints; ++i)
            j[i] += offset(random);
    return joints;
}

void Forward(benchmark::State& state, const std::function<Subject()>& make)
{
    Subject subject = make();
    const std::vector<JointArray> joints = NearbyJoints(subject);
    subject.kinematic->SetJoints(subject.centre, false);
    TimeBatches(state, kRing, [&](int i) {
        subject.kinematic->SetJoints(joints[i], true);
        benchmark::DoNotOptimize(subject.kinematic->m_Tcp);
    });
}

void Inverse(benchmark::State& state, const std::function<Subject()>& make)
{
    Subject subject = make();
    std::vector<DataTypes::Matrix44> poses;
    for (const JointArray& j : NearbyJoints(subject)) {
        subject.kinematic->SetJoints(j, false);
        poses.push_back(subject.kinematic->m_Tcp);
    }
    subject.kinematic->SetJoints(subject.centre, false);
    const JointArray external{};
    TimeBatches(state, kRing, [&](int i) {
        subject.kinematic->SetPosition(poses[i], external);
        benchmark::DoNotOptimize(subject.kinematic->m_Joints);
    });
}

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

} // namespace
