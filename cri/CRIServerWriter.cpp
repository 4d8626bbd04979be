// The send path of a CRI connection: the two queues the Send operations
// append to, the writer thread that empties them and ticks the watchdog,
// and the reader's own send pass after a read (CRIServer.h tells who calls
// what on which thread).

#include "cri/CRIServer.h"

#include "core/SocketOptions.h"
#include "cri/CRIFrame.h"

#include <cerrno>
#include <deque>
#include <utility>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Zorvan {

// ---- Writer ---------------------------------------------------------------------

void CRIServer::WriteLoop()
{
    std::deque<Message> high;
    std::deque<Message> low;
    try {
        m_LastTick = Now();
        m_Watchdog.store(WatchdogReload, std::memory_order_relaxed);
        PublishConfiguration();

        auto release = [this](const Message& message) { m_QueuedBytes.fetch_sub(message.Size()); };

        while (!m_Stop.load() && m_Socket.load() >= 0) {
            TickWatchdogIfDue();
            if (m_SendOverflow.load()) {
                FailWrite(OverflowText().c_str());
                break;
            }
            std::unique_lock pass(m_SendPassMutex);
            // Read before the queues: whatever was queued before the QUIT
            // is then in them (or pending) and goes out in this pass.
            const bool quitting = m_Quit.load();
            // What the reader could not send whole goes first.
            if (m_PendingQueued.exchange(false)) {
                const bool sent = SendBytes(m_PendingBytes.data(), m_PendingBytes.size());
                m_PendingBytes.clear();
                if (!sent)
                    break;
            }
            if (high.empty()) {
                std::lock_guard lock(m_SendQueueMutex);
                high.swap(m_SendQueue);
            }
            if (low.empty() && m_LowPrioPending.load()) {
                std::lock_guard lock(m_SendQueueLowPrioMutex);
                low.swap(m_SendQueueLowPrio);
                m_LowPrioPending.store(false);
            }
            if (high.empty() && low.empty()) {
                if (quitting) {
                    m_QuitRepliesSent.store(true);
                    break;
                }
                pass.unlock();
                // Sleep until something is queued, the connection stops or
                // the next watchdog tick is due.
                const auto untilTick = WatchdogTick - (Now() - m_LastTick);
                const auto wait =
                    std::clamp<std::chrono::nanoseconds>(untilTick, std::chrono::milliseconds(1), WatchdogTick);
                std::unique_lock lock(m_SendQueueMutex);
                m_WriterWake.wait_for(lock, wait, [this] {
                    return !m_SendQueue.empty() || m_LowPrioPending.load() || m_PendingQueued.load() || m_Stop.load() ||
                        m_Socket.load() < 0 || m_SendOverflow.load() || m_Quit.load();
                });
                continue;
            }

            bool ended = false;
            for (const Message& message : high) {
                if (m_Stop.load() || ended)
                    break;
                ended = !InternalSendMessage(message);
            }
            for (const Message& message : high)
                release(message);
            high.clear();
            if (ended)
                break;
            if (!low.empty() && !m_Stop.load()) {
                const bool sent = InternalSendMessage(low.front());
                release(low.front());
                low.pop_front();
                if (!sent)
                    break;
            }
        }
    } catch (const std::exception& e) {
        LogCRIError("Write error %s", e.what());
    }
    for (const Message& message : high)
        m_QueuedBytes.fetch_sub(message.Size());
    for (const Message& message : low)
        m_QueuedBytes.fetch_sub(message.Size());
    m_Running.store(false);
    m_WriterDone.store(true);
    WakeReader();
}

bool CRIServer::InternalSendMessage(const Message& message)
{
    // Formatting refuses a payload with a reserved token; the own id is
    // only used up by a message that goes out.
    const bool ownId = message.id < 0;
    const std::string_view tail = message.tail ? std::string_view(*message.tail) : std::string_view();
    if (!CRIFormatFrame(ownId ? m_MessageId : message.id, message.text, tail, m_WriteBuffer)) {
        LogCRIError("Could not send message to CRI client, it contains a reserved token: %s%.*s", message.text.c_str(),
                    static_cast<int>(tail.size()), tail.data());
        return true;
    }
    if (ownId)
        m_MessageId = (m_MessageId + 1) % 1000;
    return SendBytes(m_WriteBuffer.data(), m_WriteBuffer.size());
}

bool CRIServer::SendBytes(const char* data, std::size_t size)
{
    SteadyTime lastProgress = Now();
    while (size > 0) {
        if (m_Stop.load())
            return false;
        int socket = -1;
        ssize_t sent = -1;
        int error = 0;
        {
            std::lock_guard lock(m_SocketMutex);
            socket = m_Socket.load();
            if (socket < 0)
                return false;
            sent = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            error = errno;
        }
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            lastProgress = Now();
            continue;
        }
        if (sent < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            FailWrite(ErrorText(error).c_str(), IsPeerDeparture(error));
            return false;
        }
        // The client does not take more now. The watchdog goes on ticking
        // meanwhile; a client that takes nothing for the stall time-out, or
        // lets the queues grow past their cap, is closed.
        TickWatchdogIfDue();
        const SteadyTime now = Now();
        // After a QUIT the queue still waits for the client, within the
        // stall time-out.
        if (!m_Running.load() && !m_Quit.load())
            return false;
        if (m_SendOverflow.load()) {
            FailWrite(OverflowText().c_str());
            return false;
        }
        if (now - lastProgress >= SendStallTimeout) {
            FailWrite("no progress for 5 s");
            return false;
        }
        pollfd descriptor{socket, POLLOUT, 0};
        ::poll(&descriptor, 1, 20);
    }
    return true;
}

void CRIServer::SendQueuedOnReader()
{
    std::unique_lock pass(m_SendPassMutex, std::try_to_lock);
    if (!pass.owns_lock() || m_PendingQueued.load()) {
        m_WriterWake.notify_one();
        return;
    }
    std::deque<Message> batch;
    {
        std::lock_guard lock(m_SendQueueMutex);
        batch.swap(m_SendQueue);
    }
    while (!batch.empty() && !m_Stop.load()) {
        const Message& message = batch.front();
        const bool ownId = message.id < 0;
        const std::string_view tail = message.tail ? std::string_view(*message.tail) : std::string_view();
        if (!CRIFormatFrame(ownId ? m_MessageId : message.id, message.text, tail, m_WriteBuffer)) {
            LogCRIError("Could not send message to CRI client, it contains a reserved token: %s%.*s",
                        message.text.c_str(), static_cast<int>(tail.size()), tail.data());
        } else {
            if (ownId)
                m_MessageId = (m_MessageId + 1) % 1000;
            ssize_t sent = -1;
            int error = 0;
            bool closed = false;
            {
                std::lock_guard lock(m_SocketMutex);
                const int socket = m_Socket.load();
                closed = socket < 0;
                if (!closed) {
                    sent = ::send(socket, m_WriteBuffer.data(), m_WriteBuffer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    error = errno;
                }
            }
            const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
            if (done < m_WriteBuffer.size()) {
                if (closed || (sent < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR)) {
                    // The connection ends: nothing more is sent.
                    if (!closed)
                        FailWrite(ErrorText(error).c_str(), IsPeerDeparture(error));
                    for (const Message& dropped : batch)
                        m_QueuedBytes.fetch_sub(dropped.Size());
                    return;
                }
                // The socket is full: the writer waits for room, the
                // frame's rest first.
                m_PendingBytes.assign(m_WriteBuffer, done, std::string::npos);
                m_PendingQueued.store(true);
                m_QueuedBytes.fetch_sub(message.Size());
                batch.pop_front();
                break;
            }
        }
        m_QueuedBytes.fetch_sub(message.Size());
        batch.pop_front();
    }
    if (batch.empty() && !m_PendingQueued.load())
        return;
    // Back in front of what was queued meanwhile, for the writer.
    {
        std::lock_guard lock(m_SendQueueMutex);
        for (auto it = batch.rbegin(); it != batch.rend(); ++it)
            m_SendQueue.push_front(std::move(*it));
    }
    pass.unlock();
    m_WriterWake.notify_one();
}

void CRIServer::TickWatchdogIfDue()
{
    const SteadyTime now = Now();
    if (now - m_LastTick > WatchdogTick) {
        CheckWatchdog();
        m_LastTick = now;
    }
}

void CRIServer::FailWrite(const char* reason, bool departure)
{
    m_Running.store(false);
    m_Watchdog.store(-1, std::memory_order_relaxed);
    if (departure)
        LogCRIInfo("Could not write to stream, closing connection (%s)", reason);
    else
        LogCRIError("Could not write to stream, closing connection (%s)", reason);
    WakeReader();
}

// ---- Sending ----------------------------------------------------------------------

void CRIServer::Enqueue(bool lowPriority, int id, std::string payload, std::shared_ptr<const std::string> tail)
{
    // Nothing sends any more once the writer has ended or the client quit.
    if (m_WriterDone.load() || m_Quit.load())
        return;
    const std::size_t size = payload.size() + (tail ? tail->size() : 0);
    if (m_QueuedBytes.fetch_add(size) + size > SendQueueCapBytes) {
        m_QueuedBytes.fetch_sub(size);
        m_SendOverflow.store(true);
        WakeWriter();
        return;
    }
    if (lowPriority) {
        {
            std::lock_guard lock(m_SendQueueLowPrioMutex);
            m_SendQueueLowPrio.push_back(Message{id, std::move(payload), std::move(tail)});
            m_LowPrioPending.store(true);
        }
        WakeWriter();
        return;
    }
    {
        std::lock_guard lock(m_SendQueueMutex);
        m_SendQueue.push_back(Message{id, std::move(payload), std::move(tail)});
    }
    // The flag is the reader's own: only read on the reader thread.
    if (std::this_thread::get_id() == m_ReaderId.load(std::memory_order_relaxed) && m_ServingRead) {
        m_WriterWakeDue = true;
        return;
    }
    m_WriterWake.notify_one();
}

void CRIServer::SendToClient(std::string payload) { Enqueue(false, -1, std::move(payload)); }

void CRIServer::SendToClient(int id, std::string payload) { Enqueue(false, id < 0 ? -1 : id, std::move(payload)); }

void CRIServer::SendToClient(std::string head, std::shared_ptr<const std::string> tail)
{
    Enqueue(false, -1, std::move(head), std::move(tail));
}

void CRIServer::SendToClientLowPrio(std::string payload) { Enqueue(true, -1, std::move(payload)); }

void CRIServer::SendToClientLowPrio(int id, std::string payload)
{
    Enqueue(true, id < 0 ? -1 : id, std::move(payload));
}

} // namespace Zorvan
