/*
 * Runs a job, turns an escaping exception into a report, then empties both callables.
 */
#include "core/WorkerJob.h"

#include <exception>

namespace Zorvan {

void RunWorkerJob(std::function<void()>& job, WorkerFailureReport& report)
{
    try {
        job();
    } catch (const std::exception& e) {
        if (report)
            report(e.what());
    } catch (...) {
        if (report)
            report(nullptr);
    }
    // Reached after a caught exception too.
    job = nullptr;
    report = nullptr;
}

} // namespace Zorvan
