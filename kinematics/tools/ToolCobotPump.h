#pragma once
// A vacuum gripper on two digital outputs: suction and blow-off. Gripping
// switches suction on (state 0); releasing switches suction off and blows
// off for a while (state 50), then both are off (state 100). Outputs are
// written only on a phase change, so a program that switches an output is
// seen as a command in the next cycle: suction on grips, suction off
// releases through the blow-off pulse, blow-off on releases. Tool file
// protocol "cobotpump"; INTERFACE attributes ChannelSuction, ChannelBlowoff
// (outputs counted from 1) and BlowoffDurationMS.

#include "core/Clock.h"
#include "kinematics/tools/Tool.h"

#include <chrono>

namespace Zorvan::Kinematic::Tool {

class ToolCobotPump : public Tool {
public:
    using Clock = SteadyClock;
    using ClockFunction = Zorvan::ClockFunction;

    enum Phase : int { Released = 0, Gripping = 1, BlowingOff = 2 };

    // Starts released (state 100), reading the steady clock.
    ToolCobotPump();

    void ParseInterfaceConfig(const tinyxml2::XMLElement& interface) override;
    // [tick]
    void UpdateInternal(DataTypes::RobotState& state) override;

    // [setup] replaces the time source of the blow-off (tests).
    void SetClock(ClockFunction clock);

    // Output indices 0..63, or -1 for none.
    int m_ChannelSuction = -1;
    int m_ChannelBlowoff = -1;
    std::chrono::nanoseconds m_BlowoffDuration{std::chrono::seconds(1)};
    Clock::time_point m_BlowoffStart{};
    bool m_SuctionOut = false;
    bool m_BlowoffOut = false;
    bool m_FirstCycle = true;
    int m_Phase = Released;

private:
    // The phase machine after the output commands were taken: true when the
    // outputs are to be written (a phase change, or force).
    bool StepPhase(bool force);

    ClockFunction m_Clock;
};

} // namespace Zorvan::Kinematic::Tool
