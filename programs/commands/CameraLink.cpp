#include "programs/commands/CameraLink.h"

#include <atomic>

namespace Zorvan::Programs {

namespace {

// Read on the cycle: an atomic shared pointer, no lock a setter holds long.
std::atomic<std::shared_ptr<CameraLink>>& Slot()
{
    static std::atomic<std::shared_ptr<CameraLink>> slot;
    return slot;
}

} // namespace

std::shared_ptr<CameraLink> GetCameraLink() { return Slot().load(std::memory_order_acquire); }

void SetCameraLink(std::shared_ptr<CameraLink> link) { Slot().store(std::move(link), std::memory_order_release); }

} // namespace Zorvan::Programs
