// The drive commands "Forward", "Lateral" and "Rotate": reading with every
// message, and their steps with a pose the test moves; then a whole
// mission on the mecanum platform kinematic, stepped as the control cycle
// steps it, with every command the platform received held to its limits.

#include "MissionTestSupport.h"

#include "missions/CommandPltfMove.h"
#include "platform/PlatformKinematicDifferential.h"
#include "platform/PlatformKinematicMecanum.h"
#include "support/PlatformFiles.h"

#include <cmath>
#include <numbers>

#include <tinyxml2.h>

namespace ZorvanTest {
namespace {

using Level = Zorvan::Logging::LogLevel;
using namespace Zorvan::ProgramsPltf;

// About 57.3. Multiply radians by it to get degrees, divide degrees by it to get radians.
constexpr double DegPerRad = 180.0 / std::numbers::pi;

// Chooses the command class from the name of the root element; any name other than Forward or
// Lateral gives a rotation. The text must be well-formed, as the root element is used without a
// check.
std::shared_ptr<CommandPltf> Read(const std::string& text, bool quiet = false)
{
    tinyxml2::XMLDocument document;
    document.Parse(text.c_str());
    tinyxml2::XMLElement* element = document.RootElement();
    std::shared_ptr<CommandPltf> command;
    const std::string name = element->Name();
    if (name == "Forward")
        command = std::make_shared<CommandPltfForward>();
    else if (name == "Lateral")
        command = std::make_shared<CommandPltfLateral>();
    else
        command = std::make_shared<CommandPltfRotate>();
    command->ReadXML(element, quiet);
    // A successor that cannot be mistaken for -1, the result of an unfinished cycle: when
    // Interpolate returns 7, the command has finished.
    command->m_Successors[0] = 7;
    return command;
}

TEST_F(MissionTest, DriveCommandsReadTheirAttributes)
{
    struct Case {
        const char* element;
        bool valid;
        Level level;
        const char* line;
        // The speed the command holds after reading. With Type "Time" the sign of the amount moves
        // into it: 50 with a distance of -0.5 becomes -50, while "Odometry" keeps 50. The rejected
        // rows still hold the speed as read, and "time" in lower case is among them, so the type
        // is case-sensitive.
        float velocity;
    };
    const Case cases[] = {
        {"<Forward Nr=\"1\" Type=\"Time\" Velocity=\"50\" Distance=\"-0.5\"/>", true, Level::INFO,
         "   Nr. 1: Move -0.50 m foward with -50.00 m/s", -50},
        {"<Forward Nr=\"2\" Type=\"Odometry\" Velocity=\"50\" Distance=\"-0.5\"/>", true, Level::INFO,
         "   Nr. 2: Move foward for -0.5 m", 50},
        {"<Lateral Nr=\"3\" Type=\"Time\" Velocity=\"20\" Distance=\"0.25\"/>", true, Level::INFO,
         "   Nr. 3: Move 0.25 m laterally with 20.00 ", 20},
        {"<Rotate Nr=\"4\" Type=\"Odometry\" Velocity=\"30\" Angle=\"90\"/>", true, Level::INFO,
         "   Nr. 4: Rotate by 90.0 \xC2\xB0", 30},
        {"<Rotate Nr=\"5\" Type=\"Time\" Velocity=\"30\" Angle=\"-90\"/>", true, Level::INFO,
         "   Nr. 5: Rotate for 0.003 ms at -30.000 \xC2\xB0/s", -30},
        {"<Forward Nr=\"1\" Type=\"Distance\" Velocity=\"50\" Distance=\"1\"/>", false, Level::ERROR,
         "Could not read CommandPltfForward, incomplete arguments", 50},
        {"<Lateral Nr=\"1\" Type=\"time\" Velocity=\"50\" Distance=\"1\"/>", false, Level::ERROR,
         "Could not read CommandPltfLateral, incomplete arguments", 50},
        {"<Rotate Nr=\"1\" Type=\"\" Velocity=\"50\" Angle=\"1\"/>", false, Level::ERROR,
         "Could not read CommandPltfRotate, incomplete arguments", 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        DrainRelay();
        const auto command = Read(c.element);
        EXPECT_EQ(command->m_Valid, c.valid);
        EXPECT_TRUE(Has(TextsOf(DrainRelay(), c.level), c.line));
        // Forward and Lateral share this base class and its speed. A rotation has a speed member
        // of its own, so the cast gives null and the other branch is taken.
        if (auto* straight = dynamic_cast<CommandPltfStraight*>(command.get()))
            EXPECT_EQ(straight->m_Velocity, c.velocity);
        else
            EXPECT_EQ(dynamic_cast<CommandPltfRotate&>(*command).m_Velocity, c.velocity);
    }
    // "Time" rotation: its duration is angle / velocity.
    EXPECT_FLOAT_EQ(dynamic_cast<CommandPltfRotate&>(*Read("<Rotate Nr=\"1\" Type=\"Time\" Velocity=\"30\" "
                                                           "Angle=\"90\"/>"))
                        .m_Duration,
                    3.0f);
    // A straight move shows a duration of 0 after reading, although its type is "Time"; the
    // rotation below already has one. The 7 is the successor set by Read.
    EXPECT_EQ(Read("<Forward Nr=\"1\" Type=\"Time\" Velocity=\"50\" Distance=\"1\"/>")->ToString(),
              "CommandPltf Move duration: 0.000000 ms Velocity: 50.00 - Pre: -42 - Succ: 7 -2 -2");
    // 90 / -30 gives -3: the duration keeps the sign when angle and speed point opposite ways.
    EXPECT_EQ(Read("<Rotate Nr=\"1\" Type=\"Time\" Velocity=\"-30\" Angle=\"90\"/>")->ToString(),
              "CommandPltf Rotate duration: -3.000000 ms Velocity: -30.00 - Pre: -42 - Succ: 7 -2 -2");
    // Quiet: no echo.
    DrainRelay();
    Read("<Forward Nr=\"1\" Type=\"Time\" Velocity=\"50\" Distance=\"1\"/>", true);
    EXPECT_TRUE(TextsOf(DrainRelay(), Level::INFO).empty());
}

TEST_F(MissionTest, AMissingAttributeIsLoggedAndTheCommandFinishesAtOnce)
{
    struct Family {
        const char* element;
        const char* amount;
        // Entry i is the error expected when attribute i is left out, so the order has to match
        // the attribute list built in the loop. The texts are compared exactly, including their
        // repeated words.
        std::vector<std::string> lines; // Nr, Type, Velocity, amount
    };
    const Family families[] = {
        {"Forward",
         "Distance",
         {"Could not read Forward Cmd! Nr Attribute missing!",
          "Could not read read Forward Cmd! Type Attribute missing!",
          "Could not read read Forward Cmd! Velocity Attribute missing!",
          "Could not read read Forward Cmd! Distance Attribute missing!"}},
        {"Lateral",
         "Distance",
         {"Could not read Lateral Cmd! Nr Attribute missing!",
          "Could not read read Lateral Cmd! Type Attribute missing!",
          "Could not read read Lateral Cmd! Velocity Attribute missing!",
          "Could not read read Lateral Cmd! Distance Attribute missing!"}},
        {"Rotate",
         "Angle",
         {"Could not read Rotate Cmd! Nr Attribute missing!", "Could not read Rotate Cmd! Type Attribute missing!",
          "Could not read Rotate Cmd! Velocity Attribute missing!",
          "Could not read Rotate Cmd! Angle Attribute missing!"}},
    };
    for (const Family& f : families) {
        const std::vector<std::string> attributes = {"Nr=\"1\"", "Type=\"Odometry\"", "Velocity=\"50\"",
                                                     std::string(f.amount) + "=\"2\""};
        // Builds the element four times, leaving out a different attribute each time.
        for (std::size_t missing = 0; missing < 4; ++missing) {
            std::string element = std::string("<") + f.element;
            for (std::size_t i = 0; i < 4; ++i)
                if (i != missing)
                    element += " " + attributes[i];
            element += "/>";
            SCOPED_TRACE(element);
            DrainRelay();
            const auto command = Read(element);
            // Exactly one line: the reading must not go on to complain about attributes that are
            // present.
            EXPECT_EQ(TextsOf(DrainRelay(), Level::ERROR), std::vector<std::string>{f.lines[missing]});
            EXPECT_TRUE(command->m_Valid) << "kept with what it read";
            // When number, type or speed is missing, the reading ends before it gets to the
            // amount. The amount of 2 in the element is thus not taken over, and the first cycle
            // already returns the successor. The case of the missing amount itself is not stepped
            // here.
            if (missing < 3) {
                DataTypes::RobotState state;
                EXPECT_EQ(command->Interpolate(10, 100, &state), 7) << "nothing to travel";
                EXPECT_EQ(state.platformVelocity, (std::array<float, 3>{0, 0, 0}));
            }
        }
    }
    // In a mission: the missing type is loaded; another type refuses the file.
    Load("<Forward Nr=\"1\" Velocity=\"50\" Distance=\"2\"/>");
    WriteMission("bad.xml", "<Forward Nr=\"1\" Type=\"Fast\" Velocity=\"50\" Distance=\"2\"/>");
    EXPECT_EQ(m_Ipo->LoadProgramSynchronous("bad.xml", false), 0);
    // No program name remains, although the mission before this one was loaded.
    EXPECT_EQ(m_Ipo->getProgramFile(), "");
}

// A distance, angle or velocity that is no finite number (also one too big
// for a float) refuses the command, naming it and the attribute, and with
// it the mission: such a drive would end at once or never.
TEST_F(MissionTest, DriveCommandsRefuseNumbersThatAreNotFinite)
{
    struct Case {
        const char* element;
        // The message quotes the value as spelled in the element, so "NAN" stays in capitals.
        // "1e39" is finite as a double but exceeds the largest float, about 3.4e38, and counts as
        // not finite. The last row also lacks its distance, yet only the bad number is reported.
        const char* line;
    };
    const Case cases[] = {
        {"<Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"50\" Distance=\"nan\"/>",
         "Could not read Forward Cmd! Distance Attribute is not a finite number: 'nan'"},
        {"<Forward Nr=\"1\" Type=\"Time\" Velocity=\"nan\" Distance=\"1\"/>",
         "Could not read Forward Cmd! Velocity Attribute is not a finite number: 'nan'"},
        {"<Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"inf\" Distance=\"1\"/>",
         "Could not read Forward Cmd! Velocity Attribute is not a finite number: 'inf'"},
        {"<Lateral Nr=\"1\" Type=\"Odometry\" Velocity=\"50\" Distance=\"-inf\"/>",
         "Could not read Lateral Cmd! Distance Attribute is not a finite number: '-inf'"},
        {"<Lateral Nr=\"1\" Type=\"Time\" Velocity=\"1e39\" Distance=\"1\"/>",
         "Could not read Lateral Cmd! Velocity Attribute is not a finite number: '1e39'"},
        {"<Rotate Nr=\"1\" Type=\"Odometry\" Velocity=\"30\" Angle=\"NAN\"/>",
         "Could not read Rotate Cmd! Angle Attribute is not a finite number: 'NAN'"},
        {"<Rotate Nr=\"1\" Type=\"Time\" Velocity=\"-inf\" Angle=\"90\"/>",
         "Could not read Rotate Cmd! Velocity Attribute is not a finite number: '-inf'"},
        // Refused even where the reading stops early at a missing attribute.
        {"<Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"nan\"/>",
         "Could not read Forward Cmd! Velocity Attribute is not a finite number: 'nan'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        DrainRelay();
        const auto command = Read(c.element);
        EXPECT_FALSE(command->m_Valid);
        EXPECT_EQ(TextsOf(DrainRelay(), Level::ERROR), std::vector<std::string>{c.line});

        // The same element again, this time through the mission loader: an invalid command has to
        // make the whole file fail, not just be skipped.
        WriteMission("bad.xml", std::string(c.element) + "\n");
        EXPECT_EQ(m_Ipo->LoadProgramSynchronous("bad.xml", false), 0);
        EXPECT_EQ(m_Ipo->getProgramFile(), "") << "the mission must not load";
    }
}

// One straight command stepped with the pose moved by a scripted step per
// cycle: the cycles until it finishes and the set-points it wrote.
struct Drive {
    // Takes over the command; the state starts at its defaults, and a test may change pose and
    // set-points before it calls Run.
    explicit Drive(std::shared_ptr<CommandPltf> c) : command(std::move(c)) {}
    std::shared_ptr<CommandPltf> command;
    DataTypes::RobotState state;
    // Returns the number of the cycle, counted from 1, in which the command finished, or -1 if it
    // did not within max cycles.
    int Run(float dx, float dy, float dHeadingDeg, float overridePercent, int max = 10000)
    {
        for (int cycle = 1; cycle <= max; ++cycle) {
            // The command is stepped before the pose moves, so cycle n sees n - 1 steps. With 0.12
            // m per cycle and 0.5 m to go, four steps give 0.48 and five give 0.60, and the drive
            // ends in cycle 6.
            const int result = command->Interpolate(10, overridePercent, &state);
            if (result != -1)
                return cycle;
            state.platformPose.position.x += dx;
            state.platformPose.position.y += dy;
            // The heading just adds up and is not wrapped at 180 degrees.
            state.platformPose.heading += static_cast<float>(dHeadingDeg / DegPerRad);
        }
        return -1;
    }
};

TEST_F(MissionTest, DriveStepsAsATable)
{
    struct Case {
        const char* name;
        const char* element;
        float dx, dy, dHeadingDeg; // per cycle
        float overridePercent;
        // One more than the steps needed to pass the amount. Turning 270 degrees at 11 per cycle
        // takes 25 steps (275), so cycle 26; -90 at -16 takes 6 steps (-96), so cycle 7. With
        // sideways drift, 0.06 and 0.08 make a step of 0.1 m, and 0.45 m takes 5 steps, so cycle
        // 6.
        int cycles; // -1: never finishes
        std::array<float, 3> lastSetPoints; // in the last cycle run
    };
    // Steps chosen so that no cycle lands exactly on the amount.
    // clang-format off
    const Case cases[] = {
        {"distance 0 finishes in cycle 1 with 0",
         "<Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"50\" Distance=\"0\"/>", 0.1f, 0, 0, 100, 1, {0, 0.3f, 0.3f}},
        {"time backwards",
         "<Forward Nr=\"1\" Type=\"Time\" Velocity=\"50\" Distance=\"-0.5\"/>", -0.12f, 0, 0, 100, 6, {0, 0.3f, 0.3f}},
        {"odometry keeps the sign",
         "<Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"50\" Distance=\"-0.5\"/>", 0.12f, 0, 0, 50, 6, {0, 0.3f, 0.3f}},
        {"sideways drift counts",
         "<Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"40\" Distance=\"0.45\"/>", 0.06f, 0.08f, 0, 100, 6,
         {0, 0.3f, 0.3f}},
        {"velocity 0 never finishes",
         "<Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"0\" Distance=\"0.5\"/>", 0, 0, 0, 100, -1, {0, 0.3f, 0.3f}},
        {"lateral",
         "<Lateral Nr=\"1\" Type=\"Odometry\" Velocity=\"-80\" Distance=\"0.3\"/>", 0, -0.11f, 0, 100, 4, {0.3f, 0, 0.3f}},
        {"rotate 270 across 180",
         "<Rotate Nr=\"1\" Type=\"Odometry\" Velocity=\"50\" Angle=\"270\"/>", 0, 0, 11.0f, 100, 26, {0.3f, 0.3f, 0}},
        {"rotate the other way",
         "<Rotate Nr=\"1\" Type=\"Time\" Velocity=\"50\" Angle=\"-90\"/>", 0, 0, -16.0f, 100, 7, {0.3f, 0.3f, 0}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drive drive{Read(c.element)};
        // Starting at 170 degrees, the first step of 11 already passes 180, so a command that
        // mishandles the change of sign there would end in the wrong cycle.
        drive.state.platformPose.heading = static_cast<float>(170.0 / DegPerRad);
        // The same value everywhere, so that components the command does not own can be seen to
        // stay at 0.3.
        drive.state.platformVelocity = {0.3f, 0.3f, 0.3f};
        // The limit of 1000 cycles ends the row that never finishes, for which Run then returns
        // -1.
        EXPECT_EQ(drive.Run(c.dx, c.dy, c.dHeadingDeg, c.overridePercent, 1000), c.cycles);
        // The row that never finishes has its set-points left unchecked.
        if (c.cycles > 0) {
            EXPECT_EQ(drive.state.platformVelocity, c.lastSetPoints) << "only its own component is zeroed";
        }
    }
}

TEST_F(MissionTest, DriveSetPointsFollowTheOverrideAndTheFinishIsLogged)
{
    Drive drive{Read("<Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"80\" Distance=\"1\"/>")};
    EXPECT_EQ(drive.command->Interpolate(10, 50, &drive.state), -1);
    // Speed and override are both percentages and multiply: 0.8 * 0.5 = 0.4.
    EXPECT_FLOAT_EQ(drive.state.platformVelocity[0], 0.4f);
    // Part of the way to the 1 m target, so that the hold below happens in mid-drive.
    drive.state.platformPose.position.x = 0.6f;
    // Override 0 holds the platform without finishing.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(drive.command->Interpolate(10, 0, &drive.state), -1);
        EXPECT_EQ(drive.state.platformVelocity[0], 0.0f);
    }
    // Raised again it drives on towards the same target.
    EXPECT_EQ(drive.command->Interpolate(10, 100, &drive.state), -1);
    EXPECT_FLOAT_EQ(drive.state.platformVelocity[0], 0.8f);
    // 1.04 m from the first start point, but only 0.44 m from where the platform was held.
    // Finishing here proves that the hold did not set a new start.
    drive.state.platformPose.position.x = 1.04f;
    DrainRelay();
    EXPECT_EQ(drive.command->Interpolate(10, 100, &drive.state), 7);
    // The position is the real one rounded to one decimal, 1.04 to 1.0, and not the target.
    EXPECT_EQ(TextsOf(DrainRelay(), Level::INFO), std::vector<std::string>{"MoveForward Done! New X Position 1.0"});
    // Armed again: a new run starts from where it stands.
    EXPECT_EQ(drive.command->Interpolate(10, 100, &drive.state), -1);

    Drive lateral{Read("<Lateral Nr=\"1\" Type=\"Odometry\" Velocity=\"80\" Distance=\"0\"/>")};
    // A distance of 0 finishes in the first cycle, wherever the platform stands. The value is
    // exact in binary and lies halfway between two decimals; the log shows it as -2.2.
    lateral.state.platformPose.position.y = -2.25f;
    EXPECT_EQ(lateral.command->Interpolate(10, 100, &lateral.state), 7);
    EXPECT_EQ(TextsOf(DrainRelay(), Level::INFO), std::vector<std::string>{"MoveLateral Done! New Y Position -2.2"});
    Drive rotate{Read("<Rotate Nr=\"1\" Type=\"Odometry\" Velocity=\"80\" Angle=\"0\"/>")};
    // Removes what reading the rotation logged, since the check below wants an empty log.
    DrainRelay();
    EXPECT_EQ(rotate.command->Interpolate(10, 100, &rotate.state), 7);
    // Unlike the straight moves, a rotation finishes without a message.
    EXPECT_TRUE(DrainRelay().empty());
}

// The mecanum platform kinematic recording what it is asked to move.
class RecordingMecanum : public Zorvan::MobilePlatform::PlatformKinematicMecanum {
public:
    // Notes the request and then passes it on unchanged, so the platform moves as it would without
    // the recording.
    void MovePlatform(float vx, float vy, float omega, bool ignoreCollision) override
    {
        moves.push_back({vx, vy, omega});
        PlatformKinematicMecanum::MovePlatform(vx, vy, omega, ignoreCollision);
    }
    std::vector<std::array<float, 3>> moves;
};

TEST_F(MissionTest, AWholeDriveMissionOnTheMecanumPlatformStaysWithinItsLimits)
{
    // The platform file must exist under the test's root before Init is asked for the platform
    // "M".
    m_Root.WriteFile("Data/MobilePlatforms/M/M.xml", PlatformFixture("Mecanum.xml"));
    RecordingMecanum platform;
    ASSERT_EQ(platform.Init("Mecanum", nullptr, "M", 10), 0);
    // One value per wheel, all zero at the start. The loop below feeds them back as the measured
    // joints.
    std::array<float, 4> measured{};
    platform.m_TicsValid = true;
    platform.ResetLastJoints(measured);
    // The position in this list, counted from 0, is the index that amounts and progress use; the
    // Nr attributes count from 1.
    Load("<Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"100\" Distance=\"1\"/>"
         "<Rotate Nr=\"2\" Type=\"Odometry\" Velocity=\"100\" Angle=\"90\"/>"
         "<Lateral Nr=\"3\" Type=\"Odometry\" Velocity=\"100\" Distance=\"0.5\"/>");
    m_Ipo->SetReplayMode(0);
    m_Ipo->Start();
    // Each command ends in the first cycle whose odometry reaches its amount:
    // the pose it measured in its finishing cycle reaches it, the one of
    // the cycle before does not.
    const float amounts[] = {1.0f, 90.0f, 0.5f};
    // How far a command has come between two poses: degrees for the rotation at index 1, metres in
    // the plane for the two straight moves. The plain heading difference is enough here, as the
    // turn goes from about 0 to 90 degrees and stays away from 180.
    const auto progress = [&](int command, const DataTypes::Pose& from, const DataTypes::Pose& to) {
        return command == 1 ? static_cast<float>(std::fabs(to.heading - from.heading) * DegPerRad)
                            : (to.position - from.position).Length();
    };
    std::vector<int> finished;
    // Both begin at the default pose, from which the first command is measured.
    DataTypes::Pose startOfCommand, previous;
    int current = 0;
    int cycles = 0;
    // The cycle limit keeps a command that never finishes from hanging the test; the count of
    // finished commands then fails below.
    while (m_Ipo->IsRunning() && cycles < 10000) {
        // A copy, taken before the step: it is the pose the command works with in this cycle, and
        // the state's own pose is overwritten further down.
        const DataTypes::Pose pose = m_State.platformPose;
        Step(10, 50.0f);
        // A change of the current command means that this cycle finished the old one. Its pose
        // must have reached the amount, and the pose of the cycle before must not.
        if (m_Ipo->getCurrentCommand() != current) {
            EXPECT_GE(progress(current, startOfCommand, pose), amounts[current]) << "command " << current;
            EXPECT_LT(progress(current, startOfCommand, previous), amounts[current]) << "command " << current;
            finished.push_back(cycles);
            current = m_Ipo->getCurrentCommand();
            // The next command is measured from the pose at which this one finished, so the travel
            // between the two belongs to the next one.
            startOfCommand = pose;
        }
        previous = pose;
        // The cycle as the robot master runs it.
        platform.JogPlatformVelocities(m_State.platformVelocity);
        // The order matters: the pose is rebuilt from the joints of the previous cycle, and only
        // then does the update move the wheels and GetJoints fetch the new values for the next
        // cycle. The odometry thus follows the wheels one cycle behind, as with real measurements.
        platform.ReconstructPoseFromTics(measured);
        platform.UpdatePlatform(true, false);
        platform.GetJoints(measured);
        platform.GetPoseOdo(m_State.platformPose);
        ++cycles;
    }
    // Later checks make sense only if all three commands ran to their end within the cycle limit.
    ASSERT_EQ(finished.size(), 3u);
    // Coasting: the 30-cycle mean decays over about 14.5 cycles.
    for (int i = 0; i < 60; ++i) {
        // Zero set-points for 60 cycles, twice the length of the mean, so the platform has come to
        // rest. The 14.5 is the sum of what remains in the mean after each cycle: (29 + 28 + ... +
        // 1) / 30 = 435 / 30.
        platform.JogPlatformVelocities({0, 0, 0});
        platform.ReconstructPoseFromTics(measured);
        platform.UpdatePlatform(true, false);
        platform.GetJoints(measured);
        platform.GetPoseOdo(m_State.platformPose);
    }
    // 1 m forward, then 90 degrees, then 0.5 m sideways: the sideways leg
    // runs along the old forward axis's normal turned by the rotation.
    const DataTypes::Pose& end = m_State.platformPose;
    // Speed times 14.5 cycles of 0.01 s: about 0.036 m here, 0.007 m for the lateral move and 2.2
    // degrees for the rotation. They widen the tolerances because the platform rolls on after a
    // command has finished.
    const float coastForward = 14.5f * 0.25f * 0.01f; // m, at 250 mm/s
    const float coastLateral = 14.5f * 0.05f * 0.01f;
    const float coastDeg = 14.5f * 15.0f * 0.01f;
    EXPECT_NEAR(end.heading * DegPerRad, 90.0, coastDeg + 1.0);
    // After the turn of 90 degrees the platform's positive sideways direction points along
    // negative x, so the last 0.5 m take x back from 1.0 to 0.5 and leave y near 0.
    EXPECT_NEAR(end.position.x, 1.0f - 0.5f, coastForward + coastLateral + 0.05f);
    EXPECT_NEAR(end.position.y, 0.0f, coastForward + coastLateral + 0.05f);
    // Every command the platform received lies within its limits.
    ASSERT_FALSE(platform.moves.empty());
    // This covers the coasting cycles too, since each call was recorded. The limits for vx and vy
    // are multiplied by 1000 to match the unit of the calls, the one for omega is used as it is,
    // and the small addition allows for float rounding.
    for (const auto& [vx, vy, omega] : platform.moves) {
        EXPECT_LE(std::fabs(vx), platform.GetMaxForward() * 1000.0f + 1e-3f);
        EXPECT_LE(std::fabs(vy), platform.GetMaxLateral() * 1000.0f + 1e-3f);
        EXPECT_LE(std::fabs(omega), platform.GetMaxRotation() + 1e-3f);
    }
}

} // namespace
} // namespace ZorvanTest
