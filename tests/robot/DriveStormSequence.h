#pragma once
// Long fault sequences in the drive storm (RobotDriveStormTest.cpp): one
// drive falls silent, restarts and loses its power, two or three of these
// one after the other, each while the operator presses reset and enable
// every few cycles (resets while it is unheard), each ended a while later
// (a drive back from a power loss stands elsewhere); then reset and enable
// are pressed until they take. After that the arm jogs (joint or
// Cartesian) while the drive's encoder reports 2 to 3 units more for one
// cycle, now and then a referencing is asked at rest, and it jogs again
// with another glitch. The storm judges every cycle of it as any other
// (what the drives received, the monitor, whether the master's target, the
// set-point sent and the drive's report agree for every joint the master
// counts as followed).

#include "DriveStormReferencing.h"

#include <array>
#include <random>
#include <string>
#include <vector>

namespace ZorvanTest {

class FaultSequenceRig : public ReferencingStormRig {
protected:
    // Plans a sequence on a random drive from cycle on, drawn from random
    // (the faults a bus knows among Silence, Restart and PowerLoss).
    void StartSequence(int cycle, std::mt19937& random)
    {
        m_Seq = Sequence{};
        m_Seq.drive = std::uniform_int_distribution<unsigned>(0, joints - 1)(random);
        std::vector<DriveFault> kinds{DriveFault::Silence, DriveFault::Restart, DriveFault::PowerLoss};
        std::shuffle(kinds.begin(), kinds.end(), random);
        kinds.resize(std::bernoulli_distribution(0.5)(random) ? 3 : 2);
        const auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        int at = cycle;
        for (const DriveFault fault : kinds) {
            const int lasts = between(5, 60);
            const int every = between(3, 6);
            m_Seq.events.push_back({at, Event::Inject, fault, 0.0});
            for (int press = at + 2; press < at + lasts; press += every)
                m_Seq.events.push_back({press, Event::Press, fault, 0.0});
            m_Seq.events.push_back({at + lasts, Event::End, fault, between(-30, 30) / 10.0});
            at += lasts + between(5, 20);
        }
        // Once the drives are on again: a jog with one or two glitches of
        // the drive, now and then a referencing at rest, another jog with
        // a glitch (cycles counted from the enable).
        const auto jog = [&](int from) {
            const MotionKind kind =
                std::bernoulli_distribution(0.5)(random) ? MotionKind::Joint : MotionKind::Cartesian;
            const int length = between(40, 120);
            std::array<float, 9> values{};
            for (std::size_t k = 0; k < 3; ++k)
                values[k] = static_cast<float>(between(-100, 100));
            m_Seq.after.push_back({from, Event::Jog, DriveFault::Silence, 0.0, kind, values});
            const int glitches = between(1, 2);
            for (int g = 0; g < glitches; ++g)
                m_Seq.after.push_back({from + between(5, length - 5), Event::Glitch, DriveFault::Silence,
                                       between(20, 30) / 10.0 * (std::bernoulli_distribution(0.5)(random) ? 1 : -1)});
            m_Seq.after.push_back({from + length, Event::JogEnd, DriveFault::Silence, 0.0});
            return from + length;
        };
        int end = jog(between(5, 20));
        if (std::bernoulli_distribution(0.5)(random))
            m_Seq.after.push_back({end + between(30, 60), Event::Reference, DriveFault::Silence, 0.0});
        end = jog(end + between(80, 120));
        m_Seq.after.push_back({end + 20, Event::Done, DriveFault::Silence, 0.0});
        m_Seq.phase = Phase::Faults;
    }
    bool SequenceRuns() const { return m_Seq.phase != Phase::None; }
    // The end of a run: a fault of the sequence still on ends, the
    // sequence with it.
    void EndSequence()
    {
        if (m_Seq.faultOn)
            for (const Event& e : m_Seq.events)
                if (e.what == Event::Inject && e.at <= m_Seq.lastCycle)
                    m_Seq.lastFault = e.fault;
        if (m_Seq.faultOn)
            EndFault(m_Seq.lastFault, m_Seq.drive);
        m_Seq = Sequence{};
    }
    // Whether the sequence's fault or enable is still under way (the storm
    // sees its drive as faulted until the enable took).
    bool SequenceFaults() const { return m_Seq.phase == Phase::Faults || m_Seq.phase == Phase::Enable; }

    // Before the cycle's step: what the sequence does in this cycle, each
    // act passed to add; jog gets its jog values (zero when it does not
    // jog). random draws the referencing asked.
    void SequenceStep(int cycle, std::array<float, 9>& jog, std::mt19937& random,
                      const std::function<void(const std::string&)>& add)
    {
        const std::string on = " on A" + std::to_string(m_Seq.drive + 1);
        m_Seq.lastCycle = cycle;
        switch (m_Seq.phase) {
        case Phase::None: return;
        case Phase::Faults:
            for (const Event& e : m_Seq.events) {
                if (e.at != cycle)
                    continue;
                if (e.what == Event::Inject) {
                    Inject(e.fault, m_Seq.drive);
                    m_Seq.faultOn = true;
                    add(std::string("sequence: ") + FaultName(e.fault) + on);
                } else if (e.what == Event::Press) {
                    robot->ResetEnableMotors();
                    add("sequence: reset and enable (the fault lasts)");
                } else {
                    EndFault(e.fault, m_Seq.drive, e.value);
                    m_Seq.faultOn = false;
                    add(std::string("sequence: ") + FaultName(e.fault) + " ends");
                }
            }
            if (cycle >= m_Seq.events.back().at) {
                m_Seq.phase = Phase::Enable;
                m_Seq.from = cycle;
            }
            break;
        case Phase::Enable:
            if (Ready() && robot->GetHardwareProtocol()->IsMotorsEnabled()) {
                m_Seq.phase = Phase::After;
                m_Seq.from = cycle;
            } else if ((cycle - m_Seq.from) % 5 == 0) {
                robot->ResetEnableMotors();
                add("sequence: reset and enable");
            }
            if (cycle - m_Seq.from > 600)
                m_Seq.phase = Phase::None; // the storm's own presses take over
            break;
        case Phase::After:
            for (const Event& e : m_Seq.after) {
                if (m_Seq.from + e.at != cycle)
                    continue;
                switch (e.what) {
                case Event::Jog:
                    robot->SetMotionMode(e.kind == MotionKind::Joint ? Zorvan::MotionType::Joint
                                                                     : Zorvan::MotionType::CartBase);
                    m_Seq.jog = e.jog;
                    add(std::string("sequence: ") + (e.kind == MotionKind::Joint ? "joint" : "Cartesian") + " jog " +
                        std::to_string(e.jog[0]) + " " + std::to_string(e.jog[1]) + " " + std::to_string(e.jog[2]));
                    break;
                case Event::JogEnd:
                    m_Seq.jog = {};
                    add("sequence: jog ends");
                    break;
                case Event::Glitch:
                    Glitch(m_Seq.drive, e.value);
                    add("sequence: encoder glitch of " + std::to_string(e.value) + on);
                    break;
                case Event::Reference:
                    add("sequence: " + AskReferencing(random));
                    Asked(cycle);
                    break;
                case Event::Done: m_Seq.phase = Phase::None; break;
                default: break;
                }
            }
            break;
        }
        jog = m_Seq.phase == Phase::None ? std::array<float, 9>{} : m_Seq.jog;
    }

private:
    enum class Phase { None, Faults, Enable, After };
    enum class MotionKind { Joint, Cartesian };
    struct Event {
        int at = 0; // cycle (faults) or cycles after the enable took
        enum What { Inject, Press, End, Jog, JogEnd, Glitch, Reference, Done } what = Done;
        DriveFault fault = DriveFault::Silence;
        double value = 0.0; // the power loss' offset, the glitch
        MotionKind kind = MotionKind::Joint;
        std::array<float, 9> jog{};
    };
    struct Sequence {
        Phase phase = Phase::None;
        unsigned drive = 0;
        std::vector<Event> events; // the faults, in cycles
        std::vector<Event> after; // once the enable took, in cycles after it
        int from = 0; // the cycle the phase began in
        std::array<float, 9> jog{};
        bool faultOn = false; // a fault injected and not yet ended
        DriveFault lastFault = DriveFault::Silence;
        int lastCycle = 0;
    };
    Sequence m_Seq;
};

} // namespace ZorvanTest
