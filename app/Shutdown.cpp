/*
 * Serialises the ways of ending the process and latches how far they got. Software and power
 * requests take the sequence mutex, run the shared sequence and then end the process or run a
 * system command; requests from threads that must not run the sequence are parked in an atomic
 * until the main loop collects them. Exit, command and sleep go through replaceable functions,
 * which are copied under their own mutex and called after it is released. The sequence mutex is
 * always the outer lock, with the reference and seam mutexes taken briefly inside it.
 */
#include "app/Shutdown.h"

#include "app/ProcessGlobals.h"
#include "app/ShutdownRobotBinding.h"
#include "core/Log.h"
#include "core/Process.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace Zorvan {

namespace {

using Logging::LogLevel;

// Everything static lives in one object created on first use, so that a
// request during static initialisation or after main finds it intact.
struct ShutdownState {
    std::mutex referenceMutex;
    std::weak_ptr<ProjectManager> projectManager; // referenceMutex
    std::weak_ptr<RobotMaster> robotMaster; // referenceMutex

    // Held for a whole sequence and its end.
    std::mutex sequenceMutex;
    // Set by EndProcess and cleared only by Reset; once true, ShutdownSoftware skips the sequence
    // and PowerCommand returns without acting.
    std::atomic<bool> processEnding{false};
    std::atomic<bool> powerRequested{false};
    std::atomic<int> sequences{0};

    // Holds a Kind as int, where 0 is Kind::None and means that no request waits.
    std::atomic<int> pendingKind{0};
    std::atomic<bool> pendingWrite{true};

    std::mutex seamMutex;
    Shutdown::ExitFunction exit; // seamMutex
    Shutdown::CommandFunction command; // seamMutex
    Shutdown::SleepFunction sleep; // seamMutex
};

ShutdownState& State()
{
    static ShutdownState* state = new ShutdownState(); // never destroyed: threads may shut down at exit
    return *state;
}

} // namespace

void Shutdown::Init(std::weak_ptr<ProjectManager> projectManager, std::weak_ptr<RobotMaster> robotMaster)
{
    std::lock_guard lock(State().referenceMutex);
    State().projectManager = std::move(projectManager);
    State().robotMaster = std::move(robotMaster);
}

std::weak_ptr<ProjectManager> Shutdown::GetProjectManager()
{
    // Returns a copy made under the lock, so a concurrent Init cannot change it while the caller
    // locks it.
    std::lock_guard lock(State().referenceMutex);
    return State().projectManager;
}

std::weak_ptr<RobotMaster> Shutdown::GetRobotMaster()
{
    std::lock_guard lock(State().referenceMutex);
    return State().robotMaster;
}

void Shutdown::CountSequence() { State().sequences.fetch_add(1); }

void Shutdown::SleepFor(std::chrono::milliseconds duration)
{
    SleepFunction sleep;
    {
        std::lock_guard lock(State().seamMutex);
        // Copied out so that the seam mutex is free during the sleep; holding it would block the
        // setters, and EndProcess too, for the whole duration.
        sleep = State().sleep;
    }
    if (sleep)
        sleep(duration);
    else
        std::this_thread::sleep_for(duration); // resumed after signals
}

void Shutdown::ShutdownInternal(bool writeConfiguration)
{
    // Neither latch is set here, so a later software or power request still runs a full sequence
    // of its own.
    std::lock_guard lock(State().sequenceMutex);
    RunSequence(writeConfiguration);
}

void Shutdown::EndProcess(int status)
{
    // Latched before the exit function is called, so the latch stays set even when a test's
    // function leaves by throwing.
    State().processEnding.store(true);
    ExitFunction exit;
    {
        std::lock_guard lock(State().seamMutex);
        exit = State().exit;
    }
    if (exit)
        exit(status);
    // Also reached when a replaced exit function returns, which keeps the promise that this method
    // does not.
    ExitProcess(status);
}

void Shutdown::ShutdownSoftware(bool writeConfiguration)
{
    // Held until the process ends, so a second caller blocks here instead of running a sequence
    // beside the first. If a replaced exit function throws, the lock is released and the next
    // caller finds processEnding set.
    std::unique_lock lock(State().sequenceMutex);
    if (!State().processEnding.load()) {
        Log::addInfo("Software shutdown...");
        RunSequence(writeConfiguration);
        Log::addInfo("Shutdown complete");
    }
    EndProcess(0);
}

void Shutdown::PowerCommand(Kind kind, bool writeConfiguration)
{
    const bool reboot = kind == Kind::Reboot;
    // The first power-off or reboot request wins; later ones (the PLC input
    // and the base module repeat theirs) return at once.
    if (State().powerRequested.exchange(true))
        return;
    std::unique_lock lock(State().sequenceMutex);
    if (State().processEnding.load())
        return;
    Log::addInfo(reboot ? "Rebooting the system..." : "Shutting down the system...");
    RunSequence(writeConfiguration);
    // Bound again after the sequence; with no robot master left the result is null, the simulation
    // check is passed over and the command runs.
    const std::unique_ptr<ShutdownRobotLink> robot = BindShutdownRobot(GetRobotMaster().lock());
    if (robot && robot->IsSimulation()) {
        Log::addWarn("System shutdown prevented due to simulation mode!");
        EndProcess(0);
    }
    CommandFunction command;
    {
        std::lock_guard seamLock(State().seamMutex);
        command = State().command;
    }
    const std::vector<std::string> arguments{"systemctl", reboot ? "reboot" : "poweroff"};
    // The sequence mutex is still held while the command runs, so a software shutdown arriving
    // meanwhile waits for the command to return and then runs its own sequence.
    const int result = command ? command(arguments) : RunCommand(arguments);
    if (result < 0)
        Log::addError(reboot ? "Could not execute reboot" : "Could not execute shutdown");
}

void Shutdown::ShutdownSystem(bool writeConfiguration) { PowerCommand(Kind::PowerOff, writeConfiguration); }

void Shutdown::RestartSystem(bool writeConfiguration) { PowerCommand(Kind::Reboot, writeConfiguration); }

void Shutdown::ShutdownApplication()
{
    Log::addInfo("Shutdown requested...");
    // Raised first so that the main loop stops as well; its own exit path then waits at the
    // sequence mutex.
    flagStop.store(true, std::memory_order_release);
    ShutdownSoftware(true);
}

void Shutdown::Request(Kind kind, bool writeConfiguration)
{
    if (kind == Kind::None)
        return;
    int expected = static_cast<int>(Kind::None);
    State().pendingWrite.store(writeConfiguration);
    // Succeeds only while the kind is still None: with PowerOff (2) pending, a Reboot (3) leaves
    // the 2 in place and logs nothing.
    if (State().pendingKind.compare_exchange_strong(expected, static_cast<int>(kind)))
        Log::addInfo("Shutdown: request taken over by the main loop");
}

bool Shutdown::HasPendingRequest() { return State().pendingKind.load() != static_cast<int>(Kind::None); }

void Shutdown::RunPendingRequest()
{
    if (!HasPendingRequest())
        return;
    // Taking the kind also clears it, so one request is carried out once and a new one can be left
    // while the sequence runs.
    const auto kind = static_cast<Kind>(State().pendingKind.exchange(static_cast<int>(Kind::None)));
    const bool write = State().pendingWrite.load();
    switch (kind) {
    case Kind::Software: ShutdownSoftware(write);
    case Kind::PowerOff: // ShutdownSoftware never returns
        ShutdownSystem(write);
        break;
    case Kind::Reboot: RestartSystem(write); break;
    case Kind::None: break;
    }
}

void Shutdown::SetExitFunction(ExitFunction exit)
{
    std::lock_guard lock(State().seamMutex);
    State().exit = std::move(exit);
}

void Shutdown::SetCommandFunction(CommandFunction command)
{
    std::lock_guard lock(State().seamMutex);
    State().command = std::move(command);
}

void Shutdown::SetSleepFunction(SleepFunction sleep)
{
    std::lock_guard lock(State().seamMutex);
    State().sleep = std::move(sleep);
}

void Shutdown::Reset()
{
    // The setters take their mutexes themselves, so none may be held here.
    Init({}, {});
    State().processEnding.store(false);
    State().powerRequested.store(false);
    State().pendingKind.store(0);
    State().pendingWrite.store(true);
    State().sequences.store(0);
    SetExitFunction({});
    SetCommandFunction({});
    SetSleepFunction({});
}

int Shutdown::GetSequenceCount() { return State().sequences.load(); }

void Shutdown::ExitProcess(int status)
{
    // Every log writer flushes per line; the standard streams may hold the
    // console's last output. No static destructor may run: the CRI, CAN and
    // cycle threads still use those objects. Only the output streams: the
    // console keyboard may hold standard input's lock while it waits for a
    // line, so flushing every stream would wait for ever.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

int Shutdown::RunCommand(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return -1;
    try {
        System::Process process;
        System::ProcessOptions options;
        options.pipeStdout = false;
        // The vector is passed whole, program name included, so its first entry serves both as the
        // program and as argument zero.
        process.Start(arguments.front(), arguments, options);
        if (!process.Wait(std::chrono::minutes(1)))
            Log::instance()->addInternal(LogLevel::WARN, "Shutdown: '%s' did not end within a minute",
                                         arguments.front().c_str());
        // Means only that the command was started: a timeout also gives 0, and the command's own
        // exit status is not looked at. A negative result comes from an empty vector or an
        // exception.
        return 0;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Shutdown: %s", e.what());
        return -1;
    }
}

} // namespace Zorvan
