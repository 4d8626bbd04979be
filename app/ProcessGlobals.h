#pragma once
// The process-wide objects of the main unit: the main loop's stop flag, the
// signal that set it, the console's operator slot (`keys`) and the serial
// status display (`disp`), and the signal handlers.
//
// SIGINT, SIGTERM and SIGHUP (the terminal or SSH session that started the
// process closed) all take the ordered shutdown: the program stops, the
// robot resets, the variables and the project are saved. A process started
// with SIGHUP ignored (nohup) keeps ignoring it. SIGPIPE is ignored from
// the start: a console or sound pipe whose reader went away fails its
// writes (that output is dropped) instead of ending the process.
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
// SIGINT, SIGTERM or SIGHUP once a handler ran, else 0.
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
extern "C" void SIGHUP_Handler(int signal);

// [setup] First thing of the process: SIGPIPE ignored.
void IgnoreBrokenPipes();

// Installs the handlers with signal() (SIGHUP's only when it is not
// ignored); a failure is logged at ERROR ("Could not install SIGINT signal
// handler", ... SIGTERM ..., ... SIGHUP ...). Returns whether all were
// installed.
bool InstallSignalHandlers();

// The main loop's exit path: logs the received signal ("SIGINT received.",
// "SIGTERM received." or "SIGHUP received."), then "Zorvan: Exiting..." and
// runs the ordered software shutdown, which ends the process with status 0.
[[noreturn]] void ExitAfterMainLoop();

} // namespace Zorvan
