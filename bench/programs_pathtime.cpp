// How long programs take against the least time their limits allow, on
// every kinematic family of the test data (tests/robot/KinematicFamilies.h),
// each robot built by the robot master from its robot file (a look-ahead
// long enough to plan every program as one path) and its motion
// interpreter's path generator planning the program and handing out one
// set-point per cycle as the interpreter takes them.
//
// The least time is computed in the same run from the set-points the path
// gave (support/PathLeastTime.h): the fastest timing along that path within
// each joint's velocity and acceleration and the TCP's speed and
// acceleration, and the TCP's length (or each joint's net travel) as one
// S-curve move, piece by piece between the stops the path makes.
//
// Counters per program and family: "seconds" (first to last moving
// set-point), "least_seconds", "factor" (their ratio), "vs_one_move" (the
// split line against the same line as one move); the benchmark's own time
// is ComputePath's (mean, and the worst call as "worst_us").
//
// Programs (offsets from the robot's home TCP, at 200 mm/s or the robot's
// speed where slower; "full": at the robot's Cartesian speed):
//   line         one line of 100 mm along x
//   split_line   the same line as 50 blended moves of 2 mm
//   curve_moves  50 blended moves of 2 mm on an arc of radius 100 mm
//   joint_moves  50 blended joint moves at 80 % along a smooth joint path
//                (A1 on, A2 turning round twice, A3 once)
//   square       a square of 80 mm blended at 50 %, full speed
//   back         60 mm out, the same point again, straight back, full speed
// Before the blended runs were timed as one profile (same machine, same
// code otherwise): split_line 2.2 to 3.8 times the least time, curve_moves
// likewise, joint_moves 1.7 to 8.9 times with the set-point monitor acting.

#include "config/StateSingleton.h"
#include "programs/PathElement.h"
#include "programs/PathGenerator_02Linear.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandLinear.h"
#include "robot/RobotMaster.h"

#include "kinematics/RobotKinematic.h"

#include "robot/KinematicFamilies.h"
#include "support/PathLeastTime.h"

#include "BenchDataFolder.h"
#include "TimeBatches.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using DataTypes::RobotState;
using DataTypes::Vector3;
using namespace Zorvan::Programs;
using ZorvanTest::KinematicFamily;

constexpr int kLookAhead = 120;

// One command of a program: a line to an offset from the home TCP, or a
// joint move to joints.
struct Move {
    bool joint = false;
    std::array<double, 3> offset{}; // mm, Cartesian
    std::array<float, 9> joints{}; // joint moves
    float vel = 0.0f; // mm/s, or percent for a joint move
    float smooth = 0.0f;
};

// A family's robot: the robot master from its robot file, its motion
// interpreter's path generator, where it stands.
class FamilyRobot {
public:
    explicit FamilyRobot(const KinematicFamily& family) : m_Family(family), m_Folder("pathtime")
    {
        std::ifstream in(std::string(ZORVAN_ROBOT_FILES) + "/" + family.file);
        std::stringstream text;
        text << in.rdbuf();
        std::string robot = text.str();
        robot.replace(robot.rfind("</Robot>"), 8, std::string(family.extra) + "\n</Robot>");
        robot = std::regex_replace(robot, std::regex("LookAhead=\"[0-9]+\""),
                                   "LookAhead=\"" + std::to_string(kLookAhead) + "\"");
        m_Folder.Write(std::string("Data/Robots/") + family.file, robot);
        m_Robot = std::make_unique<Zorvan::RobotMaster>(0, false);
        m_Robot->SetHomePos(family.home);
        const std::string file = family.file;
        m_Robot->Init("Bench", file.substr(0, file.rfind('.')), file);
        m_Robot->FinishInit(false);
        m_Generator = std::dynamic_pointer_cast<PathGenerator_02Linear>(m_Robot->GetIPO().GetPathGenerator());
        m_Kinematic = m_Robot->CloneKinematic();
        m_Limits = m_Robot->GetMotionLimits();
        std::array<float, 9> home{};
        std::copy(family.home.begin(), family.home.end(), home.begin());
        m_Kinematic->SetJoints(home, false);
        m_Kinematic->GetPosition(m_Home);
        m_Home.targetJointPos = home;
    }

    bool Ready() const { return m_Generator != nullptr; }
    PathGenerator_02Linear& Generator() { return *m_Generator; }
    const DataTypes::MotionLimits& Limits() const { return m_Limits; }
    const RobotState& Home() const { return m_Home; }
    double CycleMs() const { return m_Kinematic->m_CycleTimeMs > 0.0 ? m_Kinematic->m_CycleTimeMs : 4.0; }

    // An offset the robot can move along: on a robot that moves in its x-z
    // plane only, y is added to z.
    std::array<double, 3> InPlane(std::array<double, 3> offset) const
    {
        return m_Family.planeXZ ? std::array<double, 3>{offset[0], 0.0, offset[2] + offset[1]} : offset;
    }

    // Queues the program from home.
    void Queue(const std::vector<Move>& moves)
    {
        const Vector3 p = m_Home.tcp.GetTranslation();
        m_Commands.clear();
        for (const Move& move : moves) {
            std::shared_ptr<MotionCommand> command;
            if (move.joint) {
                auto joint = std::make_shared<CommandJoint>(nullptr, nullptr, move.joints);
                joint->m_VelPercent = move.vel;
                command = joint;
            } else {
                const std::array<double, 3> o = InPlane(move.offset);
                const Vector3 target{static_cast<float>(p.x + o[0]), static_cast<float>(p.y + o[1]),
                                     static_cast<float>(p.z + o[2])};
                auto line =
                    std::make_shared<CommandLinear>(nullptr, nullptr, target, Vector3{m_Home.a, m_Home.b, m_Home.c},
                                                    std::array<float, 3>{}, "#base", nullptr);
                line->m_Vel = move.vel;
                command = line;
            }
            command->m_Acc = 100;
            command->m_Smooth = move.smooth;
            m_Commands.push_back(command);
        }
        Rewind();
    }
    void Rewind()
    {
        RobotState start = m_Home;
        for (std::size_t i = 0; i < m_Commands.size(); ++i) {
            if (i == 0)
                m_Generator->SetFirstCmd(m_Commands[i], &start, 0, 1);
            else
                m_Generator->SetNextCmd(m_Commands[i], static_cast<int>(i), static_cast<int>(i + 1));
        }
    }

    // The planned path's set-points, one a cycle, from home to its end;
    // pieces: where the path comes to rest between them (the set-point
    // index after each blend of no time).
    std::vector<std::array<float, 9>> Run(std::vector<std::size_t>& stops)
    {
        std::vector<std::array<float, 9>> points{m_Home.targetJointPos};
        RobotState current = m_Home;
        const long cycleUs = static_cast<long>(CycleMs() * 1000.0);
        long pathUs = 0;
        stops.clear();
        const auto& elements = m_Generator->m_Elements;
        int lastElement = 0;
        for (int cycle = 0; cycle < 200000; ++cycle) {
            int command = -1;
            long advanced = 0;
            const int result =
                m_Generator->GetJointPosition(pathUs, pathUs + cycleUs, static_cast<long>(CycleMs()), current, -1,
                                              current.targetJointPos.data(), command, advanced);
            m_Kinematic->SetJoints(current.targetJointPos, false);
            m_Kinematic->GetPosition(current);
            for (int k = lastElement; k < m_Generator->m_CurrentElement && k < static_cast<int>(elements.size()); ++k)
                if (k % 2 == 1 && !(elements[static_cast<std::size_t>(k)]->GetDuration() > 0.0f))
                    stops.push_back(points.size());
            lastElement = m_Generator->m_CurrentElement;
            points.push_back(current.targetJointPos);
            if (result != -1)
                break;
            pathUs += advanced;
        }
        return points;
    }

    // The TCP of each set-point.
    std::vector<std::array<double, 3>> Tcp(const std::vector<std::array<float, 9>>& points) const
    {
        std::vector<std::array<double, 3>> tcp;
        for (const auto& joints : points) {
            m_Kinematic->SetJoints(joints, false);
            RobotState state;
            m_Kinematic->GetPosition(state);
            const Vector3 t = state.tcp.GetTranslation();
            tcp.push_back({t.x, t.y, t.z});
        }
        return tcp;
    }

private:
    KinematicFamily m_Family;
    ZorvanBench::DataFolder m_Folder;
    std::unique_ptr<Zorvan::RobotMaster> m_Robot;
    std::shared_ptr<PathGenerator_02Linear> m_Generator;
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> m_Kinematic;
    DataTypes::MotionLimits m_Limits;
    RobotState m_Home;
    std::vector<std::shared_ptr<MotionCommand>> m_Commands;
};

// A program's time and its least time.
struct Timing {
    double seconds = 0.0;
    double least = 0.0;
};

// Times the set-points from the first that moves to the last; the least
// time piece by piece between the stops, joint moves with each joint's
// share (percent) of its velocity and its jerk, lines with the TCP's.
Timing Measure(const FamilyRobot& robot, const std::vector<std::array<float, 9>>& points,
               const std::vector<std::size_t>& stops, bool joint, float vel, int joints)
{
    Timing timing;
    std::size_t first = 0, last = 0;
    for (std::size_t i = 1; i < points.size(); ++i)
        if (points[i] != points[i - 1]) {
            first = first == 0 ? i : first;
            last = i;
        }
    if (last <= first)
        return timing;
    timing.seconds = static_cast<double>(last - first + 1) * robot.CycleMs() / 1000.0;
    const DataTypes::MotionLimits& limits = robot.Limits();
    ZorvanTest::LeastTimeLimits least;
    least.joints = static_cast<std::size_t>(joints);
    ZorvanTest::LeastTimeJerk jerk;
    for (std::size_t j = 0; j < 9; ++j) {
        least.vel[j] = limits.jointVel[j] * (joint ? vel / 100.0 : 1.0);
        least.acc[j] = limits.jointAcc[j];
        if (joint)
            jerk.jerk[j] = limits.jointAccInc[j];
    }
    if (!joint) {
        least.tcpVel = vel;
        least.tcpAcc = limits.cartAcc;
        least.tcpJerk = limits.cartAccInc;
    }
    std::size_t from = first - 1;
    std::vector<std::size_t> ends;
    for (const std::size_t stop : stops)
        if (stop > from + 1 && stop <= last)
            ends.push_back(stop);
    ends.push_back(last + 1);
    for (const std::size_t end : ends) {
        const std::vector<std::array<float, 9>> piece(points.begin() + static_cast<std::ptrdiff_t>(from),
                                                      points.begin() + static_cast<std::ptrdiff_t>(end));
        timing.least += ZorvanTest::LeastPathSeconds(piece, robot.Tcp(piece), least, jerk);
        from = end - 1;
    }
    return timing;
}

// The programs, for robot (its speeds).
std::vector<Move> Program(const std::string& name, const FamilyRobot& robot, int joints)
{
    const float vel = static_cast<float>(std::min(200.0, robot.Limits().cartVel));
    const float full = static_cast<float>(robot.Limits().cartVel);
    const auto line = [](double dx, double dy, double dz, float v, float smooth) {
        Move move;
        move.offset = {dx, dy, dz};
        move.vel = v;
        move.smooth = smooth;
        return move;
    };
    std::vector<Move> moves;
    if (name == "line") {
        moves.push_back(line(100, 0, 0, vel, 0));
    } else if (name == "split_line") {
        for (int i = 1; i <= 50; ++i)
            moves.push_back(line(2.0 * i, 0, 0, vel, i < 50 ? 100 : 0));
    } else if (name == "curve_moves") {
        for (int i = 1; i <= 50; ++i) {
            const double angle = 2.0 * i / 100.0;
            moves.push_back(line(100.0 * std::sin(angle), 100.0 * (1.0 - std::cos(angle)), 0, vel, i < 50 ? 100 : 0));
        }
    } else if (name == "joint_moves") {
        for (int i = 1; i <= 50; ++i) {
            const double x = i / 50.0;
            Move move;
            move.joint = true;
            std::copy(robot.Home().targetJointPos.begin(), robot.Home().targetJointPos.end(), move.joints.begin());
            const double f[3] = {0.04 * x, 0.02 * std::sin(3.0 * M_PI * x), 0.02 * (1.0 - std::cos(2.0 * M_PI * x))};
            // A share of a range of 200 units either way.
            for (int j = 0; j < std::min(joints, 3); ++j)
                move.joints[static_cast<std::size_t>(j)] += static_cast<float>(f[j] * 500.0);
            move.vel = 80;
            move.smooth = i < 50 ? 100 : 0;
            moves.push_back(move);
        }
    } else if (name == "square") {
        moves = {line(80, 0, 0, full, 50), line(80, 80, 0, full, 50), line(0, 80, 0, full, 50), line(0, 0, 0, full, 0)};
    } else if (name == "back") {
        moves = {line(60, 0, 0, full, 50), line(60, 0, 0, full, 50), line(0, 0, 0, full, 0)};
    }
    return moves;
}

void PathTime(benchmark::State& state, const KinematicFamily& family, const std::string& program)
{
    FamilyRobot robot(family);
    if (!robot.Ready()) {
        state.SkipWithError("no path generator");
        return;
    }
    const int joints = std::clamp(robot.Generator().GetNrRobotJoints(), 0, 6);
    const std::vector<Move> moves = Program(program, robot, joints);
    robot.Queue(moves);
    ZorvanBench::CallTimer timer;
    for (auto _ : state) {
        robot.Rewind();
        std::string refusal;
        timer.Time(state, [&] {
            try {
                robot.Generator().ComputePath();
            } catch (const std::exception& e) {
                refusal = e.what();
            }
        });
        if (!refusal.empty() || !robot.Generator().m_PathAvailable.load()) {
            state.SkipWithError(("the path was refused: " + refusal).c_str());
            return;
        }
    }
    timer.Report(state);
    robot.Rewind();
    robot.Generator().ComputePath();
    std::vector<std::size_t> stops;
    const std::vector<std::array<float, 9>> points = robot.Run(stops);
    const Timing timing = Measure(robot, points, stops, moves.front().joint, moves.front().vel, joints);
    state.counters["seconds"] = timing.seconds;
    state.counters["least_seconds"] = timing.least;
    state.counters["factor"] = timing.least > 0.0 ? timing.seconds / timing.least : 0.0;
    if (program == "split_line") {
        robot.Queue(Program("line", robot, joints));
        robot.Generator().ComputePath();
        const std::vector<std::array<float, 9>> one = robot.Run(stops);
        const Timing single = Measure(robot, one, stops, false, moves.front().vel, joints);
        state.counters["vs_one_move"] = single.seconds > 0.0 ? timing.seconds / single.seconds : 0.0;
    }
}

const bool kRegistered = [] {
    for (const KinematicFamily& family : ZorvanTest::KinematicFamilies())
        for (const char* program : {"line", "split_line", "curve_moves", "joint_moves", "square", "back"})
            benchmark::RegisterBenchmark((std::string("PathTime/") + program + "/" + family.name).c_str(),
                                         [&family, program](benchmark::State& state) {
                                             PathTime(state, family, program);
                                         })
                ->Iterations(3)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
