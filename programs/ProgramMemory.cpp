// Program variables: lookups and change reporting. The conversions and
// setters are in ProgramMemoryStore.cpp; the system, Modbus and persistent
// variables and the life of the memory in ProgramMemorySystem.cpp.

#include "programs/ProgramMemory.h"

#include "core/Log.h"
#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <new>
#include <utility>

namespace Zorvan::Programs {

using Logging::LogLevel;

// Fixed-size blocks for the hook's copies: a copy that the listener has
// dropped returns here and serves the next change, so a moving robot's
// "#position" reports allocate nothing after the first few cycles. Blocks
// beyond kMaxFree (a listener that keeps its copies) go back to the heap.
class VariableReportPool {
public:
    static constexpr std::size_t kMaxFree = 32;

    VariableReportPool() { m_Free.reserve(kMaxFree); }
    ~VariableReportPool()
    {
        for (void* block : m_Free)
            ::operator delete(block);
    }
    VariableReportPool(const VariableReportPool&) = delete;
    VariableReportPool& operator=(const VariableReportPool&) = delete;

    void* Take(std::size_t size)
    {
        {
            std::lock_guard lock(m_Mutex);
            if (m_BlockSize == 0)
                m_BlockSize = size;
            if (size == m_BlockSize && !m_Free.empty()) {
                void* block = m_Free.back();
                m_Free.pop_back();
                return block;
            }
        }
        return ::operator new(size);
    }

    void Give(void* block, std::size_t size) noexcept
    {
        {
            std::lock_guard lock(m_Mutex);
            if (size == m_BlockSize && m_Free.size() < kMaxFree) {
                m_Free.push_back(block);
                return;
            }
        }
        ::operator delete(block);
    }

private:
    std::mutex m_Mutex;
    std::size_t m_BlockSize = 0;
    std::vector<void*> m_Free;
};

namespace {

// The allocator of the hook's copies; the control block keeps the pool
// alive for copies that outlive the memory.
template <typename T>
struct PoolAllocator {
    using value_type = T;

    explicit PoolAllocator(std::shared_ptr<VariableReportPool> pool) : pool(std::move(pool)) {}
    template <typename U>
    PoolAllocator(const PoolAllocator<U>& other) : pool(other.pool)
    {
    }

    T* allocate(std::size_t n)
    {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        return static_cast<T*>(pool->Take(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { pool->Give(p, n * sizeof(T)); }

    template <typename U>
    bool operator==(const PoolAllocator<U>& other) const
    {
        return pool == other.pool;
    }

    std::shared_ptr<VariableReportPool> pool;
};

// Stored names are lower case; the query is compared ignoring ASCII case,
// without building a lower-case copy.
bool NameMatches(const std::string& stored, std::string_view query)
{
    if (stored.size() != query.size())
        return false;
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (stored[i] != LowerByte(query[i]))
            return false;
    return true;
}

} // namespace

ProgramMemory::VariableNotDefined::VariableNotDefined(std::string_view name)
    : std::runtime_error("Variable name \"" + std::string(name) + "\" not defined!"), m_Name(name)
{
}

ProgramMemory::MatrixNotDefined::MatrixNotDefined(std::string_view name)
    : std::runtime_error("Matrix name \"" + std::string(name) + "\" not defined!"), m_Name(name)
{
}

// ---- Set-up -------------------------------------------------------------

ProgramMemory::ProgramMemory(StateSingleton& state)
    : m_StateObject(state), m_ReportPool(std::make_shared<VariableReportPool>())
{
    CreateSystemVariables();
    CreateModbusVariables();
}

void ProgramMemory::SetKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic)
{
    std::lock_guard lock(m_KinematicMutex);
    m_Kinematic.swap(kinematic);
    // The previous clone is destroyed with the argument, after the lock.
}

void ProgramMemory::SetVariableChangedCallback(VariableChangedCallback callback)
{
    std::shared_ptr<const VariableChangedCallback> installed;
    if (callback)
        installed = std::make_shared<const VariableChangedCallback>(std::move(callback));
    std::lock_guard lock(m_CallbackMutex);
    m_VariableChangedCallback.swap(installed);
}

bool ProgramMemory::HasVariableChangedCallback() const
{
    std::lock_guard lock(m_CallbackMutex);
    return m_VariableChangedCallback != nullptr;
}

std::string ProgramStoreRefusal(std::string_view name, int type)
{
    const std::string quoted = "\"" + std::string(name) + "\"";
    for (const std::string_view kept : {SYSTEM_VARIABLE_POSITION_NAME, SYSTEM_VARIABLE_PROGRAM_RUNNING_NAME,
                                        SYSTEM_VARIABLE_LOGIC_PROGRAM_RUNNING_NAME, SYSTEM_VARIABLE_PATH_INDEX})
        if (name == kept)
            return quoted + " is a system variable the controller keeps current: a program cannot store into it";
    const bool number = name == SYSTEM_VARIABLE_PARTS_GOOD || name == SYSTEM_VARIABLE_PARTS_BAD;
    const bool position = name == SYSTEM_VARIABLE_USERFRAME_A || name == SYSTEM_VARIABLE_USERFRAME_B ||
        name == SYSTEM_VARIABLE_USERFRAME_C || name == SYSTEM_VARIABLE_POSITION_USERFRAME;
    if (number && type != MemoryPosition::TypeNumber)
        return quoted + " is a number system variable: a program cannot store a position into it";
    if (position && type != MemoryPosition::TypePosition)
        return quoted + " is a position system variable: a program cannot store a number into it";
    return {};
}

// ---- The cycle's hold ---------------------------------------------------------

namespace {
// The innermost CycleHold this thread has (a command runs under one).
thread_local ProgramMemory::CycleHold* t_CycleHold = nullptr;
} // namespace

ProgramMemory::CycleHold::CycleHold(ProgramMemory* memory)
{
    if (memory == nullptr || memory->HoldHere() != nullptr)
        return;
    m_Variables = std::unique_lock(memory->m_VariablesMutex, std::try_to_lock);
    if (m_Variables.owns_lock())
        m_Kinematic = std::unique_lock(memory->m_KinematicMutex, std::try_to_lock);
    if (!m_Kinematic.owns_lock()) {
        if (m_Variables.owns_lock())
            m_Variables.unlock();
        m_Held = false;
        memory->CountMiss(true);
        return;
    }
    m_Memory = memory;
    m_Outer = t_CycleHold;
    t_CycleHold = this;
}

ProgramMemory::CycleHold::~CycleHold()
{
    if (m_Memory == nullptr)
        return;
    t_CycleHold = m_Outer;
    m_Kinematic.unlock();
    m_Variables.unlock();
    // The hook may call back into the memory: told after the locks.
    for (std::size_t i = 0; i < m_ReportCount; ++i)
        m_Memory->OnVariableChanged(std::exchange(m_Reports[i], nullptr));
    for (std::shared_ptr<const MemoryPosition>& report : m_MoreReports)
        m_Memory->OnVariableChanged(report);
}

void ProgramMemory::CycleHold::Defer(std::shared_ptr<const MemoryPosition> report)
{
    if (m_ReportCount < m_Reports.size())
        m_Reports[m_ReportCount++] = std::move(report);
    else
        m_MoreReports.push_back(std::move(report));
}

ProgramMemory::CycleHold* ProgramMemory::HoldHere() const
{
    for (CycleHold* hold = t_CycleHold; hold != nullptr; hold = hold->m_Outer)
        if (hold->m_Memory == this)
            return hold;
    return nullptr;
}

// ---- Lookups --------------------------------------------------------------

MemoryPosition* ProgramMemory::Find(std::string_view name) const
{
    for (const std::shared_ptr<MemoryPosition>& variable : m_Variables)
        if (NameMatches(variable->m_Name, name))
            return variable.get();
    return nullptr;
}

std::shared_ptr<MemoryPosition> ProgramMemory::Get(std::string_view name) const
{
    for (const std::shared_ptr<MemoryPosition>& variable : m_Variables)
        if (NameMatches(variable->m_Name, name))
            return variable;
    return {};
}

bool ProgramMemory::HasVariable(std::string_view name) const
{
    const std::unique_lock lock = LockVariables(nullptr);
    return Find(name) != nullptr;
}

int ProgramMemory::GetVariableType(std::string_view name) const
{
    const std::unique_lock lock = LockVariables(nullptr);
    const MemoryPosition* variable = Find(name);
    return variable != nullptr ? variable->m_Type : 0;
}

MemoryPosition ProgramMemory::GetVariable(std::string_view name) const
{
    {
        const std::unique_lock lock = LockVariables(nullptr);
        if (const MemoryPosition* variable = Find(name))
            return *variable;
    }
    throw VariableNotDefined(name);
}

bool ProgramMemory::TryGetVariable(std::string_view name, MemoryPosition& out) const
{
    const std::unique_lock lock = LockVariables(nullptr);
    const MemoryPosition* variable = Find(name);
    if (variable == nullptr)
        return false;
    out = *variable;
    return true;
}

bool ProgramMemory::TryGetCycleVariable(std::string_view name, MemoryPosition& out, bool& found) const
{
    found = false;
    bool missed = false;
    const std::unique_lock lock = LockVariables(&missed);
    if (missed)
        return false;
    if (const MemoryPosition* variable = Find(name)) {
        out = *variable;
        found = true;
    }
    return true;
}

std::vector<std::string> ProgramMemory::GetVariableNames() const
{
    const std::unique_lock lock = LockVariables(nullptr);
    std::vector<std::string> names;
    names.reserve(m_Variables.size());
    for (const std::shared_ptr<MemoryPosition>& variable : m_Variables)
        names.push_back(variable->m_Name);
    return names;
}

std::array<float, 9> ProgramMemory::SeedJoints() const
{
    if (const MemoryPosition* position = Find(SYSTEM_VARIABLE_POSITION_NAME))
        return position->m_State.targetJointPos;
    return {};
}

// ---- Change reporting -------------------------------------------------------

std::shared_ptr<const MemoryPosition> ProgramMemory::ReportCopy(const MemoryPosition& variable)
{
    {
        std::lock_guard lock(m_CallbackMutex);
        if (!m_VariableChangedCallback)
            return {};
    }
    return std::allocate_shared<MemoryPosition>(PoolAllocator<MemoryPosition>(m_ReportPool), variable);
}

void ProgramMemory::OnVariableChanged(const std::shared_ptr<const MemoryPosition>& variable)
{
    if (!variable)
        return;
    if (CycleHold* hold = HoldHere()) {
        hold->Defer(variable);
        return;
    }
    std::shared_ptr<const VariableChangedCallback> callback;
    {
        std::lock_guard lock(m_CallbackMutex);
        callback = m_VariableChangedCallback;
    }
    if (!callback)
        return;
    try {
        (*callback)(variable);
    } catch (const std::exception& e) {
        // The value is stored; a failing listener must not make the write
        // look failed to the writer (often the control cycle).
        Log::instance()->addInternal(LogLevel::ERROR, "ProgramMemory: variable change listener failed: %s", e.what());
    }
}

void ProgramMemory::UpdateStateSingleton(const MemoryPosition& variable)
{
    if (variable.m_Name == SYSTEM_VARIABLE_PARTS_GOOD)
        m_StateObject.SetPartsGood(variable.m_Value);
    else if (variable.m_Name == SYSTEM_VARIABLE_PARTS_BAD)
        m_StateObject.SetPartsBad(variable.m_Value);
    if (!variable.m_IsPersistent)
        return;
    if (variable.m_Type == MemoryPosition::TypeNumber)
        m_StateObject.SetPersistentUserNumVar(variable.m_Name, variable.m_Value);
    else if (variable.m_Type == MemoryPosition::TypePosition)
        m_StateObject.SetPersistentUserPosVar(variable.m_Name, variable.m_State);
}

bool ProgramMemory::EraseVariable(std::string_view name)
{
    std::shared_ptr<MemoryPosition> removed;
    const std::unique_lock lock = LockVariables(nullptr);
    auto it = std::find_if(m_Variables.begin(), m_Variables.end(),
                           [name](const std::shared_ptr<MemoryPosition>& v) { return NameMatches(v->m_Name, name); });
    if (it == m_Variables.end())
        return false;
    removed = std::move(*it);
    m_Variables.erase(it);
    return true;
}

// ---- Matrix definitions -------------------------------------------------------

void ProgramMemory::SetMatrixDefinition(std::string_view name, const MatrixDefinition& definition, bool fromLogicIpo)
{
    std::string key = ToLowerCase(name);
    const std::unique_lock lock = LockVariables(nullptr);
    MemoryMatrix& entry = m_Matrices[std::move(key)];
    entry.definition = definition;
    entry.fromLogicIpo = fromLogicIpo;
}

bool ProgramMemory::HasMatrixDefinition(std::string_view name) const
{
    const std::string key = ToLowerCase(name);
    const std::unique_lock lock = LockVariables(nullptr);
    return m_Matrices.find(key) != m_Matrices.end();
}

MatrixDefinition ProgramMemory::GetMatrixDefinition(std::string_view name) const
{
    const std::string key = ToLowerCase(name);
    {
        const std::unique_lock lock = LockVariables(nullptr);
        auto it = m_Matrices.find(key);
        if (it != m_Matrices.end())
            return it->second.definition;
    }
    throw MatrixNotDefined(name);
}

} // namespace Zorvan::Programs
