/*
 * Keeps a bounded list whose length is a separate count, not the vector's size: clearing only
 * zeroes the count, and later additions overwrite the old entries. Adding, copying and clearing
 * hold the same mutex, so a copy never shows a half-made change.
 */
#include "robot/PLCTriggerTable.h"

#include "core/Log.h"

namespace Zorvan {

PLCTriggerTable::PLCTriggerTable() { m_PLCTriggers.reserve(MaxPLCTriggers); }

void PLCTriggerTable::AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger)
{
    std::lock_guard lock(m_PLCTriggerMutex);
    if (m_PLCTriggerCount >= MaxPLCTriggers) {
        Log::instance()->addInternal(Logging::LogLevel::INFO, "Can not add more than %d PLC triggers", MaxPLCTriggers);
        return;
    }
    const std::size_t slot = static_cast<std::size_t>(m_PLCTriggerCount);
    // Said here, once: the cycle skips such a trigger without a word.
    const int maxChannel = trigger.m_SignalType == PLCTrigger::SignalType::DIn
        ? PLCTrigger::PLCInterfaceTrigger::MaxDInChannel
        : trigger.m_SignalType == PLCTrigger::SignalType::GSig ? PLCTrigger::PLCInterfaceTrigger::MaxGSigChannel
                                                               : -1;
    // A negative channel is not reported. For a signal type other than DIn and GSig the limit is
    // -1, so even channel 0 is. Either way the trigger is stored and takes a slot.
    if (trigger.m_Channel >= 0 && trigger.m_Channel > maxChannel)
        Log::instance()->addInternal(Logging::LogLevel::INFO,
                                     "RobotMaster: PLC-Interface - Trigger %d has an invalid channel %d and is skipped",
                                     m_PLCTriggerCount, trigger.m_Channel);
    // After three additions and a clear, count is 0 but size is 3: the next three assign, the
    // fourth appends.
    if (slot < m_PLCTriggers.size())
        m_PLCTriggers[slot] = trigger;
    else
        m_PLCTriggers.push_back(trigger);
    ++m_PLCTriggerCount;
}

std::vector<PLCTrigger::PLCInterfaceTrigger> PLCTriggerTable::GetPLCTriggers() const
{
    std::lock_guard lock(m_PLCTriggerMutex);
    return {m_PLCTriggers.begin(), m_PLCTriggers.begin() + m_PLCTriggerCount};
}

void PLCTriggerTable::ClearPLCTriggers()
{
    std::lock_guard lock(m_PLCTriggerMutex);
    m_PLCTriggerCount = 0;
}

} // namespace Zorvan
