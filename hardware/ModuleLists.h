#pragma once
// The module lists of a hardware protocol as one immutable snapshot, and
// the helpers every protocol changes its lists with.
//
// ModuleListsOf holds the lists in module order (robot, external, tool,
// platform axes, then the digital I/O modules); a published snapshot never
// changes. ModuleSnapshot publishes them: a set-up operation copies the
// current lists (Copy), changes the copy and publishes it (Publish), under
// the protocol's own set-up lock, which serialises the changes; readers
// (the tick, the bus reader, front ends) load the current snapshot (Get)
// without any lock and walk their copy without further locking, so
// look-ups and counts never wait for a set-up change or for each other, and
// the tick's set-points and read-backs always meet the same records. Records
// that stay are shared between the old and the new snapshot; a reader that
// still holds the old one keeps its records alive.
//
// Threads: Get [any, tick included]: bounded, allocation-free (a
// reference count is taken). Copy, Publish [setup] under the protocol's
// set-up lock.

#include "core/ExternalAxis.h"
#include "core/RobotState.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/can/DeviceID.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace Zorvan::MobilePlatform {
class PlatformKinematic;
}

namespace Zorvan::Hardware {

template <typename Axis, typename DIO>
struct ModuleListsOf {
    using AxisPtr = std::shared_ptr<Axis>;
    using DIOPtr = std::shared_ptr<DIO>;

    std::vector<AxisPtr> m_RobotAxes;
    std::vector<AxisPtr> m_ExternalAxes;
    std::vector<AxisPtr> m_ToolAxes;
    std::vector<AxisPtr> m_PlatformAxes;
    std::vector<DIOPtr> m_DIOModules;

    unsigned AxisCount() const
    {
        return static_cast<unsigned>(m_RobotAxes.size() + m_ExternalAxes.size() + m_ToolAxes.size() +
                                     m_PlatformAxes.size());
    }
    unsigned ModuleCount() const { return AxisCount() + static_cast<unsigned>(m_DIOModules.size()); }
    // Axis n in module order; null beyond the axes.
    Axis* AxisAt(unsigned n) const
    {
        for (const auto* list : {&m_RobotAxes, &m_ExternalAxes, &m_ToolAxes, &m_PlatformAxes}) {
            if (n < list->size())
                return (*list)[n].get();
            n -= static_cast<unsigned>(list->size());
        }
        return nullptr;
    }
    // The first axis in module order whose identifier + offset is id, and
    // its index in module order; null when none.
    Axis* AxisSendingOn(const CanId& id, int offset, unsigned& index) const
    {
        const unsigned count = AxisCount();
        for (index = 0; index < count; ++index) {
            Axis* axis = AxisAt(index);
            if (axis->m_CanId.GetValue() + offset == id.GetValue())
                return axis;
        }
        return nullptr;
    }
    // Every axis in module order, then (ForEachModule) the I/O modules.
    template <typename Fn>
    void ForEachAxis(Fn fn) const
    {
        for (const auto* list : {&m_RobotAxes, &m_ExternalAxes, &m_ToolAxes, &m_PlatformAxes})
            for (const AxisPtr& axis : *list)
                fn(*axis);
    }
    template <typename AxisFn, typename DioFn>
    void ForEachModule(AxisFn axisFn, DioFn dioFn) const
    {
        ForEachAxis(axisFn);
        for (const DIOPtr& module : m_DIOModules)
            dioFn(*module);
    }
};

// Two slots and the index of the current one. A reader announces itself in
// the current slot, checks that it is still current and copies its pointer;
// the writer fills the other slot once no reader is left in it, makes it
// current and empties the old one once its readers are done. Readers never wait (they only retry when a change comes
// between their two steps); the writer waits for readers that are copying a
// pointer. All steps are sequentially consistent atomics, so the tick, the
// bus reader and front ends need no lock and ThreadSanitizer sees every
// ordering.
template <typename Lists>
class ModuleSnapshot {
public:
    ModuleSnapshot() { m_Slots[0].lists = std::make_shared<const Lists>(); }
    ModuleSnapshot(const ModuleSnapshot&) = delete;
    ModuleSnapshot& operator=(const ModuleSnapshot&) = delete;

    // [any] the current lists.
    std::shared_ptr<const Lists> Get() const
    {
        for (;;) {
            const unsigned current = m_Current.load();
            const Slot& slot = m_Slots[current];
            slot.readers.fetch_add(1);
            if (m_Current.load() == current) {
                std::shared_ptr<const Lists> lists = slot.lists;
                slot.readers.fetch_sub(1);
                return lists;
            }
            slot.readers.fetch_sub(1); // a change came in between: again
        }
    }
    // [setup, under the set-up lock] a copy of the current lists to change.
    std::shared_ptr<Lists> Copy() const { return std::make_shared<Lists>(*Get()); }
    // [setup, under the set-up lock] makes the lists current; the replaced
    // snapshot is released here (readers that copied it keep it alive).
    void Publish(std::shared_ptr<const Lists> lists)
    {
        const unsigned previous = m_Current.load();
        const unsigned next = 1 - previous;
        WaitForReaders(m_Slots[next]); // late readers, about to retry
        m_Slots[next].lists = std::move(lists);
        m_Current.store(next);
        WaitForReaders(m_Slots[previous]); // readers copying the old pointer
        m_Slots[previous].lists.reset();
    }

private:
    struct Slot {
        std::shared_ptr<const Lists> lists;
        mutable std::atomic<int> readers{0};
    };
    // Readers stay in a slot for one pointer copy.
    static void WaitForReaders(const Slot& slot)
    {
        while (slot.readers.load() != 0)
            std::this_thread::yield();
    }
    Slot m_Slots[2];
    std::atomic<unsigned> m_Current{0};
};

// --- Changing a list [setup] ---

// True for a module CAN identifier that leaves room for the module's
// answers on id + 1 to id + 3 (0 to 2044).
inline bool IsValidModuleCanId(int id) { return id >= 0 && id <= HardwareProtocol::MaxModuleCanId; }

// Where Add... puts a module: an index inside the list names the slot to
// update (same identifier) or replace; any other index appends, unless the
// list holds `capacity` modules already.
enum class ListSlot { Append, Update, Replace, Full };
template <typename Ptr>
ListSlot ChooseListSlot(const std::vector<Ptr>& list, int index, const CanId& id, std::size_t capacity = SIZE_MAX)
{
    if (index >= 0 && static_cast<std::size_t>(index) < list.size())
        return list[static_cast<std::size_t>(index)]->m_CanId == id ? ListSlot::Update : ListSlot::Replace;
    return list.size() >= capacity ? ListSlot::Full : ListSlot::Append;
}
// Removes entry `index` of a list (the last one for a negative index or,
// with lastBeyond, for one beyond the end); returns it, or null when
// nothing is removed.
template <typename Ptr>
Ptr RemoveListEntry(std::vector<Ptr>& list, int index, bool lastBeyond)
{
    const bool inside = index >= 0 && static_cast<std::size_t>(index) < list.size();
    if (list.empty() || (!inside && index >= 0 && !lastBeyond))
        return nullptr;
    const std::size_t at = inside ? static_cast<std::size_t>(index) : list.size() - 1;
    Ptr removed = list[at];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
    return removed;
}
// I/O module j gets the first input and output index 20 + 10 j.
template <typename Ptr>
void NumberDIOModules(const std::vector<Ptr>& modules)
{
    for (std::size_t j = 0; j < modules.size(); ++j) {
        const int first = 20 + 10 * static_cast<int>(j);
        modules[j]->m_FirstInputIndex = first;
        modules[j]->m_FirstOutputIndex = first;
    }
}

// The control mode of an external axis' motion mode (position, torque,
// velocity; any other mode is position) and its text ("position",
// "torque", "velocity", empty for any other mode).
AxisModule::ControlMode ExternalAxisControlMode(ExternalAxis::JointMode mode, const char*& typeText);

// The lines of the list changes; `prefix` starts the protocol's own lines
// ("QTXCANv2: ", "Simulation: "). AcceptModuleCanId is false, with the
// ERROR line "<prefix><module> CAN ID <id> out of range (0 to 2044),
// <refusal>", for an identifier IsValidModuleCanId refuses.
bool AcceptModuleCanId(int id, const char* prefix, const char* module, const char* refusal);
// "<prefix>Cannot add more than <capacity> <group>, CAN ID <id> not added!"
void LogListFull(const char* prefix, unsigned capacity, const char* group, const CanId& id);
// A gripper axis appended, updated or replaced (slot `index`).
void LogToolAxis(ListSlot slot, int index, const CanId& id, double gearScale, double gearZero);
// An I/O module appended, or replaced in slot `index` (oldId: the one it replaces).
void LogDIOModuleAdded(const char* prefix, ListSlot slot, int index, const CanId& oldId, const CanId& id,
                       int inputCount, int outputCount);
// "<prefix>Removing <module> with ID <id>"
void LogModuleRemoved(const char* prefix, const char* module, const CanId& id);
// The platform's wheel count; more than 4 throw std::out_of_range "Can not
// add more than 4 platform axes".
unsigned PlatformAxisCount(const MobilePlatform::PlatformKinematic& platform);
void LogPlatformJoint(unsigned j, const CanId& id, double gearScale);

// --- The cycle [tick] ---

// The cycle's set-points by axis group: joint(axis, position, velocity) for
// the robot axes (slots from 0) and the external axes (slots from 6),
// position(axis, target) for the tool and platform axes; each group within
// its slots.
template <typename Lists, typename JointFn, typename PositionFn>
void ForEachSetpoint(const Lists& lists, const DataTypes::RobotState& state, JointFn joint, PositionFn position)
{
    const auto& robot = lists.m_RobotAxes;
    const auto& external = lists.m_ExternalAxes;
    for (std::size_t j = 0; j < std::min<std::size_t>(robot.size(), HardwareProtocol::MaxRobotAxes); ++j)
        joint(*robot[j], state.targetJointPos[j], state.setpointJointVel[j]);
    for (std::size_t j = 0; j < std::min<std::size_t>(external.size(), HardwareProtocol::MaxExternalAxes); ++j)
        joint(*external[j], state.targetJointPos[6 + j], state.setpointJointVel[6 + j]);
    for (std::size_t j = 0; j < std::min(lists.m_ToolAxes.size(), state.targetToolAxes.size()); ++j)
        position(*lists.m_ToolAxes[j], state.targetToolAxes[j]);
    for (std::size_t j = 0; j < std::min(lists.m_PlatformAxes.size(), state.targetPlatformAxes.size()); ++j)
        position(*lists.m_PlatformAxes[j], state.targetPlatformAxes[j]);
}
// The actual positions of the axis groups into the state: robot axes from
// slot 0, external axes from slot 6 (at most as many as the groups have
// slots), tool and platform axes into their own arrays.
template <typename Lists>
void CopyActualPositions(const Lists& lists, DataTypes::RobotState& state)
{
    const auto copy = [](const auto& axes, float* slots, std::size_t slotCount) {
        for (std::size_t j = 0; j < std::min(axes.size(), slotCount); ++j)
            slots[j] = static_cast<float>(axes[j]->m_ActualPosition);
    };
    copy(lists.m_RobotAxes, state.actualJointPos.data(), HardwareProtocol::MaxRobotAxes);
    copy(lists.m_ExternalAxes, state.actualJointPos.data() + 6, HardwareProtocol::MaxExternalAxes);
    copy(lists.m_ToolAxes, state.actualToolAxes.data(), state.actualToolAxes.size());
    copy(lists.m_PlatformAxes, state.actualPlatformAxes.data(), state.actualPlatformAxes.size());
}

} // namespace Zorvan::Hardware
