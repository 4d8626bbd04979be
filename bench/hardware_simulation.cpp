// The simulated hardware's part of the tick: SetJoints and GetJoints for a
// six-axis robot with three external axes, a gripper axis and four wheels.
// Reports, besides the mean, the slowest cycle ("worst_ns").

#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "support/PlatformStub.h"

#include <benchmark/benchmark.h>

#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <memory>

using Zorvan::Hardware::DeviceID;
using Zorvan::Hardware::ExternalAxis;
using Zorvan::Hardware::HardwareProtocolSimulation;

namespace {

class Wheels : public ZorvanTest::StubPlatform {
public:
    Wheels() : StubPlatform({1, 2, 3, 4}, 1) {}
};

void SimulationCycle(benchmark::State& state)
{
    HardwareProtocolSimulation sim(7, 7);
    tinyxml2::XMLDocument robot;
    robot.Parse("<Robot><BusConfiguration><Joints NrOfJoints='6'/><Joint0 ID='16'/><Joint1 ID='32'/>"
                "<Joint2 ID='48'/><Joint3 ID='64'/><Joint4 ID='80'/><Joint5 ID='96'/></BusConfiguration></Robot>");
    sim.ReadConfig(robot);
    for (int j = 0; j < 3; ++j) {
        ExternalAxis axis;
        // Gives 112, 128 and 144, carrying on the joints' spacing of 16 after 96, so no axis
        // shares an ID with a joint.
        axis.m_CanId = 112 + 16 * j;
        axis.m_GearScale = 1;
        axis.m_VelMax = 100;
        // Axis 1 runs in velocity mode, 0 and 2 in position mode, so each timed cycle has external
        // axes of both modes.
        axis.m_MotionMode = j == 1 ? ExternalAxis::Velocity : ExternalAxis::Position;
        sim.AddExternalJoint(axis, -1);
    }
    sim.AddTool(DeviceID(200u), 1, 0, 0);
    sim.AddPlatform(std::make_shared<Wheels>());
    sim.Connect();

    DataTypes::RobotState robotState;
    robotState.velocityOverride = 80;
    double worstSeconds = 0;
    float step = 0;
    for (auto _ : state) {
        // Only the first joint's target moves, by 0.01 a cycle starting from 0; this write stays
        // outside the timed span.
        robotState.targetJointPos[0] = step;
        step += 0.01f;
        const auto start = std::chrono::steady_clock::now();
        sim.SetJoints(robotState);
        // Writes into the same state that the next SetJoints reads, so state carries over from
        // cycle to cycle.
        sim.GetJoints(&robotState);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // There is no warm-up, so the first cycle counts towards the worst too.
        worstSeconds = std::max(worstSeconds, seconds);
        state.SetIterationTime(seconds);
        benchmark::DoNotOptimize(robotState.actualJointPos);
    }
    state.counters["worst_ns"] = worstSeconds * 1e9;
}
} // namespace

// Manual time makes the reported mean use the seconds given to SetIterationTime, leaving out the
// loop's own bookkeeping.
BENCHMARK(SimulationCycle)->UseManualTime();
