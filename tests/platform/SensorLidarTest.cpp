// The laser scanner's geometry, blind angles, box and collision factors on
// hand-made nodes, its safety distances and its texts.

#include "platform/sensors/SensorLidar.h"
#include "platform/sensors/SerialLidarDriver.h"

#include "LidarNodes.h"
#include "SensorServer.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using DataTypes::Vector3;
using namespace Zorvan::Sensors;

// A driver that is never used: the tests hand the nodes over directly.
class IdleDriver : public LidarDriver {
public:
    LidarResult connect(const char*, std::uint32_t, std::uint32_t) override { return LidarResults::OperationFail; }
    bool isConnected() override { return false; }
    void disconnect() override {}
    LidarResult startMotor() override { return LidarResults::OperationFail; }
    LidarResult stopMotor() override { return LidarResults::Ok; }
    LidarResult startScan(bool, bool, std::uint32_t) override { return LidarResults::OperationFail; }
    LidarResult setMotorPWM(std::uint16_t) override { return LidarResults::Ok; }
    LidarResult grabScanDataHq(LidarNode*, std::size_t& count, std::uint32_t) override
    {
        count = 0;
        return LidarResults::OperationTimeout;
    }
    LidarResult ascendScanData(LidarNode*, std::size_t) override { return LidarResults::Ok; }
};

LidarNode Node(double angleDeg, double metres)
{
    LidarNode node;
    node.angle_z_q14 = static_cast<std::uint16_t>(std::lround(angleDeg * 16384.0 / 90.0));
    node.dist_mm_q2 = static_cast<std::uint32_t>(std::lround(metres * 4000.0));
    return node;
}

struct Scanner {
    explicit Scanner(LidarConfiguration c = Config()) : lidar(std::make_unique<IdleDriver>()) { lidar.Init(c); }
    static LidarConfiguration Config()
    {
        LidarConfiguration c;
        c.rangeLow = 0.1f;
        c.rangeHigh = 10.0f;
        return c;
    }
    std::vector<Vector3> Points(const std::vector<LidarNode>& nodes)
    {
        lidar.SetNodes(nodes);
        lidar.ComputePoints();
        std::vector<Vector3> points;
        bool fresh = false;
        factors = lidar.GetLatestScan(points, fresh);
        EXPECT_TRUE(fresh);
        return points;
    }
    SensorLidar lidar;
    Zorvan::CollisionOverrides factors;
};

void ExpectNear(const Vector3& a, const Vector3& b, double tolerance = 1e-3)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST(SensorLidar, Geometry)
{
    Scanner plain;
    auto p = plain.Points({{0, 4000, 0, 0}, {4096, 4000, 0, 0}});
    ASSERT_EQ(p.size(), 2u);
    ExpectNear(p[0], {1, 0, 0}, 1e-6);
    ExpectNear(p[1], {0.924f, -0.383f, 0});

    LidarConfiguration c = Scanner::Config();
    c.mountAngle = 180;
    c.xShift = -0.15f;
    Scanner mounted(c);
    p = mounted.Points({Node(0, 1.0)});
    ASSERT_EQ(p.size(), 1u);
    ExpectNear(p[0], {-1.15f, 0, 0});
}

TEST(SensorLidar, RangeBlindnessAndBox)
{
    LidarConfiguration c = Scanner::Config();
    c.rangeLow = 0.5f;
    c.rangeHigh = 2.0f;
    c.blindness = {{90.0f, 100.0f}};
    Scanner s(c);
    const auto p = s.Points(
        {Node(0, 0.5), Node(0, 2.0), Node(0, 0.49), Node(0, 2.01), Node(90, 1.0), Node(100, 1.0), Node(101, 1.0)});
    ASSERT_EQ(p.size(), 3u); // both range ends kept, both blind bounds hidden
    EXPECT_NEAR(p[0].x, 0.5, 1e-6);
    EXPECT_NEAR(p[1].x, 2.0, 1e-6);

    // The box of 0.23 x 0.17 m around the origin.
    Scanner box;
    auto at = [](double x, double y) {
        return Node(std::fmod(-std::atan2(y, x) * 180 / M_PI + 360, 360), std::hypot(x, y));
    };
    const auto q = box.Points({at(0.2, 0.1), at(0.24, 0.1), at(0.2, 0.18)});
    ASSERT_EQ(q.size(), 2u);
    ExpectNear(q[0], {0.24f, 0.1f, 0});
    ExpectNear(q[1], {0.2f, 0.18f, 0});
}

TEST(SensorLidar, FactorsPerPoint)
{
    struct Case {
        double x, y;
        Zorvan::CollisionOverrides factors;
    };
    for (const Case& c : {Case{0.6, 0.0, {0.5, 1, 1, 1}}, Case{0.6, 0.6, {}}, Case{0.3, -0.3, {0, 1, 1, 0}},
                          Case{-0.8, 0.0, {}}, Case{-0.6, 0.0, {1, 1, 0.5, 1}}, Case{0.0, 0.6, {1, 0.5, 1, 1}}}) {
        SensorLidar lidar(std::make_unique<IdleDriver>());
        lidar.Init(Scanner::Config());
        lidar.SetSafetyDistance({0.7f, 0.5f});
        EXPECT_NEAR(lidar.GetOuterSafetyRadius(), 0.7, 1e-6);
        lidar.SetNodes(ZorvanTest::InClearField(
            {Node(std::fmod(-std::atan2(c.y, c.x) * 180 / M_PI + 360, 360), std::hypot(c.x, c.y))}));
        lidar.ComputePoints();
        std::vector<Vector3> points;
        bool fresh = false;
        const Zorvan::CollisionOverrides f = lidar.GetLatestScan(points, fresh);
        EXPECT_NEAR(f.front, c.factors.front, 1e-3) << c.x << " " << c.y;
        EXPECT_NEAR(f.left, c.factors.left, 1e-3) << c.x << " " << c.y;
        EXPECT_NEAR(f.rear, c.factors.rear, 1e-3) << c.x << " " << c.y;
        EXPECT_NEAR(f.right, c.factors.right, 1e-3) << c.x << " " << c.y;
    }
}

TEST(SensorLidar, SafetyDistanceRule)
{
    struct Case {
        std::array<float, 2> given;
        float shift, rangeLow;
        float inner, outer;
    };
    for (const Case& c : {Case{{0.6f, 0.3f}, 0, 0.1f, 0.3f, 0.5f}, Case{{0.6f, 0.3f}, -0.15f, 0.3f, 0.55f, 0.75f},
                          Case{{0.5f, 0.3f}, -0.15f, 0.3f, 0.55f, 0.5f}}) {
        LidarConfiguration config = Scanner::Config();
        config.xShift = c.shift;
        config.rangeLow = c.rangeLow;
        SensorLidar lidar(std::make_unique<IdleDriver>());
        lidar.Init(config);
        lidar.SetSafetyDistance(c.given);
        EXPECT_NEAR(lidar.GetInnerSafetyRadius(), c.inner, 1e-6);
        EXPECT_NEAR(lidar.GetOuterSafetyRadius(), c.outer, 1e-6);
    }
}

TEST(SensorLidar, LatestScanOnceWithTheSameFactors)
{
    Scanner s;
    s.lidar.SetSafetyDistance({0.7f, 0.5f});
    s.lidar.SetNodes(ZorvanTest::InClearField({Node(0, 0.6)}));
    s.lidar.ComputePoints();
    std::vector<Vector3> points{{9, 9, 9}};
    bool fresh = false;
    const auto first = s.lidar.GetLatestScan(points, fresh);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(points.size(), 1u);
    points = {{9, 9, 9}};
    const auto second = s.lidar.GetLatestScan(points, fresh);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(points, (std::vector<Vector3>{{9, 9, 9}}));
    EXPECT_EQ(first, second);
    EXPECT_NEAR(first.front, 0.5, 1e-3);

    // The next scan replaces whatever the caller's vector held (the vectors
    // are exchanged, not appended to), and the scanner keeps its own copy.
    s.lidar.SetNodes({Node(90, 2.0), Node(180, 3.0)});
    s.lidar.ComputePoints();
    s.lidar.GetLatestScan(points, fresh);
    EXPECT_TRUE(fresh);
    ASSERT_EQ(points.size(), 2u);
    ExpectNear(points[0], {0, -2, 0});
    ExpectNear(points[1], {-3, 0, 0});
    std::vector<Vector3> kept;
    s.lidar.GetPoints(kept, false);
    EXPECT_EQ(kept, points);
    s.lidar.SetNodes({Node(0, 4.0)});
    s.lidar.ComputePoints();
    s.lidar.GetLatestScan(points, fresh);
    ASSERT_EQ(points.size(), 1u);
    ExpectNear(points[0], {4, 0, 0});
}

// A scanner configured anew (a project read again) holds the drive until
// its own first scan, however fresh the last scan of the old configuration.
TEST(SensorLidar, AScanOfTheLastConfigurationFreesNoWayAfterANewOne)
{
    Scanner s;
    s.lidar.SetNodes(ZorvanTest::InClearField({}));
    s.lidar.ComputePoints();
    std::vector<Vector3> points;
    bool fresh = false;
    const Zorvan::CollisionOverrides before = s.lidar.GetLatestScan(points, fresh);
    ASSERT_FALSE(before.stale);
    ASSERT_EQ(before.front, 1.0);

    s.lidar.Init(Scanner::Config());
    const Zorvan::CollisionOverrides after = s.lidar.GetLatestScan(points, fresh);
    EXPECT_FALSE(fresh);
    EXPECT_TRUE(after.stale);
    EXPECT_EQ(after, (Zorvan::CollisionOverrides{0.0, 0.0, 0.0, 0.0, true}));

    s.lidar.SetNodes(ZorvanTest::InClearField({}));
    s.lidar.ComputePoints();
    EXPECT_EQ(s.lidar.GetLatestScan(points, fresh), Zorvan::CollisionOverrides{});
    EXPECT_TRUE(fresh);
}

TEST(SensorLidar, NameAndTexts)
{
    LidarConfiguration c = Scanner::Config();
    c.name = "";
    SensorLidar lidar(std::make_unique<IdleDriver>());
    lidar.Init(c);
    EXPECT_EQ(lidar.GetName(), "LidarSensor");
    std::string text = "before";
    unsigned int code = 0x80008004u;
    EXPECT_FALSE(SensorLidar::TranslateErrorCode(code, text));
    EXPECT_EQ(text, "Uknown Error");
    code = 0x80008002u;
    SensorLidar::TranslateErrorCode(code, text);
    EXPECT_EQ(text, "Operation timed out");
    text = "kept";
    code = 0;
    EXPECT_TRUE(SensorLidar::TranslateErrorCode(code, text));
    EXPECT_EQ(text, "kept");
}

TEST(LidarNodeDecoder, NodesThroughGarbage)
{
    // Start node at 0 degrees 1 m, then 90 degrees 2 m.
    const std::vector<std::uint8_t> node1{0x01 | (15 << 2), 0x01, 0x00, 0xA0, 0x0F};
    const unsigned q6 = 90 * 64;
    const std::vector<std::uint8_t> node2{0x02 | (15 << 2), static_cast<std::uint8_t>(((q6 & 0x7F) << 1) | 1),
                                          static_cast<std::uint8_t>(q6 >> 7), 0x40, 0x1F};
    std::vector<std::uint8_t> stream = node1;
    stream.insert(stream.end(), {0x00, 0x00, 0xFE}); // garbage
    stream.insert(stream.end(), node2.begin(), node2.end());
    LidarNodeDecoder decoder;
    std::vector<LidarNode> nodes;
    decoder.Feed(stream.data(), stream.size(), nodes);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].flag, 1);
    EXPECT_EQ(nodes[0].dist_mm_q2, 4000u);
    EXPECT_EQ(nodes[1].flag, 0);
    EXPECT_EQ(nodes[1].angle_z_q14, 16384);
    EXPECT_EQ(nodes[1].dist_mm_q2, 8000u);
}

TEST(SerialLidarDriver, RequestBytes)
{
    EXPECT_EQ(SerialLidarDriver::Request(0x20), (std::vector<std::uint8_t>{0xA5, 0x20}));
    // PWM 600 = 0x0258: A5 F0 02 58 02 and their XOR.
    EXPECT_EQ(SerialLidarDriver::Request(0xF0, {0x58, 0x02}),
              (std::vector<std::uint8_t>{0xA5, 0xF0, 0x02, 0x58, 0x02, 0xA5 ^ 0xF0 ^ 0x02 ^ 0x58 ^ 0x02}));
}

} // namespace

namespace {

// A driver whose scan start fails and that counts the calls.
class RefusingDriver : public IdleDriver {
public:
    LidarResult connect(const char*, std::uint32_t, std::uint32_t) override
    {
        connected = true;
        ++connects;
        return LidarResults::Ok;
    }
    bool isConnected() override { return connected; }
    void disconnect() override { connected = false; }
    LidarResult startMotor() override { return LidarResults::Ok; }
    LidarResult startScan(bool, bool, std::uint32_t) override { return LidarResults::OperationFail; }
    std::atomic<bool> connected{false};
    std::atomic<int> connects{0};
};

TEST(SensorLidar, FailedScanStartClearsRunning)
{
    auto driver = std::make_unique<RefusingDriver>();
    RefusingDriver& d = *driver;
    SensorLidar lidar(std::move(driver));
    lidar.Init(Scanner::Config());
    ZorvanTest::DrainRelay();
    lidar.Start();
    ASSERT_TRUE(ZorvanTest::WaitFor([&] {
        const auto errors = ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), Zorvan::Logging::LogLevel::ERROR);
        return std::find(errors.begin(), errors.end(), "SensorLidar: Could not start Scan: Operation failed") !=
            errors.end();
    }));
    ASSERT_TRUE(ZorvanTest::WaitFor([&] { return !lidar.IsRunning(); }));
    d.connected = false;
    lidar.Start(); // tries again
    ASSERT_TRUE(ZorvanTest::WaitFor([&] { return d.connects.load() == 2; }));
    lidar.Stop();
}

} // namespace

namespace {

// A driver whose connect waits until the test lets it go, then scans
// nothing (each grab times out at once).
class SlowConnectDriver : public IdleDriver {
public:
    LidarResult connect(const char*, std::uint32_t, std::uint32_t) override
    {
        entered = true;
        ZorvanTest::WaitFor([&] { return release.load(); });
        connected = true;
        return LidarResults::Ok;
    }
    bool isConnected() override { return connected; }
    void disconnect() override { connected = false; }
    LidarResult startMotor() override { return LidarResults::Ok; }
    LidarResult startScan(bool, bool, std::uint32_t) override { return LidarResults::Ok; }
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> connected{false};
};

// Stop while the thread still connects (a restart right after Start): the
// thread ends, Stop returns and the port is closed.
TEST(SensorLidar, StopWhileConnectingEndsTheThread)
{
    auto driver = std::make_unique<SlowConnectDriver>();
    SlowConnectDriver& d = *driver;
    SensorLidar lidar(std::move(driver));
    lidar.Init(Scanner::Config());
    lidar.Start();
    ASSERT_TRUE(ZorvanTest::WaitFor([&] { return d.entered.load(); }));
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        stopping = true;
        lidar.Stop();
        stopped = true;
    });
    ASSERT_TRUE(ZorvanTest::WaitFor([&] { return stopping.load(); }));
    d.release = true;
    const bool ended = ZorvanTest::WaitFor([&] { return stopped.load(); });
    if (!ended)
        std::abort(); // the thread scans on after Stop: nothing can be joined
    stopper.join();
    EXPECT_FALSE(lidar.IsRunning());
    EXPECT_FALSE(d.connected.load());
}

} // namespace

namespace {

using ZorvanTest::InClearField;
using ZorvanTest::LidarNodeAt;

// Nodes every step degrees from `from` up to `to` (both included), at
// distance metres.
std::vector<LidarNode> Sweep(double from, double to, double step, double metres = 2.0)
{
    std::vector<LidarNode> nodes;
    for (double a = from; a <= to + 1e-9; a += step)
        nodes.push_back(LidarNodeAt(a, metres, nodes.empty()));
    return nodes;
}

TEST(SensorLidar, OnlyAWholeRevolutionInOrderIsAScan)
{
    struct Case {
        const char* name;
        std::vector<LidarNode> nodes;
        const char* reason; // nullptr: whole
    };
    std::vector<LidarNode> outOfOrder = Sweep(0, 359, 1);
    outOfOrder[120] = LidarNodeAt(30, 2.0);
    std::vector<LidarNode> jitter = Sweep(0, 359, 1);
    jitter[120] = LidarNodeAt(118.5, 2.0); // half a degree behind its neighbour
    std::vector<LidarNode> turned = Sweep(180, 359, 1);
    for (const LidarNode& n : Sweep(0, 179, 1))
        turned.push_back(n);
    std::vector<LidarNode> startFlags(400, LidarNodeAt(0, 2.0, true));
    for (std::size_t i = 0; i < startFlags.size(); ++i)
        startFlags[i] = LidarNodeAt(static_cast<double>(i % 360), 2.0, true);
    for (const Case& c : {
             Case{"a degree apart", Sweep(0, 359, 1), nullptr},
             Case{"four degrees apart", Sweep(2, 358, 4), nullptr},
             Case{"jitter of half a degree", jitter, nullptr},
             Case{"rear half only", Sweep(100, 260, 1), "a gap in the field"},
             Case{"one start-flag node", {LidarNodeAt(0, 2.0, true)}, "too few nodes"},
             Case{"a start flag closing after three nodes", Sweep(0, 2, 1), "too few nodes"},
             Case{"a gap of eight degrees",
                  [] {
                      std::vector<LidarNode> n = Sweep(0, 99, 1);
                      for (const LidarNode& m : Sweep(108, 359, 1))
                          n.push_back(m);
                      return n;
                  }(),
                  "a gap in the field"},
             Case{"a gap round to the start", Sweep(6, 353, 1), "a gap in the field"},
             Case{"a stray node", outOfOrder, "nodes out of order"},
             Case{"a revolution turned by half", turned, "nodes out of order"},
             Case{"two revolutions of start flags", startFlags, "nodes out of order"},
         }) {
        const char* reason = SensorLidar::CheckRevolution(c.nodes.data(), c.nodes.size());
        EXPECT_STREQ(reason, c.reason) << c.name;
    }
}

// A scanner mounted backwards 0.15 m behind the origin (the hub's built-in
// settings), inner 0.3 m, outer 0.5 m: whatever no reading shows is
// blocked; blind angles are the configuration's and need none.
TEST(SensorLidar, ASectorWithoutAValidReadingBlocksItsZones)
{
    struct Case {
        const char* name;
        double from, to; // degrees of the scanner whose nodes are replaced
        double metres; // by nodes at this distance (0: no echo)
        bool blind; // the angles are configured blind (and get no nodes)
        Zorvan::CollisionOverrides factors;
    };
    // The scanner's 180 degrees look straight ahead: its rays near there
    // pass points within inner of both axes, beside the platform too.
    for (const Case& c : {
             Case{"all seen", 0, -1, 0, false, {1, 1, 1, 1}},
             Case{"no echo ahead", 160, 200, 0.0, false, {0, 0, 1, 0}},
             Case{"echoes too close to trust ahead", 160, 200, 0.05, false, {0, 0, 1, 0}},
             Case{"echoes beyond the range ahead", 160, 200, 30.0, false, {1, 1, 1, 1}},
             Case{"blind ahead", 160, 200, 0.0, true, {1, 1, 1, 1}},
             Case{"nothing but the rear half", 0, 99.5, 0.0, false, {1, 0, 0, 0}},
         }) {
        LidarConfiguration config = Scanner::Config();
        config.mountAngle = 180;
        config.xShift = -0.15f;
        if (c.blind)
            config.blindness = {{static_cast<float>(c.from), static_cast<float>(c.to)}};
        Scanner s(config);
        s.lidar.SetSafetyDistance({0.5f, 0.3f});
        std::vector<LidarNode> nodes;
        for (int degree = 0; degree < 360; ++degree) {
            const bool replaced = degree >= c.from && degree <= c.to;
            if (replaced && c.blind)
                continue;
            nodes.push_back(LidarNodeAt(degree, replaced ? c.metres : 20.0));
        }
        if (std::string(c.name) == "nothing but the rear half")
            for (int degree = 261; degree < 360; ++degree)
                nodes[static_cast<std::size_t>(degree)] = LidarNodeAt(degree, 0.0);
        s.Points(nodes);
        EXPECT_EQ(s.factors, c.factors) << c.name;
    }
}

// Revolutions as a driver hands them out, one per grab; a grab of an empty
// entry times out (a silence); after the list, every grab times out. Each
// grab waits for the test's go, so the test sees every outcome alone.
class ScriptedDriver : public IdleDriver {
public:
    struct Grab {
        std::vector<LidarNode> nodes; // empty: a time-out
        std::chrono::milliseconds takes{0}; // moves the clock
    };
    ScriptedDriver(ZorvanTest::FakeClock& clock, std::vector<Grab> grabs) : m_Clock(clock), m_Grabs(std::move(grabs)) {}
    LidarResult connect(const char*, std::uint32_t, std::uint32_t) override { return LidarResults::Ok; }
    bool isConnected() override { return true; }
    LidarResult startMotor() override { return LidarResults::Ok; }
    LidarResult startScan(bool, bool, std::uint32_t) override { return LidarResults::Ok; }
    LidarResult grabScanDataHq(LidarNode* nodes, std::size_t& count, std::uint32_t) override
    {
        const std::size_t index = m_Entered.fetch_add(1);
        count = 0;
        if (!ZorvanTest::WaitFor([&] { return m_Go.load() > index || m_Stop.load(); }, std::chrono::seconds(60)) ||
            m_Stop.load() || index >= m_Grabs.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return LidarResults::OperationTimeout;
        }
        const Grab& grab = m_Grabs[index];
        m_Clock.Advance(grab.takes);
        if (grab.nodes.empty())
            return LidarResults::OperationTimeout;
        count = grab.nodes.size();
        std::copy_n(grab.nodes.begin(), count, nodes);
        return LidarResults::Ok;
    }
    // Lets grab n run; true once its outcome is dealt with (the scanning
    // thread entered the next grab).
    bool Run(std::size_t n)
    {
        m_Go = n + 1;
        return ZorvanTest::WaitFor([&] { return m_Entered.load() > n + 1; });
    }
    void Release() { m_Stop = true; }

private:
    ZorvanTest::FakeClock& m_Clock;
    std::vector<Grab> m_Grabs;
    std::atomic<std::size_t> m_Entered{0};
    std::atomic<std::size_t> m_Go{0};
    std::atomic<bool> m_Stop{false};
};

TEST(SensorLidar, RevolutionsThatAreNoScanAreDroppedCountedAndReported)
{
    using namespace std::chrono_literals;
    using Grab = ScriptedDriver::Grab;
    const std::vector<LidarNode> whole = Sweep(0, 359, 1);
    struct Step {
        Grab grab;
        bool scan; // a new scan follows
        std::uint64_t dropped; // in all, after it
    };
    const std::vector<Step> steps = {
        {{whole, 100ms}, true, 0},
        {{Sweep(100, 260, 1), 100ms}, false, 1},
        {{{LidarNodeAt(0, 2.0, true)}, 1ms}, false, 2},
        {{whole, 100ms}, true, 2},
        // Silent for 600 ms, then the start flag closes the revolution
        // that was cut off: old data, no scan.
        {{whole, 600ms}, false, 3},
        {{whole, 100ms}, true, 3},
        // A silence longer than the grab's time-out, then the same.
        {{{}, 2000ms}, false, 3},
        {{whole, 100ms}, false, 4},
        {{whole, 100ms}, true, 4},
    };
    ZorvanTest::FakeClock clock;
    std::vector<Grab> grabs;
    for (const Step& s : steps)
        grabs.push_back(s.grab);
    auto driver = std::make_unique<ScriptedDriver>(clock, grabs);
    ScriptedDriver& d = *driver;
    SensorLidar lidar(std::move(driver));
    lidar.SetClock(clock.Function());
    lidar.Init(Scanner::Config());
    ZorvanTest::LogLines log;
    lidar.Start();
    std::vector<Vector3> points;
    bool fresh = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        ASSERT_TRUE(d.Run(i)) << i;
        EXPECT_EQ(lidar.DroppedRevolutions(), steps[i].dropped) << i;
        lidar.GetLatestScan(points, fresh);
        EXPECT_EQ(fresh, steps[i].scan) << i;
    }
    // At most one line a second (on the scanner's clock), the next with the
    // count of those held back.
    EXPECT_EQ(log.Texts(Zorvan::Logging::LogLevel::WARN),
              (std::vector<std::string>{
                  "SensorLidar: Dropped a revolution that is no whole scan: a gap in the field",
                  "SensorLidar: Dropped a revolution that is no whole scan: it spans a silence (2 more in the last "
                  "second)"}));
    d.Release();
    lidar.Stop();
}

} // namespace

namespace {

// Another thread holds the scanner's lock (the scanning thread computing a
// scan, the project writer reading the port): the cycle's call returns at
// once with the factors it took last, and the new scan comes with the next
// call.
TEST(SensorLidar, TheCycleNeverWaitsForTheScannersLock)
{
    Scanner s;
    s.lidar.SetSafetyDistance({0.7f, 0.5f});
    s.lidar.SetNodes(ZorvanTest::InClearField({Node(0, 0.6)}));
    s.lidar.ComputePoints();
    std::vector<Vector3> points;
    bool fresh = false;
    const Zorvan::CollisionOverrides first = s.lidar.GetLatestScan(points, fresh);
    ASSERT_TRUE(fresh);
    s.lidar.SetNodes(ZorvanTest::InClearField({Node(0, 0.65)}));
    s.lidar.ComputePoints();
    std::atomic<bool> held{false}, release{false}, returned{false};
    std::thread holder([&] {
        s.lidar.WhileLocked([&] {
            held = true;
            ZorvanTest::WaitFor([&] { return release.load(); });
        });
    });
    ASSERT_TRUE(ZorvanTest::WaitFor([&] { return held.load(); }));
    Zorvan::CollisionOverrides during;
    bool freshDuring = true;
    std::thread cycle([&] {
        during = s.lidar.GetLatestScan(points, freshDuring);
        returned = true;
    });
    const bool didReturn = ZorvanTest::WaitFor([&] { return returned.load(); });
    release = true;
    holder.join();
    cycle.join();
    EXPECT_TRUE(didReturn) << "the call waited for the lock";
    EXPECT_FALSE(freshDuring);
    EXPECT_EQ(during, first);
    const Zorvan::CollisionOverrides next = s.lidar.GetLatestScan(points, fresh);
    EXPECT_TRUE(fresh);
    EXPECT_NEAR(next.front, 0.75, 1e-3);
}

} // namespace
