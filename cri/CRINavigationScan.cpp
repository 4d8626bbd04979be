/*
 * Moves each new processed scan from the navigation hub into an immutable shared copy; a refresh
 * swaps only the pointer, so a reader still holding the previous scan keeps it intact.
 */
#include "cri/CRINavigationScan.h"

#include "navigation/NavigationMaster.h"

namespace Zorvan {

CRINavigationScan& CRINavigationScan::Instance()
{
    static CRINavigationScan shelf;
    return shelf;
}

bool CRINavigationScan::Refresh()
{
    std::lock_guard lock(m_Mutex);
    Navigation::NavigationMaster::Instance().GetLatestScan(m_Incoming);
    if (m_Incoming.empty())
        return false;
    m_Latest = std::make_shared<const Points>(std::move(m_Incoming));
    // A moved-from vector has unspecified contents, so a fresh one guarantees an empty buffer.
    m_Incoming = Points();
    ++m_Sequence;
    return true;
}

std::shared_ptr<const CRINavigationScan::Points> CRINavigationScan::Latest(std::uint64_t& sequence) const
{
    std::lock_guard lock(m_Mutex);
    sequence = m_Latest ? m_Sequence : 0;
    return m_Latest;
}

void CRINavigationScan::Clear()
{
    std::lock_guard lock(m_Mutex);
    m_Latest.reset();
    m_Sequence = 0;
}

} // namespace Zorvan
