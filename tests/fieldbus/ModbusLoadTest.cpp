// The server under load: no allocation per read request on the listener
// (logging off) or in the velocity operations, and a stress run of clients,
// the state thread, the cycle's velocity calls and start, stop and restart
// from another thread (run it under ThreadSanitizer too).
#include "fieldbus/ModbusServer.h"

#include "ModbusTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/StressDuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

using namespace ZorvanTest;

namespace {

// Counts the listener's allocations from one read handler call to the
// next: the reply, the velocity publication, the wait, the receive, the
// framing and the request path up to the next handler.
class CountingLink : public ScriptedLink {
public:
    // Both bit tables arrive here, the table being a parameter, so three overrides cover the four
    // kinds of read that the test sends.
    void ReadBits(const Zorvan::Modbus::Tables&, Zorvan::Modbus::BitTable, std::uint16_t, int) override { Mark(); }
    void ReadInputRegisters(Zorvan::Modbus::ModbusServer&, const Zorvan::Modbus::Tables&, std::uint16_t, int) override
    {
        Mark();
    }
    void ReadHoldingRegisters(Zorvan::Modbus::ModbusServer&, const Zorvan::Modbus::Tables&, std::uint16_t, int) override
    {
        Mark();
    }
    std::size_t Requests() const { return m_Requests.load(); }
    std::size_t Allocations() const { return m_Allocations.load(); }
    void StartCounting() { m_Counting.store(true); }

private:
    // Closes the interval opened by the previous call and opens the next one. The first call finds
    // no counter and only opens one. An interval opened before StartCounting but closed after it
    // is added too, so the wait for the first counted request is part of the sum.
    void Mark()
    {
        if (m_Counter && m_Counting.load()) {
            m_Allocations += m_Counter->Count();
            ++m_Requests;
        }
        m_Counter.reset();
        m_Counter.emplace();
    }
    // Not atomic, unlike the fields below: only Mark touches it, inside the handlers, while the
    // test's thread reads or sets the others through the public methods.
    std::optional<AllocationCounter> m_Counter;
    std::atomic<bool> m_Counting{false};
    std::atomic<std::size_t> m_Requests{0};
    std::atomic<std::size_t> m_Allocations{0};
};

using ModbusLoad = ServerTest;

} // namespace

TEST_F(ModbusLoad, ReadRequestsAllocateNothingOnTheListener)
{
    auto link = std::make_shared<CountingLink>();
    Server().Init(link);
    StartServer();
    LibmodbusClient client(m_Port);
    std::uint8_t bits[2000];
    std::uint16_t registers[125];
    // An ASSERT in this lambda leaves only the lambda: after a failed read the loops below go on
    // with the next round, and the test is marked as failed.
    auto round = [&] {
        ASSERT_EQ(modbus_read_bits(*client, 0, 2000, bits), 2000);
        ASSERT_EQ(modbus_read_input_bits(*client, 64, 2000, bits), 2000);
        ASSERT_EQ(modbus_read_registers(*client, 130, 125, registers), 125);
        ASSERT_EQ(modbus_read_input_registers(*client, 2003, 125, registers), 125);
    };
    // Five uncounted rounds first, so that what the connection and the first requests of each kind
    // allocate stays out of the sum.
    for (int i = 0; i < 5; ++i)
        round();
    link->StartCounting();
    for (int i = 0; i < 50; ++i)
        round();
    // 50 rounds of 4 reads make 200 requests. Without this lower bound, the zero expected below
    // would also hold for a link whose handlers were hardly called.
    ASSERT_GE(link->Requests(), 190u);
    EXPECT_EQ(link->Allocations(), 0u);
}

TEST_F(ModbusLoad, TheVelocityOperationsAllocateNothing)
{
    StartServer();
    float velocity = 0.0f;
    AllocationCounter counter;
    for (int i = 0; i < 100; ++i) {
        // The indexes -1 and 3 lie outside the axes 0 to 2 that the cycle thread of the stress run
        // uses, so calls with such indexes must not allocate either.
        for (int axis = -1; axis < 4; ++axis)
            Server().GetExternalJointVelocity(axis, velocity);
        Server().ResetExternalJointVelocities();
    }
    EXPECT_EQ(counter.Count(), 0u);
}

TEST_F(ModbusLoad, ClientsStateThreadCycleAndLifeCallsTogether)
{
    // Milliseconds from the environment, 1500 if the variable is unset. Text that is no number
    // gives 0, and the run then lasts just until the awaited events have happened.
    const auto duration =
        std::chrono::milliseconds(std::getenv("ZORVAN_STRESS_MS") ? std::atoi(std::getenv("ZORVAN_STRESS_MS")) : 1500);
    auto link = std::make_shared<ScriptedLink>();
    Server().Init(link);
    std::atomic<int> shutdowns{0};
    Server().SetShutdownHook([&](bool) { ++shutdowns; });
    StartServer();

    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 5; ++n)
        threads.emplace_back([&, n] {
            std::uint8_t bits[64];
            std::uint16_t registers[64];
            while (!stop.load()) {
                LibmodbusClient client(m_Port);
                if (!client.Connected()) {
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                // Zero seconds and 300000 microseconds: a request that a stopped server leaves
                // unanswered holds the thread for 0.3 s, so it soon sees the stop flag.
                modbus_set_response_timeout(*client, 0, 300000);
                // After at most 200 passes the client is destroyed and a new one connects, so
                // accepting and closing connections belong to the load as well.
                for (int i = 0; !stop.load() && i < 200; ++i) {
                    const std::uint16_t velocity[6] = {static_cast<std::uint16_t>(i), 0, 0, 0,
                                                       static_cast<std::uint16_t>(n), 0};
                    const std::uint8_t flags[3] = {static_cast<std::uint8_t>(i & 1), 1, 0};
                    // Each of the seven requests adds 1 if it succeeded; libmodbus returns -1 on
                    // failure. A partly answered pass still adds its successes to the total.
                    int ok = 0;
                    ok += modbus_read_bits(*client, 2040, 24, bits) > 0;
                    ok += modbus_read_input_bits(*client, 2040, 24, bits) > 0;
                    ok += modbus_read_registers(*client, 170, 20, registers) > 0;
                    ok += modbus_read_input_registers(*client, 0, 64, registers) > 0;
                    ok += modbus_write_registers(*client, 181, 6, velocity) > 0;
                    ok += modbus_write_bits(*client, 2042, 3, flags) > 0;
                    ok += modbus_write_bit(*client, 51, i & 1) > 0;
                    answered += ok;
                    if (ok < 7)
                        break; // dropped by a restart or a stop: connect again
                }
            }
        });
    threads.emplace_back([&] { // the control cycle
        float velocity = 0.0f;
        for (int i = 0; !stop.load(); ++i) {
            link->Publish(i % 3 == 0 ? 22 : 0);
            for (int axis = 0; axis < 3; ++axis)
                Server().GetExternalJointVelocity(axis, velocity);
            if (i % 10 == 0)
                Server().ResetExternalJointVelocities();
            std::this_thread::sleep_for(4ms);
        }
    });
    threads.emplace_back([&] { // a front end switching the server
        for (int i = 0; !stop.load(); ++i) {
            // Restart, stop, start in turn, 150 ms apart: the server stays down for about 150 ms
            // of every 450, which the clients bridge by reconnecting.
            switch (i % 3) {
            case 0: Server().Restart(); break;
            case 1: Server().Stop(); break;
            default: Server().Start(); break;
            }
            std::this_thread::sleep_for(150ms);
        }
    });
    // At least the duration, and until what is asserted below has happened.
    EXPECT_TRUE(ZorvanTest::StressUntil(duration, [&] { return answered.load() > 0 && shutdowns.load() > 0; }));
    // All the loops test this flag, so it has to be set before the joins. Shutdown comes after
    // them, when no thread is left to start the server again.
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    Server().Shutdown();
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(shutdowns.load(), 0);

    // Still whole: a fresh start serves.
    StartServer();
    // The clients above write from register 181 on, not 180, so the value 500 is expected whatever
    // they sent. Each try connects anew.
    EXPECT_TRUE(Eventually([&] {
        LibmodbusClient client(m_Port);
        std::uint16_t value = 0;
        return client.Connected() && modbus_read_registers(*client, 180, 1, &value) == 1 && value == 500;
    }));
}
