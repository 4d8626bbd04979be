#pragma once
// A thread of its own that plays the records one producer queues: the
// producer (the control cycle) only copies each record into a bounded
// RecordQueue and never waits, allocates or wakes anybody; the thread
// looks for records every pause, hands each to the handler in order and
// calls the batch callback once the queue ran empty (to flush, to report).
// The thread starts with Start, at set-up (records queued before wait for
// it). Destruction plays what is queued, calls the batch callback a last
// time (final) and ends the thread; without one, on the destroying thread.
//
// Threads: Start [setup]; Push [tick] from one thread at a time;
// WaitWritten [setup, tests] (without a thread it plays the records itself,
// so then not beside Push); the handler and the batch callback run on the
// writer's thread.

#include "core/Clock.h"
#include "core/RecordQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Zorvan {

class RecordWriter {
public:
    using Handler = std::function<void(std::uint32_t kind, const std::string& data)>;
    using BatchDone = std::function<void(bool final)>;

    RecordWriter(std::size_t queueBytes, std::chrono::milliseconds pause, Handler handler, BatchDone batchDone);
    ~RecordWriter();
    // Starts the thread unless it runs.
    void Start();
    bool IsStarted() const;
    // The writer's thread (none before Start).
    std::thread::id ThreadId() const;
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // [tick] Queues the record; false when it does not fit with reserve
    // bytes to spare.
    bool Push(std::uint32_t kind, std::string_view data, std::size_t reserve = 0)
    {
        return m_Queue.Push(kind, data, reserve);
    }
    std::size_t Capacity() const { return m_Queue.Capacity(); }
    // [setup, tests] Returns once every record queued before the call is
    // handled and its batch done.
    void WaitWritten();

private:
    void Run();
    // Plays what is queued and tells the batch callback; true when it was
    // the final batch.
    bool Batch(bool stopping);

    RecordQueue m_Queue;
    const std::chrono::milliseconds m_Pause;
    Handler m_Handler;
    BatchDone m_BatchDone;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::condition_variable m_Written;
    bool m_Stop = false; // m_Mutex
    bool m_Hurry = false; // m_Mutex
    std::uint64_t m_Done = 0; // records handled with their batch, m_Mutex
    mutable std::mutex m_Life; // Start and the end
    std::thread m_Thread; // last: it uses the members above
};

// What a producer dropped, told by the writer's thread: at most once a
// second while it grows, and at the end when it grew since.
class DropReport {
public:
    // Logs before, the count so far and after at WARN.
    void Tell(std::uint64_t dropped, bool final, const char* before, const char* after);

private:
    std::uint64_t m_Told = 0;
    SteadyTime m_Last{};
    bool m_Once = false;
};

} // namespace Zorvan
