// The program memory's own variables and its life: construction,
// Initialize and Clear, the system variables, the Modbus exchange
// variables, the run-state hooks of the interpreters and the persistent
// variables that operator software manages.

#include "programs/ProgramMemory.h"

#include "core/Log.h"
#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <cstdio>

namespace Zorvan::Programs {

using Logging::LogLevel;

namespace {

// Fills a printf format holding one %d with the number, so "mb_pos_w%d" and 3 give "mb_pos_w3".
// snprintf cuts the text at the 32 bytes of the buffer, so a longer format loses its tail instead
// of overrunning it.
std::string ModbusName(const char* format, int number)
{
    char name[32];
    std::snprintf(name, sizeof name, format, number);
    return name;
}

// Used for switching the exchange off, which covers all four kinds, while CreateModbusVariables
// makes just the two with a w. The number goes in by ModbusName, so each entry must keep exactly
// one %d.
constexpr const char* kModbusFormats[4] = {"mb_num_w%d", "mb_pos_w%d", "mb_num_r%d", "mb_pos_r%d"};

} // namespace

ProgramMemory::~ProgramMemory()
{
    // Waits for a thread that still holds the variables mutex, then empties both containers under
    // it.
    std::lock_guard lock(m_VariablesMutex);
    m_Variables.clear();
    m_Matrices.clear();
}

void ProgramMemory::Initialize(std::unique_ptr<Kinematic::RobotKinematic> kinematic,
                               const DataTypes::RobotState* currentState)
{
    {
        std::lock_guard lock(m_KinematicMutex);
        m_CurrentState = currentState;
        // The swap leaves the former kinematic in the parameter, so it is destroyed after the
        // mutex is released, not while others wait for it. The state is kept as a plain pointer
        // and stays owned by the caller, who must keep it alive.
        m_Kinematic.swap(kinematic);
    }
    CreateSystemVariables();
    CreateModbusVariables();
    // The names exist by now. The counts held by the state object are written over whatever the
    // variables carry, which matters when Initialize runs a second time.
    SetVariableSingle(SYSTEM_VARIABLE_PARTS_GOOD, m_StateObject.GetPartsGood(), false, false);
    SetVariableSingle(SYSTEM_VARIABLE_PARTS_BAD, m_StateObject.GetPartsBad(), false, false);

    // Both maps are local, so the loops do not walk the state object's own containers while the
    // setters run.
    const std::map<std::string, double> numbers = m_StateObject.GetPersistentNumberVariables();
    const std::map<std::string, DataTypes::RobotState> positions = m_StateObject.GetPersistentPositionVariables();
    for (const auto& [name, value] : numbers)
        SetVariableSingle(name, value, true, true);
    for (const auto& [name, state] : positions)
        SetVariablePos(name, state, true, StoreContentType::Both, true);
}

// ---- System and Modbus variables ------------------------------------------------

void ProgramMemory::CreateIfMissing(const MemoryPosition& value, StoreContentType contentType)
{
    StoreVariable(value, contentType, true, true);
}

// Runs from Initialize and again at the end of Clear. Positions are stored with both joint and
// Cartesian content, frames with the Cartesian part alone, and numbers with Unchanged, having no
// position content to choose.
void ProgramMemory::CreateSystemVariables()
{
    const DataTypes::RobotState identity;
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_POSITION_NAME, identity, true), StoreContentType::Both);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_PROGRAM_RUNNING_NAME, 0.0, true), StoreContentType::Unchanged);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_LOGIC_PROGRAM_RUNNING_NAME, 0.0, true), StoreContentType::Unchanged);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_PARTS_GOOD, m_StateObject.GetPartsGood(), true),
                    StoreContentType::Unchanged);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_PARTS_BAD, m_StateObject.GetPartsBad(), true),
                    StoreContentType::Unchanged);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_USERFRAME_A, identity, true), StoreContentType::Cartesian);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_USERFRAME_B, identity, true), StoreContentType::Cartesian);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_USERFRAME_C, identity, true), StoreContentType::Cartesian);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_POSITION_USERFRAME, identity, true), StoreContentType::Cartesian);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_PATH_INDEX, -1.0, true), StoreContentType::Unchanged);
}

void ProgramMemory::CreateModbusVariables()
{
    // Callers need not test the switch themselves: Initialize and Clear call this unconditionally,
    // and with the exchange off nothing is created.
    if (!m_ModbusVariablesEnabled.load())
        return;
    const DataTypes::RobotState identity;
    // Numbers start at 1 and include MODBUS_VARIABLE_COUNT, so the first round makes mb_num_w1 and
    // mb_pos_w1. SetModbusVariablesEnabled must walk the same range.
    for (int n = 1; n <= MODBUS_VARIABLE_COUNT; ++n) {
        CreateIfMissing(MemoryPosition(ModbusName("mb_num_w%d", n), 0.0, true), StoreContentType::Unchanged);
        CreateIfMissing(MemoryPosition(ModbusName("mb_pos_w%d", n), identity, true), StoreContentType::Both);
    }
}

void ProgramMemory::SetModbusVariablesEnabled(bool enabled)
{
    // The exchange lets one of several threads asking for the same state do the work, and a
    // repeated call does nothing. The flag must be set before CreateModbusVariables is called
    // below, since that returns at once while it is still false.
    if (m_ModbusVariablesEnabled.exchange(enabled) == enabled)
        return;
    if (enabled) {
        CreateModbusVariables();
        return;
    }
    // Switching off deletes nothing. The variables lose their system mark and are then treated as
    // ordinary ones: the next Clear drops them unless they are persistent. Names that were not
    // created are skipped, because Find returns null for them.
    const std::unique_lock lock = LockVariables(nullptr);
    for (int n = 1; n <= MODBUS_VARIABLE_COUNT; ++n)
        for (const char* format : kModbusFormats)
            if (MemoryPosition* variable = Find(ModbusName(format, n)))
                variable->m_IsSystem = false;
}

void ProgramMemory::Clear()
{
    Log::addInfo("Clearing variables...");
    // Dropped objects are destroyed after the lock.
    std::vector<std::shared_ptr<MemoryPosition>> dropped;
    std::map<std::string, MemoryMatrix> droppedMatrices;
    std::size_t kept = 0;
    {
        const std::unique_lock lock = LockVariables(nullptr);
        std::vector<std::shared_ptr<MemoryPosition>> keep;
        keep.reserve(m_Variables.size());
        // Moving leaves null pointers behind in m_Variables until the swap below, so the lock has
        // to cover the loop and the swap together. A variable stays if it is marked system or
        // persistent; one of the marks is enough.
        for (std::shared_ptr<MemoryPosition>& variable : m_Variables) {
            if (variable->m_IsSystem || variable->m_IsPersistent)
                keep.push_back(std::move(variable));
            else
                dropped.push_back(std::move(variable));
        }
        m_Variables.swap(keep);
        // Counted under the lock and before the creation calls below, so the logged number is what
        // survived, without what is added again.
        kept = m_Variables.size();
        for (auto it = m_Matrices.begin(); it != m_Matrices.end();) {
            if (it->second.fromLogicIpo) {
                ++it;
            } else {
                // extract invalidates the iterator of the node it takes out, so the successor is
                // fetched first. The node moves over without copying the matrix. Matrices that
                // came from the logic interpreter stay in place.
                auto next = std::next(it);
                droppedMatrices.insert(m_Matrices.extract(it));
                it = next;
            }
        }
    }
    Log::instance()->addInternal(LogLevel::INFO, "ProgramMemory: %d static variables remained", static_cast<int>(kept));
    // Called with the lock already released. The marked variables have survived the loop, so these
    // calls put back just those that were absent.
    CreateSystemVariables();
    CreateModbusVariables();
}

void ProgramMemory::SetRunningVariable(std::string_view name, std::atomic<int>& due, bool running)
{
    // due holds -1 for nothing to write, 0 for stopped and 1 for running. The state is noted first
    // and written second, so when the lock cannot be had it stays due for WriteDueRunStates.
    due.store(running ? 1 : 0);
    WriteDueRunningVariable(name, due);
}

void ProgramMemory::WriteDueRunningVariable(std::string_view name, std::atomic<int>& due)
{
    // Without a due state this costs one atomic read and no lock.
    if (due.load() < 0)
        return;
    std::shared_ptr<const MemoryPosition> report;
    try {
        {
            // The interpreters report their run state every evaluation on
            // the control cycle: never waited for, and written in place (a
            // copy of the variable would allocate for a name as long as
            // "#logicprogramrunning"). Taken under the lock, so that of two
            // threads the later state is the one stored.
            bool missed = false;
            // With a flag passed in, the lock reports a miss instead of waiting. On the early
            // return due is untouched, so the state is not lost.
            const std::unique_lock lock = LockVariables(&missed);
            if (!CountMiss(missed))
                return;
            // Takes the newest state, not necessarily the caller's own. If one thread notes 1 and
            // another notes 0 before the first has the lock, the first takes 0 and writes 0.0; the
            // second then finds -1 and leaves.
            const int wanted = due.exchange(-1);
            MemoryPosition* current = Find(name);
            const double value = wanted > 0 ? 1.0 : 0.0;
            // An unchanged number ends here, so listeners hear of changes and not of every cycle.
            // When the variable is missing the due state has already been taken and is not tried
            // again.
            if (wanted < 0 || current == nullptr ||
                (current->m_Type == MemoryPosition::TypeNumber && current->m_Value == value))
                return;
            if (current->m_Type != MemoryPosition::TypeNumber) {
                // An operator made it a position: a number again, as a store would.
                current->m_Type = MemoryPosition::TypeNumber;
                current->m_State = DataTypes::RobotState{};
            }
            current->m_Value = value;
            UpdateStateSingleton(*current);
            report = ReportCopy(*current);
        }
        // The report is made under the lock but handed on after it, so the lock is not held for as
        // long as the listeners take.
        OnVariableChanged(report);
    } catch (...) {
        // The interpreter's run state must not depend on its mirror.
    }
}

// Second chance for states whose lock was missed. With nothing due it is cheap enough to call
// often.
void ProgramMemory::WriteDueRunStates()
{
    WriteDueRunningVariable(SYSTEM_VARIABLE_PROGRAM_RUNNING_NAME, m_ProgramRunningDue);
    WriteDueRunningVariable(SYSTEM_VARIABLE_LOGIC_PROGRAM_RUNNING_NAME, m_LogicProgramRunningDue);
}

void ProgramMemory::OnProgramRunStateChanged(bool running)
{
    SetRunningVariable(SYSTEM_VARIABLE_PROGRAM_RUNNING_NAME, m_ProgramRunningDue, running);
}

void ProgramMemory::OnLogicProgramRunStateChanged(bool running)
{
    SetRunningVariable(SYSTEM_VARIABLE_LOGIC_PROGRAM_RUNNING_NAME, m_LogicProgramRunningDue, running);
}

// ---- Persistent variables ------------------------------------------------------------

void ProgramMemory::AddNewPersistentVariable(const std::string& kind)
{
    // The kind must match "Position" or "Number" exactly, case included; anything else returns
    // without creating a variable.
    const bool position = kind == "Position";
    if (!position && kind != "Number")
        return;
    const DataTypes::RobotState identity;
    // A name taken meanwhile by another thread makes the store find it; the
    // next counter is tried then.
    for (int counter = 0;; ++counter) {
        // The first name has no number. If "unnamedVariable" and "unnamedVariable1" exist, the
        // third round tries "unnamedVariable2".
        const std::string name = counter == 0 ? "unnamedVariable" : "unnamedVariable" + std::to_string(counter);
        if (HasVariable(name))
            continue;
        MemoryPosition variable = position ? MemoryPosition(name, identity, false) : MemoryPosition(name, 0.0, false);
        variable.m_IsPersistent = true;
        // A false result ends the search. A true one means the name was found already there, and
        // the loop goes on.
        if (!StoreVariable(variable, position ? StoreContentType::Both : StoreContentType::Unchanged, false, true))
            return;
    }
}

bool ProgramMemory::RefuseSystemVariable(const std::string& lowerName, const char* operation)
{
    // Expects the name in lower case. A leading '#' is refused without a look-up, even if no such
    // variable exists; other names are refused if the variable found carries the system mark. True
    // means refused and already logged, so the caller just returns.
    bool system = !lowerName.empty() && lowerName[0] == '#';
    if (!system) {
        const std::unique_lock lock = LockVariables(nullptr);
        const MemoryPosition* variable = Find(lowerName);
        system = variable != nullptr && variable->m_IsSystem;
    }
    if (system)
        Log::instance()->addInternal(LogLevel::ERROR, "ProgramMemory: Cannot %s system variable \"%s\"", operation,
                                     lowerName.c_str());
    return system;
}

void ProgramMemory::DeletePersistentVariable(const std::string& name)
{
    const std::string lower = ToLowerCase(name);
    if (RefuseSystemVariable(lower, "delete"))
        return;
    // The program memory goes first, then the stored copy. The success message depends on the
    // state object having known the name.
    EraseVariable(lower);
    if (m_StateObject.DeletePersistentVariable(lower))
        Log::instance()->addInternal(LogLevel::INFO, "ProgramMemory: Deleted persistent variable \"%s\"",
                                     lower.c_str());
}

void ProgramMemory::DeleteAllPersistentVariables()
{
    Log::addInfo("Clearing peristent variables...");
    std::vector<std::string> names;
    if (m_StateObject.GetPersistentVarNames(names) == 0) {
        Log::addInfo("No Variables defined..");
        return;
    }
    std::vector<std::shared_ptr<MemoryPosition>> dropped;
    {
        // Chosen by the names the state object lists, not by the persistent mark. As in Clear, the
        // pointers are moved out under one lock and the dropped objects die after it.
        const std::unique_lock lock = LockVariables(nullptr);
        std::vector<std::shared_ptr<MemoryPosition>> keep;
        keep.reserve(m_Variables.size());
        for (std::shared_ptr<MemoryPosition>& variable : m_Variables) {
            if (std::find(names.begin(), names.end(), variable->m_Name) == names.end())
                keep.push_back(std::move(variable));
            else
                dropped.push_back(std::move(variable));
        }
        m_Variables.swap(keep);
    }
    m_StateObject.DeletePersistentUserVars();
    Log::addInfo("ProgramMemory: Reset persistent variables!");
}

void ProgramMemory::ChangeVariableName(const std::string& oldName, const std::string& newName)
{
    const std::string oldLower = ToLowerCase(oldName);
    const std::string newLower = ToLowerCase(newName);
    // Decided under the lock and logged after it, so no log call runs while other threads wait for
    // the variables.
    enum class Outcome { Nothing, System, InvalidName, Renamed, NotStored } outcome = Outcome::Nothing;
    {
        const std::unique_lock lock = LockVariables(nullptr);
        MemoryPosition* variable = Find(oldLower);
        // An unknown old name or a taken new one ends silently, before the system and validity
        // tests. Renaming a variable to its own name counts as taken as well.
        if (Find(newLower) != nullptr || variable == nullptr) {
            outcome = Outcome::Nothing;
        } else if ((!oldLower.empty() && oldLower[0] == '#') || variable->m_IsSystem) {
            outcome = Outcome::System;
        } else if (!StateSingleton::IsValidPersistentVariableName(newLower)) {
            outcome = Outcome::InvalidName;
        } else {
            // The variable is renamed in memory first and then in the store. NotStored therefore
            // means that the store had no such entry, while the variable in memory already answers
            // to the new name.
            variable->m_Name = newLower;
            outcome =
                m_StateObject.ChangePersistentUserVarName(oldLower, newLower) ? Outcome::Renamed : Outcome::NotStored;
        }
    }
    switch (outcome) {
    case Outcome::System:
        Log::instance()->addInternal(LogLevel::ERROR, "ProgramMemory: Cannot rename system variable \"%s\"",
                                     oldLower.c_str());
        break;
    case Outcome::InvalidName:
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "ProgramMemory: Cannot rename variable \"%s\": \"%s\" is not a valid variable "
                                     "name (a letter or '_', then letters, digits, '_', '-' or '.')",
                                     oldLower.c_str(), newLower.c_str());
        break;
    case Outcome::NotStored:
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Could not change name of variable %s: Variable does not exist in variable "
                                     "storage.",
                                     oldLower.c_str());
        break;
    case Outcome::Nothing:
    case Outcome::Renamed: break;
    }
}

} // namespace Zorvan::Programs
