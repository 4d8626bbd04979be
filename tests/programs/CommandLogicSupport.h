#pragma once
// Harness of the logic-command tests: the command harness with the
// interpreters' kinds at hand (Store and the matrix definition behave by
// the kind of interpreter that owns them), and a cycle stepper that runs
// logic commands the way the interpreter's cycle step does: after a
// combinable command the next logic command runs in the same cycle, at
// most ten evaluations per cycle.

#include "CommandTestSupport.h"

#include "programs/IPO.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZorvanTest {

using Zorvan::Programs::IPO;

// A logic command that runs a probe and hands on (a block's body).
class Probe : public LogicCommand {
public:
    explicit Probe(std::function<void()> probe = {}, bool combinable = true)
        : m_Probe(std::move(probe)), m_Combinable(combinable)
    {
        m_TypeName = "Probe";
    }
    std::string ToString() const override { return "Probe"; }
    void ReadXMLSpecific(tinyxml2::XMLElement*, bool) override {}
    int EvaluateLogic(int, DataTypes::RobotState*) override
    {
        if (m_Probe)
            m_Probe();
        return m_Successor1;
    }
    bool IsCombinable() const override { return m_Combinable; }

private:
    std::function<void()> m_Probe;
    bool m_Combinable;
};

// Runs a program of logic commands cycle by cycle.
class CycleStepper {
public:
    static constexpr int kMaxEvaluationsPerCycle = 10;

    explicit CycleStepper(std::vector<std::shared_ptr<LogicCommand>> commands, int start = 0)
        : m_Commands(std::move(commands)), m_Current(start)
    {
    }

    // One cycle on state; the indices evaluated in it. An exception leaves
    // as it would reach the interpreter.
    std::vector<int> Cycle(DataTypes::RobotState& state)
    {
        std::vector<int> evaluated;
        while (!Ended() && static_cast<int>(evaluated.size()) < kMaxEvaluationsPerCycle) {
            LogicCommand& command = *m_Commands.at(static_cast<std::size_t>(m_Current));
            evaluated.push_back(m_Current);
            const int code = command.EvaluateLogic(kCycleMs, &state);
            if (code >= 0)
                m_Current = code;
            else if (!Command::StaysOnCommand(code))
                m_Current = code; // end of program
            if (code == Command::STAY || !command.IsCombinable())
                break;
        }
        return evaluated;
    }
    // Cycles until the program ends (at most maxCycles); the number run.
    int RunToEnd(DataTypes::RobotState& state, int maxCycles = 1000)
    {
        int cycles = 0;
        while (!Ended() && cycles < maxCycles) {
            Cycle(state);
            ++cycles;
        }
        return cycles;
    }
    bool Ended() const { return m_Current < 0; }
    int Current() const { return m_Current; }
    void Restart(int start = 0) { m_Current = start; }

private:
    std::vector<std::shared_ptr<LogicCommand>> m_Commands;
    int m_Current;
};

// Commands set up against the test's memory and an interpreter of the
// given kind.
class LogicCommandTest : public CommandTest {
protected:
    template <typename C>
    C& SetUpIn(IPO& ipo, C& command)
    {
        command.SetInterpreter(&ipo, &Memory(), ControlOf(ipo));
        return command;
    }
    template <typename C>
    std::shared_ptr<C> Make(const std::string& xml, IPO* ipo = nullptr)
    {
        auto command = std::make_shared<C>();
        EXPECT_TRUE(Read(*command, xml, true)) << xml;
        IPO& interpreter = ipo != nullptr ? *ipo : m_Motion;
        command->SetInterpreter(&interpreter, &Memory(), ControlOf(interpreter));
        return command;
    }
    // The recording interpreter, or for a logic interpreter one that says so.
    RecordingInterpreter* ControlOf(const IPO& ipo)
    {
        return ipo.GetIpoType() == IPO::LOGIC ? &m_LogicInterpreter : &m_Interpreter;
    }

    IPO m_Motion{IPO::MOTION};
    IPO m_Logic{IPO::LOGIC};
    RecordingInterpreter m_LogicInterpreter = [] {
        RecordingInterpreter logic;
        logic.logic = true;
        return logic;
    }();
};

} // namespace ZorvanTest
