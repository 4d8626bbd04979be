#pragma once
// The main loop's disk writes (the persistent variables, the debounced
// project save) on a thread of their own. A write waits for the disk, and a
// flush on a busy one takes a few hundred milliseconds; the main loop that
// waited with it sent no STATUS to any client meanwhile. The loop now only
// asks, and the worker writes.
//
// Each job has a slot: a request for a slot whose job has not started yet
// is the same request, so a slow disk never piles up writes; a request
// while its job runs runs the job once more afterwards, so nothing asked
// for after a write began is left out. Jobs run one at a time, in slot
// order.
//
// Threads: [main loop] Request; [any] IsIdle; [save worker] the jobs. The
// destructor lets the job in progress finish and drops requests that have
// not started (the ordered shutdown writes both again).

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Zorvan {

class SaveWorker {
public:
    using Job = std::function<void()>;

    // jobs[i] runs after Request(i). An exception a job throws is logged
    // as an ERROR; the worker goes on.
    explicit SaveWorker(std::vector<Job> jobs);
    ~SaveWorker();
    SaveWorker(const SaveWorker&) = delete;
    SaveWorker& operator=(const SaveWorker&) = delete;

    // Returns at once; a slot outside the jobs is ignored.
    void Request(std::size_t slot);
    // No job runs and none is asked for.
    bool IsIdle() const;

private:
    void Run();

    const std::vector<Job> m_Jobs;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::vector<bool> m_Requested; // m_Mutex
    bool m_Running = false; // m_Mutex
    bool m_Stop = false; // m_Mutex
    std::thread m_Thread;
};

} // namespace Zorvan
