#pragma once
// What the drives did under a running mission, judged once per cycle by the
// platform update: a mission goes on only on its drives. A wheel that
// stops following by itself (its fault, silence, restart or power loss)
// while another wheel still follows fails the mission, the wheel named;
// drives that stop together (switched off, the emergency stop) or a
// hardware state that closed the motion gate hold it, paused, until an
// operator starts it again.
//
// Threads: [tick] only; fixed storage, nothing allocated.

#include "hardware/HardwareProtocol.h"

#include <array>
#include <cstdint>
#include <string>

namespace Zorvan {

class MissionDriveWatch {
public:
    enum class Verdict { Go, Hold, FailWheel };

    MissionDriveWatch();

    // hardwareNotReady: the motion gate closed for the hardware state;
    // hardwareState: its short text now. Without a running mission the
    // wheels are only followed.
    Verdict Judge(Hardware::HardwareProtocol& protocol, bool missionRunning, bool hardwareNotReady,
                  const std::string& hardwareState);
    // Why, for Hold and FailWheel: valid until the next Judge.
    const char* Text() const { return m_Text.data(); }

private:
    static constexpr unsigned MaxWheels = Hardware::HardwareProtocol::MaxPlatformAxes;
    enum class Loss { None, Fault, Silence, Restart };

    std::array<bool, MaxWheels> m_Followed{}; // in the cycle before
    std::array<std::uint32_t, MaxWheels> m_Restarts{};
    unsigned m_Count = 0;
    int m_Lost = -1; // the wheel that failed the running mission
    std::array<char, 160> m_Text{};
    std::string m_LongScratch; // a wheel's error texts, decoded in place
    std::string m_ShortScratch;
};

} // namespace Zorvan
