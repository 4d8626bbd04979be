// What the control cycle asks of program commands every tick: a motion's
// abort condition, an If, a condition loop writing its storage variable and
// a switch on a position element. Each reports the mean and the slowest
// batch per evaluation ("worst_ns") and the allocations per evaluation
// ("allocs_per_eval", expected 0). The baseline evaluates the same abort
// condition with an evaluator built and tokenised afresh in every tick.

#include "config/StateSingleton.h"
#include "core/RobotState.h"
#include "programs/BooleanLogicParser.h"
#include "programs/ProgramMemory.h"
#include "programs/commands/CommandIf.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandLoop.h"
#include "programs/commands/CommandSwitchCase.h"

#include "support/AllocationCounter.h"

#include "CommandBench.h"
#include "TimeBatches.h"

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <cstddef>
#include <memory>
#include <string>

namespace {

using namespace Zorvan::Programs;

constexpr int kCycleMs = 4;
constexpr int kCounted = 1000;

// A program memory with the variables the commands read.
struct Memory {
    Memory()
    {
        memory.SetVariableSingle("stop", 0, true, false);
        memory.SetVariableSingle("cnt", 0, true, false);
        DataTypes::RobotState p1;
        p1.tcp.SetTranslation(7, 0, 0);
        memory.SetVariablePos("p1", p1, true, StoreContentType::Both, false);
    }
    Zorvan::StateSingleton state;
    ProgramMemory memory{state};
    DataTypes::RobotState cycle;
};

using ZorvanBench::ReadCommand;

template <typename Evaluate>
void TimeEvaluations(benchmark::State& state, Evaluate evaluate)
{
    evaluate();
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        for (int i = 0; i < kCounted; ++i)
            evaluate();
        allocations = counter.Count();
    }
    ZorvanBench::TimeBatches(state, 1, [&](int) { evaluate(); });
    state.counters["allocs_per_eval"] = static_cast<double>(allocations) / kCounted;
}

void BM_AbortConditionKept(benchmark::State& state)
{
    Memory m;
    CommandJoint joint(nullptr, nullptr);
    ReadCommand(joint, R"(<Joint AbortCondition="stop = 1 or din5" a1="10"/>)", m.memory);
    TimeEvaluations(state, [&] { benchmark::DoNotOptimize(joint.EvaluateAbortCondition(kCycleMs, &m.cycle)); });
}
BENCHMARK(BM_AbortConditionKept)->UseManualTime();

void BM_AbortConditionParsedEachCycle(benchmark::State& state)
{
    Memory m;
    const std::string condition = "stop = 1 or din5";
    TimeEvaluations(state, [&] {
        Zorvan::BooleanLogicParser::BooleanLogicParserFrontend evaluator;
        evaluator.SetExpression(condition);
        benchmark::DoNotOptimize(evaluator.GetCurrentResult(&m.memory, &m.cycle));
    });
}
BENCHMARK(BM_AbortConditionParsedEachCycle)->UseManualTime();

void BM_IfBothEvaluations(benchmark::State& state)
{
    Memory m;
    CommandIf branch;
    ReadCommand(branch, R"(<If Condition="p1.x > 5 and not din1"/>)", m.memory);
    TimeEvaluations(state, [&] { benchmark::DoNotOptimize(branch.EvaluateLogic(kCycleMs, &m.cycle)); });
}
BENCHMARK(BM_IfBothEvaluations)->UseManualTime();

void BM_ConditionLoopWithStorage(benchmark::State& state)
{
    Memory m;
    CommandLoop loop;
    ReadCommand(loop, R"(<Loop Mode="DIn" Condition="stop = 1" storageVariable="cnt"/>)", m.memory);
    TimeEvaluations(state, [&] { benchmark::DoNotOptimize(loop.EvaluateLogic(kCycleMs, &m.cycle)); });
}
BENCHMARK(BM_ConditionLoopWithStorage)->UseManualTime();

void BM_SwitchOnPositionElement(benchmark::State& state)
{
    Memory m;
    CommandSwitchCase selection;
    ReadCommand(selection, R"(<SwitchCase Variable="p1.x" ValueMin="5" ValueMax="10"/>)", m.memory);
    tinyxml2::XMLDocument document;
    document.Parse("<DefaultCase/>");
    selection.ReadXMLforCase(document.RootElement(), true, true);
    selection.m_CaseIndices = {0, 1};
    TimeEvaluations(state, [&] { benchmark::DoNotOptimize(selection.EvaluateLogic(kCycleMs, &m.cycle)); });
}
BENCHMARK(BM_SwitchOnPositionElement)->UseManualTime();

} // namespace
