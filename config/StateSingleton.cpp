/*
 * Failure reasons and status messages go out through the server message hook, and display messages
 * also enter a bounded queue that DisplayGetMessage drains as it is polled. The texts, the queue,
 * the clock function and the parts counters share one non-recursive mutex, so the hook runs only
 * while that mutex is free. Run-time statistics bypass it: milliseconds gather in atomic
 * accumulators and move into the counters as whole minutes. A changed parts counter raises the
 * write request, which IsWriteQueued reports and IsWriteTimerExceeded complements with the elapsed
 * time.
 */
#include "config/StateSingleton.h"

#include "core/Filesystem.h"
#include "core/Log.h"

#include <cstdio>

namespace Zorvan {

namespace {

// A front message is removed once it has been shown longer than this.
constexpr std::chrono::nanoseconds kMessageShowTime{500999999};
constexpr int kMinuteMs = 60000;

std::string TrimTemporaryPrefix(const std::string& name)
{
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. Other names come back unchanged; a match loses its two leading folders.
    if (name.rfind("MyRobots", 0) != 0)
        return name;
    return Filesystem::TrimTopFolder(Filesystem::TrimTopFolder(name));
}

} // namespace

std::string GetHourString(int minutes)
{
    // 1500 minutes give 25 hours in total, printed as 1 day, 01 h and 00 min.
    const int hoursTotal = minutes / 60;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%3.1d days   %.2d h   %.2d min", hoursTotal / 24, hoursTotal % 24,
                  minutes % 60);
    return buffer;
}

StateSingleton& StateSingleton::Instance()
{
    static StateSingleton s_Instance;
    return s_Instance;
}

StateSingleton::StateSingleton() = default;

// Takes no lock itself: DisplayGetMessage and IsWriteTimerExceeded call it with m_Mutex held,
// which also keeps SetClock from replacing the function during the call. Locking here would
// deadlock them.
StateSingleton::Clock::time_point StateSingleton::Now() const { return ClockNow(m_Clock); }

void StateSingleton::SetClock(ClockFunction clock)
{
    std::lock_guard lock(m_Mutex);
    m_Clock = std::move(clock);
}

void StateSingleton::RelayServerMessage(const std::string& text) const
{
    // Calling an empty std::function throws, so without an installed hook the text is dropped
    // here.
    if (m_ServerMessageCallback)
        m_ServerMessageCallback(text);
}

void StateSingleton::StoreSeriousFailReason(const std::string& reason)
{
    std::lock_guard lock(m_Mutex);
    m_SeriousFailReason = reason;
}

void StateSingleton::SetSeriousFailReason(const std::string& reason)
{
    StateSingleton& state = Instance();
    state.StoreSeriousFailReason(reason);
    if (!reason.empty())
        state.RelayServerMessage("Serious Failure " + reason);
}

void StateSingleton::SetOpModeSeriousFail(const std::string& reason)
{
    Log::instance()->addInternal(Logging::LogLevel::FATAL, "Serious failure occured: %s", reason.c_str());
    SetSeriousFail(reason);
}

void StateSingleton::SetSeriousFail(const std::string& reason)
{
    StateSingleton& state = Instance();
    state.StoreSeriousFailReason(reason);
    // Stored after the reason: in the reverse order a reader could see the failure mode with an
    // old or empty reason.
    state.m_OperationMode.store(operationMode::SeriousFail);
    if (!reason.empty())
        state.RelayServerMessage("Serious Failure " + reason);
}

std::string StateSingleton::GetSeriousFailReason() const
{
    std::lock_guard lock(m_Mutex);
    return m_SeriousFailReason;
}

void StateSingleton::ServerSetMessage(const std::string& text) { Instance().RelayServerMessage(text); }

void StateSingleton::DisplayAndServerSetMessage(const std::string& text)
{
    StateSingleton& state = Instance();
    // Relayed before the lock is taken, so a hook that calls back into this object does not
    // deadlock.
    state.RelayServerMessage(text);
    std::lock_guard lock(state.m_Mutex);
    state.m_Messages.push_back(text);
    if (state.m_Messages.size() > static_cast<std::size_t>(MaxMessages))
        state.m_Messages.pop_front();
}

bool StateSingleton::DisplayGetMessage(std::string* out)
{
    std::lock_guard lock(m_Mutex);
    if (m_Messages.empty())
        return false;
    *out = m_Messages.front();
    // The front is already copied, so it can be removed below and still be returned. With A and B
    // queued and A fetched for the first time at 0 ms, a fetch at 500 ms keeps A, one at 501 ms
    // returns A and removes it, and the next returns B, timed from 501 ms.
    const Clock::time_point now = Now();
    if (m_MessageFirstRead) {
        m_MessageFirstRead = false;
        m_MessageShownTime = now;
    } else if (now - m_MessageShownTime > kMessageShowTime) {
        m_Messages.pop_front();
        m_MessageShownTime = now;
    }
    return true;
}

void StateSingleton::SetRobotGripper(const std::string& fileName)
{
    std::lock_guard lock(m_Mutex);
    m_RobotGripper = fileName;
}

std::string StateSingleton::GetRobotGripper()
{
    StateSingleton& state = Instance();
    std::lock_guard lock(state.m_Mutex);
    return state.m_RobotGripper;
}

std::string StateSingleton::GetRobotTypeNonTemporary() { return TrimTemporaryPrefix(Instance().m_RobotType); }

std::string StateSingleton::GetRobotGripperNonTemporary() { return TrimTemporaryPrefix(GetRobotGripper()); }

// The accumulator must be 0 to 3, as it indexes the array unchecked. With 59990 ms gathered,
// adding 20 gives 60010: 10 ms stay and the counter rises by one.
void StateSingleton::AddUpTime(int accumulator, SystemVar counter, int amountMs)
{
    std::atomic<int>& acc = m_UpTimeAccumulatorMs[static_cast<std::size_t>(accumulator)];
    // Compare-and-swap, so that two callers never both carry the same minute.
    int current = acc.load();
    int next;
    bool carry;
    // A failed exchange reloads current, so next and carry must be worked out afresh in every
    // round.
    do {
        next = current + amountMs;
        carry = next > kMinuteMs - 1;
        if (carry)
            next -= kMinuteMs;
    } while (!acc.compare_exchange_weak(current, next));
    // Outside the loop, so that a retried exchange cannot count its minute twice.
    if (carry)
        m_SystemVars[static_cast<std::size_t>(counter)].fetch_add(1);
}

void StateSingleton::IncreaseSystemVariables(SystemVar var, int amount)
{
    const int index = static_cast<int>(var);
    switch (var) {
    case SystemVar::UpTimeComplete:
        // Both counters get the same time but keep separate remainders, so neither carry disturbs
        // the other.
        AddUpTime(0, SystemVar::UpTimeComplete, amount);
        AddUpTime(1, SystemVar::UpTimeLast, amount);
        return;
    case SystemVar::UpTimeEnabled: AddUpTime(2, SystemVar::UpTimeEnabled, amount); return;
    case SystemVar::UpTimeMotion: AddUpTime(3, SystemVar::UpTimeMotion, amount); return;
    case SystemVar::ProgramStarts:
        m_SystemVars[static_cast<std::size_t>(SystemVar::ProgramStarts)].fetch_add(amount);
        m_SystemVars[static_cast<std::size_t>(SystemVar::ProgramStartsLast)].fetch_add(amount);
        return;
    // UpTimeLast and ProgramStartsLast also land here and are ignored; they advance only together
    // with their totals above.
    default:
        // Direction changes and platform metres count events, whatever the amount.
        if (index >= static_cast<int>(SystemVar::JointDirChangesJ1) &&
            index <= static_cast<int>(SystemVar::PlatformDist))
            m_SystemVars[static_cast<std::size_t>(index)].fetch_add(1);
        return;
    }
}

int StateSingleton::GetSystemVar(SystemVar var) const
{
    const int index = static_cast<int>(var);
    // The enum can hold any cast integer, so the range is tested before the value becomes an array
    // index.
    if (index < 0 || index >= SystemVarCount || (index > 5 && index < 10))
        return -1;
    return m_SystemVars[static_cast<std::size_t>(index)].load();
}

void StateSingleton::SetPartsGood(double value)
{
    std::lock_guard lock(m_Mutex);
    // Setting the same number again requests no write, which spares the storage file when a
    // program repeats an assignment.
    if (value != m_PartsGood)
        m_WriteQueued.store(true);
    m_PartsGood = value;
}

void StateSingleton::SetPartsBad(double value)
{
    std::lock_guard lock(m_Mutex);
    if (value != m_PartsBad)
        m_WriteQueued.store(true);
    m_PartsBad = value;
}

double StateSingleton::GetPartsGood() const
{
    std::lock_guard lock(m_Mutex);
    return m_PartsGood;
}

double StateSingleton::GetPartsBad() const
{
    std::lock_guard lock(m_Mutex);
    return m_PartsBad;
}

void StateSingleton::QueueWriteVariables() { m_WriteQueued.store(true); }

bool StateSingleton::IsWriteQueued() const { return m_WriteQueued.load(); }

bool StateSingleton::IsWriteTimerExceeded() const
{
    std::lock_guard lock(m_Mutex);
    // The limit itself counts: with the interval at 60 s, exactly 60 s after the last write is
    // already true.
    return Now() - m_LastWriteTime >= m_WriteInterval;
}

} // namespace Zorvan
