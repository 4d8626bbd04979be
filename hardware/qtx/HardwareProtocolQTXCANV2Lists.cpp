// Adding and removing external axes, the gripper axis, platform wheels and
// I/O modules; the I/O numbering; setting the wheels to zero.
//
// Every change runs under m_Mutex (the tick skips meanwhile), builds a new
// snapshot of the lists and publishes it; records that stay are shared
// between the old and the new snapshot.

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "core/Log.h"
#include "platform/PlatformKinematic.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {

constexpr const char* ConfigurationChange = "Disabling motors due to configuration change";

// The finite test is needed beside the zero test because NaN compares unequal to 0 and would pass.
// Negative scales are accepted.
bool IsUsableGearScale(double gearScale) { return gearScale != 0 && std::isfinite(gearScale); }

} // namespace

// Checks the configuration and builds the record before taking the lock, then lets ChooseListSlot
// decide between appending, replacing, updating in place and refusing. Only appending and
// replacing publish a new snapshot.
void HardwareProtocolQTXCANV2::AddExternalJoint(const ExternalAxis& config, int index)
{
    if (!AcceptModuleCanId(config.m_CanId, LogPrefix, "External Joint", "axis not added!"))
        return;
    const CanId id(static_cast<unsigned>(config.m_CanId));
    if (!IsUsableGearScale(config.m_GearScale)) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "QTXCANv2: External Joint CAN ID %s has GearScale %g, axis not added!",
                                     id.ToString().c_str(), config.m_GearScale);
        return;
    }

    const QTXCANVersion version =
        config.m_ControllerType == ExternalAxis::Stepper ? QTXCANVersion::V2 : QTXCANVersion::V3;
    // The record starts with an error code, which GetError merges into the combined state for as
    // long as it is set. A newly added axis therefore counts as faulty at first.
    auto axis = std::make_shared<AxisModuleCanV2>(id, JointErrorCode::BusDead, version);
    const char* type = "";
    axis->m_ControlMode = ExternalAxisControlMode(config.m_MotionMode, type);
    axis->m_GearScale = config.m_GearScale;
    axis->m_GearZero = 0;
    axis->m_CurrentScale = config.m_CurrentScale;
    axis->m_CurrentZero = config.m_CurrentZero;
    axis->m_MaxVelocity = config.m_VelMax;
    axis->m_TempScale = config.m_TempScale;
    axis->m_TempZero = config.m_TempZero;
    const std::string idText = id.ToString();
    const std::string controller = ExternalAxis::ControllerTypeToString(config.m_ControllerType);

    // Held from the copy to the publishing. If another change could publish in between, this copy
    // would overwrite it with the older lists.
    std::lock_guard lock(m_Mutex);
    std::shared_ptr<ModuleLists> lists = CopyLists();
    std::vector<AxisPtr>& external = lists->m_ExternalAxes;
    // The robot state has three external joint slots.
    const ListSlot slot = ChooseListSlot(external, index, id, MaxExternalAxes);
    if (slot == ListSlot::Full) {
        LogListFull(LogPrefix, MaxExternalAxes, "external axes", id);
        return;
    }
    // Placed after the check for a full list, so a refused axis leaves the motors as they are, and
    // before the first change to a list or record.
    DisableIfEnabled(ConfigurationChange);
    if (slot == ListSlot::Append) {
        // Logged before the axis is added, so the size is the index it will get: with two axes in
        // the list the line says 2.
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   External Joint %d: CAN ID %s - GearScale %.3lf - Type %s - Ctrl %s",
                                     static_cast<int>(external.size()), idText.c_str(), config.m_GearScale, type,
                                     controller.c_str());
        external.push_back(std::move(axis));
    } else if (slot == ListSlot::Update) {
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Updating External Joint %d: CAN ID %s - GearScale %.3lf - Type %s - Ctrl %s",
                                     index, idText.c_str(), config.m_GearScale, type, controller.c_str());
        // The module keeps its version, state and gear play; the tick is
        // skipped while these are written (m_Mutex).
        AxisModuleCanV2& existing = *external[static_cast<std::size_t>(index)];
        // The record is shared with the published snapshot, so these writes take effect without
        // publishing, and the copied lists are simply dropped. The control mode goes through
        // load() because an atomic cannot be assigned from another.
        existing.m_ControlMode = axis->m_ControlMode.load();
        existing.m_GearScale = axis->m_GearScale;
        existing.m_MaxVelocity = axis->m_MaxVelocity;
        existing.m_CurrentScale = axis->m_CurrentScale;
        existing.m_CurrentZero = axis->m_CurrentZero;
        existing.m_TempScale = axis->m_TempScale;
        existing.m_TempZero = axis->m_TempZero;
        return; // the lists themselves are unchanged
    } else {
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Replacing External Joint %d: CAN ID %s - GearScale %.3lf - Type %s - Ctrl %s",
                                     index, idText.c_str(), config.m_GearScale, type, controller.c_str());
        external[static_cast<std::size_t>(index)] = std::move(axis);
    }
    PublishLists(std::move(lists));
}

void HardwareProtocolQTXCANV2::AddTool(const DeviceID& deviceId, float gearScale, float gearZero, int index)
{
    const CanId id(deviceId);
    // A gripper answers on id + 1 to id + 3, which must stay standard
    // identifiers; 0 is no gripper identifier.
    if (deviceId.GetValue() < 1 || !IsValidModuleCanId(deviceId.GetValue())) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Could not add tool axis: invalid CAN ID %s",
                                     id.ToString().c_str());
        return;
    }
    if (!IsUsableGearScale(gearScale)) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Could not add tool axis with CAN ID %s: GearScale %g",
                                     id.ToString().c_str(), static_cast<double>(gearScale));
        return;
    }
    auto axis = std::make_shared<AxisModuleCanV2>(id, JointErrorCode::BusDead, QTXCANVersion::V2);
    axis->m_GearScale = gearScale;
    axis->m_GearZero = gearZero;
    // The same float always widens to the same double, so the exact comparison below reliably
    // recognises a tool that is added again with unchanged values.
    const double scale = gearScale;
    const double zero = gearZero;

    std::lock_guard lock(m_Mutex);
    std::shared_ptr<ModuleLists> lists = CopyLists();
    std::vector<AxisPtr>& tools = lists->m_ToolAxes;
    const ListSlot slot = ChooseListSlot(tools, index, id, MaxToolAxes);
    if (slot == ListSlot::Full) {
        LogListFull(LogPrefix, MaxToolAxes, "tool axes", id);
        return;
    }
    if (slot == ListSlot::Update) {
        AxisModuleCanV2& existing = *tools[static_cast<std::size_t>(index)];
        // Leaving before DisableIfEnabled lets a caller repeat the same tool setting without
        // stopping the motors. A changed scale or zero disables them first and is then written
        // into the existing record.
        if (existing.m_GearScale == scale && existing.m_GearZero == zero)
            return;
        DisableIfEnabled(ConfigurationChange);
        LogToolAxis(slot, index, id, scale, zero);
        existing.m_GearScale = scale;
        existing.m_GearZero = zero;
        return;
    }
    DisableIfEnabled(ConfigurationChange);
    LogToolAxis(slot, index, id, scale, zero);
    if (slot == ListSlot::Append)
        tools.push_back(std::move(axis));
    else
        tools[static_cast<std::size_t>(index)] = std::move(axis);
    PublishLists(std::move(lists));
}

// Works in two steps: the old wheels are removed and published first, then the new ones are built.
// A null platform or an unusable gear scale therefore ends with no wheels, not with the old ones,
// and the motors are disabled in every case.
void HardwareProtocolQTXCANV2::AddPlatform(const std::shared_ptr<MobilePlatform::PlatformKinematic>& platform)
{
    Log::addInfo("HWProtocolCANV2::AddPlatform()");
    std::lock_guard lock(m_Mutex);
    DisableIfEnabled(ConfigurationChange);
    {
        std::shared_ptr<ModuleLists> lists = CopyLists();
        lists->m_PlatformAxes.clear();
        PublishLists(std::move(lists));
    }
    if (!platform)
        return;
    const unsigned count = PlatformAxisCount(*platform);
    const double gearScale = platform->m_GearScale;
    if (!IsUsableGearScale(gearScale)) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Platform has GearScale %g, platform axes not added!",
                                     gearScale);
        return;
    }

    std::vector<AxisPtr> wheels;
    for (unsigned k = 0; k < count; ++k) {
        // Keeps only the low eight bits, so the identifier lies within 0 to 255: 0x160 becomes
        // 0x60, and -1 becomes 0xFF.
        const auto id = static_cast<unsigned>(platform->GetCanId(static_cast<int>(k))) & 0xFFu;
        auto axis = std::make_shared<AxisModuleCanV2>(CanId(id), JointErrorCode::ModuleDead, QTXCANVersion::V2);
        axis->m_GearScale = gearScale;
        LogPlatformJoint(k, axis->m_CanId, gearScale);
        wheels.push_back(std::move(axis));
    }
    // The first copy was given away when the emptied list was published, so a new one is taken.
    // The lock is still held, so no other change lies between the two.
    std::shared_ptr<ModuleLists> lists = CopyLists();
    lists->m_PlatformAxes = std::move(wheels);
    PublishLists(std::move(lists));
}

void HardwareProtocolQTXCANV2::AddDIOModule(const DeviceID& deviceId, int inputCount, int outputCount, int index)
{
    if (!AcceptModuleCanId(deviceId.GetValue(), LogPrefix, "DIO module", "not added!"))
        return;
    const CanId id(deviceId);
    std::lock_guard lock(m_Mutex);
    // Negative counts are treated as 0, so a module can be added with inputs only or outputs only.
    inputCount = std::max(inputCount, 0);
    outputCount = std::max(outputCount, 0);
    std::shared_ptr<ModuleLists> lists = CopyLists();
    std::vector<DIOPtr>& modules = lists->m_DIOModules;
    const ListSlot slot = ChooseListSlot(modules, index, id);
    // The list stays as it is here, so the motors are not disabled and only the numbering is
    // renewed. ReconfigureDIONumbers locks m_Mutex again on the same thread, which requires a
    // recursive mutex.
    if (slot == ListSlot::Update) {
        ReconfigureDIONumbers();
        return;
    }
    DisableIfEnabled(ConfigurationChange);
    auto module = std::make_shared<DigitalIOModuleCanV2>(id, inputCount, outputCount);
    if (slot == ListSlot::Append) {
        LogDIOModuleAdded(LogPrefix, slot, index, id, id, inputCount, outputCount);
        modules.push_back(std::move(module));
    } else {
        DIOPtr& replaced = modules[static_cast<std::size_t>(index)];
        // Must come before the assignment, because the line names the identifier of the module
        // that is about to be replaced.
        LogDIOModuleAdded(LogPrefix, slot, index, replaced->m_CanId, id, inputCount, outputCount);
        replaced = std::move(module);
    }
    PublishLists(std::move(lists));
    // Has to follow the publishing, since the numbering works on the published lists and would
    // otherwise miss the new module.
    ReconfigureDIONumbers();
}

template <typename Ptr>
bool HardwareProtocolQTXCANV2::RemoveModule(std::vector<Ptr> ListsBase::*list, int index, bool lastBeyond,
                                            const char* module)
{
    // A quick look without the lock. The list can change before the lock is taken, so emptiness is
    // tested again on the copy below.
    if ((GetModuleLists().get()->*list).empty())
        return false; // without waiting for a blocking command
    std::lock_guard lock(m_Mutex);
    std::shared_ptr<ModuleLists> lists = CopyLists();
    std::vector<Ptr>& entries = lists.get()->*list;
    // With two entries, index 5 is beyond the end: without lastBeyond nothing is changed and the
    // motors stay enabled, with it the call goes on. A negative index is not beyond and is passed
    // on to RemoveListEntry.
    const bool beyond = index >= 0 && static_cast<std::size_t>(index) >= entries.size();
    if (entries.empty() || (beyond && !lastBeyond))
        return false;
    DisableIfEnabled(ConfigurationChange);
    // Holding the removed entry keeps its record alive for the log line, even though the new list
    // no longer contains it.
    const Ptr removed = RemoveListEntry(entries, index, lastBeyond);
    if (module != nullptr)
        LogModuleRemoved(LogPrefix, module, removed->m_CanId);
    PublishLists(std::move(lists));
    return true;
}

void HardwareProtocolQTXCANV2::RemoveExternalJoint(int index)
{
    RemoveModule(&ListsBase::m_ExternalAxes, index, false, "external axis");
}

// Unlike an external axis, a tool index past the end is still acted on. The null name means that
// no removal line is logged.
void HardwareProtocolQTXCANV2::RemoveTool(int index) { RemoveModule(&ListsBase::m_ToolAxes, index, true, nullptr); }

void HardwareProtocolQTXCANV2::RemoveDIOModule(int index)
{
    if (GetDigitalIOModuleCount() == 0)
        return;
    // RemoveModule and ReconfigureDIONumbers each lock again inside this lock. Without the outer
    // one, another thread could change the list between the removal and the new numbering.
    std::lock_guard lock(m_Mutex); // the numbering follows under the same lock
    if (RemoveModule(&ListsBase::m_DIOModules, index, true, "DIO module"))
        ReconfigureDIONumbers();
}

int HardwareProtocolQTXCANV2::ReconfigureDIONumbers()
{
    std::lock_guard lock(m_Mutex);
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    NumberDIOModules(lists->m_DIOModules);
    return static_cast<int>(lists->m_DIOModules.size());
}

void HardwareProtocolQTXCANV2::SetPlatformJointsToZeroPos()
{
    std::lock_guard lock(m_Mutex);
    Log::addInfo("QTXCANv2: Setting platform joints to zero pos...");
    if (!m_Interface->IsConnected()) {
        Log::addError("QTXCANv2: Could not set platform to zero: not connected");
        return;
    }
    // Lists are published only under m_Mutex, so the lock taken above keeps the wheel list in
    // place while the messages are sent.
    for (const AxisPtr& wheel : GetModuleLists()->m_PlatformAxes)
        SendZeroPosition(wheel->m_CanId);
}

void HardwareProtocolQTXCANV2::Disconnect()
{
    // Cleared before the connection is looked at, so the error-free state is withdrawn even when
    // there is nothing to disconnect.
    m_NoError = false;
    if (m_Interface->IsConnected())
        m_Interface->RequestDisconnect(); // the tick calls this too: never waits for the reader
}

} // namespace Zorvan::Hardware
