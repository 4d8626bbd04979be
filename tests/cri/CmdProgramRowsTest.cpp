// CMD requests of programs, variables and user frames on the simulated
// six-axis arm: replies and their effect on the interpreters, the program
// memory and the user-frame registry; refused numbers, names and loads keep
// the connection and change nothing; the variable keywords work for passive
// clients too.

#include "CRITestSupport.h"
#include "SourcePaths.h"
#include "cri/CRIRobotBinding.h"

#include "config/UserFramesSingleton.h"
#include "core/FileReplace.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "programs/MemoryPosition.h"
#include "project/ProjectManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;
using Zorvan::Programs::IPO;
using Level = Zorvan::Logging::LogLevel;
namespace fs = std::filesystem;

// Fixture with one robot and two open connections, the first made active and the second left
// passive. Most tests send a request through Ask, AskOne or AskActive, compare the reply text,
// then look at the robot directly through Memory(), Motion() and Frames() to see whether the
// request took effect or changed nothing.
class CmdProgramTest : public CRITest {
protected:
    void SetUp() override
    {
        // The base class goes first here and after the frames callback is cleared in TearDown,
        // because the steps in between use the robot, the folder and the connections it provides.
        CRITest::SetUp();
        // The factory is static, so it applies beyond this test; TearDown puts it back to null.
        // LoadMission needs the interpreter that it makes.
        Zorvan::RobotMaster::SetMissionInterpreterFactory(&Zorvan::ProgramsPltf::MakeMissionInterpreter);
        // A fatal assertion inside UseArm6 would merely return from that function. The wrapper
        // makes SetUp stop as well, so no connection is opened to a half-built robot.
        ASSERT_NO_FATAL_FAILURE(UseArm6());
        Frames().SetRootPath(m_Root / "Data");
        // What the server manager installs: the list goes to the active client.
        Frames().SetFramesChangedCallback([this] { m_ActiveConnection->SendUserFrames(); });
        // Open returns the client's end and fills the pointer to the server's end, which the tests
        // use for roles and for IsRunning.
        m_Active = Open(m_ActiveConnection);
        m_ActiveConnection->SetActive(true, false);
        m_Passive = Open(m_PassiveConnection, true, nullptr, 2);
        // Takes in whatever opening and activating has sent, and the next line does the same for
        // the log. Without both, the first AskOne of a test could count a frame that is not its
        // reply.
        m_Active->Ping();
        DrainRelay();
    }
    void TearDown() override
    {
        // The registry is a singleton and outlives the fixture, while the callback captures this
        // and uses m_ActiveConnection. It must be gone before the base class tears the connection
        // down.
        Frames().SetFramesChangedCallback(nullptr);
        CRITest::TearDown();
        Zorvan::RobotMaster::SetMissionInterpreterFactory(nullptr);
    }

    static Zorvan::UserFramesSingleton& Frames() { return *Zorvan::UserFramesSingleton::Instance(); }
    // The payloads one request brought to the client.
    static std::vector<std::string> Ask(Client& client, int id, const std::string& body)
    {
        // Sends the request and then pings, taking the frames collected up to the ping's end as
        // the replies. An empty list therefore means that the request was not answered, which
        // several tests rely on. A reply produced later by another thread is not covered; tests
        // that expect one read the client themselves.
        client.SendFrame(id, "CMD " + body);
        std::vector<std::string> payloads;
        for (const Frame& frame : client.Ping())
            payloads.push_back(frame.payload);
        return payloads;
    }
    static std::string AskOne(Client& client, int id, const std::string& body)
    {
        // Exactly one payload is required. Any other count fails the expectation and gives back an
        // empty string, so the caller's comparison fails too instead of indexing an empty list.
        const std::vector<std::string> payloads = Ask(client, id, body);
        EXPECT_EQ(payloads.size(), 1u) << body;
        return payloads.size() == 1 ? payloads[0] : std::string();
    }
    // The fixed id 7 is why the expected replies to this helper read CMDACK 7 or CMDERROR 7.
    std::string AskActive(const std::string& body) { return AskOne(*m_Active, 7, body); }
    // The demo's project file in the test's Data folder.
    fs::path CopyDemoProject()
    {
        const fs::path file = m_Root / "Data/Projects/Corvane.prj";
        fs::create_directories(file.parent_path());
        // copy_file throws when the target exists, so a test that wants a second fresh copy has to
        // remove the folder first. Working on a copy keeps the source tree unchanged.
        fs::copy_file(fs::path(ZORVAN_SOURCE_DIR) / "Data/Projects/Corvane.prj", file);
        return file;
    }
    // An active connection of its own with project behind it; clientFd is
    // the client's end.
    std::unique_ptr<CRIServer> OpenWithProject(const std::shared_ptr<Zorvan::ProjectManager>& project, int& clientFd)
    {
        // The client connects first, so that a connection is waiting when Accept is called for the
        // server's end. The caller takes over clientFd and wraps it in a Client.
        clientFd = m_Listener.Connect();
        auto connection = std::make_unique<CRIServer>(3, Zorvan::BindCRIRobot(m_Robot), project,
                                                      std::weak_ptr<Zorvan::Cloud::MqttClient>(), m_Listener.Accept());
        // Hooks, clock and the skipped burst are set before StartServer, so that the connection
        // runs with them from its start. The role is given once it is running.
        m_Hooks.Install(*connection);
        connection->SetClock(m_StillClock.Function());
        connection->SkipConfigurationBurst();
        connection->StartServer();
        connection->SetActive(true, false);
        return connection;
    }

    Zorvan::Programs::ProgramMemory& Memory() { return m_Robot->GetProgramMemory(); }
    IPO& Motion() { return m_Robot->GetIPO(); }
    double Number(const std::string& name) { return Memory().GetVariable(name).m_Value; }
    bool LoadedWithin(const std::string& file)
    {
        // Both conditions are needed. Before a load has begun nothing is loading either, so the
        // first alone could be true too early; the second ties the wait to the expected file.
        return WaitFor([&] { return !Motion().IsProgramLoading() && Motion().GetMainProgramFile() == file; });
    }

    // Plain pointers filled by Open in SetUp; the fixture uses them and does not delete them.
    CRIServer* m_ActiveConnection = nullptr;
    CRIServer* m_PassiveConnection = nullptr;
    std::unique_ptr<Client> m_Active;
    std::unique_ptr<Client> m_Passive;
};

TEST_F(CmdProgramTest, QueriesAnswerBothRolesAndSaveConfigNeedsAProjectManager)
{
    // The same replies are expected in both roles, so these queries do not depend on being active.
    // This connection has no project manager, hence the error for SaveConfig.
    for (Client* client : {m_Active.get(), m_Passive.get()}) {
        EXPECT_EQ(AskOne(*client, 3, "GetVersion"), "INFO Version Zorvan 15000");
        EXPECT_EQ(AskOne(*client, 3, "GetProgramInfo"), "INFO ProgramInfo none none 0 -1");
        EXPECT_EQ(AskOne(*client, 3, "GetLogicProgramInfo"), "INFO LogicProgramInfo none none 0 -1");
        EXPECT_EQ(AskOne(*client, 3, "RequestUserFrames"), "USERFRAMES #base");
        EXPECT_EQ(AskOne(*client, 4, "SaveConfig"), "CMDERROR 4 project manager not available");
    }
    // With Tiny.xml loaded the two names are filled in, the count becomes 2 and the index stays at
    // -1, because nothing has been started.
    ASSERT_EQ(Motion().LoadProgramSynchronous("Tiny.xml", true), IPO::LOAD_ACCEPTED);
    EXPECT_EQ(AskActive("GetProgramInfo"), "INFO ProgramInfo Tiny.xml Tiny.xml 2 -1");
}

TEST_F(CmdProgramTest, StartWithOffsetFillsMissingOffsetsWithZero)
{
    // Nothing is loaded: the starts are refused, the offsets set all the same.
    Motion().OffsetSet({9, 9, 9, 9, 9, 9, 9, 9, 9}, {9, 9, 9, 9, 9, 9});
    // The nines set before make the zeros meaningful: with three numbers given, the other six
    // joint offsets and all six Cartesian ones must be overwritten with 0, not keep their 9.
    EXPECT_EQ(AskActive("StartProgramWithOffset 1.5 -2 3"), "CMDERROR 7 no program loaded");
    EXPECT_EQ(Motion().m_JointOffset, (std::array<float, 9>{1.5f, -2, 3, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Motion().m_CartOffset, (std::array<float, 6>{}));

    // Fifteen numbers fill both groups in order: 1 to 9 go to the joints, 10 to 15 to the
    // Cartesian offsets.
    EXPECT_EQ(AskActive("StartProgramWithOffset 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"), "CMDERROR 7 no program loaded");
    EXPECT_EQ(Motion().m_CartOffset, (std::array<float, 6>{10, 11, 12, 13, 14, 15}));
    // StartProgram clears them, also when the start is refused.
    EXPECT_EQ(AskActive("StartProgram"), "CMDERROR 7 no program loaded");
    EXPECT_EQ(Motion().m_JointOffset, (std::array<float, 9>{}));
    // Unlike a start, these requests are acknowledged with nothing loaded, since the state they
    // ask for already holds.
    for (const char* body : {"PauseProgram", "StopProgram", "DeleteProgram", "DeleteLogicProgram", "DeleteMission"})
        EXPECT_EQ(AskActive(body), "CMDACK 7") << body;
}

// A start while a program loads cannot happen: refused with the reason,
// never acknowledged; once the load is over the start is answered again.
TEST_F(CmdProgramTest, StartWhileAProgramLoadsIsAnError)
{
    ASSERT_EQ(Motion().LoadProgramSynchronous("Tiny.xml", true), IPO::LOAD_ACCEPTED);
    {
        // Holding this lock makes the interpreter count as loading for as long as the inner block
        // lasts. It is released at the closing brace, which is what lets the StartProgram after
        // the block succeed.
        IPO::LoaderLock loading(Motion());
        for (const char* body : {"StartProgram", "StartProgramWithOffset 1 2 3"}) {
            DrainRelay();
            EXPECT_EQ(AskActive(body), "CMDERROR 7 can not start while program is loading") << body;
            // The relay was drained just before the request, so these errors belong to this
            // request alone and the refusal can be required exactly once, not merely at least
            // once.
            const std::vector<std::string> errors = TextsOf(DrainRelay(), Level::ERROR);
            EXPECT_EQ(std::count(errors.begin(), errors.end(), "IPO: Cannot start while loading!"), 1) << body;
            EXPECT_EQ(Motion().GetRunState(), IPO::STOPPED) << body;
        }
    }
    EXPECT_EQ(AskActive("StartProgram"), "CMDACK 7");
}

// A start the robot master refuses is answered with its reason, never
// acknowledged; the program stays stopped. Once a program is loaded the
// same request starts it and is acknowledged.
TEST_F(CmdProgramTest, RefusedStartIsAnErrorWithTheReason)
{
    // Both forms of the start must report the same reason; the offsets given with the second do
    // not change the outcome.
    const struct {
        const char* body;
        const char* reply;
    } starts[] = {
        {"StartProgram", "CMDERROR 7 no program loaded"},
        {"StartProgramWithOffset 1 2 3", "CMDERROR 7 no program loaded"},
    };
    for (const auto& start : starts) {
        EXPECT_EQ(AskActive(start.body), start.reply);
        EXPECT_EQ(Motion().GetRunState(), IPO::STOPPED) << start.body;
    }

    ASSERT_EQ(Motion().LoadProgramSynchronous("Tiny.xml", true), IPO::LOAD_ACCEPTED);
    // Clears the messages of the load and the refused starts, so that the search below finds the
    // line of this start.
    DrainRelay();
    EXPECT_EQ(AskActive("StartProgram"), "CMDACK 7");
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO),
                    "IPO: Starting program with 2 points and 0 subprograms, first: CommandWait"));
}

// Not finite, or beyond the target's range: refused, nothing changes.
TEST_F(CmdProgramTest, NumbersThatAreNotFiniteOrTooLargeChangeNothing)
{
    Memory().SetVariableSingle("count", 4, true, false);
    Memory().SetVariablePosJoint("home", true, 1, 2, 3, 4, 5, 6, 0, 0, 0);
    // A copy of the whole position, compared after all the cases, so that a change to a single
    // joint or to the pose would show.
    const Zorvan::Programs::MemoryPosition home = Memory().GetVariable("home");
    ASSERT_EQ(Motion().LoadProgramSynchronous("Tiny.xml", true), IPO::LOAD_ACCEPTED);
    Motion().OffsetSet({1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1});
    // Six pose values and eight joints make 14 numbers. Each position case appends the fifteenth,
    // so the bad value comes last and a handler that wrote values while still reading would have
    // changed home already.
    const std::string pose = " 100 0 300 180 0 180 1 2 3 4 5 6 0 0 ";
    // The limits differ by target. 1e40 and 4e38 fit a double but exceed the largest float, about
    // 3.4e38; 1e400 exceeds even a double; 99999999999 exceeds a 32-bit int. The replies differ by
    // keyword: invalid number, incomplete command or invalid command.
    const struct {
        std::string body;
        std::string reply;
    } cases[] = {
        {"StartProgramWithOffset nan", "CMDERROR 7 invalid number"},
        {"StartProgramWithOffset 1 inf 2", "CMDERROR 7 invalid number"},
        {"StartProgramWithOffset 1 2 3 4 5 6 7 8 9 10 11 12 13 14 1e40", "CMDERROR 7 invalid number"},
        {"ChangeNumVariable count nan", "CMDERROR 7 incomplete command"},
        {"ChangeNumVariable count -inf", "CMDERROR 7 incomplete command"},
        {"ChangeNumVariable count 1e400", "CMDERROR 7 incomplete command"},
        {"ChangePosVariable home" + pose + "nan", "CMDERROR 7 incomplete command"},
        {"ChangePosVariable home" + pose + "4e38 ", "CMDERROR 7 incomplete command"},
        {"StartAt Tiny.xml 99999999999", "CMDERROR 7 invalid command"},
        {"StartAt Tiny.xml nan", "CMDERROR 7 invalid command"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AskActive(c.body), c.reply) << c.body;
    // The cases ran one after the other on the same state, so these checks hold for all of them
    // together: one that had changed something would show here.
    EXPECT_EQ(Number("count"), 4);
    EXPECT_EQ(Memory().GetVariable("home"), home);
    EXPECT_EQ(Motion().m_JointOffset, (std::array<float, 9>{1, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(Motion().GetRunState(), IPO::STOPPED);
    // Still -1, so the refused StartAt requests did not select a command in the loaded program.
    EXPECT_EQ(Motion().GetCurrentCommandIdx(), -1);
}

// Only the two kinds of variable exist: any other kind creates nothing and
// is not acknowledged.
TEST_F(CmdProgramTest, ANewVariableOfAnUnknownKindIsAnError)
{
    // The kind is case-sensitive: number is refused although Number is accepted. The refused kinds
    // come before Position because an accepted one leaves unnamedvariable behind, which would
    // spoil the check that nothing was created.
    const struct {
        const char* body;
        const char* reply;
        bool created;
    } cases[] = {
        {"CreateNewVariable Text", "CMDERROR 7 unknown variable type", false},
        {"CreateNewVariable number", "CMDERROR 7 unknown variable type", false},
        {"CreateNewVariable Position", "CMDACK 7", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AskActive(c.body), c.reply) << c.body;
        EXPECT_EQ(Memory().HasVariable("unnamedvariable"), c.created) << c.body;
    }
}

TEST_F(CmdProgramTest, VariableKeywordsChangeTheMemoryForActiveAndPassiveClients)
{
    // Both clients work on the same program memory. Each pass removes what it created, so the
    // second starts from the same state as the first.
    for (Client* client : {m_Active.get(), m_Passive.get()}) {
        SCOPED_TRACE(client == m_Active.get() ? "active" : "passive");
        const auto ask = [client](const std::string& body) { return AskOne(*client, 7, body); };
        // The request carries a kind but no name; the variable appears as unnamedvariable and gets
        // its real name by ChangeVariableName.
        EXPECT_EQ(ask("CreateNewVariable Number"), "CMDACK 7");
        ASSERT_TRUE(Memory().HasVariable("unnamedvariable"));
        EXPECT_EQ(ask("ChangeNumVariable unnamedvariable 7"), "CMDACK 7");
        EXPECT_EQ(Number("unnamedvariable"), 7);

        // The variable was created as a number, and the change turns it into a position. Of the
        // fifteen values the first six are the pose and the other nine the joints, so the second
        // value, 20, is looked for as y in tcp(1, 3) and the last, 9, as joint index 8.
        EXPECT_EQ(ask("ChangePosVariable unnamedvariable 100 20 300 180 0 180 1 2 3 4 5 6 7 8 9"), "CMDACK 7");
        const Zorvan::Programs::MemoryPosition position = Memory().GetVariable("unnamedvariable");
        EXPECT_EQ(position.m_Type, Zorvan::Programs::MemoryPosition::TypePosition);
        EXPECT_FLOAT_EQ(position.m_State.tcp(1, 3), 20.0f);
        EXPECT_FLOAT_EQ(position.m_State.targetJointPos[8], 9.0f);
        EXPECT_EQ(ask("ChangeVariableName unnamedvariable partcount"), "CMDACK 7");
        EXPECT_TRUE(Memory().HasVariable("partcount"));
        EXPECT_EQ(ask("DeleteVariable partcount"), "CMDACK 7");
        EXPECT_FALSE(Memory().HasVariable("partcount"));
        EXPECT_EQ(ask("CreateNewVariable Number"), "CMDACK 7");
        // The variable made just before is a user variable, so the reset must remove it without
        // being told its name.
        EXPECT_EQ(ask("ResetUserVars"), "CMDACK 7");
        EXPECT_FALSE(Memory().HasVariable("unnamedvariable"));
    }

    Memory().SetVariableSingle("home", 1, true, false);
    DrainRelay();
    const struct {
        // One word or number is missing in each case; the first gives 14 of the 15 numbers. A null
        // errorLine means that the client is told but no error may be logged.
        const char* body;
        const char* errorLine;
    } incomplete[] = {
        {"ChangePosVariable home 1 2 3 4 5 6 7 8 9 10 11 12 13 14",
         "Could not change position variable: incomplete command"},
        {"ChangeNumVariable home", "Could not change number variable: incomplete command"},
        {"ChangeVariableName home", nullptr},
        {"CreateNewVariable", nullptr},
        {"DeleteVariable", nullptr},
    };
    for (const auto& c : incomplete) {
        EXPECT_EQ(AskActive(c.body), "CMDERROR 7 incomplete command") << c.body;
        const std::vector<std::string> errors = Logged(Level::ERROR);
        if (c.errorLine != nullptr)
            EXPECT_TRUE(Has(errors, c.errorLine)) << c.body;
        else
            EXPECT_TRUE(errors.empty()) << c.body;
    }
    EXPECT_TRUE(Memory().HasVariable("home"));
    // The word that ends a frame must not be read as the missing argument. Otherwise
    // ChangeVariableName home would have renamed home to criend, and home would be gone from the
    // check above.
    EXPECT_FALSE(Memory().HasVariable("criend"));
}

// A variable request the program memory cannot carry out (an unknown
// name, a system variable, a name taken or invalid) is an error, never an
// acknowledgement, and changes nothing.
TEST_F(CmdProgramTest, VariableRequestsThatChangeNothingAreErrors)
{
    Memory().SetVariableSingle("home", 1, true, false);
    Memory().SetVariableSingle("other", 2, true, false);
    // A precondition for the two cases on a system variable: if it did not exist, they would be
    // testing an unknown name instead.
    ASSERT_TRUE(Memory().HasVariable("#programrunning"));
    const std::string pose = " 100 20 300 180 0 180 1 2 3 4 5 6 7 8 9";
    // Deleting a name that does not exist counts as done, while renaming or changing one is an
    // error. Renaming home to HOME is acknowledged because names are compared without regard to
    // case, so the variable already has that name.
    const struct {
        std::string body;
        const char* reply;
    } cases[] = {
        {"ChangeNumVariable nothere 7", "CMDERROR 7 unknown variable"},
        {"ChangePosVariable nothere" + pose, "CMDERROR 7 unknown variable"},
        {"DeleteVariable #programrunning", "CMDERROR 7 could not delete variable"},
        {"ChangeVariableName #programrunning running", "CMDERROR 7 could not rename variable"},
        {"ChangeVariableName home other", "CMDERROR 7 could not rename variable"},
        {"ChangeVariableName home 1home", "CMDERROR 7 could not rename variable"},
        {"ChangeVariableName nothere there", "CMDERROR 7 could not rename variable"},
        // What is so already is acknowledged.
        {"DeleteVariable nothere", "CMDACK 7"},
        {"ChangeVariableName home HOME", "CMDACK 7"},
    };
    // The table can run twice because no case changes the memory: the passive client must meet the
    // same variables as the active one and get the same replies.
    for (Client* client : {m_Active.get(), m_Passive.get()})
        for (const auto& c : cases)
            EXPECT_EQ(AskOne(*client, 7, c.body), c.reply) << c.body;
    for (const char* name : {"home", "other", "#programrunning"})
        EXPECT_TRUE(Memory().HasVariable(name)) << name;
    for (const char* name : {"nothere", "there", "running", "1home"})
        EXPECT_FALSE(Memory().HasVariable(name)) << name;
    EXPECT_EQ(Number("home"), 1);
    EXPECT_EQ(Number("other"), 2);
}

TEST_F(CmdProgramTest, LoadProgramChangesFolderOrLoadsAndRefusalsKeepTheLoadedProgram)
{
    fs::create_directories(m_Root / "Data/Programs/sub");
    // A second program under a relative path, with a file name of its own, so that a load from the
    // subfolder can be told from the Tiny.xml loaded before.
    fs::copy_file(m_Root / "Data/Programs/Tiny.xml", m_Root / "Data/Programs/sub/Other.xml");
    ASSERT_EQ(Motion().LoadProgramSynchronous("Tiny.xml", true), IPO::LOAD_ACCEPTED);
    // The last argument false leaves the program paused at its first command. Paused is the state
    // to watch: both a stop and an unload would change it, so requests that should touch nothing
    // can be checked against it.
    ASSERT_TRUE(Motion().StartAt("Tiny.xml", 0, false));
    ASSERT_EQ(Motion().GetRunState(), IPO::PAUSED);

    // A folder: no stop, nothing unloaded.
    EXPECT_EQ(AskActive("LoadProgram sub/"), "CMDACK 7");
    EXPECT_EQ(Motion().GetRunState(), IPO::PAUSED);
    EXPECT_EQ(Motion().GetMainProgramFile(), "Tiny.xml");
    EXPECT_NE(Motion().Browser().GetBrowserPath().find("sub"), std::string::npos)
        << Motion().Browser().GetBrowserPath();

    // The path out/passwd stays inside Programs as text and contains no parent step. It leaves the
    // folder only through the link, so a check of the text alone would accept it; the other two
    // names cover parent steps and absolute paths.
    fs::create_symlink("/etc", m_Root / "Data/Programs/out");
    for (const char* name : {"../Robots/CRIArm6.xml", "/etc/passwd", "out/passwd"})
        EXPECT_EQ(AskActive(std::string("LoadProgram ") + name), "CMDERROR 7 invalid program path") << name;
    EXPECT_EQ(AskActive("LoadLogicProgram ../Robots/CRIArm6.xml"), "CMDERROR 7 invalid program path");
    EXPECT_EQ(AskActive("LoadMission ../../x.xml"), "CMDERROR 7 invalid program path");
    // Refused paths must be turned down before the running program is stopped, so it is still
    // paused and still Tiny.xml.
    EXPECT_EQ(Motion().GetRunState(), IPO::PAUSED);
    EXPECT_EQ(Motion().GetMainProgramFile(), "Tiny.xml");

    // Another load running.
    {
        IPO::LoaderLock loading(Motion());
        EXPECT_EQ(AskActive("LoadProgram sub/Other.xml"), "CMDERROR 7 another program is being loaded");
    }
    EXPECT_EQ(AskActive("LoadProgram sub/Other.xml"), "CMDACK 7");
    // The acknowledgement says that the load was accepted, not that it is finished, hence the
    // wait. Only then is the state compared: an accepted load, unlike the refused ones, ends the
    // pause.
    EXPECT_TRUE(LoadedWithin("sub/Other.xml"));
    EXPECT_EQ(Motion().GetRunState(), IPO::STOPPED);

    EXPECT_EQ(AskActive("LoadMission tour.xml"), "CMDACK 7");
    // Missions and logic programs have interpreters of their own, so each is waited for where it
    // loads. The main program must not be affected, as the last check of this test shows.
    EXPECT_TRUE(WaitFor([&] { return m_Robot->GetMissionInterpreter()->GetLoadedMission() == "tour.xml"; }));
    EXPECT_EQ(AskActive("LoadLogicProgram Tiny.xml"), "CMDACK 7");
    EXPECT_TRUE(WaitFor([&] { return m_Robot->GetLogicIPO().GetMainProgramFile() == "Tiny.xml"; }));
    // Without a name (the frame's end is no name): no reply, nothing unloaded.
    for (const char* body : {"LoadProgram", "LoadLogicProgram", "LoadMission", "DeleteProgramFromFileSystem"})
        EXPECT_TRUE(Ask(*m_Active, 7, body).empty()) << body;
    EXPECT_EQ(Motion().GetMainProgramFile(), "sub/Other.xml");
}

// A program that fails to load reaches the client as an EXECERROR that
// names the file and the line; the program loaded before is gone, nothing
// of the failed one is left.
TEST_F(CmdProgramTest, AFailedLoadSendsAnExecErrorNamingFileAndLine)
{
    const std::string header = "<?xml version=\"1.0\"?>\n<Program>\n";
    struct Case {
        const char* file;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"Unclosed.xml", header + "<Wait Nr=\"1\" Type=\"Time\" Seconds=\"1\"\n</Program>\n",
         "EXECERROR 0 0 Unclosed.xml Could not parse program Unclosed.xml, line 3: XML parsing failed! "
         "(XML_ERROR_PARSING_ELEMENT)"},
        {"Unknown.xml", header + "<Lineer Nr=\"1\"/>\n</Program>\n",
         "EXECERROR 0 0 Unknown.xml Could not parse program Unknown.xml, line 3: Unknown or invalid command "
         "'Lineer' in program"},
    };
    // The interpreter's events to this connection, as the server manager
    // hands them to each of its connections.
    Motion().SetEventHook(
        [this](Zorvan::CRIEventType event, int command, int program, const std::string& name, const std::string& text) {
            m_ActiveConnection->ProcessIPOResults(event, command, program, name, text);
        });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each case begins with a good program loaded. Otherwise the checks after the failure
        // could not show that it was unloaded.
        ASSERT_EQ(Motion().LoadProgramSynchronous("Tiny.xml", true), IPO::LOAD_ACCEPTED);
        {
            // The inner block closes the stream, so the file is complete on disk before the load
            // request is sent.
            std::ofstream out(m_Root / "Data/Programs" / c.file, std::ios::binary);
            out << c.text;
        }
        // Sent without AskOne, because two payloads are expected here and the second may arrive
        // after a ping has ended.
        m_Active->SendFrame(7, std::string("CMD LoadProgram ") + c.file);
        // The load runs on a thread of its own: its event may come before
        // the acknowledgement.
        bool acknowledged = false;
        std::vector<std::string> errors;
        // Reads until both payloads are there, in either order. When Read brings no more frame the
        // loop ends as well, and the expectations below tell which one was missing.
        while (!acknowledged || errors.empty()) {
            const std::optional<Frame> frame = m_Active->Read();
            if (!frame)
                break;
            if (frame->payload == "CMDACK 7")
                acknowledged = true;
            else if (frame->payload.rfind("EXECERROR", 0) == 0)
                errors.push_back(frame->payload);
        }
        EXPECT_TRUE(acknowledged);
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
        // The event can reach the client while the loader is still finishing, so the state is
        // checked after loading has ended.
        EXPECT_TRUE(WaitFor([&] { return !Motion().IsProgramLoading(); }));
        EXPECT_FALSE(Motion().IsProgramLoaded());
        EXPECT_EQ(AskActive("GetProgramInfo"), "INFO ProgramInfo none none 0 -1");
    }
    // The hook captures this and must not stay behind on the interpreter when the test ends.
    Motion().SetEventHook(nullptr);
    DrainRelay();
}

// With a project manager: accepted loads and deletions request the
// debounced save, folder changes and refused loads do not; SaveConfig
// writes at once.
TEST_F(CmdProgramTest, LoadsAndDeletionsRequestAProjectSaveAndSaveConfigWritesAtOnce)
{
    const fs::path file = CopyDemoProject();
    auto project = std::make_shared<Zorvan::ProjectManager>(file.string());
    int clientFd = -1;
    const std::unique_ptr<CRIServer> connection = OpenWithProject(project, clientFd);
    Client client(clientFd);
    client.Ping();

    // These requests are a mixture of accepted and refused ones, so only the start of the reply is
    // compared: both CMDACK and CMDERROR begin with CMD. What matters is that no save becomes
    // pending.
    for (const char* body : {"LoadProgram sub/", "LoadProgram ../x.xml", "StopProgram", "ChangeNumVariable a 1"}) {
        EXPECT_EQ(AskOne(client, 5, body).rfind("CMD", 0), 0u) << body;
        EXPECT_FALSE(project->IsSavePending()) << body;
    }
    for (const char* body : {"LoadProgram Tiny.xml", "DeleteProgram", "DeleteLogicProgram"}) {
        EXPECT_EQ(AskOne(client, 5, body), "CMDACK 5") << body;
        EXPECT_TRUE(project->IsSavePending()) << body;
        // Forces the pending save out at once. Without it the flag would still be set from this
        // request and the next one would pass without having requested anything.
        project->UpdateConfiguration(m_Robot, true);
        ASSERT_FALSE(project->IsSavePending());
    }
    // A change waiting for its debounced save is written at once.
    m_Robot->SetOverride(33);
    project->QueueUpdateProjectFile();
    DrainRelay();
    EXPECT_EQ(AskOne(client, 6, "SaveConfig"), "CMDACK 6");
    EXPECT_TRUE(Has(Logged(Level::INFO), "CRI-Server: Saving configuration on request"));
    // The closing quote is left out of the search on purpose, so that 33 is found whether or not
    // decimals follow.
    EXPECT_NE(ReadWholeFile(file).find("Override=\"33"), std::string::npos) << ReadWholeFile(file);
    connection->StopServer();
}

// A project that cannot be written: a full disk, a read-only Data/ and a
// project file that cannot be replaced. SaveConfig answers the reason,
// never CMDACK; the change stays requested, and the debounced save writes
// it once the disk takes it again.
struct SaveFault {
    // Names the case in the test's name and in its printed parameter.
    const char* name;
    // The step of replacing the project file at which the fault strikes; the other steps go
    // through.
    Filesystem::WriteStep step;
    // The errno value that the fault hook returns for that step.
    int error;
    // The end of the expected error reply, after the name of the project file.
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const SaveFault& fault, std::ostream* out) { *out << fault.name; }

// Runs the fixture once per fault. The fault hook is global and refers to locals of the test body,
// so it is cleared in TearDown, which also runs after a failed assertion.
class SaveConfigFaultTest : public CmdProgramTest, public ::testing::WithParamInterface<SaveFault> {
protected:
    void TearDown() override
    {
        Filesystem::SetWriteFault(nullptr);
        CmdProgramTest::TearDown();
    }
};

TEST_P(SaveConfigFaultTest, AnswersTheReasonAndTheSaveLandsOnceTheDiskTakesIt)
{
    const SaveFault& fault = GetParam();
    const fs::path file = CopyDemoProject();
    const std::string before = ReadWholeFile(file);
    auto project = std::make_shared<Zorvan::ProjectManager>(file.string());
    // The project's clock is replaced so that the debounce time passes when the test advances it,
    // without real waiting.
    FakeClock clock;
    project->SetClock(clock.Function());
    int clientFd = -1;
    const std::unique_ptr<CRIServer> connection = OpenWithProject(project, clientFd);
    Client client(clientFd);
    client.Ping();

    // Only the project file and the chosen step fail; for anything else the hook returns 0, which
    // lets the write proceed.
    Filesystem::SetWriteFault([&](const std::string& target, Filesystem::WriteStep step, std::size_t, std::size_t&) {
        return target == file.string() && step == fault.step ? fault.error : 0;
    });
    EXPECT_EQ(AskOne(client, 5, "Override 31"), "CMDACK 5");
    EXPECT_EQ(AskOne(client, 6, "SaveConfig"),
              std::string("CMDERROR 6 could not write project file Corvane.prj: ") + fault.reason);
    // A failed save must leave the old file whole, whichever step failed, and must keep the
    // request so that a later save can write the change.
    EXPECT_EQ(ReadWholeFile(file), before);
    EXPECT_TRUE(project->IsSavePending());
    // Still full: asked again, the same answer.
    EXPECT_EQ(AskOne(client, 7, "SaveConfig"),
              std::string("CMDERROR 7 could not write project file Corvane.prj: ") + fault.reason);

    // Space again: the main loop's debounced save lands it.
    Filesystem::SetWriteFault(nullptr);
    // With false the save is not forced, and the fake clock has not moved, so the debounce time is
    // still running and the file stays as it was. After four more seconds the same call writes it.
    project->UpdateConfiguration(m_Robot, false);
    EXPECT_EQ(ReadWholeFile(file), before) << "not yet due";
    clock.Advance(std::chrono::seconds(4));
    project->UpdateConfiguration(m_Robot, false);
    EXPECT_NE(ReadWholeFile(file).find("Override=\"31"), std::string::npos) << ReadWholeFile(file);
    EXPECT_FALSE(project->IsSavePending());
    // Nothing left to write: acknowledged.
    EXPECT_EQ(AskOne(client, 8, "SaveConfig"), "CMDACK 8");
    connection->StopServer();
}

// The three faults cover creating the temporary file, writing it and putting it in the place of
// the old one. The last argument turns each case's name into the suffix of the test's name, which
// must consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, SaveConfigFaultTest,
                         ::testing::Values(SaveFault{"DiskFull", Filesystem::WriteStep::Write, ENOSPC,
                                                     "cannot write: No space left on device"},
                                           SaveFault{"DataReadOnly", Filesystem::WriteStep::Create, EROFS,
                                                     "cannot create a temporary file: Read-only file system"},
                                           SaveFault{"FileCannotBeReplaced", Filesystem::WriteStep::Replace, EBUSY,
                                                     "cannot replace the file: Device or resource busy"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A change and a SaveConfig while the start-up still holds saves: the
// client is not answered until the held save has run, and is served
// meanwhile; then CMDACK with the change in the file, or, on a full disk,
// CMDERROR with the reason.
TEST_F(CmdProgramTest, ASaveConfigHeldForTheStartUpIsAnsweredOnceTheSaveHasRun)
{
    struct Case {
        const char* name;
        int error;
        const char* reply;
    };
    for (const Case& c : {Case{"Lands", 0, "CMDACK 6"},
                          Case{"DiskFull", ENOSPC,
                               "CMDERROR 6 could not write project file Corvane.prj: cannot write: No space left on "
                               "device"}}) {
        SCOPED_TRACE(c.name);
        // The case before has left its project file, and CopyDemoProject cannot copy over an
        // existing one.
        std::filesystem::remove_all(m_Root / "Data/Projects");
        const fs::path file = CopyDemoProject();
        const std::string before = ReadWholeFile(file);
        auto project = std::make_shared<Zorvan::ProjectManager>(file.string());
        // Saves are held before the connection opens, so that no request can be saved directly.
        project->HoldSaves();
        int clientFd = -1;
        const std::unique_ptr<CRIServer> connection = OpenWithProject(project, clientFd);
        Client client(clientFd);
        client.Ping();
        // Clears the fault hook at the end of each pass, also when the ASSERT_TRUE below leaves
        // the function early. The hook refers to locals of the pass and this fixture's TearDown
        // does not clear it.
        struct ClearFault {
            ~ClearFault() { Filesystem::SetWriteFault(nullptr); }
        } clearFault;
        Filesystem::SetWriteFault(
            [&](const std::string& target, Filesystem::WriteStep step, std::size_t, std::size_t&) {
                return target == file.string() && step == Filesystem::WriteStep::Write ? c.error : 0;
            });

        EXPECT_EQ(AskOne(client, 5, "Override 31"), "CMDACK 5");
        // Ask and not AskOne, since no reply at all is the expected result. The GetVersion that
        // follows shows that the connection is not blocked by the outstanding answer.
        EXPECT_EQ(Ask(client, 6, "SaveConfig"), std::vector<std::string>{}) << "answered before the save ran";
        EXPECT_EQ(AskOne(client, 7, "GetVersion"), "INFO Version Zorvan 15000");
        EXPECT_EQ(ReadWholeFile(file), before);

        // The start-up has loaded its programs.
        project->ReleaseSaves(m_Robot);
        // The reply comes from the released save and not from a new request, so it is read
        // directly. It carries id 6, that of the SaveConfig sent earlier, although request 7 has
        // been answered in between.
        const std::optional<Frame> reply = client.Read();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->payload, c.reply);
        if (c.error == 0)
            EXPECT_NE(ReadWholeFile(file).find("Override=\"31"), std::string::npos) << ReadWholeFile(file);
        else
            EXPECT_EQ(ReadWholeFile(file), before);
        connection->StopServer();
    }
}

// A connection gone before its held save ran gets nothing, and nothing
// touches it.
TEST_F(CmdProgramTest, AHeldSaveOutlivesTheConnectionThatAskedForIt)
{
    const fs::path file = CopyDemoProject();
    auto project = std::make_shared<Zorvan::ProjectManager>(file.string());
    project->HoldSaves();
    {
        int clientFd = -1;
        const std::unique_ptr<CRIServer> connection = OpenWithProject(project, clientFd);
        Client client(clientFd);
        client.Ping();
        EXPECT_EQ(AskOne(client, 5, "Override 32"), "CMDACK 5");
        EXPECT_EQ(Ask(client, 6, "SaveConfig"), std::vector<std::string>{});
        // The server is stopped here, and the end of the block destroys client and connection
        // while the project still holds the request.
        connection->StopServer();
    }
    // Runs the held save with its requester gone. The file must still get the change, since the
    // save belongs to the project and not to the connection.
    project->ReleaseSaves(m_Robot);
    EXPECT_NE(ReadWholeFile(file).find("Override=\"32"), std::string::npos) << ReadWholeFile(file);
}

TEST_F(CmdProgramTest, StartAtRefusalsAreErrorsAndTheConnectionStays)
{
    ASSERT_EQ(Motion().LoadProgramSynchronous("Tiny.xml", true), IPO::LOAD_ACCEPTED);
    EXPECT_EQ(AskActive("StartAt Tiny.xml"), "CMDERROR 7 invalid command");
    // Tiny.xml has two commands counted from 0, so 1 is the last one. The first request fails
    // because it gives no index.
    EXPECT_EQ(AskActive("StartAt Tiny.xml 1"), "CMDACK 7");
    EXPECT_EQ(Motion().GetCurrentCommandIdx(), 1);
    EXPECT_EQ(AskActive("StartAt ../../x.xml 0"), "CMDERROR 7 could not load program");
    // Running: the program's first command waits a minute. Without the
    // cycle it stays running (the cycle would stop it: no hardware here).
    m_Robot->GetTimer()->Stop();
    ASSERT_TRUE(Motion().StartAt("Tiny.xml", 0, false));
    // StartAt with false only places the program at command 0; Start sets it running. The refused
    // StartAt below must then leave the index at 0 and not move it to 1.
    ASSERT_TRUE(Motion().Start());
    ASSERT_TRUE(Motion().IsReplayRunning());
    EXPECT_EQ(AskActive("StartAt Tiny.xml 1"), "CMDERROR 7 program is running");
    EXPECT_EQ(Motion().GetCurrentCommandIdx(), 0);
    Motion().Stop(IPO::USER, "");
    EXPECT_TRUE(m_ActiveConnection->IsRunning());

    // A copy is made for the deletion, so that Tiny.xml stays. Deleting Gone.xml a second time is
    // an error, unlike deleting a variable that does not exist.
    fs::copy_file(m_Root / "Data/Programs/Tiny.xml", m_Root / "Data/Programs/Gone.xml");
    EXPECT_EQ(AskActive("DeleteProgramFromFileSystem Gone.xml"), "CMDACK 7");
    EXPECT_FALSE(fs::exists(m_Root / "Data/Programs/Gone.xml"));
    for (const char* name : {"Gone.xml", "../Robots/CRIArm6.xml"})
        EXPECT_EQ(AskActive(std::string("DeleteProgramFromFileSystem ") + name), "CMDERROR 7 Could not delete program");
    // The robot file exists and could have been deleted, so the error for it comes from its place
    // outside the programs folder.
    EXPECT_TRUE(fs::exists(m_Root / "Data/Robots/CRIArm6.xml"));
}

TEST_F(CmdProgramTest, UserFramesAreDefinedSelectedAndDeletedWithOneAckEach)
{
    // The frame is taken from three points: a at x 100 is the origin, b lies from it along x, and
    // c along y. The axes are thus parallel to those of the base, and only the shift by -100
    // remains in the matrix.
    Memory().SetVariablePosCart("#userframe-a", false, 100, 0, 0, 180, 0, 180, 0, 0, 0);
    Memory().SetVariablePosCart("#userframe-b", false, 200, 0, 0, 180, 0, 180, 0, 0, 0);
    Memory().SetVariablePosCart("#userframe-c", false, 100, 50, 0, 180, 0, 180, 0, 0, 0);
    // Points as stored; the base-to-user matrix shifts x by -100.
    // Numbers in the default stream format, negative zeros included.
    const std::string table = "table 100 0 0 200 0 0 100 50 0 1 -0 0 -100 0 1 0 -0 0 -0 1 -0 0 0 -0 1";

    // Two payloads in this order: the frames callback sends the new list while the request is
    // carried out, then the acknowledgement follows. Table is stored in lower case, which is why
    // TABLE selects it below.
    const std::vector<std::string> defined = Ask(*m_Active, 8, "DefineUserFrame Table");
    EXPECT_EQ(defined, (std::vector<std::string>{"USERFRAMES #base " + table, "CMDACK 8"}));
    EXPECT_TRUE(m_Passive->Ping().empty()) << "the list goes to the active client only";
    EXPECT_TRUE(Frames().IsUserFrameDefined("table"));

    EXPECT_EQ(Ask(*m_Active, 9, "SelectUserFrame TABLE"), (std::vector<std::string>{"CMDACK 9"}));
    EXPECT_EQ(Frames().GetActiveFrame(), "table");
    // The passive client gets the list when it asks for it. The word after USERFRAMES is the
    // selected frame, now table in place of #base.
    EXPECT_EQ(AskOne(*m_Passive, 3, "RequestUserFrames"), "USERFRAMES table " + table);

    const std::string missing = "User-defined reference frame \"nope\" was not found.";
    EXPECT_EQ(Ask(*m_Active, 10, "SelectUserFrame nope"), (std::vector<std::string>{"CMDERROR 10 " + missing}));
    EXPECT_EQ(Ask(*m_Active, 11, "DeleteUserFrame nope"), (std::vector<std::string>{"CMDERROR 11 " + missing}));
    EXPECT_EQ(Frames().GetActiveFrame(), "table");
    EXPECT_TRUE(Ask(*m_Active, 12, "SelectUserFrame").empty());
    // From the passive client the deletion gets no reply and has no effect; the active client's
    // deletion below still finds the frame.
    EXPECT_TRUE(Ask(*m_Passive, 13, "DeleteUserFrame table").empty());

    // The deleted frame was the selected one, so the selection falls back to #base in the list
    // that is sent.
    EXPECT_EQ(Ask(*m_Active, 14, "DeleteUserFrame table"), (std::vector<std::string>{"USERFRAMES #base", "CMDACK 14"}));
    EXPECT_FALSE(Frames().IsUserFrameDefined("table"));

    // A frame the three points cannot span, and points that are missing.
    Memory().SetVariablePosCart("#userframe-b", false, 100, 0, 0, 180, 0, 180, 0, 0, 0);
    // Point b now equals point a, so there is no direction for the x axis. Only the beginning of
    // the reply is compared; the wording of the reason is left open.
    const std::string degenerate = AskActive("DefineUserFrame flat");
    EXPECT_EQ(degenerate.rfind("CMDERROR 7 ", 0), 0u) << degenerate;
    EXPECT_FALSE(Frames().IsUserFrameDefined("flat"));
    EXPECT_TRUE(m_ActiveConnection->IsRunning());
}

// Variable keywords of two clients while the roles change: every request of
// the client that is active when it is read is answered, a passive one's
// never; the memory stays whole. Short in the normal suite; the
// ThreadSanitizer build runs it longer (ZORVAN_CRI_STRESS_SECONDS=30).
TEST_F(CmdProgramTest, VariableKeywordsOfTwoClientsWhileRolesChange)
{
    const char* seconds = std::getenv("ZORVAN_CRI_STRESS_SECONDS");
    // The value is read as a decimal number of seconds and turned into milliseconds: 0.5 gives
    // 500. Without the variable the test runs for 1000 ms.
    const auto duration = std::chrono::milliseconds(seconds ? static_cast<long>(std::atof(seconds) * 1000) : 1000);
    std::atomic<bool> stop{false};
    std::atomic<long> answers[2] = {0, 0};
    const auto requester = [&](Client& client, int which) {
        // which is captured by value because it is a parameter that ends when requester returns.
        // The client, stop and answers are referred to and outlive the threads, which are joined
        // before the test ends.
        return [&, which] {
            // Each client renames to a name of its own, but both create and rename the same
            // unnamedvariable. They get in each other's way there, so a CMDERROR counts as an
            // answer just like a CMDACK.
            const std::string name = which == 0 ? "alpha" : "beta";
            int id = 0;
            while (!stop.load()) {
                for (const std::string& body :
                     std::vector<std::string>{"CMD CreateNewVariable Number",
                                              "CMD ChangeNumVariable unnamedvariable " + std::to_string(id),
                                              "CMD ChangeVariableName unnamedvariable " + name,
                                              "CMD ChangePosVariable " + name +
                                                  " 100 0 300 180 0 180 1 2 3 4 5 6 0 0 0",
                                              "CMD DeleteVariable " + name, "CMD GetVersion"})
                    client.SendFrame(++id % 1000, body);
                // Reads until nothing comes for 2 ms, so replies do not pile up while requests go
                // on. The GetVersion reply begins with INFO and is not counted.
                while (const std::optional<Frame> frame = client.Read(2ms))
                    if (frame->payload.rfind("CMDACK", 0) == 0 || frame->payload.rfind("CMDERROR", 0) == 0)
                        ++answers[which];
            }
            // After the stop the replies still under way are read off, until the client has been
            // quiet for 200 ms.
            while (client.Read(200ms)) {
            }
        };
    };
    std::thread first(requester(*m_Active, 0));
    std::thread second(requester(*m_Passive, 1));
    const auto end = std::chrono::steady_clock::now() + duration;
    bool swapped = false;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        swapped = !swapped;
        // The roles change one after the other, not in one step. When they swap back, the first
        // connection becomes active before the second turns passive, so for a moment both are
        // active.
        m_ActiveConnection->SetActive(!swapped, true);
        m_PassiveConnection->SetActive(swapped, true);
        // A third thread writing to the same memory, besides the requests of the two clients.
        Memory().SetVariableSingle("#position", 1, false, false);
    }
    stop.store(true);
    first.join();
    second.join();
    // Only the sum is checked, because how many requests meet an active role depends on how the
    // threads are scheduled.
    EXPECT_GT(answers[0].load() + answers[1].load(), 0);
    EXPECT_TRUE(m_ActiveConnection->IsRunning() && m_PassiveConnection->IsRunning());
    // Every name still listed must have a type other than 0, so that no half-made or half-deleted
    // entry remains after the concurrent changes.
    for (const std::string& name : Memory().GetVariableNames())
        EXPECT_NE(Memory().GetVariableType(name), 0) << name;
}

} // namespace
} // namespace ZorvanTest
