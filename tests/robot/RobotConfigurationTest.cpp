// Run-time configuration: external axes, I/O modules, tool, limits,
// virtual box and mobile platform.

#include "RobotTestSupport.h"

#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "kinematics/tools/ToolFactory.h"
#include "kinematics/tools/ToolNone.h"
#include "platform/PlatformKinematicDifferential.h"
#include "platform/PlatformKinematicMecanum.h"

#include "support/ExpectThrowText.h"

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;
using Zorvan::RobotMaster;
using Zorvan::Hardware::ExternalAxis;
using Zorvan::Logging::LogLevel;
namespace H = Zorvan::Hardware;
namespace K = Zorvan::Kinematic;

// Counts the external-axis calls it receives.
class CountingProtocol : public H::HardwareProtocolSimulation {
public:
    // The second 7 or the first shows up again in DIOModulesFollowTheList: module 13 is configured
    // with -1 inputs and ends up with 7, taken from the protocol.
    CountingProtocol() : HardwareProtocolSimulation(7, 7) {}
    // Records the call and then passes it on, so the simulation behaves as usual and the tests can
    // still query it. RemoveExternalJoint and AddPlatform below work the same way.
    void AddExternalJoint(const ExternalAxis& axis, int index) override
    {
        ++added;
        HardwareProtocolSimulation::AddExternalJoint(axis, index);
    }
    void RemoveExternalJoint(int index) override
    {
        removed.push_back(index);
        HardwareProtocolSimulation::RemoveExternalJoint(index);
    }
    void AddPlatform(const std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic>& platform) override
    {
        platformAdded = platform;
        HardwareProtocolSimulation::AddPlatform(platform);
    }
    // The hook runs ahead of the forwarded call, so a test sees the robot while the protocol still
    // has its old tool axes. The check is needed because calling an empty std::function throws
    // std::bad_function_call.
    void AddTool(const H::DeviceID& id, float gearScale, float gearZero, int index) override
    {
        if (onToolAxes)
            onToolAxes();
        HardwareProtocolSimulation::AddTool(id, gearScale, gearZero, index);
    }
    // Shares the hook with AddTool, so a test that counts calls sees adding and removing alike.
    void RemoveTool(int index) override
    {
        if (onToolAxes)
            onToolAxes();
        HardwareProtocolSimulation::RemoveTool(index);
    }
    // Goes up for a changed axis too, not just for a new one: it is 2 after axis 0 is set with
    // velocity 100 and then with 150.
    int added = 0;
    // Kept in call order, so a test can check the sequence of removals as well as their number.
    std::vector<int> removed;
    std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic> platformAdded;
    // Called as the tool axes change, before the protocol changes them.
    std::function<void()> onToolAxes;
};

// An I/O module without a CAN identifier.
class PlainDIOModule : public H::DigitalIOModule {};

// Reports one module that is no H::CanModule, so its ID cannot be read. Adding and removing are
// counted without being forwarded, so an attempted change shows up in the counter and has no other
// effect.
class NoCanIdProtocol : public H::HardwareProtocolSimulation {
public:
    NoCanIdProtocol() : HardwareProtocolSimulation(7, 7) {}
    unsigned GetDigitalIOModuleCount() const override { return 1; }
    std::shared_ptr<H::DigitalIOModule> GetDigitalIOModule(unsigned) override { return m_Module; }
    void AddDIOModule(const H::DeviceID&, int, int, int) override { ++changes; }
    void RemoveDIOModule(int) override { ++changes; }
    std::shared_ptr<H::DigitalIOModule> m_Module = std::make_shared<PlainDIOModule>();
    int changes = 0;
};

// Stands in for the mission interpreter: it keeps the platform, mission name and repeat flag it is
// given, and runs nothing. Start() and IsRunning() return false whatever was loaded.
class RecordingMission : public Zorvan::MissionInterpreter {
public:
    void SetControlParams(std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic> p) override { platform = p; }
    // Stores the name without opening a file and returns 0, so a test can name a mission that does
    // not exist on disk.
    int LoadProgramSynchronous(const std::string& name, bool) override
    {
        loaded = name;
        return 0;
    }
    void SetRepeat(bool r) override { repeat = r; }
    bool GetRepeat() const override { return repeat; }
    void GetNextPosition(int, float, DataTypes::RobotState*) override {}
    bool Start() override { return false; }
    void Pause(StopReasonPltf) override {}
    void Stop(StopReasonPltf, const std::string&) override {}
    void DeleteAll() override {}
    bool IsProgramLoaded() const override { return !loaded.empty(); }
    bool IsRunning() const override { return false; }
    std::string GetLoadedMission() const override { return loaded; }

    std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic> platform;
    std::string loaded;
    bool repeat = false;
};

// Derives the remaining values from the arguments: axis 1 gets CAN ID 64 + 16 * 1 = 80, and an
// acceleration of 600 gives m_AccInc = 1200. The number is not checked, which lets a test build
// the out-of-range axis 3.
ExternalAxis Axis(int number, double velocity = 100, double acceleration = 500)
{
    ExternalAxis axis;
    axis.m_Number = number;
    axis.m_CanId = 64 + 16 * number;
    axis.m_GearScale = 10;
    axis.m_VelMax = velocity;
    axis.m_Acc = acceleration;
    axis.m_AccInc = 2 * acceleration;
    return axis;
}

// Gives each test a robot that came up without a serious failure, connected to a protocol whose
// records start empty.
class RobotConfigurationTest : public RobotTest {
protected:
    void SetUp() override
    {
        RobotTest::SetUp();
        m_Robot = Robot();
        ASSERT_FALSE(SeriousFail()) << Reason();
        m_Protocol = std::make_shared<CountingProtocol>();
        m_Robot->SetHardwareProtocol(m_Protocol);
        // Discards the messages of start-up and of the protocol change, so that later checks for a
        // message, or for silence, concern the test's own calls.
        DrainRelay();
    }
    // fn on the kinematic clone of each path generator.
    void ForEachClone(const std::function<void(const K::RobotKinematic&)>& fn)
    {
        // A failed ASSERT leaves just the lambda, so fn is skipped for that generator and the loop
        // goes on with the next. The second ASSERT makes sure that the generator works on its own
        // copy and not on the robot's kinematic.
        for (Zorvan::Programs::IPO* ipo : {&m_Robot->GetIPO(), &m_Robot->GetLogicIPO(), &m_Robot->GetMoveToIPO()})
            ipo->WithPathGenKinematics([&](const K::RobotKinematic* k) {
                ASSERT_NE(k, nullptr);
                ASSERT_NE(k, m_Robot->GetKinematic().get());
                fn(*k);
            });
    }
    // The pointer is kept after the callback has returned and nothing here keeps the clone alive,
    // so use it for comparing identity and do not dereference it.
    const K::RobotKinematic* MotionClone()
    {
        const K::RobotKinematic* clone = nullptr;
        m_Robot->GetIPO().WithPathGenKinematics([&](const K::RobotKinematic* k) { clone = k; });
        return clone;
    }
    // Lists the IDs in the protocol's order, which the tests compare with the configured order.
    // The cast to a reference throws std::bad_cast for a module without a CAN ID, so this does not
    // work with NoCanIdProtocol.
    std::vector<int> DIOIds()
    {
        std::vector<int> ids;
        auto protocol = m_Robot->GetHardwareProtocol();
        for (unsigned l = 0; l < protocol->GetDigitalIOModuleCount(); ++l)
            ids.push_back(dynamic_cast<H::CanModule&>(*protocol->GetDigitalIOModule(l)).m_CanId.GetValue());
        return ids;
    }

    std::unique_ptr<RobotMaster> m_Robot;
    std::shared_ptr<CountingProtocol> m_Protocol;
};

TEST_F(RobotConfigurationTest, SettingTheSameExternalAxisTwiceChangesNothing)
{
    m_Robot->SetExternalAxis(Axis(0));
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "Adding external axis: " + Axis(0).ToString()));
    EXPECT_EQ(m_Protocol->added, 1);
    const K::RobotKinematic* clone = MotionClone();
    // Axis(0) builds a new object with equal values, so the robot has to recognise the repeat by
    // value. The relay can be empty afterwards because Lines() has already taken out the "Adding"
    // message.
    m_Robot->SetExternalAxis(Axis(0));
    EXPECT_TRUE(DrainRelay().empty());
    EXPECT_EQ(m_Protocol->added, 1);
    EXPECT_EQ(m_Robot->GetKinematic()->m_NumExtAxes, 1u);
    EXPECT_EQ(MotionClone(), clone) << "clones were handed out again";

    // Differs from the configured axis in velocity alone, 150 instead of 100. That is enough for
    // the protocol to get the axis again through AddExternalJoint.
    m_Robot->SetExternalAxis(Axis(0, 150));
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "Changing external axis: " + Axis(0, 150).ToString()));
    EXPECT_EQ(m_Protocol->added, 2);
}

TEST_F(RobotConfigurationTest, ExternalAxisNumbersAndQueries)
{
    // Valid numbers are 0 to 2, so 3 is the first one beyond. Setting it is reported in the log,
    // while the query and the removal below throw.
    m_Robot->SetExternalAxis(Axis(3));
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "RobotMaster: External axis number out of range"));
    EXPECT_EQ(m_Protocol->added, 0);
    ExpectThrowText<std::out_of_range>([&] { m_Robot->GetExternalAxis(3); }, "external axis number out of range");
    ExpectThrowText<std::out_of_range>([&] { m_Robot->RemoveExternalAxis(-1); }, "external axis number out of range");

    m_Robot->SetExternalAxis(Axis(0));
    // Number 1 is within the range but has no axis yet, which gives a different exception type
    // than a number out of range.
    ExpectThrowText<std::invalid_argument>([&] { m_Robot->GetExternalAxis(1); }, "external axis 1 is not defined");
    EXPECT_EQ(m_Robot->GetExternalAxis(0), Axis(0));
    m_Robot->SetExternalAxis(Axis(2));
    EXPECT_EQ(m_Robot->GetExternalAxisCount(), 1); // E1 and E3, not E2
    // The count stops at the first gap: with axes 0 and 2 set it is 1. Filling slot 1 closes the
    // gap, and this one call takes it from 1 to 3.
    m_Robot->SetExternalAxis(Axis(1));
    EXPECT_EQ(m_Robot->GetExternalAxisCount(), 3);

    DrainRelay();
    m_Robot->RemoveExternalAxis(1);
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "Removing external axis 1"));
    EXPECT_EQ(m_Protocol->removed, std::vector<int>{1});
    m_Robot->RemoveExternalAxis(1); // not configured: nothing
    EXPECT_TRUE(DrainRelay().empty());
    EXPECT_EQ(m_Protocol->removed, std::vector<int>{1});
}

TEST_F(RobotConfigurationTest, ExternalAxisChangesHandOutFreshClonesAndLimits)
{
    m_Robot->SetExternalAxis(Axis(0, 120, 600));
    // External axis 0 is element 6 of the joint arrays, behind the arm's elements 0 to 5.
    ForEachClone([](const K::RobotKinematic& k) {
        EXPECT_EQ(k.m_NumExtAxes, 1u);
        EXPECT_EQ(k.m_Limits.jointVel[6], 120.0f);
    });
    const DataTypes::MotionLimits limits = m_Robot->GetMotionLimits();
    EXPECT_EQ(limits.jointVel[6], 120.0);
    EXPECT_EQ(limits.jointAcc[6], 600.0);
    // Twice the acceleration of 600, as Axis() sets it.
    EXPECT_EQ(limits.jointAccInc[6], 1200.0);
    EXPECT_EQ(m_Robot->GetIPO().GetMotionLimits(), limits);
    // Jogging takes the axis's plain acceleration of 600 for speeding up and for the fast stop as
    // well, not the 1200 of jointAccInc.
    EXPECT_EQ(m_Robot->GetJogAccelJoint().m_Accel[6], 600.0);
    EXPECT_EQ(m_Robot->GetJogAccelJoint().m_FastDecel[6], 600.0);

    m_Robot->SetExternalAxis(Axis(1, 80));
    DrainRelay();
    m_Robot->ClearExternalAxes();
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "Clearing external axes"));
    // Clearing goes from the highest axis down, so axis 1 is removed before axis 0. The list holds
    // just these two because nothing was removed earlier in the test.
    EXPECT_EQ(m_Protocol->removed, (std::vector<int>{1, 0}));
    EXPECT_EQ(m_Robot->GetExternalAxisCount(), 0);
    EXPECT_EQ(m_Robot->GetKinematic()->m_NumExtAxes, 0u);
    ForEachClone([](const K::RobotKinematic& k) { EXPECT_EQ(k.m_NumExtAxes, 0u); });
}

TEST_F(RobotConfigurationTest, DIOModulesFollowTheList)
{
    using D = RobotMaster::DIOModuleConfiguration;
    // The fields are ID, input count and output count; -1 in a count asks for a default.
    m_Robot->SetDIOModules({D{10, 2, 2}, D{11, 3, 3}, D{12, 4, 4}});
    EXPECT_EQ(DIOIds(), (std::vector<int>{10, 11, 12}));
    // Held to compare identity later: the same pointer after the second list proves that module 10
    // was kept and not created anew with equal values.
    auto first = m_Protocol->GetDigitalIOModule(0);

    // Same first id: kept (counts not compared); the rest replaced. ID 20
    // has robot-file defaults (16, 8), 13 takes the protocol's (7).
    m_Robot->SetDIOModules({D{10, 9, 9}, D{20, -1, -1}, D{13, -1, 5}});
    EXPECT_EQ(DIOIds(), (std::vector<int>{10, 20, 13}));
    EXPECT_EQ(m_Protocol->GetDigitalIOModule(0), first);
    // Still 2 from the first list although the second asks for 9, since a matching ID is enough to
    // keep the module.
    EXPECT_EQ(m_Protocol->GetDigitalIOModule(0)->m_InputCount, 2);
    EXPECT_EQ(m_Protocol->GetDigitalIOModule(1)->m_InputCount, 16);
    EXPECT_EQ(m_Protocol->GetDigitalIOModule(1)->m_OutputCount, 8);
    EXPECT_EQ(m_Protocol->GetDigitalIOModule(2)->m_InputCount, 7);
    // Defaults are filled in per count: module 13 left its inputs at -1 and got 7, but its
    // explicit 5 outputs stand.
    EXPECT_EQ(m_Protocol->GetDigitalIOModule(2)->m_OutputCount, 5);

    // An empty list removes the modules, including the first one that the previous change had
    // kept.
    m_Robot->SetDIOModules({});
    EXPECT_TRUE(DIOIds().empty());
}

TEST_F(RobotConfigurationTest, DIOModulesWithoutCanIdsAreNotChanged)
{
    auto protocol = std::make_shared<NoCanIdProtocol>();
    m_Robot->SetHardwareProtocol(protocol);
    m_Robot->SetDIOModules({{5, 1, 1}});
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR),
                         "Could not change digital IO modules via SetDIOModules(): message IDs "
                         "are not supported by the hardware protocol"));
    // The refusal comes before the first change: the existing module is not removed even though
    // the new list does not contain it.
    EXPECT_EQ(protocol->changes, 0);
}

TEST_F(RobotConfigurationTest, BrokenToolFileIsASeriousFailureWithoutTool)
{
    // Loads the file directly first to learn the exception's text, which the robot must later give
    // as its failure reason. The ASSERT on the text makes sure the load did throw.
    std::string text;
    try {
        K::Tool::LoadTool("Broken.xml");
    } catch (const K::Tool::ToolConfigurationException& e) {
        text = e.what();
    }
    ASSERT_FALSE(text.empty());
    // Starts in a tool-related mode, so that the fallback to Joint is a visible change.
    m_Robot->SetMotionMode(MotionType::CartTool);
    DrainRelay();
    m_Robot->SetTool("Broken.xml");
    // Fetched once and searched twice, because Lines() takes the messages out of the relay.
    const auto info = Lines(LogLevel::INFO);
    EXPECT_TRUE(Contains(info, "Changing motion type to Joint due to tool change"));
    EXPECT_TRUE(Contains(info, "RobotMaster:  Changing motion mode to ROBOT-JOINT"));
    EXPECT_EQ(m_Robot->GetMotionMode(), MotionType::Joint);
    EXPECT_TRUE(SeriousFail());
    EXPECT_EQ(Reason(), text);
    // The robot ends up with a real "no tool" object. A null m_Tool would fail here as well, since
    // dynamic_cast of a null pointer gives null.
    EXPECT_NE(dynamic_cast<K::Tool::ToolNone*>(m_Robot->GetKinematic()->m_Tool.get()), nullptr);
    EXPECT_EQ(Zorvan::StateSingleton::GetRobotGripper(), "");
}

TEST_F(RobotConfigurationTest, BusToolIsRegisteredWithTheProtocolAndRemovedAgain)
{
    // Platform motion does not depend on the tool, so the mode must survive the change, unlike
    // CartTool in the test above.
    m_Robot->SetMotionMode(MotionType::Platform);
    m_Robot->SetTool("BusGripper.xml");
    EXPECT_FALSE(SeriousFail()) << Reason();
    EXPECT_EQ(m_Robot->GetMotionMode(), MotionType::Platform);
    EXPECT_EQ(m_Protocol->GetToolAxisCount(), 1u);
    EXPECT_EQ(Zorvan::StateSingleton::GetRobotGripper(), "BusGripper.xml");
    // The clones are separate kinematics but share one tool object with the robot's own, so the
    // pointers are compared and not the contents.
    ForEachClone([&](const K::RobotKinematic& k) { EXPECT_EQ(k.m_Tool, m_Robot->GetKinematic()->m_Tool); });
    m_Robot->SetTool("");
    EXPECT_EQ(m_Protocol->GetToolAxisCount(), 0u);
    EXPECT_EQ(Zorvan::StateSingleton::GetRobotGripper(), "");
}

// The gripper axis changes while the old tool still gives the set-points:
// a cycle in between never sends a new tool's state (another range, another
// meaning) to the axis of the old one.
TEST_F(RobotConfigurationTest, TheToolAxesChangeBeforeTheTool)
{
    // The order matters: the first pass adds the gripper's axis through AddTool, and the second
    // starts from that gripper and drops the axis through RemoveTool.
    for (const char* next : {"BusGripper.xml", ""}) {
        SCOPED_TRACE(next);
        // Holding the old tool keeps it alive through the change, so the new one cannot get the
        // same address and the final comparison is reliable.
        const std::shared_ptr<K::Tool::Tool> before = m_Robot->GetKinematic()->m_Tool;
        int calls = 0;
        m_Protocol->onToolAxes = [&] {
            ++calls;
            EXPECT_EQ(m_Robot->GetKinematic()->m_Tool, before);
        };
        ASSERT_TRUE(m_Robot->SetTool(next));
        // The hook refers to locals of this pass, so it has to go before they do.
        m_Protocol->onToolAxes = nullptr;
        EXPECT_EQ(calls, 1);
        EXPECT_NE(m_Robot->GetKinematic()->m_Tool, before);
    }
}

TEST_F(RobotConfigurationTest, NewLimitsAndVirtualBoxReachEveryClone)
{
    int changed = 0;
    m_Robot->SetKinematicsChangedCallback([&] { ++changed; });
    K::JointLimits limits{};
    // Starts from the current limits, so that the new set differs in joint 1 alone.
    m_Robot->GetKinematic()->GetMinMaxValues(limits);
    limits[1] = {-20.0f, 333.0f};
    std::vector<std::pair<RobotMaster::CloneReceiver, std::array<float, 2>>> seenByReceiver;
    m_Robot->SetCloneObserver([&](RobotMaster::CloneReceiver receiver, const K::RobotKinematic& clone) {
        K::JointLimits seen{};
        clone.GetMinMaxValues(seen);
        seenByReceiver.emplace_back(receiver, seen[1]);
    });
    m_Robot->SetMinMaxValues(limits);
    // An ASSERT because front() on an empty vector in the next check would be undefined.
    ASSERT_EQ(seenByReceiver.size(), 5u); // memory, three path generators, position interface
    EXPECT_EQ(seenByReceiver.front().first, RobotMaster::CloneReceiver::ProgramMemory);
    for (const auto& [receiver, seen] : seenByReceiver)
        EXPECT_EQ(seen, limits[1]) << static_cast<int>(receiver);
    ForEachClone([&](const K::RobotKinematic& k) {
        K::JointLimits seen{};
        k.GetMinMaxValues(seen);
        EXPECT_EQ(seen[1], limits[1]);
    });
    m_Robot->SetVirtualBox(true, {-1, -2, -3}, {4, 5, 6});
    ForEachClone([](const K::RobotKinematic& k) {
        EXPECT_TRUE(k.m_VirtualBoxActive);
        EXPECT_EQ(k.m_VirtualBoxMax.y, 5.0f);
    });
    // One notification for the limits and one for the virtual box, however many clones were handed
    // out for each.
    EXPECT_EQ(changed, 2);
}

TEST_F(RobotConfigurationTest, MobilePlatformWithTheStandIns)
{
    auto mission = std::make_unique<RecordingMission>();
    RecordingMission* recorder = mission.get();
    // The move is needed because mission is captured by reference and is not a local of the
    // lambda. It can hand out the interpreter once; a further call would return null.
    RobotMaster::SetMissionInterpreterFactory([&](RobotMaster&) { return std::move(mission); });
    // Replaces the robot from SetUp, which was built before the factory was set. The new one needs
    // the protocol again, and the recorder pointer relies on the interpreter staying alive.
    m_Robot = Robot();
    m_Robot->SetHardwareProtocol(m_Protocol);
    Zorvan::SensorMaster& sensors = Zorvan::SensorMaster::Instance();
    auto& navigation = Zorvan::Navigation::NavigationMaster::Instance();

    // The file name serves both as folder and as file stem with ".xml" appended, hence the doubled
    // ending in the message expected below. The mission name and the repeat flag reach the
    // interpreter unchanged.
    m_Robot->SetMobilePlatform("Mecanum", "Platform.xml", "Map", "Tour", true);
    EXPECT_EQ(m_Robot->GetMotionMode(), MotionType::Platform);
    auto platform = m_Robot->GetPlatformKinematic();
    ASSERT_NE(dynamic_cast<Zorvan::MobilePlatform::PlatformKinematicMecanum*>(platform.get()), nullptr);
    EXPECT_EQ(m_Protocol->platformAdded, platform);
    EXPECT_EQ(platform->CountPlatformAxes(), 4u);
    EXPECT_EQ(recorder->platform, platform);
    EXPECT_EQ(recorder->loaded, "Tour");
    EXPECT_TRUE(recorder->repeat);
    // The hub looked for the platform's file in its own folder.
    EXPECT_TRUE(Contains(Lines(LogLevel::FATAL),
                         "SensorMaster: could not find platform ini file: " +
                             (m_Root / "Data/MobilePlatforms/Platform.xml/Platform.xml.xml").string() +
                             " (no such file)"));
    // The missing platform file is logged as fatal, yet the sensor loop still runs, with a cycle
    // of 10 ms.
    EXPECT_EQ(sensors.GetCycleTimeMs(), 10);
    EXPECT_TRUE(sensors.IsLoopRunning());
    EXPECT_EQ(navigation.GetPlatform(), platform);
    EXPECT_FALSE(navigation.IsStarted()) << "no contour source or laser scanner";

    // Marks the scanner as active by hand and points its fallback ports into the test's own
    // folder, so that the next platform is set up with a scanner but without SLAM.
    sensors.m_LidarActive = true;
    sensors.m_Lidar.SetFallbackPorts((m_Root / "none%d").string(), {});
    m_Robot->SetMobilePlatform("Differential", "Other.xml", "", "", false);
    EXPECT_NE(dynamic_cast<Zorvan::MobilePlatform::PlatformKinematicDifferential*>(
                  m_Robot->GetPlatformKinematic().get()),
              nullptr);
    // A scanner alone starts no navigation thread: SLAM is not active.
    EXPECT_FALSE(navigation.IsStarted());

    // Another type: refused, nothing changes.
    navigation.Stop();
    // Leaves Platform mode first; otherwise a refused call that still switched the mode would go
    // unnoticed.
    m_Robot->SetMotionMode(MotionType::Joint);
    const auto before = m_Robot->GetPlatformKinematic();
    DrainRelay();
    m_Robot->SetMobilePlatform("Tracked", "Tracked.xml", "", "", false);
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR),
                         "RobotMaster: unknown mobile platform type \"Tracked\" (Mecanum, "
                         "Differential), platform not changed"));
    // Compares the object itself, so a rebuilt platform of the same type would fail too.
    EXPECT_EQ(m_Robot->GetPlatformKinematic(), before);
    EXPECT_EQ(m_Robot->GetMotionMode(), MotionType::Joint);
    EXPECT_FALSE(navigation.IsStarted());
}

} // namespace
} // namespace ZorvanTest
