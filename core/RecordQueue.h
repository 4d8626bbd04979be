#pragma once
// A bounded queue of byte records from one producer to one consumer, for
// what the control cycle hands to a thread of its own: Push copies a record
// into a ring of fixed size (no allocation, no lock, no system call) or
// refuses it when the ring lacks room; Pop copies the oldest one out.
//
// Threads: Push from one thread at a time (the producer), Pop from one
// thread at a time (the consumer); the counts from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Zorvan {

class RecordQueue {
public:
    // The ring holds capacityBytes (rounded up to a power of two, at least
    // 64); each record takes 8 bytes more than its data, rounded up to 8.
    explicit RecordQueue(std::size_t capacityBytes);
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // [producer] Queues a record of that kind; false when it does not fit
    // now with reserve bytes to spare (nothing is queued then). A producer
    // keeps room for its rarer records by pushing the common ones with a
    // reserve.
    bool Push(std::uint32_t kind, std::string_view data, std::size_t reserve = 0);
    // [consumer] The oldest record's kind and data; false when none waits.
    bool Pop(std::uint32_t& kind, std::string& data);

    std::size_t Capacity() const { return m_Capacity; }
    // [any] Records queued and taken so far.
    std::uint64_t Pushed() const { return m_Pushed.load(std::memory_order_acquire); }
    std::uint64_t Popped() const { return m_Popped.load(std::memory_order_acquire); }

private:
    void CopyIn(std::uint64_t at, const void* data, std::size_t size);
    void CopyOut(std::uint64_t at, void* data, std::size_t size) const;

    std::size_t m_Capacity;
    // Not value-initialised: the pages are touched only as records use them.
    std::unique_ptr<char[]> m_Bytes;
    std::atomic<std::uint64_t> m_Head{0}; // bytes queued; the producer's
    std::atomic<std::uint64_t> m_Tail{0}; // bytes taken; the consumer's
    std::atomic<std::uint64_t> m_Pushed{0};
    std::atomic<std::uint64_t> m_Popped{0};
};

} // namespace Zorvan
