// Bringing the bus up: connecting, pinging every module, and the start-up
// frame through which a module tells its hardware type and firmware.

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "core/FileReplace.h"
#include "core/Log.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {

constexpr std::uint8_t PingCommand = 0xCC;
// Waited before each ping, so a pass over 20 modules takes at least 100 ms, all of it with m_Mutex
// held.
constexpr std::chrono::milliseconds PingSpacing{5};
// A start-up frame this soon after a ping answers it (modules answer within
// a few milliseconds).
constexpr std::chrono::milliseconds PingAnswerWindow{100};

// Display names of the hardware type byte of a start-up frame (log only).
const char* HardwareName(std::uint8_t id)
{
    switch (id) {
    case 0x00: return "generic module";
    case 0x0A: return "controller interface board as robot base, rev. 1";
    case 0x0B: return "controller interface board, plug-on";
    case 0x0C: return "controller interface board with UPS";
    case 0x0D: return "mobile platform interface board, rev. 2";
    case 0x0E: return "controller interface board as robot base, rev. 2";
    case 0x0F: return "CAN to RS485 servo bridge";
    case 0x20: return "DIN rail digital I/O";
    case 0x37: return "support board";
    case 0x42: return "DIN rail stepper driver, open loop";
    case 0x43: return "DIN rail stepper driver XC, open loop";
    case 0x50: return "DIN rail BLDC driver, closed loop";
    case 0x51: return "DIN rail stepper driver, closed loop";
    case 0x52: return "on-axis BLDC driver, closed loop";
    case 0x53: return "DIN rail DC driver, closed loop";
    case 0x89: return "bootloader dsPIC33EP128GM706";
    case 0x8A: return "bootloader dsPIC33EP256GM706";
    case 0x8B:
    case 0x8D: return "bootloader dsPIC33EP128MC506";
    case 0x8C: return "bootloader dsPIC33EP256MC506";
    case 0xB0: return "DC gripper";
    default: return "unknown";
    }
}

constexpr const char* AbsEncLogHeader =
    "time; MotorPos1; AbsEncPos1; Delta1; MotorPos2; AbsEncPos2; Delta2; MotorPos3; AbsEncPos3; Delta3; MotorPos4; "
    "AbsEncPos4; Delta4; MotorPos5; AbsEncPos5; Delta5; MotorPos6; AbsEncPos6; Delta6; \n";

} // namespace

// Returns nothing: a failed attempt shows only in the log and in the interface still being
// unconnected. An interface that is already open is kept, and its modules are pinged anew.
void HardwareProtocolQTXCANV2::Connect()
{
    Log::addInfo("QTXCANv2: Connecting...");
    // While this is false, CompensateGearPlay sends targets without the gear-play offset.
    m_NoError = false;
    if (!m_Interface->IsConnected())
        m_Interface->Connect();
    if (!m_Interface->IsConnected()) {
        Log::addInfo("QTXCANv2: No connection!");
        return;
    }
    Log::addInfo("QTXCANv2: Connection succeeded");
    // Their answers to the pings announce them; only a later start-up frame
    // is a restart.
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    // Must come before the pings. With the flag left over from an earlier connection, a start-up
    // frame later than the ping window would be taken for a restart and the axis would stop
    // following.
    lists->ForEachModule([](CanV2Module& module) { module.m_Answered = false; },
                         [](CanV2Module& module) { module.m_Answered = false; });
    PingModules();
    SetLED(static_cast<int>(JointErrorCode::CommWatchdog)); // red until the error query reports
    if (m_LogAbsEnc)
        StartAbsEncLog();
}

// Holds m_Mutex for the whole pass. SetJoints only tries that lock, so exchanges on another thread
// are skipped meanwhile, not queued.
void HardwareProtocolQTXCANV2::PingModules()
{
    std::lock_guard lock(m_Mutex);
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: Sending Ping to %d modules...",
                                 static_cast<int>(lists->ModuleCount()));
    auto ping = [this](CanV2Module& module) {
        Pause(PingSpacing);
        // Set before the ping goes out, so that even an immediate answer finds the new deadline.
        // For a ping at 1000 ms, a start-up frame up to 1100 ms is an answer; a later one can
        // count as a restart.
        module.m_PingAnswerUntilNs = (Now() + PingAnswerWindow).time_since_epoch().count();
        SendCommand(module.m_CanId, PingCommand);
    };
    lists->ForEachModule(ping, ping);
    if (lists->m_BaseModule)
        ping(*lists->m_BaseModule);
}

void HardwareProtocolQTXCANV2::StartAbsEncLog()
{
    m_AbsEncLogStart = Now();
    std::string error;
    Filesystem::ReplaceFileContents(m_AbsEncLogFile, AbsEncLogHeader, error); // skipped silently when it fails
}

// Gives the write count of the module's reply slot, not the reply itself. Callers keep the number
// as a mark: a reply is new only once the count has moved on from it.
std::uint32_t HardwareProtocolQTXCANV2::ReplyWrites(const CanV2Module& module)
{
    CanMessage reply;
    std::uint32_t writes = 0;
    // A module replies on its own identifier plus one, so module 0x10 is looked up under 0x11.
    m_Interface->GetLastMessage(CanId(static_cast<unsigned>(module.m_CanId.GetValue() + 1)), reply, writes);
    return writes;
}

void HardwareProtocolQTXCANV2::MarkUnheard(CanV2Module& module, std::int64_t nowNs)
{
    // The count is stored before the time, so a thread that sees the time set also finds the count
    // belonging to it.
    module.m_RestartReplyWrites.store(ReplyWrites(module));
    // Zero means "not waiting to be heard" (PositionKnown tests for it), so the stored time is at
    // least 1.
    module.m_RestartedAtNs.store(std::max<std::int64_t>(nowNs, 1));
}

void HardwareProtocolQTXCANV2::ParseStartUpMessage(const CanMessage& message)
{
    try {
        if (!LongEnough(message, 8, "Startup message"))
            return;
        const std::uint8_t type = message[5];
        const std::uint8_t major = message[6];
        const std::uint8_t minor = message[7];
        // Clears the low two bits to get from the frame's identifier to the module's: 0x13 becomes
        // 0x10, logged as axis 1. This relies on module identifiers being multiples of four.
        const unsigned moduleId = static_cast<unsigned>(message.GetId().GetValue()) & ~3u;
        // Limits the log line only; the frame is evaluated below in either case.
        if (FrameLinesDue(message))
            Log::instance()
                ->addInternal(LogLevel::INFO,
                              "QTXCANv2: Received startup message on ID %s (axis %d?): HW-ID '0x%X' '%s', version "
                              "%d.%d (0x%X)",
                              message.GetId().ToString().c_str(), static_cast<int>(moduleId / 16), type,
                              HardwareName(type), major, minor, major * 256u + minor);

        const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
        // Types from 0x80 up turn negative where char is signed, so cast back to std::uint8_t
        // before comparing with the values in HardwareName.
        const CanV2Module::HardwareInfo info{true, static_cast<char>(type), major, minor};
        bool found = false;
        auto match = [&](CanV2Module& module) {
            // Only the first module with this identifier is updated; a frame from an unlisted one
            // changes nothing.
            if (!found && module.m_CanId == CanId(moduleId)) {
                module.m_HardwareInfo = info;
                found = true;
                const std::int64_t now = Now().time_since_epoch().count();
                // The exchange comes first so that the flag is cleared even by an answer to a
                // ping. A second start-up frame, arriving before the flag is set again, is then
                // not counted as another restart.
                if (module.m_Answered.exchange(false) && now > module.m_PingAnswerUntilNs) {
                    // Switched off by its restart, standing who knows where:
                    // it follows nothing until it has answered again, and
                    // whatever a reply says, nothing until it is enabled
                    // again (from where it then stands).
                    module.m_DisableSent.store(true);
                    // With this false, WriteAxisWithoutTarget sends zero torque instead of
                    // velocity 0. ForgetDriveReports sets it to true, as those axes may still be
                    // powered.
                    module.m_MayBeEnabled.store(false);
                    // From here PositionKnown refuses to enable the axis until the restart time is
                    // back at 0.
                    MarkUnheard(module, now);
                    // I/O modules come through here too; for them the cast gives null and no
                    // restart is counted.
                    if (auto* axis = dynamic_cast<AxisModule*>(&module))
                        axis->m_Restarts.fetch_add(1);
                    Log::instance()->addInternal(LogLevel::ERROR,
                                                 "QTXCANv2: Module with ID %s restarted while it was running (power "
                                                 "loss or a restart of its controller): it is enabled again only "
                                                 "from where it stands",
                                                 module.m_CanId.ToString().c_str());
                }
            }
        };
        lists->ForEachModule(match, match);
    } catch (const std::exception& e) {
        // A frame that fails to parse is logged and dropped, so the exception does not reach the
        // caller.
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception while parsing startup message %s: %s",
                                     message.ToString().c_str(), e.what());
    }
}

} // namespace Zorvan::Hardware
