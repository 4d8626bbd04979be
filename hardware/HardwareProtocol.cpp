/*
 * Supplies the default behaviour behind the abstract hardware protocol and the queries that work
 * the same for any protocol. A protocol provides group counts and look-ups; from these the code
 * forms one running axis or module index, and the aggregate queries walk it to collect errors,
 * currents, temperatures and referencing flags. A second strand settles whether each axis follows
 * the master: GetJointFollowing settles and raises m_FollowingSettled, SettleBeforeExchange then
 * leaves that result alone, and SettleAfterExchange settles again and lowers the flag. Two mutexes
 * guard only the shutdown hook and the remembered error texts.
 */
#include "hardware/HardwareProtocol.h"

#include "config/ReferenceSequence.h"
#include "config/StateSingleton.h"
#include "core/Log.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace Zorvan::Hardware {

using Logging::LogLevel;

HardwareProtocol::~HardwareProtocol() = default;

void HardwareProtocol::LogLastCmds(Logging::CSVLogger&) {}

// The base counts for external, tool and platform axes are 0, so GetAxis and the walks don't reach
// these throwing look-ups. A protocol that overrides a count must override the matching look-up
// too: the aggregates take the out_of_range for a removed module and silently stop there.
std::shared_ptr<AxisModule> HardwareProtocol::GetExternalAxis(unsigned)
{
    throw std::out_of_range("external axes are not supported");
}

std::shared_ptr<AxisModule> HardwareProtocol::GetToolAxis(unsigned)
{
    throw std::out_of_range("tool axes are not supported");
}

std::shared_ptr<AxisModule> HardwareProtocol::GetPlatformAxis(unsigned)
{
    throw std::out_of_range("platform axes are not supported");
}

// Empty defaults let a protocol override just the operations it supports; callers get no sign that
// a call did nothing.
void HardwareProtocol::Init(const std::string&, const std::string&, const std::string&) {}
void HardwareProtocol::AddExternalJoint(const ExternalAxis&, int) {}
void HardwareProtocol::AddTool(const DeviceID&, float, float, int) {}
void HardwareProtocol::AddPlatform(const std::shared_ptr<MobilePlatform::PlatformKinematic>&) {}
void HardwareProtocol::AddDIOModule(const DeviceID&, int, int, int) {}
void HardwareProtocol::RemoveExternalJoint(int) {}
void HardwareProtocol::RemoveTool(int) {}
void HardwareProtocol::RemoveDIOModule(int) {}
void HardwareProtocol::GetError(std::string&, std::string&) {}
bool HardwareProtocol::ReferenceSingleJoint(std::shared_ptr<AxisModule>) { return false; }

void HardwareProtocol::EndReferencing()
{
    try {
        const unsigned count = GetAllAxisCount();
        for (unsigned j = 0; j < count; ++j) {
            const std::shared_ptr<AxisModule> axis = GetAxis(j);
            // The exchange reads and clears the mark in one step, so only an axis whose run was
            // really cut loses its referenced flag; one that was idle keeps it.
            if (axis->m_Referencing.exchange(false))
                axis->m_Referenced = false;
        }
    } catch (const std::out_of_range&) {
    }
}
void HardwareProtocol::EnableMotors(bool) {}
void HardwareProtocol::SetJoints(const DataTypes::RobotState&) {}
void HardwareProtocol::GetJoints(DataTypes::RobotState*) {}
void HardwareProtocol::SetToZeroPos(std::shared_ptr<AxisModule>) {}
void HardwareProtocol::RestartMotorController(std::shared_ptr<AxisModule>) {}
bool HardwareProtocol::GetZeroContact(int) { return false; }
bool HardwareProtocol::GetCalibFlag(int) { return false; }

bool HardwareProtocol::GetReferencingOffsets(ReferencingOffsets&)
{
    // The caller's offsets stay untouched, so they mean nothing after a false result.
    Log::addError("Tried to get referencing offsets but this is not supported by the hardware protocol");
    return false;
}

bool HardwareProtocol::SetReferencingOffset(std::shared_ptr<AxisModule>, int)
{
    Log::addError("Tried to set referencing offset but this is not supported by the hardware protocol");
    return false;
}

unsigned HardwareProtocol::GetAllAxisCount() const
{
    return GetRobotAxisCount() + GetExternalAxisCount() + GetToolAxisCount() + GetPlatformAxisCount();
}

std::shared_ptr<AxisModule> HardwareProtocol::GetAxis(unsigned n)
{
    // Each count is read once, so the comparison and the subtraction use the same value and the
    // unsigned index can't wrap below zero. With 6 robot, 2 external and 1 tool axis, n = 8
    // becomes 2, then 0, and yields tool axis 0.
    const unsigned robot = GetRobotAxisCount();
    if (n < robot)
        return GetRobotAxis(n);
    n -= robot;
    const unsigned external = GetExternalAxisCount();
    if (n < external)
        return GetExternalAxis(n);
    n -= external;
    const unsigned tool = GetToolAxisCount();
    if (n < tool)
        return GetToolAxis(n);
    n -= tool;
    const unsigned platform = GetPlatformAxisCount();
    if (n < platform)
        return GetPlatformAxis(n);
    throw std::out_of_range("axis index out of range");
}

std::shared_ptr<HardwareModule> HardwareProtocol::GetModule(unsigned n)
{
    const unsigned axes = GetAllAxisCount();
    if (n < axes)
        return GetAxis(n);
    // What remains is the index within the I/O modules: with 9 axes, n = 10 gives I/O module 1.
    n -= axes;
    if (n < GetDigitalIOModuleCount())
        return GetDigitalIOModule(n);
    throw std::out_of_range("axis index out of range");
}

unsigned HardwareProtocol::ReportedModuleCount()
{
    return std::min(GetAllAxisCount() + GetDigitalIOModuleCount(), MaxReportedModules);
}

// The aggregates walk the classes once each (the tick and every status
// read call them); a module removed by another thread meanwhile ends the
// walk early (its look-up throws out_of_range) instead of reaching the
// caller.

void HardwareProtocol::GetErrors(ErrorTexts& texts)
{
    try {
        WalkModules<true>(MaxReportedModules,
                          [&](unsigned j, HardwareModule& module) { module.m_ErrorText.CopyTo(texts[j]); });
    } catch (const std::out_of_range&) {
    }
}

// Only the entries that have a module are combined. GetErrorCodes presets the rest to ModuleDead,
// and including them would report a dead module on any robot with fewer than 16 modules. With 6
// axes and 1 I/O module, entries 0 to 6 count and 7 to 15 are left out.
int HardwareProtocol::GetErrorCode()
{
    ErrorCodes codes{};
    GetErrorCodes(codes);
    const unsigned count = ReportedModuleCount();
    int result = 0;
    for (unsigned j = 0; j < count; ++j)
        result |= static_cast<int>(codes[j]);
    return result;
}

void HardwareProtocol::GetErrorCodes(ErrorCodes& codes)
{
    // Filled before the walk, so entries past the last module, or past the point where a removal
    // ends the walk, read ModuleDead instead of a stale code.
    codes.fill(JointErrorCode::ModuleDead);
    try {
        WalkModules<true>(MaxReportedModules,
                          [&](unsigned j, HardwareModule& module) { codes[j] = module.m_ErrorCode.load(); });
    } catch (const std::out_of_range&) {
    }
}

void HardwareProtocol::GetCurrents(ModuleCurrents& currents)
{
    currents.fill(0);
    try {
        // Leaving out the I/O modules doesn't shift the indices, because they come last: entry j
        // is the same module here as in GetErrorCodes.
        WalkModules<false>(MaxReportedModules,
                           [&](unsigned j, AxisModule& axis) { currents[j] = static_cast<int>(axis.m_Current); });
    } catch (const std::out_of_range&) {
    }
}

void HardwareProtocol::GetTemperatures(ModuleTemperatures& board, ModuleTemperatures& motor)
{
    board.fill(0.0f);
    motor.fill(0.0f);
    try {
        WalkModules<false>(MaxReportedModules, [&](unsigned j, AxisModule& axis) {
            board[j] = static_cast<float>(axis.m_TemperatureBoard);
            motor[j] = static_cast<float>(axis.m_TemperatureMotor);
        });
    } catch (const std::out_of_range&) {
    }
}

std::string HardwareProtocol::GetErrorShort()
{
    std::string shortText;
    std::string scratch;
    GetErrorShort(shortText, scratch);
    return shortText;
}

// GetError runs without the mutex held; the lock covers just the remembered texts.
void HardwareProtocol::GetErrorShort(std::string& shortText, std::string& scratch)
{
    shortText.clear();
    scratch.clear();
    try {
        GetError(scratch, shortText);
    } catch (const std::exception& e) {
        std::lock_guard lock(m_ErrorShortMutex);
        // A failure that repeats each cycle with the same text is logged once; a different text is
        // logged again.
        if (m_LastErrorFailure != e.what()) {
            m_LastErrorFailure = e.what();
            Log::instance()->addInternal(LogLevel::ERROR, "Exception in GetError: %s", e.what());
        }
        // Replaces whatever GetError may have written before it threw.
        shortText = m_LastShortError;
        return;
    }
    std::lock_guard lock(m_ErrorShortMutex);
    if (m_LastShortError != shortText)
        m_LastShortError = shortText;
    // A success forgets the failure, so the same exception is logged anew if it comes back later.
    m_LastErrorFailure.clear();
}

// Robot axis j goes to slot j and external axis j to slot 6 + j, whatever the number of robot
// axes: with 4 robot axes, external axis 1 is still slot 7 and slots 4 and 5 aren't visited.
// Capping the counts at 6 and 3 keeps the slot within the 9-entry arrays. The shared pointer holds
// the axis only during the call, so take must not keep the raw pointer.
template <typename Take>
void HardwareProtocol::ForEachJointAxis(Take take)
{
    // An axis gone between the count and the look-up: null.
    const auto visit = [&take](unsigned slot, const auto& axis) {
        std::shared_ptr<AxisModule> module;
        try {
            module = axis();
        } catch (const std::out_of_range&) {
        }
        take(slot, module.get());
    };
    const unsigned robot = std::min(GetRobotAxisCount(), MaxRobotAxes);
    for (unsigned j = 0; j < robot; ++j)
        visit(j, [&] { return GetRobotAxis(j); });
    const unsigned external = std::min(GetExternalAxisCount(), MaxExternalAxes);
    for (unsigned j = 0; j < external; ++j)
        visit(MaxRobotAxes + j, [&] { return GetExternalAxis(j); });
}

// The fill value survives only in slots that aren't visited; an axis that vanished after the count
// gives false, not withoutAxis.
template <typename Of>
void HardwareProtocol::GetJointFlags(JointFlags& flags, bool withoutAxis, Of of)
{
    flags.fill(withoutAxis);
    ForEachJointAxis([&](unsigned slot, const AxisModule* axis) { flags[slot] = axis != nullptr && of(*axis); });
}

void HardwareProtocol::SettleFollowing()
{
    try {
        WalkModules<false>(GetAllAxisCount(), [this](unsigned, HardwareModule& module) {
            // The cast is valid because a walk without I/O modules hands out axes only.
            auto& axis = static_cast<AxisModule&>(module);
            axis.m_Following.store(axis.JudgeFollowing());
            axis.m_Heard.store(axis.ReportCurrent());
            // Needs m_Heard stored just before: a report that isn't current is never fresh, and
            // ReportFresh isn't asked about it.
            axis.m_Fresh.store(axis.m_Heard.load() && ReportFresh(axis));
        });
    } catch (const std::out_of_range&) {
        // A list changed meanwhile: the next settling takes the new one.
    }
}

void HardwareProtocol::SettleBeforeExchange()
{
    // If GetJointFollowing has settled since the last exchange, settling again could let a frame
    // that arrived in between change the belief the master's set-points were built on.
    if (!m_FollowingSettled.load())
        SettleFollowing();
}

void HardwareProtocol::SettleAfterExchange()
{
    SettleFollowing();
    // Lowered so that the next exchange settles for itself unless the master does so first.
    m_FollowingSettled.store(false);
}

void HardwareProtocol::GetJointFollowing(JointBeliefs& beliefs)
{
    SettleFollowing();
    m_FollowingSettled.store(true);
    // Unvisited slots keep the defaults (follows, heard, fresh), so a missing joint holds nothing
    // up. An axis that vanished during the look-up instead gets No, unheard and not fresh.
    beliefs.fill(JointBelief{});
    ForEachJointAxis([&](unsigned slot, const AxisModule* axis) {
        JointBelief& belief = beliefs[slot];
        belief.following = axis != nullptr ? axis->m_Following.load() : AxisModule::Following::No;
        belief.heard = axis != nullptr && axis->m_Heard.load();
        belief.fresh = axis != nullptr && axis->m_Fresh.load();
        belief.slack = axis != nullptr ? axis->FollowingSlack() : 0.0;
        belief.heldAt = axis != nullptr ? axis->m_StartHold.Position() : 0.0;
    });
}

// Also settles the belief and marks it settled for the next exchange, as GetJointFollowing does;
// it is not a mere read.
void HardwareProtocol::GetFollowingJoints(FollowingJoints& follows)
{
    JointBeliefs beliefs;
    GetJointFollowing(beliefs);
    for (std::size_t j = 0; j < follows.size(); ++j)
        follows[j] = beliefs[j].following == AxisModule::Following::Follows;
}

void HardwareProtocol::GetReferencingJoints(JointFlags& referencing)
{
    GetJointFlags(referencing, false, [](const AxisModule& axis) { return axis.m_Referencing.load(); });
}

bool HardwareProtocol::IsReferenced()
{
    try {
        const unsigned robot = GetRobotAxisCount();
        for (unsigned j = 0; j < robot; ++j)
            if (!GetRobotAxis(j)->m_Referenced)
                return false;
        const unsigned external = GetExternalAxisCount();
        for (unsigned j = 0; j < external; ++j)
            if (!GetExternalAxis(j)->m_Referenced)
                return false;
    } catch (const std::out_of_range&) {
    }
    return true;
}

// Covers tool and platform axes as well, which IsReferenced doesn't look at.
bool HardwareProtocol::IsReferencing()
{
    try {
        const unsigned count = GetAllAxisCount();
        for (unsigned j = 0; j < count; ++j)
            if (GetAxis(j)->m_Referencing)
                return true;
    } catch (const std::out_of_range&) {
    }
    return false;
}

void HardwareProtocol::GetReferenceStatus(ReferenceFlags& flags, bool& all)
{
    all = true;
    unsigned written = 0;
    auto report = [&](const std::shared_ptr<AxisModule>& axis) {
        const bool referenced = axis->m_Referenced;
        // The limit applies to the array only; an axis beyond entry 15 still clears all when it
        // isn't referenced.
        if (written < MaxReportedModules)
            flags[written++] = referenced;
        if (!referenced)
            all = false;
    };
    try {
        const unsigned robot = GetRobotAxisCount();
        for (unsigned j = 0; j < robot; ++j)
            report(GetRobotAxis(j));
        const unsigned external = GetExternalAxisCount();
        for (unsigned j = 0; j < external; ++j)
            report(GetExternalAxis(j));
    } catch (const std::out_of_range&) {
    }
}

void HardwareProtocol::SetShutdownHook(ShutdownHook hook)
{
    std::lock_guard lock(m_ShutdownHookMutex);
    m_ShutdownHook = std::move(hook);
}

void HardwareProtocol::RequestSystemShutdown(bool writeConfiguration)
{
    // The hook is copied under the lock and called outside it, so a slow hook doesn't hold up
    // SetShutdownHook, and a hook that calls SetShutdownHook itself doesn't deadlock.
    ShutdownHook hook;
    {
        std::lock_guard lock(m_ShutdownHookMutex);
        hook = m_ShutdownHook;
    }
    if (!hook) {
        Log::addWarn("System shutdown requested by the hardware, but no shutdown handler is installed");
        return;
    }
    try {
        hook(writeConfiguration);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Exception during system shutdown request: %s", e.what());
    }
}

void HardwareProtocol::ReferenceReset()
{
    // The joints reference-all then references, and only those.
    const ReferenceSequence sequence =
        ReferenceSequenceOf(StateSingleton::Instance().m_PLCJointToRef, GetRobotAxisCount() + GetExternalAxisCount());
    for (std::size_t k = 0; k < sequence.count; ++k) {
        const int joint = sequence.joints[k];
        Log::instance()->addInternal(LogLevel::INFO, "Resetting ref status of joint %d", joint);
        // Sequence joints count robot axes first, then external ones, which matches the start of
        // the order GetAxis uses. A refused run doesn't stop the loop.
        ReferenceSingleJoint(GetAxis(static_cast<unsigned>(joint)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ResetError();
}

} // namespace Zorvan::Hardware
