// Threads against the cycle. Blocking operations from two threads at once
// never overlap and never let the cycle exchange with the bus in between
// (run under ThreadSanitizer too); and with each front-end entry point kept
// busy in turn, the cycle keeps ticking: no tick waits for it.

#include "RobotCycleTestSupport.h"
#include "robot/DriveStandstill.h"

#include <algorithm>
#include <thread>

namespace ZorvanTest {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__)
constexpr int Rounds = 40;
#else
constexpr int Rounds = 15;
#endif

// Whether the test's cycle jogs A1 each tick (an entry point that must
// find the arm at rest turns it off).
std::atomic<bool> CycleJogs{true};

class RobotCycleStressTest : public ArmTest {
protected:
    struct Event {
        std::thread::id thread;
        std::string what;
        bool busy;
    };
    void Add(const std::string& what)
    {
        const bool busy = robot->IsHardwareBusy();
        std::lock_guard lock(m_EventMutex);
        m_Events.push_back({std::this_thread::get_id(), what, busy});
    }
    std::vector<Event> Events()
    {
        std::lock_guard lock(m_EventMutex);
        return m_Events;
    }

    // The cycle on a thread of its own, about once per millisecond.
    void StartCycle()
    {
        m_Stop = false;
        CycleJogs = true;
        m_Cycle = std::thread([this] {
            while (!m_Stop.load()) {
                if (CycleJogs.load())
                    robot->SetJogValues({5, 0, 0, 0, 0, 0, 0, 0, 0});
                clock.Advance(Cycle);
                robot->tick();
                ++m_Ticks;
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void StopCycle()
    {
        m_Stop = true;
        if (m_Cycle.joinable())
            m_Cycle.join();
    }
    void TearDown() override
    {
        StopCycle();
        ArmTest::TearDown();
    }

    // Returns once the cycle has ticked again: on a machine whose cores are
    // busy the operations would otherwise run without the cycle between them.
    void AwaitTick()
    {
        const long seen = m_Ticks.load();
        while (m_Ticks.load() == seen)
            std::this_thread::yield();
    }
    // Returns once the cycle has exchanged with the bus.
    void AwaitExchange()
    {
        for (;;) {
            const std::vector<Event> events = Events();
            if (std::any_of(events.begin(), events.end(), [](const Event& e) { return e.what == "SetJoints"; }))
                return;
            AwaitTick();
        }
    }

    std::mutex m_EventMutex;
    std::vector<Event> m_Events;
    std::thread m_Cycle;
    std::atomic<bool> m_Stop{false};
    std::atomic<long> m_Ticks{0};
};

// Two threads run blocking operations while the cycle runs. Within one busy
// section (from its first sleep to its second) nothing else happens: no
// exchange of the cycle, no call or sleep of the other thread; every bus
// call and sleep of an operation sees the busy flag up.
TEST_F(RobotCycleStressTest, TwoThreadsOfBlockingOperationsNeverInterleave)
{
    Build();
    sim->onCall = [this](const std::string& call) { Add(call); };
    onSleep = [this](std::chrono::nanoseconds) {
        Add("sleep");
        std::this_thread::sleep_for(200us); // the section stays open a while
    };
    robot->EnableMotors(true);
    StartCycle();
    AwaitExchange();
    std::thread enabling([this] {
        for (int i = 0; i < Rounds; ++i) {
            robot->EnableMotors(false);
            robot->EnableMotors(true);
            AwaitTick();
        }
    });
    std::thread resetting([this] {
        for (int i = 0; i < Rounds; ++i) {
            robot->Reset();
            robot->ReferenceJoint(i % 6);
            robot->ResetEnableMotors();
            AwaitTick();
        }
    });
    enabling.join();
    resetting.join();
    StopCycle();

    const std::vector<Event> events = Events();
    std::thread::id open{}; // the thread inside a busy section
    int sections = 0;
    int exchanges = 0;
    int references = 0;
    int disables = 0;
    int resets = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.what == "SetJoints")
            ++exchanges;
        if (e.what == "ReferenceSingleJoint")
            ++references;
        if (e.what == "EnableMotors(false)")
            ++disables;
        if (e.what == "ResetError")
            ++resets;
        if (open != std::thread::id{}) {
            EXPECT_EQ(e.thread, open) << "event " << i << " (" << e.what << ") inside another thread's busy section";
        }
        if (e.what == "sleep") {
            if (open == std::thread::id{}) {
                open = e.thread;
                ++sections;
            } else {
                open = std::thread::id{};
            }
        }
        if (e.what != "SetJoints") {
            EXPECT_TRUE(e.busy) << "event " << i << " (" << e.what << ") without the busy flag";
        }
    }
    EXPECT_EQ(open, std::thread::id{});
    // A section for every disable, reset and referencing that reached the
    // bus. A reset or referencing asked while the other thread's enable has
    // not yet seen the drives stand is refused before any section (how many
    // depends on how the threads meet); an enable only where a drive was not
    // enabled (one of enabled drives has nothing to do).
    EXPECT_EQ(disables, Rounds);
    EXPECT_GE(sections, disables + resets + references);
    EXPECT_GT(exchanges, 0);
    EXPECT_EQ(sleepsWhileNotBusy, 0);
    EXPECT_FALSE(robot->IsHardwareBusy());
}

// Each front-end entry point, kept busy while the cycle runs: the hold ends
// only once the cycle has ticked HeldTicks times meanwhile, so a tick that
// waited for the front end would stop the count (and the test fails when
// the minute's cap ends the hold instead).
using SleepHook = std::function<void(std::chrono::nanoseconds)>;
constexpr long HeldTicks = 50;

// When the hold is over, and waiting for it.
struct Held {
    std::function<bool()> over;
    void Wait() const
    {
        while (!over())
            std::this_thread::sleep_for(1ms);
    }
};

struct EntryPoint {
    const char* name;
    // Holds the entry point busy until held is over (on the caller's
    // thread); onSleep is the rig's hook into the operations' sleeps.
    void (*hold)(Zorvan::RobotMaster& robot, SleepHook& onSleep, const Held& held);
};

void PrintTo(const EntryPoint& entry, std::ostream* out) { *out << entry.name; }

void HoldInSleep(SleepHook& onSleep, const Held& held)
{
    auto first = std::make_shared<std::atomic<bool>>(true);
    onSleep = [first, &held](std::chrono::nanoseconds) {
        if (first->exchange(false))
            held.Wait();
    };
}

void SwitchedOff(Zorvan::RobotMaster& robot)
{
    robot.EnableMotors(false);
    for (int n = 0; n < 3; ++n)
        robot.WaitForNewRobotState(std::chrono::seconds(10));
}

// The jogging stopped and the arm at rest, as a reset or a zero judges it
// (either is refused under a moving arm). The cycle may be past its look
// at the flag and still start a jog: it stops only a tick later. Standing
// by its set-points, the arm is at rest once the drives' reports have
// stood still too.
void ComeToRest(Zorvan::RobotMaster& robot)
{
    CycleJogs = false;
    for (int n = 0; n < 2; ++n)
        ASSERT_TRUE(robot.WaitForNewRobotState(std::chrono::seconds(10)));
    robot.SetJogValues({0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(robot.WaitForStandstill(std::chrono::seconds(60)));
    for (int n = 0; n < Zorvan::DriveStandstill::StillCycles + 2; ++n)
        ASSERT_TRUE(robot.WaitForNewRobotState(std::chrono::seconds(10)));
    ASSERT_TRUE(robot.IsStanding());
}

const EntryPoint EntryPoints[] = {
    // Switched off first (and a cycle past, so that no drive follows): an
    // enable of enabled drives has nothing to do.
    {"EnableMotors",
     [](Zorvan::RobotMaster& robot, SleepHook& onSleep, const Held& held) {
         SwitchedOff(robot);
         HoldInSleep(onSleep, held);
         robot.EnableMotors(true);
     }},
    {"ResetEnableMotors",
     [](Zorvan::RobotMaster& robot, SleepHook& onSleep, const Held& held) {
         SwitchedOff(robot);
         HoldInSleep(onSleep, held);
         robot.ResetEnableMotors();
     }},
    // At rest: a referencing is asked for only there.
    {"ReferenceJoint",
     [](Zorvan::RobotMaster& robot, SleepHook& onSleep, const Held& held) {
         ComeToRest(robot);
         HoldInSleep(onSleep, held);
         robot.ReferenceJoint(3);
     }},
    // At rest: a reset while the arm moves is refused and only stops it.
    {"Reset",
     [](Zorvan::RobotMaster& robot, SleepHook& onSleep, const Held& held) {
         ComeToRest(robot);
         HoldInSleep(onSleep, held);
         robot.Reset();
     }},
    {"AlignMotors",
     [](Zorvan::RobotMaster& robot, SleepHook& onSleep, const Held& held) {
         HoldInSleep(onSleep, held);
         robot.AlignMotors();
     }},
    {"ResetAllJointsToZero",
     [](Zorvan::RobotMaster& robot, SleepHook& onSleep, const Held& held) {
         ComeToRest(robot);
         HoldInSleep(onSleep, held);
         robot.ResetAllJointsToZero();
     }},
    {"SetMinMaxValues (clone hand-out)",
     [](Zorvan::RobotMaster& robot, SleepHook&, const Held& held) {
         auto first = std::make_shared<std::atomic<bool>>(true);
         robot.SetCloneObserver(
             [first, &held](Zorvan::RobotMaster::CloneReceiver, const Zorvan::Kinematic::RobotKinematic&) {
                 if (first->exchange(false))
                     held.Wait();
             });
         Zorvan::Kinematic::JointLimits limits{};
         auto clone = robot.CloneKinematic();
         clone->GetMinMaxValues(limits);
         robot.SetMinMaxValues(limits);
         robot.SetCloneObserver({});
     }},
    {"state readers",
     [](Zorvan::RobotMaster& robot, SleepHook&, const Held& held) {
         std::vector<std::thread> readers;
         for (int r = 0; r < 4; ++r)
             readers.emplace_back([&robot, &held] {
                 DataTypes::RobotState copy;
                 while (!held.over()) {
                     robot.WaitForNewRobotState(5ms);
                     robot.UpdateRobotState(copy);
                 }
             });
         for (std::thread& reader : readers)
             reader.join();
     }},
    {"quick settings",
     [](Zorvan::RobotMaster& robot, SleepHook&, const Held& held) {
         for (int i = 0; !held.over(); ++i) {
             robot.SetOverride(static_cast<float>(i % 100));
             robot.SetBrake(true, true);
             robot.ResetVelocities();
             robot.SetGripperPosition(50);
             (void)robot.GetVelocityE1();
             robot.SetJogValues({1, 0, 0, 0, 0, 0, 0, 0, 0});
             if (i % 500 == 0) { // these log a line each
                 const bool even = i % 1000 == 0;
                 robot.SetMotionMode(even ? Zorvan::MotionType::CartBase : Zorvan::MotionType::Joint);
                 robot.SetZeroTorqueMode(even);
             }
         }
     }},
};

class RobotEntryPointTest : public RobotCycleStressTest, public testing::WithParamInterface<EntryPoint> {};

TEST_P(RobotEntryPointTest, NoTickWaitsForAFrontEnd)
{
    Build();
    robot->EnableMotors(true);
    StartCycle();
    AwaitTick();
    const long ticksBefore = m_Ticks.load();
    const std::uint64_t publicationsBefore = robot->GetPublicationCount();
    const auto cap = Clock::now() + std::chrono::minutes(1);
    const Held held{[&] { return m_Ticks.load() - ticksBefore >= HeldTicks || Clock::now() > cap; }};
    std::thread frontEnd([&] { GetParam().hold(*robot, onSleep, held); });
    frontEnd.join();
    const long ticks = m_Ticks.load() - ticksBefore;
    const std::uint64_t publications = robot->GetPublicationCount() - publicationsBefore;
    StopCycle();
    // The cycle went on while the front end was held, publishing its state.
    EXPECT_GE(ticks, HeldTicks);
    EXPECT_GE(publications, static_cast<std::uint64_t>(HeldTicks) - 1);
}

INSTANTIATE_TEST_SUITE_P(EachEntryPoint, RobotEntryPointTest, testing::ValuesIn(EntryPoints),
                         [](const testing::TestParamInfo<EntryPoint>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

} // namespace
} // namespace ZorvanTest
