/*
 * Wraps libmodbus in two owning types and a few calls on them. Both factories return null when
 * libmodbus gives no handle; otherwise the object owns the handle and its destructor frees it. A
 * listener calls Listen, then Accept, and picks the client with SetSocket before Reply answers
 * from a Mapping.
 */
#include "fieldbus/ModbusAdapter.h"

#include <modbus/modbus.h>

#include <cerrno>

namespace Zorvan::Modbus {

std::unique_ptr<Mapping> Mapping::Create(unsigned coils, unsigned discreteInputs, unsigned holdingRegisters,
                                         unsigned inputRegisters)
{
    modbus_mapping_t* raw = modbus_mapping_new(static_cast<int>(coils), static_cast<int>(discreteInputs),
                                               static_cast<int>(holdingRegisters), static_cast<int>(inputRegisters));
    if (raw == nullptr)
        return nullptr;
    // std::make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<Mapping>(new Mapping(raw));
}

Mapping::Mapping(void* raw) : m_Raw(raw)
{
    // The table pointers lead into libmodbus's own allocation, so a copied Tables is valid only
    // while this Mapping lives.
    auto* mapping = static_cast<modbus_mapping_t*>(raw);
    m_Tables.coils = mapping->tab_bits;
    m_Tables.coilCount = static_cast<unsigned>(mapping->nb_bits);
    m_Tables.discreteInputs = mapping->tab_input_bits;
    m_Tables.discreteInputCount = static_cast<unsigned>(mapping->nb_input_bits);
    m_Tables.inputRegisters = mapping->tab_input_registers;
    m_Tables.inputRegisterCount = static_cast<unsigned>(mapping->nb_input_registers);
    m_Tables.holdingRegisters = mapping->tab_registers;
    m_Tables.holdingRegisterCount = static_cast<unsigned>(mapping->nb_registers);
}

Mapping::~Mapping() { modbus_mapping_free(static_cast<modbus_mapping_t*>(m_Raw)); }

std::unique_ptr<Context> Context::CreateTcpPi(const std::string& node, const std::string& service)
{
    modbus_t* raw = modbus_new_tcp_pi(node.empty() ? nullptr : node.c_str(), service.c_str());
    if (raw == nullptr)
        return nullptr;
    modbus_set_response_timeout(raw, 0, 1);
    return std::unique_ptr<Context>(new Context(raw));
}

Context::~Context()
{
    // The sockets belong to the listener, which closes them itself.
    modbus_set_socket(m_Raw, -1);
    modbus_free(m_Raw);
}

int Context::Listen(int backlog) { return modbus_tcp_pi_listen(m_Raw, backlog); }

// libmodbus receives the address of the by-value parameter, so a change it makes there does not
// reach the caller's descriptor.
int Context::Accept(int listenSocket) { return modbus_tcp_pi_accept(m_Raw, &listenSocket); }

void Context::SetSocket(int socket) { modbus_set_socket(m_Raw, socket); }

int Context::Reply(const std::uint8_t* request, int length, const Mapping& mapping)
{
    // The const on the mapping protects only the pointer: a write request still changes the table
    // contents.
    return modbus_reply(m_Raw, request, length, static_cast<modbus_mapping_t*>(mapping.Raw()));
}

const char* ErrorText(int errnum) { return modbus_strerror(errnum); }

} // namespace Zorvan::Modbus
