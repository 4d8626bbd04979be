/*
 * Holds the process-wide state through which a signal ends the program. A handler stores its
 * signal number and then raises the stop flag; logging and the shutdown sequence wait until the
 * main thread calls ExitAfterMainLoop, because neither may run inside a signal handler. The
 * operator slot and the display are built on first call instead, and the language makes that first
 * call thread-safe.
 */
#include "app/ProcessGlobals.h"

#include "app/Display4DS.h"
#include "app/Shutdown.h"
#include "core/Log.h"

#include <csignal>

#include <signal.h>

namespace Zorvan {

constinit std::atomic<bool> flagStop{false};
constinit std::atomic<int> receivedSignal{0};

OperatorSlot& Keys()
{
    static OperatorSlot* slot = new OperatorSlot(); // never destroyed: the console thread may still use it
    return *slot;
}

Display4DS& Display()
{
    static Display4DS* display = new Display4DS(); // never destroyed: its threads may still run at exit
    return *display;
}

extern "C" void SIGINT_Handler(int)
{
    // The number goes in before the release store of the flag, so a reader that sees the flag with
    // acquire also sees the number.
    receivedSignal.store(SIGINT, std::memory_order_relaxed);
    flagStop.store(true, std::memory_order_release);
}

extern "C" void SIGTERM_Handler(int)
{
    receivedSignal.store(SIGTERM, std::memory_order_relaxed);
    flagStop.store(true, std::memory_order_release);
}

extern "C" void SIGHUP_Handler(int)
{
    receivedSignal.store(SIGHUP, std::memory_order_relaxed);
    flagStop.store(true, std::memory_order_release);
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

bool InstallSignalHandlers()
{
    bool installed = true;
    struct sigaction hangup {};
    // A null new action makes sigaction only report the current one, so an inherited SIG_IGN is
    // found without being changed.
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler == SIG_IGN) {
        Log::addInfo("SIGHUP stays ignored, as the process was started");
    } else if (std::signal(SIGHUP, SIGHUP_Handler) == SIG_ERR) {
        Log::addError("Could not install SIGHUP signal handler");
        installed = false;
    }
    // A failed installation does not stop the others from being tried, so one start logs every
    // failure.
    if (std::signal(SIGINT, SIGINT_Handler) == SIG_ERR) {
        Log::addError("Could not install SIGINT signal handler");
        installed = false;
    }
    if (std::signal(SIGTERM, SIGTERM_Handler) == SIG_ERR) {
        Log::addError("Could not install SIGTERM signal handler");
        installed = false;
    }
    return installed;
}

void ExitAfterMainLoop()
{
    switch (receivedSignal.load(std::memory_order_relaxed)) {
    case SIGINT: Log::addInfo("SIGINT received."); break;
    case SIGTERM: Log::addInfo("SIGTERM received."); break;
    case SIGHUP: Log::addInfo("SIGHUP received."); break;
    // Zero means the stop flag was raised without a signal, as Shutdown::ShutdownApplication does.
    default: break;
    }
    Log::addInfo("Zorvan: Exiting...");
    Shutdown::ShutdownSoftware(true);
}

} // namespace Zorvan
