// Module commands (frame 0x01 <command> on the module's identifier) that
// switch modules on and off, and the status light:
//   0x06 reset error   0x09 enable   0x0A disable   0x0C align (3C 96 64 32)
//   0xCF restart       0x30 light (00 red green blue 00 00, on id 1)
// The modules do not acknowledge them: success shows in their replies.

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "core/Log.h"

#include <string>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {
constexpr std::uint8_t ResetCommand = 0x06;
constexpr std::uint8_t EnableCommand = 0x09;
constexpr std::uint8_t DisableCommand = 0x0A;
constexpr std::uint8_t AlignCommand = 0x0C;
constexpr std::uint8_t RestartCommand = 0xCF;
constexpr std::uint8_t LedCommand = 0x30;
constexpr std::chrono::milliseconds RepeatSpacing{10}; // between a repeated command
constexpr std::chrono::seconds AlignSpacing{2}; // between two axes' alignment
} // namespace

bool HardwareProtocolQTXCANV2::IsMotorsEnabled()
{
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    if (lists->AxisCount() == 0)
        return false;
    bool enabled = true;
    lists->ForEachModule(
        [&enabled](const AxisModuleCanV2& axis) {
            if (!axis.is_enabled() || axis.m_ControlMode.load() == AxisModule::ZeroTorque ||
                axis.m_ResetUnanswered.load())
                enabled = false;
        },
        [&enabled](const DigitalIOModuleCanV2& module) {
            if (!module.is_enabled() || module.m_ResetUnanswered.load())
                enabled = false;
        });
    return enabled;
}

bool HardwareProtocolQTXCANV2::MayBeEnabled()
{
    if (IsMotorsEnabled())
        return true;
    bool unanswered = false;
    const auto reset = [&unanswered](const CanV2Module& module) {
        unanswered = unanswered || module.m_ResetUnanswered.load();
    };
    GetModuleLists()->ForEachModule(reset, reset);
    return unanswered;
}

void HardwareProtocolQTXCANV2::EnableMotors(bool enable)
{
    std::lock_guard lock(m_Mutex);
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    // An axis held where it was enabled before starts from where it stands
    // now (the caller re-syncs to that).
    if (enable)
        lists->ForEachAxis([](AxisModuleCanV2& axis) {
            if (axis.m_StartHold.IsRefusing())
                axis.m_StartHold.Arm(axis.m_ActualPosition, axis.m_GearScale);
        });
    if (enable && m_SequencedEnableByReadyFlag) {
        // The axes follow one per cycle (SequencedEnable).
        EnableDIOModules(true);
        m_SequencedEnableStep = 0;
    } else {
        lists->ForEachAxis([&](AxisModuleCanV2& axis) {
            if (enable && !PositionKnown(axis))
                return;
            if (!enable && axis.m_Referencing.load()) {
                // Switched off, it ends its run.
                Log::instance()->addInternal(LogLevel::INFO,
                                             "QTXCANv2: Referencing of joint with ID %s ended: switched off",
                                             axis.m_CanId.ToString().c_str());
                axis.ClearReferencingRun();
                axis.m_Referenced = false;
            }
            EnableModule(axis, enable);
            Pause(CommandSpacing);
        });
        EnableDIOModules(enable);
    }
    if (lists->m_BaseModule) {
        EnableModule(*lists->m_BaseModule, enable);
        Pause(CommandSpacing);
    }
    SettleFollowing();
}

bool HardwareProtocolQTXCANV2::PositionKnown(const AxisModuleCanV2& axis)
{
    const JointErrorCode reply = axis.m_ReplyCode;
    if (reply != JointErrorCode::ModuleDead && reply != JointErrorCode::BusDead && axis.m_RestartedAtNs.load() == 0)
        return true;
    Log::instance()
        ->addInternal(LogLevel::ERROR,
                      "QTXCANv2: Axis with ID %s not enabled: it does not answer, where it stands is unknown",
                      axis.m_CanId.ToString().c_str());
    return false;
}

void HardwareProtocolQTXCANV2::EnableDIOModules(bool enable)
{
    if (!enable && m_DOutBehavior.load() != DOutAlways)
        return; // the outputs stay on while the motors are off
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    for (std::size_t j = 0; j < lists->m_DIOModules.size(); ++j) {
        DigitalIOModuleCanV2& module = *lists->m_DIOModules[j];
        const int number = static_cast<int>(j) + 1;
        if (enable) {
            if (module.m_ErrorCode.load() == JointErrorCode::NoError)
                continue; // enabled already
            Log::instance()->addInternal(LogLevel::INFO, "Enabling DIO module %d", number);
        } else {
            Log::instance()->addInternal(LogLevel::INFO, "Disabling DIO module %d", number);
        }
        EnableModule(module, enable);
        Pause(CommandSpacing);
    }
}

void HardwareProtocolQTXCANV2::EnableModule(CanV2Module& module, bool enable)
{
    // Switched off, it takes no set-point from now on, before any reply
    // says so.
    module.m_DisableSent.store(!enable);
    if (enable)
        module.m_ResetNotEnabled.store(false);
    SendCommand(module.m_CanId, enable ? EnableCommand : DisableCommand);
}

void HardwareProtocolQTXCANV2::ResetModule(CanV2Module& module)
{
    SendCommand(module.m_CanId, ResetCommand);
    // Taken after the command: a reply stored before it is not one to it.
    module.m_ResetReplyWrites.store(ReplyWrites(module));
    module.m_ResetNotEnabled.store(true);
    module.m_ResetUnanswered.store(true);
    Pause(CommandSpacing);
}

void HardwareProtocolQTXCANV2::DisableIfEnabled(const std::string& text)
{
    if (!MayBeEnabled())
        return;
    Log::addInfo(text);
    EnableMotors(false);
}

void HardwareProtocolQTXCANV2::SetLED(int errorCode)
{
    constexpr int BusDead = static_cast<int>(JointErrorCode::BusDead);
    constexpr int NotReady = static_cast<int>(JointErrorCode::NotReady);
    constexpr int MotorNotEnabled = static_cast<int>(JointErrorCode::MotorNotEnabled);
    if ((errorCode & ~BusDead) == 0)
        SetLED(0, 150, 0);
    else if ((errorCode & ~(BusDead | NotReady)) == MotorNotEnabled)
        SetLED(220, 95, 0);
    else
        SetLED(150, 0, 0);
}

void HardwareProtocolQTXCANV2::SetLED(std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    SendCommand(CanId(LedCanId), LedCommand, 8, 0x00, red, green, blue, 0x00, 0x00);
}

void HardwareProtocolQTXCANV2::SequencedEnable()
{
    int step = m_SequencedEnableStep.load();
    if (step < 0)
        return;
    if (!m_SequencedEnableByReadyFlag) {
        m_SequencedEnableStep = -1;
        return;
    }
    try {
        const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
        const int count = static_cast<int>(lists->AxisCount());
        if (step >= count) {
            Log::addInfo("QTXCANv2: Sequenced enable finished");
            m_SequencedEnableStep = -1;
            return;
        }
        constexpr auto Tolerated = JointErrorCode::MotorNotEnabled | JointErrorCode::NotReady;
        for (int i = 0; i < count; ++i) {
            const JointErrorCode code = lists->AxisAt(static_cast<unsigned>(i))->m_ErrorCode.load();
            if (HasError(code, ~Tolerated)) {
                Log::instance()->addInternal(LogLevel::ERROR,
                                             "QTXCANv2: Hardware error 0x%02X occured on axis %i during sequenced "
                                             "enable; aborting enable.",
                                             static_cast<unsigned>(code), i + 1);
                m_SequencedEnableStep = -1;
                return;
            }
        }
        AxisModuleCanV2& axis = *lists->AxisAt(static_cast<unsigned>(step));
        if (step > 0) {
            // The previous axis first reports ready when it is checked for it.
            const AxisModuleCanV2& previous = *lists->AxisAt(static_cast<unsigned>(step - 1));
            if (previous.m_CheckReady && !previous.m_Ready.load())
                return;
        }
        Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: Enabling axis %d", step + 1);
        if (PositionKnown(axis))
            EnableModule(axis, true);
        m_SequencedEnableStep = step + 1;
    } catch (const std::exception&) {
        Log::addError("QTXCANv2: Exception during sequenced enable");
        m_SequencedEnableStep = -1;
    }
}

void HardwareProtocolQTXCANV2::ResetError()
{
    std::lock_guard lock(m_Mutex);
    m_SequencedEnableStep = -1;
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    lists->ForEachAxis([this](AxisModuleCanV2& axis) {
        // A reset ends a module's run: switched off first, as a firmware
        // whose reset leaves a module without an error enabled would run
        // on by itself while it is taken to follow again.
        if (axis.m_Referencing.load())
            CutReferencing(axis);
        else
            axis.ClearReferencingRun();
        // A silent axis may or may not hear the reset, which leaves a module
        // disabled: it is no longer taken to follow the others, and gets
        // where it was last sent (where it stands if it heard) until it
        // answers and is enabled again. The commanded joint a reset takes
        // from its last answer is stale.
        const JointErrorCode reply = axis.m_ReplyCode;
        if (reply == JointErrorCode::ModuleDead || reply == JointErrorCode::BusDead)
            axis.m_DisableSent.store(true);
        ResetModule(axis);
    });
    if (m_DOutBehavior.load() == DOutAlways)
        for (const DIOPtr& module : lists->m_DIOModules)
            ResetModule(*module);
    if (lists->m_BaseModule)
        ResetModule(*lists->m_BaseModule);
    SettleFollowing();
}

void HardwareProtocolQTXCANV2::AlignMotors()
{
    std::lock_guard lock(m_Mutex);
    Log::addInfo("QTXCANv2: Starting to align motors");
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    for (std::size_t i = 0; i < lists->m_RobotAxes.size(); ++i) {
        Log::addInfo("QTXCANv2: Aligning robot axis motor " + std::to_string(i));
        AlignMotor(*lists->m_RobotAxes[i]);
        Pause(AlignSpacing);
    }
    for (std::size_t i = 0; i < lists->m_ExternalAxes.size(); ++i) {
        Log::addInfo("QTXCANv2: Aligning external axis motor " + std::to_string(i));
        AlignMotor(*lists->m_ExternalAxes[i]);
        Pause(AlignSpacing);
    }
}

void HardwareProtocolQTXCANV2::AlignMotor(AxisModuleCanV2& axis)
{
    std::lock_guard lock(m_Mutex);
    SendCommandTwice(axis.m_CanId, AlignCommand, RepeatSpacing, 6, 0x3C, 0x96, 0x64, 0x32);
}

void HardwareProtocolQTXCANV2::RestartMotorController(unsigned index)
{
    std::lock_guard lock(m_Mutex);
    if (!m_Interface->IsConnected()) {
        Log::addError("QTXCANv2: Can not restart motor controller before connecting.");
        return;
    }
    AxisModuleCanV2* axis = GetModuleLists()->AxisAt(index);
    if (axis == nullptr)
        return;
    SendCommandTwice(axis->m_CanId, RestartCommand, RepeatSpacing);
    Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: Sent restart request to motor controller %u", index);
}

void HardwareProtocolQTXCANV2::RestartModules()
{
    std::lock_guard lock(m_Mutex);
    ResetError();
    const unsigned count = GetModuleLists()->AxisCount();
    for (unsigned i = 0; i < count; ++i)
        RestartMotorController(i);
}

void HardwareProtocolQTXCANV2::BlockCyclicMessages(bool block)
{
    Log::addWarn(block ? "QTXCANv2: Blocking cyclic messages" : "QTXCANv2: Unblocking cyclic messages");
    m_CyclicMessagesBlocked = block;
}

} // namespace Zorvan::Hardware
