// Loading mission files: acceptance codes, the chain of commands, every
// rejection with its lines, names outside the missions folder, the size
// limit.

#include "MissionTestSupport.h"

#include <optional>
#include <thread>

namespace ZorvanTest {
namespace {

using Level = Zorvan::Logging::LogLevel;
using Zorvan::ProgramsPltf::IPOPltf;
namespace fs = std::filesystem;

// A return of 0 means only that the request was taken: a.x below answers 0 and still ends in
// "Error in loading". Refusals made before any reading have codes of their own.
TEST_F(MissionTest, AcceptanceCodes)
{
    Load(ZeroWaits(1));
    // The name check runs before any file access, so a b.xml need not exist.
    EXPECT_EQ(m_Ipo->LoadDirectoryOrProgram("a b.xml"), IPOPltf::LOAD_BLANK_IN_NAME);
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::ERROR),
                    "IPOPltf: Cannot load \"a b.xml\" program, whitespace in filename not allowed!"));
    // Deleted before the request was refused.
    EXPECT_EQ(m_Ipo->getProgramFile(), "");

    // Three characters count as empty; the load itself is accepted.
    EXPECT_EQ(m_Ipo->LoadProgramSynchronous("a.x", false), 0);
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::ERROR), "IPOPltf - Empty filename to load!"));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"IPOPltf - Empty filename to load!", "Error in loading"}));

    // A folder changes nothing.
    Load(ZeroWaits(1));
    // The reload above put m.xml back, because the blank-name request had deleted the mission.
    // Without a name in place the next check could not tell "kept" from "already empty".
    EXPECT_EQ(m_Ipo->LoadDirectoryOrProgram("sub/"), -1);
    EXPECT_EQ(m_Ipo->getProgramFile(), "m.xml");

    // A second load while one reads.
    {
        // Holding the loader lock stands for a load in progress. The inner block ends its life
        // before the asynchronous load further down, which would otherwise be answered with
        // LOAD_BUSY too.
        IPOPltf::LoaderLock loading(*m_Ipo);
        int result = -9;
        std::thread other([&] { result = m_Ipo->LoadDirectoryOrProgram("m.xml"); });
        // Joining first makes it safe to read result here without an atomic.
        other.join();
        EXPECT_EQ(result, IPOPltf::LOAD_BUSY);
    }
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::ERROR),
                    "IPOPltf: Tried to load program m.xml but another program is still being loaded"));

    // The asynchronous load answers before it reads.
    WriteMission("other.xml", ZeroWaits(2));
    EXPECT_EQ(m_Ipo->LoadDirectoryOrProgram("other.xml"), 0);
    // m.xml has one command and other.xml two, so a count of 2 can only come from the new mission.
    // The wait gives up after 2000 rounds of 5 ms, about 10 s, and leaves the failure to the name
    // check.
    for (int i = 0; i < 2000 && m_Ipo->getActiveProgramCommandCount() != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(m_Ipo->getProgramFile(), "other.xml");
}

TEST_F(MissionTest, CommandsAreChainedInFileOrderHeadersSkipped)
{
    // The first text hides a Wait inside a Header, the second scatters headers between the waits.
    // Both must give exactly three commands, so neither a header nor its child takes up an index.
    for (const std::string& entries :
         {"<Header><Wait/></Header>\n" + ZeroWaits(3),
          WaitElement(0) + "<Header/>\n" + WaitElement(0) + "<Header/>" + WaitElement(0)}) {
        Load(entries);
        const auto mission = m_Ipo->GetMission();
        ASSERT_EQ(mission->commands.size(), 3u);
        // The numbers are positions in commands. The first command has no one before it and
        // carries 0, the same value as the second; -2 ends the chain and fills the unused
        // successor slots.
        const int predecessors[] = {0, 0, 1};
        const int successors[] = {1, 2, -2};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(mission->commands[i]->m_Predecessor, predecessors[i]) << i;
            EXPECT_EQ(mission->commands[i]->m_Successors, (std::array<int, 3>{successors[i], -2, -2})) << i;
            EXPECT_EQ(mission->commands[i]->m_Ipo, m_Ipo.get());
            EXPECT_EQ(mission->commands[i]->m_Robot, &m_Ipo->GetRobot());
        }
    }
}

// The file holds three elements but the report says 2 points, since the header is not counted.
TEST_F(MissionTest, ASuccessfulLoadIsReportedWithItsCommandCount)
{
    WriteMission("tour.xml", "<Header/>" + ZeroWaits(2));
    ASSERT_EQ(m_Ipo->LoadProgramSynchronous("tour.xml", false), 0);
    const auto info = TextsOf(DrainRelay(), Level::INFO);
    EXPECT_TRUE(Has(info, "IPOPltf: Program: tour.xml with 2 points"));
    EXPECT_TRUE(Has(info, "   Nr. 1: Wait 0 ms"));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Program loaded: tour.xml"});
    // Quiet: no echo.
    ASSERT_EQ(m_Ipo->LoadProgramSynchronous("tour.xml", true), 0);
    // The first load's echo was already taken out by the drain above, so a hit here could only
    // come from the quiet load.
    EXPECT_FALSE(Has(TextsOf(DrainRelay(), Level::INFO), "   Nr. 1: Wait 0 ms"));
}

TEST_F(MissionTest, RejectedFilesLeaveNoMission)
{
    // One rejected m.xml and all it must leave behind. An empty string in content writes a file of
    // zero bytes, which is reported differently from no file at all.
    struct Case {
        const char* name;
        std::optional<std::string> content; // none: no file
        std::vector<std::string> shown; // before "Error in loading"
        std::string reason; // the exception text in the final line
        // Error lines logged ahead of the final "Could not parse program" line, in order.
        std::vector<std::string> errorsBefore;
    };
    const std::string missing = "Program file m.xml not found!";
    const Case cases[] = {
        {"missing",
         std::nullopt,
         {"IPOPltf - Program not found: m.xml"},
         missing,
         {"IPOPltf - Program not found: m.xml"}},
        {"empty", std::string(), {"File empty: m.xml"}, "Program file m.xml empty!", {"File empty: m.xml"}},
        {"bad XML",
         std::string("<Program><Wait"),
         {"XML parsing failed!"},
         "XML parsing failed!",
         {"XML parsing failed!"}},
        {"no Program", std::string("<Mission><Wait/></Mission>"), {}, "'Program' not found in programfile m.xml!", {}},
        {"no entries", MissionText("text only <!-- and a comment -->"), {}, "No entries in program", {}},
        {"lower-case element",
         MissionText(WaitElement(0) + "<wait Type=\"Time\"/>"),
         {},
         "Unknown or invalid command 'wait' in program",
         {}},
        {"wait without a type",
         MissionText("<Wait Seconds=\"1\"/>"),
         {},
         "Unknown or invalid command 'Wait' in program",
         {"Could not read CommandPltfWait, incomplete arguments"}},
        {"robot program without a name",
         MissionText("<RobotProg Nr=\"2\"/>"),
         {},
         "Unknown or invalid command 'RobotProg' in program",
         {"IPO: Could not read RobotProg command"}},
        {"disabled",
         MissionText("<Wait Type=\"Time\" Seconds=\"1\" Disabled=\"true\"/>"),
         {},
         "Disabled commands are not supported yet, please update the Corvane software!",
         {"Disabled commands are not supported yet, please update the Corvane software!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a good mission loaded, so the empty name and the count of 0 at the
        // end show that the failed load removed it.
        Load(ZeroWaits(1), "good.xml");
        // Clears the file of the case before, which a case without content would otherwise load.
        // Removing a file that does not exist is no error.
        fs::remove(m_Root / "Data/Missions/m.xml");
        if (c.content)
            m_Root.WriteFile("Data/Missions/m.xml", *c.content);
        EXPECT_EQ(m_Ipo->LoadProgramSynchronous("m.xml", false), 0);
        std::vector<std::string> errors = c.errorsBefore;
        // For "missing" the list becomes "IPOPltf - Program not found: m.xml", then "Could not
        // parse program m.xml: Program file m.xml not found!". The whole list is compared, so an
        // extra, lost or reordered line fails.
        errors.push_back("Could not parse program m.xml: " + c.reason);
        EXPECT_EQ(TextsOf(DrainRelay(), Level::ERROR), errors);
        std::vector<std::string> shown = c.shown;
        shown.push_back("Error in loading");
        EXPECT_EQ(Messages(), shown);
        EXPECT_EQ(m_Ipo->getProgramFile(), "");
        EXPECT_EQ(m_Ipo->getActiveProgramCommandCount(), 0);
    }
    // Only headers: read, then deleted for want of commands.
    WriteMission("h.xml", "<Header/>");
    // A header is enough to pass the "No entries in program" check but yields no command. The load
    // therefore counts as successful and shows "Program loaded", and yet no mission remains.
    EXPECT_EQ(m_Ipo->LoadProgramSynchronous("h.xml", false), 0);
    const auto info = TextsOf(DrainRelay(), Level::INFO);
    EXPECT_TRUE(Has(info, "IPOPltf: Program: h.xml with 0 points"));
    EXPECT_TRUE(Has(info, "IPOPltf:    Deleting Mission"));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Program loaded: h.xml"});
    EXPECT_EQ(m_Ipo->getProgramFile(), "");
}

TEST_F(MissionTest, NamesOutsideTheMissionsFolderAndOversizedFilesAreRefused)
{
    fs::create_directories(m_Root / "outside");
    // The target exists and is a valid mission, so a refusal can only be due to where it lies.
    m_Root.WriteFile("outside/x.xml", MissionText(ZeroWaits(1)));
    // With this link out/x.xml contains no ".." and looks like a name inside the folder; it is
    // refused only if the link is resolved before the comparison.
    fs::create_directory_symlink(m_Root / "outside", m_Root / "Data/Missions/out");
    const std::string absolute = (m_Root / "outside/x.xml").string();
    for (const std::string& name : {std::string("../../outside/x.xml"), absolute, std::string("out/x.xml")}) {
        SCOPED_TRACE(name);
        Load(ZeroWaits(1), "good.xml");
        EXPECT_EQ(m_Ipo->LoadDirectoryOrProgram(name), IPOPltf::LOAD_INVALID_PATH);
        // This differs from a blank in the name, which costs the loaded mission.
        EXPECT_EQ(m_Ipo->getProgramFile(), "good.xml") << "a refused name keeps the mission";
        EXPECT_EQ(m_Ipo->LoadProgramSynchronous(name, false), IPOPltf::LOAD_INVALID_PATH);
        EXPECT_EQ(m_Ipo->getProgramFile(), "good.xml");
        EXPECT_FALSE(TextsOf(DrainRelay(), Level::ERROR).empty());
    }
    // A sub-folder inside is fine.
    Load(ZeroWaits(1), "sub/inner.xml");

    std::string entries;
    // Stops at the first length above 4096, and the Program wrapper adds more, so the file is over
    // the limit however long one element is.
    while (entries.size() <= 4096)
        entries += WaitElement(1);
    WriteMission("big.xml", entries);
    m_Ipo->SetMaxFileBytes(4096);
    // Size is judged while loading, not on acceptance, hence 0 and a parse error in the log.
    EXPECT_EQ(m_Ipo->LoadProgramSynchronous("big.xml", false), 0);
    EXPECT_TRUE(
        Has(TextsOf(DrainRelay(), Level::ERROR), "Could not parse program big.xml: Program file big.xml too large!"));
    EXPECT_EQ(m_Ipo->getProgramFile(), "");
    m_Ipo->SetMaxFileBytes(IPOPltf::DefaultMaxFileBytes);
    // The same entries load under the default limit, which shows that size alone caused the
    // refusal.
    Load(entries, "big.xml");
}

} // namespace
} // namespace ZorvanTest
