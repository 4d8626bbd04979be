#pragma once
// Which app processes a controller runs, kept in one file per app, so that
// the next start can end the processes an earlier run left behind (a
// controller killed before it could stop its apps) and never another one.
// A process is known by its pid together with its start time and the boot
// it started in; a record counts only once the controller that wrote it is
// gone, known the same way.
//
// Threads: [any]; reads /proc and the record files, blocks on the disk.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Zorvan::Apps {

struct ProcessIdentity {
    pid_t pid = 0;
    // Clock ticks from the boot to the process's start (/proc/<pid>/stat).
    unsigned long long startTicks = 0;
    pid_t group = 0;
};

// The process of that pid now; empty when there is none or it has ended
// (a zombie).
std::optional<ProcessIdentity> ReadProcessIdentity(pid_t pid);

// This boot's id; empty when the system does not tell.
std::string BootId();

// One line of a record: child, started by owner, in boot.
std::string ProcessRecordLine(const std::string& boot, const ProcessIdentity& owner, const ProcessIdentity& child);

// The record of children of this process: a line for each that still runs.
std::string ProcessRecordText(const std::vector<pid_t>& children);

// Ends the processes the record files in folder name, each only while it is
// the process recorded (same boot, pid and start time) and the controller
// that wrote its record is gone: SIGTERM (to its process group when it
// leads one), SIGKILL to those still there after grace. The records of gone
// controllers are removed, those of a running one kept. Returns the number
// of processes signalled.
int EndLeftProcesses(const std::filesystem::path& folder, std::chrono::nanoseconds grace);

// A descriptor that refers to the process and becomes readable at its end;
// -1 where the kernel has none or the process is gone.
int OpenProcessFd(pid_t pid);

} // namespace Zorvan::Apps
