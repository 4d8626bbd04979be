#pragma once
// The program-variable writes that apps queue, applied by the control cycle.
//
// A write is parsed into a ready entry on the gRPC thread that queues it
// (name split, component resolved, position values laid out, scratch space
// for the variable read), so that applying it in the cycle needs no
// allocation once the variable exists. The cycle never waits for a gRPC
// thread: it try-locks (busy: the writes wait for the next cycle), swaps the
// queued entries out, applies them outside the lock and hands them back the
// next time it holds the lock; gRPC threads free them. Nor does it wait for
// the program memory: a write the memory cannot take now (its variables or
// its kinematic held by another thread) stops the pass, and it and the
// writes after it go back to the queue the next time, behind none (a newer
// write of the same name replaces it, as in the queue).
//
// Threads: SetVariable, IsPending, Size [front end] (any gRPC thread, the
// action streams); UpdateProgramMemory [tick] (the control cycle, the app
// command); never two UpdateProgramMemory at once.

#include "apps/proto/zorvanapp.pb.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Zorvan::Programs {
class ProgramMemory;
}

namespace Zorvan::Apps {

class PendingVariables {
public:
    // Distinct names waiting at once; further names are refused.
    static constexpr std::size_t MaxNames = 10000;

    PendingVariables();
    ~PendingVariables();
    PendingVariables(const PendingVariables&) = delete;
    PendingVariables& operator=(const PendingVariables&) = delete;

    // [front end] Queues one write under the name as sent; a later write of
    // the same text replaces it. False, with an ERROR line, for a value that
    // is not a finite number or when the queue is full.
    bool SetVariable(const zorvanapp::ProgramVariable& variable);

    // [tick] Applies the queued writes in name order, each entry once,
    // whatever becomes of it (failures are logged). False when a writer
    // held the queue (nothing was applied this time) or the memory was busy
    // (the writes from the one it could not take on wait for the next time).
    bool UpdateProgramMemory(Programs::ProgramMemory& memory);

    // [front end] One of the names is queued, or writes are being applied
    // (or wait for a busy memory).
    template <typename Names>
    bool IsPending(const Names& names)
    {
        std::lock_guard lock(m_Mutex);
        if (m_ApplyInProgress.load(std::memory_order_acquire))
            return true;
        for (const auto& name : names)
            if (m_Pending.find(name) != m_Pending.end())
                return true;
        return false;
    }
    // [front end] Names waiting.
    std::size_t Size();

private:
    struct Write;
    using Map = std::map<std::string, std::unique_ptr<Write>, std::less<>>;
    using Spent = std::multimap<std::string, std::unique_ptr<Write>, std::less<>>;

    // False when the memory was busy: nothing was written.
    static bool Apply(Write& write, Programs::ProgramMemory& memory);
    // Back into the queue, m_Mutex held: the writes a busy memory left.
    void RequeueUnapplied();

    std::mutex m_Mutex;
    Map m_Pending; // m_Mutex
    Spent m_Spent; // m_Mutex: applied entries for a gRPC thread to free
    // Owned by the cycle while m_ApplyInProgress is set; entries stay there
    // after the pass until the cycle next holds m_Mutex.
    Map m_Applying;
    // The cycle's as m_Applying: the writes a busy memory left, in order.
    Map m_Unapplied;
    std::atomic<bool> m_ApplyInProgress{false};
};

} // namespace Zorvan::Apps
