#pragma once
// What the robot master keeps of the robot file, the project and the
// start-up settings: its identity and keywords, the jog, path-generation,
// brake and emergency-stop settings, the DOut target tables, the
// operation-mode copies and the front ends' switches. RobotMaster derives
// from it, so the accessors are the robot master's own; the readers
// (RobotMasterRobotFile.cpp, RobotMasterInit.cpp, RobotMasterProject.cpp)
// write the members directly.
//
// Threads [any unless said]: what Init, the robot-file reader and FinishInit
// stored is read after start-up; the setters are the run-time changes the
// front ends make, on atomics where the cycle reads them.

#include "core/Timer.h"
#include "hardware/can/DeviceID.h"
#include "robot/DOutTargetState.h"
#include "robot/RobotTypes.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zorvan {

// The velocity setting of the robot file: 2 stays 2 (48 V), every other
// value becomes 0 (24 V).
int ValidateVelocitySetting(int setting);

class RobotMasterSettings {
public:
    // A digital I/O module of the project or the robot file; a negative
    // count asks for the default.
    using DIOModuleConfiguration = Zorvan::DIOModuleConfiguration;
    using KinematicsChangedCallback = std::function<void()>;

    const std::string& GetRobotName() const { return m_RobotName; }
    const std::string& GetRobotFilePath() const { return m_RobotFilePath; }
    const std::string& GetRobotType() const { return m_RobotType; }
    // The robot file's kinematic and protocol keywords.
    const std::string& GetKinematicType() const { return m_KinematicType; }
    const std::string& GetProtocolName() const { return m_ProtocolName; }
    // [setup] The start-up setting FinishInit chooses the timer precision by.
    void SetTimerPrecision(Timer::TimerPrecision precision) { m_TimerPrecision = precision; }
    // [setup] Called after FinishInit and after every change of the live
    // kinematic (the CRI server installs it before FinishInit); empty
    // removes it.
    void SetKinematicsChangedCallback(KinematicsChangedCallback callback)
    {
        m_KinematicsChangedCallback = std::move(callback);
    }
    bool HasKinematicsChangedCallback() const { return static_cast<bool>(m_KinematicsChangedCallback); }
    // The digital I/O modules the robot file names.
    const std::map<Hardware::CanId, DIOModuleConfiguration>& GetDefaultDIOModules() const
    {
        return m_DefaultDIOModules;
    }
    bool IsDebugMode() const { return m_DebugMode.load(); }
    const std::string& GetDisplayPort() const { return m_DisplayPort; }
    bool IsConsistencyCheckIgnored() const { return m_IgnoreConsistencyCheck; }
    // The operator command of the function button ("refall", "settozero",
    // "alignmotors").
    const std::string& GetFunctionButtonRefAll() const { return m_FunctionButtonRefAll; }
    int GetCycleTimeMs() const { return m_CycleTimeMs; }
    int GetTimingMode() const { return m_TimingMode; }
    bool IsPreciseTiming() const { return m_PreciseTiming; }
    // The robot file's JogBias (the status display's dead band); none
    // while no file read gave one.
    std::optional<int> GetDisplayJogBias() const { return m_DisplayJogBias; }
    // Jog settings of the robot file.
    float GetJogVelocityJoint() const { return m_JogVelocityJoint; }
    const std::array<float, 3>& GetJogVelocityCart() const { return m_JogVelocityCart; }
    const std::array<float, 3>& GetJogVelocityOri() const { return m_JogVelocityOri; }
    bool IsJogAccelActive() const { return m_JogAccelActive; }
    const std::array<float, 9>& GetJogAccelPerJoint() const { return m_JogAccelPerJoint; }
    const std::array<float, 9>& GetJogFastDecelPerJoint() const { return m_JogFastDecelPerJoint; }
    // Path generation settings; [front end] a changed look-ahead goes into
    // the robot file and takes effect at the next start.
    bool IsLinearPathGenerator() const { return m_UseLinearPathGenerator; }
    int GetLookAhead() const { return m_LookAhead; }
    void SetLookAhead(int lookAhead) { m_LookAhead = lookAhead; }
    float GetSmoothDistCart() const { return m_SmoothDistCart; }
    float GetSmoothDistJoint() const { return m_SmoothDistJoint; }
    // Zero-torque joints of the robot file (bit n-1 for joint n); whether
    // zero-torque mode is on.
    const std::vector<bool>& GetZeroTorqueJoints() const { return m_ZeroTorqueJoints; }
    bool IsZeroTorqueActive() const { return m_ZeroTorqueActive.load(); }
    // [front end] Brake output and emergency-stop input (-1: none) with
    // their delays; the cycle reads them.
    int GetBrakeDOut() const { return m_BrakeDOut.load(); }
    void SetBrakeDOut(int channel) { m_BrakeDOut.store(channel); }
    int GetBrakeDelayMs() const { return m_BrakeDelayMs.load(); }
    void SetBrakeDelayMs(int delayMs) { m_BrakeDelayMs.store(delayMs); }
    int GetEStopDIn() const { return m_EStopDIn.load(); }
    void SetEStopDIn(int channel) { m_EStopDIn.store(channel); }
    int GetEStopDelayMs() const { return m_EStopDelayMs.load(); }
    void SetEStopDelayMs(int delayMs) { m_EStopDelayMs.store(delayMs); }
    // Operation modes are supervised (the start-up setting FinishInit
    // copies); GetCycleOperationMode gives the cycle's mode.
    bool AreOperationModesActive() const { return m_OperationModesActive; }
    // A referencing program follows reference-all (SetReferencingProgram).
    bool IsReferencingProgramAfterRefAll() const { return m_RefProgramAfterRefAll.load(); }
    // [front end] Reference-all resets the joints' referenced states before
    // it starts (the project's "ResetBeforeRefAll").
    bool IsResetBeforeRefAll() const { return m_ResetBeforeRefAll.load(); }
    void SetResetBeforeRefAll(bool reset) { m_ResetBeforeRefAll.store(reset); }

protected:
    RobotMasterSettings() = default;
    ~RobotMasterSettings() = default;
    RobotMasterSettings(const RobotMasterSettings&) = delete;
    RobotMasterSettings& operator=(const RobotMasterSettings&) = delete;

    // Identity and keywords (written by Init and the robot-file reader).
    std::string m_RobotName;
    std::string m_RobotFilePath;
    std::string m_RobotType;
    std::string m_KinematicType = "Delta";
    std::string m_ProtocolName = "QTXCAN";

    // Written by main right after construction.
    Timer::TimerPrecision m_TimerPrecision = Timer::TimerPrecision::Default;
    // [setup] Installed by the CRI server before FinishInit.
    KinematicsChangedCallback m_KinematicsChangedCallback;

    // Robot-file settings (written by the reader at start-up, read later).
    std::map<Hardware::CanId, DIOModuleConfiguration> m_DefaultDIOModules;
    std::atomic<bool> m_DebugMode{false};
    std::string m_DisplayPort = "/dev/ttyO1";
    bool m_IgnoreConsistencyCheck = false;
    std::string m_FunctionButtonRefAll = "refall";
    int m_CycleTimeMs = 200;
    int m_TimingMode = 0;
    bool m_PreciseTiming = false;
    // The status display's jog bias (JogBias); an unparsable value keeps
    // the one before.
    std::optional<int> m_DisplayJogBias;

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
    // What a robot file without a LookAhead gives.
    static constexpr int DefaultLookAhead = 3;
    int m_LookAhead = DefaultLookAhead;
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

    // A referencing program follows reference-all (SetReferencingProgram).
    std::atomic<bool> m_RefProgramAfterRefAll{false};

    // Reference-all resets the joints' referenced states before it starts
    // (the project's "ResetBeforeRefAll"); without it the joints that are
    // referenced already keep their state.
    std::atomic<bool> m_ResetBeforeRefAll{true};

    // Reversal (degrees or mm) that counts as a direction change.
    float m_DirChangeThreshold = 0.1f;

    // The robot file's variable joint lengths (x0, y0, z; m_CycleMutex for
    // run-time changes) and the home position's joints (Init).
    std::array<double, 3> m_VariableJointLengths{};
    std::array<double, 9> m_HomePosition{};
};

} // namespace Zorvan
