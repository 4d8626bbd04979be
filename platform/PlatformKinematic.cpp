#include "platform/PlatformKinematic.h"

#include <algorithm>

namespace Zorvan::MobilePlatform {

PlatformKinematic::PlatformKinematic(unsigned wheelCount) : m_CanIds(wheelCount, 0) {}

PlatformKinematic::~PlatformKinematic() = default;

unsigned PlatformKinematic::CountPlatformAxes() const { return static_cast<unsigned>(m_CanIds.size()); }

int PlatformKinematic::GetCanId(int k) const
{
    // A negative k becomes a huge index and fails the same range check.
    return m_CanIds.at(static_cast<std::size_t>(k)) & 0xFF;
}

void PlatformKinematic::JogPlatform(float x, float y, float rotation, float overridePercent)
{
    const float scale = overridePercent / 100.0f;
    m_JogCommand = {x * scale, y * scale, rotation * scale};
}

void PlatformKinematic::JogPlatformVelocities(const std::array<float, 3>& fractions) { m_MissionCommand = fractions; }

void PlatformKinematic::UpdatePlatform(bool, bool) {}

void PlatformKinematic::GetJoints(std::array<float, 4>& out) const
{
    const std::size_t wheels = std::min(m_CanIds.size(), out.size());
    for (std::size_t i = 0; i < wheels; ++i)
        out[i] = m_Joints[i];
}

void PlatformKinematic::ResetLastJoints(const std::array<float, 4>& wheels)
{
    m_Joints = wheels;
    m_LastTics = wheels;
}

} // namespace Zorvan::MobilePlatform
