// Program, mission and position-interface control of the robot master: the
// refusals of StartProgram in their order, the external-axis velocities
// across a pause, the loads and their codes, the logic program's repeat
// mode, switching the position interface, the interpreter error hook and
// the mission operations.

#include "RobotProgramTestSupport.h"

#include <gmock/gmock.h>

#include <future>

namespace ZorvanTest {
namespace {

using ::testing::ElementsAre;
using Zorvan::EXECACK;
using Zorvan::EXECEND;
using Zorvan::Logging::LogLevel;

constexpr const char* LongWait = "<Wait Nr=\"1\" Type=\"Time\" Seconds=\"100\"/>\n";

class MissionRecorder : public Zorvan::MissionInterpreter {
public:
    void SetControlParams(std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic>) override {}
    int LoadProgramSynchronous(const std::string& name, bool) override
    {
        calls.push_back("Load " + name);
        if (name == "busy.xml")
            return 1;
        loaded = name == "missing.xml" ? "" : name;
        return 0;
    }
    void SetRepeat(bool) override {}
    bool GetRepeat() const override { return false; }
    void GetNextPosition(int, float, DataTypes::RobotState*) override {}
    bool Start() override
    {
        calls.push_back("Start");
        return true;
    }
    void Pause(StopReasonPltf reason) override { calls.push_back("Pause " + std::to_string(reason)); }
    void Stop(StopReasonPltf reason, const std::string&) override { calls.push_back("Stop " + std::to_string(reason)); }
    void DeleteAll() override { calls.push_back("DeleteAll"); }
    bool IsProgramLoaded() const override { return !loaded.empty(); }
    bool IsRunning() const override { return false; }
    std::string GetLoadedMission() const override { return loaded; }

    std::vector<std::string> calls;
    std::string loaded;
};

class RobotProgramControlTest : public RobotProgramTest {
protected:
    std::vector<std::string> Messages()
    {
        std::lock_guard lock(m_MessageMutex);
        return std::exchange(m_Messages, {});
    }
    void CatchMessages()
    {
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = [this](const std::string& m) {
            std::lock_guard lock(m_MessageMutex);
            m_Messages.push_back(m);
        };
    }
    void TearDown() override
    {
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = nullptr;
        RobotProgramTest::TearDown();
    }
    // The ERROR lines of StartProgram's refusals.
    static std::vector<std::string> Refusals(const std::vector<std::string>& errors)
    {
        std::vector<std::string> out;
        for (const std::string& line : errors)
            if (line.rfind("Can not start program", 0) == 0)
                out.push_back(line);
        return out;
    }

    std::mutex m_MessageMutex;
    std::vector<std::string> m_Messages;
};

// StartProgram refuses in the order brake, referencing, enabled,
// referenced; the first failing check wins. With the bus down only the
// first two apply.
TEST_F(RobotProgramControlTest, StartProgramRefusalOrder)
{
    struct Case {
        const char* name;
        bool brake, referencing, notEnabled, notReferenced, busDown;
        const char* error; // empty: the program starts
        const char* display;
    };
    const Case cases[] = {
        {"brake first", true, false, true, true, false, "Can not start program while brake is enabled",
         "Cannot start, brake not released!"},
        {"referencing", false, true, true, true, false, "Can not start program while referencing",
         "Cannot start, referencing!"},
        {"not enabled", false, false, true, true, false,
         "Can not start program, not enabled and not in simulation/debug mode. Error state: _MNE",
         "Cannot start, not enabled!"},
        {"not referenced", false, false, false, true, false, "Can not start program, not referenced",
         "Cannot start, not referenced!"},
        {"bus down skips enabled and referenced", false, false, true, true, true, "", "Starting Program"},
        {"bus down keeps the brake", true, false, false, false, true, "Can not start program while brake is enabled",
         "Cannot start, brake not released!"},
        {"bus down keeps referencing", false, true, false, false, true, "Can not start program while referencing",
         "Cannot start, referencing!"},
        {"all well", false, false, false, false, false, "", "Starting Program"},
    };
    std::string text = ReadWholeFile(RobotFile("Arm6.xml"));
    text.replace(text.find("<Brake Active=\"false\"/>"), 23,
                 "<Brake Active=\"true\" DOutChannel=\"3\" DelayMS=\"0\"/>");
    WriteRobotFile("Arm6.xml", text);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildArm();
        Load(robot->GetIPO(), "wait.xml", LongWait);
        // The delayed release that enabling asked for completes first.
        robot->SetBrake(true, true);
        Step();
        if (c.brake)
            robot->SetBrake(false, true);
        if (c.referencing)
            robot->ReferenceAllJoints(false);
        if (c.notEnabled) {
            sim->shortError = "_MNE";
            Step();
        }
        if (c.notReferenced) {
            sim->m_ReferencingMandatory = true;
            sim->GetRobotAxis(0)->m_Referenced = false;
        }
        if (c.busDown)
            sim->Disconnect();
        DrainRelay();
        CatchMessages();
        robot->StartProgram();
        const std::vector<std::string> refusals = Refusals(Lines(LogLevel::ERROR));
        const std::vector<std::string> messages = Messages();
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(refusals.empty()) << ::testing::PrintToString(refusals);
            EXPECT_TRUE(robot->GetIPO().IsReplayRunning());
        } else {
            EXPECT_EQ(refusals, (std::vector<std::string>{c.error}));
            EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
        }
        EXPECT_TRUE(Contains(messages, c.display)) << ::testing::PrintToString(messages);
        robot.reset();
    }
}

// The E1..E3 velocities of a running program are saved at a pause and
// given back once by the next start.
TEST_F(RobotProgramControlTest, ExternalVelocitiesAreSavedAtAPauseAndRestoredOnce)
{
    BuildArm();
    Zorvan::Hardware::ExternalAxis axis;
    axis.m_Number = 0;
    axis.m_MotionMode = Zorvan::Hardware::ExternalAxis::Velocity;
    axis.m_CanId = 112;
    axis.m_GearScale = 100;
    axis.m_VelMax = 80;
    robot->SetExternalAxis(axis);
    robot->SetVelocityE1(50);
    ASSERT_EQ(robot->GetVelocityE1(), 50.0f);
    Load(robot->GetIPO(), "wait.xml", LongWait);
    robot->StartProgram();
    ASSERT_TRUE(robot->GetIPO().IsReplayRunning());

    robot->PauseProgram(IPO::USER);
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::PAUSED);
    EXPECT_EQ(robot->GetWorkingState().savedJointVel[6], 50.0f);
    EXPECT_EQ(robot->GetWorkingState().setpointJointVel[6], 0.0f);

    robot->StartProgram();
    EXPECT_TRUE(robot->GetIPO().IsReplayRunning());
    EXPECT_EQ(robot->GetWorkingState().setpointJointVel[6], 50.0f);
    EXPECT_EQ(robot->GetWorkingState().savedJointVel[6], 0.0f);

    // Without a pause in between nothing is given back.
    robot->ResetVelocities();
    robot->StartProgram();
    EXPECT_EQ(robot->GetWorkingState().setpointJointVel[6], 0.0f);
}

// Loads: a refused load gives its code and "Failed to load and start
// program"; an accepted load that left no such program gives 4 and "Could
// not load program"; a good one starts.
TEST_F(RobotProgramControlTest, LoadAndStartCodes)
{
    BuildArm();
    WriteProgram("good.xml", LongWait);
    m_Root.WriteFile("Data/Programs/broken.xml", "<Program><Nonsense/></Program>");

    // Another load holds the interpreter's loader lock.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        IPO::LoaderLock lock(robot->GetIPO());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    DrainRelay();
    EXPECT_EQ(robot->LoadProgramAndStart("good.xml"), 1);
    release.set_value();
    holder.join();
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "RobotMaster: Failed to load and start program"));
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());

    EXPECT_EQ(robot->LoadProgramAndStart("bad name.xml"), 2);
    EXPECT_EQ(robot->LoadProgramAndStart("../outside.xml"), 3);
    for (const char* name : {"missing.xml", "broken.xml"}) {
        SCOPED_TRACE(name);
        DrainRelay();
        EXPECT_EQ(robot->LoadProgramAndStart(name), Zorvan::RobotMaster::LOAD_NOT_LOADED);
        EXPECT_TRUE(
            Contains(Lines(LogLevel::ERROR), std::string("RobotMaster: Could not load program '") + name + "'"));
        EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    }

    EXPECT_EQ(robot->LoadProgramAndStart("good.xml"), 0);
    EXPECT_TRUE(robot->GetIPO().IsReplayRunning());

    // The asynchronous form stops the running program here and loads and
    // starts on a thread of its own.
    m_Events.Take();
    robot->LoadProgramAndStartAsync("good.xml", IPO::MODBUS);
    const std::vector<RobotEvent> stopped = m_Events.Take();
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.front(), (RobotEvent{EXECEND, 0, 0, "good.xml", "MODBUS"}));
    EXPECT_TRUE(WaitUntil([&] { return robot->GetIPO().IsReplayRunning(); }));
}

// A logic program loaded and started this way runs in REPEAT, whatever
// mode it had; a failed load gives the same codes.
TEST_F(RobotProgramControlTest, LogicProgramLoadedThisWayRunsInRepeat)
{
    BuildArm();
    WriteProgram("logic.xml", LongWait);
    robot->GetLogicIPO().m_ReplayMode.store(IPO::STEP);
    EXPECT_EQ(robot->LoadLogicProgramAndStart("missing.xml"), Zorvan::RobotMaster::LOAD_NOT_LOADED);
    EXPECT_EQ(robot->GetLogicIPO().m_ReplayMode.load(), IPO::STEP);
    EXPECT_EQ(robot->LoadLogicProgramAndStart("logic.xml"), 0);
    EXPECT_EQ(robot->GetLogicIPO().m_ReplayMode.load(), IPO::REPEAT);
    EXPECT_TRUE(robot->GetLogicIPO().IsReplayRunning());
    // The motion program is not involved.
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());

    robot->GetLogicIPO().OffsetSet({1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1});
    robot->LoadLogicProgramAndStartAsync("logic.xml", IPO::USER);
    EXPECT_EQ(robot->GetLogicIPO().m_JointOffset[0], 0.0f);
    EXPECT_TRUE(WaitUntil([&] { return robot->GetLogicIPO().IsReplayRunning(); }));
}

// UsePositionInterface(true) twice: one log line, one stop of the running
// program and move-to; off again with its own line; StartProgram switches
// it off even when it refuses.
TEST_F(RobotProgramControlTest, SwitchingThePositionInterfaceOnTwiceActsOnce)
{
    BuildArm();
    Load(robot->GetIPO(), "wait.xml", LongWait);
    robot->StartProgram();
    Load(robot->GetMoveToIPO(), "MoveTo.xml", LongWait);
    ASSERT_TRUE(robot->GetMoveToIPO().Start());
    m_Events.Take();
    DrainRelay();
    robot->UsePositionInterface(true);
    robot->UsePositionInterface(true);
    EXPECT_TRUE(robot->IsPositionInterfaceInUse());
    EXPECT_EQ(CountOf(Lines(LogLevel::INFO), "RobotMaster: Enabling position interface"), 1);
    EXPECT_THAT(m_Events.Take(),
                ElementsAre(RobotEvent{EXECEND, 0, 0, "wait.xml", "USER"},
                            RobotEvent{EXECEND, 0, 0, "MoveTo.xml", "USER"}));
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());

    // Not enabled from the next cycle on; that cycle found no client of the
    // position interface and switched it off, so it is switched on again.
    sim->shortError = "_MNE";
    Step();
    robot->UsePositionInterface(true);
    DrainRelay();
    robot->StartProgram();
    const std::vector<RelayedEntry> entries = DrainRelay();
    EXPECT_FALSE(robot->IsPositionInterfaceInUse());
    EXPECT_EQ(CountOf(TextsOf(entries, LogLevel::INFO), "RobotMaster: Disabling position interface"), 1);
    EXPECT_EQ(Refusals(TextsOf(entries, LogLevel::ERROR)).size(), 1u);
    robot->UsePositionInterface(false);
    EXPECT_TRUE(Lines(LogLevel::INFO).empty());
}

// The interpreters' error hook: a stop applies the outputs configured for
// errors; a pause (stopped false) changes no output.
TEST_F(RobotProgramControlTest, InterpreterErrorsApplyTheErrorOutputsOnlyWhenStopped)
{
    BuildArm();
    robot->m_DOutOnReset[2] = Zorvan::DOutTargetState::True;
    robot->m_DOutOnReset[7] = Zorvan::DOutTargetState::True;
    robot->DOutResetOnReset();
    robot->m_DOutOnError[2] = Zorvan::DOutTargetState::False;
    DrainRelay();
    robot->IPOError(&robot->GetIPO(), false);
    EXPECT_TRUE(robot->GetWorkingState().dOuts[2]);
    EXPECT_TRUE(Lines(LogLevel::INFO).empty());
    robot->IPOError(&robot->GetIPO(), true);
    EXPECT_FALSE(robot->GetWorkingState().dOuts[2]);
    EXPECT_TRUE(robot->GetWorkingState().dOuts[7]); // NoChange
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "RobotMaster: Resetting DOuts on error (IPOError)"));

    // Installed on the interpreters: a stopping error reaches it, a pausing one
    // does not.
    robot->DOutResetOnReset();
    Load(robot->GetIPO(), "wait.xml", LongWait);
    robot->StartProgram();
    robot->GetIPO().m_StopOnError.store(false);
    robot->ErrorStateProgram(IPO::ERROR, true, "paused");
    EXPECT_TRUE(robot->GetWorkingState().dOuts[2]);
    robot->GetIPO().m_StopOnError.store(true);
    robot->StartProgram();
    robot->ErrorStateProgram(IPO::ERROR, true, "stopped");
    EXPECT_FALSE(robot->GetWorkingState().dOuts[2]);
}

// Settings and the position-interface forwarders.
TEST_F(RobotProgramControlTest, SettingsLogWhatTheySet)
{
    BuildArm();
    DrainRelay();
    robot->EnableDebugMode(true);
    robot->SetIgnoreCollisionFlag(true);
    robot->SetIgnoreCollisionFlag(false);
    robot->SetReferencingMandatory(true);
    EXPECT_EQ(Lines(LogLevel::INFO),
              (std::vector<std::string>{"Enabling debug mode: true", "Disabling collision avoidance...",
                                        "Enabling collision avoidance...", "Setting referencing mandatory: true"}));
    EXPECT_TRUE(robot->m_DebugMode.load());
    EXPECT_TRUE(sim->m_ReferencingMandatory);

    const unsigned port = FreeLoopbackPort();
    robot->SetPositionInterfacePort(port);
    EXPECT_EQ(robot->GetPositionInterfacePort(), port);
    robot->StartPositionInterface();
    EXPECT_TRUE(WaitUntil([&] { return robot->IsPositionInterfaceStarted(); }));
    robot->UsePositionInterface(true);
    DrainRelay();
    robot->StopPositionInterface();
    EXPECT_FALSE(robot->IsPositionInterfaceStarted());
    EXPECT_FALSE(robot->IsPositionInterfaceInUse());
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "RobotMaster: Disabling position interface"));
}

// Missions: start, pause, stop and the loads act on the mission
// interpreter and the motion program as the operations say.
TEST_F(RobotProgramControlTest, MissionOperations)
{
    MissionRecorder* mission = nullptr;
    Zorvan::RobotMaster::SetMissionInterpreterFactory([&mission](Zorvan::RobotMaster&) {
        auto made = std::make_unique<MissionRecorder>();
        mission = made.get();
        return made;
    });
    BuildArm();
    ASSERT_NE(mission, nullptr);
    Load(robot->GetIPO(), "wait.xml", LongWait);
    robot->StartProgram();
    CatchMessages();
    robot->StartMission();
    EXPECT_TRUE(Contains(Messages(), "Starting Mission"));
    robot->PauseMission(Zorvan::MissionInterpreter::USER);
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::PAUSED);
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::USER);
    robot->StopMission(Zorvan::MissionInterpreter::PLC);
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::STOPPED);
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PROGRAM);
    robot->DeleteMission();
    EXPECT_EQ(mission->calls, (std::vector<std::string>{"Start", "Pause 1", "Stop 2", "DeleteAll"}));

    mission->calls.clear();
    EXPECT_EQ(robot->LoadMissionAndStart("busy.xml"), 1);
    EXPECT_EQ(robot->LoadMissionAndStart("missing.xml"), Zorvan::RobotMaster::LOAD_NOT_LOADED);
    EXPECT_EQ(robot->LoadMissionAndStart("tour.xml"), 0);
    EXPECT_EQ(mission->calls,
              (std::vector<std::string>{"Load busy.xml", "Load missing.xml", "Load tour.xml", "Start"}));
}

} // namespace
} // namespace ZorvanTest
