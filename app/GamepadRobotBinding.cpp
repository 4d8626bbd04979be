/*
 * Passes the gamepad's queries and requests on to the shared robot master. The adapter keeps no
 * robot state of its own, so a query asks the robot master afresh. Two actions go elsewhere: a
 * manual output ends in a log line, and a sound goes to the sound singleton.
 */
#include "app/GamepadRobotBinding.h"

#include "core/Log.h"
#include "robot/RobotMaster.h"
#include "sound/SoundSingleton.h"

namespace Zorvan {

// The pointer must not be null: the forwarding methods dereference it without a check.
RobotGamepadActions::RobotGamepadActions(std::shared_ptr<RobotMaster> robot) : m_Robot(std::move(robot)) {}

bool RobotGamepadActions::IsSimulation() const { return m_Robot->IsSimulation(); }

float RobotGamepadActions::GetOverride() const { return m_Robot->GetOverride(); }

void RobotGamepadActions::SetOverride(float percent) { m_Robot->SetOverride(percent); }

bool RobotGamepadActions::GetDOut(int channel) const
{
    // Channels 0 to 63 are readable. Others, such as -1 or 64, read as off before the array is
    // indexed.
    if (channel < 0 || channel >= 64)
        return false;
    DataTypes::RobotState state;
    m_Robot->UpdateRobotState(state);
    return state.dOuts[static_cast<std::size_t>(channel)];
}

void RobotGamepadActions::SetManualDOut(int channel, bool on)
{
    Log::instance()->addInternal(Logging::LogLevel::WARN, "Gamepad: output %d %s: no manual output path yet", channel,
                                 on ? "on" : "off");
}

void RobotGamepadActions::Reset() { m_Robot->Reset(); }

void RobotGamepadActions::EnableMotors(bool on) { m_Robot->EnableMotors(on); }

bool RobotGamepadActions::HasPlatformKinematic() const { return m_Robot->GetPlatformKinematic() != nullptr; }

bool RobotGamepadActions::IsMissionRunning() const
{
    // Without a mission interpreter the answer is simply "not running".
    const MissionInterpreter* mission = m_Robot->GetMissionInterpreter();
    return mission != nullptr && mission->IsRunning();
}

void RobotGamepadActions::StartMission() { m_Robot->StartMission(); }

void RobotGamepadActions::StopMission() { m_Robot->StopMission(MissionInterpreter::USER); }

bool RobotGamepadActions::IsProgramRunning() const { return m_Robot->IsProgramRunning(); }

void RobotGamepadActions::StartProgram() { m_Robot->StartProgram(); }

void RobotGamepadActions::StopProgram() { m_Robot->StopProgram(Programs::IPO::USER); }

RobotGamepadActions::MotionMode RobotGamepadActions::GetMotionMode() const
{
    // The cast goes by number, not by name, so both enumerations must keep equal values for equal
    // modes; SetMotionMode relies on the same match in the other direction.
    return static_cast<MotionMode>(static_cast<int>(m_Robot->GetMotionMode()));
}

void RobotGamepadActions::SetMotionMode(MotionMode mode)
{
    m_Robot->SetMotionMode(static_cast<MotionType>(static_cast<int>(mode)));
}

void RobotGamepadActions::ToggleMotionMode() { m_Robot->ToggleMotionMode(); }

void RobotGamepadActions::PlaySound(const char* name, float volume, float pan)
{
    PkgSound::SoundSingleton::Play(name, volume, pan);
}

} // namespace Zorvan
