// VAR, PROG and KINEMATIC requests of a client on the simulated six-axis
// arm: variables read and written by role, teach-in appends to the motion
// program (which then runs), joint/Cartesian translation both ways, and
// the push of changed variables to every client of the manager.

#include "CRITestSupport.h"
#include "ManagerTestSupport.h"

#include "hardware/HardwareProtocol.h"
#include "programs/commands/CommandDIO.h"
#include "programs/commands/CommandGripper.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandLinear.h"
#include "programs/commands/CommandRelative.h"
#include "programs/commands/CommandWait.h"

#include <cmath>
#include <sstream>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;
using Zorvan::Programs::Command;
using Zorvan::Programs::IPO;
using Zorvan::Programs::MemoryPosition;
using Level = Zorvan::Logging::LogLevel;

// Splits at whitespace, with runs of blanks counting as one separator, so the tests can address
// reply fields by index. A pose reply has 18 tokens: three words, x y z a b c at 3 to 8, nine
// joints at 9 to 17.
std::vector<std::string> Tokens(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> tokens;
    for (std::string token; in >> token;)
        tokens.push_back(token);
    return tokens;
}

// The six-axis arm with its control cycle running, a client per role.
class ArmTest : public CRITest {
protected:
    // The arm is set up before any client connects, and a fatal failure there ends the set-up at
    // once. The closing Ping and DrainRelay take away frames and log lines of the set-up, so that
    // a test sees its own.
    void SetUp() override
    {
        CRITest::SetUp();
        ASSERT_NO_FATAL_FAILURE(UseArm6());
        DrainRelay();
        m_Active = Open(m_ActiveConnection);
        m_ActiveConnection->SetActive(true, false);
        m_Passive = Open(m_PassiveConnection, true, nullptr, 2);
        ASSERT_TRUE(m_ActiveConnection->IsActive());
        m_Active->Ping();
        DrainRelay();
    }

    Zorvan::Programs::ProgramMemory& Memory() { return m_Robot->GetProgramMemory(); }
    IPO& Motion() { return m_Robot->GetIPO(); }
    // Counts the commands of the first program, which is where the PROG rows append. A missing or
    // empty program list counts as 0, so this also works right after DeleteAll.
    int CommandCount()
    {
        const auto programs = Motion().GetPrograms();
        return programs && !programs->empty() ? static_cast<int>(programs->front().m_Commands.size()) : 0;
    }
    // Gives the most recently appended command as class C. Unlike CommandCount it does not check
    // for an empty list, so a command must have been appended first. A command of another class
    // throws, which fails the test with a message instead of dereferencing null.
    template <typename C>
    const C& Last()
    {
        const auto programs = Motion().GetPrograms();
        const auto* found = dynamic_cast<const C*>(programs->front().m_Commands.back().get());
        if (found == nullptr)
            throw std::logic_error("last command of another class");
        return *found;
    }

    // Filled in by Open and not deleted by the fixture. They are the server's ends of the
    // connections, while the unique_ptr members below are the client ends the tests talk through.
    CRIServer* m_ActiveConnection = nullptr;
    CRIServer* m_PassiveConnection = nullptr;
    std::unique_ptr<Client> m_Active;
    std::unique_ptr<Client> m_Passive;
};

// ---- VAR -----------------------------------------------------------------------------------

TEST_F(ArmTest, VarReadingRowsAnswerBothRoles)
{
    Memory().SetVariableSingle("Count", 2.5, true, false);
    Memory().SetVariablePosJoint("home", true, 10, 20, 30, 40, 50, 60, 0, 0, 0);
    // Writing a number to a position variable sets its number field and leaves its type alone:
    // home answers 7 to GetNrVariable below and is still listed under POS with its joints.
    ASSERT_TRUE(Memory().SetVariableSingle("home", 7, false, false));
    Memory().SetVariableSingle("zeta", -0.125, true, false);
    ASSERT_TRUE(Memory().HasVariable("count") && Memory().HasVariable("zeta"));
    // Names are matched and answered in lower case. With no name given, the frame's closing word
    // CRIEND is taken as the name, hence criend in the reply. A system variable number that is
    // missing or too large for the integer is reported as -1, while -3 is echoed as sent.
    const struct {
        const char* body;
        const char* reply;
    } cases[] = {
        {"VAR GetNrVariable COUNT", "VARINFO ValueNrVariable count 2.5"},
        // A position variable's number field.
        {"VAR GetNrVariable home", "VARINFO ValueNrVariable home 7"},
        {"VAR GetNrVariable nothere", "VARERROR ValueNrVariable nothere variable_not_known"},
        {"VAR GetNrVariable", "VARERROR ValueNrVariable criend variable_not_known"},
        {"VAR GetPosVariable nothere", "VARERROR ValuePosVariable nothere variable_not_known"},
        {"VAR GetSystemVariable", "VARERROR ValueSystemVariable -1 variable_not_known"},
        {"VAR GetSystemVariable -3", "VARERROR ValueSystemVariable -3 variable_not_known"},
        {"VAR GetSystemVariable 99999999999", "VARERROR ValueSystemVariable -1 variable_not_known"},
        {"VAR GetSystemVariable 7", "VARINFO ValueSystemVariable 7 Value -1"},
    };
    for (Client* client : {m_Active.get(), m_Passive.get()}) {
        for (const auto& c : cases)
            EXPECT_EQ(AskOne(*client, 5, c.body), c.reply) << c.body;
    }

    // The lists in storage order, by type.
    std::string numbers = "VARLIST NR", positions = "VARLIST POS";
    // The expected lists are built from the memory itself, because it may hold variables this test
    // did not create. The two find checks then make sure that the variables created above really
    // are in them, count directly before zeta.
    for (const std::string& name : Memory().GetVariableNames())
        (Memory().GetVariableType(name) == MemoryPosition::TypeNumber ? numbers : positions) += " " + name;
    EXPECT_NE(numbers.find(" count zeta"), std::string::npos) << numbers;
    EXPECT_NE(positions.find(" home"), std::string::npos) << positions;
    EXPECT_EQ(AskOne(*m_Passive, 6, "VAR GetNrVariableList"), numbers);
    EXPECT_EQ(AskOne(*m_Passive, 6, "VAR GetPosVariableList"), positions);

    // x, y, z of the pose the arm has at the joints, a, b, c, nine joints.
    const std::vector<std::string> pos = Tokens(AskOne(*m_Active, 8, "VAR GetPosVariable Home"));
    // Three words, six pose values and nine joints make 18. The name comes back as home although
    // the request said Home.
    ASSERT_EQ(pos.size(), 18u);
    EXPECT_EQ(pos[2], "home");
    const MemoryPosition home = Memory().GetVariable("home");
    // Column 3 of the tcp matrix is the translation, so rows 0 to 2 are compared with tokens 3 to
    // 5. The tolerance allows for the rounding of the numbers in the text.
    for (int row = 0; row < 3; ++row)
        EXPECT_NEAR(std::stod(pos[3 + row]), home.m_State.tcp(row, 3), 1e-2);
    EXPECT_EQ(std::vector<std::string>(pos.begin() + 9, pos.end()),
              (std::vector<std::string>{"10", "20", "30", "40", "50", "60", "0", "0", "0"}));
}

TEST_F(ArmTest, VarSetRowsChangeExistingVariablesOfTheActiveClientOnly)
{
    Memory().SetVariableSingle("count", 1, true, false);
    Memory().SetVariablePosJoint("home", true, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(Memory().HasVariable("count") && Memory().HasVariable("home"));
    // A name of 300 characters is refused as a wrong argument and not shortened; otherwise the row
    // could create or change a variable under a cut name.
    const std::string longName(300, 'n');
    // The rows separate two refusals: a well-formed request for an unknown name gives
    // variable_not_known, while missing or non-finite values give the argument error. 1e39 belongs
    // to the second kind because it is beyond the range of a float, which ends near 3.4e38.
    const struct {
        std::string body;
        std::string reply;
    } cases[] = {
        {"VAR SetVariableSingle Count 4.5", "CMDACK 11"},
        {"VAR SetVariableSingle ghost 3", "CMDERROR 11 variable_not_known"},
        {"VAR SetVariableSingle count", "CMDERROR 11 wrong_nr_of_arguments_in_cmd"},
        {"VAR SetVariableSingle", "CMDERROR 11 wrong_nr_of_arguments_in_cmd"},
        {"VAR SetVariableSingle " + longName + " 3", "CMDERROR 11 wrong_nr_of_arguments_in_cmd"},
        {"VAR SetVariableSingle count nan", "CMDERROR 11 wrong_nr_of_arguments_in_cmd"},
        {"VAR SetVariableSingle count inf", "CMDERROR 11 wrong_nr_of_arguments_in_cmd"},
        {"VAR SetVariablePosJoint home 5 10 15 20 25 30 0 0 0", "CMDACK 11"},
        {"VAR SetVariablePosJoint ghost 5 10 15 20 25 30 0 0 0", "CMDERROR 11 variable_not_known"},
        {"VAR SetVariablePosJoint home 5 10 15 20 25 30 0 0", "CMDERROR 11 wrong_nr_of_arguments_in_cmd"},
        {"VAR SetVariablePosJoint home 5 10 nan 20 25 30 0 0 0", "CMDERROR 11 wrong_nr_of_arguments_in_cmd"},
        {"VAR SetVariablePosCart ghost 500 0 400 0 0 0 0 0 0", "CMDERROR 11 variable_not_known"},
        {"VAR SetVariablePosCart home 500 0 1e39 0 0 0 0 0 0", "CMDERROR 11 wrong_nr_of_arguments_in_cmd"},
    };
    // The passive client's Set rows do nothing and answer nothing.
    for (const auto& c : cases)
        EXPECT_TRUE(Ask(*m_Passive, 11, c.body).empty()) << c.body;
    // The passive client goes first, while both variables still have their starting values. Run
    // after the active client, a row that wrongly took effect would store the same values again
    // and go unnoticed.
    EXPECT_EQ(Memory().GetVariable("count").m_Value, 1.0);
    EXPECT_EQ(Memory().GetVariable("home").m_State.targetJointPos[0], 0.0f);

    // The rows run in order on the same variables. The first sets count to 4.5 and the later ones
    // for count fail, so finding 4.5 afterwards also shows that a refused row leaves the old value
    // in place.
    for (const auto& c : cases)
        EXPECT_EQ(AskOne(*m_Active, 11, c.body), c.reply) << c.body;
    EXPECT_EQ(Memory().GetVariable("count").m_Value, 4.5);
    EXPECT_FALSE(Memory().HasVariable("ghost"));
    EXPECT_FALSE(Memory().HasVariable(longName));
    EXPECT_EQ(Memory().GetVariable("home").m_State.targetJointPos,
              (std::array<float, 9>{5, 10, 15, 20, 25, 30, 0, 0, 0}));

    // A reachable pose: the joints move with it.
    DataTypes::RobotState state = Memory().GetVariable("home").m_State;
    const float x = state.tcp(0, 3), y = state.tcp(1, 3), z = state.tcp(2, 3);
    std::ostringstream body;
    body << "VAR SetVariablePosCart home " << x << ' ' << y << ' ' << z - 20 << ' ' << state.a << ' ' << state.b << ' '
         << state.c << " 0 0 0";
    EXPECT_EQ(AskOne(*m_Active, 12, body.str()), "CMDACK 12");
    EXPECT_NEAR(Memory().GetVariable("home").m_State.tcp(2, 3), z - 20, 1e-2);
    // An unknown keyword: an error line for the active client only.
    DrainRelay();
    // The passive client asks first, while the log is still empty. In the other order the active
    // client's error line would already be there and the check for silence would mean nothing.
    EXPECT_TRUE(Ask(*m_Passive, 13, "VAR Frobnicate x").empty());
    EXPECT_TRUE(Logged(Level::ERROR).empty());
    EXPECT_TRUE(Ask(*m_Active, 13, "VAR Frobnicate x").empty());
    EXPECT_EQ(Logged(Level::ERROR), (std::vector<std::string>{"CRI-Server: Could not parse VAR command!"}));
}

TEST_F(ArmTest, SendVariablePushesNumbersAndPositionsButNeverTheCurrentPosition)
{
    Memory().SetVariableSingle("count", 3, true, false);
    Memory().SetVariablePosJoint("home", true, 10, 20, 30, 40, 50, 60, 0, 0, 0);
    ASSERT_TRUE(Memory().HasVariable("count") && Memory().HasVariable("home"));
    // Reads away whatever arrived so far, so that the frames returned by the second Ping are those
    // caused by the four SendVariable calls.
    m_Active->Ping();
    const auto count = std::make_shared<const MemoryPosition>(Memory().GetVariable("count"));
    const auto home = std::make_shared<const MemoryPosition>(Memory().GetVariable("home"));
    DataTypes::RobotState state;
    // Sent first on purpose: if it were pushed, it would appear as frame 0 and the count would be
    // 3. The null pointer is skipped as well, so four calls leave two frames.
    const auto position = std::make_shared<const MemoryPosition>("#position", state, true);
    m_ActiveConnection->SendVariable(position);
    m_ActiveConnection->SendVariable(count);
    m_ActiveConnection->SendVariable(home);
    m_ActiveConnection->SendVariable(nullptr);
    const std::vector<Frame> frames = m_Active->Ping();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, "VARINFO ValueNrVariable count 3");
    // A pushed position has the same text as the reply to GetPosVariable, so a client can read
    // both with one parser.
    EXPECT_EQ(frames[1].payload, AskOne(*m_Active, 1, "VAR GetPosVariable home"));
}

// ---- PROG ----------------------------------------------------------------------------------

TEST_F(ArmTest, ProgRowsAppendWithTheirDefaultsAndAnswerWithIdAndLine)
{
    // Starts from nothing, so the first append has to create the program itself. It gets the name
    // new.xml, and the count of 12 further down covers this test's commands alone.
    Motion().DeleteAll();
    EXPECT_EQ(AskOne(*m_Active, 21, "PROG 3 JOINT 10 20 30 40 50 60 EXT 0 0 0 VEL 50"), "PROGACK 21 3");
    // The request gave neither ACC nor SM, so these are the defaults, 40 and 20. The next request
    // gives both and must replace them.
    EXPECT_EQ(Last<Zorvan::Programs::CommandJoint>().m_Acc, 40.0f);
    EXPECT_EQ(Last<Zorvan::Programs::CommandJoint>().m_Smooth, 20.0f);
    EXPECT_EQ(Last<Zorvan::Programs::CommandJoint>().m_VelPercent, 50.0f);
    EXPECT_EQ(Last<Zorvan::Programs::CommandJoint>().m_Target.targetJointPos,
              (std::array<float, 9>{10, 20, 30, 40, 50, 60, 0, 0, 0}));
    EXPECT_EQ(Motion().GetLoadedProgramName(), "new.xml");

    // The reply carries the frame id and then the line number of the request. That number is
    // echoed and is not the place in the program: this is the second command, yet it answers with
    // 4.
    EXPECT_EQ(AskOne(*m_Active, 22, "PROG 4 JOINT 1 2 3 4 5 6 EXT 0 0 0 VEL 50 ACC 80 SM 5"), "PROGACK 22 4");
    EXPECT_EQ(Last<Zorvan::Programs::CommandJoint>().m_Acc, 80.0f);
    EXPECT_EQ(Last<Zorvan::Programs::CommandJoint>().m_Smooth, 5.0f);

    EXPECT_EQ(AskOne(*m_Active, 23, "PROG 5 LINEAR 400 0 300 0 90 0 EXT 0 0 0 VELMMS 100"), "PROGACK 23 5");
    // Without USERFRAME a linear move refers to #base.
    EXPECT_EQ(Last<Zorvan::Programs::CommandLinear>().m_UserFrame, "#base");
    EXPECT_EQ(AskOne(*m_Active, 24, "PROG 6 LINEAR 400 0 300 0 90 0 EXT 0 0 0 VELMMS 100 USERFRAME table ACC 60 SM 0"),
              "PROGACK 24 6");
    EXPECT_EQ(Last<Zorvan::Programs::CommandLinear>().m_UserFrame, "table");
    EXPECT_EQ(Last<Zorvan::Programs::CommandLinear>().m_Acc, 60.0f);
    // A frame name far beyond the field is cut at the field, never written
    // past it.
    const std::string huge(5000, 'f');
    // The reply is not compared here, just the stored name: of the 5000 characters 1023 are kept.
    AskOne(*m_Active, 25, "PROG 7 LINEAR 400 0 300 0 90 0 EXT 0 0 0 VELMMS 100 USERFRAME " + huge + " ACC 60 SM 0");
    EXPECT_EQ(Last<Zorvan::Programs::CommandLinear>().m_UserFrame, std::string(1023, 'f'));

    EXPECT_EQ(AskOne(*m_Active, 26, "PROG 8 GRIPPER 1 2 3"), "PROGACK 26 8");
    EXPECT_EQ(Last<Zorvan::Programs::CommandGripper>().m_GripperTargets, (std::array<float, 3>{1, 2, 3}));
    EXPECT_EQ(AskOne(*m_Active, 27, "PROG 9 WAIT 250"), "PROGACK 27 9");
    EXPECT_EQ(Last<Zorvan::Programs::CommandWait>().m_Duration, 250);
    EXPECT_EQ(AskOne(*m_Active, 28, "PROG 10 DOUT 7 TRUE"), "PROGACK 28 10");
    EXPECT_EQ(Last<Zorvan::Programs::CommandDIO>().m_Channel, 7);
    EXPECT_TRUE(Last<Zorvan::Programs::CommandDIO>().m_State);
    // A word such as yes is no error: the command is appended and acknowledged, but with the state
    // false.
    EXPECT_EQ(AskOne(*m_Active, 29, "PROG 11 DOUT 2 yes"), "PROGACK 29 11");
    EXPECT_FALSE(Last<Zorvan::Programs::CommandDIO>().m_State);

    using Zorvan::Programs::CommandRelative;
    EXPECT_EQ(AskOne(*m_Active, 32, "PROG 12 RELATIVEJOINT 1 2 3 4 5 6 EXT 0 0 0 VEL 50 ACC 80 SM 5"), "PROGACK 32 12");
    EXPECT_EQ(Last<CommandRelative>().m_MoType, CommandRelative::joint);
    EXPECT_EQ(Last<CommandRelative>().m_Offset.targetJointPos, (std::array<float, 9>{1, 2, 3, 4, 5, 6, 0, 0, 0}));
    EXPECT_EQ(Last<CommandRelative>().m_Acc, 80.0f);
    EXPECT_EQ(Last<CommandRelative>().m_Smooth, 5.0f);
    // The first three numbers are the offset. The fourth is required too, as the RELATIVETOOL row
    // with three numbers among the errors shows. The move is in the base frame here and in the
    // tool frame for RELATIVETOOL.
    EXPECT_EQ(AskOne(*m_Active, 33, "PROG 13 RELATIVELINEAR 10 0 -5 100"), "PROGACK 33 13");
    EXPECT_EQ(Last<CommandRelative>().m_MoType, CommandRelative::cartbase);
    EXPECT_EQ(Last<CommandRelative>().m_UserFrame, "#base");
    EXPECT_EQ(Last<CommandRelative>().m_Offset.tcp.GetTranslation(), (DataTypes::Vector3{10, 0, -5}));
    EXPECT_EQ(AskOne(*m_Active, 34, "PROG 14 RELATIVETOOL 0 0 20 50 ACC 60 SM 0"), "PROGACK 34 14");
    EXPECT_EQ(Last<CommandRelative>().m_MoType, CommandRelative::carttool);
    EXPECT_EQ(Last<CommandRelative>().m_Acc, 60.0f);
    const int appended = CommandCount();
    // Two JOINT, three LINEAR, one GRIPPER, one WAIT, two DOUT and three relative moves make 12,
    // so each acknowledged request added exactly one command.
    EXPECT_EQ(appended, 12);

    // Errors append nothing.
    const struct {
        const char* body;
        const char* reply;
    } errors[] = {
        {"PROG 12 DOUT 7", "PROGERROR 30 12 incomplete_argument"},
        {"PROG 12 JOINT 1 2 3 4 5 6 EXT 0 0 0", "PROGERROR 30 12 incomplete_argument"},
        {"PROG 12 JOINT 1 2 nan 4 5 6 EXT 0 0 0 VEL 10", "PROGERROR 30 12 incomplete_argument"},
        {"PROG 12 JOINT 1 2 3 4 5 6 EXT 0 0 0 VEL 10 ACC inf", "PROGERROR 30 12 incomplete_argument"},
        {"PROG 12 LINEAR 1 2 3 4 5 6 EXT 0 0 0 VELMMS -nan", "PROGERROR 30 12 incomplete_argument"},
        {"PROG 12 GRIPPER 1 2", "PROGERROR 30 12 incomplete_argument"},
        {"PROG 12 WAIT", "PROGERROR 30 12 incomplete_argument"},
        {"PROG 12 RELATIVETOOL 1 2 3", "PROGERROR 30 12 incomplete_argument"},
        {"PROG 12 RELATIVELINEAR 1 2 3 inf", "PROGERROR 30 12 incomplete_argument"},
        {"PROG 12 WAIT 99999999999", "PROGERROR 30 12 incomplete_argument"},
        // An unknown keyword reports line 0.
        {"PROG 12 CIRCLE 1 2 3", "PROGERROR 30 0 unknown_command"},
    };
    for (const auto& e : errors)
        EXPECT_EQ(AskOne(*m_Active, 30, e.body), e.reply) << e.body;
    EXPECT_EQ(CommandCount(), appended);

    // A passive client does not reach PROG at all.
    DrainRelay();
    // The client gets no reply, so the refusal shows in the log alone. The prefix carries the 2
    // that was given to Open for the passive client.
    EXPECT_TRUE(Ask(*m_Passive, 31, "PROG 1 WAIT 10").empty());
    EXPECT_EQ(CommandCount(), appended);
    EXPECT_EQ(Logged(Level::WARN),
              (std::vector<std::string>{
                  Prefixed("CRI message read but not parsed: PROG: CRISTART 31 PROG 1 WAIT 10 CRIEND", 2)}));
}

// The appended program starts on the simulated arm; the motion itself is
// the control cycle's.
TEST_F(ArmTest, AnAppendedProgramRunsToItsTargetsOnTheSimulatedArm)
{
    const std::array<float, 6> first{5, -5, 10, 0, 15, 0};
    const std::array<float, 6> second{-5, 0, 15, 5, 20, -5};
    // The pose of the first target, for a linear move back to it.
    const std::vector<std::string> pose = Tokens(AskOne(*m_Passive, 40, "KINEMATIC TranslateToCart 5 -5 10 0 15 0"));
    ASSERT_EQ(pose.size(), 18u);
    const std::string cartesian =
        pose[3] + " " + pose[4] + " " + pose[5] + " " + pose[6] + " " + pose[7] + " " + pose[8];

    Motion().DeleteAll();
    ASSERT_EQ(AskOne(*m_Active, 41, "PROG 1 JOINT 5 -5 10 0 15 0 EXT 0 0 0 VEL 100 ACC 100 SM 0"), "PROGACK 41 1");
    ASSERT_EQ(AskOne(*m_Active, 42, "PROG 2 WAIT 200"), "PROGACK 42 2");
    ASSERT_EQ(AskOne(*m_Active, 43, "PROG 3 JOINT -5 0 15 5 20 -5 EXT 0 0 0 VEL 100 ACC 100 SM 0"), "PROGACK 43 3");
    ASSERT_EQ(AskOne(*m_Active, 44,
                     "PROG 4 LINEAR " + cartesian + " EXT 0 0 0 VELMMS 200 USERFRAME #base ACC 100 SM 0"),
              "PROGACK 44 4");
    const auto protocol = m_Robot->GetHardwareProtocol();
    // Set before Connect because the test does not reference the joints at any point.
    protocol->m_ReferencingMandatory = false;
    protocol->Connect();
    m_Robot->EnableMotors(true);
    // The cycle gates motion on the hardware state it saw last.
    ASSERT_TRUE(WaitFor([&] {
        const std::string state = m_Robot->GetWorkingState().hardwareStateString;
        return state == "NoError" || state == "operation_enabled";
    }));
    // Once through, so the end of the run shows.
    Motion().m_ReplayMode = IPO::SINGLE;
    ASSERT_TRUE(Motion().Start());
    EXPECT_EQ(Motion().GetLoadedProgramName(), "new.xml");
    EXPECT_EQ(CommandCount(), 4);

    // The arm stands at each joint target (the first for the length of the
    // wait), then moves linearly back to the first pose and the program ends.
    const auto near = [&](const std::array<float, 6>& target) {
        DataTypes::RobotState state;
        m_Robot->UpdateRobotState(state);
        for (std::size_t j = 0; j < target.size(); ++j)
            if (std::fabs(state.actualJointPos[j] - target[j]) > 0.01f)
                return false;
        return true;
    };
    // The order of the waits matters. The arm is at the first target twice, so a check at the end
    // alone could not tell a finished run from one that stopped at the first command; seeing the
    // second target in between does.
    EXPECT_TRUE(WaitFor([&] { return near(first); }, 15000ms)) << "first joint target not reached";
    EXPECT_TRUE(WaitFor([&] { return near(second); }, 15000ms)) << "second joint target not reached";
    EXPECT_TRUE(WaitFor([&] { return Motion().GetRunState() != IPO::RUNNING; }, 15000ms)) << "the run did not end";
    EXPECT_TRUE(near(first)) << "the linear move did not end at the first pose";
    DataTypes::RobotState state;
    m_Robot->UpdateRobotState(state);
    // The joints alone would not show where the tool ended, so the position is also compared with
    // the x, y and z that the translation had predicted.
    for (int row = 0; row < 3; ++row)
        EXPECT_NEAR(state.tcp(row, 3), std::stod(pose[static_cast<std::size_t>(3 + row)]), 0.05);
}

// ---- KINEMATIC -----------------------------------------------------------------------------

TEST_F(ArmTest, TranslationsRoundTripOverAGridOfReachableJoints)
{
    // Raised before each request, so the 24 grid points with two requests each use the ids 101 to
    // 148. A reply to an earlier request would be noticed by its id.
    int id = 100;
    // Wrist angles near the seed (all 0), so the inverse solution picks the
    // same branch.
    for (float a1 : {-60.0f, 0.0f, 45.0f})
        for (float a2 : {-30.0f, 10.0f})
            for (float a3 : {20.0f, 60.0f})
                for (float a5 : {-25.0f, -50.0f}) {
                    // Joints 4 and 6 stay at 10 and -15, so with the values of joint 5 no wrist
                    // joint is 0 and a lost or swapped one changes the result.
                    const std::array<float, 6> joints{a1, a2, a3, 10.0f, a5, -15.0f};
                    std::ostringstream request;
                    request << "KINEMATIC TranslateToCart";
                    for (float j : joints)
                        request << ' ' << j;
                    SCOPED_TRACE(request.str());
                    const std::vector<Frame> cart = Ask(*m_Passive, ++id, request.str());
                    ASSERT_EQ(cart.size(), 1u);
                    EXPECT_EQ(cart[0].id, id);
                    const std::vector<std::string> pose = Tokens(cart[0].payload);
                    ASSERT_EQ(pose.size(), 18u) << cart[0].payload;
                    EXPECT_EQ(pose[1] + " " + pose[2], "Translate Result");
                    EXPECT_EQ(pose[9], std::to_string(double(joints[0]))); // fixed, six decimals
                    // Sends the printed pose back unchanged. The rounding of its text is therefore
                    // part of the round trip and has to fit in the tolerance of 1e-3 below.
                    std::string back = "KINEMATIC TranslateToJoint";
                    for (int i = 3; i < 9; ++i)
                        back += " " + pose[static_cast<std::size_t>(i)];
                    const std::vector<Frame> joint = Ask(*m_Passive, ++id, back);
                    ASSERT_EQ(joint.size(), 1u);
                    EXPECT_EQ(joint[0].id, id);
                    const std::vector<std::string> result = Tokens(joint[0].payload);
                    ASSERT_EQ(result.size(), 18u) << joint[0].payload;
                    // The joints stand at tokens 9 to 14 in this reply as well, so both directions
                    // are read with the same indexes.
                    for (std::size_t i = 0; i < joints.size(); ++i)
                        EXPECT_NEAR(std::stod(result[9 + i]), joints[i], 1e-3) << joint[0].payload;
                }
}

TEST_F(ArmTest, TranslationErrorsAnswerUnderTheRequestId)
{
    // One joint value: the others are 0.
    const std::string one = AskOne(*m_Active, 51, "KINEMATIC TranslateToCart 30");
    const std::string all = AskOne(*m_Active, 52, "KINEMATIC TranslateToCart 30 0 0 0 0 0 0 0 0");
    EXPECT_EQ(one, all);
    // TranslateToCart needs at least one joint value, and TranslateToJoint needs all six pose
    // values, so five are refused. A value that is given but not finite is an error and is not
    // replaced by 0.
    const struct {
        const char* body;
        const char* reply;
    } cases[] = {
        {"KINEMATIC TranslateToCart", "KINEMATIC Translate Error could not parse request"},
        {"KINEMATIC TranslateToCart nan", "KINEMATIC Translate Error could not parse request"},
        {"KINEMATIC TranslateToCart 0 inf", "KINEMATIC Translate Error could not parse request"},
        {"KINEMATIC TranslateToJoint 400 0 300 0 90", "KINEMATIC Translate Error could not parse request"},
        {"KINEMATIC TranslateToJoint 400 0 300 0 90 nan", "KINEMATIC Translate Error could not parse request"},
    };
    for (const auto& c : cases) {
        const std::vector<Frame> frames = Ask(*m_Active, 53, c.body);
        ASSERT_EQ(frames.size(), 1u) << c.body;
        EXPECT_EQ(frames[0], (Frame{53, c.reply})) << c.body;
    }
    // A well-formed request that the arm cannot reach. The test fixes the beginning of the reply
    // and that some reason follows, but not its wording.
    const std::vector<Frame> far = Ask(*m_Active, 54, "KINEMATIC TranslateToJoint 5000 0 300 0 90 0");
    ASSERT_EQ(far.size(), 1u);
    EXPECT_EQ(far[0].id, 54);
    EXPECT_TRUE(far[0].payload.rfind("KINEMATIC Translate Error ", 0) == 0) << far[0].payload;
    EXPECT_GT(far[0].payload.size(), std::string("KINEMATIC Translate Error ").size());
    // Unknown keywords: nothing.
    EXPECT_TRUE(Ask(*m_Active, 55, "KINEMATIC TranslateSomething 1 2").empty());
}

TEST_F(CRITest, TranslationsBeforeAnyKinematicExistsAnswerNotAvailable)
{
    // Without a robot master there is no kinematic to copy or clone.
    m_Robot.reset();
    CRIServer* connection = nullptr;
    const std::unique_ptr<Client> client = Open(connection);
    DrainRelay();
    for (const char* body : {"KINEMATIC TranslateToCart 1 2 3", "KINEMATIC TranslateToJoint 1 2 3 4 5 6"}) {
        client->SendFrame(61, body);
        const std::vector<Frame> frames = client->Ping();
        ASSERT_EQ(frames.size(), 1u) << body;
        EXPECT_EQ(frames[0], (Frame{61, "KINEMATIC Translate Error kinematic not available"}));
    }
    // Both requests get the same reply, but just the one to cartesian writes an error line, so
    // exactly one entry is expected for the two.
    EXPECT_EQ(Logged(Level::ERROR),
              (std::vector<std::string>{
                  "CRI-Server: Coordinate translation to cartesian requested but kinematic is not available!"}));
}

TEST_F(CRITest, AFailureOfTheProgramMemoryIsTheRowsErrorAndTheConnectionStays)
{
    // Before its Initialize the memory cannot turn joints into a pose.
    m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    // The variable must exist, otherwise the request would end at variable_not_known before the
    // memory tries to compute a pose.
    m_Robot->GetProgramMemory().SetVariableSingle("p", 1, true, false);
    CRIServer* connection = nullptr;
    const std::unique_ptr<Client> client = Open(connection);
    connection->SetActive(true, false);
    client->Ping();
    client->SendFrame(71, "VAR SetVariablePosJoint p 1 2 3 4 5 6 0 0 0");
    const std::vector<Frame> frames = client->Ping();
    ASSERT_EQ(frames.size(), 1u);
    // The memory's own error text becomes the reason in the reply, after the frame id.
    EXPECT_EQ(frames[0].payload, "CMDERROR 71 kinematic not set in ProgramMemory");
    EXPECT_FALSE(connection->IsClosed());
    // The failed request must not leave the variable half changed: it is still a number and has
    // not become a position.
    EXPECT_EQ(m_Robot->GetProgramMemory().GetVariable("p").m_Type, MemoryPosition::TypeNumber);
}

// ---- Pushes through the manager ------------------------------------------------------------

TEST_F(ManagerTest, AChangedVariableReachesEveryClientAsVarinfo)
{
    Manager().m_IgnoreTimeout = true;
    StartManager();
    std::vector<Client*> clients;
    // Each client is registered before the next one connects, and its opening frames are read
    // away. That way all three are known to the manager when the variable changes.
    for (int i = 0; i < 3; ++i) {
        clients.push_back(&Connect());
        ASSERT_TRUE(WaitForRegistered(static_cast<std::size_t>(i + 1)));
        ReadBurst(*clients.back());
    }
    // No SendVariable is called here, unlike in the test on a single connection. The frames can
    // arrive only if the change itself sets off the push.
    m_Robot->GetProgramMemory().SetVariableSingle("speed", 12.75, true, false);
    for (Client* client : clients) {
        std::vector<std::string> skipped;
        // Stops at the first VARINFO of whatever variable and keeps the payloads before it. A push
        // of #position would therefore either fail the comparison or be found among the skipped
        // ones.
        const std::optional<std::string> got = ReadUntil(
            *client, [](const std::string& p) { return StartsWith(p, "VARINFO "); }, 3000ms, &skipped);
        EXPECT_EQ(got, std::optional<std::string>("VARINFO ValueNrVariable speed 12.75"));
        // The cycle's own position variable never shows.
        for (const std::string& payload : skipped)
            EXPECT_EQ(payload.find("#position"), std::string::npos) << payload;
    }
}

} // namespace
} // namespace ZorvanTest
