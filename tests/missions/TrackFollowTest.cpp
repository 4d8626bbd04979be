// The track-following command: marker decoding and the instructions of the
// track file, the set-points, the ends of the track, the sensor checked
// every cycle; the track file's reading and its confinement to Data/Tracks.

#include "MissionTestSupport.h"

#include "missions/CommandPltfTrackFollow.h"
#include "platform/SensorMaster.h"
#include "platform/SerialPair.h"
#include "support/ExpectThrowText.h"
#include "support/FakeClock.h"

#include <tinyxml2.h>

#include <atomic>
#include <thread>

namespace ZorvanTest {
namespace {

using Level = Zorvan::Logging::LogLevel;
using Zorvan::ProgramsPltf::CommandPltfTrackFollow;
using Reading = CommandPltfTrackFollow::Reading;
namespace fs = std::filesystem;

class TrackFollowTest : public MissionTest {
protected:
    std::shared_ptr<CommandPltfTrackFollow> Read(const std::string& attributes)
    {
        tinyxml2::XMLDocument document;
        document.Parse(("<TrackFollow " + attributes + "/>").c_str());
        auto command = std::make_shared<CommandPltfTrackFollow>();
        command->ReadXML(document.RootElement(), false);
        command->m_Successors[0] = 4;
        return command;
    }
    void WriteTrack(const std::string& name, const std::string& text) const
    {
        m_Root.WriteFile("Data/Tracks/" + name, text);
    }
    // Steps the channels given as "ab" pairs ("10" first set, "01" second
    // set), on track; the selections written, in order.
    std::vector<int> Pulses(CommandPltfTrackFollow& command, const std::vector<std::string>& channels,
                            int* result = nullptr)
    {
        std::vector<int> selections;
        for (const std::string& c : channels) {
            Reading reading{true, true, c[0] == '1', c[1] == '1', 0};
            int selection = -1;
            const int r = command.Step(reading, 100, &m_State, selection);
            if (result)
                *result = r;
            if (selection >= 0)
                selections.push_back(selection);
        }
        return selections;
    }
};

TEST_F(TrackFollowTest, MarkersDecodeFromThePulsesOfBothChannels)
{
    struct Case {
        const char* name;
        std::vector<std::string> channels;
        int marker;
    };
    const Case cases[] = {
        {"one pulse on the first", {"00", "10", "10", "00"}, 10},
        {"one pulse on the second", {"01", "00"}, 1},
        {"one on both at once", {"11", "00"}, 11},
        {"two first pulses while the second is held, then released", {"11", "01", "11", "01", "00"}, 21},
        {"the second falls while the first is held, then the first", {"11", "10", "00"}, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = Read("Velocity=\"0.4\"");
        DrainRelay();
        EXPECT_EQ(Pulses(*command, c.channels), std::vector<int>{1}) << "unknown markers act as Left";
        EXPECT_EQ(command->m_MarkerId, c.marker);
        EXPECT_EQ(command->m_Markers.at(c.marker), Zorvan::ProgramsPltf::LEFT);
        EXPECT_EQ(TextsOf(DrainRelay(), Level::INFO),
                  std::vector<std::string>{"Found Marker: ID=" + std::to_string(c.marker)});
    }
}

TEST_F(TrackFollowTest, TheTrackFileSaysWhichTrackToFollowAndWhereToStop)
{
    WriteTrack("t.xml",
               "<Track><M instruction=\"Right\" Marker=\"1\" Name=\"fork\"/>"
               "<M instruction=\"Left\" Marker=\"10\"/><Any instruction=\"Stop\" Marker=\"11\"/>"
               "<M instruction=\"left\" Marker=\"2\"/><M Marker=\"3\"/><M instruction=\"Stop\"/>"
               "<M instruction=\"Left\" Marker=\"1\"/><M instruction=\"Right\" Marker=\"1\"/></Track>");
    auto command = Read("Velocity=\"0.4\" VelocityRotation=\"0.5\" TrackFile=\"t.xml\"");
    ASSERT_TRUE(command->m_Valid);
    const std::map<int, Zorvan::ProgramsPltf::MARKER_INSTRUCTIONS> expected = {{1, Zorvan::ProgramsPltf::RIGHT},
                                                                               {10, Zorvan::ProgramsPltf::LEFT},
                                                                               {11, Zorvan::ProgramsPltf::STOP}};
    EXPECT_EQ(command->m_Markers, expected);

    int result = 0;
    EXPECT_EQ(Pulses(*command, {"01", "00"}, &result), std::vector<int>{0}) << "Right: the second track";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Pulses(*command, {"10", "00"}, &result), std::vector<int>{1}) << "Left: the first track";
    EXPECT_EQ(result, -1);
    // Stop ends the command in the cycle of its decoding, all set-points 0.
    m_State.platformVelocity = {0.3f, 0.3f, 0.3f};
    DrainRelay();
    EXPECT_EQ(Pulses(*command, {"11"}, &result), std::vector<int>{});
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Pulses(*command, {"00"}, &result), std::vector<int>{}) << "a stop leaves the selection";
    EXPECT_EQ(result, 4);
    EXPECT_EQ(m_State.platformVelocity, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(TextsOf(DrainRelay(), Level::INFO),
              (std::vector<std::string>{"Found Marker: ID=11", "End of Track reached!"}));
}

TEST_F(TrackFollowTest, SetPointsAndTheEndOfTheTrack)
{
    auto command = Read("Nr=\"5\" Velocity=\"0.4\" VelocityRotation=\"0.5\"");
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO),
                    "   Nr. 5: TrackFollowing with  0.40 m/s forward 0.50 \xC2\xB0/s rotational"));
    EXPECT_EQ(command->ToString(), "CommandPltfTrackFollow: VelFwd: 0.40 VelRot: 0.50  - Pre: -42 - Succ: 4 -2 -2");
    m_State.platformVelocity = {0.3f, 0.3f, 0.3f};
    int selection = -1;
    EXPECT_EQ(command->Step(Reading{true, true, false, false, -100}, 50, &m_State, selection), -1);
    EXPECT_EQ(m_State.platformVelocity, (std::array<float, 3>{0.2f, 0.0f, -0.25f}));
    EXPECT_EQ(command->Step(Reading{true, true, false, false, 40}, 100, &m_State, selection), -1);
    EXPECT_FLOAT_EQ(m_State.platformVelocity[2], 0.2f);
    // The track lost: the end, all set-points 0.
    DrainRelay();
    EXPECT_EQ(command->Step(Reading{true, false, false, false, 40}, 100, &m_State, selection), 4);
    EXPECT_EQ(m_State.platformVelocity, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(TextsOf(DrainRelay(), Level::INFO), std::vector<std::string>{"End of Track reached!"});
}

// Not running, or replies too old: all set-points 0 and the error, every
// cycle, the line once; back on a fresh sensor it drives again.
TEST_F(TrackFollowTest, ASilentSensorStopsThePlatformEveryCycle)
{
    auto command = Read("Velocity=\"1\" VelocityRotation=\"1\"");
    int selection = -1;
    EXPECT_EQ(command->Step(Reading{true, true, false, false, 50}, 100, &m_State, selection), -1);
    EXPECT_EQ(m_State.platformVelocity, (std::array<float, 3>{1, 0, 0.5f}));
    DrainRelay();
    for (int i = 0; i < 3; ++i) {
        m_State.platformVelocity = {0.3f, 0.3f, 0.3f};
        ExpectThrowText<std::runtime_error>(
            [&] {
                command->Step(Reading{false, true, false, false, 50}, 100, &m_State, selection);
            },
            "Command TrackFollow: Sensor not connected");
        EXPECT_EQ(m_State.platformVelocity, (std::array<float, 3>{0, 0, 0}));
    }
    EXPECT_EQ(TextsOf(DrainRelay(), Level::ERROR),
              std::vector<std::string>{"CommandPltfTrackFollow: Sensor not connected! Aborting!"});
    EXPECT_EQ(command->Step(Reading{true, true, false, false, 50}, 100, &m_State, selection), -1);
    EXPECT_EQ(m_State.platformVelocity[0], 1.0f);
}

TEST_F(TrackFollowTest, InAMissionWithoutASensorTheErrorIsReportedOnceAndNothingMoves)
{
    // The hub's track sensor was never started here.
    ASSERT_FALSE(Zorvan::SensorMaster::Instance().GetTrackingSensorActive());
    Load("<TrackFollow Nr=\"1\" Velocity=\"1\" VelocityRotation=\"1\"/>");
    m_Ipo->Start();
    for (int i = 0; i < 50; ++i) {
        m_State.platformVelocity = {0.3f, 0.3f, 0.3f};
        Step();
        EXPECT_EQ(m_State.platformVelocity, (std::array<float, 3>{0, 0, 0}));
    }
    const auto errors = TextsOf(DrainRelay(), Level::ERROR);
    EXPECT_EQ(Count(errors, "CommandPltfTrackFollow: Sensor not connected! Aborting!"), 1);
    EXPECT_EQ(Count(errors, "IPOPltf Error in 0: Command TrackFollow: Sensor not connected"), 1);
    EXPECT_TRUE(m_Ipo->IsRunning());
}

TEST_F(TrackFollowTest, TrackFilesThatCannotBeReadLeaveAnEmptyTable)
{
    WriteTrack("bad.xml", "<Track><M");
    WriteTrack("none.xml", "<Route/>");
    fs::create_directories(m_Root / "outside");
    m_Root.WriteFile("outside/t.xml", "<Track><M instruction=\"Stop\" Marker=\"1\"/></Track>");
    fs::create_directory_symlink(m_Root / "outside", m_Root / "Data/Tracks/out");
    for (const std::string& name :
         {std::string("missing.xml"), std::string("bad.xml"), std::string("none.xml"),
          std::string("../../outside/t.xml"), (m_Root / "outside/t.xml").string(), std::string("out/t.xml")}) {
        SCOPED_TRACE(name);
        DrainRelay();
        auto command = Read("TrackFile=\"" + name + "\"");
        EXPECT_TRUE(command->m_Valid);
        EXPECT_TRUE(command->m_Markers.empty());
        EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::ERROR), "Error - IPO: could not read File: " + name));
        EXPECT_EQ(command->LoadTrackFile(name), -1);
    }
}

// End to end: the tick steps a "TrackFollow" mission every 4 ms while the
// sensor hub's track sensor, configured by the platform file's
// "TrackingSensor" entry, polls the emulated sensor on a pseudo-terminal.
// The emulator's script: on the track 40 to the left, a pulse on the second
// channel (marker 1, "Right" in the track file), a fork whose second track
// lies 50 to the right and the first 30 to the left (the nearer one, which
// the sensor follows by itself), then both channels
// (marker 11, "Stop"). Run under ThreadSanitizer as well: the poller writes
// the readings and the command the selection beside it.
TEST_F(TrackFollowTest, AMissionFollowsTheEmulatedTrackThroughThePlatformFile)
{
    SerialPair pair;
    // Markers a, b; tracks; detected.
    struct Step {
        bool first, second;
        int tracks[2];
        bool onTrack;
    };
    const std::vector<Step> steps = {{false, false, {-40, -40}, true}, {false, true, {-40, -40}, true},
                                     {false, false, {-40, -40}, true}, {false, false, {-30, 50}, true},
                                     {true, true, {50, 50}, true},     {false, false, {50, 50}, true}};
    std::string text;
    for (const Step& s : steps)
        text += std::to_string(s.first) + " " + std::to_string(s.second) + " " + std::to_string(s.tracks[0]) + " " +
            std::to_string(s.tracks[1]) + " " + std::to_string(s.onTrack) + "\n";
    const auto script = m_Root.WriteFile("script.txt", text);
    // The emulator moves to step k once the file gate<k> exists: the tick
    // opens it after a cycle on step k - 1, however slowly a loaded machine
    // runs the sensor, the emulator and the tick.
    pair.StartEmulator("track_emulator.py", {"--script", script.string(), "--gate", (m_Root / "gate").string()});
    m_Root.WriteFile("Data/MobilePlatforms/P/P.xml",
                     "<MobilePlatform>\n    <Interface>\n        <TrackingSensor Type=\"RoboteQ_MGS1600\" ComPort=\"" +
                         pair.Device() + "\"/>\n    </Interface>\n</MobilePlatform>\n");
    WriteTrack("t.xml",
               "<Track><M instruction=\"Right\" Marker=\"1\"/><M instruction=\"Stop\" Marker=\"11\"/></Track>");
    WriteMission("track.xml",
                 "<TrackFollow Nr=\"1\" Velocity=\"0.4\" VelocityRotation=\"0.5\" TrackFile=\"t.xml\"/>\n");

    Zorvan::SensorMaster& hub = Zorvan::SensorMaster::Instance();
    ASSERT_EQ(hub.Init("P", 4), 0);
    ASSERT_TRUE(hub.m_TrackingSensorActive.load());
    // The replies' age on a clock that stands still: a sensor thread that a
    // loaded machine holds back must not look vanished here (the stale
    // sensor has tests of its own).
    FakeClock sensorClock;
    hub.m_TrackingSensor.SetTiming(Zorvan::Sensors::SensorTiming{sensorClock.Function(), {}});
    // Also when an assertion ends the test early: the clock dies with it.
    struct StopHub {
        Zorvan::SensorMaster& hub;
        ~StopHub()
        {
            hub.Stop();
            hub.m_TrackingSensorActive.store(false);
            hub.m_TrackingSensor.SetTiming({});
        }
    } stopHub{hub};
    hub.StartLoop();
    // The sensor's first whole answer; before it the command would stop
    // the platform with "Sensor not connected".
    ASSERT_TRUE(WaitFor([&] { return hub.GetTrackingSensorActive() && hub.m_TrackingSensor.GetReplyAgeMs() >= 0; }));
    m_Ipo->SetReplayMode(0);
    ASSERT_EQ(m_Ipo->LoadProgramSynchronous("track.xml", true), 0);
    ASSERT_TRUE(m_Ipo->Start());
    DrainRelay();
    Events();

    // The tick: every set-point pair it wrote, until the mission is done.
    std::vector<std::pair<float, float>> setPoints;
    std::atomic<bool> done{false};
    std::thread tick([&] {
        DataTypes::RobotState state;
        auto next = std::chrono::steady_clock::now();
        const auto limit = next + std::chrono::seconds(60);
        std::size_t shown = 0;
        while (m_Ipo->GetRunState() != 1 && std::chrono::steady_clock::now() < limit) {
            // All three replies of the emulator's step: this cycle reads
            // them, as the step holds until the next gate.
            const Step& step = steps[shown];
            const bool seen = hub.GetMarker() == std::make_pair(step.first, step.second) &&
                hub.m_TrackingSensor.GetTracks() == std::make_pair(step.tracks[0], step.tracks[1]) &&
                hub.GetTrackingSensorOnTarget() == step.onTrack;
            m_Ipo->GetNextPosition(4, 100.0f, &state);
            setPoints.emplace_back(state.platformVelocity[0], state.platformVelocity[2]);
            if (seen && shown + 1 < steps.size())
                m_Root.WriteFile("gate" + std::to_string(++shown), "");
            next += std::chrono::milliseconds(4);
            std::this_thread::sleep_until(next);
        }
        done.store(true);
    });
    tick.join();
    hub.Stop();

    ASSERT_EQ(m_Ipo->GetRunState(), 1) << "the mission ends at the Stop marker";
    const auto info = TextsOf(DrainRelay(), Level::INFO);
    EXPECT_TRUE(Has(info, "Found Marker: ID=1"));
    EXPECT_TRUE(Has(info, "Found Marker: ID=11"));
    EXPECT_TRUE(Has(info, "End of Track reached!"));
    const auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, Zorvan::EXECEND);
    EXPECT_EQ(events.back().command, -1);

    // Forward at the fraction; the rotation follows the track: left of it
    // first, then the second track of the fork (right).
    ASSERT_GT(setPoints.size(), 2u);
    float leftMost = 0, rightMost = 0;
    for (std::size_t i = 0; i + 1 < setPoints.size(); ++i) {
        EXPECT_FLOAT_EQ(setPoints[i].first, 0.4f) << i;
        leftMost = std::min(leftMost, setPoints[i].second);
        rightMost = std::max(rightMost, setPoints[i].second);
    }
    ASSERT_LT(leftMost, 0.0f);
    EXPECT_GT(rightMost, 0.0f) << "the fork's second track was followed";
    EXPECT_NEAR(rightMost / leftMost, 50.0f / -40.0f, 1e-3f) << "no track but the two given was followed";
    // The Stop marker's cycle wrote 0 to every set-point.
    EXPECT_EQ(setPoints.back(), std::make_pair(0.0f, 0.0f));
    EXPECT_TRUE(done.load());
}

} // namespace
} // namespace ZorvanTest
