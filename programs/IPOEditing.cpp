// Programs built in memory: commands appended to the main program, and the
// one-command "MoveTo" programs of the move-to operations.

#include "programs/IPO.h"

#include "programs/PathGenerator.h"
#include "programs/commands/CommandDIO.h"
#include "programs/commands/CommandGripper.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandLinear.h"
#include "programs/commands/CommandRelative.h"
#include "programs/commands/CommandWait.h"

#include "core/Log.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace Zorvan::Programs {

using Logging::LogLevel;

namespace {

// Name given to a program list that starts out empty when the first command is appended; it serves
// as both program name and main program file.
constexpr const char* kNewProgram = "new.xml";
constexpr const char* kMoveToProgram = "MoveTo";

// The formatted line, at most 511 characters.
template <typename... Args>
std::string Format(const char* format, Args... args)
{
    // Holds 511 characters plus the terminating NUL; snprintf cuts longer text instead of
    // overrunning. The specifiers must match the argument types exactly, since a C variadic call
    // converts nothing to fit the format.
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// A move-to acceleration: above 100 is 100, a positive value stays, and 0
// or less keeps the command's default.
void SetMoveToAcceleration(Command& command, float acceleration)
{
    // With 150 the command gets 100, with 30 it gets 30, and with -5 it is left untouched. NaN
    // fails both comparisons, so it keeps the default as well.
    if (acceleration > 100.0f)
        command.m_Acc = 100.0f;
    else if (acceleration > 0.0f)
        command.m_Acc = acceleration;
}

// A percentage from a front end in 0..100; NaN counts as 0.
float Percent(float value) { return std::isnan(value) ? 0.0f : Clamp(value, 0.0f, 100.0f); }

// A move-to velocity that can move the robot (NaN cannot).
bool MovesAtAll(float velocity) { return static_cast<double>(velocity) > 0.001; }

} // namespace

// Gives each Cartesian or relative command a kinematic of its own, handed over by unique_ptr. The
// result is null when the callback receives no kinematic, so callers pass a possibly empty pointer
// on to the command.
std::unique_ptr<Kinematic::RobotKinematic> IPO::ClonePathGenKinematic() const
{
    // Filled from inside the callback, so the borrowed raw pointer is not used after the callback
    // returns; only the copy leaves this method.
    std::unique_ptr<Kinematic::RobotKinematic> clone;
    WithPathGenKinematics([&clone](const Kinematic::RobotKinematic* kinematic) {
        if (kinematic != nullptr)
            clone = kinematic->clone();
    });
    return clone;
}

// Common setup for motion commands built here rather than read from a program. With counts false
// the joint counts stay as constructed, while the motion limits are set in either case.
void IPO::PrepareBuiltMotion(Command& command, bool counts)
{
    if (counts) {
        // Without a path generator the command keeps its own counts.
        if (const std::shared_ptr<PathGenerator> generator = GetPathGenerator()) {
            // The local shared_ptr keeps the generator alive across both reads, so the two counts
            // come from the same generator even if another one is installed meanwhile.
            command.m_NrRobotJoints = generator->GetNrRobotJoints();
            command.m_NrExternalJoints = generator->GetNrExternalJoints();
        }
    }
    command.SetMotionLimits(GetMotionLimits());
}

// Adds the command at the end of the first program by copying the list, linking the command into
// the copy and publishing that copy. The line is logged only once the append has gone through; a
// refused command leaves the list, name and count as they were.
void IPO::AppendCommand(const std::shared_ptr<Command>& command, const std::string& line)
{
    // Taken before the running check and held until the end, so the check, the copy and the
    // publishing form one step with respect to other holders of the loader lock.
    LoaderLock loader(*this);
    // The cycle step reads the program while it runs; linking a command
    // into it then would change a successor under the step's feet.
    if (m_ReplayRunning.load()) {
        Log::instance()->addInternal(LogLevel::WARN, "%s: Cannot add a command while the program is running",
                                     GetIPOName());
        return;
    }
    // Done before publishing, so that whoever picks up the new list finds the command already
    // attached to the program memory.
    command->SetInterpreter(nullptr, m_ProgramMemory, nullptr);

    // A new list that shares the commands: a holder of the old one keeps
    // seeing it unchanged (apart from the link written below, which no
    // running step reads).
    const std::shared_ptr<const ProgramList> current = GetPrograms();
    auto programs = std::make_shared<ProgramList>(*current);
    // An empty list has no front() to append to, so a program is created first. Otherwise the
    // command joins the existing front program and the main program file keeps its name.
    if (programs->empty()) {
        programs->emplace_back(kNewProgram);
        m_MainProgramFile = kNewProgram;
    }
    auto& commands = programs->front().m_Commands;
    commands.push_back(command);
    const int index = static_cast<int>(commands.size()) - 1;
    // Links are indices into the command list. Appending to a list of one gives index 1: command 0
    // gets successor 1 and the new command gets predecessor 0. The first command has index 0 and
    // nothing before it; without this test, index - 1 would address far outside the list.
    if (index > 0) {
        commands[static_cast<std::size_t>(index - 1)]->m_Successor1 = index;
        command->m_Predecessor = index - 1;
    }
    {
        // The inner scope keeps the mutex for the name assignment alone; it is released before the
        // list is published.
        std::lock_guard lock(m_ProgramsMutex);
        m_LoadedProgramName = programs->front().m_FileName;
    }
    // The name and count are taken from the new list while this method still owns it. They must
    // stay ahead of the std::move below, after which programs may no longer be dereferenced.
    m_LoadedCommandCount.store(static_cast<int>(commands.size()));
    PublishPrograms(std::move(programs));
    Log::addInfo(line);
}

// Replaces the whole list with one program holding this single command, so no successor or
// predecessor needs writing. It does not check for a running program itself: callers hold the
// loader lock and have called UnloadForMoveTo first.
void IPO::LoadMoveTo(const std::shared_ptr<Command>& command)
{
    command->SetInterpreter(nullptr, m_ProgramMemory, nullptr);
    auto programs = std::make_shared<ProgramList>();
    programs->emplace_back(kMoveToProgram);
    programs->front().m_Commands.push_back(command);
    m_MainProgramFile = kMoveToProgram;
    {
        std::lock_guard lock(m_ProgramsMutex);
        m_LoadedProgramName = kMoveToProgram;
    }
    m_LoadedCommandCount.store(1);
    PublishPrograms(std::move(programs));
}

// First step of the move-to methods, called under their loader lock. Stop has to come before
// DeleteAll; when nothing runs or is paused, only the unloading happens.
void IPO::UnloadForMoveTo()
{
    // Unloading alone would cut the run off: no end event for its client,
    // and the next move planned from rest while the arm still moves.
    if (IsRunningOrPaused())
        Stop(USER, "");
    DeleteAll();
}

// ---- Appends

void IPO::AddCommandWait(int, long milliseconds)
{
    // CommandWait counts in int milliseconds.
    const int ms = static_cast<int>(std::clamp<long>(milliseconds, INT_MIN, INT_MAX));
    // The log line shows the requested time, not the clamped one. Where long has 64 bits, a
    // request of 3000000000 is stored as 2147483647 but printed as 3000000000.
    AppendCommand(std::make_shared<CommandWait>(ms), Format("IPO:     Added CommandWait %ld ms", milliseconds));
}

void IPO::AddCommandDIO(int, int channel, bool state)
{
    // Channels count from 0, so the highest valid one is DIGITAL_OUTPUTS - 1. Anything else is
    // logged as an error and no command is built.
    if (channel < 0 || channel >= CommandDIO::DIGITAL_OUTPUTS) {
        Log::instance()->addInternal(LogLevel::ERROR, "IPO: Cannot add CommandDIO, output %d outside 0..%d", channel,
                                     CommandDIO::DIGITAL_OUTPUTS - 1);
        return;
    }
    AppendCommand(std::make_shared<CommandDIO>(channel, state, false),
                  Format("IPO:     Added CommandDIO ch: %d state: %d", channel, state ? 1 : 0));
}

void IPO::AddCommandGripper(int, const std::array<float, 3>& values)
{
    // The three values go to the command in array order and without clamping here.
    AppendCommand(std::make_shared<CommandGripper>(values[0], values[1], values[2]),
                  Format("IPO:     Added CommandGripper %.1lf %.1lf %.1lf", double(values[0]), double(values[1]),
                         double(values[2])));
}

void IPO::AddCommandJoint(int, int, const std::array<float, 9>& joints, float velocity, float acceleration,
                          float smoothing)
{
    // The command is given the addresses of this object's offsets, not their values. Elements 0 to
    // 5 of joints are logged as robot joints and 6 to 8 as external ones.
    auto command = std::make_shared<CommandJoint>(&m_JointOffset, &m_CartOffset, joints);
    PrepareBuiltMotion(*command, true);
    // Joint motions take their speed as a percentage: 150 becomes 100, and -5 or NaN becomes 0.
    // Unlike in the move-to methods, an acceleration of 0 is stored as 0 here and does not select
    // the command's default.
    command->m_VelPercent = Percent(velocity);
    command->m_Acc = Percent(acceleration);
    command->m_Smooth = Percent(smoothing);
    AppendCommand(command,
                  Format("IPO:     Added joint motion %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf ext %.1lf %.1lf "
                         "%.1lf",
                         double(joints[0]), double(joints[1]), double(joints[2]), double(joints[3]), double(joints[4]),
                         double(joints[5]), double(joints[6]), double(joints[7]), double(joints[8])));
}

void IPO::AddCommandLinear(int, float x, float y, float z, float a, float b, float c, float e1, float e2, float e3,
                           float velocity, const std::string& frame, float acceleration, float smoothing)
{
    // Position, orientation and external axes are passed as separate groups, together with the
    // frame name and a private kinematic that may be null.
    auto command = std::make_shared<CommandLinear>(&m_JointOffset, &m_CartOffset, DataTypes::Vector3{x, y, z},
                                                   DataTypes::Vector3{a, b, c}, std::array<float, 3>{e1, e2, e3}, frame,
                                                   ClonePathGenKinematic());
    PrepareBuiltMotion(*command, true);
    // No upper bound: the path generation limits the speed.
    command->m_Vel = velocity > 0.0f ? velocity : 0.0f; // NaN too
    // Acceleration and smoothing are percentages even though the velocity is in mm/s.
    command->m_Acc = Percent(acceleration);
    command->m_Smooth = Percent(smoothing);
    AppendCommand(command,
                  Format("IPO:     Added Command Linear: %.1lf %.1lf %.1lf --  %.1lf %.1lf %.1lf  with %.1lf "
                         "mm/s",
                         double(x), double(y), double(z), double(a), double(b), double(c), double(command->m_Vel)));
}

void IPO::AddCommandRelativeJoint(int, int, const std::array<float, 9>& joints, float velocity, float acceleration,
                                  float smoothing)
{
    auto command = std::make_shared<CommandRelative>(&m_JointOffset, &m_CartOffset, joints, ClonePathGenKinematic());
    PrepareBuiltMotion(*command, true);
    // The speed of a relative joint motion is a percentage, so it goes to m_VelPercent; the
    // Cartesian variants below set m_Vel instead.
    command->m_VelPercent = Percent(velocity);
    command->m_Acc = Percent(acceleration);
    command->m_Smooth = Percent(smoothing);
    AppendCommand(command,
                  Format("IPO:     Added relative joint motion %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf ext %.1lf "
                         "%.1lf %.1lf",
                         double(joints[0]), double(joints[1]), double(joints[2]), double(joints[3]), double(joints[4]),
                         double(joints[5]), double(joints[6]), double(joints[7]), double(joints[8])));
}

// Shared by the base and tool appends, which differ only in type and frame. The type must be a
// valid RelMoType value, because the cast below does not check it.
void IPO::AppendRelativeCartesian(float x, float y, float z, float velocity, int type, const std::string& frame,
                                  float acceleration, float smoothing)
{
    // Orientation and external axes are zero, so an appended relative Cartesian motion carries a
    // translation only.
    auto command = std::make_shared<CommandRelative>(&m_JointOffset, &m_CartOffset, DataTypes::Vector3{x, y, z},
                                                     DataTypes::Vector3{0, 0, 0}, std::array<float, 3>{},
                                                     static_cast<CommandRelative::RelMoType>(type), frame,
                                                     ClonePathGenKinematic());
    PrepareBuiltMotion(*command, true);
    command->m_Vel = velocity > 0.0f ? velocity : 0.0f; // NaN too
    command->m_Acc = Percent(acceleration);
    command->m_Smooth = Percent(smoothing);
    AppendCommand(command,
                  Format("IPO:     Added relative linear motion %.1lf %.1lf %.1lf", double(x), double(y), double(z)));
}

void IPO::AddCommandRelativeLinear(int, float x, float y, float z, float velocity, const std::string& frame,
                                   float acceleration, float smoothing)
{
    AppendRelativeCartesian(x, y, z, velocity, CommandRelative::cartbase, frame, acceleration, smoothing);
}

void IPO::AddCommandRelativeTool(int, float x, float y, float z, float velocity, float acceleration, float smoothing)
{
    // Appended tool motions carry "#base" (the frame is not used in tool
    // mode); the move-to form carries "#tool".
    AppendRelativeCartesian(x, y, z, velocity, CommandRelative::carttool, "#base", acceleration, smoothing);
}

// ---- Move-to

void IPO::MoveJoint(const std::array<float, 9>& joints, float velocity, float acceleration)
{
    // Held over unloading, building and loading, so that no other holder of the loader lock can
    // put a program in between.
    LoaderLock loader(*this);
    // Runs before the velocity test on purpose of order: a call with velocity 0 still stops a
    // running program and unloads it, then returns with nothing loaded in its place.
    UnloadForMoveTo();
    if (!MovesAtAll(velocity)) {
        Log::instance()->addInternal(LogLevel::WARN, "IPO: MoveJoint not possible, velocity too low (%f)",
                                     static_cast<double>(velocity));
        return;
    }
    auto command = std::make_shared<CommandJoint>(&m_JointOffset, &m_CartOffset, joints);
    PrepareBuiltMotion(*command, true);
    // Only the upper bound is needed, since MovesAtAll has already turned away NaN, zero and
    // negative values: 250 becomes 100 and 40 stays 40.
    command->m_VelPercent = std::min(velocity, 100.0f);
    SetMoveToAcceleration(*command, acceleration);
    LoadMoveTo(command);
}

void IPO::MoveLinear(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                     const std::array<float, 3>& external, float velocity, const std::string& frame, float acceleration)
{
    LoaderLock loader(*this);
    UnloadForMoveTo();
    if (!MovesAtAll(velocity)) {
        Log::instance()->addInternal(LogLevel::WARN, "IPO: MoveLinear not possible, velocity too low (%f)",
                                     static_cast<double>(velocity));
        return;
    }
    auto command = std::make_shared<CommandLinear>(&m_JointOffset, &m_CartOffset, position, orientation, external,
                                                   frame, ClonePathGenKinematic());
    PrepareBuiltMotion(*command, true);
    // The limit is a double, so the comparison is made in double and the result narrowed
    // afterwards. With a cartVel of 200, a request of 500 gives 200 and one of 50 stays 50. An
    // appended linear motion is not capped this way.
    command->m_Vel = static_cast<float>(std::min(static_cast<double>(velocity), GetMotionLimits().cartVel));
    SetMoveToAcceleration(*command, acceleration);
    LoadMoveTo(command);
}

void IPO::MoveRelativeJoint(const std::array<float, 9>& joints, float velocity, float acceleration)
{
    LoaderLock loader(*this);
    UnloadForMoveTo();
    // The threshold applies to the percentage here, and to the Cartesian speed in the linear
    // variants. A refused call leaves no program loaded.
    if (!MovesAtAll(velocity)) {
        Log::instance()->addInternal(LogLevel::WARN, "IPO: MoveRelativeJoint not possible, velocity too low (%f)",
                                     static_cast<double>(velocity));
        return;
    }
    auto command = std::make_shared<CommandRelative>(&m_JointOffset, &m_CartOffset, joints, ClonePathGenKinematic());
    PrepareBuiltMotion(*command, true);
    // Unchanged, as the front ends send it; the path generation limits it.
    command->m_VelPercent = velocity;
    SetMoveToAcceleration(*command, acceleration);
    LoadMoveTo(command);
}

// Common body of the base and tool moves. The name is used only in the warning, so that the log
// shows which public method was called; type is cast unchecked and must be a RelMoType value.
void IPO::MoveRelativeCartesian(const char* name, const DataTypes::Vector3& position,
                                const DataTypes::Vector3& orientation, const std::array<float, 3>& external,
                                float velocity, int type, const std::string& frame, float acceleration)
{
    LoaderLock loader(*this);
    UnloadForMoveTo();
    if (!MovesAtAll(velocity)) {
        Log::instance()->addInternal(LogLevel::WARN, "IPO: %s not possible, velocity too low (%f)", name,
                                     static_cast<double>(velocity));
        return;
    }
    // Unlike the appended relative motions, this one passes on the caller's orientation and
    // external axes, so it can turn and move external axes as well as translate.
    auto command = std::make_shared<CommandRelative>(&m_JointOffset, &m_CartOffset, position, orientation, external,
                                                     static_cast<CommandRelative::RelMoType>(type), frame,
                                                     ClonePathGenKinematic());
    PrepareBuiltMotion(*command, true);
    command->m_Vel = static_cast<float>(std::min(static_cast<double>(velocity), GetMotionLimits().cartVel));
    SetMoveToAcceleration(*command, acceleration);
    LoadMoveTo(command);
}

void IPO::MoveRelativeBase(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                           const std::array<float, 3>& external, float velocity, const std::string& frame,
                           float acceleration)
{
    MoveRelativeCartesian("MoveRelativeBase", position, orientation, external, velocity, CommandRelative::cartbase,
                          frame, acceleration);
}

void IPO::MoveRelativeTool(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                           const std::array<float, 3>& external, float velocity, float acceleration)
{
    // There is no frame parameter for tool moves, so the frame name is fixed here, while the base
    // variant forwards the one it was given.
    MoveRelativeCartesian("MoveRelativeTool", position, orientation, external, velocity, CommandRelative::carttool,
                          "#tool", acceleration);
}

} // namespace Zorvan::Programs
