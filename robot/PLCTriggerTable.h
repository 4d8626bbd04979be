#pragma once
// The PLC triggers the project configures: up to ten, each starting a
// program or a mission on a rising digital input or global signal. A base
// of the robot master: front ends add, list and clear them; the cycle
// evaluates them (RobotMasterIO.cpp) with a try-lock, so that it never
// waits for a front end.
//
// Threads: [front end] the operations, serialised by m_PLCTriggerMutex;
// [tick] the cycle's reading under a try-lock of the same mutex.

#include "robot/PLCTrigger.h"

#include <mutex>
#include <vector>

namespace Zorvan {

class PLCTriggerTable {
public:
    static constexpr int MaxPLCTriggers = 10;

    PLCTriggerTable();
    // Appends a copy; refused with an INFO line once ten are configured. A
    // channel its signal does not have is said here, once; the cycle skips
    // such a trigger without a word.
    void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger);
    // Copies of the configured triggers, in order.
    std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const;
    // Forgets every trigger; the next addition takes the first slot again.
    void ClearPLCTriggers();

protected:
    mutable std::mutex m_PLCTriggerMutex;
    // Only the first m_PLCTriggerCount entries count; later ones are stale
    // slots that the next additions overwrite. Reserved for all ten, so
    // that additions never reallocate under the cycle.
    std::vector<PLCTrigger::PLCInterfaceTrigger> m_PLCTriggers; // m_PLCTriggerMutex
    int m_PLCTriggerCount = 0; // m_PLCTriggerMutex
};

} // namespace Zorvan
