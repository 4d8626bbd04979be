// The magnetic track sensor: replies, direction and fork rule, the dormant
// helpers, and the poller against the emulated sensor on a pseudo-terminal
// pair.

#include "platform/sensors/TrackingSensor.h"

#include "SensorServer.h"
#include "SerialPair.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using Zorvan::Logging::LogLevel;
using Zorvan::Sensors::SensorTiming;
using Zorvan::Sensors::TrackingSensor;
using ZorvanTest::LogLines;
using ZorvanTest::SerialPair;
using ZorvanTest::WaitFor;

// Hands the whole text over as one read. The tests see 0 when each known reply in it could be
// read, and -1 when one could not.
int Parse(TrackingSensor& t, const std::string& text) { return t.ParseMessage(text.data(), text.size()); }

TEST(TrackingSensor, OneReadWithTheThreeReplies)
{
    TrackingSensor t;
    EXPECT_EQ(Parse(t, "?M\rM=1:0\r?MGT\rMGT=12:-40:0\r?MGD\rMGD=1\r"), 0);
    EXPECT_EQ(t.GetMarkerFound(), std::make_pair(true, false));
    EXPECT_EQ(t.GetTracks(), std::make_pair(12, -40));
    EXPECT_TRUE(t.GetTargetFound());
    // Numbers take their base from the prefix: 0x10 is hexadecimal 16 and 010 is octal 8, so a
    // decimal value padded with a leading zero would be read as octal.
    EXPECT_EQ(Parse(t, "?MGT\rMGT=0x10:010:0\r"), 0);
    EXPECT_EQ(t.GetTracks(), std::make_pair(16, 8));
}

// Replies arrive one read at a time: until each of the three queries has
// been answered the values are not the sensor's yet (a follower would read
// "no track" from the detection's default and end), so there is no age.
TEST(TrackingSensor, TheValuesHaveAnAgeOnceEachQueryWasAnswered)
{
    const char* const replies[] = {"?M\rM=0:0\r", "?MGT\rMGT=-40:-40:0\r", "?MGD\rMGD=1\r"};
    // Each reply takes its turn as the last one, so the age cannot hang on one particular reply or
    // on a fixed order of arrival.
    for (int last = 0; last < 3; ++last) {
        SCOPED_TRACE(replies[last]);
        TrackingSensor t;
        // A zone reply is read without error but does not count as one of the three answers; if it
        // did, the age would appear one reply too early.
        EXPECT_EQ(Parse(t, "?MZ\rMZ=1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16\r"), 0);
        for (int i = 0; i < 3; ++i) {
            if (i == last)
                continue;
            EXPECT_EQ(Parse(t, replies[i]), 0);
            EXPECT_EQ(t.GetReplyAgeMs(), -1);
        }
        EXPECT_EQ(Parse(t, replies[last]), 0);
        EXPECT_GE(t.GetReplyAgeMs(), 0);
        EXPECT_TRUE(t.GetTargetFound());
    }
}

TEST(TrackingSensor, BrokenTrackReplyKeepsEarlierSegments)
{
    TrackingSensor t;
    Parse(t, "?MGT\rMGT=5:6:0\r?MGD\rMGD=1\r");
    // The segments take effect in order up to the broken one. MGD=0 is applied, MGT=7:8 has two
    // fields instead of three and gives -1, and the M=1:1 behind it is never reached. The tracks
    // therefore stay at 5 and 6 and the markers at false.
    EXPECT_EQ(Parse(t, "?MGD\rMGD=0\r?MGT\rMGT=7:8\r?M\rM=1:1\r"), -1);
    EXPECT_EQ(t.GetTracks(), std::make_pair(5, 6));
    EXPECT_FALSE(t.GetTargetFound());
    EXPECT_EQ(t.GetMarkerFound(), std::make_pair(false, false));
    // Unknown segments are skipped; an empty text is fine.
    EXPECT_EQ(Parse(t, "?X\rX=1\r?MZ\rMZ=1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16\r"), 0);
    EXPECT_EQ(t.GetZoneValues()[15], 16);
    EXPECT_EQ(Parse(t, ""), 0);
    // The value does not fit an int, and the reply is refused instead of being stored wrapped or
    // cut off.
    EXPECT_EQ(Parse(t, "?MGD\rMGD=99999999999\r"), -1);
}

struct DirectionCase {
    int selection;
    int first;
    int second;
    double direction;
};

class TrackDirection : public testing::TestWithParam<DirectionCase> {};

TEST_P(TrackDirection, Table)
{
    TrackingSensor t;
    Parse(t, "?MGT\rMGT=3:4:0\r");
    EXPECT_DOUBLE_EQ(t.GetDirection(), 3.0); // the stored one for selection 7
    // The selection changes between two replies, so a selection without a rule of its own shows up
    // as the earlier direction, 3, staying in force.
    t.m_TrackSelection = GetParam().selection;
    std::ostringstream reply;
    reply << "?MGT\rMGT=" << GetParam().first << ":" << GetParam().second << ":0\r";
    Parse(t, reply.str());
    EXPECT_NEAR(t.GetDirection(), GetParam().direction, 1e-9);
}

// Selection 2 takes the track nearer to zero: of -30 and 20 it is 20, and the tie of 15 and -15
// goes to 15. Selection 1 gives 10 and selection 0 gives 40 from the same pair; as 10 is both the
// first and the smaller value, these cases do not tell the two readings apart. Selection 7 matches
// no rule and keeps the stored 3.
INSTANTIATE_TEST_SUITE_P(Table, TrackDirection,
                         testing::Values(DirectionCase{2, -30, 20, 20}, DirectionCase{2, 15, -15, 15},
                                         DirectionCase{1, 10, 40, 10}, DirectionCase{0, 10, 40, 40},
                                         DirectionCase{7, 10, 40, 3}));

TEST(TrackingSensor, ForkRule)
{
    TrackingSensor t;
    t.m_TrackSelection = 1;
    // Sends one track reply and then asks for the direction, also where the caller drops the
    // result, so that every step runs both halves of the rule.
    auto step = [&](int a, int b) {
        Parse(t, "?MGT\rMGT=" + std::to_string(a) + ":" + std::to_string(b) + ":0\r");
        return t.GetDirection();
    };
    // Without a fork, close tracks keep selection 1.
    EXPECT_NEAR(step(10, 13), 10, 1e-9);
    EXPECT_EQ(t.m_TrackSelection.load(), 1);
    // A gap of 30 marks a fork, but the selection does not change yet.
    EXPECT_NEAR(step(10, 40), 10, 1e-9);
    EXPECT_TRUE(t.GetForkSeen());
    // A gap of 12 is still too wide to end the fork. Only the next step, with a gap of 3, switches
    // the selection from 1 to 2 and clears the fork, although the same gap changed nothing before
    // a fork was seen.
    step(10, 22);
    EXPECT_EQ(t.m_TrackSelection.load(), 1);
    EXPECT_NEAR(step(10, 13), 10, 1e-9);
    EXPECT_EQ(t.m_TrackSelection.load(), 2);
    EXPECT_FALSE(t.GetForkSeen());
}

TEST(TrackingSensor, DormantHelpers)
{
    TrackingSensor t;
    std::vector<int> zones(16, 0);
    // 31 is the lowest value that counts as a track here; the 30 set further down no longer does.
    zones[6] = 31;
    t.SetZoneValues(zones);
    EXPECT_EQ(t.FindTrack(), 6);
    EXPECT_TRUE(t.GetTargetFound());
    t.m_TrackSelection = 9;
    // With selection 9 the direction comes from the zone index: 6 * 12.5 - 100 = -25.
    EXPECT_DOUBLE_EQ(t.GetDirection(), 6 * 12.5 - 100);
    zones[6] = 30;
    t.SetZoneValues(zones);
    // Called for its effect only: FindTrack also updates the target flag that is checked next.
    t.FindTrack();
    EXPECT_FALSE(t.GetTargetFound());
    // Exactly two fields after the echoed query pass. A third field, a missing colon or a text
    // without the query gives -1.
    for (const auto& [text, result] :
         std::vector<std::pair<std::string, int>>{{"?MZ\rM1:2", 0}, {"?MZ\rM1:2:3", -1}, {"?MZ\rM12", -1}, {"abc", -1}})
        EXPECT_EQ(TrackingSensor::ParseMarkerMessage(text.data(), text.size()), result) << text;
}

TEST(TrackingSensor, RandomBytesNeverCrash)
{
    // The fixed seed makes every run use the same texts, so a failure can be repeated.
    std::mt19937 random(65);
    TrackingSensor t;
    // Only characters that occur in queries, replies and number prefixes, so that many texts come
    // close to valid ones and get further into the parser.
    const std::string alphabet = "?MGTDZ\r=:-0x1234567890abc ";
    for (int i = 0; i < 2000; ++i) {
        std::string text(random() % 200, ' ');
        for (char& c : text)
            c = alphabet[random() % alphabet.size()];
        // Both entry points work on one sensor. HandleRead keeps unfinished text between calls, so
        // the leftovers of one round meet the next.
        Parse(t, text);
        t.HandleRead(text.data(), text.size());
    }
}

TEST(TrackingSensor, ReplySplitBetweenReadsIsKept)
{
    TrackingSensor t;
    const std::string text = "?M\rM=1:1\r?MGT\rMGT=21:-3:0\r";
    // The first 16 bytes hold the 9 of the marker exchange, the 5 of the echoed ?MGT and the
    // letters MG. The markers are applied at once, while the tracks wait for the rest, which
    // starts with T= and means nothing without the kept MG.
    t.HandleRead(text.data(), 16);
    EXPECT_EQ(t.GetMarkerFound(), std::make_pair(true, true));
    EXPECT_EQ(t.GetTracks(), std::make_pair(0, 0));
    t.HandleRead(text.data() + 16, text.size() - 16);
    EXPECT_EQ(t.GetTracks(), std::make_pair(21, -3));
}

// ---- Against the emulated sensor -----------------------------------------

class TrackSerial : public testing::Test {
protected:
    // Prepares the emulator and the sensor but does not start the sensor, so a test can still set
    // its timing or begin collecting log lines. Each script line gives the two markers, the two
    // tracks and the detection.
    void Start(const std::string& script, std::vector<std::string> options = {})
    {
        const auto file = pair.Dir().WriteFile("script.txt", script);
        options.insert(options.begin(), {"--script", file.string()});
        pair.StartEmulator("track_emulator.py", options);
        sensor.Init("RoboteQ_MGS1600", pair.Device());
    }
    std::vector<std::string> Queries()
    {
        std::vector<std::string> q;
        // A record such as "Q ?MGT 12" yields "?MGT": the second space is at 6, so 4 characters
        // are taken from position 2. Without a second space the rest of the line is taken.
        for (const std::string& line : pair.Records())
            if (line.rfind("Q ", 0) == 0)
                q.push_back(line.substr(2, line.find(' ', 2) - 2));
        return q;
    }

    // Declared before the sensor and so destroyed after it: the terminal pair outlives its user.
    SerialPair pair;
    TrackingSensor sensor;
};

TEST_F(TrackSerial, QueriesInOrderAndValuesFollowTheScript)
{
    // The second step starts once the first one's values were all read.
    const auto go = pair.Dir().Path() / "go";
    Start("1 0 12 -40 1\n0 1 -7 30 0\n", {"--step", "0.1", "--hold", go.string()});
    LogLines log;
    sensor.Start();
    sensor.Start(); // one thread
    // The three replies of a step may come in separate reads: wait for all.
    ASSERT_TRUE(WaitFor([&] { return sensor.GetTracks() == std::make_pair(12, -40) && sensor.GetReplyAgeMs() >= 0; }));
    EXPECT_EQ(sensor.GetMarkerFound(), std::make_pair(true, false));
    EXPECT_TRUE(sensor.GetTargetFound());
    pair.Dir().WriteFile("go", "");
    EXPECT_TRUE(WaitFor([&] {
        return sensor.GetTracks() == std::make_pair(-7, 30) && sensor.GetMarkerFound() == std::make_pair(false, true) &&
            !sensor.GetTargetFound();
    }));
    EXPECT_GE(sensor.GetReplyAgeMs(), 0);
    sensor.Stop();
    EXPECT_EQ(log.Count(LogLevel::INFO, "TrackingSensor TrackingSensor stopping"), 1);
    EXPECT_EQ(log.Count(LogLevel::INFO, "TrackingSensor stopped."), 1);
    const std::vector<std::string> q = Queries();
    ASSERT_GE(q.size(), 6u);
    // Only whole rounds of three are compared, as stopping may cut the last one short.
    for (std::size_t i = 0; i + 2 < q.size(); i += 3)
        ASSERT_EQ((std::vector<std::string>{q[i], q[i + 1], q[i + 2]}),
                  (std::vector<std::string>{"?M", "?MGT", "?MGD"}))
            << i;
    sensor.Stop(); // not running: no second line
    EXPECT_EQ(log.Count(LogLevel::INFO, "TrackingSensor TrackingSensor stopping"), 1);
}

TEST_F(TrackSerial, SplitRepliesAreWhole)
{
    Start("1 1 33 -9 1\n", {"--split"});
    sensor.Start();
    ASSERT_TRUE(WaitFor([&] { return sensor.GetTracks() == std::make_pair(33, -9); }));
    // Needs no wait of its own: ?M is asked before ?MGT, so its reply has been read once the
    // tracks are there.
    EXPECT_EQ(sensor.GetMarkerFound(), std::make_pair(true, true));
}

TEST_F(TrackSerial, VanishedSensorWritesFailAndAreCounted)
{
    Start("1 1 5 5 1\n");
    ZorvanTest::FakeClock clock;
    sensor.SetTiming(SensorTiming{clock.Function(), {}});
    LogLines log;
    sensor.Start();
    ASSERT_TRUE(WaitFor([&] { return sensor.GetTracks() == std::make_pair(5, 5) && sensor.GetReplyAgeMs() >= 0; }));
    pair.Vanish();
    // Counts the lines for single failed sends; the summary line is looked for separately.
    const auto first = [&] {
        int n = 0;
        for (const std::string& t : log.Texts(LogLevel::ERROR))
            n += t.rfind("TrackingSensor: Failed to send part", 0) == 0 ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return first() == 1; }));
    clock.Advance(3s);
    const long long age = sensor.GetReplyAgeMs();
    EXPECT_GE(age, 3000);
    // Together with the 3 s before, 11 s have passed, which is beyond the 10 s after which the
    // failures are summed up in one line.
    clock.Advance(8s);
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& t : log.Texts(LogLevel::ERROR))
            if (t.find("more failed sends in the last 10 s") != std::string::npos)
                return true;
        return false;
    }));
    EXPECT_EQ(first(), 1);
    // The clock is local to this test and is destroyed before the fixture's sensor, so the thread
    // has to end here.
    sensor.Stop();
}

TEST_F(TrackSerial, ConnectFailuresAndRestart)
{
    Start("0 0 0 0 0\n");
    LogLines log;
    TrackingSensor empty;
    empty.Init("RoboteQ_MGS1600", "");
    empty.Start();
    ASSERT_TRUE(
        WaitFor([&] { return log.Count(LogLevel::ERROR, "TrackingSensor: ERROR - could not connect on !") == 1; }));
    EXPECT_FALSE(empty.IsRunning());
    empty.Init("RoboteQ_MGS1600", pair.Device());
    empty.Start(); // after a failed connect: a new attempt
    ASSERT_TRUE(WaitFor([&] { return empty.IsRunning(); }));
    empty.Stop();
}

} // namespace
