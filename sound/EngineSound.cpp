/*
 * Turns one engine setting into volumes and relative speeds for four loops and sends them to
 * SoundSingleton. SetEngine does the work under m_Mutex, and the getters take the same lock to
 * copy what was last sent. The volumes and speeds kept from the previous call decide which loops
 * need sending again.
 */
#include "sound/EngineSound.h"

#include "core/Log.h"
#include "sound/LogNumber.h"
#include "sound/SoundSingleton.h"

#include <cmath>

namespace Zorvan::PkgSound {

EngineSound::EngineSound(std::string idleLoop, float idleValue, std::string lowLoop, float lowValue,
                         std::string mediumLoop, float mediumValue, std::string highLoop, float highValue,
                         std::string stopSound)
    : m_IdleLoop(std::move(idleLoop)), m_LowLoop(std::move(lowLoop)), m_MediumLoop(std::move(mediumLoop)),
      m_HighLoop(std::move(highLoop)), m_StopSound(std::move(stopSound)), m_IdleValue(idleValue), m_LowValue(lowValue),
      m_MediumValue(mediumValue), m_HighValue(highValue)
{
}

void EngineSound::SetEngine(bool on, float setting)
{
    std::lock_guard lock(m_Mutex);
    if (!on) {
        // A repeated off ends here, so the stop wave is not played again.
        if (!m_Running)
            return;
        SoundSingleton::StopLoop(m_HighLoop);
        SoundSingleton::StopLoop(m_MediumLoop);
        SoundSingleton::StopLoop(m_LowLoop);
        SoundSingleton::StopLoop(m_IdleLoop);
        SoundSingleton::Play(m_StopSound, 1.0f, 0.0f);
        m_Running = false;
        return;
    }
    if (!std::isfinite(setting)) {
        Log::addWarn("EngineSound: setting " + LogNumber(setting) + " ignored.");
        return;
    }
    // With idle 1000 and high 5000, setting 50 gives v = 3000.
    const float v = m_IdleValue + (m_HighValue - m_IdleValue) * 0.01f * setting;
    // Cross-fade between the two recordings around v; where two reference
    // values are equal the lower loop plays alone (no division by zero).
    std::array<float, 4> volumes{1.0f, 0.0f, 0.0f, 0.0f};
    if (v <= m_LowValue) {
        if (m_LowValue > m_IdleValue) {
            const float t = (v - m_IdleValue) / (m_LowValue - m_IdleValue);
            if (t > 0.0f)
                volumes = {1.0f - t, t, 0.0f, 0.0f};
        }
    } else if (v <= m_MediumValue) {
        // The divisor is above zero, since v is above low and at most medium. With low 2000,
        // medium 4000 and v = 3000, t is 0.5 and both loops play at half volume.
        const float t = (v - m_LowValue) / (m_MediumValue - m_LowValue);
        volumes = {0.0f, 1.0f - t, t, 0.0f};
    } else if (m_HighValue > m_MediumValue) {
        // From the high value upwards t is clamped to the high loop alone, while its speed keeps
        // rising with v.
        const float t = (v - m_MediumValue) / (m_HighValue - m_MediumValue);
        volumes =
            t >= 1.0f ? std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f} : std::array<float, 4>{0.0f, 0.0f, 1.0f - t, t};
    } else {
        volumes = {0.0f, 0.0f, 1.0f, 0.0f};
    }
    const std::array<float, 4> speeds{v / m_IdleValue, v / m_LowValue, v / m_MediumValue, v / m_HighValue};
    const std::array<const std::string*, 4> names{&m_IdleLoop, &m_LowLoop, &m_MediumLoop, &m_HighLoop};
    // The first call sends all four loops, silent ones included.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!m_Running || speeds[i] != m_Speeds[i] || volumes[i] != m_Volumes[i])
            SoundSingleton::PlayLoop(*names[i], volumes[i], 0.0f, speeds[i]);
    // Stored only after the sends, so an exception from PlayLoop keeps the old values and the next
    // call compares against them.
    m_Volumes = volumes;
    m_Speeds = speeds;
    m_Running = true;
}

bool EngineSound::IsRunning() const
{
    std::lock_guard lock(m_Mutex);
    return m_Running;
}

std::array<float, 4> EngineSound::GetVolumes() const
{
    std::lock_guard lock(m_Mutex);
    return m_Volumes;
}

std::array<float, 4> EngineSound::GetSpeeds() const
{
    std::lock_guard lock(m_Mutex);
    return m_Speeds;
}

} // namespace Zorvan::PkgSound
