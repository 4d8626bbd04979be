#include "hardware/HardwareProtocol.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "platform/PlatformKinematic.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace Zorvan::Hardware {

using Logging::LogLevel;

HardwareProtocol::~HardwareProtocol() = default;

void HardwareProtocol::LogLastCmds(Logging::CSVLogger&) {}

std::shared_ptr<AxisModule> HardwareProtocol::GetExternalAxis(unsigned)
{
    throw std::out_of_range("external axes are not supported");
}

std::shared_ptr<AxisModule> HardwareProtocol::GetToolAxis(unsigned)
{
    throw std::out_of_range("tool axes are not supported");
}

std::shared_ptr<AxisModule> HardwareProtocol::GetPlatformAxis(unsigned)
{
    throw std::out_of_range("platform axes are not supported");
}

void HardwareProtocol::Init(const std::string&, const std::string&, const std::string&) {}
void HardwareProtocol::AddExternalJoint(const ExternalAxis&, int) {}
void HardwareProtocol::AddTool(const DeviceID&, float, float, int) {}
void HardwareProtocol::AddPlatform(const std::shared_ptr<MobilePlatform::PlatformKinematic>&) {}
void HardwareProtocol::AddDIOModule(const DeviceID&, int, int, int) {}
void HardwareProtocol::RemoveExternalJoint(int) {}
void HardwareProtocol::RemoveTool(int) {}
void HardwareProtocol::RemoveDIOModule(int) {}
void HardwareProtocol::GetError(std::string&, std::string&) {}
void HardwareProtocol::ReferenceSingleJoint(std::shared_ptr<AxisModule>) {}
void HardwareProtocol::EnableMotors(bool) {}
void HardwareProtocol::SetJoints(const DataTypes::RobotState&) {}
void HardwareProtocol::GetJoints(DataTypes::RobotState*) {}
void HardwareProtocol::SetToZeroPos(std::shared_ptr<AxisModule>) {}
void HardwareProtocol::RestartMotorController(std::shared_ptr<AxisModule>) {}
bool HardwareProtocol::GetZeroContact(int) { return false; }
bool HardwareProtocol::GetCalibFlag(int) { return false; }

bool HardwareProtocol::GetReferencingOffsets(ReferencingOffsets&)
{
    Log::addError("Tried to get referencing offsets but this is not supported by the hardware protocol");
    return false;
}

bool HardwareProtocol::SetReferencingOffset(std::shared_ptr<AxisModule>, int)
{
    Log::addError("Tried to set referencing offset but this is not supported by the hardware protocol");
    return false;
}

AxisModule::ControlMode HardwareProtocol::ExternalAxisControlMode(ExternalAxis::JointMode mode, const char*& typeText)
{
    switch (mode) {
    case ExternalAxis::Position:
        typeText = "position";
        return AxisModule::Position;
    case ExternalAxis::Torque:
        typeText = "torque";
        return AxisModule::Torque;
    case ExternalAxis::Velocity:
        typeText = "velocity";
        return AxisModule::Velocity;
    }
    typeText = "";
    return AxisModule::Position;
}

bool HardwareProtocol::AcceptModuleCanId(int id, const char* prefix, const char* module, const char* refusal)
{
    if (IsValidModuleCanId(id))
        return true;
    Log::instance()->addInternal(LogLevel::ERROR, "%s%s CAN ID %d out of range (0 to %d), %s", prefix, module, id,
                                 MaxModuleCanId, refusal);
    return false;
}

void HardwareProtocol::LogListFull(const char* prefix, unsigned capacity, const char* group, const CanId& id)
{
    Log::instance()->addInternal(LogLevel::ERROR, "%sCannot add more than %u %s, CAN ID %s not added!", prefix, capacity,
                                 group, id.ToString().c_str());
}

void HardwareProtocol::LogToolAxis(ListSlot slot, int index, const CanId& id, double gearScale, double gearZero)
{
    const std::string idText = id.ToString();
    switch (slot) {
    case ListSlot::Append:
        Log::instance()->addInternal(LogLevel::INFO, "   Gripper Joint: CAN ID %s - GearScale %.3lf - GearZero %.3lf",
                                     idText.c_str(), gearScale, gearZero);
        break;
    case ListSlot::Update:
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Updating Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", index,
                                     idText.c_str(), gearScale, gearZero);
        break;
    case ListSlot::Replace:
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Replacing Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", index,
                                     idText.c_str(), gearScale, gearZero);
        break;
    case ListSlot::Full:
        break;
    }
}

void HardwareProtocol::LogDIOModuleAdded(const char* prefix, ListSlot slot, int index, const CanId& oldId,
                                         const CanId& id, int inputCount, int outputCount)
{
    if (slot == ListSlot::Append)
        Log::instance()->addInternal(LogLevel::INFO, "%sAdding DIO module with CAN ID %s, %d inputs, %d outputs", prefix,
                                     id.ToString().c_str(), inputCount, outputCount);
    else if (slot == ListSlot::Replace)
        Log::instance()->addInternal(LogLevel::INFO,
                                     "%sReplacing DIO module %d, CAN ID old: %s new: %s, %d inputs, %d outputs", prefix,
                                     index + 1, oldId.ToString().c_str(), id.ToString().c_str(), inputCount,
                                     outputCount);
}

void HardwareProtocol::LogModuleRemoved(const char* prefix, const char* module, const CanId& id)
{
    Log::instance()->addInternal(LogLevel::INFO, "%sRemoving %s with ID %s", prefix, module, id.ToString().c_str());
}

unsigned HardwareProtocol::PlatformAxisCount(const MobilePlatform::PlatformKinematic& platform)
{
    const unsigned count = platform.CountPlatformAxes();
    if (count > MaxPlatformAxes)
        throw std::out_of_range("Can not add more than 4 platform axes");
    return count;
}

void HardwareProtocol::LogPlatformJoint(unsigned j, const CanId& id, double gearScale)
{
    Log::instance()->addInternal(LogLevel::INFO, "   Platform Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf",
                                 static_cast<int>(j), id.ToString().c_str(), gearScale, 0.0);
}

unsigned HardwareProtocol::GetAllAxisCount() const
{
    return GetRobotAxisCount() + GetExternalAxisCount() + GetToolAxisCount() + GetPlatformAxisCount();
}

std::shared_ptr<AxisModule> HardwareProtocol::GetAxis(unsigned n)
{
    const unsigned robot = GetRobotAxisCount();
    if (n < robot)
        return GetRobotAxis(n);
    n -= robot;
    const unsigned external = GetExternalAxisCount();
    if (n < external)
        return GetExternalAxis(n);
    n -= external;
    const unsigned tool = GetToolAxisCount();
    if (n < tool)
        return GetToolAxis(n);
    n -= tool;
    const unsigned platform = GetPlatformAxisCount();
    if (n < platform)
        return GetPlatformAxis(n);
    throw std::out_of_range("axis index out of range");
}

std::shared_ptr<HardwareModule> HardwareProtocol::GetModule(unsigned n)
{
    const unsigned axes = GetAllAxisCount();
    if (n < axes)
        return GetAxis(n);
    n -= axes;
    if (n < GetDigitalIOModuleCount())
        return GetDigitalIOModule(n);
    throw std::out_of_range("axis index out of range");
}

unsigned HardwareProtocol::ReportedModuleCount()
{
    return std::min(GetAllAxisCount() + GetDigitalIOModuleCount(), MaxReportedModules);
}

// The aggregates take their count first; a module removed by another thread
// meanwhile ends the walk early (its look-up throws out_of_range) instead
// of reaching the caller.

void HardwareProtocol::GetErrors(ErrorTexts& texts)
{
    const unsigned count = ReportedModuleCount();
    try {
        for (unsigned j = 0; j < count; ++j)
            GetModule(j)->m_ErrorText.CopyTo(texts[j]);
    } catch (const std::out_of_range&) {
    }
}

int HardwareProtocol::GetErrorCode()
{
    ErrorCodes codes{};
    GetErrorCodes(codes);
    const unsigned count = ReportedModuleCount();
    int result = 0;
    for (unsigned j = 0; j < count; ++j)
        result |= static_cast<int>(codes[j]);
    return result;
}

void HardwareProtocol::GetErrorCodes(ErrorCodes& codes)
{
    codes.fill(JointErrorCode::ModuleDead);
    const unsigned count = ReportedModuleCount();
    try {
        for (unsigned j = 0; j < count; ++j)
            codes[j] = GetModule(j)->m_ErrorCode.load();
    } catch (const std::out_of_range&) {
    }
}

void HardwareProtocol::GetCurrents(ModuleCurrents& currents)
{
    currents.fill(0);
    const unsigned count = std::min(GetAllAxisCount(), MaxReportedModules);
    try {
        for (unsigned j = 0; j < count; ++j)
            currents[j] = static_cast<int>(GetAxis(j)->m_Current);
    } catch (const std::out_of_range&) {
    }
}

void HardwareProtocol::GetTemperatures(ModuleTemperatures& board, ModuleTemperatures& motor)
{
    board.fill(0.0f);
    motor.fill(0.0f);
    const unsigned count = std::min(GetAllAxisCount(), MaxReportedModules);
    try {
        for (unsigned j = 0; j < count; ++j) {
            const std::shared_ptr<AxisModule> axis = GetAxis(j);
            board[j] = static_cast<float>(axis->m_TemperatureBoard);
            motor[j] = static_cast<float>(axis->m_TemperatureMotor);
        }
    } catch (const std::out_of_range&) {
    }
}

std::string HardwareProtocol::GetErrorShort()
{
    std::string shortText;
    std::string scratch;
    GetErrorShort(shortText, scratch);
    return shortText;
}

void HardwareProtocol::GetErrorShort(std::string& shortText, std::string& scratch)
{
    shortText.clear();
    scratch.clear();
    try {
        GetError(scratch, shortText);
    } catch (const std::exception& e) {
        std::lock_guard lock(m_ErrorShortMutex);
        if (m_LastErrorFailure != e.what()) {
            m_LastErrorFailure = e.what();
            Log::instance()->addInternal(LogLevel::ERROR, "Exception in GetError: %s", e.what());
        }
        shortText = m_LastShortError;
        return;
    }
    std::lock_guard lock(m_ErrorShortMutex);
    if (m_LastShortError != shortText)
        m_LastShortError = shortText;
    m_LastErrorFailure.clear();
}

bool HardwareProtocol::IsReferenced()
{
    try {
        const unsigned robot = GetRobotAxisCount();
        for (unsigned j = 0; j < robot; ++j)
            if (!GetRobotAxis(j)->m_Referenced)
                return false;
        const unsigned external = GetExternalAxisCount();
        for (unsigned j = 0; j < external; ++j)
            if (!GetExternalAxis(j)->m_Referenced)
                return false;
    } catch (const std::out_of_range&) {
    }
    return true;
}

bool HardwareProtocol::IsReferencing()
{
    try {
        const unsigned count = GetAllAxisCount();
        for (unsigned j = 0; j < count; ++j)
            if (GetAxis(j)->m_Referencing)
                return true;
    } catch (const std::out_of_range&) {
    }
    return false;
}

void HardwareProtocol::GetReferenceStatus(ReferenceFlags& flags, bool& all)
{
    all = true;
    unsigned written = 0;
    auto report = [&](const std::shared_ptr<AxisModule>& axis) {
        const bool referenced = axis->m_Referenced;
        if (written < MaxReportedModules)
            flags[written++] = referenced;
        if (!referenced)
            all = false;
    };
    try {
        const unsigned robot = GetRobotAxisCount();
        for (unsigned j = 0; j < robot; ++j)
            report(GetRobotAxis(j));
        const unsigned external = GetExternalAxisCount();
        for (unsigned j = 0; j < external; ++j)
            report(GetExternalAxis(j));
    } catch (const std::out_of_range&) {
    }
}

void HardwareProtocol::SetShutdownHook(ShutdownHook hook)
{
    std::lock_guard lock(m_ShutdownHookMutex);
    m_ShutdownHook = std::move(hook);
}

void HardwareProtocol::RequestSystemShutdown(bool writeConfiguration)
{
    ShutdownHook hook;
    {
        std::lock_guard lock(m_ShutdownHookMutex);
        hook = m_ShutdownHook;
    }
    if (!hook) {
        Log::addWarn("System shutdown requested by the hardware, but no shutdown handler is installed");
        return;
    }
    try {
        hook(writeConfiguration);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Exception during system shutdown request: %s", e.what());
    }
}

void HardwareProtocol::ReferenceReset()
{
    const std::array<int, 9> sequence = StateSingleton::Instance().m_PLCJointToRef;
    for (const int joint : sequence) {
        if (joint < 0 || static_cast<unsigned>(joint) >= GetRobotAxisCount() + GetExternalAxisCount())
            continue;
        Log::instance()->addInternal(LogLevel::INFO, "Resetting ref status of joint %d", joint);
        ReferenceSingleJoint(GetAxis(static_cast<unsigned>(joint)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ResetError();
}

} // namespace Zorvan::Hardware
