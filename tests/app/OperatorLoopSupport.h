#pragma once
// What the operator tests share: the main loop wired to the operator inputs
// as the process wires it, and the judges of a jog seen as A1's step per
// cycle.

#include "PanelTestSupport.h"

#include "app/Display4DS.h"
#include "app/Gamepad.h"
#include "app/MainLoop.h"
#include "app/MainLoopLive.h"
#include "app/OperatorCommands.h"
#include "app/OperatorSlot.h"

#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace ZorvanTest {

// The operator inputs around a robot as the process wires them, for a
// fixture to derive from beside its own base: a status display connected
// to a panel on a pseudo-terminal without a dead band (JogBias 0; its
// threads stopped, its frames aging only when m_PanelClock moves), the
// console's slot, the live main-loop system with the process's gamepad, and
// a main loop whose commands go to the operator command table. The loop's
// clock stands still: no housekeeping (and so no save) runs between the
// passes of a test; no pause either.
class OperatorLoopRig {
protected:
    void StartOperatorLoop(const std::shared_ptr<Zorvan::ConsoleRobotLink>& robot,
                           const std::shared_ptr<Zorvan::ProjectManager>& project)
    {
        Zorvan::Display4DS::jogBias = 0;
        m_Panel = std::make_unique<PtyPanel>();
        m_Display = std::make_unique<Zorvan::Display4DS>();
        m_Display->SetClock(m_PanelClock.Function());
        m_Display->SetPortSleep([](std::chrono::milliseconds) {});
        m_Panel->Send({0xFF, 0x00});
        ASSERT_TRUE(m_Display->Connect(m_Panel->Path()));
        m_Display->StopUpdater();
        m_Panel->Drain();

        m_System = std::make_unique<Zorvan::LiveMainLoopSystem>(robot, project, *m_Display,
                                                                Zorvan::PkgJoystick::Joystick::Instance());
        m_Loop = std::make_unique<Zorvan::MainLoop>(*m_System, m_Console, m_Stop);
        m_Loop->SetClock(m_Clock.Function());
        m_Loop->SetSleepFunction([](std::chrono::nanoseconds) {});
        m_Commands = std::make_unique<Zorvan::OperatorCommands>(
            Zorvan::OperatorCommands::Targets{robot, project, &m_Console, m_Display.get(),
                                              [this] { m_Loop->ResetJogValues(); }});
        m_Loop->SetCommandExecutor([this](const Zorvan::OperatorCommand& command, const DataTypes::RobotState& state) {
            m_Commands->Execute(command, state);
        });
        m_Loop->Start();
    }
    // The loop first; the jog bias back at its default.
    void StopOperatorLoop()
    {
        m_Loop.reset();
        m_Commands.reset();
        m_System.reset();
        if (m_Display)
            m_Display->StopUpdater();
        m_Display.reset();
        m_Panel.reset();
        Zorvan::Display4DS::jogBias = 30;
    }

    FakeClock m_PanelClock;
    std::unique_ptr<PtyPanel> m_Panel;
    std::unique_ptr<Zorvan::Display4DS> m_Display;
    Zorvan::OperatorSlot m_Console;
    std::atomic<bool> m_Stop{false};
    FakeClock m_Clock;
    std::unique_ptr<Zorvan::LiveMainLoopSystem> m_System;
    std::unique_ptr<Zorvan::MainLoop> m_Loop;
    std::unique_ptr<Zorvan::OperatorCommands> m_Commands;
};

// Runs cycle (one cycle, returning A1's step in it) until A1 moves at a
// steady speed; that step.
inline float StepAtSteadySpeed(const std::function<float()>& cycle, int limit = 5000)
{
    float step = 0.0f;
    for (int i = 0; i < limit; ++i) {
        const float next = cycle();
        if (i > 10 && next != 0.0f && std::fabs(next - step) < 1e-5f)
            return next;
        step = next;
    }
    ADD_FAILURE() << "A1 never reached a steady jog speed";
    return step;
}

// The steps of A1 after a jog at speed ended: the stop is the controlled
// one, the speed never grows on the way down and A1 rests in the end.
inline void ExpectControlledStop(const std::vector<float>& steps, float speed)
{
    ASSERT_FALSE(steps.empty());
    float previous = std::fabs(speed);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_LE(std::fabs(steps[i]), previous + 1e-4f) << "cycle " << i;
        EXPECT_TRUE(steps[i] == 0.0f || std::signbit(steps[i]) == std::signbit(speed)) << "cycle " << i;
        previous = std::fabs(steps[i]);
    }
    EXPECT_EQ(steps.back(), 0.0f) << "A1 still moves";
}

} // namespace ZorvanTest
