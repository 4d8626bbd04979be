/*
 * Holds the common ground of the protocol: time and pauses, access to the module lists, and the
 * helpers that send commands and fetch replies. Look-ups load the published snapshot and work on
 * that, so they take no protocol lock and may see a list that a set-up operation is just
 * replacing. Commands go out through SendCommand; replies are picked from the interface's table by
 * GetFreshMessage, which judges their age by Now. The clock and wait functions are therefore to be
 * set before the cycle and the bus reader use them.
 */
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "core/Timer.h"
#include "hardware/JointErrorText.h"

#include <stdexcept>
#include <thread>

namespace Zorvan::Hardware {

namespace {

// Puts the list's name in front of the standard range-check text. The result is a shared pointer
// of its own, so the module stays alive even if the list it came from is replaced.
template <typename Result, typename List>
std::shared_ptr<Result> At(const List& list, unsigned n, const char* error)
{
    try {
        return list.at(n);
    } catch (const std::out_of_range& e) {
        throw std::out_of_range(std::string(error) + e.what());
    }
}

void DefaultWait(std::chrono::nanoseconds duration, HardwareProtocolQTXCANV2::WaitKind kind)
{
    if (kind == HardwareProtocolQTXCANV2::WaitKind::Busy)
        waitMicrosBusy(
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count()));
    else
        std::this_thread::sleep_for(duration); // resumes after a signal until the time is over
}

} // namespace

HardwareProtocolQTXCANV2::HardwareProtocolQTXCANV2(std::shared_ptr<CANInterface> interface, QTXCANVersion version)
    : m_Interface(std::move(interface)), m_Version(version)
{
    // Checked before the body calls Now, which goes to the interface because no clock is set yet.
    if (!m_Interface)
        throw std::invalid_argument("QTXCANv2: no CAN interface given");
    m_EStopState = 3; // both supply bits good until the main board reports
    m_AllReferenced = true;
    m_AllReady = true;
    m_ReferencingMandatory = true;
    // Puts the stage 1 time far outside the one-second window, so a stage 2 frame that arrives
    // first does not count as following a stage 1.
    m_Shutdown.stageOneTime = Now() - std::chrono::seconds(60);
    // Room reserved up front, so that rendering error texts in the cycle need not allocate.
    m_ErrorTextScratch.reserve(256);
    m_ErrorShortScratch.reserve(128);
    m_StatusText.reserve(256);
    m_StatusShortText.reserve(128);
    m_LastErrorText.reserve(256);
}

HardwareProtocolQTXCANV2::~HardwareProtocolQTXCANV2()
{
    // The hook points at this object: it must not outlive it.
    m_Interface->ClearReceiveCallback();
}

// An empty function brings back the interface's clock, since Now tests m_Clock at each call.
void HardwareProtocolQTXCANV2::SetClock(ClockFunction clock) { m_Clock = std::move(clock); }

void HardwareProtocolQTXCANV2::SetWaitFunction(WaitFunction wait) { m_Wait = std::move(wait); }

void HardwareProtocolQTXCANV2::SetWallClock(WallClockFunction clock) { m_WallClock = std::move(clock); }

std::int64_t HardwareProtocolQTXCANV2::WallSeconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(WallClockNow(m_WallClock).time_since_epoch()).count();
}

HardwareProtocolQTXCANV2::TimePoint HardwareProtocolQTXCANV2::Now() const
{
    return m_Clock ? m_Clock() : m_Interface->Now();
}

void HardwareProtocolQTXCANV2::Wait(std::chrono::nanoseconds duration, WaitKind kind)
{
    if (m_Wait)
        m_Wait(duration, kind);
    else
        DefaultWait(duration, kind);
}

std::shared_ptr<IHardwareInterface> HardwareProtocolQTXCANV2::GetInterface() { return m_Interface; }

bool HardwareProtocolQTXCANV2::GetConnectionStatus() const { return m_Interface->IsConnected(); }

// --- Snapshots ---

std::shared_ptr<const HardwareProtocolQTXCANV2::ModuleLists> HardwareProtocolQTXCANV2::GetModuleLists() const
{
    return m_Lists.Get();
}

// Copying, changing and publishing belong under one hold of m_Mutex; otherwise two set-up
// operations could start from the same lists and the later one would undo the earlier.
std::shared_ptr<HardwareProtocolQTXCANV2::ModuleLists> HardwareProtocolQTXCANV2::CopyLists() const
{
    return m_Lists.Copy();
}

// Readers may hold the lists from here on without a lock, so the caller must not change them
// through a pointer it kept.
void HardwareProtocolQTXCANV2::PublishLists(std::shared_ptr<const ModuleLists> lists)
{
    m_Lists.Publish(std::move(lists));
}

// --- Look-ups ---

std::shared_ptr<AxisModule> HardwareProtocolQTXCANV2::GetRobotAxis(unsigned n)
{
    // The temporary snapshot lives until the end of this statement, so the list reference stays
    // valid throughout At.
    return At<AxisModule>(GetModuleLists()->m_RobotAxes, n, "tried to access invalid robot axis number: ");
}

std::shared_ptr<AxisModule> HardwareProtocolQTXCANV2::GetExternalAxis(unsigned n)
{
    return At<AxisModule>(GetModuleLists()->m_ExternalAxes, n, "tried to access invalid external axis number: ");
}

std::shared_ptr<AxisModule> HardwareProtocolQTXCANV2::GetToolAxis(unsigned n)
{
    return At<AxisModule>(GetModuleLists()->m_ToolAxes, n, "tried to access invalid tool axis number: ");
}

std::shared_ptr<AxisModule> HardwareProtocolQTXCANV2::GetPlatformAxis(unsigned n)
{
    return At<AxisModule>(GetModuleLists()->m_PlatformAxes, n, "tried to access invalid platform axis number: ");
}

std::shared_ptr<DigitalIOModule> HardwareProtocolQTXCANV2::GetDigitalIOModule(unsigned n)
{
    return At<DigitalIOModule>(GetModuleLists()->m_DIOModules, n, "tried to access invalid digital IO module number: ");
}

unsigned HardwareProtocolQTXCANV2::GetRobotAxisCount() const
{
    // Each count and each look-up loads its own snapshot. A list that shrinks between the two
    // makes a counted index throw, so a loop that needs both to agree should walk one
    // GetModuleLists result.
    return static_cast<unsigned>(GetModuleLists()->m_RobotAxes.size());
}

unsigned HardwareProtocolQTXCANV2::GetExternalAxisCount() const
{
    return static_cast<unsigned>(GetModuleLists()->m_ExternalAxes.size());
}

unsigned HardwareProtocolQTXCANV2::GetToolAxisCount() const
{
    return static_cast<unsigned>(GetModuleLists()->m_ToolAxes.size());
}

unsigned HardwareProtocolQTXCANV2::GetPlatformAxisCount() const
{
    return static_cast<unsigned>(GetModuleLists()->m_PlatformAxes.size());
}

unsigned HardwareProtocolQTXCANV2::GetDigitalIOModuleCount() const
{
    return static_cast<unsigned>(GetModuleLists()->m_DIOModules.size());
}

HardwareProtocolQTXCANV2::BasePtr HardwareProtocolQTXCANV2::GetBaseModule() const
{
    return GetModuleLists()->m_BaseModule;
}

std::shared_ptr<AxisModule> HardwareProtocolQTXCANV2::GetAxisByCANID(CanId id) const
{
    // Keeps the snapshot alive while the loop walks raw pointers into it.
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    // The order decides when two lists hold the same identifier: a robot axis hides a tool axis.
    for (const auto* list : {&lists->m_RobotAxes, &lists->m_ExternalAxes, &lists->m_ToolAxes, &lists->m_PlatformAxes})
        for (const AxisPtr& axis : *list)
            if (axis->m_CanId == id)
                return axis;
    return nullptr;
}

HardwareProtocolQTXCANV2::AxisPtr HardwareProtocolQTXCANV2::GetAxisByMessageID(CanId id) const
{
    if (!id.IsValid())
        return nullptr;
    // A module's four identifiers differ only in the two lowest bits, provided its own is a
    // multiple of 4: 18 (error frame) and 19 (temperatures) both lead to module 16.
    const CanId moduleId(static_cast<unsigned>(id.GetValue()) & ~3u);
    // The cast passes an empty result through, so an unknown identifier needs no check of its own.
    return std::dynamic_pointer_cast<AxisModuleCanV2>(GetAxisByCANID(moduleId));
}

// --- Shared helpers ---

void HardwareProtocolQTXCANV2::SendCommand(CanId id, std::uint8_t command, unsigned length, std::uint8_t b2,
                                           std::uint8_t b3, std::uint8_t b4, std::uint8_t b5, std::uint8_t b6,
                                           std::uint8_t b7)
{
    // The length includes the 0x01 and the command byte: the default 2 carries no parameters, and
    // a call that gives b2 needs at least 3.
    m_Interface->WriteMessage(id, length, 0x01, command, b2, b3, b4, b5, b6, b7);
}

void HardwareProtocolQTXCANV2::SendCommandTwice(CanId id, std::uint8_t command, std::chrono::microseconds spacing,
                                                unsigned length, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4,
                                                std::uint8_t b5)
{
    SendCommand(id, command, length, b2, b3, b4, b5);
    // Blocks the caller for the whole spacing, so this is unsuited to the tick.
    Pause(spacing);
    SendCommand(id, command, length, b2, b3, b4, b5);
}

bool HardwareProtocolQTXCANV2::GetFreshMessage(CanId id, unsigned minLength, CanMessage& out) const
{
    std::uint32_t writes = 0;
    return GetFreshMessage(id, minLength, out, writes);
}

bool HardwareProtocolQTXCANV2::GetFreshMessage(CanId id, unsigned minLength, CanMessage& out,
                                               std::uint32_t& writes) const
{
    // By the time the length or age is refused, out and writes have already been handed to the
    // interface, so callers may use them only after true.
    if (!m_Interface->GetLastMessage(id, out, writes) || out.GetLength() < minLength)
        return false;
    // The limit is one nanosecond below 2 s, so a frame aged exactly 2 s is already missing.
    return out.GetDurationSince(Now()) <= MaxReplyAge;
}

JointErrorCode HardwareProtocolQTXCANV2::MissingReplyCode() const
{
    return m_Interface->IsConnected() ? JointErrorCode::ModuleDead : JointErrorCode::BusDead;
}

// Takes the eight error bits of a frame; ModuleDead (0x200) and BusDead (0x100) do not fit and
// have to be set by other means. It renders into the shared scratch strings without a lock, so it
// belongs to the tick alone.
void HardwareProtocolQTXCANV2::SetModuleError(HardwareModule& module, std::uint8_t bits)
{
    const auto code = static_cast<JointErrorCode>(bits);
    module.m_ErrorCode = code;
    DecodeJointErrorCode(code, m_ErrorTextScratch, m_ErrorShortScratch);
    module.m_ErrorText.Set(m_ErrorShortScratch);
}

// Writes to the caller's strings and not to the scratch, so it needs neither an object nor the
// tick.
void HardwareProtocolQTXCANV2::DecodeErrorCode(int code, std::string& text, std::string& shortText)
{
    DecodeJointErrorCode(static_cast<JointErrorCode>(code), text, shortText);
}

} // namespace Zorvan::Hardware
