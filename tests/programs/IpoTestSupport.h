#pragma once
// Harness of the interpreter tests: a data folder of the test's own with
// Data/Programs (the program fixtures copied in, further files written by
// the test), a program memory, an event recorder on the interpreter's hook,
// the operator messages sent through the state object, Stop's sleep
// recorded instead of slept, and a probe command ("Probe" element) that
// counts what the interpreter asks of it and can fail its Init.

#include "ProgramsTestSupport.h"

#include "support/ExpectThrowText.h"

#include "programs/IPO.h"
#include "programs/ProgramElementTable.h"
#include "programs/ProgramMemory.h"
#include "programs/commands/Command.h"

#include "config/StateSingleton.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ZorvanTest {

using Zorvan::CRIEventType;
using Zorvan::StateSingleton;
using Zorvan::Programs::Command;
using Zorvan::Programs::IPO;
using Zorvan::Programs::ProgramList;
using Zorvan::Programs::RobotProgram;

// One interpreter event as the hook received it.
struct IpoEvent {
    CRIEventType event;
    int command;
    int program;
    std::string file;
    std::string text;
    bool operator==(const IpoEvent&) const = default;
};

inline void PrintTo(const IpoEvent& e, std::ostream* out)
{
    *out << "{" << static_cast<int>(e.event) << ", " << e.command << ", " << e.program << ", \"" << e.file << "\", \""
         << e.text << "\"}";
}

// Everything the interpreter's event hook was told, in order.
class EventRecorder {
public:
    void Install(IPO& ipo)
    {
        ipo.SetEventHook(
            [this](CRIEventType event, int command, int program, const std::string& file, const std::string& text) {
                std::lock_guard lock(m_Mutex);
                m_Events.push_back({event, command, program, file, text});
            });
    }
    // Takes the events recorded so far.
    std::vector<IpoEvent> Take()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Events, {});
    }

private:
    std::mutex m_Mutex;
    std::vector<IpoEvent> m_Events;
};

// A logic command that records Init and the resume operations; Init throws
// the element's ThrowOnInit text when it has one.
class ProbeCommand : public Zorvan::Programs::LogicCommand {
public:
    ProbeCommand() { m_TypeName = "CommandProbe"; }
    std::string ToString() const override { return "Command Probe" + LinksText(); }
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool) override
    {
        if (const char* text = element->Attribute("ThrowOnInit"))
            m_Throw = text;
        m_Valid = true;
    }
    void Init() override
    {
        Command::Init();
        ++inits;
        if (!m_Throw.empty())
            throw std::runtime_error(m_Throw);
    }
    void StoreStateForResume() override { ++stores; }
    void ClearStateForResume() override { ++clears; }
    int EvaluateLogic(int, DataTypes::RobotState*) override { return m_Successor1; }
    bool IsCombinable() const override { return true; }

    std::atomic<int> inits{0};
    std::atomic<int> stores{0};
    std::atomic<int> clears{0};

private:
    std::string m_Throw;
};

// Registers the "Probe" row in the process's element table.
inline void RegisterProbeElement()
{
    Zorvan::Programs::ProgramElementTable::Instance().Register("Probe",
                                                               {Zorvan::Programs::ElementRole::Plain,
                                                                [](const Zorvan::Programs::ElementContext&)
                                                                    -> std::shared_ptr<Command> {
                                                                    return std::make_shared<ProbeCommand>();
                                                                },
                                                                false, false});
}

// A data folder with Data/Programs holding the fixtures of
// tests/data/programs/ipo; the state object's root points at it.
class IpoTest : public ::testing::Test {
protected:
    IpoTest()
    {
        RegisterProbeElement();
        StateSingleton& state = StateSingleton::Instance();
        m_SavedRoot = state.m_RootPath;
        state.m_RootPath = m_Data.Path();
        std::filesystem::create_directories(Programs());
        std::filesystem::copy(TestDataPath("programs/ipo"), Programs(), std::filesystem::copy_options::recursive);
        state.m_ServerMessageCallback = [this](const std::string& text) {
            std::lock_guard lock(m_MessageMutex);
            m_Messages.push_back(text);
        };
        DrainRelay();
    }
    ~IpoTest() override
    {
        StateSingleton& state = StateSingleton::Instance();
        state.m_ServerMessageCallback = nullptr;
        state.m_RootPath = m_SavedRoot;
    }

    std::filesystem::path Programs() const { return m_Data.Path() / "Data" / "Programs"; }
    // Writes a program file below Data/Programs.
    void WriteProgram(const std::string& name, const std::string& content) const
    {
        m_Data.WriteFile("Data/Programs/" + name, content);
    }
    // A program of the given elements, wrapped in its root element.
    static std::string ProgramText(const std::string& elements)
    {
        return "<?xml version=\"1.0\"?>\n<Program>\n" + elements + "</Program>\n";
    }

    // An interpreter wired as the robot master wires it: memory, event
    // recorder, Stop's sleeps recorded.
    std::unique_ptr<IPO> MakeIpo(IPO::IpoType type)
    {
        auto ipo = std::make_unique<IPO>(type);
        ipo->SetMemory(&m_Memory);
        m_Events.Install(*ipo);
        ipo->SetSleepFunction([this](std::chrono::milliseconds ms) {
            std::lock_guard lock(m_MessageMutex);
            m_Sleeps.push_back(static_cast<int>(ms.count()));
        });
        return ipo;
    }

    std::vector<std::string> TakeMessages()
    {
        std::lock_guard lock(m_MessageMutex);
        return std::exchange(m_Messages, {});
    }
    std::vector<int> TakeSleeps()
    {
        std::lock_guard lock(m_MessageMutex);
        return std::exchange(m_Sleeps, {});
    }
    std::vector<std::string> Logs(Zorvan::Logging::LogLevel level) { return TextsOf(DrainRelay(), level); }

    // The command of the published programs.
    template <typename C = Command>
    static C& CommandAt(const IPO& ipo, int program, int command)
    {
        const std::shared_ptr<const ProgramList> programs = ipo.GetPrograms();
        auto* found = dynamic_cast<C*>(
            programs->at(static_cast<std::size_t>(program)).m_Commands.at(static_cast<std::size_t>(command)).get());
        if (found == nullptr)
            throw std::logic_error("command of another class");
        return *found;
    }

    double Number(const std::string& name) const { return m_Memory.GetVariable(name).m_Value; }

    TempDir m_Data{"ipo"};
    std::filesystem::path m_SavedRoot;
    Zorvan::Programs::ProgramMemory m_Memory;
    EventRecorder m_Events;
    std::mutex m_MessageMutex;
    std::vector<std::string> m_Messages;
    std::vector<int> m_Sleeps;
};

// Whether texts holds text.
inline bool Has(const std::vector<std::string>& texts, const std::string& text)
{
    for (const std::string& t : texts)
        if (t == text)
            return true;
    return false;
}

} // namespace ZorvanTest
