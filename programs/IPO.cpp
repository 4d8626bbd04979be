// The interpreter's wiring: construction, hooks, path generator and limits,
// offsets, events and accessors. Run control is in IPORunState.cpp, loading
// in IPOLoading.cpp.

#include "programs/IPO.h"
#include "programs/ProgramOffsets.h"

#include "programs/PathGenerator_02Linear.h"
#include "programs/ProgramMemory.h"
#include "programs/commands/Command.h"

#include "config/StateSingleton.h"
#include "core/Log.h"

#include <algorithm>
#include <utility>

namespace Zorvan::Programs {

using Logging::LogLevel;

// The lower bound is tested first, so crossed bounds give min: Clamp(5, 10, 0) returns 10. A NaN
// fails both comparisons and comes back unchanged.
float Clamp(float value, float min, float max)
{
    if (value <= min)
        return min;
    if (value >= max)
        return max;
    return value;
}

// Blocks until the loader mutex is free. The mutex is recursive, so a thread already holding it
// may nest another lock; each nested one raises the count and lowers it again in its own
// destructor.
IPO::LoaderLock::LoaderLock(IPO& ipo) : m_Ipo(ipo)
{
    m_Ipo.m_LoaderMutex.lock();
    m_Owns = true;
    // Counted only once the mutex is held, so a thread still waiting for it does not make
    // IsProgramLoading true.
    m_Ipo.m_LoaderHolders.fetch_add(1);
}

IPO::LoaderLock::LoaderLock(IPO& ipo, std::try_to_lock_t) : m_Ipo(ipo)
{
    m_Owns = m_Ipo.m_LoaderMutex.try_lock();
    // A failed try leaves the count alone. The object still exists then, so the caller has to ask
    // OwnsLock before touching what the mutex guards.
    if (m_Owns)
        m_Ipo.m_LoaderHolders.fetch_add(1);
}

IPO::LoaderLock::~LoaderLock()
{
    if (!m_Owns)
        return;
    // The count falls while the mutex is still held. For a moment IsProgramLoading can be false
    // with the mutex taken, so a false answer does not promise that a try_lock succeeds.
    m_Ipo.m_LoaderHolders.fetch_sub(1);
    m_Ipo.m_LoaderMutex.unlock();
}

// m_Programs starts as an empty list, not as null, because readers dereference what GetPrograms
// returns without a check. The browser's callback captures this object, which is neither copied
// nor moved.
IPO::IPO(IpoType type)
    : m_ProgramStartTime(SteadyClock::now()), m_IpoType(type), m_Programs(std::make_shared<const ProgramList>()),
      m_Browser([this](std::filesystem::path& folder) { FillProgramFolder(folder); })
{
}

IPO::~IPO()
{
    // Detached jobs work on this object and may use its path generator, so they have to end before
    // the generator is taken away.
    m_Workers.Wait();
    // The path thread calls back into this object: it ends first.
    std::shared_ptr<PathGenerator> generator;
    {
        std::lock_guard lock(m_PathGenMutex);
        generator = std::move(m_PathGen);
    }
    // This ends the generator only when no other holder has a copy from GetPathGenerator. Its
    // error callback captures this object, so such copies must be gone by now.
    generator.reset();
}

const char* IPO::GetIPOName() const
{
    switch (m_IpoType) {
    case LOGIC: return "LogicIPO";
    case MOVETO: return "MoveToIPO";
    default: return "IPO";
    }
}

// The interpreter has a single run-state hook, so for the motion and logic types this replaces one
// set earlier through SetRunStateHook. The hook keeps the raw pointer: memory has to outlive it.
// The move-to interpreter gets no hook here.
void IPO::SetMemory(ProgramMemory* memory)
{
    m_ProgramMemory = memory;
    if (memory == nullptr)
        return;
    // "#programrunning" and "#logicprogramrunning" follow the run state.
    if (m_IpoType == MOTION)
        SetRunStateHook([memory](bool running) { memory->OnProgramRunStateChanged(running); });
    else if (m_IpoType == LOGIC)
        SetRunStateHook([memory](bool running) { memory->OnLogicProgramRunStateChanged(running); });
}

void IPO::SetErrorHook(ErrorHook hook)
{
    // An empty function is held as a null pointer, so the callers need to test only the pointer. A
    // call already under way has its own copy, so the replaced hook may still be running after
    // this returns.
    auto held = hook ? std::make_shared<const ErrorHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(m_HookMutex);
    m_ErrorHook = std::move(held);
}

void IPO::SetEventHook(EventHook hook)
{
    auto held = hook ? std::make_shared<const EventHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(m_HookMutex);
    m_EventHook = std::move(held);
}

void IPO::SetRunStateHook(RunStateHook hook)
{
    auto held = hook ? std::make_shared<const RunStateHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(m_HookMutex);
    m_RunStateHook = std::move(held);
}

void IPO::SetSleepFunction(SleepFunction sleep)
{
    std::lock_guard lock(m_HookMutex);
    m_Sleep = std::move(sleep);
}

void IPO::ReportError(bool stopped)
{
    std::shared_ptr<const ErrorHook> hook;
    {
        // Only the pointer is copied under the lock. The hook runs after its release, so it may
        // install or remove hooks itself without deadlocking on this non-recursive mutex.
        std::lock_guard lock(m_HookMutex);
        hook = m_ErrorHook;
    }
    if (hook)
        (*hook)(this, stopped);
}

void IPO::CallRunStateHook(bool running)
{
    std::shared_ptr<const RunStateHook> hook;
    {
        std::lock_guard lock(m_HookMutex);
        hook = m_RunStateHook;
    }
    if (hook)
        (*hook)(running);
}

void IPO::SetReplayRunning(bool running)
{
    // The flag is stored before the hook is told, so a hook that asks GetRunState sees the new
    // state. The hook is called even when the flag did not change.
    m_ReplayRunning.store(running);
    CallRunStateHook(running);
}

void IPO::UpdateRunstate() { CallRunStateHook(m_ReplayRunning.load()); }

void IPO::SendCRIServerCallback(CRIEventType event, int commandIdx, int programIdx, const std::string& text)
{
    std::shared_ptr<const EventHook> hook;
    {
        std::lock_guard lock(m_HookMutex);
        hook = m_EventHook;
    }
    if (!hook)
        return;
    // The file name below is a reference into this list, so the snapshot has to live until the
    // hook returns, even if a load publishes a new list meanwhile.
    const std::shared_ptr<const ProgramList> programs = GetPrograms();
    // Gives the reference something lasting to bind to when programIdx names no program, such as
    // -1 or an index equal to the list's size.
    static const std::string none;
    const std::string& file = programIdx >= 0 && static_cast<std::size_t>(programIdx) < programs->size()
        ? (*programs)[static_cast<std::size_t>(programIdx)].m_FileName
        : none;
    (*hook)(event, commandIdx, programIdx, file, text);
}

// ---- Path generator and limits

void IPO::InitPathGen(PathGenType type, float smoothDistCart, float smoothDistJoint, int lookAhead)
{
    if (type == PathGenType::Joint01)
        Log::addWarn(
            "Deprecated path generator 01Joint requested. This is no longer supported, using 02Linear instead");
    auto generator = std::make_shared<PathGenerator_02Linear>(smoothDistCart, smoothDistJoint, lookAhead);
    // Installed before the generator is published, so no other thread can obtain it without the
    // callback.
    generator->SetErrorCallback([this](const std::string& text) {
        // The failure of a path a stopped or replaced run asked for is not
        // the present run's (the generator has logged it).
        if (IsOwnPath())
            SendCRIServerCallback(EXECERROR, m_CurrentCommandIdx.load(), m_ActiveProgramIdx.load(), text);
    });
    std::shared_ptr<PathGenerator> old;
    {
        std::lock_guard lock(m_PathGenMutex);
        old = std::exchange(m_PathGen, std::move(generator));
        // The type is kept as requested: after a request for Joint01, GetPathGenSettings reports
        // Joint01 although the linear generator was built. Neither m_Limits nor a kinematic is
        // handed to the new generator here, so SetMotionLimits and SetPathGenKinematics have to
        // follow.
        m_PathGenSettings = {type, smoothDistCart, smoothDistJoint, lookAhead};
    }
    // The old generator's path thread ends outside the lock.
}

bool IPO::HasPathGenerator() const
{
    std::lock_guard lock(m_PathGenMutex);
    return m_PathGen != nullptr;
}

IPO::PathGenSettings IPO::GetPathGenSettings() const
{
    std::lock_guard lock(m_PathGenMutex);
    return m_PathGenSettings;
}

std::shared_ptr<PathGenerator> IPO::GetPathGenerator() const
{
    std::lock_guard lock(m_PathGenMutex);
    return m_PathGen;
}

void IPO::SetPathGenKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic)
{
    // Ownership ends here either way: without a generator the kinematic is destroyed when the call
    // returns.
    if (const std::shared_ptr<PathGenerator> generator = GetPathGenerator())
        generator->SetKinematics(std::move(kinematic));
}

// Calls fn exactly once, with or without a generator. The pointer is valid only during the call,
// since the kinematic may be replaced once the lock is released.
void IPO::WithPathGenKinematics(const std::function<void(const Kinematic::RobotKinematic*)>& fn) const
{
    const std::shared_ptr<PathGenerator> generator = GetPathGenerator();
    if (!generator) {
        fn(nullptr);
        return;
    }
    std::lock_guard lock(generator->m_KinematicMutex);
    fn(generator->m_Kinematic.get());
}

void IPO::SetMotionLimits(const DataTypes::MotionLimits& limits)
{
    std::shared_ptr<PathGenerator> generator;
    {
        std::lock_guard lock(m_PathGenMutex);
        // Stored even without a generator, so GetMotionLimits answers with the last limits given.
        // The generator is called after the lock is released.
        m_Limits = limits;
        generator = m_PathGen;
    }
    if (!generator)
        return;
    const StateSingleton& state = StateSingleton::Instance();
    generator->Init(state.m_PathOptimize, state.m_PathSlicingMS, m_IpoType != MOTION);
    generator->InitVelAcc(limits);
}

DataTypes::MotionLimits IPO::GetMotionLimits() const
{
    std::lock_guard lock(m_PathGenMutex);
    return m_Limits;
}

void IPO::SetPathUnavailable()
{
    // Moved on before either branch, so the present path turns stale at once. With both numbers at
    // 4, this makes m_PathNumber 5 and IsOwnPath false, until a new request takes the 5; a late
    // failure of the old computation is then not reported.
    m_PathNumber.fetch_add(1);
    // A path still coming to rest is kept until the arm stands; the fresh
    // one is planned after that (ApplyPathRequests, EndHalt).
    if (m_Halting.load()) {
        m_PathResetPending.store(true);
        return;
    }
    if (const std::shared_ptr<PathGenerator> generator = GetPathGenerator())
        generator->SetPathUnavailable();
}

int IPO::GetNrRobotJoints() const
{
    const std::shared_ptr<PathGenerator> generator = GetPathGenerator();
    return generator ? generator->GetNrRobotJoints() : 0;
}

int IPO::GetNrExternalJoints() const
{
    const std::shared_ptr<PathGenerator> generator = GetPathGenerator();
    return generator ? generator->GetNrExternalJoints() : 0;
}

// ---- Offsets

void IPO::OffsetSet(const std::array<float, 9>& joint, const std::array<float, 6>& cart)
{
    // The values are written in place, because loaded commands hold pointers to these arrays;
    // replacing the storage would leave them dangling.
    StoreOffsets(m_JointOffset, joint);
    StoreOffsets(m_CartOffset, cart);
    if (m_IpoType != MOTION)
        return;
    const auto& j = joint;
    const auto& c = cart;
    // Prints the arguments instead of the members, so the line shows this call's values even if
    // another thread stores new offsets meanwhile.
    Log::instance()->addInternal(LogLevel::INFO,
                                 "%s: Offset defined: joint %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf   %0.1lf "
                                 "%0.1lf %0.1lf   cart %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf ",
                                 GetIPOName(), j[0], j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8], c[0], c[1], c[2],
                                 c[3], c[4], c[5]);
}

void IPO::OffsetReset()
{
    const std::array<float, 9> j{};
    const std::array<float, 6> c{};
    StoreOffsets(m_JointOffset, j);
    StoreOffsets(m_CartOffset, c);
    if (m_IpoType != MOTION)
        return;
    Log::instance()->addInternal(LogLevel::INFO,
                                 "%s: Offset reset: joint %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf   %0.1lf "
                                 "%0.1lf %0.1lf   cart %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf ",
                                 GetIPOName(), j[0], j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8], c[0], c[1], c[2],
                                 c[3], c[4], c[5]);
}

// ---- Accessors

IPO::RunState IPO::GetRunState() const
{
    // The running flag wins over the command index. With the flag false, index -1 gives STOPPED
    // and index 0, the first command, already gives PAUSED.
    if (m_ReplayRunning.load())
        return RUNNING;
    return m_CurrentCommandIdx.load() == -1 ? STOPPED : PAUSED;
}

bool IPO::IsRunningOrPaused() const { return m_ReplayRunning.load() || m_CurrentCommandIdx.load() != -1; }

// Counts every LoaderLock holder, so this is also true during an unload or a start-at, not just
// while files are read.
bool IPO::IsProgramLoading() const { return m_LoaderHolders.load() > 0; }

bool IPO::IsProgramLoaded() const { return !IsProgramLoading() && !GetPrograms()->empty(); }

std::shared_ptr<const ProgramList> IPO::GetPrograms() const
{
    std::lock_guard lock(m_ProgramsMutex);
    return m_Programs;
}

void IPO::PublishPrograms(std::shared_ptr<const ProgramList> programs)
{
    // Keeps the rule that m_Programs is never null; unloading can therefore be published as null
    // or as an empty list.
    if (!programs)
        programs = std::make_shared<const ProgramList>();
    {
        std::lock_guard lock(m_ProgramsMutex);
        std::swap(m_Programs, programs);
    }
    // The old list (and its commands, unless a reader still holds it) goes
    // outside the lock.
}

std::string IPO::GetMainProgramFile() const
{
    const std::shared_ptr<const ProgramList> programs = GetPrograms();
    return programs->empty() ? std::string() : programs->front().m_FileName;
}

std::shared_ptr<const ProgramList> IPO::GetPrograms(int& activeIdx) const
{
    // The active index is only ever stored against the list published at
    // that moment (a load or unload resets it to 0 before it publishes):
    // when the same list is still published after the index was read, the
    // two belong together. A load in between (rare, it reads files) only
    // repeats the read.
    std::shared_ptr<const ProgramList> programs = GetPrograms();
    for (;;) {
        activeIdx = m_ActiveProgramIdx.load();
        std::shared_ptr<const ProgramList> again = GetPrograms();
        // Example: list A is read, then index 2, then a load publishes B. The comparison fails,
        // and the next pass pairs B with the index read anew. Comparing pointers is enough because
        // programs keeps A alive, so B cannot reuse its address.
        if (again == programs)
            break;
        programs = std::move(again);
    }
    // A list of three accepts 0 to 2. An empty list with the reset index 0 gives -1, which the
    // callers turn into an empty name or a count of 0.
    if (activeIdx < 0 || static_cast<std::size_t>(activeIdx) >= programs->size())
        activeIdx = -1;
    return programs;
}

std::string IPO::GetActiveProgramFile() const
{
    int active = -1;
    const std::shared_ptr<const ProgramList> programs = GetPrograms(active);
    return active < 0 ? std::string() : (*programs)[static_cast<std::size_t>(active)].m_FileName;
}

int IPO::GetActiveProgramCommandCount() const
{
    int active = -1;
    const std::shared_ptr<const ProgramList> programs = GetPrograms(active);
    return active < 0 ? 0 : static_cast<int>((*programs)[static_cast<std::size_t>(active)].m_Commands.size());
}

std::string IPO::GetLoadedProgramName() const
{
    // Returned as a copy made under the lock. A separate GetPrograms call may see a different
    // load, so the two results need not belong together.
    std::lock_guard lock(m_ProgramsMutex);
    return m_LoadedProgramName;
}

// ---- Detached workers

void IPO::RunDetached(std::function<void()> fn)
{
    // The handler captures this object, which stays valid because the destructor waits for the
    // workers first. A null text stands for an exception that carries no message.
    m_Workers.Run(std::move(fn), [this](const char* what) {
        if (what != nullptr)
            Log::instance()->addInternal(LogLevel::ERROR, "%s: %s", GetIPOName(), what);
        else
            Log::instance()->addInternal(LogLevel::ERROR, "%s: unknown exception in loader thread", GetIPOName());
    });
}

} // namespace Zorvan::Programs
