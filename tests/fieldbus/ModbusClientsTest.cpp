// Clients of the listener: the connection limit with pymodbus, and bad
// input over raw sockets. A misbehaving client loses only its own
// connection; the others are answered at once and Stop still acts.
#include "fieldbus/ModbusServer.h"

#include "ModbusTestSupport.h"
#include "support/SocketSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace ZorvanTest;
using Zorvan::Logging::LogLevel;

namespace {

class ModbusClients : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        Server().SetClock(m_Clock.Function());
        // The listener's own wait made an hour long: a reply can only come
        // from the request's arrival waking it, never from a time-out. The
        // request time-out stays, on the test's clock.
        Server().SetWaits(1h, Zorvan::Modbus::ModbusServer::IncompleteRequestTimeout);
    }
    // A good client's request is answered. A server stalled by another
    // client would keep it waiting an hour, or for the test's clock, so the
    // generous ceiling only bounds a failing test.
    void ExpectServed(RawClient& good, const char* while_)
    {
        const Bytes reply = good.Ask(Request(3, 180, 1), Ceiling);
        ASSERT_EQ(reply.size(), 11u) << while_;
        EXPECT_EQ(reply[9] << 8 | reply[10], 500) << while_;
    }
    FakeClock m_Clock;
};

std::string ClientScript(int port, const std::string& body)
{
    return "import sys, time, logging\n"
           "logging.disable(logging.CRITICAL)\n"
           "from pymodbus.client import ModbusTcpClient\n"
           "port = " +
        std::to_string(port) +
        "\n"
        "def client():\n"
        "    c = ModbusTcpClient('127.0.0.1', port=port, timeout=30, retries=0)\n"
        "    c.connect()\n"
        "    return c\n"
        "def served(c):\n"
        "    try:\n"
        "        r = c.read_holding_registers(180, 1, slave=1)\n"
        "        return not r.isError() and r.registers == [500]\n"
        "    except Exception:\n"
        "        return False\n" +
        body;
}

} // namespace

TEST_F(ModbusClients, ASixthClientIsClosedWhileFiveAreServedAndGetsInOnceOneLeaves)
{
    StartServer();
    bool ok = false;
    const std::string out = RunPython(ClientScript(m_Port,
                                                   "five = [client() for _ in range(5)]\n"
                                                   "print('five', all(served(c) for c in five))\n"
                                                   "sixth = client()\n"
                                                   "time.sleep(0.2)\n"
                                                   "print('sixth', served(sixth))\n"
                                                   "print('five again', all(served(c) for c in five))\n"
                                                   "five[0].close()\n"
                                                   "time.sleep(0.2)\n"
                                                   "late = client()\n"
                                                   "print('late', served(late))\n"),
                                      ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("five True"), std::string::npos) << out;
    EXPECT_NE(out.find("sixth False"), std::string::npos) << out;
    EXPECT_NE(out.find("five again True"), std::string::npos) << out;
    EXPECT_NE(out.find("late True"), std::string::npos) << out;
    EXPECT_TRUE(m_Log.Has("Modbus: Cannot accept new client (limit 5 reached), closing connection", LogLevel::ERROR));
}

TEST_F(ModbusClients, TheOverLimitLineIsThrottledAndCountsTheRefusals)
{
    Server().SetMaxConnections(1);
    StartServer();
    RawClient first(m_Port);
    ExpectServed(first, "the one client");
    for (int i = 0; i < 3; ++i) {
        RawClient refused(m_Port);
        ASSERT_TRUE(refused.Connected()) << strerror(errno);
        EXPECT_TRUE(refused.ClosedWithin());
    }
    const std::string line = "Modbus: Cannot accept new client (limit 1 reached), closing connection";
    EXPECT_EQ(m_Log.Count(line), 1u);
    m_Clock.Advance(Zorvan::Modbus::ModbusServer::RefusalReportInterval + 1s);
    RawClient later(m_Port);
    EXPECT_TRUE(later.ClosedWithin());
    EXPECT_TRUE(m_Log.WaitFor(line + " (2 more refused since the last report)"));
    ExpectServed(first, "after the refusals");
}

TEST_F(ModbusClients, BadRequestsGetTheirExceptionAtOnce)
{
    StartServer();
    RawClient client(m_Port);
    struct Case {
        const char* name;
        Bytes request;
        int exception;
    };
    const std::vector<Case> cases = {
        {"unknown function", Frame(65, {}), 1},
        {"diagnostics with data", Frame(8, {0, 0, 0x12, 0x34}), 1},
        {"read device identification", Frame(43, {0x0E, 1, 0}), 1},
        {"unknown function with 200 bytes", Frame(100, Bytes(200, 0x55)), 1},
        {"count 0", Request(3, 0, 0), 3},
        {"count 2001", Request(1, 0, 2001), 3},
        {"address past the table", Request(4, 2127, 2), 2},
        {"coil value 0x1234", Request(5, 53, 0x1234), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes reply = client.Ask(c.request); // answered, not left to time out
        EXPECT_EQ(ExceptionOf(reply), c.exception);
    }
    ExpectServed(client, "after the exceptions");
}

// pymodbus's requests of functions the server does not handle get the
// illegal-function exception, and the connection serves on.
TEST_F(ModbusClients, PymodbusDiagnosticsAndDeviceIdentificationGetIllegalFunctionOnTheSameConnection)
{
    StartServer();
    bool ok = false;
    const std::string out = RunPython(ClientScript(m_Port,
                                                   "from pymodbus.mei_message import ReadDeviceInformationRequest\n"
                                                   "c = client()\n"
                                                   "r = c.diag_query_data(0x1234, slave=1)\n"
                                                   "print('diagnostics', r.isError(), r.exception_code)\n"
                                                   "r = c.execute(ReadDeviceInformationRequest(unit=1))\n"
                                                   "print('identification', r.isError(), r.exception_code)\n"
                                                   "print('served', served(c))\n"),
                                      ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("diagnostics True 1"), std::string::npos) << out;
    EXPECT_NE(out.find("identification True 1"), std::string::npos) << out;
    EXPECT_NE(out.find("served True"), std::string::npos) << out;
    // One connection throughout: pymodbus did not have to connect again.
    EXPECT_EQ(m_Log.Count("Modbus: Accepted new client"), 1u);
    EXPECT_EQ(m_Log.CountContaining("Lost client, malformed"), 0u);
}

// An accepted client's request wakes the listener (whose own wait is an
// hour here), and its reply leaves at once, not behind the previous one that
// the PLC has not acknowledged yet (no Nagle delay on the connection).
TEST_F(ModbusClients, AcceptedClientsAreAnsweredWithoutDelay)
{
    StartServer();
    RawClient client(m_Port);
    ExpectServed(client, "first request");
    const int accepted = OtherEndOf(client.Socket());
    EXPECT_GE(accepted, 0);
    EXPECT_TRUE(NoDelayOn(accepted));
}

TEST_F(ModbusClients, AMisbehavingClientLosesOnlyItsOwnConnection)
{
    StartServer();
    RawClient good(m_Port);
    ExpectServed(good, "before");
    struct Case {
        const char* name;
        Bytes bytes;
        const char* line;
    };
    Bytes over260 = Request(3, 0, 1);
    over260[4] = 1; // MBAP length 256 + 6 bytes in front
    over260.resize(300, 0x55);
    Bytes shortLength = Request(3, 0, 1);
    shortLength[5] = 4;
    const std::vector<Case> cases = {
        {"over 260 bytes", over260, "Modbus: Lost client, request longer than 260 bytes"},
        {"MBAP length unlike its function", shortLength,
         "Modbus: Lost client, malformed request (function code 3: MBAP length gives 10 bytes, the request 12)"},
        {"write with a byte count unlike its MBAP length", WriteMultiple(16, 0, 2, {0, 1}) + Bytes{0, 2},
         "Modbus: Lost client, malformed request (function code 16: MBAP length gives 19 bytes, the request 15)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient bad(m_Port);
        ExpectServed(good, "with the bad one connected");
        Bytes bytes = c.bytes;
        if (std::string(c.name) == "write with a byte count unlike its MBAP length") {
            bytes[4] = 0;
            bytes[5] = 13;
        }
        ASSERT_TRUE(bad.Send(bytes));
        EXPECT_TRUE(bad.ClosedWithin());
        EXPECT_TRUE(m_Log.WaitFor(c.line)) << c.line;
        ExpectServed(good, "after");
    }
}

TEST_F(ModbusClients, HttpTextFromARawPythonSocketLosesItsConnection)
{
    StartServer();
    RawClient good(m_Port);
    bool ok = false;
    const std::string out = RunPython("import socket\n"
                                      "s = socket.create_connection(('127.0.0.1', " +
                                          std::to_string(m_Port) +
                                          "))\n"
                                          "s.settimeout(30)\n"
                                          "s.sendall(b'GET / HTTP/1.1\\r\\nHost: plc\\r\\n\\r\\n')\n"
                                          "print('closed' if s.recv(100) == b'' else 'answered')\n",
                                      ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("closed"), std::string::npos) << out;
    ExpectServed(good, "after the HTTP client");
}

TEST_F(ModbusClients, AClientDribblingBytesIsDroppedOneSecondAfterItsFirstByte)
{
    StartServer();
    // The slow client connects first: the listener serves its clients in
    // the order of their descriptors, so a byte that arrives with a good
    // request is read before that request is answered.
    RawClient slow(m_Port);
    ExpectServed(slow, "the slow client, accepted");
    RawClient good(m_Port);
    const Bytes request = Request(3, 180, 1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(slow.Send({request[static_cast<std::size_t>(i)]}));
        // The good request reaches the listener after the slow byte, so the
        // byte has been read once the good reply is here.
        ExpectServed(good, "while the slow client dribbles");
        m_Clock.Advance(400ms);
    }
    // 1.2 s after the first byte on the server's clock: its next look at
    // the clients, which the good request brings, drops it.
    ExpectServed(good, "past the time-out");
    EXPECT_TRUE(slow.ClosedWithin());
    EXPECT_TRUE(m_Log.Has("Modbus: Lost client, request incomplete after 1000 ms (3 bytes)", LogLevel::INFO));

    // A request that completes in time is answered; its time counts from
    // its own first byte.
    RawClient patient(m_Port);
    ExpectServed(patient, "the patient client, accepted");
    ASSERT_TRUE(patient.Send(Bytes(request.begin(), request.begin() + 6)));
    ExpectServed(good, "while the patient client waits");
    m_Clock.Advance(900ms);
    ASSERT_TRUE(patient.Send(Bytes(request.begin() + 6, request.end())));
    EXPECT_EQ(patient.Receive().size(), 11u);
    m_Clock.Advance(900ms);
    EXPECT_EQ(patient.Ask(request).size(), 11u);
}

TEST_F(ModbusClients, AClientThatNeverReadsItsRepliesIsDroppedAndFreezesNothing)
{
    StartServer();
    RawClient good(m_Port);
    RawClient deaf(m_Port);
    // 125 registers per reply: the deaf client's receive buffer and the
    // server's send buffer fill; the server's send then fails. The receive
    // buffer keeps its size: a tiny one drops the replies, which leave at
    // once in small segments, and the server then only retransmits (with
    // growing pauses) instead of filling its send buffer.
    Bytes burst;
    for (int i = 0; i < 40; ++i)
        burst = burst + Request(3, 0, 125, static_cast<std::uint16_t>(i));
    fcntl(deaf.Socket(), F_SETFL, fcntl(deaf.Socket(), F_GETFL, 0) | O_NONBLOCK);
    bool dropped = false;
    const auto end = std::chrono::steady_clock::now() + Ceiling;
    while (!dropped && std::chrono::steady_clock::now() < end) {
        send(deaf.Socket(), burst.data(), burst.size(), MSG_NOSIGNAL);
        ExpectServed(good, "while the deaf client floods");
        dropped = m_Log.CountContaining("Modbus: Lost client while replying") > 0;
    }
    EXPECT_TRUE(dropped);
    ExpectServed(good, "after");
}

// The stop wakes the listener: with its waits made an hour long, only the
// stop can end the wait the slow client's unfinished request is in.
TEST_F(ModbusClients, StopWakesTheListenerWithMisbehavingClientsConnected)
{
    Server().SetWaits(1h, 1h);
    StartServer();
    RawClient slow(m_Port);
    RawClient idle(m_Port);
    ASSERT_TRUE(slow.Send({0, 1, 0}));
    ExpectServed(idle, "before the stop");
    Server().Stop();
    // Generous waits for events the stop brings at once.
    ASSERT_TRUE(m_Log.WaitFor("Modbus: Server stopped"));
    EXPECT_TRUE(slow.ClosedWithin());
    EXPECT_TRUE(idle.ClosedWithin());
}
