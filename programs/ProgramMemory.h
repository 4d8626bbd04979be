#pragma once
// The named program variables that programs, operator software, PLCs and
// apps read and write: numbers and positions under case-insensitive names,
// the system variables that mirror the robot and its programs ("#..."),
// the Modbus exchange variables, the persistent variables that the state
// object keeps between runs, the parts counters, and the named pallet
// (matrix) definitions. Positions are converted between joints and pose
// with the memory's own kinematic clone.
//
// Threads: one object lives inside the robot master; the control cycle
// writes "#position" every cycle and runs the interpreters' commands, CRI
// connections, the Modbus server and the app interface call it from their
// own threads. Every operation is safe from any thread.
// - m_VariablesMutex guards the variable list and the matrix definitions.
//   It is held only for list work and copies (and the hand-over of
//   persistent values and parts counters to the state object, whose own
//   lock is short); never across a kinematic conversion, a log line or the
//   variable-change hook.
// - m_KinematicMutex guards the kinematic clone; conversions run under it
//   alone, on a copy of the variable, which is stored afterwards under the
//   variables mutex. Only the control cycle's hold (CycleHold) has both,
//   taken without waiting, while one program command runs; every other
//   thread holds at most one of them at a time.
// - The variable-change hook is called after the variables mutex is
//   released, with a copy of the variable, on the writer's thread; it may
//   call back into the memory.
// - Writing "#position" (StoreContentType::Both) and every write that needs
//   no conversion allocate nothing once the variable exists, also with the
//   hook installed: the copies for the hook come from a small pool.

#include "programs/MatrixDefinition.h"
#include "programs/MemoryPosition.h"

#include "config/StateSingleton.h"
#include "core/RobotState.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Zorvan::Kinematic {
class RobotKinematic;
}

namespace Zorvan::Programs {

// Recycles the hook's copies of changed variables (ProgramMemory.cpp).
class VariableReportPool;

inline constexpr std::string_view SYSTEM_VARIABLE_POSITION_NAME = "#position";
inline constexpr std::string_view SYSTEM_VARIABLE_PROGRAM_RUNNING_NAME = "#programrunning";
inline constexpr std::string_view SYSTEM_VARIABLE_LOGIC_PROGRAM_RUNNING_NAME = "#logicprogramrunning";
inline constexpr std::string_view SYSTEM_VARIABLE_PARTS_GOOD = "#parts-good";
inline constexpr std::string_view SYSTEM_VARIABLE_PARTS_BAD = "#parts-bad";
inline constexpr std::string_view SYSTEM_VARIABLE_USERFRAME_A = "#userframe-a";
inline constexpr std::string_view SYSTEM_VARIABLE_USERFRAME_B = "#userframe-b";
inline constexpr std::string_view SYSTEM_VARIABLE_USERFRAME_C = "#userframe-c";
inline constexpr std::string_view SYSTEM_VARIABLE_POSITION_USERFRAME = "#position-userframe";
inline constexpr std::string_view SYSTEM_VARIABLE_PATH_INDEX = "#path_index";

// Why a program's Store may not write a value of type (MemoryPosition's
// TypeNumber or TypePosition) into the variable name (lower case): the
// system variables the controller keeps current are read-only, the others
// keep their type, or every later reader of the variable would fail until
// a restart. Empty when the Store may write.
std::string ProgramStoreRefusal(std::string_view name, int type);

// The Modbus variables: 16 of each, numbered from 1.
inline constexpr int MODBUS_VARIABLE_COUNT = 16;

class ProgramMemory {
public:
    // Receives a copy of every variable that changed (the CRI relay).
    // Called on the writer's thread without any lock of the memory.
    using VariableChangedCallback = std::function<void(std::shared_ptr<const MemoryPosition>)>;

    // "Variable name \"<name>\" not defined!", the name as the caller wrote it.
    class VariableNotDefined : public std::runtime_error {
    public:
        explicit VariableNotDefined(std::string_view name);
        const std::string& GetName() const { return m_Name; }

    private:
        std::string m_Name;
    };

    // "Matrix name \"<name>\" not defined!", the name as the caller wrote it.
    class MatrixNotDefined : public std::runtime_error {
    public:
        explicit MatrixNotDefined(std::string_view name);
        const std::string& GetName() const { return m_Name; }

    private:
        std::string m_Name;
    };

    // [setup] The ten system variables (parts counters from the state
    // object), no kinematic, no Modbus variables. The state object receives
    // persistent variables and parts counters; the system passes
    // StateSingleton::Instance(), tests their own.
    explicit ProgramMemory(StateSingleton& state = StateSingleton::Instance());
    virtual ~ProgramMemory();
    ProgramMemory(const ProgramMemory&) = delete;
    ProgramMemory& operator=(const ProgramMemory&) = delete;

    // ---- Set-up -----------------------------------------------------------

    // [setup] Installs the kinematic clone and the robot master's robot
    // state (its presence makes inverse solutions start from the robot's
    // current joints, taken from "#position", which the control cycle
    // stores every cycle), then creates missing system and Modbus
    // variables, loads the parts counters and the state object's persistent
    // variables. The previous kinematic is destroyed with the argument.
    void Initialize(std::unique_ptr<Kinematic::RobotKinematic> kinematic, const DataTypes::RobotState* currentState);
    // [front end] Replaces the kinematic clone; the previous one is
    // destroyed with the argument, outside the lock.
    void SetKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic);
    // [setup] Installs (or, empty, removes) the variable-change hook.
    void SetVariableChangedCallback(VariableChangedCallback callback);
    // [any] Whether the variable-change hook is installed.
    bool HasVariableChangedCallback() const;

    // ---- Lookups (any thread) -----------------------------------------------

    bool HasVariable(std::string_view name) const;
    // 1 position, 2 number, 0 when missing.
    int GetVariableType(std::string_view name) const;
    // A copy; throws VariableNotDefined.
    MemoryPosition GetVariable(std::string_view name) const;
    // A copy into out (reusing its storage); false, out untouched, when missing.
    bool TryGetVariable(std::string_view name, MemoryPosition& out) const;
    // Stored (lower-case) names in creation order.
    std::vector<std::string> GetVariableNames() const;

    // ---- Setters (any thread; [tick] for the control cycle's own writes) ---
    // Every setter returns true when the variable existed before, whether or
    // not its value changed, and false after creating one or when it is
    // missing and create is false. A change (by MemoryPosition equality) is
    // handed to the state object (persistent variables, parts counters) and
    // reported through the hook.

    // Sets the number of a variable (a position keeps its type and only
    // its number is written), or creates a number variable.
    bool SetVariableSingle(std::string_view name, double value, bool create, bool persistent);
    // Writes tcp, a, b, c and the nine joints of state (a new variable takes
    // the whole state), then converts by contentType. The control cycle
    // stores "#position" with (true, Both, false) every cycle.
    bool SetVariablePos(std::string_view name, const DataTypes::RobotState& state, bool create,
                        StoreContentType contentType, bool persistent);
    // Writes the nine joints and computes the pose. Throws std::logic_error
    // "kinematic not set in ProgramMemory" before Initialize (nothing stored).
    bool SetVariablePosJoint(std::string_view name, bool create, double a1, double a2, double a3, double a4, double a5,
                             double a6, double e1, double e2, double e3, bool persistent = false);
    // Writes the pose (mm, degrees) and E1..E3 and computes A1..A6. A pose
    // the kinematic cannot reach is stored as given with the variable's
    // previous A1..A6 and one WARN line.
    bool SetVariablePosCart(std::string_view name, bool create, double x, double y, double z, double a, double b,
                            double c, double e1, double e2, double e3, bool persistent = false);
    // Stores a whole variable: an existing one is replaced, keeping its own
    // system and persistent flags; a persistent one is left untouched
    // unless overwritePersistent. Hands the change of a persistent variable
    // to the state object but reports only non-persistent ones.
    bool SetVariable(const MemoryPosition& value, StoreContentType contentType, bool overwritePersistent);
    // [tick] The control cycle's own writes ("#position" every cycle, the
    // path index while no program runs), with a content type that converts
    // nothing (Both, Unchanged): as SetVariablePos(name, state, true,
    // contentType, false) and SetVariable, but they never wait for the
    // variables. While another thread holds them nothing is stored (the
    // variable keeps its last value; the next cycle writes again) and the
    // miss is counted. False when missed.
    bool TryStoreCycleVariablePos(std::string_view name, const DataTypes::RobotState& state,
                                  StoreContentType contentType);
    bool TryStoreCycleVariable(const MemoryPosition& value, StoreContentType contentType, bool overwritePersistent);
    // [tick] The writes the cycle applies for others (the apps' queued
    // writes): as SetVariableSingle, SetVariablePosJoint, SetVariablePosCart
    // and TryGetVariable, but they never wait, neither for the variables nor
    // for the kinematic clone a conversion needs. Held by another thread:
    // nothing is stored (nothing read), the miss is counted and false is
    // returned; the caller keeps the write for the next cycle. found: the
    // variable exists (out holds its copy).
    bool TryStoreCycleVariableSingle(std::string_view name, double value, bool create, bool persistent);
    bool TryStoreCycleVariablePosJoint(std::string_view name, bool create, const std::array<double, 9>& joints);
    bool TryStoreCycleVariablePosCart(std::string_view name, bool create, const std::array<double, 6>& pose,
                                      const std::array<double, 3>& external);
    bool TryGetCycleVariable(std::string_view name, MemoryPosition& out, bool& found) const;
    // [tick] Writes a run state of an interpreter that could not be written
    // when it changed (the variables were held); called every cycle.
    void WriteDueRunStates();
    // [any] The cycle's writes missed so far, and the program commands it
    // put off (CycleHold not held).
    std::uint64_t MissedCycleWrites() const { return m_MissedCycleWrites.load(std::memory_order_relaxed); }

    // [tick] The cycle's hold on the memory while one program command runs:
    // the variables and the kinematic clone, taken only when both are free.
    // Not held (another thread has one of them): the interpreter does not
    // run the command this cycle but the next (counted as a missed cycle
    // write), so that a command reads and writes all it needs or nothing.
    // Held: every operation of the memory on this thread goes through
    // without locking again, whatever it would otherwise wait for; the
    // variable-change hook is told at the end of the hold, after the locks.
    // A null memory, or one this thread holds already, needs no hold (Held).
    class CycleHold {
    public:
        explicit CycleHold(ProgramMemory* memory);
        ~CycleHold();
        CycleHold(const CycleHold&) = delete;
        CycleHold& operator=(const CycleHold&) = delete;
        bool Held() const { return m_Held; }

    private:
        friend class ProgramMemory;
        // Keeps a change report for the end of the hold.
        void Defer(std::shared_ptr<const MemoryPosition> report);

        ProgramMemory* m_Memory = nullptr; // set while this hold has the locks
        CycleHold* m_Outer = nullptr; // this thread's hold before this one
        std::unique_lock<std::mutex> m_Variables;
        std::unique_lock<std::mutex> m_Kinematic;
        bool m_Held = true;
        // A command writes a few variables; more go to m_MoreReports.
        std::array<std::shared_ptr<const MemoryPosition>, 8> m_Reports;
        std::size_t m_ReportCount = 0;
        std::vector<std::shared_ptr<const MemoryPosition>> m_MoreReports;
    };

    // [front end] Operator edits of an existing variable (a missing name
    // changes nothing): a number, or pose and joints as given (x, y, z, A,
    // B, C, A1..A6, E1..E3). The variable becomes a number, respectively a
    // position, and keeps its flags.
    void ChangeNumVariable(const std::string& name, double value);
    void ChangePositionVariable(const std::string& name, const std::array<float, 15>& values);

    // ---- System, Modbus and persistent variables ----------------------------

    // Creates the missing system variables with their initial values.
    void CreateSystemVariables();
    // Creates the missing Modbus variables while they are enabled.
    void CreateModbusVariables();
    // [front end] true: adds mb_num_w1, mb_pos_w1, ... mb_pos_w16 as far as
    // missing; false: they (and programs' mb_*_r ones) become ordinary
    // variables that the next Clear removes.
    void SetModbusVariablesEnabled(bool enabled);
    bool IsModbusVariablesEnabled() const { return m_ModbusVariablesEnabled.load(); }
    // Drops every variable that is neither system nor persistent and every
    // matrix definition not stored by the logic interpreter, then recreates
    // missing system and Modbus variables.
    void Clear();
    // [any, tick included] Run-state hooks of the motion and logic
    // interpreters: keep "#programrunning" and "#logicprogramrunning" at 1
    // or 0. They never wait: while another thread holds the variables the
    // state is left due, and the next call or WriteDueRunStates writes the
    // latest one.
    void OnProgramRunStateChanged(bool running);
    void OnLogicProgramRunStateChanged(bool running);

    // [front end] Operations that operator software requests. Delete and
    // rename refuse system variables (names beginning with "#" or flagged
    // system) with an ERROR line; a new name must pass
    // StateSingleton::IsValidPersistentVariableName.
    // kind "Number" or "Position" (exactly): a persistent variable named
    // unnamedvariable, unnamedvariable1, ...; other kinds add nothing.
    void AddNewPersistentVariable(const std::string& kind);
    void DeletePersistentVariable(const std::string& name);
    void DeleteAllPersistentVariables();
    void ChangeVariableName(const std::string& oldName, const std::string& newName);

    // ---- Matrix definitions (any thread) -------------------------------------

    // Stores (or replaces) the definition under the lower-cased name.
    void SetMatrixDefinition(std::string_view name, const MatrixDefinition& definition, bool fromLogicIpo);
    bool HasMatrixDefinition(std::string_view name) const;
    // A copy; throws MatrixNotDefined.
    MatrixDefinition GetMatrixDefinition(std::string_view name) const;

protected:
    friend struct ProgramMemoryTestAccess; // holds the variables as a reader would
    // Removes the variable whatever its flags; false when it is missing.
    // Not offered to clients (see DeletePersistentVariable).
    bool EraseVariable(std::string_view name);

private:
    // Result of a conversion: what failed, for the WARN line after the locks.
    struct ConversionResult {
        bool failed = false;
        std::string error;
    };

    // ---- Under m_VariablesMutex ----
    // The stored variable of that name (query compared ignoring ASCII case).
    std::shared_ptr<MemoryPosition> Get(std::string_view name) const;
    MemoryPosition* Find(std::string_view name) const;
    // Hands a changed variable to the state object (parts counters,
    // persistent variables).
    void UpdateStateSingleton(const MemoryPosition& variable);
    // A pooled copy for the hook, or empty when no hook is installed.
    std::shared_ptr<const MemoryPosition> ReportCopy(const MemoryPosition& variable);
    // "#position"'s joints: the seed of inverse solutions.
    std::array<float, 9> SeedJoints() const;

    // ---- Without m_VariablesMutex ----
    void OnVariableChanged(const std::shared_ptr<const MemoryPosition>& variable);
    // Converts a state in place by contentType under m_KinematicMutex. On a
    // failed inverse (forward) solution the robot joints A1..A6 (the pose)
    // are set back to previous. Throws std::logic_error for Joints without
    // a kinematic.
    // With missed, the kinematic clone is only taken when free: held by
    // another thread, *missed becomes true and nothing is converted.
    ConversionResult Convert(DataTypes::RobotState& state, StoreContentType contentType, const PositionValues& previous,
                             const std::array<float, 9>& seed, bool* missed = nullptr);
    void LogConversionFailure(std::string_view name, StoreContentType contentType, const ConversionResult& result);

    // The three position setters: write(state) applies the setter's members
    // to a state; fresh is the new variable's state before write.
    // With missed, the variables are only taken when free: held by
    // another thread, *missed becomes true and nothing is stored.
    template <typename Write>
    bool StorePosition(std::string_view name, bool create, StoreContentType contentType, bool persistent,
                       bool setPersistent, const DataTypes::RobotState& fresh, const Write& write,
                       bool* missed = nullptr);
    // SetVariable; with onlyIfMissing nothing happens to an existing variable.
    bool StoreVariable(const MemoryPosition& value, StoreContentType contentType, bool overwritePersistent,
                       bool onlyIfMissing, bool* missed = nullptr);
    // Takes the variables lock: waiting, or with missed only when free
    // (else *missed = true, lock not owned). Under this thread's CycleHold
    // nothing is taken (and nothing missed).
    std::unique_lock<std::mutex> LockVariables(bool* missed) const;
    static bool Missed(const bool* missed) { return missed != nullptr && *missed; }
    // This thread's CycleHold of this memory, or null.
    CycleHold* HoldHere() const;
    // The setters' bodies; with missed as StorePosition's.
    bool StoreNumber(std::string_view name, double value, bool create, bool persistent, bool* missed = nullptr);
    bool StoreJoints(std::string_view name, bool create, const std::array<float, 9>& joints, bool* missed = nullptr);
    bool StorePose(std::string_view name, bool create, const std::array<float, 6>& pose,
                   const std::array<float, 3>& external, bool* missed = nullptr);
    bool CountMiss(bool missed);
    void CreateIfMissing(const MemoryPosition& value, StoreContentType contentType);
    // Leaves running due and writes the latest due state of name when the
    // variables are free.
    void SetRunningVariable(std::string_view name, std::atomic<int>& due, bool running);
    void WriteDueRunningVariable(std::string_view name, std::atomic<int>& due);
    // Names not offered to delete and rename; logs the refusal.
    bool RefuseSystemVariable(const std::string& lowerName, const char* operation);

    StateSingleton& m_StateObject;

    // Guarded by m_VariablesMutex.
    std::vector<std::shared_ptr<MemoryPosition>> m_Variables;
    std::map<std::string, MemoryMatrix> m_Matrices;
    mutable std::mutex m_VariablesMutex;

    // Guarded by m_KinematicMutex.
    std::unique_ptr<Kinematic::RobotKinematic> m_Kinematic;
    const DataTypes::RobotState* m_CurrentState = nullptr;
    mutable std::mutex m_KinematicMutex;

    // Guarded by m_CallbackMutex, a leaf lock held only to copy the pointer.
    std::shared_ptr<const VariableChangedCallback> m_VariableChangedCallback;
    mutable std::mutex m_CallbackMutex;

    std::shared_ptr<VariableReportPool> m_ReportPool;
    std::atomic<bool> m_ModbusVariablesEnabled{false};
    std::atomic<std::uint64_t> m_MissedCycleWrites{0};
    // The run states not yet written: -1 none, else 0 or 1. Taken only
    // under m_VariablesMutex, so the latest state is the one written.
    std::atomic<int> m_ProgramRunningDue{-1};
    std::atomic<int> m_LogicProgramRunningDue{-1};
};

} // namespace Zorvan::Programs
