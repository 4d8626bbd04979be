#pragma once
// Referencing in the drive storm (RobotDriveStormTest.cpp): every emulated
// drive runs its own referencing (QTX) or homing (CANopen) when asked, from
// where it stands towards a switch 1 to 4 units away on the wider side of
// its range, at 0.3 of its joint's velocity and acceleration; at the switch
// its count jumps by 2.5 units towards the middle of the range (its zero
// moves), then it brakes. The storm asks at random: one joint, reference-all
// (delay-driven or event-driven, as the project configures the sequence,
// or on a project that names no sequence), reference-all handing over to
// the referencing program, referencing with the program on a referenced
// arm; at rest, while the arm moves and while the drives roll.
//
// Judged besides what the drives received: a joint whose run was cut (by
// any fault, a switch-off, a reset) is not reported referenced until a run
// of its drive reaches its end; once no drive runs, a cut leaves neither
// "referencing" nor the "Homing" state behind, and a fault ends the
// reference-all sequence. A reference-all without a sequence starts no
// joint's run twice and, when nothing stopped it, ends with one run of
// every joint that reached its end.

#include "RobotDriveRig.h"
#include "config/StateSingleton.h"
#include "robot/ReferencingWithProgram.h"
#include "support/PLCSettingsGuard.h"

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace ZorvanTest {

class ReferencingStormRig : public RobotDriveTest {
protected:
    void SetUp() override
    {
        RobotDriveTest::SetUp();
        settings.emplace();
    }
    void TearDown() override
    {
        RobotDriveTest::TearDown();
        settings.reset();
    }

    // Reference-all asked with a sequence of every joint in order, without
    // delays, each drive's run planned from random.
    bool ReferenceAllInOrder(std::mt19937& random)
    {
        for (unsigned j = 0; j < joints; ++j)
            PlanRun(j, random);
        Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
        state.m_PLCRefUseEvents = false;
        state.m_PLCJointToRef.fill(-1);
        for (unsigned j = 0; j < joints; ++j)
            state.m_PLCJointToRef[j] = static_cast<int>(j);
        state.m_PLCRefDelay.fill(0);
        return robot->ReferenceAllJoints(false);
    }

    // A drive's runs as the emulator counts them.
    struct Runs {
        unsigned started = 0;
        unsigned cut = 0;
        bool running = false;
        unsigned Ended() const { return started - cut - (running ? 1 : 0); }
    };
    Runs RunsOf(unsigned j) const
    {
        if (busKind == DriveBus::CanOpen) {
            const CanOpenNodeEmulator::Node n = emulator->Get(Node(j));
            return {n.homingRuns, n.homingsCut,
                    n.homing || n.homingPhase != CanOpenNodeEmulator::Node::HomingPhase::None};
        }
        const QtxModuleEmulator::Module m = qtxEmulator->Get(Node(j));
        return {m.referencingRuns, m.referencingCuts, m.referencing};
    }
    bool AnyRuns() const
    {
        for (unsigned j = 0; j < joints; ++j)
            if (RunsOf(j).running)
                return true;
        return false;
    }
    bool ProtocolReferenced(unsigned j) const { return protocol->GetRobotAxis(j)->m_Referenced.load(); }

    // Drive j's next run, planned from where it stands.
    void PlanRun(unsigned j, std::mt19937& random)
    {
        const SetPointLimits limits = Limits();
        const double at = DrivePosition(j) / CountsPerUnit;
        const double middle = (limits.max[j] + limits.min[j]) / 2.0;
        const double direction = at <= middle ? 1.0 : -1.0;
        const double distance = std::uniform_real_distribution<double>(1.0, 4.0)(random);
        const auto ticks = [](double units) { return static_cast<std::int32_t>(std::lround(units * CountsPerUnit)); };
        const std::int32_t switchAt = DrivePosition(j) + ticks(direction * distance);
        // Towards the middle: the count drops on the upper side.
        const std::int32_t jump = ticks(at + direction * distance > middle ? -2.5 : 2.5);
        const double speed = 0.3 * limits.vel[j] * CountsPerUnit;
        const double acceleration = 0.3 * limits.acc[j] * CountsPerUnit;
        if (busKind == DriveBus::CanOpen) {
            const CanOpenNodeEmulator::Node::HomingRun run{speed, acceleration, switchAt, jump};
            emulator->Update(Node(j), [&](auto& n) { n.homingRun = run; });
        } else {
            const QtxModuleEmulator::Module::ReferencingRun run{switchAt, -jump, speed, acceleration};
            qtxEmulator->Update(Node(j), [&](auto& m) { m.referencingRun = run; });
        }
    }

    // A referencing asked at random (every drive's next run planned
    // first); what was asked, for the steps.
    std::string AskReferencing(std::mt19937& random)
    {
        for (unsigned j = 0; j < joints; ++j)
            PlanRun(j, random);
        unnamed.reset(); // a new request: what it does is its own
        const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
        const double kind = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        if (kind < 0.45) {
            const auto j = std::uniform_int_distribution<unsigned>(0, joints - 1)(random);
            const bool started = robot->ReferenceJoint(Zorvan::Kinematic::AxisType::Robot, j);
            return "reference A" + std::to_string(j + 1) + (started ? "" : " (refused)");
        }
        Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
        if (kind < 0.85) {
            // The joints in a random order; delay-driven steps of 0 or 1 s,
            // or events where a joint now and then waits for the one
            // before it.
            std::array<int, 9> order{};
            for (unsigned k = 0; k < order.size(); ++k)
                order[k] = k < joints ? static_cast<int>(k) : -1;
            std::shuffle(order.begin(), order.begin() + joints, random);
            const bool events = chance(0.5);
            state.m_PLCRefUseEvents = events;
            state.m_PLCJointToRef = order;
            for (unsigned k = 0; k < order.size(); ++k) {
                state.m_PLCRefDelay[k] = k > 0 && chance(0.15) ? 1 : 0;
                state.m_PLCRefJointCondition[k] = k > 0 && k < joints && chance(0.4) ? static_cast<int>(k) - 1 : -1;
            }
            // Delay-driven, it hands over to the referencing program now and
            // then.
            const bool program = !events && chance(0.3);
            // Half the time the project names no sequence: every joint in
            // turn (as the events let them, event-driven).
            const bool noSequence = !program && chance(0.5);
            if (noSequence) // as the state object holds it for such a project
                state.m_PLCJointToRef = Zorvan::StateSingleton().m_PLCJointToRef;
            robot->SetReferencingProgram(program ? ReferencingProgram() : "", program);
            robot->ReferenceAllJoints(program);
            if (noSequence && robot->IsReferenceAllRequested())
                WatchUnnamed();
            return std::string("reference all, ") + (events ? "event-driven" : "delay-driven") +
                (noSequence ? ", no sequence" : "") + (program ? ", then the referencing program" : "") +
                (robot->IsReferenceAllRequested() ? "" : " (refused)");
        }
        robot->SetReferencingProgram(ReferencingProgram(), false);
        robot->ReferenceAllWithProgram();
        return std::string("referencing with the program") +
            (robot->GetReferencingWithProgram().IsRunning() ? "" : " (refused)");
    }

    // The referencing program: a short line near home, written once.
    std::string ReferencingProgram()
    {
        if (!programWritten) {
            WriteProgram("stormref.xml", Linear(10, 0, -10, 100, 20, 1));
            programWritten = true;
        }
        return "stormref.xml";
    }

    // Before a cycle: the referencing program's load and start run on a
    // thread of their own; the storm waits for them, so that the cycle the
    // program starts in is the same on every run.
    void SettleReferencingProgram()
    {
        const Zorvan::ReferencingWithProgram& machine = robot->GetReferencingWithProgram();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (machine.IsProgramStarting() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        WaitPathIdle(robot->GetIPO());
    }

    // After a cycle: the referencing judged; "" when it holds. faulted: a
    // fault was injected in this cycle.
    std::string JudgeReferencing(int cycle, bool faulted)
    {
        std::string found;
        bool anyRuns = false;
        for (unsigned j = 0; j < joints; ++j) {
            const Runs now = RunsOf(j);
            anyRuns = anyRuns || now.running;
            Watch& w = watched[j];
            if (now.cut != w.runs.cut) {
                w.cutAt = cycle;
                lastCut = cycle;
            }
            if (now.started != w.runs.started || now.Ended() != w.runs.Ended())
                w.cutAt = -1; // a new run, or one that reached its end
            w.runs = now;
            // The reply that tells of the cut comes with the next cycle.
            if (w.cutAt >= 0 && cycle - w.cutAt > 2 && ProtocolReferenced(j) && found.empty())
                found = "A" + std::to_string(j + 1) + " reported referenced after its run was cut at cycle " +
                    std::to_string(w.cutAt);
        }
        if (found.empty())
            found = JudgeUnnamed(faulted);
        if (faulted && robot->IsReferenceAllRequested())
            faultInSequence = cycle;
        if (faultInSequence >= 0 && cycle - faultInSequence > 10) {
            if (robot->IsReferenceAllRequested() && found.empty())
                found = "reference-all goes on after the fault at cycle " + std::to_string(faultInSequence);
            faultInSequence = -1;
        }
        if (anyRuns || robot->IsReferenceAllRequested() || robot->GetReferencingWithProgram().IsRunning())
            lastBusy = cycle;
        // Long after a cut, with nothing asked since and no drive running:
        // nothing is left referencing, and once a reset came after it, no
        // drive is left in its homing mode (it stays there until the reset
        // sets its mode up again).
        if (lastCut >= 0 && lastAsked < lastCut && cycle - lastCut > 50 && cycle - lastBusy > 50) {
            const bool referencing = protocol->IsReferencing();
            const bool reset = lastReset > lastCut && cycle - lastReset > 50;
            const bool homing = reset && Published().hardwareStateString == "Homing";
            if ((referencing || homing) && found.empty())
                found = std::string("after the cut at cycle ") + std::to_string(lastCut) + " still " +
                    (referencing ? "referencing" : "") + (homing ? " in state Homing after a reset" : "");
            if (referencing || reset)
                lastCut = -1;
        }
        return found;
    }
    void Asked(int cycle) { lastAsked = cycle; }
    void ResetPressed(int cycle) { lastReset = cycle; }
    // A drive left in its homing mode, no run under way.
    bool HomingLeftOver() const { return Published().hardwareStateString == "Homing" && !protocol->IsReferencing(); }

    // A reference-all without a sequence, watched from when it was taken
    // (its reset had every joint forget its reference): the runs of each
    // drive then, and whether a fault, a cut run or a change of the
    // operation mode stopped it since.
    struct Unnamed {
        std::array<Runs, 6> from{};
        int mode = 0;
        bool stopped = false;
    };
    void WatchUnnamed()
    {
        unnamed.emplace();
        for (unsigned j = 0; j < joints; ++j)
            unnamed->from[j] = RunsOf(j);
        unnamed->mode = robot->GetCycleOperationMode();
    }
    // No joint starts two runs; ended with the robot referenced (a reset
    // or a switch-off ends it with joints that have none), every joint by
    // one run that reached its end.
    std::string JudgeUnnamed(bool faulted)
    {
        if (!unnamed)
            return "";
        Unnamed& u = *unnamed;
        u.stopped = u.stopped || faulted || robot->GetCycleOperationMode() != u.mode;
        for (unsigned j = 0; j < joints; ++j) {
            const Runs now = RunsOf(j);
            u.stopped = u.stopped || now.cut != u.from[j].cut;
            if (now.started > u.from[j].started + 1)
                return "A" + std::to_string(j + 1) + " started " + std::to_string(now.started - u.from[j].started) +
                    " runs in one reference-all without a sequence";
        }
        if (robot->IsReferenceAllRequested() || AnyRuns())
            return "";
        std::string found;
        for (unsigned j = 0; j < joints && !u.stopped && protocol->IsReferenced() && found.empty(); ++j)
            if (RunsOf(j).Ended() != u.from[j].Ended() + 1)
                found = "A" + std::to_string(j + 1) + " referenced by " +
                    std::to_string(RunsOf(j).Ended() - u.from[j].Ended()) +
                    " runs in a reference-all without a sequence";
        unnamed.reset();
        return found;
    }

    void ForgetReferencing()
    {
        unnamed.reset();
        watched.fill(Watch{});
        lastCut = -1;
        lastAsked = -1;
        lastReset = -1;
        lastBusy = -1;
        faultInSequence = -1;
        programWritten = false;
    }

    struct Watch {
        Runs runs;
        int cutAt = -1; // the cycle its run was cut in; -1: none since its last run ended
    };
    std::array<Watch, 6> watched{};
    int lastCut = -1; // the last cycle a run was cut in, until judged
    int lastAsked = -1; // the last cycle the storm asked for a referencing
    int lastReset = -1; // the last cycle the storm pressed reset and enable
    int lastBusy = -1; // the last cycle a drive ran or a sequence was under way
    int faultInSequence = -1; // a fault came in this cycle while reference-all was under way
    // Referencing asked also while the arm moves or the drives roll.
    bool askWhileMoving = true;
    bool programWritten = false;
    std::optional<PLCSettingsGuard> settings;
    std::optional<Unnamed> unnamed;
};

} // namespace ZorvanTest
