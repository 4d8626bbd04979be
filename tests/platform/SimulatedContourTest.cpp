// The simulated contour: wall maps (names, failures, refused names, broken
// segments), scans from the platform pose against the walls, the range and
// the noise, and the hand-over through GetData.

#include "platform/sensors/SensorClientContour.h"

#include "SensorServer.h"
#include "support/PlatformFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

namespace {

using namespace std::chrono_literals;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;
using Zorvan::Sensors::SensorClientContour;
using ZorvanTest::LogLines;
using ZorvanTest::WaitFor;

// Builds the map text from rows of start x, start y, end x and end y. The coordinates stay strings
// and go into the attributes as written, so no number formatting comes between a test and the
// file. An empty list would give a Map root without segments.
std::string Map(const std::vector<std::array<const char*, 4>>& walls)
{
    std::string text = "<Map>\n";
    for (const auto& w : walls)
        text += std::string("  <WallSegment sx=\"") + w[0] + "\" sy=\"" + w[1] + "\" ex=\"" + w[2] + "\" ey=\"" + w[3] +
            "\"/>\n";
    return text + "</Map>\n";
}

// Waits for the next scan, taken as the hub takes it every cycle.
bool TakeScan(SensorClientContour& client, std::vector<Vector3>& points)
{
    bool fresh = false;
    // Each poll overwrites fresh, and the wait ends with the first call that reports a new scan,
    // so points then holds that scan. The result is false if none came in time, which the callers
    // assert on.
    return WaitFor([&] {
        client.GetData(points, fresh);
        return fresh;
    });
}

// The client is declared after the root and so is destroyed before it: the map directory outlives
// the client that loads from it.
class SimulatedContour : public testing::Test {
protected:
    void WriteMap(const std::string& file, const std::string& text)
    {
        // Creating directories that exist already is no error, so a test can write several maps.
        // The temporary stream below closes at the end of its statement, which puts the text on
        // disk before Init loads it.
        std::filesystem::create_directories(root.Path() / "Data" / "Maps");
        std::ofstream(root.Path() / "Data" / "Maps" / file) << text;
    }

    ZorvanTest::PlatformRoot root;
    SensorClientContour client;
};

TEST_F(SimulatedContour, WallAheadAndToTheRight)
{
    WriteMap("hall.xml", Map({{"2", "-5", "2", "5"}}));
    client.Init("Sim", "", 0, true, "hall");
    // One wall shows that Init found hall.xml from the bare name; without it the checks below
    // would fail for a reason that has nothing to do with the scan.
    ASSERT_EQ(client.CountWalls(), 1u);
    // The first scan computed directly, then taken from the running client.
    DataTypes::Pose pose;
    client.UpdatePose(pose);
    client.SimulateScan();
    std::vector<Vector3> points;
    client.Start();
    ASSERT_TRUE(TakeScan(client, points));
    client.Stop();
    // Rays within atan(5 / 2) of straight ahead meet the wall.
    const double expected = 2 * std::atan(2.5) * 180 / std::numbers::pi / 0.36;
    // The half angle atan(5 / 2) is 68.2 degrees, so the wall covers 136.4 degrees. At one ray per
    // 0.36 degrees that is about 379 points, and the margin of 3 covers the rays at the wall's
    // ends.
    EXPECT_NEAR(static_cast<double>(points.size()), expected, 3);
    ASSERT_FALSE(points.empty());
    // The range error has a spread of 0.8 percent, and five spreads at 2 m are 0.08 m. The first
    // point lies straight ahead, so its error moves x alone and y stays at zero.
    EXPECT_NEAR(points[0].x, 2.0f, 2.0f * 0.008f * 5);
    EXPECT_NEAR(points[0].y, 0.0f, 1e-4f);
    // An error e along the ray scales the whole point, so x becomes 2 * (1 + e) at every angle.
    // That is why the same 0.08 m holds for the slanted rays too, although their ranges are
    // longer.
    for (const Vector3& p : points)
        ASSERT_NEAR(p.x, 2.0f, 0.08f) << p.ToString();

    // Turned left by 90 degrees: the wall is to the right.
    SensorClientContour turned;
    turned.Init("Sim", "", 0, true, "hall.xml");
    // Points are in the sensor's frame. Facing along the map's y axis, the wall at x = 2 lies on
    // the right, which is y = -2.
    pose.heading = std::numbers::pi / 2;
    turned.UpdatePose(pose);
    turned.SimulateScan();
    turned.Start();
    ASSERT_TRUE(TakeScan(turned, points));
    ASSERT_FALSE(points.empty());
    for (const Vector3& p : points)
        ASSERT_NEAR(p.y, -2.0f, 0.08f) << p.ToString();
}

TEST_F(SimulatedContour, RangeAndHiddenWalls)
{
    // At 12 m even the nearest point of this wall is out of range, so no ray returns a point.
    WriteMap("far.xml", Map({{"12", "-5", "12", "5"}}));
    // Seen from the origin the wall at 1 m covers 45 degrees to each side and the one at 3 m only
    // 18.4, so the far one is fully hidden. It comes first in the file, so taking the first wall
    // hit instead of the nearest would fail.
    WriteMap("two.xml", Map({{"3", "-1", "3", "1"}, {"1", "-1", "1", "1"}}));
    client.Init("Sim", "", 0, true, "far");
    client.Start();
    // The point put in beforehand must be gone after the scan: GetData replaces the contents, even
    // with an empty scan.
    std::vector<Vector3> points{{9, 9, 9}};
    ASSERT_TRUE(TakeScan(client, points));
    EXPECT_TRUE(points.empty()); // empty, still new
    client.Stop();
    SensorClientContour two;
    two.Init("Sim", "", 0, true, "two");
    two.Start();
    ASSERT_TRUE(TakeScan(two, points));
    ASSERT_FALSE(points.empty());
    // The nearer wall is at 1 m, and the extra 0.1 m leaves ample room for the range error.
    for (const Vector3& p : points)
        ASSERT_LT(p.x, 1.1f);
}

TEST_F(SimulatedContour, RangeErrorSpread)
{
    WriteMap("wall.xml", Map({{"2", "-5", "2", "5"}}));
    client.Init("Sim", "", 0, true, "wall");
    client.Start();
    double sum = 0;
    double squares = 0;
    int n = 0;
    // Twenty scans of about 379 points give some 7500 samples, enough to hold the mean and the
    // spread to a tolerance of 0.002.
    for (int scan = 0; scan < 20; ++scan) {
        std::vector<Vector3> points;
        ASSERT_TRUE(TakeScan(client, points));
        for (const Vector3& p : points) {
            // The true range along the point's own ray.
            const double r = p.Length();
            // x / r is the cosine of the ray's angle, which the error along the ray leaves
            // unchanged. A point with x = 2.02 and r = 4.04 gives 0.5, a true range of 4 and an
            // error of 0.01.
            const double truth = 2.0 / (p.x / r);
            const double e = (r - truth) / truth;
            sum += e;
            squares += e * e;
            ++n;
        }
    }
    const double mean = sum / n;
    // The standard deviation, as the root of the mean square less the squared mean.
    const double spread = std::sqrt(squares / n - mean * mean);
    EXPECT_NEAR(spread, 0.008, 0.002);
    EXPECT_NEAR(mean, 0.0, 0.002);
}

TEST_F(SimulatedContour, NextScanOnlyAfterGetData)
{
    WriteMap("hall.xml", Map({{"2", "-5", "2", "5"}}));
    client.Init("Sim", "", 0, true, "hall");
    client.Start();
    // The flag is polled without taking the scan. The first scan has to be complete before the
    // pose changes, or it could already show the new heading.
    ASSERT_TRUE(WaitFor([&] { return client.m_NewData.load(); }));
    // The scan waiting to be taken is the one of heading 0, whatever the
    // pose does meanwhile.
    DataTypes::Pose turned;
    turned.heading = std::numbers::pi;
    client.UpdatePose(turned);
    std::vector<Vector3> points;
    bool fresh = false;
    client.GetData(points, fresh);
    ASSERT_TRUE(fresh);
    ASSERT_FALSE(points.empty());
    EXPECT_GT(points[0].x, 1.5f);
    // The next one follows the new pose: the wall is behind.
    ASSERT_TRUE(TakeScan(client, points));
    ASSERT_FALSE(points.empty());
    EXPECT_LT(points[0].x, 0.0f);
}

struct MapCase {
    const char* name;
    std::string file; // written below Data/Maps
    std::string text;
    std::string mapName; // given to LoadSimMap
    // By the table below, 0 is a loaded map, 2 a file that is missing or a name that is refused, 3
    // text that is not XML and 4 a root other than Map.
    int result;
    // An empty text leaves the log unchecked for that case.
    std::string warn; // with <path> for the map's path
    friend void PrintTo(const MapCase& c, std::ostream* out) { *out << c.name; }
};

class SimulatedMapFile : public testing::TestWithParam<MapCase> {};

TEST_P(SimulatedMapFile, ResultAndLine)
{
    const MapCase& c = GetParam();
    ZorvanTest::PlatformRoot root;
    const auto maps = root.Path() / "Data" / "Maps";
    std::filesystem::create_directories(maps);
    std::ofstream(maps / "base.xml") << Map({{"1", "0", "1", "1"}, {"2", "0", "2", "1"}});
    if (!c.file.empty())
        std::ofstream(maps / c.file) << c.text;
    SensorClientContour client;
    // Two walls are loaded first, so that a failing load can be told from one that clears or
    // replaces them.
    ASSERT_EQ(client.LoadSimMap("base"), 0);
    LogLines log;
    EXPECT_EQ(client.LoadSimMap(c.mapName), c.result);
    if (c.result != 0) {
        EXPECT_EQ(client.CountWalls(), 2u); // the walls stay
    }
    std::string warn = c.warn;
    // The root is known only at run time, so the six characters of the mark are replaced here. A
    // case without a file expects the name plus .xml, such as nothere.xml.
    const std::size_t at = warn.find("<path>");
    if (at != std::string::npos)
        warn.replace(at, 6, (maps / (c.file.empty() ? c.mapName + ".xml" : c.file)).string());
    if (!warn.empty()) {
        EXPECT_EQ(log.Count(LogLevel::WARN, warn), 1) << testing::PrintToString(log.Texts(LogLevel::WARN));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimulatedMapFile,
    testing::Values(MapCase{"NameWithoutExtension", "hall.xml", Map({{"0", "0", "1", "1"}}), "hall", 0, ""},
                    MapCase{"NameWithExtension", "hall.xml", Map({{"0", "0", "1", "1"}}), "hall.xml", 0, ""},
                    MapCase{"OtherExtensionGetsXml", "hall.v2.xml", Map({{"0", "0", "1", "1"}}), "hall.v2", 0, ""},
                    MapCase{"Missing", "", "", "nothere", 2,
                            "SensorClientContour: could not find ini File for simulation map: <path>"},
                    MapCase{"NotXml", "broken.xml", "<Map><WallSegment", "broken", 3,
                            "SensorClientContour: could not read ini File for simulation map: <path>"},
                    MapCase{"RootNotMap", "other.xml", "<Lines/>", "other", 4,
                            "SensorClientContour: Line Map not found in Map file: <path>"},
                    MapCase{"ClimbsOut", "", "", "../escape", 2, ""},
                    MapCase{"Absolute", "", "", "/etc/hostname", 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatedMapNames, LinkLeadingOutIsRefused)
{
    ZorvanTest::PlatformRoot root;
    const auto maps = root.Path() / "Data" / "Maps";
    std::filesystem::create_directories(maps);
    // The target is a valid map with one wall. Result 2 and no walls therefore come from where the
    // link leads and not from the contents.
    std::ofstream(root.Path() / "outside.xml") << Map({{"0", "0", "1", "1"}});
    std::filesystem::create_symlink(root.Path() / "outside.xml", maps / "link.xml");
    SensorClientContour client;
    LogLines log;
    EXPECT_EQ(client.LoadSimMap("link"), 2);
    EXPECT_EQ(client.CountWalls(), 0u);
    bool refused = false;
    // rfind with position 0 matches only at the start of the text, so whatever follows the file
    // name in the warning does not matter.
    for (const std::string& t : log.Texts(LogLevel::WARN))
        refused = refused || t.rfind("SensorClientContour: simulation map name refused: link.xml", 0) == 0;
    EXPECT_TRUE(refused);
}

TEST(SimulatedMapNames, BrokenSegmentsAreSkippedWithTheirWarning)
{
    ZorvanTest::PlatformRoot root;
    const auto maps = root.Path() / "Data" / "Maps";
    std::filesystem::create_directories(maps);
    std::ofstream(maps / "mixed.xml") << "<Map><WallSegment sx=\"0\" ex=\"1\" ey=\"1\"/>"
                                         "<WallSegment sx=\"x\" sy=\"0\" ex=\"1\" ey=\"1\"/>"
                                         "<Door/><WallSegment sx=\"0\" sy=\"0\" ex=\"1\" ey=\"1\"/></Map>";
    SensorClientContour client;
    LogLines log;
    EXPECT_EQ(client.LoadSimMap("mixed"), 0);
    // The first segment lacks sy, the second has a letter for sx and Door is no segment, so just
    // the last one becomes a wall.
    EXPECT_EQ(client.CountWalls(), 1u);
    const std::string path = (maps / "mixed.xml").string();
    for (int i : {0, 1})
        EXPECT_EQ(log.Count(LogLevel::WARN,
                            "SensorClientContour: WallSegment " + std::to_string(i) + " of simulation map " + path +
                                " skipped: sx, sy, ex and ey must be numbers"),
                  1);
}

} // namespace
