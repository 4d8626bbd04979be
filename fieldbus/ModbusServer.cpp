// The server's life (singleton, start, stop, restart, shutdown), its
// settings and hooks, the state thread with the error bits, the external-
// axis velocities, the project save and the table handlers' frame.
#include "fieldbus/ModbusServer.h"

#include "core/Log.h"
#include "fieldbus/ModbusReply.h"
#include "kinematics/KinematicState.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

namespace Zorvan::Modbus {

using Logging::LogLevel;

// The caller keeps rounds across iterations and starts it at 0, since the increment happens here.
// With count 3 the first three calls return false and the fourth logs and returns true, so a loop
// that makes one round per address never trips it.
bool LoopOverflow(int& rounds, int count, const char* what, int address)
{
    if (++rounds <= count)
        return false;
    Log::instance()->addInternal(LogLevel::ERROR,
                                 "ERROR: Modbus Watchdog overflow detected: possible infinite loop while %s %d. "
                                 "Leaving loop.",
                                 what, address);
    return true;
}

// A plain, non-owning copy of the pointer in InstanceHolder(). It is null until the first
// Instance() call and is written under InstanceMutex(), but reading it directly takes no lock.
ModbusServer* ModbusServer::instance = nullptr;

namespace {

std::mutex& InstanceMutex()
{
    // Instance() and ResetInstance() lock this before they touch the holder, so it is constructed
    // earlier and, as function statics die in reverse order, destroyed later than the server.
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<ModbusServer>& InstanceHolder()
{
    // The logger is built first so that it outlives the server, whose
    // destructor still logs and joins threads that log.
    Log::instance();
    static std::unique_ptr<ModbusServer> holder;
    return holder;
}

// The static forwarding functions of the request path.
void onReadDiscreteInputs(std::uint16_t start, int count)
{
    // The server is looked up on each call rather than remembered, so these plain functions hold
    // no pointer that ResetInstance could leave dangling.
    ModbusServer::Instance().OnReadDiscreteInputs(start, count);
}
void onReadCoils(std::uint16_t start, int count) { ModbusServer::Instance().OnReadCoils(start, count); }
void onReadInputRegisters(std::uint16_t start, int count)
{
    ModbusServer::Instance().OnReadInputRegisters(start, count);
}
void onReadHoldingRegisters(std::uint16_t start, int count)
{
    ModbusServer::Instance().OnReadHoldingRegisters(start, count);
}
void onWriteCoils(std::uint16_t start, int count) { ModbusServer::Instance().OnWriteCoils(start, count); }
void onWriteHoldingRegisters(std::uint16_t start, int count)
{
    ModbusServer::Instance().OnWriteHoldingRegisters(start, count);
}

// Joining the calling thread itself would throw; a shutdown that runs on
// one of the server's threads (coil 51) leaves that one to end by itself.
void JoinOrDetach(std::thread& thread)
{
    // An empty or already joined thread object is skipped, which lets JoinThreads run repeatedly
    // and before the first start.
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

} // namespace

ModbusServer& ModbusServer::Instance()
{
    std::lock_guard<std::mutex> lock(InstanceMutex());
    std::unique_ptr<ModbusServer>& holder = InstanceHolder();
    if (!holder) {
        // The constructor runs with InstanceMutex() held. It must not call Instance() itself,
        // because the mutex is not recursive and the thread would block on its own lock.
        holder.reset(new ModbusServer());
        instance = holder.get();
    }
    return *holder;
}

void ModbusServer::ResetInstance()
{
    std::unique_ptr<ModbusServer> old;
    {
        std::lock_guard<std::mutex> lock(InstanceMutex());
        old = std::move(InstanceHolder());
        // Until old is reset below, two servers exist side by side. A caller of Instance() that
        // gets the lock in between already receives the new one.
        InstanceHolder().reset(new ModbusServer());
        instance = InstanceHolder().get();
    }
    // Destroyed outside the lock: its threads may still call Instance().
    old.reset();
}

void ModbusServer::InstallCallbacks()
{
    Callbacks::SetupCallbacks(onReadDiscreteInputs, onReadCoils, onReadInputRegisters, onReadHoldingRegisters,
                              onWriteCoils, onWriteHoldingRegisters);
}

ModbusServer::ModbusServer()
{
    // Non-blocking, so neither a wake nor the drain in Shutdown can hang. If creation fails the
    // descriptor is negative, and each user of it here checks for that first.
    m_WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    InstallCallbacks();
}

ModbusServer::~ModbusServer()
{
    // The threads have to end before the descriptor is closed: the listener waits on it, and a
    // closed number could be reused for another file.
    Shutdown();
    if (m_WakeFd >= 0)
        close(m_WakeFd);
}

// ---- Settings -----------------------------------------------------------------

void ModbusServer::Init(std::shared_ptr<MapHandler> link)
{
    std::lock_guard<std::mutex> lock(m_HookMutex);
    // A thread that already took the former link holds its own shared_ptr, so replacing the member
    // here does not destroy the object under it.
    m_Link = std::move(link);
}

void ModbusServer::SetShutdownHook(ShutdownHook hook)
{
    std::lock_guard<std::mutex> lock(m_HookMutex);
    m_ShutdownHook = std::move(hook);
}

void ModbusServer::SetSaveProjectHook(SaveProjectHook hook)
{
    std::lock_guard<std::mutex> lock(m_HookMutex);
    m_SaveProjectHook = std::move(hook);
}

// Stored without a lock, unlike the hooks, so it has to be set before the threads that call Now()
// are running.
void ModbusServer::SetClock(ClockFunction clock) { m_Clock = std::move(clock); }

void ModbusServer::SetWaits(std::chrono::milliseconds select, std::chrono::milliseconds incompleteRequest)
{
    m_SelectWaitMs.store(select.count());
    m_IncompleteRequestMs.store(incompleteRequest.count());
}

// Adds 1 to the eventfd counter. The descriptor then stays readable until someone reads it, so a
// wake sent just before the listener begins to wait is not lost, and several wakes merge into one.
void ModbusServer::WakeListener()
{
    if (m_WakeFd < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_WakeFd, &one, sizeof one);
}

ModbusServer::Clock::time_point ModbusServer::Now() const { return ClockNow(m_Clock); }

std::shared_ptr<MapHandler> ModbusServer::GetLink() const
{
    std::lock_guard<std::mutex> lock(m_HookMutex);
    return m_Link;
}

// ---- Life -----------------------------------------------------------------------

void ModbusServer::Start()
{
    std::lock_guard<std::mutex> lock(m_ControlMutex);
    StartLocked();
}

void ModbusServer::StartLocked()
{
    // Both conditions count because the two change at different moments. After Stop, m_Running is
    // already false while the context still exists, and a Start in that interval does nothing.
    if (m_Context.load() != nullptr || m_Running.load())
        return;
    Log::instance()->addInternal(LogLevel::INFO, "Modbus: Starting server");
    // A listener still winding down (no context, not running) is past its
    // serving loop: wait for it to free its mapping, so that the new one
    // never shares it.
    std::lock_guard<std::mutex> threads(m_ThreadMutex);
    // Assigning to a std::thread that is still joinable terminates the process, so the old thread
    // objects must be emptied before the two assignments below.
    JoinThreads();
    // Both flags are set before the threads exist. A restart request left from the last run must
    // not reach the new listener, and UpdateState would leave its loop at once if it found
    // m_Running false.
    m_RestartRequested.store(false);
    m_Running.store(true);
    m_ListenerThread = std::thread(&ModbusServer::Listener, this);
    m_StateThread = std::thread(&ModbusServer::UpdateState, this);
}

void ModbusServer::Stop()
{
    std::lock_guard<std::mutex> lock(m_ControlMutex);
    if (m_Context.load() == nullptr || !m_Running.load())
        return;
    Log::instance()->addInternal(LogLevel::INFO, "Modbus: Stopping server");
    // The flag is cleared before either thread is woken, so that each finds it false when it
    // checks. Stop does not join; the thread objects stay joinable until the next start or
    // Shutdown.
    m_Running.store(false);
    m_StateWait.notify_all();
    WakeListener();
}

void ModbusServer::Restart()
{
    std::lock_guard<std::mutex> lock(m_ControlMutex);
    // Only the two settled states lead to an action. While the server is starting (running, no
    // context yet) or winding down (context, no longer running), the call changes nothing.
    const bool context = m_Context.load() != nullptr;
    const bool running = m_Running.load();
    if (context && running) {
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Restarting server");
        // Set before the wake, so that the woken listener finds the request. m_Running stays true,
        // and the state thread carries on through the restart.
        m_RestartRequested.store(true);
        WakeListener();
    } else if (!context && !running) {
        StartLocked();
    }
}

void ModbusServer::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_ControlMutex);
        if (m_Context.load() != nullptr && m_Running.load())
            Log::instance()->addInternal(LogLevel::INFO, "Modbus: Stopping server");
        // Cleared whatever the state, unlike in Stop, so that a server whose listener has not yet
        // created its context is ended as well.
        m_Running.store(false);
        {
            // The waiting thread tests m_Running and falls asleep under this mutex. Taking it here
            // keeps the notification from landing between that test and the sleep, where it would
            // be missed.
            std::lock_guard<std::mutex> waitLock(m_StateWaitMutex);
            m_StateWait.notify_all();
        }
        WakeListener();
    }
    // Joined without the control lock: a handler on the listener (the
    // shutdown coil) may call Stop meanwhile. A Start cannot spawn new
    // threads before these ended: it waits for this lock.
    std::lock_guard<std::mutex> threads(m_ThreadMutex);
    JoinThreads();
    if (m_WakeFd >= 0) {
        // Reading an eventfd sets its counter back to 0. A wake that was never consumed would
        // otherwise end the first wait of the next listener at once. With nothing pending the read
        // simply fails.
        std::uint64_t drained = 0;
        [[maybe_unused]] const ssize_t got = read(m_WakeFd, &drained, sizeof drained);
    }
}

void ModbusServer::JoinThreads()
{
    JoinOrDetach(m_ListenerThread);
    JoinOrDetach(m_StateThread);
}

// ---- State thread -----------------------------------------------------------------

std::uint32_t ModbusServer::KinematicErrorBits(int kinematicState)
{
    using namespace Kinematic;
    // Turns a table address into its mask bit: 2043 gives bit 0 and 2063 gives bit 20, so the
    // whole range fits in 32 bits. An address below FirstErrorBit would wrap around and make the
    // shift invalid.
    auto bit = [](unsigned address) { return std::uint32_t{1} << (address - FirstErrorBit); };
    // The good state sets bit 1 alone (mask 0x2), without the general error bit 2043 that the
    // other states carry.
    if (kinematicState == KinOK)
        return bit(2044);
    unsigned address;
    switch (kinematicState) {
    case LinkageLimited: address = 2046; break;
    case JointLimitMin:
    case JointDiffMin: address = 2049; break;
    case JointLimitMax:
    case JointDiffMax: address = 2050; break;
    case KinCenter: address = 2051; break;
    case KinReach: address = 2052; break;
    case KinWrist: address = 2053; break;
    case KinWorkSpace: address = 2054; break;
    case Singularity: address = 2055; break;
    case Trilateration: address = 2056; break;
    case VBoxXPos:
    case VBoxXNeg:
    case VBoxYPos:
    case VBoxYNeg:
    case VBoxZPos:
    case VBoxZNeg: address = 2057; break;
    case JointNAN: address = 2058; break;
    case Velocity: address = 2059; break;
    case VariableNotFound: address = 2060; break;
    case BrakeActive: address = 2061; break;
    case MotionNotAllowed: address = 2062; break;
    case JointRollover: address = 2063; break;
    // A code without a case of its own is still reported as an error: 2045 together with 2043
    // gives the mask 0x5.
    default: address = 2045; break;
    }
    // For JointLimitMax the address is 2050, which is bit 7; with bit 0 for 2043 the mask is 0x81.
    return bit(FirstErrorBit) | bit(address);
}

void ModbusServer::UpdateState()
{
    // Taken once per run of the thread, so a link passed to Init later is used only after the next
    // start.
    const std::shared_ptr<MapHandler> link = GetLink();
    while (m_Running.load()) {
        // Without a link there are no cycles to wait for. The thread idles until m_Running is
        // cleared, and the predicate keeps a spurious wake-up from ending the wait early.
        if (!link) {
            std::unique_lock<std::mutex> lock(m_StateWaitMutex);
            m_StateWait.wait_for(lock, StateWaitTimeout, [this] { return !m_Running.load(); });
            continue;
        }
        int kinematicState = 0;
        // A wait without a new cycle returns to the loop condition, so m_Running is tested again
        // even when the robot publishes nothing.
        if (!link->WaitForNewCycle(StateWaitTimeout, kinematicState))
            continue;
        // The listener merges the mask into both bit tables before the next
        // request; this thread never touches the mapping.
        m_ErrorBits.fetch_or(KinematicErrorBits(kinematicState));
    }
}

// ---- External-axis velocities and the project save ---------------------------------

bool ModbusServer::GetExternalJointVelocity(int axis, float& velocity) const
{
    // Set first, so that the caller has a defined 0 on every path that returns false.
    velocity = 0.0f;
    if (axis < 0 || axis > 2)
        return false;
    const std::int32_t raw = m_ExternalVelocities[static_cast<std::size_t>(axis)].load();
    // A commanded velocity of zero is reported like no command at all. Otherwise the raw value
    // counts tenths: 125 becomes 12.5 and -50 becomes -5.0.
    if (raw == 0)
        return false;
    velocity = static_cast<float>(raw) * 0.1f;
    return true;
}

void ModbusServer::ResetExternalJointVelocities()
{
    // Counted first: a listener publishing registers it read before this
    // reset sees the count change afterwards and zeroes again.
    m_VelocityResets.fetch_add(1);
    // Three separate stores: a reader in between may find one axis already at 0 and another still
    // at its old velocity.
    for (std::atomic<std::int32_t>& velocity : m_ExternalVelocities)
        velocity.store(0);
}

void ModbusServer::SaveProject()
{
    SaveProjectHook hook;
    {
        std::lock_guard<std::mutex> lock(m_HookMutex);
        // Copied so that the hook runs without m_HookMutex. Called under the lock, a hook that
        // used SetSaveProjectHook or GetLink would deadlock.
        hook = m_SaveProjectHook;
    }
    if (!hook || !hook())
        Log::instance()->addInternal(LogLevel::ERROR, "Modbus: Could not save project, no project manager");
}

// ---- Coil edges ------------------------------------------------------------------

namespace {
void RequireMapping(const void* mapping)
{
    // The exception derives from std::exception, so an edge test made during a coil write ends in
    // the catch block of OnWriteCoils and is logged there.
    if (mapping == nullptr)
        throw std::logic_error("Modbus mapping table not initialized yet");
}
} // namespace

bool ModbusServer::CoilRisingEdge(std::uint16_t address) const
{
    RequireMapping(m_Mapping.get());
    const Tables& tables = m_Mapping->GetTables();
    // Both sizes are checked, since the live table and the previous image are separate arrays; an
    // image that has not been filled yet yields no edge instead of an access past its end.
    if (address >= tables.coilCount || address >= m_PreviousCoils.size())
        return false;
    // Previous 0 and current 1 is a rising edge; 1 written over 1 is not. The answer holds only
    // until OnWriteCoils copies the table into m_PreviousCoils, so handlers must ask during the
    // write.
    return tables.coils[address] != 0 && tables.coils[address] != m_PreviousCoils[address];
}

bool ModbusServer::CoilFallingEdge(std::uint16_t address) const
{
    RequireMapping(m_Mapping.get());
    const Tables& tables = m_Mapping->GetTables();
    if (address >= tables.coilCount || address >= m_PreviousCoils.size())
        return false;
    return tables.coils[address] == 0 && m_PreviousCoils[address] != 0;
}

bool ModbusServer::CoilChanged(std::uint16_t address) const
{
    RequireMapping(m_Mapping.get());
    const Tables& tables = m_Mapping->GetTables();
    if (address >= tables.coilCount || address >= m_PreviousCoils.size())
        return false;
    return tables.coils[address] != m_PreviousCoils[address];
}

// ---- Table handlers ----------------------------------------------------------------

void ModbusServer::OnReadDiscreteInputs(std::uint16_t start, int count)
{
    // The logged range is inclusive: start 10 with count 5 reads "10 - 14". The line is written
    // even when there is no mapping or link to handle the request.
    if (m_LoggingEnabled.load())
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Reading discrete input %d - %d (%d inputs)",
                                     static_cast<int>(start), start + count - 1, count);
    if (m_Mapping && m_ListenerLink)
        m_ListenerLink->ReadBits(m_Mapping->GetTables(), BitTable::DiscreteInputs, start, count);
}

void ModbusServer::OnReadCoils(std::uint16_t start, int count)
{
    if (m_LoggingEnabled.load())
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Reading coils %d - %d (%d coils)",
                                     static_cast<int>(start), start + count - 1, count);
    if (m_Mapping && m_ListenerLink)
        m_ListenerLink->ReadBits(m_Mapping->GetTables(), BitTable::Coils, start, count);
}

void ModbusServer::OnReadInputRegisters(std::uint16_t start, int count)
{
    if (m_LoggingEnabled.load())
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Reading input registers %d - %d (%d registers)",
                                     static_cast<int>(start), start + count - 1, count);
    if (m_Mapping && m_ListenerLink)
        m_ListenerLink->ReadInputRegisters(*this, m_Mapping->GetTables(), start, count);
}

void ModbusServer::OnReadHoldingRegisters(std::uint16_t start, int count)
{
    if (m_LoggingEnabled.load())
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Reading holding registers %d - %d (%d registers)",
                                     static_cast<int>(start), start + count - 1, count);
    // The register handlers also pass the server itself, so that the link can use its conversions
    // and SaveProject; the bit reads do without it.
    if (m_Mapping && m_ListenerLink)
        m_ListenerLink->ReadHoldingRegisters(*this, m_Mapping->GetTables(), start, count);
}

void ModbusServer::OnWriteHoldingRegisters(std::uint16_t start, int count)
{
    if (m_LoggingEnabled.load())
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Writing registers %d - %d (%d registers)",
                                     static_cast<int>(start), start + count - 1, count);
    if (m_Mapping && m_ListenerLink)
        m_ListenerLink->WriteHoldingRegisters(*this, m_Mapping->GetTables(), start, count);
}

void ModbusServer::OnWriteCoils(std::uint16_t start, int count)
{
    if (m_LoggingEnabled.load())
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Writing coils %d - %d (%d coils)",
                                     static_cast<int>(start), start + count - 1, count);
    // Besides the missing mapping this keeps a count of 0 away from the unsigned arithmetic below,
    // where start 0 would wrap and be clamped to the last address 65535.
    if (!m_Mapping || count < 1)
        return;
    const Tables& tables = m_Mapping->GetTables();
    const unsigned end = static_cast<unsigned>(start) + static_cast<unsigned>(count) - 1;
    // Clamped before narrowing: start 65530 with count 10 would end at 65539, which cut to 16 bits
    // would be 3, an address before the start.
    const auto lastAddress = static_cast<std::uint16_t>(std::min(end, 0xFFFFu));
    try {
        int rounds = 0;
        for (int i = 0; i < count; ++i) {
            const auto address = static_cast<std::uint16_t>(start + i);
            // Addresses ascend, so the first one beyond the table ends the loop; the coils before
            // it have been handled.
            if (address >= tables.coilCount)
                break;
            if (LoopOverflow(rounds, count, "writing coil", address))
                return;
            std::uint16_t handled = address;
            if (address == 51 || address == 2003) {
                // Only the change from 0 to 1 triggers the shutdown. A client that keeps writing 1
                // does not repeat it and has to write 0 in between.
                if (CoilRisingEdge(address)) {
                    Log::instance()->addInternal(LogLevel::INFO, "Modbus: Shutdown requested");
                    ShutdownHook hook;
                    {
                        // The hook is copied and then called without the lock, because a shutdown
                        // may come back into this server, for example through Shutdown, or not
                        // return at all.
                        std::lock_guard<std::mutex> lock(m_HookMutex);
                        hook = m_ShutdownHook;
                    }
                    if (hook)
                        hook(true);
                    else
                        Log::instance()->addInternal(LogLevel::WARN, "Modbus: No shutdown handler installed");
                }
            } else if (address == ClearErrorBitsCoil) {
                // Coil 2042 itself stays set, so the client must write 0 before it can clear
                // again. As addresses ascend, a request that writes 1 to both 2042 and 2043 ends
                // with 2043 cleared.
                if (CoilRisingEdge(address))
                    for (unsigned bit = FirstErrorBit; bit <= LastErrorBit; ++bit) {
                        tables.coils[bit] = 0;
                        tables.discreteInputs[bit] = 0;
                    }
            } else if (address >= FirstErrorBit && address <= LastErrorBit) {
                // Keeps the two bit tables equal for an error bit the client writes itself, with
                // any non-zero coil stored as 1.
                tables.discreteInputs[address] = tables.coils[address] != 0 ? 1 : 0;
            } else if (m_ListenerLink) {
                // One call may deal with several coils and returns the last address it handled.
                // The maximum prevents a smaller result from moving the loop backwards and
                // handling coils twice.
                handled = std::max(address, m_ListenerLink->WriteCoil(*this, tables, address, lastAddress));
            }
            // Continues after the last handled coil: with start 100 and a result of 103, i becomes
            // 3 and the next round takes 104.
            i = handled - start;
        }
        // Runs after all handlers, since their edge tests need the old image. It copies the table
        // as they left it: a coil that a handler set back to 0 is stored as 0, and the next 1 is a
        // rising edge again.
        for (int i = 0; i < count; ++i) {
            const unsigned address = static_cast<unsigned>(start) + static_cast<unsigned>(i);
            if (address >= tables.coilCount || address >= m_PreviousCoils.size())
                break;
            m_PreviousCoils[address] = tables.coils[address];
        }
    } catch (const std::exception& e) {
        // Nothing is rolled back: coils handled before the exception keep their effect. The image
        // is not updated either, so their edges are still pending for the next write.
        Log::instance()->addInternal(LogLevel::ERROR, "Exception in Modbus::OnWriteCoils (address %d, num %d): %s",
                                     static_cast<int>(start), count, e.what());
    }
}

} // namespace Zorvan::Modbus
