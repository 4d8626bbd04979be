#pragma once
// The process-wide state object: operation mode and serious-fail reason,
// paths and project settings that other subsystems consult, the status
// message queue for the display and the CRI clients, the system statistics
// and the persistent counters and user variables.
//
// Threads: the operation mode, the write request and the statistics are
// lock-free atomics (the control cycle touches them every tick); the
// message queue, the fail reason, the display file name, the tool name, the
// parts counters and the variable maps are guarded by the object's mutex.
// The plain settings (paths, robot name and type, PLC and operation-mode
// settings) are written at start-up or configuration time and read directly.

#include "config/OperationMode.h"
#include "config/StoredFile.h"
#include "core/Clock.h"
#include "core/RobotState.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Zorvan {

// Index of the statistics counters (6 to 9 name no counter).
enum class SystemVar : int {
    UpTimeComplete = 0, // minutes, all runs
    UpTimeLast = 1, // minutes, this run
    UpTimeEnabled = 2, // minutes with the hardware enabled or homing
    UpTimeMotion = 3, // minutes with joint motion
    ProgramStarts = 4,
    ProgramStartsLast = 5, // this run only, never stored
    JointDirChangesJ1 = 10,
    JointDirChangesJ2 = 11,
    JointDirChangesJ3 = 12,
    JointDirChangesJ4 = 13,
    JointDirChangesJ5 = 14,
    JointDirChangesJ6 = 15,
    JointDirChangesJ7 = 16,
    JointDirChangesJ8 = 17,
    JointDirChangesJ9 = 18,
    PlatformDist = 19, // whole metres
};

// "%3.1d days   %.2d h   %.2d min" of a number of minutes.
std::string GetHourString(int minutes);

class StateSingleton {
public:
    using Clock = SteadyClock;
    using ClockFunction = Zorvan::ClockFunction;
    using ServerMessageCallback = std::function<void(const std::string&)>;

    static constexpr int MaxMessages = 10;
    static constexpr int SystemVarCount = 20;

    // The one state object, created on first use.
    static StateSingleton& Instance();

    // Separate objects are for tests only; the system uses Instance().
    StateSingleton();
    StateSingleton(const StateSingleton&) = delete;
    StateSingleton& operator=(const StateSingleton&) = delete;

    // --- Serious failures and server messages (static: work on Instance()) ---

    // Stores the reason; a non-empty reason is relayed through the hook as
    // "Serious Failure " + reason. The operation mode is not changed.
    static void SetSeriousFailReason(const std::string& reason);
    // Stores the reason, then switches the mode to SeriousFail, and relays
    // it like SetSeriousFailReason; logs nothing (the caller has written its
    // own line). Whoever sees SeriousFail also finds its reason. The one way
    // a reader of a broken configuration stops the system.
    static void SetSeriousFail(const std::string& reason);
    // Logs "Serious failure occured: <reason>" at FATAL, then SetSeriousFail.
    static void SetOpModeSeriousFail(const std::string& reason);
    // Passes the text to the hook, when installed.
    static void ServerSetMessage(const std::string& text);
    // Passes the text to the hook, then queues it for the display (the
    // newest MaxMessages are kept).
    static void DisplayAndServerSetMessage(const std::string& text);

    static std::string GetRobotGripper();
    static std::string GetRobotTypeNonTemporary();
    static std::string GetRobotGripperNonTemporary();

    // --- Members called on an object ---

    std::string GetSeriousFailReason() const;
    void SetRobotGripper(const std::string& fileName);

    // The front message; it stays the front until it has been shown for
    // 501 ms, then the following fetch removes it (still returning it).
    // False, and out untouched, when the queue is empty.
    bool DisplayGetMessage(std::string* out);

    // [any, tick included] Lock-free, no allocation.
    void IncreaseSystemVariables(SystemVar var, int amount);
    // The counter; -1 for indices 6 to 9 and outside 0..19. Lock-free.
    int GetSystemVar(SystemVar var) const;

    void SetPartsGood(double value);
    void SetPartsBad(double value);
    double GetPartsGood() const;
    double GetPartsBad() const;

    void QueueWriteVariables();
    bool IsWriteQueued() const;
    // True when the last storage write is at least the write interval ago.
    bool IsWriteTimerExceeded() const;

    // Replaces the steady clock (tests).
    void SetClock(ClockFunction clock);

    // --- Persistent user variables and their storage file ---
    // Called by the program memory from the threads of its users, the file
    // operations from the main thread; none of them runs on the tick. Names
    // are taken as given (the program memory passes them lower-cased) and
    // compared exactly. They become XML names in the storage file, so only
    // names that IsValidPersistentVariableName accepts are stored: a refused
    // name logs an ERROR line and the call returns false.

    // An ASCII letter or '_', then letters, digits, '_', '-' or '.' (names
    // beginning with "xml", reserved by XML but well-formed, included); not
    // "PartsGood" or "PartsBad" (the parts counters share the number
    // variables' element).
    static bool IsValidPersistentVariableName(const std::string& name);

    // Creates or changes a number variable; a write is requested only when
    // it was absent or its value changed. False for a refused name.
    bool SetPersistentUserNumVar(const std::string& name, double value);
    // Creates or changes a position variable (the whole state is kept); a
    // write is requested, and the state replaced, only when it was absent or
    // its TCP matrix or one of its nine commanded joints changed. False for a
    // refused name.
    bool SetPersistentUserPosVar(const std::string& name, DataTypes::RobotState state);
    // Renames a number variable, else a position variable (overwriting one
    // of the new name). False when neither exists or the new name is refused.
    bool ChangePersistentUserVarName(const std::string& oldName, const std::string& newName);
    // Removes the number variable of that name, else the position variable;
    // false and an ERROR line when neither exists.
    bool DeletePersistentVariable(const std::string& name);
    // Empties both maps and requests a write; counters and statistics stay.
    void DeletePersistentUserVars();
    // Appends the number variables' names, then the position variables',
    // each in name order; returns how many it appended.
    int GetPersistentVarNames(std::vector<std::string>& names) const;
    // Copies of the maps, for the program memory.
    std::map<std::string, double> GetPersistentNumberVariables() const;
    std::map<std::string, DataTypes::RobotState> GetPersistentPositionVariables() const;

    // m_RootPath / m_VariableStorageFileName.
    std::filesystem::path GetVariableStoragePath() const;
    // Reads the storage file once at start-up, adding to the maps and
    // setting the statistics. An unreadable file is renamed to ".bak" so the
    // next write does not destroy it; a file with entries whose names are
    // refused (ERROR line each) is copied to ".bak" before its first rewrite.
    void ReadVariablesFromStorage();
    // Writes the storage file through a temporary file. Refused (false,
    // request kept) until ReadVariablesFromStorage has run in this process,
    // so a run that never read the file cannot replace it with defaults. A
    // failed write logs an ERROR line and keeps the request, so the main
    // loop retries. A text equal to the one this process wrote last is not
    // written again. True when the file holds the current values.
    bool WriteVariablesToStorage();

    // --- Plain data, read and written directly by their users ---

    std::filesystem::path m_RootPath;
    std::filesystem::path m_BinaryPath;
    std::string m_VariableStorageFileName = "variableStorage.xml";
    std::string m_RobotName;
    std::string m_RobotType;

    // Only through atomic loads and stores.
    std::atomic<operationMode> m_OperationMode{operationMode::Normal};

    // PLC interface settings (project file). Active is read every cycle and
    // set by a project read or a client: atomic.
    std::atomic<bool> m_PLCActive{false};
    bool m_PLCAutoConnect = false;
    int m_PLCRequestReferenceNumber = 0;
    int m_PLCEnableNumber = 0;
    int m_PLCPlayNumber = 0;
    int m_PLCPauseNumber = 0;
    int m_PLCStartMissionNumber = 0;
    int m_PLCShutdownNumber = 0;
    int m_PLCConveyorEndSwitchFront = 0;
    int m_PLCConveyorEndSwitchBack = 0;
    int m_PLCAltStartNumber = 0;
    int m_PLCAltStopNumber = 0;
    int m_PLCAddJointNumber = 0;
    int m_PLCAddLinearNumber = 0;
    int m_PLCNoFaultNumber = 0;
    int m_PLCRobotIsReferenced = 0;
    int m_PLCMissionRunningNumber = 0;
    int m_PLCFaultNumber = 0;
    int m_PLCProgramNotRunningNumber = 0;
    int m_PLCProgramRunningNumber = 0;
    // No joint named: reference-all takes every joint in order
    // (config/ReferenceSequence.h).
    std::array<int, 9> m_PLCJointToRef{-1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::array<int, 9> m_PLCRefDelay{};
    bool m_PLCRefUseEvents = false;
    std::array<int, 9> m_PLCRefJointCondition{};
    bool m_PLCRefUsePositions = false;
    std::array<float, 9> m_PLCRefJointPosition{};

    // Path generation (robot file).
    bool m_PathOptimize = false;
    int m_PathSlicingMS = 0;

    // Operation modes (project file).
    bool m_OpModesActive = false;
    float m_ManualMaxVelMMPerSec = 250.0f;
    int m_DInEnableMotionInManualMode = -1;
    int m_DInOpModeAuto = -1;

    // Relays a text to all CRI clients; installed by the CRI server before
    // other threads send messages. Called on the sender's thread, without
    // the state object's lock held.
    ServerMessageCallback m_ServerMessageCallback;

private:
    void StoreSeriousFailReason(const std::string& reason);
    void RelayServerMessage(const std::string& text) const;
    // Adds milliseconds to an up-time accumulator, carrying at most one
    // whole minute into the counter per call.
    void AddUpTime(int accumulator, SystemVar counter, int amountMs);
    Clock::time_point Now() const;
    // The storage file's text from the maps and counters; m_Mutex held.
    std::string BuildVariableStorageText() const;

    mutable std::mutex m_Mutex;
    ClockFunction m_Clock;

    // Guarded by m_Mutex.
    std::string m_RobotGripper;
    std::string m_SeriousFailReason;
    std::chrono::duration<std::int64_t> m_WriteInterval{60};
    Clock::time_point m_LastWriteTime{};
    std::deque<std::string> m_Messages;
    Clock::time_point m_MessageShownTime{};
    bool m_MessageFirstRead = true;
    double m_PartsGood = 0.0;
    double m_PartsBad = 0.0;
    std::map<std::string, double> m_NumberVariables;
    std::map<std::string, DataTypes::RobotState> m_PositionVariables;

    std::atomic<bool> m_WriteQueued{false};

    // Serialises the storage file's reader and writers. Taken before
    // m_Mutex, never while m_Mutex is held, never on the tick; m_Mutex itself
    // is never held across file input or output.
    std::mutex m_StorageMutex;
    // Guarded by m_StorageMutex.
    Configuration::StoredFile m_StorageFile{"StateSingleton", "variable storage"};
    // Several threads count (program starts from the interpreters, the tick,
    // the platform odometry), so every counter is atomic.
    std::array<std::atomic<int>, SystemVarCount> m_SystemVars{};
    // Milliseconds not yet carried into complete, last, enabled, motion.
    std::array<std::atomic<int>, 4> m_UpTimeAccumulatorMs{};
};

} // namespace Zorvan
