#pragma once
// Binds the app interface to the robot master: the link the handlers use
// (it keeps the robot master alive while the app manager holds it) and the
// control cycle's hook that applies the program-variable writes apps
// queued. The robot master lies below the app manager and reaches it only
// through that hook.

#include "apps/AppRobotLink.h"

#include <memory>

namespace Zorvan {
class RobotMaster;
}

namespace Zorvan::Programs {
class IPO;
}

namespace Zorvan::Apps {

class AppManager;

class AppRobotBinding : public AppRobotLink {
public:
    explicit AppRobotBinding(std::shared_ptr<RobotMaster> robot);

    std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const override;
    InterpreterView GetInterpreter(Runner runner) const override;
    PositionInterfaceView GetPositionInterface() const override;
    std::uint64_t GetPublicationCount() const override;
    bool EnableMotors(bool enable, std::string& refusal) override;
    bool ResetErrors(std::string& refusal) override;
    bool ReferenceAllJoints(bool withProgram, std::string& refusal) override;
    bool ReferenceJoint(bool external, unsigned index, std::string& refusal) override;
    void SetSimulatedDIn(int index, bool on) override;
    void SetManualDOut(int index, bool on) override;
    void SetGlobalSignal(int index, bool on) override;
    float SetOverride(float percent) override;
    void SetExternalVelocity(int n, float velocity) override;
    float GetExternalVelocity(int n) const override;
    int GetExternalAxisCount() const override;
    bool IsExternalAxisInVelocityMode(int n) const override;
    std::unique_ptr<Kinematic::RobotKinematic> CloneKinematic() const override;
    void ResetPartsCounters() override;
    std::chrono::nanoseconds GetLastProgramDuration() const override;
    RobotSystemView GetSystemView() const override;
    int CheckProgramName(Runner runner, const std::string& name) const override;
    int LoadProgram(Runner runner, const std::string& name) override;
    bool IsProgramLoaded(Runner runner) const override;
    void UnloadPrograms(Runner runner) override;
    bool StartAt(Runner runner, const std::string& program, int command) override;
    void SetReplayMode(Runner runner, int mode) override;
    bool StartRunner(Runner runner, std::string& refusal) override;
    void PauseRunner(Runner runner) override;
    void StopRunner(Runner runner) override;
    bool StartPositionInterface() override;
    void StopPositionInterface() override;
    void UsePositionInterface(bool use) override;
    void MoveTo(const MoveToTarget& target) override;

private:
    Programs::IPO& Ipo(Runner runner) const;
    // A running or paused run of runner ends with reason APP (the motion
    // program through the robot master's controlled stop).
    void EndRun(Runner runner);

    const std::shared_ptr<RobotMaster> m_Robot;
};

// [setup, front end] The control cycle applies the writes apps queued in
// manager once per cycle. The hook holds a plain pointer: unbind before the
// manager is destroyed.
void BindProgramMemory(AppManager& manager, RobotMaster& robot);
void UnbindProgramMemory(RobotMaster& robot);

} // namespace Zorvan::Apps
