// How long programs take against the least time their limits allow, on
// every kinematic family of the test data, built and timed by the very
// code of the robot tests (tests/robot/PathTimeRig.h): the robot master
// from the family's robot file on the recording simulated protocol, a
// look-ahead long enough to plan every program as one path, each program
// written from the robot's home pose and run by the motion interpreter one
// cycle after the other with the set-point monitor judging every cycle;
// the least time computed in the same run from the set-points the drives
// received (tests/support/PathLeastTime.h).
//
// Counters per program and family: "seconds" (first to last moving
// set-point), "least_seconds", "factor" (their ratio),
// "factor_no_straight_jerk" (against the least time without the jerk along
// each straight between corners, as the reference was), "bound" (what
// RobotPathTimeFamilyTest allows),
// "standing" (cycles the set-point stood on the way), "monitor_actions"
// (must be 0), "vs_one_move" (the split line against the same line as one
// move); on path files "along_acc" and "along_jerk" (the TCP's speed along
// the way: its worst change as a share of AccLin and the worst change of
// that per cycle as a share of AccLinInc, each over four cycles, as
// RobotPathTimeFamilyTest judges them) and "along_jerk_1cycle" (the same
// from one cycle to the next, the set-points' rounding in it). The benchmark's own time is the whole run's, path
// planning on the path thread included (mean, and the worst run as "worst_us").
//
// Programs: the table of PathTimeRig::Cases (split_line, curve_moves,
// joint_moves, workspace_lines, joints_into_lines, square, back,
// edge_of_reach, short_moves_100: a line of 200 mm as 100 blended moves of
// 2 mm, joint_moves_100: 100 blended joint moves at 80 %, on_from_a_stop,
// and PointSequences: sequence_square and sequence_square_half_acc, the
// corners of a square of 30 mm down 20 mm to each at all and half of the
// linear acceleration, sequence_wide, three points 80 mm apart down 10 mm;
// timed from rest to rest at each corner, without a jerk; a robot that
// cannot move along x and y skips them; and path files with sharp corners,
// each corner timed from rest to rest: path_file_zigzag, 12 legs of 20 mm
// turning by 120 degrees, a point at each corner only, and
// path_file_arcs_with_corners, four arcs of 90 degrees and 20 mm radius,
// points 0.5 mm apart, meeting at corners of 120 degrees).

#include "robot/PathTimeRig.h"

#include "RigInBench.h"
#include "TimeBatches.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using ZorvanTest::KinematicFamily;
using ZorvanTest::PathTimeProgram;
using ZorvanTest::PathTimeRig;
using ZorvanTest::PathTiming;

class BenchRig final : public ZorvanBench::RigInBench<PathTimeRig> {
protected:
    void Build(const KinematicFamily& family) override { BuildFor(family); }
};

struct Program {
    const char* name;
    PathTimeRig::Builder build;
    double bound;
};

std::vector<Program> Programs()
{
    std::vector<Program> programs;
    for (const PathTimeRig::Case& row : PathTimeRig::Cases())
        programs.push_back({row.name, row.build, row.bound});
    return programs;
}

void PathTime(benchmark::State& state, const KinematicFamily& family, const Program& program)
{
    BenchRig rig;
    if (!rig.Open(family)) {
        state.SkipWithError(("the robot was not built: " + rig.Failures()).c_str());
        rig.Close();
        return;
    }
    const PathTimeProgram text = (rig.*program.build)();
    if (!text.skip.empty()) {
        state.SkipWithError(text.skip.c_str());
        rig.Close();
        return;
    }
    ZorvanBench::CallTimer timer;
    ZorvanTest::ProgramRun run;
    for (auto _ : state)
        timer.Time(state, [&] { run = rig.Run(text); });
    timer.Report(state);
    rig.ExpectEndedWithinTheTcpLimits(run, text);
    const PathTiming timing = rig.Measure(run, text);
    state.counters["seconds"] = timing.seconds;
    state.counters["least_seconds"] = timing.least;
    state.counters["factor"] = timing.Factor();
    state.counters["factor_no_straight_jerk"] = rig.Measure(run, text, false).Factor();
    state.counters["bound"] = program.bound;
    state.counters["standing"] = timing.standing;
    state.counters["monitor_actions"] = static_cast<double>(rig.Actions());
    if (text.alongPath) {
        const ZorvanTest::AlongVerdict along = rig.Along(run, text);
        state.counters["along_acc"] = along.worstAcc;
        state.counters["along_jerk"] = along.worstJerk;
        state.counters["along_jerk_1cycle"] = rig.Along(run, text, 1).worstJerk;
    }
    if (std::string(program.name) == "split_line") {
        const PathTimeProgram line = rig.OneLine();
        const PathTiming single = rig.Measure(rig.Run(line), line);
        state.counters["vs_one_move"] = single.seconds > 0.0 ? timing.seconds / single.seconds : 0.0;
    }
    const std::string failures = rig.Failures();
    rig.Close();
    if (!failures.empty())
        state.SkipWithError(failures.c_str());
}

const bool kRegistered = [] {
    static const std::vector<Program> programs = Programs();
    for (const KinematicFamily& family : ZorvanTest::KinematicFamilies())
        for (const Program& program : programs)
            benchmark::RegisterBenchmark((std::string("PathTime/") + program.name + "/" + family.name).c_str(),
                                         [&family, &program](benchmark::State& state) {
                                             PathTime(state, family, program);
                                         })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
