// Threads against the cycle. Blocking operations from two threads at once
// never overlap and never let the cycle exchange with the bus in between
// (run under ThreadSanitizer too); and with each front-end entry point kept
// busy for a second in turn, no tick waits for it.

#include "RobotCycleTestSupport.h"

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

    // The cycle on a thread of its own, about once per millisecond, timing
    // every tick on the steady clock.
    void StartCycle()
    {
        m_Stop = false;
        m_Cycle = std::thread([this] {
            while (!m_Stop.load()) {
                robot->SetJogValues({5, 0, 0, 0, 0, 0, 0, 0, 0});
                const auto start = Clock::now();
                clock.Advance(Cycle);
                robot->tick();
                const auto took = Clock::now() - start;
                m_Longest.store(std::max(m_Longest.load(), std::chrono::nanoseconds(took).count()));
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

    std::mutex m_EventMutex;
    std::vector<Event> m_Events;
    std::thread m_Cycle;
    std::atomic<bool> m_Stop{false};
    std::atomic<long> m_Longest{0};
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
    std::thread enabling([this] {
        for (int i = 0; i < Rounds; ++i) {
            robot->EnableMotors(false);
            robot->EnableMotors(true);
        }
    });
    std::thread resetting([this] {
        for (int i = 0; i < Rounds; ++i) {
            robot->Reset();
            robot->ReferenceJoint(i % 6);
            robot->ResetEnableMotors();
        }
    });
    enabling.join();
    resetting.join();
    StopCycle();

    const std::vector<Event> events = Events();
    std::thread::id open{}; // the thread inside a busy section
    int sections = 0;
    int exchanges = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.what == "SetJoints")
            ++exchanges;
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
    EXPECT_GE(sections, Rounds * 5);
    EXPECT_GT(exchanges, 0);
    EXPECT_EQ(sleepsWhileNotBusy, 0);
    EXPECT_FALSE(robot->IsHardwareBusy());
}

// Each front-end entry point, kept busy for a second while the cycle runs:
// no tick takes longer than its bound, and cycles keep coming.
using SleepHook = std::function<void(std::chrono::nanoseconds)>;

struct EntryPoint {
    const char* name;
    // Holds the entry point busy for about a second (on the caller's
    // thread); onSleep is the rig's hook into the operations' sleeps.
    void (*hold)(Zorvan::RobotMaster& robot, SleepHook& onSleep);
};

void PrintTo(const EntryPoint& entry, std::ostream* out) { *out << entry.name; }

void HoldInSleep(SleepHook& onSleep)
{
    auto first = std::make_shared<std::atomic<bool>>(true);
    onSleep = [first](std::chrono::nanoseconds) {
        if (first->exchange(false))
            std::this_thread::sleep_for(1s);
    };
}

const EntryPoint EntryPoints[] = {
    {"EnableMotors",
     [](Zorvan::RobotMaster& robot, SleepHook& onSleep) {
         HoldInSleep(onSleep);
         robot.EnableMotors(true);
     }},
    {"ResetEnableMotors",
     [](Zorvan::RobotMaster& robot, SleepHook& onSleep) {
         HoldInSleep(onSleep);
         robot.ResetEnableMotors();
     }},
    {"ReferenceJoint",
     [](Zorvan::RobotMaster& robot, SleepHook& onSleep) {
         HoldInSleep(onSleep);
         robot.ReferenceJoint(3);
     }},
    {"Reset",
     [](Zorvan::RobotMaster& robot, SleepHook& onSleep) {
         HoldInSleep(onSleep);
         robot.Reset();
     }},
    {"AlignMotors",
     [](Zorvan::RobotMaster& robot, SleepHook& onSleep) {
         HoldInSleep(onSleep);
         robot.AlignMotors();
     }},
    {"ResetAllJointsToZero",
     [](Zorvan::RobotMaster& robot, SleepHook& onSleep) {
         HoldInSleep(onSleep);
         robot.ResetAllJointsToZero();
     }},
    {"SetMinMaxValues (clone hand-out)",
     [](Zorvan::RobotMaster& robot, SleepHook&) {
         auto first = std::make_shared<std::atomic<bool>>(true);
         robot.SetCloneObserver([first](Zorvan::RobotMaster::CloneReceiver, const Zorvan::Kinematic::RobotKinematic&) {
             if (first->exchange(false))
                 std::this_thread::sleep_for(1s);
         });
         Zorvan::Kinematic::JointLimits limits{};
         auto clone = robot.CloneKinematic();
         clone->GetMinMaxValues(limits);
         robot.SetMinMaxValues(limits);
         robot.SetCloneObserver({});
     }},
    {"state readers",
     [](Zorvan::RobotMaster& robot, SleepHook&) {
         std::vector<std::thread> readers;
         const auto until = Clock::now() + 1s;
         for (int r = 0; r < 4; ++r)
             readers.emplace_back([&robot, until] {
                 DataTypes::RobotState copy;
                 while (Clock::now() < until) {
                     robot.WaitForNewRobotState(5ms);
                     robot.UpdateRobotState(copy);
                 }
             });
         for (std::thread& reader : readers)
             reader.join();
     }},
    {"quick settings",
     [](Zorvan::RobotMaster& robot, SleepHook&) {
         const auto until = Clock::now() + 1s;
         for (int i = 0; Clock::now() < until; ++i) {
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
    std::this_thread::sleep_for(50ms);
    m_Longest = 0;
    const long ticksBefore = m_Ticks.load();
    const std::uint64_t publicationsBefore = robot->GetPublicationCount();
    const auto start = Clock::now();
    std::thread frontEnd([this] { GetParam().hold(*robot, onSleep); });
    frontEnd.join();
    const auto held = Clock::now() - start;
    StopCycle();
    EXPECT_GE(held, 900ms);
    // About one tick per millisecond went on meanwhile, none of them long.
    EXPECT_GT(m_Ticks.load() - ticksBefore, 100);
    EXPECT_GT(robot->GetPublicationCount() - publicationsBefore, 100u);
    // A tick that waited would take the whole second; the bound leaves room
    // for a loaded machine's scheduling.
    EXPECT_LT(std::chrono::nanoseconds(m_Longest.load()), 250ms);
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
