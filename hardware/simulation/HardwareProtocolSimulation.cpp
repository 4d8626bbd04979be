/*
 * Stands in for a robot's drives and I/O modules by keeping their state in memory: a position
 * set-point becomes the actual position at once, and reading the joints hands it back. Axes and
 * modules live in lists that are copied, changed and published as a whole, so a reader works on
 * one consistent snapshot. Changes are serialised by m_Mutex, which the cycle only tries to take,
 * giving up its turn when it is busy. The configuration fills the robot axes, while external,
 * tool, platform and I/O entries are added separately. Set-points are taken only while the
 * interface is connected.
 */
#include "hardware/simulation/HardwareProtocolSimulation.h"

#include "core/Log.h"
#include "hardware/BusSection.h"
#include "platform/PlatformKinematic.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {

constexpr const char* LogPrefix = "Simulation: ";
constexpr const char* FilePrefix = "Simulation";

// Bounds-checked access that returns a copy of the shared pointer, so the caller's module stays
// alive even if the list it came from is replaced right afterwards. With three entries, n = 3
// already throws std::out_of_range carrying the given text.
template <typename List>
typename List::value_type At(const List& list, unsigned n, const char* error)
{
    if (n >= list.size())
        throw std::out_of_range(error);
    return list[n];
}

// The CanModule part of an axis of this protocol ("?" for a foreign one).
std::string CanIdText(const AxisModule& axis)
{
    const auto* module = dynamic_cast<const CanModule*>(&axis);
    return module != nullptr ? module->m_CanId.ToString() : std::string("?");
}

} // namespace

// The interface object exists from construction on, which is why the methods below use m_Interface
// without a null check. Negative default counts are raised to 0.
HardwareProtocolSimulation::HardwareProtocolSimulation(int digitalInputCntDefault, int digitalOutputCntDefault)
    : m_Interface(std::make_shared<CANInterfaceSimulation>()),
      m_DigitalInputCntDefault(std::max(digitalInputCntDefault, 0)),
      m_DigitalOutputCntDefault(std::max(digitalOutputCntDefault, 0))
{
}

// Disconnect returns at once when the interface is not connected, so an earlier explicit
// disconnect does no harm here.
HardwareProtocolSimulation::~HardwareProtocolSimulation() { Disconnect(); }

// --- Configuration ---

void HardwareProtocolSimulation::Init(const std::string& robotName, const std::string& robotType,
                                      const std::string& robotFilePath)
{
    m_RobotName = robotName;
    m_RobotType = robotType;
    ReadConfigFile(robotFilePath);
}

void HardwareProtocolSimulation::ReadConfigFile(const std::string& path)
{
    // When the file can't be loaded, ReadConfig is not reached and the present axes stay as they
    // are.
    Configuration::ConfigFile file(FilePrefix);
    if (LoadRobotFile(path, file))
        ReadConfig(file.Document());
}

// Replaces the robot axes only; external, tool, platform and I/O entries are left alone. Without a
// bus section or with a negative joint count it returns before touching the lists.
void HardwareProtocolSimulation::ReadConfig(const tinyxml2::XMLDocument& document)
{
    const Configuration::ConfigFile file(FilePrefix);
    const tinyxml2::XMLElement* robot = nullptr;
    const tinyxml2::XMLElement* bus = FindBusConfiguration(document, file, robot);
    if (bus == nullptr)
        return;
    const int count = ReadJointCount(*bus, file);
    if (count < 0)
        return;

    // Built apart and put in place as a whole, also after a failure (the
    // axes treated so far keep their identifier, the others their
    // provisional one and ModuleDead).
    std::vector<std::shared_ptr<AxisModuleSimulation>> axes;
    // Every joint first gets its index as a provisional identifier: a count of 6 gives the
    // identifiers 0 to 5, all ModuleDead until the loop below reaches them.
    for (int j = 0; j < count; ++j)
        axes.push_back(
            std::make_shared<AxisModuleSimulation>(CanId(static_cast<unsigned>(j)), JointErrorCode::ModuleDead));
    auto install = [&] { ChangeLists([&](ModuleLists& lists) { lists.m_RobotAxes = axes; }); };
    // Installs before reporting, so the partly treated axes are in place even if the report leaves
    // by an exception. The loop below therefore just returns when a joint is not found.
    const JointFailure failure = [&](const std::string& text, const char* reason) {
        install();
        file.Fail(text, reason);
    };

    Log::instance()->addInternal(LogLevel::INFO, "Protocol Simulation: %d joints:", count);
    for (int j = 0; j < count; ++j) {
        AxisModuleSimulation& axis = *axes[static_cast<unsigned>(j)];
        axis.m_ErrorCode = JointErrorCode::NoError;
        int id = -1;
        if (FindJoint(*bus, j, id, failure) == nullptr)
            return;
        axis.m_CanId = CanId(static_cast<unsigned>(id));
        Log::instance()->addInternal(LogLevel::INFO, "   Joint %d: CAN ID %s", j, axis.m_CanId.ToString().c_str());
    }
    install();
}

// Shares the object this protocol itself uses: connecting or disconnecting it from outside changes
// what GetConnectionStatus, GetError and SetJoints see.
std::shared_ptr<IHardwareInterface> HardwareProtocolSimulation::GetInterface() { return m_Interface; }

// --- Look-ups ---

std::shared_ptr<AxisModule> HardwareProtocolSimulation::GetRobotAxis(unsigned n)
{
    return At(GetModuleLists()->m_RobotAxes, n, "tried to access invalid robot axis number");
}

std::shared_ptr<AxisModule> HardwareProtocolSimulation::GetExternalAxis(unsigned n)
{
    return At(GetModuleLists()->m_ExternalAxes, n, "tried to access invalid external axis number");
}

std::shared_ptr<AxisModule> HardwareProtocolSimulation::GetToolAxis(unsigned n)
{
    return At(GetModuleLists()->m_ToolAxes, n, "tried to access invalid tool axis number");
}

std::shared_ptr<AxisModule> HardwareProtocolSimulation::GetPlatformAxis(unsigned n)
{
    return At(GetModuleLists()->m_PlatformAxes, n, "tried to access invalid platform axis number");
}

std::shared_ptr<DigitalIOModule> HardwareProtocolSimulation::GetDigitalIOModule(unsigned n)
{
    return At(GetModuleLists()->m_DIOModules, n, "tried to access invalid digital IO module number");
}

// Each count comes from a snapshot of its own. A list may shrink between asking for the count and
// fetching an entry, in which case the look-up throws.
unsigned HardwareProtocolSimulation::GetRobotAxisCount() const
{
    return static_cast<unsigned>(GetModuleLists()->m_RobotAxes.size());
}

unsigned HardwareProtocolSimulation::GetExternalAxisCount() const
{
    return static_cast<unsigned>(GetModuleLists()->m_ExternalAxes.size());
}

unsigned HardwareProtocolSimulation::GetToolAxisCount() const
{
    return static_cast<unsigned>(GetModuleLists()->m_ToolAxes.size());
}

unsigned HardwareProtocolSimulation::GetPlatformAxisCount() const
{
    return static_cast<unsigned>(GetModuleLists()->m_PlatformAxes.size());
}

unsigned HardwareProtocolSimulation::GetDigitalIOModuleCount() const
{
    return static_cast<unsigned>(GetModuleLists()->m_DIOModules.size());
}

// Clamped like the constructor's argument, so -3 is stored as 0.
void HardwareProtocolSimulation::SetDigitalInputCntDefault(int count) { m_DigitalInputCntDefault = std::max(count, 0); }

void HardwareProtocolSimulation::SetDigitalOutputCntDefault(int count)
{
    m_DigitalOutputCntDefault = std::max(count, 0);
}

// --- Module lists ---

template <typename Change>
void HardwareProtocolSimulation::ChangeLists(Change change)
{
    // Copy and publish have to sit under the same lock: two changes starting from the same copy
    // would lose one of them. Callers such as AddExternalJoint already hold m_Mutex here, so it
    // has to allow locking again by the same thread. If the change throws, nothing is published
    // and the old lists stay in force.
    std::lock_guard lock(m_Mutex);
    std::shared_ptr<ModuleLists> lists = m_Lists.Copy();
    change(*lists);
    m_Lists.Publish(std::move(lists));
}

void HardwareProtocolSimulation::AddExternalJoint(const ExternalAxis& config, int index)
{
    if (!AcceptModuleCanId(config.m_CanId, LogPrefix, "External Joint", "axis not added!"))
        return;
    const CanId id(static_cast<unsigned>(config.m_CanId));
    if (config.m_GearScale == 0) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Simulation: External Joint CAN ID %s has GearScale 0, axis not added!",
                                     id.ToString().c_str());
        return;
    }

    // Built before the lock is taken, to keep the time short in which SetJoints has to skip its
    // cycle.
    auto axis = std::make_shared<AxisModuleSimulation>(id, JointErrorCode::NoError);
    const char* type = "";
    // Also sets the type text, which is used only in the log messages at the end.
    axis->m_ControlMode = ExternalAxisControlMode(config.m_MotionMode, type);
    axis->m_MaxVelocity = config.m_VelMax;
    axis->m_GearScale = config.m_GearScale;

    ListSlot slot;
    int number = index;
    {
        // Held from choosing the slot until acting on it; otherwise another thread could change
        // the list in between and the index would point at a different axis.
        std::lock_guard lock(m_Mutex);
        const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
        slot = ChooseListSlot(lists->m_ExternalAxes, index, id, MaxExternalAxes);
        if (slot == ListSlot::Append) {
            // An appended axis is logged with the place it really gets, not the index passed in:
            // with two axes present its number is 2.
            number = static_cast<int>(lists->m_ExternalAxes.size());
            ChangeLists([&](ModuleLists& changed) { changed.m_ExternalAxes.push_back(axis); });
        } else if (slot == ListSlot::Update) {
            // In place: the tick skips while m_Mutex is held.
            AxisModuleSimulation& existing = *lists->m_ExternalAxes[static_cast<std::size_t>(index)];
            existing.m_ControlMode = axis->m_ControlMode.load();
            existing.m_GearScale = axis->m_GearScale;
        } else if (slot == ListSlot::Replace) {
            // Unlike an update, this puts in a fresh object, so position, error code and
            // referenced flag don't carry over. Whoever still holds the old pointer keeps the old
            // axis, which no longer gets set-points through the lists.
            ChangeLists([&](ModuleLists& changed) { changed.m_ExternalAxes[static_cast<std::size_t>(index)] = axis; });
        }
    }

    // Logging happens after the lock is released, so slow output does not cost the cycle its
    // set-points.
    const std::string idText = id.ToString();
    switch (slot) {
    case ListSlot::Full: LogListFull(LogPrefix, MaxExternalAxes, "external axes", id); break;
    case ListSlot::Append:
        Log::instance()->addInternal(LogLevel::INFO, "   External Joint %d: CAN ID %s - GearScale %.3lf - Type %s",
                                     number, idText.c_str(), config.m_GearScale, type);
        break;
    case ListSlot::Update:
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Updating External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number,
                                     idText.c_str(), config.m_GearScale, type);
        break;
    case ListSlot::Replace:
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Replacing External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number,
                                     idText.c_str(), config.m_GearScale, type);
        break;
    }
}

void HardwareProtocolSimulation::AddTool(const DeviceID& deviceId, float gearScale, float gearZero, int index)
{
    if (!AcceptModuleCanId(deviceId.GetValue(), LogPrefix, "Gripper Joint", "axis not added!"))
        return;
    const CanId id(deviceId);
    if (gearScale == 0) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Simulation: Gripper Joint CAN ID %s has GearScale 0, axis not added!",
                                     id.ToString().c_str());
        return;
    }
    auto axis = std::make_shared<AxisModuleSimulation>(id, JointErrorCode::NoError);
    axis->m_GearScale = gearScale;
    axis->m_GearZero = gearZero;

    ListSlot slot;
    // Only an update can clear this: sending the same gear values again then leaves no log line,
    // while appending or replacing is logged each time.
    bool changed = true;
    {
        std::lock_guard lock(m_Mutex);
        const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
        slot = ChooseListSlot(lists->m_ToolAxes, index, id, MaxToolAxes);
        if (slot == ListSlot::Append) {
            ChangeLists([&](ModuleLists& tools) { tools.m_ToolAxes.push_back(axis); });
        } else if (slot == ListSlot::Update) {
            AxisModuleSimulation& existing = *lists->m_ToolAxes[static_cast<std::size_t>(index)];
            // Must be compared before the assignments below overwrite the old values. Comparing
            // with the new axis instead of the float arguments means both sides went through the
            // same conversion to the field's type.
            changed = existing.m_GearScale != axis->m_GearScale || existing.m_GearZero != axis->m_GearZero;
            existing.m_GearScale = axis->m_GearScale;
            existing.m_GearZero = axis->m_GearZero;
        } else if (slot == ListSlot::Replace) {
            ChangeLists([&](ModuleLists& tools) { tools.m_ToolAxes[static_cast<std::size_t>(index)] = axis; });
        }
    }

    if (slot == ListSlot::Full)
        LogListFull(LogPrefix, MaxToolAxes, "tool axes", id);
    else if (changed)
        LogToolAxis(slot, index, id, gearScale, gearZero);
}

void HardwareProtocolSimulation::AddPlatform(const std::shared_ptr<MobilePlatform::PlatformKinematic>& platform)
{
    // The old platform axes go first, whatever follows: a null platform thus removes them, and a
    // gear scale of 0 leaves the list empty too. Until the second ChangeLists below, readers see
    // no platform axes.
    ChangeLists([](ModuleLists& lists) { lists.m_PlatformAxes.clear(); });
    if (!platform)
        return;
    const unsigned count = PlatformAxisCount(*platform);
    const double gearScale = platform->m_GearScale;
    if (gearScale == 0) {
        Log::addError("Simulation: Platform has GearScale 0, platform axes not added!");
        return;
    }

    std::vector<std::shared_ptr<AxisModuleSimulation>> axes;
    for (unsigned j = 0; j < count; ++j) {
        auto axis = std::make_shared<AxisModuleSimulation>(CanId(static_cast<unsigned>(
                                                               platform->GetCanId(static_cast<int>(j)))),
                                                           JointErrorCode::NoError);
        axis->m_GearScale = gearScale;
        axes.push_back(axis);
    }
    // Published in one step, so no reader meets a half-filled platform.
    ChangeLists([&](ModuleLists& lists) { lists.m_PlatformAxes = axes; });
    for (unsigned j = 0; j < count; ++j)
        LogPlatformJoint(j, axes[j]->m_CanId, gearScale);
}

void HardwareProtocolSimulation::AddDIOModule(const DeviceID& deviceId, int inputCount, int outputCount, int index)
{
    if (!AcceptModuleCanId(deviceId.GetValue(), LogPrefix, "DIO module", "not added!"))
        return;
    const CanId id(deviceId);
    inputCount = std::max(inputCount, 0);
    outputCount = std::max(outputCount, 0);

    ListSlot slot;
    CanId oldId;
    {
        std::lock_guard lock(m_Mutex);
        const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
        slot = ChooseListSlot(lists->m_DIOModules, index, id);
        auto module = std::make_shared<DigitalIOModuleSimulation>(id, inputCount, outputCount);
        if (slot == ListSlot::Append) {
            ChangeLists([&](ModuleLists& changed) { changed.m_DIOModules.push_back(module); });
        } else if (slot == ListSlot::Replace) {
            // Read from the snapshot taken before the change, which still holds the old module;
            // the log line below needs both identifiers.
            oldId = lists->m_DIOModules[static_cast<std::size_t>(index)]->m_CanId;
            ChangeLists([&](ModuleLists& changed) { changed.m_DIOModules[static_cast<std::size_t>(index)] = module; });
        }
        // Done under the lock already held, so no other change to the list can slip in between
        // placing the module and renumbering. It locks m_Mutex a second time itself.
        ReconfigureDIONumbers();
    }
    LogDIOModuleAdded(LogPrefix, slot, index, oldId, id, inputCount, outputCount);
}

void HardwareProtocolSimulation::RemoveExternalJoint(int index)
{
    // Carries the removed axis out of the change, so its identifier can still be logged after the
    // lock is gone. It stays null when nothing was removed, and then nothing is logged.
    std::shared_ptr<AxisModuleSimulation> removed;
    ChangeLists([&](ModuleLists& lists) { removed = RemoveListEntry(lists.m_ExternalAxes, index, false); });
    if (removed)
        LogModuleRemoved(LogPrefix, "external axis", removed->m_CanId);
}

void HardwareProtocolSimulation::RemoveTool(int index)
{
    ChangeLists([&](ModuleLists& lists) { RemoveListEntry(lists.m_ToolAxes, index, true); });
}

void HardwareProtocolSimulation::RemoveDIOModule(int index)
{
    std::shared_ptr<DigitalIOModuleSimulation> removed;
    {
        // Spans removal and renumbering, so another thread changing the lists can't come between
        // them.
        std::lock_guard lock(m_Mutex);
        ChangeLists([&](ModuleLists& lists) { removed = RemoveListEntry(lists.m_DIOModules, index, true); });
        if (!removed)
            return;
        ReconfigureDIONumbers();
    }
    LogModuleRemoved(LogPrefix, "DIO module", removed->m_CanId);
}

void HardwareProtocolSimulation::ReconfigureDIONumbers()
{
    // Taken here as well because the function may be called without the lock. The modules are
    // renumbered in place, with no new list published.
    std::lock_guard lock(m_Mutex);
    NumberDIOModules(GetModuleLists()->m_DIOModules);
}

// --- Connection, errors, enabling, referencing ---

void HardwareProtocolSimulation::Connect()
{
    // A repeated call neither logs nor connects again; Disconnect mirrors this.
    if (m_Interface->IsConnected())
        return;
    Log::addInfo("Simulation: connected");
    m_Interface->Connect();
}

void HardwareProtocolSimulation::Disconnect()
{
    if (!m_Interface->IsConnected())
        return;
    Log::addInfo("Simulation: disconnected");
    m_Interface->Disconnect();
}

bool HardwareProtocolSimulation::GetConnectionStatus() const { return m_Interface->IsConnected(); }

void HardwareProtocolSimulation::GetError(std::string& text, std::string& shortText)
{
    // The connection is checked first, so a disconnected simulation reports that whatever its axes
    // say. Once connected, any axis code other than NoError, ModuleDead included, is reported as
    // the motors not being enabled.
    if (!m_Interface->IsConnected()) {
        text = "not connected";
        shortText = "NotConnected";
    } else if (IsMotorsEnabled()) {
        text = "no error";
        shortText = "NoError";
    } else {
        text = "motor not enabled";
        shortText = "MNE";
    }
}

// Leaves the axes not enabled instead of free of errors: GetError goes on reporting "MNE" until
// EnableMotors(true) is called.
void HardwareProtocolSimulation::ResetError()
{
    Log::addInfo("Simulation: resetting errors");
    GetModuleLists()->ForEachAxis([](AxisModule& axis) { axis.m_ErrorCode = JointErrorCode::MotorNotEnabled; });
}

void HardwareProtocolSimulation::EnableMotors(bool enable)
{
    Log::addInfo(enable ? "Simulation: enabling motors" : "Simulation: disabling motors");
    // Overwrites whatever code an axis had, so enabling needs no ResetError before it.
    const JointErrorCode code = enable ? JointErrorCode::NoError : JointErrorCode::MotorNotEnabled;
    GetModuleLists()->ForEachAxis([code](AxisModule& axis) { axis.m_ErrorCode = code; });
}

// One axis with any error code is enough for false. With no axes at all the result is true, so a
// connected but empty simulation reports no error.
bool HardwareProtocolSimulation::IsMotorsEnabled()
{
    bool enabled = true;
    GetModuleLists()->ForEachAxis([&enabled](AxisModule& axis) {
        if (axis.m_ErrorCode.load() != JointErrorCode::NoError)
            enabled = false;
    });
    return enabled;
}

// The common end of both ways to reference: the flags are set first because CheckReferencingStatus
// reads them to work out the state of the whole robot. With toZero false the position stays
// untouched.
void HardwareProtocolSimulation::TakeReference(AxisModule& axis, bool toZero)
{
    if (toZero)
        axis.m_ActualPosition = 0;
    axis.m_Referenced = true;
    axis.m_Referencing = false;
    CheckReferencingStatus();
}

bool HardwareProtocolSimulation::ReferenceSingleJoint(std::shared_ptr<AxisModule> axis)
{
    if (!axis)
        return false;
    Log::instance()->addInternal(LogLevel::INFO, "Simulation: referencing axis with ID %s", CanIdText(*axis).c_str());
    // Where it stands: a zero of 0 would make the next set-point (or the
    // enable after a reference-all's reset, which takes where the drives
    // stand) a jump of the arm in one cycle.
    TakeReference(*axis, false);
    return true;
}

// In contrast to ReferenceSingleJoint the actual position becomes 0 here: an axis standing at 35
// reads 0 afterwards and counts as referenced. A null axis is ignored.
void HardwareProtocolSimulation::SetToZeroPos(std::shared_ptr<AxisModule> axis)
{
    if (!axis)
        return;
    Log::instance()->addInternal(LogLevel::INFO, "Simulation: setting axis with ID %s to 0", CanIdText(*axis).c_str());
    TakeReference(*axis, true);
}

// Only the positions change; the referenced flags stay as they were, and the robot's state is not
// worked out again.
void HardwareProtocolSimulation::SetPlatformJointsToZeroPos()
{
    std::lock_guard lock(m_Mutex); // the tick skips meanwhile
    for (const auto& axis : GetModuleLists()->m_PlatformAxes)
        axis->m_ActualPosition = 0;
}

// Only robot and external axes count, so an unreferenced tool or platform axis does not hold the
// robot back. With both lists empty the result is true.
void HardwareProtocolSimulation::CheckReferencingStatus()
{
    bool referenced = true;
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    for (const auto* list : {&lists->m_RobotAxes, &lists->m_ExternalAxes})
        for (const auto& axis : *list)
            if (!axis->m_Referenced)
                referenced = false;
    // The exchange stores the new state and yields the old one, so only a change is logged. When
    // the last of three axes is referenced, false turns to true and one line appears; the next
    // call finds true and stays silent.
    if (m_RobotReferenced.exchange(referenced) != referenced)
        Log::addInfo(referenced ? "Simulation: robot is referenced now" : "Simulation: robot is NOT referenced");
}

// --- Cycle ---

void HardwareProtocolSimulation::WriteAxis(AxisModule& axis, double position, double velocity, double overridePercent)
{
    switch (axis.m_ControlMode.load()) {
    case AxisModule::Position: WriteAxisPosition(axis, position); break;
    case AxisModule::Velocity: WriteAxisVelocity(axis, velocity, overridePercent); break;
    default: break;
    }
}

void HardwareProtocolSimulation::WriteAxisPosition(AxisModule& axis, double position)
{
    // Without this check NaN would land in the actual position too, and GetJoints would hand it
    // back as the place where the axis stands.
    if (std::isnan(position))
        return; // no move: the axis keeps its last target
    axis.m_TargetPosition = position;
    // No ramp and no following error: a set-point of 50 after one of 10 is reached within the same
    // call.
    axis.m_ActualPosition = position;
}

void HardwareProtocolSimulation::WriteAxisVelocity(AxisModule& axis, double velocity, double overridePercent)
{
    // Only the target velocity is handed over; the actual position is not advanced here.
    axis.SetTargetVelocity(velocity, overridePercent);
}

void HardwareProtocolSimulation::SetJoints(const DataTypes::RobotState& state)
{
    if (!m_Interface->IsConnected())
        return;
    // Waiting here would stall the cycle behind a change to the lists. The lock also keeps
    // in-place updates of gear values and control mode from happening halfway through the
    // set-points.
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return; // a module list is being changed: skip this cycle
    const double overridePercent = state.velocityOverride;
    ForEachSetpoint(
        *GetModuleLists(), state,
        [overridePercent](AxisModule& axis, float position, float velocity) {
            // Set-points with both a position and a velocity go by the axis's control mode; those
            // that carry a target alone, in the second callback, are written as positions whatever
            // the mode.
            WriteAxis(axis, position, velocity, overridePercent);
        },
        [](AxisModule& axis, float target) { WriteAxisPosition(axis, target); });
}

// Needs neither a connection nor m_Mutex: it reads a snapshot of the lists, so after a disconnect
// the last positions are still returned.
void HardwareProtocolSimulation::GetJoints(DataTypes::RobotState* state)
{
    if (state == nullptr)
        return;
    CopyActualPositions(*GetModuleLists(), *state);
}

// Outputs are dropped: nothing is stored that could be read back later.
void HardwareProtocolSimulation::SetDigitalOutputs(const DigitalValues&) {}

// The caller's values are left exactly as passed in, not cleared to false, so they need to be
// initialised beforehand.
void HardwareProtocolSimulation::GetDigitalInputs(DigitalValues&) const {}

} // namespace Zorvan::Hardware
