// The drive storm: a robot of every kinematic family on a real bus
// protocol (CANopen and QTX) over emulated drives, run through a seeded
// random sequence of what happens to a robot at work: programs of lines and
// joint moves started and stopped, jogs in joint and Cartesian modes, the
// operation mode switched (automatic, manual at a limited speed, no motion)
// while the arm moves, the motors switched off while it moves and switched
// on again while the drives still roll (pressed again until they are on),
// one-cycle encoder glitches, and faults injected on a random drive at a
// random moment (a drive fault, a quick stop, a restart, silence, a power
// loss, a drive leaving NMT operational), each ended and reset by the
// operator a while later, now and then with reset and enable pressed every
// few cycles through the controlled stop down to standstill (also while a
// drive is silent). Every drive whose power stage is off rolls on by its
// own deceleration (RobotDriveRig.h). The blocking hardware operations take
// their own time on the bus clock (the cycles they hold up send nothing).
// Referencing is asked at random, each drive running its own and moving its
// zero (DriveStormReferencing.h), faults coming more often while it runs.
// Judged on what the drives received (every set-point of a drive that
// follows within its joint's limits, none but where it stands to one that
// does not, none enabled while it rolls), on the set-point monitor (it
// never acts), on what a cut referencing leaves behind and on the arm
// coming to rest.
//
// The suite runs two seeds per family (one per bus); scripts/storm.sh
// --drives runs many more through DriveStormSearch (disabled here) and
// prints each failing seed with its steps.

#include "DriveStormSequence.h"
#include "support/RobotMasterTestAccess.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;
using Zorvan::RobotMasterTestAccess;

// The operation-mode inputs the storm wires.
constexpr int ModeAutoInput = 0;
constexpr int ModeManualInput = 1;

class DriveStorm : public FaultSequenceRig {
protected:
    // The faults a bus knows.
    static std::vector<DriveFault> Faults(DriveBus bus)
    {
        if (bus == DriveBus::CanOpen)
            return {DriveFault::Fault,   DriveFault::QuickStop, DriveFault::Restart,
                    DriveFault::Silence, DriveFault::PowerLoss, DriveFault::NmtStopped};
        return {DriveFault::Fault, DriveFault::Restart, DriveFault::Silence, DriveFault::PowerLoss};
    }

    // A program of two to four moves near home: lines (offsets in mm),
    // joint moves (degrees or mm off the home joints) and point sequences
    // (two or three points near home, down to each from DeltaZ above it,
    // at half to all of the linear acceleration), at random speeds.
    std::string RandomProgram(std::mt19937& random)
    {
        std::uniform_real_distribution<double> offset(-40.0, 40.0);
        std::uniform_real_distribution<double> speed(40.0, 200.0);
        std::uniform_real_distribution<double> percent(20.0, 100.0);
        std::uniform_real_distribution<double> turn(-10.0, 10.0);
        // The two-rail delta moves along x only: a point sequence refuses it.
        const bool sequences = Published().cartesianAxisAvailable[0] && Published().cartesianAxisAvailable[1];
        std::string text;
        const int moves = std::uniform_int_distribution<int>(2, 4)(random);
        for (int nr = 1; nr <= moves; ++nr) {
            if (sequences && std::bernoulli_distribution(0.2)(random)) {
                const DataTypes::Vector3 home = HomeTcp();
                std::string csv;
                const int points = std::uniform_int_distribution<int>(2, 3)(random);
                for (int k = 0; k < points; ++k) {
                    const std::array<double, 3> o = InPlane({offset(random), offset(random), 0.0});
                    csv += std::to_string(home.x + o[0]) + ";" + std::to_string(home.y + o[1]) + ";" +
                        std::to_string(home.z + o[2]) + "\n";
                }
                const std::string file = "stormseq" + std::to_string(nr) + ".csv";
                m_Root.WriteFile("Data/Programs/" + file, csv);
                const double vel = std::min(speed(random) * 2.0, Limits().cartVel);
                const double acc = std::uniform_real_distribution<double>(50.0, 100.0)(random);
                const double deltaZ = std::uniform_real_distribution<double>(0.0, 20.0)(random);
                char element[256];
                std::snprintf(element, sizeof element,
                              "<PointSequence Nr=\"%d\" File=\"%s\" VelMMS=\"%.0f\" acc=\"%.0f\" OffsetX=\"0\" "
                              "OffsetY=\"0\" OffsetZ=\"0\" Frame=\"base\" DeltaZ=\"%.0f\"/>\n",
                              nr, file.c_str(), vel, acc, deltaZ);
                text += element;
            } else if (std::bernoulli_distribution(0.7)(random)) {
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

    // The first "Set-point monitor:" line the controller logged since the
    // last call, or "".
    static std::string MonitorLine()
    {
        for (const RelayedEntry& entry : DrainRelay())
            if (entry.text.rfind("Set-point monitor:", 0) == 0)
                return entry.text;
        return "";
    }

    // One seed on one family and bus, cycles long: "" when everything held,
    // else what failed (the first violations, the monitor's line) and the
    // seed's steps. Without referencing, the seed runs as it did before the
    // storm asked for any (its referencing draws come from a stream of
    // their own).
    std::string RunSeed(unsigned seed, const KinematicFamily& family, DriveBus bus, int cycles, bool referencing = true,
                        bool sequences = true)
    {
        ForgetReferencing();
        BuildOn(bus, family);
        if (HasFatalFailure())
            return "the robot was not built";
        // The operation-mode inputs wired, automatic to begin with; a
        // blocking operation's waits pass on the one clock.
        RobotMasterTestAccess::SetOperationModes(*robot, true);
        RobotMasterTestAccess::SetDInOperationModeAuto(*robot, ModeAutoInput);
        RobotMasterTestAccess::SetDInEnableManualMotion(*robot, ModeManualInput);
        onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
        MonitorLine();
        std::mt19937 random(seed);
        std::mt19937 refRandom(seed ^ 0x5EEDu);
        std::mt19937 seqRandom(seed ^ 0xF0110u);
        const auto refChance = [&](double p) { return referencing && std::bernoulli_distribution(p)(refRandom); };
        std::ostringstream steps;
        const auto add = [&](int cycle, const std::string& what) { steps << "  " << cycle << ": " << what << "\n"; };
        const std::vector<DriveFault> faults = Faults(bus);
        const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
        const auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        const auto failure = [&](const std::string& what) {
            const std::string line = MonitorLine();
            return what + (line.empty() ? "" : "\nmonitor: " + line) + "\nsteps:\n" + steps.str();
        };

        std::array<float, 9> jog{};
        int jogUntil = -1;
        int enableAt = -1;
        int faultDrive = -1;
        DriveFault fault = DriveFault::Fault;
        int faultEndAt = -1;
        int resetAt = -1;
        // Reset and enable pressed every so many cycles while the fault
        // lasts and the arm brakes (0: not), and after resetAt until the
        // drives are on.
        int pressEvery = 0;
        int programs = 0;
        int mode = 0; // 0 automatic, 1 manual (velocity limited), 2 no motion
        int modeBackAt = -1;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            SettleReferencingProgram();
            const bool running = robot->GetIPO().IsReplayRunning();
            // Now and then a long fault sequence on one drive, from rest.
            if (sequences && !SequenceRuns() && faultDrive < 0 && enableAt < 0 && Ready() && !running &&
                jogUntil < cycle && std::bernoulli_distribution(0.003)(seqRandom))
                StartSequence(cycle, seqRandom);
            const bool inSequence = SequenceRuns();
            const bool quiet = !inSequence && faultDrive < 0 && enableAt < 0 && Ready();
            const bool drivesRun = referencing && AnyRuns();
            bool faulted = false;
            // A referencing asked: at rest now and then, rarely while the
            // arm moves or the drives roll (refused then).
            const bool atRest = quiet && !running && jogUntil < cycle && robot->IsStanding() && !Rolling();
            if (refChance(atRest ? 0.008 : askWhileMoving && !inSequence ? 0.002 : 0.0)) {
                add(cycle, AskReferencing(refRandom));
                Asked(cycle);
            }
            if (quiet && !running && jogUntil < cycle && chance(0.02)) {
                const std::string name = "storm" + std::to_string(programs++) + ".xml";
                Load(robot->GetIPO(), name, RandomProgram(random));
                if (HasFatalFailure())
                    return failure("a program did not load");
                robot->StartProgram();
                add(cycle, "program " + name);
            } else if (!inSequence && !running && jogUntil < cycle && chance(0.02)) {
                const MotionType motion = chance(0.5) ? MotionType::Joint : MotionType::CartBase;
                robot->SetMotionMode(motion);
                jog.fill(0.0f);
                for (std::size_t k = 0; k < 3; ++k)
                    jog[k] = static_cast<float>(between(-100, 100));
                jogUntil = cycle + between(20, 150);
                add(cycle,
                    std::string(motion == MotionType::Joint ? "joint" : "Cartesian") + " jog " +
                        std::to_string(jog[0]) + " " + std::to_string(jog[1]) + " " + std::to_string(jog[2]));
            } else if (running && chance(0.005)) {
                robot->StopProgram(Zorvan::Programs::IPO::USER);
                add(cycle, "program stopped");
            }
            // The key turned while whatever runs runs: manual at 2 to 30 %
            // of the TCP's speed limit, or no motion; back to automatic a
            // while later.
            if (mode == 0 && chance(0.004)) {
                mode = chance(0.6) ? 1 : 2;
                if (mode == 1)
                    RobotMasterTestAccess::SetManualModeMaxVelocity(*robot,
                                                                    static_cast<float>(Limits().cartVel *
                                                                                       between(2, 30) / 100.0));
                modeBackAt = cycle + between(25, 250);
                add(cycle, mode == 1 ? "manual mode" : "no motion");
            } else if (mode != 0 && cycle == modeBackAt) {
                mode = 0;
                add(cycle, "automatic mode");
            }
            if (quiet && chance(0.004)) {
                MotorsOff();
                enableAt = cycle + between(5, 40);
                add(cycle, "motors off");
            }
            // While a drive references, a fault of any kind on it or on
            // another, or the motors switched off, comes more often.
            if (!inSequence && faultDrive < 0 && enableAt < 0 && drivesRun && refChance(0.006)) {
                MotorsOff();
                enableAt = cycle + between(5, 40);
                add(cycle, "motors off (a drive references)");
            }
            const bool refFault = !inSequence && faultDrive < 0 && enableAt < 0 && drivesRun && refChance(0.025);
            if (refFault || (!inSequence && faultDrive < 0 && enableAt < 0 && chance(0.006))) {
                const auto pick = [&](int high) {
                    return refFault ? std::uniform_int_distribution<int>(0, high)(refRandom) : between(0, high);
                };
                faultDrive = pick(static_cast<int>(joints) - 1);
                fault = faults[static_cast<std::size_t>(pick(static_cast<int>(faults.size()) - 1))];
                faulted = Inject(fault, static_cast<unsigned>(faultDrive));
                faultEndAt = cycle + between(5, 120);
                resetAt = faultEndAt + between(5, 100);
                // Now and then the operator presses reset and enable again
                // and again while it lasts, too.
                pressEvery = chance(0.4) ? between(2, 6) : 0;
                add(cycle,
                    std::string(FaultName(fault)) + " on A" + std::to_string(faultDrive + 1) +
                        (faulted ? "" : " (not enabled: none)"));
            }
            // A glitch of a drive that answers (one that does not would
            // report it whenever it answers again).
            if (!inSequence && chance(0.003)) {
                const int drive = between(0, static_cast<int>(joints) - 1);
                const double units = between(20, 30) / 10.0 * (chance(0.5) ? 1.0 : -1.0);
                if (drive != faultDrive) {
                    Glitch(static_cast<unsigned>(drive), units);
                    add(cycle, "encoder glitch of " + std::to_string(units) + " on A" + std::to_string(drive + 1));
                }
            }
            if (faultDrive >= 0 && pressEvery > 0 && cycle < faultEndAt && cycle % pressEvery == 0) {
                robot->ResetEnableMotors();
                ResetPressed(cycle);
                add(cycle, "reset and enable (the fault lasts)");
            }
            if (faultDrive >= 0 && cycle == faultEndAt) {
                EndFault(fault, static_cast<unsigned>(faultDrive), between(-50, 50) / 10.0);
                add(cycle, "fault ends");
            }
            // Pressed until the drives are on: a press is refused while
            // they still roll or the arm brakes.
            if (faultDrive >= 0 && cycle >= resetAt && cycle > faultEndAt) {
                if (Ready() && robot->GetHardwareProtocol()->IsMotorsEnabled()) {
                    faultDrive = -1;
                } else if (cycle == resetAt || (cycle - resetAt) % 5 == 0) {
                    robot->ResetEnableMotors();
                    ResetPressed(cycle);
                    add(cycle, "reset and enable");
                }
            }
            if (enableAt >= 0 && cycle >= enableAt) {
                if (Ready() && robot->GetHardwareProtocol()->IsMotorsEnabled()) {
                    enableAt = -1;
                } else if ((cycle - enableAt) % 5 == 0 && HomingLeftOver()) {
                    // A drive stays in its homing mode after its run until
                    // the error reset sets its mode up again: the state
                    // reads "Homing" and the operator resets.
                    robot->ResetEnableMotors();
                    ResetPressed(cycle);
                    add(cycle, "reset and enable (homing mode left over)");
                } else if ((cycle - enableAt) % 5 == 0) {
                    robot->EnableMotors(true);
                    add(cycle, "motors on");
                }
            }
            robot->SetSimulatedDIn(ModeAutoInput, mode == 0);
            robot->SetSimulatedDIn(ModeManualInput, mode == 1);
            std::array<float, 9> sequenceJog{};
            SequenceStep(cycle, sequenceJog, seqRandom, [&](const std::string& what) { add(cycle, what); });
            robot->SetJogValues(SequenceRuns() ? sequenceJog : jogUntil >= cycle ? jog : std::array<float, 9>{});
            Step();
            if (MonitorActions() > 0 || !Judged().empty())
                return failure("at cycle " + std::to_string(cycle) + ": " + testing::PrintToString(Judged()));
            if (const std::vector<std::string> apart = Disagreements(); !apart.empty())
                return failure("at cycle " + std::to_string(cycle) + ": " + testing::PrintToString(apart));
            if (referencing)
                if (const std::string found = JudgeReferencing(cycle, faulted); !found.empty())
                    return failure("at cycle " + std::to_string(cycle) + ": " + found);
            if (cycle % 256 == 0)
                MonitorLine(); // the relay keeps only so many lines
        }
        // Whatever is still going on ends; the drives come to rest and are
        // switched on again.
        if (faultDrive >= 0 && cycles <= faultEndAt)
            EndFault(fault, static_cast<unsigned>(faultDrive));
        EndSequence();
        robot->StopProgram(Zorvan::Programs::IPO::USER);
        robot->SetJogValues({});
        // The operation mode's inputs are read anew each cycle: held in
        // automatic from now on (a program the referencing sequence starts
        // last runs to its end).
        everyCycle = [this] {
            robot->SetSimulatedDIn(ModeAutoInput, true);
            robot->SetSimulatedDIn(ModeManualInput, false);
        };
        for (int c = 0; c < 1000 && !(Ready() && robot->GetHardwareProtocol()->IsMotorsEnabled()); ++c) {
            if (c % 5 == 0)
                robot->ResetEnableMotors();
            SettleReferencingProgram();
            Step();
            if (referencing)
                if (const std::string found = JudgeReferencing(cycles + c, false); !found.empty())
                    return failure("coming to rest: " + found);
            if (const std::vector<std::string> apart = Disagreements(); !apart.empty())
                return failure("coming to rest: " + testing::PrintToString(apart));
        }
        if (!RunToRest())
            return failure("the arm did not come to rest");
        if (MonitorActions() > 0 || !Judged().empty())
            return failure("coming to rest: " + testing::PrintToString(Judged()));
        return "";
    }
};

// The seeds of the suite, one per family and bus: the first for CANopen,
// the second for QTX; each asks for referencing (900 cycles a run keep the
// suite's cost near what it was before the storm referenced). Numeric6's
// 305 over QTX jogged between two joints of a reference-all.
struct SuiteSeeds {
    const char* family;
    unsigned canopen;
    unsigned qtx;
};

const SuiteSeeds& SeedsOf(const std::string& family)
{
    static const std::vector<SuiteSeeds> seeds = {
        {"Arm6", 303, 301},     {"ScaraTool", 301, 302}, {"DeltaRot", 302, 303},   {"Arm5", 303, 304},
        {"Arm4", 304, 300},     {"Gantry3", 305, 301},   {"ScaraPlain", 300, 302}, {"Plane3", 301, 303},
        {"DeltaLin", 302, 304}, {"Delta2Lin", 304, 300}, {"Numeric6", 305, 305},
    };
    for (const SuiteSeeds& s : seeds)
        if (family == s.family)
            return s;
    throw std::invalid_argument("no drive storm seeds for " + family);
}

class DriveStormTest : public DriveStorm, public testing::WithParamInterface<KinematicFamily> {};

TEST_P(DriveStormTest, FaultsAtRandomAreStoppedWithinTheLimits)
{
    const SuiteSeeds& seeds = SeedsOf(GetParam().name);
    const std::string canopen = RunSeed(seeds.canopen, GetParam(), DriveBus::CanOpen, 900);
    EXPECT_EQ(canopen, "") << "seed " << seeds.canopen << " over CANopen";
    Renew();
    const std::string qtx = RunSeed(seeds.qtx, GetParam(), DriveBus::Qtx, 900);
    EXPECT_EQ(qtx, "") << "seed " << seeds.qtx << " over QTX";
}

// Seed 1003 of the search: its first program starts with a point
// sequence. Its profile kept the TCP's acceleration only: the SCARAs' A3
// went to 1.07 and 1.29 times its acceleration in the first cycles, the
// linear delta's A1 to 1.14 times, over both buses (the monitor acted).
TEST_P(DriveStormTest, APointSequenceKeepsEveryJointsAcceleration)
{
    for (const DriveBus bus : {DriveBus::CanOpen, DriveBus::Qtx}) {
        EXPECT_EQ(RunSeed(1003, GetParam(), bus, 300, false, false), "")
            << (bus == DriveBus::CanOpen ? "CANopen" : "QTX");
        Renew();
    }
}

// Seeds of the search where the master and a module parted ways over QTX:
// 1011, a module silent and reset and enable pressed while it was unheard
// (the three-axis gantry's A1 was sent a step at 2.3 times its
// acceleration limit); 1008, the operation mode changed during a
// reference-all, whose reset left the modules off while the master sent
// them set-points away from where they stood (the four-axis arm and the
// SCARA with a tool).
TEST_P(DriveStormTest, TheMasterAndEveryModuleAgreeAfterAFaultSequence)
{
    struct Case {
        unsigned seed;
        int cycles;
    };
    for (const Case c : {Case{1011, 400}, Case{1008, 830}}) {
        EXPECT_EQ(RunSeed(c.seed, GetParam(), DriveBus::Qtx, c.cycles), "") << "seed " << c.seed;
        Renew();
    }
}

INSTANTIATE_TEST_SUITE_P(Families, DriveStormTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

// Cases the storm found, over both buses on the six-axis arm; each
// blocking operation's waits pass on the one clock.
class DriveStormCaseTest : public DriveStorm, public testing::WithParamInterface<DriveBus> {
protected:
    void Build()
    {
        BuildOn(GetParam());
        onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
        robot->SetMotionMode(MotionType::Joint);
    }
    void Jog(int cycles)
    {
        for (int c = 0; c < cycles; ++c) {
            robot->SetJogValues({100});
            Step();
        }
    }
};

// Seeds 101 and 105 (QTX): reset and enable pressed while the arm jogged at
// speed, every drive enabled. The enable's busy section held up the
// cycle's exchange for 21 ms: the drives stood, then went on at speed.
TEST_P(DriveStormCaseTest, AnEnableWhileTheArmJogsHoldsUpNoCycle)
{
    Build();
    Jog(60);
    robot->ResetEnableMotors();
    Jog(20);
    robot->SetJogValues({});
    EXPECT_TRUE(RunToRest());
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

// Seeds 107 (CANopen, Plane3) and 210 (QTX, Numeric6): a drive fell silent
// while the arm moved and followed the controlled stop, still hearing; a
// reset while it was silent took its joint from its last answer, long
// stale, and sent it there (a step of half a degree to a drive that
// followed; over QTX, to a module the reset had switched off).
TEST_P(DriveStormCaseTest, AResetWhileADriveIsSilentSendsItNoStalePosition)
{
    Build();
    Jog(40);
    Inject(DriveFault::Silence, 0);
    Jog(60);
    robot->ResetEnableMotors();
    Jog(20);
    EndFault(DriveFault::Silence, 0);
    Jog(20);
    robot->SetJogValues({});
    robot->ResetEnableMotors();
    EXPECT_TRUE(RunToRest());
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

// Seeds 107, 200, 201, 204 and 207: reset and enable pressed while the
// others still braked after a drive's fault or restart. The busy sections
// of the reset and the enable held up the exchange for 20 to 60 ms: the
// drives that braked stopped in one cycle. The press is refused until the
// arm stands; pressed again then, it resets and enables.
TEST_P(DriveStormCaseTest, AResetWhileTheOthersBrakeWaitsForTheArmAtRest)
{
    for (const DriveFault fault : {DriveFault::Fault, DriveFault::Restart}) {
        SCOPED_TRACE(FaultName(fault));
        Build();
        Jog(60);
        Inject(fault, 1);
        Jog(4);
        robot->ResetEnableMotors();
        Jog(200);
        EndFault(fault, 1);
        Jog(5);
        robot->ResetEnableMotors();
        robot->SetJogValues({});
        EXPECT_TRUE(RunToRest());
        EXPECT_TRUE(Ready()) << Published().hardwareStateString;
        EXPECT_THAT(Judged(), testing::IsEmpty());
        Renew();
    }
}

// Motors switched off while the arm jogs at speed, on again ten cycles
// later while the drives still roll by themselves: the enable took the
// commanded joints from where the drives stood a cycle before, and that
// as the monitor's basis at rest (over CANopen every drive stopped in one
// cycle, over QTX they reversed). It is refused until the drives stand by
// their reports; pressed again then, it enables.
TEST_P(DriveStormCaseTest, MotorsOnWhileTheDrivesRollWaitForThemToStand)
{
    Build();
    Jog(80);
    MotorsOff();
    robot->SetJogValues({});
    Step(10);
    DrainRelay();
    robot->EnableMotors(true);
    EXPECT_THAT(DrainRelayTexts(Zorvan::Logging::LogLevel::WARN),
                testing::Contains("RobotMaster: enable refused, the arm still brakes"));
    Step(3);
    EXPECT_FALSE(Ready()) << "enabled while the drives roll";
    int presses = 1;
    for (int c = 0; c < 2000 && !Ready(); ++c) {
        if (c % 5 == 0) {
            robot->EnableMotors(true);
            ++presses;
        }
        Step();
    }
    EXPECT_TRUE(Ready()) << Published().hardwareStateString;
    EXPECT_GT(presses, 2);
    Jog(20);
    robot->SetJogValues({});
    EXPECT_TRUE(RunToRest());
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

// Reset and enable pressed every three cycles from a drive's fault while
// the others brake, through the controlled stop down to standstill, the
// faulted drive rolling on by itself: the set-point stood before the
// drives did, and the reset set the targets to their stale reports.
TEST_P(DriveStormCaseTest, ResetPressedThroughAControlledStopWaitsForTheDrives)
{
    Build();
    Jog(80);
    Inject(DriveFault::Fault, 0);
    for (int c = 0; c < 400; ++c) {
        if (c % 3 == 0)
            robot->ResetEnableMotors();
        Jog(1);
    }
    robot->SetJogValues({});
    EXPECT_TRUE(RunToRest());
    EXPECT_TRUE(Ready()) << Published().hardwareStateString;
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

// Seeds 200 and 201 (QTX) with the reset judged on the set-point alone:
// reset and enable pressed in the cycle after a one-cycle encoder glitch of
// 2 to 3 deg took the glitch as where the drive stood, and the drive was
// sent there (the four-axis arm's set-point 2 deg away after a glitch). The
// glitch is a step of the reports: the press waits for steady ones.
TEST_P(DriveStormCaseTest, AResetJustAfterAnEncoderGlitchWaitsForSteadyReports)
{
    const auto arm4 = std::find_if(KinematicFamilies().begin(), KinematicFamilies().end(),
                                   [](const KinematicFamily& f) { return std::string(f.name) == "Arm4"; });
    ASSERT_NE(arm4, KinematicFamilies().end());
    BuildOn(GetParam(), *arm4);
    onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
    Inject(DriveFault::Fault, 1);
    Step(5);
    EndFault(DriveFault::Fault, 1);
    ASSERT_TRUE(RunToRest());
    Glitch(3, 2.0);
    // Until the glitch is the last report (a transmit PDO is read in the
    // cycle after its SYNC).
    Step(GetParam() == DriveBus::CanOpen ? 2 : 1);
    for (int c = 0; c < 200 && !Ready(); ++c) {
        if (c % 2 == 0)
            robot->ResetEnableMotors();
        Step();
    }
    EXPECT_TRUE(Ready()) << Published().hardwareStateString;
    EXPECT_TRUE(RunToRest());
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

// The four-axis arm: A4 falls silent (it still hears) while the arm jogs
// in Cartesian mode, is reset while silent (pressed until the others
// stand), answers again, and a reset and enable take; then, jogging again,
// its encoder reports 2 deg more for one cycle. The master's commanded A4
// takes nothing of the glitch: the module gets no 2-deg target and back.
TEST_P(DriveStormCaseTest, AGlitchAfterAResetWhileSilentGoesOutToNoDrive)
{
    BuildOn(GetParam(), FamilyNamed("Arm4"));
    onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
    robot->SetMotionMode(MotionType::CartBase);
    const std::array<float, 9> jog{60, -40, 30};
    const auto cartesian = [&](int cycles) {
        for (int c = 0; c < cycles; ++c) {
            robot->SetJogValues(jog);
            Step();
        }
    };
    cartesian(40);
    Inject(DriveFault::Silence, 3);
    cartesian(5);
    robot->SetJogValues({});
    for (int c = 0; c < 200; c += 5) {
        robot->ResetEnableMotors();
        Step(5);
    }
    EndFault(DriveFault::Silence, 3);
    ASSERT_TRUE(RunToRest());
    for (int c = 0; c < 400 && !(Ready() && protocol->IsMotorsEnabled()); ++c) {
        if (c % 5 == 0)
            robot->ResetEnableMotors();
        Step();
    }
    ASSERT_TRUE(Ready()) << Published().hardwareStateString;
    cartesian(20);
    Glitch(3, 2.0);
    cartesian(20);
    robot->SetJogValues({});
    EXPECT_TRUE(RunToRest());
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

// Seed 305 (QTX, Numeric6): the operator jogged during the delay between
// two joints of a delay-driven reference-all. The sequence started the next
// joint anyway, its busy section holding up the cycle for 40 ms: A1-A3
// stopped in one cycle from about 24 deg/s. The next joint waits for the arm
// at rest and starts once the jog is let go; the sequence still ends.
TEST_P(DriveStormCaseTest, ReferenceAllWaitsThroughAJogBetweenItsJoints)
{
    Build();
    std::mt19937 random(305);
    for (unsigned j = 0; j < joints; ++j)
        PlanRun(j, random);
    Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
    state.m_PLCRefUseEvents = false;
    state.m_PLCJointToRef = {0, 1, 2, -1, -1, -1, -1, -1, -1};
    state.m_PLCRefDelay = {0, 2, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(robot->ReferenceAllJoints(false));
    // Once A1's run has ended, a jog of A2 and A3 is held from before the
    // second step's delay (2 s) runs out until after it.
    for (int c = 0; c < 2000 && !ProtocolReferenced(0); ++c)
        Step();
    ASSERT_TRUE(ProtocolReferenced(0));
    for (int c = 0; c < 600; ++c) {
        robot->SetJogValues({0, 30, -30});
        Step();
    }
    robot->SetJogValues({});
    for (int c = 0; c < 6000 && (robot->IsReferenceAllRequested() || protocol->IsReferencing() || AnyRuns()); ++c)
        Step();
    EXPECT_FALSE(robot->IsReferenceAllRequested());
    EXPECT_TRUE(RunToRest());
    for (unsigned j = 0; j < 3; ++j)
        EXPECT_TRUE(ProtocolReferenced(j)) << "A" << j + 1;
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

// Referencing with the program on a referenced arm, its program stopped by
// the operator while it moves: the machine failed and switched the motors
// off from the cycle at once, holding it up while the arm still braked
// (seed 303 over CANopen: 321 ms, after a drive's NMT stop). The arm comes
// to rest along the program's path first; the motors go off once it
// stands. No program start is taken while the machine is under way.
TEST_P(DriveStormCaseTest, AReferencingProgramThatFailsBrakesBeforeTheMotorsGoOff)
{
    Build();
    std::mt19937 random(303);
    ASSERT_TRUE(ReferenceAllInOrder(random));
    for (int c = 0; c < 20000 && (robot->IsReferenceAllRequested() || protocol->IsReferencing() || AnyRuns()); ++c)
        Step();
    ASSERT_TRUE(protocol->IsReferenced());
    ASSERT_TRUE(RunToRest());
    // Over CANopen the drives stay in their homing mode until a reset.
    for (int c = 0; c < 500 && !Ready(); ++c) {
        if (c % 5 == 0)
            robot->ResetEnableMotors();
        Step();
    }
    ASSERT_TRUE(Ready()) << Published().hardwareStateString;

    const Zorvan::ReferencingWithProgram& machine = robot->GetReferencingWithProgram();
    robot->SetReferencingProgram(ReferencingProgram(), false);
    robot->ReferenceAllWithProgram();
    ASSERT_TRUE(machine.IsRunning());
    const auto programMoves = [&] {
        return machine.GetState() == Zorvan::ReferencingWithProgram::State::RunProgram &&
            !machine.IsProgramStarting() && robot->GetIPO().IsReplayRunning();
    };
    for (int c = 0; c < 2000 && !programMoves(); ++c) {
        SettleReferencingProgram();
        Step();
    }
    ASSERT_TRUE(programMoves());
    Step(60);
    robot->StopProgram(Zorvan::Programs::IPO::USER);
    bool startTried = false;
    bool offWhileMoving = false;
    for (int c = 0; c < 2000 && machine.IsRunning(); ++c) {
        const bool enabled = protocol->IsMotorsEnabled();
        Step();
        // Switched off in this cycle: the drives stood by its reports.
        if (enabled && !protocol->IsMotorsEnabled() && !RobotMasterTestAccess::DrivesStand(*robot))
            offWhileMoving = true;
        if (!startTried && machine.IsRunning()) {
            std::string refusal;
            EXPECT_FALSE(robot->StartProgram(&refusal)) << "a program started while the machine is under way";
            startTried = true;
        }
    }
    EXPECT_FALSE(machine.IsRunning());
    EXPECT_FALSE(offWhileMoving) << "the motors went off while the arm moved";
    EXPECT_TRUE(startTried);
    EXPECT_TRUE(RunToRest());
    EXPECT_FALSE(protocol->IsMotorsEnabled());
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Buses, DriveStormCaseTest, testing::Values(DriveBus::CanOpen, DriveBus::Qtx),
                         [](const testing::TestParamInfo<DriveBus>& info) { return std::string(BusName(info.param)); });

// The search of scripts/storm.sh --drives: seeds from
// ZORVAN_DRIVE_STORM_FIRST (default 1000) on, as many as
// ZORVAN_DRIVE_STORM_SEEDS or for ZORVAN_DRIVE_STORM_MINUTES, each on every
// family (or ZORVAN_DRIVE_STORM_FAMILY) over both buses (or
// ZORVAN_DRIVE_STORM_BUS, CANopen or QTX), ZORVAN_DRIVE_STORM_CYCLES
// cycles each (default 2000), with referencing unless
// ZORVAN_DRIVE_STORM_REFERENCING is 0 (the seeds as they ran before the
// storm asked for any). Stops at the first failing run and prints it
// with its steps; with ZORVAN_DRIVE_STORM_SURVEY every failing run is one
// line and the search goes on.
class DriveStormSearch : public DriveStorm {};

TEST_F(DriveStormSearch, DISABLED_Seeds)
{
    const auto env = [](const char* name, const char* otherwise) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr && *value != '\0' ? value : otherwise);
    };
    const unsigned first = static_cast<unsigned>(std::stoul(env("ZORVAN_DRIVE_STORM_FIRST", "1000")));
    const long seeds = std::stol(env("ZORVAN_DRIVE_STORM_SEEDS", "0"));
    const double minutes = std::stod(env("ZORVAN_DRIVE_STORM_MINUTES", "0"));
    const int cycles = std::stoi(env("ZORVAN_DRIVE_STORM_CYCLES", "2000"));
    const std::string only = env("ZORVAN_DRIVE_STORM_FAMILY", "");
    const std::string onlyBus = env("ZORVAN_DRIVE_STORM_BUS", "");
    const bool survey = !env("ZORVAN_DRIVE_STORM_SURVEY", "").empty();
    const bool referencing = env("ZORVAN_DRIVE_STORM_REFERENCING", "1") != "0";
    const bool sequences = env("ZORVAN_DRIVE_STORM_SEQUENCES", "1") != "0";
    std::vector<KinematicFamily> families;
    for (const KinematicFamily& family : KinematicFamilies())
        if (only.empty() || only == family.name)
            families.push_back(family);
    ASSERT_FALSE(families.empty()) << "no family " << only;
    std::vector<DriveBus> buses;
    for (const DriveBus bus : {DriveBus::CanOpen, DriveBus::Qtx})
        if (onlyBus.empty() || onlyBus == BusName(bus))
            buses.push_back(bus);
    ASSERT_FALSE(buses.empty()) << "no bus " << onlyBus;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double, std::ratio<60>>(minutes);
    long tried = 0;
    long failed = 0;
    for (unsigned seed = first;; ++seed) {
        if (seeds > 0 ? seed - first >= static_cast<unsigned long>(seeds) : std::chrono::steady_clock::now() > deadline)
            break;
        for (const KinematicFamily& family : families)
            for (const DriveBus bus : buses) {
                ++tried;
                const std::string outcome = RunSeed(seed, family, bus, cycles, referencing, sequences);
                Renew();
                if (outcome.empty())
                    continue;
                ++failed;
                if (survey) {
                    std::cout << "DRIVE STORM SEED " << seed << " " << family.name << " " << BusName(bus) << " "
                              << outcome.substr(0, outcome.find('\n')) << std::endl;
                    continue;
                }
                std::cout << "DRIVE STORM FAILED: seed " << seed << " on " << family.name << " over " << BusName(bus)
                          << " " << outcome << "DRIVE STORM END\n";
                FAIL() << "seed " << seed << " on " << family.name << " over " << BusName(bus) << " fails";
            }
    }
    std::cout << "DRIVE STORM " << (failed == 0 ? "PASSED " : "SURVEYED ") << tried << " runs from seed " << first
              << ", " << failed << " failed" << std::endl;
    EXPECT_EQ(failed, 0);
}

} // namespace
} // namespace ZorvanTest
