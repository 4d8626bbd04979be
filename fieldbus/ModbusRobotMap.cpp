// The robot map's robot operations, its conversions and the state thread's
// wait.
#include "fieldbus/ModbusRobotMap.h"

#include "core/Log.h"
#include "hardware/HardwareProtocol.h"

#include <cmath>
#include <limits>

namespace Zorvan::Modbus {

using Logging::LogLevel;

RobotMap::RobotMap(std::shared_ptr<RobotMaster> robot) : m_Robot(std::move(robot))
{
    if (!m_Robot)
        throw std::invalid_argument("Modbus robot map without a robot master");
}

bool RobotMap::WaitForNewCycle(std::chrono::milliseconds timeout, int& kinematicState)
{
    if (!m_Robot->WaitForNewRobotState(timeout))
        return false;
    m_Robot->UpdateRobotState(m_CycleState);
    kinematicState = m_CycleState.kinematicState;
    return true;
}

void RobotMap::SetModbusVariablesEnabled(bool enabled)
{
    m_Robot->GetProgramMemory().SetModbusVariablesEnabled(enabled);
}

// ---- Conversions --------------------------------------------------------------------

std::int32_t RobotMap::ToInt32(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::uint32_t RobotMap::ToUInt32(double value)
{
    if (std::isnan(value) || value <= 0.0)
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

std::uint32_t RobotMap::RoundToUInt32(double value)
{
    if (std::isnan(value))
        return 0;
    return ToUInt32(std::round(value));
}

void RobotMap::PutInt32(std::uint16_t* registers, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    registers[0] = static_cast<std::uint16_t>(bits & 0xFFFFu);
    registers[1] = static_cast<std::uint16_t>(bits >> 16);
}

std::int32_t RobotMap::GetInt32(const std::uint16_t* registers)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(registers[0]) |
                                     (static_cast<std::uint32_t>(registers[1]) << 16));
}

std::string RobotMap::BrowserShortName(const std::string& entry)
{
    if (entry.size() <= 2)
        return entry;
    const std::size_t slash = entry.rfind('/', entry.size() - 2);
    return slash == std::string::npos ? entry : entry.substr(slash + 1);
}

// ---- Robot operations ------------------------------------------------------------------

void RobotMap::CopyRobotState(DataTypes::RobotState& out) { m_Robot->UpdateRobotState(out); }
std::shared_ptr<Hardware::HardwareProtocol> RobotMap::GetProtocol() { return m_Robot->GetHardwareProtocol(); }
bool RobotMap::IsZeroTorqueActive() { return m_Robot->m_ZeroTorqueActive.load(); }
bool RobotMap::IsZeroTorqueAllowed() { return m_Robot->IsZeroTorqueAllowed(); }
bool RobotMap::IsMoving()
{
    return m_Robot->GetIPO().GetRunState() == Programs::IPO::RUNNING ||
        m_Robot->GetMoveToIPO().GetRunState() == Programs::IPO::RUNNING;
}
float RobotMap::GetWorkload() { return m_Robot->GetWorkload(); }
float RobotMap::GetVelocityExternal(int n)
{
    switch (n) {
    case 0: return m_Robot->GetVelocityE1();
    case 1: return m_Robot->GetVelocityE2();
    case 2: return m_Robot->GetVelocityE3();
    default: return 0.0f;
    }
}

void RobotMap::Reset() { m_Robot->Reset(); }
void RobotMap::EnableMotors(bool enable) { m_Robot->EnableMotors(enable); }
void RobotMap::ResetEnableMotors() { m_Robot->ResetEnableMotors(); }
void RobotMap::ReferenceAllJoints(bool withProgram) { m_Robot->ReferenceAllJoints(withProgram); }
void RobotMap::ReferenceRobotJoint(unsigned index) { m_Robot->ReferenceJoint(Kinematic::AxisType::Robot, index); }
void RobotMap::ReferenceExternalJoint(unsigned index) { m_Robot->ReferenceJoint(Kinematic::AxisType::External, index); }
void RobotMap::ReferenceToolAxis(unsigned index)
{
    // The tool axis module itself, with an empty name, as the PLC map has
    // always referenced it; the coil checked the count just before.
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = GetProtocol();
    if (!protocol || index >= protocol->GetToolAxisCount())
        return;
    std::shared_ptr<Hardware::AxisModule> axis;
    try {
        axis = protocol->GetToolAxis(index);
    } catch (const std::exception& e) {
        // The module list changed since the count.
        Log::instance()->addInternal(LogLevel::WARN, "Modbus: Tool axis T%u not found: %s", index + 1, e.what());
        return;
    }
    m_Robot->ReferenceJoint(axis, "");
}
void RobotMap::ResetAllJointsToZero() { m_Robot->ResetAllJointsToZero(); }
void RobotMap::ReferenceAllWithProgram() { m_Robot->ReferenceAllWithProgram(); }
bool RobotMap::SetZeroTorqueMode(bool on) { return m_Robot->SetZeroTorqueMode(on); }
void RobotMap::StartProgram() { m_Robot->StartProgram(); }
void RobotMap::PauseProgram(Programs::IPO::StopReason reason) { m_Robot->PauseProgram(reason); }
void RobotMap::StopProgram(Programs::IPO::StopReason reason) { m_Robot->StopProgram(reason); }
void RobotMap::SetGlobalSignal(int n, bool on) { m_Robot->SetGlobalSignal(n, on); }
void RobotMap::SetManualDOut(int n, bool on) { m_Robot->SetManualDOut(n, on); }
void RobotMap::SetVelocityExternal(int n, float velocity)
{
    switch (n) {
    case 0: m_Robot->SetVelocityE1(velocity); return;
    case 1: m_Robot->SetVelocityE2(velocity); return;
    case 2: m_Robot->SetVelocityE3(velocity); return;
    default: return;
    }
}
void RobotMap::SetOverride(float percent) { m_Robot->SetOverride(percent); }
void RobotMap::SetMotionMode(MotionType mode)
{
    // Only a change goes to the robot master, which resets the jog limiter
    // of the new mode and logs it; a PLC repeating its mode does neither.
    if (m_Robot->GetMotionMode() != mode)
        m_Robot->SetMotionMode(mode);
}

void RobotMap::MoveLinear(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                          const std::array<float, 3>& external, float velocity)
{
    m_Robot->GetMoveToIPO().MoveLinear(position, orientation, external, velocity, "#base", -1.0f);
}
void RobotMap::MoveRelativeBase(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                                const std::array<float, 3>& external, float velocity)
{
    m_Robot->GetMoveToIPO().MoveRelativeBase(position, orientation, external, velocity, "#base", -1.0f);
}
void RobotMap::MoveRelativeTool(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                                const std::array<float, 3>& external, float velocity)
{
    m_Robot->GetMoveToIPO().MoveRelativeTool(position, orientation, external, velocity, -1.0f);
}
void RobotMap::MoveJoint(const std::array<float, 9>& joints, float velocity)
{
    m_Robot->GetMoveToIPO().MoveJoint(joints, velocity, -1.0f);
}
void RobotMap::MoveRelativeJoint(const std::array<float, 9>& joints, float velocity)
{
    m_Robot->GetMoveToIPO().MoveRelativeJoint(joints, velocity, -1.0f);
}
void RobotMap::StartMoveTo() { m_Robot->GetMoveToIPO().Start(); }
void RobotMap::StopMoveTo() { m_Robot->GetMoveToIPO().Stop(Programs::IPO::MODBUS, ""); }

} // namespace Zorvan::Modbus
