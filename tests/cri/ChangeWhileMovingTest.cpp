// Changes that a CRI client on loopback, a libmodbus client and the app
// server's robot binding make while the simulated six-axis arm moves, every
// set-point handed to the drives recorded and judged against the joints'
// limits (the motion edge tests' rig, its cycle driven by hand): an unload
// or a replacement of the running program ends it first with the controlled
// stop and its end event, or is refused and changes nothing; a limit or
// virtual-box change the moving arm cannot keep is refused with a
// CONFIGERROR that says which and why, one it can keep is applied; Modbus
// stops, override changes and starts go the controlled way CRI's go; a
// move-to replaced ends with its event, one beside a program is refused,
// and StartAt during a move-to, a jog or a stream hands over as
// StartProgram does.

#include "../robot/RobotMotionEdgeTestSupport.h"
#include "CRITestSupport.h"

#include "apps/AppRobotBinding.h"
#include "cri/CRIRobotBinding.h"
#include "cri/CRIServer.h"
#include "fieldbus/ModbusRobotBinding.h"
#include "fieldbus/ModbusServer.h"

#include <gmock/gmock.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

namespace ZorvanTest {
namespace {

using ::testing::Not;
using Zorvan::EXECEND;
using Zorvan::EXECERROR;
using Zorvan::Modbus::ModbusServer;

// What a client sends 1.5 s into the square.
enum class Unloading {
    CriDelete,
    CriTool,
    CriMissingTool,
    ModbusUnload,
    ModbusOtherName,
    ModbusMissingName,
    ModbusStop,
    AppUnload,
    AppOtherName
};

class ChangeWhileMovingTest : public RobotMotionEdgeFixture {
protected:
    void TearDown() override
    {
        Reset();
        RobotMotionEdgeFixture::TearDown();
    }
    // The clients, the servers and the arm gone, for the next case.
    void Reset()
    {
        if (m_Modbus != nullptr) {
            modbus_close(m_Modbus);
            modbus_free(m_Modbus);
            m_Modbus = nullptr;
        }
        if (m_ModbusBound) {
            ModbusServer::Instance().Shutdown();
            Zorvan::Modbus::UnbindRobotMaster(*robot);
            ModbusServer::ResetInstance();
            m_ModbusBound = false;
        }
        m_Client.reset();
        m_Connection.reset();
        m_Shared.reset();
        if (robot)
            robot->StopPositionInterface();
        robot.reset();
        m_Events.Take();
        Zorvan::StateSingleton::Instance().SetRobotGripper(std::string());
    }

    // The arm, and a CRI client on loopback in the active role. Without
    // simulation the emergency stop counts.
    void BuildWithClient(bool simulation = true)
    {
        BuildArm("", simulation);
        m_Shared = std::shared_ptr<Zorvan::RobotMaster>(robot.get(), [](Zorvan::RobotMaster*) {});
        const int clientFd = m_Listener.Connect();
        const int serverFd = m_Listener.Accept();
        ASSERT_GE(serverFd, 0);
        m_Connection = std::make_unique<Zorvan::CRIServer>(1, Zorvan::BindCRIRobot(m_Shared),
                                                           std::weak_ptr<Zorvan::ProjectManager>(),
                                                           std::weak_ptr<Zorvan::Cloud::MqttClient>(), serverFd);
        // The watchdog stands still: a loaded machine cannot drop the client.
        m_Connection->SetClock(m_StillClock.Function());
        m_Connection->SkipConfigurationBurst();
        m_Connection->StartServer();
        ASSERT_TRUE(WaitFor([&] { return m_Connection->GetWatchdog() != 0; }));
        m_Connection->SetActive(true, false);
        m_Client = std::make_unique<Client>(clientFd);
        ASSERT_TRUE(m_Connection->IsActive());
        m_Client->Ping();
    }
    // The Modbus server bound to the arm, and a libmodbus client.
    void StartModbus()
    {
        ModbusServer::ResetInstance();
        ModbusServer& server = ModbusServer::Instance();
        Zorvan::Modbus::BindRobotMaster(server, m_Shared);
        m_ModbusBound = true;
        server.SetSaveProjectHook([] { return true; });
        const int port = static_cast<int>(FreeLoopbackPort());
        server.SetPort(port);
        server.Start();
        m_Modbus = modbus_new_tcp("127.0.0.1", port);
        ASSERT_NE(m_Modbus, nullptr);
        modbus_set_response_timeout(m_Modbus, 10, 0);
        ASSERT_TRUE(WaitFor([&] { return modbus_connect(m_Modbus) == 0; }));
    }
    // The write handlers run after the reply: the next request is answered
    // once they have ended.
    void ModbusSync()
    {
        std::uint16_t scratch = 0;
        ASSERT_EQ(modbus_read_input_registers(m_Modbus, 0, 1, &scratch), 1);
    }
    void ModbusCoil(int address)
    {
        ASSERT_EQ(modbus_write_bit(m_Modbus, address, 1), 1);
        ModbusSync();
    }
    void ModbusRegister(int address, std::uint16_t value)
    {
        ASSERT_EQ(modbus_write_register(m_Modbus, address, value), 1);
        ModbusSync();
    }
    // A program name into the motion program's name registers.
    void ModbusProgramName(const std::string& name)
    {
        std::uint16_t registers[32] = {};
        ModbusServer::StringToRegisters(name, registers, 32, false);
        ASSERT_EQ(modbus_write_registers(m_Modbus, 267, 32, registers), 32);
        ModbusSync();
    }

    // Cycles with what the client jogs handed to the robot before each, as
    // the main loop hands it.
    void RunJogged(int count = 1)
    {
        for (int c = 0; c < count; ++c) {
            std::array<float, 9> values{};
            m_Connection->GetJogValues(values);
            robot->SetJogValues(values);
            Run();
        }
    }
    // Sends a request and waits until it has been handled (its ping
    // answered). It lands between two cycles; while its handler waits for a
    // stopped path to come to rest, cycles run every 4 ms as the timer runs
    // them. The frames its handling sent.
    std::vector<Frame> Request(const std::string& body)
    {
        m_Client->SendFrame(7, body);
        m_Client->SendFrame(Client::PingId, "NAVIGATION Ping");
        std::vector<Frame> frames;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (const std::optional<Frame> frame = m_Client->Read(std::chrono::milliseconds(4))) {
                if (frame->id == Client::PingId && frame->payload == "INFO SLAMState 0")
                    return frames;
                frames.push_back(*frame);
                continue;
            }
            std::array<float, 9> jog{};
            m_Connection->GetJogValues(jog);
            const bool jogging = std::any_of(jog.begin(), jog.end(), [](float v) { return v != 0.0f; });
            if (robot->GetIPO().GetRunState() == IPO::STOPPED && !robot->IsStanding() && !jogging)
                Run();
        }
        ADD_FAILURE() << "no reply to " << body;
        return frames;
    }
    static std::vector<std::string> Payloads(const std::vector<Frame>& frames)
    {
        std::vector<std::string> payloads;
        for (const Frame& frame : frames)
            payloads.push_back(frame.payload);
        return payloads;
    }

    // A tool 120 mm long on the flange.
    void WritePenTool()
    {
        m_Root.WriteFile("Data/Tools/Pen.xml",
                         "<?xml version=\"1.0\"?>\n<Tool>\n  <OFFSET OffsetZ=\"120\"/>\n"
                         "  <INTERFACE Protocol=\"none\"/>\n</Tool>\n");
    }
    void Send(Unloading request)
    {
        switch (request) {
        case Unloading::CriDelete:
            EXPECT_THAT(Payloads(Request("CMD DeleteProgram")), ::testing::Contains("CMDACK 7"));
            break;
        case Unloading::CriTool:
            WritePenTool();
            EXPECT_THAT(Payloads(Request("CONFIG SetTool Pen.xml false")),
                        ::testing::Contains("CONFIG Tool Pen.xml false"));
            EXPECT_EQ(Zorvan::StateSingleton::GetRobotGripper(), "Pen.xml");
            break;
        case Unloading::CriMissingTool:
            EXPECT_THAT(Payloads(Request("CONFIG SetTool Missing.xml false")),
                        ::testing::ElementsAre("CONFIGERROR Tool invalid_file", "CONFIG Tool none false"));
            break;
        case Unloading::ModbusUnload: ModbusCoil(135); break;
        case Unloading::ModbusOtherName:
            WriteProgram("other.xml", Linear(0, 0, 0, 250, 0, 1));
            ModbusProgramName("other.xml");
            break;
        case Unloading::ModbusMissingName: ModbusProgramName("gone.xml"); break;
        case Unloading::ModbusStop: ModbusCoil(124); break;
        case Unloading::AppUnload: AppBinding().UnloadPrograms(Zorvan::Apps::AppRobotLink::Runner::Motion); break;
        case Unloading::AppOtherName:
            WriteProgram("other.xml", Linear(0, 0, 0, 250, 0, 1));
            EXPECT_EQ(AppBinding().LoadProgram(Zorvan::Apps::AppRobotLink::Runner::Motion, "other.xml"), 0);
            break;
        }
    }

    // The app server's way to the robot; the rig owns the robot master.
    Zorvan::Apps::AppRobotBinding AppBinding()
    {
        return Zorvan::Apps::AppRobotBinding(
            std::shared_ptr<Zorvan::RobotMaster>(robot.get(), [](Zorvan::RobotMaster*) {}));
    }

    // A square of blended 150 mm lines at 250 mm/s in the y-z plane.
    std::string Square() const { return RobotMotionEdgeFixture::Square({0, 150, 0}, {0, 0, -150}, 250); }
    // The square loaded and started, 1.5 s into it, set-points recorded.
    void IntoTheSquare()
    {
        Load(robot->GetIPO(), "square.xml", Square());
        Record();
        ASSERT_TRUE(robot->StartProgram(nullptr));
        Run(375);
        m_Events.Take();
    }
    // The end events since the last call.
    std::vector<RobotEvent> Ends()
    {
        std::vector<RobotEvent> ends;
        for (const RobotEvent& e : m_Events.Take())
            if (e.event == EXECEND || e.event == EXECERROR)
                ends.push_back(e);
        return ends;
    }
    // Cycles until the program has ended and the set-point stood still for
    // twenty of them (at most 5000).
    void RunToRest()
    {
        for (int c = 0; c < 5000; ++c) {
            RunJogged();
            const Points points = SetPoints();
            if (!robot->GetIPO().IsReplayRunning() && points.size() > 20 &&
                points.back() == points[points.size() - 20] && robot->IsStanding())
                return;
        }
        ADD_FAILURE() << "the arm did not come to rest";
    }
    // The CONFIG SetKinematicLimits request: Arm6.xml's ranges with A1's
    // replaced.
    static std::string LimitsWithA1(double min, double max)
    {
        std::string text = "CONFIG SetKinematicLimits";
        for (std::size_t j = 0; j < 6; ++j) {
            char pair[64];
            std::snprintf(pair, sizeof pair, " %.3f %.3f", j == 0 ? min : MinDeg[j], j == 0 ? max : MaxDeg[j]);
            text += pair;
        }
        return text;
    }
    // Each joint's worst velocity and acceleration as a share of Arm6.xml's
    // limits, for the failure message.
    std::string Shares() const { return Figures(Judge(SetPoints(), Arm6Limits())); }
    std::string RobotFileText() const { return ReadWholeFile(robot->GetRobotFilePath()); }

    std::shared_ptr<Zorvan::RobotMaster> m_Shared;
    Listener m_Listener;
    FakeClock m_StillClock;
    std::unique_ptr<Zorvan::CRIServer> m_Connection;
    std::unique_ptr<Client> m_Client;
    modbus_t* m_Modbus = nullptr;
    bool m_ModbusBound = false;
};

// ---- Unloading or replacing the running program -------------------------------------

struct UnloadCase {
    const char* name;
    Unloading request;
    // The end event's text; none: the program runs on to its end.
    const char* endsBy;
    bool loadedAfter;
};

// Each request 1.5 s into the square: the program ends with its end event
// and its path comes to rest along itself within the limits, or the
// request is refused and the square runs on to its end.
TEST_F(ChangeWhileMovingTest, NothingUnloadsOrReplacesARunningProgramWithoutItsControlledStop)
{
    const UnloadCase cases[] = {
        {"CRI DeleteProgram", Unloading::CriDelete, "USER", false},
        {"CRI SetTool of a tool", Unloading::CriTool, "USER", false},
        {"CRI SetTool of a missing tool file", Unloading::CriMissingTool, nullptr, true},
        {"Modbus unload coil", Unloading::ModbusUnload, "MODBUS", false},
        {"Modbus another program's name", Unloading::ModbusOtherName, "MODBUS", true},
        {"Modbus a missing program's name", Unloading::ModbusMissingName, "MODBUS", false},
        {"Modbus stop coil", Unloading::ModbusStop, "MODBUS", true},
        {"an app unloads the motion program", Unloading::AppUnload, "APP", false},
        {"an app loads another program", Unloading::AppOtherName, "APP", true},
    };
    for (const UnloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        BuildWithClient();
        StartModbus();
        IntoTheSquare();
        Send(c.request);
        RunToRest();
        const std::vector<RobotEvent> ends = Ends();
        if (c.endsBy != nullptr) {
            EXPECT_THAT(ends,
                        ::testing::ElementsAre(
                            ::testing::AllOf(::testing::Field(&RobotEvent::event, EXECEND),
                                             ::testing::Field(&RobotEvent::text, std::string(c.endsBy)))));
        } else {
            EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLAN) << "ran to its end";
        }
        EXPECT_TRUE(WaitUntil([&] { return !robot->GetIPO().IsProgramLoading(); }));
        EXPECT_EQ(robot->GetIPO().IsProgramLoaded(), c.loadedAfter);
        EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{}) << Shares();
        Reset();
    }
}

// ---- Limits and the virtual box ---------------------------------------------------------

struct ChangeCase {
    const char* name;
    // The request; %s stands for the y of the virtual box's face.
    std::string request;
    // The first reply: a refusal or the configuration applied.
    const char* reply;
    bool applied;
};

// 1.5 s into the square: a change the path cannot keep is refused, nothing
// changed (the robot file not rewritten), and the square runs to its end
// within the limits; one that only widens is applied and the square runs on.
TEST_F(ChangeWhileMovingTest, ALimitOrBoxChangeTheRunningPathCannotKeepIsRefused)
{
    const ChangeCase cases[] = {
        {"A1 narrowed to 3 degrees either way", LimitsWithA1(-3, 3),
         "CONFIGERROR KinematicLimits A1 narrowed_while_moving", false},
        {"a virtual box across the path", "CONFIG SetVBox true -5000 5000 -5000 %s -5000 5000",
         "CONFIGERROR VBox narrowed_while_moving", false},
        {"A1 widened", LimitsWithA1(-150, 150),
         "CONFIG KinematicLimits -150 150 -180 100 -180 180 -180 180 -180 180 -180 180", true},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        BuildWithClient();
        const std::string file = RobotFileText();
        IntoTheSquare();
        std::string request = c.request;
        if (const std::size_t at = request.find("%s"); at != std::string::npos)
            request.replace(at, 2, std::to_string(HomeTcp().y + 50.0f)); // 50 mm into the square's first line
        const std::vector<Frame> frames = Request(request);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].payload, c.reply);
        RunToRest();
        EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLAN) << "ran to its end";
        EXPECT_THAT(Ends(), Not(::testing::Contains(::testing::Field(&RobotEvent::event, EXECERROR))));
        EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{}) << Shares();
        EXPECT_EQ(RobotFileText() != file, c.applied) << "the robot file rewritten only when applied";
        EXPECT_EQ(Limits().min[0], c.applied ? -150.0 : -120.0);
        Reset();
    }
}

// During an A1 jog at full speed: a maximum the braking cannot keep (2.5
// degrees ahead, braking needs some 3.4), one behind the moving joint, a
// virtual box and a tool change are refused and the jog goes on; a
// widening is applied.
TEST_F(ChangeWhileMovingTest, AChangeTheJoggingArmCannotKeepIsRefused)
{
    BuildWithClient();
    WritePenTool();
    Record();
    m_Client->SendFrame(8, "ALIVEJOG 100 0 0 0 0 0 0 0 0");
    m_Client->Ping();
    RunJogged(150); // A1 at 45 deg/s
    const double at = Published().targetJointPos[0];
    EXPECT_EQ(Payloads(Request(LimitsWithA1(-120, at + 2.5))),
              std::vector<std::string>{"CONFIGERROR KinematicLimits A1 narrowed_while_moving"});
    EXPECT_EQ(Payloads(Request(LimitsWithA1(-120, at - 5.0))),
              std::vector<std::string>{"CONFIGERROR KinematicLimits A1 narrowed_while_moving"});
    EXPECT_EQ(Limits().max[0], 120.0);
    EXPECT_EQ(Payloads(Request("CONFIG SetVBox true -5000 5000 -5000 5000 -5000 5000")),
              (std::vector<std::string>{"CONFIGERROR VBox narrowed_while_moving", "CONFIG VBox False 0 0 0 0 0 0"}));
    EXPECT_EQ(Payloads(Request("CONFIG SetTool Pen.xml false")),
              (std::vector<std::string>{"CONFIGERROR Tool arm_moving", "CONFIG Tool none false"}));
    const std::vector<Frame> widened = Request(LimitsWithA1(-150, 150));
    ASSERT_EQ(widened.size(), 1u);
    EXPECT_EQ(widened[0].payload.rfind("CONFIG KinematicLimits -150 150 ", 0), 0u) << widened[0].payload;
    RunJogged(50); // 9 degrees more at full speed
    EXPECT_GT(Published().targetJointPos[0], at + 5.0) << "the jog went on";
    m_Client->SendFrame(8, "ALIVEJOG 0 0 0 0 0 0 0 0 0");
    m_Client->Ping();
    RunJogged(100);
    const Points points = SetPoints();
    EXPECT_EQ(Violations(points, 1.0, 1.0), std::vector<std::string>{}) << Shares();
    EXPECT_EQ(points.back(), points[points.size() - 20]) << "at rest";
}

// ---- Modbus override and start ------------------------------------------------------------

// The override written to its holding register, 100 % -> 10 % -> 100 %,
// while the square runs: ramped, on the path, to its end.
TEST_F(ChangeWhileMovingTest, AModbusOverrideChangeOnARunningPathIsRamped)
{
    BuildWithClient();
    const std::vector<DataTypes::Vector3> reference = ReferenceSquare(Square());
    StartModbus();
    Record();
    ASSERT_TRUE(robot->StartProgram(nullptr));
    for (const std::uint16_t value : {1000, 10000}) {
        Run(100);
        ModbusRegister(187, value);
    }
    RunToRest();
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLAN);
    EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{}) << Shares();
    EXPECT_LT(FarthestFrom(tcp, reference), 0.05);
}

// A Modbus start while a CRI client jogs A1 at full speed: the program takes
// the arm over from the jog within the limits and reaches its target.
TEST_F(ChangeWhileMovingTest, AModbusStartDuringACRIClientsJogTakesOverWithinTheLimits)
{
    BuildWithClient();
    StartModbus();
    Load(robot->GetIPO(), "joint.xml", Joint({-30, -20, 30, 0, 45, 0}, 1, 100, 100, 0));
    Record();
    m_Client->SendFrame(8, "ALIVEJOG 100 0 0 0 0 0 0 0 0");
    m_Client->Ping();
    const float from = Published().targetJointPos[0];
    RunJogged(150);
    ASSERT_GT(Published().targetJointPos[0], from + 3.0f) << "the client jogs A1";
    ModbusRegister(260, 1);
    EXPECT_TRUE(robot->GetIPO().IsReplayRunning()) << "accepted";
    for (int c = 0; c < 3000 && robot->GetIPO().IsReplayRunning(); ++c) {
        if (c % 10 == 0)
            m_Client->SendFrame(8, "ALIVEJOG 100 0 0 0 0 0 0 0 0");
        RunJogged();
    }
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    const Points points = SetPoints();
    EXPECT_EQ(Violations(points, 1.0, 1.0), std::vector<std::string>{}) << Shares();
    EXPECT_NEAR(points.back()[0], -30.0f, 1e-3f) << "the program reached its target";
}

// ---- Move-to and StartAt ------------------------------------------------------------------

// "CMD Move Joint" of A1 to a1, the other joints at the arm's home, at full
// speed.
std::string MoveJointTo(double a1)
{
    char body[160];
    std::snprintf(body, sizeof body, "CMD Move Joint %g %g %g %g %g %g 0 0 0 100", a1, ArmHome[1], ArmHome[2],
                  ArmHome[3], ArmHome[4], ArmHome[5]);
    return body;
}

// A second Move Joint while the first moves A1 at speed ends the first with
// MOVETOEXECEND through the controlled stop; a Move Joint while the program
// runs or is paused is answered CMDERROR with the reason and the program
// goes on; right after StopProgram it is accepted and runs once the
// program's path has come to rest. Every set-point within the limits.
TEST_F(ChangeWhileMovingTest, AMoveJointReplacedOrBesideAProgramEndsOrIsRefusedWithItsReason)
{
    BuildWithClient();
    Record();
    m_Events.Take();
    EXPECT_THAT(Payloads(Request(MoveJointTo(40))), ::testing::Contains("CMDACK 7"));
    while (Published().targetJointPos[0] < 15.0f && SetPoints().size() < 2000)
        RunJogged();
    EXPECT_THAT(Payloads(Request(MoveJointTo(-20))), ::testing::Contains("CMDACK 7"));
    for (int c = 0; c < 3000 && robot->GetMoveToIPO().IsReplayRunning(); ++c)
        RunJogged();
    RunToRest();
    EXPECT_EQ(EndsOf(m_Events.Take(), "MoveTo"), (std::vector<std::string>{"USER", "PLAN"}));
    EXPECT_NEAR(Published().targetJointPos[0], -20.0f, 1e-3f);

    Load(robot->GetIPO(), "joint.xml", Joint({40, -20, 30, 0, 45, 0}, 1, 30, 100, 0));
    EXPECT_THAT(Payloads(Request("CMD StartProgram")), ::testing::Contains("CMDACK 7"));
    RunJogged(100);
    EXPECT_THAT(Payloads(Request(MoveJointTo(0))), ::testing::Contains("CMDERROR 7 program is running"));
    EXPECT_THAT(Payloads(Request("CMD PauseProgram")), ::testing::Contains("CMDACK 7"));
    RunJogged(50);
    EXPECT_THAT(Payloads(Request(MoveJointTo(0))), ::testing::Contains("CMDERROR 7 program is paused"));
    EXPECT_THAT(Payloads(Request("CMD StartProgram")), ::testing::Contains("CMDACK 7"));
    RunJogged(100);
    EXPECT_TRUE(EndsOf(m_Events.Peek(), "MoveTo").empty()) << "no move-to ran";
    EXPECT_THAT(Payloads(Request("CMD StopProgram")), ::testing::Contains("CMDACK 7"));
    EXPECT_THAT(Payloads(Request(MoveJointTo(0))), ::testing::Contains("CMDACK 7"));
    for (int c = 0; c < 3000 && robot->GetMoveToIPO().IsReplayRunning(); ++c)
        RunJogged();
    RunToRest();
    const std::vector<RobotEvent> events = m_Events.Take();
    EXPECT_EQ(EndsOf(events, "joint.xml"), (std::vector<std::string>{"USER"}));
    EXPECT_EQ(EndsOf(events, "MoveTo"), (std::vector<std::string>{"PLAN"}));
    EXPECT_NEAR(Published().targetJointPos[0], 0.0f, 1e-3f);
    EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{}) << Shares();
}

// What moves A1 when the client sends StartAt.
enum class StartAtDuring { MoveTo, Jog, Stream };

// CMD StartAt at the program's second command while a move-to, a full-speed
// jog or a stream moves A1: the position interface goes off, a move-to ends
// with MOVETOEXECEND, the arm brakes to rest within the limits, and CMD
// StartProgram then runs the program from rest at that command.
TEST_F(ChangeWhileMovingTest, StartAtHandsOverAsStartProgramDoes)
{
    const std::pair<const char*, StartAtDuring> cases[] = {
        {"during a move-to", StartAtDuring::MoveTo},
        {"during a jog", StartAtDuring::Jog},
        {"during a stream", StartAtDuring::Stream},
    };
    for (const auto& [name, during] : cases) {
        SCOPED_TRACE(name);
        BuildWithClient();
        Load(robot->GetIPO(), "at.xml",
             Joint({20, -20, 30, 0, 45, 0}, 1, 100, 100, 0) + Joint({-20, -20, 30, 0, 45, 0}, 2, 100, 100, 0));
        std::unique_ptr<StreamClient> stream;
        if (during == StartAtDuring::Stream) {
            stream = StartStream();
            robot->UsePositionInterface(true);
        }
        Record();
        m_Events.Take();
        switch (during) {
        case StartAtDuring::MoveTo:
            EXPECT_THAT(Payloads(Request(MoveJointTo(40))), ::testing::Contains("CMDACK 7"));
            while (Published().targetJointPos[0] < 15.0f && SetPoints().size() < 2000)
                RunJogged();
            break;
        case StartAtDuring::Jog:
            m_Client->SendFrame(8, "ALIVEJOG 100 0 0 0 0 0 0 0 0");
            m_Client->Ping();
            RunJogged(150);
            break;
        case StartAtDuring::Stream: StreamJoint(*stream, 0, 0.32, 40); break;
        }
        const Points moving = SetPoints();
        ASSERT_GT(std::fabs(moving.back()[0] - moving[moving.size() - 2][0]), 0.1f) << "A1 at speed";

        EXPECT_THAT(Payloads(Request("CMD StartAt at.xml 1")), ::testing::Contains("CMDACK 7"));
        EXPECT_FALSE(robot->IsPositionInterfaceInUse());
        RunJogged(150);
        m_Client->SendFrame(8, "ALIVEJOG 0 0 0 0 0 0 0 0 0");
        m_Client->Ping();
        RunJogged(10);
        EXPECT_TRUE(robot->IsStanding());
        EXPECT_EQ(robot->GetIPO().GetCurrentCommandIdx(), 1);
        if (during == StartAtDuring::MoveTo) {
            EXPECT_EQ(EndsOf(m_Events.Take(), "MoveTo"), (std::vector<std::string>{"USER"}));
        }

        EXPECT_THAT(Payloads(Request("CMD StartProgram")), ::testing::Contains("CMDACK 7"));
        RunToRest();
        EXPECT_EQ(EndsOf(m_Events.Take(), "at.xml"), (std::vector<std::string>{"PLAN"}));
        EXPECT_NEAR(Published().targetJointPos[0], -20.0f, 1e-3f) << "ran from its second command";
        EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{}) << Shares();
        stream.reset();
        Reset();
    }
}

// ---- Reset and enable the robot master refuses -----------------------------------------

// What the arm does when the request comes.
enum class ArmIs { AtRest, Moving, Braking, EStopped };

// Reset, Enable, Disable and SetJointsToZero are acknowledged once the
// robot master has carried them out; one it refuses (a reset or a zero
// taken under the moving square, an enable, reset or zero while the arm
// brakes after a drive's fault, an enable with the emergency stop active)
// is answered with its reason, never CMDACK. Refused, the arm comes to rest
// within the limits and is then enabled on request.
TEST_F(ChangeWhileMovingTest, AResetOrEnableTheRobotRefusesIsAnsweredWithItsReason)
{
    struct Case {
        const char* name;
        ArmIs arm;
        const char* request;
        const char* reply;
    };
    const Case cases[] = {
        {"reset at rest", ArmIs::AtRest, "CMD Reset", "CMDACK 7"},
        {"enable at rest", ArmIs::AtRest, "CMD Enable", "CMDACK 7"},
        {"disable at rest", ArmIs::AtRest, "CMD Disable", "CMDACK 7"},
        {"reset while the square runs", ArmIs::Moving, "CMD Reset", "CMDERROR 7 the arm moves"},
        {"enable while the arm brakes", ArmIs::Braking, "CMD Enable", "CMDERROR 7 the arm still brakes"},
        {"reset while the arm brakes", ArmIs::Braking, "CMD Reset", "CMDERROR 7 the arm moves"},
        {"enable with the emergency stop", ArmIs::EStopped, "CMD Enable", "CMDERROR 7 e-stop is detected"},
        {"set to zero at rest", ArmIs::AtRest, "CMD SetJointsToZero", "CMDACK 7"},
        {"set to zero while the square runs", ArmIs::Moving, "CMD SetJointsToZero", "CMDERROR 7 the arm moves"},
        {"set to zero while the arm brakes", ArmIs::Braking, "CMD SetJointsToZero", "CMDERROR 7 the arm moves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildWithClient(c.arm != ArmIs::EStopped);
        if (c.arm == ArmIs::Moving || c.arm == ArmIs::Braking)
            IntoTheSquare();
        if (c.arm == ArmIs::Braking) {
            robot->GetHardwareProtocol()->GetRobotAxis(1)->m_ErrorCode.store(
                Zorvan::Hardware::JointErrorCode::OverCurrent);
            for (int k = 0; k < 20 && robot->GetIPO().IsReplayRunning(); ++k)
                Run();
            ASSERT_FALSE(robot->GetIPO().IsReplayRunning()) << "the drive's fault ends the program";
            ASSERT_FALSE(robot->IsStanding()) << "the others brake";
        }
        if (c.arm == ArmIs::EStopped) {
            robot->SetEStopDIn(3); // never seen high: active
            Run();
            ASSERT_TRUE(robot->IsEStopDetected());
        }
        const std::vector<std::string> replies = Payloads(Request(c.request));
        EXPECT_THAT(replies, ::testing::Contains(c.reply));
        EXPECT_EQ(std::count_if(replies.begin(), replies.end(),
                                [](const std::string& p) { return p == "CMDACK 7" || p.rfind("CMDERROR 7", 0) == 0; }),
                  1)
            << "one answer";
        if (std::string_view(c.request) == "CMD SetJointsToZero" && c.arm != ArmIs::AtRest) {
            Run();
            const auto& joints = Published().actualJointPos;
            EXPECT_GT(std::fabs(*std::max_element(joints.begin(), joints.begin() + 6,
                                                  [](float a, float b) { return std::fabs(a) < std::fabs(b); })),
                      1.0f)
                << "no zero taken under the moving arm";
        }
        if (c.arm == ArmIs::EStopped) {
            sim->inputs[3] = true;
            robot->SetEStopDelayMs(0);
            Run();
        }
        if (c.arm == ArmIs::Moving || c.arm == ArmIs::Braking)
            RunToRest();
        EXPECT_THAT(Payloads(Request("CMD Enable")), ::testing::Contains("CMDACK 7"));
        EXPECT_TRUE(robot->GetHardwareProtocol()->IsMotorsEnabled());
        EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{}) << Shares();
        Reset();
    }
}

} // namespace
} // namespace ZorvanTest
