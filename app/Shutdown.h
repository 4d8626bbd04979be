#pragma once
// The ordered shutdown: stop every motion source (the robot program with
// stop reason SHUTDOWN, the move-to, a mission, the position interface,
// jogging) along the controlled stop and hold them, wait until the drives
// report the arm at rest (at most a bound from the robot's limits, logged
// when it passes), reset the robot, switch the drives off, stop navigation
// and sensors of a mobile platform, give the control cycle five cycle
// times, close the position log, stop all apps, write the persistent
// variables, save the project file at once; then end the process with
// status 0, or power the board off, or reboot it (never in simulation).
//
// Every way of ending the process leads here: the signal handlers through
// the stop flag and the main loop's exit path, operator commands, the
// console, CRI and Modbus requests, the CRI auto-shutdown. Requests of the
// CAN reader and the control cycle only leave a request (Request...), which
// the main loop carries out on the main thread at its next pass: on those
// threads the sequence would wait for itself (the reset waits for replies
// that only the CAN reader delivers; the cycle would stop its own timer).
//
// Serialised and latched: one sequence at a time; once the process end has
// begun, a later request ends the process at once without a second
// sequence; once a power-off or reboot was asked for, later power-off and
// reboot requests return at once, so the command runs once. A software
// shutdown after a power-off command (the system's SIGTERM) runs the
// sequence again and ends the process.
//
// Power-off and reboot run "systemctl" with an argument vector, never
// through a shell; the process ends with the logs flushed and without
// static destructors, as the CRI, CAN and cycle threads still run. Both,
// and the five-cycle wait, go through functions that tests replace.
//
// Threads: [any] every operation (main thread, console, CRI readers and
// listener, Modbus listener); [bus reader, tick] only Request...;
// [setup] Init and the seams; [main loop] RunPendingRequest.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Zorvan {

class RobotMaster;
class ProjectManager;
class ShutdownRobotLink;

class Shutdown {
public:
    enum class Kind : int { None = 0, Software = 1, PowerOff = 2, Reboot = 3 };

    // Ends the process with the status; must not return (tests throw).
    using ExitFunction = std::function<void(int status)>;
    // Runs the command given as argument vector and waits for it; a
    // negative result when it could not be started.
    using CommandFunction = std::function<int(const std::vector<std::string>& arguments)>;
    using SleepFunction = std::function<void(std::chrono::milliseconds duration)>;

    Shutdown() = delete;

    // [setup] Stores both references (replacing earlier ones); called at the
    // end of a successful start-up only. Both stay weak: each sequence binds
    // the robot master (app/ShutdownRobotBinding.h) while it runs.
    static void Init(std::weak_ptr<ProjectManager> projectManager, std::weak_ptr<RobotMaster> robotMaster);
    static std::weak_ptr<ProjectManager> GetProjectManager();
    static std::weak_ptr<RobotMaster> GetRobotMaster();

    // The forced project save; ERROR lines without robot master or project
    // manager.
    static void WriteConfiguration();
    // The ordered sequence without the end; serialised with the others.
    static void ShutdownInternal(bool writeConfiguration);
    // "Software shutdown...", the sequence, "Shutdown complete", status 0.
    [[noreturn]] static void ShutdownSoftware(bool writeConfiguration);
    // "Shutting down the system...", the sequence, then "systemctl poweroff";
    // returns after the command (in simulation: WARN and status 0).
    static void ShutdownSystem(bool writeConfiguration);
    // The same with "Rebooting the system..." and "systemctl reboot".
    static void RestartSystem(bool writeConfiguration);
    // "Shutdown requested...", the stop flag, ShutdownSoftware(true).
    [[noreturn]] static void ShutdownApplication();

    // ---- Requests for the main loop --------------------------------------------
    // [any, bus reader, tick] Leaves the request and returns at once; a
    // request already pending stays (the first one wins).
    static void Request(Kind kind, bool writeConfiguration);
    static void RequestShutdownSystem(bool writeConfiguration) { Request(Kind::PowerOff, writeConfiguration); }
    static bool HasPendingRequest();
    // [main loop] Carries out a pending request (ShutdownSoftware does not
    // return); nothing without one.
    static void RunPendingRequest();

    // ---- Seams [setup] ------------------------------------------------------------------
    static void SetExitFunction(ExitFunction exit);
    static void SetCommandFunction(CommandFunction command);
    static void SetSleepFunction(SleepFunction sleep);
    // Empty references, no request, no latch, the default seams (tests).
    static void Reset();

    // The defaults: flushes the logs and standard streams and ends the
    // process without static destructors; runs the command with
    // System::Process and waits up to a minute for it.
    [[noreturn]] static void ExitProcess(int status);
    static int RunCommand(const std::vector<std::string>& arguments);

    // How many sequences ran (tests, diagnostics).
    static int GetSequenceCount();

private:
    // The sequence itself (ShutdownSequence.cpp); the sequence lock held.
    static void RunSequence(bool writeConfiguration);
    // Waits for the arm at rest, at most its bound, and logs how it ended.
    static void WaitForRest(ShutdownRobotLink& robot);
    static void CountSequence();
    static void SleepFor(std::chrono::milliseconds duration);
    static void PowerCommand(Kind kind, bool writeConfiguration);
    [[noreturn]] static void EndProcess(int status);
};

} // namespace Zorvan
