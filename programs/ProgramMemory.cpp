// Program variables: lookups, setters and change reporting. The
// conversions between joints and poses are in ProgramMemoryConversion.cpp;
// the system, Modbus and persistent variables and the life of the memory
// are in ProgramMemorySystem.cpp.

#include "programs/ProgramMemory.h"
#include "programs/ProgramMemoryContent.h"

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

    // Reserving the full capacity up front means push_back in Give has room for each block it
    // accepts, so it cannot reallocate or throw inside that noexcept method.
    VariableReportPool() { m_Free.reserve(kMaxFree); }
    ~VariableReportPool()
    {
        // Blocks still in use do not appear here. Their control block holds a reference to the
        // pool through its allocator, so the pool outlives them and the last one is back in m_Free
        // before this runs.
        for (void* block : m_Free)
            ::operator delete(block);
    }
    VariableReportPool(const VariableReportPool&) = delete;
    VariableReportPool& operator=(const VariableReportPool&) = delete;

    // Returns raw storage of at least size bytes, recycled if possible and fresh from the heap
    // otherwise. Constructing the object in it is left to the caller.
    void* Take(std::size_t size)
    {
        {
            std::lock_guard lock(m_Mutex);
            // The first request fixes the block size. It cannot be written down as
            // sizeof(MemoryPosition), because allocate_shared asks for one block that holds the
            // object together with its control block.
            if (m_BlockSize == 0)
                m_BlockSize = size;
            if (size == m_BlockSize && !m_Free.empty()) {
                void* block = m_Free.back();
                m_Free.pop_back();
                return block;
            }
        }
        // The heap is called after the mutex is released, so a slow allocation does not hold up a
        // thread that is giving a block back.
        return ::operator new(size);
    }

    void Give(void* block, std::size_t size) noexcept
    {
        {
            std::lock_guard lock(m_Mutex);
            // A block of another size, or one arriving when 32 are already parked, falls through
            // to the heap. That is valid for every block, since Take obtains them all from plain
            // operator new.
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
    // allocate_shared rebinds the allocator to its own internal block type and constructs that
    // allocator from this one. The conversion has to be implicit and has to carry the same pool
    // along.
    template <typename U>
    PoolAllocator(const PoolAllocator<U>& other) : pool(other.pool)
    {
    }

    T* allocate(std::size_t n)
    {
        // The pool's blocks come from operator new without an alignment argument, which guarantees
        // no more than the default alignment. A more strictly aligned type has to fail at compile
        // time here.
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        return static_cast<T*>(pool->Take(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { pool->Give(p, n * sizeof(T)); }

    template <typename U>
    bool operator==(const PoolAllocator<U>& other) const
    {
        // Allocators count as equal when storage taken through one may be returned through the
        // other, which holds exactly when both use the same pool.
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
    // Only the query is lowered, so "#Position" finds "#position", while a stored name containing
    // a capital could not be found by any query. Code that adds a variable has to store its name
    // in lower case.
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
    // An empty callback leaves this pointer null, which is what the other methods test for "no
    // hook". After the swap it holds the previous hook and, being declared before the lock,
    // releases it once the mutex is free again. A call already running on another thread keeps its
    // own reference and can finish after this returns.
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
    // The comparisons below are exact, so the name has to arrive in lower case: "#Position" would
    // match nothing and the result would be empty.
    const std::string quoted = "\"" + std::string(name) + "\"";
    for (const std::string_view kept : {SYSTEM_VARIABLE_POSITION_NAME, SYSTEM_VARIABLE_PROGRAM_RUNNING_NAME,
                                        SYSTEM_VARIABLE_LOGIC_PROGRAM_RUNNING_NAME, SYSTEM_VARIABLE_PATH_INDEX})
        if (name == kept)
            return quoted + " is a system variable the controller keeps current: a program cannot store into it";
    // For example, "#parts-good" with TypePosition is refused and with TypeNumber passes, while
    // "#userframe-a" is the other way round. A name in neither group, such as an ordinary
    // variable, gets the empty string for both types.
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
    // A nested hold on the same memory stays inert: m_Memory remains null, so its destructor
    // releases nothing and the outer hold keeps both locks until its own end. m_Held keeps its
    // initial true, so the command may run.
    if (memory == nullptr || memory->HoldHere() != nullptr)
        return;
    // Neither lock is waited for. Other threads take one of the two at a time, and this thread
    // gives up at once if either is busy, so holding both cannot lead to a deadlock.
    m_Variables = std::unique_lock(memory->m_VariablesMutex, std::try_to_lock);
    if (m_Variables.owns_lock())
        m_Kinematic = std::unique_lock(memory->m_KinematicMutex, std::try_to_lock);
    // The kinematic lock is attempted only after the variables lock succeeded, so this single test
    // covers both failures. The variables lock may have been won and then has to be handed back.
    if (!m_Kinematic.owns_lock()) {
        if (m_Variables.owns_lock())
            m_Variables.unlock();
        m_Held = false;
        memory->CountMiss(true);
        return;
    }
    // Set only once both locks are owned. The destructor takes a non-null m_Memory as the sign
    // that there is something to release.
    m_Memory = memory;
    // Holds form a linked stack per thread, threaded through m_Outer. They have to end on the
    // thread that made them and in reverse order, as scoped objects do, or t_CycleHold would point
    // at a destroyed hold.
    m_Outer = t_CycleHold;
    t_CycleHold = this;
}

ProgramMemory::CycleHold::~CycleHold()
{
    if (m_Memory == nullptr)
        return;
    // The hold leaves the stack before the reports go out. Otherwise OnVariableChanged would still
    // find it through HoldHere and defer each report again instead of calling the hook.
    t_CycleHold = m_Outer;
    // Unlocked by hand because the lock members would otherwise be released only after the
    // destructor body, and the hook would then run with both mutexes held.
    m_Kinematic.unlock();
    m_Variables.unlock();
    // The hook may call back into the memory: told after the locks.
    for (std::size_t i = 0; i < m_ReportCount; ++i)
        m_Memory->OnVariableChanged(std::exchange(m_Reports[i], nullptr));
    // These are the ninth and later reports, so sending them after the array keeps the order in
    // which the command made its changes.
    for (std::shared_ptr<const MemoryPosition>& report : m_MoreReports)
        m_Memory->OnVariableChanged(report);
}

void ProgramMemory::CycleHold::Defer(std::shared_ptr<const MemoryPosition> report)
{
    // The first eight reports fit the fixed array and need no allocation; from the ninth on they
    // go to the vector. A variable written twice is queued twice, each time with the value it had
    // then.
    if (m_ReportCount < m_Reports.size())
        m_Reports[m_ReportCount++] = std::move(report);
    else
        m_MoreReports.push_back(std::move(report));
}

ProgramMemory::CycleHold* ProgramMemory::HoldHere() const
{
    // Holds on different memories can nest on one thread, so the innermost is not necessarily the
    // right one. With a hold on A and then one on B, a call on A finds its hold at the second
    // step.
    for (CycleHold* hold = t_CycleHold; hold != nullptr; hold = hold->m_Outer)
        if (hold->m_Memory == this)
            return hold;
    return nullptr;
}

// ---- Lookups --------------------------------------------------------------

MemoryPosition* ProgramMemory::Find(std::string_view name) const
{
    // A linear search in creation order. The raw pointer is good only while the variables lock is
    // held, since EraseVariable on another thread may drop the object afterwards.
    for (const std::shared_ptr<MemoryPosition>& variable : m_Variables)
        if (NameMatches(variable->m_Name, name))
            return variable.get();
    return nullptr;
}

// Like Find, but the caller shares ownership, so the object stays alive even if it is removed from
// the list. Its contents still have to be read under the lock.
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
    // Thrown after the inner scope has released the lock, so building the message does not keep
    // other threads waiting.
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

// The return value says whether the lookup took place, found says what it saw. A busy lock gives
// false with found false, a missing variable gives true with found false, and an existing one
// gives true for both; out is written only in the last case.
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
    // Without a "#position" variable the seed is nine zeros. The caller has to hold the variables
    // lock, as Find walks the list.
    if (const MemoryPosition* position = Find(SYSTEM_VARIABLE_POSITION_NAME))
        return position->m_State.targetJointPos;
    return {};
}

// ---- Change reporting -------------------------------------------------------

std::shared_ptr<const MemoryPosition> ProgramMemory::ReportCopy(const MemoryPosition& variable)
{
    {
        // Checked first so that nothing is copied when nobody listens. This runs while the setter
        // holds the variables lock, so code holding m_CallbackMutex must not ask for that lock in
        // turn.
        std::lock_guard lock(m_CallbackMutex);
        if (!m_VariableChangedCallback)
            return {};
    }
    return std::allocate_shared<MemoryPosition>(PoolAllocator<MemoryPosition>(m_ReportPool), variable);
}

void ProgramMemory::OnVariableChanged(const std::shared_ptr<const MemoryPosition>& variable)
{
    // An empty report means that nothing changed or that no hook was installed when the copy was
    // made. Setters can therefore call this unconditionally.
    if (!variable)
        return;
    // During a hold this thread still owns both mutexes, so the report is queued and comes through
    // here again when the hold ends.
    if (CycleHold* hold = HoldHere()) {
        hold->Defer(variable);
        return;
    }
    std::shared_ptr<const VariableChangedCallback> callback;
    {
        // Only the pointer is copied under the lock. The hook itself runs without it and may
        // therefore install another hook, while the local reference keeps the current function
        // alive until it returns.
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
    // The parts counters are handed over by name, before the persistence test, because they have
    // to reach the state object even when they are not flagged persistent.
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

// ---- Setters ------------------------------------------------------------------

bool ProgramMemory::SetVariableSingle(std::string_view name, double value, bool create, bool persistent)
{
    return StoreNumber(name, value, create, persistent);
}

bool ProgramMemory::TryStoreCycleVariableSingle(std::string_view name, double value, bool create, bool persistent)
{
    bool missed = false;
    // The setter's own result, whether the variable existed, is dropped here; only a miss matters
    // to the cycle. With create false and an unknown name nothing is stored, yet the result is
    // true, as waiting for the next cycle would not help.
    StoreNumber(name, value, create, persistent, &missed);
    return CountMiss(missed);
}

bool ProgramMemory::CountMiss(bool missed)
{
    // Relaxed order is enough because the counter is a statistic and no other data is published
    // through it.
    if (missed)
        m_MissedCycleWrites.fetch_add(1, std::memory_order_relaxed);
    return !missed;
}

bool ProgramMemory::StoreNumber(std::string_view name, double value, bool create, bool persistent, bool* missed)
{
    // Declared outside the locked scope so that the copy survives it and the hook can be told once
    // the lock is released.
    std::shared_ptr<const MemoryPosition> report;
    bool existed = false;
    {
        const std::unique_lock lock = LockVariables(missed);
        // False is returned for a miss as well as for a newly created or absent variable, so a
        // caller passing missed has to look at that flag to tell them apart.
        if (Missed(missed))
            return false;
        MemoryPosition* variable = Find(name);
        bool changed = false;
        if (variable != nullptr) {
            existed = true;
            // The comparison has to precede the assignment, which overwrites the old number.
            changed = !SameNumber(variable->m_Value, value);
            variable->m_Value = value;
            variable->m_IsPersistent = persistent;
        } else if (create) {
            auto created = std::make_shared<MemoryPosition>(name, value, false);
            created->m_IsPersistent = persistent;
            m_Variables.push_back(created);
            variable = created.get();
            changed = true;
        } else {
            return false;
        }
        // Both steps stay under the lock: the state object receives changes in the order they were
        // stored, and the report holds exactly this write's value, not one another thread stores a
        // moment later.
        if (changed) {
            UpdateStateSingleton(*variable);
            report = ReportCopy(*variable);
        }
    }
    OnVariableChanged(report);
    return existed;
}

std::unique_lock<std::mutex> ProgramMemory::LockVariables(bool* missed) const
{
    // A lock object that owns nothing is returned, and its destructor does nothing. Locking here
    // would be wrong because this thread already owns the mutex through its hold, and std::mutex
    // is not recursive.
    if (HoldHere() != nullptr)
        return {};
    if (missed == nullptr)
        return std::unique_lock(m_VariablesMutex);
    std::unique_lock lock(m_VariablesMutex, std::try_to_lock);
    // The flag is only ever raised here, not cleared, so callers have to start it at false.
    if (!lock.owns_lock())
        *missed = true;
    return lock;
}

// With a conversion, the work takes two separate locked phases: copy the state and apply write,
// convert the copy without this method's lock, then lock again and store the result. Without one,
// the first phase is skipped and write acts directly on the stored state. An exception from
// Convert leaves the list as it was.
template <typename Write>
bool ProgramMemory::StorePosition(std::string_view name, bool create, StoreContentType contentType, bool persistent,
                                  bool setPersistent, const DataTypes::RobotState& fresh, const Write& write,
                                  bool* missed)
{
    std::shared_ptr<const MemoryPosition> report;
    bool existed = false;
    ConversionResult conversion;

    // The stored variable takes these; a new one the whole of newState.
    PositionValues values;
    DataTypes::RobotState newState;
    bool converted = false;
    if (Converts(contentType)) {
        // Convert a copy outside the variables lock; store it only when the
        // conversion did not throw.
        DataTypes::RobotState work;
        PositionValues previous;
        std::array<float, 9> seed{};
        {
            const std::unique_lock lock = LockVariables(missed);
            if (Missed(missed))
                return false;
            if (const MemoryPosition* variable = Find(name)) {
                work = variable->m_State;
                // For an existing variable the fallback is taken before write. If it had A1 = 10
                // and the new pose cannot be reached, A1 goes back to 10 while the pose stays as
                // given.
                previous = PositionValues(work);
                write(work);
            } else if (create) {
                work = fresh;
                write(work);
                // A new variable has no earlier values, so the fallback is taken after write and a
                // failed conversion leaves the state as it was given.
                previous = PositionValues(work);
            } else {
                return false;
            }
            // Read in the same locked phase as the variable, because the seed comes from
            // "#position" in the same list.
            seed = SeedJoints();
        }
        conversion = Convert(work, contentType, previous, seed, missed);
        // The variables lock was free but the kinematic clone was not. Nothing has been stored
        // yet, so the caller can simply repeat the whole write.
        if (missed != nullptr && *missed)
            return false;
        values = PositionValues(work);
        newState = std::move(work);
        converted = true;
    }

    {
        const std::unique_lock lock = LockVariables(missed);
        if (Missed(missed))
            return false;
        // The lookup is repeated because the list was unlocked during the conversion: another
        // thread may have removed the variable, or created one of this name, and the earlier
        // pointer is no longer valid.
        MemoryPosition* variable = Find(name);
        bool changed = false;
        if (variable != nullptr) {
            existed = true;
            // Taken afresh instead of reusing previous, since another thread may have stored other
            // values during the conversion. The change is judged against what this write really
            // replaces.
            const PositionValues old(variable->m_State);
            if (converted)
                values.WriteTo(variable->m_State);
            else
                write(variable->m_State);
            // The joint and pose setters pass setPersistent as false, so an existing variable
            // keeps its flag; SetVariablePos passes true and overwrites it.
            if (setPersistent)
                variable->m_IsPersistent = persistent;
            // A number variable keeps its type and compares by its number.
            changed = variable->m_Type == MemoryPosition::TypePosition &&
                !SamePosition(old, PositionValues(variable->m_State));
        } else if (create) {
            std::shared_ptr<MemoryPosition> created;
            // The converted state is stored whole. If the variable existed in the first phase and
            // was removed meanwhile, this is its old state with the new values applied, not the
            // fresh one.
            if (converted) {
                created = std::make_shared<MemoryPosition>(name, newState, false);
            } else {
                created = std::make_shared<MemoryPosition>(name, fresh, false);
                write(created->m_State);
            }
            created->m_IsPersistent = setPersistent && persistent;
            m_Variables.push_back(created);
            variable = created.get();
            changed = true;
        } else {
            return false; // removed while it was converted
        }
        if (changed) {
            UpdateStateSingleton(*variable);
            report = ReportCopy(*variable);
        }
    }
    // Logged after the lock is released. For a write that converted nothing, the result still has
    // failed at false.
    LogConversionFailure(name, contentType, conversion);
    OnVariableChanged(report);
    return existed;
}

bool ProgramMemory::SetVariablePos(std::string_view name, const DataTypes::RobotState& state, bool create,
                                   StoreContentType contentType, bool persistent)
{
    // Reduces the state to its pose and joints, so an existing variable keeps whatever else its
    // own state contains. The lambda refers to this local, which is fine because StorePosition
    // uses it only during the call.
    const PositionValues given(state);
    return StorePosition(name, create, contentType, persistent, true, state,
                         [&given](DataTypes::RobotState& target) { given.WriteTo(target); });
}

bool ProgramMemory::TryStoreCycleVariablePos(std::string_view name, const DataTypes::RobotState& state,
                                             StoreContentType contentType)
{
    const PositionValues given(state);
    bool missed = false;
    StorePosition(
        name, true, contentType, false, true, state, [&given](DataTypes::RobotState& target) { given.WriteTo(target); },
        &missed);
    return CountMiss(missed);
}

bool ProgramMemory::SetVariablePosJoint(std::string_view name, bool create, double a1, double a2, double a3, double a4,
                                        double a5, double a6, double e1, double e2, double e3, bool /*persistent*/)
{
    // A1..A6 take indices 0 to 5 and E1..E3 indices 6 to 8. The other joint arrays here use the
    // same layout.
    const std::array<float, 9> joints = {static_cast<float>(a1), static_cast<float>(a2), static_cast<float>(a3),
                                         static_cast<float>(a4), static_cast<float>(a5), static_cast<float>(a6),
                                         static_cast<float>(e1), static_cast<float>(e2), static_cast<float>(e3)};
    return StoreJoints(name, create, joints);
}

bool ProgramMemory::TryStoreCycleVariablePosJoint(std::string_view name, bool create,
                                                  const std::array<double, 9>& joints)
{
    std::array<float, 9> given{};
    for (std::size_t j = 0; j < 9; ++j)
        given[j] = static_cast<float>(joints[j]);
    bool missed = false;
    StoreJoints(name, create, given, &missed);
    return CountMiss(missed);
}

bool ProgramMemory::StoreJoints(std::string_view name, bool create, const std::array<float, 9>& joints, bool* missed)
{
    // Built once, on the first call, and then shared read-only by all threads, so later calls need
    // not construct a state that matters only when a variable is created.
    static const DataTypes::RobotState kFresh;
    return StorePosition(
        name, create, StoreContentType::Joints, false, false, kFresh,
        [&joints](DataTypes::RobotState& target) { target.targetJointPos = joints; }, missed);
}

bool ProgramMemory::SetVariablePosCart(std::string_view name, bool create, double x, double y, double z, double a,
                                       double b, double c, double e1, double e2, double e3, bool /*persistent*/)
{
    const std::array<float, 6> pose = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                       static_cast<float>(a), static_cast<float>(b), static_cast<float>(c)};
    const std::array<float, 3> external = {static_cast<float>(e1), static_cast<float>(e2), static_cast<float>(e3)};
    return StorePose(name, create, pose, external);
}

bool ProgramMemory::TryStoreCycleVariablePosCart(std::string_view name, bool create, const std::array<double, 6>& pose,
                                                 const std::array<double, 3>& external)
{
    std::array<float, 6> givenPose{};
    std::array<float, 3> givenExternal{};
    for (std::size_t k = 0; k < 6; ++k)
        givenPose[k] = static_cast<float>(pose[k]);
    for (std::size_t k = 0; k < 3; ++k)
        givenExternal[k] = static_cast<float>(external[k]);
    bool missed = false;
    StorePose(name, create, givenPose, givenExternal, &missed);
    return CountMiss(missed);
}

bool ProgramMemory::StorePose(std::string_view name, bool create, const std::array<float, 6>& pose,
                              const std::array<float, 3>& external, bool* missed)
{
    static const DataTypes::RobotState kFresh;
    return StorePosition(
        name, create, StoreContentType::Cartesian, false, false, kFresh,
        [&pose, &external](DataTypes::RobotState& target) {
            target.tcp.SetTranslation(pose[0], pose[1], pose[2]);
            target.SetABC(pose[3], pose[4], pose[5]);
            // The external axes sit behind the six robot joints: external[0] goes to index 6 and
            // external[2] to index 8. Indices 0 to 5 are left for the conversion to fill in.
            for (std::size_t k = 0; k < 3; ++k)
                target.targetJointPos[6 + k] = external[k];
        },
        missed);
}

bool ProgramMemory::SetVariable(const MemoryPosition& value, StoreContentType contentType, bool overwritePersistent)
{
    return StoreVariable(value, contentType, overwritePersistent, false);
}

bool ProgramMemory::TryStoreCycleVariable(const MemoryPosition& value, StoreContentType contentType,
                                          bool overwritePersistent)
{
    bool missed = false;
    StoreVariable(value, contentType, overwritePersistent, false, &missed);
    return CountMiss(missed);
}

bool ProgramMemory::StoreVariable(const MemoryPosition& value, StoreContentType contentType, bool overwritePersistent,
                                  bool onlyIfMissing, bool* missed)
{
    // Numbers carry no pose to convert.
    const bool converts = Converts(contentType) && value.m_Type == MemoryPosition::TypePosition;
    // Whether an existing variable is left as it is.
    auto keeps = [&](const MemoryPosition& stored) {
        // With overwritePersistent false, a stored persistent variable is kept and the setter
        // still returns true, because the variable existed. A non-persistent one is replaced
        // whatever that argument says, unless onlyIfMissing is set.
        return onlyIfMissing || (stored.m_IsPersistent && !overwritePersistent);
    };

    std::shared_ptr<const MemoryPosition> report;
    ConversionResult conversion;
    // Points at the caller's value as long as nothing is converted, which saves copying it into
    // work. The storing phase below reads through this pointer in both cases.
    const MemoryPosition* candidate = &value;
    MemoryPosition work;
    if (converts) {
        PositionValues previous;
        std::array<float, 9> seed{};
        {
            const std::unique_lock lock = LockVariables(missed);
            if (Missed(missed))
                return false;
            const MemoryPosition* stored = Find(value.m_Name);
            // Leaving here spares a conversion whose result would be thrown away.
            if (stored != nullptr && keeps(*stored))
                return true;
            previous = PositionValues(stored != nullptr ? stored->m_State : value.m_State);
            seed = SeedJoints();
        }
        work = value;
        conversion = Convert(work.m_State, contentType, previous, seed, missed);
        if (missed != nullptr && *missed)
            return false;
        candidate = &work;
    }

    bool existed = false;
    {
        const std::unique_lock lock = LockVariables(missed);
        if (Missed(missed))
            return false;
        MemoryPosition* variable = Find(candidate->m_Name);
        bool changed = false;
        if (variable != nullptr) {
            existed = true;
            // Asked again although the first phase may have asked already: the variable can have
            // appeared or been replaced while the lock was free, and without a conversion this is
            // the first check.
            if (keeps(*variable))
                return true;
            // MemoryPosition equality without the name, which matched.
            changed = variable->m_Type != candidate->m_Type ||
                (candidate->m_Type == MemoryPosition::TypeNumber
                     ? !SameNumber(variable->m_Value, candidate->m_Value)
                     : !SamePosition(variable->m_State, candidate->m_State));
            // Replaced in place: the stored objects never leave the memory
            // (the hook gets copies), and the name and flags stay.
            variable->m_Type = candidate->m_Type;
            variable->m_State = candidate->m_State;
            variable->m_Value = candidate->m_Value;
        } else {
            auto created = std::make_shared<MemoryPosition>(*candidate);
            // Needed because NameMatches lowers only the query: stored as "Part1", the variable
            // could not be found, and each further store would add another copy.
            created->m_Name = ToLowerCase(created->m_Name);
            m_Variables.push_back(created);
            variable = created.get();
            changed = true;
        }
        if (changed) {
            // Also a persistent variable's change reaches the state object,
            // or it would be lost at the next start.
            UpdateStateSingleton(*variable);
            if (!variable->m_IsPersistent)
                report = ReportCopy(*variable);
        }
    }
    LogConversionFailure(candidate->m_Name, contentType, conversion);
    OnVariableChanged(report);
    return existed;
}

void ProgramMemory::ChangeNumVariable(const std::string& name, double value)
{
    MemoryPosition existing;
    if (!TryGetVariable(name, existing))
        return;
    MemoryPosition variable(name, value, false);
    // Matters only if the variable disappears between the read and the store. It is then created
    // again from this value, flag included; an existing one keeps its own flag.
    variable.m_IsPersistent = existing.m_IsPersistent;
    // Overwriting is allowed because an operator may edit persistent variables too; with false the
    // edit of one would be dropped without notice.
    StoreVariable(variable, StoreContentType::Unchanged, true, false);
}

void ProgramMemory::ChangePositionVariable(const std::string& name, const std::array<float, 15>& values)
{
    MemoryPosition existing;
    if (!TryGetVariable(name, existing))
        return;
    // Starts from the stored state, so members other than the pose and joints set below carry
    // over.
    DataTypes::RobotState state = existing.m_State;
    state.tcp.SetTranslation(values[0], values[1], values[2]);
    state.SetABC(values[3], values[4], values[5]);
    // The six pose values come first, so values[6] is A1, values[11] is A6 and values[14] is E3.
    for (std::size_t j = 0; j < 9; ++j)
        state.targetJointPos[j] = values[6 + j];
    MemoryPosition variable(name, state, false);
    variable.m_IsPersistent = existing.m_IsPersistent;
    StoreVariable(variable, StoreContentType::Both, true, false);
}

bool ProgramMemory::EraseVariable(std::string_view name)
{
    // Declared before the lock, so it is destroyed after it: if this was the last reference, the
    // variable is freed with the mutex already released.
    std::shared_ptr<MemoryPosition> removed;
    const std::unique_lock lock = LockVariables(nullptr);
    auto it = std::find_if(m_Variables.begin(), m_Variables.end(),
                           [name](const std::shared_ptr<MemoryPosition>& v) { return NameMatches(v->m_Name, name); });
    if (it == m_Variables.end())
        return false;
    removed = std::move(*it);
    // Erasing, rather than swapping with the last element, keeps the remaining variables in
    // creation order, which GetVariableNames returns.
    m_Variables.erase(it);
    return true;
}

// ---- Matrix definitions -------------------------------------------------------

void ProgramMemory::SetMatrixDefinition(std::string_view name, const MatrixDefinition& definition, bool fromLogicIpo)
{
    // Lowered before the lock is taken, which keeps the string work out of the locked part. The
    // map compares keys exactly, so each access has to lower its name the same way.
    std::string key = ToLowerCase(name);
    const std::unique_lock lock = LockVariables(nullptr);
    // Operator[] adds an empty entry or finds the existing one, so creating and replacing share
    // this path. The later store also decides fromLogicIpo, whichever side stored the matrix
    // before.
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
