/*
 * Connect cannot fail: it only sets an atomic flag, which Disconnect clears and IsConnected reads
 * back.
 */
#include "hardware/can/CanInterfaceSimulation.h"

namespace Zorvan::Hardware {

bool CANInterfaceSimulation::Connect()
{
    m_Connected.store(true);
    return true;
}

void CANInterfaceSimulation::Disconnect() { m_Connected.store(false); }

bool CANInterfaceSimulation::IsConnected() const { return m_Connected.load(); }

} // namespace Zorvan::Hardware
