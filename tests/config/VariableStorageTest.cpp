/*
 * Checks how StateSingleton keeps number, position and system variables in variableStorage.xml.
 * The fixture gives each test a temporary folder and a state object rooted there; a test sets
 * variables, calls WriteVariablesToStorage and checks the file text, or plants a file and checks
 * what ReadVariablesFromStorage makes of it. A read has to come before the first write, even when
 * no file exists, because writing is refused until then. Two more results are watched: the write
 * request, seen through IsWriteQueued, and the log entries in the relay, drained before a step so
 * that earlier messages do not count.
 */
#include "config/StateSingleton.h"

#include "ConfigTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Zorvan::StateSingleton;
using Zorvan::SystemVar;
using Zorvan::Logging::LogLevel;

namespace {

// The exact bytes written when nothing is stored; two tests compare the whole file with it, so
// attribute order, spacing and the final newline all matter. UserVariables has a space before
// "/>", which is why other tests can search for a value with a space on both sides, such as "
// n="1" ", even when it is the last attribute. There is no UserPositionVariables element while no
// position exists.
const char* const kEmptyFile = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                               "<!-- Storage for Zorvan persistent system and user variable -->\n"
                               "<Data>\n"
                               "<SystemVariables UpTimeComplete=\"0\" UpTimeLast=\"0\" UpTimeEnabled=\"0\" "
                               "UpTimeMotion=\"0\" ProgramStarts=\"0\" PlatformDist=\"0\"/>\n"
                               "<JointDirChanges J1=\"0\" J2=\"0\" J3=\"0\" J4=\"0\" J5=\"0\" J6=\"0\" J7=\"0\" "
                               "J8=\"0\" J9=\"0\"/>\n"
                               "<UserVariables PartsGood=\"0\" PartsBad=\"0\" />\n"
                               "</Data>\n";

// A state object of its own whose storage file lives in a temporary folder.
class VariableStorageTest : public ::testing::Test {
protected:
    // The root path must be set before a test reads or writes, as the storage file is looked up
    // below it. Draining the relay drops entries left by earlier tests, which would otherwise
    // upset the exact log comparisons.
    void SetUp() override
    {
        m_State.m_RootPath = m_Dir.Path();
        ZorvanTest::DrainRelay();
    }
    std::filesystem::path File() const { return m_Dir / "variableStorage.xml"; }
    std::string FileText() const { return ZorvanTest::ReadWholeFile(File()); }
    void ExpectXmllintAccepts() const { ZorvanTest::ExpectXmllintAccepts(File()); }
    // Reads the current file into a fresh state object.
    void ReadInto(StateSingleton& other) const
    {
        // Same folder but separate memory, so whatever the other object holds afterwards came
        // through the file. The test must have written m_State first.
        other.m_RootPath = m_Dir.Path();
        other.ReadVariablesFromStorage();
    }

    // Declared before m_State and therefore destroyed after it: the folder object outlives the
    // state object that points into it.
    ZorvanTest::TempDir m_Dir;
    StateSingleton m_State;
};

// Builds a position whose nine target joints all differ, so that a swapped or dropped slot shows
// up. With first = 10 they run 10, 11.125, 12.25 and so on up to 19; the step 1.125 is exact in
// binary, which keeps float comparisons exact. The actual joint positions are left at their
// defaults.
DataTypes::RobotState Position(float x, float y, float z, float a, float b, float c, float first)
{
    DataTypes::RobotState state;
    state.tcp.SetTranslation(x, y, z);
    state.SetABC(a, b, c);
    for (std::size_t i = 0; i < 9; ++i)
        state.targetJointPos[i] = first + static_cast<float>(i) * 1.125f;
    return state;
}

} // namespace

TEST_F(VariableStorageTest, EmptyFileHasTheExactLayout)
{
    // Finds no file, but counts as the read that the write below depends on.
    m_State.ReadVariablesFromStorage();
    ASSERT_TRUE(m_State.WriteVariablesToStorage());
    EXPECT_EQ(FileText(), kEmptyFile);
    ExpectXmllintAccepts();
    // The storage file is the sole entry, so the write left no temporary file behind and the read
    // of a missing file made no backup.
    EXPECT_THAT(ZorvanTest::FolderEntries(m_Dir.Path()), ElementsAre("variableStorage.xml"));
}

// Fills every kind of variable, checks the written lines and then reads them into a second object.
// The line checks pin the format, the second object proves that nothing is lost on the way back.
TEST_F(VariableStorageTest, EverythingRoundTripsExactly)
{
    m_State.ReadVariablesFromStorage();
    // Values that are easily damaged as text: 1234567 has seven digits and would lose one in
    // six-digit formatting, 0.1 must not grow a tail of digits, 1/3 needs about 16 digits to come
    // back as the same double, and 1e300 and -2.5e-7 need an exponent or very long text.
    const std::vector<std::pair<std::string, double>> numbers = {{"count", 1234567.0}, {"gap", 1234.5678},
                                                                 {"tenth", 0.1},       {"tiny", -2.5e-7},
                                                                 {"huge", 1e300},      {"third", 1.0 / 3.0},
                                                                 {"zero", 0.0},        {"mb_num_r1", -42.0}};
    for (const auto& [name, value] : numbers)
        ASSERT_TRUE(m_State.SetPersistentUserNumVar(name, value));
    const DataTypes::RobotState home = Position(1234.567f, -89.125f, 0.001f, 30.0f, -45.0f, 120.0f, -170.25f);
    const DataTypes::RobotState place = Position(-0.5f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f, 10.0f);
    ASSERT_TRUE(m_State.SetPersistentUserPosVar("home", home));
    ASSERT_TRUE(m_State.SetPersistentUserPosVar("place", place));
    ASSERT_TRUE(m_State.SetPersistentUserNumVar("place", 5.0)); // a number may share a position's name
    m_State.SetPartsGood(123456789.0);
    m_State.SetPartsBad(0.5);
    // Up time is passed in steps of 60000 and stored in units of one such step, so five calls give
    // UpTimeComplete="5". The same calls also raise UpTimeLast to 5, though it is not increased
    // directly. ProgramStarts and PlatformDist below are stored as passed.
    for (int i = 0; i < 5; ++i)
        m_State.IncreaseSystemVariables(SystemVar::UpTimeComplete, 60000);
    m_State.IncreaseSystemVariables(SystemVar::UpTimeEnabled, 60000);
    m_State.IncreaseSystemVariables(SystemVar::UpTimeMotion, 60000);
    m_State.IncreaseSystemVariables(SystemVar::ProgramStarts, 7);
    m_State.IncreaseSystemVariables(SystemVar::PlatformDist, 1);
    // The values 10 to 18 of SystemVar are the direction counters J1 to J9. Each gets as many
    // increases as its joint number, J1 one and J9 nine, so a counter stored under the wrong joint
    // cannot go unnoticed.
    for (int j = 0; j < 9; ++j)
        for (int n = 0; n <= j; ++n)
            m_State.IncreaseSystemVariables(static_cast<SystemVar>(10 + j), 1);
    ASSERT_TRUE(m_State.WriteVariablesToStorage());
    ExpectXmllintAccepts();

    // Eleven lines: XML declaration, comment, opening Data, system variables, joint counters, user
    // variables, the opening position tag, two positions, the closing tag and the closing Data.
    // The indexes below rely on this order.
    const std::vector<std::string> lines = ZorvanTest::SplitLines(FileText());
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[3],
              "<SystemVariables UpTimeComplete=\"5\" UpTimeLast=\"5\" UpTimeEnabled=\"1\" UpTimeMotion=\"1\" "
              "ProgramStarts=\"7\" PlatformDist=\"1\"/>");
    EXPECT_EQ(lines[4],
              "<JointDirChanges J1=\"1\" J2=\"2\" J3=\"3\" J4=\"4\" J5=\"5\" J6=\"6\" J7=\"7\" J8=\"8\" "
              "J9=\"9\"/>");
    EXPECT_THAT(lines[5], HasSubstr(" count=\"1234567\" "));
    EXPECT_THAT(lines[5], HasSubstr(" gap=\"1234.5678\" "));
    EXPECT_THAT(lines[5], HasSubstr(" tenth=\"0.1\" "));
    EXPECT_EQ(lines[6], "<UserPositionVariables>");
    EXPECT_EQ(lines[9], "</UserPositionVariables>");

    StateSingleton read;
    ReadInto(read);
    // Compares the maps with exact double equality, so a value that lost its last digit in the
    // text fails here.
    EXPECT_EQ(read.GetPersistentNumberVariables(), m_State.GetPersistentNumberVariables());
    const auto positions = read.GetPersistentPositionVariables();
    ASSERT_EQ(positions.size(), 2u);
    for (const auto& [name, original] : m_State.GetPersistentPositionVariables()) {
        SCOPED_TRACE(name);
        const DataTypes::RobotState& back = positions.at(name);
        // Translation and joint values must come back equal without tolerance. The frame as a
        // whole, orientation included, is compared within 1e-5.
        EXPECT_EQ(back.tcp.GetTranslation().x, original.tcp.GetTranslation().x);
        EXPECT_EQ(back.tcp.GetTranslation().y, original.tcp.GetTranslation().y);
        EXPECT_EQ(back.tcp.GetTranslation().z, original.tcp.GetTranslation().z);
        EXPECT_TRUE(back.tcp.Equals(original.tcp, 1e-5f)) << back.tcp.ToString() << original.tcp.ToString();
        EXPECT_EQ(back.targetJointPos, original.targetJointPos); // E2 and E3 in their own slots
    }
    EXPECT_EQ(read.GetPartsGood(), 123456789.0);
    EXPECT_EQ(read.GetPartsBad(), 0.5);
    EXPECT_EQ(read.GetSystemVar(SystemVar::UpTimeComplete), 5);
    EXPECT_EQ(read.GetSystemVar(SystemVar::UpTimeLast), 0); // the new run starts at 0
    EXPECT_EQ(read.GetSystemVar(SystemVar::UpTimeEnabled), 1);
    EXPECT_EQ(read.GetSystemVar(SystemVar::UpTimeMotion), 1);
    EXPECT_EQ(read.GetSystemVar(SystemVar::ProgramStarts), 7);
    // The file has no attribute for this counter, so a fresh object starts it at 0 although seven
    // program starts were stored.
    EXPECT_EQ(read.GetSystemVar(SystemVar::ProgramStartsLast), 0);
    EXPECT_EQ(read.GetSystemVar(SystemVar::PlatformDist), 1);
    for (int j = 0; j < 9; ++j)
        EXPECT_EQ(read.GetSystemVar(static_cast<SystemVar>(10 + j)), j + 1);
    EXPECT_FALSE(read.IsWriteQueued()); // reading requests no write
}

// Plain and exponent notation must give the same double. A value with trailing characters is
// rejected as a whole: "12.5abc" becomes 0, not 12.5, and its variable still exists. PartsGood
// sits in the same element but is not listed among the user's number variables; it is reached
// through GetPartsGood.
TEST_F(VariableStorageTest, NumbersAreReadInEitherForm)
{
    m_Dir.WriteFile("variableStorage.xml",
                    "<Data><SystemVariables/><UserVariables PartsGood=\"1.5e3\" a=\"1.234567e+06\" b=\"1234567\" "
                    "c=\"12.5abc\" d=\"abc\"/></Data>");
    m_State.ReadVariablesFromStorage();
    EXPECT_THAT(m_State.GetPersistentNumberVariables(),
                ElementsAre(std::pair<const std::string, double>("a", 1234567.0),
                            std::pair<const std::string, double>("b", 1234567.0),
                            // Not a number as a whole: 0, like "abc".
                            std::pair<const std::string, double>("c", 0.0),
                            std::pair<const std::string, double>("d", 0.0)));
    EXPECT_EQ(m_State.GetPartsGood(), 1500.0);
}

// Follows the write request through its cycle: a set that changes something raises it, a
// successful write clears it, and a set to the value already held leaves it down.
TEST_F(VariableStorageTest, WriteIsRequestedOnlyByARealChange)
{
    m_State.ReadVariablesFromStorage();
    EXPECT_FALSE(m_State.IsWriteQueued());
    ASSERT_TRUE(m_State.SetPersistentUserNumVar("n", 0.0)); // created with 0: a change
    EXPECT_TRUE(m_State.IsWriteQueued());
    ASSERT_TRUE(m_State.WriteVariablesToStorage());
    EXPECT_FALSE(m_State.IsWriteQueued());
    m_State.SetPersistentUserNumVar("n", 0.0);
    EXPECT_FALSE(m_State.IsWriteQueued());
    // The comparison has no tolerance: going from 0 to 1e-12 is a change and must be saved.
    m_State.SetPersistentUserNumVar("n", 1e-12);
    EXPECT_TRUE(m_State.IsWriteQueued());
    ASSERT_TRUE(m_State.WriteVariablesToStorage());

    // For a position only stored parts count as a change. A different actual joint position
    // neither requests a write nor replaces the value in memory, which stays 1.0 rather than 99.0.
    DataTypes::RobotState stored = Position(1, 2, 3, 10, 20, 30, 0);
    stored.actualJointPos[0] = 1.0f;
    m_State.SetPersistentUserPosVar("p", stored);
    ASSERT_TRUE(m_State.WriteVariablesToStorage());
    DataTypes::RobotState moved = stored;
    moved.actualJointPos[0] = 99.0f; // not part of the stored position
    m_State.SetPersistentUserPosVar("p", moved);
    EXPECT_FALSE(m_State.IsWriteQueued());
    EXPECT_EQ(m_State.GetPersistentPositionVariables().at("p").actualJointPos[0], 1.0f);
    // Index 8 is the last of the nine joints, so this shows that the comparison reaches the end of
    // the array.
    moved.targetJointPos[8] += 0.5f;
    m_State.SetPersistentUserPosVar("p", moved);
    EXPECT_TRUE(m_State.IsWriteQueued());
    ASSERT_TRUE(m_State.WriteVariablesToStorage());

    // The count is already 0, so the parts counters follow the same rule as user variables.
    m_State.SetPartsGood(0.0);
    EXPECT_FALSE(m_State.IsWriteQueued());
}

TEST_F(VariableStorageTest, UnchangedTextIsNotWrittenAgain)
{
    // Every write puts a new file (a new inode) in place.
    auto inode = [this] {
        // Yields 0 when the file cannot be examined; the ASSERT_NE below keeps such a failure from
        // passing as an unchanged inode.
        struct stat info {};
        return ::stat(File().c_str(), &info) == 0 ? info.st_ino : 0;
    };
    m_State.ReadVariablesFromStorage();
    m_State.SetPersistentUserNumVar("n", 1.0);
    ASSERT_TRUE(m_State.WriteVariablesToStorage());
    const auto first = inode();
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(m_State.WriteVariablesToStorage()); // the minute's write without a change
    EXPECT_EQ(inode(), first);
    EXPECT_FALSE(m_State.IsWriteQueued());

    // The decision to write rests on the text, not on the request: no request is raised here, yet
    // ProgramStarts="1" differs from what was written last, so a new file appears.
    m_State.IncreaseSystemVariables(SystemVar::ProgramStarts, 1); // statistics change without a request
    EXPECT_TRUE(m_State.WriteVariablesToStorage());
    EXPECT_NE(inode(), first);
    EXPECT_THAT(FileText(), HasSubstr("ProgramStarts=\"1\""));

    // The text is the same as at the last write, but the file no longer exists. Comparing the text
    // alone would skip the write and leave the project without a file.
    std::filesystem::remove(File()); // gone behind our back: written again
    EXPECT_TRUE(m_State.WriteVariablesToStorage());
    EXPECT_THAT(FileText(), HasSubstr(" n=\"1\" "));
}

// A project without a storage file yet starts from the defaults with a
// warning, not an error, and the first write makes the file.
TEST_F(VariableStorageTest, NoFileYetIsAWarningAndTheFirstWriteMakesIt)
{
    m_State.ReadVariablesFromStorage();
    // Both levels are checked against one drained list, so the error and warning checks cover the
    // same read.
    const auto entries = ZorvanTest::DrainRelay();
    EXPECT_THAT(ZorvanTest::TextsOf(entries, LogLevel::ERROR), ElementsAre());
    EXPECT_THAT(ZorvanTest::TextsOf(entries, LogLevel::WARN),
                ElementsAre("StateSingleton: Variable Storage file not found - reseting persistent variables!"));
    m_State.SetPersistentUserNumVar("n", 1.0);
    ASSERT_TRUE(m_State.WriteVariablesToStorage());
    EXPECT_THAT(FileText(), HasSubstr(" n=\"1\" "));
}

// Writing before reading would replace stored data with defaults, here 9999 with 0. The write is
// therefore refused, the file stays byte for byte as it was and the request stays raised until a
// later write succeeds.
TEST_F(VariableStorageTest, NoWriteBeforeTheFileWasRead)
{
    m_Dir.WriteFile("variableStorage.xml", "<Data><SystemVariables UpTimeComplete=\"9999\"/></Data>");
    m_State.SetPersistentUserNumVar("n", 1.0);
    // Two refused writes, yet one warning is expected below: a repeated attempt must not flood the
    // log.
    EXPECT_FALSE(m_State.WriteVariablesToStorage());
    EXPECT_FALSE(m_State.WriteVariablesToStorage());
    EXPECT_TRUE(m_State.IsWriteQueued()); // still wanted
    EXPECT_EQ(FileText(), "<Data><SystemVariables UpTimeComplete=\"9999\"/></Data>");
    EXPECT_THAT(ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::WARN),
                ElementsAre("StateSingleton: The variable storage file is not written: it was not read in this run"));

    // Reading brings in 9999 and keeps n, which was set beforehand, so the write that follows
    // holds both.
    m_State.ReadVariablesFromStorage();
    ASSERT_TRUE(m_State.WriteVariablesToStorage());
    EXPECT_THAT(FileText(), HasSubstr("UpTimeComplete=\"9999\""));
    EXPECT_THAT(FileText(), HasSubstr(" n=\"1\" "));
}

// Covers three ways in which a file cannot be used: broken XML, a wrong root element and no
// SystemVariables element. Each must log exactly one error and one warning, keep the old content
// as .bak and leave the state at its defaults.
TEST_F(VariableStorageTest, UnreadableFileIsKeptAside)
{
    struct Row {
        std::string content;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"<Data><SystemVariables UpTimeComplete=\"5\"",
         "StateSingleton: Could not read file storage file correctly! "
         "Reseting persistent variables!"},
        {"<Storage><SystemVariables/></Storage>", "StateSingleton: line Data not found in variableStorage file!"},
        {"<Data><UserVariables a=\"1\"/></Data>",
         "StateSingleton: line SystemVariables not found in variableStorage "
         "file!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content);
        // Each row has its own folder and state object, so a backup or a variable from one row
        // cannot make the next one pass.
        ZorvanTest::TempDir dir;
        dir.WriteFile("variableStorage.xml", row.content);
        StateSingleton state;
        state.m_RootPath = dir.Path();
        ZorvanTest::DrainRelay();
        state.ReadVariablesFromStorage();
        const auto entries = ZorvanTest::DrainRelay();
        EXPECT_THAT(ZorvanTest::TextsOf(entries, LogLevel::ERROR), ElementsAre(row.error));
        EXPECT_THAT(ZorvanTest::TextsOf(entries, LogLevel::WARN),
                    ElementsAre("StateSingleton: Unreadable variable storage file kept as " +
                                (dir / "variableStorage.xml.bak").string()));
        // The third row does contain a="1", but it is not loaded: without SystemVariables the rest
        // of the file is ignored.
        EXPECT_THAT(state.GetPersistentNumberVariables(), IsEmpty());
        // A failed read still permits writing, because the old content is already kept aside. The
        // backup is compared after this write, which shows that the write replaces the storage
        // file and leaves the .bak alone.
        ASSERT_TRUE(state.WriteVariablesToStorage());
        EXPECT_EQ(ZorvanTest::ReadWholeFile(dir / "variableStorage.xml.bak"), row.content);
        EXPECT_EQ(ZorvanTest::ReadWholeFile(dir / "variableStorage.xml"), kEmptyFile);
    }
}

// A write that fails must keep the request raised, so that the value 2 is not lost but written
// once the obstacle is gone.
TEST_F(VariableStorageTest, FailedWriteIsLoggedAndStaysPending)
{
    m_State.ReadVariablesFromStorage();
    m_State.SetPersistentUserNumVar("n", 2.0);
    // A folder in the file's place: the rename cannot replace it.
    std::filesystem::create_directory(File());
    ZorvanTest::DrainRelay();
    EXPECT_FALSE(m_State.WriteVariablesToStorage());
    EXPECT_TRUE(m_State.IsWriteQueued());
    EXPECT_FALSE(m_State.WriteVariablesToStorage()); // the same failure again is not logged again
    auto errors = ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::ERROR);
    // Two failed writes, one error entry.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("StateSingleton: Could not write variable storage file " + File().string()));
    // The entry found here is the folder created above, which bears the file's name.
    EXPECT_THAT(ZorvanTest::FolderEntries(m_Dir.Path()), ElementsAre("variableStorage.xml")); // no temporary left

    // The folder is empty, so remove can delete it and the next write succeeds.
    std::filesystem::remove(File());
    EXPECT_TRUE(m_State.WriteVariablesToStorage());
    EXPECT_FALSE(m_State.IsWriteQueued());
    EXPECT_THAT(FileText(), HasSubstr(" n=\"2\" "));
    // The first success after a failure is logged, which closes the single error entry for whoever
    // reads the log.
    EXPECT_THAT(ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::INFO),
                Contains("StateSingleton: The variable storage file " + File().string() + " was written again"));
}

// A name becomes an XML attribute or element name, so the accepted set is narrow: ASCII letters,
// digits, underscore, dash and dot, with no digit, dash or dot in front. PartsGood and PartsBad
// are refused in exactly this spelling because UserVariables already has attributes of those
// names; the lower-case forms pass.
TEST_F(VariableStorageTest, NamesOutsideTheIdentifierSetAreRefused)
{
    m_State.ReadVariablesFromStorage();
    for (const char* name : {"count", "mb_num_r1", "unnamedvariable2", "_x", "a-b", "a.b", "Pos1", "partsgood",
                             "partsbad", "xm", "axml", "xmlthing", "XMLa", "xMl"}) {
        EXPECT_TRUE(StateSingleton::IsValidPersistentVariableName(name)) << name;
        EXPECT_TRUE(m_State.SetPersistentUserNumVar(name, 1.0)) << name;
        EXPECT_TRUE(m_State.SetPersistentUserPosVar(name, DataTypes::RobotState())) << name;
    }
    // Clears the request raised by the accepted names, so that the check after the loop shows
    // whether a refused call raised it again.
    ASSERT_TRUE(m_State.WriteVariablesToStorage());
    ZorvanTest::DrainRelay();

    // The last entry is built with an explicit length of 3; without it the string would end at the
    // zero byte and be the valid name "a".
    const std::vector<std::string> refused = {"",
                                              "1abc",
                                              "-a",
                                              ".a",
                                              "a b",
                                              "a\"b",
                                              "a<b",
                                              "a>b",
                                              "a&b",
                                              "a=b",
                                              "a:b",
                                              "a/b",
                                              "z\xC3\xA4hler",
                                              "PartsGood",
                                              "PartsBad",
                                              "a\tb",
                                              "#position",
                                              std::string("a\0b", 3)};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(StateSingleton::IsValidPersistentVariableName(name));
        EXPECT_FALSE(m_State.SetPersistentUserNumVar(name, 1.0));
        EXPECT_FALSE(m_State.SetPersistentUserPosVar(name, DataTypes::RobotState()));
        EXPECT_FALSE(m_State.ChangePersistentUserVarName("count", name));
        const auto errors = ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::ERROR);
        // One error each from setting the number, setting the position and renaming. The validity
        // check itself logs nothing.
        ASSERT_EQ(errors.size(), 3u);
        EXPECT_THAT(errors[0], HasSubstr("StateSingleton: Persistent variable name \""));
        EXPECT_THAT(errors[0], HasSubstr("\" refused"));
    }
    EXPECT_FALSE(m_State.IsWriteQueued());
    // The refused renames must not have removed the variable they started from. The 14 accepted
    // names are held once as numbers and once as positions, hence 14 in both maps.
    EXPECT_EQ(m_State.GetPersistentNumberVariables().count("count"), 1u);
    EXPECT_EQ(m_State.GetPersistentNumberVariables().size(), 14u);
    EXPECT_EQ(m_State.GetPersistentPositionVariables().size(), 14u);
    ExpectXmllintAccepts();
}

// A refused name costs just its own entry, while its neighbours are loaded. As the next write
// drops the skipped entries from the file, the original is copied to .bak during the read.
TEST_F(VariableStorageTest, RefusedNamesInTheFileAreSkippedAndTheFileKeptAside)
{
    // Hand-edited: names tinyxml2 takes but the system would not store, and
    // names beginning with "xml" that older files hold (kept).
    const std::string original = "<Data><SystemVariables/><UserVariables good=\"1\" xmlx=\"2\" b.c=\"3\" a:b=\"4\"/>"
                                 "<UserPositionVariables><p X=\"1\"/><xmlp X=\"2\"/><q:r X=\"3\"/>"
                                 "</UserPositionVariables></Data>";
    m_Dir.WriteFile("variableStorage.xml", original);
    m_State.ReadVariablesFromStorage();
    std::vector<std::string> names;
    EXPECT_EQ(m_State.GetPersistentVarNames(names), 5);
    // Numbers come first and positions after them, each group sorted by name; a:b and q:r are
    // missing.
    EXPECT_THAT(names, ElementsAre("b.c", "good", "xmlx", "p", "xmlp"));
    const auto entries = ZorvanTest::DrainRelay();
    // A superset match, because this short file also lacks system values and joint counters, which
    // log errors of their own.
    EXPECT_THAT(ZorvanTest::TextsOf(entries, LogLevel::ERROR),
                testing::IsSupersetOf({HasSubstr("name \"a:b\" refused"), HasSubstr("name \"q:r\" refused")}));
    EXPECT_THAT(ZorvanTest::TextsOf(entries, LogLevel::WARN),
                Contains("StateSingleton: The variable storage file with skipped entries kept as " + File().string() +
                         ".bak"));
    EXPECT_EQ(ZorvanTest::ReadWholeFile(File().string() + ".bak"), original);

    ASSERT_TRUE(m_State.WriteVariablesToStorage());
    ExpectXmllintAccepts();
    EXPECT_THAT(FileText(), HasSubstr(" xmlx=\"2\" "));
    EXPECT_THAT(FileText(), HasSubstr("<xmlp "));
    EXPECT_EQ(ZorvanTest::ReadWholeFile(File().string() + ".bak"), original);

    // A file without refused entries makes no copy.
    StateSingleton fresh;
    fresh.m_RootPath = m_Dir.Path();
    // The earlier backup has to go before the second read, or the check below would find the old
    // copy. The file now holds accepted names only, as m_State rewrote it.
    std::filesystem::remove(File().string() + ".bak");
    fresh.ReadVariablesFromStorage();
    EXPECT_FALSE(std::filesystem::exists(File().string() + ".bak"));
}

// Numbers and positions live in separate maps, so "a" can exist in both. The steps build on each
// other: after the renames the numbers are {a = 2} and the positions {a, q}.
TEST_F(VariableStorageTest, RenameAndDelete)
{
    m_State.ReadVariablesFromStorage();
    m_State.SetPersistentUserNumVar("a", 1.0);
    m_State.SetPersistentUserNumVar("b", 2.0);
    m_State.SetPersistentUserPosVar("p", Position(1, 2, 3, 0, 0, 0, 4));
    m_State.SetPersistentUserPosVar("a", Position(5, 6, 7, 0, 0, 0, 8));
    ASSERT_TRUE(m_State.WriteVariablesToStorage());

    EXPECT_TRUE(m_State.ChangePersistentUserVarName("a", "a")); // unchanged
    EXPECT_FALSE(m_State.IsWriteQueued());
    // The old number a = 1 is overwritten by b's value 2 and b disappears, while the position
    // called "a" stays.
    EXPECT_TRUE(m_State.ChangePersistentUserVarName("b", "a")); // onto an existing number: replaces it
    EXPECT_TRUE(m_State.IsWriteQueued());
    EXPECT_THAT(m_State.GetPersistentNumberVariables(), ElementsAre(std::pair<const std::string, double>("a", 2.0)));
    EXPECT_TRUE(m_State.ChangePersistentUserVarName("p", "q"));
    EXPECT_EQ(m_State.GetPersistentPositionVariables().at("q").targetJointPos[0], 4.0f);
    EXPECT_FALSE(m_State.ChangePersistentUserVarName("nothing", "other"));
    // Renaming to the same name succeeds for an existing variable, as with "a" above, but an
    // unknown one is still reported as a failure.
    EXPECT_FALSE(m_State.ChangePersistentUserVarName("nothing", "nothing"));

    ZorvanTest::DrainRelay();
    EXPECT_TRUE(m_State.DeletePersistentVariable("a")); // number and position: the number goes
    EXPECT_THAT(m_State.GetPersistentNumberVariables(), IsEmpty());
    EXPECT_EQ(m_State.GetPersistentPositionVariables().count("a"), 1u);
    EXPECT_FALSE(m_State.DeletePersistentVariable("nothing"));
    EXPECT_THAT(ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::ERROR),
                ElementsAre("StateSingleton: Could not delete variable \"nothing\". Variable not in memory! "));

    std::vector<std::string> names = {"before"};
    // Names are appended to what the vector already holds, and the result counts the variables, 2,
    // not the vector's size, 3. A caller that wants a fresh list has to clear it, as done further
    // down.
    EXPECT_EQ(m_State.GetPersistentVarNames(names), 2);
    EXPECT_THAT(names, ElementsAre("before", "a", "q"));

    ASSERT_TRUE(m_State.WriteVariablesToStorage());
    m_State.SetPartsGood(3.0);
    m_State.DeletePersistentUserVars();
    EXPECT_TRUE(m_State.IsWriteQueued());
    names.clear();
    EXPECT_EQ(m_State.GetPersistentVarNames(names), 0);
    // Deleting the user's variables leaves the parts counters alone, although they share an
    // element in the file.
    EXPECT_EQ(m_State.GetPartsGood(), 3.0);
}

// Missing parts are reported one by one and replaced by 0, while everything present is still used.
// The position is loaded even though UserVariables and JointDirChanges are absent.
TEST_F(VariableStorageTest, IncompleteFileReadsWhatIsThere)
{
    m_Dir.WriteFile("variableStorage.xml",
                    "<Data>\n"
                    "<SystemVariables UpTimeComplete=\"1500\" UpTimeLast=\"20\" "
                    "UpTimeEnabled=\"x\" ProgramStarts=\"3\"/>\n"
                    "<UserPositionVariables><p X=\"1\" Z=\"3\" E3=\"9\"/></UserPositionVariables>\n"
                    "</Data>\n");
    m_State.SetPersistentUserNumVar("kept", 1.0); // reading adds to the maps
    m_State.ReadVariablesFromStorage();
    const auto entries = ZorvanTest::DrainRelay();
    // The list is in the order of reading. UpTimeEnabled is present but "x" is not a number, so it
    // is treated like a missing value.
    EXPECT_THAT(ZorvanTest::TextsOf(entries, LogLevel::ERROR),
                ElementsAre("SystemVariable UpTimeEnabled not found: reset to 0!",
                            "SystemVariable UpTimeMotion not found: reset to 0!",
                            "SystemVariable PlatformDist not found: reset to 0!",
                            "LogSingleton: line UserVariables not found in variableStorage file!",
                            "StateSingleton: line JointDirChanges not found in variableStorage file!"));
    // 1500 minutes are one day of 1440 plus 60 minutes, hence 1 day, 01 h, 00 min. The stored
    // UpTimeLast of 20 is logged here and then starts again at 0, as checked below.
    EXPECT_THAT(ZorvanTest::TextsOf(entries, LogLevel::INFO),
                ::testing::IsSupersetOf({"System Variable: UpTimeComplete =   1 days   01 h   00 min",
                                         "System Variable: UpTimeLast =   0 days   00 h   20 min",
                                         "System Variable: ProgramStarts = 3",
                                         "StateSingleton: Positionvariable \"p\" loaded from variable storage"}));
    EXPECT_EQ(m_State.GetSystemVar(SystemVar::UpTimeComplete), 1500);
    EXPECT_EQ(m_State.GetSystemVar(SystemVar::UpTimeLast), 0);
    EXPECT_EQ(m_State.GetSystemVar(SystemVar::UpTimeEnabled), 0);
    const DataTypes::RobotState p = m_State.GetPersistentPositionVariables().at("p");
    // Y is absent from the element and becomes 0 without disturbing Z. E3 belongs in the ninth
    // joint slot, index 8.
    EXPECT_EQ(p.tcp.GetTranslation().y, 0.0f);
    EXPECT_EQ(p.tcp.GetTranslation().z, 3.0f);
    EXPECT_EQ(p.targetJointPos[8], 9.0f);
    EXPECT_EQ(m_State.GetPersistentNumberVariables().count("kept"), 1u);
}
