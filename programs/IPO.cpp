#include "programs/IPO.h"

#include "core/Log.h"
#include "programs/ProgramMemory.h"

#include <algorithm>
#include <utility>

namespace Zorvan::Programs {

IPO::IPO(IpoType type) : m_IpoType(type) {}

IPO::~IPO() = default;

const char* IPO::GetIPOName() const
{
    switch (m_IpoType) {
    case LOGIC:
        return "LogicIPO";
    case MOVETO:
        return "MoveToIPO";
    default:
        return "IPO";
    }
}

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

void IPO::SetReplayRunning(bool running)
{
    m_ReplayRunning.store(running);
    RunStateHook hook;
    {
        std::lock_guard lock(m_HookMutex);
        hook = m_RunStateHook;
    }
    if (hook)
        hook(running);
}

void IPO::SetErrorHook(ErrorHook hook)
{
    std::lock_guard lock(m_HookMutex);
    m_ErrorHook = std::move(hook);
}

void IPO::SetEventHook(EventHook hook)
{
    std::lock_guard lock(m_HookMutex);
    m_EventHook = std::move(hook);
}

void IPO::SetRunStateHook(RunStateHook hook)
{
    std::lock_guard lock(m_HookMutex);
    m_RunStateHook = std::move(hook);
}

void IPO::ReportError(bool stopped)
{
    ErrorHook hook;
    {
        std::lock_guard lock(m_HookMutex);
        hook = m_ErrorHook;
    }
    if (hook)
        hook(this, stopped);
}

void IPO::InitPathGen(PathGenType type, float smoothDistCart, float smoothDistJoint, int lookAhead)
{
    if (type == PathGenType::Joint01)
        Log::addWarn("Deprecated path generator 01Joint requested. This is no longer supported, using 02Linear instead");
    std::lock_guard lock(m_PathGenMutex);
    m_HasPathGen = true;
    m_PathGenSettings = {type, smoothDistCart, smoothDistJoint, lookAhead};
    m_PathGenKinematic.reset();
}

bool IPO::HasPathGenerator() const
{
    std::lock_guard lock(m_PathGenMutex);
    return m_HasPathGen;
}

IPO::PathGenSettings IPO::GetPathGenSettings() const
{
    std::lock_guard lock(m_PathGenMutex);
    return m_PathGenSettings;
}

void IPO::SetPathGenKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic)
{
    std::unique_ptr<Kinematic::RobotKinematic> old;
    {
        std::lock_guard lock(m_PathGenMutex);
        if (!m_HasPathGen)
            return;
        old = std::exchange(m_PathGenKinematic, std::move(kinematic));
    }
    // The old clone goes outside the lock.
}

void IPO::WithPathGenKinematics(const std::function<void(const Kinematic::RobotKinematic*)>& fn) const
{
    std::lock_guard lock(m_PathGenMutex);
    fn(m_PathGenKinematic.get());
}

void IPO::InitJointMaxValues(const float* jointVel, const float* jointAcc, const float* jointAccInc, float cartVel,
                             float cartAcc, float cartAccInc, double oriVel, double oriAcc, double oriAccInc)
{
    std::lock_guard lock(m_PathGenMutex);
    std::copy_n(jointVel, 9, m_JointMaxValues.jointVel.begin());
    std::copy_n(jointAcc, 9, m_JointMaxValues.jointAcc.begin());
    std::copy_n(jointAccInc, 9, m_JointMaxValues.jointAccInc.begin());
    m_JointMaxValues.cartVel = cartVel;
    m_JointMaxValues.cartAcc = cartAcc;
    m_JointMaxValues.cartAccInc = cartAccInc;
    m_JointMaxValues.oriVel = oriVel;
    m_JointMaxValues.oriAcc = oriAcc;
    m_JointMaxValues.oriAccInc = oriAccInc;
}

void IPO::Stop(StopReason reason, const std::string& text)
{
    if (!m_ReplayRunning.load())
        return;
    {
        std::lock_guard lock(m_StopMutex);
        m_LastStopText = text;
    }
    m_LastStopReason.store(reason);
    SetReplayRunning(false);
}

void IPO::ErrorState(StopReason reason, bool stopped, const std::string& text)
{
    if (!m_ReplayRunning.load())
        return;
    Stop(reason, text);
    ReportError(stopped);
}

std::string IPO::GetLastStopText() const
{
    std::lock_guard lock(m_StopMutex);
    return m_LastStopText;
}

IPO::JointMaxValues IPO::GetJointMaxValues() const
{
    std::lock_guard lock(m_PathGenMutex);
    return m_JointMaxValues;
}

} // namespace Zorvan::Programs
