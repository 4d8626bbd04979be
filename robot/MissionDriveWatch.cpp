#include "robot/MissionDriveWatch.h"

#include "core/Log.h"
#include "hardware/HardwareModule.h"
#include "hardware/JointErrorText.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace Zorvan {

using Hardware::JointErrorCode;

namespace {

constexpr JointErrorCode Unheard = JointErrorCode::CommWatchdog | JointErrorCode::BusDead | JointErrorCode::ModuleDead;

} // namespace

MissionDriveWatch::MissionDriveWatch()
{
    // Room for every bit's text: decoding on the tick allocates nothing.
    m_LongScratch.reserve(256);
    m_ShortScratch.reserve(128);
}

MissionDriveWatch::Verdict MissionDriveWatch::Judge(Hardware::HardwareProtocol& protocol, bool missionRunning,
                                                    bool hardwareNotReady, const std::string& hardwareState)
{
    const unsigned count = std::min(protocol.GetPlatformAxisCount(), MaxWheels);
    if (count != m_Count) {
        // Other wheels: none of them followed before.
        m_Followed.fill(false);
        m_Restarts.fill(0);
        m_Count = count;
    }
    std::array<bool, MaxWheels> follows{};
    std::array<Loss, MaxWheels> loss{};
    std::array<JointErrorCode, MaxWheels> codes{};
    for (unsigned k = 0; k < count; ++k) {
        std::shared_ptr<Hardware::AxisModule> wheel;
        try {
            wheel = protocol.GetPlatformAxis(k);
        } catch (const std::out_of_range&) {
            continue; // gone meanwhile: follows no longer
        }
        if (!wheel)
            continue;
        const std::uint32_t restarts = wheel->m_Restarts.load();
        codes[k] = wheel->m_ErrorCode.load();
        // A silent wheel may still count as following for the protocol (it
        // still hears): for the mission it is lost.
        const bool restarted = restarts != m_Restarts[k];
        const bool silent = Hardware::HasError(codes[k], Unheard);
        m_Restarts[k] = restarts;
        follows[k] = wheel->FollowsSetPoints() && !silent && !restarted;
        loss[k] = restarted ? Loss::Restart : silent ? Loss::Silence : Loss::Fault;
    }
    // A wheel that followed in the cycle before and does not now, while
    // another that followed still does: that wheel's own loss.
    int lost = -1;
    bool othersFollow = false;
    bool stopped = false;
    for (unsigned k = 0; k < count; ++k) {
        if (!m_Followed[k])
            continue;
        if (follows[k]) {
            othersFollow = true;
        } else {
            stopped = true;
            if (lost < 0)
                lost = static_cast<int>(k);
        }
    }
    m_Followed = follows;
    if (!missionRunning) {
        m_Lost = -1;
        return Verdict::Go;
    }
    if (m_Lost < 0 && lost >= 0 && othersFollow) {
        m_Lost = lost;
        const auto k = static_cast<unsigned>(lost);
        char what[48];
        switch (loss[k]) {
        case Loss::Restart: std::snprintf(what, sizeof what, "restarted"); break;
        case Loss::Silence: std::snprintf(what, sizeof what, "fell silent"); break;
        default: std::snprintf(what, sizeof what, "faulted (error 0x%X)", static_cast<unsigned>(codes[k])); break;
        }
        unsigned id = 0;
        try {
            const std::shared_ptr<Hardware::AxisModule> wheel = protocol.GetPlatformAxis(k);
            if (const auto* can = dynamic_cast<const Hardware::CanModule*>(wheel.get()))
                id = can->m_CanId.GetValue();
        } catch (const std::out_of_range&) {
        }
        std::snprintf(m_Text.data(), m_Text.size(), "platform wheel %u (CAN ID %u) %s", k + 1, id, what);
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "RobotMaster: mission failed, %s", m_Text.data());
    }
    if (m_Lost >= 0)
        return Verdict::FailWheel;
    if (hardwareNotReady || stopped) {
        // Before the protocol's state says so, the stopped wheel's own code.
        if (!hardwareNotReady)
            Hardware::DecodeJointErrorCode(codes[static_cast<unsigned>(lost)], m_LongScratch, m_ShortScratch);
        std::snprintf(m_Text.data(), m_Text.size(), "the drives stopped (%s)",
                      hardwareNotReady ? hardwareState.c_str() : m_ShortScratch.c_str());
        return Verdict::Hold;
    }
    return Verdict::Go;
}

} // namespace Zorvan
