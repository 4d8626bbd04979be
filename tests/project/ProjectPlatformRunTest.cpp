// End to end: a project with a mecanum platform on the simulated robot, run
// by its cycle. Jogged forward the wheel targets reach the simulated wheel
// axes and the platform moves at the jog's speed; a reset takes the measured
// wheel positions; an odometry reset from another thread zeroes only the
// reconstructed pose. With the laser scanner of the platform file (the
// emulated scanner on a pseudo-terminal) a wall moving in front slows the
// platform down and stops it.

#include "ProjectTestSupport.h"

#include "core/TickLog.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "platform/PlatformKinematic.h"
#include "platform/SensorMaster.h"
#include "platform/SerialPair.h"
#include "support/PlatformFiles.h"
#include "support/StressDuration.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::Logging::LogLevel;

bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

constexpr double kWheelRadiusMm = 76.2;
// One cycle (4 ms) at 250 mm/s: the wheel turn of 1 mm in degrees.
const double kFullStepDeg = 1.0 / kWheelRadiusMm * 180.0 / M_PI;

class ProjectPlatformRun : public ProjectTest {
protected:
    void TearDown() override
    {
        Zorvan::SensorMaster& hub = Zorvan::SensorMaster::Instance();
        hub.Stop();
        hub.DeactivateLidar();
        hub.m_ContourActive = false;
        // A switched-off scanner leaves its last factors in force.
        hub.SetCollisionOverrides({});
        m_Robot->SetIgnoreCollisionFlag(false);
        Zorvan::Navigation::NavigationMaster::Instance().Stop();
        ProjectTest::TearDown();
    }
    // The project Rover.prj with the mecanum platform Rover (its file with
    // that Interface section), read, the robot's cycle ready and enabled.
    void Start(const std::string& interface = "")
    {
        std::string platform = PlatformFixture("Mecanum.xml");
        if (!interface.empty())
            platform = Replaced(platform, "</MobilePlatform>",
                                "    <Interface>" + interface + "</Interface>\n</MobilePlatform>");
        m_Root.WriteFile("Data/MobilePlatforms/Rover/Rover.xml", platform);
        WriteProject("Rover.prj", R"(<ProjectFile>
    <Robot Name="Rover Cell" Type="Arms\X6" Homepos="0 10 20 0 30 0"/>
    <MobilePlatform Type="Mecanum" File="Rover" Mission="none.xml" Repeat="false"/>
</ProjectFile>
)");
        // Operation modes left on by an earlier project (the reader keeps
        // them when a project has none).
        Zorvan::StateSingleton::Instance().m_OpModesActive = false;
        m_Robot->SetClock(m_Clock.Function());
        ASSERT_EQ(Read("Rover.prj"), 0);
        ASSERT_FALSE(SeriousFail()) << Reason();
        auto protocol = m_Robot->GetHardwareProtocol();
        protocol->Connect();
        protocol->m_ReferencingMandatory = false;
        m_Robot->FinishInit(false);
        m_Robot->UsePositionInterface(false);
        ASSERT_TRUE(m_Robot->GetPlatformKinematic());
        ASSERT_EQ(m_Robot->GetHardwareProtocol()->GetPlatformAxisCount(), 4u);
        m_Robot->Reset();
        Tick();
        Enable();
        m_Robot->SetOverride(100);
    }
    // Cycles with the jog value sent before each, as a jogging client
    // keeps the jog watchdog fed.
    void Tick(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            m_Robot->SetJogValues({m_Forward.load(), 0, 0, 0, 0, 0, 0, 0, 0});
            m_Clock.Advance(4ms);
            m_Robot->tick();
        }
    }
    void Enable()
    {
        m_Robot->EnableMotors(true);
        Tick();
        ASSERT_EQ(State().hardwareStateString, "NoError");
    }
    DataTypes::RobotState State() const
    {
        DataTypes::RobotState s;
        m_Robot->UpdateRobotState(s);
        return s;
    }
    void Jog(float forward) { m_Forward = forward; }
    // The forward turn of wheel 0 in the next cycle, in degrees.
    double Step()
    {
        const float before = State().targetPlatformAxes[0];
        Tick();
        return State().targetPlatformAxes[0] - before;
    }

    std::atomic<float> m_Forward{0};
};

TEST_F(ProjectPlatformRun, JoggedForwardOnTheSimulatedRobot)
{
    Start();
    EXPECT_EQ(m_Robot->GetMotionMode(), Zorvan::MotionType::Platform);
    Jog(50);
    Tick(100); // the moving average is full after 30 cycles
    const DataTypes::RobotState before = State();
    Tick(250); // one second
    const DataTypes::RobotState after = State();
    EXPECT_NEAR(after.platformPose.position.x - before.platformPose.position.x, 0.25, 1e-3);
    EXPECT_NEAR(after.platformPose.position.y, 0.0, 1e-4);
    EXPECT_NEAR(Step(), kFullStepDeg, 1e-3);
    // A cycle's wheel targets reach the simulated wheel axes in the next
    // cycle's exchange, with the file's gear.
    auto protocol = m_Robot->GetHardwareProtocol();
    const std::array<float, 4> targets = State().targetPlatformAxes;
    Tick();
    for (unsigned j = 0; j < 4; ++j) {
        auto axis = protocol->GetPlatformAxis(j);
        EXPECT_EQ(axis->m_GearScale, 32.0) << j;
        EXPECT_NEAR(axis->m_TargetPosition, targets[j], 1e-4) << j;
        EXPECT_NEAR(std::fabs(targets[j]), std::fabs(targets[0]), 1e-2) << j;
    }
    Tick(150); // two seconds in all
    const DataTypes::RobotState s = State();
    EXPECT_GT(s.platformPose.position.x, 0.4);
    // The measured wheels lag the targets by one cycle: 1 mm at this speed.
    EXPECT_NEAR(s.platformPoseOdometry.position.x, s.platformPose.position.x, 1e-3 + 1e-5);
    EXPECT_NEAR(s.platformPoseOdometry.position.y, s.platformPose.position.y, 1e-5);

    // A reset takes the wheels where they are measured (moved by hand).
    Jog(0);
    Tick(60);
    for (unsigned j = 0; j < 4; ++j)
        protocol->GetPlatformAxis(j)->m_ActualPosition += 10.0 * (j + 1);
    Tick();
    m_Robot->Reset();
    const DataTypes::RobotState reset = State();
    Enable();
    for (unsigned j = 0; j < 4; ++j)
        EXPECT_NEAR(reset.targetPlatformAxes[j], protocol->GetPlatformAxis(j)->m_ActualPosition, 1e-3) << j;
    Tick(5);
    EXPECT_NEAR(State().platformPoseOdometry.position.x, 0.0, 1e-4) << "the reset cleared the odometry";

    // An odometry reset from another thread: only the reconstructed pose.
    Jog(50);
    Tick(100);
    const float commanded = State().platformPose.position.x;
    std::thread client([&] { m_Robot->ResetPlatformOdometry(); });
    client.join();
    Tick();
    const DataTypes::RobotState afterReset = State();
    EXPECT_LT(afterReset.platformPoseOdometry.position.x, 0.002);
    EXPECT_GT(afterReset.platformPose.position.x, commanded);
}

// The scanner's front wall moves from 1.5 m to 0.6 m and 0.4 m while the
// platform is jogged forward.
TEST_F(ProjectPlatformRun, WallAheadSlowsAndStopsThePlatform)
{
    SerialPair pair;
    const std::filesystem::path front = pair.Dir() / "front.txt";
    const auto moveWall = [&](const char* metres) {
        const std::filesystem::path temporary = pair.Dir() / "front.tmp";
        std::ofstream(temporary) << metres;
        std::filesystem::rename(temporary, front);
    };
    moveWall("1.5");
    pair.StartEmulator("lidar_emulator.py",
                       {"--front", "1.5", "--rear", "3", "--left", "3", "--right", "3", "--front-file",
                        front.string()});
    Zorvan::SensorMaster& hub = Zorvan::SensorMaster::Instance();
    hub.m_Lidar.SetFallbackPorts((pair.Dir() / "none%d").string(), {});
    Start("<Lidar Name=\"Front\" ComPort=\"" + pair.Device() + "\" SensorRange_low=\"0.1\"/>");
    ASSERT_TRUE(hub.m_LidarActive);
    // Waits, cycling, until the scanner's factor ahead satisfies the test.
    const auto cycleUntil = [&](auto done) {
        return WaitFor([&] {
            Tick();
            std::this_thread::sleep_for(2ms);
            const Zorvan::CollisionOverrides factors = hub.GetCollisionOverrides();
            return !factors.stale && done(factors.front);
        });
    };
    // Inner 0.3 + 0.1815 m, outer 0.2 m further (the scanner's own rule).
    const double inner = 0.4815, outer = inner + 0.2;
    ASSERT_TRUE(WaitFor([&] {
        Tick();
        std::vector<DataTypes::Vector3> points;
        hub.GetContour(points);
        return !points.empty();
    }));
    Jog(50);
    // Through the ramp; the scans' age runs on the real clock.
    ASSERT_TRUE(cycleUntil([&](double f) { return f == 1.0 && std::fabs(Step() - kFullStepDeg) < 1e-3; }));

    moveWall("0.6");
    ASSERT_TRUE(cycleUntil([](double f) { return f < 1.0; }));
    const double factor = hub.GetCollisionOverrides().front;
    EXPECT_NEAR(factor, (0.6 - inner) / (outer - inner), 0.02);
    EXPECT_NEAR(Step(), kFullStepDeg * factor, 2e-3);

    moveWall("0.4");
    ASSERT_TRUE(cycleUntil([](double f) { return f == 0.0; }));
    EXPECT_EQ(Step(), 0.0);
    const float stopped = State().platformPose.position.x;
    Tick(20);
    EXPECT_EQ(State().platformPose.position.x, stopped);

    // Backward: nothing behind, full speed.
    Jog(-50);
    Tick(60);
    EXPECT_NEAR(Step(), -kFullStepDeg, 1e-3);

    // Collision checking off: forward again at full speed.
    Jog(50);
    m_Robot->SetIgnoreCollisionFlag(true);
    Tick(60);
    EXPECT_NEAR(Step(), kFullStepDeg, 1e-3);
}

// The scanner falls silent, then babbles bytes that are no scan, in the
// middle of a jog: the platform brakes along its ramp and the loss is
// reported; once scans come again it moves on, ramped.
TEST_F(ProjectPlatformRun, AScannerFallingSilentOrBabblingMidJogBrakesThePlatformAlongItsRamp)
{
    SerialPair pair;
    const std::filesystem::path mute = pair.Dir() / "mute.txt";
    pair.StartEmulator("lidar_emulator.py",
                       {"--front", "3", "--rear", "3", "--left", "3", "--right", "3", "--mute-file", mute.string()});
    Zorvan::SensorMaster& hub = Zorvan::SensorMaster::Instance();
    hub.m_Lidar.SetFallbackPorts((pair.Dir() / "none%d").string(), {});
    Start("<Lidar Name=\"Front\" ComPort=\"" + pair.Device() + "\" SensorRange_low=\"0.1\"/>");
    ASSERT_TRUE(hub.m_LidarActive);
    ASSERT_TRUE(WaitFor([&] {
        Tick();
        std::vector<DataTypes::Vector3> points;
        hub.GetContour(points);
        return !points.empty();
    }));
    // Each step grows or shrinks by one ramp step (30 cycles) at most.
    const auto expectRamp = [](const std::vector<double>& steps, double from) {
        double previous = from;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            EXPECT_LE(std::fabs(steps[i] - previous), kFullStepDeg / 30 + 1e-3) << "cycle " << i;
            previous = steps[i];
        }
    };
    for (const std::string kind : {"", "noise"}) {
        SCOPED_TRACE("mute: '" + kind + "'");
        Jog(50);
        // Full speed once the ramp is through (the scans' age runs on the
        // real clock: a loaded machine may delay one).
        ASSERT_TRUE(WaitFor([&] {
            std::this_thread::sleep_for(1ms);
            return std::fabs(Step() - kFullStepDeg) < 1e-3;
        }));
        DrainRelay();
        std::ofstream(mute) << kind;
        // Cycles as the scanner's time passes, until the platform rests.
        std::vector<double> braking;
        ASSERT_TRUE(WaitFor([&] {
            braking.push_back(Step());
            std::this_thread::sleep_for(2ms);
            return braking.back() == 0.0;
        }));
        expectRamp(braking, kFullStepDeg);
        EXPECT_TRUE(hub.GetCollisionOverrides().stale);
        const float stopped = State().platformPose.position.x;
        Tick(20);
        EXPECT_EQ(State().platformPose.position.x, stopped);
        Zorvan::TickLog::Instance().WaitWritten(); // the cycle's lines
        EXPECT_TRUE(Has(TextsOf(DrainRelay(), LogLevel::ERROR),
                        "SensorMaster: No scan of the laser scanner for 500 ms: the platform stops"));

        std::filesystem::remove(mute);
        std::vector<double> resuming;
        ASSERT_TRUE(WaitFor([&] {
            resuming.push_back(Step());
            std::this_thread::sleep_for(2ms);
            return std::fabs(resuming.back() - kFullStepDeg) < 1e-3;
        }));
        expectRamp(resuming, 0.0);
        Zorvan::TickLog::Instance().WaitWritten();
        EXPECT_TRUE(Has(TextsOf(DrainRelay(), LogLevel::INFO),
                        "SensorMaster: Scans of the laser scanner again: the platform may move"));
    }
}

// The platform stands at a wall 0.3 m ahead, jogged forward. The scanner
// then sends what is no whole revolution (only its rear half, only
// start-flag nodes, revolutions with garbage in them): none of it is a scan,
// so nothing clears the way and the wheels never turn forward. Then a
// silence of over a second while the wall comes closer: the revolution the
// silence cut off, closed by the next start flag, is no fresh scan either.
TEST_F(ProjectPlatformRun, WhatIsNoWholeRevolutionNeverDrivesThePlatformOnAtAWall)
{
    SerialPair pair;
    const std::filesystem::path mode = pair.Dir() / "mode.txt";
    const std::filesystem::path mute = pair.Dir() / "mute.txt";
    const std::filesystem::path front = pair.Dir() / "front.txt";
    const auto write = [&](const std::filesystem::path& file, const std::string& text) {
        const std::filesystem::path temporary = pair.Dir() / "write.tmp";
        std::ofstream(temporary) << text;
        std::filesystem::rename(temporary, file);
    };
    write(front, "0.3");
    pair.StartEmulator("lidar_emulator.py",
                       {"--front", "0.3", "--rear", "3", "--left", "3", "--right", "3", "--front-file", front.string(),
                        "--mode-file", mode.string(), "--mute-file", mute.string()});
    Zorvan::SensorMaster& hub = Zorvan::SensorMaster::Instance();
    hub.m_Lidar.SetFallbackPorts((pair.Dir() / "none%d").string(), {});
    Start("<Lidar Name=\"Front\" ComPort=\"" + pair.Device() + "\" SensorRange_low=\"0.1\"/>");
    ASSERT_TRUE(hub.m_LidarActive);
    const auto sent = [&](const std::string& kind) {
        const std::vector<std::string> records = pair.Records();
        return std::count(records.begin(), records.end(), "SENT " + kind);
    };
    // Cycles as the scanner's time passes until done() holds; the largest
    // forward turn of wheel 0 in any of them.
    double largest = 0.0;
    const auto cycleUntil = [&](auto done) {
        return WaitFor([&] {
            largest = std::max(largest, Step());
            std::this_thread::sleep_for(2ms);
            return done();
        });
    };
    const auto blocked = [&] {
        const Zorvan::CollisionOverrides f = hub.GetCollisionOverrides();
        return !f.stale && f.front == 0.0;
    };
    Jog(50);
    ASSERT_TRUE(cycleUntil(blocked));
    EXPECT_EQ(largest, 0.0) << "at the wall from the first scan on";
    const std::uint64_t droppedBefore = hub.m_Lidar.DroppedRevolutions();
    for (const std::string kind : {"rear-half", "start-flags", "garbage"}) {
        SCOPED_TRACE(kind);
        write(mode, kind);
        const auto before = sent(kind);
        // Fifteen revolutions of it (1.5 s, three times the scans' age bound).
        ASSERT_TRUE(cycleUntil([&] { return sent(kind) >= before + 15; }));
        EXPECT_EQ(largest, 0.0);
        write(mode, "whole");
        ASSERT_TRUE(cycleUntil(blocked));
        EXPECT_EQ(largest, 0.0);
    }
    EXPECT_GE(hub.m_Lidar.DroppedRevolutions(), droppedBefore + 15);
    EXPECT_TRUE(ContainsPart(Lines(LogLevel::WARN), "SensorLidar: Dropped a revolution that is no whole scan: "));

    // Clear ahead: full speed.
    write(front, "3");
    ASSERT_TRUE(cycleUntil([&] { return std::fabs(Step() - kFullStepDeg) < 1e-3; }));
    // Silent: the platform brakes to rest. Meanwhile the wall comes within
    // 0.3 m, and the silence lasts well beyond the scans' age bound.
    write(mute, "");
    const auto silent = std::chrono::steady_clock::now();
    std::vector<double> braking;
    ASSERT_TRUE(WaitFor([&] {
        braking.push_back(Step());
        std::this_thread::sleep_for(2ms);
        return braking.back() == 0.0 && std::chrono::steady_clock::now() - silent > 1200ms;
    }));
    write(front, "0.3");
    // Scans again: the first start flag closes the revolution the silence
    // cut off; the wheels stand until the wall is seen.
    largest = 0.0;
    std::filesystem::remove(mute);
    const auto revolutions = sent("whole");
    ASSERT_TRUE(cycleUntil([&] { return sent("whole") >= revolutions + 5 && blocked(); }));
    EXPECT_EQ(largest, 0.0);
}

// The cycle stepping the platform every 4 ms while a jog thread sets the
// jog values every millisecond and another resets the odometry (for the
// ThreadSanitizer build; ZORVAN_PLATFORM_STRESS_SECONDS makes it longer).
TEST_F(ProjectPlatformRun, CycleBesideJoggingAndOdometryResets)
{
    Start();
    std::atomic<bool> done{false};
    std::atomic<int> cycles{0}, resets{0};
    std::atomic<float> farthest{0};
    Jog(50);
    std::thread cycle([&] {
        while (!done.load()) {
            m_Clock.Advance(4ms);
            m_Robot->tick();
            farthest = std::max(farthest.load(), State().platformPose.position.x);
            ++cycles;
            std::this_thread::sleep_for(4ms);
        }
    });
    std::thread jog([&] {
        for (int i = 0; !done.load(); ++i) {
            m_Robot->SetJogValues({i % 2 == 0 ? 50.0f : 40.0f, 0, 0, 0, 0, 0, 0, 0, 0});
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread client([&] {
        while (!done.load()) {
            m_Robot->ResetPlatformOdometry();
            ++resets;
            std::this_thread::sleep_for(20ms);
        }
    });
    const bool seen = StressUntil(StressDuration("ZORVAN_PLATFORM_STRESS_SECONDS", 1500ms),
                                  [&] { return cycles.load() > 100 && resets.load() > 10; });
    done = true;
    for (std::thread* t : {&cycle, &jog, &client})
        t->join();
    EXPECT_TRUE(seen) << cycles.load() << " cycles, " << resets.load() << " resets";
    // The commanded pose kept moving forward through the resets.
    EXPECT_GT(farthest.load(), 0.01f);
    EXPECT_LT(State().platformPoseOdometry.position.x, State().platformPose.position.x);
}

} // namespace
} // namespace ZorvanTest
