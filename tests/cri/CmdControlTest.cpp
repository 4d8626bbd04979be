// CMD requests of robot control and motion from loopback clients, on the
// simulated six-axis arm with its control cycle running: replies and log
// lines as the clients know them, what reached the robot master, the
// interpreters and the connection's pending command, and what a passive
// client's request leaves untouched.

#include "CmdTestSupport.h"

#include "support/AllocationCounter.h"

#include <cmath>

namespace ZorvanTest {
namespace {

// ---- Digital I/O and global signals ----------------------------------------------------------

TEST_F(CmdTest, OutputsInputsAndSignalsWithTheirRangesWordsAndLogLines)
{
    // The number on the wire counts from 0 while the log counts from 1, so "DOUT 63" logs DOut64
    // and the refused "DOUT 64" logs 65. Outputs and inputs accept 0 to 63 here, global signals 0
    // to 99. The state word is compared exactly: "true" switches on, and another word such as
    // "TRUE" switches off without an error. A number too large for an int is a parse error, not a
    // range error.
    const struct {
        const char* body;
        const char* reply;
        Level level;
        const char* line;
    } cases[] = {
        {"CMD DOUT 63 true", "CMDACK 7", Level::INFO, "CRI-Server: Setting DOut64 to TRUE"},
        {"CMD DOUT 5 TRUE", "CMDACK 7", Level::INFO, "CRI-Server: Setting DOut6 to FALSE"},
        {"CMD DOUT 64 true", "CMDERROR 7 invalid DOut number", Level::ERROR, "CRI-Server: Invalid DOut number 65!"},
        {"CMD DOUT -1 true", "CMDERROR 7 invalid DOut number", Level::ERROR, "CRI-Server: Invalid DOut number 0!"},
        {"CMD DOUT", "CMDERROR 7 could not parse command", Level::ERROR,
         "CRI-Server: Could not parse CMD DOUT message: 'CRISTART 7 CMD DOUT CRIEND'"},
        // The frame end is the word: off.
        {"CMD DOUT 62", "CMDACK 7", Level::INFO, "CRI-Server: Setting DOut63 to FALSE"},
        {"CMD DOUT 99999999999 true", "CMDERROR 7 could not parse command", Level::ERROR,
         "CRI-Server: Could not parse CMD DOUT message: 'CRISTART 7 CMD DOUT 99999999999 true CRIEND'"},
        {"CMD DIN 2 true", "CMDACK 7", Level::INFO, "CRI-Server: Setting DIn3 to TRUE"},
        {"CMD DIN 64 true", "CMDERROR 7 invalid DIn number", Level::ERROR, "CRI-Server: Invalid DIn number 65!"},
        {"CMD DIN x", "CMDERROR 7 could not parse command", Level::ERROR,
         "CRI-Server: Could not parse CMD DIN message"},
        {"CMD GSIG 99 true", "CMDACK 7", Level::INFO, "CRI-Server: Setting GSig100 to TRUE"},
        {"CMD GSIG 100 true", "CMDERROR 7 invalid GSig number", Level::ERROR, "CRI-Server: Invalid GSig number 101!"},
        {"CMD GSIG 4 false", "CMDACK 7", Level::INFO, "CRI-Server: Setting GSig5 to FALSE"},
    };
    // Output 5 is switched on beforehand so that the "DOUT 5 TRUE" row has something to switch
    // off. Without this the GetDOut(5) check below would hold even if the request did nothing.
    m_Robot->SetManualDOut(5, true);
    for (const auto& c : cases) {
        EXPECT_EQ(AskOne(*m_Active, 7, c.body), c.reply) << c.body;
        // The comparison is with the whole list, so a second line of the same level fails the case
        // as well as a wrong text.
        EXPECT_EQ(Logged(c.level), std::vector<std::string>{c.line}) << c.body;
    }
    // The getters take the same zero-based index as the request, so "DOUT 63" is read back with 63
    // and "DIN 2" with dIns[2].
    EXPECT_TRUE(m_Robot->GetDOut(63));
    EXPECT_FALSE(m_Robot->GetDOut(5));
    EXPECT_TRUE(m_Robot->GetGlobalSignal(99));
    EXPECT_TRUE(m_Robot->GetWorkingState().dIns[2]);
}

TEST_F(CmdTest, AnOutputIsRefusedWithoutLogWhileTheProgramRuns)
{
    // Without the cycle nothing stops the program (the bus of the test is
    // not connected).
    m_Robot->GetTimer()->Stop();
    // The long wait keeps the interpreter busy for the whole test. With a program that ended at
    // once, the output request would be accepted.
    m_Robot->GetIPO().AddCommandWait(0, 60000);
    ASSERT_TRUE(m_Robot->GetIPO().Start());
    // Starting the program may log lines of its own. They are dropped here so that the empty check
    // below speaks for the request alone.
    DrainRelay();
    EXPECT_EQ(AskOne(*m_Active, 3, "CMD DOUT 1 true"), "CMDERROR 3 can not set DOut while program is running");
    EXPECT_TRUE(CRILines().empty());
    EXPECT_FALSE(m_Robot->GetDOut(1));
}

TEST_F(CmdTest, InputsOutsideSimulationAreRefusedBeforeTheirRange)
{
    // The gantry on a bus protocol: not a simulated robot (never connected).
    const std::string text = ReadWholeFile(m_Root / "Data/Robots/CRIGantry.xml");
    std::string real = text;
    // The 21 characters are the length of Protocol="Simulation" with both quotes. If the text is
    // missing from the file, find returns npos and replace throws, so the test cannot go on with
    // an unchanged robot.
    real.replace(real.find("Protocol=\"Simulation\""), 21, "Protocol=\"QTXCANV2\"");
    m_Root.WriteFile("Data/Robots/CRIGantryBus.xml", real);
    m_Robot = std::make_shared<Zorvan::RobotMaster>(0, false);
    m_Robot->Init("TestRobot", "Gantry", "CRIGantryBus.xml");
    ASSERT_FALSE(m_Robot->IsSimulation());
    // The replies must come from the robot created above, so a new client is opened after the swap
    // instead of using m_Active.
    CRIServer* connection = nullptr;
    auto client = Open(connection, true, nullptr, 3);
    // DIN requests are answered for an active client and ignored for a passive one, so the new
    // connection needs the role before it asks.
    connection->SetActive(true, true);
    client->Ping();
    DrainRelay();
    // Input 2 is in range and 70 is not, yet both get the same reply. This shows that the
    // simulation check comes first; the other order would answer 70 with "invalid DIn number".
    for (const char* body : {"CMD DIN 2 true", "CMD DIN 70 true"}) {
        EXPECT_EQ(AskOne(*client, 4, body), "CMDERROR 4 only allowed in simulation mode");
        EXPECT_EQ(Logged(Level::ERROR),
                  std::vector<std::string>{
                      "CRI-Server: Tried to set digital input. This is only allowed in simulation mode!"});
    }
}

// ---- Pending commands of the main loop --------------------------------------------------------

TEST_F(CmdTest, ReplayModesAndReferenceAllBecomeThePendingCommand)
{
    // No replay mode uses -1, so a parameter that Taken fails to write shows up in the comparison.
    int parameter = -1;
    const struct {
        const char* body;
        int code;
        int parameter;
        const char* line;
    } modes[] = {
        {"CMD ProgramReplayMode 0", 7, 0, "CRI-Server: Replay Mode set to Single"},
        {"CMD ProgramReplayMode 1", 8, 1, "CRI-Server: Replay Mode set to Repeat"},
        {"CMD ProgramReplayMode 2", 9, 2, "CRI-Server: Replay Mode set to Step"},
    };
    // The expected code is 7 plus the mode, and the mode is also passed as the parameter:
    // "ProgramReplayMode 2" leaves code 9 with parameter 2. Taken empties the slot in each round,
    // so the next round sees its own command.
    for (const auto& m : modes) {
        EXPECT_EQ(AskOne(*m_Active, 5, m.body), "CMDACK 5");
        EXPECT_EQ(Logged(Level::INFO), std::vector<std::string>{m.line});
        EXPECT_EQ(Taken(*m_ActiveConnection, &parameter), m.code) << m.body;
        EXPECT_EQ(parameter, m.parameter);
    }

    // A bad mode leaves the pending command and its parameter alone.
    EXPECT_EQ(AskOne(*m_Active, 6, "CMD ProgramReplayMode 1"), "CMDACK 6");
    DrainRelay();
    // One value above the range, one below, and one that does not fit an int all end in the same
    // error. Mode 1 was accepted just before and not yet taken, so a bad request that overwrote or
    // cleared it would be noticed.
    for (const char* bad :
         {"CMD ProgramReplayMode 3", "CMD ProgramReplayMode -1", "CMD ProgramReplayMode 99999999999"}) {
        EXPECT_EQ(AskOne(*m_Active, 8, bad), "CMDERROR 8 invalid replay mode");
        EXPECT_EQ(Logged(Level::ERROR), std::vector<std::string>{"CRI-Server: Replay Mode not recongnized!"});
    }
    EXPECT_EQ(Taken(*m_ActiveConnection, &parameter), 8);
    EXPECT_EQ(parameter, 1);
    // Without a number: no reply, nothing pending.
    EXPECT_TRUE(Ask(*m_Active, 9, "CMD ProgramReplayMode").empty());
    // Taken above already removed code 8, so 0 means that the bare keyword left no new command
    // behind.
    EXPECT_EQ(Taken(*m_ActiveConnection), 0);

    // A passive client's request is neither answered nor kept for later.
    EXPECT_TRUE(Ask(*m_Passive, 10, "CMD ProgramReplayMode 1").empty());
    EXPECT_TRUE(Ask(*m_Passive, 11, "CMD ReferenceAllJoints").empty());
    EXPECT_EQ(Taken(*m_PassiveConnection), 0);
    // The role changes after the requests were sent. If the connection had stored them while
    // passive, they would surface now and start a motion nobody is asking for any more.
    m_PassiveConnection->SetActive(true, true);
    EXPECT_EQ(Taken(*m_PassiveConnection), 0);
}

// ---- Override, motion types, zero torque, gripper ----------------------------------------

TEST_F(CmdTest, OverrideClampsAndSavesOnlyChanges)
{
    // The rows build on each other, because each starts from the override the row before left:
    // 100, 100, 40.4, 0, 0, 100. A change is judged after clamping to 0 to 100, so 150 on top of
    // 100 is acknowledged but neither logged nor saved, and the second -5 is no change either.
    // Reordering the rows makes the flags wrong.
    const struct {
        const char* body;
        float result;
        bool changes;
    } cases[] = {
        {"CMD Override 150", 100.0f, false}, // the start value is 100
        {"CMD Override 40.4", 40.4f, true},  {"CMD Override -5", 0.0f, true},
        {"CMD Override -5", 0.0f, false},    {"CMD Override 250", 100.0f, true},
    };
    ASSERT_EQ(m_Robot->GetOverride(), 100.0f);
    // Asking ProjectSaved also resets it, as the alternating results in the loop need. This first
    // call discards a save left over from the setup.
    ProjectSaved();
    for (const auto& c : cases) {
        EXPECT_EQ(AskOne(*m_Active, 2, c.body), "CMDACK 2") << c.body;
        EXPECT_FLOAT_EQ(m_Robot->GetOverride(), c.result) << c.body;
        const std::vector<std::string> lines = CRILines();
        if (c.changes) {
            char line[64];
            // The log rounds to whole percent while the robot keeps the fraction: 40.4 is logged
            // as 40% and read back as 40.4.
            std::snprintf(line, sizeof line, "CRI-Server: Changing override to %.0f%%", static_cast<double>(c.result));
            EXPECT_EQ(lines, std::vector<std::string>{line}) << c.body;
        } else {
            EXPECT_TRUE(lines.empty()) << c.body;
        }
        EXPECT_EQ(ProjectSaved(), c.changes) << c.body;
    }
    // Without a number: nothing at all.
    EXPECT_TRUE(Ask(*m_Active, 3, "CMD Override").empty());
}

TEST_F(CmdTest, MotionTypes)
{
    const struct {
        const char* keyword;
        Zorvan::MotionType mode;
        const char* name;
    } cases[] = {
        {"MotionTypeCartBase", Zorvan::MotionType::CartBase, "CartBase"},
        {"MotionTypeCartTool", Zorvan::MotionType::CartTool, "CartTool"},
        {"MotionTypePlatform", Zorvan::MotionType::Platform, "Platform"},
        {"MotionTypeJoint", Zorvan::MotionType::Joint, "Joint"},
    };
    // Words after the keyword do not disturb the request. Joint stands last because the robot
    // already starts in that mode; as the first row it would pass without a change.
    for (const auto& c : cases) {
        EXPECT_EQ(AskOne(*m_Active, 4, std::string("CMD ") + c.keyword + " ignored words"), "CMDACK 4");
        EXPECT_EQ(m_Robot->GetMotionMode(), c.mode);
        EXPECT_TRUE(Has(Logged(Level::INFO), std::string("CRI-Server: Set motion type to: ") + c.name));
    }
}

TEST_F(CmdTest, ZeroTorqueSwitchesForTheActiveClientAndReportsToEveryone)
{
    // The arm lets only A2 go torque-free.
    const std::string off = "CMD ZeroTorque True False False True False False False False";
    // The first flag tells whether the robot has torque-free axes, the second whether zero torque
    // is on, and then follows one flag per axis. Here the six axis flags are False True False
    // False False False, which is A2; between the two replies just the second flag differs.
    const std::string on = "CMD ZeroTorque True True False True False False False False";
    EXPECT_EQ(AskOne(*m_Active, 1, "CMD ZeroTorque"), off);
    // A passive client gets the current state as its answer, but its word is not carried out. The
    // same holds below for "false" while zero torque is on.
    EXPECT_EQ(AskOne(*m_Passive, 2, "CMD ZeroTorque true"), off);
    EXPECT_FALSE(m_Robot->IsZeroTorqueActive());
    EXPECT_EQ(AskOne(*m_Active, 3, "CMD ZeroTorque TRUE"), on);
    EXPECT_TRUE(m_Robot->IsZeroTorqueActive());
    EXPECT_EQ(AskOne(*m_Passive, 4, "CMD ZeroTorque false"), on);
    // Unlike the output requests, ZeroTorque accepts "TRUE" in capitals. A word that is not true,
    // such as "yes", switches off rather than being refused.
    EXPECT_EQ(AskOne(*m_Active, 5, "CMD ZeroTorque yes"), off);
    EXPECT_FALSE(m_Robot->IsZeroTorqueActive());
}

TEST_F(CmdTest, ZeroTorqueStateOfTheThreeAxisExample)
{
    // This robot has three axes, so the reply is shorter: available, not active, then True True
    // False for the axes. The length of the list follows the robot, and clients must not expect a
    // fixed number of flags.
    m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    m_Robot->Init("TestRobot", "Gantry", "CRIZeroTorque3.xml");
    ASSERT_FALSE(SeriousFail()) << Reason();
    CRIServer* connection = nullptr;
    auto client = Open(connection, true, nullptr, 3);
    EXPECT_EQ(AskOne(*client, 1, "CMD ZeroTorque"), "CMD ZeroTorque True False True True False");

    // A robot without torque-free axes: no axis list.
    m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    m_Robot->Init("TestRobot", "Gantry", "CRIGantry.xml");
    auto other = Open(connection, true, nullptr, 4);
    EXPECT_EQ(AskOne(*other, 1, "CMD ZeroTorque"), "CMD ZeroTorque False False");
}

TEST_F(CmdTest, GripperTakesItsValueAsGiven)
{
    // A value of 250 is acknowledged, not rejected as out of range. A missing number or a word in
    // its place is an error here, whereas Override without a number stays silent.
    EXPECT_EQ(AskOne(*m_Active, 1, "CMD Gripper 250"), "CMDACK 1");
    EXPECT_EQ(AskOne(*m_Active, 2, "CMD Gripper"), "CMDERROR 2 incomplete command");
    EXPECT_EQ(AskOne(*m_Active, 3, "CMD Gripper open"), "CMDERROR 3 incomplete command");
}

// The robot master leaves the gripper and the referencing alone while a
// program or a move-to runs: the request is refused, not acknowledged.
TEST_F(CmdTest, TheGripperAndReferencingAreRefusedWhileARunnerRuns)
{
    m_Robot->GetTimer()->Stop();
    // Both interpreters must block the request on their own, so each runs alone in its round. A
    // check of the program interpreter alone would fail in the second round.
    for (Zorvan::Programs::IPO* runner : {&m_Robot->GetIPO(), &m_Robot->GetMoveToIPO()}) {
        runner->AddCommandWait(0, 60000);
        ASSERT_TRUE(runner->Start());
        EXPECT_EQ(AskOne(*m_Active, 4, "CMD Gripper 250"), "CMDERROR 4 can not move gripper while program is running");
        EXPECT_EQ(AskOne(*m_Active, 6, "CMD ReferenceSingleJoint A1"),
                  "CMDERROR 6 can not reference while program is running");
        // An rfind from position 0 matches only at the start of the text, so 0 would mean that the
        // line begins with this message. It shows that the refused request did not start
        // referencing anyway.
        for (const std::string& line : TextsOf(DrainRelay(), Level::INFO))
            EXPECT_NE(line.rfind("Simulation: referencing axis", 0), 0u);
        // The runner has to end here, otherwise it would still block the second round and the two
        // accepted requests after the loop.
        runner->Stop(Zorvan::Programs::IPO::USER, "");
    }
    EXPECT_EQ(AskOne(*m_Active, 5, "CMD Gripper 250"), "CMDACK 5");
    EXPECT_EQ(AskOne(*m_Active, 7, "CMD ReferenceSingleJoint A1"), "CMDACK 7");
}

// ---- Role ---------------------------------------------------------------------------------

TEST_F(CmdTest, RoleRowsAnswerEveryClient)
{
    EXPECT_EQ(AskOne(*m_Passive, 1, "CMD GetActive"), "CMD Active false");
    EXPECT_EQ(AskOne(*m_Active, 2, "CMD GetActive"), "CMD Active true");
    // The manager decides; without one the role stays.
    EXPECT_EQ(AskOne(*m_Passive, 3, "CMD SetActive TRUE"), "CMD Active false");
    // The word "no" asks to give up the role, yet the answer is the role as it stands and not the
    // one requested.
    EXPECT_EQ(AskOne(*m_Active, 4, "CMD SetActive no"), "CMD Active true");
    std::lock_guard lock(m_Hooks.mutex);
    // Both requests reached the hook in order, with "TRUE" read as true and "no" as false. The
    // passive client's request is passed on too, since this is how a client gets the role.
    EXPECT_EQ(m_Hooks.activeRequests, (std::vector<bool>{true, false}));
}

// ---- Move -----------------------------------------------------------------------------------

TEST_F(CmdTest, MoveDefinesOneMotionAndStartsTheMoveToInterpreter)
{
    IPO& moveTo = m_Robot->GetMoveToIPO();
    // Without the cycle the started motion stays as it was defined (the
    // cycle would plan it and drop it for an unknown frame).
    m_Robot->GetTimer()->Stop();
    // Gives the command only if there is exactly one program with exactly one command, and null
    // otherwise. The casts below turn null into null, so each null check also proves that a new
    // Move replaced the previous motion instead of adding to it. The pointer does not own the
    // command and is read before the next request.
    const auto only = [&]() -> const Zorvan::Programs::Command* {
        const auto programs = moveTo.GetPrograms();
        if (!programs || programs->size() != 1 || programs->front().m_Commands.size() != 1)
            return nullptr;
        return programs->front().m_Commands.front().get();
    };

    // Ten floats: the frame is "#base", a stays at its default.
    EXPECT_EQ(AskOne(*m_Active, 1, "CMD Move Cart 300 10 400 180 0 180 0 0 0 50"), "CMDACK 1");
    EXPECT_TRUE(moveTo.IsReplayRunning());
    const auto* cart = dynamic_cast<const Zorvan::Programs::CommandCartesianTarget*>(only());
    ASSERT_NE(cart, nullptr);
    EXPECT_EQ(cart->m_UserFrame, "#base");
    // The request ends after the tenth number, the velocity 50, so 30 is the default acceleration
    // and not something the client sent.
    EXPECT_EQ(cart->m_Acc, 30.0f);
    EXPECT_EQ(AskOne(*m_Active, 2, "CMD Move Stop"), "CMDACK 2");
    EXPECT_FALSE(moveTo.IsReplayRunning());

    // A frame name and an acceleration.
    EXPECT_EQ(AskOne(*m_Active, 3, "CMD Move RelativeBase 1 2 3 0 0 0 0 0 0 20 table 55"), "CMDACK 3");
    const auto* relative = dynamic_cast<const Zorvan::Programs::CommandRelative*>(only());
    ASSERT_NE(relative, nullptr);
    EXPECT_EQ(relative->m_UserFrame, "table");
    EXPECT_EQ(relative->m_Acc, 55.0f);
    AskOne(*m_Active, 4, "CMD Move Stop");

    // The frame name is one word of at most 1023 characters.
    const std::string longName(1100, 'f');
    // A name that is too long is cut, not refused: of the 1100 letters the first 1023 remain.
    EXPECT_EQ(AskOne(*m_Active, 5, "CMD Move Cart 300 10 400 180 0 180 0 0 0 50 " + longName + " 40"), "CMDACK 5");
    cart = dynamic_cast<const Zorvan::Programs::CommandCartesianTarget*>(only());
    ASSERT_NE(cart, nullptr);
    EXPECT_EQ(cart->m_UserFrame, std::string(1023, 'f'));
    AskOne(*m_Active, 6, "CMD Move Stop");

    // A joint motion has no frame, so the acceleration follows the velocity directly: nine joint
    // values, then 20, then 70. In the Cartesian form the eleventh word is the frame name.
    EXPECT_EQ(AskOne(*m_Active, 7, "CMD Move Joint 10 -20 30 0 45 0 0 0 0 20 70"), "CMDACK 7");
    const auto* joint = dynamic_cast<const Zorvan::Programs::CommandJoint*>(only());
    ASSERT_NE(joint, nullptr);
    EXPECT_EQ(joint->m_Acc, 70.0f);
    AskOne(*m_Active, 8, "CMD Move Stop");
    DrainRelay();

    // Cart and Joint each stop after nine numbers, just short of the velocity, which is the
    // closest an incomplete request can get. A known kind with too few numbers is "incomplete"; an
    // unknown or absent kind is "invalid".
    const struct {
        const char* body;
        const char* reply;
        const char* line;
    } failures[] = {
        {"CMD Move Cart 300 10 400 180 0 180 0 0 0", "CMDERROR 9 incomplete move command",
         "CRI-Server: Incomplete Move Cart command"},
        {"CMD Move Joint 1 2 3 4 5 6 7 8 9", "CMDERROR 9 incomplete move command",
         "CRI-Server: Incomplete Move Joint command"},
        {"CMD Move RelativeJoint 1 2 3", "CMDERROR 9 incomplete move command",
         "CRI-Server: Incomplete Move RelativeJoint command"},
        {"CMD Move RelativeBase 1", "CMDERROR 9 incomplete move command",
         "CRI-Server: Incomplete Move RelativeBase command"},
        {"CMD Move RelativeTool 1 2 3 0 0 0 0 0 0", "CMDERROR 9 incomplete move command",
         "CRI-Server: Incomplete Move RelativeTool command"},
        {"CMD Move Circle 1 2 3", "CMDERROR 9 invalid move command", "CRI-Server: Invalid Move command"},
        {"CMD Move", "CMDERROR 9 invalid move command", "CRI-Server: Invalid Move command"},
    };
    for (const auto& f : failures) {
        EXPECT_EQ(AskOne(*m_Active, 9, f.body), f.reply) << f.body;
        EXPECT_EQ(Logged(Level::ERROR), std::vector<std::string>{f.line}) << f.body;
        // The last good motion was stopped before the loop, so a running interpreter here could
        // only come from the failed request.
        EXPECT_FALSE(moveTo.IsReplayRunning()) << f.body;
    }
}

TEST_F(CmdTest, AMoveThatCannotStartAnswersWithTheReasonAndTheConnectionStays)
{
    // A velocity of 0 defines no motion: nothing to start.
    EXPECT_EQ(AskOne(*m_Active, 1, "CMD Move Joint 10 -20 30 0 45 0 0 0 0 0"), "CMDERROR 1 no program loaded");
    EXPECT_FALSE(m_Robot->GetMoveToIPO().IsReplayRunning());
    // The failed start must not end the connection. The next request uses the same one and differs
    // just in its velocity of 20.
    EXPECT_FALSE(m_ActiveConnection->IsClosed());
    EXPECT_EQ(AskOne(*m_Active, 2, "CMD Move Joint 10 -20 30 0 45 0 0 0 0 20"), "CMDACK 2");
}

// ---- Initial mapping run ----------------------------------------------------------------

TEST_F(CmdTest, InitialMappingRunNeedsSixFloatsPerStationAndTwoStations)
{
    CountingMissions& missions = Missions();
    // A mission is loaded first so that the empty name checked further down means something.
    // Without it the name could be empty from the start.
    missions.LoadProgramSynchronous("Delivery.mis", false);

    // Eleven and thirteen floats for two stations: a warning, no reply.
    for (const char* body : {"CMD StartInitMapRun 2 1 2 3 4 5 6 7 8 9 10 11",
                             "CMD StartInitMapRun 2 1 2 3 4 5 6 7 8 9 10 11 12 13", "CMD StartInitMapRun"}) {
        // Two stations need 2 x 6 = 12 numbers after the count, so 11 and 13 are both wrong. Extra
        // numbers are not ignored, as the log line proves.
        EXPECT_TRUE(Ask(*m_Active, 1, body).empty()) << body;
        EXPECT_EQ(Logged(Level::WARN), std::vector<std::string>{"CRIServer: Received invalid InitMapRun message."});
    }
    // One station: refused; the mission loaded before is gone, nothing starts.
    EXPECT_EQ(AskOne(*m_Active, 2, "CMD StartInitMapRun 1 1 2 0.5 3 4 0.25"), "CMDERROR 2 at least 2 stations needed");
    EXPECT_TRUE(Has(Logged(Level::WARN),
                    "IPOpltf: InitializeMapWithStations not possible. At least 2 stations must be defined!"));
    EXPECT_EQ(missions.starts.load(), 0);
    EXPECT_EQ(missions.GetLoadedMission(), "");

    // A passive client cannot drive the platform.
    EXPECT_TRUE(Ask(*m_Passive, 3, "CMD StartInitMapRun 2 1 2 0 3 4 0 5 6 0 7 8 0").empty());
    // The passive request carries 12 good numbers, so the role is the one thing that can have
    // stopped it.
    EXPECT_EQ(missions.starts.load(), 0);

    // The numbers are not grouped by station: first come x, y and heading of every station for the
    // first list, then the same for the second. Here 1 2 0.5 and 3 4 1.5 form the first list, -1
    // -2 -0.5 and -3 -4 -1.5 the second. So first[1] is (3, 4) with heading 1.5, and second[0]
    // starts with -1.
    EXPECT_EQ(AskOne(*m_Active, 4, "CMD StartInitMapRun 2 1 2 0.5 3 4 1.5 -1 -2 -0.5 -3 -4 -1.5"), "CMDACK 4");
    EXPECT_EQ(missions.starts.load(), 1);
    EXPECT_EQ(missions.GetLoadedMission(), "InitialMappingRun");
    const auto [first, second] = missions.GetMappingStations();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_FLOAT_EQ(first[1].position.x, 3);
    EXPECT_FLOAT_EQ(first[1].position.y, 4);
    EXPECT_FLOAT_EQ(first[1].heading, 1.5f);
    EXPECT_FLOAT_EQ(second[0].position.x, -1);
    EXPECT_FLOAT_EQ(second[1].heading, -1.5f);
}

// ---- Position interface and camera --------------------------------------------------------

TEST_F(CmdTest, PositionInterfaceStateAndSource)
{
    EXPECT_EQ(m_Robot->GetPositionInterfacePort(), 3940u);
    // The reply gives the port, whether the server is started and whether it is in use. Switching
    // the use off first gives the last flag a known value.
    m_Robot->UsePositionInterface(false);
    EXPECT_EQ(AskOne(*m_Passive, 1, "CMD GetPositionInterface"), "CMD PositionInterface 3940 false false");
    // No server, so no client can stream: refused, not switched on (which
    // would stop a running program for nothing).
    EXPECT_EQ(AskOne(*m_Active, 1, "CMD UsePositionInterface true"), "CMDERROR 1 position interface not started");
    EXPECT_FALSE(m_Robot->IsPositionInterfaceInUse());

    unsigned port = 0;
    {
        // The listener lives only in this block. Its port has to be released before the server
        // below can bind it, so the number is kept outside.
        Listener probe; // a free port for the server
        port = probe.Port();
    }
    m_Robot->SetPositionInterfacePort(port);
    m_Robot->StartPositionInterface();
    // The server may need a moment to come up, so the test waits for its state before it asks for
    // it.
    ASSERT_TRUE(WaitFor([&] { return m_Robot->IsPositionInterfaceStarted(); }));
    const std::string p = std::to_string(port);
    EXPECT_EQ(AskOne(*m_Active, 2, "CMD GetPositionInterface"), "CMD PositionInterface " + p + " true false");

    // A successful switch sends two frames, the acknowledgement and then the new state, so Ask is
    // used instead of AskOne.
    std::vector<Frame> frames = Ask(*m_Active, 3, "CMD UsePositionInterface TRUE");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, "CMDACK 3");
    EXPECT_EQ(frames[1].payload, "CMD PositionInterface " + p + " true true");
    EXPECT_TRUE(m_Robot->IsPositionInterfaceInUse());
    EXPECT_TRUE(Has(Logged(Level::INFO), "CRIServer: Using Position Interface as position source"));

    frames = Ask(*m_Active, 4, "CMD UsePositionInterface false");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].payload, "CMD PositionInterface " + p + " true false");
    EXPECT_FALSE(m_Robot->IsPositionInterfaceInUse());

    // The word is checked strictly here, apart from its case: "TRUE" was accepted above, but
    // "maybe" is an error and not a quiet "false" as it would be for ZeroTorque.
    EXPECT_EQ(AskOne(*m_Active, 5, "CMD UsePositionInterface maybe"), "CMDERROR 5 invalid command");
    EXPECT_EQ(Logged(Level::ERROR),
              std::vector<std::string>{"CRI-Server: Received invalid UsePositionInterface message"});
    m_Robot->StopPositionInterface();
}

TEST_F(CmdTest, CameraTriggerByName)
{
    StubCamera* camera = AddCamera("Cam1");
    // The camera was added as "Cam1" and is found as "cam1", so the case of the name does not
    // matter. Its trigger count must stay at 1 through the two failing requests.
    EXPECT_EQ(AskOne(*m_Active, 1, "CMD TriggerCamera cam1"), "CMDACK 1");
    EXPECT_EQ(camera->triggers.load(), 1);
    EXPECT_EQ(AskOne(*m_Active, 2, "CMD TriggerCamera Other"), "CMDERROR 2 could not find camera");
    // The frame end is the name then.
    EXPECT_EQ(AskOne(*m_Active, 3, "CMD TriggerCamera"), "CMDERROR 3 could not find camera");
    EXPECT_EQ(camera->triggers.load(), 1);
    EXPECT_TRUE(CRILines().empty());
}

// ---- Roles and refused numbers ------------------------------------------------------------

TEST_F(CmdTest, GuardedRowsFromAPassiveClientLeaveNoTrace)
{
    StubCamera* camera = AddCamera("Cam1");
    m_Robot->UsePositionInterface(false);
    const float overrideBefore = m_Robot->GetOverride();
    // These requests are well formed apart from the unknown keyword, so silence can only come from
    // the role. GetActive, SetActive, ZeroTorque and GetPositionInterface are not in the list
    // because they answer passive clients as well.
    const char* guarded[] = {
        "CMD DOUT 1 true",
        "CMD DIN 1 true",
        "CMD GSIG 1 true",
        "CMD ProgramReplayMode 1",
        "CMD Reset",
        "CMD Enable",
        "CMD Disable",
        "CMD SetJointsToZero",
        "CMD ReferenceAllJoints",
        "CMD ReferenceSingleJoint A0",
        "CMD ReferenceWithProg",
        "CMD Override 10",
        "CMD MotionTypeCartTool",
        "CMD Gripper 5",
        "CMD Move Joint 10 -20 30 0 45 0 0 0 0 20",
        "CMD Move Stop",
        "CMD StartInitMapRun 2 1 2 0 3 4 0 5 6 0 7 8 0",
        "CMD UsePositionInterface true",
        "CMD TriggerCamera Cam1",
        "CMD NoSuchKeyword 1",
    };
    DrainRelay();
    for (const char* body : guarded) {
        EXPECT_TRUE(Ask(*m_Passive, 12, body).empty()) << body;
        EXPECT_TRUE(CRILines().empty()) << body;
    }
    // Silence alone does not prove that nothing happened, so the state behind the requests is
    // compared too. The values asked for differ from the state before, for example override 10, so
    // a request carried out by mistake would show.
    EXPECT_FALSE(m_Robot->GetDOut(1));
    EXPECT_FALSE(m_Robot->GetGlobalSignal(1));
    EXPECT_EQ(m_Robot->GetOverride(), overrideBefore);
    EXPECT_EQ(m_Robot->GetMotionMode(), Zorvan::MotionType::Joint);
    EXPECT_FALSE(m_Robot->GetMoveToIPO().IsProgramLoaded() && m_Robot->GetMoveToIPO().IsReplayRunning());
    EXPECT_FALSE(m_Robot->IsPositionInterfaceInUse());
    EXPECT_EQ(Missions().starts.load(), 0);
    EXPECT_EQ(camera->triggers.load(), 0);
    EXPECT_EQ(Taken(*m_PassiveConnection), 0);

    // The active client's unknown keyword.
    EXPECT_EQ(AskOne(*m_Active, 13, "CMD NoSuchKeyword 1"), "CMDERROR 13 could not parse command");
    // The log names the keyword without its argument, unlike the DOUT parse error, which quotes
    // the whole frame.
    EXPECT_EQ(Logged(Level::ERROR),
              std::vector<std::string>{"CRI-Server: Could not parse robot command 'NoSuchKeyword'!"});
}

TEST_F(CmdTest, NumbersThatAreNotFiniteOrTooLargeChangeNothing)
{
    const float overrideBefore = 40.0f;
    // The start value 40 lies inside the range on purpose: an infinity that was clamped instead of
    // refused would give 100 or 0 and be noticed. With 100 as the start value, "inf" could slip
    // through.
    m_Robot->SetOverride(overrideBefore);
    // 1e40 is a proper number but larger than a float can hold, about 3.4e38, so it is refused
    // like the infinities.
    for (const char* bad : {"nan", "inf", "1e40", "-inf"}) {
        const std::string b = bad;
        const std::string bodies[] = {
            "CMD Override " + b,
            "CMD Gripper " + b,
            "CMD Move Joint 10 -20 30 0 45 0 0 0 0 " + b,
            "CMD Move Joint 10 -20 30 0 45 0 0 0 0 20 " + b,
            "CMD Move Cart 300 10 " + b + " 180 0 180 0 0 0 50",
            "CMD Move RelativeTool 1 2 3 0 0 0 0 0 0 20 " + b,
            "CMD StartInitMapRun 2 1 2 0 3 4 0 5 6 0 7 8 " + b,
            "CMD StartInitMapRun 2 1 2 0 3 4 0 5 6 0 " + b + " 8 0",
        };
        // The bad number stands in different places, as velocity, acceleration, coordinate or
        // heading. It must be refused before anything is stored, so neither a command nor a
        // mapping station may remain from the good numbers in front of it.
        for (const std::string& body : bodies) {
            EXPECT_EQ(AskOne(*m_Active, 20, body), "CMDERROR 20 invalid number") << body;
            EXPECT_FLOAT_EQ(m_Robot->GetOverride(), overrideBefore) << body;
            EXPECT_EQ(m_Robot->GetMoveToIPO().GetLoadedCommandCount(), 0) << body;
            EXPECT_EQ(Missions().starts.load(), 0) << body;
            EXPECT_TRUE(Missions().GetMappingStations().first.empty()) << body;
        }
    }
    // The station count is an integer, and a value beyond its range gets the same refusal as a bad
    // float.
    EXPECT_EQ(AskOne(*m_Active, 21, "CMD StartInitMapRun 1e40 1 2"), "CMDERROR 21 invalid number");
    // This covers the whole test: no refused request marked the project for saving, and neither
    // did the direct SetOverride call at its start.
    EXPECT_FALSE(ProjectSaved());
}

TEST(CmdScan, TheNumbersOfOverrideAndMoveAreReadWithoutAllocating)
{
    int id = 0;
    float value = 0;
    std::array<float, 11> v{};
    AllocationCounter counter;
    // Everything the scans write to is created before the counter, and the repetition makes even
    // an occasional allocation visible. Both outcomes are covered: a complete scan and one refused
    // at its last number, 1e40, after ten good ones.
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(
            Zorvan::CRIScan("CRISTART 7 CMD Override 42.5 CRIEND", "CRISTART %d CMD Override %f CRIEND", &id, &value)
                .Complete(2));
        EXPECT_TRUE(Zorvan::CRIScan("CRISTART 8 CMD Move Joint 1 2 3 4 5 6 7 8 9 20 1e40 CRIEND",
                                    "CRISTART %d CMD Move Joint %f %f %f %f %f %f %f %f %f %f %f CRIEND", &id, &v[0],
                                    &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10])
                        .refused);
    }
    // The count is read before the remaining check, so it covers the loop and nothing after it.
    EXPECT_EQ(counter.Count(), 0u);
    EXPECT_EQ(value, 42.5f);
}

} // namespace
} // namespace ZorvanTest
