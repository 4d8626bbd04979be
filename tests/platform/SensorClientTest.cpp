// The network sensor clients against the emulated sensor process
// (tests/data/platform/sensor_server.py on loopback): the request loop, its
// time-out and back-off on a fake clock, reassembly of split replies, and
// each client's own exchange.

#include "platform/sensors/SensorClient.h"
#include "platform/sensors/SensorClientContour.h"
#include "platform/sensors/SensorClientDisplay.h"
#include "platform/sensors/SensorClientPointcloud.h"

#include "SensorServer.h"
#include "config/StateSingleton.h"
#include "support/AllocationCounter.h"
#include "support/FakeClock.h"
#include "support/PlatformFiles.h"
#include "support/SeriousFailTest.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;
using namespace Zorvan::Sensors;
using ZorvanTest::LogLines;
using ZorvanTest::SensorServer;
using ZorvanTest::WaitFor;

// A contour client on the emulator with a fake clock whose back-off waits
// are recorded and pass at once (after a short real pause).
struct ContourRig {
    // The client gets its clock and its wait function before Init, so its timing is already under
    // the test's control when Start launches the loop.
    explicit ContourRig(int port)
    {
        // The wait function stands in for the client's own back-off: it notes the duration asked
        // for, moves the fake clock by the same amount and returns after 20 ms of real time. A 5 s
        // wait thus costs a test 20 ms, while the client still sees 5 s pass.
        client.SetTiming({clock.Function(), [this](std::chrono::nanoseconds d, const std::atomic<bool>&) {
                              {
                                  // The lock covers just the push and ends with the inner block,
                                  // so a test looking at waits is not held up during the pause
                                  // below.
                                  std::lock_guard lock(mutex);
                                  waits.push_back(d);
                              }
                              clock.Advance(d);
                              std::this_thread::sleep_for(20ms);
                          }});
        client.Init("Front", "127.0.0.1", port, false, "");
    }
    // Waits for a new contour through GetData, as the hub asks every cycle.
    bool NextContour(std::vector<Vector3>& points)
    {
        // Must start as false: GetData leaves the flag alone while the client is not running, so a
        // value of true set here would end the wait without a contour.
        bool fresh = false;
        return WaitFor([&] {
            client.GetData(points, fresh);
            return fresh;
        });
    }
    // The client is declared last and so is destroyed first. Its wait function uses the clock, the
    // mutex and the list above it, which have to outlive the client's thread in tests that end
    // without calling Stop.
    ZorvanTest::FakeClock clock;
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> waits;
    SensorClientContour client;
};

const std::string kRequestHex = "RECV 52455155455354"; // "REQUEST"

TEST(SensorClientContour, RequestsOneAtATimeAndHandsEachReplyOnce)
{
    // Two points in metres, (1, 0) and (0, 2). The nearer one is 1 m away, which m_ClosestDistance
    // gives in millimetres as 1000.
    SensorServer server({"--reply", "2DSTART*1 0*0 2*2DEND*"});
    ContourRig rig(server.Port());
    rig.client.Start();
    rig.client.Start(); // still one thread, one connection
    std::vector<Vector3> points;
    ASSERT_TRUE(rig.NextContour(points));
    EXPECT_EQ(points, (std::vector<Vector3>{{1, 0, 0}, {0, 2, 0}}));
    EXPECT_EQ(rig.client.m_ClosestDistance.load(), 1000);
    // The time is taken after the first contour has arrived, so connecting and the first reply do
    // not count towards the rate checked at the end.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return server.Count("SENT") >= 6; }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Stopped before the events are read, so that the loop adds no further requests to the record
    // while it is being checked.
    rig.client.Stop();
    const std::vector<std::string> events = server.Events();
    // Each request waited for its reply: every receive is one "REQUEST".
    int requests = 0, replies = 0;
    // Walks the server's record in order. At each RECV the two counters must be equal, so the
    // sequence RECV, SENT, RECV passes, while RECV, RECV fails at the second with 1 request
    // against 0 replies.
    for (const std::string& e : events) {
        if (e.rfind("RECV", 0) == 0) {
            EXPECT_EQ(e, kRequestHex);
            EXPECT_EQ(requests, replies) << "a second request before the reply";
            ++requests;
        }
        replies += e.rfind("SENT", 0) == 0 ? 1 : 0;
    }
    // The 100 ms pause after each reply: at most about 10 per second.
    EXPECT_LE(server.Count("SENT") - 1, static_cast<int>(seconds * 10) + 2);
    // Also shows that the second Start opened no connection of its own.
    EXPECT_EQ(server.Count("CONNECT"), 1);
}

// The cycle's calls never wait for the client's lock (held by its thread
// parsing a reply, or a front end reading the debug depth): GetData finds
// no contour then and hands it over with the next call, by exchanging
// vectors (no allocation); UpdatePose leaves that cycle's pose out.
TEST(SensorClientContour, TheCycleNeverWaitsForTheClientsLock)
{
    SensorServer server({"--reply", "2DSTART*1 0*0 2*2DEND*"});
    ContourRig rig(server.Port());
    rig.client.Start();
    std::vector<Vector3> points;
    ASSERT_TRUE(rig.NextContour(points));
    // The first contour has been taken, so this waits until the next one is parsed and pending.
    // Without it the call under the lock could report nothing new merely because nothing had
    // arrived.
    ASSERT_TRUE(WaitFor([&] { return rig.client.m_NewData.load(); }));
    std::atomic<bool> held{false}, release{false}, returned{false};
    std::thread holder([&] {
        // The holder keeps the client's lock until release is set or WaitFor gives up, so a
        // GetData that did block would end as a failed expectation and not as a hung test.
        rig.client.WhileLocked([&] {
            held = true;
            WaitFor([&] { return release.load(); });
        });
    });
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
    // Starts as true so that the later false shows GetData wrote the flag itself.
    bool freshDuring = true;
    std::thread cycle([&] {
        rig.client.GetData(points, freshDuring);
        rig.client.UpdatePose(DataTypes::Pose(Vector3{1, 2, 0}, 0.5f));
        returned = true;
    });
    // The result is kept and checked after the joins: leaving the test here would destroy joinable
    // threads, which ends the process with std::terminate.
    const bool didReturn = WaitFor([&] { return returned.load(); });
    release = true;
    holder.join();
    cycle.join();
    EXPECT_TRUE(didReturn) << "the cycle waited for the lock";
    EXPECT_FALSE(freshDuring);
    // The pose handed over under the lock was dropped, not queued: the client still has its
    // default pose after the lock is free again.
    EXPECT_EQ(rig.client.GetPose(), DataTypes::Pose());
    bool fresh = false;
    std::size_t allocations = 0;
    {
        // The counter's block holds nothing but the GetData call, and the count is read before the
        // block ends, so the vectors built for the comparisons below do not count.
        ZorvanTest::AllocationCounter counter;
        rig.client.GetData(points, fresh);
        allocations = counter.Count();
    }
    EXPECT_TRUE(fresh);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(points, (std::vector<Vector3>{{1, 0, 0}, {0, 2, 0}}));
    rig.client.Stop();
}

TEST(SensorClientContour, GetDataAndPose)
{
    SensorClientContour client;
    std::vector<Vector3> points{{7, 7, 0}};
    bool fresh = true;
    // No thread runs here. The reply is parsed directly and the flag raised by hand, so a contour
    // is pending and the points can stay untouched for no other reason than that the client was
    // not started.
    client.ParseReply("2DSTART*1 1*2DEND*");
    client.m_NewData = true;
    client.GetData(points, fresh); // not running: untouched
    EXPECT_EQ(points, (std::vector<Vector3>{{7, 7, 0}}));
    EXPECT_TRUE(fresh);
    // The returned factors are the neutral ones: this client passes on points and does not slow
    // the platform down itself.
    const Zorvan::CollisionOverrides factors = client.GetData(points, fresh);
    EXPECT_EQ(factors, Zorvan::CollisionOverrides{});
    client.UpdatePose(DataTypes::Pose(Vector3{1, 2, 5}, 0.5f));
    // The pose is a planar one: of the position (1, 2, 5) the height 5 is not kept, x, y and the
    // heading 0.5 are.
    EXPECT_EQ(client.GetPose(), DataTypes::Pose(1, 2, 0.5f));
}

TEST(SensorClientContour, SilentPeerTimesOutOnTheClock)
{
    SensorServer server({"--silent"});
    ContourRig rig(server.Port());
    LogLines log;
    rig.client.Start();
    ASSERT_TRUE(WaitFor([&] { return log.Count(LogLevel::INFO, "SensorClientContour: no data available!") >= 1; }));
    EXPECT_EQ(server.Count("RECV"), 1); // the one request stays outstanding
    EXPECT_EQ(log.Count(LogLevel::WARN, "SensorClientContour timeout"), 0);
    // Fake time stands still up to here, which is why the checks above find no time-out however
    // long the real wait was. This one step of 4.1 s has to be enough to pass the client's limit.
    rig.clock.Advance(4100ms);
    ASSERT_TRUE(WaitFor([&] { return log.Count(LogLevel::WARN, "SensorClientContour timeout") == 1; }));
    // Reconnected at once, no back-off.
    ASSERT_TRUE(WaitFor([&] { return server.Count("CONNECT") == 2; }));
    EXPECT_TRUE(rig.waits.empty());
}

TEST(SensorClientContour, NoPeerRetriesEveryFiveSeconds)
{
    ContourRig rig(ZorvanTest::ClosedPort());
    LogLines log;
    rig.client.Start();
    const std::string connecting =
        "SensorClientContour Front connecting on IP 127.0.0.1 port " + std::to_string(ZorvanTest::ClosedPort());
    // The list is read under the rig's mutex because the client's thread is still appending to it.
    // Three entries stand for 15 s of back-off on the fake clock, but take well under a second of
    // real time.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(rig.mutex);
        return rig.waits.size() >= 3;
    }));
    rig.client.Stop();
    std::lock_guard lock(rig.mutex);
    for (const auto& wait : rig.waits)
        EXPECT_EQ(wait, 5s);
    EXPECT_GE(static_cast<int>(log.Texts(LogLevel::INFO).size()), 3);
}

TEST(SensorClientContour, PeerThatClosesIsReconnected)
{
    SensorServer server({"--close-after", "1"});
    ContourRig rig(server.Port());
    rig.client.Start();
    // Three connections mean two reconnects. A connection lost after it was made is renewed at
    // once, unlike the refused one in the test before, which waits 5 s between attempts.
    ASSERT_TRUE(WaitFor([&] { return server.Count("CONNECT") >= 3; }));
    EXPECT_TRUE(rig.waits.empty());
}

TEST(SensorClientContour, StartAfterStopRunsAgain)
{
    SensorServer server({"--reply", "2DSTART*1 1*2DEND*"});
    ContourRig rig(server.Port());
    rig.client.Start();
    std::vector<Vector3> points;
    ASSERT_TRUE(rig.NextContour(points));
    rig.client.Stop();
    // Waits until the server has seen the first connection end, so that the second CONNECT below
    // belongs to the restarted loop.
    ASSERT_TRUE(WaitFor([&] { return server.Count("CLOSE") == 1; }));
    EXPECT_FALSE(rig.client.IsRunning());
    rig.client.Start();
    ASSERT_TRUE(WaitFor([&] { return server.Count("CONNECT") == 2; }));
    // The restarted client also delivers again: a new contour is announced, not just a connection
    // made.
    ASSERT_TRUE(rig.NextContour(points));
}

TEST(SensorClientContour, ReplySplitIntoChunksIsOneContour)
{
    // The points run from (0, 1) to (299, 1), 1704 bytes with both markers. A client that parsed a
    // single piece would end with fewer than 300 points or with a different last one.
    std::string reply = "2DSTART*";
    for (int i = 0; i < 300; ++i)
        reply += std::to_string(i) + " 1*";
    reply += "2DEND*";
    SensorServer server({"--reply", reply, "--chunks", "3", "--close-after", "1"});
    ContourRig rig(server.Port());
    rig.client.Start();
    std::vector<Vector3> points;
    ASSERT_TRUE(rig.NextContour(points));
    EXPECT_EQ(points.size(), 300u);
    EXPECT_EQ(points.back(), (Vector3{299, 1, 0}));
    rig.client.Stop();
}

TEST(SensorClientContour, OverlongReplyIsDroppedWithItsConnection)
{
    ZorvanTest::TempDir dir("reply");
    // Grows by 4 bytes a point to 307200 bytes and then gets its end marker, 307206 in all. That
    // is well above the limit of 245760, so the reply is too long although it is well formed.
    std::string reply = "2DSTART*";
    while (reply.size() < 300 * 1024)
        reply += "1 1*";
    reply += "2DEND*";
    const auto file = dir.WriteFile("reply.txt", reply);
    SensorServer server({"--reply-file", file.string()});
    ContourRig rig(server.Port());
    rig.client.ParseReply("2DSTART*3 4*2DEND*"); // the previous contour
    LogLines log;
    rig.client.Start();
    const std::string warning = "SensorClientContour Front: reply longer than 245760 bytes dropped, reconnecting";
    ASSERT_TRUE(WaitFor([&] { return log.Count(LogLevel::WARN, warning) >= 1; }));
    ASSERT_TRUE(WaitFor([&] { return server.Count("CONNECT") >= 2; }));
    std::vector<Vector3> points;
    // Set to true beforehand, so the false below comes from GetData: the dropped reply was not
    // announced as a contour.
    bool fresh = true;
    rig.client.GetData(points, fresh);
    EXPECT_FALSE(fresh);
    rig.client.Stop();
    // The point (3, 4) is 5 m away, hence 5000. Had the overlong reply been parsed, its points at
    // (1, 1) would have given about 1414.
    EXPECT_EQ(rig.client.m_ClosestDistance.load(), 5000); // the previous contour stays
}

TEST(SensorClientPointcloud, CloudAndItsOneLogLine)
{
    // The triple 1 2 3 stands before the start marker and must not show up in the cloud.
    SensorServer server({"--reply", "1 2 3*3DSTART*4 5 6*3DEND*"});
    SensorClientPointcloud client;
    client.Init("Cloud", "127.0.0.1", server.Port());
    LogLines log;
    client.Start();
    ASSERT_TRUE(WaitFor([&] { return client.m_NewData.load(); }));
    // The two points already in the vector stay in front: GetData appends the cloud and does not
    // replace the contents.
    std::vector<Vector3> points{{0, 0, 1}, {0, 0, 2}};
    client.GetData(points);
    EXPECT_EQ(points, (std::vector<Vector3>{{0, 0, 1}, {0, 0, 2}, {4, 5, 6}}));
    // A second call gets the same cloud again. Unlike a contour, which is handed over once, the
    // cloud stays available to later callers.
    std::vector<Vector3> again;
    client.GetData(again);
    EXPECT_EQ(again, (std::vector<Vector3>{{4, 5, 6}}));
    EXPECT_EQ(log.Texts(LogLevel::INFO), std::vector<std::string>{"SensorClientPointcloud Cloud connected to Server!"});
}

TEST(SensorClientGeneric, RequestsWithTheStateTexts)
{
    ZorvanTest::PlatformRoot root;
    root.Write("G",
               "<MobilePlatform><Sensors><PhidgetHub ports=\"3\" hubID=\"1\"><PortID_0 Type=\"Sonar\"/>"
               "<PortID_1 Type=\"Voltage\"/><PortID_2 Type=\"Sonar\"/></PhidgetHub></Sensors></MobilePlatform>");
    SensorServer server({"--reply", "CRISTART#DISTANCE0 1200 0.3 0.1#DISTANCE1 800 -0.3 0.1#V 24100#CRIEND"});
    SensorClient client;
    ASSERT_EQ(client.Init("G"), 0);
    client.SetTiming({});
    client.m_Name = "Generic";
    client.SetAddress("127.0.0.1", server.Port());
    client.Start();
    // The voltage is the last field of the reply, so once it is there the distances before it can
    // be checked as well.
    ASSERT_TRUE(WaitFor([&] { return client.GetValues().voltage == 24100; }));
    // One copy of the values serves all checks, as the loop keeps receiving replies in the
    // meantime.
    const SensorClient::Values v = client.GetValues();
    EXPECT_EQ(v.distances, (std::vector<int>{1200, 800}));
    // The smaller of 1200 and 800 wins, and the position has to come from that same sensor: -0.3
    // and 0.1 belong to DISTANCE1.
    EXPECT_EQ(v.closestDistance, 800);
    EXPECT_EQ(v.closestPosition, (Vector3{-0.3f, 0.1f, 0}));
    EXPECT_EQ(v.current, 0);
    client.SetMotionMode("Platform");
    client.SetErrorState("none");
    // The new texts go out with a later request, not at the moment they are set, so the test waits
    // until they turn up in what the server received.
    ASSERT_TRUE(WaitFor([&] { return server.Received().find("REQ Platform none") != std::string::npos; }));
    EXPECT_EQ(server.Received().rfind("REQ na na", 0), 0u);
    client.Stop(); // waits for the loop
    EXPECT_FALSE(client.IsRunning());
    const int received = static_cast<int>(server.Received().size());
    // Gives a loop that had survived Stop time for another request, which would make the received
    // text longer.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(static_cast<int>(server.Received().size()), received);
}

TEST(SensorClientGeneric, InitFailures)
{
    ZorvanTest::PlatformRoot root;
    struct Case {
        const char* text; // null: no file
        int status;
        const char* reason;
    };
    for (const Case& c : {Case{nullptr, 2, "101 Platform Ini file not found"},
                          Case{"<MobilePlatform", 3, "102 Platform Ini file not valid"},
                          Case{"<Other/>", 4, "103 Platform Ini file not complete"}}) {
        // The failure reason lives in a process-wide singleton, so it is reset before each case;
        // otherwise the check could see the reason of the case before.
        ZorvanTest::ResetStateObject();
        // The status doubles as the platform name, so every case looks for its own file and the
        // first finds none.
        const std::string name = std::to_string(c.status);
        if (c.text != nullptr)
            root.Write(name, c.text);
        SensorClient client;
        EXPECT_EQ(client.Init(name), c.status);
        EXPECT_EQ(Zorvan::StateSingleton::Instance().GetSeriousFailReason(), c.reason);
    }
    // Later tests in the same process must not start with the failure recorded by the last case.
    ZorvanTest::ResetStateObject();
}

TEST(SensorClientDisplay, MessageBeforeTheRequestAndTheVoltage)
{
    SensorServer server({"--reply", "DisplaySTART 24150 3 DisplayEND"});
    SensorClientDisplay client;
    client.Init("Display", "127.0.0.1", server.Port());
    // Before any reply the voltage is -1, which tells "nothing received yet" apart from a measured
    // value.
    EXPECT_EQ(client.GetVoltageMV(), -1);
    // Queued before the loop starts, so the message must leave ahead of the first request. The
    // server then receives "MSG hello" directly followed by "REQ na na", with no separator between
    // them.
    Zorvan::StateSingleton::DisplayAndServerSetMessage("hello");
    client.Start();
    ASSERT_TRUE(WaitFor([&] { return client.GetVoltageMV() == 24150; }));
    EXPECT_EQ(client.GetSecondValue(), 3);
    client.Stop();
    EXPECT_EQ(server.Received().rfind("MSG helloREQ na na", 0), 0u) << server.Received();
    // A text without the markers sets the voltage to 0, not back to -1. The second argument is the
    // length of the text, 9 characters.
    client.ParseMessage("unrelated", 9);
    EXPECT_EQ(client.GetVoltageMV(), 0);
    // The message queue belongs to the singleton, so it is emptied here to keep this test's text
    // away from later ones.
    std::string drained;
    while (Zorvan::StateSingleton::Instance().DisplayGetMessage(&drained))
        std::this_thread::sleep_for(100ms);
}

} // namespace
