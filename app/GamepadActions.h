#pragma once
// What the gamepad's buttons do, as the gamepad sees it: the robot-master
// operations it calls (override, manual outputs, reset and enable, program
// or mission start and stop, motion modes) and the sound it plays. The
// start-up binds an implementation to the robot master and the sound
// registry and hands it to Joystick::Init; tests hand in a recorder.
//
// Threads: every operation runs [main loop], inside Joystick::Evaluate
// (with the gamepad's state mutex held, so the reader's next event waits);
// IsSimulation also at set-up, from Init.

namespace Zorvan::PkgJoystick {

class GamepadActions {
public:
    // Numbered as the robot master's motion types.
    enum class MotionMode : int { Joint = 0, CartBase = 1, CartTool = 2, Platform = 3 };

    virtual ~GamepadActions() = default;

    // The robot master runs without hardware.
    virtual bool IsSimulation() const = 0;

    // Percent.
    virtual float GetOverride() const = 0;
    // Percent; the robot master clamps to 0..100.
    virtual void SetOverride(float percent) = 0;

    // Output 0..63 of the working robot state; the gamepad never asks for
    // another number.
    virtual bool GetDOut(int channel) const = 0;
    virtual void SetManualDOut(int channel, bool on) = 0;

    virtual void Reset() = 0;
    virtual void EnableMotors(bool on) = 0;

    // A mobile platform exists (the robot master holds a platform kinematic).
    virtual bool HasPlatformKinematic() const = 0;
    // The mission interpreter's run state is "running".
    virtual bool IsMissionRunning() const = 0;
    virtual void StartMission() = 0;
    // Stops the mission with stop reason USER.
    virtual void StopMission() = 0;
    // The motion interpreter runs a program.
    virtual bool IsProgramRunning() const = 0;
    virtual void StartProgram() = 0;
    // Stops the motion program with stop reason USER.
    virtual void StopProgram() = 0;

    virtual MotionMode GetMotionMode() const = 0;
    virtual void SetMotionMode(MotionMode mode) = 0;
    // Joint, CartBase, CartTool, Platform and back to Joint.
    virtual void ToggleMotionMode() = 0;

    // Starts a named sound of the audio configuration; unknown names play
    // nothing.
    virtual void PlaySound(const char* name, float volume, float pan) = 0;
};

} // namespace Zorvan::PkgJoystick
