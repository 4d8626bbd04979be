#pragma once
// What the Modbus server asks of its map: the table handlers that fill the
// four tables before a read and act after a write, and the wait for the
// robot's next cycle. The robot map (fieldbus/ModbusRobotMap.h) is the one
// the application binds; tests script their own. The server owns the
// frame: connections, the request path, logging, the error bits, the
// external-axis velocities and the coils that need no robot (shutdown,
// error-bit clearing). Without a handler the server still serves its tables.
//
// Threads: [state thread] the server's state thread; [listener] the
// server's listener thread, one request at a time, never concurrently with
// another [listener] call. Nothing here runs on the control cycle.

#include "fieldbus/ModbusAdapter.h"

#include <chrono>
#include <cstdint>

namespace Zorvan::Modbus {

class ModbusServer;

enum class BitTable { Coils, DiscreteInputs };

class MapHandler {
public:
    virtual ~MapHandler() = default;

    // [state thread] Waits until the control cycle publishes its next state,
    // at most timeout; true with that state's kinematic state code, false
    // when none came in time.
    virtual bool WaitForNewCycle(std::chrono::milliseconds timeout, int& kinematicState) = 0;

    // [listener] Creates (true) or removes (false) the Modbus program
    // variables; the listener calls it once its mapping exists and again
    // before it frees it.
    virtual void SetModbusVariablesEnabled(bool /*enabled*/) {}

    // [listener] Fills the requested addresses of a bit table with live
    // status (both tables read the same map). start + count may pass the
    // table's end; stop there. Never touches 2043..2063.
    virtual void ReadBits(const Tables& /*tables*/, BitTable /*table*/, std::uint16_t /*start*/, int /*count*/) {}

    // [listener] Acts on the written coil at address (its value is stored),
    // one of a write request that ends at lastAddress. Returns the last
    // address it handled: address itself, or the end of the block or group
    // it took as a whole. Edges come from server.CoilRisingEdge and friends.
    // The server handles 51, 2003 and 2042..2063 itself and never passes
    // them here.
    virtual std::uint16_t WriteCoil(ModbusServer& /*server*/, const Tables& /*tables*/, std::uint16_t address,
                                    std::uint16_t /*lastAddress*/)
    {
        return address;
    }

    // [listener] Register maps: fill before a read, act after a write.
    // Each catches its own exceptions (and logs them) as the maps say.
    virtual void ReadInputRegisters(ModbusServer& /*server*/, const Tables& /*tables*/, std::uint16_t /*start*/,
                                    int /*count*/)
    {
    }
    virtual void ReadHoldingRegisters(ModbusServer& /*server*/, const Tables& /*tables*/, std::uint16_t /*start*/,
                                      int /*count*/)
    {
    }
    virtual void WriteHoldingRegisters(ModbusServer& /*server*/, const Tables& /*tables*/, std::uint16_t /*start*/,
                                       int /*count*/)
    {
    }
};

} // namespace Zorvan::Modbus
