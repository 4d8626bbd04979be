// The cost of planning blended paths, beside KDL's Path_RoundedComposite in
// the same run, and beside this planner's own figures from before the
// path's time scale ("before_*": the median of three runs of the code then,
// alternating with the new one on the same loaded 8-core machine;
// BlendTable then walked the curve in 2e-5 parameter steps).
//
// BlendTable: one Cartesian blend's preparation (its time-to-parameter
// table) for a 40 mm corner at 100 mm/s, mean and worst call.
// PlanCorners/N: ComputePath of N + 1 lines round the corners of a 100 mm
// square (N blended corners, 20 mm blends) on the three-axis gantry, mean
// and worst call and the cost per corner.
// PlanArmCorners/N: ComputePath of the six-axis arm's blended square
// (ArmCorners.h, N corners): mean and worst call and the cost per corner,
// with inverse kinematics along the path. The square keeps the tool at
// the home pose's orientation; the arm square's "before_*" and "prior_*"
// figures (here, in PlanArmRaster and in PlanMemory/arm_square) and the
// arm's figures in the notes below were taken while it was commanded at
// A, B, C 0: the tool turned 145 deg on the first leg and went round in
// that orientation (the planning of 3 corners cost about twice as much
// then; at the home orientation the time scale's grid has 105 points a
// move instead of 64, and the square holds 4.6 KB a move and peaks at
// 48 KB instead of 3.4 and 28).
// PlanArmJointMoves/N: ComputePath of N blended joint moves of the six-axis
// arm (the joint path checked through the forward kinematics every cycle):
// mean and worst call and the cost per move.
//
// PlanArmRaster: ComputePath of a raster of the six-axis arm in the plane
// of its square (lines of 150 mm at 250 mm/s, each 10 mm below the one
// before and back, so that
// every blend turns nearly back on itself; 100 % smoothing): mean and worst
// call, and the time the path takes ("path_ms", the time scale included)
// beside the code before ("prior_path_ms").
//
// "prior_*": the per-corner (per-move) figures of the code before the
// blends followed their curves and the joint paths were checked along the
// way (the median of three runs alternating with the new code on the same
// loaded 8-core machine). The corners now cost about 1.5 times as much to
// plan (each blend's speed profile, its entry and exit speeds asked in
// every pass); a joint move about 70 µs, nearly all of it the forward
// kinematics of every cycle of its path.
// StartToFirstSetPoint/N/0: the simulated six-axis arm with that program
// (look-ahead N + 1, so the whole path is planned before it moves): the
// time from StartProgram to the first published state whose joint
// set-points have moved, sampled every cycle (4 ms resolution).
// StartToFirstSetPoint/N/1: the same for a program of N blended lines of
// 2 mm (as PlanMemory's short moves, 20 mm blends) with a look-ahead of
// 20,000, planned whole before the arm moves; beside it "peak_heap_mb" and
// "peak_per_move_bytes", the most the heap grew from the start to that
// set-point (the whole program's planning), in all and per move.
// PlanMemory/N: the heap a planned path holds per blended move, N short
// moves of 2 mm (a straight line split into moves, back and forth every 50
// moves, 200 mm/s, 100 % smoothing) on the three-axis gantry, N moves of
// the six-axis arm's blended square, N blended joint moves of the arm
// (those of PlanArmJointMoves), and N short moves from the home pose of the
// six-axis arm, the SCARA with its tool axis, the rotary and the linear
// delta of the motion tests (FamilyShortMoves; "path_ms" the time the path
// takes): "held_per_move_bytes" what ComputePath leaves allocated
// (elements, tables, the time scale) and "peak_per_move_bytes" the most it
// allocated on the way, each divided by N; a fresh generator per call.
// "scale_points_per_move": the points (coarse and fine) of the time
// scale's grid per move; its working data is about 136 bytes a fine
// point (the point's TCP and joints as floats, the top, its range and
// the passes, the knot), the grid built in place (it was 0.45 KB a point
// and most of the arm's peak; the square's peak is now where its runs'
// speeds are planned). A long grid (more than 896 fine points) is planned
// a window at a time: "scale_held_points" the most points it held at once
// (the arm square of 40 moves about 300 of its 4,190, for the whole grid
// about 104 bytes a point beside the knots' 32), "scale_windowed" 1 where
// the windows gave the scale (0: the whole grid was planned at once).
// Measured apart from the runs' stretches (massif, the first of the
// square's three calls), the time scale's part of the square's peak went
// from about 16 KB a move to about 8.7 KB, the knots (2.4 KB a move) and
// the elements held included.
// ComputePath runs on a thread of its own: "thread_scratch_bytes" is what
// that path thread keeps for its next path (the time scale's working data,
// a few megabytes at most), counted in the peak but not in what the path
// holds. "before_held_per_move_bytes": the code before blends let go of
// their profile's working points and thinned their tables, and before
// lines kept their poses only (one run on the loaded 8-core machine).
// "prior_held_per_move_bytes" and "prior_peak_per_move_bytes": the code
// before the elements shared one set of limits, lines timed by a blended
// run let go of their own profiles and kept only their part of the run's
// velocity profile, and curves walked their lengths on the thread's
// scratch (measured in the same run as this code, alternating): each
// element kept a 264-byte copy of the limits, a line its five profiles
// (1.3 KB), a joint move its nine (2.3 KB) and every element of a run the
// whole run's profile (about 2.4 KB a move: a section per binding point,
// a dozen round a corner, nearly all inside the blends). What the arm holds now is its elements (about
// 2.2 KB a move: a line 0.7 KB with its part of the run, a blend 1.5 KB
// with its table of about 0.5 KB) and the time scale's knots (32 bytes
// per point of its grid, about 1 KB a move of 800 ms). The blended joint
// moves peaked at 15 KB a move while their run was planned (each blend's
// 32 stretches with every joint's turn, 216 bytes each, and every joint
// set's nine profiles); the turns now keep only the joints that can limit
// them, and the joint sets let go of their profiles first (7.5 KB).
// "setpoint_digest" (PlanCorners, PlanArmCorners, PlanArmJointMoves,
// PlanArmRaster, PlanMemory): six digits of a digest
// of the planned elements' set-points every 4 ms, joints and TCP bit for
// bit: a change of planning that keeps it (and "path_ms") keeps the path.
// DemoArmLongProgram/N (programs_blendplan_demo.cpp): the bundled demo arm
// with N blended lines of 2 mm round a circle, from the program's load to
// its first set-point.
// KDL_RoundedComposite/N: the same corners as a KDL path (rounding radius
// 20 mm, trapezoidal velocity profile): building the path ("plan") and
// the first set-point of the trajectory after one cycle.

#include "config/StateSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "programs/PathElementSpline.h"
#include "programs/PathGenerator_02Linear.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandLinear.h"
#include "robot/RobotMaster.h"

#include "kinematics/RobotKinematicCartesian.h"
#include "kinematics/RobotKinematicDeltaLinear.h"
#include "kinematics/RobotKinematicDeltaRot.h"
#include "kinematics/RobotKinematicSCARA.h"

#include "ArmCorners.h"
#include "BenchDataFolder.h"
#include "FirstSetPoint.h"
#include "HeapCounter.h"
#include "PathBenchLimits.h"
#include "PlannedPathFigures.h"
#include "TimeBatches.h"

#include <benchmark/benchmark.h>
#include <kdl/frames.hpp>
#include <kdl/path_roundedcomposite.hpp>
#include <kdl/rotational_interpolation_sa.hpp>
#include <kdl/trajectory_segment.hpp>
#include <kdl/velocityprofile_trap.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using DataTypes::RobotState;
using DataTypes::Vector3;
using namespace Zorvan::Programs;
using namespace std::chrono_literals;
using ZorvanBench::PathMs;
using ZorvanBench::SetPointDigest;

// Corner k of the square walk (mm, from the start).
Vector3 SquareCorner(int k)
{
    static const float offsets[4][2] = {{100, 0}, {100, 100}, {0, 100}, {0, 0}};
    return {offsets[k % 4][0], offsets[k % 4][1], 0};
}

// ---- One blend ---------------------------------------------------------------

void BlendTable(benchmark::State& state)
{
    RobotState s0, s1, s2;
    s1.tcp.SetTranslation(40, 0, 0);
    s2.tcp.SetTranslation(40, 40, 0);
    PathElementSpline blend(1, 2);
    blend.SetMotionParameter(PathBenchLimits());
    blend.InitSpline(s0, s1, s2, 100, 100, 100, 1, 0, 0);
    ZorvanBench::CallTimer timer;
    for (auto _ : state)
        timer.Time(state, [&] { blend.PrepareAcceleration(); });
    timer.Report(state);
    state.counters["table_entries"] = static_cast<double>(blend.m_Table.size());
    state.counters["blend_ms"] = blend.GetDuration();
    state.counters["before_us"] = 257;
}
BENCHMARK(BlendTable)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- Our planner -------------------------------------------------------------

void PlanCorners(benchmark::State& state)
{
    const int corners = static_cast<int>(state.range(0));
    auto generator = std::make_unique<PathGenerator_02Linear>(20.0f, 10.0f, corners + 1);
    generator->Init(true, 50, true);
    generator->InitVelAcc(PathBenchLimits());
    auto gantry = std::make_unique<Zorvan::Kinematic::RobotKinematicCartesian3Axis>();
    gantry->Init("Bench", "Bench", std::string(ZORVAN_BENCH_FIXTURES) + "/gantry3.xml", 0);
    gantry->m_CycleTimeMs = 4.0;
    gantry->SetJoints({195, 250, 130}, false);
    generator->SetKinematics(std::move(gantry));
    RobotState start;
    start.targetJointPos = {195, 250, 130};
    for (int i = 0; i <= corners; ++i) {
        auto command = std::make_shared<CommandLinear>(nullptr, nullptr, SquareCorner(i), Vector3{},
                                                       std::array<float, 3>{}, "#base", nullptr);
        command->m_Vel = 100;
        command->m_Smooth = 100;
        command->m_Acc = 100;
        if (i == 0)
            generator->SetFirstCmd(command, &start, 0, 1);
        else
            generator->SetNextCmd(command, i, i + 1);
    }
    ZorvanBench::CallTimer timer;
    double total = 0;
    for (auto _ : state)
        timer.Time(state, [&] {
            const auto t0 = std::chrono::steady_clock::now();
            generator->ComputePath();
            total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
    timer.Report(state);
    state.counters["elements"] = static_cast<double>(generator->m_Elements.size());
    state.counters["per_corner_us"] = total / static_cast<double>(state.iterations()) / corners * 1e6;
    state.counters["setpoint_digest"] = SetPointDigest(*generator);
    state.counters["before_per_corner_us"] = corners == 3 ? 215 : corners == 100 ? 326 : 0;
    state.counters["prior_per_corner_us"] = corners == 3 ? 117 : corners == 100 ? 108 : 0;
}
BENCHMARK(PlanCorners)->Arg(3)->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

void PlanArmCorners(benchmark::State& state)
{
    const int corners = static_cast<int>(state.range(0));
    ZorvanBench::ArmCorners arm(corners);
    ZorvanBench::CallTimer timer;
    double total = 0;
    for (auto _ : state)
        timer.Time(state, [&] {
            const auto t0 = std::chrono::steady_clock::now();
            arm.Generator().ComputePath();
            total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
    timer.Report(state);
    state.counters["elements"] = static_cast<double>(arm.Generator().m_Elements.size());
    state.counters["per_corner_us"] = total / static_cast<double>(state.iterations()) / corners * 1e6;
    state.counters["path_ms"] = arm.Generator().m_ElementEndTimes.back();
    state.counters["setpoint_digest"] = SetPointDigest(arm.Generator());
    state.counters["before_per_corner_us"] = corners == 3 ? 285 : corners == 20 ? 301 : 0;
    state.counters["prior_per_corner_us"] = corners == 3 ? 194 : corners == 20 ? 119 : 0;
}
BENCHMARK(PlanArmCorners)->Arg(3)->Arg(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

// N blended joint moves of the six-axis arm, round four poses, at full
// speed and acceleration.
std::vector<std::shared_ptr<MotionCommand>> ArmJointMoves(int moves)
{
    static const std::array<std::array<float, 9>, 4> poses = {
        {{30, -10, 40, 20, 30, 10}, {30, 10, 20, -20, 60, -30}, {-20, 0, 50, 10, 45, 40}, {0, -20, 30, 0, 45, 0}}};
    std::vector<std::shared_ptr<MotionCommand>> commands;
    for (int i = 0; i < moves; ++i) {
        auto command = std::make_shared<CommandJoint>(nullptr, nullptr, poses[static_cast<std::size_t>(i) % 4]);
        command->m_VelPercent = 100;
        command->m_Acc = 100;
        command->m_Smooth = 100;
        commands.push_back(command);
    }
    return commands;
}

// Queues commands into the arm's generator from its start.
void QueueArmMoves(ZorvanBench::ArmCorners& arm, const std::vector<std::shared_ptr<MotionCommand>>& commands,
                   DataTypes::RobotState& start)
{
    arm.Generator().SetFirstCmd(commands[0], &start, 0, 1);
    for (std::size_t i = 1; i < commands.size(); ++i)
        arm.Generator().SetNextCmd(commands[i], static_cast<int>(i), static_cast<int>(i) + 1);
}

void PlanArmJointMoves(benchmark::State& state)
{
    const int moves = static_cast<int>(state.range(0));
    ZorvanBench::ArmCorners arm(moves - 1); // the arm, its generator with a look-ahead of `moves`
    PathGenerator_02Linear& generator = arm.Generator();
    const std::vector<std::shared_ptr<MotionCommand>> commands = ArmJointMoves(moves);
    DataTypes::RobotState start = arm.Start();
    ZorvanBench::CallTimer timer;
    double total = 0;
    for (auto _ : state)
        timer.Time(state, [&] {
            QueueArmMoves(arm, commands, start);
            const auto t0 = std::chrono::steady_clock::now();
            generator.ComputePath();
            total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
    timer.Report(state);
    state.counters["elements"] = static_cast<double>(generator.m_Elements.size());
    state.counters["per_move_us"] = total / static_cast<double>(state.iterations()) / moves * 1e6;
    state.counters["path_ms"] = generator.m_ElementEndTimes.back();
    state.counters["setpoint_digest"] = SetPointDigest(generator);
    state.counters["prior_per_move_us"] = moves == 3 ? 1.44 : moves == 20 ? 1.60 : 0;
}
BENCHMARK(PlanArmJointMoves)->Arg(3)->Arg(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

void PlanArmRaster(benchmark::State& state)
{
    constexpr int Rows = 6;
    ZorvanBench::ArmCorners arm(Rows - 1); // the arm, its generator with a look-ahead of Rows
    PathGenerator_02Linear& generator = arm.Generator();
    DataTypes::RobotState start = arm.Start();
    const Vector3 origin = start.tcp.GetTranslation();
    std::vector<std::shared_ptr<MotionCommand>> commands;
    for (int row = 0; row < Rows; ++row) {
        const Vector3 target{origin.x, origin.y + (row % 2 == 0 ? 150.0f : 0.0f),
                             origin.z - 10.0f * static_cast<float>(row)};
        auto command = std::make_shared<CommandLinear>(nullptr, nullptr, target, Vector3{start.a, start.b, start.c},
                                                       std::array<float, 3>{}, "#base", nullptr);
        command->m_Vel = 250;
        command->m_Acc = 100;
        command->m_Smooth = row + 1 < Rows ? 100 : 0;
        commands.push_back(command);
    }
    ZorvanBench::CallTimer timer;
    for (auto _ : state)
        timer.Time(state, [&] {
            generator.SetFirstCmd(commands[0], &start, 0, 1);
            for (int i = 1; i < Rows; ++i)
                generator.SetNextCmd(commands[static_cast<std::size_t>(i)], i, i + 1);
            generator.ComputePath();
        });
    timer.Report(state);
    state.counters["path_ms"] = PathMs(generator);
    state.counters["setpoint_digest"] = SetPointDigest(generator);
    state.counters["prior_path_ms"] = 36256;
}
BENCHMARK(PlanArmRaster)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- Memory per move ---------------------------------------------------------

// Queues `moves` blended lines of `step` each from `from` (back and forth
// every 50 moves) in the orientation `abc`: 200 mm/s, 100 % smoothing, the
// last one stopping.
void QueueShortMoves(PathGenerator_02Linear& generator, RobotState& start, const Vector3& from, const Vector3& step,
                     const Vector3& abc, int moves)
{
    Vector3 at = from;
    for (int i = 0; i < moves; ++i) {
        at = at + step * ((i / 50) % 2 == 0 ? 1.0f : -1.0f);
        auto command =
            std::make_shared<CommandLinear>(nullptr, nullptr, at, abc, std::array<float, 3>{}, "#base", nullptr);
        command->m_Vel = 200;
        command->m_Smooth = i + 1 < moves ? 100 : 0;
        command->m_Acc = 100;
        if (i == 0)
            generator.SetFirstCmd(command, &start, 0, 1);
        else
            generator.SetNextCmd(command, i, i + 1);
    }
}

// A gantry generator with `moves` blended moves of 2 mm queued.
std::unique_ptr<PathGenerator_02Linear> ShortMoves(int moves)
{
    auto generator = std::make_unique<PathGenerator_02Linear>(2.0f, 10.0f, moves);
    generator->Init(true, 50, true);
    auto gantry = std::make_unique<Zorvan::Kinematic::RobotKinematicCartesian3Axis>();
    gantry->Init("Bench", "Bench", std::string(ZORVAN_BENCH_FIXTURES) + "/gantry3.xml", 0);
    gantry->m_CycleTimeMs = 4.0;
    gantry->SetJoints({195, 250, 130}, false);
    generator->InitVelAcc(gantry->m_Limits);
    generator->SetKinematics(std::move(gantry));
    static RobotState start;
    start.targetJointPos = {195, 250, 130};
    // Along x, within the gantry's reach.
    QueueShortMoves(*generator, start, Vector3{}, Vector3{2, 0, 0}, Vector3{}, moves);
    return generator;
}

// A robot of the test data at its home joints (those of the motion tests'
// families) with a generator of `moves` blended lines of 2 mm from its home
// pose in that pose's orientation, back and forth along y every 50 moves
// (as ShortProgram), 200 mm/s, 100 % smoothing, 2 mm blends.
struct FamilyShortMoves {
    FamilyShortMoves(std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic, const char* robotFile,
                     const std::array<float, 9>& home, int moves)
    {
        kinematic->Init("Bench", "Bench", std::string(ZORVAN_BENCH_ROBOTS) + "/" + robotFile, 0);
        kinematic->m_CycleTimeMs = 4.0;
        kinematic->SetJoints(home, false);
        kinematic->GetPosition(start);
        // The arm kinematics leave A, B, C at 0: taken as the commands'
        // orientation, the arm would turn its tool 145 deg within the
        // first 2 mm, through its wrist singularity.
        start.UpdateABC();
        start.targetJointPos = home;
        generator = std::make_unique<PathGenerator_02Linear>(2.0f, 10.0f, moves);
        generator->Init(true, 50, true);
        generator->InitVelAcc(kinematic->m_Limits);
        generator->SetKinematics(std::move(kinematic));
        QueueShortMoves(*generator, start, start.tcp.GetTranslation(), Vector3{0, 2, 0},
                        Vector3{start.a, start.b, start.c}, moves);
    }
    DataTypes::RobotState start;
    std::unique_ptr<PathGenerator_02Linear> generator;
};

enum class Moves { GantryShort, ArmSquare, ArmJoints, ArmShort, ScaraShort, DeltaShort, LinearDeltaShort };

// The short moves of the robot of that kind (the SCARA with its tool axis,
// the rotary and the linear delta).
std::unique_ptr<FamilyShortMoves> FamilyShortMovesOf(Moves kind, int moves)
{
    using namespace Zorvan::Kinematic;
    switch (kind) {
    case Moves::ArmShort:
        return std::make_unique<FamilyShortMoves>(std::make_unique<RobotKinematicArticulatedArm6Axis>(), "Arm6.xml",
                                                  ZorvanBench::ArmCorners::Home(), moves);
    case Moves::ScaraShort:
        return std::make_unique<FamilyShortMoves>(std::make_unique<RobotKinematicSCARALRRR>(), "ScaraTool.xml",
                                                  std::array<float, 9>{-100, 30, -90}, moves);
    case Moves::DeltaShort:
        return std::make_unique<FamilyShortMoves>(std::make_unique<RobotKinematicDeltaRot>(), "DeltaRot.xml",
                                                  std::array<float, 9>{30, 30, 30}, moves);
    case Moves::LinearDeltaShort:
        return std::make_unique<FamilyShortMoves>(std::make_unique<RobotKinematicDeltaLinear>(), "DeltaLin.xml",
                                                  std::array<float, 9>{150, 150, 150}, moves);
    default: return nullptr;
    }
}

void PlanMemory(benchmark::State& state, Moves kind)
{
    const int moves = static_cast<int>(state.range(0));
    const bool arm = kind == Moves::ArmSquare || kind == Moves::ArmJoints;
    const std::vector<std::shared_ptr<MotionCommand>> joints =
        kind == Moves::ArmJoints ? ArmJointMoves(moves) : std::vector<std::shared_ptr<MotionCommand>>{};
    double held = 0;
    double peak = 0;
    double kept = 0;
    std::size_t scalePoints = 0;
    std::size_t heldPoints = 0;
    double windowed = 0;
    double pathMs = 0;
    double digest = 0;
    for (auto _ : state) {
        std::unique_ptr<ZorvanBench::ArmCorners> corners;
        std::unique_ptr<PathGenerator_02Linear> gantry;
        std::unique_ptr<FamilyShortMoves> family = FamilyShortMovesOf(kind, moves);
        DataTypes::RobotState start;
        if (arm)
            corners = std::make_unique<ZorvanBench::ArmCorners>(moves - 1);
        else if (kind == Moves::GantryShort)
            gantry = ShortMoves(moves);
        if (kind == Moves::ArmJoints) {
            start = corners->Start();
            QueueArmMoves(*corners, joints, start);
        }
        PathGenerator_02Linear& generator = arm ? corners->Generator() : family ? *family->generator : *gantry;
        const std::size_t before = ZorvanBench::HeapInUse();
        ZorvanBench::ResetHeapPeak();
        // On a path thread of its own, as the generator plans: what the
        // thread keeps for its next path counts in the peak, not in what
        // the path holds.
        double seconds = 0.0;
        std::size_t inThread = 0;
        std::thread path([&] {
            const auto t0 = std::chrono::steady_clock::now();
            generator.ComputePath();
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            inThread = ZorvanBench::HeapInUse();
        });
        path.join();
        state.SetIterationTime(seconds);
        if (!generator.m_PathAvailable.load()) {
            state.SkipWithError("the path was not planned");
            break;
        }
        held = static_cast<double>(ZorvanBench::HeapInUse() - before) / moves;
        peak = static_cast<double>(ZorvanBench::HeapPeak() - before) / moves;
        kept = static_cast<double>(inThread - ZorvanBench::HeapInUse());
        scalePoints = generator.TimeScaleGridPoints();
        heldPoints = generator.TimeScaleHeldPoints();
        windowed = generator.TimeScaleWindowed() ? 1.0 : 0.0;
        pathMs = PathMs(generator);
        digest = SetPointDigest(generator);
    }
    state.counters["held_per_move_bytes"] = held;
    // The earlier code's figures exist for the first three cases only.
    if (kind == Moves::GantryShort || kind == Moves::ArmSquare)
        state.counters["before_held_per_move_bytes"] = arm ? 116829 : 30642;
    if (kind == Moves::GantryShort || arm) {
        state.counters["prior_held_per_move_bytes"] = kind == Moves::ArmJoints ? 4903 : arm ? 7526 : 3762;
        state.counters["prior_peak_per_move_bytes"] = kind == Moves::ArmJoints ? 24430 : arm ? 58496 : 9461;
    }
    state.counters["peak_per_move_bytes"] = peak;
    state.counters["thread_scratch_bytes"] = kept;
    state.counters["scale_points_per_move"] = static_cast<double>(scalePoints) / moves;
    state.counters["scale_held_points"] = static_cast<double>(heldPoints);
    state.counters["scale_windowed"] = windowed;
    state.counters["path_ms"] = pathMs;
    state.counters["setpoint_digest"] = digest;
}
// One run of PlanMemory per case, three iterations each.
const bool g_PlanMemoryRegistered = [] {
    struct Case {
        const char* name;
        Moves kind;
        int moves;
    };
    static const Case cases[] = {
        {"gantry_short_moves", Moves::GantryShort, 500},
        {"arm_square", Moves::ArmSquare, 40},
        {"arm_joint_moves", Moves::ArmJoints, 40},
        {"arm_short_moves", Moves::ArmShort, 500},
        {"scara_short_moves", Moves::ScaraShort, 500},
        {"delta_short_moves", Moves::DeltaShort, 500},
        {"linear_delta_short_moves", Moves::LinearDeltaShort, 500},
    };
    for (const Case& c : cases)
        benchmark::RegisterBenchmark((std::string("PlanMemory/") + c.name).c_str(), PlanMemory, c.kind)
            ->Arg(c.moves)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return true;
}();

// The arm's robot file with the look-ahead given, in a data folder of its own.
struct CornersFolder : ZorvanBench::DataFolder {
    explicit CornersFolder(int lookAhead) : DataFolder("blendplan")
    {
        std::ifstream in(ZORVAN_ARM6_ROBOT_FILE);
        std::stringstream text;
        text << in.rdbuf();
        std::string robot = text.str();
        const std::string pathGeneration =
            "<Robot>\n  <PathGeneration Optimize=\"true\" SlicingMS=\"50\" LookAhead=\"" + std::to_string(lookAhead) +
            "\" GeneratorType=\"02Linear\" SmoothDistCart=\"20\" SmoothDistJoint=\"5\"/>";
        robot.replace(robot.find("<Robot>"), 7, pathGeneration);
        Write("Data/Robots/Arm6.xml", robot);
    }
};

std::string CornerProgram(const RobotState& home, int corners)
{
    std::string program = "<?xml version=\"1.0\"?>\n<Program>\n";
    const Vector3 p = home.tcp.GetTranslation();
    for (int i = 0; i <= corners; ++i) {
        const Vector3 c = SquareCorner(i) * 0.4f;
        char line[512];
        std::snprintf(line, sizeof line,
                      "<Linear Nr=\"%d\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" "
                      "e2=\"0\" e3=\"0\" vel=\"100\" acc=\"100\" smooth=\"100\" AbortCondition=\"false\" "
                      "UserFrame=\"#base\" Source=\"numerical\"/>\n",
                      i + 1, double(p.x + c.x), double(p.y + c.y), double(p.z), double(home.a), double(home.b),
                      double(home.c));
        program += line;
    }
    return program + "</Program>\n";
}

// A program of `moves` blended lines of 2 mm from home (ShortMoves).
std::string ShortProgram(const RobotState& home, int moves)
{
    std::string program = "<?xml version=\"1.0\"?>\n<Program>\n";
    const Vector3 p = home.tcp.GetTranslation();
    float y = p.y;
    for (int i = 0; i < moves; ++i) {
        y += (i / 50) % 2 == 0 ? 2.0f : -2.0f;
        char line[512];
        std::snprintf(line, sizeof line,
                      "<Linear Nr=\"%d\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" "
                      "e2=\"0\" e3=\"0\" vel=\"200\" acc=\"100\" smooth=\"%d\" AbortCondition=\"false\" "
                      "UserFrame=\"#base\" Source=\"numerical\"/>\n",
                      i + 1, double(p.x), double(y), double(p.z), double(home.a), double(home.b), double(home.c),
                      i + 1 < moves ? 100 : 0);
        program += line;
    }
    return program + "</Program>\n";
}

void StartToFirstSetPoint(benchmark::State& state)
{
    const int corners = static_cast<int>(state.range(0));
    const bool shortMoves = state.range(1) != 0;
    CornersFolder folder(shortMoves ? 20000 : corners + 1);
    RobotState home;
    auto robot = ZorvanBench::SimulatedRobot("Arm6", "Arm6.xml", home);
    folder.Write("Data/Programs/bench/corners.xml",
                 shortMoves ? ShortProgram(home, corners) : CornerProgram(home, corners));
    double worst = 0;
    double peakHeap = 0;
    for (auto _ : state) {
        robot->StopProgram(IPO::USER);
        robot->WaitForNewRobotState(2s);
        RobotState before;
        robot->UpdateRobotState(before);
        if (robot->GetIPO().LoadProgramSynchronous("bench/corners.xml", true) != 0) {
            state.SkipWithError("the program did not load");
            break;
        }
        const std::size_t heapBefore = ZorvanBench::HeapInUse();
        ZorvanBench::ResetHeapPeak();
        bool moved = false;
        const double seconds = ZorvanBench::TimeToFirstSetPoint(*robot, before, 10s, moved);
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        peakHeap = std::max(peakHeap, static_cast<double>(ZorvanBench::HeapPeak() - heapBefore) / 1e6);
        if (!moved) {
            state.SkipWithError("the arm did not move");
            break;
        }
        // Back home for the next start.
        robot->StopProgram(IPO::USER);
        robot->ApplyHomePos();
    }
    state.counters["worst_ms"] = worst * 1e3;
    if (shortMoves) {
        state.counters["peak_heap_mb"] = peakHeap;
        state.counters["peak_per_move_bytes"] = peakHeap * 1e6 / corners;
    }
    robot->StopProgram(IPO::USER);
}
BENCHMARK(StartToFirstSetPoint)
    ->Args({3, 0})
    ->Args({100, 0})
    ->Args({5000, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- KDL -----------------------------------------------------------------------

void KdlRoundedComposite(benchmark::State& state)
{
    const int corners = static_cast<int>(state.range(0));
    std::vector<KDL::Frame> frames;
    for (int i = -1; i <= corners; ++i) {
        const Vector3 c = i < 0 ? Vector3{} : SquareCorner(i);
        frames.emplace_back(KDL::Vector(c.x, c.y, c.z));
    }
    double planWorst = 0;
    double firstWorst = 0;
    double planSum = 0;
    KDL::Frame first;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto* path = new KDL::Path_RoundedComposite(20, 20, new KDL::RotationalInterpolation_SingleAxis());
        for (const KDL::Frame& f : frames)
            path->Add(f);
        path->Finish();
        const auto t1 = std::chrono::steady_clock::now();
        auto* profile = new KDL::VelocityProfile_Trap(100, 1000);
        profile->SetProfile(0, path->PathLength());
        KDL::Trajectory_Segment trajectory(path, profile); // owns both
        first = trajectory.Pos(0.004);
        const auto t2 = std::chrono::steady_clock::now();
        const double plan = std::chrono::duration<double>(t1 - t0).count();
        const double toFirst = std::chrono::duration<double>(t2 - t0).count();
        state.SetIterationTime(plan);
        planSum += plan;
        planWorst = std::max(planWorst, plan);
        firstWorst = std::max(firstWorst, toFirst);
    }
    benchmark::DoNotOptimize(first);
    state.counters["plan_worst_us"] = planWorst * 1e6;
    state.counters["to_first_setpoint_worst_us"] = firstWorst * 1e6;
}
BENCHMARK(KdlRoundedComposite)
    ->Name("KDL_RoundedComposite")
    ->Arg(3)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
