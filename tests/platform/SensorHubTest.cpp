// The sensor hub: the scan hand-over and its stamps, the collision factors
// of both sources, the sensor list, names and types, activation of the
// scanner and the idle loop; the Interface section of the platform file;
// and Configure's rewrite of the scanner entry.

#include "platform/SensorMaster.h"

#include "core/Process.h"

#include "LidarNodes.h"
#include "SensorServer.h"
#include "core/TickLog.h"
#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"
#include "support/FakeClock.h"
#include "support/PlatformFiles.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using DataTypes::Vector3;
using Zorvan::CollisionOverrides;
using Zorvan::SensorMaster;
using Zorvan::Logging::LogLevel;
using Zorvan::Sensors::LidarNode;
using ZorvanTest::LogLines;
using ZorvanTest::WaitFor;
using Stamp = std::chrono::system_clock::time_point;

// A scanner node: angle in degrees (clockwise), distance in metres.
LidarNode Node(double degrees, double metres)
{
    // The angle is stored with 16384 units to 90 degrees, so 180 degrees become 32768. A full 360
    // would be 65536 and no longer fit 16 bits, so angles have to stay from 0 to below 360. The
    // distance counts quarter millimetres: 0.4 m become 1600.
    LidarNode n;
    n.angle_z_q14 = static_cast<std::uint16_t>(std::lround(degrees * 16384.0 / 90.0));
    n.dist_mm_q2 = static_cast<std::uint32_t>(std::lround(metres * 4000.0));
    return n;
}

std::string Platform(const std::string& interface)
{
    // Wraps the given elements in the smallest platform file Init accepts; each line passed in
    // brings its own indentation and line end.
    return "<MobilePlatform>\n    <Interface>\n" + interface + "    </Interface>\n</MobilePlatform>\n";
}

// The canonical form of an XML file (blanks between elements dropped).
std::string Canonical(const std::filesystem::path& file)
{
    return System::Exec(0, 30s, "xmllint", "xmllint", "--noblanks", "--c14n", file.c_str());
}

// Gives each test a hub on two hand-driven clocks: a wall clock in whole seconds that stamps the
// contours, and a steady one that ages the scans. Scans are fed in on the test's own thread, so
// most tests need no device and no waiting.
class SensorHub : public ZorvanTest::SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        hub.SetClock([this] { return Stamp(std::chrono::seconds(now.load())); });
        // The scans age only when a test moves this clock.
        hub.m_Lidar.SetClock(steady.Function());
        // The fallback pattern points into the test's own directory, where no such port exists, so
        // the scanner does not pick up a serial device of the machine running the tests.
        hub.m_Lidar.SetFallbackPorts((root.Path() / "none%d").string(), {});
    }
    std::filesystem::path Write(const std::string& interface) const { return root.Write("P", Platform(interface)); }
    // A scanner configured by the platform file, its safety distances set:
    // inner 0.3 m, outer 0.5 m.
    void ConfigureScanner()
    {
        Write("        <Lidar Name=\"Front\" SensorRange_low=\"0.1\"/>\n");
        // Init has to come before the safety distance is set: it brings the scanner into use, and
        // the distances then apply to the scans that follow.
        ASSERT_EQ(hub.Init("P", 4), 0);
        hub.SetSafetyDistance({0.7f, 0.3f});
    }
    // One revolution of the scanner, computed without its thread.
    void Scan(const std::vector<LidarNode>& nodes)
    {
        // Does on the calling thread what the scanner's loop would do with a revolution, so the
        // points are ready when this returns. The hub takes them over with the next
        // UpdateRangeScan.
        hub.m_Lidar.SetNodes(nodes);
        hub.m_Lidar.ComputePoints();
    }

    // The hub comes last and so is destroyed first: its clock functions read now and steady, which
    // must still exist while it shuts down.
    ZorvanTest::PlatformRoot root;
    ZorvanTest::FakeClock steady;
    std::atomic<long> now{1000};
    SensorMaster hub;
};

TEST_F(SensorHub, BeforeAnyScan)
{
    // With no sensor configured the factors are all 1, so a platform without sensors is not held
    // back.
    EXPECT_EQ(hub.GetCollisionOverrides(), (CollisionOverrides{1, 1, 1, 1}));
    std::vector<Vector3> points;
    // The same variable is passed to every later call, so it holds the stamp of the last contour
    // taken.
    Stamp stamp{};
    EXPECT_FALSE(hub.GetContour(points, stamp));
    EXPECT_EQ(hub.GetVoltageMV(), -1.0);
    EXPECT_FLOAT_EQ(hub.GetInnerSafetyRadius(), 0.3f);
    EXPECT_FALSE(hub.NewDataAvailable());
    EXPECT_FALSE(hub.SimulatedSensor());

    // Neither source active: the cycle's step changes nothing.
    hub.SetCollisionOverrides({0.5, 0.5, 0.5, 0.5});
    Scan({Node(0, 1.0)});
    hub.UpdateRangeScan();
    EXPECT_EQ(hub.GetCollisionOverrides(), (CollisionOverrides{0.5, 0.5, 0.5, 0.5}));
    EXPECT_FALSE(hub.GetContour(points, stamp));

    // A configured scanner: an empty contour once, stamped by the set-up.
    ConfigureScanner();
    ASSERT_TRUE(hub.GetContour(points, stamp));
    EXPECT_TRUE(points.empty());
    // The stamp is the wall clock's starting value, 1000 s, at which Init ran.
    EXPECT_EQ(stamp, Stamp(1000s));
    EXPECT_FALSE(hub.GetContour(points, stamp));
}

TEST_F(SensorHub, EachScanOnceWithItsStamp)
{
    ConfigureScanner();
    std::vector<Vector3> points;
    Stamp stamp{};
    // Takes the empty contour left by the set-up, so that the next success can only come from a
    // scan.
    ASSERT_TRUE(hub.GetContour(points, stamp));

    now = 1001;
    Scan(ZorvanTest::InClearField({Node(0, 0.4), Node(90, 2.0)}));
    hub.UpdateRangeScan();
    ASSERT_TRUE(hub.GetContour(points, stamp));
    EXPECT_EQ(stamp, Stamp(1001s));
    ASSERT_EQ(points.size(), 2u);
    // Angles count clockwise, so the node at 90 degrees and 2 m lies to the right, at y = -2; the
    // one at 0 degrees lies straight ahead, at x = 0.4.
    EXPECT_NEAR(points[0].x, 0.4f, 1e-3f);
    EXPECT_NEAR(points[1].y, -2.0f, 1e-3f);
    // The factor rises linearly from 0 at the inner distance to 1 at the outer one: (0.4 - 0.3) /
    // (0.5 - 0.3) = 0.5.
    EXPECT_NEAR(hub.GetCollisionOverrides().front, 0.5, 1e-3);
    // Later cycles without a scan: nothing new, the factors stay.
    now = 1002;
    hub.UpdateRangeScan();
    EXPECT_FALSE(hub.GetContour(points, stamp));
    EXPECT_NEAR(hub.GetCollisionOverrides().front, 0.5, 1e-3);

    // The wall clock steps back: the next scan is still newer.
    now = 500;
    Scan({Node(0, 1.0)});
    hub.UpdateRangeScan();
    const Stamp before = stamp;
    ASSERT_TRUE(hub.GetContour(points, stamp));
    EXPECT_GT(stamp, before);
    EXPECT_EQ(points.size(), 1u);
    EXPECT_FALSE(hub.GetContour(points, stamp));

    // Without a time point the contour is appended.
    std::vector<Vector3> all;
    // This form does not track what was taken: both calls deliver the same single point, which
    // makes two in the vector.
    hub.GetContour(all);
    hub.GetContour(all);
    EXPECT_EQ(all.size(), 2u);
}

// Factors of a scan older than the bound count as blocked, and stale: the
// loss is reported once, and so is the return of fresh scans. Before the
// first scan the platform waits without a report.
TEST_F(SensorHub, FactorsOfAScanTooOldCountAsBlockedAndTheLossIsReported)
{
    ConfigureScanner();
    LogLines log;
    Zorvan::TickLog& tickLog = Zorvan::TickLog::Instance();
    // A scanner that is configured but has not delivered yet already blocks the platform: all four
    // factors are 0 and marked stale.
    hub.UpdateRangeScan();
    EXPECT_EQ(hub.GetCollisionOverrides(), (CollisionOverrides{0, 0, 0, 0, true})) << "no scan yet";
    Scan(ZorvanTest::InClearField({Node(90, 2.0)}));
    hub.UpdateRangeScan();
    EXPECT_EQ(hub.GetCollisionOverrides(), (CollisionOverrides{1, 1, 1, 1}));
    // Ages the scan to exactly the limit, which still counts as fresh; the millisecond added
    // further down is what tips it over.
    steady.Advance(Zorvan::Sensors::SensorLidar::kMaxScanAge);
    hub.UpdateRangeScan();
    EXPECT_EQ(hub.GetCollisionOverrides(), (CollisionOverrides{1, 1, 1, 1})) << "at the bound";
    steady.Advance(std::chrono::milliseconds(1));
    // The cycle that finds the loss reports it without formatting a text of
    // its own or writing the log files: the tick log takes the line.
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        hub.UpdateRangeScan();
        allocations = counter.Count();
    }
    EXPECT_EQ(allocations, 0u);
    // One more cycle with the scan still too old. It must not report again, which the comparison
    // with a single error line below shows.
    hub.UpdateRangeScan();
    // The line travels through the tick log, so it has to be written out before the collected
    // lines are compared.
    tickLog.WaitWritten();
    EXPECT_EQ(hub.GetCollisionOverrides(), (CollisionOverrides{0, 0, 0, 0, true}));
    EXPECT_EQ(log.Texts(LogLevel::ERROR),
              std::vector<std::string>{"SensorMaster: No scan of the laser scanner for 500 ms: the platform stops"});
    EXPECT_TRUE(log.Texts(LogLevel::INFO).empty()) << "nothing about the first scan";

    // Fresh scans lift the block without a new Init, and the factor is again computed from the
    // scan: 0.5 for a point 0.4 m ahead.
    Scan(ZorvanTest::InClearField({Node(0, 0.4)}));
    hub.UpdateRangeScan();
    tickLog.WaitWritten();
    EXPECT_NEAR(hub.GetCollisionOverrides().front, 0.5, 1e-3);
    EXPECT_FALSE(hub.GetCollisionOverrides().stale);
    EXPECT_EQ(log.Count(LogLevel::INFO, "SensorMaster: Scans of the laser scanner again: the platform may move"), 1);
    // The return of the scans adds an information line and no second error.
    EXPECT_EQ(log.Texts(LogLevel::ERROR).size(), 1u);
}

// Both sources: the factors are the smaller of each pair and the scanner's
// new scan counts although the contour client has none.
TEST_F(SensorHub, ScannerAndContourClientTogether)
{
    ConfigureScanner();
    // The client is set up directly and marked active by hand, in place of a Contour element in
    // the platform file.
    hub.m_ContourClient.Init("Cam", "127.0.0.1", 1, false, "");
    hub.m_ContourActive = true;
    hub.m_ContourClient.Start(); // running, never connected: no contour
    std::vector<Vector3> points;
    Stamp stamp{};
    // Clears the empty contour of the set-up, so that the one below must stem from the new scan.
    ASSERT_TRUE(hub.GetContour(points, stamp));
    now = 1010;
    Scan(ZorvanTest::InClearField({Node(0, 0.4)}));
    hub.UpdateRangeScan();
    // The contour client contributes the neutral factor 1 and the scanner 0.5, and the smaller one
    // holds. To the rear both are 1.
    EXPECT_NEAR(hub.GetCollisionOverrides().front, 0.5, 1e-3);
    EXPECT_EQ(hub.GetCollisionOverrides().rear, 1.0);
    ASSERT_TRUE(hub.GetContour(points, stamp));
    EXPECT_EQ(points.size(), 1u);
    // Each active source adds its own word, so the scanner and the contour client together give
    // the same word twice.
    EXPECT_EQ(hub.GetSensorList(), "contour contour");
    hub.m_ContourClient.Stop();
}

TEST_F(SensorHub, SensorListNamesAndTypes)
{
    struct Case {
        bool contour, cloud, track, tof, lidar;
        const char* list;
    };
    // Between them the cases show that the scanner's word follows that of the tracking sensor, and
    // that a ToF sensor is active without appearing in the list.
    for (const Case& c :
         {Case{false, false, true, false, true, "tracksensor contour"}, Case{false, false, false, true, false, ""},
          Case{true, true, false, false, false, "contour pointcloud"}, Case{false, false, false, false, false, ""}}) {
        SensorMaster h;
        h.m_ContourActive = c.contour;
        h.m_PointcloudActive = c.cloud;
        h.m_TrackingSensorActive = c.track;
        h.m_ToFActive = c.tof;
        h.m_LidarActive = c.lidar;
        EXPECT_EQ(h.GetSensorList(), c.list);
    }

    SensorMaster cloudOnly;
    cloudOnly.m_PointcloudActive = true;
    cloudOnly.m_ContourClient.m_Name = "Cloud";
    EXPECT_EQ(cloudOnly.GetSensorType(0), 1);
    EXPECT_EQ(cloudOnly.GetSensorType(1), 1);
    EXPECT_EQ(cloudOnly.GetSensorName(0), "Cloud");
    EXPECT_EQ(cloudOnly.GetSensorName(1), "Cloud");
    // With just the point cloud active, indices 0 and 1 are both answered; 2 is the first one
    // refused.
    ZorvanTest::ExpectThrowText<std::logic_error>([&] { cloudOnly.GetSensorType(2); }, "Unknown sensor index");

    ConfigureScanner();
    EXPECT_EQ(hub.GetSensorType(0), 0);
    EXPECT_EQ(hub.GetSensorName(0), "Front");
    // With the scanner alone, index 0 is the only valid one. Both getters refuse anything else by
    // throwing, negative values included, so a caller has to keep to the range.
    ZorvanTest::ExpectThrowText<std::logic_error>([&] { hub.GetSensorType(1); }, "Unknown sensor index");
    ZorvanTest::ExpectThrowText<std::logic_error>([&] { hub.GetSensorName(1); }, "Unknown sensor index");
    ZorvanTest::ExpectThrowText<std::logic_error>([&] { hub.GetSensorType(-1); }, "Unknown sensor index");

    LogLines log;
    std::vector<Vector3> cloud{{1, 2, 3}};
    // Asking for a cloud without a source is no error: the vector keeps its one point and a
    // warning is logged.
    hub.GetPointcloud(cloud);
    EXPECT_EQ(cloud.size(), 1u);
    EXPECT_EQ(log.Count(LogLevel::WARN, "SensorMaster: No suitable sensor connected or defined in XML-File!"), 1);
}

TEST_F(SensorHub, ActivatingAndDeactivatingTheScanner)
{
    // The values differ from those of the built-in scanner checked below, so the test can tell
    // which of the two is in use.
    Write("        <Lidar Name=\"Front\" ComPort=\"/dev/x\" MountAngle=\"90\" X_Shift=\"0.2\"/>\n");
    ASSERT_EQ(hub.Init("P", 4), 0);
    ASSERT_TRUE(hub.m_LidarActive);
    hub.ActivateLidar(); // active already: the configured scanner stays
    EXPECT_EQ(hub.m_Lidar.GetName(), "Front");
    EXPECT_EQ(hub.m_Lidar.GetMountAngle(), 90.0f);

    LogLines log;
    hub.DeactivateLidar();
    EXPECT_FALSE(hub.m_LidarActive);
    EXPECT_EQ(log.Count(LogLevel::INFO, "SensorMaster: Deactivating Lidar"), 1);
    // The count stays at 1, so a repeated call neither logs nor does the work again.
    hub.DeactivateLidar(); // inactive: nothing
    EXPECT_EQ(log.Count(LogLevel::INFO, "SensorMaster: Deactivating Lidar"), 1);
    EXPECT_EQ(hub.GetSensorList(), "");

    // Activating from the inactive state does not bring "Front" back: the hub sets up its built-in
    // scanner with its own name, port, mount and range. The configured values are lost until the
    // next Init.
    hub.ActivateLidar();
    EXPECT_TRUE(hub.m_LidarActive);
    EXPECT_EQ(hub.m_Lidar.GetName(), "Slamtec RPLidar");
    std::string port;
    hub.m_Lidar.GetComPort(port);
    EXPECT_EQ(port, "/dev/ttyUSB0");
    EXPECT_EQ(hub.m_Lidar.GetMountAngle(), 180.0f);
    EXPECT_EQ(hub.m_Lidar.GetShift(), (Vector3{-0.15f, 0, 0}));
    EXPECT_EQ(hub.m_Lidar.GetSensorRange(), (std::array<float, 2>{0.2f, 10.0f}));
    EXPECT_FALSE(hub.m_Lidar.IsRunning()) << "started only by StartLoop";
}

TEST_F(SensorHub, IdleLoopRestartsAfterStop)
{
    EXPECT_EQ(hub.StartLoop(), 0);
    EXPECT_TRUE(hub.IsLoopRunning());
    // Starting a loop that already runs also reports success, so callers need not ask first.
    EXPECT_EQ(hub.StartLoop(), 0);
    // Stop must leave the hub ready for another start. Assigning to a std::thread that is still
    // joinable would end the process with std::terminate, so the old thread has to be joined
    // somewhere before the next StartLoop replaces it.
    hub.Stop();
    EXPECT_FALSE(hub.IsLoopRunning());
    // The ended idle thread is reaped, not overwritten while joinable.
    EXPECT_EQ(hub.StartLoop(), 0);
    EXPECT_TRUE(hub.IsLoopRunning());
    hub.Stop();
}

// The Interface section: shared attributes carried from one child to the
// next, and a contour client reaching the sensor process at that address.
TEST_F(SensorHub, ConfigAddressReachesALaterContour)
{
    ZorvanTest::SensorServer server({"--reply", "2DSTART*1 0*0 2*2DEND*"});
    const std::string port = std::to_string(server.Port());
    // The Contour element has no attributes at all; its name, address and port come from the
    // Config element before it. The order matters, as values are carried forwards.
    Write("        <Config Name=\"Cam\" Type=\"tcp\" IP=\"127.0.0.1\" Port=\"" + port + "\"/>\n        <Contour/>\n");
    LogLines log;
    ASSERT_EQ(hub.Init("P", 4.9f), 0);
    // The cycle time is cut to whole milliseconds, not rounded: 4.9 becomes 4.
    EXPECT_EQ(hub.GetCycleTimeMs(), 4);
    EXPECT_EQ(log.Count(LogLevel::INFO, "Interface: Type tcp IP 127.0.0.1 Port " + port), 1);
    EXPECT_TRUE(hub.m_ContourActive);
    EXPECT_EQ(hub.m_ContourClient.m_Name, "Cam");
    hub.StartLoop();
    std::vector<Vector3> points;
    Stamp stamp{};
    // Polls the way the control cycle does, taking over new data first and asking for the contour
    // after it, until the client has connected and received a reply.
    ASSERT_TRUE(WaitFor([&] {
        hub.UpdateRangeScan();
        return hub.GetContour(points, stamp);
    }));
    EXPECT_EQ(points, (std::vector<Vector3>{{1, 0, 0}, {0, 2, 0}}));
    // The point 1 m ahead comes from the contour client, which returns neutral factors, so no
    // direction is slowed.
    EXPECT_EQ(hub.GetCollisionOverrides(), CollisionOverrides{});
    hub.Stop();
    EXPECT_FALSE(hub.m_ContourClient.IsRunning());
}

TEST_F(SensorHub, InterfaceChildren)
{
    std::filesystem::create_directories(root.Path() / "Data" / "Maps");
    // The temporary stream is closed at the end of the statement, so the map is complete on disk
    // before Init reads it. It holds one wall, from (2, -5) to (2, 5).
    std::ofstream(root.Path() / "Data" / "Maps" / "walls.xml")
        << R"(<Map><WallSegment sx="2" sy="-5" ex="2" ey="5"/></Map>)";
    // The order of the elements is part of the test: Simulated from the first Contour still holds
    // for the second, while MapName does not carry over.
    Write(R"(        <Contour Name="A" Simulated="true" MapName="walls"/>
        <Contour Name="B"/>
        <Other Name="Cloud" IP="10.0.0.9"/>
        <Pointcloud Port="7"/>
        <ToF ComPort="/dev/tof"/>
        <TrackingSensor Type="MGS" ComPort="/dev/track" Name="ignored"/>
        <Unknown/>
)");
    LogLines log;
    ASSERT_EQ(hub.Init("P", 4), 0);
    // The second Contour initialised the client again with the carried
    // values; its empty map name leaves the walls of the first.
    EXPECT_EQ(log.Count(LogLevel::INFO, "    adding Contour functionality"), 2);
    EXPECT_EQ(hub.m_ContourClient.m_Name, "B");
    EXPECT_TRUE(hub.m_ContourClient.m_Simulated);
    EXPECT_EQ(hub.m_ContourClient.CountWalls(), 1u);
    EXPECT_TRUE(hub.SimulatedSensor());
    // Another element's Name reaches the later Pointcloud.
    EXPECT_EQ(hub.m_PointcloudClient.m_Name, "Cloud");
    EXPECT_EQ(log.Count(LogLevel::INFO, "    adding PointCloud functionality"), 1);
    // No element before the ToF has a Type, so it is reported as "na". The tracking sensor that
    // follows has a Type of its own.
    EXPECT_EQ(log.Count(LogLevel::INFO, "ToFSensor: na on /dev/tof"), 1);
    EXPECT_EQ(log.Count(LogLevel::INFO, "Trackingsensor: MGS on /dev/track"), 1);
    // Three words for four active sensors, as the ToF sensor is left out of the list.
    EXPECT_EQ(hub.GetSensorList(), "contour pointcloud tracksensor");
    EXPECT_TRUE(hub.m_ToFActive);
    EXPECT_FALSE(hub.m_LidarActive);
    // A second Init adds, never removes.
    Write("        <Lidar/>\n");
    ASSERT_EQ(hub.Init("P", 4), 0);
    // The scanner's word joins at the end, while the sensors of the first Init keep their place.
    EXPECT_EQ(hub.GetSensorList(), "contour pointcloud tracksensor contour");
}

TEST_F(SensorHub, LidarEntries)
{
    struct Case {
        const char* element;
        int mode;
    };
    // The names are matched with their case: "HQ" gives 2, but "hq" falls back to 0 just like an
    // empty text.
    for (const Case& c : {Case{"<Lidar Scanmode=\"hq\"/>", 0}, Case{"<Lidar Scanmode=\"HQ\"/>", 2},
                          Case{"<Lidar Scanmode=\"express\"/>", 1}, Case{"<Lidar Scanmode=\"sensitivity\"/>", 5},
                          Case{"<Lidar Scanmode=\"\"/>", 0}}) {
        tinyxml2::XMLDocument d;
        ASSERT_EQ(d.Parse(c.element), tinyxml2::XML_SUCCESS);
        EXPECT_EQ(SensorMaster::ReadLidar(*d.RootElement()).scanMode, c.mode) << c.element;
    }

    tinyxml2::XMLDocument bare;
    bare.Parse("<Lidar Type=\"other\"/>");
    // An unfamiliar Type does not stop the entry from being read. Every value missing from the
    // element gets the default checked here.
    const auto b = SensorMaster::ReadLidar(*bare.RootElement());
    EXPECT_EQ(b.name, "na");
    EXPECT_EQ(b.comPort, "na");
    EXPECT_FLOAT_EQ(b.rangeLow, 0.3f);
    EXPECT_FLOAT_EQ(b.rangeHigh, 10.0f);
    EXPECT_EQ(b.rpm, 600);
    EXPECT_EQ(b.mountAngle, 0.0f);
    EXPECT_EQ(b.xShift, 0.0f);
    EXPECT_EQ(b.scanMode, 0);
    EXPECT_TRUE(b.blindness.empty());

    tinyxml2::XMLDocument full;
    full.Parse(R"(<Lidar Name="L" ComPort="/dev/l" MountAngle="180" X_Shift="-0.15" Y_Shift="0.05" RPM="660"
        SensorRange_low="0.2" SensorRange_high="8" RefreshRate="99">
        <Blindness><Range low="10" high="20"/><Range low="30"/><Other low="-5" high="5"/></Blindness></Lidar>)");
    LogLines log;
    const auto f = SensorMaster::ReadLidar(*full.RootElement());
    EXPECT_EQ(f.name, "L");
    EXPECT_EQ(f.comPort, "/dev/l");
    EXPECT_EQ(f.mountAngle, 180.0f);
    EXPECT_FLOAT_EQ(f.xShift, -0.15f);
    EXPECT_FLOAT_EQ(f.yShift, 0.05f);
    EXPECT_EQ(f.rpm, 660);
    EXPECT_FLOAT_EQ(f.rangeHigh, 8.0f);
    // The second range lacks high; every sibling after the first Range counts.
    EXPECT_EQ(f.blindness, (std::vector<std::array<float, 2>>{{10, 20}, {-5, 5}}));
    EXPECT_EQ(log.Count(LogLevel::WARN, "High attribute not defined for blindness range. "), 1);
}

TEST_F(SensorHub, PlatformFileFailures)
{
    // The text in what is the file's content, apart from the words "missing" and "directory",
    // which choose how the path is prepared. An empty line selects the message about the root
    // element, which does not name the path.
    struct Case {
        const char* what;
        int status;
        const char* reason;
        const char* line;
        const char* why;
    };
    const std::string path = (root.Path() / "Data/MobilePlatforms/P/P.xml").string();
    for (const Case& c : {Case{"missing", 2, "101 Platform Ini file not found",
                               "could not find platform ini file: ", " (no such file)"},
                          Case{"directory", 2, "101 Platform Ini file not found",
                               "could not find platform ini file: ", " (not a regular file)"},
                          Case{"<MobilePlatform><Interface>", 3, "102 Platform Ini file not valid",
                               "could not read platform ini file XML code correctly: ",
                               " (line 1: XML_ERROR_MISMATCHED_ELEMENT, XMLElement name=Interface)"},
                          Case{"<Platform><Interface><Lidar/></Interface></Platform>", 4,
                               "103 Platform Ini file not complete", "", " (root element Platform)"}}) {
        // The reason and the failure flag outlast a case, and so does the platform directory
        // removed next. Both are cleared so that a case sees nothing but its own failure.
        ResetState();
        std::filesystem::remove_all(root.Path() / "Data/MobilePlatforms/P");
        // Creates a directory under the very name of the platform file, so the path exists but
        // cannot be read as a file.
        if (std::string(c.what) == "directory")
            std::filesystem::create_directories(path);
        else if (std::string(c.what) != "missing")
            root.Write("P", c.what);
        LogLines log;
        EXPECT_EQ(hub.Init("P", 4), c.status) << c.what;
        EXPECT_EQ(Reason(), c.reason);
        EXPECT_TRUE(SeriousFail());
        const std::string line = (*c.line != '\0' ? "SensorMaster: " + std::string(c.line) + path
                                                  : "SensorMaster: line MobilePlatform not found in robot ini file!") +
            c.why;
        // Exactly one line per failure, with the cause in brackets at its end, so the log tells a
        // missing file from a directory although both return 2.
        EXPECT_EQ(log.Count(LogLevel::FATAL, line), 1) << c.what;
        EXPECT_FALSE(hub.m_LidarActive);
    }
    // No Interface: done, nothing configured.
    ResetState();
    std::filesystem::remove_all(root.Path() / "Data/MobilePlatforms/P");
    root.Write("P", "<MobilePlatform/>");
    // A platform without an Interface section is a valid one: status 0, no failure recorded and an
    // empty sensor list.
    EXPECT_EQ(hub.Init("P", 4), 0);
    EXPECT_FALSE(SeriousFail());
    EXPECT_EQ(hub.GetSensorList(), "");
}

class SensorHubConfigure : public SensorHub {
protected:
    // The mecanum fixture with an Interface section in the middle.
    std::string Fixture(const std::string& lidar) const
    {
        // The section goes in front of the CollisionStop element, whose opening is searched for
        // and put back at the end of the new text. An empty lidar text gives the same file without
        // a scanner entry.
        return ZorvanTest::Replaced(ZorvanTest::PlatformFixture("Mecanum.xml"), "    <CollisionStop",
                                    "    <Interface>\n        <!-- sensors -->\n        <Config IP=\"1.2.3.4\"/>\n" +
                                        lidar + "        <Contour Simulated=\"false\"/>\n    </Interface>\n" +
                                        "    <CollisionStop");
    }
};

TEST_F(SensorHubConfigure, InactiveScannerLosesItsEntryAllElseStays)
{
    const std::string lidar = "        <Lidar Name=\"Old\" MountAngle=\"90\"><Blindness><Range low=\"1\" "
                              "high=\"2\"/></Blindness></Lidar>\n";
    std::string path = root.Write("P", Fixture(lidar)).string();
    const auto expected = root.Path() / "expected.xml";
    // The expected file is the same fixture without the scanner entry, so the comparison covers
    // every other element and its order. Both sides go through the canonical form because a save
    // may change the blanks between elements.
    std::ofstream(expected) << Fixture("");
    // A leftover of an interrupted save must not disturb the next one: Configure has to succeed
    // and leave no temporary file behind.
    std::ofstream(path + "_tmp") << "stale";
    EXPECT_EQ(hub.Configure(path), 0);
    EXPECT_EQ(Canonical(path), Canonical(expected));
    EXPECT_FALSE(std::filesystem::exists(path + "_tmp"));
    EXPECT_FALSE(SeriousFail());
}

TEST_F(SensorHubConfigure, ActiveScannerWritesTheValuesInUse)
{
    // No Lidar entry: one is inserted first with the scanner's values.
    ConfigureScanner(); // P.xml: Lidar "Front", range 0.1 to 10
    // The scanner was configured from P, but another file is saved. The values written must
    // therefore come from the running scanner and not from the file being rewritten.
    std::string path = root.Write("Q", Fixture("")).string();
    ASSERT_EQ(hub.Configure(path), 0);
    tinyxml2::XMLDocument d;
    ASSERT_EQ(d.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* interface = d.RootElement()->FirstChildElement("Interface");
    ASSERT_NE(interface, nullptr);
    const tinyxml2::XMLElement* first = interface->FirstChildElement();
    // The fixture's section begins with Config, so finding Lidar as the first element shows where
    // the new entry goes. As attributes are carried from one child to the next, its place is not a
    // mere detail.
    ASSERT_STREQ(first->Name(), "Lidar");
    EXPECT_STREQ(first->Attribute("Scanmode"), "HQ");
    EXPECT_STREQ(first->Attribute("Name"), "Front");
    EXPECT_STREQ(first->Attribute("ComPort"), "na");
    // Compared exactly, so the number has to be written with enough digits for 0.1 to read back as
    // the same float.
    EXPECT_EQ(first->FloatAttribute("SensorRange_low"), 0.1f);
    EXPECT_EQ(first->FloatAttribute("SensorRange_high"), 10.0f);
    // The default of -1 tells a missing attribute from one that was written as 0.
    EXPECT_EQ(first->IntAttribute("RefreshRate", -1), 0);

    // An entry with a configured mount: kept through a save (it used to be
    // overwritten with 180 and -0.15); other attributes stay.
    SensorMaster mounted;
    mounted.m_Lidar.SetFallbackPorts((root.Path() / "none%d").string(), {});
    std::string mountedPath =
        root.Write("M",
                   Fixture(
                       "        <Lidar Name=\"Rear\" ComPort=\"/dev/r\" MountAngle=\"90\" X_Shift=\"0.25\" RPM=\"660\" "
                       "Scanmode=\"boost\"/>\n"))
            .string();
    ASSERT_EQ(mounted.Init("M", 4), 0);
    ASSERT_EQ(mounted.Configure(mountedPath), 0);
    ASSERT_EQ(d.LoadFile(mountedPath.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* kept = d.RootElement()->FirstChildElement("Interface")->FirstChildElement("Lidar");
    EXPECT_EQ(kept->FloatAttribute("MountAngle"), 90.0f);
    EXPECT_EQ(kept->FloatAttribute("X_Shift"), 0.25f);
    EXPECT_STREQ(kept->Attribute("ComPort"), "/dev/r");
    // An entry that already exists keeps its scan mode, whereas the one inserted above was given
    // "HQ".
    EXPECT_STREQ(kept->Attribute("Scanmode"), "boost");
    EXPECT_EQ(kept->IntAttribute("RPM"), 660);

    // After switching to the built-in scanner its values are written.
    mounted.DeactivateLidar();
    mounted.ActivateLidar();
    ASSERT_EQ(mounted.Configure(mountedPath), 0);
    ASSERT_EQ(d.LoadFile(mountedPath.c_str()), tinyxml2::XML_SUCCESS);
    kept = d.RootElement()->FirstChildElement("Interface")->FirstChildElement("Lidar");
    // The existing entry is updated: its name, mount, shift and port now come from the built-in
    // scanner.
    EXPECT_STREQ(kept->Attribute("Name"), "Slamtec RPLidar");
    EXPECT_EQ(kept->FloatAttribute("MountAngle"), 180.0f);
    EXPECT_EQ(kept->FloatAttribute("X_Shift"), -0.15f);
    EXPECT_STREQ(kept->Attribute("ComPort"), "/dev/ttyUSB0");
}

TEST_F(SensorHubConfigure, BadFilesAreLeftAlone)
{
    std::string corrupt = root.Write("C", "<Platform><Interface><Lidar/></Interface></Platform>\n").string();
    LogLines log;
    // The two kinds of bad file have their own status: 2 for a file that loads but has the wrong
    // root element, 1 for one that cannot be loaded at all.
    EXPECT_EQ(hub.Configure(corrupt), 2);
    EXPECT_EQ(Reason(), "config file corrupt");
    EXPECT_TRUE(SeriousFail());
    EXPECT_EQ(log.Count(LogLevel::FATAL, "SensorMaster:: Line Mobile PLatform not found in config file!"), 1);
    // Compared byte for byte, as even a harmless reformatting would mean that the refused file had
    // been written.
    EXPECT_EQ(ZorvanTest::ReadWholeFile(corrupt), "<Platform><Interface><Lidar/></Interface></Platform>\n");

    std::string broken = root.Write("B", "<MobilePlatform><Interface>").string();
    EXPECT_EQ(hub.Configure(broken), 1);
    EXPECT_EQ(ZorvanTest::ReadWholeFile(broken), "<MobilePlatform><Interface>");
    std::string missing = (root.Path() / "none.xml").string();
    EXPECT_EQ(hub.Configure(missing), 1);
    // A failed save must not create the file it could not find.
    EXPECT_FALSE(std::filesystem::exists(missing));
    // A file that does not load is named with the reason.
    EXPECT_EQ(log.Count(LogLevel::ERROR,
                        "SensorMaster:: could not read platform ini file " + broken +
                            " (line 1: XML_ERROR_MISMATCHED_ELEMENT, XMLElement name=Interface)"),
              1);
    EXPECT_EQ(log.Count(LogLevel::ERROR,
                        "SensorMaster:: could not read platform ini file " + missing + " (no such file)"),
              1);

    // No Interface: one is made, empty while the scanner is inactive.
    std::string bare = root.Write("N", "<MobilePlatform><Drive/></MobilePlatform>").string();
    EXPECT_EQ(hub.Configure(bare), 0);
    tinyxml2::XMLDocument d;
    ASSERT_EQ(d.LoadFile(bare.c_str()), tinyxml2::XML_SUCCESS);
    ASSERT_NE(d.RootElement()->FirstChildElement(), nullptr);
    // The new section is placed ahead of the Drive element that was there before.
    EXPECT_STREQ(d.RootElement()->FirstChildElement()->Name(), "Interface");
}

// A reader polling the platform file never finds it missing while saves
// run.
TEST_F(SensorHubConfigure, FileNeverAbsentDuringASave)
{
    std::string path = root.Write("P", Fixture("        <Lidar/>\n")).string();
    // With an active scanner every save has an entry to write, so the file is really rewritten
    // each time.
    hub.ActivateLidar();
    std::atomic<bool> done{false};
    std::atomic<int> missing{0}, polls{0};
    // Looks for the file without a pause while the saves run. A save that removed the file before
    // putting the new one in its place would leave a gap for this loop to count.
    std::thread reader([&] {
        while (!done.load()) {
            missing += std::filesystem::exists(path) ? 0 : 1;
            ++polls;
        }
    });
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(hub.Configure(path), 0);
    // Asks for more than 100 looks, so that a count of zero does not merely come from a reader
    // that hardly ran.
    ASSERT_TRUE(WaitFor([&] { return polls.load() > 100; }));
    done = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0);
    // The scanner's name in the final file shows that the saves did their work and the file was
    // not simply left alone.
    EXPECT_NE(ZorvanTest::ReadWholeFile(path).find("Slamtec RPLidar"), std::string::npos);
}

} // namespace
