// The program memory on the control cycle and in the interpreters:
//
// PositionWrite: SetVariablePos of the working state with StoreContentType
// Both, as the cycle stores "#position" every cycle, with 10, 100 and 1000
// variables, the robot at rest (no change) or moving (a change and a hook
// call every cycle), a hook installed. Also the last-created variable, to
// show the cost of the linear search that "#position" (always first)
// avoids. Reports per call the mean, the slowest batch ("worst_ns") and
// the heap allocations per call in steady state ("allocs_per_call") and
// the hook calls per call ("reports_per_call": 0 at rest, 1 moving).
// Baseline: the least such a write can cost, a lock and a compare-and-copy
// of the pose members into a fixed slot.
//
// Condition: a 5-token and a 20-token condition parsed once and evaluated
// with fresh variable values before every evaluation (only the evaluation
// is timed), beside a hand-written evaluation of the 20-token condition
// that reads the same variables from the memory.
//
// Arguments: PositionWrite(variables, moving, target 0 "#position" / 1 the
// last variable); Condition(tokens).

#include "programs/BooleanLogicParser.h"
#include "programs/ProgramMemory.h"

#include "config/StateSingleton.h"

#include "TimeBatches.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

namespace {

using Zorvan::Programs::MemoryPosition;
using Zorvan::Programs::PositionValues;
using Zorvan::Programs::ProgramMemory;
using Zorvan::Programs::StoreContentType;

DataTypes::RobotState WorkingState()
{
    DataTypes::RobotState state;
    state.tcp.SetTranslation(412.5f, -33.0f, 280.0f);
    state.SetABC(15.0f, -30.0f, 170.0f);
    state.targetJointPos = {12, 25, -35, 20, 40, -15, 0, 0, 0};
    state.programName = "pick.xml";
    return state;
}

void PositionWrite(benchmark::State& bench)
{
    const int variables = static_cast<int>(bench.range(0));
    const bool moving = bench.range(1) != 0;
    const bool last = bench.range(2) != 0;

    Zorvan::StateSingleton stateObject;
    ProgramMemory memory(stateObject);
    for (int i = static_cast<int>(memory.GetVariableNames().size()); i < variables; ++i)
        memory.SetVariablePos("variable" + std::to_string(i), WorkingState(), true, StoreContentType::Both, false);
    const std::string target = last ? memory.GetVariableNames().back() : "#position";
    long reports = 0;
    memory.SetVariableChangedCallback(
        [&reports](std::shared_ptr<const MemoryPosition> variable) { reports += variable->m_Name.empty() ? 0 : 1; });

    DataTypes::RobotState state = WorkingState();
    std::size_t allocations = 0;
    std::int64_t calls = 0;
    auto write = [&](int index) {
        if (moving)
            state.targetJointPos[0] = 12.0f + static_cast<float>(index) * 0.01f;
        ZorvanTest::AllocationCounter counter;
        memory.SetVariablePos(target, state, true, StoreContentType::Both, false);
        allocations += counter.Count();
        ++calls;
    };
    for (int i = 0; i < 256; ++i) // the hook's pool fills
        write(i);
    allocations = 0;
    calls = 0;
    reports = 0;
    ZorvanBench::TimeBatches(bench, 1000, write);
    const double count = static_cast<double>(std::max<std::int64_t>(1, calls));
    bench.counters["allocs_per_call"] = static_cast<double>(allocations) / count;
    bench.counters["reports_per_call"] = static_cast<double>(reports) / count;
}

void PositionWriteBaseline(benchmark::State& bench)
{
    const bool moving = bench.range(0) != 0;
    std::mutex mutex;
    PositionValues slot(WorkingState());
    DataTypes::RobotState state = WorkingState();
    long changes = 0;
    ZorvanBench::TimeBatches(bench, 1000, [&](int index) {
        if (moving)
            state.targetJointPos[0] = 12.0f + static_cast<float>(index) * 0.01f;
        const PositionValues given(state);
        std::lock_guard lock(mutex);
        if (!Zorvan::Programs::SamePosition(slot, given))
            ++changes;
        slot = given;
    });
    benchmark::DoNotOptimize(changes);
}

// 5 tokens: x > 5 and din3. 20 tokens below.
const char* const kShort = "x > 5 and din3";
const char* const kLong = "(x > 5 and p1.z <= 100) or (y < x and not din3) or gsig7";

void Condition(benchmark::State& bench)
{
    const bool longCondition = bench.range(0) == 20;
    Zorvan::StateSingleton stateObject;
    ProgramMemory memory(stateObject);
    memory.SetVariableSingle("x", 1.0, true, false);
    memory.SetVariableSingle("y", 1.0, true, false);
    DataTypes::RobotState p1 = WorkingState();
    memory.SetVariablePos("p1", p1, true, StoreContentType::Both, false);
    DataTypes::RobotState cycle;
    cycle.dIns[2] = true;

    Zorvan::BooleanLogicParser::BooleanLogicParserFrontend condition;
    const int tokens = condition.SetExpression(longCondition ? kLong : kShort);
    ZorvanBench::CallTimer timer;
    std::size_t allocations = 0;
    long trueResults = 0;
    long step = 0;
    for (auto _ : bench) {
        ++step;
        memory.SetVariableSingle("x", static_cast<double>(step % 11), false, false);
        memory.SetVariableSingle("y", static_cast<double>(step % 13), false, false);
        p1.tcp(2, 3) = static_cast<float>(step % 200);
        memory.SetVariablePos("p1", p1, false, StoreContentType::Both, false);
        cycle.dIns[2] = (step & 1) != 0;
        timer.Time(bench, [&] {
            ZorvanTest::AllocationCounter counter;
            trueResults += condition.GetCurrentResult(&memory, &cycle) ? 1 : 0;
            allocations += counter.Count();
        });
    }
    timer.Report(bench);
    bench.counters["tokens"] = tokens;
    bench.counters["allocs_per_eval"] =
        static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(1, bench.iterations()));
    benchmark::DoNotOptimize(trueResults);
}

// The 20-token condition written out by hand over the same memory reads.
void ConditionByHand(benchmark::State& bench)
{
    Zorvan::StateSingleton stateObject;
    ProgramMemory memory(stateObject);
    memory.SetVariableSingle("x", 1.0, true, false);
    memory.SetVariableSingle("y", 1.0, true, false);
    DataTypes::RobotState p1 = WorkingState();
    memory.SetVariablePos("p1", p1, true, StoreContentType::Both, false);
    DataTypes::RobotState cycle;
    MemoryPosition variable;
    ZorvanBench::CallTimer timer;
    long trueResults = 0;
    long step = 0;
    for (auto _ : bench) {
        ++step;
        memory.SetVariableSingle("x", static_cast<double>(step % 11), false, false);
        memory.SetVariableSingle("y", static_cast<double>(step % 13), false, false);
        p1.tcp(2, 3) = static_cast<float>(step % 200);
        memory.SetVariablePos("p1", p1, false, StoreContentType::Both, false);
        cycle.dIns[2] = (step & 1) != 0;
        timer.Time(bench, [&] {
            memory.TryGetVariable("x", variable);
            const float x = static_cast<float>(variable.m_Value);
            memory.TryGetVariable("p1", variable);
            const float z = variable.m_State.tcp(2, 3);
            memory.TryGetVariable("y", variable);
            const float y = static_cast<float>(variable.m_Value);
            memory.TryGetVariable("x", variable);
            const float x2 = static_cast<float>(variable.m_Value);
            const bool result = ((x > 5 && z <= 100) || (y < x2 && !cycle.dIns[2])) || cycle.gSigs[6];
            trueResults += result ? 1 : 0;
        });
    }
    timer.Report(bench);
    benchmark::DoNotOptimize(trueResults);
}

} // namespace

BENCHMARK(PositionWrite)
    ->ArgNames({"variables", "moving", "last"})
    ->ArgsProduct({{10, 100, 1000}, {0, 1}, {0}})
    ->Args({1000, 0, 1})
    ->Args({1000, 1, 1})
    ->UseManualTime();
BENCHMARK(PositionWriteBaseline)->ArgNames({"moving"})->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(Condition)->ArgNames({"tokens"})->Arg(5)->Arg(20)->UseManualTime();
BENCHMARK(ConditionByHand)->UseManualTime();
