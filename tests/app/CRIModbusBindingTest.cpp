// The CRI server's Modbus keywords reach the one Modbus server.

#include "app/CRIModbusBinding.h"
#include "fieldbus/ModbusServer.h"

#include <gtest/gtest.h>

namespace {

// Values set through the binding are read back from the server singleton as well as through the
// binding, so getters that merely echoed the binding's own copy would not be enough.
TEST(CRIModbusBinding, ForwardsToTheModbusServer)
{
    Zorvan::Modbus::ModbusServer::ResetInstance();
    Zorvan::CRIModbusBinding binding;
    binding.SetPort(15020);
    binding.SetMaxConnections(7);
    binding.SetLoggingEnabled(true);
    Zorvan::Modbus::ModbusServer& server = Zorvan::Modbus::ModbusServer::Instance();
    EXPECT_EQ(server.GetPort(), 15020);
    EXPECT_EQ(binding.GetPort(), 15020);
    EXPECT_EQ(server.GetMaxConnections(), 7u);
    EXPECT_EQ(binding.GetMaxConnections(), 7u);
    EXPECT_TRUE(server.m_LoggingEnabled.load());
    EXPECT_TRUE(binding.IsLoggingEnabled());
    binding.Stop();
    EXPECT_FALSE(server.IsRunning());
    // Keeps port 15020, the limit of 7 and the logging switch from reaching later tests in the
    // process.
    Zorvan::Modbus::ModbusServer::ResetInstance();
}

} // namespace
