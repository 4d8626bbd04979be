// The robot object: construction, FinishInit, destruction order and the
// publication of the robot state.

#include "RobotTestSupport.h"

#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "kinematics/RobotKinematicCartesian.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::RobotMaster;
using Zorvan::Timer;
using Zorvan::Logging::LogLevel;

// Adds nothing to RobotTest but a suite name. The tests get their robot in two ways: constructed
// directly, its timer not started, so that the test publishes by calling tick() itself; or from
// Robot() and taken through FinishInit, after which the cycle publishes on its own and the test
// waits for it.
class RobotMasterObjectTest : public RobotTest {};

TEST_F(RobotMasterObjectTest, FreshRobotHoldsThePlaceholdersAndAStoppedTimer)
{
    RobotMaster robot(0, false);
    EXPECT_NE(dynamic_cast<Zorvan::Hardware::HardwareProtocolSimulation*>(robot.GetHardwareProtocol().get()), nullptr);
    // The object held and the type name reported are separate defaults here: a one-axis Cartesian
    // kinematic beside the name "Delta".
    EXPECT_NE(dynamic_cast<Zorvan::Kinematic::RobotKinematicCartesian1Axis*>(robot.GetKinematic().get()), nullptr);
    EXPECT_EQ(robot.GetKinematicType(), "Delta");
    EXPECT_EQ(robot.GetProtocolName(), "QTXCAN");
    EXPECT_TRUE(robot.IsHardwareBusy());
    // The timer has not started: nothing is published.
    EXPECT_FALSE(robot.WaitForNewRobotState(30ms));
    EXPECT_EQ(robot.GetPublicationCount(), 0u);
    EXPECT_EQ(robot.GetMoveToIPO().m_ReplayMode.load(), Zorvan::Programs::IPO::SINGLE);
    // The logic interpreter's m_Self points at the motion interpreter, not at itself.
    EXPECT_EQ(robot.GetLogicIPO().m_Self, &robot.GetIPO());
}

TEST_F(RobotMasterObjectTest, VelocitySettingLogsItsLineAndStoresTheValidatedSetting)
{
    struct Case {
        int setting;
        LogLevel level;
        std::string line;
        int stored;
    };
    // The logged text quotes the number passed in, not the one stored: -1 logs "VelocitySetting
    // -1" as INFO and stores 0, while 1 and 5 also store 0 but log a warning.
    const Case cases[] = {
        {2, LogLevel::INFO, "            Configured for 48V (VelocitySetting 2)", 2},
        {0, LogLevel::INFO, "            Configured for 24V (VelocitySetting 0)", 0},
        {-1, LogLevel::INFO, "            Configured for 24V (VelocitySetting -1)", 0},
        {1, LogLevel::WARN, "            Configured for 24V (unknown VelocitySetting 1)", 0},
        {5, LogLevel::WARN, "            Configured for 24V (unknown VelocitySetting 5)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        // Emptied before the construction, so that the entries taken after it come from this
        // case's robot.
        DrainRelay();
        RobotMaster robot(c.setting, false);
        const std::vector<RelayedEntry> entries = DrainRelay();
        EXPECT_EQ(std::count(entries.begin(), entries.end(), RelayedEntry{c.level, c.line}), 1);
        EXPECT_EQ(robot.GetVelocitySetting(), c.stored);
        EXPECT_EQ(robot.GetIPO().m_VelocitySetting.load(), c.stored);
        EXPECT_EQ(Zorvan::ValidateVelocitySetting(c.setting), c.stored);
    }
}

TEST_F(RobotMasterObjectTest, TimerPrecisionTable)
{
    using P = Timer::TimerPrecision;
    struct Case {
        P startup;
        bool simulation;
        bool precise;
        P chosen;
    };
    // An explicit startup precision wins over both flags. With Default, simulation is asked before
    // precise, so {Default, true, true} gives Simulation; without simulation, precise decides
    // between BusyWaitTimeSlot and Normal.
    const Case cases[] = {
        {P::Normal, true, true, P::Normal},      {P::BusyWait, true, false, P::BusyWait},
        {P::Default, true, true, P::Simulation}, {P::Default, false, true, P::BusyWaitTimeSlot},
        {P::Default, false, false, P::Normal},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RobotMaster::ChooseTimerPrecision(c.startup, c.simulation, c.precise), c.chosen)
            << static_cast<int>(c.startup) << c.simulation << c.precise;

    // Through FinishInit: the file's protocol "Simulation" turned simulation on.
    for (const auto& [startup, chosen] : {std::pair{P::Default, P::Simulation}, std::pair{P::BusyWait, P::BusyWait}}) {
        auto robot = Robot();
        // Has to come before FinishInit, which settles the timer's precision.
        robot->SetTimerPrecision(startup);
        robot->FinishInit();
        EXPECT_EQ(robot->GetTimer()->precision.load(), chosen);
    }
}

TEST_F(RobotMasterObjectTest, FinishInitHandsOutOwnClonesCallsTheHookStartsTheCycle)
{
    auto robot = Robot();
    int changed = 0;
    // Callback and clone observer are both set before FinishInit, since it is the call that
    // triggers them.
    robot->SetKinematicsChangedCallback([&] { ++changed; });
    using R = RobotMaster::CloneReceiver;
    std::vector<R> receivers;
    std::vector<const Zorvan::Kinematic::RobotKinematic*> clones;
    robot->SetCloneObserver([&](R receiver, const Zorvan::Kinematic::RobotKinematic& clone) {
        receivers.push_back(receiver);
        clones.push_back(&clone);
    });
    EXPECT_TRUE(robot->IsHardwareBusy());
    robot->FinishInit();
    EXPECT_EQ(changed, 1);
    // Comparing whole vectors fixes the order of the hand-outs as well as their number: one clone
    // for each of the five receivers.
    EXPECT_EQ(receivers,
              (std::vector<R>{R::MotionPathGen, R::LogicPathGen, R::MoveToPathGen, R::PositionInterface,
                              R::ProgramMemory}));
    // std::unique compares neighbours only, so the pointers are sorted first; if it then returns
    // end(), no clone was handed out twice.
    std::sort(clones.begin(), clones.end());
    EXPECT_EQ(std::unique(clones.begin(), clones.end()), clones.end());
    EXPECT_EQ(std::find(clones.begin(), clones.end(), robot->GetKinematic().get()), clones.end());
    // The program memory was initialised with its clone: conversions work.
    EXPECT_NO_THROW(robot->GetProgramMemory().SetVariablePosJoint("p1", true, 10, 20, 30, 0, 0, 0, 0, 0, 0));
    EXPECT_FALSE(robot->IsHardwareBusy());

    // Starts with the robot's own kinematic, so that the uniqueness check below also catches an
    // interpreter working on the original instead of a clone.
    std::vector<const Zorvan::Kinematic::RobotKinematic*> seen{robot->GetKinematic().get()};
    for (Zorvan::Programs::IPO* ipo : {&robot->GetIPO(), &robot->GetLogicIPO(), &robot->GetMoveToIPO()})
        ipo->WithPathGenKinematics([&](const Zorvan::Kinematic::RobotKinematic* k) {
            // A failed ASSERT in here leaves just the lambda: the null pointer is not collected
            // and the loop goes on to the next interpreter.
            ASSERT_NE(k, nullptr);
            EXPECT_NE(dynamic_cast<const Zorvan::Kinematic::RobotKinematicCartesian3Axis*>(k), nullptr);
            seen.push_back(k);
        });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a clone is shared";
    EXPECT_TRUE(robot->WaitForNewRobotState(2s));
}

// Records the steps of the destruction.
struct DestructionLog {
    std::vector<std::string> steps;
};

// Notes, from inside Disconnect, what state the robot is in at that moment. "busy" and "timer
// stopped" are pushed only if they hold, so a wrong order of destruction shows as a missing step.
class RecordingProtocol : public Zorvan::Hardware::HardwareProtocolSimulation {
public:
    // The robot comes as a reference to the test's pointer, so the test can hand over the protocol
    // first and start the recording later by setting that pointer.
    RecordingProtocol(DestructionLog& log, RobotMaster*& robot)
        : HardwareProtocolSimulation(7, 7), m_Log(log), m_Robot(robot)
    {
    }
    void Disconnect() override
    {
        if (m_Robot != nullptr) {
            if (m_Robot->IsHardwareBusy())
                m_Log.steps.push_back("busy");
            // Two equal counts 30 ms apart mean the cycle no longer publishes; a running one would
            // have added about three.
            const auto before = m_Robot->GetPublicationCount();
            std::this_thread::sleep_for(30ms); // three cycles of 10 ms
            if (m_Robot->GetPublicationCount() == before)
                m_Log.steps.push_back("timer stopped");
            m_Log.steps.push_back("Disconnect");
            // Clearing the test's pointer ends the recording: a further Disconnect goes straight
            // to the base class and does not touch the robot while it is being destroyed.
            m_Robot = nullptr;
        }
        HardwareProtocolSimulation::Disconnect();
    }

private:
    DestructionLog& m_Log;
    RobotMaster*& m_Robot;
};

// A mission interpreter that does nothing; its destructor is the point. It pushes "members" when
// the robot lets go of it, which marks the destruction of the robot's members in the log.
class RecordingMission : public Zorvan::MissionInterpreter {
public:
    explicit RecordingMission(DestructionLog& log) : m_Log(log) {}
    ~RecordingMission() override { m_Log.steps.push_back("members"); }
    void SetControlParams(std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic>) override {}
    int LoadProgramSynchronous(const std::string&, bool) override { return 0; }
    void SetRepeat(bool) override {}
    bool GetRepeat() const override { return false; }
    void GetNextPosition(int, float, DataTypes::RobotState*) override {}
    bool Start() override { return false; }
    void Pause(StopReasonPltf) override {}
    void Stop(StopReasonPltf, const std::string&) override {}
    void DeleteAll() override {}
    bool IsProgramLoaded() const override { return false; }
    bool IsRunning() const override { return false; }
    std::string GetLoadedMission() const override { return {}; }

private:
    DestructionLog& m_Log;
};

TEST_F(RobotMasterObjectTest, DestructionSetsBusyStopsTheTimerDisconnectsThenDestroysMembers)
{
    // Log and pointer live outside the inner block because the protocol and the mission still use
    // them while the robot is destroyed at its end.
    DestructionLog log;
    RobotMaster* watched = nullptr;
    RobotMaster::SetMissionInterpreterFactory([&](RobotMaster&) { return std::make_unique<RecordingMission>(log); });
    {
        auto robot = Robot();
        robot->SetHardwareProtocol(std::make_shared<RecordingProtocol>(log, watched));
        robot->FinishInit();
        ASSERT_TRUE(robot->WaitForNewRobotState(2s));
        // Set last, once the cycle is known to publish, so a Disconnect during the set-up would
        // leave no steps in the log.
        watched = robot.get();
    }
    EXPECT_EQ(log.steps, (std::vector<std::string>{"busy", "timer stopped", "Disconnect", "members"}));
}

TEST_F(RobotMasterObjectTest, WaitReturnsAfterANormalTickAndStaysBlockedWhileIdle)
{
    RobotMaster robot(0, false);
    // Normal mode: the next tick releases the waiter.
    auto waiter = std::async(std::launch::async, [&] { return robot.WaitForNewRobotState(5s); });
    // Ticks are repeated because the first may come before the other thread has begun to wait. The
    // 1 ms wait also paces the loop.
    while (waiter.wait_for(1ms) != std::future_status::ready) {
        robot.tick();
    }
    // True means a publication released the waiter, not the 5 s timeout.
    EXPECT_TRUE(waiter.get());

    // Serious failure: ticks publish nothing.
    Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::SeriousFail);
    const auto count = robot.GetPublicationCount();
    auto blocked = std::async(std::launch::async, [&] { return robot.WaitForNewRobotState(100ms); });
    for (int i = 0; i < 20; ++i)
        robot.tick();
    // get() blocks until the 100 ms have run out. The count below covers all twenty ticks,
    // whenever the waiter began to wait.
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(robot.GetPublicationCount(), count);

    // Back to normal: the first tick publishes again.
    Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::Normal);
    // The overload without a timeout is used here; the lambda returns true itself to give the
    // future a value.
    auto released = std::async(std::launch::async, [&] {
        robot.WaitForNewRobotState();
        return true;
    });
    while (released.wait_for(1ms) != std::future_status::ready)
        robot.tick();
    EXPECT_TRUE(released.get());
}

TEST_F(RobotMasterObjectTest, TwoReadsWithoutATickAreEqual)
{
    RobotMaster robot(0, false);
    robot.SetHomePos({10, 0, 0, 0, 0, 0, 0, 0, 0});
    robot.tick();
    DataTypes::RobotState first;
    DataTypes::RobotState second;
    // Makes the first state differ from the second beforehand, so their equality shows that the
    // read overwrites what was there.
    first.hardwareStateString = "different";
    robot.UpdateRobotState(first);
    robot.UpdateRobotState(second);
    EXPECT_EQ(first, second);
    // Two stale copies would be equal too; the 10 shows that the tick carried the new home
    // position into the state.
    EXPECT_EQ(first.targetJointPos[0], 10.0f);
}

// Readers copy while the cycle publishes and a front end changes the state
// between ticks: every copy is whole (all nine joint targets alike).
TEST_F(RobotMasterObjectTest, ReadersNeverSeeATornState)
{
#if defined(__SANITIZE_THREAD__)
    constexpr int Changes = 2000;
#else
    constexpr int Changes = 300;
#endif
    RobotMaster robot(0, false);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<long> copies{0};
    // Like the real cycle and front ends, each thread pauses between its
    // passes; back-to-back locking would only test the mutexes' fairness.
    std::thread cycle([&] {
        while (!done.load()) {
            robot.tick();
            std::this_thread::sleep_for(100us);
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r)
        readers.emplace_back([&] {
            DataTypes::RobotState state;
            while (!done.load()) {
                robot.UpdateRobotState(state);
                // Each change writes one value to all nine joints, so a copy mixing two changes,
                // say 41 and 42, differs from its first joint. The counter counts such joints, not
                // copies.
                for (float joint : state.targetJointPos)
                    if (joint != state.targetJointPos[0])
                        ++torn;
                ++copies;
                std::this_thread::sleep_for(20us);
            }
        });
    // The short timeout lets this thread look at done again even when the ticks have ceased; the
    // cycle thread is joined first.
    std::thread waiter([&] {
        while (!done.load())
            robot.WaitForNewRobotState(10ms);
    });
    // The changes go on until the readers have copied while they came,
    // however fast the build runs through them.
    for (int i = 1; i <= Changes || copies.load() < 100; ++i) {
        // Runs through 0 to 99 and starts over, so two changes in a row never write the same value
        // and a mix of them stays visible.
        const double v = i % 100;
        robot.SetHomePos({v, v, v, v, v, v, v, v, v});
    }
    done = true;
    cycle.join();
    waiter.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
    // Without copies the check for torn states would pass on nothing.
    EXPECT_GT(copies.load(), 0);
}

} // namespace
} // namespace ZorvanTest
