#pragma once
// The engine sound of a mobile platform: four engine loops, each with the
// platform speed it stands for, and a stop sound. Until the sound output
// exists this object only keeps its configuration and never sounds.
//
// Threads: built once by the robot master; read-only afterwards.

#include <string>
#include <utility>
#include <vector>

namespace Zorvan::PkgSound {

class EngineSound {
public:
    // A loop sound's name and its reference value.
    using Loop = std::pair<std::string, float>;

    // [setup] Plays nothing, opens no device and starts no thread.
    EngineSound(Loop idle, Loop low, Loop medium, Loop high, std::string stopSound);

    const std::vector<Loop>& GetLoops() const { return m_Loops; }
    const std::string& GetStopSound() const { return m_StopSound; }
    // Always false: nothing sounds yet.
    bool IsSounding() const { return false; }

private:
    std::vector<Loop> m_Loops;
    std::string m_StopSound;
};

} // namespace Zorvan::PkgSound
