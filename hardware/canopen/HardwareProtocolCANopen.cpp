// The CANopen protocol object and its module registry.

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "core/Log.h"
#include "platform/PlatformKinematic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {

constexpr unsigned MaxExternalAxes = HardwareProtocol::MaxExternalAxes;

// "0x%02X" of a node id, "%d" for a negative one (CanId's text).
std::string NodeText(int id)
{
    // Sixteen characters hold the longest result, the eleven of -2147483648 and the terminator;
    // node 5 gives 0x05 and -1 gives -1.
    char text[16];
    std::snprintf(text, sizeof text, id < 0 ? "%d" : "0x%02X", id);
    return text;
}

// The library's wording of a failed bounds check, formatted here.
[[noreturn]] void ThrowOutOfRange(const char* what, unsigned n, std::size_t size)
{
    char text[160];
    std::snprintf(text, sizeof text,
                  "tried to access invalid %s number: vector::_M_range_check: __n (which is %u) >= this->size() "
                  "(which is %zu)",
                  what, n, size);
    throw std::out_of_range(text);
}

bool ValidNode(int id) { return id >= 1 && id <= 127; }

} // namespace

// A null interface throws while m_Interface is initialised, before m_SDO and m_PDO are built from
// it. Members are initialised in the order of their declaration, so m_Interface must stay declared
// ahead of those two.
HardwareProtocolCANopen::HardwareProtocolCANopen(std::shared_ptr<CANInterface> interface,
                                                 AxisModuleCanOpen::CANopenProfile profile)
    : m_Interface(interface ? std::move(interface)
                            : throw std::invalid_argument("HardwareProtocolCANopen: no CAN interface")),
      m_Profile(profile), m_SDO(m_Interface, false), m_PDO(*m_Interface, m_SDO, false)
{
    // Installed last, because the reader may call in as soon as the hook is set and needs the
    // members built. The second argument marks the hook as this object's; the destructor passes
    // the same pointer to clear no other protocol's hook.
    m_Interface->SetReceiveCallback([this](const CanMessage& frame) { return ReceiveCallback(frame); }, this);
}

HardwareProtocolCANopen::~HardwareProtocolCANopen()
{
    // The reader must not call into this object once it is going; a
    // protocol built on the interface since then keeps its hook.
    m_Interface->ClearReceiveCallback(this);
}

void HardwareProtocolCANopen::SetClock(ClockFunction clock) { m_Clock = std::move(clock); }
void HardwareProtocolCANopen::SetWaitFunction(WaitFunction wait) { m_Wait = std::move(wait); }

void HardwareProtocolCANopen::Wait(std::chrono::nanoseconds duration)
{
    if (m_Wait)
        m_Wait(duration);
    else
        std::this_thread::sleep_for(duration);
}

std::shared_ptr<IHardwareInterface> HardwareProtocolCANopen::GetInterface() { return m_Interface; }

std::shared_ptr<AxisModule> HardwareProtocolCANopen::GetRobotAxis(unsigned n)
{
    // Check and access use this one snapshot, so a list published by a setup thread in between
    // cannot make a checked index invalid. The returned pointer keeps the record alive even after
    // the axis is removed from the registry.
    const auto modules = m_Modules.Get();
    if (n >= modules->m_RobotAxes.size())
        ThrowOutOfRange("robot axis", n, modules->m_RobotAxes.size());
    return modules->m_RobotAxes[n];
}

std::shared_ptr<AxisModule> HardwareProtocolCANopen::GetExternalAxis(unsigned n)
{
    const auto modules = m_Modules.Get();
    if (n >= modules->m_ExternalAxes.size())
        ThrowOutOfRange("external axis", n, modules->m_ExternalAxes.size());
    return modules->m_ExternalAxes[n];
}

std::shared_ptr<DigitalIOModule> HardwareProtocolCANopen::GetDigitalIOModule(unsigned n)
{
    const auto modules = m_Modules.Get();
    if (n >= modules->m_DIOModules.size())
        ThrowOutOfRange("digital IO module", n, modules->m_DIOModules.size());
    return modules->m_DIOModules[n];
}

unsigned HardwareProtocolCANopen::GetRobotAxisCount() const
{
    // A count and a later look-up may see different snapshots: an index below this count can still
    // throw when an axis is removed in between.
    return static_cast<unsigned>(m_Modules.Get()->m_RobotAxes.size());
}
unsigned HardwareProtocolCANopen::GetExternalAxisCount() const
{
    return static_cast<unsigned>(m_Modules.Get()->m_ExternalAxes.size());
}
unsigned HardwareProtocolCANopen::GetDigitalIOModuleCount() const
{
    return static_cast<unsigned>(m_Modules.Get()->m_DIOModules.size());
}

bool HardwareProtocolCANopen::IsMotorsEnabled()
{
    const auto modules = m_Modules.Get();
    // The fold below starts at true, so without this check an empty registry would report its
    // motors as enabled.
    if (modules->AxisCount() == 0)
        return false;
    bool enabled = true;
    modules->ForEachAxis([&](const AxisModuleCanOpen& axis) { enabled = enabled && axis.is_enabled(); });
    return enabled;
}

void HardwareProtocolCANopen::BuildIdMap(Modules& modules)
{
    modules.m_IdMap = {};
    const unsigned count = modules.ModuleCount();
    for (unsigned i = 0; i < count; ++i) {
        std::shared_ptr<CanOpenModule> module;
        if (i < modules.AxisCount()) {
            unsigned n = i;
            // Turns the running index into a list and a position by subtracting the size of each
            // list passed: with six robot axes and one external axis, i = 6 leaves n = 0 in the
            // external list. Every list that AxisCount counts must stand here, otherwise module
            // stays null and is dereferenced below.
            for (const auto* list :
                 {&modules.m_RobotAxes, &modules.m_ExternalAxes, &modules.m_ToolAxes, &modules.m_PlatformAxes}) {
                if (n < list->size()) {
                    module = (*list)[n];
                    break;
                }
                n -= static_cast<unsigned>(list->size());
            }
        } else {
            module = modules.m_DIOModules[i - modules.AxisCount()];
        }
        const int id = module->m_CanId.GetValue();
        // The id indexes an array of 128 entries, so 127 is the last that fits. A module refused
        // here stays in its list but has no map entry.
        if (id < 0 || id >= static_cast<int>(NodeCount)) {
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "CANopen: Failed to insert module with index %u and ID %s into ID mapping, ID "
                                         "out of range",
                                         i, NodeText(id).c_str());
            continue;
        }
        // I/O modules come after all axes in this walk, so one that shares id 5 with an axis takes
        // the entry from it.
        modules.m_IdMap[static_cast<unsigned>(id)] = module; // a later module wins
    }
}

// Gives each module the channels that follow its predecessor's, in list order. With modules of 16
// inputs and 8 outputs each, the second starts at input 16 and output 8, the third at 32 and 16.
// The lists are const but the records they point to are not, so the numbers are stored in the
// records themselves.
void HardwareProtocolCANopen::NumberIOChannels(const Modules& modules)
{
    int firstInput = 0;
    int firstOutput = 0;
    for (const auto& module : modules.m_DIOModules) {
        module->m_FirstInput = firstInput;
        module->m_FirstOutput = firstOutput;
        firstInput += module->m_InputCount;
        firstOutput += module->m_OutputCount;
    }
    NumberDIOModules(modules.m_DIOModules);
}

void HardwareProtocolCANopen::PublishWithIdMap(std::shared_ptr<Modules> modules)
{
    // The map must be complete before the snapshot is published, since readers use it without a
    // lock from then on. Callers hold m_Mutex from their copy to this point; otherwise two changes
    // could start from the same lists and the later one would undo the earlier.
    BuildIdMap(*modules);
    m_Modules.Publish(std::move(modules));
}

void HardwareProtocolCANopen::UpdateIdMap()
{
    std::lock_guard lock(m_Mutex);
    // A copy is needed although the lists stay the same, because the current snapshot's map may be
    // in use by the bus reader.
    auto modules = m_Modules.Copy();
    PublishWithIdMap(std::static_pointer_cast<Modules>(modules));
}

void HardwareProtocolCANopen::ReconfigureDIONumbers()
{
    std::lock_guard lock(m_Mutex);
    // No new snapshot is published here: only atomic fields of the records change, not the lists
    // or the ids.
    NumberIOChannels(*m_Modules.Get());
}

void HardwareProtocolCANopen::DisableMotorsForChange()
{
    // Motors that are already off get no further controlwords and no log line. AddDIOModule calls
    // this with m_Mutex held, the other callers without it, so the path into EnableMotors has to
    // work both ways; the recursive mutex allows that.
    if (!IsMotorsEnabled())
        return;
    Log::addInfo("Disabling motors due to configuration change");
    EnableMotors(false);
}

void HardwareProtocolCANopen::AddTool(const DeviceID& id, float, float, int)
{
    // Accepted quietly, a robot file's gripper would never move while the
    // controller said nothing.
    Log::instance()
        ->addInternal(LogLevel::ERROR,
                      "CANopen: Tool axis with CAN ID %s not supported on CANopen, the gripper is not driven",
                      NodeText(static_cast<int>(id.GetValue())).c_str());
}

void HardwareProtocolCANopen::AddPlatform(const std::shared_ptr<MobilePlatform::PlatformKinematic>& platform)
{
    if (!platform)
        return;
    for (unsigned k = 0; k < platform->CountPlatformAxes(); ++k)
        Log::instance()
            ->addInternal(LogLevel::ERROR,
                          "CANopen: Platform axis %u with CAN ID %s not supported on CANopen, the wheel is not driven",
                          k, NodeText(platform->GetCanId(static_cast<int>(k))).c_str());
}

void HardwareProtocolCANopen::AddExternalJoint(const ExternalAxis& axis, int n)
{
    // Refusals come before the motors are touched, so a bad entry never stops a running robot. Id
    // 0 is refused too, as it addresses all nodes in an NMT command.
    if (!ValidNode(axis.m_CanId)) {
        Log::instance()->addInternal(LogLevel::ERROR, "CANopen: CAN ID %s for External Joint is out of range (1..127)",
                                     NodeText(axis.m_CanId).c_str());
        return;
    }
    // Positions are divided by it.
    if (axis.m_GearScale == 0 || !std::isfinite(axis.m_GearScale)) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "CANopen: GearScale %g of External Joint with CAN ID %s is not usable, not added",
                                     axis.m_GearScale, NodeText(axis.m_CanId).c_str());
        return;
    }
    DisableMotorsForChange();

    const char* type = "";
    const AxisModule::ControlMode mode = ExternalAxisControlMode(axis.m_MotionMode, type);
    const CanId id(static_cast<unsigned>(axis.m_CanId));
    // Filled completely before it enters a list, because readers see it as soon as it is
    // published. Only Append and Replace use this record; in the other cases it is dropped.
    auto module = std::make_shared<AxisModuleCanOpen>(id);
    module->m_ControlMode = mode;
    module->SetGear(axis.m_GearScale, 0);
    module->m_MaxVelocity = axis.m_VelMax;
    module->m_TemperatureScale = 0.3125f;
    module->m_TemperatureOffset = -25.6f;

    std::lock_guard lock(m_Mutex);
    auto modules = std::static_pointer_cast<Modules>(m_Modules.Copy());
    auto& list = modules->m_ExternalAxes;
    switch (ChooseListSlot(list, n, id, MaxExternalAxes)) {
    case ListSlot::Full:
        // The robot state has three external-axis slots.
        LogListFull("CANopen: ", MaxExternalAxes, "external axes", id);
        // Returning without publishing discards the copied lists, so readers keep the current
        // snapshot. The motors stay off if they were switched off above.
        return;
    case ListSlot::Append:
        Log::instance()->addInternal(LogLevel::INFO, "   External Joint %zu: CAN ID %s - GearScale %.3lf - Type %s",
                                     list.size(), id.ToString().c_str(), axis.m_GearScale, type);
        list.push_back(std::move(module));
        break;
    case ListSlot::Update: {
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Updating External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", n,
                                     id.ToString().c_str(), axis.m_GearScale, type);
        // Copied lists share their records with the current snapshot, so mode and gear take effect
        // here, before the publish. Keeping the record preserves its readings and its gear zero,
        // where a new record starts with zero 0.
        AxisModuleCanOpen& existing = *list[static_cast<std::size_t>(n)];
        existing.m_ControlMode = mode;
        existing.SetGear(axis.m_GearScale, existing.m_GearZero);
        break;
    }
    case ListSlot::Replace:
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Replacing External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", n,
                                     id.ToString().c_str(), axis.m_GearScale, type);
        // Only the list entry changes; a thread still holding the old record keeps it alive
        // through its own pointer.
        list[static_cast<std::size_t>(n)] = std::move(module);
        break;
    }
    PublishWithIdMap(std::move(modules));
}

void HardwareProtocolCANopen::AddDIOModule(const DeviceID& id, int inputs, int outputs, int n)
{
    if (!ValidNode(id.GetValue())) {
        Log::instance()->addInternal(LogLevel::ERROR, "CANopen: CAN ID %s for DIO module is out of range (1..127)",
                                     id.ToString().c_str());
        return;
    }
    std::lock_guard lock(m_Mutex);
    // A negative count becomes 0, as it would otherwise shift the channel numbers of the modules
    // behind it backwards.
    inputs = std::max(inputs, 0);
    outputs = std::max(outputs, 0);
    const CanId node(id);
    // Called only where a record is really needed, so the limit errors do not appear when an
    // existing module is kept. A request for 80 inputs logs an error and stores 64.
    auto create = [&] {
        auto module = std::make_shared<DigitalIOModuleCanOpen>(node);
        if (inputs > MaxIOCount)
            Log::instance()->addInternal(LogLevel::ERROR, "CANopen DIO input count limited from %d to %d", inputs,
                                         MaxIOCount);
        if (outputs > MaxIOCount)
            Log::instance()->addInternal(LogLevel::ERROR, "CANopen DIO output count limited from %d to %d", outputs,
                                         MaxIOCount);
        module->m_InputCount = std::min(inputs, MaxIOCount);
        module->m_OutputCount = std::min(outputs, MaxIOCount);
        return module;
    };
    auto modules = std::static_pointer_cast<Modules>(m_Modules.Copy());
    auto& list = modules->m_DIOModules;
    switch (ChooseListSlot(list, n, node)) {
    // ChooseListSlot is given no limit here, and either result appends the module.
    case ListSlot::Full:
    case ListSlot::Append:
        // The motors are switched off only in the cases that change the list; naming a module that
        // is already there leaves them running.
        DisableMotorsForChange();
        Log::instance()->addInternal(LogLevel::INFO, "Adding DIO module with CAN ID %s, %d inputs, %d outputs",
                                     id.ToString().c_str(), inputs, outputs);
        list.push_back(create());
        break;
    case ListSlot::Update: break; // the counts stay
    case ListSlot::Replace: {
        DisableMotorsForChange();
        const std::size_t at = static_cast<std::size_t>(n);
        // The log counts modules from one, so n = 0 appears as module 1. The counts printed are
        // the requested ones, before the limit to MaxIOCount.
        Log::instance()->addInternal(LogLevel::INFO,
                                     "Replacing DIO module %d, CAN ID old: %s new: %s, %d inputs, %d outputs", n + 1,
                                     list[at]->m_CanId.ToString().c_str(), id.ToString().c_str(), inputs, outputs);
        list[at] = create();
        break;
    }
    }
    // Replacing a module can move all those behind it: when the first goes from 16 inputs to 8,
    // the second starts at input 8 instead of 16.
    NumberIOChannels(*modules);
    PublishWithIdMap(std::move(modules));
}

void HardwareProtocolCANopen::RemoveExternalJoint(int n)
{
    // With nothing to remove, the motors are left as they are.
    if (GetExternalAxisCount() == 0)
        return;
    // This must come before the removal: the drive is switched off while it is still in the lists
    // that EnableMotors works through, and could no longer be reached afterwards.
    DisableMotorsForChange();
    std::lock_guard lock(m_Mutex);
    auto modules = std::static_pointer_cast<Modules>(m_Modules.Copy());
    // An empty result means that no entry was removed; the unchanged lists are then published
    // again. Otherwise the returned pointer keeps the record alive for the log line.
    if (const auto removed = RemoveListEntry(modules->m_ExternalAxes, n, false))
        Log::instance()->addInternal(LogLevel::INFO, "Removing external axis with ID %s",
                                     removed->m_CanId.ToString().c_str());
    PublishWithIdMap(std::move(modules));
}

void HardwareProtocolCANopen::RemoveDIOModule(int n)
{
    if (GetDigitalIOModuleCount() == 0)
        return;
    DisableMotorsForChange();
    std::lock_guard lock(m_Mutex);
    auto modules = std::static_pointer_cast<Modules>(m_Modules.Copy());
    if (const auto removed = RemoveListEntry(modules->m_DIOModules, n, false))
        Log::instance()->addInternal(LogLevel::INFO, "Removing DIO module with ID %s",
                                     removed->m_CanId.ToString().c_str());
    // The remaining modules close the gap: with two modules of 16 inputs, removing the first moves
    // the second from input 16 to 0.
    NumberIOChannels(*modules);
    PublishWithIdMap(std::move(modules));
}

} // namespace Zorvan::Hardware
