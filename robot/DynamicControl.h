#pragma once
// The joint dynamics check: for the first one to three joints, compares the
// force that a rigid-body model (Lagrangian.h) predicts from the commanded
// motion with the force derived from the measured motor current. Each
// evaluated cycle it either reports a dynamic stop (a joint's averaged
// deviation beyond its stop threshold) or turns the deviation into jog
// values, so that a user can push the arm by hand (force control). Debug
// lines and the rows of the CSV file go to a writer thread.
//
// Robot file (root Robot): BusConfiguration CycleTimeMS (the model's time
// step); element Dynamic with DynamicType ("1Axis", "3Axis"), UseModel,
// LogInterval, LogIntervalFile (s, negative: off), LogFile, NumSamplesInput,
// NumSamplesOutput, StartDelay (s), the model's own element and one
// DynamicAxis element per configured joint (AxisIndex 0..8, JogEnabled,
// StopEnabled, MinJogForce, JogScale, MaxJog, StopForce, ScaleCurrToForce).
//
// Threads: Initialize and FlushLogFile [setup] (project reader); Update
// [tick]; the force-control switch [front end]. Initialize holds the lock
// for its whole work; Update only tries it and skips a cycle that meets a
// running Initialize, so the cycle never waits.

#include "core/RobotState.h"
#include "robot/DynamicState.h"
#include "robot/DynamicsLogWriter.h"
#include "robot/Lagrangian.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Zorvan::Dynamics {

class DynamicControl {
public:
    using TimePoint = DynamicsTimePoint;
    using ClockFunction = Zorvan::ClockFunction;

    DynamicControl();
    ~DynamicControl();
    DynamicControl(const DynamicControl&) = delete;
    DynamicControl& operator=(const DynamicControl&) = delete;

    // [setup] Reads the robot file (a missing or unparsable file is a
    // serious failure, reasons 31 and 32, and keeps the model as it was),
    // builds the model, sizes the filters and, with file logging on,
    // truncates the CSV file and writes its header. state is not used.
    void Initialize(const std::string& robotFilePath, DataTypes::RobotState& state);

    // [tick] One evaluation: state is the working robot state after this
    // cycle's hardware read (targetJointPos, actualJointPos, jointCurrents,
    // hardwareStateString), jogValues the robot master's jog values
    // (-100..100 per joint), sinceEnable the time since the motors were last
    // enabled (negative or below StartDelay: no check). False means a
    // dynamic stop: the caller stops a running program and disables the
    // motors. True without a model, in a hardware state other than
    // "NoError", "operation_enabled" or "_DEAD", during the start delay,
    // and while the model has fewer than three consecutive samples (the
    // first evaluation after a pause only records positions). Allocation-free.
    bool Update(DataTypes::RobotState& state, std::array<float, 9>& jogValues,
                const std::chrono::nanoseconds& sinceEnable);

    // [setup] Truncates the CSV file and writes the header; the writer
    // thread keeps it open for the rows.
    void FlushLogFile();

    // [setup] The time source of the model and the log intervals (tests).
    void SetClock(ClockFunction clock);
    // [setup, tests] Returns once the writer thread has written every row
    // and line queued so far.
    void WaitForLogWriter();

    // --- Read-only views for the robot master and tests [setup]; not
    // synchronised with Update. ---
    const DynamicState& GetState() const { return m_State; }
    const Lagrangian* GetLagrangian() const { return m_Lagrangian.get(); }
    std::chrono::nanoseconds GetCycleDuration() const { return m_CycleDuration; }
    bool GetUseModel() const { return m_UseModel; }
    double GetLogInterval() const { return m_LogInterval; }
    double GetLogIntervalFile() const { return m_LogIntervalFile; }
    bool IsLogEnabled() const { return m_LogEnabled; }
    bool IsFileLogEnabled() const { return m_FileLogEnabled; }
    const std::string& GetLogFileName() const { return m_LogFileName; }
    int GetNumSamplesInput() const { return m_NumSamplesInput; }
    int GetNumSamplesOutput() const { return m_NumSamplesOutput; }
    double GetStartDelay() const { return m_StartDelay; }

    // Some joint has JogEnabled; written by Initialize, read by the robot
    // master's zero-torque switch [front end].
    std::atomic<bool> m_ForceControlConfigured{false};
    // Force control on; written by front ends (the zero-torque switch), read
    // by Update.
    std::atomic<bool> m_ForceControlOn{false};

private:
    TimePoint Now() const { return m_Clock(); }
    // Starts, restarts or stops the writer thread as the log switches say.
    void StartLogWriter();
    // Takes this cycle's positions as the previous ones, velocities 0: the
    // start of a run of consecutive samples.
    void PrimeState(const DataTypes::RobotState& state, const TimePoint& now);
    // Queues the CSV row and the debug line when their intervals have passed.
    void LogDynamicsValues(const TimePoint& now);
    void LogConfiguration() const;

    DynamicState m_State;
    std::shared_ptr<Lagrangian> m_Lagrangian;
    std::chrono::nanoseconds m_CycleDuration{std::chrono::milliseconds(10)};
    bool m_UseModel = true; // read, consulted by nothing
    double m_LogInterval = 0; // s
    double m_LogIntervalFile = 0;
    TimePoint m_LastLogTime;
    TimePoint m_LastFileLogTime;
    TimePoint m_LogStartTime;
    bool m_FileLogEnabled = false;
    bool m_LogEnabled = false;
    std::string m_LogFileName;
    int m_NumSamplesInput = DynamicState::DefaultFilterSize;
    int m_NumSamplesOutput = DynamicState::DefaultFilterSize;
    double m_StartDelay = 3.0; // s
    std::mutex m_Mutex;

    // The previous cycle was evaluated, so this one continues its samples.
    bool m_Chained = false;
    ClockFunction m_Clock;
    DynamicsLogWriter m_LogWriter;
};

} // namespace Zorvan::Dynamics
