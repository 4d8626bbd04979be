// The cyclic status of every connection: STATUS against golden lines, its
// packed fields, the schedule of a new connection, the configuration
// burst, RUNSTATE, VARIABLES and the project-file notice, driven through
// the manager's per-pass relays as the main loop drives them.

#include "ManagerTestSupport.h"

#include "config/UserFramesSingleton.h"
#include "core/ExternalAxis.h"
#include "core/UserFrame.h"
#include "cri/CRIStatusFormat.h"
#include "kinematics/tools/Tool.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "programs/ProgramMemory.h"

#include "support/AllocationCounter.h"

#include <regex>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;
using Zorvan::CRIServerManager;
using Level = Zorvan::Logging::LogLevel;

// One pass of the main loop's CRI work with the given state.
void Pass(CRIServerManager& manager, const DataTypes::RobotState& state)
{
    // The order matters: the state is handed over first so that the STATUS line published next
    // shows it and not that of the pass before. Server messages follow the cyclic data.
    manager.CallSetCurrentPos(state);
    manager.CallPublishData();
    manager.CallSendServerMessage();
}

// Skips other payloads up to the next STATUS line. On a timeout it gives "(none)", so a comparison
// fails with readable text instead of reading an empty optional.
std::string NextStatus(Client& client)
{
    return ReadUntil(client, [](const std::string& p) { return StartsWith(p, "STATUS "); }).value_or("(none)");
}

// A state with a value in every group of the line.
DataTypes::RobotState SampleState()
{
    DataTypes::RobotState state;
    // The first six places belong to robot axes and the last three to external axes. On a
    // four-axis robot the 5 at index 6 is the first external axis, and the line must show it right
    // behind the 40.
    state.targetJointPos = {10, 20, 30, 40, 0, 0, 5, 0, 0};
    state.actualJointPos = {11, 21, 31, 41, 0, 0, 6, 0, 0};
    state.targetToolAxes = {50, 0, 0};
    state.actualToolAxes = {49.5f, 0, 0};
    state.SetABC(30, 20, 10);
    // Column 3 of the matrix holds the position; SetABC above gave the orientation.
    state.tcp(0, 3) = 150;
    state.tcp(1, 3) = 200;
    state.tcp(2, 3) = 300;
    state.platformPoseOdometry = DataTypes::Pose(1.5f, -2.0f, 0.25f);
    // Differs from the odometry pose on purpose: the golden line expects 1.500 -2.000 0.250, so
    // taking the map pose would fail the test.
    state.platformPoseMap = DataTypes::Pose(9.0f, 9.0f, 1.0f);
    state.velocityOverride = 75;
    // Input i is bit i of a hexadecimal number: 0 and 63 give 8000000000000001, and output 4 gives
    // 10.
    state.dIns[0] = true;
    state.dIns[63] = true;
    state.dOuts[4] = true;
    state.eStop = 2;
    state.supplyVoltage = 24000;
    state.currentAll = 1500;
    for (int i = 0; i < 9; ++i)
        state.jointCurrents[static_cast<std::size_t>(i)] = i + 1;
    state.hardwareStateString = "MNE";
    state.jointErrorCodes[0] = static_cast<Zorvan::Hardware::JointErrorCode>(3);
    state.cartesianVelocity = 12.34f;
    return state;
}

// Each group has 16 numbers: nine joints with the external axis moved to the fifth place, three
// tool axes from the tenth place on, then four zeros. The target and actual values differ, so a
// mix-up of the two shows.
const char* const SampleJoints = "POSJOINTSETPOINT 10.00 20.00 30.00 40.00 5.00 0.00 0.00 0.00 0.00 50.00 0.00 0.00 "
                                 "0.00 0.00 0.00 0.00 POSJOINTCURRENT 11.00 21.00 31.00 41.00 6.00 0.00 0.00 0.00 "
                                 "0.00 49.50 0.00 0.00 0.00 0.00 0.00 0.00 ";
// Decimals differ by group: one for positions, two for angles, three for the platform pose, and
// 12.34 is shortened to 12.3. Currents and error codes are filled up to 16 entries, and the
// currents keep their order, as the shift of external axes applies to the positions only. The
// trailing space joins the FRAMEROBOT part, which each test adds itself.
const char* const SampleRest = "POSCARTROBOT 150.0 200.0 300.0 30.00 20.00 10.00 POSCARTPLATTFORM 1.500 -2.000 0.250 "
                               "OVERRIDE 75.0 DIN 8000000000000001 DOUT 10 ESTOP 2 SUPPLY 24000 CURRENTALL 1500 "
                               "CURRENTJOINTS 1 2 3 4 5 6 7 8 9 0 0 0 0 0 0 0 ERROR MNE 3 0 0 0 0 0 0 0 0 0 0 0 0 0 "
                               "0 0 KINSTATE 0 OPMODE -1 CARTSPEED 12.3 GSIG 0 ";

// Fixture for tests that need a manager and real clients; the pure formatting functions are tested
// without it, under StatusFormat.
class StatusTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        Manager().m_IgnoreTimeout = true;
    }
    void TearDown() override
    {
        // The frames live in a singleton and would outlast the test. The base frame is made active
        // first, so that "turned" is not deleted while in use, and the check is there because most
        // tests do not define it.
        Zorvan::UserFramesSingleton* frames = Zorvan::UserFramesSingleton::Instance();
        frames->SetActiveFrame("#base");
        if (frames->IsUserFrameDefined("turned"))
            frames->DeleteUserFrame("turned");
        ManagerTest::TearDown();
    }
    // The four-axis SCARA with one external axis.
    void UseScaraWithExternalAxis()
    {
        // The old robot is released before the new one is built; a plain assignment would
        // construct the second while the first still exists.
        m_Robot.reset();
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        m_Robot->Init("TestRobot", "Scara", "CRIScara.xml");
        // An ASSERT in a helper leaves only the helper; the calling test goes on.
        ASSERT_FALSE(SeriousFail()) << Reason();
        StartCycle(*m_Robot);
        Zorvan::Hardware::ExternalAxis axis;
        axis.m_Number = 0;
        axis.m_CanId = 80;
        axis.m_GearScale = 100;
        axis.m_VelMax = 100;
        axis.m_Acc = 500;
        m_Robot->SetExternalAxis(axis);
    }
};

TEST_F(StatusTest, GoldenLinesOfFourAxesWithAShiftedExternalAxisInTheBaseAndInATurnedFrame)
{
    UseScaraWithExternalAxis();
    StartManager();
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    const DataTypes::RobotState state = SampleState();

    // Base frame first: the FRAMEROBOT numbers then simply repeat those of POSCARTROBOT.
    Pass(Manager(), state);
    EXPECT_EQ(NextStatus(client),
              std::string("STATUS MODE joint ") + SampleJoints + SampleRest +
                  "FRAMEROBOT #base 150.0 200.0 300.0 30.00 20.00 10.00");

    // A frame turned 90 degrees about z at (100, 0, 0): base +y is its +x.
    Zorvan::UserFramesSingleton* frames = Zorvan::UserFramesSingleton::Instance();
    // The points are the origin, one on the x axis and one on the side of y, so frame x is base +y
    // and frame y is base -x. The position (150, 200, 300) lies (50, 200, 300) from the origin,
    // which reads 200, -50, 300 in the frame. The first angle turns back by 90 degrees, from 30 to
    // -60; the other two stay.
    frames->DefineUserFrame("turned", DataTypes::UserFrame({100, 0, 0}, {100, 1, 0}, {99, 0, 0}));
    frames->SetActiveFrame("turned");
    // The same state again, so only the FRAMEROBOT part may change.
    Pass(Manager(), state);
    EXPECT_EQ(NextStatus(client),
              std::string("STATUS MODE joint ") + SampleJoints + SampleRest +
                  "FRAMEROBOT turned 200.0 -50.0 300.0 -60.00 20.00 10.00");
}

TEST_F(StatusTest, ModeTextsFollowTheRobotMastersMotionMode)
{
    StartManager();
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    // Joint comes last because it is also the mode without any setting; in first place it would
    // pass even if SetMotionMode had no effect.
    const std::pair<Zorvan::MotionType, const char*> cases[] = {
        {Zorvan::MotionType::CartBase, "STATUS MODE cartbase "},
        {Zorvan::MotionType::CartTool, "STATUS MODE carttool "},
        {Zorvan::MotionType::Joint, "STATUS MODE joint "},
    };
    for (const auto& [mode, prefix] : cases) {
        m_Robot->SetMotionMode(mode);
        Pass(Manager(), DataTypes::RobotState());
        EXPECT_TRUE(StartsWith(NextStatus(client), prefix)) << prefix;
    }
    // Asked of the function directly: 3 has its own text, while 7 falls back to "joint".
    EXPECT_STREQ(Zorvan::CRIMotionModeText(3), "platform");
    EXPECT_STREQ(Zorvan::CRIMotionModeText(7), "joint");
}

TEST(StatusFormat, GlobalSignalsAsOneHexadecimalNumber)
{
    struct Case {
        std::vector<int> set;
        const char* text;
    };
    // Signal i sets bit i % 4 of hexadecimal digit i / 4, counted from the right, without leading
    // zeros. Signal 64 is a 1 followed by 16 zeros, more than a 64-bit integer can hold. Signal 99
    // is bit 3 of digit 24, so an 8 leads 25 digits, and signal 1 makes the last one a 2.
    const Case cases[] = {
        {{}, "0"},
        {{0}, "1"},
        {{4, 63}, "8000000000000010"},
        {{64}, "10000000000000000"},
        {{64, 0}, "10000000000000001"},
        {{99, 1}, "8000000000000000000000002"},
    };
    for (const Case& c : cases) {
        std::array<bool, 100> signals{};
        for (int i : c.set)
            signals[static_cast<std::size_t>(i)] = true;
        // The buffer must hold 25 digits and the terminating zero, which EXPECT_STREQ relies on.
        char text[Zorvan::CRIGlobalSignalsSize];
        Zorvan::CRIFormatGlobalSignals(signals, text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(StatusFormat, ExternalAxesMoveBehindTheRobotAxes)
{
    struct Case {
        int robotAxes, externalAxes;
        std::array<float, 9> expected;
    };
    // External axis k moves from index 6 + k to robotAxes + k, and its old place is cleared. With
    // 4 and 1 the 7 goes to index 4 and index 6 becomes 0, while the 6 at index 5 stays. With six
    // robot axes source and target are the same, and the value must not be cleared.
    const Case cases[] = {
        {6, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {4, 1, {1, 2, 3, 4, 7, 6, 0, 8, 9}},
        {3, 3, {1, 2, 3, 7, 8, 9, 0, 0, 0}},
        // Overlapping indices: E2 lands where E1 was cleared.
        {5, 2, {1, 2, 3, 4, 5, 7, 8, 0, 9}},
        {3, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        std::array<float, 9> joints{1, 2, 3, 4, 5, 6, 7, 8, 9};
        Zorvan::CRIShiftExternalAxes(joints, c.robotAxes, c.externalAxes);
        EXPECT_EQ(joints, c.expected) << c.robotAxes << " robot, " << c.externalAxes << " external axes";
    }
}

TEST(StatusFormat, RunStatesAsTheClientsCountThem)
{
    // The numbers cannot be passed through: 0 becomes 1, while 1 and -1 both become 0.
    EXPECT_EQ(Zorvan::CRIClientRunState(0), 1); // paused
    EXPECT_EQ(Zorvan::CRIClientRunState(2), 2); // running
    EXPECT_EQ(Zorvan::CRIClientRunState(1), 0);
    EXPECT_EQ(Zorvan::CRIClientRunState(-1), 0);
}

TEST_F(StatusTest, GlobalSignalsComeFromThePublishedStateNotThePassState)
{
    StartManager();
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    DataTypes::RobotState state;
    state.gSigs[64] = true;
    Pass(Manager(), state);
    // The signal is set in the pass's state, yet the line says 0. Searching up to FRAMEROBOT pins
    // the whole number and not just its first digit.
    EXPECT_NE(NextStatus(client).find(" GSIG 0 FRAMEROBOT "), std::string::npos);

    // The pass's text goes out as it is.
    const std::shared_ptr<CRIServer> connection = Manager().GetActiveServer();
    Zorvan::CRIPublishPass pass;
    Zorvan::CRIFormatGlobalSignals(state.gSigs, pass.globalSignals);
    connection->PublishData(pass);
    EXPECT_NE(NextStatus(client).find(" GSIG 10000000000000000 FRAMEROBOT "), std::string::npos);
}

TEST_F(StatusTest, FormattingTheStatusLineAllocatesNothing)
{
    StartManager();
    Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    const std::shared_ptr<CRIServer> connection = Manager().GetActiveServer();
    connection->SetCurrentPos(SampleState());
    Zorvan::CRIPublishPass pass;
    // The first call may allocate, so it is made before the counter exists; the second has to
    // manage with the room already there.
    connection->FormatStatus(pass); // the frame name's room
    AllocationCounter counter;
    const char* line = connection->FormatStatus(pass);
    // Read before the next check, whose own strings could allocate and spoil the count.
    EXPECT_EQ(counter.Count(), 0u);
    EXPECT_TRUE(StartsWith(line, "STATUS MODE joint POSJOINTSETPOINT 10.00"));
}

// ---- Schedule of a new connection -------------------------------------------------------------

TEST_F(StatusTest, ANewConnectionGetsTheBurstOnceThenTheMessagesOnTheirPassCounters)
{
    StartManager();
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    const std::vector<std::string> start = ReadBurst(client);
    // An ASSERT, since the entries are read by index below. The role is stated twice, at the start
    // and at the end of the burst.
    ASSERT_EQ(start.size(), 6u);
    EXPECT_EQ(start[0], "CMD Active true");
    EXPECT_EQ(start[1], "MESSAGE Zorvan Version V980-15-000-2");
    EXPECT_EQ(start[2], "MESSAGE Configuration: \"\" Type: \"\" Gripper: \"\" Simulation: yes");
    EXPECT_EQ(start[3], "MESSAGE VelocitySetting: \"0\"");
    EXPECT_TRUE(StartsWith(start[4], "MESSAGE Connection ID 1, log time ")) << start[4];
    EXPECT_EQ(start[5], "CMD Active true");

    // Heads per pass, pass 1 first: slot messages every 21 passes from the
    // fifth, OPINFO every 101, VARIABLES every 5. Each pass begins with its
    // STATUS line.
    const int passes = 103;
    for (int pass = 1; pass <= passes; ++pass)
        Pass(Manager(), DataTypes::RobotState());
    std::vector<std::vector<std::string>> heads;
    for (const Frame& frame : client.Ping()) {
        const std::string head = frame.payload.substr(0, frame.payload.find(' '));
        // A STATUS line opens the group of its pass, and what follows belongs to it. The ASSERT
        // below guards back() against a message that comes before the first STATUS.
        if (head == "STATUS")
            heads.emplace_back();
        ASSERT_FALSE(heads.empty()) << frame.payload;
        // RUNSTATE comes once per interpreter, so its second word is kept too. "RUNSTATE " has
        // nine characters, hence the search for the next space from 9.
        heads.back().push_back(head == "RUNSTATE" ? frame.payload.substr(0, frame.payload.find(' ', 9)) : head);
    }
    ASSERT_EQ(heads.size(), static_cast<std::size_t>(passes));
    for (int pass = 1; pass <= passes; ++pass) {
        std::vector<std::string> expected{"STATUS"};
        // The counters start at 0 on pass 1. Slot 4 is thus pass 5, 26, 47 and so on, slot 8 pass
        // 9 and slot 12 pass 13. On pass 26 VARIABLES is due as well (25 % 5 is 0) and comes after
        // the RUNSTATE lines, as the order of these blocks demands.
        const int slot = (pass - 1) % 21;
        if (slot == 4)
            expected.insert(expected.end(), {"RUNSTATE MAIN", "RUNSTATE LOGIC", "RUNSTATE MISSION"});
        if (slot == 8)
            expected.push_back("GRIPPERSTATE");
        if (slot == 12)
            expected.push_back("CYCLESTAT");
        if ((pass - 1) % 101 == 0)
            expected.push_back("OPINFO");
        if ((pass - 1) % 5 == 0)
            expected.push_back("VARIABLES");
        EXPECT_EQ(heads[static_cast<std::size_t>(pass - 1)], expected) << "pass " << pass;
    }
}

TEST_F(StatusTest, TheBurstNamesTheConfigurationAndInSeriousFailureTheReason)
{
    Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
    const std::string oldName = state.m_RobotName;
    // One backslash in the name; the message must carry two, since the text stands in quotes.
    state.m_RobotName = "Cell\\7";
    StartManager();
    Zorvan::StateSingleton::SetSeriousFail("5 robot file broken");
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    const std::vector<std::string> messages = ReadBurst(client);
    // Restored before the checks: a failing ASSERT returns at once and would leave the name in the
    // singleton for later tests.
    state.m_RobotName = oldName;
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[2], "MESSAGE Configuration: \"Cell\\\\7\" Type: \"\" Gripper: \"\" Simulation: yes");
    EXPECT_TRUE(StartsWith(messages[4], "MESSAGE Connection ID 1, log time "));
    // The reason is an additional message before the closing CMD, which makes seven instead of
    // six.
    EXPECT_EQ(messages[5], "MESSAGE Serious Failure 5 robot file broken");
    EXPECT_EQ(messages[6], "CMD Active true");
}

TEST_F(StatusTest, PeriodicMessagesCarryTheirValues)
{
    // The factory has to be set before the robot is built, so the robot is replaced here. It is
    // static, and is emptied again below so that later robots do not get a mission interpreter
    // from it.
    Zorvan::RobotMaster::SetMissionInterpreterFactory(&Zorvan::ProgramsPltf::MakeMissionInterpreter);
    m_Robot.reset();
    m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    m_Robot->Init("TestRobot", "Gantry", "CRIGantry.xml");
    StartCycle(*m_Robot);
    Zorvan::RobotMaster::SetMissionInterpreterFactory({});
    m_Robot->GetMissionInterpreter()->LoadProgramSynchronous("tour.xml", true);
    // Only the logic interpreter gets another replay mode; in the expected lines its last number
    // is 2 where the others have 1.
    m_Robot->GetLogicIPO().m_ReplayMode = Zorvan::Programs::IPO::STEP;
    m_Robot->GetKinematic()->m_Tool->SetCurrentState(42.5f);
    Zorvan::Programs::ProgramMemory& memory = m_Robot->GetProgramMemory();
    memory.SetVariableSingle("speed", 2.5, true, false);
    DataTypes::RobotState pose;
    pose.SetABC(30, 20, 10);
    pose.tcp(0, 3) = 100;
    pose.tcp(1, 3) = 200;
    pose.tcp(2, 3) = 300;
    pose.targetJointPos = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    memory.SetVariablePos("p1", pose, true, Zorvan::Programs::StoreContentType::Unchanged, false);

    StartManager();
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    ReadBurst(client);
    std::vector<std::string> messages;
    // Thirteen passes reach each message type once at least: OPINFO and VARIABLES on pass 1,
    // RUNSTATE on 5, GRIPPERSTATE on 9 and CYCLESTAT on 13.
    for (int pass = 1; pass <= 13; ++pass) {
        Pass(Manager(), DataTypes::RobotState());
        for (const Frame& frame : client.Ping())
            if (!StartsWith(frame.payload, "STATUS "))
                messages.push_back(frame.payload);
    }
    const Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
    using Zorvan::SystemVar;
    // The counters depend on what ran before, so the expected line is built from their present
    // values. The sixth field is a fixed 0.
    const std::string opinfo = "OPINFO " + std::to_string(state.GetSystemVar(SystemVar::ProgramStarts)) + " " +
        std::to_string(state.GetSystemVar(SystemVar::UpTimeComplete)) + " " +
        std::to_string(state.GetSystemVar(SystemVar::UpTimeEnabled)) + " " +
        std::to_string(state.GetSystemVar(SystemVar::UpTimeMotion)) + " " +
        std::to_string(state.GetSystemVar(SystemVar::UpTimeLast)) + " 0 " +
        std::to_string(state.GetSystemVar(SystemVar::ProgramStartsLast)) + " " +
        std::to_string(state.GetSystemVar(SystemVar::PlatformDist));
    EXPECT_TRUE(Has(messages, opinfo)) << opinfo;
    EXPECT_TRUE(Has(messages, "RUNSTATE MAIN none none 0 -1 0 1"));
    EXPECT_TRUE(Has(messages, "RUNSTATE LOGIC none none 0 -1 0 2"));
    EXPECT_TRUE(Has(messages, "RUNSTATE MISSION tour.xml none 1 -1 0 1"));
    EXPECT_TRUE(Has(messages, "GRIPPERSTATE 42.5"));
    const auto cyclestat = std::find_if(messages.begin(), messages.end(),
                                        [](const std::string& m) { return StartsWith(m, "CYCLESTAT "); });
    ASSERT_NE(cyclestat, messages.end());
    // The first number is measured and only its form can be checked; the second is 0.0 here.
    EXPECT_TRUE(std::regex_match(*cyclestat, std::regex(R"(CYCLESTAT \d+\.\d 0\.0)"))) << *cyclestat;
    const auto variables =
        std::find_if(messages.begin(), messages.end(), [](const std::string& m) { return StartsWith(m, "VARIABLES"); });
    ASSERT_NE(variables, messages.end());
    EXPECT_NE(variables->find(" ValueNrVariable speed 2.5"), std::string::npos) << *variables;
    // A position variable lists x, y, z, the three angles and then the nine joint values.
    EXPECT_NE(variables->find(" ValuePosVariable p1 100 200 300 30 20 10 1 2 3 4 5 6 7 8 9"), std::string::npos)
        << *variables;
}

// ---- Project-file notice and variables ------------------------------------------------------------

TEST_F(StatusTest, TheProjectFileNoticeReachesEveryConnectionOnce)
{
    StartManager();
    std::vector<Client*> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(&Connect());
        ASSERT_TRUE(WaitForRegistered(static_cast<std::size_t>(i + 1)));
    }
    m_Project->ScheduleProjectFileUpdateNotification();
    Pass(Manager(), DataTypes::RobotState());
    // The second pass shows that the notice is not repeated. All connections must have got it in
    // the first, not just the one served first.
    Pass(Manager(), DataTypes::RobotState());
    for (Client* client : clients) {
        int notices = 0;
        for (const Frame& frame : client->Ping())
            notices += frame.payload == "CONFIG ProjectFile Corvane.prj" ? 1 : 0;
        EXPECT_EQ(notices, 1);
    }
}

TEST_F(StatusTest, VariablesDeletedWhileClientsPublishAreSkippedAndNoConnectionEnds)
{
    Manager().m_IgnoreTimeout = true;
    StartManager();
    std::vector<Client*> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(&Connect());
        ASSERT_TRUE(WaitForRegistered(static_cast<std::size_t>(i + 1)));
    }
    Zorvan::Programs::ProgramMemory& memory = m_Robot->GetProgramMemory();
    std::atomic<bool> stop{false};
    // Fills and clears the memory without pause, so that variables vanish while a pass is listing
    // them. The thread uses locals by reference and must be joined before they go.
    std::thread churn([&] {
        for (int round = 0; !stop; ++round) {
            for (int i = 0; i < 20; ++i)
                memory.SetVariableSingle("tmp" + std::to_string(i), round, true, false);
            memory.Clear();
        }
    });
    // Passes while the variables come and go; the clients read all along.
    std::atomic<bool> reading{true};
    std::vector<std::thread> readers;
    // The client pointer is copied, because the loop variable changes with each turn; the flag is
    // shared. Constant reading keeps unread data from piling up in the sockets.
    for (Client* client : clients)
        readers.emplace_back([client, &reading] {
            while (reading)
                client->Read(10ms);
        });
    // VARIABLES is due every fifth pass, which gives each connection 40 lists to build against the
    // changing memory.
    for (int pass = 0; pass < 200; ++pass)
        Pass(Manager(), DataTypes::RobotState());
    // The churn ends first and the readers last, so the clients take data as long as anything
    // changes. A std::thread destroyed without a join would end the whole test program.
    stop = true;
    churn.join();
    reading = false;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(Registered(), 3u);
    // Being registered is not enough: a connection could have ended and still be listed, so its
    // running state is checked too.
    for (const std::shared_ptr<CRIServer>& connection : Manager().GetInstances())
        EXPECT_TRUE(connection->IsRunning());
    for (const std::string& line : Logged(Level::ERROR))
        EXPECT_EQ(line.find("write error"), std::string::npos) << line;
}

} // namespace
} // namespace ZorvanTest
