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

    // The bound passed: its ERROR line, and the drives switched off all
    // the same.
    void ExpectSwitchedOffPastTheBound()
    {
        const std::string line = "Shutdown: the arm still moves after " +
            std::to_string(Zorvan::ShutdownStop::RestBound(*robot).count()) + " ms, the drives are switched off";
        EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR), testing::Contains(line));
        for (int c = 0; c < 20; ++c)
            HeldCycle();
        EXPECT_NE(m_SwitchedOff, Zorvan::SteadyTime::max()) << "the drives are switched off all the same";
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
    ExpectSwitchedOffPastTheBound();
}

// The platform's wheels on the QTX bus (CANopen drives no wheel), jogged
// forward at full speed with the key held: wheel 0's drive faults and rolls
// on by itself, the other wheel brakes along the platform's ramp. The
// drives are switched off only once wheel 0's reports stood still; one whose
// reports never stand is waited for up to the bound, which the log names.
class ShutdownWheelsTest : public ShutdownDrivesTest {
protected:
    void DriveAndFaultWheel0()
    {
        ASSERT_NO_FATAL_FAILURE(BuildOn(DriveBus::Qtx));
        ASSERT_NO_FATAL_FAILURE(MountWheels());
        m_Shared = std::shared_ptr<Zorvan::RobotMaster>(robot.get(), [](Zorvan::RobotMaster*) {});
        Shutdown::Init({}, m_Shared);
        robot->SetMotionMode(Zorvan::MotionType::Platform);
        for (int c = 0; c < 100; ++c)
            HeldCycle();
        const std::int32_t before = qtxEmulator->Get(WheelIds[0]).positionTicks;
        HeldCycle();
        ASSERT_GT(std::abs(qtxEmulator->Get(WheelIds[0]).positionTicks - before), 10) << "the wheels turn";
        qtxEmulator->Update(WheelIds[0], [](auto& m) { m.errorBits |= 0x84; });
        DrainRelay();
    }
    // Wheel 0 rolls on by ticks before the next cycle.
    void RollWheel0(std::int32_t ticks)
    {
        qtxEmulator->Update(WheelIds[0], [ticks](auto& m) { m.positionTicks += ticks; });
        if (ticks != 0)
            m_WheelRolled = clock.Now();
    }
    Zorvan::SteadyTime m_WheelRolled{};
};

TEST_F(ShutdownWheelsTest, AWheelThatRollsOnAfterItsFaultStandsBeforeTheDrivesAreSwitchedOff)
{
    ASSERT_NO_FATAL_FAILURE(DriveAndFaultWheel0());
    // At 1.5 degrees a cycle until every motion is held, then slower by
    // its own deceleration: at rest 300 cycles later (1.2 s, within the
    // bound), however late the sequence's thread comes round to its wait.
    std::vector<RelayedEntry> lines;
    bool held = false;
    int left = 300;
    ASSERT_TRUE(ShutdownWhileCycling([&](int) {
        for (RelayedEntry& line : DrainRelay()) {
            held = held || line.text == "RobotMaster: Holding every motion for the shutdown";
            lines.push_back(std::move(line));
        }
        if (held && left > 0)
            --left;
        RollWheel0((left + 9) / 10);
        HeldCycle();
    }));
    for (RelayedEntry& line : DrainRelay())
        lines.push_back(std::move(line));
    EXPECT_THAT(TextsOf(lines, LogLevel::INFO), testing::Contains("Shutdown: the arm stands"));
    for (int c = 0; c < 20; ++c)
        HeldCycle();
    ASSERT_NE(m_SwitchedOff, Zorvan::SteadyTime::max()) << "the drives are switched off";
    ASSERT_EQ(left, 0) << "the wheel came to rest by itself";
    EXPECT_LE(m_WheelRolled + Cycle * Zorvan::DriveStandstill::StillCycles, m_LastEnabled)
        << "wheel 0's reports stood still before the drives were switched off: it rolled until "
        << std::chrono::duration<double, std::milli>(m_WheelRolled - m_LastEnabled).count()
        << " ms after they were last seen on";
}

TEST_F(ShutdownWheelsTest, AWheelWhoseReportsNeverStandIsWaitedForUpToTheBoundThenTheSequenceGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(DriveAndFaultWheel0());
    ASSERT_TRUE(ShutdownWhileCycling([&](int) {
        RollWheel0(3); // dragged on: beyond a still report's step
        HeldCycle();
    }));
    ExpectSwitchedOffPastTheBound();
}

INSTANTIATE_TEST_SUITE_P(Buses, ShutdownDrivesTest, testing::Values(DriveBus::CanOpen, DriveBus::Qtx),
                         [](const testing::TestParamInfo<DriveBus>& info) { return BusName(info.param); });

} // namespace
} // namespace ZorvanTest
