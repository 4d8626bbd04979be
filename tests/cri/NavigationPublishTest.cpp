// What the server manager publishes of navigation: the navigation set of
// the publication pass, the scans while SLAM runs (each to every client
// once), the relays of the mission's intermediate goals and of a loop
// closure, and the occupancy grid when it changed. The robot carries a
// platform and the real mission interpreter; SLAM runs on the "loop" hall
// with its scans fed through the control cycle.

#include "ManagerTestSupport.h"
#include "NavigationTestSupport.h"

#include "cri/CRINavigationScan.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "navigation/NavigationMaster.h"
#include "platform/SensorMaster.h"

#include "support/PlatformFiles.h"
#include "support/PlatformStub.h"
#include "support/StressDuration.h"
#include "support/navigation/ScanWorld.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numbers>
#include <sstream>

namespace ZorvanTest {
namespace {

using Zorvan::CRINavigationScan;
using Zorvan::SensorMaster;
using Zorvan::Navigation::NavigationMaster;
using Zorvan::ProgramsPltf::IPOPltf;

// Every number of a message (from word first on) is python's '%.3g' text of
// itself: three significant digits.
void ExpectThreeDigits(const std::string& payload, std::size_t first)
{
    // Only the words from first on are read, so the caller passes the index just after the
    // message's fixed head. A payload with no number there leaves both lists empty and nothing is
    // compared.
    const std::vector<std::string> words = Words(payload);
    std::vector<double> values;
    for (std::size_t i = first; i < words.size(); ++i)
        values.push_back(std::strtod(words[i].c_str(), nullptr));
    // Python formats the value read back from the text, not the one the server held. A text of
    // three digits, "1.23", comes back as itself; a longer one, "1.234", comes back as "1.23" and
    // fails the comparison.
    const std::vector<std::string> python = PythonTexts(values, {"%.3g"});
    ASSERT_EQ(python.size(), values.size()) << payload;
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(words[first + i], python[i]) << payload.substr(0, 40);
}

// The scans come from a source this fixture installs in the navigation hub, and three atomics
// steer it: m_Feed opens it, m_Gated holds it back, m_Fed numbers what it gave. The hubs are
// process-wide singletons, so whatever SetUp changes in them must be undone in TearDown.
class NavigationPublishTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        // A robot left by the base class goes first; the one built below has to be created while
        // the mission factory is set.
        m_Robot.reset();
        Zorvan::RobotMaster::SetMissionInterpreterFactory(&Zorvan::ProgramsPltf::MakeMissionInterpreter);
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        // The factory is a static setting of RobotMaster. Emptied right after the construction, it
        // touches no robot of a later test.
        Zorvan::RobotMaster::SetMissionInterpreterFactory({});
        m_Robot->Init("TestRobot", "Gantry", "CRIGantry.xml");
        ASSERT_FALSE(SeriousFail()) << Reason();
        m_Robot->SetPlatformKinematic(std::make_shared<StubPlatform>(4u));
        // The SLAM section is spliced in just before the closing tag, which the replacement has to
        // put back. StartSlam names this file as "Hall".
        m_Root.WriteFile("Data/MobilePlatforms/Hall/Hall.xml",
                         Replaced(PlatformFixture("Mecanum.xml"), "</MobilePlatform>",
                                  std::string(SlamSection) + "</MobilePlatform>"));
        m_World = std::make_unique<Navigation::ScanWorld>(Navigation::ScanWorld::Load("loop"));
        // One scan of the hall per cycle, or (gated) one only once the
        // manager has taken the previous one; the last two points mark
        // the scan's number: (100 + k % 900, 100 + k / 900).
        NavigationMaster::Instance().SetContourSource(
            [this](std::vector<DataTypes::Vector3>& points, std::chrono::system_clock::time_point& stamp) {
                // Closed until StartSlam opens it. The cycle already runs by then, so the source
                // has to answer "no scan" in the meantime.
                if (!m_Feed.load())
                    return false;
                if (m_Gated.load()) {
                    // The shelf's number must equal the count of scans fed: with 3 fed, scan 4 is
                    // given only once the shelf reports 3. Before the first scan both sides are 0,
                    // as shelved starts at 0 here and SetUp clears the shelf.
                    std::uint64_t shelved = 0;
                    CRINavigationScan::Instance().Latest(shelved);
                    if (shelved != static_cast<std::uint64_t>(m_Fed.load()))
                        return false;
                }
                // Numbers start at 1 and grow only when a scan is really given, so a refused call
                // leaves no gap in the sequence the clients are checked for.
                const int k = m_Fed.load() + 1;
                points = m_World->ScanAt(DataTypes::Pose(1.5f, 1.5f, 0.0f), static_cast<std::uint32_t>(k)).points;
                // One extra point carries the number in its two coordinates. Scan 1234 gives x =
                // 100 + 334 = 434 and y = 100 + 1 = 101. Both stay within 100 to 999 up to scan
                // 809999, so the three-digit text of the message keeps them exact.
                points.push_back(
                    DataTypes::Vector3{static_cast<float>(100 + k % 900), static_cast<float>(100 + k / 900), 0.0f});
                m_Fed.store(k);
                // The stamp arrives by reference and is moved on from the caller's value rather
                // than read from a clock.
                stamp += std::chrono::milliseconds(1);
                return true;
            });
        SensorMaster::Instance().m_ContourActive.store(true);
        CRINavigationScan::Instance().Clear();
        // Started last: from here on the cycle may call the source, so the source, the contour
        // flag and the cleared shelf must all be in place.
        StartCycle(*m_Robot);
    }
    // Users go before what they use: first the main loop, then the server manager, the clients and
    // the robot with its cycle, and only then the navigation hub is stopped and emptied.
    void TearDown() override
    {
        m_MainLoop.reset();
        Zorvan::CRIServerManager::ResetInstance();
        m_Clients.clear();
        m_Robot.reset();
        NavigationMaster& navigation = NavigationMaster::Instance();
        navigation.Stop();
        navigation.DeactivateSLAM();
        // The installed source captures this fixture. It must be replaced before the fixture is
        // destroyed, or the hub would keep a callable with a dangling pointer.
        navigation.SetContourSource({});
        SensorMaster::Instance().m_ContourActive.store(false);
        CRINavigationScan::Instance().Clear();
        ManagerTest::TearDown();
    }
    // Activates SLAM, starts the navigation thread and opens the feed, in that order, so that scan
    // 1 finds navigation already running. A failed ASSERT leaves only this method; the feed then
    // stays closed and the calling test goes on without scans.
    void StartSlam()
    {
        NavigationMaster& navigation = NavigationMaster::Instance();
        navigation.ActivateSLAM("Hall", m_Robot->GetPlatformKinematic());
        ASSERT_TRUE(navigation.m_SLAMActive.load()) << Reason();
        navigation.Start();
        m_Feed.store(true);
    }
    // The cast is to a reference, so a robot without the real interpreter shows up as a
    // std::bad_cast instead of a null pointer.
    IPOPltf& Mission() { return dynamic_cast<IPOPltf&>(*m_Robot->GetMissionInterpreter()); }

    std::unique_ptr<Navigation::ScanWorld> m_World;
    // Atomic, as are the next two, because the test sets and reads them while the source uses them
    // during the cycle.
    std::atomic<bool> m_Feed{false};
    std::atomic<bool> m_Gated{false};
    std::atomic<int> m_Fed{0};
};

// Collects one complete navigation set, starting at a line map with enough lines, and then checks
// order, word counts and number texts. The set is line map, raw features, pose flag and particles,
// and its fifth frame is one the test counts but does not look into.
TEST_F(NavigationPublishTest, ThePassSendsMapFeaturesPoseAndParticlesThenContoursWithThreeDigits)
{
    StartManager();
    StartSlam();
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    RunMainLoop(false);
    ReadBurst(client);
    std::vector<std::string> skipped;
    // A pass whose map holds lines (the first passes may come before the
    // first map).
    std::vector<std::string> set;
    for (int round = 0; round < 60 && set.empty(); ++round) {
        const std::optional<std::string> map = ReadUntil(
            client, [](const std::string& p) { return StartsWith(p, "NAV LineMap Imp "); }, std::chrono::seconds(30));
        ASSERT_TRUE(map.has_value());
        // Six words stand before the coordinates and each line takes four numbers, so a map of
        // fewer than four lines has fewer than 6 + 16 = 22 words. Such a map is skipped and the
        // loop waits for the next pass.
        if (Words(*map).size() < 6 + 4 * 4)
            continue;
        set.push_back(*map);
        // The four frames after the map are taken as they come, apart from STATUS frames. A frame
        // out of order therefore lands at the wrong index and fails the checks below.
        while (set.size() < 5) {
            const std::optional<Frame> frame = client.Read(std::chrono::seconds(30));
            ASSERT_TRUE(frame.has_value());
            if (!StartsWith(frame->payload, "STATUS "))
                set.push_back(frame->payload);
        }
    }
    // Should no round bring a large enough map, the set is still empty, and this stops the test
    // before set[0] is read.
    ASSERT_EQ(set.size(), 5u);
    const std::vector<std::string> map = Words(set[0]);
    EXPECT_EQ(map[4], "Frozen");
    EXPECT_EQ(map[5], "0");
    EXPECT_EQ((map.size() - 6) % 4, 0u);
    ExpectThreeDigits(set[0], 6);
    EXPECT_TRUE(StartsWith(set[1], "NAV RawFeatures ")) << set[1];
    ExpectThreeDigits(set[1], 2);
    EXPECT_EQ(set[2], "NAV FoundPoseInMap true");
    EXPECT_TRUE(StartsWith(set[3], "NAV Particles ")) << set[3];
    // After the two head words come triples, one for each pose.
    EXPECT_EQ((Words(set[3]).size() - 2) % 3, 0u);
    ExpectThreeDigits(set[3], 2);
    // Scans come between the sets, each as "SENSOR CONTOUR n 0 x y ...".
    const std::optional<std::string> contour = ReadUntil(
        client, [](const std::string& p) { return StartsWith(p, "SENSOR CONTOUR "); }, std::chrono::seconds(30));
    ASSERT_TRUE(contour.has_value());
    const std::vector<std::string> words = Words(*contour);
    ASSERT_GE(words.size(), 4u);
    // The third word is the number of points and each point adds two numbers: for 3 points the
    // message has 4 + 6 = 10 words.
    EXPECT_EQ(words.size(), 4 + 2 * std::stoul(words[2]));
    EXPECT_EQ(words[3], "0");
    ExpectThreeDigits(*contour, 4);
}

// Each scan carries its own number, both clients write down the numbers they receive, and each
// list must be exactly 1 to the last one fed. A lost, doubled or reordered scan changes the list.
TEST_F(NavigationPublishTest, TwoClientsReceiveEveryProcessedScanOnce)
{
    StartManager();
    // Set before StartSlam opens the feed; otherwise a first few scans could pass ungated and
    // replace each other before they are relayed.
    m_Gated.store(true);
    StartSlam();
    // Turns the marker point back into the scan's number: 434 and 101 give 434 - 100 + 900 * (101
    // - 100) = 1234. The client prints two lines in all, "ready" after connecting and the list of
    // numbers after DONE.
    const char* const scenario = "c = Client(PORT, timeout=120)\n"
                                 "seen = []\n"
                                 "print('ready', flush=True)\n"
                                 "while True:\n"
                                 "    f = c.read_frame(120)\n"
                                 "    if f is None or f[1] == 'DONE': break\n"
                                 "    if f[1].startswith('SENSOR CONTOUR '):\n"
                                 "        w = f[1].split()\n"
                                 "        assert len(w) == 4 + 2 * int(w[2]), f[1][:60]\n"
                                 "        seen.append(int(float(w[-2])) - 100 + 900 * (int(float(w[-1])) - 100))\n"
                                 "print(' '.join(map(str, seen)))\n";
    const unsigned port = static_cast<unsigned>(Manager().m_Port.load());
    PythonPeer first(scenario, port);
    ASSERT_TRUE(WaitForRegistered(1, std::chrono::seconds(30)));
    PythonPeer second(scenario, port);
    ASSERT_TRUE(WaitForRegistered(2, std::chrono::seconds(30)));
    Manager().GetInstances()[0]->SetActive(true, true);
    // The loop starts only when both clients are registered, since both are expected to receive
    // scan 1.
    RunMainLoop(false);

    const auto duration = StressDuration("ZORVAN_CRI_STRESS_SECONDS", std::chrono::seconds(5));
    ASSERT_TRUE(StressUntil(duration, [&] { return m_Fed.load() >= 20; }));
    m_Feed.store(false);
    // The last fed scan shelved, then one more pass relays it.
    ASSERT_TRUE(WaitFor(
        [&] {
            // m_Fed is read afresh on each try: a source call that had passed the feed check
            // before it closed can still add one scan.
            std::uint64_t shelved = 0;
            CRINavigationScan::Instance().Latest(shelved);
            return shelved == static_cast<std::uint64_t>(m_Fed.load());
        },
        std::chrono::seconds(30)));
    // The loop ends before the pass made by hand, so two passes cannot overlap and DONE is queued
    // behind the last relayed scan.
    m_MainLoop.reset();
    MainLoopStandIn::Pass(Manager(), *m_Robot, false);
    for (const auto& connection : Manager().GetInstances())
        connection->SendToClient("DONE");

    std::string expected;
    for (int k = 1; k <= m_Fed.load(); ++k)
        expected += (k > 1 ? " " : "") + std::to_string(k);
    for (PythonPeer* peer : {&first, &second}) {
        const std::vector<std::string> lines = peer->Finish(std::chrono::seconds(120));
        // The "ready" line and the list. A client whose length check failed ends without its list
        // and is caught here.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], expected);
    }
}

// Calls the installed hooks directly from the test, without SLAM or a running mission, and
// compares the complete list of NAV messages each client got. Comparing the whole list also shows
// that the empty goal list sent nothing.
TEST_F(NavigationPublishTest, IntermediateGoalsAndCoordinateChangesReachEveryClient)
{
    StartManager();
    Client& active = Connect();
    Client& passive = Connect();
    ASSERT_TRUE(WaitForRegistered(2));
    Manager().GetInstances()[0]->SetActive(true, true);
    // Both clients are brought up to date before the first hook is called, so fewer unrelated
    // frames stand between them and the messages of interest.
    active.Ping(std::chrono::seconds(30));
    passive.Ping(std::chrono::seconds(30));

    // What a MoveTo hands the hook: its sub-goals and the one it drives to.
    const std::deque<DataTypes::Pose> goals = {DataTypes::Pose(12.345f, -0.0000125f, 0.0f),
                                               DataTypes::Pose(1234567.0f, 0.5f, 0.0f),
                                               DataTypes::Pose(-3.14159265f, 1e20f, 0.0f)};
    // Read from its atomic after StartManager; it must be set by now, as calling a null hook would
    // crash the test.
    const IPOPltf::IntermediateGoalsCallback goalsHook = Mission().m_SendIntermediateMoveToGoalsCallback.load();
    ASSERT_NE(goalsHook, nullptr);
    goalsHook(goals, 1);
    goalsHook({}, 0); // no goals: nothing
    const NavigationMaster::CoordinateChangeCallback loopHook =
        NavigationMaster::Instance().m_NotifyCoordinateChangeCallback.load();
    ASSERT_NE(loopHook, nullptr);
    // Headings go in as radians and come out as degrees: π/2 becomes the 90 of the
    // CoordinateChange message.
    loopHook(DataTypes::Pose(2.5f, -1.0f, static_cast<float>(std::numbers::pi / 2)));
    const NavigationMaster::MarkerPosesCallback markerHook =
        NavigationMaster::Instance().m_SendUpdatedMarkerPosesCallback.load();
    ASSERT_NE(markerHook, nullptr);
    std::vector<DataTypes::Pose> markers = {DataTypes::Pose(11.9f, 4.0f, static_cast<float>(std::numbers::pi / 2)),
                                            DataTypes::Pose(0.25f, -7.5f, -0.5f)};
    markerHook(markers);
    const NavigationMaster::FoundPoseInMapCallback foundHook =
        NavigationMaster::Instance().m_NotifyFoundPoseInMapCallback.load();
    ASSERT_NE(foundHook, nullptr);
    foundHook(false);

    // The floats are widened to double without rounding, so python formats the very value the
    // server has. 12.345f gives "12.345" and 1234567 gives "1.23457e+06" under '%g'.
    std::vector<double> values;
    for (const DataTypes::Pose& goal : goals) {
        values.push_back(goal.position.x);
        values.push_back(goal.position.y);
    }
    // The second marker's heading in degrees, rounded to float.
    values.push_back(static_cast<float>(-0.5f * 57.29577951308232));
    const std::vector<std::string> python = PythonTexts(values, {"%g"});
    ASSERT_EQ(python.size(), values.size());
    std::string goalsText = "NAV INTERMEDIATEGOALS CMDNR -1 ACTIVESUBGOAL 1";
    // Stops one short: the last text is the marker's heading, -0.5 rad or "-28.6479" degrees, and
    // belongs to the TARGETMARKER line.
    for (std::size_t i = 0; i + 1 < python.size(); ++i)
        goalsText += " " + python[i];
    for (Client* client : {&active, &passive}) {
        std::vector<std::string> payloads;
        // The configuration burst and the role come on their own time.
        for (const Frame& frame : client->Ping(std::chrono::seconds(30)))
            if (StartsWith(frame.payload, "NAV "))
                payloads.push_back(frame.payload);
        EXPECT_EQ(payloads,
                  (std::vector<std::string>{goalsText, "NAV CoordinateChange 2.5 -1 90",
                                            "NAV TARGETMARKER 11.9 4 90 0.25 -7.5 " + python.back(),
                                            "NAV FoundPoseInMap false"}));
    }
}

// Two clients ask NAVIGATION and SENSOR questions while the navigation
// thread maps, the main loop publishes and relays the scans, and a mission
// step hands the hook its sub-goals: every connection keeps answering.
TEST_F(NavigationPublishTest, RequestsPublicationAndRelaysTogether)
{
    StartManager();
    StartSlam();
    Client& active = Connect();
    Client& passive = Connect();
    ASSERT_TRUE(WaitForRegistered(2));
    Manager().GetInstances()[0]->SetActive(true, true);
    RunMainLoop(false);

    // Both clients send the whole list in turn, the passive one too. It mixes requests that only
    // read with ones that set something, such as PoseSearchSeed and freezeMapping.
    const std::vector<std::string> requests = {"NAVIGATION RequestParticles",
                                               "NAVIGATION RequestSLAMParameters",
                                               "NAVIGATION RequestMarkerPoses",
                                               "NAVIGATION RequestGrid",
                                               "NAVIGATION PoseSearchSeed 1 2 90",
                                               "NAVIGATION freezeMapping 0",
                                               "SENSOR ListSensors",
                                               "SENSOR RequestContour",
                                               "SENSOR RequestVoltage",
                                               "NAVIGATION qSLAMState",
                                               "PLTF RequestInfo"};
    std::atomic<bool> stop{false};
    // One tally for each client, written by its reader thread and read by the test's waiting
    // condition, hence the atomics.
    struct Tally {
        std::atomic<int> states{0};
        std::atomic<int> contours{0};
    };
    Tally tallies[2];
    std::vector<std::thread> threads;
    Client* clients[2] = {&active, &passive};
    for (int c = 0; c < 2; ++c) {
        // The index c is captured by value because the loop goes on while the thread runs. A
        // failed send ends the thread, after which the client's count of state lines stops
        // growing.
        threads.emplace_back([&, c] {
            for (std::size_t i = 0; !stop.load(); ++i)
                if (!clients[c]->TrySendFrame(static_cast<int>(i % 900), requests[i % requests.size()]))
                    return;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
        threads.emplace_back([&, c] {
            while (!stop.load()) {
                // The short wait lets the thread notice stop within about 100 ms even when no
                // frame arrives.
                const std::optional<Frame> frame = clients[c]->Read(std::chrono::milliseconds(100));
                if (!frame)
                    continue;
                // Nearly each NAVIGATION request is answered with a state line. Contours are
                // counted whether they were asked for or relayed.
                if (StartsWith(frame->payload, "INFO SLAMState "))
                    ++tallies[c].states;
                else if (StartsWith(frame->payload, "SENSOR CONTOUR "))
                    ++tallies[c].contours;
            }
        });
    }
    // A MoveTo's step reporting its sub-goals, as the cycle does.
    threads.emplace_back([&] {
        const IPOPltf::IntermediateGoalsCallback hook = Mission().m_SendIntermediateMoveToGoalsCallback.load();
        for (int i = 0; !stop.load(); ++i) {
            hook({DataTypes::Pose(static_cast<float>(i % 10), 1.0f, 0.0f), DataTypes::Pose(2.0f, 3.0f, 0.0f)}, i % 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto duration = StressDuration("ZORVAN_CRI_STRESS_SECONDS", std::chrono::seconds(2));
    // Both clients have to pass both limits, so one busy connection cannot make up for a starved
    // one.
    const bool seen = StressUntil(duration, [&] {
        return tallies[0].states.load() > 50 && tallies[1].states.load() > 50 && tallies[0].contours.load() > 5 &&
            tallies[1].contours.load() > 5;
    });
    // The threads hold references to locals of this test, so they are stopped and joined before
    // any check on the result. An ASSERT that returned earlier would destroy joinable threads,
    // which ends the process.
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(seen) << tallies[0].states.load() << " " << tallies[1].states.load() << " "
                      << tallies[0].contours.load() << " " << tallies[1].contours.load();
    for (const auto& connection : Manager().GetInstances())
        EXPECT_TRUE(connection->IsRunning());
}

} // namespace
} // namespace ZorvanTest
