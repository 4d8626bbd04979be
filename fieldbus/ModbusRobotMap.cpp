// The robot map's robot operations, its conversions and the state thread's
// wait.
#include "fieldbus/ModbusRobotMap.h"

#include "core/Log.h"
#include "hardware/HardwareProtocol.h"

#include <cmath>
#include <mutex>
#include <set>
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

void RobotMap::SetModbusVariablesEnabled(bool enabled) { m_Robot->m_ProgramMemory.SetModbusVariablesEnabled(enabled); }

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

void RobotMap::NotAvailable(const char* operation)
{
    // Once per operation: a PLC repeating its request must not flood the log.
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        std::lock_guard lock(mutex);
        if (!reported.insert(operation).second)
            return;
    }
    Log::instance()->addInternal(LogLevel::WARN, "Modbus: %s is not available on this robot master", operation);
}

void RobotMap::CopyRobotState(DataTypes::RobotState& out) { m_Robot->UpdateRobotState(out); }
std::shared_ptr<Hardware::HardwareProtocol> RobotMap::GetProtocol() { return m_Robot->GetHardwareProtocol(); }
bool RobotMap::IsZeroTorqueActive() { return m_Robot->m_ZeroTorqueActive.load(); }
bool RobotMap::IsZeroTorqueAllowed() { return false; }
bool RobotMap::IsMoving()
{
    return m_Robot->m_IPO.GetRunState() == Programs::IPO::RUNNING ||
           m_Robot->m_MoveToIPO.GetRunState() == Programs::IPO::RUNNING;
}
float RobotMap::GetWorkload() { return 0.0f; }
float RobotMap::GetVelocityExternal(int) { return 0.0f; }

void RobotMap::Reset() { NotAvailable("Reset"); }
void RobotMap::EnableMotors(bool) { NotAvailable("EnableMotors"); }
void RobotMap::ResetEnableMotors() { NotAvailable("ResetEnableMotors"); }
void RobotMap::ReferenceAllJoints(bool) { NotAvailable("ReferenceAllJoints"); }
void RobotMap::ReferenceRobotJoint(unsigned) { NotAvailable("ReferenceJoint"); }
void RobotMap::ReferenceExternalJoint(unsigned) { NotAvailable("ReferenceJoint"); }
void RobotMap::ReferenceToolAxis(unsigned) { NotAvailable("ReferenceJoint"); }
void RobotMap::ResetAllJointsToZero() { NotAvailable("ResetAllJointsToZero"); }
void RobotMap::ReferenceAllWithProgram() { NotAvailable("ReferenceAllWithProgram"); }
bool RobotMap::SetZeroTorqueMode(bool)
{
    NotAvailable("SetZeroTorqueMode");
    return false;
}
void RobotMap::StartProgram() { NotAvailable("StartProgram"); }
void RobotMap::PauseProgram(Programs::IPO::StopReason) { NotAvailable("PauseProgram"); }
void RobotMap::StopProgram(Programs::IPO::StopReason reason)
{
    // Until the robot master offers it: the motion and then the move-to
    // interpreter, as its stop does.
    m_Robot->m_IPO.Stop(reason, "");
    m_Robot->m_MoveToIPO.Stop(reason, "");
}
void RobotMap::SetGlobalSignal(int, bool) { NotAvailable("SetGlobalSignal"); }
void RobotMap::SetManualDOut(int, bool) { NotAvailable("SetManualDOut"); }
void RobotMap::SetVelocityExternal(int, float) { NotAvailable("SetVelocityE1..E3"); }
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
    m_Robot->m_MoveToIPO.MoveLinear(position, orientation, external, velocity, "#base", -1.0f);
}
void RobotMap::MoveRelativeBase(const DataTypes::Vector3&, const DataTypes::Vector3&, const std::array<float, 3>&,
                                float)
{
    NotAvailable("MoveRelativeBase");
}
void RobotMap::MoveRelativeTool(const DataTypes::Vector3&, const DataTypes::Vector3&, const std::array<float, 3>&,
                                float)
{
    NotAvailable("MoveRelativeTool");
}
void RobotMap::MoveJoint(const std::array<float, 9>& joints, float velocity)
{
    m_Robot->m_MoveToIPO.MoveJoint(joints, velocity, -1.0f);
}
void RobotMap::MoveRelativeJoint(const std::array<float, 9>&, float) { NotAvailable("MoveRelativeJoint"); }
void RobotMap::StartMoveTo() { m_Robot->m_MoveToIPO.Start(); }
void RobotMap::StopMoveTo() { m_Robot->m_MoveToIPO.Stop(Programs::IPO::MODBUS, ""); }

} // namespace Zorvan::Modbus
