#pragma once
// Doubles of the mission tests on the navigation map: a view of the hubs
// whose SLAM flag, scan (with its stamp), safety radius and map the test
// sets and whose commands it records; the intermediate-goals hook's far
// end; and the hall world (tests/data/navigation/hall.xml) as map and scans.

#include "MissionTestSupport.h"

#include "missions/MissionNavigation.h"
#include "navigation/TargetDetection.h"
#include "navigation/slam/Map.h"
#include "support/navigation/ScanWorld.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZorvanTest {

class FakeNavigation : public Zorvan::ProgramsPltf::MissionNavigation {
public:
    struct LoopClosure {
        DataTypes::Pose relative, known;
        bool flag;
    };

    bool SLAMActive() const override { return slamActive.load(); }
    bool GetContour(std::vector<DataTypes::Vector3>& points, std::chrono::system_clock::time_point& stamp) override
    {
        std::lock_guard lock(m_Mutex);
        if (!(stamp < m_Stamp))
            return false;
        points.assign(m_Scan.begin(), m_Scan.end());
        stamp = m_Stamp;
        return true;
    }
    float GetInnerSafetyRadius() const override { return radius; }
    void SetIgnoreCollision(bool ignore) override
    {
        std::lock_guard lock(m_Mutex);
        m_Collision.push_back(ignore);
    }
    std::shared_ptr<const Zorvan::Navigation::SLAM::Map> GetMap() const override
    {
        std::lock_guard lock(m_Mutex);
        ++m_MapRequests;
        return m_Map;
    }
    void SaveMapAndGrid(const std::string& name) override
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back("save " + name);
    }
    void FreezeMapping(bool frozen) override
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back(frozen ? "freeze" : "unfreeze");
    }
    void ResetParticlesToPose(DataTypes::Pose pose) override
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back("reset");
        m_ResetPose = pose;
    }
    bool CloseLoopWithKnownPosition(DataTypes::Pose& relative, DataTypes::Pose& known, bool flag) override
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back("close loop");
        m_Closures.push_back({relative, known, flag});
        return true;
    }

    // A new scan (stamped one millisecond after the last).
    void SetScan(std::vector<DataTypes::Vector3> points)
    {
        std::lock_guard lock(m_Mutex);
        m_Scan = std::move(points);
        m_Stamp += std::chrono::milliseconds(1);
    }
    void SetMap(Zorvan::Navigation::SLAM::Map map)
    {
        std::lock_guard lock(m_Mutex);
        m_Map = std::make_shared<const Zorvan::Navigation::SLAM::Map>(std::move(map));
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Calls, {});
    }
    // true: off, false: on again, in order.
    std::vector<bool> Collision()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Collision, {});
    }
    std::vector<LoopClosure> Closures()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Closures, {});
    }
    int MapRequests() const
    {
        std::lock_guard lock(m_Mutex);
        return m_MapRequests;
    }
    DataTypes::Pose ResetPose() const
    {
        std::lock_guard lock(m_Mutex);
        return m_ResetPose;
    }

    std::atomic<bool> slamActive{true};
    float radius = 0.3f;

private:
    mutable std::mutex m_Mutex;
    std::vector<DataTypes::Vector3> m_Scan;
    // Later than any command's construction time.
    std::chrono::system_clock::time_point m_Stamp = std::chrono::system_clock::now() + std::chrono::hours(1);
    std::shared_ptr<const Zorvan::Navigation::SLAM::Map> m_Map;
    std::vector<std::string> m_Calls;
    std::vector<bool> m_Collision;
    std::vector<LoopClosure> m_Closures;
    mutable int m_MapRequests = 0;
    DataTypes::Pose m_ResetPose;
};

// The intermediate-goals hook's far end.
class GoalsRecorder {
public:
    struct Call {
        std::deque<DataTypes::Pose> goals;
        int active;
    };
    static GoalsRecorder& Instance()
    {
        static GoalsRecorder recorder;
        return recorder;
    }
    static void Hook(std::deque<DataTypes::Pose> goals, int active)
    {
        GoalsRecorder& r = Instance();
        std::lock_guard lock(r.m_Mutex);
        r.m_Calls.push_back({std::move(goals), active});
    }
    std::vector<Call> Take()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Calls, {});
    }

private:
    std::mutex m_Mutex;
    std::vector<Call> m_Calls;
};

// The hall: the marker's pose in the map.
inline DataTypes::Pose HallMarker() { return DataTypes::Pose(6.6f, 0.0f, 0.0f); }

// Points about every 1 cm along the marker's four segments at pose
// (platform frame).
inline std::vector<DataTypes::Vector3> MarkerScan(const DataTypes::Pose& pose)
{
    Zorvan::Navigation::TargetDetection detector;
    std::array<DataTypes::Line, 4> lines{DataTypes::Line(0, 0, 0, 0), DataTypes::Line(0, 0, 0, 0),
                                         DataTypes::Line(0, 0, 0, 0), DataTypes::Line(0, 0, 0, 0)};
    detector.TransformTarget(pose, lines);
    const int counts[4] = {20, 14, 14, 20};
    std::vector<DataTypes::Vector3> points;
    for (std::size_t s = 0; s < 4; ++s)
        for (int i = 0; i < counts[s]; ++i)
            points.push_back(lines[s].start +
                             lines[s].direction * ((static_cast<float>(i) + 0.5f) / static_cast<float>(counts[s])));
    return points;
}

// Mission tests with the view of the hubs installed.
class NavigationMissionTest : public MissionTest {
protected:
    void SetUp() override
    {
        MissionTest::SetUp();
        m_Navigation = std::make_shared<FakeNavigation>();
        m_Ipo->SetNavigation(m_Navigation);
        m_Ipo->m_SendIntermediateMoveToGoalsCallback.store(&GoalsRecorder::Hook);
        GoalsRecorder::Instance().Take();
    }
    void TearDown() override
    {
        if (m_Ipo)
            m_Ipo->GetPlanningWorker().Shutdown();
        MissionTest::TearDown();
    }
    // Until the worker has done what it was given.
    void WaitForWorker() { ASSERT_TRUE(m_Ipo->GetPlanningWorker().WaitIdle(std::chrono::seconds(60))); }
    // The hall's walls as the map, and its scan at the map pose.
    void UseHallMap() { m_Navigation->SetMap(Navigation::WorldMap(m_Hall)); }
    void ScanHallAt(const DataTypes::Pose& pose) { m_Navigation->SetScan(m_Hall.ScanAt(pose, 7, 0.0).points); }

    Navigation::ScanWorld m_Hall = Navigation::ScanWorld::Load("hall");
    std::shared_ptr<FakeNavigation> m_Navigation;
};

} // namespace ZorvanTest
