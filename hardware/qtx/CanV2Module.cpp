/*
 * Derives from the codes and flags kept in a module record how an axis may be treated.
 * PositionUnknown feeds both JudgeFollowing and ReportCurrent, so changing its rule alters
 * set-point handling and report validity together. The hardware checks rest on the start-up
 * information instead.
 */
#include "hardware/qtx/CanV2Module.h"

#include <algorithm>

namespace Zorvan::Hardware {

CanV2Module::~CanV2Module() = default;

AxisModuleCanV2::AxisModuleCanV2(CanId id, JointErrorCode errorCode, QTXCANVersion version)
    : CanV2Module(id), m_ProtocolVersion(version)
{
    // An inherited member, so it is assigned here and not in the initializer list.
    m_ErrorCode = errorCode;
}

AxisModuleCanV2::~AxisModuleCanV2() = default;

bool AxisModuleCanV2::PositionUnknown() const
{
    return m_RestartedAtNs.load() != 0 || m_LastAnswerCode == JointErrorCode::ModuleDead;
}

AxisModule::Following AxisModuleCanV2::JudgeFollowing() const
{
    if (m_ControlMode.load() != Position || PositionUnknown())
        return Following::No;
    if (m_Referencing.load())
        return Following::ByItself;
    const JointErrorCode reply = m_ReplyCode;
    // Silence alone does not end following: with reply ModuleDead and a last answer of NoError the
    // axis still counts as enabled, while a last answer with any error bit gives No.
    const bool silent = reply == JointErrorCode::ModuleDead || reply == JointErrorCode::BusDead;
    const bool answeredEnabled =
        reply == JointErrorCode::NoError || (silent && m_LastAnswerCode == JointErrorCode::NoError);
    if (!answeredEnabled || m_DisableSent.load() || (m_ResetUnanswered.load() && m_ResetNotEnabled.load()))
        return Following::No;
    return m_StartHold.IsArmed() ? Following::Held : Following::Follows;
}

bool AxisModuleCanV2::ReportCurrent() const
{
    const JointErrorCode reply = m_ReplyCode;
    return reply != JointErrorCode::ModuleDead && reply != JointErrorCode::BusDead && !PositionUnknown();
}

void AxisModuleCanV2::ClearReferencingRun()
{
    m_Referencing = false;
    m_RunReplyWrites = -1;
    m_ReferenceRepeatAtNs = 0;
}

bool AxisModuleCanV2::IsStepperXC() const
{
    // One load, so the valid flag and the type belong to the same start-up frame.
    const HardwareInfo info = m_HardwareInfo.load();
    return info.valid && info.type == 'C';
}

// The minor version matters only for major 7: 7.12 gives false, 7.13 and 8.0 give true.
bool AxisModuleCanV2::IsZeroTorqueSupported() const
{
    const HardwareInfo info = m_HardwareInfo.load();
    if (!info.valid || info.type != 'C')
        return true;
    // Zero torque came with XC firmware 7.13.
    return info.versionMajor > 7 || (info.versionMajor == 7 && info.versionMinor >= 13);
}

DigitalIOModuleCanV2::DigitalIOModuleCanV2(CanId id, int inputCount, int outputCount) : CanV2Module(id)
{
    m_InputCount = std::max(inputCount, 0);
    m_OutputCount = std::max(outputCount, 0);
}

DigitalIOModuleCanV2::~DigitalIOModuleCanV2() = default;

} // namespace Zorvan::Hardware
