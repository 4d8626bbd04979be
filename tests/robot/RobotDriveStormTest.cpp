// The drive storm: a robot of every kinematic family on a real bus
// protocol (CANopen and QTX by turns) over emulated drives, run through a
// seeded random sequence of what happens to a robot at work: programs of
// lines and joint moves started and stopped, jogs in joint and Cartesian
// modes, the motors switched off and on again, and faults injected on a
// random drive at a random moment (a drive fault, a quick stop, a restart,
// silence, a power loss, a drive leaving NMT operational), each ended and
// reset by the operator a while later. Judged on what the drives received
// (every set-point of a drive that follows within its joint's limits, none
// but where it stands to one that does not), on the set-point monitor (it
// never acts: the fixture's TearDown) and on the arm coming to rest.
//
// The suite runs one seed per family; scripts/storm-drives.sh runs many
// more through DriveStormSearch (disabled here) and prints each failing
// seed with its steps.

#include "RobotDriveRig.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;

// One seed's run, as a list of what happened at which cycle (printed with
// a failure).
struct StormLog {
    std::ostringstream steps;
    void Add(int cycle, const std::string& what) { steps << "  " << cycle << ": " << what << "\n"; }
};

class DriveStorm : public RobotDriveTest {
protected:
    // The faults a bus knows.
    static std::vector<DriveFault> Faults(DriveBus bus)
    {
        if (bus == DriveBus::CanOpen)
            return {DriveFault::Fault,   DriveFault::QuickStop, DriveFault::Restart,
                    DriveFault::Silence, DriveFault::PowerLoss, DriveFault::NmtStopped};
        return {DriveFault::Fault, DriveFault::Restart, DriveFault::Silence, DriveFault::PowerLoss};
    }

    // A program of two to four moves near home: lines (offsets in mm) and
    // joint moves (degrees or mm off the home joints), at random speeds.
    std::string RandomProgram(std::mt19937& random)
    {
        std::uniform_real_distribution<double> offset(-40.0, 40.0);
        std::uniform_real_distribution<double> speed(40.0, 200.0);
        std::uniform_real_distribution<double> percent(20.0, 100.0);
        std::uniform_real_distribution<double> turn(-10.0, 10.0);
        std::string text;
        const int moves = std::uniform_int_distribution<int>(2, 4)(random);
        for (int nr = 1; nr <= moves; ++nr) {
            if (std::bernoulli_distribution(0.7)(random)) {
                text += Linear(static_cast<float>(offset(random)), static_cast<float>(offset(random)),
                               static_cast<float>(offset(random)), static_cast<float>(speed(random)), 20, nr);
            } else {
                std::array<double, 6> joints = HomeJoints();
                for (unsigned j = 0; j < joints.size() && j < this->joints; ++j)
                    joints[j] += turn(random);
                text += Joint(joints, nr, percent(random), percent(random), 10);
            }
        }
        return text;
    }

    // One seed on one family and bus; a failure names both and the steps.
    void RunSeed(unsigned seed, const KinematicFamily& family, DriveBus bus, int cycles)
    {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " on " << family.name << " over " << BusName(bus));
        ASSERT_NO_FATAL_FAILURE(BuildOn(bus, family));
        std::mt19937 random(seed);
        StormLog log;
        const std::vector<DriveFault> faults = Faults(bus);
        const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
        const auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

        std::array<float, 9> jog{};
        int jogUntil = -1;
        int enableAt = -1;
        int faultDrive = -1;
        DriveFault fault = DriveFault::Fault;
        int faultEndAt = -1;
        int resetAt = -1;
        int programs = 0;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            const bool running = robot->GetIPO().IsReplayRunning();
            const bool quiet = faultDrive < 0 && enableAt < 0 && Ready();
            if (quiet && !running && jogUntil < cycle && chance(0.02)) {
                const std::string name = "storm" + std::to_string(programs++) + ".xml";
                Load(robot->GetIPO(), name, RandomProgram(random));
                ASSERT_FALSE(HasFatalFailure());
                robot->StartProgram();
                log.Add(cycle, "program " + name);
            } else if (!running && jogUntil < cycle && chance(0.02)) {
                const MotionType mode = chance(0.5) ? MotionType::Joint : MotionType::CartBase;
                robot->SetMotionMode(mode);
                jog.fill(0.0f);
                for (std::size_t k = 0; k < 3; ++k)
                    jog[k] = static_cast<float>(between(-100, 100));
                jogUntil = cycle + between(20, 150);
                log.Add(cycle,
                        std::string(mode == MotionType::Joint ? "joint" : "Cartesian") + " jog " +
                            std::to_string(jog[0]) + " " + std::to_string(jog[1]) + " " + std::to_string(jog[2]));
            } else if (running && chance(0.005)) {
                robot->StopProgram(Zorvan::Programs::IPO::USER);
                log.Add(cycle, "program stopped");
            }
            if (quiet && chance(0.004)) {
                robot->EnableMotors(false);
                enableAt = cycle + between(10, 80);
                log.Add(cycle, "motors off");
            }
            if (faultDrive < 0 && enableAt < 0 && chance(0.006)) {
                faultDrive = between(0, static_cast<int>(joints) - 1);
                fault = faults[static_cast<std::size_t>(between(0, static_cast<int>(faults.size()) - 1))];
                Inject(fault, static_cast<unsigned>(faultDrive));
                faultEndAt = cycle + between(5, 120);
                resetAt = faultEndAt + between(5, 100);
                log.Add(cycle, std::string(FaultName(fault)) + " on A" + std::to_string(faultDrive + 1));
            }
            if (faultDrive >= 0 && cycle == faultEndAt) {
                EndFault(fault, static_cast<unsigned>(faultDrive), between(-50, 50) / 10.0);
                log.Add(cycle, "fault ends");
            }
            if (faultDrive >= 0 && cycle == resetAt) {
                robot->ResetEnableMotors();
                faultDrive = -1;
                log.Add(cycle, "reset and enable");
            }
            if (enableAt == cycle) {
                robot->EnableMotors(true);
                enableAt = -1;
                log.Add(cycle, "motors on");
            }
            robot->SetJogValues(jogUntil >= cycle ? jog : std::array<float, 9>{});
            Step();
            if (MonitorActions() > 0 || !Judged().empty()) {
                ADD_FAILURE() << "at cycle " << cycle << ": " << testing::PrintToString(Judged()) << "\nsteps:\n"
                              << log.steps.str();
                return;
            }
        }
        // Whatever is still going on ends; the arm comes to rest.
        if (faultDrive >= 0) {
            EndFault(fault, static_cast<unsigned>(faultDrive));
            robot->ResetEnableMotors();
        }
        robot->StopProgram(Zorvan::Programs::IPO::USER);
        robot->SetJogValues({});
        EXPECT_TRUE(RunToRest()) << log.steps.str();
        EXPECT_THAT(Judged(), testing::IsEmpty()) << log.steps.str();
    }
};

class DriveStormTest : public DriveStorm, public testing::WithParamInterface<KinematicFamily> {};

// One seed per family, over CANopen and QTX by turns.
TEST_P(DriveStormTest, FaultsAtRandomAreStoppedWithinTheLimits)
{
    const std::vector<KinematicFamily>& families = KinematicFamilies();
    const auto index = static_cast<unsigned>(
        std::find_if(families.begin(), families.end(),
                     [&](const KinematicFamily& f) { return std::string(f.name) == GetParam().name; }) -
        families.begin());
    RunSeed(100 + index, GetParam(), index % 2 == 0 ? DriveBus::CanOpen : DriveBus::Qtx, 1200);
}

INSTANTIATE_TEST_SUITE_P(Families, DriveStormTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

// The search of scripts/storm-drives.sh: ZORVAN_DRIVE_STORM_SEEDS seeds
// from ZORVAN_DRIVE_STORM_FIRST, each on every family (or
// ZORVAN_DRIVE_STORM_FAMILY) over both buses, ZORVAN_DRIVE_STORM_CYCLES
// cycles each.
class DriveStormSearch : public DriveStorm {};

unsigned EnvNumber(const char* name, unsigned fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

TEST_F(DriveStormSearch, DISABLED_Seeds)
{
    const unsigned seeds = EnvNumber("ZORVAN_DRIVE_STORM_SEEDS", 20);
    const unsigned first = EnvNumber("ZORVAN_DRIVE_STORM_FIRST", 1000);
    const int cycles = static_cast<int>(EnvNumber("ZORVAN_DRIVE_STORM_CYCLES", 2000));
    const char* only = std::getenv("ZORVAN_DRIVE_STORM_FAMILY");
    for (unsigned seed = first; seed < first + seeds; ++seed)
        for (const KinematicFamily& family : KinematicFamilies()) {
            if (only != nullptr && *only != '\0' && std::string(only) != family.name)
                continue;
            for (const DriveBus bus : {DriveBus::CanOpen, DriveBus::Qtx}) {
                RunSeed(seed, family, bus, cycles);
                const bool failed = HasFailure();
                std::printf("DRIVE STORM seed %u %s %s %s\n", seed, family.name, BusName(bus),
                            failed ? "FAILED" : "held");
                std::fflush(stdout);
                if (failed)
                    return;
                TearDown();
                SetUp();
            }
        }
}

} // namespace
} // namespace ZorvanTest
