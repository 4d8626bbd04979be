#pragma once
// The scan the CRI server shows while SLAM runs. The navigation hub hands
// its last processed scan out once and then empties it (GetLatestScan), so
// a connection that took it for itself left the others (and the next
// RequestContour) without it. The shelf takes each processed scan once,
// keeps it with a sequence number, and every connection sends each shelved
// scan once (its own last sequence number decides); a RequestContour shows
// the newest scan again.
//
// Only the server manager takes scans, once per pass before the
// connections publish, so no scan is replaced before every connection had
// it in that pass.
//
// Threads: [main loop] the server manager refreshes it every pass; [any]
// connections read it. One mutex guards the shelf; it is held
// while the hub's publish lock is taken for the hand-over (never the other
// way round) and only to swap pointers otherwise.

#include "core/Vector3.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Zorvan {

class CRINavigationScan {
public:
    using Points = std::vector<DataTypes::Vector3>;

    // The one shelf of the process.
    static CRINavigationScan& Instance();

    // Takes the hub's processed scan, if it has a new one; true then.
    bool Refresh();
    // The newest shelved scan (null before the first) and its number (0
    // before the first).
    std::shared_ptr<const Points> Latest(std::uint64_t& sequence) const;
    // [tests] Empties the shelf and counts from 0 again (for connections
    // made afterwards).
    void Clear();

private:
    mutable std::mutex m_Mutex;
    std::shared_ptr<const Points> m_Latest; // m_Mutex
    std::uint64_t m_Sequence = 0; // m_Mutex
    Points m_Incoming; // m_Mutex: the hand-over buffer
};

} // namespace Zorvan
