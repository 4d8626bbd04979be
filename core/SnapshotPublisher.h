#pragma once
// One writer hands copies of a value to any number of readers without ever
// waiting for them: the control cycle publishes the robot state with it.
//
// The value lives in a few slots. The writer copies into a slot that is
// neither the latest nor held by a reader and then makes it the latest;
// a reader marks the latest slot as held, checks that it is still the
// latest (else it tries again) and copies. A reader that stalls in its copy
// thus holds one slot, and the writer goes on with the others. Should every
// spare slot be held at once, that publication is skipped (the count still
// rises) and the next one catches up.
//
// Waiting for the next publication uses the futex of the count: the writer
// wakes waiters with one system call (none while nobody waits) and takes no
// lock.
//
// Threads: Publish, Republish, WriterLatest on the one writer thread
// ([tick]); Read, Count, WaitForNext, WaitForCountAfter and Wake on any
// thread ([any]). SetReadHook before readers run (tests only).

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>

namespace Zorvan {

template <typename T, std::size_t Slots = 4>
class SnapshotPublisher {
    static_assert(Slots >= 3, "a held slot and the latest leave the writer one more");

public:
    SnapshotPublisher() = default;
    SnapshotPublisher(const SnapshotPublisher&) = delete;
    SnapshotPublisher& operator=(const SnapshotPublisher&) = delete;

    // [tick] Copies value into a free slot, makes it the latest, wakes the
    // waiters. false when every spare slot was held (nothing copied).
    bool Publish(const T& value)
    {
        const int latest = m_Latest.load(std::memory_order_relaxed);
        for (int k = 0; k < static_cast<int>(Slots); ++k) {
            if (k == latest || m_Readers[static_cast<std::size_t>(k)].load(std::memory_order_seq_cst) != 0)
                continue;
            m_Slots[static_cast<std::size_t>(k)] = value;
            m_Latest.store(k, std::memory_order_seq_cst);
            Announce();
            return true;
        }
        Announce();
        return false;
    }
    // [tick] Counts a publication of the unchanged latest value.
    void Republish() { Announce(); }
    // [tick] The latest value as the writer left it (only the writer may
    // look at it without Read).
    const T& WriterLatest() const { return m_Slots[static_cast<std::size_t>(m_Latest.load())]; }

    // [any] Calls read(const T&) on the latest value, which no write
    // touches meanwhile.
    template <typename Reader>
    void Read(Reader&& read) const
    {
        for (;;) {
            const int k = m_Latest.load(std::memory_order_seq_cst);
            std::atomic<int>& readers = m_Readers[static_cast<std::size_t>(k)];
            readers.fetch_add(1, std::memory_order_seq_cst);
            if (m_Latest.load(std::memory_order_seq_cst) != k) {
                // The writer may already be filling this slot: take the newer one.
                readers.fetch_sub(1, std::memory_order_release);
                continue;
            }
            read(m_Slots[static_cast<std::size_t>(k)]);
            if (m_ReadHook)
                m_ReadHook();
            readers.fetch_sub(1, std::memory_order_release);
            return;
        }
    }
    void Read(T& out) const
    {
        Read([&out](const T& value) { out = value; });
    }

    // [any] Publications and republications so far.
    std::uint64_t Count() const { return m_Count.load(std::memory_order_acquire); }
    // [any] Blocks until a publication after the call (or a spurious wake).
    void WaitForNext() const
    {
        const std::uint32_t seen = m_Word.load(std::memory_order_acquire);
        while (m_Word.load(std::memory_order_acquire) == seen)
            FutexWait(seen, nullptr);
    }
    // [any] As WaitForNext, at most timeout; false when none came.
    bool WaitForNext(std::chrono::nanoseconds timeout) const
    {
        const std::uint32_t seen = m_Word.load(std::memory_order_acquire);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_Word.load(std::memory_order_acquire) == seen)
            if (!FutexWaitUntil(seen, deadline))
                return false;
        return true;
    }

    // [any] Blocks until the count differs from seen (true), or done()
    // holds or timeout runs out (false); done is asked again at each Wake.
    // Neither a publication made after seen was read nor a done() made true
    // before a Wake is missed.
    template <typename Done>
    bool WaitForCountAfter(std::uint64_t seen, std::chrono::nanoseconds timeout, Done&& done) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The word first: a publication or a Wake after this load ends
            // the futex wait below at once.
            const std::uint32_t word = m_Word.load(std::memory_order_acquire);
            if (Count() != seen)
                return true;
            if (done())
                return false;
            if (!FutexWaitUntil(word, deadline))
                return false;
        }
    }
    // [any] Wakes every waiter without a publication, so that a waiter
    // looks at its done() again.
    void Wake() const
    {
        m_Word.fetch_add(1, std::memory_order_seq_cst);
        // No system call while nobody waits: a waiter counted after this
        // load finds the word changed when its futex wait compares it.
        if (m_Waiters.load(std::memory_order_seq_cst) > 0)
            syscall(SYS_futex, FutexAddress(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

    // Tests: runs inside every Read while its slot is held.
    void SetReadHook(std::function<void()> hook) { m_ReadHook = std::move(hook); }

private:
    void Announce()
    {
        m_Count.fetch_add(1, std::memory_order_release);
        Wake();
    }
    void FutexWait(std::uint32_t seen, const timespec* relative) const
    {
        m_Waiters.fetch_add(1, std::memory_order_seq_cst);
        syscall(SYS_futex, FutexAddress(), FUTEX_WAIT_PRIVATE, seen, relative, nullptr, 0);
        m_Waiters.fetch_sub(1, std::memory_order_release);
    }
    // One futex wait while the word is seen, at most until deadline; false
    // when the deadline had passed already.
    bool FutexWaitUntil(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) const
    {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero())
            return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec relative{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        FutexWait(seen, &relative);
        return true;
    }
    std::uint32_t* FutexAddress() const
    {
        static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
        return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&m_Word));
    }

    std::array<T, Slots> m_Slots{};
    mutable std::array<std::atomic<int>, Slots> m_Readers{};
    std::atomic<int> m_Latest{0};
    std::atomic<std::uint64_t> m_Count{0};
    mutable std::atomic<std::uint32_t> m_Word{0};
    // Threads inside a futex wait on m_Word.
    mutable std::atomic<int> m_Waiters{0};
    std::function<void()> m_ReadHook;
};

} // namespace Zorvan
