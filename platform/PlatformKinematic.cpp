#include "platform/PlatformKinematic.h"

namespace Zorvan::MobilePlatform {

PlatformKinematic::PlatformKinematic(unsigned wheelCount) : m_CanIds(wheelCount, 0) {}

PlatformKinematic::~PlatformKinematic() = default;

unsigned PlatformKinematic::CountPlatformAxes() const { return static_cast<unsigned>(m_CanIds.size()); }

int PlatformKinematic::GetCanId(int k) const
{
    // A negative k becomes a huge index and fails the same range check.
    return m_CanIds.at(static_cast<std::size_t>(k)) & 0xFF;
}

} // namespace Zorvan::MobilePlatform
