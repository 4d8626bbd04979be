// Init: the factories, the fallbacks of a broken robot file, the home
// position and the confinement of the robot file name.

#include "RobotTestSupport.h"

#include "hardware/ProtocolRegistry.h"
#include "hardware/canopen/HardwareProtocolCANopen.h"
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"
#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "kinematics/KinematicRegistry.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"
#include "kinematics/RobotKinematicCartesian.h"

#include <dirent.h>

#include <typeindex>

namespace ZorvanTest {
namespace {

using Zorvan::RobotMaster;
using Zorvan::Logging::LogLevel;
namespace K = Zorvan::Kinematic;
namespace H = Zorvan::Hardware;

// Builds a RobotMaster on variants of one gantry file and compares what it holds after Init with
// what it held, or was given, before. Gantry() swaps the protocol and kinematic keywords in a copy
// of the file, and Init gets that copy by name. The tests tell a replaced placeholder from a kept
// one by comparing pointers, and an initialised one by m_RobotName, which stays empty if its own
// initialisation did not run. Loops call ResetState() before each robot, as Reason() and
// SeriousFail() are read without naming a robot.
class RobotInitTest : public RobotTest {
protected:
    // The complete gantry file with another protocol and kinematic keyword.
    std::string Gantry(const std::string& protocol, const std::string& type = "Cartesian3Axis")
    {
        // Both searched texts are 21 characters long, e.g. 9 for Protocol= and 12 for the quoted
        // Simulation. The length must follow if the searched text changes. Should Gantry.xml lose
        // one of them, find gives npos and replace throws std::out_of_range, so the test fails
        // instead of running on an unchanged file.
        std::string content = ReadWholeFile(RobotFile("Gantry.xml"));
        content.replace(content.find("Protocol=\"Simulation\""), 21, "Protocol=\"" + protocol + "\"");
        content.replace(content.find("Type=\"Cartesian3Axis\""), 21, "Type=\"" + type + "\"");
        return WriteRobotFile("Variant.xml", content);
    }
    // Linux lists one directory per thread of the process under /proc/self/task. Entries starting
    // with a dot are the directory's own links and don't count. If the directory can't be opened
    // the result is 0, which the comparison with baseline plus three then shows as a failure.
    static int ThreadCount()
    {
        int count = 0;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (const dirent* entry = readdir(dir))
                count += entry->d_name[0] != '.';
            closedir(dir);
        }
        return count;
    }
};

TEST_F(RobotInitTest, EveryKinematicKeywordBuildsItsClass)
{
    // Every row of the robot-type table, through the robot file.
    for (const K::KinematicType& row : K::KinematicTypes()) {
        // A row without a factory has no class of its own to compare with.
        if (row.make == nullptr)
            continue;
        const char* keyword = row.name;
        // The expected class comes from the row's own factory, so a newly added row is tested
        // without a change here. typeid needs the dereferenced object to give the dynamic type; on
        // the pointer it would give the same type for each row.
        const std::unique_ptr<K::RobotKinematic> model = row.make();
        const std::type_index type = typeid(*model);
        SCOPED_TRACE(keyword);
        ResetState();
        const std::string file = Gantry("Simulation", keyword);
        RobotMaster robot(0, false);
        EXPECT_NO_THROW(robot.Init("TestRobot", "Type", file));
        const auto kinematic = robot.GetKinematic();
        ASSERT_TRUE(kinematic);
        EXPECT_EQ(std::type_index(typeid(*kinematic)), type);
        EXPECT_EQ(kinematic->m_RobotName, "TestRobot");
        // Just this one reason is ruled out. The gantry's geometry is fed to kinematics of other
        // shapes, and the test does not ask that Init ends without a serious failure for them.
        EXPECT_NE(Reason(), "10 robot type unknown");
    }
}

TEST_F(RobotInitTest, Parallel2AxisKeepsThePlaceholderInitialisedFromTheFile)
{
    RobotMaster robot(0, false);
    // Fetched before Init so that the pointer comparison proves the same object stayed in place;
    // the name and the cycle time then prove that Init still ran on it.
    const auto placeholder = robot.GetKinematic();
    robot.Init("TestRobot", "Type", Gantry("Simulation", "Parallel2Axis"));
    EXPECT_EQ(robot.GetKinematic(), placeholder);
    EXPECT_EQ(placeholder->m_RobotName, "TestRobot");
    EXPECT_EQ(placeholder->m_CycleTimeMs, 10.0);
}

TEST_F(RobotInitTest, UnknownKinematicKeywordsKeepThePlaceholdersInSeriousFailure)
{
    struct Case {
        const char* keyword;
        std::string error;
    };
    const Case cases[] = {
        {"Delta", "RobotMaster: could not recognize robot type Delta"},
        {"RobotKinematicGenericSixAxis", "Robot type GenericSixAxis does not exits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        ResetState();
        RobotMaster robot(0, false);
        const auto kinematic = robot.GetKinematic();
        const auto protocol = robot.GetHardwareProtocol();
        const std::string file = Gantry("Simulation", c.keyword);
        // Drops what was logged up to here, so that the lines checked below come from Init.
        DrainRelay();
        robot.Init("TestRobot", "Type", file);
        EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), c.error));
        EXPECT_EQ(Reason(), "10 robot type unknown");
        EXPECT_TRUE(SeriousFail());
        EXPECT_EQ(robot.GetKinematic(), kinematic);
        // The file's protocol keyword is a valid one, yet the placeholder protocol stays too: an
        // unknown kinematic keeps Init from building the protocol.
        EXPECT_EQ(robot.GetHardwareProtocol(), protocol);
        EXPECT_EQ(kinematic->m_RobotName, "");
    }
}

TEST_F(RobotInitTest, ProtocolKeywordsBuildTheirProtocolAndStartNoThread)
{
    struct Case {
        const char* keyword;
        // Gets the protocol as a base pointer. The dynamic_cast in each predicate gives null for
        // another class, so a wrong protocol fails the expectation instead of being read as the
        // wrong type.
        std::function<bool(H::HardwareProtocol*)> is;
    };
    // The inner lambda copies the profile, because it is called long after this outer call has
    // returned. The same holds for the version below.
    const auto canopen = [](H::AxisModuleCanOpen::CANopenProfile profile) {
        return [profile](H::HardwareProtocol* p) {
            auto* c = dynamic_cast<H::HardwareProtocolCANopen*>(p);
            return c != nullptr && c->GetProfile() == profile;
        };
    };
    const auto qtx = [](H::QTXCANVersion version) {
        return [version](H::HardwareProtocol* p) {
            auto* q = dynamic_cast<H::HardwareProtocolQTXCANV2*>(p);
            return q != nullptr && q->GetVersion() == version;
        };
    };
    const Case cases[] = {
        {"CANopen", canopen(H::AxisModuleCanOpen::IPO)},
        {"CANopen_IPO", canopen(H::AxisModuleCanOpen::IPO)},
        {"CANopen_CSP", canopen(H::AxisModuleCanOpen::CSP)},
        {"CANopen_Position", canopen(H::AxisModuleCanOpen::Position)},
        {"QTXCANV2", qtx(H::QTXCANVersion::V2)},
        {"QTXCANV3", qtx(H::QTXCANVersion::V3)},
        {"Simulation",
         [](H::HardwareProtocol* p) { return dynamic_cast<H::HardwareProtocolSimulation*>(p) != nullptr; }},
    };
    // Each of the three interpreters' path generators keeps one path thread
    // from the robot file on; the protocols start none of their own.
    constexpr int pathThreads = 3;
    // The baseline is taken before the first robot exists. Each robot is destroyed at the end of
    // its round, so a thread that outlived its robot would also raise the count of the next round.
    const int threads = ThreadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        ResetState();
        RobotMaster robot(0, false);
        robot.Init("TestRobot", "Type", Gantry(c.keyword));
        EXPECT_TRUE(c.is(robot.GetHardwareProtocol().get()));
        EXPECT_EQ(robot.GetHardwareProtocol()->m_RobotName, "TestRobot");
        EXPECT_EQ(robot.IsSimulation(), std::string(c.keyword) == "Simulation");
        EXPECT_EQ(ThreadCount(), threads + pathThreads);
    }
}

TEST_F(RobotInitTest, UnknownProtocolKeepsTheNewKinematicAndThePlaceholderProtocol)
{
    RobotMaster robot(0, false);
    const auto protocol = robot.GetHardwareProtocol();
    const std::string file = Gantry("Profibus");
    DrainRelay();
    robot.Init("TestRobot", "Type", file);
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "RobotMaster: could not recognize protocol type Profibus"));
    EXPECT_EQ(Reason(), "11 protocol type unknown");
    EXPECT_TRUE(SeriousFail());
    EXPECT_EQ(robot.GetHardwareProtocol(), protocol);
    // The kinematic is already exchanged when the protocol keyword fails, so the robot is left
    // with the file's kinematic and the old protocol. An unknown kinematic keyword, in contrast,
    // leaves both placeholders.
    EXPECT_NE(dynamic_cast<K::RobotKinematicCartesian3Axis*>(robot.GetKinematic().get()), nullptr);
}

TEST_F(RobotInitTest, StartUpSimulationBuildsASimulatedProtocolWithTheNamedDefaults)
{
    // The number is expected for the inputs and for the outputs alike. The unknown keyword Bogus
    // is no error in this mode: it gets 7 of each and no serious failure.
    const std::tuple<const char*, int> cases[] = {
        {"CANopen_CSP", 10}, {"CANopen", 10}, {"QTXCANV2", 7}, {"QTXCANV3", 7}, {"Bogus", 7}, {"Simulation", 7},
    };
    for (const auto& [keyword, count] : cases) {
        SCOPED_TRACE(keyword);
        ResetState();
        RobotMaster robot(0, true);
        robot.Init("TestRobot", "Type", Gantry(keyword));
        auto* simulation = dynamic_cast<H::HardwareProtocolSimulation*>(robot.GetHardwareProtocol().get());
        ASSERT_NE(simulation, nullptr);
        EXPECT_EQ(simulation->GetDigitalInputCntDefault(), count);
        EXPECT_EQ(simulation->GetDigitalOutputCntDefault(), count);
        EXPECT_FALSE(SeriousFail()) << Reason();
        EXPECT_TRUE(robot.IsSimulation());
    }
}

// A protocol added as a new bus would be: a class of its own and its row.
class TestBusProtocol : public H::HardwareProtocolSimulation {
public:
    // The same counts as in the row registered below, and unequal, so that swapped inputs and
    // outputs would show.
    TestBusProtocol() : HardwareProtocolSimulation(3, 5) {}
    // The CAN interface is part of the factory signature the row needs; this protocol leaves it
    // unused.
    static std::shared_ptr<H::HardwareProtocol> Make(const std::shared_ptr<H::CANInterface>&)
    {
        return std::make_shared<TestBusProtocol>();
    }
};

TEST_F(RobotInitTest, AnAddedProtocolRowIsBuiltByItsKeywordAndSimulatedWithItsOwnCounts)
{
    // Has to come before Init, which finds the protocol by this keyword. The row carries two
    // factories, one for the real bus and one for start-up in simulation, followed by the input
    // and output counts.
    H::RegisterProtocolType({"TestBus", &TestBusProtocol::Make, &H::MakeSimulationProtocol, 3, 5});
    {
        RobotMaster robot(0, false);
        robot.Init("TestRobot", "Type", Gantry("TestBus"));
        EXPECT_NE(dynamic_cast<TestBusProtocol*>(robot.GetHardwareProtocol().get()), nullptr);
        // False although the class derives from the simulation protocol: being a simulation does
        // not follow from the base class.
        EXPECT_FALSE(robot.IsSimulation());
        EXPECT_FALSE(SeriousFail()) << Reason();
    }
    ResetState();
    RobotMaster robot(0, true);
    robot.Init("TestRobot", "Type", Gantry("TestBus"));
    auto* simulation = robot.GetHardwareProtocol().get();
    ASSERT_NE(dynamic_cast<H::HardwareProtocolSimulation*>(simulation), nullptr);
    // The cast before would also succeed for TestBusProtocol, as it derives from the simulation.
    // This one proves that the row's second factory was used.
    EXPECT_EQ(dynamic_cast<TestBusProtocol*>(simulation), nullptr);
    EXPECT_EQ(simulation->GetDigitalInputCntDefault(), 3);
    EXPECT_EQ(simulation->GetDigitalOutputCntDefault(), 5);
}

TEST_F(RobotInitTest, MissingRobotFileLeavesUninitialisedFallbacks)
{
    RobotMaster robot(0, false);
    // Set before Init, as in the test of a good file, so the checks below can show that this
    // failure path does not apply it.
    robot.SetHomePos({100, 50, 20, 0, 0, 0, 0, 0, 0});
    robot.Init("TestRobot", "Type", "Nope.xml");
    EXPECT_EQ(Reason(), "31 Robot Ini file not found");
    EXPECT_TRUE(SeriousFail());
    const auto kinematic = robot.GetKinematic();
    // Comparing type_index demands exactly this class, where a dynamic_cast would also accept a
    // derived one.
    EXPECT_EQ(std::type_index(typeid(*kinematic)), std::type_index(typeid(K::RobotKinematicArticulatedArm4Axis)));
    EXPECT_EQ(kinematic->m_RobotName, "");
    auto* qtx = dynamic_cast<H::HardwareProtocolQTXCANV2*>(robot.GetHardwareProtocol().get());
    ASSERT_NE(qtx, nullptr);
    EXPECT_EQ(qtx->GetVersion(), H::QTXCANVersion::V2);
    EXPECT_EQ(qtx->m_RobotName, "");
    // Limiters untouched, home position not applied to the new kinematic.
    const K::JogAccelControlJoint joint = robot.GetJogAccelJoint();
    EXPECT_EQ(joint.m_CycleTime, 0.001);
    EXPECT_EQ(joint.m_Accel[0], 45.0);
    EXPECT_EQ(robot.GetJogAccelCart().m_CycleTime, 0.001);
    K::JointArray joints{};
    // A newly built arm of the same class gives the reference for untouched joints. The check
    // against 100 makes sure that this reference is not by chance the home value of A1.
    K::JointArray fresh{};
    kinematic->GetJoints(joints);
    K::RobotKinematicArticulatedArm4Axis().GetJoints(fresh);
    EXPECT_EQ(joints, fresh);
    EXPECT_NE(joints[0], 100.0f);
    // The path generators were configured all the same.
    EXPECT_TRUE(robot.GetIPO().HasPathGenerator());
}

TEST_F(RobotInitTest, GoodInitAppliesTheHomePositionAndTheTcpFollows)
{
    const std::array<double, 9> home{100, 50, 20, 0, 0, 0, 0, 0, 0};
    RobotMaster robot(0, false);
    robot.SetHomePos(home);
    robot.Init("TestRobot", "Type", "Gantry.xml");
    ASSERT_FALSE(SeriousFail()) << Reason();
    // The comparison below reads the published state, so one cycle runs first to bring the home
    // position there.
    robot.tick();
    DataTypes::RobotState published;
    robot.UpdateRobotState(published);
    // Exact comparison works because 100, 50, 20 and 0 have exact float values.
    for (std::size_t j = 0; j < 9; ++j)
        EXPECT_EQ(published.targetJointPos[j], static_cast<float>(home[j])) << j;
    // The expected TCP is computed on a clone, which leaves the robot's own kinematic alone. Both
    // sides run the same calculation on the same joints, hence no tolerance.
    auto clone = robot.CloneKinematic();
    clone->SetJoints({100, 50, 20, 0, 0, 0, 0, 0, 0}, false);
    DataTypes::RobotState expected;
    clone->GetPosition(expected);
    EXPECT_EQ(published.tcp.GetTranslation().x, expected.tcp.GetTranslation().x);
    EXPECT_EQ(published.tcp.GetTranslation().y, expected.tcp.GetTranslation().y);
    EXPECT_EQ(published.tcp.GetTranslation().z, expected.tcp.GetTranslation().z);
    // Jog limiters from the file: active, 10 ms, per-joint rates.
    const K::JogAccelControlJoint joint = robot.GetJogAccelJoint();
    // The limiter counts in seconds: the file's 10 ms become 0.01, against the 0.001 it holds when
    // no file was read.
    EXPECT_TRUE(joint.m_Active);
    EXPECT_DOUBLE_EQ(joint.m_CycleTime, 0.01);
    EXPECT_EQ(joint.m_Accel[1], 120.0);
    EXPECT_EQ(joint.m_FastDecel[6], 800.0);
    EXPECT_EQ(robot.GetJogAccelCart().m_AccelTrans, 600.0);
    // Path generators: linear, the file's smoothing and look-ahead.
    const auto settings = robot.GetMoveToIPO().GetPathGenSettings();
    EXPECT_EQ(settings.type, Zorvan::Programs::PathGenType::Linear02);
    EXPECT_EQ(settings.smoothDistCart, 50.0f);
    EXPECT_EQ(settings.lookAhead, 5);
    EXPECT_EQ(robot.GetMotionLimits().jointVel[0], 45.0);
    // The dynamics model read the same file: no Dynamic element, no model.
    EXPECT_EQ(robot.GetDynamicControl().GetCycleDuration(), std::chrono::milliseconds(10));
}

TEST_F(RobotInitTest, ExceptionFromTheKinematicsInitIsASeriousFailure)
{
    std::string content = ReadWholeFile(RobotFile("Gantry.xml"));
    // Turns the direction of A2 to x, which makes the axis directions linearly dependent. The file
    // stays well-formed, so the failure arises in the kinematic's initialisation and not in
    // reading the file. Old and new text are both 13 characters long.
    content.replace(content.find("dirA2=\"0 1 0\""), 13, "dirA2=\"1 0 0\"");
    WriteRobotFile("Degenerate.xml", content);
    RobotMaster robot(0, false);
    DrainRelay();
    EXPECT_NO_THROW(robot.Init("TestRobot", "Type", "Degenerate.xml"));
    EXPECT_TRUE(SeriousFail());
    EXPECT_NE(Reason().find("linearly dependent"), std::string::npos) << Reason();
    const auto errors = Lines(LogLevel::ERROR);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
        // rfind with position 0 tests for a prefix; the rest of the line, the exception's text, is
        // left open.
        return line.rfind("RobotMaster: Kinematic initialisation failed: ", 0) == 0;
    }));
}

TEST_F(RobotInitTest, RobotFileNamesStayBelowTheRobotFolder)
{
    std::filesystem::create_directories(m_Root / "Data/Robots/MyRobots/sub");
    std::filesystem::copy_file(RobotFile("Gantry.xml"), RobotFile("MyRobots/sub/Gantry.xml"));
    // A relative link target counts from the link's own folder, so this one leads from Data/Robots
    // to Data/Tools. Alias.xml below stays inside the folder and is accepted: where a link ends
    // decides, not that it is a link.
    std::filesystem::create_symlink("../Tools/BusGripper.xml", RobotFile("Out.xml"));
    std::filesystem::create_symlink(m_Root / "Data/Tools", RobotFile("ToolsLink"));
    std::filesystem::create_symlink("Gantry.xml", RobotFile("Alias.xml"));
    // A complete robot file, so that the absolute path in the table is turned down for its place
    // and not for its content.
    m_Root.WriteFile("Outside.xml", ReadWholeFile(RobotFile("Gantry.xml")));
    struct Case {
        std::string name;
        bool accepted;
    };
    // MyRobots/../Gantry.xml would end at an accepted file and is still refused, so a name with a
    // parent step fails whatever it leads to. Plain subfolders are allowed.
    const Case cases[] = {
        {"Gantry.xml", true},      {"MyRobots/sub/Gantry.xml", true},   {"Alias.xml", true},
        {"../Outside.xml", false}, {"MyRobots/../Gantry.xml", false},   {(m_Root / "Outside.xml").string(), false},
        {"Out.xml", false},        {"ToolsLink/BusGripper.xml", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetState();
        RobotMaster robot(0, false);
        DrainRelay();
        robot.Init("TestRobot", "Type", c.name);
        EXPECT_EQ(SeriousFail(), !c.accepted) << Reason();
        // The remaining checks describe the refusal: the same reason and the same fallback arm as
        // for a file that does not exist, plus an error line quoting the name as it was given.
        if (c.accepted)
            continue;
        EXPECT_EQ(Reason(), "31 Robot Ini file not found");
        EXPECT_TRUE(Contains(Lines(LogLevel::ERROR),
                             "RobotMaster: robot file name \"" + c.name + "\" is not a file below Data/Robots"));
        EXPECT_NE(dynamic_cast<K::RobotKinematicArticulatedArm4Axis*>(robot.GetKinematic().get()), nullptr);
    }
}

} // namespace
} // namespace ZorvanTest
