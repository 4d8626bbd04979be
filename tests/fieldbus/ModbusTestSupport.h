#pragma once
// Helpers of the Modbus server tests: free ports, Modbus TCP frames, a raw
// socket client, a libmodbus client, the real peers (mbpoll, pymodbus via
// /usr/bin/python3), the log relay, a scripted robot link and a fixture
// that runs the server on loopback.

#include "core/Log.h"
#include "core/Process.h"
#include "fieldbus/ModbusServer.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZorvanTest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The longest a test waits for an event (a reply, a closed connection, a
// log line) that a working server brings at once: only a failing test
// waits it out, so a slow machine never fails a working one.
inline constexpr std::chrono::milliseconds Ceiling{30000};

// Write handlers act after the reply went out: a test that looks at their
// effect waits for it.
template <class Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout = Ceiling)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A port on loopback that nothing listens on right now.
inline int FreePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

// A request with its MBAP header: transaction id, protocol 0, the length
// of what follows, unit 1, the function code and the data.
inline Bytes Frame(std::uint8_t function, const Bytes& data, std::uint16_t transaction = 1)
{
    const std::size_t length = data.size() + 2;
    Bytes frame = {static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction), 0, 0,
                   static_cast<std::uint8_t>(length >> 8),      static_cast<std::uint8_t>(length),      1, function};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Be16(unsigned value) { return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }

// Function codes 1 to 6: address and count (or value).
inline Bytes Request(std::uint8_t function, unsigned address, unsigned countOrValue, std::uint16_t transaction = 1)
{
    Bytes data = Be16(address);
    const Bytes second = Be16(countOrValue);
    data.insert(data.end(), second.begin(), second.end());
    return Frame(function, data, transaction);
}

// Function codes 15 and 16: address, count, byte count and the bytes.
inline Bytes WriteMultiple(std::uint8_t function, unsigned address, unsigned count, const Bytes& values)
{
    Bytes data = Be16(address);
    const Bytes n = Be16(count);
    data.insert(data.end(), n.begin(), n.end());
    data.push_back(static_cast<std::uint8_t>(values.size()));
    data.insert(data.end(), values.begin(), values.end());
    return Frame(function, data);
}

// Function code 23: read range, write range, the written registers.
inline Bytes ReadWrite(unsigned readAddress, unsigned readCount, unsigned writeAddress,
                       const std::vector<std::uint16_t>& values)
{
    Bytes data = Be16(readAddress);
    for (const Bytes& part : {Be16(readCount), Be16(writeAddress), Be16(static_cast<unsigned>(values.size()))})
        data.insert(data.end(), part.begin(), part.end());
    data.push_back(static_cast<std::uint8_t>(2 * values.size()));
    for (std::uint16_t value : values) {
        const Bytes word = Be16(value);
        data.insert(data.end(), word.begin(), word.end());
    }
    return Frame(23, data);
}

// Exception code of a reply, 0 when it is none.
inline int ExceptionOf(const Bytes& reply) { return reply.size() == 9 && (reply[7] & 0x80) != 0 ? reply[8] : 0; }

// Bytes that arrive on a socket within timeout (stops once a whole Modbus
// reply is there or the peer closed); closed tells whether it did.
inline Bytes ReceiveReply(int socket, std::chrono::milliseconds timeout, bool* closed = nullptr)
{
    Bytes reply;
    if (closed)
        *closed = false;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (reply.size() >= 6 && reply.size() >= static_cast<std::size_t>((reply[4] << 8 | reply[5]) + 6))
            return reply;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return reply;
        pollfd p{socket, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        std::uint8_t buffer[1024];
        const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) {
            if (closed)
                *closed = true;
            return reply;
        }
        reply.insert(reply.end(), buffer, buffer + got);
    }
}

// A plain TCP connection to the server on loopback.
class RawClient {
public:
    explicit RawClient(int port)
    {
        m_Socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        m_Connected = connect(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Each Send leaves at once (a dribbling client's bytes are not held
        // back until the server acknowledges the previous one).
        const int on = 1;
        setsockopt(m_Socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~RawClient()
    {
        if (m_Socket >= 0)
            close(m_Socket);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_Connected; }
    int Socket() const { return m_Socket; }
    bool Send(const Bytes& bytes)
    {
        return send(m_Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    Bytes Receive(std::chrono::milliseconds timeout = Ceiling, bool* closed = nullptr)
    {
        return ReceiveReply(m_Socket, timeout, closed);
    }
    Bytes Ask(const Bytes& request, std::chrono::milliseconds timeout = Ceiling)
    {
        Send(request);
        return Receive(timeout);
    }
    // True when the server closed the connection within timeout.
    bool ClosedWithin(std::chrono::milliseconds timeout = Ceiling)
    {
        bool closed = false;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!closed && std::chrono::steady_clock::now() < end)
            ReceiveReply(m_Socket, 50ms, &closed);
        return closed;
    }

private:
    int m_Socket = -1;
    bool m_Connected = false;
};

// A libmodbus client on loopback.
class LibmodbusClient {
public:
    explicit LibmodbusClient(int port)
    {
        m_Context = modbus_new_tcp("127.0.0.1", port);
        // A reply that is slow on a loaded machine still counts; only a
        // missing one runs into this.
        modbus_set_response_timeout(m_Context, static_cast<std::uint32_t>(Ceiling.count() / 1000), 0);
        m_Connected = modbus_connect(m_Context) == 0;
    }
    ~LibmodbusClient()
    {
        modbus_close(m_Context);
        modbus_free(m_Context);
    }
    LibmodbusClient(const LibmodbusClient&) = delete;
    LibmodbusClient& operator=(const LibmodbusClient&) = delete;
    bool Connected() const { return m_Connected; }
    modbus_t* operator*() const { return m_Context; }

private:
    modbus_t* m_Context;
    bool m_Connected = false;
};

// Runs a program to its end (at most timeout); its standard output, and
// its exit state in ok (ended within the time).
inline std::string RunTool(const std::string& program, const std::vector<std::string>& args, bool& ok,
                           std::chrono::milliseconds timeout = 4 * Ceiling)
{
    System::Process process;
    System::ProcessOptions options;
    options.pipeStdout = true;
    options.pipeStderr = true;
    options.searchPath = false;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    process.Start(program, argv, options);
    std::string out;
    std::string err;
    ok = process.Wait(timeout, &out, &err);
    return out + err;
}

inline std::string RunPython(const std::string& script, bool& ok, std::chrono::milliseconds timeout = 4 * Ceiling)
{
    return RunTool("/usr/bin/python3", {"-c", script}, ok, timeout);
}

// mbpoll with its options; values given are written (after the host).
inline std::string RunMbpoll(int port, const std::vector<std::string>& options, bool& ok,
                             const std::vector<std::string>& values = {})
{
    // mbpoll's longest wait for a reply (its default is 1 s).
    std::vector<std::string> all{"-p", std::to_string(port), "-o", "10"};
    all.insert(all.end(), options.begin(), options.end());
    all.emplace_back("127.0.0.1");
    all.insert(all.end(), values.begin(), values.end());
    return RunTool("/usr/bin/mbpoll", all, ok);
}

// Collects the relayed log lines and waits for one.
class LogWatcher {
public:
    LogWatcher() { DrainRelay(); }
    // Lines so far, all levels.
    const std::vector<RelayedEntry>& Lines()
    {
        for (RelayedEntry& entry : DrainRelay())
            m_Lines.push_back(std::move(entry));
        return m_Lines;
    }
    std::size_t Count(const std::string& text)
    {
        const auto& lines = Lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const RelayedEntry& e) { return e.text == text; }));
    }
    std::size_t CountContaining(const std::string& part)
    {
        const auto& lines = Lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const RelayedEntry& e) {
            return e.text.find(part) != std::string::npos;
        }));
    }
    bool Has(const std::string& text, Zorvan::Logging::LogLevel level)
    {
        const auto& lines = Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const RelayedEntry& e) { return e.text == text && e.level == level; });
    }
    // True once a line with this text was logged (within timeout).
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = Ceiling, std::size_t times = 1)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (Count(text) < times) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    void Clear()
    {
        Lines();
        m_Lines.clear();
    }

private:
    std::vector<RelayedEntry> m_Lines;
};

// A robot link whose cycles the test publishes and whose table handlers
// record what they were given.
class ScriptedLink : public Zorvan::Modbus::MapHandler {
public:
    struct Call {
        std::string what;
        unsigned start;
        int count;
        bool operator==(const Call&) const = default;
    };

    void Publish(int kinematicState)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Cycles.push_back(kinematicState);
        m_Condition.notify_all();
    }
    bool WaitForNewCycle(std::chrono::milliseconds timeout, int& kinematicState) override
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!m_Condition.wait_for(lock, timeout, [this] { return !m_Cycles.empty(); }))
            return false;
        kinematicState = m_Cycles.front();
        m_Cycles.pop_front();
        return true;
    }
    bool CyclesTaken()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Cycles.empty();
    }
    void SetModbusVariablesEnabled(bool enabled) override { Record(enabled ? "variables on" : "variables off", 0, 0); }
    void ReadBits(const Zorvan::Modbus::Tables&, Zorvan::Modbus::BitTable table, std::uint16_t start,
                  int count) override
    {
        Record(table == Zorvan::Modbus::BitTable::Coils ? "read coils" : "read inputs", start, count);
    }
    std::uint16_t WriteCoil(Zorvan::Modbus::ModbusServer& server, const Zorvan::Modbus::Tables&, std::uint16_t address,
                            std::uint16_t) override
    {
        Record(server.CoilRisingEdge(address) ? "coil rising" : "coil", address, 1);
        return address;
    }
    void ReadInputRegisters(Zorvan::Modbus::ModbusServer&, const Zorvan::Modbus::Tables& tables, std::uint16_t start,
                            int count) override
    {
        Record("read input registers", start, count);
        for (int i = 0; i < count && start + i < static_cast<int>(tables.inputRegisterCount); ++i)
            tables.inputRegisters[start + i] = static_cast<std::uint16_t>(start + i);
    }
    void ReadHoldingRegisters(Zorvan::Modbus::ModbusServer&, const Zorvan::Modbus::Tables& tables, std::uint16_t start,
                              int count) override
    {
        Record("read holding registers", start, count);
        // Fills 1000 + address, so a reply shows whether it ran first.
        for (int i = 0; i < count && start + i < static_cast<int>(tables.holdingRegisterCount); ++i)
            if (start + i < 100)
                tables.holdingRegisters[start + i] = static_cast<std::uint16_t>(1000 + start + i);
    }
    void WriteHoldingRegisters(Zorvan::Modbus::ModbusServer&, const Zorvan::Modbus::Tables&, std::uint16_t start,
                               int count) override
    {
        Record("write holding registers", start, count);
    }

    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }
    void ClearCalls()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.clear();
    }

private:
    void Record(const char* what, unsigned start, int count)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.push_back({what, start, count});
    }
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    std::deque<int> m_Cycles;
    std::vector<Call> m_Calls;
};

// The server on a free loopback port, fresh for each test.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Zorvan::Modbus::ModbusServer::ResetInstance();
        m_Port = FreePort();
        Server().SetPort(m_Port);
        m_Log.Clear();
    }
    void TearDown() override
    {
        Server().Shutdown();
        Zorvan::Modbus::ModbusServer::InstallCallbacks();
    }
    static Zorvan::Modbus::ModbusServer& Server() { return Zorvan::Modbus::ModbusServer::Instance(); }
    // Starts and waits until the server listens.
    void StartServer()
    {
        Server().Start();
        ASSERT_TRUE(WaitServing()) << "server did not start";
    }
    bool WaitServing(std::chrono::milliseconds timeout = Ceiling)
    {
        return m_Log.WaitFor("Modbus Server started", timeout, ++m_Starts);
    }
    int m_Port = 0;
    std::size_t m_Starts = 0;
    LogWatcher m_Log;
};

} // namespace ZorvanTest
