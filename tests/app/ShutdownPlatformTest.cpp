// The ordered shutdown with a mobile platform that a mission drives: the
// real robot master on the recording simulated protocol (the arm of
// Arm6.xml, standing, beside the platform), the mecanum and the
// differential platform of the test data, the real mission interpreter;
// the sequence on a thread of its own, as the main loop runs it after a
// signal or a CRI client's SYSTEM Shutdown does, while the cycles run here.
// Whatever the mission drives (forward, sideways, a turn), it is stopped,
// the platform brakes along its ramp and the drives are switched off only
// once every wheel stood still. An enable and a reset wait for the wheels
// as they wait for the arm. The simulated wheels report the set-point they
// were handed, so the set-points recorded are their reports too.

#include "../robot/RobotCycleTestSupport.h"
#include "ShutdownWhileCycling.h"

#include "app/CRIShutdownBinding.h"
#include "cri/CRIRobotBinding.h"
#include "cri/CRIServer.h"
#include "cri/CRISystemHooks.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "platform/PlatformKinematic.h"
#include "support/PlatformFiles.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ZorvanTest {
namespace {

using Zorvan::Shutdown;
using Zorvan::Logging::LogLevel;

// The platform's ramp: a command's moving average over 30 cycles (50
// sideways), so a wheel's turn per cycle changes by at most a thirtieth of
// its full turn per cycle from one cycle to the next.
constexpr int RampCycles = 30;

struct PlatformDrive {
    const char* name;
    const char* type; // the project's platform type
    const char* file; // the fixture of tests/data/platform
    const char* command; // the mission's one command
};

constexpr PlatformDrive Drives[] = {
    {"mecanum forward at 400 mm/s", "Mecanum", "Mecanum.xml",
     R"(<Forward Nr="1" Type="Odometry" Velocity="80" Distance="5"/>)"},
    {"mecanum sideways at 100 mm/s", "Mecanum", "Mecanum.xml",
     R"(<Lateral Nr="1" Type="Odometry" Velocity="100" Distance="2"/>)"},
    {"mecanum turning at 24 deg/s", "Mecanum", "Mecanum.xml",
     R"(<Rotate Nr="1" Type="Odometry" Velocity="80" Angle="720"/>)"},
    {"differential forward at 400 mm/s", "Differential", "Differential.xml",
     R"(<Forward Nr="1" Type="Odometry" Velocity="80" Distance="5"/>)"},
    {"differential turning at 24 deg/s", "Differential", "Differential.xml",
     R"(<Rotate Nr="1" Type="Odometry" Velocity="80" Angle="720"/>)"},
};

// How the shutdown is asked for.
enum class Trigger { Sequence, CriShutdown };

struct ProcessEnded {};

using Wheels = std::array<float, 4>;

class ShutdownPlatformTest : public ArmTest {
protected:
    void SetUp() override
    {
        ArmTest::SetUp();
        PrepareShutdown();
        Shutdown::SetExitFunction([](int) { throw ProcessEnded{}; });
        Zorvan::RobotMaster::SetMissionInterpreterFactory(&Zorvan::ProgramsPltf::MakeMissionInterpreter);
    }
    void TearDown() override
    {
        m_Connection.reset();
        Zorvan::CRISystemHooks::ClearShutdownHook();
        Shutdown::Reset();
        m_Shared.reset();
        robot.reset();
        ArmTest::TearDown();
    }

    // The arm at rest with the platform of drive beside it, enabled; its
    // mission started and driving at its full speed (the ramp through),
    // the set-points recorded from there on.
    void StartCruising(const PlatformDrive& drive)
    {
        m_Root.WriteFile("Data/MobilePlatforms/Rover/Rover.xml", PlatformFixture(drive.file));
        m_Root.WriteFile("Data/Missions/drive.xml",
                         std::string("<?xml version=\"1.0\"?>\n<Program>\n") + drive.command + "\n</Program>\n");
        ASSERT_NO_FATAL_FAILURE(Build());
        robot->SetMobilePlatform(drive.type, "Rover", "", "drive.xml", false);
        ASSERT_NE(robot->GetPlatformKinematic(), nullptr);
        ASSERT_TRUE(robot->GetMissionInterpreter()->IsProgramLoaded());
        m_Mission = dynamic_cast<Zorvan::ProgramsPltf::IPOPltf*>(robot->GetMissionInterpreter());
        ASSERT_NE(m_Mission, nullptr);
        m_Mission->SetSleepFunction([](std::chrono::milliseconds) {});
        m_Shared = std::shared_ptr<Zorvan::RobotMaster>(robot.get(), [](Zorvan::RobotMaster*) {});
        Shutdown::Init({}, m_Shared);
        robot->Reset();
        ASSERT_NO_FATAL_FAILURE(Enable());
        Tick(60); // the averages full of rest
        std::string refusal;
        ASSERT_TRUE(robot->StartMission(&refusal)) << refusal;
        Tick(100);
        sim->recordSetPoints = true;
        Tick(2);
        const std::vector<Wheels>& wheels = sim->wheelSetPoints;
        ASSERT_EQ(wheels.size(), 2u);
        m_Cruise = 0.0;
        for (std::size_t w = 0; w < 4; ++w)
            m_Cruise = std::max(m_Cruise, std::fabs(static_cast<double>(wheels[1][w]) - wheels[0][w]));
        ASSERT_GT(m_Cruise, 0.05) << "the wheels turn (degrees per cycle)";
        ASSERT_TRUE(m_Mission->IsRunning());
        DrainRelay();
    }

    bool ShutdownBy(Trigger trigger)
    {
        if (trigger == Trigger::Sequence)
            return ShutdownWhileCycling([this](int) { Tick(); });
        Zorvan::BindCRIShutdown();
        m_Connection = std::make_unique<Zorvan::CRIServer>(1, Zorvan::BindCRIRobot(m_Shared),
                                                           std::weak_ptr<Zorvan::ProjectManager>(),
                                                           std::weak_ptr<Zorvan::Cloud::MqttClient>(), -1);
        m_Connection->SetActive(true, false);
        return ShutdownWhileCycling([this](int) { Tick(); }, std::chrono::seconds(120),
                                    [this] {
                                        std::string frame = "CRISTART 3 SYSTEM Shutdown 99 CRIEND";
                                        try {
                                            m_Connection->ParseMessage(frame.data(), static_cast<int>(frame.size()));
                                        } catch (const ProcessEnded&) {
                                        }
                                    });
    }

    // The wheels' turn (degrees) from one set-point to the next that moved
    // fastest, in mm/s of the wheel's rim.
    double RimSpeed(const Wheels& from, const Wheels& to) const
    {
        double fastest = 0.0;
        for (std::size_t w = 0; w < 4; ++w)
            fastest = std::max(fastest, std::fabs(static_cast<double>(to[w]) - from[w]));
        const double radius = robot->GetPlatformKinematic()->GetWheelRadius();
        return fastest * M_PI / 180.0 * radius / std::chrono::duration<double>(Cycle).count();
    }
    // Each change of a wheel's turn per cycle beyond the ramp's.
    std::vector<std::string> BeyondTheRamp() const
    {
        const std::vector<Wheels>& points = sim->wheelSetPoints;
        const double most = m_Cruise / RampCycles * 1.001 + 1e-3;
        std::vector<std::string> found;
        for (std::size_t k = 2; k < points.size() && found.size() < 4; ++k)
            for (std::size_t w = 0; w < 4; ++w) {
                const double before = static_cast<double>(points[k - 1][w]) - points[k - 2][w];
                const double step = static_cast<double>(points[k][w]) - points[k - 1][w];
                if (std::fabs(step - before) > most) {
                    char text[160];
                    std::snprintf(text, sizeof text, "set-point %zu: wheel %zu from %.4f to %.4f deg a cycle", k, w,
                                  before, step);
                    found.emplace_back(text);
                }
            }
        return found;
    }
    // Where the drives were switched off among the recorded set-points.
    std::size_t SwitchedOffAt() const
    {
        const std::vector<bool>& enabled = sim->setPointsEnabled;
        return static_cast<std::size_t>(std::find(enabled.begin(), enabled.end(), false) - enabled.begin());
    }

    std::shared_ptr<Zorvan::RobotMaster> m_Shared;
    std::unique_ptr<Zorvan::CRIServer> m_Connection;
    Zorvan::ProgramsPltf::IPOPltf* m_Mission = nullptr;
    double m_Cruise = 0.0; // the fastest wheel's turn per cycle, cruising
};

TEST_F(ShutdownPlatformTest, AMissionStopsThePlatformAlongItsRampBeforeTheDrivesAreSwitchedOff)
{
    for (const Trigger trigger : {Trigger::Sequence, Trigger::CriShutdown})
        for (const PlatformDrive& drive : Drives) {
            SCOPED_TRACE(std::string(drive.name) + (trigger == Trigger::Sequence ? ", the sequence" : ", over CRI"));
            ASSERT_NO_FATAL_FAILURE(StartCruising(drive));
            ASSERT_TRUE(ShutdownBy(trigger)) << "the sequence ends";
            EXPECT_FALSE(m_Mission->IsRunning());
            EXPECT_EQ(m_Mission->GetStopReason(), Zorvan::MissionInterpreter::SHUTDOWN);
            const std::vector<RelayedEntry> lines = DrainRelay();
            EXPECT_THAT(TextsOf(lines, LogLevel::INFO), testing::Contains("Shutdown: the arm stands"));
            EXPECT_THAT(TextsOf(lines, LogLevel::ERROR),
                        testing::Not(testing::Contains(testing::StartsWith("Shutdown: the arm still moves"))));
            Tick(20);

            const std::vector<Wheels>& wheels = sim->wheelSetPoints;
            const std::size_t off = SwitchedOffAt();
            ASSERT_LT(off, wheels.size()) << "the drives are switched off";
            ASSERT_GE(off, 3u);
            // Stood in the last two exchanges while they were on, and after.
            EXPECT_EQ(wheels[off - 3], wheels[off - 1])
                << "the wheels still turned at " << RimSpeed(wheels[off - 3], wheels[off - 2]) << " and "
                << RimSpeed(wheels[off - 2], wheels[off - 1]) << " mm/s when the drives were switched off";
            const auto moved = std::count_if(wheels.begin() + static_cast<std::ptrdiff_t>(off), wheels.end(),
                                             [&](const Wheels& w) { return w != wheels[off - 1]; });
            EXPECT_EQ(moved, 0) << "set-points elsewhere after the switch-off, of " << wheels.size() - off;
            EXPECT_THAT(BeyondTheRamp(), testing::IsEmpty())
                << "cruising at " << RimSpeed(wheels[0], wheels[1]) << " mm/s";

            PrepareShutdown();
            Shutdown::SetExitFunction([](int) { throw ProcessEnded{}; });
            m_Connection.reset();
            Zorvan::CRISystemHooks::ClearShutdownHook();
            m_Shared.reset();
            robot.reset();
        }
}

// An enable and a reset take the wheels' targets where they stand, in a
// busy section that holds up the cycle's exchange: while the wheels still
// turn they are refused with the reason, as they are while the arm moves.
TEST_F(ShutdownPlatformTest, AnEnableAndAResetWaitForTheWheelsToStand)
{
    for (const PlatformDrive& drive : {Drives[0], Drives[3]}) {
        SCOPED_TRACE(drive.name);
        ASSERT_NO_FATAL_FAILURE(StartCruising(drive));
        std::string refusal;
        // While the mission drives: the reset is refused, the mission goes on.
        EXPECT_FALSE(robot->Reset(&refusal)) << "reset while cruising";
        EXPECT_EQ(refusal, "the platform moves");
        Tick();
        EXPECT_TRUE(m_Mission->IsRunning());

        // The motors switched off: the platform brakes along its ramp. Each
        // cycle's wheel set-point goes to the drives in the next one.
        robot->EnableMotors(false);
        Tick();
        std::vector<std::string> accepted;
        const auto refused = [&](const char* what, bool done, const std::string& why, double speed) {
            if (done || why != "the platform moves")
                accepted.push_back(std::string(what) + " at " + std::to_string(speed) +
                                   " mm/s: " + (done ? "accepted" : why));
        };
        Wheels before = sim->wheelSetPoints.back();
        int braking = 0;
        for (; braking < 3 * RampCycles && Published().targetPlatformAxes != before; ++braking) {
            const double speed = RimSpeed(before, Published().targetPlatformAxes);
            refusal.clear();
            refused("enable", robot->EnableMotors(true, &refusal), refusal, speed);
            refusal.clear();
            refused("reset and enable", robot->ResetEnableMotors(&refusal), refusal, speed);
            refusal.clear();
            refused("reset", robot->Reset(&refusal), refusal, speed);
            before = Published().targetPlatformAxes;
            Tick();
        }
        EXPECT_THAT(accepted, testing::IsEmpty());
        EXPECT_GE(braking, RampCycles - 2) << "braked along the ramp";
        EXPECT_TRUE(robot->Reset(&refusal)) << refusal;
        EXPECT_TRUE(robot->EnableMotors(true, &refusal)) << refusal;
        EXPECT_THAT(BeyondTheRamp(), testing::IsEmpty());

        robot->StopMission(Zorvan::MissionInterpreter::USER);
        Shutdown::Reset();
        m_Shared.reset();
        robot.reset();
    }
}

} // namespace
} // namespace ZorvanTest
