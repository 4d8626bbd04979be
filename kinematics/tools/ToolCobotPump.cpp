/*
 * Drives a suction and a blow-off output from the gripper target, and turns outside switching of
 * those outputs back into a target. Each cycle UpdateInternal first compares the robot state's
 * outputs with the remembered m_SuctionOut and m_BlowoffOut, then StepPhase advances the phase
 * from the target. Outputs are written only when StepPhase asks for it. The remembered values must
 * match what was written, or the next cycle would read the tool's own output as a command.
 */
#include "kinematics/tools/ToolCobotPump.h"

#include "core/RobotState.h"
#include "core/XmlUtils.h"
#include "kinematics/tools/ToolParameters.h"

#include <tinyxml2.h>

#include <algorithm>
#include <utility>

namespace Zorvan::Kinematic::Tool {

ToolCobotPump::ToolCobotPump()
{
    SetTargetState(100.0f);
    SetCurrentState(100.0f);
}

void ToolCobotPump::SetClock(ClockFunction clock) { m_Clock = std::move(clock); }

void ToolCobotPump::ParseInterfaceConfig(const tinyxml2::XMLElement& interface)
{
    RequireProtocol(m_Protocol, {"cobotpump"}, "ToolCobotPump: Wrong protocol type for this type of gripper!");
    m_ChannelSuction =
        ReadChannel(interface, "ChannelSuction", "ToolCobotPump: Could not read parameter \"ChannelSuction\"");
    m_ChannelBlowoff =
        ReadChannel(interface, "ChannelBlowoff", "ToolCobotPump: Could not read parameter \"ChannelBlowoff\"");
    int durationMs = 0;
    // An absent or unreadable duration keeps the default of one second without a log line, and a
    // negative one becomes 0.
    if (XmlUtils::ParseInt(interface.Attribute("BlowoffDurationMS"), durationMs))
        m_BlowoffDuration = std::chrono::milliseconds(std::max(durationMs, 0));
}

void ToolCobotPump::UpdateInternal(DataTypes::RobotState& state)
{
    const bool suctionValid = m_ChannelSuction >= 0;
    const bool blowoffValid = m_ChannelBlowoff >= 0;
    bool force = false;
    bool watchSuction = true;
    bool watchBlowoff = true;
    if (m_FirstCycle) {
        m_FirstCycle = false;
        if (suctionValid && blowoffValid) {
            // The start-up outputs are judged here, so the general suction check is skipped for
            // this cycle.
            watchSuction = false;
            const bool suction = state.dOuts[m_ChannelSuction];
            if (suction && state.dOuts[m_ChannelBlowoff]) {
                // Both on at start: release cleanly, writing both outputs.
                SetTargetState(100.0f);
                m_Phase = Released;
                m_SuctionOut = true;
                m_BlowoffOut = true;
                force = true;
                watchBlowoff = false;
            } else if (suction) {
                // A gripping pump at start-up keeps gripping.
                m_SuctionOut = true;
                SetTargetState(0.0f);
            }
        }
    }
    // Any difference is a command: on sets the target to 0, off sets it to 100.
    if (watchSuction && suctionValid && state.dOuts[m_ChannelSuction] != m_SuctionOut) {
        m_SuctionOut = state.dOuts[m_ChannelSuction];
        SetTargetState(m_SuctionOut ? 0.0f : 100.0f);
    }
    // Only switching on counts as a command. The tool's own pulse does not trigger this, because
    // StepPhase sets m_BlowoffOut before the output is written.
    if (watchBlowoff && blowoffValid && state.dOuts[m_ChannelBlowoff] && !m_BlowoffOut) {
        m_BlowoffOut = true;
        SetTargetState(100.0f);
    }

    if (!StepPhase(force))
        return;
    if (suctionValid)
        state.dOuts[m_ChannelSuction] = m_SuctionOut;
    if (blowoffValid)
        state.dOuts[m_ChannelBlowoff] = m_BlowoffOut;
}

bool ToolCobotPump::StepPhase(bool force)
{
    // The target is split at the middle: 50 and above releases, anything below grips.
    const bool release = GetTargetState() >= 50.0f;
    switch (m_Phase) {
    case Gripping:
        if (release) {
            m_BlowoffStart = ClockNow(m_Clock);
            m_Phase = BlowingOff;
            m_SuctionOut = false;
            m_BlowoffOut = true;
            SetCurrentState(50.0f);
            return true;
        }
        if (!force)
            return false;
        m_SuctionOut = true;
        m_BlowoffOut = false;
        SetCurrentState(0.0f);
        return true;
    case BlowingOff:
        // The target is not consulted during the pulse. A grip command given meanwhile waits until
        // the pulse has ended and takes effect in the cycle after that, from the Released phase.
        if (ClockNow(m_Clock) - m_BlowoffStart > m_BlowoffDuration) {
            m_Phase = Released;
            m_SuctionOut = false;
            m_BlowoffOut = false;
            SetCurrentState(100.0f);
            return true;
        }
        if (!force)
            return false;
        m_SuctionOut = false;
        m_BlowoffOut = true;
        SetCurrentState(50.0f);
        return true;
    default:
        if (!release) {
            m_Phase = Gripping;
            m_SuctionOut = true;
            m_BlowoffOut = false;
            SetCurrentState(0.0f);
            return true;
        }
        if (!force)
            return false;
        // Reached with force when both outputs were on at start: both are switched off without a
        // blow-off pulse.
        m_SuctionOut = false;
        m_BlowoffOut = false;
        SetCurrentState(100.0f);
        return true;
    }
}

} // namespace Zorvan::Kinematic::Tool
