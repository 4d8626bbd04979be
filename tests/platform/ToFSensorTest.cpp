// The time-of-flight ring: lines to distances, zones to points, the cloud,
// malformed and oversized input, and the reader against the emulated ring
// on a pseudo-terminal pair.

#include "platform/sensors/ToFSensor.h"

#include "SensorServer.h"
#include "SerialPair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <numbers>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;
using Zorvan::Sensors::SensorTiming;
using Zorvan::Sensors::ToFSensor;
using ZorvanTest::LogLines;
using ZorvanTest::SerialPair;
using ZorvanTest::WaitFor;

// A full line has 65 fields, the sensor's number and 64 distances in millimetres. The rejected
// lines below use other counts through the last argument.
std::string DataLine(int sensor, int distance, int fields = 64)
{
    std::string line = std::to_string(sensor);
    for (int i = 0; i < fields; ++i)
        line += "," + std::to_string(distance);
    return line + "\r\n";
}

double Deg(double rad) { return rad * 180.0 / std::numbers::pi; }

TEST(ToFSensor, SensorTwoAroundMinusNinetyDegrees)
{
    ToFSensor tof;
    EXPECT_EQ(tof.HandleBytes(DataLine(2, 1000)), 1);
    for (std::size_t z = 0; z < 64; ++z) {
        // Back into sensor 2's own frame: turned by +90 degrees, the mount
        // taken off.
        const Vector3 p = tof.Point(2, z);
        // Turning by +90 degrees maps (x, y) to (-y, x), and 93.5 mm is the distance of the mount
        // from the centre. A point at (0, -1093.5, 0) would come back as (1000, 0, 0), straight
        // ahead of the sensor.
        const double x = -p.y - 93.5;
        const double y = p.x;
        const double length = std::sqrt(x * x + y * y + p.z * p.z);
        EXPECT_NEAR(length, 1000.0, 0.1) << z;
        // The outermost zones look 19.7 degrees off the axis, sideways as well as up and down.
        EXPECT_LE(std::fabs(Deg(std::atan2(y, x))), 19.7) << z;
        EXPECT_LE(std::fabs(Deg(std::asin(p.z / length))), 19.7) << z;
    }
    // The other sensors have had no line, so their distances are zero and their points sit on the
    // mounts, 45 degrees apart clockwise. Sensor 1 gives 93.5 * cos(-45) = 66.1 and y = -66.1.
    for (std::size_t s : {0u, 1u, 3u, 4u, 5u}) {
        const double a = -45.0 * static_cast<double>(s) * std::numbers::pi / 180.0;
        EXPECT_NEAR(tof.Point(s, 17).x, 93.5 * std::cos(a), 1e-3) << s;
        EXPECT_NEAR(tof.Point(s, 17).y, 93.5 * std::sin(a), 1e-3) << s;
        EXPECT_NEAR(tof.Point(s, 17).z, 0.0, 1e-3) << s;
    }
}

TEST(ToFSensor, ZoneZeroOfSensorZero)
{
    ToFSensor tof;
    std::string line = "0,1000";
    for (int i = 1; i < 64; ++i)
        line += ",0";
    tof.HandleBytes(line + "\r\n");
    // Without the mount x is 886.5, and (886.5, 317, 337) has the length 1000 that was sent. Both
    // angles are about 19.7 degrees, a corner of the zone grid.
    EXPECT_NEAR(tof.Point(0, 0).x, 980.0, 1.0);
    EXPECT_NEAR(tof.Point(0, 0).y, 317.0, 1.0);
    EXPECT_NEAR(tof.Point(0, 0).z, 337.0, 1.0);
    std::vector<Vector3> cloud;
    tof.GetData(cloud);
    // The cloud holds 6 sensors with 64 zones each, sensor by sensor, and is in metres while Point
    // gives millimetres.
    ASSERT_EQ(cloud.size(), 384u);
    EXPECT_NEAR(cloud[0].x, 0.980, 1e-3);
    EXPECT_NEAR(cloud[0].y, 0.317, 1e-3);
    EXPECT_NEAR(cloud[0].z, 0.337, 1e-3);
}

TEST(ToFSensor, GetDataAppendsNothingBeforeTheFirstLine)
{
    ToFSensor tof;
    std::vector<Vector3> cloud{{1, 2, 3}};
    tof.GetData(cloud);
    EXPECT_EQ(cloud.size(), 1u);
    tof.HandleBytes(DataLine(1, 500));
    tof.GetData(cloud);
    // One line from one sensor is enough for the whole ring to be appended: the point already
    // there plus 384. GetData does not clear, so a caller that reuses its vector has to.
    EXPECT_EQ(cloud.size(), 385u);
}

// A line that must change no distance, with the line it logs.
struct RejectedLine {
    const char* name;
    std::string bytes;
    // Has no effect when the text is empty, since the log is not looked at then.
    LogLevel level;
    std::string text; // empty: no line at all
    int dataLines; // counted towards a reading pass
    friend void PrintTo(const RejectedLine& line, std::ostream* out) { *out << line.name; }
};

class ToFRejectedLine : public testing::TestWithParam<RejectedLine> {};

TEST_P(ToFRejectedLine, ChangesNothingAndTheNextLineCounts)
{
    ToFSensor tof;
    // Most of the bad lines name sensor 3, so a field stored from them would show as a change from
    // 700.
    tof.HandleBytes(DataLine(3, 700));
    LogLines log;
    // Lines that fail in conversion print to standard output; capturing it keeps that out of the
    // test's own output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(tof.HandleBytes(GetParam().bytes), GetParam().dataLines);
    testing::internal::GetCapturedStdout();
    if (!GetParam().text.empty()) {
        EXPECT_EQ(log.Count(GetParam().level, GetParam().text), 1);
    }
    for (std::size_t z = 0; z < 64; ++z)
        ASSERT_EQ(tof.Distance(3, z), 700);
    // Nothing of the bad line may remain in the buffer, or this line would be misread.
    EXPECT_EQ(tof.HandleBytes(DataLine(3, 800)), 1);
    EXPECT_EQ(tof.Distance(3, 63), 800);
}

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The sizes in the messages include the sensor's number, so 63 distances are reported as 64 and 80
// as 81. The line with the 40-digit field has the right count of 65 and is refused all the same.
// The last two also have 65 fields and so get as far as the conversion, where a letter or a value
// beyond 32 bits stops them; they still count as data lines.
INSTANTIATE_TEST_SUITE_P(
    Table, ToFRejectedLine,
    testing::Values(RejectedLine{"SensorSix", DataLine(6, 1), LogLevel::WARN,
                                 "ToFSensor: No fitting Sensor identifier. Value: 6", 1},
                    RejectedLine{"SensorMinusOne", DataLine(-1, 1), LogLevel::WARN,
                                 "ToFSensor: No fitting Sensor identifier. Value: -1", 1},
                    RejectedLine{"ErrorMessage", "Sensor 3 Error 12\r\n", LogLevel::ERROR,
                                 "ToFSensor: Sensor 3 Error 12", 0},
                    RejectedLine{"OtherMessage", "booting\r\n", LogLevel::ERROR, "", 0},
                    RejectedLine{"SixtyFourFields", DataLine(3, 1, 63), LogLevel::ERROR,
                                 "ToFSensor: Vector not inside expected bounds. Size: 64", 0},
                    RejectedLine{"BareLineEnd", "\r\n", LogLevel::ERROR,
                                 "ToFSensor: Vector not inside expected bounds. Size: 0", 0},
                    RejectedLine{"OverLongLine", DataLine(3, 1, 80), LogLevel::ERROR,
                                 "ToFSensor: Vector not inside expected bounds. Size: 81", 0},
                    RejectedLine{"OverLongField", "3," + std::string(40, '5') + Repeat(",1", 63) + "\r\n",
                                 LogLevel::ERROR, "ToFSensor: Vector not inside expected bounds. Size: 65", 0},
                    // Conversion failures drop the whole line (fields before the bad
                    // one are not stored).
                    RejectedLine{"FieldWithoutDigits", "3" + Repeat(",5", 40) + ",x" + Repeat(",5", 23) + "\r\n",
                                 LogLevel::ERROR, "", 1},
                    RejectedLine{"FieldOutOfRange", "3" + Repeat(",5", 40) + ",99999999999" + Repeat(",5", 23) + "\r\n",
                                 LogLevel::ERROR, "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToFSensor, BadFieldPrintsTheTwoLinesAndReadingGoesOn)
{
    ToFSensor tof;
    testing::internal::CaptureStdout();
    // Ten good distances, the bad field and 53 more make a complete line, so it is the conversion
    // that fails and not the count.
    tof.HandleBytes("2" + Repeat(",5", 10) + ",--" + Repeat(",5", 53) + "\r\n");
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "Could not read serial Data. Connected Serial Device probably disconnected.\nRetrying connection in 5s\n");
    // The first distance was a good 5, yet zero remains: nothing is stored unless the whole line
    // converts.
    EXPECT_EQ(tof.Distance(2, 0), 0);
    EXPECT_EQ(tof.HandleBytes(DataLine(2, 9)), 1);
}

TEST(ToFSensor, SeparatorsAndSplitLines)
{
    ToFSensor tof;
    // ",," is one separator; a line may arrive in pieces.
    const std::string line = "4,," + DataLine(0, 250).substr(2);
    // The first 50 bytes end behind the twelfth 250 and hold no line end, so no line is counted.
    // They are kept, and the second call completes all 64 distances from both pieces.
    EXPECT_EQ(tof.HandleBytes(line.substr(0, 50)), 0);
    EXPECT_EQ(tof.HandleBytes(line.substr(50)), 1);
    EXPECT_EQ(tof.Distance(4, 0), 250);
    EXPECT_EQ(tof.Distance(4, 63), 250);
}

TEST(ToFSensor, NoSeparatorKeepsMemoryBounded)
{
    ToFSensor tof;
    LogLines log;
    // Ten blocks of 1 MiB arrive without a comma or a line end. The line end after them closes one
    // single field, hence size 1 and one message for all 10 MiB.
    const std::string block(1 << 20, '7');
    for (int i = 0; i < 10; ++i)
        tof.HandleBytes(block);
    tof.HandleBytes("\r\n");
    EXPECT_EQ(log.Count(LogLevel::ERROR, "ToFSensor: Vector not inside expected bounds. Size: 1"), 1);
    EXPECT_EQ(tof.HandleBytes(DataLine(5, 42)), 1);
    EXPECT_EQ(tof.Distance(5, 10), 42);
}

TEST(ToFSensor, GlobalVectorFilter)
{
    ToFSensor tof;
    tof.HandleBytes(DataLine(0, 1000));
    // The first call takes the points as a 300 mm outward jump from zero.
    tof.globalVectorFilter();
    EXPECT_EQ(tof.Point(0, 20).x, 0.0f);
    // Sixth identical value in a row (score back from 6 to above 5): a
    // new jump is suppressed, repeats are suppressed from the sixth.
    ToFSensor still;
    std::vector<bool> suppressed;
    // Lines go to sensor 1 while the check looks at sensor 0, whose point never moves. The seven
    // rounds give the scores 0 to 6, so just the last entry is true.
    for (int i = 0; i < 7; ++i) {
        still.HandleBytes(DataLine(1, 200));
        still.globalVectorFilter();
        // A suppressed point is set to exactly zero, while one let through keeps the mount's 93.5,
        // so the exact comparison is sound.
        suppressed.push_back(still.Point(0, 0).x == 0.0f);
    }
    // Sensor 0 sits at its mount (93.5, 0, 0) all along: no jump, scores
    // 0 (first differs from zero), then 1, 2, ... suppressed at 6.
    EXPECT_EQ(suppressed, (std::vector<bool>{false, false, false, false, false, false, true}));
}

// ---- Against the emulated ring ------------------------------------------

class ToFSerial : public testing::Test {
protected:
    void Start(const std::vector<std::string>& lines, std::vector<std::string> options = {})
    {
        std::string text;
        for (const std::string& l : lines)
            text += l + "\n";
        const auto file = pair.Dir().WriteFile("lines.txt", text);
        // The file goes in front of the caller's options, which stay in their order behind it.
        options.insert(options.begin(), {"--lines", file.string()});
        pair.StartEmulator("tof_emulator.py", options);
    }
    std::string Line(int sensor, int distance)
    {
        std::string l = DataLine(sensor, distance);
        // Takes the line end off again, because Start puts one behind each line it writes.
        return l.substr(0, l.size() - 2);
    }
    SensorTiming NoStartupWait()
    {
        // The replacement notes the time asked for and returns at once, so a test does not sit
        // through the start-up wait. It holds a pointer to the fixture, which outlives the sensors
        // because they are locals of the test bodies.
        return {{}, [this](std::chrono::nanoseconds d, const std::atomic<bool>&) { waits.push_back(d); }};
    }

    SerialPair pair;
    std::vector<std::chrono::nanoseconds> waits;
};

TEST_F(ToFSerial, CloudFollowsTheLinesAndTheTerminalIsRaw)
{
    Start({Line(0, 100), Line(1, 200), Line(2, 300), Line(3, 400), Line(4, 500), Line(5, 600)});
    ToFSensor tof;
    tof.Init("Ring", pair.Device());
    tof.SetTiming(NoStartupWait());
    LogLines log;
    tof.Start();
    // The same lines handed over directly give the cloud to expect.
    ToFSensor reference;
    // Distances of 100 to 600 mm for sensors 0 to 5, the same as in the lines given to the
    // emulator.
    for (int s = 0; s < 6; ++s)
        reference.HandleBytes(DataLine(s, 100 * (s + 1)));
    std::vector<Vector3> expected;
    reference.GetData(expected);
    // Index 5 * 64 is zone 0 of sensor 5, whose line comes last, so a match means the lines have
    // got through to the end. Both sensors do the same arithmetic, which allows the floats to be
    // compared exactly.
    ASSERT_TRUE(WaitFor([&] {
        std::vector<Vector3> cloud;
        tof.GetData(cloud);
        return cloud.size() == 384 && cloud[5 * 64].x == expected[5 * 64].x && cloud[5 * 64].y == expected[5 * 64].y;
    }));
    // One wait was asked for, of 15 s, although the replacement did not spend it.
    EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{15s}));
    EXPECT_EQ(log.Count(LogLevel::INFO, "SensorClientToF: Sensors initialized!"), 1);
    EXPECT_EQ(log.Count(LogLevel::INFO, "ToF Sensor: Connection successful"), 1);
    // The driver's end as the driver left it.
    System::Process stty;
    // Runs while the driver still has the terminal open, so it shows the settings in use and not
    // those left after Stop.
    stty.Start("stty", {"stty", "-F", pair.Device(), "-a"});
    std::string settings;
    ASSERT_TRUE(stty.Wait(30s, &settings));
    // A leading minus means the mode is off. The blank behind -echo keeps it from matching longer
    // names such as -echoe. With min and time both 0, a read returns at once when nothing has
    // arrived.
    for (const char* flag :
         {"speed 115200", "cs8", "-parenb", "-icanon", "-echo ", "-isig", "-ixon", "min = 0", "time = 0"})
        EXPECT_NE(settings.find(flag), std::string::npos) << flag << " in " << settings;
    tof.Stop();
    EXPECT_FALSE(tof.IsRunning());
}

TEST_F(ToFSerial, FloodWithoutSeparatorThenLines)
{
    Start({Line(4, 321)}, {"--flood"});
    ToFSensor tof;
    tof.Init("Ring", pair.Device());
    tof.SetTiming(NoStartupWait());
    tof.Start();
    ASSERT_TRUE(WaitFor([&] {
        std::vector<Vector3> cloud;
        tof.GetData(cloud);
        // Without a reading the point would sit on its mount, 0.0935 m from the centre. With 321
        // mm zone 0 is about 0.41 m away, so 0.3 tells the two apart.
        return cloud.size() == 384 && cloud[4 * 64].Length() > 0.3f;
    }));
}

TEST_F(ToFSerial, LifeCycle)
{
    Start({}, {"--silent"});
    LogLines log;
    {
        // No port: the thread ends with its line, not running; a Start
        // after it tries again.
        ToFSensor none;
        // With an empty port the message has nothing between "on" and the exclamation mark.
        none.Init("Ring", "");
        none.Start();
        ASSERT_TRUE(WaitFor(
            [&] { return log.Count(LogLevel::ERROR, "SensorClientToF: ERROR - could not connect on !") == 1; }));
        EXPECT_FALSE(none.IsRunning());
        // The same object is set up again with another port, which works because its first thread
        // has ended.
        none.Init("Ring", (pair.Dir() / "absent").string());
        none.Start();
        ASSERT_TRUE(WaitFor([&] {
            return log.Count(LogLevel::WARN,
                             "ToF Sensor: Trying serial port " + (pair.Dir() / "absent").string() +
                                 " - does not exist") == 1;
        }));
    }
    {
        // A regular file is no terminal.
        const auto file = pair.Dir().WriteFile("plain", "x");
        ToFSensor plain;
        plain.Init("Ring", file.string());
        plain.Start();
        ASSERT_TRUE(WaitFor([&] { return log.Count(LogLevel::ERROR, "Error: device is not a tty...") == 1; }));
    }
    {
        // Stop during the 15 s start-up wait ends the thread without
        // entering the loop.
        ToFSensor waiting;
        // SetTiming is left out here, so the real 15 s wait applies and Stop has to break it off.
        waiting.Init("Ring", pair.Device());
        waiting.Start();
        ASSERT_TRUE(WaitFor(
            [&] { return log.Count(LogLevel::INFO, "SensorClientToF: Connected on port: " + pair.Device()) >= 1; }));
        waiting.Start(); // still connecting: nothing
        waiting.Stop();
        EXPECT_FALSE(waiting.IsRunning());
        // The log is shared by all blocks, so this holds just because no sensor before it got past
        // the start-up wait. The block with the restarts has to stay behind this one.
        EXPECT_EQ(log.Count(LogLevel::INFO, "SensorClientToF: Sensors initialized!"), 0);
    }
    {
        // Restarts close the previous descriptor.
        ToFSensor ring;
        ring.Init("Ring", pair.Device());
        ring.SetTiming(NoStartupWait());
        auto openFds = [] {
            // Walking the directory takes a descriptor of its own, but it does so in both counts
            // and cancels out.
            return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                 std::filesystem::directory_iterator());
        };
        ring.Start();
        ASSERT_TRUE(WaitFor([&] { return ring.IsRunning(); }));
        ring.Stop();
        // Counted after one full start and stop, so that whatever the first run opens for good is
        // already included. A descriptor lost per restart would then show as 20 more.
        const auto before = openFds();
        for (int i = 0; i < 20; ++i) {
            ring.Start();
            ASSERT_TRUE(WaitFor([&] { return ring.IsRunning(); }));
            ring.Stop();
        }
        EXPECT_EQ(openFds(), before);
    }
}

} // namespace
