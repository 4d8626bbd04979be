// Mission element "ConfigureMapping" (its map jobs run on the missions'
// worker) and the station mapping run that the interpreter builds itself.

#include "NavigationMissionSupport.h"

#include "missions/CommandPltfMapping.h"
#include "missions/CommandPltfMoveTo.h"
#include "missions/CommandPltfTargetAlignment.h"

#include <filesystem>

#include <tinyxml2.h>

namespace ZorvanTest {
namespace {

using Level = Zorvan::Logging::LogLevel;
using namespace Zorvan::ProgramsPltf;
using DataTypes::Pose;

// Checks the mapping command on its own and the mapping mission that the interpreter builds from a
// list of stations. Read turns attribute text into a linked command, and Run gives it one cycle,
// waits for the worker and returns the calls that reached the navigation. The wait is needed
// because the map jobs run on another thread. The later tests load whole missions and step the
// interpreter, looking at the links between commands and at what a refused station run leaves
// behind.
class MappingTest : public NavigationMissionTest {
protected:
    // Stands in for the mission loader by setting the interpreter link and the successor by hand.
    // The successor 3 is a marker that Run looks for. The document is destroyed on return, so the
    // command may use its element only while reading. Reading also logs, so callers drain the
    // relay first when they compare lines.
    std::shared_ptr<CommandPltfConfigureMapping> Read(const std::string& attributes)
    {
        tinyxml2::XMLDocument document;
        document.Parse(("<ConfigureMapping " + attributes + "/>").c_str());
        auto command = std::make_shared<CommandPltfConfigureMapping>();
        command->ReadXML(document.RootElement(), false);
        command->m_Ipo = m_Ipo.get();
        command->m_Successors[0] = 3;
        return command;
    }
    // Runs the command's cycle and waits for its map jobs.
    std::vector<std::string> Run(CommandPltfConfigureMapping& command)
    {
        // Returning the successor in the very first cycle shows that the command does not wait for
        // its map jobs.
        EXPECT_EQ(command.Interpolate(10, 100, &m_State), 3);
        WaitForWorker();
        return m_Navigation->Calls();
    }
};

TEST_F(MappingTest, ConfigureMappingDoesWhatItsElementSays)
{
    // The product is computed in double and then narrowed to float, so the poses can be compared
    // for equality without a tolerance.
    const float rad90 = static_cast<float>(90 * 0.017453292519943295);
    struct Case {
        const char* attributes;
        std::vector<std::string> calls;
        bool poseSet;
        Pose pose;
    };
    // The pose counts when X, Y and heading are all given; two of them do nothing. With a pose and
    // no FreezeMapping the map is unfrozen and then reset to the pose. With freezing requested the
    // pose is read but no reset follows. A file is saved before the freeze, and
    // FreezeMapping="false" alone causes no unfreeze.
    const Case cases[] = {
        {"Nr=\"1\" FreezeMapping=\"true\" InitX=\"1\" InitY=\"2\" InitHeading=\"90\"",
         {"freeze"},
         true,
         Pose(1, 2, rad90)},
        {"Nr=\"1\" InitX=\"1\" InitY=\"2\" InitHeading=\"90\"", {"unfreeze", "reset"}, true, Pose(1, 2, rad90)},
        {"Nr=\"1\" InitX=\"1\" InitY=\"2\"", {}, false, Pose()},
        {"Nr=\"1\" Filename=\"\"", {}, false, Pose()},
        {"Nr=\"1\" Filename=\"hall2\" FreezeMapping=\"true\"", {"save hall2", "freeze"}, false, Pose()},
        {"Nr=\"1\" Filename=\"sub/hall3\" FreezeMapping=\"false\"", {"save sub/hall3"}, false, Pose()},
        {"Nr=\"1\" InitX=\"1\" InitY=\"2\" InitHeading=\"-45\" FreezeMapping=\"1\"",
         {"freeze"},
         true,
         Pose(1, 2, static_cast<float>(-45 * 0.017453292519943295))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        DrainRelay();
        const auto command = Read(c.attributes);
        EXPECT_TRUE(command->m_Valid);
        EXPECT_EQ(command->m_InitialPoseSet, c.poseSet);
        EXPECT_EQ(command->m_InitialPose, c.pose);
        EXPECT_EQ(Has(TextsOf(DrainRelay(), Level::INFO),
                      "CommandPltfConfigureMapping: Found initialPose in CMD-config."),
                  c.poseSet);
        EXPECT_EQ(Run(*command), c.calls);
        // A pose together with two calls picks out the unfreeze and reset case. In the freezing
        // cases no pose is handed to the navigation.
        if (c.poseSet && c.calls.size() == 2) {
            EXPECT_EQ(m_Navigation->ResetPose(), c.pose);
        }
    }
    EXPECT_EQ(Read("Nr=\"1\" InitX=\"0\" InitY=\"0\" InitHeading=\"90\"")->m_InitialPose.heading, 1.5707964f);
    DrainRelay();
    // An empty name is treated like a missing one.
    EXPECT_FALSE(Read("Nr=\"1\" Filename=\"\"")->m_SaveMap);
    EXPECT_TRUE(TextsOf(DrainRelay(), Level::ERROR).empty()) << "an empty name is no error";
    EXPECT_EQ(Read("Nr=\"1\"")->ToString(), "CommandPltfConfigureMapping");
    EXPECT_EQ(Read("Nr=\"1\"")->m_Type, 1);

    // No "Nr": the ERROR line, then a command that only passes on.
    DrainRelay();
    const auto noNumber = Read("Filename=\"hall2\" FreezeMapping=\"true\"");
    EXPECT_EQ(TextsOf(DrainRelay(), Level::ERROR),
              std::vector<std::string>{"Could not read ConfigureMapping Cmd! Nr Attribute missing!"});
    // Staying valid lets the mission run past the element. The file name and the freeze given here
    // are not acted on.
    EXPECT_TRUE(noNumber->m_Valid);
    EXPECT_TRUE(Run(*noNumber).empty());

    // A value that does not read: the line, what was read before stays.
    const auto bad = Read("Nr=\"1\" Filename=\"kept\" InitX=\"one\" InitY=\"2\" InitHeading=\"3\" "
                          "FreezeMapping=\"true\"");
    // The file name is read before InitX fails, and FreezeMapping after it. The name is therefore
    // kept while the freeze stays false, and the command still saves.
    EXPECT_FALSE(bad->m_InitialPoseSet);
    EXPECT_FALSE(bad->m_FreezeMapping);
    const auto errors = TextsOf(DrainRelay(), Level::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // Just the start of the line is compared, as the rest depends on the value that failed.
    EXPECT_EQ(errors[0].rfind("CommandPLtfConfigureMapping read error ", 0), 0u) << errors[0];
    EXPECT_EQ(Run(*bad), std::vector<std::string>{"save kept"});
    // "nan" can be parsed as a number, so it needs a refusal of its own.
    EXPECT_FALSE(Read("Nr=\"1\" InitX=\"nan\" InitY=\"2\" InitHeading=\"3\"")->m_InitialPoseSet);
}

TEST_F(MappingTest, MapNamesStayBelowDataMaps)
{
    std::filesystem::create_directories(m_Root / "Data/Maps");
    // This link lies below Data/Maps but leads back to the root, so checking the text of a name
    // alone would let "out/hall2" through.
    std::filesystem::create_symlink(m_Root.Path(), m_Root / "Data/Maps/out");
    // The link is called leak.xml while the element says "leak", so the check has to look at the
    // final file name with its extension.
    std::filesystem::create_symlink(m_Root / "elsewhere.xml", m_Root / "Data/Maps/leak.xml");
    // "a/../hall2" would end up below Data/Maps and is refused all the same: a step upwards is not
    // accepted even when it cancels out.
    for (const char* name : {"../hall2", "sub/../../hall2", "a/../hall2", "/tmp/hall2", "out/hall2", "leak"}) {
        SCOPED_TRACE(name);
        DrainRelay();
        const auto command = Read(std::string("Nr=\"1\" Filename=\"") + name + "\"");
        EXPECT_FALSE(command->m_SaveMap);
        // The command stays valid, so a bad map name costs the map but does not hold up the
        // mission.
        EXPECT_TRUE(command->m_Valid);
        const auto errors = TextsOf(DrainRelay(), Level::ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0],
                  std::string("CommandPltfConfigureMapping: The map name \"") + name +
                      "\" must name a file below Data/Maps. The map will not be saved.");
        EXPECT_TRUE(Run(*command).empty());
    }
    // Common Linux file systems allow 255 bytes for one name, so 300 characters could not be
    // saved.
    EXPECT_FALSE(Read("Nr=\"1\" Filename=\"" + std::string(300, 'm') + "\"")->m_SaveMap);
}

TEST_F(MappingTest, ConfigureMappingFinishesInItsFirstCycle)
{
    Load("<ConfigureMapping Nr=\"1\" FreezeMapping=\"true\"/>\n" + WaitElement(0.02, 2));
    ASSERT_TRUE(m_Ipo->Start());
    Drain();
    Step();
    EXPECT_EQ(m_Ipo->getCurrentCommand(), 1);
    // The wait starts in the next cycle and takes two cycles of 10 ms.
    Step();
    EXPECT_EQ(m_Ipo->getCurrentCommand(), 1);
    Step();
    // No replay mode is set here, and the mission starts over after its last command.
    EXPECT_EQ(m_Ipo->getCurrentCommand(), 0) << "repeated";
    WaitForWorker();
    // The freeze appears once because the second lap has not yet executed command 0.
    EXPECT_EQ(m_Navigation->Calls(), std::vector<std::string>{"freeze"});
}

TEST_F(MappingTest, StationRunOfTwoStations)
{
    // A mission is loaded beforehand to show that the station run replaces it.
    Load(ZeroWaits(2), "before.xml");
    const std::vector<Pose> stations = {Pose(6.6f, 1.5f, 0), Pose(6.5f, 6.5f, 1.5f)};
    const std::vector<Pose> targets = {Pose(1.0f, 0, 0), Pose(0.9f, 0.1f, -0.2f)};
    ASSERT_TRUE(m_Ipo->InitializeMapWithStations(stations, targets, "TestName"));
    EXPECT_EQ(m_Ipo->getProgramFile(), "InitialMappingRun");
    const auto mission = m_Ipo->GetMission();
    // Each station gives a move and an alignment, and one closing command saves the map: 2 * 2 + 1
    // = 5.
    ASSERT_EQ(mission->commands.size(), 5u);
    EXPECT_EQ(mission->file, "InitialMappingRun");
    for (std::size_t i = 0; i < 2; ++i) {
        // The cast to a reference throws if the command has another type, so a wrong order fails
        // the test here. Station i has its move at 2i and its alignment at 2i + 1.
        auto& moveTo = dynamic_cast<CommandPltfMoveTo&>(*mission->commands[2 * i]);
        EXPECT_EQ(moveTo.m_Target, stations[i]);
        EXPECT_EQ(moveTo.m_VelocityLin, 0.5f);
        EXPECT_EQ(moveTo.m_VelocityAng, 0.5f);
        EXPECT_EQ(moveTo.m_kP_ori, 1.0);
        EXPECT_EQ(moveTo.m_kI_ori, 0.2);
        auto& alignment = dynamic_cast<CommandPltfTargetAlignment&>(*mission->commands[2 * i + 1]);
        EXPECT_EQ(alignment.m_TargetOffset, targets[i]);
        EXPECT_EQ(alignment.m_VelForward, 0.1f);
    }
    EXPECT_EQ(dynamic_cast<CommandPltfSaveAndFreezeMap&>(*mission->commands[4]).m_MapName, "TestName");
    // The first command has no real predecessor and gets 0, as does the second, whose predecessor
    // is command 0.
    const int predecessors[] = {0, 0, 1, 2, 3};
    // The last command has no following index but -2, which the interpreter takes as a return to
    // the first command, as the step below shows.
    const int successors[] = {1, 2, 3, 4, -2};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(mission->commands[i]->m_Predecessor, predecessors[i]) << i;
        EXPECT_EQ(mission->commands[i]->m_Successors[0], successors[i]) << i;
        EXPECT_EQ(mission->commands[i]->m_Ipo, m_Ipo.get()) << i;
        EXPECT_EQ(mission->commands[i]->m_Robot, &m_Ipo->GetRobot()) << i;
    }
    // The closing command sends the run back to the first one.
    Drain();
    // Jumping straight to the closing command spares the test the moves. The state is then paused,
    // so Start resumes there instead of at command 0.
    m_Ipo->StartAtInternal(0, 4);
    ASSERT_TRUE(m_Ipo->Start());
    Step();
    EXPECT_EQ(m_Ipo->getCurrentCommand(), 0);
    EXPECT_TRUE(m_Ipo->IsRunning());
    m_Ipo->Stop(Zorvan::MissionInterpreter::USER, "");
    const auto events = Events();
    // The stop by USER sends at least its END event, so the loop below cannot pass on an empty
    // list.
    ASSERT_FALSE(events.empty());
    for (const MissionEvent& e : events)
        EXPECT_EQ(e.mission, "InitialMappingRun");
    const auto [first, second] = m_Ipo->GetMappingStations();
    EXPECT_EQ(first, stations);
    EXPECT_EQ(second, targets);
}

TEST_F(MappingTest, StationRunOfOneStationLeavesNoMission)
{
    Load(ZeroWaits(2), "before.xml");
    struct Case {
        std::vector<Pose> stations, targets;
    };
    // One station is too few, two stations with a single target are refused as well, and so are
    // empty lists. The same warning covers all three.
    const Case cases[] = {
        {{Pose(1, 1, 0)}, {Pose(1, 0, 0)}},
        {{Pose(1, 1, 0), Pose(2, 2, 0)}, {Pose(1, 0, 0)}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // Loading again for each case makes sure that the empty program file comes from this
        // refusal and not from the one before.
        Load(ZeroWaits(2), "before.xml");
        EXPECT_FALSE(m_Ipo->InitializeMapWithStations(c.stations, c.targets, "TestName"));
        EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::WARN),
                        "IPOpltf: InitializeMapWithStations not possible. At least 2 stations must be defined!"));
        EXPECT_EQ(m_Ipo->getProgramFile(), "");
        EXPECT_EQ(m_Ipo->getActiveProgramCommandCount(), 0);
        EXPECT_FALSE(m_Ipo->Start());
        // The refused stations are not kept either.
        EXPECT_TRUE(m_Ipo->GetMappingStations().first.empty());
    }
}

} // namespace
} // namespace ZorvanTest
