#pragma once
// Harness of the command tests: single program elements parsed from text
// and read into a command, a program memory of the test's own, an
// interpreter stand-in that records what the flow commands ask of it, and
// a stepper that evaluates logic commands at 4 ms following their result
// codes through successor indices set by hand.

#include "ProgramsTestSupport.h"

#include "programs/commands/Command.h"
#include "programs/commands/InterpreterControl.h"

#include "config/UserFramesSingleton.h"

#include <tinyxml2.h>

#include <memory>
#include <string>
#include <vector>

namespace ZorvanTest {

using Zorvan::Programs::Command;
using Zorvan::Programs::InterpreterControl;
using Zorvan::Programs::LogicCommand;
using Zorvan::Programs::MotionCommand;

constexpr int kCycleMs = 4;

// One element parsed from text; the document lives as long as the object.
class Element {
public:
    explicit Element(const std::string& xml)
    {
        if (m_Document.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS)
            ADD_FAILURE() << "test element does not parse: " << xml;
    }
    tinyxml2::XMLElement* get() { return m_Document.RootElement(); }

private:
    tinyxml2::XMLDocument m_Document;
};

// Reads the element into the command as the program reader does; its validity.
inline bool Read(Command& command, const std::string& xml, bool quiet = false)
{
    Element element(xml);
    command.ReadXML(element.get(), quiet);
    return command.m_Valid;
}

// The interpreter's side of Pause and Stop, recorded.
class RecordingInterpreter : public InterpreterControl {
public:
    int GetRunState() const override { return runState; }
    void Pause(int reason) override { calls.push_back("Pause " + std::to_string(reason)); }
    void Stop(int reason, const std::string& text) override
    {
        calls.push_back("Stop " + std::to_string(reason) + " \"" + text + "\"");
    }
    void SetPathUnavailable() override { calls.push_back("SetPathUnavailable"); }
    bool IsLogicInterpreter() const override { return logic; }

    int runState = RUN_STATE_RUNNING;
    bool logic = false;
    std::vector<std::string> calls;
};

// A program memory of the test's own (ProgramMemoryTest), commands set up
// against it and the recording interpreter, the log drained per case.
class CommandTest : public ProgramMemoryTest {
protected:
    CommandTest() { DrainRelay(); }

    template <typename C>
    C& SetUp(C& command)
    {
        command.SetInterpreter(nullptr, &Memory(), &m_Interpreter);
        return command;
    }
    template <typename C>
    std::shared_ptr<C> SetUp(std::shared_ptr<C> command)
    {
        SetUp(*command);
        return command;
    }

    void SetNumber(const std::string& name, double value, bool persistent = false)
    {
        Memory().SetVariableSingle(name, value, true, persistent);
    }
    double Number(const std::string& name) { return Memory().GetVariable(name).m_Value; }
    void SetPosition(const std::string& name, const DataTypes::RobotState& state)
    {
        Memory().SetVariablePos(name, state, true, StoreContentType::Both, false);
    }

    // Each takes every entry logged so far out of the relay; ErrorsAndInfos
    // keeps both levels of one drain.
    std::vector<std::string> Errors() { return LogTexts(Zorvan::Logging::LogLevel::ERROR); }
    std::vector<std::string> Infos() { return LogTexts(Zorvan::Logging::LogLevel::INFO); }
    std::vector<std::string> Warnings() { return LogTexts(Zorvan::Logging::LogLevel::WARN); }
    std::pair<std::vector<std::string>, std::vector<std::string>> ErrorsAndInfos()
    {
        const std::vector<RelayedEntry> entries = DrainRelay();
        return {TextsOf(entries, Zorvan::Logging::LogLevel::ERROR), TextsOf(entries, Zorvan::Logging::LogLevel::INFO)};
    }

    RecordingInterpreter m_Interpreter;
    DataTypes::RobotState m_Cycle; // the cycle's working state
};

// A program of logic commands linked by hand, stepped like the interpreter
// steps it: one evaluation per call, the result code moves the index.
class Stepper {
public:
    explicit Stepper(std::vector<std::shared_ptr<LogicCommand>> commands) : m_Commands(std::move(commands)) {}

    // Evaluates from index start until a result code ends the program or
    // calls another one, or maxEvaluations ran out; the indices evaluated
    // in order, then the final code.
    std::vector<int> Run(int start, DataTypes::RobotState& state, int maxEvaluations = 100)
    {
        std::vector<int> trace;
        int current = start;
        for (int i = 0; i < maxEvaluations; ++i) {
            trace.push_back(current);
            const int code = m_Commands.at(static_cast<std::size_t>(current))->EvaluateLogic(kCycleMs, &state);
            if (code >= 0) {
                current = code;
            } else if (!Command::StaysOnCommand(code)) {
                trace.push_back(code);
                return trace;
            }
        }
        return trace;
    }

private:
    std::vector<std::shared_ptr<LogicCommand>> m_Commands;
};

// Links a command by hand.
inline void Link(Command& command, int predecessor, int successor1, int successor2 = -2, int successor3 = -2)
{
    command.m_Predecessor = predecessor;
    command.m_Successor1 = successor1;
    command.m_Successor2 = successor2;
    command.m_Successor3 = successor3;
}

// A user frame defined for one test and deleted again.
class ScopedUserFrame {
public:
    ScopedUserFrame(const std::string& name, const DataTypes::UserFrame& frame) : m_Name(name)
    {
        Zorvan::UserFramesSingleton::Instance()->DefineUserFrame(name, frame);
    }
    ~ScopedUserFrame() { Zorvan::UserFramesSingleton::Instance()->DeleteUserFrame(m_Name); }
    ScopedUserFrame(const ScopedUserFrame&) = delete;
    ScopedUserFrame& operator=(const ScopedUserFrame&) = delete;

private:
    std::string m_Name;
};

// The frame with its origin at (100, 0, 0), turned 90 degrees about z:
// its x axis is the base y axis, its y axis the base -x axis.
inline DataTypes::UserFrame TurnedFrame() { return DataTypes::UserFrame({100, 0, 0}, {100, 10, 0}, {90, 0, 0}); }

} // namespace ZorvanTest
