#include "sound/EngineSound.h"

namespace Zorvan::PkgSound {

EngineSound::EngineSound(Loop idle, Loop low, Loop medium, Loop high, std::string stopSound)
    : m_Loops{std::move(idle), std::move(low), std::move(medium), std::move(high)}, m_StopSound(std::move(stopSound))
{
}

} // namespace Zorvan::PkgSound
