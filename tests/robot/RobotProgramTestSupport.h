#pragma once
// Harness of the program tests of the robot master: the simulated arm of the
// cycle tests with programs written below Data/Programs, the interpreters'
// events recorded, their stops without the 50 ms sleep, the Modbus reset
// hook counted (every zeroing of the velocities calls it), the cycle driven
// by hand with the path thread idle before each tick, and a "Poke" element:
// a logic command that sets output 3 and global signal 5 and tries to move
// joint A1 and the TCP in the state it is given.

#include "RobotCycleTestSupport.h"

#include "programs/PathGenerator.h"
#include "programs/ProgramElementTable.h"
#include "programs/commands/Command.h"
#include "support/WaitForEvent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

namespace ZorvanTest {

using Zorvan::CRIEventType;
using Zorvan::Programs::IPO;

struct RobotEvent {
    CRIEventType event;
    int command;
    int program;
    std::string file;
    std::string text;
    bool operator==(const RobotEvent&) const = default;
};

inline void PrintTo(const RobotEvent& e, std::ostream* out)
{
    *out << "{" << static_cast<int>(e.event) << ", " << e.command << ", " << e.program << ", \"" << e.file << "\", \""
         << e.text << "\"}";
}

class EventLog {
public:
    void Install(IPO& ipo)
    {
        ipo.SetEventHook(
            [this](CRIEventType event, int command, int program, const std::string& file, const std::string& text) {
                std::lock_guard lock(m_Mutex);
                m_Events.push_back({event, command, program, file, text});
            });
    }
    std::vector<RobotEvent> Take()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Events, {});
    }
    std::vector<RobotEvent> Peek() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<RobotEvent> m_Events;
};

class PokeCommand : public Zorvan::Programs::LogicCommand {
public:
    PokeCommand() { m_TypeName = "CommandPoke"; }
    std::string ToString() const override { return "Command Poke" + LinksText(); }
    void ReadXMLSpecific(tinyxml2::XMLElement*, bool) override { m_Valid = true; }
    int EvaluateLogic(int, DataTypes::RobotState* state) override
    {
        state->dOuts[3] = true;
        state->gSigs[5] = true;
        state->targetJointPos[0] += 10.0f;
        state->tcp.SetTranslation(0, 0, 0);
        return m_Successor1;
    }
    bool IsCombinable() const override { return false; }
};

inline void RegisterPokeElement()
{
    Zorvan::Programs::ProgramElementTable::Instance().Register("Poke",
                                                               {Zorvan::Programs::ElementRole::Plain,
                                                                [](const Zorvan::Programs::ElementContext&)
                                                                    -> std::shared_ptr<Zorvan::Programs::Command> {
                                                                    return std::make_shared<PokeCommand>();
                                                                },
                                                                false, false});
}

inline std::string ProgramText(const std::string& elements)
{
    return "<?xml version=\"1.0\"?>\n<Program>\n" + elements + "</Program>\n";
}

// A TCP client of the position interface.
class PositionClient {
public:
    explicit PositionClient(unsigned port)
    {
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Connected = ::connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PositionClient() { Close(); }
    PositionClient(const PositionClient&) = delete;
    PositionClient& operator=(const PositionClient&) = delete;
    bool Connected() const { return m_Connected; }
    // The socket, -1 once closed.
    int Fd() const { return m_Fd; }
    void Close()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }

private:
    int m_Fd = -1;
    bool m_Connected = false;
};

inline unsigned FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = EventLimit)
{
    return WaitForEvent(condition, limit);
}

class RobotProgramTest : public ArmTest {
protected:
    void SetUp() override
    {
        ArmTest::SetUp();
        RegisterPokeElement();
        std::filesystem::create_directories(m_Root / "Data/Programs");
    }
    void TearDown() override
    {
        robot.reset();
        ArmTest::TearDown();
    }

    // The arm of Arm6.xml (extra appended to the robot file) as ArmTest
    // builds it, wired for the tests, enabled. Without simulation the file
    // names a bus protocol (the recording simulation replaces it), so that
    // the robot master does not run in simulation.
    // edit, when given, changes the robot file's text before it is read.
    void BuildArm(const std::string& extra = "", bool simulation = true,
                  const std::function<void(std::string&)>& edit = nullptr)
    {
        BuildRobot("Arm6.xml", ArmHome, extra, simulation, edit);
    }
    // The same for the robot of any robot file below Data/Robots, its joints
    // set to home (user units) before the first cycle.
    void BuildRobot(const std::string& robotFile, const std::array<double, 9>& home, const std::string& extra = "",
                    bool simulation = true, const std::function<void(std::string&)>& edit = nullptr)
    {
        std::string text = ReadWholeFile(RobotFile(robotFile));
        if (edit)
            edit(text);
        std::string more = extra;
        if (!simulation) {
            text.replace(text.find("Protocol=\"Simulation\""), 21, "Protocol=\"QTXCANV2\" GapMS=\"0\"");
            more += "<Referencing Mandatory=\"false\"/>";
        }
        text.replace(text.rfind("</Robot>"), 8, more + "\n</Robot>");
        const std::string type = robotFile.substr(0, robotFile.rfind('.'));
        const std::string file = WriteRobotFile(type + "Program.xml", text);
        robot = std::make_unique<Zorvan::RobotMaster>(0, false);
        robot->SetClock(clock.Function());
        robot->SetSleepFunction([this](std::chrono::nanoseconds d) { OnSleep(d); });
        robot->SetHomePos(home);
        robot->Init("TestRobot", type, file);
        ASSERT_FALSE(SeriousFail()) << Reason();
        sim = std::make_shared<RecordingProtocol>();
        sim->Init("TestRobot", type, RobotFile(file).string());
        sim->Connect();
        sim->m_ReferencingMandatory = false;
        robot->SetHardwareProtocol(sim);
        robot->FinishInit(false);
        robot->UsePositionInterface(false);
        Wire();
        m_BuildLog = DrainRelay();
        Enable();
        m_Home = Published();
    }
    void Wire()
    {
        robot->GetIPO().m_ReplayMode.store(IPO::SINGLE);
        for (IPO* ipo : {&robot->GetIPO(), &robot->GetLogicIPO(), &robot->GetMoveToIPO()}) {
            m_Events.Install(*ipo);
            ipo->SetSleepFunction([](std::chrono::milliseconds) {});
        }
        robot->SetModbusVelocityHooks(
            [](int, float& velocity) {
                velocity = 0;
                return false;
            },
            [this] { ++m_VelocityResets; });
    }

    void WriteProgram(const std::string& name, const std::string& elements)
    {
        m_Root.WriteFile("Data/Programs/" + name, ProgramText(elements));
    }
    void Load(IPO& ipo, const std::string& name, const std::string& elements)
    {
        WriteProgram(name, elements);
        ASSERT_EQ(ipo.LoadProgramSynchronous(name, true), 0);
        ASSERT_TRUE(ipo.IsProgramLoaded());
    }

    static void WaitPathIdle(const IPO& ipo)
    {
        if (const auto generator = ipo.GetPathGenerator())
            AwaitOrFail([&] { return !generator->m_Running.load(); }, "the path computation's end");
    }
    // Ticks with every path computation finished before the tick.
    void Step(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            WaitPathIdle(robot->GetIPO());
            WaitPathIdle(robot->GetMoveToIPO());
            Tick();
        }
    }
    int StepWhileRunning(IPO& ipo, int max = 3000)
    {
        int n = 0;
        while (ipo.IsReplayRunning() && n < max) {
            Step();
            ++n;
        }
        return n;
    }

    // A linear element at an offset from the home TCP, home orientation
    // (acc in % of the TCP's acceleration limit).
    std::string Linear(float dx, float dy, float dz, float vel = 100, float smooth = 50, int nr = 1,
                       float acc = 100) const
    {
        const DataTypes::Vector3 p = m_Home.tcp.GetTranslation();
        char text[512];
        std::snprintf(text, sizeof text,
                      "<Linear Nr=\"%d\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" "
                      "e2=\"0\" e3=\"0\" vel=\"%.1f\" acc=\"%.1f\" smooth=\"%.1f\" AbortCondition=\"false\" "
                      "UserFrame=\"#base\" Source=\"numerical\"/>\n",
                      nr, double(p.x + dx), double(p.y + dy), double(p.z + dz), double(m_Home.a), double(m_Home.b),
                      double(m_Home.c), double(vel), double(acc), double(smooth));
        return text;
    }
    DataTypes::Vector3 HomePlus(float dx, float dy, float dz) const
    {
        const DataTypes::Vector3 p = m_Home.tcp.GetTranslation();
        return {p.x + dx, p.y + dy, p.z + dz};
    }

    std::vector<RobotEvent> Only(CRIEventType kind)
    {
        std::vector<RobotEvent> out;
        for (const RobotEvent& e : m_Events.Take())
            if (e.event == kind)
                out.push_back(e);
        return out;
    }
    static int CountOf(const std::vector<std::string>& lines, const std::string& text)
    {
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }

    EventLog m_Events;
    std::atomic<int> m_VelocityResets{0};
    DataTypes::RobotState m_Home;
    // What the robot master logged while BuildRobot built it.
    std::vector<RelayedEntry> m_BuildLog;
};

} // namespace ZorvanTest
