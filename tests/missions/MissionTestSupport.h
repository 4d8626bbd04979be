/*
 * Builds small XML missions, runs them through a real interpreter and lets a test compare what
 * came out. A test passes elements to Load, which writes the file, loads it and clears the output
 * of loading; Step or StepToEnd then advances the mission. Output gathers in the log relay, the
 * message list and an event recorder shared by the whole process. Reading one of them empties it,
 * so a check sees only what arrived since the last read. SetUp redirects the global state
 * singleton to the fixture, and TearDown must undo that.
 */
#pragma once
// Harness of the mission tests: a scratch root with Data/Missions, an
// interpreter on an idle robot master stepped by hand, its events recorded
// through the plain hook, the shown messages caught, Stop's 50 ms pause
// recorded instead of slept, and the log relay read back.

#include "config/StateSingleton.h"
#include "core/RobotState.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "robot/RobotMaster.h"

#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace ZorvanTest {

struct MissionEvent {
    int event;
    int command;
    int program;
    std::string mission;
    std::string text;
    bool operator==(const MissionEvent&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MissionEvent; failed comparisons then print the fields.
inline void PrintTo(const MissionEvent& e, std::ostream* out)
{
    *out << "{" << e.event << ", " << e.command << ", " << e.program << ", \"" << e.mission << "\", \"" << e.text
         << "\"}";
}

// The plain function-pointer hook's far end.
class MissionEventRecorder {
public:
    // A plain function pointer cannot carry an object, so Hook reaches its recorder through this
    // single instance, which outlives every fixture.
    static MissionEventRecorder& Instance()
    {
        static MissionEventRecorder recorder;
        return recorder;
    }
    static void Hook(Zorvan::CRIEventType event, int command, int program, const std::string& mission,
                     const std::string& text)
    {
        MissionEventRecorder& r = Instance();
        std::lock_guard lock(r.m_Mutex);
        r.m_Events.push_back({static_cast<int>(event), command, program, mission, text});
    }
    std::vector<MissionEvent> Take()
    {
        std::lock_guard lock(m_Mutex);
        // Hands over and empties the list under one lock, so an event from another thread lands
        // either in this result or in the next.
        return std::exchange(m_Events, {});
    }

private:
    std::mutex m_Mutex;
    std::vector<MissionEvent> m_Events;
};

inline std::string MissionText(const std::string& entries)
{
    return "<?xml version=\"1.0\"?>\n<Program>\n" + entries + "</Program>\n";
}

inline std::string WaitElement(double seconds, int nr = 1)
{
    // std::to_string writes six decimals: 0.012 becomes "0.012000", and anything below half a
    // microsecond becomes zero.
    return "<Wait Nr=\"" + std::to_string(nr) + "\" Type=\"Time\" Seconds=\"" + std::to_string(seconds) + "\"/>\n";
}

// n waits of 0 ms: each ends in its first cycle.
inline std::string ZeroWaits(int n)
{
    std::string entries;
    for (int i = 0; i < n; ++i)
        entries += WaitElement(0, i + 1);
    return entries;
}

class MissionTest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        // Saved before the next line overwrites it; TearDown restores it for later tests.
        m_OldRoot = Zorvan::StateSingleton::Instance().m_RootPath;
        Zorvan::StateSingleton::Instance().m_RootPath = m_Root.Path();
        std::filesystem::create_directories(m_Root / "Data/Missions");
        // The callback captures this fixture, so it must be cleared before the fixture dies.
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = [this](const std::string& text) {
            std::lock_guard lock(m_MessageMutex);
            m_Messages.push_back(text);
        };
        m_Robot = std::make_unique<Zorvan::RobotMaster>(0, false);
        m_Ipo = std::make_unique<Zorvan::ProgramsPltf::IPOPltf>(Zorvan::ProgramsPltf::BindMissionRobot(*m_Robot));
        // m_Sleeps has no lock. A test that stops missions from several threads has to install its
        // own sleep function.
        m_Ipo->SetSleepFunction([this](std::chrono::milliseconds d) { m_Sleeps.push_back(d); });
        m_Ipo->m_CRIServerCallback.store(&MissionEventRecorder::Hook);
        // Drops events an earlier test left in the shared recorder.
        MissionEventRecorder::Instance().Take();
        DrainRelay();
    }
    void TearDown() override
    {
        // The interpreter goes before the robot it was bound to, and while the message callback
        // and its list still exist.
        m_Ipo.reset();
        m_Robot.reset();
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = nullptr;
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        SeriousFailTest::TearDown();
    }

    void WriteMission(const std::string& name, const std::string& entries) const
    {
        m_Root.WriteFile("Data/Missions/" + name, MissionText(entries));
    }
    // Writes and loads a mission synchronously; the load must succeed.
    void Load(const std::string& entries, const std::string& name = "m.xml")
    {
        WriteMission(name, entries);
        ASSERT_EQ(m_Ipo->LoadProgramSynchronous(name, false), 0);
        // A return of 0 does not prove success, but the name does, as a failed load leaves it
        // empty. A failed ASSERT leaves only this function; the calling test runs on.
        ASSERT_EQ(m_Ipo->getProgramFile(), name) << "the load failed";
        Drain();
    }
    // One step as the tick takes it.
    void Step(int cycleMs = 10, float overridePercent = 100.0f)
    {
        m_Ipo->GetNextPosition(cycleMs, overridePercent, &m_State);
    }
    // Steps until the mission stops running; the number of steps.
    int StepToEnd(int cycleMs = 10, int max = 100000)
    {
        // A result equal to max means the mission may still be running. The default allows 100000
        // steps, 1000 s of mission time at 10 ms.
        int n = 0;
        while (m_Ipo->IsRunning() && n < max) {
            Step(cycleMs);
            ++n;
        }
        return n;
    }
    std::vector<MissionEvent> Events() { return MissionEventRecorder::Instance().Take(); }
    std::vector<std::string> Messages()
    {
        std::lock_guard lock(m_MessageMutex);
        return std::exchange(m_Messages, {});
    }
    // Forgets the log, the messages and the events so far.
    void Drain()
    {
        DrainRelay();
        Messages();
        Events();
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& text)
    {
        // Matches whole lines, not parts of them.
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    static int Count(const std::vector<std::string>& lines, const std::string& text)
    {
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
    static int StartCounter()
    {
        return Zorvan::StateSingleton::Instance().GetSystemVar(Zorvan::SystemVar::ProgramStarts);
    }

    TempDir m_Root{"root"};
    std::filesystem::path m_OldRoot;
    std::unique_ptr<Zorvan::RobotMaster> m_Robot;
    std::unique_ptr<Zorvan::ProgramsPltf::IPOPltf> m_Ipo;
    DataTypes::RobotState m_State;
    std::vector<std::chrono::milliseconds> m_Sleeps;
    std::mutex m_MessageMutex;
    std::vector<std::string> m_Messages;
};

} // namespace ZorvanTest
