#pragma once
// The thin layer over libmodbus: a TCP context and a register mapping with
// owners that free them, and the few calls the server makes. Nothing above
// this file includes modbus.h, so the request logic can be driven by tests
// with a context on any socket and the adapter can be checked against real
// Modbus peers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct _modbus;
typedef struct _modbus modbus_t;

namespace Zorvan::Modbus {

// The four tables of a mapping, addresses from 0. Bits are one byte each
// (0 off, anything else on), registers unsigned 16-bit words.
struct Tables {
    std::uint8_t* coils = nullptr;
    unsigned coilCount = 0;
    std::uint8_t* discreteInputs = nullptr;
    unsigned discreteInputCount = 0;
    std::uint16_t* inputRegisters = nullptr;
    unsigned inputRegisterCount = 0;
    std::uint16_t* holdingRegisters = nullptr;
    unsigned holdingRegisterCount = 0;
};

// A libmodbus mapping. Not synchronised: one thread uses it at a time.
class Mapping {
public:
    // Null (errno set by libmodbus) when the tables cannot be allocated.
    static std::unique_ptr<Mapping> Create(unsigned coils, unsigned discreteInputs, unsigned holdingRegisters,
                                           unsigned inputRegisters);
    ~Mapping();
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    const Tables& GetTables() const { return m_Tables; }
    void* Raw() const { return m_Raw; }

private:
    explicit Mapping(void* raw);
    void* m_Raw; // modbus_mapping_t
    Tables m_Tables;
};

// A libmodbus TCP context (protocol-independent flavour).
class Context {
public:
    // node empty: all interfaces. Null (errno set) when libmodbus refuses.
    // The response time-out is set to 1 us: libmodbus sleeps it before an
    // illegal-function or illegal-count exception reply (then flushes the
    // socket), and the one listener thread must not stall every client.
    static std::unique_ptr<Context> CreateTcpPi(const std::string& node, const std::string& service);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The listening socket, -1 with errno on failure.
    int Listen(int backlog);
    // Accepts one connection on the listening socket; its socket or -1 with
    // errno. Leaves the new socket set in the context.
    int Accept(int listenSocket);
    // The socket replies go to.
    void SetSocket(int socket);
    // libmodbus answers one whole request from the mapping: stores written
    // values first, sends the reply, returns its length or -1 with errno.
    int Reply(const std::uint8_t* request, int length, const Mapping& mapping);

    modbus_t* Raw() const { return m_Raw; }

private:
    explicit Context(modbus_t* raw) : m_Raw(raw) {}
    modbus_t* m_Raw;
};

// libmodbus's text for an errno value (its own codes and the system's).
const char* ErrorText(int errnum);

} // namespace Zorvan::Modbus
