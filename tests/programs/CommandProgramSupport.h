#pragma once
// Harness of the whole-program tests of the logic commands: a data folder
// of the test's own with Data/Programs (the fixtures of
// tests/data/programs/logic copied in, more written by the test), a program
// memory, interpreters wired as the robot master wires them, an event
// recorder, and the logic part of the interpreter's cycle step done by
// hand: logic commands evaluated on the published program, combinable ones
// in the same cycle up to ten, an exception turned into the interpreter's
// error state, the end of the main program ending the run.

#include "CommandTestSupport.h"

#include "programs/IPO.h"
#include "programs/ProgramMemory.h"

#include "config/StateSingleton.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZorvanTest {

using Zorvan::CRIEventType;
using Zorvan::StateSingleton;
using Zorvan::Programs::IPO;
using Zorvan::Programs::ProgramList;

struct RecordedEvent {
    CRIEventType event;
    int command;
    int program;
    std::string file;
    std::string text;
    bool operator==(const RecordedEvent&) const = default;
};

inline void PrintTo(const RecordedEvent& e, std::ostream* out)
{
    *out << "{" << static_cast<int>(e.event) << ", " << e.command << ", " << e.program << ", \"" << e.file << "\", \""
         << e.text << "\"}";
}

class CommandProgramTest : public ProgramMemoryTest {
protected:
    CommandProgramTest()
    {
        StateSingleton& state = StateSingleton::Instance();
        m_SavedRoot = state.m_RootPath;
        state.m_RootPath = m_Data.Path();
        std::filesystem::create_directories(ProgramFolder());
        std::filesystem::copy(TestDataPath("programs/logic"), ProgramFolder(),
                              std::filesystem::copy_options::recursive);
        // The robot master points the logic interpreter's commands at the
        // motion interpreter.
        m_Logic->m_Self = m_Motion.get();
        DrainRelay();
    }
    ~CommandProgramTest() override { StateSingleton::Instance().m_RootPath = m_SavedRoot; }

    std::filesystem::path ProgramFolder() const { return m_Data.Path() / "Data" / "Programs"; }
    void WriteProgram(const std::string& name, const std::string& elements) const
    {
        m_Data.WriteFile("Data/Programs/" + name, "<?xml version=\"1.0\"?>\n<Program>\n" + elements + "</Program>\n");
    }

    std::unique_ptr<IPO> MakeIpo(IPO::IpoType type)
    {
        auto ipo = std::make_unique<IPO>(type);
        ipo->SetMemory(&Memory());
        ipo->SetEventHook(
            [this](CRIEventType event, int command, int program, const std::string& file, const std::string& text) {
                std::lock_guard lock(m_EventMutex);
                m_Events.push_back({event, command, program, file, text});
            });
        ipo->SetSleepFunction([](std::chrono::milliseconds) {});
        return ipo;
    }
    std::vector<RecordedEvent> TakeEvents()
    {
        std::lock_guard lock(m_EventMutex);
        return std::exchange(m_Events, {});
    }

    // Loads (true when the program is loaded afterwards) and starts.
    bool Load(IPO& ipo, const std::string& file)
    {
        ipo.LoadProgramSynchronous(file, true);
        return ipo.IsProgramLoaded();
    }
    bool LoadAndStart(IPO& ipo, const std::string& file) { return Load(ipo, file) && ipo.Start(); }

    // One cycle of logic commands; the indices evaluated.
    static std::vector<int> StepLogicCycle(IPO& ipo, DataTypes::RobotState& state)
    {
        std::vector<int> evaluated;
        if (!ipo.IsReplayRunning())
            return evaluated;
        const std::shared_ptr<const ProgramList> programs = ipo.GetPrograms();
        const auto& commands = programs->at(static_cast<std::size_t>(ipo.GetActiveProgramIdx())).m_Commands;
        while (evaluated.size() < 10) {
            const int current = ipo.GetCurrentCommandIdx();
            if (current < 0 || static_cast<std::size_t>(current) >= commands.size())
                break;
            auto* logic = dynamic_cast<LogicCommand*>(commands[static_cast<std::size_t>(current)].get());
            if (logic == nullptr)
                break;
            evaluated.push_back(current);
            int code = 0;
            try {
                code = logic->EvaluateLogic(kCycleMs, &state);
            } catch (const std::exception& e) {
                ipo.ErrorState(IPO::IPO_ERROR, true, e.what());
                break;
            }
            if (code >= 0) {
                ipo.m_CurrentCommandIdx.store(code);
            } else if (Command::EndsProgram(code)) {
                ipo.m_CurrentCommandIdx.store(-1);
                ipo.SetReplayRunning(false);
                break;
            }
            if (code == Command::STAY || !logic->IsCombinable())
                break;
        }
        return evaluated;
    }
    // Cycles until the run ends, at most maxCycles; the cycles run.
    static int RunLogic(IPO& ipo, DataTypes::RobotState& state, int maxCycles = 1000)
    {
        int cycles = 0;
        while (ipo.IsReplayRunning() && cycles < maxCycles) {
            StepLogicCycle(ipo, state);
            ++cycles;
        }
        return cycles;
    }

    double Number(const std::string& name) { return Memory().GetVariable(name).m_Value; }

    template <typename C = Command>
    static C& CommandAt(const IPO& ipo, int command, int program = 0)
    {
        const std::shared_ptr<const ProgramList> programs = ipo.GetPrograms();
        auto* found = dynamic_cast<C*>(
            programs->at(static_cast<std::size_t>(program)).m_Commands.at(static_cast<std::size_t>(command)).get());
        if (found == nullptr)
            throw std::logic_error("command of another class");
        return *found;
    }
    static int CommandCount(const IPO& ipo, int program = 0)
    {
        const std::shared_ptr<const ProgramList> programs = ipo.GetPrograms();
        return programs->empty() ? 0
                                 : static_cast<int>(programs->at(static_cast<std::size_t>(program)).m_Commands.size());
    }
    // Predecessor and the three successors of a command.
    static std::array<int, 4> Links(const IPO& ipo, int command)
    {
        const Command& c = CommandAt(ipo, command);
        return {c.m_Predecessor, c.m_Successor1, c.m_Successor2, c.m_Successor3};
    }

    TempDir m_Data{"data"};
    std::filesystem::path m_SavedRoot;
    std::mutex m_EventMutex;
    std::vector<RecordedEvent> m_Events;
    std::unique_ptr<IPO> m_Motion = MakeIpo(IPO::MOTION);
    std::unique_ptr<IPO> m_Logic = MakeIpo(IPO::LOGIC);
    std::unique_ptr<IPO> m_MoveTo = MakeIpo(IPO::MOVETO);
    DataTypes::RobotState m_Cycle;
};

} // namespace ZorvanTest
