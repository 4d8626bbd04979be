#pragma once
// The request path: the table handlers around libmodbus's reply. Before
// libmodbus answers a read, the read handler of the table writes the current
// values of exactly the requested addresses; after libmodbus has stored a
// write and answered it, the write handler acts on the values written.
//
// Threads: [listener] only; the handlers run one at a time.

#include <cstdint>

namespace Zorvan::Modbus {

class Context;
class Mapping;

// The six handler entry points of the request path; null until set, a null
// one is skipped. Function pointers, set once before the listener runs.
struct Callbacks {
    using Handler = void (*)(std::uint16_t start, int count);

    static void SetupCallbacks(Handler readDiscreteInputs, Handler readCoils, Handler readInputRegisters,
                               Handler readHoldingRegisters, Handler writeCoils, Handler writeHoldingRegisters);

    static void CallOnReadDiscreteInputs(std::uint16_t start, int count);
    static void CallOnReadCoils(std::uint16_t start, int count);
    static void CallOnReadInputRegisters(std::uint16_t start, int count);
    static void CallOnReadHoldingRegisters(std::uint16_t start, int count);
    static void CallOnWriteCoils(std::uint16_t start, int count);
    static void CallOnWriteHoldingRegisters(std::uint16_t start, int count);

    static Handler onReadDiscreteInputs;
    static Handler onReadCoils;
    static Handler onReadInputRegisters;
    static Handler onReadHoldingRegisters;
    static Handler onWriteCoils;
    static Handler onWriteHoldingRegisters;
};

// Counts the handlers accept (libmodbus answers the others with its own
// exception).
bool validCoilCntRead(int count); // 1..2000, function codes 1 and 2
bool validCoilCntWrite(int count); // 1..1968, function code 15
bool validRegisterCntRead(int count); // 1..125, function codes 3, 4 and the read of 23
bool validRegisterCntWrite(int count); // 1..123, function code 16 and the write of 23

// Answers one whole request (length bytes) on the context's current socket.
// Read handlers run before the reply; write handlers run after it, and only
// when libmodbus stored the write (a reply that is not an exception): a
// refused write leaves stale table values that no handler may act on.
// Function code 23: the read handler gets the read range (bytes 8 to 11)
// before the reply, the write handler the written range (bytes 12 to 15)
// after it. Returns the reply's length, or -1 with errno: EINVAL without a
// context, ECANCELED when a handler threw (logged; a read that threw is not
// answered), libmodbus's errno when sending failed.
int Reply(Context* context, const std::uint8_t* request, int length, Mapping* mapping);

} // namespace Zorvan::Modbus
