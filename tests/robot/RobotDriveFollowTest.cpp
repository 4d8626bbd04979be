// Probe: the master's and the protocol's belief about one joint after long
// fault sequences (temporary).

#include "DriveStormReferencing.h"

#include <gmock/gmock.h>

#include <iostream>

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;

class FollowProbe : public ReferencingStormRig, public testing::WithParamInterface<DriveBus> {
protected:
    void Build(const char* family)
    {
        BuildOn(GetParam(), FamilyNamed(family));
        onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
    }
    void Cycles(int n, const std::array<float, 9>& jog = {})
    {
        for (int c = 0; c < n; ++c) {
            robot->SetJogValues(jog);
            Step();
            Report();
        }
    }
    void Report()
    {
        const DataTypes::RobotState s = Published();
        for (unsigned j = 0; j < joints; ++j) {
            const double drive = DrivePosition(j) / CountsPerUnit;
            const double gap = s.targetJointPos[j] - drive;
            if (std::fabs(gap) > 1.0 && reported < 20) {
                ++reported;
                std::cout << "gap A" << j + 1 << " " << gap << " target " << s.targetJointPos[j] << " drive " << drive
                          << " state " << s.hardwareStateString << "\n";
            }
        }
    }
    void PressUntilReady()
    {
        for (int c = 0; c < 400 && !(Ready() && protocol->IsMotorsEnabled()); ++c) {
            if (c % 5 == 0)
                robot->ResetEnableMotors();
            Step();
        }
    }
    int reported = 0;
};

TEST_P(FollowProbe, GlitchAfterLongFaultSequence)
{
    Build("Arm4");
    robot->SetMotionMode(MotionType::CartBase);
    const std::array<float, 9> jog{60, -40, 30};
    for (const DriveFault fault : {DriveFault::Silence, DriveFault::Restart, DriveFault::PowerLoss}) {
        SCOPED_TRACE(FaultName(fault));
        Cycles(40, jog);
        Inject(fault, 3);
        Cycles(5, jog);
        for (int c = 0; c < 100; c += 5) {
            robot->ResetEnableMotors();
            Cycles(5);
        }
        EndFault(fault, 3, 1.5);
        Cycles(10);
        PressUntilReady();
        ASSERT_TRUE(Ready()) << Published().hardwareStateString;
    }
    Cycles(20, jog);
    Glitch(3, 2.0);
    Cycles(20, jog);
    robot->SetJogValues({});
    EXPECT_TRUE(RunToRest());
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

TEST_P(FollowProbe, EnableWhileSilentAfterBraking)
{
    Build("Arm4");
    robot->SetMotionMode(MotionType::Joint);
    Cycles(60, {0, 0, 60});
    robot->SetJogValues({});
    Cycles(std::getenv("PROBE_AFTER") ? std::atoi(std::getenv("PROBE_AFTER")) : 1);
    Inject(DriveFault::Silence, 2);
    for (int c = 0; c < 40; ++c) {
        if (c % 4 == (std::getenv("PROBE_PHASE") ? std::atoi(std::getenv("PROBE_PHASE")) : 2)) {
            std::cout << "press at " << c << " state " << Published().hardwareStateString << "\n";
            robot->ResetEnableMotors();
        }
        Cycles(1);
        const auto apart = Disagreements();
        if (!apart.empty())
            std::cout << "cycle " << c << ": " << testing::PrintToString(apart) << "\n";
    }
    {
        const auto pts = Received(2);
        for (std::size_t k = pts.size() > 50 ? pts.size() - 50 : 0; k < pts.size(); ++k)
            std::cout << k << " t" << pts[k].target << " s" << pts[k].standing << (pts[k].enabled ? " E" : " -") << "\n";
    }
    EndFault(DriveFault::Silence, 2);
    PressUntilReady();
    EXPECT_TRUE(RunToRest());
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
    {
        const auto pts = Received(2);
        for (std::size_t k = 70; k < pts.size() && k < 115; ++k)
            std::cout << k << " @" << (pts[k].at.time_since_epoch().count() / 1000000) % 100000 << " t" << pts[k].target << " s" << pts[k].standing << (pts[k].enabled ? " E" : " -") << "\n";
        for (const auto& r : rolled[2])
            std::cout << "rolled @" << (r.at.time_since_epoch().count() / 1000000) % 100000 << " " << r.counts << "\n";
        for (const auto& [b, e] : unheard[2])
            std::cout << "unheard " << (b.time_since_epoch().count() / 1000000) % 100000 << " - " << (e.time_since_epoch().count() / 1000000) % 100000 << "\n";
    }
}

TEST_P(FollowProbe, GlitchThenSilence)
{
    Build("Arm4");
    robot->SetMotionMode(MotionType::CartBase);
    const std::array<float, 9> jog{60, -40, 30};
    Cycles(40, jog);
    Glitch(3, 2.0);
    Cycles(std::getenv("PROBE_AFTER") ? std::atoi(std::getenv("PROBE_AFTER")) : 1, jog);
    Inject(DriveFault::Silence, 3);
    Cycles(3, jog);
    for (int c = 0; c < 60; ++c) {
        if (c % 5 == 0)
            robot->ResetEnableMotors();
        Cycles(1);
    }
    EndFault(DriveFault::Silence, 3);
    PressUntilReady();
    EXPECT_TRUE(RunToRest());
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Buses, FollowProbe, testing::Values(DriveBus::CanOpen, DriveBus::Qtx),
                         [](const testing::TestParamInfo<DriveBus>& info) { return std::string(BusName(info.param)); });

} // namespace
} // namespace ZorvanTest

namespace ZorvanTest {
namespace {

class FollowProbeB : public FollowProbe {};

TEST_P(FollowProbeB, ReferencedAgainAfterCut)
{
    const char* fam = std::getenv("PROBE_FAMILY") ? std::getenv("PROBE_FAMILY") : "Arm6";
    const int resetAt = std::getenv("PROBE_RESET") ? std::atoi(std::getenv("PROBE_RESET")) : 20;
    const int faultKind = std::getenv("PROBE_FAULT") ? std::atoi(std::getenv("PROBE_FAULT")) : 0;
    const unsigned x = std::getenv("PROBE_JOINT") ? static_cast<unsigned>(std::atoi(std::getenv("PROBE_JOINT"))) : 1;
    Build(fam);
    std::mt19937 random(7);
    for (unsigned j = 0; j < joints; ++j)
        PlanRun(j, random);
    robot->SetMotionMode(MotionType::Joint);
    ASSERT_TRUE(robot->ReferenceJoint(Zorvan::Kinematic::AxisType::Robot, x));
    Cycles(15);
    const DriveFault fault = faultKind == 0 ? DriveFault::PowerLoss : DriveFault::Restart;
    Inject(fault, x);
    Cycles(20);
    EndFault(fault, x, 0.0);
    Cycles(10);
    PressUntilReady();
    ASSERT_TRUE(RunToRest());
    for (unsigned j = 0; j < joints; ++j)
        PlanRun(j, random);
    Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
    state.m_PLCRefUseEvents = false;
    state.m_PLCJointToRef.fill(-1);
    for (unsigned j = 0; j < joints; ++j)
        state.m_PLCJointToRef[j] = static_cast<int>(j);
    state.m_PLCRefDelay.fill(0);
    ASSERT_TRUE(robot->ReferenceAllJoints(false));
    for (int c = 0; c < 3000 && (robot->IsReferenceAllRequested() || protocol->IsReferencing() || AnyRuns()); ++c) {
        if (c == resetAt) {
            robot->ResetEnableMotors();
            std::cout << "reset at " << c << "\n";
        }
        Cycles(1);
    }
    PressUntilReady();
    ASSERT_TRUE(RunToRest());
    std::cout << "after ref-all\n";
    for (unsigned j = 0; j < joints; ++j)
        if (!ProtocolReferenced(j)) {
            std::cout << "reference A" << j + 1 << "\n";
            PlanRun(j, random);
            robot->ReferenceJoint(Zorvan::Kinematic::AxisType::Robot, j);
            for (int c = 0; c < 2000 && (protocol->IsReferencing() || AnyRuns()); ++c)
                Cycles(1);
            ASSERT_TRUE(RunToRest());
        }
    std::cout << "jog\n";
    Cycles(100, {0, 20, 20, 20});
    robot->SetJogValues({});
    EXPECT_TRUE(RunToRest());
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

TEST_P(FollowProbeB, ResetDuringRunKeepsEnabled)
{
    Build("Arm6");
    std::mt19937 random(7);
    for (unsigned j = 0; j < joints; ++j)
        PlanRun(j, random);
    for (unsigned j = 0; j < joints; ++j)
        qtxEmulator->Update(Node(j), [](auto& m) { m.resetKeepsEnabled = true; });
    robot->SetMotionMode(MotionType::Joint);
    ASSERT_TRUE(robot->ReferenceJoint(Zorvan::Kinematic::AxisType::Robot, 1));
    Cycles(std::getenv("PROBE_RESET") ? std::atoi(std::getenv("PROBE_RESET")) : 10);
    std::cout << "reset\n";
    robot->ResetEnableMotors();
    for (int c = 0; c < 400; ++c) {
        Cycles(1);
        const auto apart = Disagreements();
        if (!apart.empty() && c < 300)
            std::cout << "cycle " << c << ": " << testing::PrintToString(apart) << "\n";
    }
    std::cout << "jog\n";
    Cycles(100, {0, 20});
    robot->SetJogValues({});
    EXPECT_TRUE(RunToRest());
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

TEST_P(FollowProbeB, RefAllKeepsEnabled)
{
    Build(std::getenv("PROBE_FAMILY") ? std::getenv("PROBE_FAMILY") : "Arm6");
    std::mt19937 random(7);
    for (unsigned j = 0; j < joints; ++j)
        PlanRun(j, random);
    for (unsigned j = 0; j < joints; ++j)
        qtxEmulator->Update(Node(j), [](auto& m) { m.resetKeepsEnabled = true; });
    robot->SetMotionMode(MotionType::Joint);
    Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
    state.m_PLCRefUseEvents = false;
    state.m_PLCJointToRef.fill(-1);
    for (unsigned j = 0; j < joints; ++j)
        state.m_PLCJointToRef[j] = static_cast<int>(j);
    state.m_PLCRefDelay.fill(0);
    ASSERT_TRUE(robot->ReferenceAllJoints(false));
    for (int c = 0; c < 3000 && (robot->IsReferenceAllRequested() || protocol->IsReferencing() || AnyRuns()); ++c) {
        Cycles(1);
        const auto apart = Disagreements();
        if (!apart.empty() && reported < 40) {
            ++reported;
            std::cout << "cycle " << c << ": " << testing::PrintToString(apart) << "\n";
        }
    }
    PressUntilReady();
    EXPECT_TRUE(RunToRest());
    std::cout << "jog\n";
    Cycles(100, {0, 20});
    robot->SetJogValues({});
    EXPECT_TRUE(RunToRest());
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Buses, FollowProbeB, testing::Values(DriveBus::Qtx),
                         [](const testing::TestParamInfo<DriveBus>& info) { return std::string(BusName(info.param)); });

} // namespace
} // namespace ZorvanTest
