#pragma once
// The engine sound of a mobile platform: four audio loops recorded at
// rising engine speeds (idle, low, medium, high), cross-faded and sped up
// by a 0 to 100 setting, and a stop wave played when it is switched off.
// The loops and the wave must be defined in "audio.xml" to sound.
//
// Threads: [setup] construction by the robot master; [any] SetEngine,
// serialised by m_Mutex (which is held while the registry is called; the
// registry never calls back).

#include <array>
#include <mutex>
#include <string>

namespace Zorvan::PkgSound {

class EngineSound {
public:
    // [setup] Plays nothing, opens no device and starts no thread.
    EngineSound(std::string idleLoop, float idleValue, std::string lowLoop, float lowValue, std::string mediumLoop,
                float mediumValue, std::string highLoop, float highValue, std::string stopSound);

    // [any] On: starts the four loops on the first call, afterwards retunes
    // the loops whose volume or speed changed (setting 0 is the idle speed,
    // 100 the high speed). Off: stops the loops and plays the stop wave once
    // when it was running. An undefined loop raises std::out_of_range and
    // leaves the state as it was; a non-finite setting is ignored.
    void SetEngine(bool on, float setting);

    bool IsRunning() const;
    // The volumes and relative speeds last sent (idle, low, medium, high).
    std::array<float, 4> GetVolumes() const;
    std::array<float, 4> GetSpeeds() const;

private:
    std::string m_IdleLoop, m_LowLoop, m_MediumLoop, m_HighLoop;
    std::string m_StopSound;
    float m_IdleValue, m_LowValue, m_MediumValue, m_HighValue;
    std::array<float, 4> m_Volumes{}; // m_Mutex
    bool m_Running = false; // m_Mutex
    std::array<float, 4> m_Speeds{}; // m_Mutex
    mutable std::mutex m_Mutex;
};

} // namespace Zorvan::PkgSound
