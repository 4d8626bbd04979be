#pragma once
// Helpers of the path generator tests: motion commands (real linear and
// joint commands, and a scripted one that can hold or fail its planning on
// the path thread), a generator with the element tests' limits on the
// three-axis gantry, and a sampler that drives a path the way the
// interpreter does, one control cycle after the other.

#include "PathTestSupport.h"
#include "ProgramsTestSupport.h"
#include "support/Gate.h"
#include "support/WaitForEvent.h"

#include "programs/PathGenerator_02Linear.h"
#include "programs/commands/Command.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandLinear.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ZorvanTest {

using Zorvan::Programs::CommandJoint;
using Zorvan::Programs::CommandLinear;
using Zorvan::Programs::MotionCommand;
using Zorvan::Programs::PathGenerator_02Linear;

// A motion command whose target and parameters are set by the test; onPlan
// runs inside GetTargetPosition, on the path thread.
class ScriptedMotion : public MotionCommand {
public:
    ScriptedMotion(MotionType type, const RobotState& target) : m_Type(type), m_TargetState(target) {}

    std::string ToString() const override { return "ScriptedMotion"; }
    void ReadXMLSpecific(tinyxml2::XMLElement*, bool) override {}
    MotionType GetMotionType() const override { return m_Type; }
    void GetTargetPosition(RobotState*, RobotState* target, float& vel, float& velPercent, float& acc,
                           float& smooth) override
    {
        ++planned;
        if (onPlan)
            onPlan();
        *target = m_TargetState;
        HandOutMotionParameters(vel, velPercent, acc, smooth);
    }
    int EvaluateAbortCondition(int, RobotState*) override { return -1; }

    std::function<void()> onPlan;
    std::atomic<int> planned{0};

private:
    MotionType m_Type;
    RobotState m_TargetState;
};

// A linear motion to (x, y, z) with the orientation A, B, C (degrees).
inline std::shared_ptr<CommandLinear> Linear(float x, float y, float z, float vel = 100, float smooth = 50,
                                             float acc = 100, Vector3 abc = {})
{
    auto command = std::make_shared<CommandLinear>(nullptr, nullptr, Vector3{x, y, z}, abc, std::array<float, 3>{},
                                                   "#base", nullptr);
    command->m_Vel = vel;
    command->m_Smooth = smooth;
    command->m_Acc = acc;
    return command;
}

// A joint motion to the given joints.
inline std::shared_ptr<CommandJoint> Joint(std::array<float, 9> joints, float velPercent = 50, float smooth = 50,
                                           float acc = 100)
{
    auto command = std::make_shared<CommandJoint>(nullptr, nullptr, joints);
    command->m_VelPercent = velPercent;
    command->m_Smooth = smooth;
    command->m_Acc = acc;
    return command;
}

// The three-axis gantry of tests/data/programs (TCP x in -200..305, y in
// -255..250, z in -170..135 mm), by default at joints (195, 250, 130) with
// the TCP at (0, 0, 0).
inline std::unique_ptr<Zorvan::Kinematic::RobotKinematic> GantryAt(std::array<float, 9> joints = {195, 250, 130})
{
    auto kinematic = Gantry();
    kinematic->SetJoints(joints, false);
    return kinematic;
}

// A generator with the element tests' limits (ElementLimits), quiet, on
// the given kinematic.
inline std::unique_ptr<PathGenerator_02Linear>
MakeGenerator(int lookAhead = 3, float smoothDistCart = 20, float smoothDistJoint = 10,
              std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = GantryAt())
{
    auto generator = std::make_unique<PathGenerator_02Linear>(smoothDistCart, smoothDistJoint, lookAhead);
    generator->Init(true, 50, true);
    ElementLimits limits;
    generator->InitVelAcc(limits.Get());
    generator->SetKinematics(std::move(kinematic));
    return generator;
}

// Queues the commands (indices 0, 1, 2, ...; each continues with the
// next) from start.
inline void Queue(PathGenerator_02Linear& generator, const std::vector<std::shared_ptr<MotionCommand>>& commands,
                  RobotState start)
{
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const int index = static_cast<int>(i);
        if (i == 0)
            generator.SetFirstCmd(commands[i], &start, index, index + 1);
        else
            generator.SetNextCmd(commands[i], index, index + 1);
    }
}

// Waits until no computation runs; false only when it never ends.
inline bool WaitIdle(const PathGenerator_02Linear& generator)
{
    return WaitForEvent([&] { return !generator.m_Running.load(); });
}

// One sampled control cycle.
struct Sample {
    long pathTimeUs; // before the cycle
    long advanceUs;
    int result;
    int commandIdx;
    int element; // m_CurrentElement after the cycle
    RobotState state; // joints sampled, TCP by forward kinematics of them
};

// Samples the path every cycleMs (override 100 %) like the interpreter,
// until it reports its end or maxCycles passed. current starts as given
// and follows the samples, its TCP from a clone of forward kinematics.
inline std::vector<Sample> RunPath(PathGenerator_02Linear& generator, const Zorvan::Kinematic::RobotKinematic& model,
                                   RobotState current, long cycleMs = 4, double velocityLimit = -1,
                                   int maxCycles = 100000)
{
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> fk = model.clone();
    // The joints of the last set-point: where the path starts.
    current.targetJointPos = generator.m_StartState.targetJointPos;
    std::vector<Sample> samples;
    long pathTimeUs = 0;
    long nextPathTimeUs = cycleMs * 1000;
    for (int cycle = 0; cycle < maxCycles; ++cycle) {
        int commandIdx = -99;
        long advanceUs = -1;
        const int result = generator.GetJointPosition(pathTimeUs, nextPathTimeUs, cycleMs, current, velocityLimit,
                                                      current.targetJointPos.data(), commandIdx, advanceUs);
        fk->SetJoints(current.targetJointPos, false);
        fk->GetPosition(current);
        samples.push_back({pathTimeUs, advanceUs, result, commandIdx, generator.m_CurrentElement, current});
        if (result != -1)
            break;
        pathTimeUs += advanceUs;
        nextPathTimeUs = pathTimeUs + cycleMs * 1000;
    }
    return samples;
}

} // namespace ZorvanTest
