#pragma once
// The process: start-up sequence, supervisory main loop and its exit into
// the ordered shutdown. main() only calls RunProcess.
//
// The signal handlers come first, before any front end listens: a SIGINT,
// SIGTERM or SIGHUP during the start-up sets the stop flag only; the
// start-up still ends whole (so that the shutdown's save finds the
// programs loaded and the apps enabled as the project names them) but
// starts nothing more (no logic program, no motors, no greeting, its
// pauses cut short), and the main loop's first pass takes the ordered
// shutdown.
//
// Start-up (main thread, in this order): banner; start-up settings from
// StartUp.xml and the command line (help, version, write-back and invalid
// options end here with status 0, before a robot master exists); the
// configuration report; robot master, cloud client, state object paths,
// project manager and the one project read; display, CRI server (its
// auto-shutdown bound to the software shutdown), position interface on the
// configured CRI port + 20, Modbus server, gamepad. Only after a successful
// read: apps and their server, persistent variables, the control cycle, the
// programs (the logic program always in REPEAT), the ordered shutdown's
// references, motors on in simulation, the greeting. Then the main loop.
//
// Shutdown requests of the CAN reader (hardware protocol) are left for the
// main loop, which runs them on the main thread.
//
// The steps that need the robot master itself (its construction, its hooks,
// the front ends' links, the program start) live in its start-up binding,
// app/StartUpRobotBinding.h; StartUp.cpp holds the robot master only
// through it.
//
// The process never returns from RunProcess after the main loop started: it
// ends in the ordered shutdown (status 0), or with status 255 after an
// exception, logs flushed and without static destructors, as the CRI, CAN
// and cycle threads still run.

#include "app/MainLoop.h"

#include <filesystem>
#include <functional>

namespace Zorvan {

struct ProcessOptions {
    // Carries out operator commands on the main thread in place of the
    // operator command table (OperatorCommands), which runs by default.
    MainLoop::CommandExecutor executor;
};

// The folder of the running executable (/proc/self/exe); the parent of
// argv0 only when that cannot be read.
std::filesystem::path ExecutableFolder(const char* argv0);

// Runs the whole process; returns only the exit status of a command line
// that ends the process before the start-up.
int RunProcess(int argc, char** argv, const ProcessOptions& options = {});

} // namespace Zorvan
