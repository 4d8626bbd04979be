#include "hardware/simulation/HardwareProtocolSimulation.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"
#include "platform/PlatformKinematic.h"

#include <tinyxml2.h>

#include <algorithm>
#include <stdexcept>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {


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

HardwareProtocolSimulation::HardwareProtocolSimulation(int digitalInputCntDefault, int digitalOutputCntDefault)
    : m_Interface(std::make_shared<CANInterfaceSimulation>()),
      m_DigitalInputCntDefault(std::max(digitalInputCntDefault, 0)),
      m_DigitalOutputCntDefault(std::max(digitalOutputCntDefault, 0))
{
}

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
    tinyxml2::XMLDocument document;
    if (LoadRobotFile(path, "Simulation: ", LogLevel::FATAL, document))
        ReadConfig(document);
}

void HardwareProtocolSimulation::ReadConfig(const tinyxml2::XMLDocument& document)
{
    // An incomplete robot file: the FATAL line, the reason, serious failure.
    const auto ConfigFailure = [](const std::string& line, const std::string& reason) {
        SeriousConfigFailure(LogLevel::FATAL, line, reason);
    };
    const tinyxml2::XMLElement* robot = document.FirstChildElement("Robot");
    if (robot == nullptr)
        return ConfigFailure("Simulation: line Robot not found in robot ini file!", "63 Robot ini file not complete");
    const tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr)
        return ConfigFailure("Simulation: line BusConfiguration not found in robot ini file!",
                             "64 Robot ini file not complete");
    const tinyxml2::XMLElement* joints = bus->FirstChildElement("Joints");
    if (joints == nullptr)
        return ConfigFailure("Simulation: line Joints not found in robot ini file!", "66 Robot ini file not complete");
    const int count = XmlUtils::QueryInt(*joints, "NrOfJoints", -1);
    if (count < 0)
        return ConfigFailure("Simulation: attribute NrOfJoints not found in line Joints of robot ini file!",
                             "67 Robot ini file not complete");
    if (count > static_cast<int>(MaxRobotAxes))
        // The robot state has six joint slots.
        return ConfigFailure(StringUtils::Format("Simulation: attribute NrOfJoints %d in line Joints of robot ini "
                                                 "file is out of range (0 to %u)!",
                                                 count, MaxRobotAxes),
                             "67 Robot ini file not complete");

    // Built apart and put in place as a whole, also after a failure (the
    // axes treated so far keep their identifier, the others their
    // provisional one and ModuleDead).
    std::vector<std::shared_ptr<AxisModuleSimulation>> axes;
    for (int j = 0; j < count; ++j)
        axes.push_back(std::make_shared<AxisModuleSimulation>(CanId(static_cast<unsigned>(j)), JointErrorCode::ModuleDead));
    auto install = [&] {
        std::lock_guard lock(m_Mutex);
        m_RobotAxes = std::move(axes);
    };

    Log::instance()->addInternal(LogLevel::INFO, "Protocol Simulation: %d joints:", count);
    for (int j = 0; j < count; ++j) {
        AxisModuleSimulation& axis = *axes[static_cast<unsigned>(j)];
        axis.m_ErrorCode = JointErrorCode::NoError;
        const std::string name = StringUtils::Format("Joint%d", j);
        const tinyxml2::XMLElement* joint = bus->FirstChildElement(name.c_str());
        if (joint == nullptr) {
            install();
            return ConfigFailure("Simulation: joint definition not found!", "68 Robot ini file not complete");
        }
        const int id = XmlUtils::QueryInt(*joint, "ID", -1);
        if (id < 0) {
            install();
            return ConfigFailure("Simulation: joint ID not found!", "69 Robot ini file not complete");
        }
        if (!IsValidModuleCanId(id)) {
            install();
            return ConfigFailure(StringUtils::Format("Simulation: joint ID %d out of range (0 to %d)!", id, MaxModuleCanId),
                                 "69 Robot ini file not complete");
        }
        axis.m_CanId = CanId(static_cast<unsigned>(id));
        Log::instance()->addInternal(LogLevel::INFO, "   Joint %d: CAN ID %s", j, axis.m_CanId.ToString().c_str());
    }
    install();
}

std::shared_ptr<IHardwareInterface> HardwareProtocolSimulation::GetInterface() { return m_Interface; }

// --- Look-ups ---

std::shared_ptr<AxisModule> HardwareProtocolSimulation::GetRobotAxis(unsigned n)
{
    std::lock_guard lock(m_Mutex);
    return At(m_RobotAxes, n, "tried to access invalid robot axis number");
}

std::shared_ptr<AxisModule> HardwareProtocolSimulation::GetExternalAxis(unsigned n)
{
    std::lock_guard lock(m_Mutex);
    return At(m_ExternalAxes, n, "tried to access invalid external axis number");
}

std::shared_ptr<AxisModule> HardwareProtocolSimulation::GetToolAxis(unsigned n)
{
    std::lock_guard lock(m_Mutex);
    return At(m_ToolAxes, n, "tried to access invalid tool axis number");
}

std::shared_ptr<AxisModule> HardwareProtocolSimulation::GetPlatformAxis(unsigned n)
{
    std::lock_guard lock(m_Mutex);
    return At(m_PlatformAxes, n, "tried to access invalid platform axis number");
}

std::shared_ptr<DigitalIOModule> HardwareProtocolSimulation::GetDigitalIOModule(unsigned n)
{
    std::lock_guard lock(m_Mutex);
    return At(m_DIOModules, n, "tried to access invalid digital IO module number");
}

unsigned HardwareProtocolSimulation::GetRobotAxisCount() const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<unsigned>(m_RobotAxes.size());
}

unsigned HardwareProtocolSimulation::GetExternalAxisCount() const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<unsigned>(m_ExternalAxes.size());
}

unsigned HardwareProtocolSimulation::GetToolAxisCount() const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<unsigned>(m_ToolAxes.size());
}

unsigned HardwareProtocolSimulation::GetPlatformAxisCount() const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<unsigned>(m_PlatformAxes.size());
}

unsigned HardwareProtocolSimulation::GetDigitalIOModuleCount() const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<unsigned>(m_DIOModules.size());
}

void HardwareProtocolSimulation::SetDigitalInputCntDefault(int count) { m_DigitalInputCntDefault = std::max(count, 0); }

void HardwareProtocolSimulation::SetDigitalOutputCntDefault(int count) { m_DigitalOutputCntDefault = std::max(count, 0); }

// --- Module lists ---

void HardwareProtocolSimulation::AddExternalJoint(const ExternalAxis& config, int index)
{
    if (!IsValidModuleCanId(config.m_CanId)) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Simulation: External Joint CAN ID %d out of range (0 to %d), axis not added!",
                                     config.m_CanId, MaxModuleCanId);
        return;
    }
    const CanId id(static_cast<unsigned>(config.m_CanId));
    if (config.m_GearScale == 0) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Simulation: External Joint CAN ID %s has GearScale 0, axis not added!",
                                     id.ToString().c_str());
        return;
    }

    auto axis = std::make_shared<AxisModuleSimulation>(id, JointErrorCode::NoError);
    const char* type = "";
    axis->m_ControlMode = ExternalAxisControlMode(config.m_MotionMode, type);
    axis->m_MaxVelocity = config.m_VelMax;
    axis->m_GearScale = config.m_GearScale;

    enum { Appended, Updated, Replaced, Full } action;
    int number = index;
    {
        std::lock_guard lock(m_Mutex);
        if (index < 0 || static_cast<std::size_t>(index) >= m_ExternalAxes.size()) {
            number = static_cast<int>(m_ExternalAxes.size());
            if (m_ExternalAxes.size() >= MaxExternalAxes) {
                action = Full;
            } else {
                m_ExternalAxes.push_back(axis);
                action = Appended;
            }
        } else if (m_ExternalAxes[static_cast<std::size_t>(index)]->m_CanId == id) {
            AxisModuleSimulation& existing = *m_ExternalAxes[static_cast<std::size_t>(index)];
            existing.m_ControlMode = axis->m_ControlMode.load();
            existing.m_GearScale = axis->m_GearScale;
            action = Updated;
        } else {
            m_ExternalAxes[static_cast<std::size_t>(index)] = axis;
            action = Replaced;
        }
    }

    const std::string idText = id.ToString();
    switch (action) {
    case Full:
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Simulation: Cannot add more than %u external axes, CAN ID %s not added!",
                                     MaxExternalAxes, idText.c_str());
        break;
    case Appended:
        Log::instance()->addInternal(LogLevel::INFO, "   External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number,
                                     idText.c_str(), config.m_GearScale, type);
        break;
    case Updated:
        Log::instance()->addInternal(LogLevel::INFO, "   Updating External Joint %d: CAN ID %s - GearScale %.3lf - Type %s",
                                     number, idText.c_str(), config.m_GearScale, type);
        break;
    case Replaced:
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Replacing External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number,
                                     idText.c_str(), config.m_GearScale, type);
        break;
    }
}

void HardwareProtocolSimulation::AddTool(const DeviceID& deviceId, float gearScale, float gearZero, int index)
{
    if (!IsValidModuleCanId(deviceId.GetValue())) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Simulation: Gripper Joint CAN ID %d out of range (0 to %d), axis not added!",
                                     deviceId.GetValue(), MaxModuleCanId);
        return;
    }
    const CanId id(deviceId);
    const std::string idText = id.ToString();
    if (gearScale == 0) {
        Log::instance()->addInternal(LogLevel::ERROR, "Simulation: Gripper Joint CAN ID %s has GearScale 0, axis not added!",
                                     idText.c_str());
        return;
    }
    auto axis = std::make_shared<AxisModuleSimulation>(id, JointErrorCode::NoError);
    axis->m_GearScale = gearScale;
    axis->m_GearZero = gearZero;

    enum { Appended, Updated, Unchanged, Replaced, Full } action;
    {
        std::lock_guard lock(m_Mutex);
        if (index < 0 || static_cast<std::size_t>(index) >= m_ToolAxes.size()) {
            if (m_ToolAxes.size() >= MaxToolAxes) {
                action = Full;
            } else {
                m_ToolAxes.push_back(axis);
                action = Appended;
            }
        } else if (m_ToolAxes[static_cast<std::size_t>(index)]->m_CanId == id) {
            AxisModuleSimulation& existing = *m_ToolAxes[static_cast<std::size_t>(index)];
            if (existing.m_GearScale != axis->m_GearScale || existing.m_GearZero != axis->m_GearZero) {
                existing.m_GearScale = axis->m_GearScale;
                existing.m_GearZero = axis->m_GearZero;
                action = Updated;
            } else {
                action = Unchanged;
            }
        } else {
            m_ToolAxes[static_cast<std::size_t>(index)] = axis;
            action = Replaced;
        }
    }

    const double scale = gearScale;
    const double zero = gearZero;
    switch (action) {
    case Full:
        Log::instance()->addInternal(LogLevel::ERROR, "Simulation: Cannot add more than %u tool axes, CAN ID %s not added!",
                                     MaxToolAxes, idText.c_str());
        break;
    case Appended:
        Log::instance()->addInternal(LogLevel::INFO, "   Gripper Joint: CAN ID %s - GearScale %.3lf - GearZero %.3lf",
                                     idText.c_str(), scale, zero);
        break;
    case Updated:
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Updating Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", index,
                                     idText.c_str(), scale, zero);
        break;
    case Replaced:
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Replacing Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", index,
                                     idText.c_str(), scale, zero);
        break;
    case Unchanged:
        break;
    }
}

void HardwareProtocolSimulation::AddPlatform(const std::shared_ptr<MobilePlatform::PlatformKinematic>& platform)
{
    {
        std::lock_guard lock(m_Mutex);
        m_PlatformAxes.clear();
    }
    if (!platform)
        return;
    const unsigned count = platform->CountPlatformAxes();
    if (count > MaxPlatformAxes)
        throw std::out_of_range("Can not add more than 4 platform axes");
    const double gearScale = platform->m_GearScale;
    if (gearScale == 0) {
        Log::addError("Simulation: Platform has GearScale 0, platform axes not added!");
        return;
    }

    std::vector<std::shared_ptr<AxisModuleSimulation>> axes;
    for (unsigned j = 0; j < count; ++j) {
        auto axis = std::make_shared<AxisModuleSimulation>(
            CanId(static_cast<unsigned>(platform->GetCanId(static_cast<int>(j)))), JointErrorCode::NoError);
        axis->m_GearScale = gearScale;
        axes.push_back(axis);
    }
    {
        std::lock_guard lock(m_Mutex);
        m_PlatformAxes = axes;
    }
    for (unsigned j = 0; j < count; ++j)
        Log::instance()->addInternal(LogLevel::INFO, "   Platform Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf",
                                     static_cast<int>(j), axes[j]->m_CanId.ToString().c_str(), gearScale, 0.0);
}

void HardwareProtocolSimulation::AddDIOModule(const DeviceID& deviceId, int inputCount, int outputCount, int index)
{
    if (!IsValidModuleCanId(deviceId.GetValue())) {
        Log::instance()->addInternal(LogLevel::ERROR, "Simulation: DIO module CAN ID %d out of range (0 to %d), not added!",
                                     deviceId.GetValue(), MaxModuleCanId);
        return;
    }
    const CanId id(deviceId);
    inputCount = std::max(inputCount, 0);
    outputCount = std::max(outputCount, 0);

    enum { Appended, Unchanged, Replaced } action;
    CanId oldId;
    {
        std::lock_guard lock(m_Mutex);
        if (index < 0 || static_cast<std::size_t>(index) >= m_DIOModules.size()) {
            m_DIOModules.push_back(std::make_shared<DigitalIOModuleSimulation>(id, inputCount, outputCount));
            action = Appended;
        } else if (m_DIOModules[static_cast<std::size_t>(index)]->m_CanId == id) {
            action = Unchanged;
        } else {
            oldId = m_DIOModules[static_cast<std::size_t>(index)]->m_CanId;
            m_DIOModules[static_cast<std::size_t>(index)] =
                std::make_shared<DigitalIOModuleSimulation>(id, inputCount, outputCount);
            action = Replaced;
        }
        ReconfigureDIONumbers();
    }
    if (action == Appended)
        Log::instance()->addInternal(LogLevel::INFO, "Simulation: Adding DIO module with CAN ID %s, %d inputs, %d outputs",
                                     id.ToString().c_str(), inputCount, outputCount);
    else if (action == Replaced)
        Log::instance()->addInternal(LogLevel::INFO,
                                     "Simulation: Replacing DIO module %d, CAN ID old: %s new: %s, %d inputs, %d outputs",
                                     index + 1, oldId.ToString().c_str(), id.ToString().c_str(), inputCount, outputCount);
}

void HardwareProtocolSimulation::RemoveExternalJoint(int index)
{
    std::shared_ptr<AxisModuleSimulation> removed;
    {
        std::lock_guard lock(m_Mutex);
        if (m_ExternalAxes.empty())
            return;
        if (index < 0) {
            removed = m_ExternalAxes.back();
            m_ExternalAxes.pop_back();
        } else if (static_cast<std::size_t>(index) < m_ExternalAxes.size()) {
            removed = m_ExternalAxes[static_cast<std::size_t>(index)];
            m_ExternalAxes.erase(m_ExternalAxes.begin() + index);
        }
    }
    if (removed)
        Log::instance()->addInternal(LogLevel::INFO, "Simulation: Removing external axis with ID %s",
                                     removed->m_CanId.ToString().c_str());
}

void HardwareProtocolSimulation::RemoveTool(int index)
{
    std::lock_guard lock(m_Mutex);
    if (m_ToolAxes.empty())
        return;
    if (index < 0 || static_cast<std::size_t>(index) >= m_ToolAxes.size())
        m_ToolAxes.pop_back();
    else
        m_ToolAxes.erase(m_ToolAxes.begin() + index);
}

void HardwareProtocolSimulation::RemoveDIOModule(int index)
{
    std::shared_ptr<DigitalIOModuleSimulation> removed;
    {
        std::lock_guard lock(m_Mutex);
        if (m_DIOModules.empty())
            return;
        if (index < 0 || static_cast<std::size_t>(index) >= m_DIOModules.size()) {
            removed = m_DIOModules.back();
            m_DIOModules.pop_back();
        } else {
            removed = m_DIOModules[static_cast<std::size_t>(index)];
            m_DIOModules.erase(m_DIOModules.begin() + index);
        }
        ReconfigureDIONumbers();
    }
    Log::instance()->addInternal(LogLevel::INFO, "Simulation: Removing DIO module with ID %s",
                                 removed->m_CanId.ToString().c_str());
}

void HardwareProtocolSimulation::ReconfigureDIONumbers()
{
    std::lock_guard lock(m_Mutex);
    for (std::size_t j = 0; j < m_DIOModules.size(); ++j) {
        m_DIOModules[j]->m_FirstInputIndex = 20 + 10 * static_cast<int>(j);
        m_DIOModules[j]->m_FirstOutputIndex = m_DIOModules[j]->m_FirstInputIndex.load();
    }
}

// --- Connection, errors, enabling, referencing ---

void HardwareProtocolSimulation::Connect()
{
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

template <typename Fn>
void HardwareProtocolSimulation::ForEachAxis(Fn fn)
{
    std::lock_guard lock(m_Mutex);
    for (const auto* list : {&m_RobotAxes, &m_ExternalAxes, &m_ToolAxes, &m_PlatformAxes})
        for (const auto& axis : *list)
            fn(*axis);
}

void HardwareProtocolSimulation::ResetError()
{
    Log::addInfo("Simulation: resetting errors");
    ForEachAxis([](AxisModule& axis) { axis.m_ErrorCode = JointErrorCode::MotorNotEnabled; });
}

void HardwareProtocolSimulation::EnableMotors(bool enable)
{
    Log::addInfo(enable ? "Simulation: enabling motors" : "Simulation: disabling motors");
    const JointErrorCode code = enable ? JointErrorCode::NoError : JointErrorCode::MotorNotEnabled;
    ForEachAxis([code](AxisModule& axis) { axis.m_ErrorCode = code; });
}

bool HardwareProtocolSimulation::IsMotorsEnabled()
{
    bool enabled = true;
    ForEachAxis([&enabled](AxisModule& axis) {
        if (axis.m_ErrorCode.load() != JointErrorCode::NoError)
            enabled = false;
    });
    return enabled;
}

void HardwareProtocolSimulation::ZeroAxis(AxisModule& axis)
{
    axis.m_ActualPosition = 0;
    axis.m_Referenced = true;
    axis.m_Referencing = false;
    CheckReferencingStatus();
}

void HardwareProtocolSimulation::ReferenceSingleJoint(std::shared_ptr<AxisModule> axis)
{
    if (!axis)
        return;
    Log::instance()->addInternal(LogLevel::INFO, "Simulation: referencing axis with ID %s", CanIdText(*axis).c_str());
    ZeroAxis(*axis);
}

void HardwareProtocolSimulation::SetToZeroPos(std::shared_ptr<AxisModule> axis)
{
    if (!axis)
        return;
    Log::instance()->addInternal(LogLevel::INFO, "Simulation: setting axis with ID %s to 0", CanIdText(*axis).c_str());
    ZeroAxis(*axis);
}

void HardwareProtocolSimulation::SetPlatformJointsToZeroPos()
{
    std::lock_guard lock(m_Mutex);
    for (const auto& axis : m_PlatformAxes)
        axis->m_ActualPosition = 0;
}

void HardwareProtocolSimulation::CheckReferencingStatus()
{
    bool changed = false;
    bool referenced = true;
    {
        std::lock_guard lock(m_Mutex);
        for (const auto* list : {&m_RobotAxes, &m_ExternalAxes})
            for (const auto& axis : *list)
                if (!axis->m_Referenced)
                    referenced = false;
        if (referenced != m_RobotReferenced) {
            m_RobotReferenced = referenced;
            changed = true;
        }
    }
    if (changed)
        Log::addInfo(referenced ? "Simulation: robot is referenced now" : "Simulation: robot is NOT referenced");
}

// --- Cycle ---

void HardwareProtocolSimulation::WriteAxis(AxisModule& axis, double position, double velocity, double overridePercent)
{
    switch (axis.m_ControlMode.load()) {
    case AxisModule::Position:
        WriteAxisPosition(axis, position);
        break;
    case AxisModule::Velocity:
        WriteAxisVelocity(axis, velocity, overridePercent);
        break;
    default:
        break;
    }
}

void HardwareProtocolSimulation::WriteAxisPosition(AxisModule& axis, double position)
{
    axis.m_TargetPosition = position;
    axis.m_ActualPosition = position;
}

void HardwareProtocolSimulation::WriteAxisVelocity(AxisModule& axis, double velocity, double overridePercent)
{
    axis.SetTargetVelocity(velocity, overridePercent);
}

void HardwareProtocolSimulation::SetJoints(const DataTypes::RobotState& state)
{
    if (!m_Interface->IsConnected())
        return;
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return; // a module list is being changed: skip this cycle
    const double overridePercent = state.velocityOverride;
    // The lists stay within the state's slots (refused beyond them); the
    // bounds here only make that explicit.
    const std::size_t robot = std::min<std::size_t>(m_RobotAxes.size(), MaxRobotAxes);
    for (std::size_t j = 0; j < robot; ++j)
        WriteAxis(*m_RobotAxes[j], state.targetJointPos[j], state.setpointJointVel[j], overridePercent);
    const std::size_t external = std::min<std::size_t>(m_ExternalAxes.size(), MaxExternalAxes);
    for (std::size_t j = 0; j < external; ++j)
        WriteAxis(*m_ExternalAxes[j], state.targetJointPos[6 + j], state.setpointJointVel[6 + j], overridePercent);
    const std::size_t tool = std::min<std::size_t>(m_ToolAxes.size(), state.targetToolAxes.size());
    for (std::size_t j = 0; j < tool; ++j)
        WriteAxisPosition(*m_ToolAxes[j], state.targetToolAxes[j]);
    const std::size_t platform = std::min<std::size_t>(m_PlatformAxes.size(), state.targetPlatformAxes.size());
    for (std::size_t j = 0; j < platform; ++j)
        WriteAxisPosition(*m_PlatformAxes[j], state.targetPlatformAxes[j]);
}

void HardwareProtocolSimulation::GetJoints(DataTypes::RobotState* state)
{
    if (state == nullptr)
        return;
    // Also only tried: walking a list while another thread changes it would
    // read freed memory. A skipped cycle keeps the previous values.
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    const std::size_t robot = std::min<std::size_t>(m_RobotAxes.size(), MaxRobotAxes);
    for (std::size_t j = 0; j < robot; ++j)
        state->actualJointPos[j] = static_cast<float>(m_RobotAxes[j]->m_ActualPosition);
    const std::size_t external = std::min<std::size_t>(m_ExternalAxes.size(), MaxExternalAxes);
    for (std::size_t j = 0; j < external; ++j)
        state->actualJointPos[6 + j] = static_cast<float>(m_ExternalAxes[j]->m_ActualPosition);
    const std::size_t tool = std::min<std::size_t>(m_ToolAxes.size(), state->actualToolAxes.size());
    for (std::size_t j = 0; j < tool; ++j)
        state->actualToolAxes[j] = static_cast<float>(m_ToolAxes[j]->m_ActualPosition);
    const std::size_t platform = std::min<std::size_t>(m_PlatformAxes.size(), state->actualPlatformAxes.size());
    for (std::size_t j = 0; j < platform; ++j)
        state->actualPlatformAxes[j] = static_cast<float>(m_PlatformAxes[j]->m_ActualPosition);
}

void HardwareProtocolSimulation::SetDigitalOutputs(const DigitalValues&) {}

void HardwareProtocolSimulation::GetDigitalInputs(DigitalValues&) const {}

} // namespace Zorvan::Hardware
