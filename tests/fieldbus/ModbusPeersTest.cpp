// The server against pymodbus: function code 23 in the order of its
// handlers, and the external-axis velocities written by a PLC.
#include "fieldbus/ModbusServer.h"

#include "ModbusTestSupport.h"

#include <gtest/gtest.h>

using namespace ZorvanTest;

namespace {

// Runs short pymodbus scripts in a Python process against a live server, then compares what the
// client printed with the handler calls recorded on the C++ side. SetUp puts a ScriptedLink behind
// the server before a test calls StartServer, so the link also sees calls made ahead of the first
// request. A test passes Python() only the body of its script and searches the returned text for
// the printed register lists.
class ModbusPeers : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        m_Link = std::make_shared<ScriptedLink>();
        Server().Init(m_Link);
    }
    std::string Python(const std::string& body)
    {
        bool ok = false;
        // The body finds an open connection in c. A failed check here is not fatal, so the caller
        // still gets the output to search.
        const std::string out = RunPython("import logging\n"
                                          "logging.disable(logging.CRITICAL)\n"
                                          "from pymodbus.client import ModbusTcpClient\n"
                                          "c = ModbusTcpClient('127.0.0.1', port=" +
                                              std::to_string(m_Port) +
                                              ", timeout=30)\n"
                                              "assert c.connect()\n" +
                                              body,
                                          ok);
        EXPECT_TRUE(ok) << out;
        return out;
    }
    std::shared_ptr<ScriptedLink> m_Link;
};

} // namespace

TEST_F(ModbusPeers, ReadWriteRegistersReadsWhatTheReadHandlerFilledAndWritesItsOwnRange)
{
    StartServer();
    const std::string out = Python(
        "r = c.readwrite_registers(read_address=10, read_count=3, write_address=150, write_registers=[7, 8], slave=1)\n"
        "print('read', r.registers)\n"
        "r = c.readwrite_registers(read_address=60, read_count=2, write_address=60, write_registers=[5, 6], slave=1)\n"
        "print('overlap', r.registers)\n"
        "print('written', c.read_holding_registers(150, 2, slave=1).registers)\n");
    EXPECT_NE(out.find("read [1010, 1011, 1012]"), std::string::npos) << out;
    // The write comes first within the request, so the reply carries it.
    EXPECT_NE(out.find("overlap [5, 6]"), std::string::npos) << out;
    EXPECT_NE(out.find("written [7, 8]"), std::string::npos) << out;
    // For registers 60 and 61 the read handler is called first and the write handler last; the
    // values 5 and 6 enter the table between the two.
    const std::vector<ScriptedLink::Call> expected = {
        {"variables on", 0, 0},
        {"read holding registers", 10, 3},
        {"write holding registers", 150, 2},
        {"read holding registers", 60, 2},
        {"write holding registers", 60, 2},
        {"read holding registers", 150, 2},
    };
    EXPECT_EQ(m_Link->Calls(), expected);
}

TEST_F(ModbusPeers, VelocitiesWrittenByPymodbusReachTheCycle)
{
    StartServer();
    // Each velocity is a 32-bit value in tenths, low word first: 25, 0 is 25, or 2.5; 0xFFF6,
    // 0xFFFF is 0xFFFFFFF6, which is -10, or -1.0.
    Python("assert not c.write_registers(181, [25, 0, 0xFFF6, 0xFFFF], slave=1).isError()\n");
    float e1 = 0.0f;
    float e2 = 0.0f;
    // The write handler runs after the reply, so the script can end before the velocity is stored;
    // hence the wait.
    ASSERT_TRUE(Eventually([&] { return Server().GetExternalJointVelocity(0, e1); }));
    EXPECT_FLOAT_EQ(e1, 2.5f);
    EXPECT_TRUE(Server().GetExternalJointVelocity(1, e2));
    EXPECT_FLOAT_EQ(e2, -1.0f);
    Server().ResetExternalJointVelocities();
    const std::string out = Python("print('after reset', c.read_holding_registers(181, 4, slave=1).registers)\n");
    EXPECT_NE(out.find("after reset [0, 0, 0, 0]"), std::string::npos) << out;
}
