/*
 * Supports changes to the module lists with checks, a mode mapping and the log lines. Nothing here
 * touches a list or keeps state: the slot, index and identifiers come in as arguments and are only
 * reported. A refused CAN identifier comes back as false after its log line, while too many
 * platform axes end in an exception that the caller has to expect.
 */
#include "hardware/ModuleLists.h"

#include "core/Log.h"
#include "platform/PlatformKinematic.h"

#include <stdexcept>

namespace Zorvan::Hardware {

using Logging::LogLevel;

AxisModule::ControlMode ExternalAxisControlMode(ExternalAxis::JointMode mode, const char*& typeText)
{
    switch (mode) {
    case ExternalAxis::Position: typeText = "position"; return AxisModule::Position;
    case ExternalAxis::Torque: typeText = "torque"; return AxisModule::Torque;
    case ExternalAxis::Velocity: typeText = "velocity"; return AxisModule::Velocity;
    }
    // Reached for a mode without a case above; setting the text here too means typeText is
    // assigned on every path.
    typeText = "";
    return AxisModule::Position;
}

bool AcceptModuleCanId(int id, const char* prefix, const char* module, const char* refusal)
{
    if (IsValidModuleCanId(id))
        return true;
    // With the limit of 2044 a module's last answer, id + 3, lands on 2047, the largest 11-bit CAN
    // identifier.
    Log::instance()->addInternal(LogLevel::ERROR, "%s%s CAN ID %d out of range (0 to %d), %s", prefix, module, id,
                                 HardwareProtocol::MaxModuleCanId, refusal);
    return false;
}

void LogListFull(const char* prefix, unsigned capacity, const char* group, const CanId& id)
{
    Log::instance()->addInternal(LogLevel::ERROR, "%sCannot add more than %u %s, CAN ID %s not added!", prefix,
                                 capacity, group, id.ToString().c_str());
}

void LogToolAxis(ListSlot slot, int index, const CanId& id, double gearScale, double gearZero)
{
    const std::string idText = id.ToString();
    switch (slot) {
    case ListSlot::Append:
        Log::instance()->addInternal(LogLevel::INFO, "   Gripper Joint: CAN ID %s - GearScale %.3lf - GearZero %.3lf",
                                     idText.c_str(), gearScale, gearZero);
        break;
    case ListSlot::Update:
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Updating Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf",
                                     index, idText.c_str(), gearScale, gearZero);
        break;
    case ListSlot::Replace:
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Replacing Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf",
                                     index, idText.c_str(), gearScale, gearZero);
        break;
    // Nothing was added or changed in this case; LogListFull has the line for it.
    case ListSlot::Full: break;
    }
}

void LogDIOModuleAdded(const char* prefix, ListSlot slot, int index, const CanId& oldId, const CanId& id,
                       int inputCount, int outputCount)
{
    // Update and Full match neither branch and log nothing. The replace line counts from 1, so
    // index 0 reads as module 1, whereas LogToolAxis prints its index unchanged.
    if (slot == ListSlot::Append)
        Log::instance()->addInternal(LogLevel::INFO, "%sAdding DIO module with CAN ID %s, %d inputs, %d outputs",
                                     prefix, id.ToString().c_str(), inputCount, outputCount);
    else if (slot == ListSlot::Replace)
        Log::instance()->addInternal(LogLevel::INFO,
                                     "%sReplacing DIO module %d, CAN ID old: %s new: %s, %d inputs, %d outputs", prefix,
                                     index + 1, oldId.ToString().c_str(), id.ToString().c_str(), inputCount,
                                     outputCount);
}

void LogModuleRemoved(const char* prefix, const char* module, const CanId& id)
{
    Log::instance()->addInternal(LogLevel::INFO, "%sRemoving %s with ID %s", prefix, module, id.ToString().c_str());
}

unsigned PlatformAxisCount(const MobilePlatform::PlatformKinematic& platform)
{
    const unsigned count = platform.CountPlatformAxes();
    // The throw comes before any count is returned, so a caller that gets a value has one within
    // MaxPlatformAxes. The 4 in the message is fixed text and does not follow the constant.
    if (count > HardwareProtocol::MaxPlatformAxes)
        throw std::out_of_range("Can not add more than 4 platform axes");
    return count;
}

void LogPlatformJoint(unsigned j, const CanId& id, double gearScale)
{
    // The zero offset is no parameter and prints as 0.000; the cast gives %d the int it expects.
    Log::instance()->addInternal(LogLevel::INFO, "   Platform Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf",
                                 static_cast<int>(j), id.ToString().c_str(), gearScale, 0.0);
}

} // namespace Zorvan::Hardware
