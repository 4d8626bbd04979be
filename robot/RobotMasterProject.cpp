// Settings the project file carries: the program default state, the
// referencing program and the PLC triggers.

#include "robot/RobotMaster.h"

#include "core/Log.h"

namespace Zorvan {

void RobotMaster::SetProgramDefaultState(int state)
{
    m_IPO.m_StopOnError.store(state != 0);
}

int RobotMaster::GetProgramDefaultState() const
{
    return m_IPO.m_StopOnError.load() ? 1 : 0;
}

void RobotMaster::SetReferencingProgram(const std::string& name, bool runAfterRefAll)
{
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Setting referencing program to \"%s\", run after ref all: %s",
                                 name.c_str(), runAfterRefAll ? "true" : "false");
    {
        std::lock_guard lock(m_ReferencingProgramMutex);
        m_ReferencingProgram = name;
    }
    m_RefProgramAfterRefAll.store(runAfterRefAll);
}

std::string RobotMaster::GetReferencingProgram() const
{
    std::lock_guard lock(m_ReferencingProgramMutex);
    return m_ReferencingProgram;
}

void RobotMaster::AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger)
{
    std::lock_guard lock(m_PLCTriggerMutex);
    if (m_PLCTriggerCount >= MaxPLCTriggers) {
        Log::instance()->addInternal(Logging::LogLevel::INFO, "Can not add more than %d PLC triggers", MaxPLCTriggers);
        return;
    }
    const std::size_t slot = static_cast<std::size_t>(m_PLCTriggerCount);
    if (slot < m_PLCTriggers.size())
        m_PLCTriggers[slot] = trigger;
    else
        m_PLCTriggers.push_back(trigger);
    ++m_PLCTriggerCount;
}

std::vector<PLCTrigger::PLCInterfaceTrigger> RobotMaster::GetPLCTriggers() const
{
    std::lock_guard lock(m_PLCTriggerMutex);
    return {m_PLCTriggers.begin(), m_PLCTriggers.begin() + m_PLCTriggerCount};
}

void RobotMaster::ClearPLCTriggers()
{
    std::lock_guard lock(m_PLCTriggerMutex);
    m_PLCTriggerCount = 0;
}

} // namespace Zorvan
