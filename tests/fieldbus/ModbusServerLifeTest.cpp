// Start, stop and restart of the server on loopback, seen through its log
// lines and through real clients (mbpoll, libmodbus).
#include "fieldbus/ModbusServer.h"

#include "ModbusTestSupport.h"
#include "support/Gate.h"

#include <gtest/gtest.h>

#include <dirent.h>

using namespace ZorvanTest;
using Zorvan::Logging::LogLevel;

namespace {

using ModbusServerLife = ServerTest;

// Each thread of the process has one entry in /proc/self/task, a Linux directory. The count takes
// in threads of the test program and its libraries too, so callers compare two counts instead of
// expecting a fixed number.
std::size_t ThreadCount()
{
    std::size_t count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// Holds for a server left at 5 clients. A test that calls SetMaxConnections has to build its own
// text, as the one with 3 clients does.
std::string StartLine(int port)
{
    return "Modbus: Starting server at interface any and port " + std::to_string(port) +
        ", max 5 clients, mapping version 5";
}

// Opens a connection of its own for each call. A failed connect and a failed read both give -1,
// which no register can hold because the value is an unsigned 16-bit number, so -1 also serves as
// proof that nobody answers on the port.
int ReadHolding(int port, int address)
{
    LibmodbusClient client(port);
    std::uint16_t value = 0;
    if (!client.Connected() || modbus_read_registers(*client, address, 1, &value) != 1)
        return -1;
    return value;
}

// Holding-register reads wait until the test opens the gate.
class GatedLink : public ScriptedLink {
public:
    // The gate comes before the scripted handling, so the server's calling thread is held with the
    // request still unanswered.
    void ReadHoldingRegisters(Zorvan::Modbus::ModbusServer& server, const Zorvan::Modbus::Tables& tables,
                              std::uint16_t start, int count) override
    {
        m_Gate.Enter();
        ScriptedLink::ReadHoldingRegisters(server, tables, start, count);
    }
    // Tells the test that a request has reached the handler; only from then on is the server known
    // to be busy.
    bool WaitEntered() { return m_Gate.WaitEntered(); }
    void Open() { m_Gate.Release(); }

private:
    Gate m_Gate;
};

} // namespace

TEST_F(ModbusServerLife, StartsWithItsLineAndServesAllFourTablesToMbpoll)
{
    StartServer();
    EXPECT_TRUE(m_Log.Has(StartLine(m_Port), LogLevel::INFO));
    EXPECT_TRUE(m_Log.Has("Modbus: Starting server", LogLevel::INFO));
    EXPECT_TRUE(m_Log.Has("Modbus: Initializing", LogLevel::INFO));

    bool ok = false;
    // For mbpoll, -t picks the table (0 coils, 1 discrete inputs, 3 input registers, 4 holding
    // registers), -r the first address and -c the count. -0 makes addresses start at 0, and -1
    // polls once instead of repeating. Values passed after ok are written.
    std::string out = RunMbpoll(m_Port, {"-t", "4", "-r", "180", "-c", "1", "-0", "-1"}, ok);
    ASSERT_TRUE(ok);
    EXPECT_NE(out.find("[180]: \t500"), std::string::npos) << out;

    // Writes to coils and holding registers, reads of all four tables.
    RunMbpoll(m_Port, {"-t", "0", "-r", "10", "-0", "-1"}, ok, {"1", "0", "1"});
    ASSERT_TRUE(ok);
    out = RunMbpoll(m_Port, {"-t", "0", "-r", "10", "-c", "3", "-0", "-1"}, ok);
    EXPECT_NE(out.find("[10]: \t1"), std::string::npos) << out;
    EXPECT_NE(out.find("[11]: \t0"), std::string::npos) << out;
    EXPECT_NE(out.find("[12]: \t1"), std::string::npos) << out;
    // Two different values show that the registers keep their order as well as their contents.
    RunMbpoll(m_Port, {"-t", "4", "-r", "20", "-0", "-1"}, ok, {"1234", "4321"});
    out = RunMbpoll(m_Port, {"-t", "4", "-r", "20", "-c", "2", "-0", "-1"}, ok);
    EXPECT_NE(out.find("[20]: \t1234"), std::string::npos) << out;
    EXPECT_NE(out.find("[21]: \t4321"), std::string::npos) << out;
    out = RunMbpoll(m_Port, {"-t", "1", "-r", "0", "-c", "4", "-0", "-1"}, ok);
    EXPECT_NE(out.find("[3]: \t0"), std::string::npos) << out;
    // 2120 plus 8 registers ends at 2127, the last address of the table. The read after it starts
    // at 2127 with a count of 2, so it needs 2128 and must be refused.
    out = RunMbpoll(m_Port, {"-t", "3", "-r", "2120", "-c", "8", "-0", "-1"}, ok);
    EXPECT_NE(out.find("[2127]: \t0"), std::string::npos) << out;
    // Past the end of a table: libmodbus's illegal-address answer.
    out = RunMbpoll(m_Port, {"-t", "3", "-r", "2127", "-c", "2", "-0", "-1"}, ok);
    EXPECT_NE(out.find("Illegal data address"), std::string::npos) << out;
}

// The stop wakes the listener: with its wait made an hour long, only the
// stop can end it.
TEST_F(ModbusServerLife, StopWakesTheListenerAndAFreshStartHas500InRegister180)
{
    Server().SetWaits(1h, 1h);
    StartServer();
    LibmodbusClient client(m_Port);
    ASSERT_TRUE(client.Connected());
    // Replaces the 500 of a fresh start, so that a 500 read at the end can only come from newly
    // built tables.
    ASSERT_EQ(modbus_write_register(*client, 180, 77), 1);

    Server().Stop();
    EXPECT_TRUE(m_Log.Has("Modbus: Stopping server", LogLevel::INFO));
    ASSERT_TRUE(m_Log.WaitFor("Modbus: Server stopped"));
    EXPECT_TRUE(m_Log.Has("Modbus: Stopping...", LogLevel::INFO));
    // A refused connection shows that the listening socket is closed, not just that the stop was
    // logged.
    EXPECT_FALSE(LibmodbusClient(m_Port).Connected());

    Server().Shutdown(); // joins the listener that wound down
    StartServer();
    EXPECT_EQ(ReadHolding(m_Port, 180), 500);
}

// The restart wakes the listener too (its wait made an hour long).
TEST_F(ModbusServerLife, RestartDropsTheClientsAndKeepsTheTables)
{
    Server().SetWaits(1h, 1h);
    StartServer();
    // Kept open across the restart, so that the server's closing of it can be seen.
    RawClient old(m_Port);
    // Function 6 writes a single register; 0 from ExceptionOf means a normal reply. Register 180
    // has a start value of 500 and 10 is an ordinary one, so both kinds are checked for survival.
    ASSERT_EQ(ExceptionOf(old.Ask(Request(6, 180, 77))), 0);
    ASSERT_EQ(ExceptionOf(old.Ask(Request(6, 10, 1234))), 0);

    Server().Restart();
    EXPECT_TRUE(m_Log.Has("Modbus: Restarting server", LogLevel::INFO));
    EXPECT_TRUE(old.ClosedWithin());
    ASSERT_TRUE(WaitServing());
    EXPECT_EQ(ReadHolding(m_Port, 180), 77);
    EXPECT_EQ(ReadHolding(m_Port, 10), 1234);
    // One line from the first start and one from the restart, which logs the same text because the
    // port is unchanged.
    EXPECT_EQ(m_Log.Count(StartLine(m_Port)), 2u);
}

TEST_F(ModbusServerLife, RestartUsesANewPortAndStartsAStoppedServer)
{
    Server().Restart(); // idle: acts as Start
    ASSERT_TRUE(WaitServing());
    const int newPort = FreePort();
    // Both setters are called while the server runs. The old port has to go on answering until the
    // restart, which then takes up port and client limit together.
    Server().SetPort(newPort);
    Server().SetMaxConnections(3);
    EXPECT_EQ(ReadHolding(m_Port, 180), 500) << "the port changes only with a restart";
    Server().Restart();
    ASSERT_TRUE(WaitServing());
    EXPECT_TRUE(m_Log.Has("Modbus: Starting server at interface any and port " + std::to_string(newPort) +
                              ", max 3 clients, mapping version 5",
                          LogLevel::INFO));
    EXPECT_EQ(ReadHolding(newPort, 180), 500);
    // m_Port still holds the old number, where nothing may listen any more.
    EXPECT_EQ(ReadHolding(m_Port, 180), -1);
}

// A restart or start asked for while the stopped listener still winds down
// (here: held inside a request) does nothing.
TEST_F(ModbusServerLife, StopThenRestartDuringTheWindDownStaysStopped)
{
    // The guard declared next relies on shared_ptr running its deleter even for a null pointer. A
    // failed ASSERT returns early from the test, and without the guard the listener would stay
    // blocked at the gate.
    const auto link = std::make_shared<GatedLink>();
    // Opened on every way out, so that the listener can be joined.
    const std::shared_ptr<void> openAtEnd(nullptr, [link](void*) { link->Open(); });
    Server().Init(link);
    StartServer();
    RawClient client(m_Port);
    // Sent without waiting for the reply, which cannot come before the gate opens.
    ASSERT_TRUE(client.Send(Request(3, 180, 1)));
    // Stop must not be called earlier: without a request inside the handler the listener could
    // finish at once, and the restart would meet an idle server, which it starts.
    ASSERT_TRUE(link->WaitEntered());
    Server().Stop();
    Server().Restart(); // the context still exists, the server no longer runs: nothing
    Server().Start(); // likewise
    link->Open();
    ASSERT_TRUE(m_Log.WaitFor("Modbus: Server stopped"));
    Server().Shutdown(); // joins the listener
    EXPECT_FALSE(Server().IsRunning());
    EXPECT_FALSE(Server().HasContext());
    EXPECT_EQ(m_Log.Count("Modbus: Restarting server"), 0u);
    EXPECT_FALSE(LibmodbusClient(m_Port).Connected());
}

TEST_F(ModbusServerLife, APortAlreadyBoundIsReportedAndLeavesNoThread)
{
    // Takes the port on the IPv6 wildcard address before the server starts, so that the server's
    // own attempt to listen there fails.
    const int blocker = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(m_Port));
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(blocker, 1), 0);

    // Taken before the start, so that a listener thread left behind would raise the later count.
    const std::size_t before = ThreadCount();
    Server().Start();
    ASSERT_TRUE(m_Log.WaitFor("Modbus: Server stopped"));
    const auto lines = m_Log.Lines();
    // rfind with position 0 tests for a prefix. That prefix is 42 characters long, so a longer
    // text means that a reason follows it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const RelayedEntry& e) {
        return e.level == LogLevel::ERROR && e.text.rfind("Modbus: Could not create listener socket: ", 0) == 0 &&
            e.text.size() > 42;
    }));
    // The log line can appear before the thread has ended, so both conditions are polled, up to
    // the ceiling.
    const auto end = std::chrono::steady_clock::now() + Ceiling;
    while ((Server().IsRunning() || ThreadCount() > before) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Server().IsRunning());
    EXPECT_EQ(ThreadCount(), before);
    close(blocker);

    // Nothing is left over that would keep a new start from working.
    StartServer();
    EXPECT_EQ(ReadHolding(m_Port, 180), 500);
}

TEST_F(ModbusServerLife, TheLoggingSwitchLogsEveryTableRequest)
{
    Server().m_LoggingEnabled = true;
    StartServer();
    LibmodbusClient client(m_Port);
    std::uint8_t bits[10];
    std::uint16_t registers[4];
    // The logged range ends at start + count - 1: 10 coils from 5 give 5 - 14, and a single
    // register gives the same number twice.
    ASSERT_EQ(modbus_read_bits(*client, 5, 10, bits), 10);
    ASSERT_EQ(modbus_read_input_bits(*client, 7, 2, bits), 2);
    ASSERT_EQ(modbus_read_input_registers(*client, 0, 4, registers), 4);
    ASSERT_EQ(modbus_read_registers(*client, 180, 1, registers), 1);
    ASSERT_EQ(modbus_write_bit(*client, 52, 1), 1);
    ASSERT_EQ(modbus_write_register(*client, 187, 5000), 1);
    for (const char* line :
         {"Modbus: Reading coils 5 - 14 (10 coils)", "Modbus: Reading discrete input 7 - 8 (2 inputs)",
          "Modbus: Reading input registers 0 - 3 (4 registers)",
          "Modbus: Reading holding registers 180 - 180 (1 registers)", "Modbus: Writing coils 52 - 52 (1 coils)",
          "Modbus: Writing registers 187 - 187 (1 registers)"})
        EXPECT_TRUE(m_Log.WaitFor(line)) << line;

    // The switch is changed on the running server with the same client connected, so it must act
    // without a restart. The log is cleared afterwards to drop the earlier lines.
    Server().m_LoggingEnabled = false;
    m_Log.Clear();
    ASSERT_EQ(modbus_read_bits(*client, 5, 10, bits), 10);
    EXPECT_EQ(m_Log.CountContaining("Modbus: Reading"), 0u);
}
