#pragma once
// One worker's job as every kind of worker runs it (DetachedWorkers,
// OwnedWorkers): an exception that escapes the job goes to the report, and
// both are let go on the worker's own thread before it signals its end.
//
// Threads: the worker's.

#include <functional>

namespace Zorvan {

// An exception that escaped a job: its text, or null for one that is no
// std::exception.
using WorkerFailureReport = std::function<void(const char* what)>;

// Runs job; a missing report drops the exception. Afterwards job and report
// are empty.
void RunWorkerJob(std::function<void()>& job, WorkerFailureReport& report);

} // namespace Zorvan
