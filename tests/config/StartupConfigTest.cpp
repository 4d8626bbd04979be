/*
 * Checks how startup settings build up from defaults, an XML file and the command line, and how
 * they are written back and logged. The command-line tests go through RunCommandLine, which parses
 * into the caller's config and gathers the return value, exit code, printed text and error
 * messages in an Outcome. Expected settings are mostly a default or copied config with a few
 * changes, compared by ExpectSameSettings, so a side effect on another compared field shows up
 * too. Log messages pass through a shared relay that has to be emptied before the action under
 * test. Write-backs land under a fixed name in the working folder, so these tests count on
 * starting without leftovers there.
 */
#include "config/StartupConfig.h"

#include "ConfigTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Unreadable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using Zorvan::Configuration::CStringToBoolean;
using Zorvan::Configuration::StartupConfig;
using Zorvan::Logging::LogLevel;
using Precision = Zorvan::Timer::TimerPrecision;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Stands once in a help text, so counting it in the output tells how many times help was printed.
const char* const kHelpFirstLine = "Commandline parameters:";

// What one parse leaves behind besides the settings. The exit code matters when goOn is false; the
// table test ignores it otherwise.
struct Outcome {
    bool goOn = true;
    int exitCode = 0;
    std::string stdoutText;
    std::vector<std::string> errors;
};

// The config comes in by reference and is not reset, so a test can load a file into it first and
// let the arguments overlay those values. The arguments are a copy, which leaves the caller's
// table row unchanged by the insertion below.
Outcome RunCommandLine(StartupConfig& config, std::vector<const char*> args)
{
    // The program name takes the first place, as in main, so an empty list still gives a count of
    // 1. Unlike main's argv, the array has no null pointer after the last argument; the count is
    // its only bound.
    args.insert(args.begin(), "zorvan");
    // Discards messages logged earlier, which would otherwise be counted among this parse's
    // errors.
    ZorvanTest::DrainRelay();
    ::testing::internal::CaptureStdout();
    Outcome outcome;
    outcome.goOn = config.ReadFromCommandlineArgs(static_cast<int>(args.size()), args.data());
    // This also ends the capture. Googletest allows one stdout capture at a time, so leaving it
    // open would break the next call.
    outcome.stdoutText = ::testing::internal::GetCapturedStdout();
    outcome.exitCode = config.exitCode;
    // Keeps the ERROR level alone; a warning logged during the parse does not show up in the
    // outcome.
    outcome.errors = ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::ERROR);
    return outcome;
}

// Each search resumes one character after the last hit, so overlapping matches count: "aa" is
// found twice in "aaa", at 0 and at 1.
int Count(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// Compares eleven fields. The exit code, appServerAddress and soundDevice are not among them, so a
// test that cares about those has to check them itself. EXPECT rather than ASSERT lets one run
// report every differing field.
void ExpectSameSettings(const StartupConfig& actual, const StartupConfig& expected)
{
    EXPECT_EQ(actual.projectFile, expected.projectFile);
    EXPECT_EQ(actual.velocitySetting, expected.velocitySetting);
    EXPECT_EQ(actual.criPort, expected.criPort);
    EXPECT_EQ(actual.autodetectPort, expected.autodetectPort);
    EXPECT_EQ(actual.simulation, expected.simulation);
    EXPECT_EQ(actual.stopWhenUnused, expected.stopWhenUnused);
    EXPECT_EQ(actual.debug, expected.debug);
    EXPECT_EQ(actual.ignoreReferencing, expected.ignoreReferencing);
    EXPECT_EQ(actual.ignoreCRITimeout, expected.ignoreCRITimeout);
    EXPECT_EQ(actual.timerPrecision, expected.timerPrecision);
    EXPECT_EQ(actual.cloudBroker, expected.cloudBroker);
}

} // namespace

// Every option and value rule of the command line, one row each.
TEST(StartupConfigTest, CommandLineTable)
{
    // The expect function is applied to a default config, so a row states just what its arguments
    // change. The exit code column is compared only in rows where goOn is false.
    struct Row {
        std::vector<const char*> args;
        bool goOn;
        int exitCode;
        std::function<void(StartupConfig&)> expect; // changes from the defaults
        int helpCount;
        bool version;
        std::vector<std::string> errors;
    };
    // For rows that must leave the defaults as they are, including those whose option or value is
    // rejected.
    const auto none = [](StartupConfig&) {};
    // A bad velocity or port, or an unknown option, ends the start with code 1, one error and the
    // help text. A bad timer precision is logged but parsing goes on, and the earlier value stays:
    // "normal" then "fast" leaves Normal. Help does not stop the parse, so "-h -x" prints it
    // twice, while "-v" does, so "-v -h" prints no help. Project names "test" and "-s" stay as
    // given, "robot" gains ".prj", and so does "Cell.PRJ", because the suffix is matched by case.
    const std::vector<Row> rows = {
        {{}, true, 0, none, 0, false, {}},
        {{"-p", "test"}, true, 0, [](StartupConfig& c) { c.projectFile = "test"; }, 0, false, {}},
        {{"-p", "robot"}, true, 0, [](StartupConfig& c) { c.projectFile = "robot.prj"; }, 0, false, {}},
        {{"--project", "a\\b.prj"}, true, 0, [](StartupConfig& c) { c.projectFile = "a/b.prj"; }, 0, false, {}},
        {{"-p", "Cell.PRJ"}, true, 0, [](StartupConfig& c) { c.projectFile = "Cell.PRJ.prj"; }, 0, false, {}},
        {{"-p", "-s"}, true, 0, [](StartupConfig& c) { c.projectFile = "-s"; }, 0, false, {}},
        {{"--velocity", "2", "-s"},
         true,
         0,
         [](StartupConfig& c) {
             // The option takes "2" as its value and "-s" is then read as an option of its own.
             // Directly after "--velocity", "-s" would be the value and be refused as no number.
             c.velocitySetting = 2;
             c.simulation = true;
         },
         0,
         false,
         {}},
        {{"--velocity", "1"}, true, 0, [](StartupConfig& c) { c.velocitySetting = 1; }, 0, false, {}},
        {{"--velocity", "-s"}, false, 1, none, 1, false, {"Invalid value '-s' for parameter velocity"}},
        {{"--velocity", "-1"}, false, 1, none, 1, false, {"Invalid value '-1' for parameter velocity"}},
        {{"--velocity", "2x"}, false, 1, none, 1, false, {"Invalid value '2x' for parameter velocity"}},
        {{"--velocity", "99999999999"},
         false,
         1,
         none,
         1,
         false,
         {"Invalid value '99999999999' for parameter velocity"}},
        {{"--port", "4000"}, true, 0, [](StartupConfig& c) { c.criPort = 4000; }, 0, false, {}},
        {{"--port", "65535"}, true, 0, [](StartupConfig& c) { c.criPort = 65535; }, 0, false, {}},
        {{"--port", "0"}, false, 1, none, 1, false, {"Invalid value '0' for parameter port"}},
        {{"--port", "65536"}, false, 1, none, 1, false, {"Invalid value '65536' for parameter port"}},
        {{"--port", "http"}, false, 1, none, 1, false, {"Invalid value 'http' for parameter port"}},
        {{"--port", ""}, false, 1, none, 1, false, {"Invalid value '' for parameter port"}},
        {{"--port", "1", "--port", "2"}, true, 0, [](StartupConfig& c) { c.criPort = 2; }, 0, false, {}},
        {{"--port"}, true, 0, none, 0, false, {}}, // a value option at the end is ignored
        {{"--stop-when-unused"}, true, 0, [](StartupConfig& c) { c.stopWhenUnused = true; }, 0, false, {}},
        {{"-d", "-d"}, true, 0, [](StartupConfig& c) { c.debug = true; }, 0, false, {}},
        {{"--debug"}, true, 0, [](StartupConfig& c) { c.debug = true; }, 0, false, {}},
        {{"-ir"}, true, 0, [](StartupConfig& c) { c.ignoreReferencing = true; }, 0, false, {}},
        {{"--ignore-referencing"}, true, 0, [](StartupConfig& c) { c.ignoreReferencing = true; }, 0, false, {}},
        {{"-s"}, true, 0, [](StartupConfig& c) { c.simulation = true; }, 0, false, {}},
        {{"--simulate"}, true, 0, [](StartupConfig& c) { c.simulation = true; }, 0, false, {}},
        {{"--autodetectport"}, true, 0, [](StartupConfig& c) { c.autodetectPort = true; }, 0, false, {}},
        {{"--ignorecritimeout"}, true, 0, [](StartupConfig& c) { c.ignoreCRITimeout = true; }, 0, false, {}},
        {{"-tp", "simulation"},
         true,
         0,
         [](StartupConfig& c) { c.timerPrecision = Precision::Simulation; },
         0,
         false,
         {}},
        {{"-tp", "normal"}, true, 0, [](StartupConfig& c) { c.timerPrecision = Precision::Normal; }, 0, false, {}},
        {{"-tp", "busywait"}, true, 0, [](StartupConfig& c) { c.timerPrecision = Precision::BusyWait; }, 0, false, {}},
        {{"--timerprecision", "timeslot"},
         true,
         0,
         [](StartupConfig& c) { c.timerPrecision = Precision::BusyWaitTimeSlot; },
         0,
         false,
         {}},
        {{"-tp", "normal", "-tp", "fast"},
         true,
         0,
         [](StartupConfig& c) { c.timerPrecision = Precision::Normal; },
         0,
         false,
         {"Invalid value 'fast' for parameter timerprecision"}},
        {{"-tp", "Normal"}, true, 0, none, 0, false, {"Invalid value 'Normal' for parameter timerprecision"}},
        {{"-h"}, false, 0, none, 1, false, {}},
        {{"--help", "-s"}, false, 0, [](StartupConfig& c) { c.simulation = true; }, 1, false, {}},
        {{"-v"}, false, 0, none, 0, true, {}},
        {{"-v", "-h"}, false, 0, none, 0, true, {}},
        {{"-h", "-v"}, false, 0, none, 1, true, {}},
        {{"-x"}, false, 1, none, 1, false, {"Invalid parameter '-x'"}},
        {{"-h", "-x"}, false, 1, none, 2, false, {"Invalid parameter '-x'"}},
        {{"-S"}, false, 1, none, 1, false, {"Invalid parameter '-S'"}},
        {{"--version"}, false, 1, none, 1, false, {"Invalid parameter '--version'"}},
    };

    for (const Row& row : rows) {
        std::string label;
        // The brackets make an empty argument visible in a failure: the row with an empty port
        // reads "[--port] []".
        for (const char* arg : row.args)
            label += std::string(" [") + arg + "]";
        SCOPED_TRACE("arguments:" + label);
        // A new config for each row, or settings from one row would leak into the next comparison.
        StartupConfig config;
        const Outcome outcome = RunCommandLine(config, row.args);
        EXPECT_EQ(outcome.goOn, row.goOn);
        // While the program goes on, the exit code has no effect, so it is left unjudged.
        if (!outcome.goOn) {
            EXPECT_EQ(outcome.exitCode, row.exitCode);
        }
        StartupConfig expected;
        row.expect(expected);
        ExpectSameSettings(config, expected);
        // A count rather than a yes or no, since "-h -x" must print the help once for the request
        // and once more for the error.
        EXPECT_EQ(Count(outcome.stdoutText, kHelpFirstLine), row.helpCount);
        EXPECT_EQ(Count(outcome.stdoutText, "Version 15.0.2\n"), row.version ? 1 : 0);
        EXPECT_EQ(outcome.errors, row.errors);
    }
    // No row asks for a write-back, so parsing alone must not have created the startup file.
    EXPECT_FALSE(std::filesystem::exists(StartupConfig::STARTUP_FILE_DEFAULT));
}

TEST(StartupConfigTest, HelpAndVersionTexts)
{
    StartupConfig config;
    ::testing::internal::CaptureStdout();
    config.PrintVersion();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Version 15.0.2\n");

    ::testing::internal::CaptureStdout();
    config.PrintCommandlineHelp();
    const std::vector<std::string> lines = ZorvanTest::SplitLines(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_EQ(lines[0], "Commandline parameters:");
    EXPECT_EQ(lines[2], "  -d --debug\t\t\tEnable debug mode, ignores hardware errors (dangerous, for debug only!)");
    EXPECT_EQ(lines[8], "  --port <int>\t\tListening port setting for CRI-Server (default: 3920)");
    EXPECT_EQ(lines[15],
              "      timeslot\t\t\t100% load on one CPU cure, motion speed should be accurate, best CAN timing.");
    EXPECT_EQ(lines[17],
              "  -w --write\t\t\tCreate a new StartUp.xml configuration from the given commandline parameters");
}

TEST(StartupConfigTest, WriteBackHoldsFileAndCommandLineButNotThePort)
{
    // The file is read first, the command line overlays it.
    ZorvanTest::TempDir dir;
    // The source lies in the temporary folder while the write-back goes to the default name in the
    // working folder, so the two files stay apart.
    const std::filesystem::path file =
        dir.WriteFile("StartUp.xml",
                      "<StartUp><Project File=\"Old.prj\" VelocitySetting=\"2\"/><Debug Enabled=\"1\"/></StartUp>");
    StartupConfig config;
    ASSERT_TRUE(config.ReadFromFile(file.string()));
    // The write option stands first, yet the options after it must reach the file: the write has
    // to wait until the whole command line is read. Velocity 2 and debug come from the file and
    // must survive, since no argument touches them.
    const Outcome outcome = RunCommandLine(config, {"-w", "--port", "4000", "-s", "-p", "cells"});
    // A successful write-back also ends the program, but with code 0, unlike a rejected option.
    EXPECT_FALSE(outcome.goOn);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_THAT(outcome.errors, IsEmpty());

    // The values are written in one normal form, so the "1" read for Debug comes back as "true".
    // The simulation and debug attributes the source lacked are written out as "false", and port
    // 4000 appears nowhere.
    EXPECT_EQ(ZorvanTest::ReadWholeFile(StartupConfig::STARTUP_FILE_DEFAULT),
              "<StartUp>\n"
              "    <Project File=\"cells.prj\" VelocitySetting=\"2\"/>\n"
              "    <Simulation Enabled=\"true\" StopWhenUnused=\"false\"/>\n"
              "    <Debug Enabled=\"true\" IgnoreReferencing=\"false\" IgnoreCRITimeout=\"false\"/>\n"
              "</StartUp>\n");
    ZorvanTest::ExpectXmllintAccepts(StartupConfig::STARTUP_FILE_DEFAULT);
    // No temporary file is left beside it.
    EXPECT_THAT(ZorvanTest::FolderEntries("."),
                ::testing::UnorderedElementsAre(dir.Path().filename().string(), "StartUp.xml"));
}

// What the README tells users to add (the app server on every interface),
// the sound device and the cloud broker, with an element and a comment of
// a later version: the write-back keeps them all, after the three settings
// it always writes, and the next start reads the same settings again.
TEST(StartupConfigTest, WriteBackKeepsEverythingTheFileHeld)
{
    ZorvanTest::TempDir dir;
    const std::filesystem::path file = dir.WriteFile("StartUp.xml",
                                                     "<StartUp>\n"
                                                     "  <Project File=\"Cell.prj\"/>\n"
                                                     "  <!-- served to the tablets -->\n"
                                                     "  <AppServer Address=\"0.0.0.0\" Port=\"3930\"/>\n"
                                                     "  <Sound Device=\"plughw:1,0\"/>\n"
                                                     "  <Cloud Broker=\"ssl://broker.example:8883\"/>\n"
                                                     "  <Telemetry Interval=\"5\"/>\n"
                                                     "</StartUp>\n");
    StartupConfig config;
    ASSERT_TRUE(config.ReadFromFile(file.string()));
    const Outcome outcome = RunCommandLine(config, {"-w", "-s"});
    EXPECT_FALSE(outcome.goOn);
    EXPECT_EQ(outcome.exitCode, 0);

    // The order is by kind, not by place in the source: the three settings, then AppServer, Sound
    // and Cloud, then whatever is left. The XML comment therefore moves from before AppServer to
    // after Cloud. The missing velocity is written as its default, 0.
    EXPECT_EQ(ZorvanTest::ReadWholeFile(StartupConfig::STARTUP_FILE_DEFAULT),
              "<StartUp>\n"
              "    <Project File=\"Cell.prj\" VelocitySetting=\"0\"/>\n"
              "    <Simulation Enabled=\"true\" StopWhenUnused=\"false\"/>\n"
              "    <Debug Enabled=\"false\" IgnoreReferencing=\"false\" IgnoreCRITimeout=\"false\"/>\n"
              "    <AppServer Address=\"0.0.0.0\" Port=\"3930\"/>\n"
              "    <Sound Device=\"plughw:1,0\"/>\n"
              "    <Cloud Broker=\"ssl://broker.example:8883\"/>\n"
              "    <!-- served to the tablets -->\n"
              "    <Telemetry Interval=\"5\"/>\n"
              "</StartUp>\n");
    StartupConfig again;
    ASSERT_TRUE(again.ReadFromFile(StartupConfig::STARTUP_FILE_DEFAULT));
    ExpectSameSettings(again, config);
    // ExpectSameSettings leaves these two fields out, so they are checked here by name.
    EXPECT_EQ(again.appServerAddress, "0.0.0.0");
    EXPECT_EQ(again.soundDevice, "plughw:1,0");

    // Values set otherwise than by the file are written too; defaults the
    // file did not hold are not.
    StartupConfig set;
    // The word "null" is an ordinary device name here, not a missing value. This config has read
    // no file, so the element can come only from the field.
    set.soundDevice = "null";
    ASSERT_TRUE(set.WriteToFile("set.xml"));
    const std::string written = ZorvanTest::ReadWholeFile("set.xml");
    EXPECT_THAT(written, HasSubstr("<Sound Device=\"null\"/>"));
    EXPECT_THAT(written, ::testing::Not(HasSubstr("AppServer")));
    EXPECT_THAT(written, ::testing::Not(HasSubstr("Cloud")));
}

TEST(StartupConfigTest, WrittenFileReadsBackTheFileSettings)
{
    StartupConfig written;
    // The ampersand, quotes and angle brackets must be escaped in an XML attribute; unescaped, the
    // file would not parse or the name would come back changed.
    written.projectFile = "Line 3 & \"<cell>\".prj";
    written.velocitySetting = 7;
    written.simulation = true;
    written.stopWhenUnused = true;
    written.debug = false;
    written.ignoreReferencing = true;
    written.ignoreCRITimeout = true;
    // This port, the autodetection and the timer precision are set away from their defaults so
    // that the read below can prove they are not carried over.
    written.criPort = 5000;
    written.autodetectPort = true;
    written.timerPrecision = Precision::BusyWait;
    ASSERT_TRUE(written.WriteToFile("round.xml"));
    ZorvanTest::ExpectXmllintAccepts("round.xml");

    StartupConfig read;
    read.debug = true; // the file's "false" must win
    ASSERT_TRUE(read.ReadFromFile("round.xml"));
    // Starts from all that was written, then puts the three settings outside the file back to
    // their defaults. A new file setting is thus expected to survive unless it is reset here.
    StartupConfig expected = written;
    expected.criPort = 3920; // never travels through the file
    expected.autodetectPort = false;
    expected.timerPrecision = Precision::Default;
    ExpectSameSettings(read, expected);
}

TEST(StartupConfigTest, FailedWriteBackEndsWithFailure)
{
    // A folder where the file should go: nothing can replace it.
    std::filesystem::create_directory(StartupConfig::STARTUP_FILE_DEFAULT);
    StartupConfig config;
    const Outcome outcome = RunCommandLine(config, {"--write"});
    EXPECT_FALSE(outcome.goOn);
    EXPECT_EQ(outcome.exitCode, 1);
    // ASSERT guards the access to the first entry. Only that entry is compared, so further errors
    // may follow it.
    ASSERT_FALSE(outcome.errors.empty());
    EXPECT_EQ(outcome.errors[0], "Could not open startup file \"StartUp.xml\" for writing");
    // The folder is still there, and the failed attempt has left no temporary file next to it.
    EXPECT_THAT(ZorvanTest::FolderEntries("."), ElementsAre("StartUp.xml"));
}

TEST(StartupConfigTest, WriteBackWithAnInvalidOptionEndsWithFailure)
{
    StartupConfig config;
    // One letter short of "--simulate": option names must match in full. The invalid option
    // decides the exit code, 1 instead of the 0 a write-back gives.
    const Outcome outcome = RunCommandLine(config, {"-w", "--simulat"});
    EXPECT_FALSE(outcome.goOn);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.errors, ElementsAre("Invalid parameter '--simulat'"));
}

TEST(StartupConfigTest, FileValueRules)
{
    // As in the command-line table, the function holds the changes from the defaults, here for the
    // XML placed inside the root element.
    struct Row {
        std::string body; // children of StartUp
        std::function<void(StartupConfig&)> expect;
    };
    // Booleans are true for "true" in any case and for "1"; "yes" and "2" count as false. A
    // velocity that is no number leaves the default. Of two Debug elements the first counts, so
    // the second one's Enabled has no effect.
    const std::vector<Row> rows = {
        {"<Simulation Enabled=\"yes\"/>", [](StartupConfig&) {}},
        {"<Simulation Enabled=\"TRUE\"/>", [](StartupConfig& c) { c.simulation = true; }},
        {"<Simulation Enabled=\"1\" StopWhenUnused=\"True\"/>",
         [](StartupConfig& c) {
             c.simulation = true;
             c.stopWhenUnused = true;
         }},
        {"<Simulation Enabled=\"2\"/>", [](StartupConfig&) {}},
        {"<Project VelocitySetting=\"2\"/>",
         [](StartupConfig& c) {
             // A Project element without a File attribute clears the name instead of keeping the
             // default project.
             c.projectFile = "";
             c.velocitySetting = 2;
         }},
        {"<Project File=\"x.prj\" VelocitySetting=\"fast\"/>", [](StartupConfig& c) { c.projectFile = "x.prj"; }},
        {"<Debug IgnoreCRITimeout=\"true\"/><Debug Enabled=\"true\"/>",
         [](StartupConfig& c) { c.ignoreCRITimeout = true; }},
        {"<Cloud Broker=\"ssl://broker.example:8884\"/>",
         [](StartupConfig& c) { c.cloudBroker = "ssl://broker.example:8884"; }},
        {"<Cloud Broker=\"\"/>", [](StartupConfig&) {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        ZorvanTest::TempDir dir;
        const auto path = dir.WriteFile("StartUp.xml", "<StartUp>" + row.body + "</StartUp>");
        StartupConfig config;
        // ASSERT leaves the whole test, so a row that cannot be read also keeps the later rows
        // from running.
        ASSERT_TRUE(config.ReadFromFile(path.string()));
        StartupConfig expected;
        row.expect(expected);
        ExpectSameSettings(config, expected);
    }

    // A present element resets a missing boolean attribute to false; an
    // absent element leaves its fields alone.
    ZorvanTest::TempDir dir;
    StartupConfig config;
    // All three start as true so that a reset can be seen: the Simulation element without
    // StopWhenUnused turns that one false, while debug stays true because there is no Debug
    // element.
    config.simulation = true;
    config.stopWhenUnused = true;
    config.debug = true;
    ASSERT_TRUE(config.ReadFromFile(dir.WriteFile("a.xml", "<StartUp><Simulation Enabled=\"true\"/></StartUp>")));
    EXPECT_TRUE(config.simulation);
    EXPECT_FALSE(config.stopWhenUnused);
    EXPECT_TRUE(config.debug);
}

TEST(StartupConfigTest, UnusableFilesLeaveTheSettings)
{
    ZorvanTest::TempDir dir;
    StartupConfig config;
    // Differs from the default name, so the check after the reads would also catch a failed read
    // that resets the settings.
    config.projectFile = "Keep.prj";
    ZorvanTest::DrainRelay();
    // Four ways to fail: no file, XML cut off inside a tag, well-formed XML with another root, and
    // a folder in place of a file. The wrong root is logged as an error, the other three as
    // warnings.
    EXPECT_FALSE(config.ReadFromFile((dir / "missing.xml").string()));
    EXPECT_FALSE(config.ReadFromFile(dir.WriteFile("broken.xml", "<StartUp><Project File=\"x\"").string()));
    EXPECT_FALSE(
        config.ReadFromFile(dir.WriteFile("other.xml", "<Settings><Project File=\"x\"/></Settings>").string()));
    std::filesystem::create_directory(dir / "folder.xml");
    EXPECT_FALSE(config.ReadFromFile((dir / "folder.xml").string()));
    EXPECT_EQ(config.projectFile, "Keep.prj");
    // Draining empties the relay, so the entries are kept in a variable and filtered twice, once
    // for each level. The warnings must come in the order of the reads.
    const auto entries = ZorvanTest::DrainRelay();
    // Each with its reason: the system's, or the parser's.
    EXPECT_THAT(ZorvanTest::TextsOf(entries, LogLevel::WARN),
                ElementsAre("Could not read startup configuration file '" + (dir / "missing.xml").string() +
                                "': No such file or directory",
                            "Could not read startup configuration file '" + (dir / "broken.xml").string() +
                                "': line 1: XML_ERROR_PARSING_ELEMENT, XMLElement name=Project",
                            "Could not read startup configuration file '" + (dir / "folder.xml").string() +
                                "': Is a directory"));
    EXPECT_THAT(ZorvanTest::TextsOf(entries, LogLevel::ERROR),
                ElementsAre("Could not read startup configuration: StartUp node does not exist"));
}

TEST(StartupConfigTest, AnUnreadableFileIsNamedWithTheSystemsReason)
{
    ZorvanTest::TempDir dir;
    const std::filesystem::path file = dir.WriteFile("StartUp.xml", "<StartUp><Project File=\"Other.prj\"/></StartUp>");
    const ZorvanTest::Unreadable locked(file);
    // Permission bits do not stop a superuser, for example. Where the file can still be read, the
    // expected refusal cannot occur and the test is skipped.
    if (locked.Readable())
        GTEST_SKIP() << locked.Why();
    StartupConfig config;
    ZorvanTest::DrainRelay();
    EXPECT_FALSE(config.ReadFromFile(file.string()));
    // The default name, not the "Other.prj" that the locked file holds.
    EXPECT_EQ(config.projectFile, "Corvane.prj");
    EXPECT_THAT(ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::WARN),
                ElementsAre("Could not read startup configuration file '" + file.string() + "': Permission denied"));
}

TEST(StartupConfigTest, CStringToBooleanRules)
{
    // A null pointer, as for an absent attribute, returns the second argument unchanged.
    EXPECT_TRUE(CStringToBoolean(nullptr, true));
    EXPECT_FALSE(CStringToBoolean(nullptr, false));
    // In both loops the fallback is the opposite of the expected result, so a text that wrongly
    // fell back to it would fail. Empty text counts as false rather than absent, and " true" shows
    // that spaces are not trimmed.
    for (const char* text : {"true", "TRUE", "tRuE", "1"})
        EXPECT_TRUE(CStringToBoolean(text, false)) << text;
    for (const char* text : {"yes", "0", "false", "", "2", " true"})
        EXPECT_FALSE(CStringToBoolean(text, true)) << text;
}

TEST(StartupConfigTest, ConfigurationLine)
{
    StartupConfig config;
    ZorvanTest::DrainRelay();
    // Three lines are logged before the relay is drained once, so the expected list follows the
    // order of these calls.
    config.PrintConfiguration();
    config.velocitySetting = 2;
    config.simulation = config.stopWhenUnused = config.debug = true;
    config.ignoreReferencing = config.autodetectPort = config.ignoreCRITimeout = true;
    // The timer precision is changed too, but the expected line does not mention it.
    config.timerPrecision = Precision::BusyWait;
    config.PrintConfiguration();
    // Back to the defaults, so that the third line shows no flags. Velocity setting 1 is printed
    // without a voltage, unlike 0 with 24V and 2 with 48V.
    config = StartupConfig();
    config.velocitySetting = 1;
    config.criPort = 4000;
    config.PrintConfiguration();
    EXPECT_THAT(
        ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::INFO),
        ElementsAre("Startup configuration: project file \"Corvane.prj\", velocity setting 0 (24V), CRI-port 3920",
                    "Startup configuration: project file \"Corvane.prj\", velocity setting 2 (48V), CRI-port "
                    "3920, simulation mode, stop when CRI unused, debug mode, ignore referencing, autodetect "
                    "CRI port, ignore CRI timeout",
                    "Startup configuration: project file \"Corvane.prj\", velocity setting 1, CRI-port 4000"));
}
