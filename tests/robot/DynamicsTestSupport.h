#pragma once
// Helpers of the dynamics tests: robot files with a Dynamic element, a
// settable clock, and a rig that plays the control cycle's part around
// DynamicControl::Update: the simulated protocol's set-point exchange, its
// state text and measured currents copied into the robot state, and the
// time since the last enable measured on a steady clock of the test.

#include "config/StateSingleton.h"
#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "robot/DynamicControl.h"

#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ZorvanTest {

using namespace std::chrono_literals;
using Zorvan::Dynamics::DynamicControl;
using Zorvan::Dynamics::DynamicsTimePoint;
using Zorvan::Logging::LogLevel;

// A robot file of three joints on the simulated bus with the given Dynamic
// element (or other elements) after the bus section.
inline std::string RobotFileText(const std::string& dynamic, const std::string& cycleTime = "CycleTimeMS=\"10\"")
{
    return "<?xml version=\"1.0\"?>\n<Robot Type=\"Test\">\n  <BusConfiguration Protocol=\"Simulation\" " + cycleTime +
        ">\n    <Joints NrOfJoints=\"3\"/>\n    <Joint0 ID=\"16\"/>\n    <Joint1 ID=\"32\"/>\n"
        "    <Joint2 ID=\"48\"/>\n  </BusConfiguration>\n  " +
        dynamic + "\n</Robot>\n";
}

// A system clock that moves only when the test moves it.
class ManualClock {
public:
    DynamicsTimePoint Now() const { return m_Now; }
    void Advance(std::chrono::nanoseconds step) { m_Now += step; }
    DynamicControl::ClockFunction Function()
    {
        return [this] { return m_Now; };
    }

private:
    DynamicsTimePoint m_Now{std::chrono::seconds(1700000000)};
};

// The state object reset around each test, the log relay drained.
class DynamicsTest : public SeriousFailTest {
protected:
    std::string WriteRobotFile(const std::string& dynamic, const std::string& cycleTime = "CycleTimeMS=\"10\"")
    {
        return dir.WriteFile("robot-" + std::to_string(++files) + ".xml", RobotFileText(dynamic, cycleTime)).string();
    }
    static std::vector<std::string> Lines(LogLevel level) { return TextsOf(DrainRelay(), level); }
    static bool Contains(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    TempDir dir{"dynamics"};
    int files = 0;
};

// The cycle's part around Update, ten milliseconds per tick.
class DynamicsRig {
public:
    static constexpr std::chrono::milliseconds Cycle{10};

    explicit DynamicsRig(const std::string& robotFile) : DynamicsRig(robotFile, robotFile) {}
    // The protocol reads busFile, the dynamics check dynamicsFile.
    DynamicsRig(const std::string& busFile, const std::string& dynamicsFile) : sim(7, 7)
    {
        sim.ReadConfigFile(busFile);
        sim.Connect();
        dynamics.SetClock(clock.Function());
        dynamics.Initialize(dynamicsFile, state);
    }

    // As the robot master does: the protocol's enable, then the time stamp.
    void Enable(bool on)
    {
        sim.EnableMotors(on);
        if (on)
            enableTime = steadyNow;
    }
    // The current the module reports for robot axis j, in mA.
    void SetCurrent(unsigned j, double milliampere) { sim.GetRobotAxis(j)->m_Current = milliampere; }

    // One cycle: set-points out, joints, state text and currents in, then
    // the dynamics check.
    bool Tick()
    {
        steadyNow += Cycle;
        clock.Advance(Cycle);
        sim.SetJoints(state);
        sim.GetJoints(&state);
        state.hardwareStateString = sim.GetErrorShort();
        Zorvan::Hardware::HardwareProtocol::ModuleCurrents currents{};
        sim.GetCurrents(currents);
        std::copy(currents.begin(), currents.end(), state.jointCurrents.begin());
        return dynamics.Update(state, jogValues, steadyNow - enableTime);
    }
    // Ticks until Update reports a stop; the number of that tick (from 1),
    // or 0 when none came within maxTicks.
    int TicksUntilStop(int maxTicks)
    {
        for (int tick = 1; tick <= maxTicks; ++tick)
            if (!Tick())
                return tick;
        return 0;
    }

    ManualClock clock;
    std::chrono::steady_clock::time_point steadyNow{std::chrono::hours(1000)};
    // Never enabled: the largest time point, as the robot master starts.
    std::chrono::steady_clock::time_point enableTime = std::chrono::steady_clock::time_point::max();
    Zorvan::Hardware::HardwareProtocolSimulation sim;
    DataTypes::RobotState state;
    std::array<float, 9> jogValues{};
    DynamicControl dynamics;
};

} // namespace ZorvanTest
