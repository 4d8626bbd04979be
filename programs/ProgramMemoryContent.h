#pragma once
// What the program memory's sources share about the content of a store.

#include "programs/MemoryPosition.h"

namespace Zorvan::Programs {

// Whether a store of this content computes one half of a position from the
// other (joints from a pose or a pose from joints).
inline bool Converts(StoreContentType contentType)
{
    return contentType == StoreContentType::Joints || contentType == StoreContentType::Cartesian;
}

} // namespace Zorvan::Programs
