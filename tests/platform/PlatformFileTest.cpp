// The platform file as the kinematics read it: its location, the kinematic
// sections, the failures with their reasons and statuses, and bad values.

#include "platform/PlatformFile.h"
#include "platform/PlatformKinematicDifferential.h"
#include "platform/PlatformKinematicMecanum.h"

#include "config/ConfigFile.h"
#include "core/Process.h"
#include "support/LogCapture.h"
#include "support/PlatformFiles.h"
#include "support/SeriousFailTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Zorvan::Logging::LogLevel;
using Zorvan::MobilePlatform::PlatformKinematic;
using Zorvan::MobilePlatform::PlatformKinematicDifferential;
using Zorvan::MobilePlatform::PlatformKinematicMecanum;
using ZorvanTest::Replaced;
using ZorvanTest::TextsOf;

// Hands back the base type, so the table tests drive both kinds through the same virtual Init and
// getters and a case picks its kind with a flag.
std::unique_ptr<PlatformKinematic> Make(bool mecanum)
{
    if (mecanum)
        return std::make_unique<PlatformKinematicMecanum>();
    return std::make_unique<PlatformKinematicDifferential>();
}

// Fixture for the file tests: Read writes a text under the temporary root, runs Init on it and
// keeps what was logged, and Lines then filters that log. Status, stored values and log lines can
// so be checked after a single call.
class PlatformFile : public ZorvanTest::SeriousFailTest {
protected:
    // Init on the text written as platform "P"; the log lines it wrote.
    int Read(PlatformKinematic& platform, const std::string& text)
    {
        // The file has to be in place before Init, which finds it by the platform name "P".
        m_Root.Write("P", text);
        // Drops what was logged earlier, so that m_Log holds the lines of this Init alone and the
        // tests can compare whole vectors.
        ZorvanTest::DrainRelay();
        const int status = platform.Init("", nullptr, "P", 10);
        // Replaces the lines of the previous Read. A test that reads two platforms has to check
        // the first log before the second Read.
        m_Log = ZorvanTest::DrainRelay();
        return status;
    }
    // Keeps the logged order, because the tests compare order and count as well as text.
    std::vector<std::string> Lines(LogLevel level) const { return TextsOf(m_Log, level); }

    ZorvanTest::PlatformRoot m_Root;
    std::vector<ZorvanTest::RelayedEntry> m_Log;
    // The fixtures are held as text and stay unchanged; a case edits a copy through Replaced, so
    // it differs from a good file in the edited place alone.
    const std::string m_Mecanum = ZorvanTest::PlatformFixture("Mecanum.xml");
    const std::string m_Differential = ZorvanTest::PlatformFixture("Differential.xml");
};

// The failure cases break a fixture in one chosen place and expect the status for that place. A
// fixture that was malformed to begin with would fail with the parse status instead, so the files
// are checked on their own here. xmllint has to be installed for this.
TEST_F(PlatformFile, FixturesAreWellFormed)
{
    for (const char* name : {"Mecanum.xml", "Differential.xml"})
        EXPECT_NO_THROW(System::Exec(0, 30s, "xmllint", "xmllint", "--noout",
                                     ZorvanTest::TestDataPath(std::string("platform/") + name).c_str()))
            << name;
}

// The name is used twice, as folder and as file stem, and ".xml" is appended even if the name
// already ends in it: "Demo.xml" gives Demo.xml/Demo.xml.xml. Callers therefore pass the bare
// platform name.
TEST_F(PlatformFile, Location)
{
    EXPECT_EQ(PlatformKinematic::PlatformFilePath("Demo"),
              (m_Root.Path() / "Data/MobilePlatforms/Demo/Demo.xml").string());
    EXPECT_EQ(PlatformKinematic::PlatformFilePath("Demo.xml"),
              (m_Root.Path() / "Data/MobilePlatforms/Demo.xml/Demo.xml.xml").string());
}

// Compares the complete INFO output, so an added, missing or reordered line fails the test. The
// two kinds differ: Mecanum logs the velocities before the CAN ids and prints the ids with one
// decimal, while the differential drive logs the ids first, as whole numbers.
TEST_F(PlatformFile, FixturesReadWithTheirLines)
{
    PlatformKinematicMecanum mecanum;
    ASSERT_EQ(Read(mecanum, m_Mecanum), 0);
    const std::string path = (m_Root.Path() / "Data/MobilePlatforms/P/P.xml").string();
    // Values are rounded for the log: the width 271.14 shows as 271.1. The safety distances are
    // 0.4815 and 0.7815 and show as 0.5 and 0.8; they already contain half the platform length, so
    // they are not the 0.3 and 0.6 of the file.
    EXPECT_EQ(Lines(LogLevel::INFO),
              (std::vector<std::string>{
                  "PlatformKinematic::Init()",
                  "PlatformKinematic: Loading Mecanum platform from '" + path + "'",
                  "PlatformKinematic: inner Safety distance 0.5, outer Safety distance 0.8",
                  "PlatformKinematic: PlatformWidth 271.1, PlatformLength 363.0",
                  "PlatformKinematic: WheelRadius 76.2, GearScale 32.0",
                  "PlatformKinematic: Max Velocities: Forward: 0.5 m/s, Lateral: 0.1 m/s, "
                  "Rotation: 30.0 °/s",
                  "PlatformKinematic: CANID1 33.0, CANID2 34.0, CANID3 35.0, CANID4 36.0",
              }));
    EXPECT_TRUE(Lines(LogLevel::WARN).empty());
    EXPECT_EQ(mecanum.m_GearScale, 32.0f);
    // The index counts from zero, so 3 asks for ID4 of the file.
    EXPECT_EQ(mecanum.GetCanId(3), 36);
    EXPECT_NEAR(mecanum.GetWheelCircumference(), 2 * M_PI * 76.2, 1e-3);
    // The turn circle has the platform's diagonal as its diameter: hypot(271.14, 363) is about
    // 453.08 mm, times pi about 1423.4 mm.
    EXPECT_NEAR(mecanum.GetTurnCircumference(), M_PI * std::hypot(271.14, 363.0), 1e-3);
    EXPECT_FALSE(SeriousFail());

    PlatformKinematicDifferential differential;
    // Writes over the same P.xml and replaces m_Log, so the lines compared below are those of the
    // differential platform.
    ASSERT_EQ(Read(differential, m_Differential), 0);
    EXPECT_EQ(Lines(LogLevel::INFO),
              (std::vector<std::string>{
                  "PlatformKinematic::Init()",
                  "PlatformKinematic: inner Safety distance 0.5, outer Safety distance 0.8",
                  "PlatformKinematic: PlatformWidth 271.1, PlatformLength 363.0",
                  "PlatformKinematic: WheelRadius 76.2, GearScale 20.0",
                  "PlatformKinematic: CANID1 33, CANID2 34",
                  "PlatformKinematic: Maximum Velocities: Forward: 0.50 m/s Rotation 30.00 °/s",
              }));
    EXPECT_EQ(differential.CountPlatformAxes(), 2u);
}

// One way to break a platform file and the complete outcome expected from it. The number that
// opens the reason is the status plus 99: status 3 comes with 102, status 6 with 105.
struct FailureCase {
    // Becomes part of the test name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    bool mecanum;
    // Applied to the kind's fixture: from -> to (from empty: the whole text
    // becomes to).
    const char* from;
    const char* to;
    int status;
    const char* reason;
    // A text that ends in ": " gets the file path appended by the test, because the temporary root
    // is not known when the table is built.
    const char* fatal; // without the "PlatformKinematic: " prefix
};

// A class of its own, since googletest does not let TEST_F and TEST_P share a suite.
// WithParamInterface adds the parameter without a second testing::Test base.
class PlatformFileFailure : public PlatformFile, public testing::WithParamInterface<FailureCase> {};

TEST_P(PlatformFileFailure, ReasonStatusAndLine)
{
    const FailureCase& c = GetParam();
    const std::string fixture = c.mecanum ? m_Mecanum : m_Differential;
    // An empty search text cannot mark a place in the fixture, so it serves as the sign that the
    // case brings its whole document.
    const std::string text = c.from[0] == '\0' ? std::string(c.to) : Replaced(fixture, c.from, c.to);
    const auto platform = Make(c.mecanum);
    EXPECT_EQ(Read(*platform, text), c.status);
    EXPECT_EQ(Reason(), c.reason);
    EXPECT_TRUE(SeriousFail());
    std::string fatal = std::string("PlatformKinematic: ") + c.fatal;
    if (fatal.ends_with(": ")) // the line names the file
        fatal += (m_Root.Path() / "Data/MobilePlatforms/P/P.xml").string();
    // Exactly one FATAL line is expected: Init stops at the first failure and does not go on to
    // report later ones.
    EXPECT_EQ(Lines(LogLevel::FATAL), std::vector<std::string>{fatal});
}

// Elements and attributes are renamed, not cut out, so the document still parses and the failure
// comes from the missing name. A missing CANids section has no status of its own: it shows up as
// its first attribute, ID1, not being found. A gear scale or CAN id that is no number is reported
// like an absent one. ID3 and ID4 are checked on the Mecanum platform, which has four wheels.
INSTANTIATE_TEST_SUITE_P(
    Table, PlatformFileFailure,
    testing::Values(FailureCase{"NotXml", true, "", "<MobilePlatform><Drive", 3, "102 Platform Ini file not valid",
                                "could not read robot ini file XML code correctly: "},
                    FailureCase{"NoRoot", false, "", "<Platform/>", 4, "103 Platform Ini file not complete",
                                "line MobilePlatform not found in robot ini file!"},
                    FailureCase{"NoDrive", true, "<Drive", "<Motor", 5, "104 Platform Ini file not complete",
                                "line Drive not found in robot ini file!"},
                    FailureCase{"NoWidth", true, "PlatformWidth=", "Width=", 6, "105 Platform Ini file not complete",
                                "attribute PlatformWidth not found in line Drive of robot ini file!"},
                    FailureCase{"NoLength", true, "PlatformLength=", "Length=", 6, "105 Platform Ini file not complete",
                                "attribute PlatformLength not found in line Drive of robot ini file!"},
                    FailureCase{"NoRadius", false, "WheelRadius=", "Radius=", 6, "105 Platform Ini file not complete",
                                "attribute WheelRadius not found in line Drive of robot ini file!"},
                    FailureCase{"NoGearScale", false, "GearScale=", "Gear=", 6, "105 Platform Ini file not complete",
                                "attribute GearScale not found in line Drive of robot ini file!"},
                    FailureCase{"GearScaleNotANumber", true, "GearScale=\"32\"", "GearScale=\"fast\"", 6,
                                "105 Platform Ini file not complete",
                                "attribute GearScale not found in line Drive of robot ini file!"},
                    FailureCase{"NoCanIds", false, "<CANids", "<Ids", 6, "105 Platform Ini file not complete",
                                "attribute ID1 not found in line CANids of robot ini file!"},
                    FailureCase{"NoId2", false, "ID2=", "X2=", 6, "105 Platform Ini file not complete",
                                "attribute ID2 not found in line CANids of robot ini file!"},
                    FailureCase{"Id2NotANumber", false, "ID2=\"34\"", "ID2=\"left\"", 6,
                                "105 Platform Ini file not complete",
                                "attribute ID2 not found in line CANids of robot ini file!"},
                    FailureCase{"NoId3", true, "ID3=", "X3=", 6, "105 Platform Ini file not complete",
                                "attribute ID3 not found in line CANids of robot ini file!"},
                    FailureCase{"NoId4", true, "ID4=", "X4=", 6, "105 Platform Ini file not complete",
                                "attribute ID4 not found in line CANids of robot ini file!"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The readers of the platform file's other sections open it in one place,
// and the failure line says what was wrong with it.
TEST_F(PlatformFile, OpenSaysWhyAFileFails)
{
    struct Case {
        const char* name;
        const char* text; // null: no file; "": a folder in its place
        int status;
        const char* reason;
        // A std::string, unlike the other texts, because the expected line contains the path of
        // this test's temporary root.
        std::string line;
    };
    const std::string path = (m_Root.Path() / "Data/MobilePlatforms/P/P.xml").string();
    const Case cases[] = {
        {"missing", nullptr, 2, "101 Platform Ini file not found",
         "Reader: could not find platform ini file: " + path + " (no such file)"},
        {"folder", "", 2, "101 Platform Ini file not found",
         "Reader: could not find platform ini file: " + path + " (not a regular file)"},
        {"unclosed", "<MobilePlatform>\n  <Drive>\n</MobilePlatform>", 3, "102 Platform Ini file not valid",
         "Reader: could not read platform ini file XML code correctly: " + path +
             " (line 2: XML_ERROR_MISMATCHED_ELEMENT, XMLElement name=Drive)"},
        {"empty", " ", 3, "102 Platform Ini file not valid",
         "Reader: could not read platform ini file XML code correctly: " + path + " (XML_ERROR_EMPTY_DOCUMENT)"},
        {"other root", "<Robot><Drive/></Robot>", 4, "103 Platform Ini file not complete",
         "Reader: line MobilePlatform not found in robot ini file! (root element Robot)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the failure of the previous case, so that the reason checked below was set by
        // this one.
        ResetState();
        // Also removes the folder that stood in place of P.xml in the "folder" case; the next case
        // could not write its file while it was there.
        std::filesystem::remove_all(m_Root.Path() / "Data/MobilePlatforms/P");
        // The null test has to come first, as the text is dereferenced right after it. With null
        // nothing is created and the file stays missing.
        if (c.text != nullptr && *c.text == '\0')
            std::filesystem::create_directories(path);
        else if (c.text != nullptr)
            m_Root.Write("P", c.text);
        ZorvanTest::DrainRelay();
        Zorvan::Configuration::ConfigFile file("Reader");
        // The pointer starts out set on purpose: the null check after the call then proves that a
        // failed open clears it and does not just leave it alone.
        const tinyxml2::XMLElement* root = file.Document().NewElement("Stale");
        EXPECT_EQ(Zorvan::MobilePlatform::OpenPlatformFile("P", file, root), c.status);
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(Reason(), c.reason);
        // "Reader", the name given to ConfigFile, opens the line, which shows whose reading
        // failed.
        EXPECT_EQ(TextsOf(ZorvanTest::DrainRelay(), LogLevel::FATAL), std::vector<std::string>{c.line});
    }
    // The counterpart to the failures: a good file gives status 0 and the root element. The
    // element belongs to a tinyxml2 document, so file has to outlive the use of root.
    ResetState();
    m_Root.Write("P", "<MobilePlatform><Drive/></MobilePlatform>");
    Zorvan::Configuration::ConfigFile file("Reader");
    const tinyxml2::XMLElement* root = nullptr;
    ASSERT_EQ(Zorvan::MobilePlatform::OpenPlatformFile("P", file, root), 0);
    ASSERT_NE(root, nullptr);
    EXPECT_NE(root->FirstChildElement("Drive"), nullptr);
    EXPECT_FALSE(SeriousFail());
}

// Calls Init directly, because Read would create the file that has to be absent. A folder at the
// file's path counts as not found too, with the same status 2 and reason as a missing file.
TEST_F(PlatformFile, MissingFileOrDirectory)
{
    PlatformKinematicMecanum platform;
    EXPECT_EQ(platform.Init("", nullptr, "Absent", 10), 2);
    EXPECT_EQ(Reason(), "101 Platform Ini file not found");
    ResetState();
    // Makes a folder named Dir.xml, so the path exists but is not a file.
    std::filesystem::create_directories(m_Root.Path() / "Data/MobilePlatforms/Dir/Dir.xml");
    // Discards the line logged for "Absent"; the comparison below expects the one for "Dir" alone.
    ZorvanTest::DrainRelay();
    EXPECT_EQ(platform.Init("", nullptr, "Dir", 10), 2);
    EXPECT_EQ(Reason(), "101 Platform Ini file not found");
    EXPECT_EQ(TextsOf(ZorvanTest::DrainRelay(), LogLevel::FATAL),
              std::vector<std::string>{"PlatformKinematic: could not find robot ini file: " +
                                       (m_Root.Path() / "Data/MobilePlatforms/Dir/Dir.xml").string()});
}

// Init stores values as it reads them and does not roll back. After a failure the platform holds a
// mix of values from the file and defaults, and the getters have to cope with that.
TEST_F(PlatformFile, AFailureKeepsWhatWasReadBefore)
{
    PlatformKinematicDifferential platform;
    const std::string text =
        Replaced(Replaced(m_Differential, "GearScale=\"20\"", ""), "PlatformWidth=\"271.14\"", "PlatformWidth=\"400\"");
    // Width 400 and radius 60 differ from the fixture and from the defaults 300 and 50, so finding
    // them afterwards proves that they came from this file.
    ASSERT_EQ(Read(platform, Replaced(text, "WheelRadius=\"76.2\"", "WheelRadius=\"60\"")), 6);
    EXPECT_EQ(platform.GetPlatformWidth(), 400.0f);
    EXPECT_EQ(platform.GetWheelRadius(), 60.0f);
    EXPECT_EQ(platform.m_GearScale, 0.0f);
    // Init stopped before CollisionStop: the hub still gets the defaults.
    const std::array<float, 2> thresholds = platform.GetCollisionThreshold();
    // Half the length in metres plus the default outer threshold: 0.363 / 2 + 0.6 = 0.7815. The
    // inner one is 0.1815 + 0.3 = 0.4815.
    EXPECT_NEAR(thresholds[0], 0.7815, 1e-6);
    EXPECT_NEAR(thresholds[1], 0.4815, 1e-6);

    PlatformKinematicMecanum mecanum; // length 500 read, then no CAN ids
    ASSERT_EQ(Read(mecanum,
                   Replaced(Replaced(m_Mecanum, "PlatformLength=\"363\"", "PlatformLength=\"500\""), "<CANids",
                            "<Ids")),
              6);
    // The length from the file counts although Init failed later: 0.5 / 2 + 0.6 = 0.85 outer and
    // 0.25 + 0.3 = 0.55 inner.
    EXPECT_NEAR(mecanum.GetCollisionThreshold()[0], 0.85, 1e-6);
    EXPECT_NEAR(mecanum.GetCollisionThreshold()[1], 0.55, 1e-6);
}

// An edit that Init accepts with status 0, and the values that result. It covers optional sections
// and attributes, where a gap leads to defaults and in some cases a warning.
struct ValueCase {
    const char* name;
    bool mecanum;
    const char* from;
    const char* to;
    // What the reading gives: thresholds {outer, inner}, gains in the
    // order kP_ori, kI_ori, kP_pos, kI_pos, the first CAN id, warnings.
    std::array<double, 2> thresholds;
    std::array<double, 4> gains;
    int canId1;
    // The complete list of WARN lines in order; an empty list states that the gap is accepted
    // silently.
    std::vector<std::string> warnings;
};

class PlatformFileValues : public PlatformFile, public testing::WithParamInterface<ValueCase> {};

TEST_P(PlatformFileValues, Read)
{
    const ValueCase& c = GetParam();
    const auto platform = Make(c.mecanum);
    // ASSERT, because the values below mean nothing if the file was refused.
    ASSERT_EQ(Read(*platform, Replaced(c.mecanum ? m_Mecanum : m_Differential, c.from, c.to)), 0);
    EXPECT_FALSE(SeriousFail());
    EXPECT_NEAR(platform->GetCollisionThreshold()[0], c.thresholds[0], 1e-6);
    EXPECT_NEAR(platform->GetCollisionThreshold()[1], c.thresholds[1], 1e-6);
    std::array<double, 4> gains{};
    // The getter's order differs from the attribute order in the file, which puts both kP values
    // first.
    platform->GetMissionControlParams(gains[0], gains[1], gains[2], gains[3]);
    // Exact comparison holds as long as the gains are read as double. Passed through a float, 0.01
    // would no longer equal the literal.
    EXPECT_EQ(gains, c.gains);
    EXPECT_EQ(platform->GetCanId(0), c.canId1);
    EXPECT_EQ(Lines(LogLevel::WARN), c.warnings);
}

const std::array<double, 4> kFixtureGains{1.5, 0.01, 2.5, 0.02};
// Gains of 1 for the proportional and 0 for the integral parts, expected when the file gives none
// and in the differential cases of the table.
const std::array<double, 4> kDefaultGains{1, 0, 1, 0};

// Default thresholds equal the fixture's 0.3 and 0.6, so in the first case the warning, not the
// numbers, shows that the section was missing. With InnerThreshold 0.2 alone the inner result is
// 0.1815 + 0.2 = 0.3815 and the outer keeps its default. CAN id 300 keeps its low eight bits: 300
// - 256 = 44. Missing gains fall back one by one and without a warning, while missing Velocities
// do warn.
INSTANTIATE_TEST_SUITE_P(
    Table, PlatformFileValues,
    testing::Values(
        ValueCase{"DifferentialWithoutCollisionStop",
                  false,
                  "<CollisionStop InnerThreshold=\"0.3\" OuterThreshold=\"0.6\"/>",
                  "",
                  {0.7815, 0.4815},
                  kDefaultGains,
                  33,
                  {"PlatformKinematic: line CollisionStop not found in robot ini file! Using default values."}},
        ValueCase{"InnerThresholdAlone",
                  false,
                  "InnerThreshold=\"0.3\" OuterThreshold=\"0.6\"",
                  "InnerThreshold=\"0.2\"",
                  {0.7815, 0.3815},
                  kDefaultGains,
                  33,
                  {"PlatformKinematic: Attribute \"OuterThreshold\" not found in robot ini file! Using default "
                   "value."}},
        ValueCase{"ThresholdNotANumber",
                  true,
                  "InnerThreshold=\"0.3\"",
                  "InnerThreshold=\"near\"",
                  {0.7815, 0.4815},
                  kFixtureGains,
                  33,
                  {"PlatformKinematic: Attribute \"InnerThreshold\" not found in robot ini file! Using default "
                   "value."}},
        ValueCase{"MecanumLongerWithOuterThreshold",
                  true,
                  "PlatformLength=\"363\"",
                  "PlatformLength=\"500\"",
                  {0.85, 0.55},
                  kFixtureGains,
                  33,
                  {}},
        ValueCase{"CanIdLowEightBits", true, "ID1=\"33\"", "ID1=\"300\"", {0.7815, 0.4815}, kFixtureGains, 44, {}},
        ValueCase{"NoMissionControl",
                  true,
                  "<MissionControl kP_ori=\"1.5\" kP_pos=\"2.5\" kI_ori=\"0.01\" kI_pos=\"0.02\"/>",
                  "",
                  {0.7815, 0.4815},
                  kDefaultGains,
                  33,
                  {}},
        ValueCase{"OnlyKIPos",
                  true,
                  "<MissionControl kP_ori=\"1.5\" kP_pos=\"2.5\" kI_ori=\"0.01\" kI_pos=\"0.02\"/>",
                  "<MissionControl kI_pos=\"0.05\"/>",
                  {0.7815, 0.4815},
                  {1, 0, 1, 0.05},
                  33,
                  {}},
        ValueCase{"NoVelocities",
                  true,
                  "<Velocities MaxForward=\"0.5\" MaxLateral=\"0.1\" MaxRotation=\"30\"/>",
                  "",
                  {0.7815, 0.4815},
                  kFixtureGains,
                  33,
                  {"PlatformKinematic: line Velocities not found in robot ini file! Using default values."}}),
    [](const testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

// Uses a threshold other than the default 0.6, so that the file's value can be told from it: 0.5 /
// 2 + 1.0 = 1.25, where the default would give 0.85.
TEST_F(PlatformFile, OuterThresholdOfALongerMecanum)
{
    PlatformKinematicMecanum platform;
    const std::string text = Replaced(Replaced(m_Mecanum, "PlatformLength=\"363\"", "PlatformLength=\"500\""),
                                      "OuterThreshold=\"0.6\"", "OuterThreshold=\"1.0\"");
    ASSERT_EQ(Read(platform, text), 0);
    EXPECT_NEAR(platform.GetCollisionThreshold()[0], 1.25, 1e-6);
}

// Text in width, length or radius is tolerated with status 0, unlike a missing attribute or a
// number such as 0 or nan, which end in status 6.
TEST_F(PlatformFile, ValuesThatAreNotNumbers)
{
    // Width, length and radius keep 300, 300 and 50; limits their defaults.
    PlatformKinematicMecanum platform;
    std::string text = Replaced(m_Mecanum, "PlatformWidth=\"271.14\"", "PlatformWidth=\"wide\"");
    text = Replaced(text, "PlatformLength=\"363\"", "PlatformLength=\"long\"");
    text = Replaced(text, "WheelRadius=\"76.2\"", "WheelRadius=\"round\"");
    // "inf" and "nan" can be parsed as floating-point numbers, so a check for a successful parse
    // would let them through; "slow" cannot be parsed. Each of the three has to end at the default
    // limit.
    text = Replaced(text, "MaxForward=\"0.5\" MaxLateral=\"0.1\" MaxRotation=\"30\"",
                    "MaxForward=\"inf\" MaxLateral=\"slow\" MaxRotation=\"nan\"");
    ASSERT_EQ(Read(platform, text), 0);
    // The default 300 and not the fixture's 271.14 shows that the text was ignored. The velocity
    // defaults below happen to equal the fixture's values.
    EXPECT_EQ(platform.GetPlatformWidth(), 300.0f);
    EXPECT_EQ(platform.GetPlatformLength(), 300.0f);
    EXPECT_EQ(platform.GetWheelRadius(), 50.0f);
    EXPECT_EQ(platform.GetMaxForward(), 0.5f);
    EXPECT_EQ(platform.GetMaxLateral(), 0.1f);
    EXPECT_EQ(platform.GetMaxRotation(), 30.0f);
}

// Parameters are a Drive attribute and a bad value for it, combined freely by the table below.
class PlatformFileBadGeometry : public PlatformFile,
                                public testing::WithParamInterface<std::tuple<const char*, const char*>> {};

TEST_P(PlatformFileBadGeometry, RefusedWithoutDividingByIt)
{
    const auto& [attribute, value] = GetParam();
    const std::string fixture = m_Mecanum;
    const std::size_t at = fixture.find(std::string(attribute) + "=\"");
    // Needed before the arithmetic below: npos plus an offset would wrap around to a small, wrong
    // position.
    ASSERT_NE(at, std::string::npos);
    // The 2 skips the equals sign and the opening quote, so begin is the first character of the
    // value. The replacement runs up to the closing quote, whatever the old value's length.
    const std::size_t begin = at + std::string(attribute).size() + 2;
    std::string text = fixture;
    text.replace(begin, fixture.find('"', begin) - begin, value);
    PlatformKinematicMecanum platform;
    EXPECT_EQ(Read(platform, text), 6);
    EXPECT_EQ(Reason(), "105 Platform Ini file not complete");
    EXPECT_EQ(Lines(LogLevel::FATAL),
              std::vector<std::string>{"PlatformKinematic: attribute " + std::string(attribute) +
                                       " in line Drive of robot ini file is not a finite "
                                       "number above 0!"});
    // The refused value was not stored: a cycle still gives finite targets.
    platform.JogPlatform(100, 100, 100, 100);
    // Runs one jog cycle with the collision flag set to ignore. The jog has to be given first,
    // since a cycle without one would compute targets for standstill.
    platform.UpdatePlatform(false, true);
    std::array<float, 4> wheels{};
    platform.GetJoints(wheels);
    // A stored 0, nan or infinity in the geometry could surface here as a target that is not
    // finite.
    for (float w : wheels)
        EXPECT_TRUE(std::isfinite(w));
}

// Four attributes times five values give 20 cases. "1e40" is an ordinary number as a double but
// lies above the float maximum of about 3.4e38, so it covers overflow.
INSTANTIATE_TEST_SUITE_P(Table, PlatformFileBadGeometry,
                         testing::Combine(testing::Values("PlatformWidth", "PlatformLength", "WheelRadius",
                                                          "GearScale"),
                                          testing::Values("0", "-5", "nan", "inf", "1e40")),
                         [](const auto& info) {
                             std::string value = std::get<1>(info.param);
                             // Test names may not contain '-' or '.', so "-5" becomes "_5" and the
                             // case is called PlatformWidth__5.
                             for (char& ch : value)
                                 if (ch == '-' || ch == '.')
                                     ch = '_';
                             return std::string(std::get<0>(info.param)) + "_" + value;
                         });

} // namespace
