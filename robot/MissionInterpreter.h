#pragma once
// What the robot master needs of the mission interpreter of a mobile
// platform. The interpreter lies above the robot master (it drives the
// robot through it), so the robot master holds it only through this
// interface; the application installs the factory that builds the real one
// (RobotMaster::SetMissionInterpreterFactory) before the robot master is
// created.
//
// Threads: SetControlParams, LoadProgramSynchronous and SetRepeat are
// [setup] or [front end]; GetNextPosition is [tick]; the queries any thread.

#include <memory>
#include <string>

namespace DataTypes {
struct RobotState;
}
namespace Zorvan::MobilePlatform {
class PlatformKinematic;
}

namespace Zorvan {

class MissionInterpreter {
public:
    enum StopReasonPltf : int {
        PLAN = 0,
        USER = 1,
        PLC = 2,
        PROGRAM = 3,
        REPLAY_STEP = 4,
        SHUTDOWN = 5,
        REFERENCING = 6,
        ERROR = 7,
        PATHGEN_ERROR = 8,
        PATHGEN_ERROR_2 = 9,
        // A mission command aborting its mission: move to a pose, target alignment.
        MOVETO_ABORT = 10,
        ALIGNMENT_ABORT = 11,
        // Paused because its drives stopped under it (HoldByDrives).
        DRIVES = 12,
    };

    virtual ~MissionInterpreter();

    // [setup, front end] The platform kinematic the missions drive.
    virtual void SetControlParams(std::shared_ptr<MobilePlatform::PlatformKinematic> platform) = 0;
    // [front end] Loads a mission on the calling thread; 0 accepted, else the loader's code.
    virtual int LoadProgramSynchronous(const std::string& name, bool quiet) = 0;
    // [front end] Repeat the mission when it ends.
    virtual void SetRepeat(bool repeat) = 0;
    virtual bool GetRepeat() const = 0;
    // [tick] one step of the current mission command.
    virtual void GetNextPosition(int cycleMs, float overridePercent, DataTypes::RobotState* state) = 0;
    // [front end] Control and state; the tick also pauses and stops.
    virtual bool Start() = 0;
    // [any] Why the last refused Start refused (a static text).
    virtual const char* LastStartRefusal() const { return "mission not started"; }
    virtual void Pause(StopReasonPltf reason) = 0;
    virtual void Stop(StopReasonPltf reason, const std::string& text) = 0;
    // [tick] The drives stopped under the running mission (switched off,
    // a fault of the arm, the emergency stop): it pauses, held by its
    // drives, and goes on only when an operator starts it again; why is
    // said to the clients.
    virtual void HoldByDrives(const char* why) { (void)why; }
    // [any] Paused by HoldByDrives and not started or stopped since.
    virtual bool IsHeldByDrives() const { return false; }
    // [tick] A drive of its own (a wheel) failed under the running
    // mission: it ends as failed, text naming the drive.
    virtual void FailByDrive(const char* text) { (void)text; }
    virtual void DeleteAll() = 0;
    virtual bool IsProgramLoaded() const = 0;
    virtual bool IsRunning() const = 0;
    // [any] Name of the last loaded mission.
    virtual std::string GetLoadedMission() const = 0;
};

} // namespace Zorvan
