/*
 * Holds the process's one shutdown callback behind a mutex; installing replaces it, and a request
 * looks it up and calls it.
 */
#include "cri/CRISystemHooks.h"

#include <mutex>

namespace Zorvan {

namespace {

struct Holder {
    std::mutex mutex;
    CRISystemHooks::ShutdownHook shutdown;
};

Holder& Hooks()
{
    static Holder holder;
    return holder;
}

} // namespace

void CRISystemHooks::SetShutdownHook(ShutdownHook hook)
{
    Holder& holder = Hooks();
    std::lock_guard lock(holder.mutex);
    holder.shutdown = std::move(hook);
}

bool CRISystemHooks::Shutdown(CRIShutdownKind kind, bool writeConfiguration)
{
    ShutdownHook hook;
    {
        Holder& holder = Hooks();
        std::lock_guard lock(holder.mutex);
        // Calling a copy keeps the callable alive even if another thread replaces the hook
        // meanwhile.
        hook = holder.shutdown;
    }
    if (!hook)
        return false;
    hook(kind, writeConfiguration);
    return true;
}

} // namespace Zorvan
