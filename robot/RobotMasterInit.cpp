// Init: the robot file, the jog limiters, the kinematic and protocol
// factories and the home position.

#include "robot/RobotMaster.h"

#include "config/ConfigFile.h"
#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/ProtocolRegistry.h"
#include "hardware/can/SocketCanInterface.h"
#include "hardware/canopen/CanOpenProtocolRows.h"
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"
#include "kinematics/KinematicRegistry.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace Zorvan {

using Logging::LogLevel;
namespace K = Kinematic;
namespace H = Hardware;

namespace {

std::mutex g_CanFactoryMutex;
RobotMaster::CanInterfaceFactory g_CanFactory; // g_CanFactoryMutex

void SleepMs(long ms)
{
    timespec rest{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// An exception of a kinematic's or protocol's Init: ERROR line, the text
// as fail reason, serious failure.
void InitFailed(const char* what, const std::exception& e)
{
    Configuration::ConfigFile("RobotMaster", LogLevel::ERROR)
        .Fail(std::string(what) + " initialisation failed: " + e.what(), e.what());
}

// The shared SocketCAN interface, or the installed factory's.
std::shared_ptr<H::CANInterface> MakeCanInterface()
{
    RobotMaster::CanInterfaceFactory factory;
    {
        std::lock_guard lock(g_CanFactoryMutex);
        factory = g_CanFactory;
    }
    if (factory)
        return factory();
    return std::make_shared<H::CANInterfaceSocketCAN>();
}

} // namespace

void RobotMaster::SetCanInterfaceFactory(CanInterfaceFactory factory)
{
    std::lock_guard lock(g_CanFactoryMutex);
    g_CanFactory = std::move(factory);
}

bool RobotMaster::RobotFilePath(const std::string& robotFile, std::string& path)
{
    const std::filesystem::path folder = StateSingleton::Instance().m_RootPath / "Data/Robots";
    path = (folder / robotFile).string();
    // The name comes from the project file, which clients may edit: an
    // absolute name, a ".." component or a link leading out is refused.
    bool climbs = false;
    for (const std::filesystem::path& part : std::filesystem::path(robotFile))
        climbs = climbs || part == "..";
    if (!climbs) {
        try {
            path = Filesystem::JoinInsideResolved(folder, robotFile).string();
            return true;
        } catch (const std::exception&) {
        }
    }
    Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: robot file name \"%s\" is not a file below Data/Robots",
                                 robotFile.c_str());
    return false;
}

std::shared_ptr<K::RobotKinematic> RobotMaster::MakeKinematic(const std::string& keyword, bool& known)
{
    const K::KinematicType* type = K::FindKinematicType(keyword);
    known = type != nullptr;
    if (type == nullptr)
        return nullptr;
    if (type->make == nullptr)
        return GetKinematic();
    return type->make();
}

void RobotMaster::Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile)
{
    m_RobotName = robotName;
    m_RobotType = robotType;

    std::string path;
    int result = 0;
    if (RobotFilePath(robotFile, path)) {
        result = ReadConfigFile(path);
    } else {
        // Refused like a missing file.
        m_RobotFilePath = path;
        Configuration::ConfigFile("RobotMaster")
            .Fail("could not find robot ini file: " + path, "31 Robot Ini file not found");
        result = 2;
    }

    for (Programs::IPO* ipo : {&m_IPO, &m_LogicIPO, &m_MoveToIPO}) {
        ipo->m_VelocitySetting.store(m_VelocitySetting);
        ipo->InitPathGen(m_UseLinearPathGenerator ? Programs::PathGenType::Linear02 : Programs::PathGenType::Joint01,
                         m_SmoothDistCart, m_SmoothDistJoint, m_LookAhead);
    }

    const std::shared_ptr<H::CANInterface> can = MakeCanInterface();
    can->SetOperationModeSource(&TellOperationMode);

    if (result != 0) {
        auto fallback = std::make_shared<H::HardwareProtocolQTXCANV2>(can, H::QTXCANVersion::V2);
        fallback->SetOperationModeSource(&TellOperationMode);
        std::lock_guard cycle(m_CycleMutex);
        m_Kinematic = std::make_shared<K::RobotKinematicArticulatedArm4Axis>();
        m_HardwareProtocol = std::move(fallback);
        m_SetPointMonitor.Restart();
        m_DriveStandstill.Restart(true);
        return;
    }

    Log::instance()->addInternal(LogLevel::INFO, "RobotMaster: %d ms cycle time", m_CycleTimeMs);

    {
        std::lock_guard cycle(m_CycleMutex);
        m_JogAccelJoint.Init(m_JogAccelActive, m_CycleTimeMs, m_JogAccelPerJoint.data(), m_JogFastDecelPerJoint.data());
        m_JogAccelCart.Init(m_JogAccelActive, m_CycleTimeMs, m_JogAccelCartMMPerSec2, m_JogFastDecelCartMMPerSec2,
                            m_JogAccelCartDegPerSec2, m_JogFastDecelCartDegPerSec2);
    }

    if (m_KinematicType == "RobotKinematicGenericSixAxis") {
        // The numeric six-axis model needs a variant; a file naming the base
        // class has no usable robot.
        Log::addError("Robot type GenericSixAxis does not exits");
        StateSingleton::SetSeriousFail("10 robot type unknown");
        return;
    }
    bool known = false;
    std::shared_ptr<K::RobotKinematic> kinematic = MakeKinematic(m_KinematicType, known);
    if (!known) {
        Configuration::ConfigFile("RobotMaster", LogLevel::ERROR)
            .Fail("could not recognize robot type " + m_KinematicType, "10 robot type unknown");
        return;
    }
    {
        std::lock_guard cycle(m_CycleMutex);
        m_Kinematic = kinematic;
    }
    if (kinematic) {
        try {
            kinematic->Init(robotName, robotType, path, m_VelocitySetting);
        } catch (const std::exception& e) {
            InitFailed("Kinematic", e);
            return;
        }
    }

    // The protocol table lies below the CANopen library, which adds its
    // rows here.
    H::RegisterCanOpenProtocols();
    std::shared_ptr<H::HardwareProtocol> protocol;
    if (m_Simulation.load()) {
        protocol = H::MakeSimulatedProtocol(m_ProtocolName);
    } else {
        const std::optional<H::ProtocolType> type = H::FindProtocolType(m_ProtocolName);
        if (!type) {
            Configuration::ConfigFile("RobotMaster", LogLevel::ERROR)
                .Fail("could not recognize protocol type " + m_ProtocolName, "11 protocol type unknown");
            return;
        }
        if (type->simulated)
            m_Simulation.store(true);
        protocol = type->make(can);
    }
    SetHardwareProtocol(protocol);
    try {
        protocol->Init(m_RobotName, m_RobotType, path);
    } catch (const std::exception& e) {
        InitFailed("Protocol", e);
        return;
    }

    Log::addInfo(" ");
    Log::instance()->addInternal(LogLevel::INFO, "Zorvan DebugMode: %s", m_DebugMode ? "On" : "Off");
    Log::addInfo("Set to true to run without or with partial hardware. Tag \"DebugMode\" in line \"Zorvan\", robot ini "
                 "file.");
    Log::addInfo(" ");

    SleepMs(20);

    {
        std::lock_guard cycle(m_CycleMutex);
        if (m_Kinematic) {
            m_Kinematic->m_Joints.fill(0.0f);
            m_Kinematic->m_CycleTimeMs = m_CycleTimeMs;
        }
        m_RobotState.targetJointPos.fill(0.0f);
    }
    ApplyHomePos();
    m_DynamicControl.Initialize(path, m_RobotState);
    SleepMs(1);
}

void RobotMaster::SetHomePos(const std::array<double, 9>& joints)
{
    std::array<double, 9> previous{};
    {
        std::lock_guard cycle(m_CycleMutex);
        previous = std::exchange(m_HomePosition, joints);
    }
    if (ApplyHomePos())
        return;
    std::lock_guard cycle(m_CycleMutex);
    m_HomePosition = previous;
}

bool RobotMaster::HomePosAllowedLocked(const std::array<double, 9>& home) const
{
    // Before Init (the project reader's order) the kinematic is the
    // placeholder, whose limits are not the robot's; Init applies the home
    // position again and checks it on the robot's own kinematic before the
    // cycle runs.
    if (m_RobotFilePath.empty())
        return true;
    // Checked before anything is written: a refused home position must not
    // reach the targets, or the next cycles would drive towards it.
    try {
        m_Kinematic->CheckUserJointsWithinLimits(home);
        return true;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: home position refused: %s", e.what());
        return false;
    }
}

std::array<double, 9> RobotMaster::HomeOfRobotLocked() const
{
    // A project names nine values whatever robot it runs (a four-axis arm
    // with the six-axis demo's home): a value for a joint the robot does not
    // have would become the set-point of a joint without limits, which every
    // joint path then refuses. Judged once the robot file is read (before,
    // the kinematic is a placeholder; Init applies the home again). E1..E3
    // stay: the project adds its external axes after Init.
    std::array<double, 9> home = m_HomePosition;
    if (m_RobotFilePath.empty())
        return home;
    const int joints = m_Kinematic->m_NumRobotJoints;
    for (int j = std::max(joints, 0); j < 6; ++j) {
        double& value = home[static_cast<std::size_t>(j)];
        if (value == 0.0)
            continue;
        Log::instance()->addInternal(LogLevel::WARN,
                                     "RobotMaster: home position value %.2f of A%d ignored, the robot has %d joints",
                                     value, j + 1, joints);
        value = 0.0;
    }
    return home;
}

bool RobotMaster::ApplyHomePos()
{
    {
        std::lock_guard cycle(m_CycleMutex);
        if (!m_Kinematic)
            return true;
        const std::array<double, 9> home = HomeOfRobotLocked();
        if (!HomePosAllowedLocked(home))
            return false;
        K::JointArray targets{};
        for (std::size_t j = 0; j < 9; ++j) {
            m_Kinematic->m_Joints[j] = static_cast<float>(home[j]);
            m_RobotState.targetJointPos[j] = static_cast<float>(home[j]);
            targets[j] = m_RobotState.targetJointPos[j];
        }
        try {
            m_Kinematic->SetJoints(targets, false);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Error: Could not set joints during SetHomePos: %s",
                                         e.what());
        }
        m_Kinematic->GetPosition(m_RobotState);
        m_RobotState.UpdateABC();
        float z = m_RobotState.tcp.GetTranslation().z;
        m_Kinematic->KinAdaptorToInternalFormat(targets, z);
    }
    UpdateKinematics();
    return true;
}

} // namespace Zorvan
