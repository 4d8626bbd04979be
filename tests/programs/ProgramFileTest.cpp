// Program files: command graphs, case tables, read errors, sub programs,
// the header check and what the reader hands to the commands.

#include "IpoTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/MotionLimitsSupport.h"
#include "support/Unreadable.h"

#include "programs/PathGenerator.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandJointToCart.h"
#include "programs/commands/CommandLinear.h"
#include "programs/commands/CommandPause.h"
#include "programs/commands/CommandSub.h"
#include "programs/commands/CommandSwitchCase.h"

#include <cstdlib>
#include <set>
#include <string>

namespace ZorvanTest {
namespace {

using Zorvan::EXECERROR;
using Zorvan::Logging::LogLevel;
using Zorvan::Programs::CommandSub;
using Zorvan::Programs::CommandSwitchCase;

// pre, succ1, succ2, succ3 of one command.
using Links = std::array<int, 4>;
// Loads small XML programs through a motion interpreter and compares what comes out of it: command
// links, program lists, log lines, display messages and events. The ProgramFile fixture builds a
// fresh interpreter for each test, so no loaded program carries over from one test to the next. A
// load is checked in two steps, since Load only proves that the file was accepted; whether it
// became a program shows in IsProgramLoaded and the records. Tests that look for records of one
// particular load empty the queues just before it. HeaderCheck extends the fixture with a robot
// identity in the process-wide StateSingleton and clears it again afterwards.
constexpr int NL = Command::NOT_LINKED;

class ProgramFile : public IpoTest {
protected:
    ProgramFile() : m_Ipo(MakeIpo(IPO::MOTION)) {}

    // Loads file synchronously (accepted), then drops every record.
    void Load(const std::string& file, bool quiet = true)
    {
        // A result of 0 means accepted, not parsed: files with errors also return 0 here. The
        // ASSERT ends only this helper, so the calling test goes on after a refused load.
        ASSERT_EQ(m_Ipo->LoadProgramSynchronous(file, quiet), 0) << file;
    }
    // Flattens the links of one program into rows that can be compared as a whole. The position of
    // a row is the index of its command, which is also the number other rows use to point at it.
    // An index outside the program list makes at() throw.
    std::vector<Links> LinksOf(int program) const
    {
        std::vector<Links> links;
        const std::shared_ptr<const ProgramList> programs = m_Ipo->GetPrograms();
        for (const auto& c : programs->at(static_cast<std::size_t>(program)).m_Commands)
            links.push_back({c->m_Predecessor, c->m_Successor1, c->m_Successor2, c->m_Successor3});
        return links;
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        // The list is held in a named pointer for the length of the loop. A range-for over the
        // dereferenced temporary could lose its owner before the first pass.
        const std::shared_ptr<const ProgramList> programs = m_Ipo->GetPrograms();
        for (const auto& program : *programs)
            names.push_back(program.m_FileName);
        return names;
    }

    // Owned by the fixture and therefore destroyed after the test body's locals, so a local object
    // may keep a raw pointer to it.
    std::unique_ptr<IPO> m_Ipo;
};

// Hands all fixture files to one xmllint run, whose exit code is non-zero as soon as one of them
// is not well formed. The tool has to be installed where the tests run.
TEST_F(ProgramFile, FixturesAreWellFormed)
{
    std::string command = "xmllint --noout";
    int count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TestDataPath("programs/ipo")))
        if (entry.is_regular_file() && entry.path().extension() == ".xml") {
            // The quotes keep a path with spaces together as one shell argument.
            command += " '" + entry.path().string() + "'";
            ++count;
        }
    // Guards against a wrong or nearly empty data folder, where the check below would say little
    // or nothing about the fixtures.
    ASSERT_GT(count, 20);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// ---- Command graphs ------------------------------------------------------------

TEST_F(ProgramFile, FixturesGiveTheirCommandGraphs)
{
    struct Row {
        const char* file;
        std::vector<Links> links;
    };
    // In a block command the first successor is where control goes after the block, the second is
    // the start of the body and the third the other branch. In loop.xml command 1 is {0, 4, 2,
    // -2}: the body starts at 2, its last command 3 leads back to 1, and 4 follows the loop.
    // Command 4 is the empty loop, so its body link is 4 itself.
    const Row rows[] = {
        {"sequence.xml", {{0, 1, -2, -2}, {0, 2, -2, -2}, {1, -2, -2, -2}}},
        // A loop with a body, an empty loop, a command after both.
        {"loop.xml", {{0, 1, -2, -2}, {0, 4, 2, -2}, {1, 3, -2, -2}, {2, 1, -2, -2}, {1, 5, 4, -2}, {4, -2, -2, -2}}},
        {"if_else.xml", {{NL, 3, 1, 2}, {0, 0, -2, -2}, {0, 0, -2, -2}, {0, -2, -2, -2}}},
        // Without Else the else branch is the If itself.
        {"if_without_else.xml", {{0, 1, -2, -2}, {0, 3, 2, 1}, {1, 1, -2, -2}, {1, -2, -2, -2}}},
        // The inner If leaves to the outer Loop.
        {"nested.xml", {{NL, 4, 1, -2}, {0, 0, 2, 3}, {1, 1, -2, -2}, {1, 1, -2, -2}, {0, -2, -2, -2}}},
        {"switch.xml",
         {{NL, 5, 1, 4}, {1, 0, -2, -2}, {1, 3, -2, -2}, {2, 0, -2, -2}, {0, 0, -2, -2}, {0, -2, -2, -2}}},
        {"switch_empty_default.xml", {{NL, -2, 1, -2}, {0, 0, -2, -2}}},
        // A case body opened by a block keeps the previous case leading back
        // to the switch; bodies ending in a block leave to the switch from
        // the block, whose last command keeps leading back into it.
        {"switch_blocks.xml",
         {{NL, 6, 1, 4}, {1, 0, -2, -2}, {1, 0, 3, -2}, {2, 2, -2, -2}, {0, 0, 5, 4}, {4, 4, -2, -2}, {0, -2, -2, -2}}},
        // An If with an empty then branch at the end leaves the program.
        {"if_empty_then_at_end.xml", {{0, 1, -2, -2}, {0, -2, 1, 2}, {1, 1, -2, -2}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        Load(row.file);
        EXPECT_EQ(LinksOf(0), row.links);
        EXPECT_EQ(m_Ipo->GetLoadedProgramName(), row.file);
        // End tags and Else or Case markers add no command of their own, so the count equals the
        // number of link rows.
        EXPECT_EQ(m_Ipo->GetLoadedCommandCount(), static_cast<int>(row.links.size()));
    }
}

TEST_F(ProgramFile, SwitchesGetTheirCaseTables)
{
    struct Row {
        const char* file;
        // One entry per case, holding the index just before the first command of that case. In
        // switch.xml the cases start at commands 1, 2 and 4, which gives 0, 1 and 3. The empty
        // default of switch_empty_default.xml has no first command and gets -1.
        std::vector<int> caseEnds;
        std::size_t cases;
    };
    const Row rows[] = {
        {"switch.xml", {0, 1, 3}, 3},
        {"switch_empty_default.xml", {0, -1}, 2},
        {"switch_blocks.xml", {0, 1, 3}, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        Load(row.file);
        const auto& sw = CommandAt<CommandSwitchCase>(*m_Ipo, 0, 0);
        EXPECT_EQ(sw.m_CaseIndices, row.caseEnds);
        EXPECT_EQ(sw.m_Cases.size(), row.cases);
        // The default has to be the last entry of the table.
        EXPECT_TRUE(sw.m_Cases.back().isDefault);
    }
}

// EvaluateLogic returns the index of the command to go to next. With the table {0, 1, 3} of
// switch.xml, value 1 leads to command 1, 2.5 to command 2, and 9 matches neither case and falls
// to the default at command 4.
TEST_F(ProgramFile, SwitchRunsTheCaseOfItsValue)
{
    Load("switch.xml");
    auto& sw = CommandAt<CommandSwitchCase>(*m_Ipo, 0, 0);
    DataTypes::RobotState state;
    for (const auto& [value, first] : std::vector<std::pair<double, int>>{{1, 1}, {2.5, 2}, {9, 4}}) {
        m_Memory.SetVariableSingle("sel", value, true, false);
        // Init is repeated after the variable changes and before each evaluation, so all three
        // values go through the same sequence.
        sw.Init();
        EXPECT_EQ(sw.EvaluateLogic(4, &state), first) << value;
    }
}

// ---- Read errors -------------------------------------------------------------------

TEST_F(ProgramFile, ReadErrorsFailTheLoadWithTheirTextAndLine)
{
    WriteProgram("empty.xml", "");
    // An unclosed tag on line 3.
    WriteProgram("broken.xml",
                 "<?xml version=\"1.0\"?>\n<Program>\n<Wait Nr=\"1\" Type=\"Time\" Seconds=\"1\"\n"
                 "<Wait Nr=\"2\" Type=\"Time\" Seconds=\"1\"/>\n</Program>\n");
    // A directory with a program's name: the path exists, but it cannot be read as a file. The
    // expected texts therefore carry the system's reason, unlike those for missing.xml.
    std::filesystem::create_directory(Programs() / "folder.xml");
    const std::string blockError = "Block elements of the program do not fit together";
    struct Row {
        const char* file;
        std::string text;
        // The reader's own message before "Error in loading" ("" for none).
        std::string message;
        // Command count of the EXECERROR event (0 for a file that never
        // became a program) and the line of the program file named (0: none).
        int eventCommands;
        int line;
    };
    const Row rows[] = {
        {"abc", "Empty filename!", "IPO - Empty filename to load!", 0, 0},
        {"missing.xml", "Program file missing.xml not found!", "IPO - Program not found: missing.xml", 0, 0},
        {"folder.xml", "Program file folder.xml not found! (Is a directory)",
         "IPO - Program not found: folder.xml: Is a directory", 0, 0},
        {"empty.xml", "Program file empty.xml empty!", "File empty: empty.xml", 0, 0},
        {"broken.xml", "XML parsing failed! (XML_ERROR_PARSING_ELEMENT)", "XML parsing failed!", 0, 3},
        {"no_entries.xml", "No entries in program", "", 0, 0},
        {"not_a_program.xml", "No Program element in program file", "", 0, 0},
        {"unknown_element.xml", "Unknown or invalid command 'Dance' in program", "", 1, 4},
        {"incomplete.xml", "Unknown or invalid command 'Joint' in program", "", 0, 3},
        {"disabled_plain.xml", "Disabled commands are not supported yet, please update the Corvane software!", "", 1,
         4},
        {"disabled_block.xml", "Unknown or invalid command 'Loop' in program", "", 0, 3},
        {"endloop_without_loop.xml", "EndLoop without Loop!", "", 1, 4},
        {"matrixend_without_matrix.xml", "EndLoop without Loop!", "", 1, 4},
        {"case_without_switch.xml", "Case without Switch!", "", 1, 4},
        {"second_default.xml", blockError, "", 3, 7},
        {"default_not_last.xml", blockError, "", 3, 7},
        {"second_else.xml", blockError, "", 3, 7},
        {"open_switch.xml", "Nr of SwitchCase and EndSwitchCase do not fit!", "", 3, 0},
        {"open_loop.xml", "Nr of Loop and EndLoop do not fit!", "", 2, 0},
        {"sub_self.xml", "Sub program loop", "", 1, 4},
        {"sub_loop_a.xml", "Loading sub program failed", "", 0, 3},
        {"sub_empty.xml", "No commands in sub program", "", 0, 3},
        {"sub_absolute.xml", "path must be relative: '/etc/hostname'", "", 0, 3},
        {"sub_escape.xml", "first path segment is '..'", "", 0, 3},
        {"folder/escape.xml", "first path segment is '..'", "", 0, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // A good program goes in first, so the checks below prove that a failed load also removes
        // what was loaded before. On an empty interpreter they would pass without showing that.
        Load("sequence.xml");
        // Empties the log, message and event queues, so that records of the good load cannot
        // satisfy the checks on the failing one.
        DrainRelay();
        TakeMessages();
        m_Events.Take();

        EXPECT_EQ(m_Ipo->LoadProgramSynchronous(row.file, true), 0) << "accepted before it is read";
        EXPECT_FALSE(m_Ipo->IsProgramLoaded()) << "the previous program is gone too";
        EXPECT_EQ(m_Ipo->GetMainProgramFile(), "");
        const std::string logged = "Could not parse program " + std::string(row.file) +
            (row.line > 0 ? ", line " + std::to_string(row.line) : std::string()) + ": " + row.text;
        EXPECT_TRUE(Has(Logs(LogLevel::ERROR), logged)) << logged;
        // Taking the messages empties their queue, so the result is kept for both checks below.
        std::vector<std::string> messages = TakeMessages();
        // Calling back() on an empty vector is undefined, so the test has to stop here if nothing
        // was reported.
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "Error in loading");
        if (!row.message.empty()) {
            EXPECT_TRUE(Has(messages, row.message));
        }
        // Every failed load tells the clients, naming the file.
        const std::vector<IpoEvent> events = m_Events.Take();
        ASSERT_FALSE(events.empty());
        // Only the last event is compared, because a failing sub program puts its own event in
        // front. The third field is the index of the program that failed, 0 for the main program,
        // and the text is the same as in the log.
        EXPECT_EQ(events.back(), (IpoEvent{EXECERROR, row.eventCommands, 0, row.file, logged}));
    }
}

// A program that is there but cannot be read is named with the system's
// reason, not as a parse error.
TEST_F(ProgramFile, AnUnreadableProgramIsNamedWithTheSystemsReason)
{
    WriteProgram("locked.xml",
                 "<?xml version=\"1.0\"?>\n<Program>\n<Wait Nr=\"1\" Type=\"Time\" Seconds=\"1\"/>\n"
                 "</Program>\n");
    const Unreadable locked(Programs() / "locked.xml");
    // Some users can read the file in spite of its permissions, root on Linux for one. The error
    // cannot be provoked then, so the test is skipped instead of failing.
    if (locked.Readable())
        GTEST_SKIP() << locked.Why();
    DrainRelay();
    TakeMessages();
    m_Events.Take();
    EXPECT_EQ(m_Ipo->LoadProgramSynchronous("locked.xml", true), 0);
    EXPECT_FALSE(m_Ipo->IsProgramLoaded());
    const std::string logged = "Could not parse program locked.xml: Program file locked.xml could not be read: "
                               "Permission denied";
    EXPECT_TRUE(Has(Logs(LogLevel::ERROR), logged)) << logged;
    EXPECT_TRUE(Has(TakeMessages(), "IPO - Program could not be read: locked.xml: Permission denied"));
    const std::vector<IpoEvent> events = m_Events.Take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (IpoEvent{EXECERROR, 0, 0, "locked.xml", logged}));
}

TEST_F(ProgramFile, AFailingSubProgramReportsItsOwnErrorFirst)
{
    Load("sub_loop_a.xml");
    EXPECT_EQ(m_Events.Take(),
              (std::vector<IpoEvent>{{EXECERROR, 1, 1, "sub_loop_b.xml",
                                      "Could not parse program sub_loop_b.xml, line 4: Sub program loop"},
                                     {EXECERROR, 0, 0, "sub_loop_a.xml",
                                      "Could not parse program sub_loop_a.xml, line 3: Loading sub program failed"}}));
}

// A program without commands is not an error: the reader logs it with 0 points and then deletes
// all programs. Success of the load therefore does not imply that a program is there afterwards.
TEST_F(ProgramFile, AFileWithOnlyAHeaderReadsAndIsThenUnloaded)
{
    Load("header_only.xml");
    const std::vector<std::string> infos = Logs(LogLevel::INFO);
    EXPECT_TRUE(Has(infos, "IPO: Program: header_only.xml (0 of 1) with 0 points"));
    EXPECT_TRUE(Has(infos, "IPO:    Deleting All Programs"));
    EXPECT_TRUE(Logs(LogLevel::ERROR).empty());
    EXPECT_FALSE(m_Ipo->IsProgramLoaded());
    EXPECT_EQ(m_Ipo->GetMainProgramFile(), "");
}

TEST_F(ProgramFile, QuietLoadsLeaveOutTheBlockLines)
{
    // The loud load comes first, so its EndLoop line must be gone from the records before the
    // quiet pass looks for it.
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        Load("loop.xml", quiet);
        const std::vector<std::string> infos = Logs(LogLevel::INFO);
        EXPECT_TRUE(Has(infos, "IPO: Starting to read program from " + (Programs() / "loop.xml").string()));
        EXPECT_TRUE(Has(infos, "IPO: Program: loop.xml (0 of 1) with 6 points"));
        EXPECT_EQ(Has(infos, "          EndLoop"), !quiet);
        // Exactly one display message is expected in both modes; quiet affects the log of the
        // blocks only.
        EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Program loaded: loop.xml"});
    }
}

// ---- Sub programs -----------------------------------------------------------------

TEST_F(ProgramFile, AFileCalledTwiceIsLoadedOnceWithBothCallers)
{
    Load("sub_main.xml");
    // Programs are listed in the order in which they are first called. The second call of
    // sub_common.xml, from sub_caller.xml, reuses index 1 and adds no fourth entry.
    EXPECT_EQ(Names(), (std::vector<std::string>{"sub_main.xml", "sub_common.xml", "sub_caller.xml"}));
    const auto programs = m_Ipo->GetPrograms();
    EXPECT_EQ(programs->at(0).m_Ancestors, std::set<int>{});
    // Ancestors hold the indices of the calling programs: the main program 0 and sub_caller.xml at
    // 2.
    EXPECT_EQ(programs->at(1).m_Ancestors, (std::set<int>{0, 2}));
    EXPECT_EQ(programs->at(2).m_Ancestors, std::set<int>{0});
    EXPECT_EQ(CommandAt<CommandSub>(*m_Ipo, 0, 0).m_ProgramIndex, 1);
    EXPECT_EQ(CommandAt<CommandSub>(*m_Ipo, 0, 2).m_ProgramIndex, 2);
    EXPECT_EQ(CommandAt<CommandSub>(*m_Ipo, 2, 0).m_ProgramIndex, 1);
    // A Sub command is linked like a plain one; the jump into the other program is held in
    // m_ProgramIndex, not in the successors.
    EXPECT_EQ(LinksOf(0), (std::vector<Links>{{0, 1, -2, -2}, {0, 2, -2, -2}, {1, -2, -2, -2}}));
    for (const RobotProgram& program : *programs) {
        // Loading leaves both return positions at -1, even in programs that are called.
        EXPECT_EQ(program.m_ReturnProgramIdx, -1);
        EXPECT_EQ(program.m_ReturnCommandIdx, -1);
    }
    // The main program's numbers, although the sub programs were read last.
    EXPECT_EQ(m_Ipo->GetLoadedProgramName(), "sub_main.xml");
    EXPECT_EQ(m_Ipo->GetLoadedCommandCount(), 3);
    EXPECT_EQ(m_Ipo->GetActiveProgramFile(), "sub_main.xml");
    EXPECT_EQ(m_Ipo->GetActiveProgramCommandCount(), 3);
}

// Sub paths are resolved against the folder of the calling file before they are compared with the
// loaded names. From folder/deeper/, "../helper.xml" becomes folder/helper.xml, which is already
// program 1. Without this step the same file would be loaded again under a second name.
TEST_F(ProgramFile, SubFilesAreNamedFromTheCallersFolder)
{
    Load("folder/main.xml");
    // "deeper/helper.xml" calls "../helper.xml": the program read before.
    EXPECT_EQ(Names(),
              (std::vector<std::string>{"folder/main.xml", "folder/helper.xml", "folder/deeper/helper.xml",
                                        "sub_common.xml"}));
    EXPECT_EQ(m_Ipo->GetPrograms()->at(1).m_Ancestors, (std::set<int>{0, 2}));
    EXPECT_EQ(CommandAt<CommandSub>(*m_Ipo, 2, 1).m_ProgramIndex, 1);
}

// Each file calls the next one, so the number of loaded programs grows by one with every level.
// With 202 files, c200.xml is the 201st program, and its call to c201.xml is refused. That failure
// then travels back through all 200 callers.
TEST_F(ProgramFile, AChainStopsAtTheProgramLimit)
{
    auto writeChain = [&](int files) {
        for (int i = 0; i < files; ++i) {
            char name[32], next[32];
            // The name to write is relative to the program folder, but the name in the Sub element
            // has no "chain/" because it is looked up from the caller's folder. The last file gets
            // a Wait instead of a call, which ends the chain.
            std::snprintf(name, sizeof name, "chain/c%03d.xml", i);
            std::snprintf(next, sizeof next, "c%03d.xml", i + 1);
            WriteProgram(name,
                         ProgramText(i + 1 < files ? "<Sub Nr=\"1\" File=\"" + std::string(next) + "\"/>\n"
                                                   : "<Wait Nr=\"1\" Type=\"Time\" Seconds=\"0\"/>\n"));
        }
    };
    // 201 programs still load: the count is taken before each call.
    writeChain(201);
    Load("chain/c000.xml");
    EXPECT_EQ(m_Ipo->GetPrograms()->size(), 201u);

    std::filesystem::remove_all(Programs() / "chain");
    writeChain(202);
    // Drops earlier events, so that the count below covers the failing load alone.
    m_Events.Take();
    Load("chain/c000.xml");
    EXPECT_FALSE(m_Ipo->IsProgramLoaded());
    const std::vector<IpoEvent> events = m_Events.Take();
    // One event from c200.xml, where the limit is hit, and one from each of its 200 callers,
    // c199.xml down to c000.xml.
    ASSERT_EQ(events.size(), 201u);
    EXPECT_EQ(events.front(),
              (IpoEvent{EXECERROR, 0, 200, "chain/c200.xml",
                        "Could not parse program chain/c200.xml, line 3: Max number of programs reached"}));
    EXPECT_EQ(events.back().text, "Could not parse program chain/c000.xml, line 3: Loading sub program failed");
}

// ---- What the reader hands to the commands ----------------------------------------

TEST_F(ProgramFile, CommandsGetOffsetsLimitsKinematicCopiesAndTheirInterpreter)
{
    // Path generator, kinematics and limits are set before the load, because the reader passes
    // them on to the commands while it creates them.
    m_Ipo->InitPathGen(Zorvan::Programs::PathGenType::Linear02, 5, 2, 3);
    m_Ipo->SetPathGenKinematics(Gantry());
    // Nine different values, so a shifted or shortened copy shows up: entry 8 has to arrive as 19.
    const std::array<float, 9> velocities{11, 12, 13, 14, 15, 16, 17, 18, 19};
    m_Ipo->SetMotionLimits(
        MakeLimits(velocities.data(), velocities.data(), velocities.data(), 100, 200, 300, 10, 20, 30));
    WriteProgram("motions.xml",
                 ProgramText(
                     "<Joint Nr=\"1\" velPercent=\"30\" AbortCondition=\"false\" a1=\"10\"/>\n"
                     "<Linear Nr=\"2\" vel=\"500\" acc=\"30\" smooth=\"30\" AbortCondition=\"false\" x=\"1\" "
                     "y=\"2\" z=\"3\" a=\"0\" b=\"0\" c=\"0\"/>\n"
                     "<JointToCart Nr=\"3\" velPercent=\"40\" acc=\"30\" smooth=\"30\" AbortCondition=\"false\" "
                     "x=\"1\" y=\"2\" z=\"3\" a=\"0\" b=\"0\" c=\"0\"/>\n"
                     "<Loop Nr=\"4\" Mode=\"Count\" Times=\"2\"/>\n<Pause Nr=\"5\"/>\n<EndLoop Nr=\"6\"/>\n"
                     "<Sub Nr=\"7\" File=\"sub_common.xml\"/>\n"));
    Load("motions.xml");

    auto& joint = CommandAt<Zorvan::Programs::CommandJoint>(*m_Ipo, 0, 0);
    // The addresses are compared, not the values. The commands point at the interpreter's own
    // offsets, so a later change there is seen without a new load.
    EXPECT_EQ(joint.m_ProgramJointOffset, &m_Ipo->m_JointOffset);
    EXPECT_EQ(joint.m_ProgramCartOffset, &m_Ipo->m_CartOffset);
    EXPECT_EQ(joint.m_Limits, m_Ipo->GetMotionLimits());
    EXPECT_EQ(joint.m_Limits.jointVel[8], 19.0);
    EXPECT_EQ(joint.m_NrRobotJoints, 3);
    EXPECT_EQ(joint.m_NrExternalJoints, 0);

    auto& linear = CommandAt<Zorvan::Programs::CommandLinear>(*m_Ipo, 0, 1);
    // The file asks for 500, while the limits allow 100.
    EXPECT_EQ(linear.m_Vel, 100.0f) << "lowered to the robot's Cartesian maximum";
    EXPECT_EQ(linear.m_ProgramJointOffset, &m_Ipo->m_JointOffset);
    ASSERT_NE(linear.m_Kinematic, nullptr);

    auto& toCart = CommandAt<Zorvan::Programs::CommandJointToCart>(*m_Ipo, 0, 2);
    ASSERT_NE(toCart.m_Kinematic, nullptr);
    // The two command types hold separate kinematic objects, and the callback below shows that
    // neither type nor address is mixed up with the path generator's: a different object, but of
    // the same dynamic type.
    EXPECT_NE(toCart.m_Kinematic.get(), linear.m_Kinematic.get());
    m_Ipo->WithPathGenKinematics([&](const Zorvan::Kinematic::RobotKinematic* k) {
        EXPECT_NE(toCart.m_Kinematic.get(), k);
        EXPECT_EQ(typeid(*toCart.m_Kinematic), typeid(*k));
    });
    EXPECT_EQ(toCart.m_VelPercent, 40.0f);

    // Plain commands get the interpreter and its control; block openers
    // and Sub only the memory.
    EXPECT_EQ(joint.m_IPO, m_Ipo.get());
    EXPECT_NE(joint.m_Control, nullptr);
    EXPECT_EQ(joint.m_ProgramMemory, &m_Memory);
    const Command& loop = CommandAt(*m_Ipo, 0, 3);
    EXPECT_EQ(loop.m_IPO, nullptr);
    EXPECT_EQ(loop.m_Control, nullptr);
    EXPECT_EQ(loop.m_ProgramMemory, &m_Memory);
    // Sub is the seventh element but has index 5: elements are counted from 0 here and EndLoop
    // adds no command.
    const Command& sub = CommandAt(*m_Ipo, 0, 5);
    EXPECT_EQ(sub.m_IPO, nullptr);
    EXPECT_EQ(sub.m_ProgramMemory, &m_Memory);
}

// A long program of Linear moves is held whole while it runs: its commands
// share one kinematic clone (they only read what the robot can do) and
// each holds little.
TEST_F(ProgramFile, LinearMovesShareOneKinematicCloneAndHoldLittleEach)
{
    m_Ipo->InitPathGen(Zorvan::Programs::PathGenType::Linear02, 5, 2, 3);
    m_Ipo->SetPathGenKinematics(SixAxisArm());
    constexpr int Moves = 200;
    std::string elements;
    // The x values run from 300 to 309 and start over, so neighbouring moves differ.
    for (int i = 0; i < Moves; ++i)
        elements += "<Linear Nr=\"" + std::to_string(i + 1) +
            "\" vel=\"200\" acc=\"100\" smooth=\"50\" AbortCondition=\"false\" x=\"" + std::to_string(300 + i % 10) +
            "\" y=\"0\" z=\"400\" a=\"180\" b=\"35\" c=\"180\"/>\n";
    WriteProgram("long.xml", ProgramText(elements));
    // Counting starts after the text is built and written, so that memory stays out of the result.
    AllocationCounter counter;
    Load("long.xml");
    // Everything the load keeps is divided by the 200 commands, including the shared clone and the
    // program itself. The limit of 2000 bytes each thus allows 400000 bytes in total.
    const double held = static_cast<double>(counter.HeldBytes()) / Moves;
    const auto& first = CommandAt<Zorvan::Programs::CommandLinear>(*m_Ipo, 0, 0);
    ASSERT_NE(first.m_Kinematic, nullptr);
    // Compares the pointers, not the contents: equal but separate clones would fail here.
    for (int i = 1; i < Moves; ++i)
        ASSERT_EQ(CommandAt<Zorvan::Programs::CommandLinear>(*m_Ipo, 0, i).m_Kinematic, first.m_Kinematic) << i;
    EXPECT_LE(held, 2000.0) << "bytes a command held";
}

// A Pause in a logic program has to stop the motion program, not the logic program that runs it.
// Both interpreters must be running first, or the final states would not show which one was
// paused.
TEST_F(ProgramFile, LogicProgramCommandsActOnTheMotionInterpreter)
{
    WriteProgram("pause.xml", ProgramText("<Pause Nr=\"1\"/>\n<Wait Nr=\"2\" Type=\"Time\" Seconds=\"0\"/>\n"));
    auto logic = MakeIpo(IPO::LOGIC);
    // Set before the load, since the commands receive their interpreter while the file is read. It
    // is a raw pointer; the fixture's interpreter outlives this local one.
    logic->m_Self = m_Ipo.get();
    ASSERT_EQ(logic->LoadProgramSynchronous("pause.xml", true), 0);
    Load("sequence.xml");
    ASSERT_TRUE(m_Ipo->Start());
    ASSERT_TRUE(logic->Start());

    auto& pause = CommandAt<Zorvan::Programs::CommandPause>(*logic, 0, 0);
    EXPECT_EQ(pause.m_IPO, m_Ipo.get());
    DataTypes::RobotState state;
    // The result 1 is the index of the Wait: the logic program simply moves on to its next
    // command.
    EXPECT_EQ(pause.EvaluateLogic(4, &state), 1);
    EXPECT_EQ(m_Ipo->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(m_Ipo->GetStopReason(), IPO::PROGRAM);
    EXPECT_EQ(logic->GetRunState(), IPO::RUNNING);
}

// ---- Header check -------------------------------------------------------------------

class HeaderCheck : public ProgramFile {
protected:
    // Sets the robot that the headers are compared with. The type is stored with its folders,
    // while most headers give only "arm6.xml", so a match depends on comparing the last path part.
    HeaderCheck()
    {
        StateSingleton& state = StateSingleton::Instance();
        state.m_RobotName = "Robbie";
        state.m_RobotType = "Data\\Robots\\arm6.xml";
        state.SetRobotGripper("Gripper1.xml");
        m_Ipo->m_VelocitySetting = 0;
    }
    // The singleton outlives the fixture, so its values are cleared here. Otherwise later tests in
    // the same process would have their program headers checked against this robot.
    ~HeaderCheck() override
    {
        StateSingleton& state = StateSingleton::Instance();
        state.m_RobotName.clear();
        state.m_RobotType.clear();
        state.SetRobotGripper("");
    }
};

TEST_F(HeaderCheck, Table)
{
    const std::string robot = "Consistency check failed: program was created for a different robot type!";
    const std::string older =
        "Version check failed: program was created with older version of Pelvor/Lumo (need V15-XXX)";
    const std::string newer =
        "Version check failed: program was created with newer version of Pelvor/Lumo (need V15-XXX)";
    const std::string same = "RobotName=\"Robbie\" RobotType=\"arm6.xml\" GripperType=\"Gripper1.xml\"";
    struct Row {
        std::string attributes;
        bool ignore;
        std::string message; // display message ("" for none)
        std::string error; // exception text ("" when the header passes)
        std::string warn; // a WARN line expected ("" for none)
    };
    // Rows with several mismatches fix the order of the checks, as only the first one is reported:
    // version and robot both come before the velocity setting, and robot before gripper. A header
    // that leaves out VelocitySetting or RobotType still passes that check.
    const std::vector<Row> rows = {
        {"Software=\"V902-15-001\" VelocitySetting=\"0\" " + same, false, "", "", ""},
        // Types compare by their last path part, either slash.
        {"Software=\"V902-15-001\" RobotName=\"Robbie\" RobotType=\"C:\\x\\arm6.xml\" GripperType=\"Gripper1.xml\"",
         false, "", "", ""},
        {"Software=\"V902-15-001\" VelocitySetting=\"2\" " + same, false, "Error: prog uses wrong config",
         "Consistency check failed: program was created for a different velocity/voltage setting!", ""},
        {"Software=\"V902-15-001\" VelocitySetting=\"2\" RobotName=\"Other\"", false, "Error: prog for different robot",
         robot, ""},
        {"Software=\"V902-14-001\" " + same, false, "Error: wrong program version", older, ""},
        {"Software=\"V902-14-001\" VelocitySetting=\"2\" " + same, false, "Error: wrong program version", older, ""},
        {"Software=\"V902-16-001\" " + same, false, "Error: wrong program version", newer, ""},
        {"Software=\"V902-15\" RobotName=\"Other\"", false, "Error: prog for different robot", robot, ""},
        {"Software=\"V902-15\" RobotType=\"scara.xml\"", false, "Error: prog for different robot", robot, ""},
        {"Software=\"V902-15\" RobotName=\"Robbie\" GripperType=\"Gripper2.xml\"", false,
         "Error: prog uses wrong gripper",
         "Consistency check failed: program was created for a different gripper type!", ""},
        // An empty gripper does not agree with a configured one.
        {"Software=\"V902-15\" RobotName=\"Robbie\"", false, "Error: prog uses wrong gripper",
         "Consistency check failed: program was created for a different gripper type!", ""},
        // Without "V902-" the version is 15.
        {"Software=\"Lumo 3.1\" " + same, false, "", "", ""},
        // Software alone: nothing to compare, not even the version.
        {"Software=\"V902-14-001\"", false, "", "",
         "Information on robot name/type/gripper not found, skipping consistency check."},
        // The ignore switch turns a mismatch into a WARN.
        {"Software=\"V902-14-001\" RobotName=\"Other\" VelocitySetting=\"2\"", true, "", "",
         "IPO: Consistency check skipped (flagIgnoreConsistencyCheck in project file is set to true)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attributes);
        // Set anew for each row, because all rows share one interpreter and the flag would
        // otherwise stay on after the ignore row.
        m_Ipo->m_IgnoreConsistencyCheck = row.ignore;
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(("<Header " + row.attributes + "/>").c_str()), tinyxml2::XML_SUCCESS);
        DrainRelay();
        TakeMessages();
        std::string error;
        try {
            // The check reports a mismatch by throwing, so an error text that stays empty means
            // the header passed. An exception that is not a runtime_error is not caught here and
            // fails the test.
            m_Ipo->CheckHeaderConsistency(document.RootElement(), false);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(TakeMessages(), row.message.empty() ? std::vector<std::string>{} : std::vector{row.message});
        // The entries are fetched once and then filtered by level, since a second drain would no
        // longer find them.
        const std::vector<RelayedEntry> entries = DrainRelay();
        const std::vector<std::string> warns = TextsOf(entries, LogLevel::WARN);
        EXPECT_EQ(warns, row.warn.empty() ? std::vector<std::string>{} : std::vector{row.warn});
        // "Consistency verified." may appear only after a real comparison, so not when the check
        // was skipped or its result ignored.
        EXPECT_EQ(Has(TextsOf(entries, LogLevel::INFO), "Consistency verified."),
                  row.error.empty() && row.warn.empty());
    }
}

// The "V902-" prefix is present but no number follows. The header still passes, with exactly one
// ERROR line as a trace, whereas a Software text without the prefix is taken as 15 without any.
TEST_F(HeaderCheck, AnUnparsableVersionIsLoggedAndTakenAs15)
{
    tinyxml2::XMLDocument document;
    document.Parse("<Header Software=\"V902-x\" RobotName=\"Robbie\" GripperType=\"Gripper1.xml\"/>");
    EXPECT_NO_THROW(m_Ipo->CheckHeaderConsistency(document.RootElement(), true));
    EXPECT_EQ(Logs(LogLevel::ERROR), std::vector<std::string>{"Could not parse software version number in program"});
}

// Runs the check through a whole load. The program has a valid Wait, so the header alone makes it
// fail. The specific message comes first and the general "Error in loading" after it.
TEST_F(HeaderCheck, AMismatchFailsTheLoad)
{
    WriteProgram("other_robot.xml",
                 ProgramText("<Header Software=\"V902-15-001\" RobotName=\"Other\"/>\n"
                             "<Wait Nr=\"1\" Type=\"Time\" Seconds=\"0\"/>\n"));
    Load("other_robot.xml");
    EXPECT_FALSE(m_Ipo->IsProgramLoaded());
    EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"Error: prog for different robot", "Error in loading"}));
}

} // namespace
} // namespace ZorvanTest
