// CONFIG requests about the robot, its axes and its I/O, from loopback
// clients: on the demo project's six-axis arm with its project manager and
// the control cycle running, on a four-axis SCARA with an external axis
// (the joint mapping of the limits) and on a gantry whose robot file keeps
// its axis lengths. Rewritten robot files are checked with xmllint and
// xmlstarlet and read back by a fresh robot master.

#include "CRITestSupport.h"
#include "SourcePaths.h"

#include "core/ExternalAxis.h"
#include "core/FileReplace.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "programs/IPO.h"
#include "programs/PathElement.h"
#include "programs/PathGenerator_02Linear.h"
#include "programs/commands/CommandJoint.h"
#include "project/ProjectManager.h"

#include <gmock/gmock.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <sstream>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;
using Zorvan::DOutTargetState;
using Zorvan::Kinematic::JointLimits;
using Level = Zorvan::Logging::LogLevel;

// What a program printed; a failure to run fails the test.
std::string Exec(const std::vector<std::string>& args)
{
    // The program name is passed twice, as the program to start and as args[0] of its own argument
    // list. The checks below are EXPECTs because a function that returns a value cannot use
    // ASSERT. A failed run is therefore recorded and the caller still gets whatever was printed.
    System::Process process;
    process.Start(args[0], args);
    std::string out;
    EXPECT_TRUE(process.Wait(10s, &out));
    EXPECT_EQ(process.ExitCode(), 0) << args[0] << " " << out;
    return out;
}

// The printed value is compared as text and untrimmed, so numbers must be written as the file
// spells them, "95.5" and not "95.50". To show that an attribute is absent, ask for count(...),
// which prints 0.
std::string XPath(const std::string& file, const std::string& expression)
{
    return Exec({"xmlstarlet", "sel", "-t", "-v", expression, file});
}

// The number counts from zero while the protocol counts from one: number 0 is reported as E1 and
// has its limits at index 6 of JointLimits, behind the six places for robot joints.
Zorvan::Hardware::ExternalAxis PositionAxis(int number, int canId, double min, double max, double velocity)
{
    Zorvan::Hardware::ExternalAxis axis;
    axis.m_Number = number;
    axis.m_Type = "Linear";
    axis.m_Kinematic = Zorvan::Hardware::ExternalAxis::Independent;
    axis.m_MotionMode = Zorvan::Hardware::ExternalAxis::Position;
    axis.m_CanId = canId;
    axis.m_GearScale = 100;
    axis.m_Min = min;
    axis.m_Max = max;
    axis.m_VelMax = velocity;
    axis.m_Acc = 500;
    axis.m_AccInc = 2000;
    return axis;
}

JointLimits LimitsOf(const Zorvan::RobotMaster& robot)
{
    // Index 0 to 5 are robot joints and 6 to 8 the external axes E1 to E3, even on a robot with
    // fewer than six joints. The values come from a clone, so a result taken before a request does
    // not follow later changes and can be compared with a new one.
    JointLimits limits{};
    robot.CloneKinematic()->GetMinMaxValues(limits);
    return limits;
}

// A robot master built afresh from the robot file below the root (name
// relative to Data/Robots), as at the next start.
std::shared_ptr<Zorvan::RobotMaster> ReadBack(const std::string& name)
{
    // Only the robot file is read here. External axes come from the project file, so callers
    // compare just the robot's own joints with the live robot.
    auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    robot->Init("ReadBack", "ReadBack", name);
    return robot;
}

// A connection whose own id frames are not checked: each Set request of
// these tests answers at most one line.
class RobotConfigTest : public CRITest {
protected:
    // The robot of the test (fixture file below Data/Robots), an active and
    // a passive client; kinematic changes reach the connections' copies.
    void UseRobot(std::shared_ptr<Zorvan::RobotMaster> robot)
    {
        // The robot must be in place before the callback is set on it. The clients are opened
        // after the first drain, and the second drain removes what opening them logged, so a test
        // starts with an empty log.
        m_Robot = std::move(robot);
        // The callback captures this fixture and walks its connections, which is why TearDown has
        // to clear it.
        m_Robot->SetKinematicsChangedCallback([this] {
            for (const auto& connection : m_Connections)
                connection->OnKinematicsChanged();
        });
        DrainRelay();
        m_Active = Open(m_ActiveConnection);
        m_ActiveConnection->SetActive(true, false);
        m_Passive = Open(m_PassiveConnection, true, nullptr, 2);
        // A failed ASSERT leaves only this helper. The test that called it still runs on, with the
        // failure recorded.
        ASSERT_TRUE(m_ActiveConnection->IsActive());
        m_Active->Ping();
        DrainRelay();
    }
    void TearDown() override
    {
        // The robot is shared and can outlive the fixture's use of it, so the callback is cleared
        // before the base class tears down what it refers to.
        if (m_Robot)
            m_Robot->SetKinematicsChangedCallback(nullptr);
        CRITest::TearDown();
    }

    // The replies of every reading keyword, as the active client sees them.
    std::vector<std::string> Snapshot()
    {
        // A keyword without a reply adds nothing, so two snapshots are equal only if the same
        // keywords answered with the same text. Ground plate, robot offset and path generation are
        // not among the keywords; tests that care about those check them separately.
        std::vector<std::string> replies;
        for (const char* keyword :
             {"GetAxes", "GetDIOModules", "GetDOutDefaults", "GetInputNames", "GetOutputNames", "GetGSigNames",
              "GetDIOVisibility", "GetKinematicLimits", "GetGantryLength", "GetBrake"})
            for (const Frame& frame : Ask(*m_Active, 1, std::string("CONFIG ") + keyword))
                replies.push_back(frame.payload);
        return replies;
    }

    // Open fills these two. They are the server's side of the clients below, used to look at state
    // that no reply shows, such as the active role.
    CRIServer* m_ActiveConnection = nullptr;
    CRIServer* m_PassiveConnection = nullptr;
    std::unique_ptr<Client> m_Active;
    std::unique_ptr<Client> m_Passive;
};

// The demo project: its arm on the simulated protocol with the control
// cycle running, and its project manager behind the connections.
class DemoRobotConfigTest : public RobotConfigTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the copy below needs its m_Root.
        RobotConfigTest::SetUp();
        // The tests rewrite robot and project files, so they work on a copy below the test's root
        // and leave the source tree as it is. Files the base fixture has already put there are
        // overwritten by those of the same name.
        std::filesystem::copy(std::filesystem::path(ZORVAN_SOURCE_DIR) / "Data", m_Root / "Data",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        m_Manager = std::make_shared<Zorvan::ProjectManager>("Data/Projects/Corvane.prj");
        // Reading the project also sets up the robot handed in, so the control cycle can only
        // start afterwards. Zero means success.
        ASSERT_EQ(m_Manager->ReadProjectFile(robot), 0) << Reason();
        m_Project = m_Manager;
        // This needs the local pointer, which the next line moves away.
        StartCycle(*robot);
        UseRobot(std::move(robot));
    }

    std::string RobotFile() const { return m_Robot->GetRobotFilePath(); }

    // The same object as m_Project. Tests use it to read the stored settings and to see whether a
    // save is pending, neither of which a client is told.
    std::shared_ptr<Zorvan::ProjectManager> m_Manager;
};

// Each axis has five fields: name, module id, minimum, maximum and velocity. An external axis is
// appended in the same form, as in "E1 112 -250.5 1500 120".
const std::string DemoAxes = "CONFIG Axes A1 16 -120 120 45 A2 32 -180 100 45 A3 48 -180 180 45 A4 64 -180 180 60 "
                             "A5 80 -180 180 60 A6 96 -180 180 60";

// The request itself marks a connection as current and sets its major version to 14. The mark
// belongs to one connection: after the passive client has asked, the active one is still not
// current until it asks too.
TEST_F(DemoRobotConfigTest, GetAxesAnswersTheGoldenLineAndMarksTheClientAsCurrent)
{
    EXPECT_FALSE(m_PassiveConnection->IsCurrentClient());
    EXPECT_EQ(AskOne(*m_Passive, 3, "CONFIG GetAxes"), DemoAxes);
    EXPECT_TRUE(m_PassiveConnection->IsCurrentClient());
    EXPECT_EQ(m_PassiveConnection->GetClientVersionMajor(), 14);
    EXPECT_FALSE(m_ActiveConnection->IsCurrentClient());

    // An external axis: its module, the limits and velocity of joint 7.
    m_Robot->SetExternalAxis(PositionAxis(0, 112, -250.5, 1500, 120));
    EXPECT_EQ(AskOne(*m_Active, 4, "CONFIG GetAxes"), DemoAxes + " E1 112 -250.5 1500 120");
    EXPECT_EQ(m_ActiveConnection->GetClientVersionMajor(), 14);
}

TEST_F(DemoRobotConfigTest, SetDIOModulesKeepsTheIdsBeforeTheFirstZeroAndAnEmptyListRemovesAll)
{
    // The channel counts in the replies are the protocol's defaults, so they are taken from it and
    // not written into the expected text.
    const auto protocol = m_Robot->GetHardwareProtocol();
    const std::string in = std::to_string(protocol->GetDigitalInputCntDefault());
    const std::string out = std::to_string(protocol->GetDigitalOutputCntDefault());
    EXPECT_EQ(AskOne(*m_Passive, 2, "CONFIG GetDIOModules"), "CONFIG DIOModules 0");

    // The cases build on each other, each request replacing the whole list. A negative id ends the
    // list just as a zero does: of 16 300 -5 7 only 16 and 300 are kept. The last two numbers of a
    // module depend on its place, 20 20 for the first and 30 30 for the second.
    const struct {
        const char* body;
        std::string reply;
        std::string log;
    } cases[] = {
        {"CONFIG SetDIOModules 16 0 32", "CONFIG DIOModules 1 MODULE 16 " + in + " " + out + " 20 20",
         "CRI-Server: DIO module configuration changed, 1 modules, IDs: 16 (0x10)"},
        {"CONFIG SetDIOModules 16 300 -5 7",
         "CONFIG DIOModules 2 MODULE 16 " + in + " " + out + " 20 20 MODULE 300 " + in + " " + out + " 30 30",
         "CRI-Server: DIO module configuration changed, 2 modules, IDs: 16 (0x10) 300 (0x12c)"},
        {"CONFIG SetDIOModules", "CONFIG DIOModules 0", "CRI-Server: DIO module configuration changed, 0 modules"},
    };
    for (const auto& c : cases) {
        // Drained in each round, so that the log line found below belongs to this request and not
        // to the one before.
        DrainRelay();
        EXPECT_EQ(AskOne(*m_Active, 5, c.body), c.reply) << c.body;
        EXPECT_TRUE(Has(Logged(Level::INFO), c.log)) << c.body;
        // The passive client reads the list back, which shows that the change is in the robot and
        // not just in the reply to the sender.
        EXPECT_EQ(AskOne(*m_Passive, 6, "CONFIG GetDIOModules"), c.reply);
    }
    EXPECT_TRUE(m_Manager->IsSavePending());

    // An id beyond the int range: nothing changes, no reply.
    ASSERT_EQ(AskOne(*m_Active, 7, "CONFIG SetDIOModules 16"), cases[0].reply);
    DrainRelay();
    EXPECT_TRUE(Ask(*m_Active, 8, "CONFIG SetDIOModules 99999999999").empty());
    EXPECT_EQ(Logged(Level::ERROR),
              std::vector<std::string>{"CRI-Server: Received SetDIOModules request but could not parse parameters"});
    EXPECT_EQ(AskOne(*m_Passive, 9, "CONFIG GetDIOModules"), cases[0].reply);
}

TEST_F(DemoRobotConfigTest, DOutDefaultWordsRoundTripEveryCode)
{
    // Two bits hold the code of one output, and NoChange is 2, binary 10. The digit a is 1010, two
    // such codes, so sixteen of them cover 32 outputs. Words 1 and 2 are the reset states of
    // outputs 0 to 31 and 32 to 63, words 3 and 4 the error states.
    const std::string noChange = "aaaaaaaaaaaaaaaa";
    EXPECT_EQ(AskOne(*m_Passive, 2, "CONFIG GetDOutDefaults"),
              "CONFIG DOutDefaults " + noChange + " " + noChange + " " + noChange + " " + noChange);

    // Outputs 0 to 3 of word 1 carry the codes 0, 1, 2, 3; 3 reads back as
    // NoChange. Word 2 sets output 63, word 4 is all 3.
    DrainRelay();
    // e4 is binary 11 10 01 00, read from the right as 0, 1, 2, 3 for outputs 0 to 3. The 3 is
    // stored as NoChange and comes back as 2, giving 10 10 01 00 or a4. In word 2 the bit set is
    // bit 62, so code 1 at place 31, which is output 32 + 31 = 63.
    EXPECT_EQ(AskOne(*m_Active, 3, "CONFIG SetDOutDefaults e4 0x4000000000000000 0 FFFFFFFFFFFFFFFF"),
              "CONFIG DOutDefaults a4 4000000000000000 0 " + noChange);
    EXPECT_TRUE(Has(Logged(Level::INFO), "CRI-Server: DOut defaults set"));
    EXPECT_TRUE(m_Manager->IsSavePending());
    Zorvan::RobotMaster::DOutTargets reset{}, error{};
    m_Robot->GetDOutTargetStates(reset, error);
    EXPECT_EQ((std::array<DOutTargetState, 5>{reset[0], reset[1], reset[2], reset[3], reset[4]}),
              (std::array<DOutTargetState, 5>{DOutTargetState::False, DOutTargetState::True, DOutTargetState::NoChange,
                                              DOutTargetState::NoChange, DOutTargetState::False}));
    // Output 62 is the neighbour of 63 in the same digit. It must stay False, which shows that the
    // codes are not shifted by a place.
    EXPECT_EQ(reset[62], DOutTargetState::False);
    EXPECT_EQ(reset[63], DOutTargetState::True);
    // Word 3 is zero, so outputs 0 to 31 are False on error. Output 32 is the first one of word 4,
    // whose codes of 3 become NoChange.
    EXPECT_EQ(error[0], DOutTargetState::False);
    EXPECT_EQ(error[32], DOutTargetState::NoChange);
    const std::string stored = AskOne(*m_Passive, 4, "CONFIG GetDOutDefaults");

    // Fewer than four words, or a word that is no 64-bit hexadecimal
    // number: an error line, nothing changes, no reply.
    for (const char* body :
         {"CONFIG SetDOutDefaults 1 2 3", "CONFIG SetDOutDefaults", "CONFIG SetDOutDefaults 1 2 3 xyz",
          "CONFIG SetDOutDefaults 1 2 3 -4", "CONFIG SetDOutDefaults 1 2 3 10000000000000000"}) {
        // The words refused here are "xyz", a negative number that must not wrap to a large one,
        // and 10000000000000000, which is 2 to the power of 64 and so one more than 64 bits can
        // hold.
        DrainRelay();
        EXPECT_TRUE(Ask(*m_Active, 5, body).empty()) << body;
        const std::vector<std::string> errors = Logged(Level::ERROR);
        // An ASSERT, because the next line reads the first entry. Exactly one line is expected for
        // each refused request.
        ASSERT_EQ(errors.size(), 1u) << body;
        // rfind with position 0 matches only at the start, so this tests a prefix and leaves the
        // rest of the message open.
        EXPECT_EQ(errors[0].rfind("CRI-Server: SetDOutDefaults ignored, four hexadecimal words expected", 0), 0u);
        EXPECT_EQ(AskOne(*m_Passive, 6, "CONFIG GetDOutDefaults"), stored) << body;
    }

    // The save writes the states into the project file.
    ASSERT_EQ(m_Manager->UpdateProjectFile(m_Robot), 0);
    const std::string project = m_Manager->GetProjectFilePath();
    Exec({"xmllint", "--noout", project});
    EXPECT_EQ(XPath(project, "/ProjectFile/DOut[@Number='1']/@ResetState"), "True");
    EXPECT_EQ(XPath(project, "/ProjectFile/DOut[@Number='63']/@ResetState"), "True");
    EXPECT_EQ(XPath(project, "/ProjectFile/DOut[@Number='0']/@ErrorState"), "False");
}

TEST_F(DemoRobotConfigTest, NamesWithEscapedQuotesAndBackslashesRoundTrip)
{
    using Settings = Zorvan::ProjectManager::Settings;
    // The three kinds of name behave alike and differ in keywords, number of slots and the
    // settings array they fill. The function in the last column turns that array into a vector, so
    // that one loop can compare them all.
    const struct {
        const char* set;
        const char* get;
        const char* head;
        std::size_t count;
        std::function<std::vector<std::string>(const Settings&)> names;
    } kinds[] = {
        {"SetInputNames", "GetInputNames", "CONFIG InputNames", 64,
         [](const Settings& s) { return std::vector<std::string>(s.m_InputNames.begin(), s.m_InputNames.end()); }},
        {"SetOutputNames", "GetOutputNames", "CONFIG OutputNames", 64,
         [](const Settings& s) { return std::vector<std::string>(s.m_OutputNames.begin(), s.m_OutputNames.end()); }},
        {"SetGSigNames", "GetGSigNames", "CONFIG GSigNames", 100,
         [](const Settings& s) { return std::vector<std::string>(s.m_GSigNames.begin(), s.m_GSigNames.end()); }},
    };
    // On the wire: "plain" "say \"hi\"" "back\\slash" "" "tail\\" "a b"
    const std::string wire = R"("plain" "say \"hi\"" "back\\slash" "" "tail\\" "a b")";
    const std::vector<std::string> names = {"plain", "say \"hi\"", "back\\slash", "", "tail\\", "a b"};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.set);
        std::vector<std::string> expected = names;
        // Slots not sent are empty, and the reply lists them all. With six names sent, an input
        // reply ends in 58 pairs of empty quotes.
        expected.resize(kind.count);
        std::string reply = std::string(kind.head) + " " + wire;
        for (std::size_t i = names.size(); i < kind.count; ++i)
            reply += " \"\"";

        // The passive client's request changes nothing.
        EXPECT_TRUE(Ask(*m_Passive, 2, std::string("CONFIG ") + kind.set + " " + wire).empty());
        // The passive client is tried before the active one, while every name is still empty.
        // Afterwards the same names would be stored already and a wrong change would go unnoticed.
        EXPECT_EQ(kind.names(m_Manager->GetSettings()), std::vector<std::string>(kind.count));

        EXPECT_EQ(AskOne(*m_Active, 3, std::string("CONFIG ") + kind.set + " " + wire), reply);
        EXPECT_EQ(kind.names(m_Manager->GetSettings()), expected);
        EXPECT_EQ(AskOne(*m_Passive, 4, std::string("CONFIG ") + kind.get), reply);
    }
    EXPECT_TRUE(m_Manager->IsSavePending());
}

TEST_F(DemoRobotConfigTest, VisibilitySettersStoreOnlyWithBothMasksAndAlwaysReply)
{
    // The first two masks are for inputs and outputs, the last two for the global signals. Masks
    // are printed in upper case with at least eight digits, and longer ones in full.
    const std::string initial = AskOne(*m_Passive, 2, "CONFIG GetDIOVisibility");
    EXPECT_EQ(initial, "CONFIG DIOVisibility FFFFFFFFFFFFFFFF FFFFFFFFFFFFFFFF 00000000 00000000");
    // One mask (the frame end is no mask) or one that is not hexadecimal:
    // nothing stored, the masks that hold.
    for (const char* body : {"CONFIG SetDIOVisibility ff", "CONFIG SetGSigVisibility ff", "CONFIG SetDIOVisibility",
                             "CONFIG SetDIOVisibility ff zz", "CONFIG SetGSigVisibility 1 2g"})
        EXPECT_EQ(AskOne(*m_Active, 3, body), initial) << body;
    // Checked before the first valid request, since that one sets the pending mark.
    EXPECT_FALSE(m_Manager->IsSavePending());

    EXPECT_EQ(AskOne(*m_Active, 4, "CONFIG SetDIOVisibility ff 1"),
              "CONFIG DIOVisibility 000000FF 00000001 00000000 00000000");
    // Signals 0-63 first, then 64-99.
    EXPECT_EQ(AskOne(*m_Active, 5, "CONFIG SetGSigVisibility 5 0xf0000000f"),
              "CONFIG DIOVisibility 000000FF 00000001 00000005 F0000000F");
    // 0xf0000000f has bits 0 to 3 and 32 to 35 set. Counted from signal 64 these are signals 64 to
    // 67 and 96 to 99, so the mask needs more than 32 bits to reach the last signal.
    const Zorvan::ProjectManager::Settings settings = m_Manager->GetSettings();
    EXPECT_EQ(settings.m_GSigVisibleLow, 5u);
    EXPECT_EQ(settings.m_GSigVisibleHigh, 0xf0000000fu);
    EXPECT_TRUE(m_Manager->IsSavePending());
    EXPECT_EQ(AskOne(*m_Passive, 6, "CONFIG GetDIOVisibility"),
              "CONFIG DIOVisibility 000000FF 00000001 00000005 F0000000F");
}

TEST_F(DemoRobotConfigTest, SetKinematicLimitsChangesOnlyThePairsReceivedAndRewritesTheRobotFile)
{
    // The external axis is there to show that requests for robot joints leave it alone. It sits at
    // index 6, past the pairs that GetKinematicLimits reports.
    m_Robot->SetExternalAxis(PositionAxis(0, 112, -250, 1500, 120));
    const JointLimits before = LimitsOf(*m_Robot);
    ASSERT_EQ(before[6], (std::array<float, 2>{-250, 1500}));
    // Robot joints only.
    const std::string get = AskOne(*m_Passive, 2, "CONFIG GetKinematicLimits");
    EXPECT_EQ(get, "CONFIG KinematicLimits -120 120 -180 100 -180 180 -180 180 -180 180 -180 180");

    // A client that sends back what it read changes nothing: the external
    // axis keeps its limits.
    EXPECT_EQ(AskOne(*m_Active, 3,
                     "CONFIG SetKinematicLimits" + get.substr(std::string("CONFIG KinematicLimits").size())),
              get);
    EXPECT_EQ(LimitsOf(*m_Robot), before);

    DrainRelay();
    // One pair is sent, so only A1 changes. The other five pairs in the reply are those that held
    // before.
    EXPECT_EQ(AskOne(*m_Active, 4, "CONFIG SetKinematicLimits -90 95.5"),
              "CONFIG KinematicLimits -90 95.5 -180 100 -180 180 -180 180 -180 180 -180 180");
    const std::vector<std::string> info = Logged(Level::INFO);
    EXPECT_TRUE(Has(info, "CRI-Server: Setting kinematic limits, number of received values: 2"));
    EXPECT_TRUE(Has(info, "CRI-Server: Kin limits axis 0: -90.000000 95.500000"));
    JointLimits expected = before;
    // Both numbers can be held exactly by a float, so the limits can be compared for equality here
    // and after the file is read back.
    expected[0] = {-90, 95.5};
    EXPECT_EQ(LimitsOf(*m_Robot), expected);

    const std::string file = RobotFile();
    Exec({"xmllint", "--noout", file});
    EXPECT_EQ(XPath(file, "/Robot/SoftwareMinMax/@A1Min"), "-90");
    EXPECT_EQ(XPath(file, "/Robot/SoftwareMinMax/@A1Max"), "95.5");
    EXPECT_EQ(XPath(file, "/Robot/SoftwareMinMax/@A2Max"), "100");
    // Only six joints are compared. The fresh robot has no external axis, as the robot file does
    // not describe it.
    const JointLimits read = LimitsOf(*ReadBack("Arms/C6/C6.xml"));
    ASSERT_FALSE(SeriousFail()) << Reason();
    for (std::size_t j = 0; j < 6; ++j)
        EXPECT_EQ(read[j], expected[j]) << "joint " << j;

    // Too few values, or a passive client: nothing, no reply.
    for (const char* body : {"CONFIG SetKinematicLimits", "CONFIG SetKinematicLimits 5"})
        EXPECT_TRUE(Ask(*m_Active, 5, body).empty()) << body;
    // Pairs are taken whole: a single number is no pair and changes nothing. The passive client
    // sends a valid pair, so its silence comes from its role alone.
    EXPECT_TRUE(Ask(*m_Passive, 6, "CONFIG SetKinematicLimits -10 10").empty());
    EXPECT_EQ(LimitsOf(*m_Robot), expected);
}

// The motion interpreter's path generator plans one joint motion from the
// robot's working state by `change` (A1..A6, E1..E3); the planned elements.
std::vector<std::shared_ptr<Zorvan::Programs::PathElement>> PlanJointMotion(Zorvan::RobotMaster& robot,
                                                                            const std::array<float, 9>& change)
{
    // The element list belongs to this type of generator, hence the cast. As the function returns
    // a value it cannot ASSERT, so a failed cast is recorded and an empty list returned.
    const auto generator =
        std::dynamic_pointer_cast<Zorvan::Programs::PathGenerator_02Linear>(robot.GetIPO().GetPathGenerator());
    EXPECT_TRUE(generator);
    if (!generator)
        return {};
    // The generator is given the address of this copy, which must therefore stay in place until
    // ComputePath has returned.
    DataTypes::RobotState start = robot.GetWorkingState();
    std::array<float, 9> target = start.targetJointPos;
    for (std::size_t j = 0; j < target.size(); ++j)
        target[j] += change[j];
    auto command = std::make_shared<Zorvan::Programs::CommandJoint>(nullptr, nullptr, target);
    command->m_VelPercent = 50;
    generator->SetFirstCmd(command, &start, 0, 1);
    // The generator reports a target it refuses by throwing. Such a refusal becomes a test failure
    // here, and the caller gets the elements planned so far.
    EXPECT_NO_THROW(generator->ComputePath());
    return generator->m_Elements;
}

// A velocity limit changed by a client reaches the live kinematic, the
// interpreters and every path element planned afterwards exactly as sent
// (a value float cannot hold), and a second change replaces it everywhere.
TEST_F(DemoRobotConfigTest, AnExternalAxisVelocityFromAClientReachesThePlannedPathUnrounded)
{
    // The second value proves that a change replaces the first one in every copy, and not only
    // that a copy is filled once.
    for (const double velocity : {123.456789, 98.7654321}) {
        SCOPED_TRACE(velocity);
        // Guards the test itself. If a float could hold the value exactly, a rounding somewhere on
        // the way would not show.
        ASSERT_NE(static_cast<double>(static_cast<float>(velocity)), velocity);
        std::ostringstream request;
        // The default of six significant digits would send 123.457. Both velocities have nine
        // digits, so ten send them unchanged.
        request.precision(10);
        request << "CONFIG SetExternalAxis 1 0 na independent position 112 100 -250 1500 " << velocity
                << " 500 1000 0 0 1 0";
        // The match stops before the velocity, which is printed as text and says nothing about the
        // stored precision. It is compared as a double below.
        EXPECT_THAT(AskOne(*m_Active, 2, request.str()), ::testing::HasSubstr(" E1 112 -250 1500 "));

        // Index 6 is E1, index 0 is A1. The 45 of A1 shows that the new velocity touched only its
        // own axis.
        const DataTypes::MotionLimits limits = m_Robot->GetMotionLimits();
        EXPECT_EQ(limits.jointVel[6], velocity);
        EXPECT_EQ(limits.jointAcc[6], 500.0);
        EXPECT_EQ(limits.jointVel[0], 45.0) << "the robot file's";
        EXPECT_EQ(m_Robot->CloneKinematic()->m_Limits, limits);
        for (Zorvan::Programs::IPO* ipo : {&m_Robot->GetIPO(), &m_Robot->GetLogicIPO(), &m_Robot->GetMoveToIPO()})
            EXPECT_EQ(ipo->GetMotionLimits(), limits);
        // The path generator's own kinematic can only be looked at inside this callback. The
        // ASSERT leaves just the callback, and keeps the comparison from using a null pointer.
        m_Robot->GetIPO().WithPathGenKinematics([&](const Zorvan::Kinematic::RobotKinematic* kinematic) {
            ASSERT_NE(kinematic, nullptr);
            EXPECT_EQ(kinematic->m_Limits, limits);
        });

        // E1 moves by 40 together with A1 by 5, so the external axis takes part in the motion
        // whose elements are checked.
        const auto elements = PlanJointMotion(*m_Robot, {5, 0, 0, 0, 0, 0, 40, 0, 0});
        ASSERT_FALSE(elements.empty());
        for (const auto& element : elements) {
            // The velocity is compared on its own first, so that a failure names the value and not
            // only the whole set of limits.
            EXPECT_EQ(element->m_Limits->jointVel[6], velocity);
            EXPECT_EQ(*element->m_Limits, limits);
        }
    }
}

// Joint limits from a client bound the next planned path: a target past
// the old maximum is refused, one inside the new maximum planned.
TEST_F(DemoRobotConfigTest, AJointLimitFromAClientBoundsThePathsPlannedAfterwards)
{
    // The limits are set relative to where A1 stands: the new maximum is 5 above it and the target
    // 10 above it. The check below makes sure that the target lies under the old maximum of 120,
    // so a refusal can only come from the new one.
    const float a1 = m_Robot->GetWorkingState().targetJointPos[0];
    ASSERT_LT(a1 + 10.0f, 100.0f);
    EXPECT_THAT(AskOne(*m_Active, 2, "CONFIG SetKinematicLimits -120 " + std::to_string(a1 + 5.0f)),
                ::testing::StartsWith("CONFIG KinematicLimits -120 "));
    const auto generator =
        std::dynamic_pointer_cast<Zorvan::Programs::PathGenerator_02Linear>(m_Robot->GetIPO().GetPathGenerator());
    ASSERT_TRUE(generator);
    // Planned by hand and not with PlanJointMotion, because that function treats an exception as a
    // failure and here one is expected. The start state must outlive the call to ComputePath.
    DataTypes::RobotState start = m_Robot->GetWorkingState();
    std::array<float, 9> target = start.targetJointPos;
    target[0] += 10.0f;
    generator->SetFirstCmd(std::make_shared<Zorvan::Programs::CommandJoint>(nullptr, nullptr, target), &start, 0, 1);
    // Refused naming the command and the limit.
    try {
        // If nothing is thrown, the next line records the failure. It does not throw itself, so
        // the handler is then skipped.
        generator->ComputePath();
        ADD_FAILURE() << "past the maximum just set, yet planned";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("Joint limit max reached in A1")) << "past the maximum just set";
    }

    // The reply shows six significant digits, 123.457 for 123.456789. The new maximum lies above
    // the target that was refused, so the same move of 10 must now be planned.
    EXPECT_THAT(AskOne(*m_Active, 3, "CONFIG SetKinematicLimits -120 123.456789"),
                ::testing::StartsWith("CONFIG KinematicLimits -120 123.457 "));
    EXPECT_FALSE(PlanJointMotion(*m_Robot, {10, 0, 0, 0, 0, 0, 0, 0, 0}).empty());
}

TEST_F(RobotConfigTest, ScaraLimitPairsPastTheRobotJointsGoToTheExternalAxes)
{
    auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    robot->Init("TestRobot", "SCARA", "CRIScara.xml");
    ASSERT_FALSE(SeriousFail()) << Reason();
    robot->SetExternalAxis(PositionAxis(0, 112, -1000, 1000, 80));
    UseRobot(std::move(robot));
    // Taken after the external axis was set, so it holds E1's first limits and the pairs of E2 and
    // E3 that the request has to repeat.
    const JointLimits before = LimitsOf(*m_Robot);

    // Nine pairs: four robot joints, E1 to E3, two dropped. E2 and E3 are
    // no axes of this robot: their pairs repeat what holds (new ones would
    // be refused, no file keeping them).
    std::string body = "CONFIG SetKinematicLimits";
    // Pairs are counted without gaps, but a four-axis robot leaves joint places 4 and 5 unused.
    // Pair 4 goes to index 6, so pairs 5 and 6 go to 7 and 8, which is the j + 2 below. Pairs 7
    // and 8 have no place and are dropped.
    for (int j = 0; j < 9; ++j) {
        if (j == 5 || j == 6)
            body += " " + std::to_string(static_cast<int>(before[static_cast<std::size_t>(j + 2)][0])) + " " +
                std::to_string(static_cast<int>(before[static_cast<std::size_t>(j + 2)][1]));
        else
            body += " " + std::to_string(-(10 + j)) + " " + std::to_string(10 + j);
    }
    EXPECT_EQ(AskOne(*m_Active, 2, body), "CONFIG KinematicLimits -10 10 -11 11 -12 12 -13 13");
    // Pairs 0 to 3 land on the same index, -10 10 up to -13 13. Pair 4, -14 14, lands on index 6,
    // and the places between must be as before.
    JointLimits expected = before;
    for (std::size_t j = 0; j < 4; ++j)
        expected[j] = {-(10.0f + j), 10.0f + j};
    expected[6] = {-14.0f, 14.0f};
    EXPECT_EQ(LimitsOf(*m_Robot), expected);
    EXPECT_EQ(AskOne(*m_Passive, 3, "CONFIG GetAxes"),
              "CONFIG Axes A1 16 -10 10 45 A2 32 -11 11 45 A3 48 -12 12 45 A4 64 -13 13 60 E1 112 -14 14 80");

    const std::string file = m_Robot->GetRobotFilePath();
    Exec({"xmllint", "--noout", file});
    EXPECT_EQ(XPath(file, "/Robot/SoftwareMinMax/@A4Min"), "-13");
    // The rewritten file must not gain limits for a joint that this robot does not have.
    EXPECT_EQ(XPath(file, "count(/Robot/SoftwareMinMax/@A5Min)"), "0");
    // E1's limits are its record's, which the project file keeps.
    EXPECT_EQ(m_Robot->GetExternalAxis(0).m_Min, -14.0);
    EXPECT_EQ(m_Robot->GetExternalAxis(0).m_Max, 14.0);
}

// An external axis's new limits are in the project file the save writes,
// and so the limits of the next start; an axis the robot lacks is refused.
TEST_F(DemoRobotConfigTest, ExternalAxisLimitsAreKeptByTheProjectFile)
{
    // The first request has seven pairs, six joints and E1. The second adds one for E2, which the
    // robot lacks, and is refused as a whole with an error line.
    m_Robot->SetExternalAxis(PositionAxis(0, 112, -250.5, 1500, 120));
    EXPECT_EQ(AskOne(*m_Active, 2,
                     "CONFIG SetKinematicLimits -120 120 -180 100 -180 180 -180 180 -180 180 -180 180 -200 1400"),
              "CONFIG KinematicLimits -120 120 -180 100 -180 180 -180 180 -180 180 -180 180");
    EXPECT_EQ(AskOne(*m_Active, 3,
                     "CONFIG SetKinematicLimits -120 120 -180 100 -180 180 -180 180 -180 180 -180 180 -200 1400 -5 5"),
              "CONFIGERROR KinematicLimits E2 is no external position axis of this robot, no file keeps its limits");
    // Saves the project now, so that the file holds what the first request set.
    ASSERT_TRUE(m_Manager->UpdateConfiguration(m_Robot, true));

    // A new robot and a new manager read the same project file, so the limits found below can only
    // come from what was saved.
    auto again = std::make_shared<Zorvan::RobotMaster>(0, true);
    Zorvan::ProjectManager project("Data/Projects/Corvane.prj");
    ASSERT_EQ(project.ReadProjectFile(again), 0) << Reason();
    EXPECT_EQ(again->GetExternalAxis(0).m_Min, -200.0);
    EXPECT_EQ(again->GetExternalAxis(0).m_Max, 1400.0);
    EXPECT_EQ(LimitsOf(*again)[6], (std::array<float, 2>{-200, 1400}));
}

TEST_F(RobotConfigTest, SetGantryLengthKeepsTheLengthsNotSent)
{
    auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    robot->Init("TestRobot", "Gantry", "CRIGantryLengths.xml");
    ASSERT_FALSE(SeriousFail()) << Reason();
    UseRobot(std::move(robot));
    // Setting lengths rewrites this file, which is why it is checked as XML and read back after
    // the last case.
    const std::string file = m_Robot->GetRobotFilePath();

    // The order matters, since a length not sent is the one left by the case before: 650 keeps 300
    // and 120, then 640.5 310 keeps 120. The last case sets the lengths that the rest of the test
    // expects, taken from its reply.
    const struct {
        const char* body;
        const char* reply;
    } cases[] = {
        {"CONFIG GetGantryLength", "CONFIG GantryLength 600.000000 300.000000 120.000000"},
        {"CONFIG SetGantryLength 650", "CONFIG GantryLength 650.000000 300.000000 120.000000"},
        {"CONFIG SetGantryLength 640.5 310", "CONFIG GantryLength 640.500000 310.000000 120.000000"},
        {"CONFIG SetGantryLength 1 2 3", "CONFIG GantryLength 1.000000 2.000000 3.000000"},
        {"CONFIG SetGantryLength 700 400 150", "CONFIG GantryLength 700.000000 400.000000 150.000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AskOne(*m_Active, 2, c.body), c.reply) << c.body;
    Exec({"xmllint", "--noout", file});
    EXPECT_EQ(XPath(file,
                    "concat(/Robot/VariableJoints/@LengthX0, ' ', /Robot/VariableJoints/@LengthY0, ' ', "
                    "/Robot/VariableJoints/@LengthZ3)"),
              "700 400 150");
    EXPECT_EQ(ReadBack("CRIGantryLengths.xml")->GetVariableJoints(), (std::array<double, 3>{700, 400, 150}));

    // Without a value: the error line and the lengths that hold.
    DrainRelay();
    // A request without a value is an error in the log, yet it is answered with the lengths that
    // hold.
    EXPECT_EQ(AskOne(*m_Active, 3, "CONFIG SetGantryLength"), cases[4].reply);
    EXPECT_EQ(Logged(Level::ERROR),
              std::vector<std::string>{"CRI-Server: Got gantry axis lengths message without parameters"});
    // A passive client changes the robot not at all.
    EXPECT_TRUE(Ask(*m_Passive, 4, "CONFIG SetGantryLength 1 1 1").empty());
    EXPECT_EQ(AskOne(*m_Passive, 5, "CONFIG GetGantryLength"), cases[4].reply);
}

TEST_F(DemoRobotConfigTest, SetBrakeStoresTheCheckedValuesAndRewritesTheRobotFile)
{
    // The four numbers are brake output, brake delay, stop input and stop delay. -1 stands for no
    // channel, as in the reply to a channel out of range.
    EXPECT_EQ(AskOne(*m_Passive, 2, "CONFIG GetBrake"), "CONFIG Brake -1 500 -1 0");
    // Each case starts from the values of the one before. 63 is accepted as output and 64 refused
    // as input, which fixes the upper end of the range. The two delays differ: a negative brake
    // delay keeps the old one, 100 in the fifth case, while a negative or absent stop delay
    // becomes 0.
    const struct {
        const char* body;
        const char* reply;
    } cases[] = {
        {"CONFIG SetBrake 5 300 7 40", "CONFIG Brake 5 300 7 40"},
        // Only the output, and out of range: no brake, no stop input, the
        // delay that holds.
        {"CONFIG SetBrake 70", "CONFIG Brake -1 300 -1 0"},
        {"CONFIG SetBrake 63 250 64 10", "CONFIG Brake 63 250 -1 10"},
        {"CONFIG SetBrake -2 100 -1 -5", "CONFIG Brake -1 100 -1 0"},
        // A negative brake delay is not stored.
        {"CONFIG SetBrake 4 -50 3 20", "CONFIG Brake 4 100 3 20"},
        {"CONFIG SetBrake 5 300 7 40", "CONFIG Brake 5 300 7 40"},
        // A number beyond the int range: nothing changes.
        {"CONFIG SetBrake 1 99999999999 2 3", "CONFIG Brake 5 300 7 40"},
    };
    // The last case changes nothing, so file and robot end with 5 300 7 40 from the case before
    // it, which is what the checks below expect.
    for (const auto& c : cases)
        EXPECT_EQ(AskOne(*m_Active, 3, c.body), c.reply) << c.body;

    const std::string file = RobotFile();
    Exec({"xmllint", "--noout", file});
    EXPECT_EQ(XPath(file,
                    "concat(/Robot/Brake/@Active, ' ', /Robot/Brake/@DOutChannel, ' ', /Robot/Brake/@DelayMS, "
                    "' ', /Robot/EStopMonitoring/@DInChannel, ' ', /Robot/EStopMonitoring/@Delay)"),
              "True 5 300 7 40");
    const auto again = ReadBack("Arms/C6/C6.xml");
    EXPECT_EQ((std::array<int, 4>{again->GetBrakeDOut(), again->GetBrakeDelayMs(), again->GetEStopDIn(),
                                  again->GetEStopDelayMs()}),
              (std::array<int, 4>{5, 300, 7, 40}));

    EXPECT_TRUE(Ask(*m_Passive, 4, "CONFIG SetBrake 1 2 3 4").empty());
    EXPECT_EQ(AskOne(*m_Passive, 5, "CONFIG GetBrake"), "CONFIG Brake 5 300 7 40");
}

// A robot file that cannot be written (a full disk, a read-only Data/):
// every robot-file change is refused with the file and the reason and is
// not made live, so that a limit the operator narrowed never holds now and
// widens again at the next start. Once the disk takes the file again the
// same change is written and made live.
struct RobotFileFault {
    const char* name;
    // The step of the file write at which the fault strikes, and below it the errno value reported
    // there.
    Filesystem::WriteStep step;
    int error;
    // The end of the error line a client gets: which step failed and the system's text for the
    // error.
    const char* reason;
};

// GoogleTest finds this by its name and parameter type and uses it in messages. Without it a
// parameter would be printed as raw bytes.
void PrintTo(const RobotFileFault& fault, std::ostream* out) { *out << fault.name; }

class RobotFileFaultTest : public DemoRobotConfigTest, public ::testing::WithParamInterface<RobotFileFault> {
protected:
    void TearDown() override
    {
        // The fault function refers to locals of the test, and an assertion that ends the test
        // early leaves it installed. It is removed here before the base fixtures tear down.
        Filesystem::SetWriteFault(nullptr);
        DemoRobotConfigTest::TearDown();
    }
};

TEST_P(RobotFileFaultTest, ChangesAreRefusedWithTheReasonAndNotLiveUntilTheFileTakesThem)
{
    const RobotFileFault& fault = GetParam();
    const std::string file = RobotFile();
    // State is recorded in four places before the fault is set: the file's text, the live limits,
    // the replies to clients and the look-ahead, which the snapshot does not contain.
    const std::string fileBefore = ReadWholeFile(file);
    const JointLimits limitsBefore = LimitsOf(*m_Robot);
    ASSERT_EQ(limitsBefore[0], (std::array<float, 2>{-120, 120}));
    const std::vector<std::string> before = Snapshot();
    const int lookAhead = m_Robot->GetLookAhead();
    // The function returns the error to report, or 0 to let the step go on. Only this file at this
    // step fails, so writes to other files are not disturbed.
    Filesystem::SetWriteFault([&](const std::string& target, Filesystem::WriteStep step, std::size_t, std::size_t&) {
        return target == file && step == fault.step ? fault.error : 0;
    });
    const std::string refusal = std::string(" could not write robot file C6.xml: ") + fault.reason;
    // A refused change of limits is answered by the error line alone. The other three add a second
    // line with the values that still hold, so a client can correct its display.
    const struct {
        const char* body;
        std::vector<std::string> replies;
    } cases[] = {
        {"CONFIG SetKinematicLimits -113 120", {"CONFIGERROR KinematicLimits" + refusal}},
        {"CONFIG SetBrake 5 300 7 40", {"CONFIGERROR Brake" + refusal, "CONFIG Brake -1 500 -1 0"}},
        // An arm has no gantry lengths: refused before any write.
        {"CONFIG SetGantryLength 650 300 120",
         {"CONFIGERROR GantryLength kinematic ArticulatedArm6Axis has no gantry length 1, the robot file keeps none",
          "CONFIG GantryLength 0.000000 0.000000 0.000000"}},
        {"CONFIG SetPathGeneration 7",
         {"CONFIGERROR PathGeneration" + refusal, "CONFIG PathGeneration " + std::to_string(lookAhead)}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> replies;
        for (const Frame& frame : Ask(*m_Active, 3, c.body))
            replies.push_back(frame.payload);
        EXPECT_EQ(replies, c.replies) << c.body;
    }
    // Live state, replies and file text must each be as before, since a change made in only one of
    // them would come undone or appear at the next start.
    EXPECT_EQ(LimitsOf(*m_Robot), limitsBefore);
    EXPECT_EQ(m_Robot->GetLookAhead(), lookAhead);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(ReadWholeFile(file), fileBefore);

    // The disk takes the file again: the same narrowing is written and live.
    Filesystem::SetWriteFault(nullptr);
    // The very request that was refused is sent again, which shows that the refusal left nothing
    // behind that blocks a later write.
    EXPECT_EQ(AskOne(*m_Active, 4, "CONFIG SetKinematicLimits -113 120"),
              "CONFIG KinematicLimits -113 120 -180 100 -180 180 -180 180 -180 180 -180 180");
    EXPECT_EQ(LimitsOf(*m_Robot)[0], (std::array<float, 2>{-113, 120}));
    EXPECT_EQ(XPath(file, "/Robot/SoftwareMinMax/@A1Min"), "-113");
    EXPECT_EQ(LimitsOf(*ReadBack("Arms/C6/C6.xml"))[0], (std::array<float, 2>{-113, 120}));
}

// Runs the test once with a write that fails part way and once with a temporary file that cannot
// be created. The function at the end supplies the suffix of the test name, so the names must
// differ and contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, RobotFileFaultTest,
                         ::testing::Values(RobotFileFault{"DiskFull", Filesystem::WriteStep::Write, ENOSPC,
                                                          "cannot write: No space left on device"},
                                           RobotFileFault{"DataReadOnly", Filesystem::WriteStep::Create, EROFS,
                                                          "cannot create a temporary file: Read-only file system"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DemoRobotConfigTest, GroundPlateAndRobotOffsetNeedAllValues)
{
    // Ground plate limits sent in the wrong order are sorted, 500 -500 becoming -500 500. With one
    // value too few the request is answered with the values of the case before, so nothing is
    // filled up with zeros.
    const struct {
        const char* body;
        const char* reply;
    } cases[] = {
        {"CONFIG SetGroundPlate 500 -500 300 -300 10",
         "CONFIG GroundPlate -500.000000 500.000000 -300.000000 300.000000 10.000000"},
        {"CONFIG SetGroundPlate 1 2 3 4", "CONFIG GroundPlate -500.000000 500.000000 -300.000000 300.000000 10.000000"},
        {"CONFIG SetRobotOffset 1 2 3 4 5 6",
         "CONFIG RobotOffset 1.000000 2.000000 3.000000 4.000000 5.000000 6.000000"},
        {"CONFIG SetRobotOffset 9 9 9 9 9", "CONFIG RobotOffset 1.000000 2.000000 3.000000 4.000000 5.000000 6.000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AskOne(*m_Active, 2, c.body), c.reply) << c.body;
    const Zorvan::ProjectManager::Settings settings = m_Manager->GetSettings();
    EXPECT_EQ(settings.m_GroundPlate, (std::array<double, 5>{-500, 500, -300, 300, 10}));
    EXPECT_EQ(settings.m_RobotOffset, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(m_Manager->IsSavePending());
    EXPECT_TRUE(Ask(*m_Passive, 3, "CONFIG SetGroundPlate 0 1 0 1 0").empty());
    EXPECT_TRUE(Ask(*m_Passive, 3, "CONFIG SetRobotOffset 0 0 0 0 0 0").empty());
    // Compares the complete settings, so a passive request that changed something other than plate
    // or offset would show as well.
    EXPECT_EQ(m_Manager->GetSettings(), settings);
}

TEST_F(RobotConfigTest, WithoutAProjectManagerTheProjectRowsLogAndSendNothing)
{
    // Passes the base fixture's robot back in. The parameter is a copy of the shared pointer, so
    // moving it into m_Robot again is harmless.
    UseRobot(m_Robot);
    DrainRelay();
    EXPECT_TRUE(Ask(*m_Active, 2, "CONFIG SetGroundPlate 0 1 0 1 0").empty());
    EXPECT_TRUE(Ask(*m_Active, 2, "CONFIG SetRobotOffset 0 0 0 0 0 0").empty());
    EXPECT_EQ(Logged(Level::ERROR),
              (std::vector<std::string>{"CRI-Server: Could not set ground plate, project manager not available!",
                                        "CRI-Server: Could not set robot offset, project manager not available!"}));
    for (const char* body : {"CONFIG GetInputNames", "CONFIG SetInputNames \"a\"", "CONFIG GetDIOVisibility",
                             "CONFIG SetDIOVisibility 1 2"})
        EXPECT_TRUE(Ask(*m_Active, 3, body).empty()) << body;
}

TEST_F(DemoRobotConfigTest, APassiveClientsWritingRowsAndUnknownKeywordsDoNothing)
{
    // The snapshot is taken before the drain, so that log lines from its own requests are not
    // counted against the passive client.
    const std::vector<std::string> before = Snapshot();
    DrainRelay();
    for (const char* body :
         {"CONFIG SetDIOModules 16", "CONFIG SetDOutDefaults 0 0 0 0", "CONFIG SetInputNames \"x\"",
          "CONFIG SetOutputNames \"x\"", "CONFIG SetGSigNames \"x\"", "CONFIG SetGSigVisibility 0 0",
          "CONFIG SetDIOVisibility 0 0", "CONFIG SetKinematicLimits 1 2", "CONFIG SetGantryLength 1 2 3",
          "CONFIG SetGroundPlate 0 1 0 1 0", "CONFIG SetRobotOffset 1 1 1 1 1 1", "CONFIG SetBrake 1 2 3 4"})
        EXPECT_TRUE(Ask(*m_Passive, 2, body).empty()) << body;
    // Unknown keywords are ignored for both roles, without a log line.
    for (Client* client : {m_Active.get(), m_Passive.get()})
        EXPECT_TRUE(Ask(*client, 3, "CONFIG GetEverything").empty());
    // Neither refused requests nor unknown keywords may leave a server line in the log. Entries
    // from elsewhere, such as the control cycle, are allowed.
    for (const RelayedEntry& entry : DrainRelay())
        EXPECT_EQ(entry.text.find("CRI-Server"), std::string::npos) << entry.text;
    EXPECT_EQ(Snapshot(), before);
    // Covers ground plate and robot offset too, which the snapshot does not read: storing them
    // would mark the project for saving.
    EXPECT_FALSE(m_Manager->IsSavePending());
}

TEST_F(DemoRobotConfigTest, NonFiniteNumbersChangeNothing)
{
    m_Robot->SetExternalAxis(PositionAxis(0, 112, -250, 1500, 120));
    const std::vector<std::string> before = Snapshot();
    const JointLimits limits = LimitsOf(*m_Robot);
    // Plate and offset are first set to known values and the replies kept. A later request with a
    // bad number must be answered with exactly this text.
    const std::string plate = AskOne(*m_Active, 2, "CONFIG SetGroundPlate 500 -500 300 -300 10");
    const std::string offset = AskOne(*m_Active, 2, "CONFIG SetRobotOffset 1 2 3 4 5 6");
    const std::string gantry = AskOne(*m_Active, 2, "CONFIG GetGantryLength");
    // Besides nan and inf there are finite numbers that are too large for a float, whose largest
    // value is about 3.4e38: -1e40 and 1e39. In the third case the first pair is good and still
    // must not be stored, as one bad number rejects the whole request.
    const struct {
        const char* body;
        std::string reply; // "" for none
    } cases[] = {
        {"CONFIG SetKinematicLimits nan 10", ""},         {"CONFIG SetKinematicLimits -10 inf", ""},
        {"CONFIG SetKinematicLimits -10 10 -1e40 5", ""}, {"CONFIG SetGantryLength nan", gantry},
        {"CONFIG SetGantryLength 1 -inf", gantry},        {"CONFIG SetGroundPlate 0 1 0 1 nan", plate},
        {"CONFIG SetGroundPlate inf 1 0 1 0", plate},     {"CONFIG SetRobotOffset 1 2 3 4 5 nan", offset},
        {"CONFIG SetRobotOffset 1e39 2 3 4 5 6", offset},
    };
    for (const auto& c : cases) {
        const std::vector<Frame> frames = Ask(*m_Active, 3, c.body);
        if (c.reply.empty()) {
            EXPECT_TRUE(frames.empty()) << c.body;
        } else {
            // An ASSERT, because the next line reads the first frame.
            ASSERT_EQ(frames.size(), 1u) << c.body;
            EXPECT_EQ(frames[0].payload, c.reply) << c.body;
        }
    }
    // Checked apart from the snapshot, which reports limits of robot joints only and would miss a
    // change to E1.
    EXPECT_EQ(LimitsOf(*m_Robot), limits);
    EXPECT_EQ(Snapshot(), before);
}

} // namespace
} // namespace ZorvanTest
