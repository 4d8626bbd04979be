// The wheel configuration of PlatformKinematic is inline (the hardware layer
// uses it without linking this library); the control cycle's calls are here,
// and the platform classes add their sources beside this one.
#include "platform/PlatformKinematic.h"

#include <algorithm>

namespace Zorvan::MobilePlatform {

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
