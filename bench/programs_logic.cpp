// What the logic commands cost the control cycle. Each command's evaluation
// reports the mean and the slowest batch ("worst_ns") and the allocations
// per evaluation ("allocs_per_eval", expected 0); the baseline evaluates
// the same MathOperator as a command built afresh every time, so its
// operands are taken apart in every cycle. The program case loads a logic
// program looping over Store, MathOperator and If into a logic interpreter
// and steps it as the cycle step runs logic commands, at most ten per
// cycle, and reports the time and the allocations per cycle
// ("allocs_per_cycle", expected 0).

#include "config/StateSingleton.h"
#include "core/RobotState.h"
#include "programs/IPO.h"
#include "programs/ProgramMemory.h"
#include "programs/commands/CommandDIO.h"
#include "programs/commands/CommandMathFunction.h"
#include "programs/commands/CommandMatrix.h"
#include "programs/commands/CommandMatrixQuery.h"
#include "programs/commands/CommandSetVelocity.h"
#include "programs/commands/CommandStoreData.h"

#include "support/AllocationCounter.h"

#include "TimeBatches.h"

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace Zorvan::Programs;

// Single commands go from their XML through Read and RunCommand into TimeEvaluations, which counts
// allocations first and then times batches; the baseline enters TimeEvaluations directly. The
// program case instead drives an interpreter's command list: StepLogic evaluates the command at
// m_CurrentCommandIdx and stores the index it returns, until the cycle has to end. Each benchmark
// has one Memory for its whole run, so variables and the cycle state carry over from one
// evaluation to the next.
constexpr int kCycleMs = 4;
// Serves as loop length and as divisor, so one allocation per evaluation reads as 1.0 and a single
// one in the whole count as 0.001.
constexpr int kCounted = 1000;

DataTypes::RobotState Pose(float x, float y, float z)
{
    DataTypes::RobotState state;
    state.tcp.SetTranslation(x, y, z);
    return state;
}

// A program memory with the variables the commands use.
struct Memory {
    Memory()
    {
        memory.SetVariableSingle("counter", 0, true, false);
        memory.SetVariableSingle("slot", 4, true, false);
        memory.SetVariablePos("place", Pose(1, 2, 3), true, StoreContentType::Both, false);
        memory.SetVariablePos("pa", Pose(0, 0, 0), true, StoreContentType::Both, false);
        memory.SetVariablePos("pb", Pose(300, 0, 0), true, StoreContentType::Both, false);
        memory.SetVariablePos("pc", Pose(0, 200, 0), true, StoreContentType::Both, false);
        memory.SetMatrixDefinition("tray", MakeMatrixDefinition(Pose(0, 0, 0), Pose(300, 0, 0), Pose(0, 200, 0), 3, 3),
                                   false);
        cycle.tcp.SetTranslation(5, 6, 7);
    }
    // memory is constructed from state, and members are built in declaration order, so state must
    // stay first.
    Zorvan::StateSingleton state;
    ProgramMemory memory{state};
    DataTypes::RobotState cycle;
};

// The document dies when Read returns, so a command type used here must not keep pointers into its
// XML. Only the memory is handed over; a command that needs the other two interpreter arguments
// cannot be measured this way.
template <typename C>
std::unique_ptr<C> Read(const char* xml, ProgramMemory& memory)
{
    auto command = std::make_unique<C>();
    tinyxml2::XMLDocument document;
    document.Parse(xml);
    command->ReadXML(document.RootElement(), true);
    command->SetInterpreter(nullptr, &memory, nullptr);
    return command;
}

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

template <typename C>
void RunCommand(benchmark::State& state, const char* xml)
{
    Memory m;
    auto command = Read<C>(xml, m.memory);
    command->m_Successor1 = 0;
    command->m_Successor2 = 0;
    TimeEvaluations(state, [&] { benchmark::DoNotOptimize(command->EvaluateLogic(kCycleMs, &m.cycle)); });
}
// BENCHMARK_CAPTURE builds identifiers from the function's name, which a template with its
// arguments cannot supply, hence one plain function per command type. The reported names read like
// BM_Store/StoreNumber.
void BM_Store(benchmark::State& state, const char* xml) { RunCommand<CommandStoreData>(state, xml); }
void BM_Math(benchmark::State& state, const char* xml) { RunCommand<CommandMathFunction>(state, xml); }
void BM_MatrixQuery(benchmark::State& state, const char* xml) { RunCommand<CommandMatrixQuery>(state, xml); }
void BM_Matrix(benchmark::State& state, const char* xml) { RunCommand<CommandMatrix>(state, xml); }
void BM_SetVel(benchmark::State& state, const char* xml) { RunCommand<CommandSetVelocity>(state, xml); }
void BM_Output(benchmark::State& state, const char* xml) { RunCommand<CommandDIO>(state, xml); }

BENCHMARK_CAPTURE(BM_Store, StoreNumber, R"(<Store Type="number" Name="n" Value="2"/>)")->UseManualTime();
BENCHMARK_CAPTURE(BM_Store, StoreCurrentPosition, R"(<Store Type="position" Name="seen"/>)")->UseManualTime();
BENCHMARK_CAPTURE(BM_Math, MathNumber,
                  R"(<MathOperator Function="add" FirstOperand="counter" SecondOperand="place.x"/>)")
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_Math, MathElement, R"(<MathOperator Function="add" FirstOperand="place.y" SecondOperand="1"/>)")
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_Math, MathPosition,
                  R"(<MathOperator Function="multiply" FirstOperand="place" SecondOperand="1.0001"/>)")
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_MatrixQuery, MatrixQuery,
                  R"(<MatrixQuery Nr="1" Name="Tray" VarIndex="slot" VarTargetPos="t" VarCntX="x" VarCntY="y"/>)")
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_Matrix, MatrixPass,
                  R"(<Matrix CntX="10" CntY="10" VarPointA="pa" VarPointB="pb" VarPointC="pc" VarTargetPos="gp" )"
                  R"(VarCntX="gx" VarCntY="gy"/>)")
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_SetVel, SetVel, R"(<SetVel Nr="1" Joint="1" Vel="12" Acc="1"/>)")->UseManualTime();
BENCHMARK_CAPTURE(BM_Output, Output, R"(<Output Channel="GSig7" State="true"/>)")->UseManualTime();

// The baseline: the same MathOperator built afresh, operands taken apart
// in every evaluation.
void BM_MathNumberBuiltEachCycle(benchmark::State& state)
{
    Memory m;
    // Construction, the string assignments and destruction all fall inside the timed call, while
    // the memory stays outside as in RunCommand; the difference from MathNumber is thus the price
    // of rebuilding the command.
    TimeEvaluations(state, [&] {
        CommandMathFunction math;
        math.SetInterpreter(nullptr, &m.memory, nullptr);
        math.m_Function = "add";
        math.m_FirstOperand = "counter";
        math.m_SecondOperand = "place.x";
        benchmark::DoNotOptimize(math.EvaluateLogic(kCycleMs, &m.cycle));
    });
}
BENCHMARK(BM_MathNumberBuiltEachCycle)->UseManualTime();

// Tick rises by one per pass. The tenth pass brings it to 10, the If holds and Tick returns to 0,
// so one pass in ten takes the first branch and nine take Else.
constexpr const char* kLogicProgram = R"(<?xml version="1.0"?>
<Program>
  <Store Nr="1" Type="number" Name="Tick" Value="0"/>
  <Loop Nr="2" Mode="DIn" Condition="din64"/>
    <MathOperator Nr="3" Function="add" FirstOperand="Tick" SecondOperand="1"/>
    <Store Nr="4" Type="position" Name="Seen"/>
    <MathOperator Nr="5" Function="add" FirstOperand="Seen.x" SecondOperand="Tick"/>
    <If Nr="6" Condition="Tick &gt; 9"/>
      <Store Nr="7" Type="number" Name="Tick" Value="0"/>
      <Output Nr="8" Channel="GSig10" State="true"/>
    <Else/>
      <Output Nr="9" Channel="GSig10" State="false"/>
    <EndIf/>
  <EndLoop/>
</Program>
)";

// One cycle of logic commands on the published program, as the cycle step
// runs them; the evaluations made.
int StepLogic(IPO& ipo, const ProgramList& programs, DataTypes::RobotState& state)
{
    const auto& commands = programs.front().m_Commands;
    int evaluations = 0;
    while (evaluations < 10) {
        const int current = ipo.m_CurrentCommandIdx.load(std::memory_order_relaxed);
        // An index outside the program ends the cycle without an evaluation, so a finished program
        // yields 0.
        if (current < 0 || static_cast<std::size_t>(current) >= commands.size())
            break;
        // The cast is unchecked: it holds because kLogicProgram contains logic commands alone, and
        // a motion command added there would make it undefined behaviour.
        auto* logic = static_cast<LogicCommand*>(commands[static_cast<std::size_t>(current)].get());
        const int code = logic->EvaluateLogic(kCycleMs, &state);
        ++evaluations;
        // A code of 0 or more is the next command's index. A negative one leaves the index alone,
        // so the same command is evaluated again next cycle.
        if (code >= 0)
            ipo.m_CurrentCommandIdx.store(code, std::memory_order_relaxed);
        // The index has already moved on here, so after a command that is not combinable the next
        // cycle begins with its successor.
        if (code < 0 || !logic->IsCombinable())
            break;
    }
    return evaluations;
}

void BM_LogicProgramCycle(benchmark::State& state)
{
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "zorvan_bench_logic";
    std::filesystem::create_directories(root / "Data" / "Programs");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the load reads it.
    std::ofstream(root / "Data" / "Programs" / "logicloop.xml") << kLogicProgram;
    Zorvan::StateSingleton::Instance().m_RootPath = root;

    Memory m;
    IPO motion(IPO::MOTION);
    // logic keeps a pointer to motion and uses m.memory, so it is declared last and destroyed
    // first.
    IPO logic(IPO::LOGIC);
    logic.SetMemory(&m.memory);
    logic.m_Self = &motion;
    logic.LoadProgramSynchronous("logicloop.xml", true);
    if (!logic.Start()) {
        state.SkipWithError("logic program did not start");
        return;
    }
    // Holding this pointer keeps the command list alive for the references StepLogic takes into
    // it.
    const std::shared_ptr<const ProgramList> programs = logic.GetPrograms();
    // What the tick does besides: "#position" written every cycle.
    const auto cycle = [&] {
        m.memory.SetVariablePos("#position", m.cycle, true, StoreContentType::Both, false);
        benchmark::DoNotOptimize(StepLogic(logic, *programs, m.cycle));
        // Shifts x a little, so the next "#position" write brings a pose other than the one
        // already stored.
        m.cycle.tcp(0, 3) += 0.001f;
    };
    cycle();
    std::size_t allocations = 0;
    int evaluations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        for (int i = 0; i < kCounted; ++i) {
            cycle();
        }
        allocations = counter.Count();
    }
    // Ten more cycles, outside count and timing, give the average: 87 evaluations would become
    // 8.7, the 10.0 keeping the fraction of the int sum.
    for (int i = 0; i < 10; ++i)
        evaluations += StepLogic(logic, *programs, m.cycle);
    ZorvanBench::TimeBatches(state, 1, [&](int) { cycle(); });
    state.counters["allocs_per_cycle"] = static_cast<double>(allocations) / kCounted;
    state.counters["evals_per_cycle"] = evaluations / 10.0;
    logic.Stop(IPO::USER, "");
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_LogicProgramCycle)->UseManualTime();

} // namespace
