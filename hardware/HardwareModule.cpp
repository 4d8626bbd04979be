/*
 * Holds the state of a hardware module that several threads may use: its error text, error code,
 * control mode and referencing offset. The error text sits in a fixed buffer behind a mutex. Mode,
 * error code and referencing flag are loaded one by one, so a judgement built on them is no common
 * snapshot. The offset and its flag share a reader-writer lock.
 */
#include "hardware/HardwareModule.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Zorvan::Hardware {

void ModuleErrorText::Set(std::string_view text)
{
    // Longer text is cut to Capacity bytes. The terminator comes on top, so the buffer needs
    // Capacity + 1 bytes.
    const std::size_t length = std::min(text.size(), Capacity);
    std::lock_guard lock(m_Mutex);
    std::memcpy(m_Text, text.data(), length);
    m_Text[length] = '\0';
    m_Length = length;
}

std::string ModuleErrorText::Get() const
{
    std::string text;
    CopyTo(text);
    return text;
}

void ModuleErrorText::CopyTo(std::string& out) const
{
    std::lock_guard lock(m_Mutex);
    out.assign(m_Text, m_Length);
}

bool ModuleErrorText::operator==(std::string_view text) const
{
    std::lock_guard lock(m_Mutex);
    // Compares with the stored, possibly cut text: a text longer than Capacity never matches, even
    // right after it was set.
    return std::string_view(m_Text, m_Length) == text;
}

HardwareModule::~HardwareModule() = default;

bool HardwareModule::is_enabled() const { return m_ErrorCode.load() == JointErrorCode::NoError; }

AxisModule::Following AxisModule::JudgeFollowing() const
{
    if (m_ControlMode.load() != Position)
        return Following::No;
    // Tested before the error code, so a referencing axis counts as moving by itself even while it
    // reports errors.
    if (m_Referencing.load())
        return Following::ByItself;
    return is_enabled() ? Following::Follows : Following::No;
}

bool AxisModule::ReportCurrent() const
{
    // Other error bits do not matter here; only a dead module or bus stops the current from being
    // reported.
    return !HasError(m_ErrorCode.load(), JointErrorCode::ModuleDead | JointErrorCode::BusDead);
}

double AxisModule::SetTargetVelocity(double velocity, double overridePercent)
{
    // The limit applies before the override: with a maximum of 50, a velocity of 80 at 50 percent
    // becomes 25. A NaN velocity passes both clamps and is caught below.
    velocity = std::min(velocity, m_MaxVelocity);
    velocity = std::max(velocity, -m_MaxVelocity);
    const double target = overridePercent * velocity / 100.0;
    m_TargetVelocity = std::isnan(target) ? 0.0 : target; // a NaN commands no motion
    return m_TargetVelocity;
}

void AxisModule::ResetReferencingOffset()
{
    std::unique_lock lock(m_ReferencingOffsetLock);
    m_ReferencingOffset = 0;
    m_ReferencingOffsetSet = false;
}

void AxisModule::SetReferencingOffset(int offset)
{
    std::unique_lock lock(m_ReferencingOffsetLock);
    m_ReferencingOffset = offset;
    // The flag is needed because 0 is also a possible offset. Both change under one lock.
    m_ReferencingOffsetSet = true;
}

bool AxisModule::IsReferencingOffsetSet() const
{
    std::shared_lock lock(m_ReferencingOffsetLock);
    return m_ReferencingOffsetSet;
}

int AxisModule::GetReferencingOffset() const
{
    std::shared_lock lock(m_ReferencingOffsetLock);
    return m_ReferencingOffset;
}

CanModule::~CanModule() = default;

} // namespace Zorvan::Hardware
