#pragma once
// What the gamepad needs of the robot master, bound to it; it holds the
// robot master shared, as the front ends outlive the start-up.
//
// Threads: the gamepad's actions [main loop] (inside Joystick::Evaluate).

#include "app/GamepadActions.h"

#include <memory>

namespace Zorvan {

class RobotMaster;

class RobotGamepadActions : public PkgJoystick::GamepadActions {
public:
    explicit RobotGamepadActions(std::shared_ptr<RobotMaster> robot);

    bool IsSimulation() const override;
    float GetOverride() const override;
    void SetOverride(float percent) override;
    bool GetDOut(int channel) const override;
    // No manual output path of the robot master yet: logged, nothing set.
    void SetManualDOut(int channel, bool on) override;
    void Reset() override;
    void EnableMotors(bool on) override;
    bool HasPlatformKinematic() const override;
    bool IsMissionRunning() const override;
    void StartMission() override;
    void StopMission() override;
    bool IsProgramRunning() const override;
    void StartProgram() override;
    void StopProgram() override;
    MotionMode GetMotionMode() const override;
    void SetMotionMode(MotionMode mode) override;
    void ToggleMotionMode() override;
    void PlaySound(const char* name, float volume, float pan) override;

private:
    std::shared_ptr<RobotMaster> m_Robot;
};

} // namespace Zorvan
