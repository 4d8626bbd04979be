/*
 * Runs the application's table handlers around libmodbus's answer to a request. Reply copies the
 * request into a fixed buffer, takes function code, start and count from it, and lets BeforeReply
 * refresh the values about to be read. The context then answers from the mapping, and AfterReply
 * reports what was written. Both steps go through the static handler pointers that SetupCallbacks
 * fills. A count that fails the checks skips the handler, but the request still goes on to
 * libmodbus.
 */
#include "fieldbus/ModbusReply.h"

#include "core/Log.h"
#include "fieldbus/ModbusAdapter.h"
#include "fieldbus/ModbusFrame.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace Zorvan::Modbus {

Callbacks::Handler Callbacks::onReadDiscreteInputs = nullptr;
Callbacks::Handler Callbacks::onReadCoils = nullptr;
Callbacks::Handler Callbacks::onReadInputRegisters = nullptr;
Callbacks::Handler Callbacks::onReadHoldingRegisters = nullptr;
Callbacks::Handler Callbacks::onWriteCoils = nullptr;
Callbacks::Handler Callbacks::onWriteHoldingRegisters = nullptr;

// All six parameters have the same type, so swapped arguments compile and send requests to the
// wrong table's handler. Each call replaces the whole set, and passing null switches that handler
// off. The stores are plain and unsynchronised, so no request may be in progress meanwhile.
void Callbacks::SetupCallbacks(Handler readDiscreteInputs, Handler readCoils, Handler readInputRegisters,
                               Handler readHoldingRegisters, Handler writeCoils, Handler writeHoldingRegisters)
{
    onReadDiscreteInputs = readDiscreteInputs;
    onReadCoils = readCoils;
    onReadInputRegisters = readInputRegisters;
    onReadHoldingRegisters = readHoldingRegisters;
    onWriteCoils = writeCoils;
    onWriteHoldingRegisters = writeHoldingRegisters;
}

namespace {
// The pointer is taken by value, so the one tested is the one called. What a handler throws passes
// through to the try blocks in Reply.
void Call(Callbacks::Handler handler, std::uint16_t start, int count)
{
    if (handler != nullptr)
        handler(start, count);
}
} // namespace

void Callbacks::CallOnReadDiscreteInputs(std::uint16_t start, int count) { Call(onReadDiscreteInputs, start, count); }
void Callbacks::CallOnReadCoils(std::uint16_t start, int count) { Call(onReadCoils, start, count); }
void Callbacks::CallOnReadInputRegisters(std::uint16_t start, int count) { Call(onReadInputRegisters, start, count); }
void Callbacks::CallOnReadHoldingRegisters(std::uint16_t start, int count)
{
    Call(onReadHoldingRegisters, start, count);
}
void Callbacks::CallOnWriteCoils(std::uint16_t start, int count) { Call(onWriteCoils, start, count); }
void Callbacks::CallOnWriteHoldingRegisters(std::uint16_t start, int count)
{
    Call(onWriteHoldingRegisters, start, count);
}

// The limits keep the data within one Modbus frame: 2000 coils pack into 250 bytes, and 125
// registers also take 250. Writes get less, 1968 coils or 123 registers (246 bytes each), because
// the request carries address and count as well.
bool validCoilCntRead(int count) { return count >= 1 && count <= 2000; }
bool validCoilCntWrite(int count) { return count >= 1 && count <= 1968; }
bool validRegisterCntRead(int count) { return count >= 1 && count <= 125; }
bool validRegisterCntWrite(int count) { return count >= 1 && count <= 123; }

namespace {

// Values of byte 7 of the frame. A code not listed here reaches the default branches, so no
// handler runs and libmodbus alone decides the answer.
enum Function : unsigned {
    ReadCoils = 1,
    ReadDiscreteInputs = 2,
    ReadHoldingRegisters = 3,
    ReadInputRegisters = 4,
    WriteSingleCoil = 5,
    WriteSingleRegister = 6,
    WriteMultipleCoils = 15,
    WriteMultipleRegisters = 16,
    MaskWriteRegister = 22,
    WriteAndReadRegisters = 23,
};

// Callers test the range first, so count is at least 1 here and the cast keeps its value.
bool Fits(int count, unsigned tableSize) { return static_cast<unsigned>(count) <= tableSize; }

void BeforeReply(unsigned function, std::uint16_t start, int count, const Tables& tables)
{
    switch (function) {
    case ReadCoils:
        if (validCoilCntRead(count) && Fits(count, tables.coilCount))
            Callbacks::CallOnReadCoils(start, count);
        break;
    case ReadDiscreteInputs:
        if (validCoilCntRead(count) && Fits(count, tables.discreteInputCount))
            Callbacks::CallOnReadDiscreteInputs(start, count);
        break;
    // Code 23 carries its read range in the same bytes as code 3, so both share this case; its
    // write half is left to AfterReply.
    case ReadHoldingRegisters:
    case WriteAndReadRegisters:
        if (validRegisterCntRead(count) && Fits(count, tables.holdingRegisterCount))
            Callbacks::CallOnReadHoldingRegisters(start, count);
        break;
    case ReadInputRegisters:
        if (validRegisterCntRead(count) && Fits(count, tables.inputRegisterCount))
            Callbacks::CallOnReadInputRegisters(start, count);
        break;
    default: break;
    }
}

void AfterReply(unsigned function, std::uint16_t start, int count, const std::uint8_t* frame, const Tables& tables)
{
    switch (function) {
    // For codes 5, 6 and 22, bytes 10 and 11 hold a value or mask, not a count: switching a coil
    // on sends 0xFF00, which would read as 65280. The handlers are therefore given a fixed 1.
    case WriteSingleCoil: Callbacks::CallOnWriteCoils(start, 1); break;
    case WriteSingleRegister:
    case MaskWriteRegister: Callbacks::CallOnWriteHoldingRegisters(start, 1); break;
    case WriteMultipleCoils:
        if (validCoilCntWrite(count) && Fits(count, tables.coilCount))
            Callbacks::CallOnWriteCoils(start, count);
        break;
    case WriteMultipleRegisters:
        if (validRegisterCntWrite(count) && Fits(count, tables.holdingRegisterCount))
            Callbacks::CallOnWriteHoldingRegisters(start, count);
        break;
    case WriteAndReadRegisters: {
        // The start and count parameters describe the read half of code 23, so the written range
        // has to come from the frame itself.
        const auto writeStart = static_cast<std::uint16_t>(Word(frame, 12));
        const int writeCount = static_cast<int>(Word(frame, 14));
        if (validRegisterCntWrite(writeCount) && Fits(writeCount, tables.holdingRegisterCount))
            Callbacks::CallOnWriteHoldingRegisters(writeStart, writeCount);
        break;
    }
    default: break;
    }
}

} // namespace

int Reply(Context* context, const std::uint8_t* request, int length, Mapping* mapping)
{
    if (context == nullptr || context->Raw() == nullptr) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "Modbus: Can not send response, context is NULL");
        errno = EINVAL;
        return -1;
    }
    // A negative length would become a huge size_t in the cast below, and the copy would then read
    // MaxFrameLength bytes whatever the request really holds.
    if (mapping == nullptr || length < 0) {
        errno = EINVAL;
        return -1;
    }
    // libmodbus reads the address fields of every request whatever its
    // length; a zero-padded copy of the largest frame keeps those reads
    // inside the buffer for short requests.
    std::uint8_t frame[MaxFrameLength] = {};
    const std::size_t used = std::min<std::size_t>(static_cast<std::size_t>(length), MaxFrameLength);
    std::memcpy(frame, request, used);
    length = static_cast<int>(used);

    // Start and count end at byte 11, so a shorter request has no complete range to give a handler
    // and goes straight to libmodbus.
    if (length < 12)
        return context->Reply(frame, length, *mapping);

    const Tables& tables = mapping->GetTables();
    const unsigned function = frame[7];
    const auto start = static_cast<std::uint16_t>(Word(frame, 8));
    const int count = static_cast<int>(Word(frame, 10));

    try {
        BeforeReply(function, start, count, tables);
    } catch (const std::exception&) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                     "Modbus: Exception during read (function code %d, address %d, count %d)",
                                     static_cast<int>(function), static_cast<int>(start), count);
        // Set after logging, so that nothing the log call does to errno can replace the code the
        // caller sees.
        errno = ECANCELED;
        return -1;
    } catch (...) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                     "Modbus: Exception during read (function code %d, address %d, count %d)",
                                     static_cast<int>(function), static_cast<int>(start), count);
        errno = ECANCELED;
        return -1;
    }

    const int result = context->Reply(frame, length, *mapping);
    // Handlers and logging may change errno, so libmodbus's value is kept here and put back before
    // the normal return.
    const int replyErrno = errno;
    // Length alone tells the two kinds of reply apart. A Modbus TCP exception is 9 bytes (7 of
    // header, function, code), while plain write replies have at least 12 and a code 23 reply at
    // least 11.
    if (result > 0 && result != ExceptionReplyLength) {
        // The write of function code 23 is named by its written range.
        const int writeAddress = function == WriteAndReadRegisters ? static_cast<int>(Word(frame, 12)) : start;
        // Worked out before the try block because both catch blocks log it.
        const int writeCount = function == WriteAndReadRegisters ? static_cast<int>(Word(frame, 14)) : count;
        try {
            AfterReply(function, start, count, frame, tables);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                         "Modbus: Exception during write (function code %d, address %d, count %d): %s",
                                         static_cast<int>(function), writeAddress, writeCount, e.what());
            errno = ECANCELED;
            // The client already has its normal reply by now; -1 tells only the caller that the
            // handler failed.
            return -1;
        } catch (...) {
            Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                         "Modbus: Exception during write (function code %d, address %d, count %d): %s",
                                         static_cast<int>(function), writeAddress, writeCount, "unknown exception");
            errno = ECANCELED;
            return -1;
        }
    }
    errno = replyErrno;
    return result;
}

} // namespace Zorvan::Modbus
