// The platform's drives under a mission (PlatformDriveStorm.h): a mission
// whose drives stop is held until an operator starts it again; a wheel
// that faults, falls silent, restarts or loses its power ends the mission
// as failed, the wheel named, the other wheels braking along the
// platform's ramp; and the seeded storm of missions, wheel faults, motors
// switched off, resets and starts on both platform families.
//
// The suite runs one seed per platform family; scripts/storm.sh --platform
// runs many more through PlatformDriveStormSearch (disabled here) and
// prints each failing seed with its steps.

#include "PlatformDriveStorm.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>

namespace ZorvanTest {
namespace {

using Zorvan::MissionInterpreter;

class PlatformDriveTest : public PlatformDriveRig {
protected:
    // Steps while the mission runs (at most max cycles); the cycles stepped.
    int StepWhileMissionRuns(int max = 5000)
    {
        int n = 0;
        for (; n < max && Mission().IsRunning(); ++n)
            Step();
        return n;
    }
    // Reset and enable pressed every five cycles, once the platform stands,
    // until the drives are on.
    void ResetAndEnable()
    {
        for (int c = 0; c < 1000 && !(Ready() && protocol->IsMotorsEnabled()); ++c) {
            if (c % 5 == 0 && WheelsAtRest())
                robot->ResetEnableMotors();
            Step();
        }
        ASSERT_TRUE(Ready()) << Published().hardwareStateString;
    }
    // The mission runs to its end, "Mission done"; then the platform
    // stands and everything the drives received holds.
    void ExpectDoneAndJudged()
    {
        StepWhileMissionRuns();
        EXPECT_FALSE(Mission().IsRunning());
        EXPECT_TRUE(Ended());
        EXPECT_TRUE(HasPrefix(Messages(), "Mission done"));
        Step(60);
        EXPECT_THAT(JudgedWheels(), testing::IsEmpty());
        EXPECT_THAT(Judged(), testing::IsEmpty());
        EXPECT_EQ(MonitorActions(), 0u);
    }
    static double Distance(const DataTypes::Pose& a, const DataTypes::Pose& b)
    {
        return std::hypot(static_cast<double>(a.position.x) - b.position.x,
                          static_cast<double>(a.position.y) - b.position.y);
    }
    bool Ended()
    {
        const std::vector<PlatformMissionEvents::Event> events = PlatformMissionEvents::Instance().Take();
        return std::any_of(events.begin(), events.end(),
                           [](const auto& e) { return e.event == Zorvan::EXECEND && e.command == -1; });
    }
};

// The operator's start of a mission its drives held: what the CRI's, the
// gamepad's, the console's and the PLC's mission start call, and the
// program start of Modbus (and of the CRI and the PLC).
enum class OperatorStart { StartMission, StartProgram };

class PlatformMissionHoldTest : public PlatformDriveTest, public testing::WithParamInterface<PlatformFamily> {};

// The motors switched off while a mission drives forward at 400 mm/s: the
// platform braked within its ramp and stood, but the mission stayed
// running, and after the operator's reset and enable it drove on by itself
// (0.58 m on the real controller). It is held, paused, said so with the
// reason, and goes on only when started again, to its end.
TEST_P(PlatformMissionHoldTest, AMissionHeldByItsDrivesGoesOnOnlyWhenStartedAgain)
{
    for (const OperatorStart start : {OperatorStart::StartMission, OperatorStart::StartProgram}) {
        SCOPED_TRACE(start == OperatorStart::StartMission ? "mission start" : "program start");
        ASSERT_NO_FATAL_FAILURE(BuildPlatform(GetParam()));
        ASSERT_NO_FATAL_FAILURE(LoadMission("hold.xml", Forward(1, 80, 1.0)));
        const DataTypes::Pose from = Published().platformPose;
        ASSERT_TRUE(robot->StartMission());
        Step(100);
        ASSERT_TRUE(Mission().IsRunning());
        WheelMotorsOff();
        Step(100);
        EXPECT_FALSE(Mission().IsRunning());
        EXPECT_TRUE(Mission().IsHeldByDrives());
        EXPECT_EQ(Mission().GetRunState(), 0) << "paused";
        const std::vector<std::string> paused = Messages();
        EXPECT_TRUE(HasPrefix(paused, "Mission paused: the drives stopped (") &&
                    std::any_of(paused.begin(), paused.end(),
                                [](const std::string& m) { return m.find("_MNE") != std::string::npos; }))
            << testing::PrintToString(paused);

        ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
        const DataTypes::Pose held = Published().platformPose;
        const std::vector<std::int32_t> targets = WheelTargets();
        Step(150);
        EXPECT_LT(Distance(Published().platformPose, held) * 1000.0, 0.1)
            << "mm driven after the reset and enable without a start";
        EXPECT_EQ(WheelTargets(), targets);
        EXPECT_TRUE(Mission().IsHeldByDrives());

        PlatformMissionEvents::Instance().Take();
        Messages();
        if (start == OperatorStart::StartMission)
            EXPECT_TRUE(robot->StartMission());
        else
            EXPECT_TRUE(robot->StartProgram(nullptr));
        EXPECT_FALSE(robot->GetIPO().IsReplayRunning()) << "no robot program started beside the mission";
        ExpectDoneAndJudged();
        EXPECT_GE(Distance(Published().platformPose, from), 1.0);
        Renew();
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, PlatformMissionHoldTest, testing::ValuesIn(PlatformFamilies()), PlatformName);

struct WheelLossCase {
    DriveFault fault;
    const char* named; // how the failure names it
};

class PlatformWheelLossTest : public PlatformDriveTest, public testing::WithParamInterface<PlatformFamily> {};

// A wheel's drive faults, falls silent, restarts or loses its power while a
// mission drives forward (not reachable on the simulated protocol). The
// mission waited for it: the platform stood, and after the reset and
// enable it drove on. It ends as failed, the wheel named; the other
// wheels brake along the platform's ramp; nothing stays set; after the
// reset and enable a new mission runs to its end.
TEST_P(PlatformWheelLossTest, AWheelLostUnderAMissionFailsItWithTheWheelNamed)
{
    const WheelLossCase cases[] = {
        {DriveFault::Fault, "faulted"},
        {DriveFault::Silence, "fell silent"},
        {DriveFault::Restart, "restarted"},
        {DriveFault::PowerLoss, "fell silent"},
    };
    for (const WheelLossCase& c : cases) {
        SCOPED_TRACE(FaultName(c.fault));
        ASSERT_NO_FATAL_FAILURE(BuildPlatform(GetParam()));
        const unsigned wheel = static_cast<unsigned>(GetParam().wheels.size()) - 1;
        ASSERT_NO_FATAL_FAILURE(LoadMission("loss.xml", Forward(1, 80, 1.0)));
        ASSERT_TRUE(robot->StartMission());
        Step(100);
        ASSERT_TRUE(Mission().IsRunning());
        PlatformMissionEvents::Instance().Take();
        DrainRelay();
        InjectWheel(c.fault, wheel);
        Step(60);
        EXPECT_FALSE(Mission().IsRunning());
        EXPECT_FALSE(Mission().IsHeldByDrives());
        EXPECT_EQ(Mission().GetRunState(), 1) << "ended";
        EXPECT_TRUE(Ended());
        const std::vector<std::string> messages = Messages();
        const std::string named = "platform wheel " + std::to_string(wheel + 1) + " (CAN ID " +
            std::to_string(GetParam().wheels[wheel]) + ") " + c.named;
        EXPECT_TRUE(HasPrefix(messages, named)) << testing::PrintToString(messages);
        EXPECT_TRUE(HasPrefix(messages, "Mission failed"));
        EXPECT_FALSE(HasPrefix(messages, "Mission done"));
        EXPECT_TRUE(
            HasPrefix(DrainRelayTexts(Zorvan::Logging::LogLevel::ERROR), "RobotMaster: mission failed, " + named));
        // Nothing stays set: the ramp has run out, the wheels stand.
        Step(40);
        EXPECT_EQ(Published().platformVelocity, (std::array<float, 3>{}));
        const std::vector<std::int32_t> targets = WheelTargets();
        Step(20);
        EXPECT_EQ(WheelTargets(), targets);

        EndWheelFault(c.fault, wheel);
        const DataTypes::Pose failed = Published().platformPose;
        ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
        Step(100);
        EXPECT_FALSE(Mission().IsRunning()) << "the failed mission went on";
        EXPECT_LT(Distance(Published().platformPose, failed) * 1000.0, 0.1) << "mm driven after the reset and enable";
        ASSERT_NO_FATAL_FAILURE(LoadMission("after.xml", Forward(1, 60, 0.2)));
        PlatformMissionEvents::Instance().Take();
        Messages();
        ASSERT_TRUE(robot->StartMission());
        ExpectDoneAndJudged();
        Renew();
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, PlatformWheelLossTest, testing::ValuesIn(PlatformFamilies()), PlatformName);

// The storm: random missions (forward, backward, turns, sideways on the
// mecanum platform, waits) started at random, a wheel's fault, silence,
// restart or power loss while one drives, the motors switched off while
// one drives, the operator's reset and enable pressed until the drives are
// on (once the platform stands), a held mission started again now and then by the mission's or the
// program's start, a mission stopped. Judged every cycle on what the wheels
// and the arm's drives received and on the set-point monitor; a mission
// under which a wheel was lost fails, one whose motors went off is held
// and never goes on by itself.
class PlatformDriveStorm : public PlatformDriveTest {
protected:
    std::string RandomMission(std::mt19937& random) const
    {
        const auto between = [&](double low, double high) {
            return std::uniform_real_distribution<double>(low, high)(random);
        };
        const auto sign = [&] { return std::bernoulli_distribution(0.5)(random) ? 1.0 : -1.0; };
        const bool mecanum = std::string(m_Platform.type) == "Mecanum";
        std::string text;
        const int commands = std::uniform_int_distribution<int>(1, 3)(random);
        for (int nr = 1; nr <= commands; ++nr) {
            switch (std::uniform_int_distribution<int>(0, mecanum ? 3 : 2)(random)) {
            case 0: text += Forward(nr, sign() * between(50, 100), between(0.05, 0.3)); break;
            case 1: text += Rotate(nr, sign() * between(50, 100), between(5, 30)); break;
            case 2:
                text += "<Wait Nr=\"" + std::to_string(nr) + "\" Type=\"Time\" Seconds=\"" +
                    std::to_string(between(0.05, 0.2)) + "\"/>\n";
                break;
            default: text += Lateral(nr, sign() * between(50, 100), between(0.02, 0.05)); break;
            }
        }
        return text;
    }

    // One seed on one platform family, cycles long: "" when everything
    // held, else what failed and the seed's steps.
    std::string RunSeed(unsigned seed, const PlatformFamily& family, int cycles)
    {
        BuildPlatform(family);
        if (HasFatalFailure())
            return "the platform was not built";
        onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
        std::mt19937 random(seed);
        std::ostringstream steps;
        const auto add = [&](int cycle, const std::string& what) { steps << "  " << cycle << ": " << what << "\n"; };
        const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
        const auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        const auto failure = [&](const std::string& what) { return what + "\nsteps:\n" + steps.str(); };
        const DriveFault faults[] = {DriveFault::Fault, DriveFault::Silence, DriveFault::Restart,
                                     DriveFault::PowerLoss};

        int missions = 0;
        int faultWheel = -1;
        DriveFault fault = DriveFault::Fault;
        int faultEndAt = -1;
        int resetAt = -1;
        int enableAt = -1;
        int failBy = -1; // the mission under a lost wheel has failed by then
        int holdBy = -1; // the mission whose motors went off is held by then
        bool wasHeld = false;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            const bool running = Mission().IsRunning();
            const bool quiet = faultWheel < 0 && enableAt < 0 && Ready() && protocol->IsMotorsEnabled();
            bool started = false;
            if (!running && !Mission().IsHeldByDrives() && quiet && chance(0.03)) {
                const std::string name = "storm" + std::to_string(missions++) + ".xml";
                LoadMission(name, RandomMission(random));
                if (HasFatalFailure())
                    return failure("a mission did not load");
                started = robot->StartMission();
                add(cycle, "mission " + name);
            } else if (Mission().IsHeldByDrives() && quiet && chance(0.02)) {
                const bool program = chance(0.5);
                started = program ? robot->StartProgram(nullptr) : robot->StartMission();
                add(cycle, program ? "program start" : "mission start");
            } else if (running && chance(0.002)) {
                robot->StopMission(MissionInterpreter::USER);
                add(cycle, "mission stopped");
            }
            if (running && quiet && !started && chance(0.006)) {
                WheelMotorsOff();
                enableAt = cycle + between(10, 60);
                holdBy = cycle + 5;
                add(cycle, "motors off");
            } else if (running && quiet && !started && chance(0.006)) {
                faultWheel = between(0, static_cast<int>(family.wheels.size()) - 1);
                fault = faults[between(0, 3)];
                InjectWheel(fault, static_cast<unsigned>(faultWheel));
                faultEndAt = cycle + between(5, 80);
                resetAt = faultEndAt + between(5, 60);
                failBy = cycle + 40;
                add(cycle, std::string(FaultName(fault)) + " on wheel " + std::to_string(faultWheel + 1));
            }
            if (faultWheel >= 0 && cycle == faultEndAt) {
                EndWheelFault(fault, static_cast<unsigned>(faultWheel));
                add(cycle, "fault ends");
            }
            if (faultWheel >= 0 && cycle >= resetAt && cycle > faultEndAt) {
                if (Ready() && protocol->IsMotorsEnabled()) {
                    faultWheel = -1;
                } else if ((cycle - resetAt) % 5 == 0 && WheelsAtRest()) {
                    robot->ResetEnableMotors();
                    add(cycle, "reset and enable");
                }
            }
            if (enableAt >= 0 && cycle >= enableAt) {
                if (Ready() && protocol->IsMotorsEnabled()) {
                    enableAt = -1;
                } else if ((cycle - enableAt) % 5 == 0 && WheelsAtRest()) {
                    robot->ResetEnableMotors();
                    add(cycle, "reset and enable");
                }
            }
            Step();
            const std::string at = "at cycle " + std::to_string(cycle) + ": ";
            const std::vector<std::string> wheels = JudgedWheels();
            if (!wheels.empty() || !Judged().empty() || MonitorActions() > 0)
                return failure(at + testing::PrintToString(wheels) + " " + testing::PrintToString(Judged()));
            if (wasHeld && !started && Mission().IsRunning())
                return failure(at + "the held mission went on by itself");
            wasHeld = Mission().IsHeldByDrives();
            // Each expectation holds for the mission that ran then, until
            // it is met.
            if (holdBy >= 0 && !Mission().IsRunning())
                holdBy = -1;
            else if (cycle == holdBy)
                return failure(at + "the mission whose motors went off still runs");
            if (failBy >= 0 && Mission().GetRunState() == 0)
                return failure(at + "the mission under a lost wheel was held, not failed");
            if (failBy >= 0 && Mission().GetRunState() == 1)
                failBy = -1;
            else if (cycle == failBy)
                return failure(at + "the mission under a lost wheel did not fail");
        }
        // Whatever is still going on ends; the drives are switched on again.
        if (faultWheel >= 0 && cycles <= faultEndAt)
            EndWheelFault(fault, static_cast<unsigned>(faultWheel));
        robot->StopMission(MissionInterpreter::USER);
        for (int c = 0; c < 1000 && !(Ready() && protocol->IsMotorsEnabled()); ++c) {
            if (c % 5 == 0 && WheelsAtRest())
                robot->ResetEnableMotors();
            Step();
        }
        Step(80);
        if (!JudgedWheels().empty() || !Judged().empty() || MonitorActions() > 0)
            return failure("coming to rest: " + testing::PrintToString(JudgedWheels()));
        if (!(Ready() && protocol->IsMotorsEnabled()))
            return failure("the drives did not come on again: " + Published().hardwareStateString);
        return "";
    }
};

// One seed of the suite per platform family.
class PlatformDriveStormTest : public PlatformDriveStorm, public testing::WithParamInterface<PlatformFamily> {};

TEST_P(PlatformDriveStormTest, WheelFaultsAndStopsUnderMissionsAtRandom)
{
    const unsigned seed = std::string(GetParam().name) == "Mecanum" ? 2 : 1;
    EXPECT_EQ(RunSeed(seed, GetParam(), 1500), "") << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Platforms, PlatformDriveStormTest, testing::ValuesIn(PlatformFamilies()), PlatformName);

// The search of scripts/storm.sh --platform: seeds from
// ZORVAN_PLATFORM_STORM_FIRST (default 1000) on, as many as
// ZORVAN_PLATFORM_STORM_SEEDS or for ZORVAN_PLATFORM_STORM_MINUTES, each on
// every platform family (or ZORVAN_PLATFORM_STORM_FAMILY),
// ZORVAN_PLATFORM_STORM_CYCLES cycles each (default 3000). Stops at the
// first failing run and prints it with its steps.
class PlatformDriveStormSearch : public PlatformDriveStorm {};

TEST_F(PlatformDriveStormSearch, DISABLED_Seeds)
{
    const auto env = [](const char* name, const char* otherwise) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr && *value != '\0' ? value : otherwise);
    };
    const unsigned first = static_cast<unsigned>(std::stoul(env("ZORVAN_PLATFORM_STORM_FIRST", "1000")));
    const long seeds = std::stol(env("ZORVAN_PLATFORM_STORM_SEEDS", "0"));
    const double minutes = std::stod(env("ZORVAN_PLATFORM_STORM_MINUTES", "0"));
    const int cycles = std::stoi(env("ZORVAN_PLATFORM_STORM_CYCLES", "3000"));
    const std::string only = env("ZORVAN_PLATFORM_STORM_FAMILY", "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double, std::ratio<60>>(minutes);
    long tried = 0;
    for (unsigned seed = first;; ++seed) {
        if (seeds > 0 ? seed - first >= static_cast<unsigned long>(seeds) : std::chrono::steady_clock::now() > deadline)
            break;
        for (const PlatformFamily& family : PlatformFamilies()) {
            if (!only.empty() && only != family.name)
                continue;
            ++tried;
            const std::string outcome = RunSeed(seed, family, cycles);
            Renew();
            if (outcome.empty())
                continue;
            std::cout << "PLATFORM STORM FAILED: seed " << seed << " on " << family.name << " " << outcome
                      << "PLATFORM STORM END\n";
            FAIL() << "seed " << seed << " on " << family.name << " fails";
        }
    }
    std::cout << "PLATFORM STORM PASSED " << tried << " runs from seed " << first << std::endl;
}

} // namespace
} // namespace ZorvanTest
