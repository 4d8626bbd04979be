/*
 * Drains the queue in batches, either in Run on the writer's thread or, while no thread exists,
 * directly in the destructor and WaitWritten. m_Life covers the thread's start and end and is
 * taken before m_Mutex. m_Mutex covers the stop and hurry flags and m_Done, through which Run and
 * its waiters talk.
 */
#include "core/RecordWriter.h"

#include "core/Log.h"

namespace Zorvan {

RecordWriter::RecordWriter(std::size_t queueBytes, std::chrono::milliseconds pause, Handler handler,
                           BatchDone batchDone)
    : m_Queue(queueBytes), m_Pause(pause), m_Handler(std::move(handler)), m_BatchDone(std::move(batchDone))
{
}

RecordWriter::~RecordWriter()
{
    std::lock_guard life(m_Life);
    if (!m_Thread.joinable()) {
        Batch(true);
        return;
    }
    {
        // This lock ends before the join: the writer needs m_Mutex to see m_Stop, so holding it
        // would leave both threads waiting for each other.
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_one();
    m_Thread.join();
}

void RecordWriter::Start()
{
    std::lock_guard life(m_Life);
    if (!m_Thread.joinable())
        m_Thread = std::thread([this] { Run(); });
}

bool RecordWriter::IsStarted() const
{
    std::lock_guard life(m_Life);
    return m_Thread.joinable();
}

std::thread::id RecordWriter::ThreadId() const
{
    std::lock_guard life(m_Life);
    return m_Thread.get_id();
}

void RecordWriter::WaitWritten()
{
    const std::uint64_t target = m_Queue.Pushed();
    {
        std::lock_guard life(m_Life);
        if (!m_Thread.joinable()) {
            Batch(false);
            return;
        }
    }
    std::unique_lock lock(m_Mutex);
    // The target was read before this flag is set, so the batch that the flag hurries on includes
    // all records up to it.
    m_Hurry = true;
    m_Wake.notify_one();
    m_Written.wait(lock, [&] { return m_Done >= target; });
}

bool RecordWriter::Batch(bool stopping)
{
    std::string data;
    std::uint32_t kind = 0;
    while (m_Queue.Pop(kind, data))
        m_Handler(kind, data);
    // A record pushed after the loop saw an empty queue leaves, say, 5 pushed and 4 popped; the
    // batch is then not final and Run goes round again.
    const bool final = stopping && m_Queue.Popped() == m_Queue.Pushed();
    m_BatchDone(final);
    std::lock_guard lock(m_Mutex);
    // Set only after the batch callback, so that a waiter returns with its records handled and
    // that callback finished.
    m_Done = m_Queue.Popped();
    m_Written.notify_all();
    return final;
}

void RecordWriter::Run()
{
    for (;;) {
        bool stopping = false;
        {
            std::lock_guard lock(m_Mutex);
            stopping = m_Stop;
        }
        if (Batch(stopping))
            return;
        // Nothing wakes the writer from the producer's side: it looks again
        // after its pause (at once when a waiter or the end asks).
        std::unique_lock lock(m_Mutex);
        // The predicate is tested before sleeping, so a flag raised during the batch starts the
        // next one without a pause.
        m_Wake.wait_for(lock, m_Pause, [&] { return m_Stop || m_Hurry; });
        m_Hurry = false;
    }
}

void DropReport::Tell(std::uint64_t dropped, bool final, const char* before, const char* after)
{
    const SteadyTime now = SteadyClock::now();
    // If 3 is told and the count reaches 5 within a second, 5 waits for a later call or the final
    // one. m_Once lets the first report through whatever the clock reads.
    if (dropped == m_Told || (!final && m_Once && now - m_Last < std::chrono::seconds(1)))
        return;
    Log::instance()->addInternal(Logging::LogLevel::WARN, "%s%llu%s", before, static_cast<unsigned long long>(dropped),
                                 after);
    m_Told = dropped;
    m_Last = now;
    m_Once = true;
}

} // namespace Zorvan
