#pragma once
// The mission interpreter of a mobile platform, embedded in the robot
// master. So far the least the robot master calls: it keeps the platform
// kinematic, the name of the mission it was asked to load and the repeat
// flag; loading reads no file yet (a mission is accepted by name), nothing
// runs and the platform is never commanded. The mission commands and
// their reader come with the missions' own work.
//
// Threads: as robot/MissionInterpreter.h; the state is guarded by m_Mutex.
// The two CRI hooks are installed at [setup] by the CRI server manager and
// will be called on the threads that raise mission events; they are atomic
// so that an install never races a call. The run-state queries are for
// the CRI status on the [main loop].

#include "core/Pose.h"
#include "programs/IPO.h"
#include "robot/MissionInterpreter.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Zorvan {
class RobotMaster;
}

namespace Zorvan::ProgramsPltf {

class IPOPltf : public MissionInterpreter {
public:
    explicit IPOPltf(RobotMaster& robot);
    ~IPOPltf() override;

    // The factory the application installs in the robot master.
    static std::unique_ptr<MissionInterpreter> Create(RobotMaster& robot);

    void SetControlParams(std::shared_ptr<MobilePlatform::PlatformKinematic> platform) override;
    int LoadProgramSynchronous(const std::string& name, bool quiet) override;
    // [front end] A name ending in "/" is a folder (-1; missions have one
    // folder so far). Any other name must lie below Data/Missions without a
    // blank (else IPO::LOAD_BLANK_IN_NAME or IPO::LOAD_INVALID_PATH, logged,
    // the mission kept); an accepted one replaces the mission (0).
    int LoadDirectoryOrProgram(const std::string& entry);
    // Repeat is replay mode 1; clearing it leaves SINGLE.
    void SetRepeat(bool repeat) override { m_ReplayMode.store(repeat ? 1 : 0); }
    bool GetRepeat() const override { return m_ReplayMode.load() == 1; }
    void GetNextPosition(int, float, DataTypes::RobotState*) override {}
    bool Start() override { return false; }
    void Pause(StopReasonPltf) override {}
    void Stop(StopReasonPltf, const std::string&) override {}
    void DeleteAll() override;
    bool IsProgramLoaded() const override;
    bool IsRunning() const override { return false; }
    std::string GetLoadedMission() const override;

    std::shared_ptr<MobilePlatform::PlatformKinematic> GetPlatform() const;

    // [front end] The initial mapping run over the stations: with at least
    // two stations (as many poses in both lists) it replaces the loaded
    // mission by "InitialMappingRun" and keeps the stations for it; with
    // fewer (or lists of different lengths) it logs its refusal and leaves
    // the loaded mission alone. True when the mission was built. The
    // mission's commands come with the missions' own work.
    bool InitializeMapWithStations(const std::vector<DataTypes::Pose>& first,
                                   const std::vector<DataTypes::Pose>& second, const std::string& name);
    // The stations of the last mapping run built (both lists).
    std::pair<std::vector<DataTypes::Pose>, std::vector<DataTypes::Pose>> GetMappingStations() const;
    RobotMaster& GetRobot() const { return m_Robot; }

    // Run state for the CRI clients: 2 running, 0 paused at a command, 1 idle.
    int GetRunState() const { return IsRunning() ? 2 : 1; }
    // Index of the current command, -1 when none (nothing runs yet).
    int getCurrentCommand() const { return -1; }
    // Commands of the loaded mission (none are read yet).
    int getActiveProgramCommandCount() const { return 0; }
    // File of the loaded mission, empty when none.
    std::string getProgramFile() const { return GetLoadedMission(); }
    // 0 single, 1 repeat, 2 step; other values are ignored.
    int GetReplayMode() const { return m_ReplayMode.load(); }
    void SetReplayMode(int mode)
    {
        if (mode >= 0 && mode <= 2)
            m_ReplayMode.store(mode);
    }

    // Every mission event (event, command, program, mission, text) and the
    // intermediate goals of a move to a map pose with the active sub-goal;
    // null until the CRI server manager sets them.
    using CRIServerCallback = void (*)(CRIEventType event, int command, int program, const std::string& mission,
                                       const std::string& text);
    using IntermediateGoalsCallback = void (*)(std::deque<DataTypes::Pose> goals, int active);
    std::atomic<CRIServerCallback> m_CRIServerCallback{nullptr};
    std::atomic<IntermediateGoalsCallback> m_SendIntermediateMoveToGoalsCallback{nullptr};

private:
    RobotMaster& m_Robot;
    mutable std::mutex m_Mutex;
    std::shared_ptr<MobilePlatform::PlatformKinematic> m_Platform; // guarded by m_Mutex
    std::string m_LoadedMission; // guarded by m_Mutex
    std::atomic<int> m_ReplayMode{0};
    std::vector<DataTypes::Pose> m_MappingFirst; // guarded by m_Mutex
    std::vector<DataTypes::Pose> m_MappingSecond; // guarded by m_Mutex
};

} // namespace Zorvan::ProgramsPltf
