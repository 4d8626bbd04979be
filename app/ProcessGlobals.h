#pragma once
// The process-wide objects of the main unit: the main loop's stop flag, the
// signal that set it, the console's operator slot (`keys`) and the serial
// status display (`disp`), and the SIGINT and SIGTERM handlers.
//
// The stop flag and the signal number are lock-free atomics with constant
// initialisation, the only objects the handlers touch. The slot and the
// display are created on first use; `main` touches them first, after the
// logger exists.
//
// Threads: the handlers run on whatever thread the signal interrupts; the
// flag is written with release and read with acquire semantics.

#include "app/OperatorSlot.h"

#include <atomic>

namespace Zorvan {

class Display4DS;

// True ends the main loop at the start of its next pass.
extern std::atomic<bool> flagStop;
// SIGINT or SIGTERM once a handler ran, else 0.
extern std::atomic<int> receivedSignal;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handlers may only touch lock-free atomics");

// The console's pending operator command and jog values.
OperatorSlot& Keys();
// The serial status display.
Display4DS& Display();

// Record the signal and set the stop flag; nothing else.
extern "C" void SIGINT_Handler(int signal);
extern "C" void SIGTERM_Handler(int signal);

// Installs both handlers with signal(); a failure is logged at ERROR
// ("Could not install SIGINT signal handler", ... SIGTERM ...). Returns
// whether both were installed.
bool InstallSignalHandlers();

// The main loop's exit path: logs the received signal ("SIGINT received."
// or "SIGTERM received."), then "Zorvan: Exiting..." and runs the ordered
// software shutdown, which ends the process with status 0.
[[noreturn]] void ExitAfterMainLoop();

} // namespace Zorvan
