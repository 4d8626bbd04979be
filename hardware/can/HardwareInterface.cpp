/*
 * Keeps recent frames in a ring buffer and writes them to the log on request. AddMessageToDump
 * overwrites the oldest entry once the ring is full; WriteMessageDump copies the ring under the
 * mutex, marks it empty and formats the copy after unlocking, so slow logging does not hold up
 * threads that add frames. The capacity is mirrored in an atomic, which lets a switched-off dump
 * return without taking the mutex.
 */
#include "hardware/can/HardwareInterface.h"

#include "core/Log.h"
#include "hardware/can/CanInterface.h"
#include "hardware/can/CanMessage.h"

namespace Zorvan::Hardware {

using Logging::LogLevel;

IHardwareInterface::~IHardwareInterface() = default;

template <typename T>
THardwareInterface<T>::THardwareInterface() : m_StartTime(Clock::now())
{
}

template <typename T>
unsigned THardwareInterface<T>::GetMessageDumpSize() const
{
    return m_MessageDumpCapacity.load();
}

template <typename T>
void THardwareInterface<T>::SetMessageDumpSize(unsigned size)
{
    if (size == m_MessageDumpCapacity.load())
        return;
    Log::instance()->addInternal(LogLevel::INFO, "Setting message dump size to %d messages", static_cast<int>(size));
    std::lock_guard lock(m_MessageDumpMutex);
    m_MessageDump.resize(size);
    // Entries that survive the resize are no longer reported, because index and count restart at
    // 0.
    m_MessageDumpIndex = 0;
    m_MessageDumpCount = 0;
    m_MessageDumpCapacity.store(size);
}

template <typename T>
void THardwareInterface<T>::AddMessageToDump(const T& message, int error, bool incoming)
{
    if (m_MessageDumpCapacity.load() == 0)
        return;
    std::lock_guard lock(m_MessageDumpMutex);
    const unsigned capacity = static_cast<unsigned>(m_MessageDump.size());
    if (capacity == 0) // switched off meanwhile
        return;
    const unsigned slot = m_MessageDumpIndex < capacity ? m_MessageDumpIndex : 0;
    m_MessageDumpIndex = slot + 1 == capacity ? 0 : slot + 1;
    if (m_MessageDumpCount < capacity)
        ++m_MessageDumpCount;
    MessageDumpEntry& entry = m_MessageDump[slot];
    entry.m_Message = message;
    entry.m_Error = error;
    entry.m_Incoming = incoming;
}

template <typename T>
void THardwareInterface<T>::WriteMessageDump()
{
    std::vector<MessageDumpEntry> entries;
    unsigned count = 0;
    unsigned next = 0;
    {
        std::lock_guard lock(m_MessageDumpMutex);
        if (m_MessageDump.empty() || m_MessageDumpCount == 0)
            return;
        entries = m_MessageDump;
        count = m_MessageDumpCount;
        next = m_MessageDumpIndex;
        // The index can stay where it is, since the oldest entry is found from index and count
        // together.
        m_MessageDumpCount = 0;
    }
    const unsigned capacity = static_cast<unsigned>(entries.size());
    for (unsigned j = 0; j < count; ++j) {
        // Walks from oldest to newest. Adding capacity first keeps the unsigned subtraction from
        // wrapping: with capacity 4, count 4 and next 1, j = 0 gives 1, the oldest entry, and j =
        // 3 gives 4, reduced to 0, the newest.
        unsigned i = capacity + next - count + j;
        if (i >= capacity)
            i -= capacity;
        const MessageDumpEntry& entry = entries[i];
        long long sinceStartNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(entry.m_Message.m_TimeStamp - m_StartTime).count();
        // A frame stamped before m_StartTime, which is taken at construction, prints as 0.000000.
        if (sinceStartNs < 0)
            sinceStartNs = 0;
        const long long seconds = sinceStartNs / 1'000'000'000;
        const long long milliseconds = sinceStartNs % 1'000'000'000 / 1'000'000;
        const std::string text = entry.m_Message.ToString();
        const std::string error = entry.m_Error != 0 ? " ERROR: " + TranslateErrorCode(entry.m_Error) : std::string();
        // Milliseconds in a six-digit field: 5 s 123 ms reads 5.000123,
        // the form that existing dump readers expect.
        Log::instance()->addInternal(LogLevel::INFO, "%s%3u %2lld.%06lld %s%s", entry.m_Incoming ? "I --> " : "O <-- ",
                                     j, seconds, milliseconds, text.c_str(), error.c_str());
    }
}

// After CanInterface.h's extern declaration of it: where both meet in one
// unit (a unity build), the declaration has to come first, and clang holds
// to that.
template class THardwareInterface<CanMessage>;

} // namespace Zorvan::Hardware
