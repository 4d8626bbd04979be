// The line-map file: names and paths, what is written and read back,
// refused names, bad files, the bound on entries, and the world maps that
// the later navigation tests load.

#include "navigation/slam/FeatureExtraction.h"
#include "navigation/slam/Map.h"

#include "support/LogCapture.h"
#include "support/PlatformFiles.h"
#include "support/navigation/ScanWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::SLAM::FeatureExtraction;
using Zorvan::Navigation::SLAM::LineSegment;
using Zorvan::Navigation::SLAM::Map;
using ZorvanTest::DrainRelay;
using ZorvanTest::TextsOf;

// Saves line maps as XML and loads them back, and checks how refused names, unusable numbers and
// failed writes are handled. The tests share a fixture that owns a directory tree and one Map;
// they either save a map and inspect the text, or write the text by hand and load it. Outcomes are
// judged by the return code, the members of the loaded map and the logged messages. Draining the
// log relay takes out what has gathered so far, so the place of each drain decides which messages
// a later check sees.
LineSegment Piece(Vector3 a, Vector3 b, int points = 20)
{
    // The divisor points - 1 puts the first sample on a and the last on b: with the default 20,
    // sample 19 gets 19/19 = 1. At least two points are needed, since one would divide zero by
    // zero.
    std::vector<Vector3> list;
    for (int i = 0; i < points; ++i)
        list.push_back(a + (b - a) * (static_cast<float>(i) / static_cast<float>(points - 1)));
    return FeatureExtraction().LeastSquareLineFit(list);
}

// Looks for part as a substring of each message, so a check can leave out the rest of a log line.
// An empty list gives false, which makes a missing message fail the check.
bool Contains(const std::vector<std::string>& texts, const std::string& part)
{
    for (const std::string& text : texts)
        if (text.find(part) != std::string::npos)
            return true;
    return false;
}

class MapFile : public testing::Test {
protected:
    // The directory has to exist before a test starts, because SaveMap does not create it (see
    // FailedSaveIsLoggedAndLeavesNoFile). The closing drain discards anything logged during the
    // setup, so that it can't satisfy or upset a test's own log check.
    void SetUp() override
    {
        std::filesystem::create_directories(Maps());
        ZorvanTest::Navigation::InitWithDefaults(map);
        DrainRelay();
    }
    std::filesystem::path Maps() const { return root.Path() / "Data" / "Maps"; }
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file. A LoadMap on the next line therefore reads the complete text.
    void Write(const std::string& name, const std::string& text) const { std::ofstream(Maps() / name) << text; }
    std::string Read(const std::string& name) const { return ZorvanTest::ReadWholeFile(Maps() / name); }
    // A document with the given children of LineSegmentMap.
    static std::string Document(const std::string& children)
    {
        return "<LineSegmentMap>\n" + children + "</LineSegmentMap>\n";
    }

    // Declared before map, so it is constructed first and destroyed last: the directory tree
    // outlives the map that works in it.
    ZorvanTest::PlatformRoot root;
    Map map;
};

TEST_F(MapFile, NamesAndExtensions)
{
    map.m_LineSegments = {Piece({0, 0, 0}, {1, 0, 0})};
    for (const char* name : {"office", "office.txt", "office.xml"}) {
        // Removing the file first makes each name prove itself; otherwise the file left by the
        // previous name would satisfy the exists check.
        std::filesystem::remove(Maps() / "office.xml");
        map.SaveMap(name, {}, true);
        EXPECT_TRUE(std::filesystem::exists(Maps() / "office.xml")) << name;
        EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::INFO),
                             "Map: Saved active map to file '" + (Maps() / "office.xml").string() + "'"));
    }
    EXPECT_FALSE(std::filesystem::exists(Maps() / "office"));
    EXPECT_FALSE(std::filesystem::exists(Maps() / "office.txt"));
    Map loaded;
    // Gives the map a landmark to lose: the failed load below must clear the landmarks and set the
    // reference line to -1, not leave the old map in place.
    loaded.m_LineSegments = map.m_LineSegments;
    // Saving and loading treat names differently. SaveMap turns "office" into office.xml, while
    // LoadMap takes the name as it stands, looks for a file called "office" and returns 2.
    EXPECT_EQ(loaded.LoadMap("office"), 2);
    EXPECT_TRUE(loaded.m_LineSegments.empty());
    EXPECT_EQ(loaded.m_ReferenceLine, -1);
    EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::ERROR),
                         "NavigationMaster: requested map file does not exist: " + (Maps() / "office").string()));
    EXPECT_EQ(loaded.LoadMap("office.xml"), 0);
    EXPECT_EQ(loaded.m_LineSegments.size(), 1u);
}

TEST_F(MapFile, RefusedNamesNeverLeaveDataMaps)
{
    // Sets up a real file outside Data/Maps as a target. With the extension added, "../Robots/x"
    // would resolve to Data/Robots/x.xml, so a name that got through would overwrite or load this
    // very file.
    std::filesystem::create_directories(root.Path() / "Data" / "Robots");
    std::ofstream(root.Path() / "Data" / "Robots" / "x.xml") << "<Robot/>";
    // An absolute path is a case of its own: joining it to a directory with std::filesystem's /
    // operator drops the directory, so the result would lie wherever the name says.
    const std::string absolute = (root.Path() / "Data" / "Robots" / "y").string();
    // Control characters too: a newline, a NUL, a tab or DEL never become a
    // file name, cut or whole.
    for (const std::string& name : {std::string("../Robots/x"), std::string(""), absolute, std::string("sub/map"),
                                    std::string("..\\x"), std::string(".."), std::string("nl\nx"),
                                    std::string("nul\0x", 5), std::string("tab\tx"), std::string("del\x7f")}) {
        SCOPED_TRACE(name);
        // The same names go through both directions, since saving and loading each have to refuse
        // them. The drain after the save keeps its error out of the check on the load.
        map.SaveMap(name, {}, true);
        EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::ERROR), "Map: Could not save LineSegmentMap to file"));
        EXPECT_EQ(map.LoadMap(name), 2);
        EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::ERROR), "requested map file does not exist"));
    }
    EXPECT_EQ(ZorvanTest::ReadWholeFile(root.Path() / "Data" / "Robots" / "x.xml"), "<Robot/>");
    EXPECT_FALSE(std::filesystem::exists(absolute + ".xml"));
    // An empty directory also rules out shortened names: "nul\0x" is built with its length of 5 so
    // that the NUL is part of it, and a file cut off at that NUL would show up here as nul.xml.
    EXPECT_TRUE(std::filesystem::is_empty(Maps()));
}

TEST_F(MapFile, FailedSaveIsLoggedAndLeavesNoFile)
{
    // Without the directory the output file can't be opened, which forces the write error. The
    // last check shows that SaveMap reports this and does not create the directory on its own.
    std::filesystem::remove_all(Maps());
    map.m_LineSegments = {Piece({0, 0, 0}, {1, 0, 0})};
    map.SaveMap("office", {}, true);
    EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::ERROR),
                         "Map: Could not save LineSegmentMap to file '" + (Maps() / "office.xml").string() + "'"));
    EXPECT_FALSE(std::filesystem::exists(Maps()));
}

TEST_F(MapFile, MarkersAndHeadings)
{
    // Headings are radians in the map and degrees in the file: 0.5 rad becomes 0.5 · 180/π =
    // 28.647890. The checks after the load show that both headings come back as exactly the same
    // floats.
    map.SaveMap("marked", {Pose(1.5f, -2.25f, 1.5707964f), Pose(0, 0, 0.5f)}, true);
    const std::string text = Read("marked.xml");
    EXPECT_NE(text.find("Heading=\"90.000000\""), std::string::npos) << text;
    EXPECT_NE(text.find("Heading=\"28.647890\""), std::string::npos) << text;
    EXPECT_NE(text.find("X=\"1.500000\" Y=\"-2.250000\""), std::string::npos) << text;
    EXPECT_EQ(text.find("<?xml"), std::string::npos); // no declaration
    Map loaded;
    ASSERT_EQ(loaded.LoadMap("marked.xml"), 0);
    ASSERT_EQ(loaded.m_MarkerPoses.size(), 2u);
    EXPECT_EQ(loaded.m_MarkerPoses[0].heading, 1.5707964f);
    EXPECT_EQ(loaded.m_MarkerPoses[1].heading, 0.5f);
    EXPECT_EQ(loaded.m_MarkerPoses[0].position.y, -2.25f);
    const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
    EXPECT_TRUE(Contains(info, "FastSLAM::Map: found 2 marker locations in map file!"));
    // The log rounds to one decimal. -2.25 is exactly representable and lies halfway between two
    // results, so the tie goes to the even digit and prints as -2.2.
    EXPECT_TRUE(Contains(info, "FastSLAM::Map: \t Marker0 : (1.5,-2.2)@90.0° "));

    // No markers: an empty MarkerLocations, read as 0 markers.
    map.SaveMap("plain", {}, true);
    EXPECT_NE(Read("plain.xml").find("<MarkerLocations/>"), std::string::npos) << Read("plain.xml");
    // loaded still holds the two markers from the first file, so the empty list below shows that a
    // load replaces markers and does not add to them.
    ASSERT_EQ(loaded.LoadMap("plain.xml"), 0);
    EXPECT_TRUE(loaded.m_MarkerPoses.empty());
    EXPECT_TRUE(
        Contains(TextsOf(DrainRelay(), LogLevel::INFO), "FastSLAM::Map: found 0 marker locations in map file!"));

    // No MarkerLocations at all: no marker lines, no markers.
    loaded.m_MarkerPoses = {Pose(1, 1, 1)};
    Write("bare.xml", Document(""));
    ASSERT_EQ(loaded.LoadMap("bare.xml"), 0);
    EXPECT_TRUE(loaded.m_MarkerPoses.empty());
    EXPECT_FALSE(Contains(TextsOf(DrainRelay(), LogLevel::INFO), "marker locations"));
    EXPECT_EQ(loaded.m_ReferenceLine, -1);
}

// Every number text is printf's in the C locale ("%f", "%.8g", "%.17g"):
// signs, zeros, rounding at the sixth decimal, the largest floats, tiny
// sums, both statistics forms and the marker attributes. The end-point sums
// of the largest floats do not fit a float: that landmark is left out.
TEST_F(MapFile, NumberTextsArePrintfs)
{
    // The C library's own formatting is the reference. 512 bytes are ample: the longest %f text
    // here, that of the largest negative float, has a sign, 39 digits, a point and six decimals,
    // 47 characters in all.
    const auto printf = [](const char* format, double value) {
        char text[512];
        std::snprintf(text, sizeof text, format, value);
        return std::string(text);
    };
    const float values[] = {0.0f,        -0.0f,      1.0f,       -2.5f,         0.1f,           1e-7f, -3.0000005f,
                            123456.789f, 0.0000005f, 1.2345675f, 3.4028235e38f, -3.4028235e38f, 1e-38f};
    for (const bool full : {true, false}) {
        for (const float v : values) {
            SCOPED_TRACE(testing::Message() << (full ? "full " : "end points ") << v);
            LineSegment landmark = Piece({0, 0, 0}, {1, 1, 0});
            // The points and the sums are set independently and don't agree with each other. That
            // tells the two forms apart: the full form must write the stored sums, the other one
            // sums it computes from the two end points.
            landmark.m_StartPoint = {v, -v * 0.5f, 0};
            landmark.m_EndPoint = {v * 0.25f, v, 0};
            landmark.m_Sx = static_cast<double>(v) * 0.31;
            landmark.m_Sxx = static_cast<double>(v) / 7.0;
            // Far below what a float can hold, yet the text must carry the double. For v = 1 the
            // value is about -1e-300; for v = 1e-38 the product is below the smallest double and
            // becomes zero.
            landmark.m_Sxy = -static_cast<double>(v) * 1e-300;
            map.m_LineSegments = {landmark};
            map.SaveMap("numbers", {Pose(v, -v, 0.25f)}, full);
            const std::string text = Read("numbers.xml");
            const auto has = [&](const std::string& attribute) {
                EXPECT_NE(text.find(attribute), std::string::npos) << attribute << "\n" << text;
            };
            const Vector3& a = landmark.m_StartPoint;
            const Vector3& b = landmark.m_EndPoint;
            // The marker is checked before the branch that may skip the rest, because it is
            // written even where the landmark is left out.
            has("X=\"" + printf("%f", v) + "\" Y=\"" + printf("%f", -v) + "\"");
            // Only the two largest magnitudes get here: 3.4028235e38 squared is about 1.2e77, far
            // beyond a float. In the full form the same points are written, since the stored sums
            // stay in range.
            if (!full &&
                !std::isfinite(static_cast<float>(static_cast<double>(a.x) * a.x + static_cast<double>(b.x) * b.x))) {
                // The trailing space matters: without it the search would also hit the root
                // element LineSegmentMap, which is there in any case.
                EXPECT_EQ(text.find("<LineSegment "), std::string::npos) << text;
                continue;
            }
            has("Startpoint=\"" + printf("%f", a.x) + " " + printf("%f", a.y) + "\"");
            has("Endpoint=\"" + printf("%f", b.x) + " " + printf("%f", b.y) + "\"");
            if (full) {
                has("sx=\"" + printf("%.17g", landmark.m_Sx) + "\"");
                has("sxx=\"" + printf("%.17g", landmark.m_Sxx) + "\"");
                has("sxy=\"" + printf("%.17g", landmark.m_Sxy) + "\"");
                has("N=\"" + printf("%.17g", landmark.m_N) + "\"");
            } else {
                // The forms differ by precision. The sums of x and of xy are computed in float and
                // need only 8 digits, while the squares are added up in double and get 17, enough
                // to identify a double.
                has("sx=\"" + printf("%.8g", a.x + b.x) + "\"");
                has("sxx=\"" + printf("%.17g", static_cast<double>(a.x) * a.x + static_cast<double>(b.x) * b.x) + "\"");
                has("sxy=\"" + printf("%.8g", b.x * b.y + a.x * a.y) + "\"");
            }
        }
    }
}

TEST_F(MapFile, RoundTripKeepsPointsAndSums)
{
    map.m_LineSegments = {Piece({0.1234567f, -3.3f, 0}, {4.7654321f, 2.2f, 0}, 37), Piece({-1, 5, 0}, {-1, 9, 0}, 12)};
    // The observation count, the matched flag and the staged features describe a running session.
    // They are set here so that the checks after the load can show that none of them travels
    // through the file.
    map.m_LineSegments[0].m_ObservationCount = 9;
    map.m_LineSegments[1].m_Matched = true;
    map.m_NewFeatures = {Piece({0, 0, 0}, {1, 1, 0})};
    map.SaveMap("round", {}, true);
    Map loaded;
    // Eight different values, so that a parameter changed by the load would be noticed; the third
    // one is looked at below.
    loaded.Init(1, 2, 3, 4, 5, 6, 7, 8);
    ASSERT_EQ(loaded.LoadMap("round.xml"), 0);
    ASSERT_EQ(loaded.m_LineSegments.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const LineSegment& a = map.m_LineSegments[i];
        const LineSegment& b = loaded.m_LineSegments[i];
        // The file keeps six decimals of a point, so a coordinate may be off by half a unit in the
        // last place, which is 5e-7.
        EXPECT_NEAR(b.m_StartPoint.x, a.m_StartPoint.x, 5e-7);
        EXPECT_NEAR(b.m_EndPoint.y, a.m_EndPoint.y, 5e-7);
        // The file holds the sums with 17 digits, but the loader reads them as float. The expected
        // value is therefore the original double rounded to float, and the comparison can be
        // exact.
        EXPECT_EQ(b.m_Sx, static_cast<float>(a.m_Sx));
        EXPECT_EQ(b.m_Sxx, static_cast<float>(a.m_Sxx));
        EXPECT_EQ(b.m_Sxy, static_cast<float>(a.m_Sxy));
        EXPECT_EQ(b.m_N, a.m_N);
        EXPECT_NEAR(b.GetTheta(), a.GetTheta(), 1e-5); // refitted
        EXPECT_NEAR(b.GetRho(), a.GetRho(), 1e-5);
        EXPECT_EQ(b.m_ObservationCount, 0);
        EXPECT_FALSE(b.m_Matched);
    }
    EXPECT_TRUE(loaded.m_NewFeatures.empty());
    EXPECT_EQ(loaded.m_FitMaxAverageLineDist, 3.0f); // parameters stay
    EXPECT_EQ(loaded.m_MatchedFeatures.size(), 2u);

    // The file is well-formed and its numbers read back as written.
    const std::string path = (Maps() / "round.xml").string();
    // A second, independent XML parser judges the file, so an error shared by the map's own writer
    // and reader would not go unnoticed. xmllint has to be installed for this.
    EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0);
    // Prints the first landmark's start point, sxx and N together with the tag of the root's first
    // child. The expected text below thus also fixes the order in the file: MarkerLocations comes
    // before the line segments.
    const std::string script = "import sys, xml.etree.ElementTree as E\n"
                               "r = E.parse(sys.argv[1]).getroot()\n"
                               "s = r.findall('LineSegment')[0]\n"
                               "x, y = map(float, s.get('Startpoint').split())\n"
                               "print('%.6f %.6f %.17g %.17g %s' % (x, y, float(s.get('sxx')), float(s.get('N')), "
                               "r[0].tag))\n";
    std::ofstream(root.Path() / "read.py") << script;
    const std::string out = (root.Path() / "out.txt").string();
    ASSERT_EQ(std::system(
                  ("/usr/bin/python3 " + (root.Path() / "read.py").string() + " " + path + " > " + out).c_str()),
              0);
    char expected[256];
    // Here sxx is compared as the full double, unlike in the loop above, because Python reads the
    // text without the rounding to float. 37 is the number of points the first piece was fitted
    // from.
    std::snprintf(expected, sizeof expected, "%.6f %.6f %.17g %.17g MarkerLocations\n",
                  static_cast<double>(map.m_LineSegments[0].m_StartPoint.x),
                  static_cast<double>(map.m_LineSegments[0].m_StartPoint.y), map.m_LineSegments[0].m_Sxx, 37.0);
    EXPECT_EQ(ZorvanTest::ReadWholeFile(out), expected);

    // End-point statistics when asked.
    map.SaveMap("ends", {}, false);
    Map ends;
    ASSERT_EQ(ends.LoadMap("ends.xml"), 0);
    // Statistics taken from the end points alone count two points, however many the landmark was
    // fitted from.
    EXPECT_EQ(ends.m_LineSegments[0].m_N, 2u);
}

TEST_F(MapFile, LimitsOnlyGrow)
{
    // A local map size of 10 gives limits of ±5. The segment spans x from -3 to 12 and y from 0 to
    // 1, so only the upper x limit has to move, from 5 to 12; the others must not shrink to fit.
    map.Init(10, 0.05f, 0.07f, 0.17f, 0.14f, 0.35f, 0.5f, 0.5f);
    Write("wide.xml", Document("<LineSegment Startpoint=\"-3 0\" Endpoint=\"12 1\"/>\n"));
    ASSERT_EQ(map.LoadMap("wide.xml"), 0);
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    map.GetMapLimits(minX, minY, maxX, maxY);
    EXPECT_EQ(minX, -5.0f);
    EXPECT_EQ(maxX, 12.0f);
    EXPECT_EQ(minY, -5.0f);
    EXPECT_EQ(maxY, 5.0f);
}

TEST_F(MapFile, BadFiles)
{
    const std::string good = "<LineSegment Startpoint=\"0 0\" Endpoint=\"2 0\" sx=\"2\" sy=\"0\" sxx=\"4\" syy=\"0\" "
                             "sxy=\"0\" N=\"2\"/>\n";
    auto segment = [](const std::string& attributes) { return "<LineSegment " + attributes + "/>\n"; };
    // These points alone would give N = 2. The statistics beside them come with N = 3, so the N of
    // the loaded landmark reveals whether the file's statistics were used or replaced by those of
    // the end points.
    const std::string points = "Startpoint=\"0 0\" Endpoint=\"4 0\" ";
    const std::string statistics = "sx=\"8\" sy=\"0\" sxx=\"24\" syy=\"0\" sxy=\"0\" ";
    std::string many;
    for (int i = 0; i < 10000; ++i)
        many += segment("Startpoint=\"" + std::to_string(i) + " 0\" Endpoint=\"" + std::to_string(i) + " 1\"");
    struct Case {
        std::string name, text;
        // LoadMap returns 0 for success, even if segments were skipped, 2 for a name it refuses or
        // can't find, 3 for text that does not parse, and 4 for a missing root element or too many
        // entries.
        int result;
        // How many landmarks are left after the load. Bad segments are paired with a good one,
        // before or after them, to show that skipping one neither stops the load nor disturbs its
        // neighbour.
        std::size_t landmarks;
        std::uint32_t n = 0; // expected N of the last landmark when landmarks > 0
    };
    const Case cases[] = {
        {"not XML", "<LineSegmentMap><LineSegment", 3, 0},
        {"empty file", "", 3, 0},
        {"no root", "<Map><LineSegment Startpoint=\"0 0\" Endpoint=\"1 0\"/></Map>", 4, 0},
        {"no Startpoint", Document(segment("Endpoint=\"1 0\"") + good), 0, 1, 2},
        {"no Endpoint", Document(segment("Startpoint=\"1 0\"") + good), 0, 1, 2},
        {"Startpoint text", Document(good + segment("Startpoint=\"a b\" Endpoint=\"1 0\"")), 0, 1, 2},
        {"Startpoint one number", Document(good + segment("Startpoint=\"5\" Endpoint=\"1 0\"")), 0, 1, 2},
        {"Endpoint nan", Document(good + segment("Startpoint=\"0 0\" Endpoint=\"nan 1\"")), 0, 1, 2},
        {"Endpoint inf", Document(good + segment("Startpoint=\"0 0\" Endpoint=\"1 inf\"")), 0, 1, 2},
        {"Endpoint 1e39", Document(good + segment("Startpoint=\"0 0\" Endpoint=\"1e39 1\"")), 0, 1, 2},
        {"statistics", Document(segment(points + statistics + "N=\"3\"")), 0, 1, 3},
        {"no N", Document(segment(points + statistics)), 0, 1, 2},
        {"N text", Document(segment(points + statistics + "N=\"many\"")), 0, 1, 2},
        {"N 0", Document(segment(points + statistics + "N=\"0\"")), 0, 1, 2},
        {"N -5", Document(segment(points + statistics + "N=\"-5\"")), 0, 1, 2},
        {"N 1e30", Document(segment(points + statistics + "N=\"1e30\"")), 0, 1, 2},
        {"sx nan", Document(segment(points + "sx=\"nan\" sy=\"0\" sxx=\"24\" syy=\"0\" sxy=\"0\" N=\"3\"")), 0, 1, 2},
        {"sxx 1e39", Document(segment(points + "sx=\"8\" sy=\"0\" sxx=\"1e39\" syy=\"0\" sxy=\"0\" N=\"3\"")), 0, 1, 2},
        {"huge points", Document(segment("Startpoint=\"3e38 3e38\" Endpoint=\"-3e38 3e38\"")), 0, 0},
        // Finite points whose sums do not fit a float (Σx² = 2e60).
        {"points at 1e30", Document(good + segment("Startpoint=\"1e30 0\" Endpoint=\"-1e30 1\"")), 0, 1, 2},
        {"10,000 segments", Document(many), 0, 10000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("bad.xml", c.text);
        Map loaded;
        ZorvanTest::Navigation::InitWithDefaults(loaded);
        // The old landmark and marker make the effect of a failed load visible: the landmark has
        // to go, while the marker has to stay.
        loaded.m_LineSegments = {Piece({0, 0, 0}, {1, 0, 0})};
        loaded.m_MarkerPoses = {Pose(7, 7, 0)};
        ASSERT_EQ(loaded.LoadMap("bad.xml"), c.result);
        ASSERT_EQ(loaded.m_LineSegments.size(), c.landmarks);
        // One matched list for each landmark is a rule that has to hold after a failed load too,
        // where both counts are zero.
        EXPECT_EQ(loaded.m_MatchedFeatures.size(), c.landmarks);
        if (c.result != 0) {
            EXPECT_EQ(loaded.m_MarkerPoses.size(), 1u); // unchanged on failure
            EXPECT_EQ(loaded.m_ReferenceLine, -1);
        }
        for (const LineSegment& s : loaded.m_LineSegments) {
            ASSERT_TRUE(std::isfinite(s.m_Theta) && std::isfinite(s.m_Rho));
            // The sums are stored as double, so being finite is not enough: they also have to
            // survive the conversion to float, which turns a value such as 2e60 into infinity.
            for (double sum : {s.m_Sx, s.m_Sy, s.m_Sxx, s.m_Syy, s.m_Sxy})
                ASSERT_TRUE(std::isfinite(static_cast<float>(sum)));
            ASSERT_TRUE(std::isfinite(s.m_StartPoint.x) && std::isfinite(s.m_EndPoint.y));
        }
        if (c.landmarks > 0) {
            EXPECT_EQ(loaded.m_LineSegments.back().m_N, c.n);
        }
        float limits[4];
        loaded.GetMapLimits(limits[0], limits[1], limits[2], limits[3]);
        for (float l : limits)
            EXPECT_TRUE(std::isfinite(l));
    }
    // The WARN line of a point that is not two numbers.
    Write("bad.xml", Document(segment("Startpoint=\"x\" Endpoint=\"1 0\"")));
    // The cases above have logged warnings of their own; without this drain one of them could
    // satisfy the check that follows.
    DrainRelay();
    map.LoadMap("bad.xml");
    EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::WARN),
                         "FastSLAM::Map: Invalid LineSegment in Mapfile: Startpoint missing."));
    Write("bad.xml", Document(segment("Startpoint=\"1e30 0\" Endpoint=\"-1e30 1\"")));
    map.LoadMap("bad.xml");
    EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::WARN),
                         "FastSLAM::Map: Invalid LineSegment in Mapfile: sums not finite."));
}

// Whatever the map holds, the file holds numbers only, and reads back: a
// landmark or marker with a number that is not finite (or does not fit the
// float it is read into) is left out with a WARN.
TEST_F(MapFile, NothingThatIsNotFiniteIsWritten)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // The numbers are the sums of the two points set below, (1e30, 0) and (-1e30, 1): squares 2e60
    // and 1, product -1e30, then 0, 1 and a count of 2. Only the first is replaced by infinity.
    LineSegment infinite(inf, 1.0, -1e30, 0.0, 1.0, 2);
    infinite.SetStartPoint({1e30f, 0, 0});
    infinite.SetEndPoint({-1e30f, 1, 0});
    LineSegment unfit(2e60, 1.0, -1e30, 0.0, 1.0, 2); // finite, but no float
    unfit.SetStartPoint({1e30f, 0, 0});
    unfit.SetEndPoint({-1e30f, 1, 0});
    LineSegment nanPoint = Piece({0, 2, 0}, {1, 2, 0});
    // Only the point is spoiled; the sums from the fit stay usable. Checking the sums alone would
    // let this landmark into the file.
    nanPoint.SetEndPoint({nan, 2, 0});
    map.m_LineSegments = {Piece({0, 0, 0}, {1, 0, 0}), infinite, unfit, nanPoint, Piece({0, 1, 0}, {1, 1, 0})};
    const std::vector<Pose> markers = {Pose(1, 2, 0), Pose(nan, 2, 0), Pose(1, 2, nan)};
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full);
        DrainRelay();
        map.SaveMap("mixed", markers, full);
        const std::vector<std::string> warnings = TextsOf(DrainRelay(), LogLevel::WARN);
        // rfind with position 0 can match only at the start, so it serves as a test for the
        // prefix. The same three landmarks drop out in both forms, as the end points at 1e30 also
        // give sums too large for a float.
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [](const std::string& w) { return w.rfind("Map: LineSegment ", 0) == 0; }),
                  3)
            << testing::PrintToString(warnings);
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [](const std::string& w) { return w.rfind("Map: Marker ", 0) == 0; }),
                  2);
        std::string text = Read("mixed.xml");
        // Lower case lets one search catch spellings such as INF or NaN. The cast to unsigned char
        // is required because std::tolower is undefined for negative values other than EOF.
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(text.find("inf"), std::string::npos) << text;
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        Map loaded;
        ZorvanTest::Navigation::InitWithDefaults(loaded);
        ASSERT_EQ(loaded.LoadMap("mixed.xml"), 0);
        EXPECT_EQ(loaded.m_LineSegments.size(), 2u);
        EXPECT_EQ(loaded.m_MarkerPoses.size(), 1u);
        EXPECT_TRUE(TextsOf(DrainRelay(), LogLevel::WARN).empty()) << "every written landmark reads back";
    }
}

TEST_F(MapFile, MarkersThatAreNotNumbersAreSkipped)
{
    // Of the six elements the first and the one called Other have three usable numbers. The rest
    // lack a heading or hold "nan", a letter or 1e39, which exceeds the largest float of about
    // 3.4e38.
    Write("m.xml",
          Document("<MarkerLocations><Marker X=\"1\" Y=\"2\" Heading=\"90\"/><Marker X=\"1\" Y=\"2\"/>"
                   "<Marker X=\"nan\" Y=\"2\" Heading=\"0\"/><Marker X=\"a\" Y=\"2\" Heading=\"0\"/>"
                   "<Other X=\"3\" Y=\"4\" Heading=\"0\"/><Marker X=\"1e39\" Y=\"2\" Heading=\"0\"/>"
                   "</MarkerLocations>"));
    ASSERT_EQ(map.LoadMap("m.xml"), 0);
    ASSERT_EQ(map.m_MarkerPoses.size(), 2u); // any following element with the three numbers counts
    EXPECT_EQ(map.m_MarkerPoses[1].position.x, 3.0f);
}

TEST_F(MapFile, EntriesAreBounded)
{
    std::string text;
    for (int i = 0; i < 6; ++i)
        text += "<LineSegment Startpoint=\"" + std::to_string(i) + " 0\" Endpoint=\"" + std::to_string(i) + " 1\"/>\n";
    Write("six.xml", Document(text));
    map.m_MarkerPoses = {Pose(1, 1, 0)};
    // The bound is inclusive: six entries fail against 5 and load against 6. The refusal leaves no
    // partial map, as the landmarks end up empty, and it does not touch the marker.
    map.m_MaxFileEntries = 5;
    EXPECT_EQ(map.LoadMap("six.xml"), 4);
    EXPECT_TRUE(map.m_LineSegments.empty());
    EXPECT_EQ(map.m_MarkerPoses.size(), 1u);
    map.m_MaxFileEntries = 6;
    EXPECT_EQ(map.LoadMap("six.xml"), 0);
    EXPECT_EQ(map.m_LineSegments.size(), 6u);
}

// The world maps of tests/data/navigation/Maps are what WorldMap saves
// (ZORVAN_WRITE_NAVIGATION_MAPS=1 rewrites them).
TEST_F(MapFile, WorldMapsMatchTheirWorlds)
{
    for (const char* name : {"loop", "lshape"}) {
        SCOPED_TRACE(name);
        const ZorvanTest::Navigation::ScanWorld world = ZorvanTest::Navigation::ScanWorld::Load(name);
        const Map built = ZorvanTest::Navigation::WorldMap(world);
        built.SaveMap(name, {}, true);
        // With the variable set, the stored map is replaced before the comparison below, which
        // then passes by construction. Only a run without it checks the stored maps.
        if (std::getenv("ZORVAN_WRITE_NAVIGATION_MAPS") != nullptr) {
            std::filesystem::create_directories(
                std::filesystem::path(ZorvanTest::Navigation::MapFile(name)).parent_path());
            std::filesystem::copy_file(Maps() / (std::string(name) + ".xml"), ZorvanTest::Navigation::MapFile(name),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        EXPECT_EQ(Read(std::string(name) + ".xml"), ZorvanTest::ReadWholeFile(ZorvanTest::Navigation::MapFile(name)));
        Map loaded;
        // LoadMap refuses paths, so the stored map has to be copied into the maps directory under
        // a plain name first.
        std::filesystem::copy_file(ZorvanTest::Navigation::MapFile(name), Maps() / "fixture.xml");
        ASSERT_EQ(loaded.LoadMap("fixture.xml"), 0);
        ASSERT_EQ(loaded.m_LineSegments.size(), world.Walls().size());
        for (std::size_t i = 0; i < world.Walls().size(); ++i) {
            const auto error = ZorvanTest::Navigation::CompareLine(loaded.m_LineSegments[i], world.Walls()[i]);
            // The sums keep single precision only.
            EXPECT_LT(error.theta, 1e-4);
            EXPECT_LT(error.rho, 1e-3);
            EXPECT_LT(error.endPoint, 1e-5);
        }
        // copy_file without an overwrite option fails if the target exists, so the copy has to go
        // before the next world's turn.
        std::filesystem::remove(Maps() / "fixture.xml");
    }
}

} // namespace
