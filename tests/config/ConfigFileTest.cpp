// The configuration reader with numbered failure reasons, and the state
// object's one call that stores a reason and then serious failure.

#include "config/ConfigFile.h"

#include "config/StateSingleton.h"

#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"
#include "support/Unreadable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using testing::ElementsAre;
using testing::IsEmpty;
using Zorvan::operationMode;
using Zorvan::StateSingleton;
using Zorvan::Configuration::ConfigFile;
using Zorvan::Logging::LogLevel;
using ZorvanTest::DrainRelay;
using ZorvanTest::RelayedEntry;

namespace {

// The %s in both texts is replaced by the path of the file. The two reasons keep the cases apart:
// 61 when there is no file to read, 62 when there is one that cannot be loaded. The object is
// const and shared, so a test that needs other options changes a copy.
const ConfigFile::LoadFailures Failures{.missing = "File %s not available!",
                                        .missingReason = "61 Robot ini file not found",
                                        .unloadable = "could not read ini correctly: %s",
                                        .unloadableReason = "62 Robot ini file not valid"};

class ConfigFileTest : public ZorvanTest::SeriousFailTest {
protected:
    // GoogleTest builds a new fixture for each test, so files written here are not seen by the
    // next one.
    ZorvanTest::TempDir dir;
};

} // namespace

TEST_F(ConfigFileTest, SetSeriousFailStoresTheReasonThenTheModeAndLogsNothing)
{
    std::vector<std::string> relayed;
    // The callback sits in a singleton that outlives this test but captures a local vector by
    // reference. It has to be cleared again before the test ends, or a later failure would write
    // into a vector that is gone.
    StateSingleton::Instance().m_ServerMessageCallback = [&](const std::string& text) {
        // The relay comes after both: whoever hears of it finds mode and reason.
        EXPECT_TRUE(SeriousFail());
        EXPECT_EQ(Reason(), "79 alien CAN msg");
        relayed.push_back(text);
    };
    StateSingleton::SetSeriousFail("79 alien CAN msg");
    StateSingleton::Instance().m_ServerMessageCallback = nullptr;
    EXPECT_TRUE(SeriousFail());
    // The prefix is added for the listener; the stored reason stays without it.
    EXPECT_THAT(relayed, ElementsAre("Serious Failure 79 alien CAN msg"));
    EXPECT_THAT(DrainRelay(), IsEmpty());
}

TEST_F(ConfigFileTest, LoadReportsMissingAndUnloadableFiles)
{
    const std::string missing = (dir / "none.xml").string();
    const std::string broken = dir.WriteFile("broken.xml", "<Robot><unclosed></Robot>").string();
    const std::string folder = dir.Path().string();
    struct Row {
        std::string path;
        std::string line;
        const char* reason;
    };
    // This path treats a regular file as a folder. Nothing can exist there, so it counts as
    // missing, and so does a path that names a folder.
    const std::string throughFile = (dir / "broken.xml" / "robot.xml").string();
    const Row rows[] = {
        {missing, "QTXCANv2: File " + missing + " not available!", "61 Robot ini file not found"},
        {folder, "QTXCANv2: File " + folder + " not available!", "61 Robot ini file not found"},
        {throughFile, "QTXCANv2: File " + throughFile + " not available!", "61 Robot ini file not found"},
        {broken, "QTXCANv2: could not read ini correctly: " + broken, "62 Robot ini file not valid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // The reason and the failure mode persist in the singleton. Without this reset, a row that
        // stored nothing could pass on what the row before it left behind.
        ResetState();
        ConfigFile file("QTXCANv2", LogLevel::ERROR);
        EXPECT_FALSE(file.Load(row.path, Failures));
        // Just one line is expected per row: this reader is built without the announcing flag, so
        // storing the reason adds no second line. For the malformed file the line gives the path
        // but not the parser's message.
        EXPECT_THAT(DrainRelay(), ElementsAre(RelayedEntry{LogLevel::ERROR, row.line}));
        EXPECT_EQ(Reason(), row.reason);
        EXPECT_TRUE(SeriousFail());
    }
}

// Every reader names why a file could not be loaded: the system's reason
// when it cannot be read, the parser's with the line otherwise.
TEST_F(ConfigFileTest, LoadDocumentSaysWhyAFileCouldNotBeLoaded)
{
    // Writing this file also creates the folder Data, which gives the rows below a folder to open
    // as a file and a file to use as a folder.
    dir.WriteFile("Data/file", "x");
    struct Row {
        std::string path;
        std::string reason; // empty: loaded
        bool parsed; // the parser saw the text
        std::string noFile; // NoFileReason
    };
    const Row rows[] = {
        {dir.WriteFile("good.xml", "<Robot>\n<A/>\n</Robot>").string(), "", true, ""},
        {(dir / "none.xml").string(), "No such file or directory", false, ""},
        {(dir / "Data").string(), "Is a directory", false, "Is a directory"},
        {(dir / "Data" / "file" / "x.xml").string(), "Not a directory", false, "Not a directory"},
        {dir.WriteFile("broken.xml", "<Robot>\n<A>\n</Robot>").string(),
         "line 2: XML_ERROR_MISMATCHED_ELEMENT, XMLElement name=A", true, ""},
        {dir.WriteFile("empty.xml", "").string(), "XML_ERROR_EMPTY_DOCUMENT", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        tinyxml2::XMLDocument document;
        std::string reason;
        EXPECT_EQ(ConfigFile::LoadDocument(document, row.path, reason), row.reason.empty());
        EXPECT_EQ(reason, row.reason);
        // A file that could not be read never reaches the parser and leaves the document without
        // an error. Callers must go by the return value, not by the document's own error state.
        EXPECT_EQ(document.Error(), row.parsed && !row.reason.empty());
        EXPECT_EQ(ConfigFile::NoFileReason(row.path), row.noFile);
    }
}

TEST_F(ConfigFileTest, AFileThatCannotBeReadIsNamedWithTheSystemsReason)
{
    const std::string path = dir.WriteFile("unreadable.xml", "<Robot/>").string();
    const ZorvanTest::Unreadable locked(path);
    // Some accounts, such as root, can read a file whatever its permission bits say. The case
    // cannot be produced there, so the test is skipped instead of failing.
    if (locked.Readable())
        GTEST_SKIP() << locked.Why();
    tinyxml2::XMLDocument document;
    std::string reason;
    EXPECT_FALSE(ConfigFile::LoadDocument(document, path, reason));
    EXPECT_EQ(reason, "Permission denied");
    EXPECT_FALSE(document.Error());
    // The file exists, so there is no reason to call it absent. That is why Load below reports it
    // as unloadable with reason 62 and not as missing with 61.
    EXPECT_EQ(ConfigFile::NoFileReason(path), "");
    ConfigFile file("QTXCANv2", LogLevel::ERROR);
    EXPECT_FALSE(file.Load(path, Failures));
    // The system's reason is appended after the path here, since the file's contents cannot
    // explain the failure.
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::ERROR,
                                         "QTXCANv2: could not read ini correctly: " + path + ": Permission denied"}));
    EXPECT_EQ(Reason(), "62 Robot ini file not valid");
}

TEST_F(ConfigFileTest, GoingOnAfterAMissingFileReportsWhatFollowsAndAnnounces)
{
    // '\0' means that element names are printed without quotes. The final true adds a "Serious
    // failure occured" line after each failure.
    ConfigFile file("RobotKinematicDelta", LogLevel::FATAL, '\0', true);
    ConfigFile::LoadFailures failures = Failures;
    failures.missingPrefix = "RobotKinematic";
    // With goOn set, a missing file does not end the load: it is reported as missing and then
    // again as unloadable. Load still returns false.
    failures.goOn = true;
    const std::string missing = (dir / "none.xml").string();
    EXPECT_FALSE(file.Load(missing, failures));
    // The document is empty after the failed load, so the root lookup finds nothing, returns null
    // and reports a third failure.
    EXPECT_EQ(file.RequireRoot(file.Document(), "Robot", "53 Robot Ini not complete"), nullptr);
    // The prefix set in the options replaces the reader's name for the missing file line alone;
    // the two later messages carry the full name again.
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::FATAL, "RobotKinematic: File " + missing + " not available!"},
                            RelayedEntry{LogLevel::FATAL, "Serious failure occured: 61 Robot ini file not found"},
                            RelayedEntry{LogLevel::FATAL,
                                         "RobotKinematicDelta: could not read ini correctly: " + missing},
                            RelayedEntry{LogLevel::FATAL, "Serious failure occured: 62 Robot ini file not valid"},
                            RelayedEntry{LogLevel::FATAL,
                                         "RobotKinematicDelta: line Robot not found in robot ini file!"},
                            RelayedEntry{LogLevel::FATAL, "Serious failure occured: 53 Robot Ini not complete"}));
    // Each failure overwrites the reason before it, so of 61, 62 and 53 the last one remains.
    EXPECT_EQ(Reason(), "53 Robot Ini not complete");
}

TEST_F(ConfigFileTest, RequiredAndOptionalElements)
{
    const std::string path = dir.WriteFile("robot.xml", "<Robot><BusConfiguration/></Robot>").string();
    const ConfigFile plain("Simulation");
    const ConfigFile quoted("RobotKinematicSCARA", LogLevel::ERROR, '"');
    // The loader owns the parsed document, and the elements used below point into it, so it must
    // live as long as they are used. The other two readers load nothing: their lookups work on
    // whatever document or element they are handed.
    ConfigFile loader("Simulation");
    ASSERT_TRUE(loader.Load(path, Failures));
    const tinyxml2::XMLElement* robot = plain.RequireRoot(loader.Document(), "Robot", "63 Robot ini file not complete");
    ASSERT_NE(robot, nullptr);
    EXPECT_NE(plain.Require(*robot, "BusConfiguration", "64 Robot ini file not complete"), nullptr);
    // Elements that are found leave neither a line nor a failure, so everything drained at the end
    // comes from the two lookups that miss.
    EXPECT_THAT(DrainRelay(), IsEmpty());
    EXPECT_FALSE(SeriousFail());

    EXPECT_EQ(plain.Optional(*robot, "SequencedEnable"), nullptr); // a warning, no failure
    EXPECT_FALSE(SeriousFail());
    // Unlike the optional lookup, a missing required element stores its reason and sets serious
    // failure. The line uses this reader's own level and quote character.
    EXPECT_EQ(quoted.Require(*robot, "SINGULARITIES", "59 Robot Ini not complete"), nullptr);
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::WARN,
                                         "Simulation: line SequencedEnable not found in robot ini file!"},
                            RelayedEntry{LogLevel::ERROR,
                                         "RobotKinematicSCARA: line \"SINGULARITIES\" not found in robot ini file!"}));
    EXPECT_EQ(Reason(), "59 Robot Ini not complete");
    EXPECT_TRUE(SeriousFail());
}
