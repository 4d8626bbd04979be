// Requests per second of the Modbus server over loopback, beside a bare
// libmodbus server (select, modbus_receive, modbus_reply, no handlers) with
// the same map sizes, in the same run: batches of requests alternate
// between the two, one client or five at once. Counters: requests per
// second of each ("ours_rps", "bare_rps"), their ratio ("ratio", expected
// at least 0.9) and the slowest batch of ours per request ("worst_us").
// Our server runs the robot map over a simulated six-axis arm; the register
// kinds read 0..124 (module areas), 130..254 (pose and joint blocks) and the
// upper block 2003..2127, and write 123 holding registers at 130.
// A second benchmark times the control cycle's velocity operations while
// five clients write registers 181 to 186: mean, worst call and
// allocations per call (expected 0). The others time the map's own reads
// (2000 bits; 125 registers from 0 and 130 of the input table and from 0
// and 2003 of the holding table) and count their allocations (expected 0
// for the bits and the input registers).
//
// The table alone goes to standard output: the server's own log lines
// ("Lost client during read" when a batch's clients close, at any moment
// of a row) go to bench_fieldbus.log in the working folder, so that none
// lands inside a row.

#include "config/StateSingleton.h"
#include "fieldbus/ModbusRobotBinding.h"
#include "fieldbus/ModbusRobotMap.h"
#include "fieldbus/ModbusServer.h"
#include "robot/RobotMaster.h"

#include "support/AllocationCounter.h"
#include "support/TempDir.h"

#include "TimeBatches.h"

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Zorvan::Modbus::ModbusServer;
using namespace std::chrono_literals;

int FreePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

// The baseline: libmodbus's own receive and reply on one thread.
class BareServer {
public:
    BareServer() : m_Port(FreePort())
    {
        m_Mapping = modbus_mapping_new(ModbusServer::CoilCount, ModbusServer::DiscreteInputCount,
                                       ModbusServer::HoldingRegisterCount, ModbusServer::InputRegisterCount);
        m_Context = modbus_new_tcp_pi(nullptr, std::to_string(m_Port).c_str());
        m_Listen = modbus_tcp_pi_listen(m_Context, 5);
        m_Thread = std::thread([this] { Serve(); });
    }
    ~BareServer()
    {
        m_Stop.store(true);
        m_Thread.join();
        close(m_Listen);
        modbus_free(m_Context);
        modbus_mapping_free(m_Mapping);
    }
    int Port() const { return m_Port; }

private:
    void Serve()
    {
        std::set<int> clients;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!m_Stop.load()) {
            fd_set read;
            FD_ZERO(&read);
            FD_SET(m_Listen, &read);
            int highest = m_Listen;
            for (int c : clients) {
                FD_SET(c, &read);
                highest = std::max(highest, c);
            }
            timeval timeout{0, 100000};
            if (select(highest + 1, &read, nullptr, nullptr, &timeout) <= 0)
                continue;
            if (FD_ISSET(m_Listen, &read)) {
                int listen = m_Listen;
                const int c = modbus_tcp_pi_accept(m_Context, &listen);
                if (c >= 0)
                    clients.insert(c);
                continue;
            }
            std::vector<int> lost;
            for (int c : clients) {
                if (!FD_ISSET(c, &read))
                    continue;
                modbus_set_socket(m_Context, c);
                const int length = modbus_receive(m_Context, query);
                if (length > 0)
                    modbus_reply(m_Context, query, length, m_Mapping);
                else if (length == -1)
                    lost.push_back(c);
            }
            for (int c : lost) {
                close(c);
                clients.erase(c);
            }
        }
        for (int c : clients)
            close(c);
    }

    int m_Port;
    modbus_mapping_t* m_Mapping = nullptr;
    modbus_t* m_Context = nullptr;
    int m_Listen = -1;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// The simulated arm of the map tests, built once.
std::shared_ptr<Zorvan::RobotMaster> Robot()
{
    static ZorvanTest::TempDir root("bench_root");
    static const std::shared_ptr<Zorvan::RobotMaster> robot = [] {
        std::filesystem::copy(ZorvanTest::TestDataPath("fieldbus/Data"), root / "Data",
                              std::filesystem::copy_options::recursive);
        Zorvan::StateSingleton::Instance().m_RootPath = root.Path();
        auto made = std::make_shared<Zorvan::RobotMaster>(0, true);
        made->Init("Arm", "Arm6", "Arm6.xml");
        // A robot's program folder is older than the file system's time
        // steps; the copy made here is not, and would be listed anew on
        // every status read for the first seconds.
        made->GetIPO().Browser().SetWallClock(
            [] { return std::chrono::system_clock::now() + Zorvan::Programs::ProgramBrowser::StampGranularity; });
        return made;
    }();
    return robot;
}

// Our server with the robot map, started once for the whole run.
int OurPort()
{
    static const int port = [] {
        const int p = FreePort();
        ModbusServer& server = ModbusServer::Instance();
        server.Init(std::make_shared<Zorvan::Modbus::RobotMap>(Zorvan::Modbus::BindModbusRobot(Robot())));
        server.m_LoggingEnabled = false;
        server.SetPort(p);
        // Room for the clients of one benchmark while the previous ones
        // are still being closed.
        server.SetMaxConnections(32);
        server.Start();
        for (int i = 0; i < 200; ++i) {
            modbus_t* probe = modbus_new_tcp("127.0.0.1", p);
            const bool up = modbus_connect(probe) == 0;
            modbus_free(probe);
            if (up)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return p;
    }();
    return port;
}

BareServer& Bare()
{
    static BareServer server;
    return server;
}

enum Kind {
    ReadCoils,
    ReadInputs,
    ReadRegisters,
    WriteCoils,
    ReadInputModules,
    ReadInputPose,
    ReadHoldingUpper,
    WriteHolding,
};

struct Client {
    explicit Client(int port)
    {
        context = modbus_new_tcp("127.0.0.1", port);
        modbus_connect(context);
    }
    ~Client()
    {
        modbus_close(context);
        modbus_free(context);
    }
    bool Request(Kind kind)
    {
        switch (kind) {
        case ReadCoils: return modbus_read_bits(context, 0, 2000, bits) == 2000;
        case ReadInputs: return modbus_read_input_bits(context, 0, 2000, bits) == 2000;
        case ReadRegisters: return modbus_read_registers(context, 0, 125, registers) == 125;
        case WriteCoils: return modbus_write_bits(context, 428, 1500, bits) == 1500;
        case ReadInputModules: return modbus_read_input_registers(context, 0, 125, registers) == 125;
        case ReadInputPose: return modbus_read_input_registers(context, 130, 125, registers) == 125;
        case ReadHoldingUpper: return modbus_read_registers(context, 2003, 125, registers) == 125;
        case WriteHolding: return modbus_write_registers(context, 130, 123, registers) == 123;
        }
        return false;
    }
    modbus_t* context;
    std::uint8_t bits[2000] = {};
    std::uint16_t registers[125] = {};
};

constexpr int kRequestsPerClient = 100;

// One batch: every client makes its requests; the batch's seconds.
double RunBatch(std::vector<std::unique_ptr<Client>>& clients, Kind kind, long& failures)
{
    std::atomic<long> failed{0};
    const auto start = std::chrono::steady_clock::now();
    auto work = [&](Client& client) {
        for (int i = 0; i < kRequestsPerClient; ++i)
            if (!client.Request(kind))
                ++failed;
    };
    if (clients.size() == 1) {
        work(*clients[0]);
    } else {
        std::vector<std::thread> threads;
        for (auto& client : clients)
            threads.emplace_back(work, std::ref(*client));
        for (std::thread& thread : threads)
            thread.join();
    }
    failures += failed.load();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Requests(benchmark::State& state)
{
    const auto kind = static_cast<Kind>(state.range(0));
    const auto count = static_cast<std::size_t>(state.range(1));
    std::vector<std::unique_ptr<Client>> ours;
    std::vector<std::unique_ptr<Client>> bare;
    for (std::size_t i = 0; i < count; ++i) {
        ours.push_back(std::make_unique<Client>(OurPort()));
        bare.push_back(std::make_unique<Client>(Bare().Port()));
    }
    double ourSeconds = 0.0;
    double bareSeconds = 0.0;
    double worst = 0.0;
    long failures = 0;
    for (int i = 0; i < 3; ++i) { // warm both up: connections, caches, buffers
        RunBatch(ours, kind, failures);
        RunBatch(bare, kind, failures);
    }
    for (auto _ : state) {
        const double mine = RunBatch(ours, kind, failures);
        bareSeconds += RunBatch(bare, kind, failures);
        ourSeconds += mine;
        worst = std::max(worst, mine);
        state.SetIterationTime(mine);
    }
    const double requests = static_cast<double>(state.iterations()) * kRequestsPerClient * static_cast<double>(count);
    state.counters["ours_rps"] = requests / ourSeconds;
    state.counters["bare_rps"] = requests / bareSeconds;
    state.counters["ratio"] = bareSeconds / ourSeconds;
    state.counters["worst_us"] = worst / kRequestsPerClient * 1e6;
    state.counters["failures"] = static_cast<double>(failures);
    state.SetItemsProcessed(static_cast<std::int64_t>(requests));
}

void BM_VelocityOperationsWhileClientsWrite(benchmark::State& state)
{
    ModbusServer& server = ModbusServer::Instance();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int n = 0; n < 5; ++n)
        writers.emplace_back([&, n] {
            Client client(OurPort());
            std::uint16_t values[6] = {};
            for (std::uint16_t i = 0; !stop.load(); ++i) {
                std::fill(values, values + 6, static_cast<std::uint16_t>(i + n));
                modbus_write_registers(client.context, 181, 6, values);
            }
        });
    ZorvanBench::CallTimer timer;
    ZorvanTest::AllocationCounter allocations;
    float velocity = 0.0f;
    long calls = 0;
    for (auto _ : state) {
        timer.Time(state, [&] {
            for (int axis = 0; axis < 3; ++axis)
                benchmark::DoNotOptimize(server.GetExternalJointVelocity(axis, velocity));
            server.ResetExternalJointVelocities();
        });
        ++calls;
    }
    state.counters["allocs_per_call"] = static_cast<double>(allocations.Count()) / static_cast<double>(calls);
    timer.Report(state);
    stop.store(true);
    for (std::thread& writer : writers)
        writer.join();
}

// The map's register reads alone: time and allocations per read.
void BM_MapRegisterReads(benchmark::State& state)
{
    const bool holding = state.range(0) != 0;
    const auto start = static_cast<std::uint16_t>(state.range(1));
    Zorvan::Modbus::RobotMap map(Zorvan::Modbus::BindModbusRobot(Robot()));
    const std::unique_ptr<Zorvan::Modbus::Mapping> mapping =
        Zorvan::Modbus::Mapping::Create(ModbusServer::CoilCount, ModbusServer::DiscreteInputCount,
                                        ModbusServer::HoldingRegisterCount, ModbusServer::InputRegisterCount);
    ModbusServer& server = ModbusServer::Instance();
    const auto read = [&] {
        if (holding)
            map.ReadHoldingRegisters(server, mapping->GetTables(), start, 125);
        else
            map.ReadInputRegisters(server, mapping->GetTables(), start, 125);
    };
    read(); // warm-up
    ZorvanTest::AllocationCounter allocations;
    long reads = 0;
    for (auto _ : state) {
        read();
        ++reads;
    }
    state.counters["allocs_per_read"] = static_cast<double>(allocations.Count()) / static_cast<double>(reads);
}

void BM_MapBitReads(benchmark::State& state)
{
    const auto table = static_cast<Zorvan::Modbus::BitTable>(state.range(0));
    Zorvan::Modbus::RobotMap map(Zorvan::Modbus::BindModbusRobot(Robot()));
    const std::unique_ptr<Zorvan::Modbus::Mapping> mapping =
        Zorvan::Modbus::Mapping::Create(ModbusServer::CoilCount, ModbusServer::DiscreteInputCount,
                                        ModbusServer::HoldingRegisterCount, ModbusServer::InputRegisterCount);
    map.ReadBits(mapping->GetTables(), table, 0, 2000); // warm-up
    ZorvanTest::AllocationCounter allocations;
    long reads = 0;
    for (auto _ : state) {
        map.ReadBits(mapping->GetTables(), table, 0, 2000);
        ++reads;
    }
    state.counters["allocs_per_read"] = static_cast<double>(allocations.Count()) / static_cast<double>(reads);
}

} // namespace

BENCHMARK(BM_MapBitReads)->ArgName("table")->Arg(0)->Arg(1);
BENCHMARK(BM_MapRegisterReads)
    ->ArgNames({"holding", "start"})
    ->Args({0, 0})
    ->Args({0, 130})
    ->Args({1, 0})
    ->Args({1, 2003});
BENCHMARK(BM_Requests)
    ->ArgNames({"kind", "clients"})
    ->ArgsProduct({{ReadCoils, ReadInputs, ReadRegisters, WriteCoils, ReadInputModules, ReadInputPose, ReadHoldingUpper,
                    WriteHolding},
                   {1, 5}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VelocityOperationsWhileClientsWrite)->UseManualTime()->Unit(benchmark::kNanosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The table keeps the real standard output; the process's standard
    // output and error (where the logger writes) go to the log file.
    std::fflush(stdout);
    const bool colour = isatty(STDOUT_FILENO) != 0;
    __gnu_cxx::stdio_filebuf<char> tableBuffer(dup(STDOUT_FILENO), std::ios::out);
    std::ostream table(&tableBuffer);
    const char* logName = "bench_fieldbus.log";
    const int logFd = open(logName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (logFd >= 0) {
        dup2(logFd, STDOUT_FILENO);
        dup2(logFd, STDERR_FILENO);
        close(logFd);
    }
    benchmark::ConsoleReporter reporter(colour ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&table);
    reporter.SetErrorStream(&table);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    table << "Log lines of this run: " << (logFd >= 0 ? logName : "(standard output)") << std::endl;
    return 0;
}
