/*
 * Holds one process-wide binding, replaced and copied under a single mutex.
 */
#include "cri/CRIAppLink.h"

#include <mutex>

namespace Zorvan {

namespace {

std::mutex& LinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<CRIAppLink>& Link()
{
    static std::shared_ptr<CRIAppLink> link;
    return link;
}

} // namespace

void CRIAppLink::Install(std::shared_ptr<CRIAppLink> link)
{
    std::lock_guard lock(LinkMutex());
    Link() = std::move(link);
}

std::shared_ptr<CRIAppLink> CRIAppLink::Get()
{
    std::lock_guard lock(LinkMutex());
    // Copied before the lock is released; the caller's copy keeps its binding alive across a later
    // Install.
    return Link();
}

} // namespace Zorvan
