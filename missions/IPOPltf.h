#pragma once
// The mission interpreter of a mobile platform, embedded in the robot
// master. So far the least the robot master calls: it keeps the platform
// kinematic, the name of the mission it was asked to load and the repeat
// flag; loading reads no file yet (a mission is accepted by name), nothing
// runs and the platform is never commanded. The mission commands and
// their reader come with the missions' own work.
//
// Threads: as robot/MissionInterpreter.h; the state is guarded by m_Mutex.

#include "robot/MissionInterpreter.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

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
    void SetRepeat(bool repeat) override { m_Repeat.store(repeat); }
    bool GetRepeat() const override { return m_Repeat.load(); }
    void GetNextPosition(int, float, DataTypes::RobotState*) override {}
    bool Start() override { return false; }
    void Pause(StopReasonPltf) override {}
    void Stop(StopReasonPltf, const std::string&) override {}
    void DeleteAll() override;
    bool IsProgramLoaded() const override;
    bool IsRunning() const override { return false; }
    std::string GetLoadedMission() const override;

    std::shared_ptr<MobilePlatform::PlatformKinematic> GetPlatform() const;
    RobotMaster& GetRobot() const { return m_Robot; }

private:
    RobotMaster& m_Robot;
    mutable std::mutex m_Mutex;
    std::shared_ptr<MobilePlatform::PlatformKinematic> m_Platform; // guarded by m_Mutex
    std::string m_LoadedMission;                                   // guarded by m_Mutex
    std::atomic<bool> m_Repeat{false};
};

} // namespace Zorvan::ProgramsPltf
