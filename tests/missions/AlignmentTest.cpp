// Mission element "TargetAlignment": reading with its texts as spelled and
// its speed fall-backs, the steps against marker scans the test feeds, the
// invalid fit and the silent scanner that stop the mission, and collision
// avoidance off only while an alignment runs.

#include "NavigationMissionSupport.h"

#include "missions/CommandPltfTargetAlignment.h"

#include <cmath>
#include <numbers>

#include <tinyxml2.h>

namespace ZorvanTest {
namespace {

using Level = Zorvan::Logging::LogLevel;
using DataTypes::Pose;
using Zorvan::ProgramsPltf::CommandPltfTargetAlignment;

// Radians per degree, for headings written in degrees: 5 * kDeg is about 0.0873, the form in which
// a Pose holds its heading.
constexpr float kDeg = std::numbers::pi_v<float> / 180.0f;

// Parses the text and has a fresh command read its root element. The parse result is not checked,
// so the text must be well-formed. The document ends with this function while the tests go on
// using the command, which therefore has to hold its own copies of what it read.
std::shared_ptr<CommandPltfTargetAlignment> Read(const std::string& text, bool quiet = false)
{
    tinyxml2::XMLDocument document;
    document.Parse(text.c_str());
    auto command = std::make_shared<CommandPltfTargetAlignment>();
    command->ReadXML(document.RootElement(), quiet);
    return command;
}

// Deliberately left open: callers append further attributes and then the closing "/>". Its offsets
// put the expected marker 1 m straight ahead.
const char* const kElement = "<TargetAlignment Nr=\"4\" dx=\"1\" dy=\"0\" dr=\"0\"";

TEST_F(NavigationMissionTest, AlignmentReading)
{
    struct Case {
        std::string attributes;
        // Expected speeds after the fall-backs, which form a chain: a missing forward speed
        // becomes 0.1, a missing lateral speed takes the forward one, and a missing rotational
        // speed takes the lateral one. With only vel_lateral="2" the result is therefore 0.1, 2,
        // 2, and with only vel_forward="0.5" it is 0.5 throughout.
        float forward, lateral, rotational;
        std::vector<std::string> defaults; // attributes reported missing
    };
    const Case cases[] = {
        {"", 0.1f, 0.1f, 0.1f, {"FilterSize", "vel_forward", "vel_lateral", "vel_rotational"}},
        {" vel_forward=\"0.5\"", 0.5f, 0.5f, 0.5f, {"FilterSize", "vel_lateral", "vel_rotational"}},
        {" vel_lateral=\"2\"", 0.1f, 2, 2, {"FilterSize", "vel_forward", "vel_rotational"}},
        {" FilterSize=\"5\" vel_forward=\"1\" vel_lateral=\"2\" vel_rotational=\"3\"", 1, 2, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        // Empties the log first, so the lines counted below come from this one reading.
        DrainRelay();
        const auto command = Read(std::string(kElement) + c.attributes + "/>");
        EXPECT_TRUE(command->m_Valid);
        EXPECT_EQ(command->m_VelForward, c.forward);
        EXPECT_EQ(command->m_VelLateral, c.lateral);
        EXPECT_EQ(command->m_VelRotational, c.rotational);
        const auto infos = TextsOf(DrainRelay(), Level::INFO);
        for (const std::string& name : c.defaults)
            EXPECT_TRUE(
                Has(infos, "\"" + name + "\"-Attribute in TargetAlingment command missing. Using default value."))
                << name;
        // Together with the loop above this proves that no other attribute is reported. The search
        // relies on the spelling "TargetAlingment" of the default messages; the echo of the
        // command spells the word differently and is not counted.
        EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                                [](const std::string& line) {
                                    return line.find("TargetAlingment") != std::string::npos;
                                }),
                  static_cast<long>(c.defaults.size()));
        EXPECT_TRUE(Has(infos, "   Nr. 4: TargetAlignment: Target distance: (1.0 m, 0.0 m)@0.0\xC2\xB0"));
    }
    // Known pose only with all three; dr in radians.
    auto known = Read(std::string(kElement) + " knownX=\"7.6\" knownY=\"1.5\" knownHeading=\"90\"/>", true);
    EXPECT_TRUE(known->m_HasKnownPose);
    // 90 degrees come out as about 1.5708. The product is formed in double and narrowed to float
    // once at the end.
    EXPECT_EQ(known->m_KnownPose, Pose(7.6f, 1.5f, static_cast<float>(90 * std::numbers::pi / 180)));
    const auto infos = TextsOf(DrainRelay(), Level::INFO);
    EXPECT_TRUE(Has(infos,
                    "CommandPltfTargetAlignment: Found definition for groundtruth-markerpose. Pose "
                    "(7.6,1.5)@90.0\xC2\xB0 will be used for Loop closure!"));
    // Quiet drops the echo of the command, but not the line about the known pose checked just
    // above.
    EXPECT_FALSE(Has(infos, "   Nr. 4: TargetAlignment: Target distance: (1.0 m, 0.0 m)@0.0\xC2\xB0")) << "quiet";
    // With the heading missing, the x and y that were given must not survive either: the known
    // pose stays at its default as a whole.
    auto partial = Read(std::string(kElement) + " knownX=\"7.6\" knownY=\"1.5\"/>");
    EXPECT_FALSE(partial->m_HasKnownPose);
    EXPECT_EQ(partial->m_KnownPose, Pose());
    // A negative angle keeps its sign: -30 degrees become about -0.5236 rad.
    EXPECT_EQ(Read("<TargetAlignment Nr=\"4\" dx=\"0.8\" dy=\"-0.1\" dr=\"-30\"/>")->m_TargetOffset,
              Pose(0.8f, -0.1f, static_cast<float>(-30 * std::numbers::pi / 180)));
    // Nothing has linked this command into a mission, so the text shows the values its predecessor
    // and successors have before any are set.
    EXPECT_EQ(Read(std::string(kElement) + "/>")->ToString(),
              "CommandPltf TargetAlignment - Pre: -42 - Succ: -2 -2 -2");

    // Required attributes, texts as spelled; the command stays valid.
    struct Missing {
        const char* element;
        // Compared letter for letter, including the different spelling in the "dy" line, so
        // correcting a message in the command means changing it here too.
        const char* line;
    };
    const Missing missing[] = {
        {"<TargetAlignment dx=\"1\" dy=\"0\" dr=\"0\"/>", "Could not read TargetAlignment Cmd! Nr Attribute missing!"},
        {"<TargetAlignment Nr=\"1\" dy=\"0\" dr=\"0\"/>",
         "Could not read TargetAlignment Cmd! \"dx\"-Attribute missing!"},
        {"<TargetAlignment Nr=\"1\" dx=\"1\" dr=\"0\"/>",
         "Could not read TargetAlignmet Cmd! \"dy\"-Attribute missing!"},
        {"<TargetAlignment Nr=\"1\" dx=\"1\" dy=\"0\"/>",
         "Could not read TargetAlignment Cmd! \"dr\"-Attribute missing!"},
    };
    for (const Missing& m : missing) {
        DrainRelay();
        const auto command = Read(m.element);
        EXPECT_TRUE(command->m_Valid) << m.element;
        // The offset is taken over as a whole or not at all: without "dr", the dx of 1 that was
        // read does not show up in it.
        EXPECT_EQ(command->m_TargetOffset, Pose()) << m.element;
        // Comparing the whole list also proves that a single missing attribute gives a single
        // error line.
        EXPECT_EQ(TextsOf(DrainRelay(), Level::ERROR), std::vector<std::string>{m.line});
    }
    // Values that are no finite numbers: invalid.
    for (const char* bad : {"<TargetAlignment Nr=\"1\" dx=\"nan\" dy=\"0\" dr=\"0\"/>",
                            "<TargetAlignment Nr=\"1\" dx=\"1\" dy=\"0\" dr=\"0\" vel_forward=\"inf\"/>",
                            "<TargetAlignment Nr=\"1\" dx=\"1\" dy=\"0\" dr=\"0\" FilterSize=\"many\"/>"}) {
        DrainRelay();
        // Unlike a missing attribute, a value that cannot be used makes the command invalid. The
        // three rows cover an offset, a speed and the filter size, and share one message.
        EXPECT_FALSE(Read(bad)->m_Valid) << bad;
        EXPECT_TRUE(
            Has(TextsOf(DrainRelay(), Level::ERROR), "ERROR - IPOpltf: Could not read TargetAlignment command"));
    }
}

// Runs a mission of two commands, the alignment at index 0 and a wait at index 1, so a current
// command of 1 means that the alignment has finished. Each test starts the mission, steps it once
// to let the alignment set itself up, and then feeds it scans.
class AlignmentTest : public NavigationMissionTest {
protected:
    // A mission of one alignment to a marker expected 1 m ahead, then a
    // wait; started.
    void StartAlignment(const std::string& attributes = " FilterSize=\"5\" vel_forward=\"2\"")
    {
        Load(std::string(kElement) + attributes + "/>\n" + WaitElement(100, 5));
        ASSERT_TRUE(m_Ipo->Start());
        // Reading the recorded switches also empties the list. Doing so here leaves the tests with
        // only those made by the running alignment; true stands for collision avoidance off, false
        // for on again.
        m_Navigation->Collision();
    }
    CommandPltfTargetAlignment& Alignment()
    {
        // The cast to a reference throws if the first command is of another type. A mission must
        // be loaded before this is called.
        return dynamic_cast<CommandPltfTargetAlignment&>(*m_Ipo->GetMission()->commands[0]);
    }
    // One cycle with a new scan of the marker at measured.
    void StepWithMarkerAt(const Pose& measured)
    {
        // The scan has to be in place before the step, since the cycle works with the scan it
        // finds.
        m_Navigation->SetScan(MarkerScan(measured));
        Step();
    }
};

TEST_F(AlignmentTest, AMarkerFartherAwayDrivesForwardUntilAligned)
{
    StartAlignment();
    // Values other than zero, so that set-points left alone can be told from set-points written as
    // 0.
    m_State.platformVelocity = {0.7f, 0.7f, 0.7f};
    // First cycle: window set, collision avoidance off, no set-point.
    Step();
    EXPECT_EQ(m_State.platformVelocity, (std::array<float, 3>{0.7f, 0.7f, 0.7f}));
    EXPECT_EQ(m_Navigation->Collision(), std::vector<bool>{true});
    std::array<float, 4> window{};
    Alignment().m_Detection.GetAiOCorners(window);
    // The window lies around the expected marker at (1, 0): 0.25 m nearer and farther, and 0.4 m
    // to each side.
    EXPECT_EQ(window, (std::array<float, 4>{0.75f, 1.25f, -0.4f, 0.4f}));

    // 3 cm farther: forward at 2 % / 100, nothing else.
    for (int i = 0; i < 5; ++i) {
        StepWithMarkerAt(Pose(1.03f, 0, 0));
        // Stops the test at once if the alignment has ended early, since the set-points would then
        // no longer be its own.
        ASSERT_EQ(m_Ipo->getCurrentCommand(), 0);
        EXPECT_NEAR(m_State.platformVelocity[0], 0.02f, 1e-7);
        EXPECT_EQ(m_State.platformVelocity[1], 0.0f);
        EXPECT_EQ(m_State.platformVelocity[2], 0.0f);
    }
    // Without a new scan the set-points stay as they are.
    Step();
    EXPECT_NEAR(m_State.platformVelocity[0], 0.02f, 1e-7);
    // Where expected: the filtered error (window 5) is 2.4 cm after the
    // first such scan, 1.8 cm after the second: aligned.
    StepWithMarkerAt(Pose(1.0f, 0, 0));
    // Still the full 0.02 although the error has shrunk from 3 to 2.4 cm: the set-point has a
    // fixed size and does not scale with the error. The limit for being aligned lies between 2.4
    // and 1.8 cm.
    EXPECT_NEAR(m_State.platformVelocity[0], 0.02f, 1e-7);
    EXPECT_EQ(m_Ipo->getCurrentCommand(), 0);
    // No switch was recorded since the first cycle: avoidance is turned off once per run, not
    // again in every cycle.
    EXPECT_EQ(m_Navigation->Collision(), std::vector<bool>{});
    StepWithMarkerAt(Pose(1.0f, 0, 0));
    EXPECT_EQ(m_Ipo->getCurrentCommand(), 1) << "aligned";
    EXPECT_EQ(m_State.platformVelocity, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(m_Navigation->Collision(), std::vector<bool>{false});
    // Ready for another run, whose first cycle sets the window up again.
    EXPECT_TRUE(Alignment().m_FirstCall);
    // The loop closure runs on the worker, with the measured pose and no known pose.
    WaitForWorker();
    // Only valid after the wait above, because another thread records the closure.
    const auto closures = m_Navigation->Closures();
    ASSERT_EQ(closures.size(), 1u);
    EXPECT_FALSE(closures[0].flag);
    // The tolerance tells the last measurement from the filtered value: the latter is still 1.8 cm
    // off, far more than 3 mm.
    EXPECT_NEAR(closures[0].relative.position.x, 1.0f, 0.003f);
    EXPECT_EQ(closures[0].relative, Alignment().m_MeasuredPose);
}

TEST_F(AlignmentTest, LateralAndRotationSteps)
{
    struct Case {
        Pose measured;
        // Each row has an error in one component only, and the other two must get exactly no
        // motion. The sign follows measured minus expected: 0.95 - 1.0 is negative, so the
        // platform backs up at 1 / 100.
        std::array<float, 3> setPoints; // at speeds 1, 2, 3 percent
    };
    const Case cases[] = {
        {Pose(1.0f, 0.05f, 0), {0, 0.02f, 0}},
        {Pose(1.0f, -0.05f, 0), {0, -0.02f, 0}},
        {Pose(0.95f, 0, 0), {-0.01f, 0, 0}},
        // The rotation's sign follows the measured marker heading.
        {Pose(1.0f, 0, 5 * kDeg), {0, 0, 0.03f}},
        {Pose(1.0f, 0, -5 * kDeg), {0, 0, -0.03f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.measured.position.ToString() << " " << c.measured.heading);
        // FilterSize is left out, yet the single scan below must already give the full set-point:
        // the filter has to work before its window is full.
        StartAlignment(" vel_forward=\"1\" vel_lateral=\"2\" vel_rotational=\"3\"");
        Step();
        StepWithMarkerAt(c.measured);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(m_State.platformVelocity[i], c.setPoints[i], 1e-7) << i;
        // Ends this run before the next row loads and starts a mission of its own.
        m_Ipo->Stop(Zorvan::MissionInterpreter::USER, "");
    }
}

TEST_F(AlignmentTest, TooFewPointsStopTheMissionWithReasonEleven)
{
    StartAlignment();
    Step();
    // Drops what the start and the first cycle logged, so that the messages below belong to the
    // failing cycle.
    DrainRelay();
    // Only the marker's outer legs, outside the window.
    m_Navigation->SetScan({{2.0f, 0, 0}, {2.0f, 0.1f, 0}});
    Step();
    EXPECT_FALSE(m_Ipo->IsRunning());
    EXPECT_EQ(m_Ipo->GetStopReason(), Zorvan::MissionInterpreter::ALIGNMENT_ABORT);
    const auto relayed = DrainRelay();
    const auto errors = TextsOf(relayed, Level::ERROR);
    // The mission failed, with the alignment's reason.
    EXPECT_TRUE(Has(TextsOf(relayed, Level::INFO),
                    "IPOPltf:    Stopping Program by PROGRAM, reason: Initial Position "
                    "invalid for Scan Matching."));
    EXPECT_TRUE(Has(Messages(), "Mission failed"));
    const auto detector = std::find(errors.begin(), errors.end(), "Not enough points for marker matching");
    const auto own = std::find(errors.begin(), errors.end(), "Initial Position invalid for Scan Matching.");
    // Both must be found before their order is compared: a missing second message would give the
    // end iterator, which also lies behind the first, and the comparison would pass.
    ASSERT_NE(detector, errors.end());
    ASSERT_NE(own, errors.end());
    EXPECT_LT(detector, own);
    // The list was not read after the first cycle, so it holds both switches: off at the start of
    // the alignment, on again when it gave up.
    EXPECT_EQ(m_Navigation->Collision(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(Alignment().m_FirstCall);
}

TEST_F(AlignmentTest, ASilentScannerHoldsThePlatformThenStopsTheMission)
{
    StartAlignment();
    Step();
    StepWithMarkerAt(Pose(1.03f, 0, 0));
    EXPECT_GT(m_State.platformVelocity[0], 0.0f);
    // 10 ms cycles: the set-points are carried for 0.49 s, zeroed at 0.5 s.
    for (int i = 1; i < 50; ++i)
        Step();
    // 49 cycles without a scan, 0.49 s: the old set-point still stands. The next cycle is the
    // 50th.
    EXPECT_GT(m_State.platformVelocity[0], 0.0f);
    Step();
    EXPECT_EQ(m_State.platformVelocity, (std::array<float, 3>{0, 0, 0}));
    for (int i = 50; i < 199; ++i)
        Step();
    // 50 cycles so far and 149 more make 199, or 1.99 s. Without a reset, the very next cycle
    // would stop the mission.
    EXPECT_TRUE(m_Ipo->IsRunning());
    // A scan resets the count: 1.99 s more, still running.
    StepWithMarkerAt(Pose(1.03f, 0, 0));
    for (int i = 1; i < 200; ++i)
        Step();
    // Another 199 silent cycles since that scan; the step below is the 200th and reaches the 2 s.
    EXPECT_TRUE(m_Ipo->IsRunning());
    DrainRelay();
    Step();
    EXPECT_FALSE(m_Ipo->IsRunning());
    EXPECT_EQ(m_Ipo->GetStopReason(), Zorvan::MissionInterpreter::ALIGNMENT_ABORT);
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::ERROR),
                    "CommandPltfTargetAlignment: No new scan for 2 s. Stopping the alignment."));
    EXPECT_EQ(m_Navigation->Collision(), (std::vector<bool>{true, false}));
}

TEST_F(AlignmentTest, CollisionAvoidanceComesBackWhenTheMissionStopsPausesOrGoes)
{
    struct Case {
        const char* name;
        std::function<void(Zorvan::ProgramsPltf::IPOPltf&)> action;
    };
    const Case cases[] = {
        {"stop", [](auto& ipo) { ipo.Stop(Zorvan::MissionInterpreter::USER, ""); }},
        {"pause", [](auto& ipo) { ipo.Pause(Zorvan::MissionInterpreter::USER); }},
        {"delete", [](auto& ipo) { ipo.DeleteAll(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartAlignment();
        Step();
        StepWithMarkerAt(Pose(1.03f, 0, 0));
        // Checks the switch to off and empties the list, so that the action alone accounts for
        // what is read next.
        EXPECT_EQ(m_Navigation->Collision(), std::vector<bool>{true});
        // From a front end's thread.
        std::thread user([&] { c.action(*m_Ipo); });
        // The join makes sure the action is complete before its effects are read, and keeps the
        // two threads from using the mission at the same time.
        user.join();
        EXPECT_EQ(m_Navigation->Collision(), std::vector<bool>{false});
        EXPECT_FALSE(m_Ipo->MissionIgnoresCollision());
    }
    // A paused alignment, resumed, switches it off again in its next cycle.
    StartAlignment();
    Step();
    m_Ipo->Pause(Zorvan::MissionInterpreter::USER);
    // Discards the switches of the first cycle and of the pause; the true expected below can then
    // only come from the resumed alignment.
    m_Navigation->Collision();
    ASSERT_TRUE(m_Ipo->Start());
    Step();
    EXPECT_EQ(m_Navigation->Collision(), std::vector<bool>{true});
    // Other commands leave it alone.
    m_Ipo->Stop(Zorvan::MissionInterpreter::USER, "");
    m_Navigation->Collision();
    Load(WaitElement(100, 1));
    ASSERT_TRUE(m_Ipo->Start());
    Step();
    m_Ipo->Stop(Zorvan::MissionInterpreter::USER, "");
    // Not even a needless switch back on may be recorded for a mission without an alignment.
    EXPECT_TRUE(m_Navigation->Collision().empty());
}

TEST_F(NavigationMissionTest, StationRunAlignmentTakesTheDefaultSpeeds)
{
    // Built from an offset alone, without any XML. The speeds must equal those a reading without
    // speed attributes ends up with.
    CommandPltfTargetAlignment command(Pose(0.9f, 0.1f, 0.2f));
    EXPECT_EQ(command.m_TargetOffset, Pose(0.9f, 0.1f, 0.2f));
    EXPECT_EQ(command.m_VelForward, 0.1f);
    EXPECT_EQ(command.m_VelLateral, 0.1f);
    EXPECT_EQ(command.m_VelRotational, 0.1f);
    EXPECT_EQ(command.m_FilterX.GetFilterSize(), 25);
    EXPECT_EQ(command.m_Name, "CommandPltfTargetAlignment");
    EXPECT_EQ(command.m_Type, 0);
}

} // namespace
} // namespace ZorvanTest
