/*
 * Forwards settings and control calls to the single Modbus server and keeps no copy, so a getter
 * also shows changes made elsewhere. The logging switch has no accessor here: the server's atomic
 * flag is read and written directly.
 */
#include "app/CRIModbusBinding.h"

#include "fieldbus/ModbusServer.h"

namespace Zorvan {

namespace {

Modbus::ModbusServer& Server() { return Modbus::ModbusServer::Instance(); }

} // namespace

int CRIModbusBinding::GetPort() const { return Server().GetPort(); }
unsigned CRIModbusBinding::GetMaxConnections() const { return Server().GetMaxConnections(); }
bool CRIModbusBinding::IsLoggingEnabled() const { return Server().m_LoggingEnabled.load(); }
void CRIModbusBinding::SetPort(int port) { Server().SetPort(port); }
void CRIModbusBinding::SetMaxConnections(unsigned count) { Server().SetMaxConnections(count); }
void CRIModbusBinding::SetLoggingEnabled(bool enabled) { Server().m_LoggingEnabled.store(enabled); }
void CRIModbusBinding::Restart() { Server().Restart(); }
void CRIModbusBinding::Stop() { Server().Stop(); }

} // namespace Zorvan
