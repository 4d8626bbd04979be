// The ordered shutdown on real bus protocols (the drive rig of tests/robot:
// emulated CANopen and QTX drives on the tests' CAN bus, each recording
// what it receives, one that is off rolling on by its own deceleration),
// the sequence on a thread of its own while the cycles run here with the
// jog key held. Where the arm stands is what the drives report: the drives
// are switched off only once a drive that faulted mid-jog and rolls on has
// stood still; one whose reports never stand is waited for up to the bound,
// which the log names, and the sequence goes on.

#include "../robot/RobotDriveRig.h"
#include "ShutdownWhileCycling.h"

#include "robot/ShutdownStop.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace ZorvanTest {
namespace {

using Zorvan::Shutdown;
using Zorvan::Logging::LogLevel;

constexpr std::array<float, 9> HeldJogKey{100};

class ShutdownDrivesTest : public RobotDriveTest, public testing::WithParamInterface<DriveBus> {
protected:
    void SetUp() override
    {
        RobotDriveTest::SetUp();
        PrepareShutdown();
    }
    void TearDown() override
    {
        Shutdown::Reset();
        RobotDriveTest::TearDown();
    }

    // The arm on the bus, jogging A1 at full speed with the key held, A1's
    // drive then in fault: it rolls on by itself, the others brake.
    void JogAndFaultA1()
    {
        ASSERT_NO_FATAL_FAILURE(BuildOn(GetParam()));
        m_Shared = std::shared_ptr<Zorvan::RobotMaster>(robot.get(), [](Zorvan::RobotMaster*) {});
        Shutdown::Init({}, m_Shared);
        for (int c = 0; c < 150; ++c)
            HeldCycle();
        ASSERT_GT(FastestDrive().second, 0) << "the arm moves";
        Inject(DriveFault::Fault, 0);
        DrainRelay();
    }
    // One cycle with the key held; notes whether A2's drive, which still
    // follows, is enabled as the cycle begins.
    void HeldCycle()
    {
        const bool enabled = protocol->GetAxis(1)->is_enabled();
        if (enabled)
            m_LastEnabled = clock.Now();
        else if (m_SwitchedOff == Zorvan::SteadyTime::max())
            m_SwitchedOff = clock.Now();
        robot->SetJogValues(HeldJogKey);
        Step();
    }

    // When A2 was last seen enabled, and first seen switched off.
    Zorvan::SteadyTime m_LastEnabled{};
    Zorvan::SteadyTime m_SwitchedOff = Zorvan::SteadyTime::max();
    std::shared_ptr<Zorvan::RobotMaster> m_Shared;
};

TEST_P(ShutdownDrivesTest, ADriveThatRollsOnAfterItsFaultStandsBeforeTheDrivesAreSwitchedOff)
{
    ASSERT_NO_FATAL_FAILURE(JogAndFaultA1());
    ASSERT_TRUE(ShutdownWhileCycling([this](int) { HeldCycle(); }));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), testing::Contains("Shutdown: the arm stands"));
    for (int c = 0; c < 20; ++c)
        HeldCycle();

    ASSERT_NE(m_SwitchedOff, Zorvan::SteadyTime::max()) << "the drives are switched off";
    ASSERT_FALSE(rolled[0].empty()) << "A1 rolled on after its fault";
    // A1 stood as the controller judges a report still (a step of at most
    // half its acceleration limit times the cycle squared) for StillCycles
    // exchanges before A2 was last seen enabled: the disable came after.
    // Its last creep below that step may come later.
    const double cycle = std::chrono::duration<double>(Cycle).count();
    const double stillCounts = 0.5 * Limits().acc[0] * cycle * cycle * CountsPerUnit;
    const auto lastMove = std::find_if(rolled[0].rbegin(), rolled[0].rend(),
                                       [&](const Rolled& r) { return std::abs(r.counts) > stillCounts; });
    ASSERT_NE(lastMove, rolled[0].rend()) << "A1 rolled faster than a still step after its fault";
    EXPECT_LE(lastMove->at + Cycle * Zorvan::DriveStandstill::StillCycles, m_LastEnabled)
        << "A1's reports stood still before the drives were switched off";
    // Nothing moved after the disable, and every drive got what it could
    // follow.
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

TEST_P(ShutdownDrivesTest, ADriveWhoseReportsNeverStandIsWaitedForUpToTheBoundThenTheSequenceGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(JogAndFaultA1());
    // A1's encoder keeps counting on (a drive dragged on, a broken
    // encoder): its reports never stand.
    double a1 = Published().actualJointPos[0];
    ASSERT_TRUE(ShutdownWhileCycling([&](int) {
        a1 += 0.05;
        SetDrivePosition(0, a1);
        HeldCycle();
    }));
    const std::string line = "Shutdown: the arm still moves after " +
        std::to_string(Zorvan::ShutdownStop::RestBound(*robot).count()) + " ms, the drives are switched off";
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR), testing::Contains(line));
    for (int c = 0; c < 20; ++c)
        HeldCycle();
    EXPECT_NE(m_SwitchedOff, Zorvan::SteadyTime::max()) << "the drives are switched off all the same";
}

INSTANTIATE_TEST_SUITE_P(Buses, ShutdownDrivesTest, testing::Values(DriveBus::CanOpen, DriveBus::Qtx),
                         [](const testing::TestParamInfo<DriveBus>& info) { return BusName(info.param); });

} // namespace
} // namespace ZorvanTest
