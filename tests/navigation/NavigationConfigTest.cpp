// The SLAM section of the platform file: reading, numbered failures, the
// values handed to the components and the rewrite.
#include "navigation/NavigationMaster.h"
#include "platform/PlatformKinematicDifferential.h"

#include "support/LogCapture.h"
#include "support/PlatformFiles.h"
#include "support/SeriousFailTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <tinyxml2.h>
#include <unistd.h>

namespace ZorvanTest {
namespace {

using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::NavigationMaster;
using Zorvan::Navigation::SLAMParameters;

// The template the tests alter by replacing text, so its exact wording matters to them. Angles are
// in degrees and the two weights do not add up to 1, which shows the conversion on reading. The
// maxAngleDiff of 99 in FeatureExtraction is a decoy: the value taken is the 12 from Mapfitting.
const char* const kFullSection = R"(<SLAM active="1" NrOfSLAMParticles="40" NrOfSearchParticles="60" UpdatePeriod="0">
<FeatureExtraction minPointsPerFeature="12" lineMaxNeighbourDist="1.2" ResidualFactor="0.04" lambda="0.05" AngularResolution="0.36" maxAngleDiff="99"/>
<Mapfitting maxAverageLineDist="0.08" maxAngleDiff="12" localMapSize="8" weightRho="3" weightTheta="1" minimumFeatureLength="0.06"/>
<MapPruning maxAverageLineDist="0.2" maxAngleDiff="25"/>
<MotionModel StandardDeviation="0.2" xBias="0.002" yBias="0.003" thetaBias="0.004"/>
</SLAM>)";

// A line that starts with prefix.
bool HasLine(const std::vector<std::string>& lines, const std::string& prefix)
{
    // Searching backwards from position 0 can only match at the very start. Prefixes are enough
    // here, because some messages go on with a path that differs from run to run.
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Wraps a section into a whole platform file. The Interface element stands beside it so that a
// test can tell whether a rewrite keeps the other sections.
std::string Platform(const std::string& section)
{
    return "<?xml version=\"1.0\"?>\n<MobilePlatform>\n<Interface/>\n" + section + "\n</MobilePlatform>\n";
}

// Each test gets its own folder of platform files and a new hub. Init writes the file and loads
// it, Parameters reads back what the hub uses, and Lines gives what was logged. A test that needs
// several hubs replaces m_Hub and keeps the folder.
class NavigationConfigTest : public SeriousFailTest {
protected:
    void TearDown() override
    {
        // The hub goes first, while the state of the base fixture is still in place.
        m_Hub.reset();
        SeriousFailTest::TearDown();
    }
    // Writes the text as platform "P", replacing the one before, and returns the hub's own result
    // code. The path is kept so that the rewrite tests can find the file.
    int Init(const std::string& text, bool force = false)
    {
        m_Path = m_Root.Write("P", text);
        return m_Hub->Init("P", m_Kinematic, force);
    }
    // With nothing built, slamParticles comes back as 0, which the tests use to tell an unbuilt
    // hub from a built one.
    SLAMParameters Parameters()
    {
        SLAMParameters p;
        m_Hub->GetSLAMParameters(p);
        return p;
    }
    // Draining takes the lines of all levels out of the relay, so a second call sees only what was
    // logged since. To check two levels of one step, drain once and filter twice.
    static std::vector<std::string> Lines(LogLevel level) { return TextsOf(DrainRelay(), level); }

    PlatformRoot m_Root;
    std::filesystem::path m_Path;
    std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic> m_Kinematic =
        std::make_shared<Zorvan::MobilePlatform::PlatformKinematicDifferential>();
    std::unique_ptr<NavigationMaster> m_Hub = std::make_unique<NavigationMaster>();
};

TEST_F(NavigationConfigTest, SectionCases)
{
    struct Case {
        const char* name;
        std::string section;
        bool force;
        bool active;
        bool poseKnown;
        int particles; // FastSLAM count after Init (0: nothing built)
    };
    // An absent section is no error and builds nothing unless forced, and then the default of 100
    // particles is used. An inactive section is still built, only not switched on. An empty
    // MapFilename leaves the pose in the map unknown, while no such attribute at all counts as
    // known.
    const Case cases[] = {
        {"no section", "", false, false, true, 0},
        {"no section, forced", "", true, false, true, 100},
        {"full", kFullSection, false, true, true, 40},
        {"inactive", Replaced(kFullSection, "active=\"1\"", "active=\"0\""), false, false, true, 40},
        {"empty map name", Replaced(kFullSection, "UpdatePeriod=\"0\"", "MapFilename=\"\""), false, true, false, 40},
        {"not a number keeps the default",
         Replaced(kFullSection, "NrOfSLAMParticles=\"40\"", "NrOfSLAMParticles=\"x\""), false, true, true, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new hub for each case, so that no filter or flag is left over from the one before.
        m_Hub = std::make_unique<NavigationMaster>();
        EXPECT_EQ(Init(Platform(c.section), c.force), 0);
        EXPECT_EQ(m_Hub->m_SLAMActive.load(), c.active);
        // Switched on by hand, so that the answer below depends on what the file said about the
        // map and not on whether SLAM runs.
        m_Hub->m_SLAMActive.store(true);
        EXPECT_EQ(m_Hub->IsPoseInMapKnown(), c.poseKnown);
        EXPECT_EQ(Parameters().slamParticles, c.particles);
        EXPECT_FALSE(SeriousFail());
    }
}

TEST_F(NavigationConfigTest, ValuesAreConvertedAndNormalised)
{
    ASSERT_EQ(Init(Platform(kFullSection)), 0);
    const SLAMParameters p = Parameters();
    EXPECT_EQ(p.searchParticles, 60);
    EXPECT_EQ(p.minPointsPerFeature, 12);
    EXPECT_FLOAT_EQ(p.lineMaxNeighbourDist, 1.2f);
    EXPECT_FLOAT_EQ(p.residualFactor, 0.04f);
    EXPECT_FLOAT_EQ(p.lambda, 0.05f);
    // 0.36° * π / 180 = 0.0062831854 rad.
    EXPECT_FLOAT_EQ(p.angularResolution, 0.0062831854f);
    // These are the 12° of Mapfitting; the 99 in FeatureExtraction would give about 1.73.
    EXPECT_FLOAT_EQ(p.maxAngleDiff, 0.20943952f);
    EXPECT_FLOAT_EQ(p.maxAverageLineDist, 0.08f);
    // The weights are divided by their sum: 3 / (3 + 1) = 0.75 and 1 / (3 + 1) = 0.25.
    EXPECT_FLOAT_EQ(p.weightRho, 0.75f);
    EXPECT_FLOAT_EQ(p.weightTheta, 0.25f);
    EXPECT_FLOAT_EQ(p.minimumFeatureLength, 0.06f);
    EXPECT_FLOAT_EQ(p.pruneAverageLineDist, 0.2f);
    EXPECT_FLOAT_EQ(p.pruneAngleDiff, 25.0f * 0.017453292f);
    EXPECT_FLOAT_EQ(p.standardDeviation, 0.2f);
}

TEST_F(NavigationConfigTest, MissingPruningWarnsAndDoublesTheFittingValues)
{
    // Without the pruning line the limits come from Mapfitting, doubled: 2 * 0.08 = 0.16 m and 2 *
    // 12° = 24°. Values from the file are doubled here, not the built-in defaults.
    const std::string section =
        Replaced(kFullSection, R"(<MapPruning maxAverageLineDist="0.2" maxAngleDiff="25"/>)", "");
    DrainRelay();
    ASSERT_EQ(Init(Platform(section)), 0);
    EXPECT_TRUE(
        HasLine(Lines(LogLevel::WARN),
                "NavigationMaster: line 'MapPruning' not found in Platform ini file! Using default parameters!"));
    EXPECT_FLOAT_EQ(Parameters().pruneAverageLineDist, 0.16f);
    EXPECT_FLOAT_EQ(Parameters().pruneAngleDiff, 24.0f * 0.017453292f);
}

TEST_F(NavigationConfigTest, BrokenFilesFailWithTheirReasons)
{
    struct Case {
        const char* name;
        std::string text; // empty: no file
        int result;
        std::string line;
        const char* reason;
    };
    // The result code tells the kind of failure: 2 for no file, 3 for XML that does not parse, 4
    // for a missing element. Renaming an opening tag to Other leaves the XML valid, as both
    // elements close themselves, so these cases get past the parser and fail on the missing name.
    const Case cases[] = {
        {"missing", "", 2, "NavigationMaster: could not find platform ini file: ", "101 Platform Ini file not found"},
        {"broken XML", "<MobilePlatform><SLAM>", 3,
         "NavigationMaster: could not read platform ini file XML code correctly: ", "102 Platform Ini file not valid"},
        {"no root", "<Robot/>", 4, "NavigationMaster: line MobilePlatform not found in robot ini file!",
         "103 Platform Ini file not complete"},
        {"no extraction", Platform(Replaced(kFullSection, "<FeatureExtraction", "<Other")), 4,
         "NavigationMaster: line 'FeatureExtraction' not found in Platform ini file!",
         "103 Platform Ini file not complete"},
        {"no fitting", Platform(Replaced(kFullSection, "<Mapfitting", "<Other")), 4,
         "NavigationMaster: line 'Mapfitting' not found in Platform ini file!", "103 Platform Ini file not complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the serious failure of the previous case; otherwise its reason could be taken for
        // this one's.
        ResetState();
        DrainRelay();
        m_Hub = std::make_unique<NavigationMaster>();
        // "Nowhere" is never written, so the empty text stands for a file that does not exist.
        const int result = c.text.empty() ? m_Hub->Init("Nowhere", m_Kinematic, false) : Init(c.text);
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(HasLine(Lines(LogLevel::FATAL), c.line));
        EXPECT_TRUE(SeriousFail());
        EXPECT_EQ(Reason(), c.reason);
        // A failed Init must leave neither filters nor the active flag behind.
        EXPECT_EQ(Parameters().slamParticles, 0) << "nothing built";
        EXPECT_FALSE(m_Hub->m_SLAMActive.load());
    }
}

TEST_F(NavigationConfigTest, ActivateBuildsFromDefaultsOnlyWhenInitSucceeds)
{
    m_Root.Write("Empty", Platform(""));
    // The file has no section, which Init alone would accept without building anything.
    // ActivateSLAM builds from the defaults and switches SLAM on.
    m_Hub->ActivateSLAM("Empty", m_Kinematic);
    EXPECT_TRUE(m_Hub->m_SLAMActive.load());
    EXPECT_EQ(Parameters().slamParticles, 100);
    EXPECT_FLOAT_EQ(Parameters().pruneAngleDiff, 0.17453292f) << "the fitting default, not twice it";

    // When the file is missing, Init fails inside ActivateSLAM and SLAM must stay off.
    NavigationMaster other;
    other.ActivateSLAM("Nowhere", m_Kinematic);
    EXPECT_FALSE(other.m_SLAMActive.load());
}

TEST_F(NavigationConfigTest, WriteBackRoundTripsEveryValue)
{
    ASSERT_EQ(Init(Platform(kFullSection)), 0);
    const SLAMParameters before = Parameters();
    // The hub writes over the very file it was read from, so the checks below see the old content
    // merged with the new values.
    ASSERT_EQ(m_Hub->UpdateConfiguration(m_Path.string()), 0);
    const std::string written = ReadWholeFile(m_Path);
    // The weight is written as used, 0.75, not as the 3 the file held.
    EXPECT_NE(written.find(R"(weightRho="0.75")"), std::string::npos) << written;
    // The closing quote is left out on purpose, because the way from degrees to radians and back
    // may add digits after 0.36.
    EXPECT_NE(written.find(R"(AngularResolution="0.36)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"(<Interface/>)"), std::string::npos) << "other sections stay";
    // A separate parser confirms that the file is well formed; xmllint has to be installed, or the
    // command fails.
    EXPECT_EQ(std::system(("xmllint --noout " + m_Path.string()).c_str()), 0);

    // A second hub reads the file, so the values compared come from the disk and not from the
    // memory of the first.
    NavigationMaster reread;
    ASSERT_EQ(reread.Init("P", m_Kinematic, false), 0);
    SLAMParameters after;
    reread.GetSLAMParameters(after);
    EXPECT_EQ(after.slamParticles, before.slamParticles);
    EXPECT_EQ(after.searchParticles, before.searchParticles);
    EXPECT_EQ(after.minPointsPerFeature, before.minPointsPerFeature);
    const float pairs[][2] = {{after.standardDeviation, before.standardDeviation},
                              {after.lineMaxNeighbourDist, before.lineMaxNeighbourDist},
                              {after.residualFactor, before.residualFactor},
                              {after.lambda, before.lambda},
                              {after.angularResolution, before.angularResolution},
                              {after.maxAngleDiff, before.maxAngleDiff},
                              {after.maxAverageLineDist, before.maxAverageLineDist},
                              {after.localMapSize, before.localMapSize},
                              {after.weightTheta, before.weightTheta},
                              {after.weightRho, before.weightRho},
                              {after.pruneAngleDiff, before.pruneAngleDiff},
                              {after.pruneAverageLineDist, before.pruneAverageLineDist},
                              {after.minimumFeatureLength, before.minimumFeatureLength}};
    // The tolerance is one millionth of the value plus 1e-7, which allows for the rounding of
    // floats written as text and of angles converted twice. The small constant keeps the check
    // usable for values near zero.
    for (const auto& pair : pairs)
        EXPECT_NEAR(pair[0], pair[1], 1e-6f * std::abs(pair[1]) + 1e-7f);
    EXPECT_TRUE(reread.m_SLAMActive.load());
}

// The XML library accepts files it cannot print back as they read: text
// after the root that a stray end tag closes (the rest of the file is then
// ignored), names with bytes beyond ASCII. Whatever such a file held, the
// rewrite reads back with the values written.
TEST_F(NavigationConfigTest, WhateverTheAcceptedFileHeldTheRewriteReadsBack)
{
    // The two empty elements have to be there, since Init fails with 4 without them; their
    // attributes all fall back to defaults.
    const std::string section = R"(<SLAM active="1" NrOfSLAMParticles="40"><FeatureExtraction/><Mapfitting/></SLAM>)";
    // The first two cases have text after the root, the other two have attribute names with bytes
    // beyond ASCII. \xC3\xA9 is a valid UTF-8 letter, while \xFF\x80 is no valid UTF-8 at all.
    const std::string cases[] = {
        "<MobilePlatform>" + section + "</MobilePlatform>x\" y=\"1\"/>\n</SLAM>\n</MobilePlatform>",
        "<MobilePlatform>" + section + "</MobilePlatform>\n\xC3\xA9</SLAM>",
        "<MobilePlatform>" + Replaced(section, "active", "act\xC3\xA9ive=\"2\" active") + "</MobilePlatform>",
        "<MobilePlatform>" + Replaced(section, "<Mapfitting/>", "<Mapfitting \xFF\x80=\"1\"/>") + "</MobilePlatform>",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        m_Hub = std::make_unique<NavigationMaster>();
        ASSERT_EQ(Init(text), 0);
        ASSERT_TRUE(m_Hub->m_SLAMActive.load());
        SLAMParameters p = Parameters();
        // Changed from the file's 40 to 30, so that reading 30 back proves the rewrite took place.
        p.slamParticles = 30;
        ASSERT_TRUE(m_Hub->SetSLAMParameters(p));
        ASSERT_EQ(m_Hub->UpdateConfiguration(m_Path.string()), 0);
        NavigationMaster reread;
        ASSERT_EQ(reread.Init("P", m_Kinematic, false), 0) << ReadWholeFile(m_Path);
        SLAMParameters after;
        reread.GetSLAMParameters(after);
        EXPECT_EQ(after.slamParticles, 30);
        EXPECT_TRUE(reread.m_SLAMActive.load());
        EXPECT_FALSE(SeriousFail());
    }
}

// While SLAM is inactive the save touches only the flag: the weights stay at 3 and 1 as in the
// file and are not replaced by 0.75 and 0.25.
TEST_F(NavigationConfigTest, SavingInactiveChangesOnlyActive)
{
    const std::string text = Platform(kFullSection);
    ASSERT_EQ(Init(text), 0);
    m_Hub->DeactivateSLAM();
    ASSERT_EQ(m_Hub->UpdateConfiguration(m_Path.string()), 0);
    // The expected document is the original text with active set to 0. Both are parsed and printed
    // by the same library, so differences in layout do not count but each element and attribute
    // does.
    tinyxml2::XMLDocument original, written;
    original.Parse(text.c_str());
    ASSERT_EQ(written.LoadFile(m_Path.c_str()), tinyxml2::XML_SUCCESS);
    original.FirstChildElement("MobilePlatform")->FirstChildElement("SLAM")->SetAttribute("active", 0);
    tinyxml2::XMLPrinter a, b;
    original.Print(&a);
    written.Print(&b);
    EXPECT_STREQ(a.CStr(), b.CStr());
}

TEST_F(NavigationConfigTest, WriteFailuresAndBadFiles)
{
    ASSERT_EQ(Init(Platform(kFullSection)), 0);
    DrainRelay();
    const std::string none = (m_Root.Path() / "none.xml").string();
    // A missing file gives 1 and is not created from scratch.
    EXPECT_EQ(m_Hub->UpdateConfiguration(none), 1);
    EXPECT_EQ(Lines(LogLevel::ERROR),
              std::vector<std::string>{"NavigationMaster: could not read platform ini file " + none +
                                       " (no such file)"});
    const auto bare = m_Root.Write("Bare", "<Robot/>");
    // Cleared, so that the reason checked below can only come from this call.
    ResetState();
    EXPECT_EQ(m_Hub->UpdateConfiguration(bare.string()), 2);
    EXPECT_EQ(Reason(), "config file corrupt");
    // A file without the MobilePlatform root is refused and left as it was.
    EXPECT_EQ(ReadWholeFile(bare), "<Robot/>");
    // A folder that cannot take the temporary file: the reason reaches the caller.
    std::filesystem::permissions(m_Path.parent_path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Root may write to the folder in spite of its permissions, so the failure cannot be provoked
    // there and the check is left out.
    if (::geteuid() != 0) {
        try {
            m_Hub->UpdateConfiguration(m_Path.string());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Could not move temporary project file"), std::string::npos);
        }
        // The failed save must leave the old file whole, which is why the new content goes to a
        // temporary file first.
        EXPECT_EQ(ReadWholeFile(m_Path), Platform(kFullSection));
    }
    // Gives the folder its permissions back, or its files could not be deleted at the end of the
    // test.
    std::filesystem::permissions(m_Path.parent_path(), std::filesystem::perms::owner_all);
}

TEST_F(NavigationConfigTest, RefusesParametersThatAreNotNumbersOrCountsOutsideTheirRange)
{
    ASSERT_EQ(Init(Platform(kFullSection)), 0);
    const SLAMParameters good = Parameters();
    SLAMParameters nan = good;
    nan.weightRho = std::numeric_limits<float>::quiet_NaN();
    SLAMParameters zero = good;
    // Zero is just below the lowest count allowed, which is 1.
    zero.searchParticles = 0;
    // Above the limit (10000 without MaxParticles): refused before any
    // allocation.
    SLAMParameters many = good;
    many.slamParticles = 400000;
    SLAMParameters huge = good;
    huge.searchParticles = 1000000000;
    SLAMParameters above = good;
    // The first count above the default limit, so an off-by-one in the comparison would show.
    above.slamParticles = 10001;
    // A refusal logs exactly one error and changes nothing. The weight and the search count are
    // read back because they are among the fields the bad sets alter.
    for (const SLAMParameters& bad : {nan, zero, many, huge, above}) {
        DrainRelay();
        EXPECT_FALSE(m_Hub->SetSLAMParameters(bad));
        EXPECT_EQ(Lines(LogLevel::ERROR).size(), 1u);
        EXPECT_FLOAT_EQ(Parameters().weightRho, good.weightRho);
        EXPECT_EQ(Parameters().searchParticles, good.searchParticles);
    }
    // Before any Init (a client may ask that early) the filters cannot
    // restart: refused, nothing thrown.
    NavigationMaster fresh;
    EXPECT_FALSE(fresh.SetSLAMParameters(good));

    // A valid set after all the refusals shows that the hub still takes changes.
    SLAMParameters changed = good;
    changed.slamParticles = 7;
    changed.standardDeviation = 0.5f;
    EXPECT_TRUE(m_Hub->SetSLAMParameters(changed));
    EXPECT_EQ(Parameters().slamParticles, 7);
    EXPECT_FLOAT_EQ(Parameters().standardDeviation, 0.5f);
}

// The limit of the particle counts is the section's MaxParticles: counts
// up to it are taken, above it refused, from a client and from the file
// (which then keeps the default).
TEST_F(NavigationConfigTest, MaxParticlesLimitsTheCounts)
{
    // UpdatePeriod gives up its place to MaxParticles; the counts of 40 and 60 in the section both
    // fit the limit of 60.
    const std::string limited = Replaced(kFullSection, "UpdatePeriod=\"0\"", "MaxParticles=\"60\"");
    ASSERT_EQ(Init(Platform(limited)), 0);
    SLAMParameters p = Parameters();
    // Both counts sit exactly on the limit, which is still allowed.
    p.slamParticles = 60;
    p.searchParticles = 60;
    EXPECT_TRUE(m_Hub->SetSLAMParameters(p));
    EXPECT_EQ(Parameters().slamParticles, 60);
    p.slamParticles = 61;
    DrainRelay();
    EXPECT_FALSE(m_Hub->SetSLAMParameters(p));
    EXPECT_EQ(Lines(LogLevel::ERROR),
              std::vector<std::string>{"NavigationMaster: SLAM parameters refused: the particle counts must lie "
                                       "between 1 and 60 (SLAM 61, search 60)"});
    // The refused 61 must not replace the 60 accepted before.
    EXPECT_EQ(Parameters().slamParticles, 60);

    struct Case {
        const char* name;
        std::string section;
        const char* line; // ERROR
        int slam, search;
    };
    // A count refused in the file falls back to the default of 100, or to the limit where that is
    // lower: 61 against a limit of 60 gives 60, and 400000 against 10000 gives 100. A limit of 0
    // is itself refused and becomes 10000, so the counts of 40 and 60 stay.
    const Case cases[] = {
        {"SLAM count above the limit", Replaced(limited, "NrOfSLAMParticles=\"40\"", "NrOfSLAMParticles=\"61\""),
         "NavigationMaster: NrOfSLAMParticles 61 refused: the particle counts must lie between 1 and 60; using 60", 60,
         60},
        {"search count above the default limit",
         Replaced(kFullSection, "NrOfSearchParticles=\"60\"", "NrOfSearchParticles=\"400000\""),
         "NavigationMaster: NrOfSearchParticles 400000 refused: the particle counts must lie between 1 and 10000; "
         "using 100",
         40, 100},
        {"a limit below 1", Replaced(kFullSection, "UpdatePeriod=\"0\"", "MaxParticles=\"0\""),
         "NavigationMaster: MaxParticles 0 refused, using 10000", 40, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Hub = std::make_unique<NavigationMaster>();
        DrainRelay();
        ASSERT_EQ(Init(Platform(c.section)), 0);
        // The whole list is compared, so a second error for the same file would fail the case too.
        EXPECT_EQ(Lines(LogLevel::ERROR), std::vector<std::string>{c.line});
        EXPECT_EQ(Parameters().slamParticles, c.slam);
        EXPECT_EQ(Parameters().searchParticles, c.search);
        // A refused count is logged as an error but does not stop the platform from loading.
        EXPECT_FALSE(SeriousFail());
    }
}

} // namespace
} // namespace ZorvanTest
