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
#include <stdexcept>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {

constexpr const char* ConfigurationChange = "Disabling motors due to configuration change";

bool IsUsableGearScale(double gearScale) { return gearScale != 0 && std::isfinite(gearScale); }

// Removes entry `index` of a list (the last one for a negative index or,
// with lastBeyond, for one beyond the end); returns it, or null when nothing
// is removed.
template <typename Ptr>
Ptr RemoveEntry(std::vector<Ptr>& list, int index, bool lastBeyond)
{
    if (list.empty())
        return nullptr;
    std::size_t at;
    if (index < 0)
        at = list.size() - 1;
    else if (static_cast<std::size_t>(index) < list.size())
        at = static_cast<std::size_t>(index);
    else if (lastBeyond)
        at = list.size() - 1;
    else
        return nullptr;
    Ptr removed = list[at];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
    return removed;
}

} // namespace

void HardwareProtocolQTXCANV2::AddExternalJoint(const ExternalAxis& config, int index)
{
    if (!IsValidModuleCanId(config.m_CanId)) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "QTXCANv2: External Joint CAN ID %d out of range (0 to %d), axis not added!",
                                     config.m_CanId, MaxModuleCanId);
        return;
    }
    const CanId id(static_cast<unsigned>(config.m_CanId));
    if (!IsUsableGearScale(config.m_GearScale)) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "QTXCANv2: External Joint CAN ID %s has GearScale %g, axis not added!",
                                     id.ToString().c_str(), config.m_GearScale);
        return;
    }

    const QTXCANVersion version = config.m_ControllerType == ExternalAxis::Stepper ? QTXCANVersion::V2 : QTXCANVersion::V3;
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

    std::lock_guard lock(m_Mutex);
    std::shared_ptr<ModuleLists> lists = CopyLists();
    std::vector<AxisPtr>& external = lists->m_ExternalAxes;
    if (index < 0 || static_cast<std::size_t>(index) >= external.size()) {
        if (external.size() >= MaxExternalAxes) {
            // The robot state has three external joint slots.
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "QTXCANv2: Cannot add more than %u external axes, CAN ID %s not added!",
                                         MaxExternalAxes, idText.c_str());
            return;
        }
        DisableIfEnabled(ConfigurationChange);
        Log::instance()->addInternal(LogLevel::INFO, "   External Joint %d: CAN ID %s - GearScale %.3lf - Type %s - Ctrl %s",
                                     static_cast<int>(external.size()), idText.c_str(), config.m_GearScale, type,
                                     controller.c_str());
        external.push_back(std::move(axis));
    } else if (external[static_cast<std::size_t>(index)]->m_CanId == id) {
        DisableIfEnabled(ConfigurationChange);
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Updating External Joint %d: CAN ID %s - GearScale %.3lf - Type %s - Ctrl %s",
                                     index, idText.c_str(), config.m_GearScale, type, controller.c_str());
        // The module keeps its version, state and gear play; the tick is
        // skipped while these are written (m_Mutex).
        AxisModuleCanV2& existing = *external[static_cast<std::size_t>(index)];
        existing.m_ControlMode = axis->m_ControlMode.load();
        existing.m_GearScale = axis->m_GearScale;
        existing.m_MaxVelocity = axis->m_MaxVelocity;
        existing.m_CurrentScale = axis->m_CurrentScale;
        existing.m_CurrentZero = axis->m_CurrentZero;
        existing.m_TempScale = axis->m_TempScale;
        existing.m_TempZero = axis->m_TempZero;
        return; // the lists themselves are unchanged
    } else {
        DisableIfEnabled(ConfigurationChange);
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
    const std::string idText = id.ToString();
    // A gripper answers on id + 1 to id + 3, which must stay standard
    // identifiers; 0 is no gripper identifier.
    if (deviceId.GetValue() < 1 || !IsValidModuleCanId(deviceId.GetValue())) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Could not add tool axis: invalid CAN ID %s",
                                     idText.c_str());
        return;
    }
    if (!IsUsableGearScale(gearScale)) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Could not add tool axis with CAN ID %s: GearScale %g",
                                     idText.c_str(), static_cast<double>(gearScale));
        return;
    }
    auto axis = std::make_shared<AxisModuleCanV2>(id, JointErrorCode::BusDead, QTXCANVersion::V2);
    axis->m_GearScale = gearScale;
    axis->m_GearZero = gearZero;
    const double scale = gearScale;
    const double zero = gearZero;

    std::lock_guard lock(m_Mutex);
    std::shared_ptr<ModuleLists> lists = CopyLists();
    std::vector<AxisPtr>& tools = lists->m_ToolAxes;
    if (index < 0 || static_cast<std::size_t>(index) >= tools.size()) {
        if (tools.size() >= MaxToolAxes) {
            Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Cannot add more than %u tool axes, CAN ID %s not added!",
                                         MaxToolAxes, idText.c_str());
            return;
        }
        DisableIfEnabled(ConfigurationChange);
        Log::instance()->addInternal(LogLevel::INFO, "   Gripper Joint: CAN ID %s - GearScale %.3lf - GearZero %.3lf",
                                     idText.c_str(), scale, zero);
        tools.push_back(std::move(axis));
    } else if (tools[static_cast<std::size_t>(index)]->m_CanId == id) {
        AxisModuleCanV2& existing = *tools[static_cast<std::size_t>(index)];
        if (existing.m_GearScale == scale && existing.m_GearZero == zero)
            return;
        DisableIfEnabled(ConfigurationChange);
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Updating Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", index,
                                     idText.c_str(), scale, zero);
        existing.m_GearScale = scale;
        existing.m_GearZero = zero;
        return;
    } else {
        DisableIfEnabled(ConfigurationChange);
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Replacing Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", index,
                                     idText.c_str(), scale, zero);
        tools[static_cast<std::size_t>(index)] = std::move(axis);
    }
    PublishLists(std::move(lists));
}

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
    const unsigned count = platform->CountPlatformAxes();
    if (count > MaxPlatformAxes)
        throw std::out_of_range("Can not add more than 4 platform axes");
    const double gearScale = platform->m_GearScale;
    if (!IsUsableGearScale(gearScale)) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Platform has GearScale %g, platform axes not added!",
                                     gearScale);
        return;
    }

    std::vector<AxisPtr> wheels;
    for (unsigned k = 0; k < count; ++k) {
        const auto id = static_cast<unsigned>(platform->GetCanId(static_cast<int>(k))) & 0xFFu;
        auto axis = std::make_shared<AxisModuleCanV2>(CanId(id), JointErrorCode::ModuleDead, QTXCANVersion::V2);
        axis->m_GearScale = gearScale;
        Log::instance()->addInternal(LogLevel::INFO, "   Platform Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf",
                                     static_cast<int>(k), axis->m_CanId.ToString().c_str(), gearScale, 0.0);
        wheels.push_back(std::move(axis));
    }
    std::shared_ptr<ModuleLists> lists = CopyLists();
    lists->m_PlatformAxes = std::move(wheels);
    PublishLists(std::move(lists));
}

void HardwareProtocolQTXCANV2::AddDIOModule(const DeviceID& deviceId, int inputCount, int outputCount, int index)
{
    if (!IsValidModuleCanId(deviceId.GetValue())) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: DIO module CAN ID %d out of range (0 to %d), not added!",
                                     deviceId.GetValue(), MaxModuleCanId);
        return;
    }
    const CanId id(deviceId);
    std::lock_guard lock(m_Mutex);
    inputCount = std::max(inputCount, 0);
    outputCount = std::max(outputCount, 0);
    std::shared_ptr<ModuleLists> lists = CopyLists();
    std::vector<DIOPtr>& modules = lists->m_DIOModules;
    if (index < 0 || static_cast<std::size_t>(index) >= modules.size()) {
        DisableIfEnabled(ConfigurationChange);
        Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: Adding DIO module with CAN ID %s, %d inputs, %d outputs",
                                     id.ToString().c_str(), inputCount, outputCount);
        modules.push_back(std::make_shared<DigitalIOModuleCanV2>(id, inputCount, outputCount));
    } else if (modules[static_cast<std::size_t>(index)]->m_CanId == id) {
        ReconfigureDIONumbers();
        return;
    } else {
        DisableIfEnabled(ConfigurationChange);
        Log::instance()->addInternal(LogLevel::INFO,
                                     "QTXCANv2: Replacing DIO module %d, CAN ID old: %s new: %s, %d inputs, %d outputs",
                                     index + 1, modules[static_cast<std::size_t>(index)]->m_CanId.ToString().c_str(),
                                     id.ToString().c_str(), inputCount, outputCount);
        modules[static_cast<std::size_t>(index)] = std::make_shared<DigitalIOModuleCanV2>(id, inputCount, outputCount);
    }
    PublishLists(std::move(lists));
    ReconfigureDIONumbers();
}

void HardwareProtocolQTXCANV2::RemoveExternalJoint(int index)
{
    if (GetExternalAxisCount() == 0)
        return;
    std::lock_guard lock(m_Mutex);
    std::shared_ptr<ModuleLists> lists = CopyLists();
    const std::size_t count = lists->m_ExternalAxes.size();
    if (count == 0 || (index >= 0 && static_cast<std::size_t>(index) >= count))
        return;
    DisableIfEnabled(ConfigurationChange);
    const AxisPtr removed = RemoveEntry(lists->m_ExternalAxes, index, false);
    Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: Removing external axis with ID %s",
                                 removed->m_CanId.ToString().c_str());
    PublishLists(std::move(lists));
}

void HardwareProtocolQTXCANV2::RemoveTool(int index)
{
    if (GetToolAxisCount() == 0)
        return;
    std::lock_guard lock(m_Mutex);
    std::shared_ptr<ModuleLists> lists = CopyLists();
    if (lists->m_ToolAxes.empty())
        return;
    DisableIfEnabled(ConfigurationChange);
    RemoveEntry(lists->m_ToolAxes, index, true);
    PublishLists(std::move(lists));
}

void HardwareProtocolQTXCANV2::RemoveDIOModule(int index)
{
    if (GetDigitalIOModuleCount() == 0)
        return;
    std::lock_guard lock(m_Mutex);
    std::shared_ptr<ModuleLists> lists = CopyLists();
    if (lists->m_DIOModules.empty())
        return;
    DisableIfEnabled(ConfigurationChange);
    const DIOPtr removed = RemoveEntry(lists->m_DIOModules, index, true);
    Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: Removing DIO module with ID %s",
                                 removed->m_CanId.ToString().c_str());
    PublishLists(std::move(lists));
    ReconfigureDIONumbers();
}

int HardwareProtocolQTXCANV2::ReconfigureDIONumbers()
{
    std::lock_guard lock(m_Mutex);
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    for (std::size_t j = 0; j < lists->m_DIOModules.size(); ++j) {
        DigitalIOModuleCanV2& module = *lists->m_DIOModules[j];
        const int first = 20 + 10 * static_cast<int>(j);
        module.m_FirstInputIndex = first;
        module.m_FirstOutputIndex = first;
    }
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
    for (const AxisPtr& wheel : GetModuleLists()->m_PlatformAxes)
        SendZeroPosition(wheel->m_CanId);
}

void HardwareProtocolQTXCANV2::Disconnect()
{
    m_NoError = false;
    if (m_Interface->IsConnected())
        m_Interface->Disconnect();
}

} // namespace Zorvan::Hardware
