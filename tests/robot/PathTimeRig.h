#pragma once
// Programs timed against the least time their limits allow, on the robot of
// a kinematic family as the rig builds it (KinematicFamilyRig.h), with a
// look-ahead that plans each program as one path: the table of programs,
// each built from the robot's home pose as the motion tests build theirs,
// and their timing (support/PathLeastTime.h: the fastest timing along the
// path the drives received within each joint's velocity and acceleration
// and the TCP's speed and acceleration, the jerk along each straight
// between corners, and the TCP's length or each joint's travel as S-curve
// moves, piece by piece between the path's stops). RobotPathTimeFamilyTest holds each program to its bound;
// bench_programs_pathtime reports the same figures.

#include "KinematicFamilyRig.h"

#include "support/PathLeastTime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace ZorvanTest {

// A whole program's time: from the first set-point that moves to the last,
// the least time of that path, and the cycles on the way (beyond its first
// and last twentieth) where the set-point stood.
struct PathTiming {
    double seconds = 0.0;
    double least = 0.0;
    int standing = 0;
    double Factor() const { return least > 0.0 ? seconds / least : 0.0; }
};

// One program: its text after the joint move home (command 0, so commands
// 1 on, their numbers in the text one more), and how it is timed.
struct PathTimeProgram {
    std::string text;
    std::vector<int> commands; // those timed
    // The TCP's speed (mm/s) of a Cartesian program (100 % acceleration);
    // 0: a joint program, at velPercent of the joints' velocities.
    double vel = 0.0;
    double velPercent = 100.0;
    // The path comes to rest where each of these commands begins.
    std::vector<int> stops;
    // The commands on which the TCP keeps its speed and acceleration.
    std::vector<int> lines;
    // The TCP's acceleration (percent of the robot's linear acceleration)
    // the program asks for.
    double accPercent = 100.0;
    // The moves keep a jerk (the least time counts it); a PointSequence's
    // profile keeps none.
    bool jerk = true;
    // A path file: the TCP's speed along it keeps AccLin and AccLinInc
    // (JudgeAlong), and it runs no faster than the least time allows, less
    // what passing its sharp corners at a crawl instead of at rest saves.
    bool alongPath = false;
    static constexpr double kLeastTimeFloor = 0.97;
    // Not empty: the robot cannot run the program, for this reason.
    std::string skip;
    // Sharp corners (mm, base frame) the path passes in this order, each at
    // rest: the least time is that of the legs between them, each from rest
    // to rest (on a grid coarser than the steps near a corner the reference
    // would pass it at speed).
    std::vector<std::array<double, 3>> corners;
};

class PathTimeRig : public KinematicFamilyRig {
public:
    // Long enough to plan every program as one path.
    static constexpr int LookAhead = 120;

    using Builder = PathTimeProgram (PathTimeRig::*)() const;
    // One row of the table.
    struct Case {
        const char* name;
        Builder build;
        // Time against the least time at most.
        double bound;
        // The set-point never stands on the way (blended moves).
        bool flowing;
    };

    // The programs every family runs within its bound. The cases:
    // lines through the workspace at full speed, joint moves blended into
    // lines, a blended square, a repeated point and straight back, a line
    // to the edge of reach; short blended moves and joint moves; a short
    // line on from a stop; point sequences (legs from rest to rest); path
    // files with sharp corners (a zigzag, dense arcs meeting at corners).
    static const std::vector<Case>& Cases()
    {
        static const std::vector<Case> cases = {
            {"split_line", &PathTimeRig::SplitLine, 1.1, true},
            {"curve_moves", &PathTimeRig::CurveMoves, 1.2, true},
            {"joint_moves", &PathTimeRig::JointMoves, 1.3, true},
            {"workspace_lines", &PathTimeRig::WorkspaceLines, 1.2, false},
            {"joints_into_lines", &PathTimeRig::JointsIntoLines, 1.4, false},
            {"square", &PathTimeRig::Square, 1.3, false},
            {"back", &PathTimeRig::Back, 1.1, false},
            {"edge_of_reach", &PathTimeRig::EdgeOfReach, 1.2, false},
            {"short_moves_100", &PathTimeRig::ShortMoves100, 1.35, true},
            {"joint_moves_100", &PathTimeRig::JointMoves100, 1.3, true},
            {"on_from_a_stop", &PathTimeRig::OnFromAStop, 1.1, false},
            {"sequence_square", &PathTimeRig::SequenceSquare, 1.08, true},
            {"sequence_square_half_acc", &PathTimeRig::SequenceSquareHalfAcc, 1.08, true},
            {"sequence_wide", &PathTimeRig::SequenceWide, 1.08, true},
            {"path_file_zigzag", &PathTimeRig::PathFileZigzag, 1.2, false},
            {"path_file_arcs_with_corners", &PathTimeRig::PathFileArcsWithCorners, 1.2, false},
        };
        return cases;
    }

    void BuildFor(const KinematicFamily& family) { BuildFamily(family, "", LookAhead); }

    // The program after a joint move home (command 0).
    ProgramRun Run(const PathTimeProgram& program)
    {
        return RunProgram("time.xml", Joint(HomeJoints(), 1, 100, 100, 0) + program.text, 100, 40000);
    }

    // Times the set-points of run that belong to the program's commands;
    // without jerkOnStraights against the least time without the jerk
    // along each straight (the reference as it was).
    PathTiming Measure(const ProgramRun& run, const PathTimeProgram& program, bool jerkOnStraights = true) const
    {
        PathTiming timing;
        const std::vector<bool> in = During(run, program.commands);
        std::size_t first = 0, last = 0;
        for (std::size_t i = 1; i < run.points.size() && i < in.size(); ++i)
            if (in[i] && run.points[i] != run.points[i - 1]) {
                first = first == 0 ? i : first;
                last = i;
            }
        if (last <= first)
            return timing;
        const SetPointLimits limits = Limits();
        const DataTypes::MotionLimits motion = robot->GetMotionLimits();
        timing.seconds = static_cast<double>(last - first + 1) * limits.cycleSeconds;
        // Inside the motion: where it starts and ends from rest the float
        // set-points may hold a step too small for them.
        const std::size_t edge = (last - first) / 20;
        const auto inner = [&](std::size_t i) { return i > first + edge && i + edge < last; };
        for (std::size_t i = first; i <= last; ++i)
            timing.standing += inner(i) && run.points[i] == run.points[i - 1] ? 1 : 0;
        LeastTimeLimits least;
        least.joints = limits.joints;
        for (std::size_t j = 0; j < 9; ++j) {
            least.vel[j] = limits.vel[j] * program.velPercent / 100.0;
            least.acc[j] = limits.acc[j];
        }
        // Joint moves keep each joint's jerk, lines the TCP's.
        LeastTimeJerk jerk;
        if (program.jerk)
            jerk.jerk = motion.jointAccInc;
        least.jerkOnStraights = jerkOnStraights && program.jerk;
        if (program.vel > 0.0) {
            least.tcpVel = program.vel;
            least.tcpAcc = limits.cartAcc * program.accPercent / 100.0;
            least.tcpJerk = program.jerk ? motion.cartAccInc : 0.0;
        }
        const std::vector<int>& stops = program.stops;
        const std::vector<bool> atCorner = CornerSetPoints(run, program.corners, first, last);
        std::size_t from = first - 1;
        for (std::size_t i = first; i <= last + 1; ++i) {
            const bool stop = i > last || atCorner[i - 1] ||
                (std::find(stops.begin(), stops.end(), run.command[i]) != stops.end() &&
                 run.command[i] != run.command[i - 1]);
            if (!stop)
                continue;
            const std::vector<SetPoint> piece(run.points.begin() + static_cast<std::ptrdiff_t>(from),
                                              run.points.begin() + static_cast<std::ptrdiff_t>(i));
            // Joint moves among lines keep the joints' limits only.
            std::vector<bool> lines;
            if (program.vel > 0.0 && program.lines.size() < program.commands.size())
                for (std::size_t k = from; k < i; ++k)
                    lines.push_back(std::find(program.lines.begin(), program.lines.end(), run.command[k]) !=
                                    program.lines.end());
            timing.least += LeastPathSeconds(piece, TcpOf(piece), least, jerk, lines);
            from = i - 1;
        }
        return timing;
    }

    // The set-points among first to last that stand on the corners, in
    // their order: of those within 0.05 mm of a corner, the closest (a path
    // passes its corners at a few mm/s, a few hundredths of a millimetre
    // a cycle).
    std::vector<bool> CornerSetPoints(const ProgramRun& run, const std::vector<std::array<double, 3>>& corners,
                                      std::size_t first, std::size_t last) const
    {
        std::vector<bool> at(run.points.size(), false);
        if (corners.empty())
            return at;
        const std::vector<TcpPoint> tcp = TcpOf(run.points);
        const auto away = [&](std::size_t i, const std::array<double, 3>& c) {
            return std::hypot(tcp[i][0] - c[0], tcp[i][1] - c[1], tcp[i][2] - c[2]);
        };
        std::size_t k = 0;
        for (std::size_t i = first; i < last && k < corners.size(); ++i) {
            if (!(away(i, corners[k]) < 0.05))
                continue;
            while (i + 1 < last && away(i + 1, corners[k]) <= away(i, corners[k]))
                ++i;
            at[i] = true;
            ++k;
        }
        return at;
    }

    // The program ended, and its TCP kept its speed and acceleration on the
    // program's lines.
    void ExpectEndedWithinTheTcpLimits(const ProgramRun& run, const PathTimeProgram& program) const
    {
        ASSERT_TRUE(run.ended) << "no end event within " << run.cycles << " cycles";
        ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
        if (program.lines.empty())
            return;
        const std::vector<TcpPoint> points = TcpOf(run.points);
        const TcpVerdict tcp = JudgeTcp(points, Limits(), 1.0, 1.0, During(run, program.lines));
        EXPECT_EQ(tcp.violations, std::vector<std::string>{}) << "TCP at " << tcp.worstAcc << " of its acceleration";
        if (!program.alongPath)
            return;
        const AlongVerdict along = Along(run, program);
        EXPECT_EQ(along.violations, std::vector<std::string>{})
            << "along the way: " << along.worstAcc << " of AccLin, its change " << along.worstJerk << " of AccLinInc";
    }

    // The TCP's speed along a path file's way against AccLin and AccLinInc.
    // span: the cycles each change is taken over (JudgeAlong).
    AlongVerdict Along(const ProgramRun& run, const PathTimeProgram& program, std::size_t span = kAlongSpan) const
    {
        return JudgeAlong(TcpOf(run.points), Limits(), robot->GetMotionLimits().cartAccInc, During(run, program.lines),
                          span);
    }

    // ---- The programs --------------------------------------------------

    // 200 mm/s, or the robot's Cartesian speed where that is lower.
    float Speed() const { return static_cast<float>(std::min(200.0, Limits().cartVel)); }
    float Full() const { return static_cast<float>(Limits().cartVel); }

    static std::vector<int> Commands(int from, int to)
    {
        std::vector<int> commands;
        for (int c = from; c <= to; ++c)
            commands.push_back(c);
        return commands;
    }

    // Blended moves (commands 1 to count) to offsets, at vel.
    PathTimeProgram ShortMoves(int count, float vel, const std::function<std::array<float, 3>(int)>& offset) const
    {
        PathTimeProgram program;
        for (int i = 1; i <= count; ++i) {
            const std::array<float, 3> o = offset(i);
            program.text += Linear(o[0], o[1], o[2], vel, i < count ? 100 : 0, i + 1);
        }
        program.commands = Commands(1, count);
        program.lines = program.commands;
        program.vel = vel;
        return program;
    }

    // One line of 100 mm along x.
    PathTimeProgram OneLine() const
    {
        return ShortMoves(1, Speed(), [](int) { return std::array<float, 3>{100, 0, 0}; });
    }
    // A line along x as count blended moves of 2 mm.
    PathTimeProgram SplitLineOf(int count) const
    {
        return ShortMoves(count, Speed(), [](int i) {
            return std::array<float, 3>{2.0f * static_cast<float>(i), 0, 0};
        });
    }
    // The line of OneLine as 50 blended moves.
    PathTimeProgram SplitLine() const { return SplitLineOf(50); }
    // 50 blended moves of 2 mm round an arc of radius 100 mm (a contour as
    // a CAM system writes it).
    PathTimeProgram CurveMoves() const
    {
        return ShortMoves(50, Speed(), [](int i) {
            const double angle = 2.0 * i / 100.0;
            return std::array<float, 3>{static_cast<float>(100.0 * std::sin(angle)),
                                        static_cast<float>(100.0 * (1.0 - std::cos(angle))), 0};
        });
    }
    // count blended joint moves at 80 % along a smooth joint path on which
    // A1 goes on while A2 turns round twice and A3 once.
    PathTimeProgram JointMovesOf(int count) const
    {
        const SetPointLimits limits = Limits();
        PathTimeProgram program;
        for (int i = 1; i <= count; ++i) {
            const double x = static_cast<double>(i) / count;
            std::array<double, 6> joints = HomeJoints();
            const double share[3] = {0.2 * x, 0.1 * std::sin(3.0 * M_PI * x), 0.1 * (1.0 - std::cos(2.0 * M_PI * x))};
            for (std::size_t j = 0; j < std::min<std::size_t>(limits.joints, 3); ++j) {
                const double range = std::isfinite(limits.max[j] - limits.min[j]) ? limits.max[j] - limits.min[j] : 200;
                const double side = joints[j] + 0.3 * range <= limits.max[j] ? 1.0 : -1.0;
                joints[j] += side * share[j] * range * 0.5;
            }
            program.text += Joint(joints, i + 1, 80, 100, i < count ? 100 : 0);
        }
        program.commands = Commands(1, count);
        program.velPercent = 80;
        return program;
    }
    PathTimeProgram JointMoves() const { return JointMovesOf(50); }
    // The longer runs the benchmark measures: a straight line of 200 mm
    // along x through the home TCP, as far behind it as the robot reaches
    // ahead of it too, as 100 blended moves of 2 mm after a line to its
    // start (not timed); and 100 blended joint moves.
    PathTimeProgram ShortMoves100() const
    {
        const double ahead = 0.95 * Reach({1.0, 0.0});
        const double behind = 0.95 * Reach({-1.0, 0.0});
        const float start = -static_cast<float>(std::floor(std::clamp(200.0 - ahead, 0.0, behind) / 2.0) * 2.0);
        PathTimeProgram program = ShortMoves(101, Speed(), [start](int i) {
            return std::array<float, 3>{start + 2.0f * static_cast<float>(i - 1), 0, 0};
        });
        // The first move comes to rest at the line's start.
        const std::string first = Linear(start, 0, 0, Speed(), 100, 2);
        program.text.replace(0, first.size(), Linear(start, 0, 0, Speed(), 0, 2));
        program.commands = Commands(2, 101);
        program.lines = program.commands;
        return program;
    }
    PathTimeProgram JointMoves100() const { return JointMovesOf(100); }

    // Lines at the robot's full speed out from its home TCP (radially, a
    // third again as far from the base; across the middle on a robot whose
    // home lies on its base axis) and back in past it, stopping between.
    PathTimeProgram WorkspaceLines() const
    {
        const Radial radial = Outward();
        PathTimeProgram program;
        program.text = RadialLine(radial, radial.onAxis ? 100.0 : 0.35 * radial.r, 2) +
            RadialLine(radial, radial.onAxis ? -100.0 : -0.5 * radial.r, 3);
        program.commands = {1, 2};
        program.lines = program.commands;
        program.vel = Full();
        program.stops = {2};
        return program;
    }

    // Two blended joint moves at full speed (the first joints out a
    // twentieth of their range, then home again but for A1), then two
    // blended lines at the robot's full speed.
    PathTimeProgram JointsIntoLines() const
    {
        const SetPointLimits limits = Limits();
        std::array<double, 6> out = HomeJoints();
        std::array<double, 6> on = HomeJoints();
        for (std::size_t j = 0; j < std::min<std::size_t>(limits.joints, 3); ++j) {
            const double range = std::isfinite(limits.max[j] - limits.min[j]) ? limits.max[j] - limits.min[j] : 200;
            const double side = out[j] + 0.1 * range <= limits.max[j] ? 1.0 : -1.0;
            out[j] += side * 0.05 * range;
            if (j == 0)
                on[j] += side * 0.08 * range;
        }
        const float full = Full();
        PathTimeProgram program;
        program.text = Joint(out, 2, 100, 100, 50) + Joint(on, 3, 100, 100, 50) + Linear(60, 0, 0, full, 50, 4) +
            Linear(60, 60, 0, full, 0, 5);
        program.commands = {1, 2, 3, 4};
        program.lines = {3, 4};
        program.vel = full;
        // A path never mixes joint and Cartesian moves: the first line
        // starts from rest.
        program.stops = {3};
        return program;
    }

    // A line out at full speed to a stop, and a short line on from there,
    // timed alone: it starts from the pose reached, where a robot that
    // holds no orientation of its own (a SCARA without a tool axis) stands
    // turned from the orientation programmed; it spends no time on that.
    PathTimeProgram OnFromAStop() const
    {
        const float full = Full();
        PathTimeProgram program;
        program.text = Linear(60, 0, 0, full, 0, 2) + Linear(66, 0, 0, full, 0, 3);
        program.commands = {2};
        program.lines = {1, 2};
        program.vel = full;
        return program;
    }

    // A square of 80 mm blended at 50 %, at full speed.
    PathTimeProgram Square() const
    {
        const float full = Full();
        PathTimeProgram program;
        program.text = Linear(80, 0, 0, full, 50, 2) + Linear(80, 80, 0, full, 50, 3) + Linear(0, 80, 0, full, 50, 4) +
            Linear(0, 0, 0, full, 0, 5);
        program.commands = {1, 2, 3, 4};
        program.lines = program.commands;
        program.vel = full;
        return program;
    }

    // A line out to a point, the same point again and straight back, at
    // full speed.
    PathTimeProgram Back() const
    {
        const float full = Full();
        PathTimeProgram program;
        program.text = Linear(60, 0, 0, full, 50, 2) + Linear(60, 0, 0, full, 50, 3) + Linear(0, 0, 0, full, 0, 4);
        program.commands = {1, 2, 3};
        program.lines = program.commands;
        program.vel = full;
        program.stops = {3};
        return program;
    }

    // A line at full speed outwards (as WorkspaceLines goes) to nine tenths
    // of the way to where the robot's reach or its joints' ranges end along
    // it, and back.
    PathTimeProgram EdgeOfReach() const
    {
        const Radial radial = Outward();
        const double reach = Reach(radial);
        PathTimeProgram program;
        program.text = RadialLine(radial, 0.9 * reach, 2) + RadialLine(radial, 0, 3);
        program.commands = {1, 2};
        program.lines = program.commands;
        program.vel = Full();
        program.stops = {2};
        return program;
    }

    // A PointSequence (command 1) over points at offsets (x, y) from the
    // home TCP (taken InPlane), down to each from deltaZ mm above it and up
    // again, at the robot's full speed and acc percent of its linear
    // acceleration: each leg from rest to rest, the corners sharp.
    PathTimeProgram PointSequence(const std::vector<std::array<double, 2>>& offsets, double deltaZ, double acc) const
    {
        PathTimeProgram program;
        program.skip = Refusal("PointSequence");
        if (!program.skip.empty())
            return program;
        const DataTypes::Vector3 p = HomeTcp();
        std::string csv;
        char line[160];
        for (const std::array<double, 2>& offset : offsets) {
            const std::array<double, 3> o = InPlane({offset[0], offset[1], 0.0});
            std::snprintf(line, sizeof line, "%.4f;%.4f;%.4f\n", p.x + o[0], p.y + o[1], p.z + o[2]);
            csv += line;
            // Above the point, at it, above it again.
            const std::array<double, 3> at{p.x + o[0], p.y + o[1], p.z + o[2]};
            const std::array<double, 3> above{at[0], at[1], at[2] + deltaZ};
            program.corners.insert(program.corners.end(), {above, at, above});
        }
        m_Root.WriteFile("Data/Programs/sequence.csv", csv);
        char element[256];
        std::snprintf(element, sizeof element,
                      "<PointSequence Nr=\"2\" File=\"sequence.csv\" VelMMS=\"%g\" acc=\"%g\" OffsetX=\"0\" "
                      "OffsetY=\"0\" OffsetZ=\"0\" Frame=\"base\" DeltaZ=\"%g\"/>\n",
                      static_cast<double>(Full()), acc, deltaZ);
        program.text = element;
        program.commands = {1};
        program.lines = {1};
        program.vel = Full();
        program.accPercent = acc;
        program.jerk = false;
        return program;
    }
    // The corners of a square of 30 mm, 20 mm down to each, at all and at
    // half of the linear acceleration: short legs, mostly speeding up and
    // braking.
    PathTimeProgram SequenceSquare() const { return PointSequence({{0, 0}, {30, 0}, {30, 30}, {0, 30}}, 20, 100); }
    PathTimeProgram SequenceSquareHalfAcc() const
    {
        return PointSequence({{0, 0}, {30, 0}, {30, 30}, {0, 30}}, 20, 50);
    }
    // Three points 80 mm apart, 10 mm down to each: legs long enough to
    // cruise.
    PathTimeProgram SequenceWide() const { return PointSequence({{-40, 0}, {40, 0}, {0, 40}}, 10, 100); }

    // A Path command (command 1) over points at offsets (mm) from the home
    // TCP (taken InPlane), written as path.csv, at the robot's speed up to
    // 275 mm/s; the points at the indices corners are sharp: the least time
    // passes them at rest.
    PathTimeProgram PathFileOver(const std::vector<std::array<double, 3>>& offsets,
                                 const std::vector<std::size_t>& corners) const
    {
        PathTimeProgram program;
        program.skip = Refusal("Path command");
        if (!program.skip.empty())
            return program;
        const DataTypes::Vector3 p = HomeTcp();
        std::string csv;
        char line[160];
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const std::array<double, 3> o = InPlane(offsets[i]);
            const std::array<double, 3> at{p.x + o[0], p.y + o[1], p.z + o[2]};
            std::snprintf(line, sizeof line, "%.4f;%.4f;%.4f\n", at[0], at[1], at[2]);
            csv += line;
            if (std::find(corners.begin(), corners.end(), i) != corners.end())
                program.corners.push_back(at);
        }
        m_Root.WriteFile("Data/Programs/path.csv", csv);
        const double vel = std::min(275.0, Limits().cartVel);
        char element[160];
        std::snprintf(element, sizeof element, "<Path Nr=\"2\" File=\"path.csv\" VelMMS=\"%g\"/>\n", vel);
        program.text = element;
        program.commands = {1};
        program.lines = {1};
        program.vel = vel;
        program.alongPath = true;
        return program;
    }
    // A zigzag of 12 legs of 20 mm, each turning by 120 degrees (headings
    // of +60 and -60 degrees to x by turns), along x across the home TCP;
    // a point at each corner only. Its first point lies 60 mm behind the
    // home TCP, where the way there turns by 120 degrees too.
    PathTimeProgram PathFileZigzag() const
    {
        std::vector<std::array<double, 3>> points{{-60, 0, 0}};
        std::vector<std::size_t> corners{0};
        for (int leg = 0; leg < 12; ++leg) {
            const double heading = (leg % 2 == 0 ? 60.0 : -60.0) * M_PI / 180.0;
            const std::array<double, 3> from = points.back();
            if (leg > 0)
                corners.push_back(points.size() - 1);
            points.push_back({from[0] + 20.0 * std::cos(heading), from[1] + 20.0 * std::sin(heading), 0});
        }
        return PathFileOver(points, corners);
    }
    // Four arcs of 90 degrees and 20 mm radius, each bending to the left,
    // points 0.5 mm apart along them; where one ends the next starts turned
    // by 120 degrees to the right (a sharp corner). Along x across the home
    // TCP, from 47 mm behind it (the way there turns back at the first point).
    PathTimeProgram PathFileArcsWithCorners() const
    {
        std::vector<std::array<double, 3>> points{{-47, 0, 0}};
        std::vector<std::size_t> corners{0};
        const double radius = 20.0, sweep = M_PI / 2.0;
        const int steps = static_cast<int>(std::lround(radius * sweep / 0.5));
        double heading = 0.0;
        for (int arc = 0; arc < 4; ++arc) {
            if (arc > 0) {
                corners.push_back(points.size() - 1);
                heading -= 2.0 * M_PI / 3.0;
            }
            const std::array<double, 3> from = points.back();
            // The centre lies to the left of the heading.
            const double cx = from[0] - radius * std::sin(heading), cy = from[1] + radius * std::cos(heading);
            for (int i = 1; i <= steps; ++i) {
                const double a = heading + sweep * i / steps;
                points.push_back({cx + radius * std::sin(a), cy - radius * std::cos(a), 0});
            }
            heading += sweep;
        }
        return PathFileOver(points, corners);
    }

private:
    // Why the command of that name refuses the robot (one that cannot move
    // along x and y); empty where it runs.
    std::string Refusal(const char* command) const
    {
        const DataTypes::RobotState home = Published();
        if (home.cartesianAxisAvailable[0] && home.cartesianAxisAvailable[1])
            return "";
        return std::string("the robot cannot move along x and y: the ") + command + " refuses it";
    }
    // Outwards from the base axis through the home TCP in the base plane
    // (along x where the home lies on the axis).
    struct Radial {
        Radial() = default;
        Radial(double x, double y) : ux(x), uy(y) {}
        double ux = 1.0;
        double uy = 0.0;
        double r = 0.0;
        bool onAxis = true;
    };
    Radial Outward() const
    {
        const DataTypes::Vector3 home = HomeTcp();
        Radial radial;
        radial.r = std::hypot(home.x, home.y);
        radial.onAxis = radial.r < 20.0;
        if (!radial.onAxis) {
            radial.ux = home.x / radial.r;
            radial.uy = home.y / radial.r;
        }
        return radial;
    }
    // A line at full speed to d mm from the home TCP along radial (offsets
    // along the base plane as they are: InPlane would bend them).
    std::string RadialLine(const Radial& radial, double d, int nr) const
    {
        return RobotProgramTest::Linear(static_cast<float>(radial.ux * d), static_cast<float>(radial.uy * d), 0, Full(),
                                        0, nr);
    }
    // How far (mm) the TCP reaches from home along radial (its offsets as
    // the family can move them) with the home orientation, each pose's joints within their ranges, found by the
    // kinematic in 2 mm steps from the home joints on (at most 3 m).
    double Reach(const Radial& radial) const
    {
        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
        Zorvan::Kinematic::JointArray joints{};
        for (std::size_t j = 0; j < joints.size(); ++j)
            joints[j] = static_cast<float>(m_Family.home[j]);
        kinematic->SetJoints(joints, false);
        DataTypes::RobotState state;
        kinematic->GetPosition(state);
        DataTypes::Matrix44 pose = state.tcp;
        const DataTypes::Vector3 home = pose.GetTranslation();
        double reached = 0.0;
        for (double d = 2.0; d <= 3000.0; d += 2.0) {
            const std::array<double, 3> o = InPlane({radial.ux * d, radial.uy * d, 0.0});
            pose.SetTranslation(static_cast<float>(home.x + o[0]), static_cast<float>(home.y + o[1]),
                                static_cast<float>(home.z + o[2]));
            try {
                kinematic->SetPosition(pose, joints);
                Zorvan::Kinematic::JointArray next{};
                kinematic->GetJoints(next);
                std::array<double, 9> user{};
                for (std::size_t j = 0; j < user.size(); ++j)
                    user[j] = next[j];
                kinematic->CheckUserJointsWithinLimits(user);
                kinematic->SetJoints(next, false);
                joints = next;
            } catch (const std::exception&) {
                break;
            }
            reached = d;
        }
        return reached;
    }
};

inline void PrintTo(const PathTimeRig::Case& row, std::ostream* out) { *out << row.name; }

} // namespace ZorvanTest
