#include "programs/commands/AppCallLink.h"

#include <atomic>

namespace Zorvan::Programs {

namespace {

// Read on the cycle: an atomic shared pointer, no lock a setter holds long.
std::atomic<std::shared_ptr<AppCallLink>>& Slot()
{
    static std::atomic<std::shared_ptr<AppCallLink>> slot;
    return slot;
}

} // namespace

std::shared_ptr<AppCallLink> GetAppCallLink() { return Slot().load(std::memory_order_acquire); }

void SetAppCallLink(std::shared_ptr<AppCallLink> link) { Slot().store(std::move(link), std::memory_order_release); }

} // namespace Zorvan::Programs
