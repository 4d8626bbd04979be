// Run-time configuration: tool, external axes, digital I/O modules, mobile
// platform, limits and virtual box, and the two helpers that keep every
// kinematic user consistent (UpdateKinematics, SyncJointVelData).
//
// Every operation prepares on the caller's thread (files read, objects
// built, protocol lists changed under the protocol's own lock) and takes
// m_CycleMutex only while it changes what the cycle reads.

#include "robot/RobotMaster.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/tools/Tool.h"
#include "kinematics/tools/ToolBus.h"
#include "kinematics/tools/ToolFactory.h"
#include "navigation/NavigationMaster.h"
#include "platform/PlatformKinematicDifferential.h"
#include "platform/PlatformKinematicMecanum.h"
#include "platform/SensorMaster.h"

#include <cmath>
#include <stdexcept>

namespace Zorvan {

using Logging::LogLevel;

void RobotMaster::HandOutClones(bool initial)
{
    using R = CloneReceiver;
    // FinishInit hands out to the path generators first, then the position
    // interface, then the program memory; later hand-outs start with the
    // program memory.
    const std::array<R, 5> order = initial
        ? std::array<R, 5>{R::MotionPathGen, R::LogicPathGen, R::MoveToPathGen, R::PositionInterface, R::ProgramMemory}
        : std::array<R, 5>{R::ProgramMemory, R::MotionPathGen, R::LogicPathGen, R::MoveToPathGen, R::PositionInterface};
    std::array<std::unique_ptr<Kinematic::RobotKinematic>, 5> clones;
    // The look-ahead's copy is the cycle's own: swapped in under the lock,
    // the one it replaces destroyed after it.
    std::unique_ptr<Kinematic::RobotKinematic> lookAhead;
    {
        std::lock_guard cycle(m_CycleMutex);
        if (!m_Kinematic)
            return;
        for (auto& clone : clones)
            clone = m_Kinematic->clone();
        lookAhead = m_Kinematic->clone();
        m_LookAheadKinematic.swap(lookAhead);
        m_LookAheadOf = m_Kinematic.get();
        // The monitor judges on from what it sent: the drives know nothing
        // of a configuration change.
    }
    CloneObserver observer;
    {
        std::lock_guard lock(m_CloneObserverMutex);
        observer = m_CloneObserver;
    }
    // The receivers swap their clones under their own locks.
    const auto hasPathGen = [this](R receiver) {
        return (receiver != R::MotionPathGen || m_IPO.HasPathGenerator()) &&
            (receiver != R::LogicPathGen || m_LogicIPO.HasPathGenerator()) &&
            (receiver != R::MoveToPathGen || m_MoveToIPO.HasPathGenerator());
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (!hasPathGen(order[i]))
            continue;
        if (observer)
            observer(order[i], *clones[i]);
        switch (order[i]) {
        case R::MotionPathGen: m_IPO.SetPathGenKinematics(std::move(clones[i])); break;
        case R::LogicPathGen: m_LogicIPO.SetPathGenKinematics(std::move(clones[i])); break;
        case R::MoveToPathGen: m_MoveToIPO.SetPathGenKinematics(std::move(clones[i])); break;
        case R::PositionInterface: m_PositionInterface.SetKinematics(std::move(clones[i])); break;
        case R::ProgramMemory:
            if (initial)
                m_ProgramMemory.Initialize(std::move(clones[i]), &m_RobotState);
            else
                m_ProgramMemory.SetKinematics(std::move(clones[i]));
            break;
        }
    }
}

void RobotMaster::UpdateKinematics()
{
    std::lock_guard config(m_ConfigMutex);
    if (GetKinematic()) {
        HandOutClones(false);
        SyncJointVelData();
    }
    if (m_KinematicsChangedCallback)
        m_KinematicsChangedCallback();
}

const DataTypes::MotionLimits& RobotMaster::LimitsLocked() const
{
    static const DataTypes::MotionLimits none;
    return m_Kinematic ? m_Kinematic->m_Limits : none;
}

void RobotMaster::PassLimitsToInterpreters(const DataTypes::MotionLimits& limits)
{
    for (Programs::IPO* ipo : {&m_IPO, &m_LogicIPO, &m_MoveToIPO})
        ipo->SetMotionLimits(limits);
}

void RobotMaster::SyncJointVelData()
{
    std::lock_guard config(m_ConfigMutex);
    DataTypes::MotionLimits limits;
    {
        std::lock_guard cycle(m_CycleMutex);
        if (!m_Kinematic)
            return;
        limits = m_Kinematic->m_Limits;
    }
    // The interpreters' copies, taken here after every change of the kinematic.
    PassLimitsToInterpreters(limits);
}

namespace {

// The same bus gripper set again keeps its axis as it is (enabled perhaps,
// driven): the new tool goes on from the old one's state and command. From
// its first state it would send the gripper there in one cycle.
void ContinueBusGripper(const Kinematic::Tool::Tool& old, Kinematic::Tool::Tool& next)
{
    const auto* was = dynamic_cast<const Kinematic::Tool::ToolBus*>(&old);
    const auto* bus = dynamic_cast<const Kinematic::Tool::ToolBus*>(&next);
    if (was == nullptr || bus == nullptr || was->m_BusID != bus->m_BusID)
        return;
    next.SetTargetState(old.GetTargetState());
    next.SetCurrentState(old.GetCurrentState());
}

} // namespace

void RobotMaster::SetToolLocked(std::shared_ptr<Kinematic::Tool::Tool> tool)
{
    std::lock_guard cycle(m_CycleMutex);
    if (!m_Kinematic)
        return;
    if (tool && m_Kinematic->m_Tool)
        ContinueBusGripper(*m_Kinematic->m_Tool, *tool);
    m_Kinematic->SetTool(std::move(tool));
}

bool RobotMaster::SetTool(const std::string& name, std::string* refusal)
{
    std::lock_guard config(m_ConfigMutex);
    Log::addSeparatorInfo("TOOL");
    // The tool file is read here, on the caller's thread, before anything
    // changes.
    std::shared_ptr<Kinematic::Tool::Tool> tool;
    std::string failure;
    try {
        tool = Kinematic::Tool::LoadTool(name);
    } catch (const Kinematic::Tool::ToolConfigurationException& e) {
        failure = e.what();
        tool.reset();
    }
    // The new tool changes every Cartesian pose: the program that moves the
    // arm ends first, and the tool changes once the arm stands.
    if (!StandForChange(refusal))
        return false;
    if (!failure.empty())
        StateSingleton::SetSeriousFail(failure);
    if (m_IPO.IsProgramLoaded()) {
        Log::addInfo("Removing program due to tool change");
        DeleteProgram(Programs::IPO::USER);
    }
    const MotionType mode = m_MotionMode.load();
    if (mode != MotionType::Joint && mode != MotionType::Platform) {
        Log::addInfo("Changing motion type to Joint due to tool change");
        {
            std::lock_guard cycle(m_CycleMutex);
            m_MotionMode.store(MotionType::Joint);
            m_JogAccelJoint.Reset();
        }
        Log::addInfo("RobotMaster:  Changing motion mode to ROBOT-JOINT");
    }

    // The protocol's gripper axis changes before the tool does: no cycle
    // sends the new tool's set-point to the old tool's axis (a new axis
    // gets no position before it has reported where it stands).
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = GetHardwareProtocol();
    if (const auto* bus = dynamic_cast<const Kinematic::Tool::ToolBus*>(tool.get())) {
        try {
            protocol->AddTool(Hardware::DeviceID(static_cast<unsigned>(bus->m_BusID)), bus->m_GearScale,
                              bus->m_GearZero, 0);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: bus tool not added: %s", e.what());
        }
    } else if (protocol->GetToolAxisCount() > 0) {
        protocol->RemoveTool(-1);
    }
    SetToolLocked(tool);
    m_GripperCommandStale.store(true);
    StateSingleton::Instance().SetRobotGripper(tool ? name : std::string());
    UpdateKinematics();
    return true;
}

bool RobotMaster::StandForChange(std::string* refusal)
{
    const auto refuse = [refusal] {
        Log::addError("RobotMaster: change refused, the arm moves");
        if (refusal != nullptr)
            *refusal = "arm_moving";
        return false;
    };
    const auto programActive = [](const Programs::IPO& ipo) {
        return ipo.GetRunState() != Programs::IPO::STOPPED || ipo.IsHalting();
    };
    if (!programActive(m_IPO) && !programActive(m_MoveToIPO))
        return IsStanding() && !IsMoving() ? true : refuse(); // a jog or a stream has the arm
    if (m_IPO.GetRunState() != Programs::IPO::STOPPED || m_MoveToIPO.GetRunState() != Programs::IPO::STOPPED)
        StopProgram(Programs::IPO::USER);
    // Braking a path takes well under a second; no cycle at all (set-up)
    // finds the arm standing already.
    return WaitForStandstill(std::chrono::seconds(10)) && !IsMoving() ? true : refuse();
}

bool RobotMaster::MotionBusyLocked() const
{
    return !IsStanding() || IsMoving() || m_IPO.GetRunState() == Programs::IPO::PAUSED ||
        m_MoveToIPO.GetRunState() == Programs::IPO::PAUSED;
}

void RobotMaster::SetExternalAxis(const Hardware::ExternalAxis& axis)
{
    std::lock_guard config(m_ConfigMutex);
    const int n = axis.m_Number;
    if (n < 0 || n > 2) {
        Log::addError("RobotMaster: External axis number out of range");
        return;
    }
    const std::size_t k = static_cast<std::size_t>(n);
    bool active = false;
    {
        std::lock_guard cycle(m_CycleMutex);
        active = m_ExternalAxisActive[k];
        if (active && m_ExternalAxes[k] == axis)
            return;
    }
    Log::instance()->addInternal(LogLevel::INFO, active ? "Changing external axis: %s" : "Adding external axis: %s",
                                 axis.ToString().c_str());
    GetHardwareProtocol()->AddExternalJoint(axis, n);
    {
        std::lock_guard cycle(m_CycleMutex);
        m_ExternalAxes[k] = axis;
        m_ExternalAxisActive[k] = true;
        m_JogAccelJoint.m_Accel[6 + k] = axis.m_Acc;
        m_JogAccelJoint.m_FastDecel[6 + k] = axis.m_Acc;
        m_Kinematic->AddExternalAxis(axis);
    }
    // Fresh clones, so that no path generator plans the axis with old limits.
    UpdateKinematics();
}

void RobotMaster::RemoveExternalAxis(int n)
{
    if (n < 0 || n > 2)
        throw std::out_of_range("external axis number out of range");
    std::lock_guard config(m_ConfigMutex);
    const std::size_t k = static_cast<std::size_t>(n);
    {
        std::lock_guard cycle(m_CycleMutex);
        if (!m_ExternalAxisActive[k])
            return;
    }
    Log::instance()->addInternal(LogLevel::INFO, "Removing external axis %d", n);
    GetHardwareProtocol()->RemoveExternalJoint(n);
    {
        std::lock_guard cycle(m_CycleMutex);
        m_ExternalAxisActive[k] = false;
        m_Kinematic->RemoveExternalAxis(static_cast<unsigned>(n));
    }
    UpdateKinematics();
}

Hardware::ExternalAxis RobotMaster::GetExternalAxis(int n) const
{
    if (n < 0 || n > 2)
        throw std::out_of_range("external axis number out of range");
    std::lock_guard cycle(m_CycleMutex);
    if (!m_ExternalAxisActive[static_cast<std::size_t>(n)])
        throw std::invalid_argument("external axis " + std::to_string(n) + " is not defined");
    return m_ExternalAxes[static_cast<std::size_t>(n)];
}

void RobotMaster::ClearExternalAxes()
{
    std::lock_guard config(m_ConfigMutex);
    Log::addInfo("Clearing external axes");
    {
        std::lock_guard cycle(m_CycleMutex);
        m_ExternalAxisActive.fill(false);
    }
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = GetHardwareProtocol();
    for (int i = static_cast<int>(protocol->GetExternalAxisCount()) - 1; i >= 0; --i) {
        protocol->RemoveExternalJoint(i);
        std::lock_guard cycle(m_CycleMutex);
        m_Kinematic->RemoveExternalAxis(static_cast<unsigned>(i));
    }
    // Fresh clones and limits, as after removing a single axis.
    UpdateKinematics();
}

int RobotMaster::GetExternalAxisCount() const
{
    std::lock_guard cycle(m_CycleMutex);
    int count = 0;
    while (count < 3 && m_ExternalAxisActive[static_cast<std::size_t>(count)])
        ++count;
    return count;
}

void RobotMaster::SetDIOModules(const std::vector<DIOModuleConfiguration>& modules)
{
    std::lock_guard config(m_ConfigMutex);
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = GetHardwareProtocol();
    std::vector<DIOModuleConfiguration> list = modules;
    for (DIOModuleConfiguration& entry : list) {
        if (entry.inputs >= 0 && entry.outputs >= 0)
            continue;
        if (const auto it = m_DefaultDIOModules.find(entry.id); it != m_DefaultDIOModules.end()) {
            if (entry.inputs < 0)
                entry.inputs = it->second.inputs;
            if (entry.outputs < 0)
                entry.outputs = it->second.outputs;
        }
        if (entry.inputs < 0)
            entry.inputs = protocol->GetDigitalInputCntDefault();
        if (entry.outputs < 0)
            entry.outputs = protocol->GetDigitalOutputCntDefault();
    }

    // Present modules are compared by CAN identifier; nothing changes when
    // the protocol's modules have none.
    const unsigned present = protocol->GetDigitalIOModuleCount();
    std::vector<Hardware::CanId> presentIds;
    for (unsigned l = 0; l < present; ++l) {
        std::shared_ptr<Hardware::DigitalIOModule> module;
        try {
            module = protocol->GetDigitalIOModule(l);
        } catch (const std::exception&) {
        }
        const auto* can = dynamic_cast<const Hardware::CanModule*>(module.get());
        if (can == nullptr) {
            Log::addError(
                "Could not change digital IO modules via SetDIOModules(): message IDs are not supported by the "
                "hardware protocol");
            return;
        }
        presentIds.push_back(can->m_CanId);
    }
    std::size_t kept = 0;
    while (kept < presentIds.size() && kept < list.size() && presentIds[kept] == list[kept].id)
        ++kept;
    for (std::size_t count = presentIds.size(); count > kept; --count)
        protocol->RemoveDIOModule(-1);
    for (std::size_t l = kept; l < list.size(); ++l)
        protocol->AddDIOModule(Hardware::DeviceID(static_cast<unsigned>(list[l].id.GetValue())), list[l].inputs,
                               list[l].outputs, -1);
}

void RobotMaster::SetMobilePlatform(std::string type, std::string file, std::string map, std::string mission,
                                    bool repeat)
{
    (void)map; // the project's map; navigation loads it itself
    std::lock_guard config(m_ConfigMutex);
    Log::addSeparatorInfo("MOBILE PLATFORM");
    Log::instance()->addInternal(LogLevel::INFO, "\"%s\" kinematic, config file \"%s\", mission \"%s\"", type.c_str(),
                                 file.c_str(), mission.c_str());
    std::shared_ptr<MobilePlatform::PlatformKinematic> platform;
    if (type == "Mecanum") {
        platform = std::make_shared<MobilePlatform::PlatformKinematicMecanum>();
    } else if (type == "Differential") {
        platform = std::make_shared<MobilePlatform::PlatformKinematicDifferential>();
    } else {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "RobotMaster: unknown mobile platform type \"%s\" (Mecanum, Differential), "
                                     "platform not changed",
                                     type.c_str());
        return;
    }
    SensorMaster& sensors = SensorMaster::Instance();
    const float cycleMs = static_cast<float>(m_CycleTimeMs);
    try {
        platform->Init(type, &sensors, file, cycleMs);
        GetHardwareProtocol()->AddPlatform(platform);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: mobile platform not set: %s", e.what());
        return;
    }
    {
        std::lock_guard cycle(m_CycleMutex);
        m_PlatformKinematic = platform;
    }
    if (m_IPOPltf) {
        m_IPOPltf->SetControlParams(platform);
        m_IPOPltf->LoadProgramSynchronous(mission, false);
        m_IPOPltf->SetRepeat(repeat);
    }
    sensors.Init(file, cycleMs);
    sensors.SetSafetyDistance(platform->GetCollisionThreshold());
    sensors.StartLoop();
    Navigation::NavigationMaster& navigation = Navigation::NavigationMaster::Instance();
    navigation.Init(file, platform, false);
    if (sensors.m_ContourActive.load() || sensors.m_LidarActive.load())
        navigation.Start();
    m_MotionMode.store(MotionType::Platform);
    Log::addInfo("");
}

std::shared_ptr<MobilePlatform::PlatformKinematic> RobotMaster::GetPlatformKinematic() const
{
    std::lock_guard cycle(m_CycleMutex);
    return m_PlatformKinematic;
}

namespace {

// A pair of zeros is a joint without limits (as the kinematic reads it).
bool NoLimit(const std::array<float, 2>& pair) { return std::fabs(pair[0]) <= 0.001f && std::fabs(pair[1]) <= 0.001f; }

bool Narrows(const std::array<float, 2>& from, const std::array<float, 2>& to)
{
    if (NoLimit(to))
        return false;
    return NoLimit(from) || to[0] > from[0] || to[1] < from[1];
}

bool BoxNarrows(bool wasOn, const DataTypes::Vector3& oldMin, const DataTypes::Vector3& oldMax, bool on,
                const DataTypes::Vector3& min, const DataTypes::Vector3& max)
{
    if (!on)
        return false;
    return !wasOn || min.x > oldMin.x || min.y > oldMin.y || min.z > oldMin.z || max.x < oldMax.x || max.y < oldMax.y ||
        max.z < oldMax.z;
}

bool Refuse(std::string* refusal, const std::string& what)
{
    Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: %s: refused, the arm moves", what.c_str());
    if (refusal != nullptr)
        *refusal = what;
    return false;
}

} // namespace

bool RobotMaster::NarrowingRefusedLocked(const Kinematic::JointLimits& limits, std::string* refusal)
{
    if (!m_Kinematic || !MotionBusyLocked())
        return false;
    Kinematic::JointLimits now{};
    m_Kinematic->GetMinMaxValues(now);
    for (std::size_t j = 0; j < now.size(); ++j)
        if (Narrows(now[j], limits[j]))
            return !Refuse(refusal,
                           (j < 6 ? "A" + std::to_string(j + 1) : "E" + std::to_string(j - 5)) +
                               " narrowed_while_moving");
    return false;
}

bool RobotMaster::SetMinMaxValues(const Kinematic::JointLimits& limits, std::string* refusal)
{
    std::lock_guard config(m_ConfigMutex);
    {
        // Judged and applied between two cycles: no source starts a motion
        // in between.
        std::lock_guard cycle(m_CycleMutex);
        if (!m_Kinematic)
            return true;
        if (NarrowingRefusedLocked(limits, refusal))
            return false;
        m_Kinematic->SetMinMaxValues(limits);
        // The look-ahead judges the next cycle's steps by the new limits too.
        if (m_LookAheadKinematic && m_LookAheadOf == m_Kinematic.get())
            m_LookAheadKinematic->SetMinMaxValues(limits);
    }
    UpdateKinematics();
    return true;
}

bool RobotMaster::SetVirtualBox(bool enabled, const DataTypes::Vector3& min, const DataTypes::Vector3& max,
                                std::string* refusal)
{
    std::lock_guard config(m_ConfigMutex);
    {
        std::lock_guard cycle(m_CycleMutex);
        if (!m_Kinematic)
            return true;
        Kinematic::RobotKinematic& k = *m_Kinematic;
        if (MotionBusyLocked() &&
            BoxNarrows(k.m_VirtualBoxActive, k.m_VirtualBoxMin, k.m_VirtualBoxMax, enabled, min, max))
            return Refuse(refusal, "narrowed_while_moving");
        for (Kinematic::RobotKinematic* kinematic : {m_Kinematic.get(), m_LookAheadKinematic.get()}) {
            if (kinematic == nullptr || (kinematic != m_Kinematic.get() && m_LookAheadOf != m_Kinematic.get()))
                continue;
            kinematic->m_VirtualBoxActive = enabled;
            kinematic->m_VirtualBoxMin = min;
            kinematic->m_VirtualBoxMax = max;
        }
    }
    UpdateKinematics();
    return true;
}

void RobotMaster::SetVariableJoints(double x0, double y0, double z)
{
    std::lock_guard cycle(m_CycleMutex);
    m_VariableJointLengths = {x0, y0, z};
}

} // namespace Zorvan
