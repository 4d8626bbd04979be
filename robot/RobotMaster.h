#pragma once
// The one robot object of the process. It owns the hardware protocol, the
// live kinematic, the program memory, the three program interpreters, the
// mission interpreter and the position interface; it reads the robot file,
// builds the kinematic and the protocol the file names, runs one control
// cycle per timer tick and publishes a copy of the working robot state
// after every normal cycle.
//
// The sources are split by concern:
//   RobotMaster.cpp              construction, destruction, FinishInit,
//                                publication, the tick, quick settings
//   RobotMasterRobotFile.cpp     reading and rewriting the robot file
//   RobotMasterInit.cpp          Init, the kinematic and protocol factories,
//                                the home position
//   RobotMasterConfiguration.cpp run-time configuration (tool, external axes,
//                                I/O modules, limits, virtual box, platform)
//                                and handing out kinematic clones
//
// Threads.
// [tick] runs on the timer thread only. It try-locks m_CycleMutex for its
// whole run and skips the cycle while a configuration call holds it, so
// the tick never waits for a front end.
// [setup] runs on the main thread before FinishInit starts the timer.
// [front end] configuration calls (tool, external axes, I/O modules,
// limits, virtual box, platform) are serialised among themselves by
// m_ConfigMutex; they prepare on the caller's thread (files read, objects
// built) and take m_CycleMutex only while they change the live kinematic,
// the limit arrays or the jog limiters, so the cycle sees a change between
// two ticks. Clones for the other threads are taken under m_CycleMutex and
// handed out after it is released.
// Quick settings that the cycle reads (hardware-busy flag, jog values,
// override, motion mode, position-interface flag, zero-torque mode) are
// atomics. The published state is guarded by m_RobotStateMutex: the tick
// takes it exclusively for the copy, readers shared for theirs.

#include "core/ExternalAxis.h"
#include "core/RobotState.h"
#include "core/Timer.h"
#include "core/Vector3.h"
#include "core/CsvLogger.h"
#include "hardware/can/DeviceID.h"
#include "kinematics/RobotKinematic.h"
#include "fieldbus/position/PositionInterface.h"
#include "programs/IPO.h"
#include "programs/ProgramMemory.h"
#include "robot/DynamicControl.h"
#include "robot/JogAccelControl.h"
#include "robot/MissionInterpreter.h"
#include "sound/EngineSound.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Zorvan {

namespace Hardware {
class HardwareProtocol;
class CANInterface;
} // namespace Hardware
namespace MobilePlatform {
class PlatformKinematic;
}

// Jog and motion mode.
enum class MotionType : int {
    Joint = 0,
    CartBase = 1,
    CartTool = 2,
    Platform = 3,
};

// What one digital output does on a reset or after an interpreter error.
enum class DOutTargetState : int {
    True = 0,
    False = 1,
    NoChange = 2,
};

// 2 stays 2 (48 V), every other value becomes 0 (24 V).
int ValidateVelocitySetting(int setting);

class RobotMaster;
// The error hook of the three interpreters; context is the robot master.
// Applies the outputs configured for an interpreter error.
void IPOErrorFunc(void* context, Programs::IPO* ipo, bool stopped);

class RobotMaster {
public:
    // A digital I/O module of the project or the robot file; a negative
    // count asks for the default.
    struct DIOModuleConfiguration {
        Hardware::CanId id;
        int inputs = -1;
        int outputs = -1;
        bool operator==(const DIOModuleConfiguration&) const = default;
    };
    using KinematicsChangedCallback = std::function<void()>;
    using MissionInterpreterFactory = std::function<std::unique_ptr<MissionInterpreter>(RobotMaster&)>;
    // Builds the shared SocketCAN interface that every real protocol uses.
    using CanInterfaceFactory = std::function<std::shared_ptr<Hardware::CANInterface>()>;
    // Who receives a kinematic clone.
    enum class CloneReceiver { MotionPathGen, LogicPathGen, MoveToPathGen, PositionInterface, ProgramMemory };
    // Sees every clone just before it is handed over (diagnostics, tests).
    using CloneObserver = std::function<void(CloneReceiver receiver, const Kinematic::RobotKinematic& clone)>;

    // [setup] Installed by the application before the robot master is
    // built (the mission interpreter lies above the robot master). Without
    // one the robot master has no mission interpreter.
    static void SetMissionInterpreterFactory(MissionInterpreterFactory factory);
    // [setup] Replaces the SocketCAN binding on "can0" (tests, tools); an
    // empty function restores it.
    static void SetCanInterfaceFactory(CanInterfaceFactory factory);

    // [setup] The placeholder simulated protocol and one-axis gantry, the
    // interpreters, a stopped timer. Binds no port and starts no thread.
    RobotMaster(int velocitySetting, bool simulation);
    // Sets the hardware-busy flag, stops the timer, disconnects the
    // protocol, then the members go in reverse order.
    virtual ~RobotMaster();
    RobotMaster(const RobotMaster&) = delete;
    RobotMaster& operator=(const RobotMaster&) = delete;

    // ---- Start-up [setup] ------------------------------------------------

    // Reads Data/Robots/<robotFile> below the state object's root path and
    // builds the kinematic and the protocol it names.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile);
    // Hands out the kinematic clones, chooses the timer precision, starts
    // the timer and clears the hardware-busy flag.
    void FinishInit();
    void SetHomePos(const std::array<double, 9>& joints);
    void ApplyHomePos();
    // Completes and logs the timing mode: 0 becomes 1 for a "CANopen..."
    // protocol, else 2.
    void UpdateTimingMode();
    // The precision FinishInit chooses: a start-up value other than Default
    // wins; else Simulation, BusyWaitTimeSlot (precise timing), Normal.
    static Timer::TimerPrecision ChooseTimerPrecision(Timer::TimerPrecision startup, bool simulation, bool precise);

    // ---- Robot file -----------------------------------------------------

    // [setup] Reads the file; 0 or a code 2 to 9 (serious failure set).
    int ReadConfigFile(const std::string& path);
    // [front end] Rewrites the file last read through a temporary file;
    // writers are serialised. Failures only log.
    void UpdateConfigurationFile();
    // [front end] Rewrites at once.
    void QueueUpdateRobotFile();
    // [main loop] Nothing is ever pending (every change is written at once).
    void UpdateConfiguration() {}

    // ---- Control cycle ----------------------------------------------------

    // [tick] One control cycle; only the timer calls it.
    void tick();
    // [any] Copies the last published state. No allocation while the
    // state's texts stay short.
    void UpdateRobotState(DataTypes::RobotState& out) const;
    // [any] Blocks until the next publication.
    void WaitForNewRobotState();
    // [any] The same, false when nothing was published within timeout.
    bool WaitForNewRobotState(std::chrono::nanoseconds timeout);
    // [any] Number of publications so far.
    std::uint64_t GetPublicationCount() const;
    // [any] Time the last publication waited for the exclusive lock.
    std::chrono::nanoseconds GetLastPublishWait() const { return std::chrono::nanoseconds(m_LastPublishWaitNs.load()); }

    // ---- Run-time configuration [front end] -------------------------------

    void SetTool(const std::string& name);
    void SetExternalAxis(const Hardware::ExternalAxis& axis);
    // n outside 0..2 throws std::out_of_range.
    void RemoveExternalAxis(int n);
    // n outside 0..2 throws std::out_of_range, an axis not configured
    // std::invalid_argument. Returns a copy.
    Hardware::ExternalAxis GetExternalAxis(int n) const;
    void ClearExternalAxes();
    // Leading configured external axes (0..3).
    int GetExternalAxisCount() const;
    void SetDIOModules(const std::vector<DIOModuleConfiguration>& modules);
    // type "Mecanum" or "Differential"; any other type is refused.
    void SetMobilePlatform(std::string type, std::string file, std::string map, std::string mission, bool repeat);
    std::shared_ptr<MobilePlatform::PlatformKinematic> GetPlatformKinematic() const;
    void SetMinMaxValues(const Kinematic::JointLimits& limits);
    void SetVirtualBox(bool enabled, const DataTypes::Vector3& min, const DataTypes::Vector3& max);
    void SetVariableJoints(double x0, double y0, double z);
    // Hands fresh kinematic clones to every user, then SyncJointVelData.
    void UpdateKinematics();
    // Copies the limits from the kinematic and the external axes to the
    // robot master and the interpreters.
    void SyncJointVelData();

    // ---- Quick settings [front end; the tick reads them] -----------------

    void SetMotionMode(MotionType mode);
    MotionType GetMotionMode() const { return m_MotionMode.load(); }
    void SetOverride(float percent);
    float GetOverride() const { return m_Override.load(); }
    bool IsHardwareBusy() const { return m_HardwareBusy.load(); }

    // ---- Accessors (any thread unless said) --------------------------------
    // Those that take m_CycleMutex (kinematic, protocol, limits, external
    // axes, platform) are for front ends and set-up, never for the tick,
    // which holds that lock itself.

    // [setup] The live kinematic and protocol; other threads work on clones.
    std::shared_ptr<Kinematic::RobotKinematic> GetKinematic() const;
    std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const;
    // [setup] Installs (or, empty, removes) the clone observer.
    void SetCloneObserver(CloneObserver observer);
    // [setup] Replaces the protocol (tools and tests; Init builds the real one).
    void SetHardwareProtocol(std::shared_ptr<Hardware::HardwareProtocol> protocol);
    // A clone of the live kinematic, taken between two ticks.
    std::unique_ptr<Kinematic::RobotKinematic> CloneKinematic() const;
    const std::shared_ptr<Timer>& GetTimer() const { return m_Timer; }
    MissionInterpreter* GetMissionInterpreter() const { return m_IPOPltf.get(); }
    // [setup] The joint dynamics model (Init initialises it).
    Dynamics::DynamicControl& GetDynamicControl() { return m_DynamicControl; }
    const std::string& GetRobotFilePath() const { return m_RobotFilePath; }
    bool IsSimulation() const { return m_Simulation.load(); }
    int GetVelocitySetting() const { return m_VelocitySetting; }
    std::array<double, 9> GetJointMaxVelocity() const;
    std::array<double, 9> GetJointMaxAcceleration() const;
    std::array<double, 9> GetJointMaxAccelerationInc() const;
    std::array<double, 6> GetCartLimits() const;
    std::array<double, 3> GetVariableJoints() const;
    // [setup] The jog limiters as Init configured them (copies).
    Kinematic::JogAccelControlJoint GetJogAccelJoint() const;
    Kinematic::JogAccelControlCart GetJogAccelCart() const;

    // ---- Members other parts read directly --------------------------------

    // Identity and keywords (written by Init and the robot-file reader).
    std::string m_RobotName;
    std::string m_RobotType;
    std::string m_KinematicType = "Delta";
    std::string m_ProtocolName = "QTXCAN";

    // Written by main right after construction.
    Timer::TimerPrecision m_TimerPrecision = Timer::TimerPrecision::Default;
    // [setup] Installed by the CRI server before FinishInit.
    KinematicsChangedCallback m_KinematicsChangedCallback;

    // The position-streaming server (stopped; built without a kinematic).
    Network::PositionInterface::PositionInterface m_PositionInterface;
    // The named program variables shared by the interpreters and front ends;
    // declared before the interpreters, which keep a pointer to it.
    Programs::ProgramMemory m_ProgramMemory;
    Programs::IPO m_IPO{Programs::IPO::MOTION};
    Programs::IPO m_LogicIPO{Programs::IPO::LOGIC};
    Programs::IPO m_MoveToIPO{Programs::IPO::MOVETO};

    // Robot-file settings (written by the reader at start-up, read later).
    std::map<Hardware::CanId, DIOModuleConfiguration> m_DefaultDIOModules;
    bool m_DebugMode = false;
    std::string m_DisplayPort = "/dev/ttyO1";
    bool m_IgnoreConsistencyCheck = false;
    std::string m_FunctionButtonRefAll = "refall";
    int m_CycleTimeMs = 200;
    int m_TimingMode = 0;
    bool m_PreciseTiming = false;
    // The status display's jog bias (JogBias), kept until the display exists.
    int m_DisplayJogBias = 0;

    // Jog settings of the robot file.
    float m_JogVelocityJoint = 1.0f;
    std::array<float, 3> m_JogVelocityCart{100, 100, 100};
    std::array<float, 3> m_JogVelocityOri{30, 30, 30};
    bool m_JogAccelActive = false;
    float m_JogAccelJointDegPerSec2 = 90;
    float m_JogFastDecelJointDegPerSec2 = 360;
    float m_JogAccelCartMMPerSec2 = 500;
    float m_JogFastDecelCartMMPerSec2 = 1500;
    float m_JogAccelCartDegPerSec2 = 45;
    float m_JogFastDecelCartDegPerSec2 = 180;
    std::array<float, 9> m_JogAccelPerJoint{};
    std::array<float, 9> m_JogFastDecelPerJoint{};

    // Path generation settings.
    bool m_UseLinearPathGenerator = false;
    int m_LookAhead = 3;
    float m_SmoothDistCart = 100.0f;
    float m_SmoothDistJoint = 10.0f;

    // Zero-torque joints of the robot file (bit n-1 for joint n).
    std::vector<bool> m_ZeroTorqueJoints = std::vector<bool>(16, false);
    std::atomic<bool> m_ZeroTorqueActive{false};

    // Brake and emergency stop (written by the reader and by front ends,
    // read by the cycle and the writer).
    std::atomic<int> m_BrakeDelayMs{500};
    std::atomic<int> m_BrakeDOut{-1};
    std::atomic<int> m_EStopDIn{-1};
    std::atomic<int> m_EStopDelayMs{0};

    std::array<DOutTargetState, 64> m_DOutOnReset{};
    std::array<DOutTargetState, 64> m_DOutOnError{};

    // Operation-mode copies (FinishInit).
    bool m_OperationModesActive = false;
    float m_ManualModeMaxVelocity = 250.0f;
    int m_DInEnableManualMotion = -1;
    int m_DInOperationModeAuto = -1;

    std::atomic<bool> m_UsePositionInterface{true};
    std::atomic<bool> m_IgnoreCollision{false};

private:
    friend void IPOErrorFunc(void* context, Programs::IPO* ipo, bool stopped);

    // One publication: copy under the exclusive lock, wake every waiter.
    void PublishRobotState();
    // The robot file below Data/Robots; false (with its log line) for a name
    // that would leave that folder.
    static bool RobotFilePath(const std::string& robotFile, std::string& path);
    // Reading and writing the robot file's parts.
    void ReadOptionalParts(const tinyxml2::XMLElement& robot);
    void ReadBrake(const tinyxml2::XMLElement& robot);
    void ReadEStop(const tinyxml2::XMLElement& robot);
    void ReadZorvan(const tinyxml2::XMLElement& robot);
    void ReadPathGeneration(const tinyxml2::XMLElement* robot);
    void ReadVelocities(const tinyxml2::XMLElement& robot);
    void ReadAccelerationJog(const tinyxml2::XMLElement& robot);
    void ReadZeroTorque(const tinyxml2::XMLElement& robot);
    void ReadVariableJoints(const tinyxml2::XMLElement& robot);
    void ReadDefaults(const tinyxml2::XMLElement& robot);
    void WriteConfigDocument(tinyxml2::XMLDocument& document, tinyxml2::XMLElement& robot,
                             Kinematic::RobotKinematic& kinematic);

    // The factories. MakeKinematic gives null for an unknown keyword and
    // the current kinematic for "Parallel2Axis"; MakeProtocol null for an
    // unknown keyword.
    std::shared_ptr<Kinematic::RobotKinematic> MakeKinematic(const std::string& keyword, bool& known);
    std::shared_ptr<Hardware::HardwareProtocol> MakeProtocol(const std::string& keyword,
                                                             const std::shared_ptr<Hardware::CANInterface>& can);
    std::shared_ptr<Hardware::HardwareProtocol> MakeSimulatedProtocol(const std::string& keyword,
                                                                      const std::shared_ptr<Hardware::CANInterface>& can);
    static std::shared_ptr<Hardware::CANInterface> MakeCanInterface();
    // An exception of a kinematic's or protocol's Init: ERROR line, the
    // text as fail reason, serious failure.
    static void InitFailed(const char* what, const std::exception& e);

    // Clones of the live kinematic for every user, taken under
    // m_CycleMutex; then handed out. With initial the program memory is
    // initialised rather than given a new clone.
    void HandOutClones(bool initial);
    // The limits of the kinematic and the external axes into the arrays;
    // m_CycleMutex held. Fills what the interpreters get.
    void SyncJointVelDataLocked(std::array<float, 9>& vel, std::array<float, 9>& acc, std::array<float, 9>& accInc);
    void PassLimitsToInterpreters(const std::array<float, 9>& vel, const std::array<float, 9>& acc,
                                  const std::array<float, 9>& accInc);
    void SetToolLocked(std::shared_ptr<Kinematic::Tool::Tool> tool);

    std::string m_RobotFilePath;
    std::shared_ptr<Timer> m_Timer;

    PkgSound::EngineSound m_EngineSound;
    std::atomic<bool> m_Simulation;
    int m_VelocitySetting;
    Dynamics::DynamicControl m_DynamicControl;

    std::chrono::steady_clock::time_point m_EnableTime = std::chrono::steady_clock::time_point::max();
    std::array<std::atomic<float>, 9> m_JogValues{};
    std::atomic<MotionType> m_MotionMode{MotionType::Joint};
    Kinematic::JogAccelControlJoint m_JogAccelJoint;
    Kinematic::JogAccelControlCart m_JogAccelCart;

    // Limits (m_CycleMutex).
    std::array<double, 9> m_JointMaxVelocity{};
    std::array<double, 9> m_JointMaxAcceleration{};
    std::array<double, 9> m_JointMaxAccelerationInc{};
    std::array<double, 6> m_CartLimits{};

    // External axes (m_CycleMutex for writes, m_ConfigMutex for callers).
    std::array<Hardware::ExternalAxis, 3> m_ExternalAxes{};
    std::array<bool, 3> m_ExternalAxisActive{};

    std::array<double, 3> m_VariableJointLengths{};

    // Robot states and their publication.
    DataTypes::RobotState m_RobotState;
    DataTypes::RobotState m_LogicRobotState;
    mutable std::shared_mutex m_RobotStateMutex;
    mutable std::condition_variable_any m_RobotStateCondition;
    DataTypes::RobotState m_PublishedRobotState; // m_RobotStateMutex
    std::uint64_t m_PublicationCount = 0;        // m_RobotStateMutex
    std::atomic<std::int64_t> m_LastPublishWaitNs{0};

    std::atomic<bool> m_HardwareBusy{true};
    bool m_TickIdle = false; // tick thread only

    bool m_PositionLogging = false;
    std::string m_PositionLogFileName = "positionLog.csv";
    Logging::CSVLogger m_PositionLogger;
    Logging::CSVLogger m_SerialMessageLogger;

    std::atomic<float> m_Override{100.0f};
    std::shared_ptr<MobilePlatform::PlatformKinematic> m_PlatformKinematic; // m_CycleMutex for the swap

    // Serialises the front ends' configuration calls.
    mutable std::recursive_mutex m_ConfigMutex;
    // The tick holds it for its run (try-lock); configuration calls only
    // while they change what the tick reads.
    mutable std::mutex m_CycleMutex;
    // Serialises the robot-file writers.
    std::mutex m_RobotFileMutex;

    std::shared_ptr<Hardware::HardwareProtocol> m_HardwareProtocol;
    std::shared_ptr<Kinematic::RobotKinematic> m_Kinematic;

    std::array<double, 9> m_HomePosition{};

    std::mutex m_CloneObserverMutex;
    CloneObserver m_CloneObserver; // m_CloneObserverMutex

    std::unique_ptr<MissionInterpreter> m_IPOPltf;
};

} // namespace Zorvan
