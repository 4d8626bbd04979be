// The CAN bridge under load: frames arrive on the bus reader while clients
// come, identify themselves, switch roles, switch the bridge on and off,
// send frames and leave (closing or with QUIT), and the main loop publishes
// (its legacy check reading what Hello writes) on a clock that runs fast.
// Short in the normal suite; the ThreadSanitizer build runs it longer
// (ZORVAN_CRI_STRESS_SECONDS=30).

#include "BridgeTestSupport.h"
#include "support/StressDuration.h"

#include <sys/socket.h>

#include <cstdlib>
#include <random>
#include <string_view>

namespace ZorvanTest {
namespace {

using Zorvan::operationMode;

TEST_F(BridgeManagerTest, FramesWhileClientsIdentifySwitchRolesAndTheBridgeAndLeave)
{
    const int port = Manager().m_Port.load();
    RunMainLoop(false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;

    // The bus reader.
    std::atomic<long> injected{0};
    std::atomic<long> duringBridge{0};
    threads.emplace_back([&] {
        for (unsigned i = 0; !stop; ++i) {
            m_Bus->Inject(Zorvan::Hardware::CanId(i % 2048), {static_cast<std::uint8_t>(i), 1});
            ++injected;
            if (Zorvan::StateSingleton::Instance().m_OperationMode.load() == operationMode::CANBridge)
                ++duringBridge;
            if (i % 16 == 0)
                std::this_thread::sleep_for(100us);
        }
    });
    // Time runs: the legacy check falls due while clients still say Hello.
    threads.emplace_back([&] {
        while (!stop) {
            m_StillClock.Advance(250ms);
            std::this_thread::sleep_for(1ms);
        }
    });

    const char* const requests[] = {
        "INFO Hello \"Lumo\" V902-13-2 2026-12-13",
        "INFO Hello \"Tessel_OL\" 1 2026-12-13",
        "SYSTEM GetProjectFile",
        "CMD SetActive true",
        "CMD SetActive false",
        "CANBridge SwitchOn",
        "CANBridge Msg ID 291 Len 2 Data 1 2",
        "CANBridge SwitchOff",
        "INFO GetProjectInfo",
    };
    std::atomic<int> sessions{0};
    // The owner: takes the role, holds the bridge a while (sending frames),
    // and leaves with the bridge on or off, by QUIT or by closing.
    threads.emplace_back([&] {
        std::mt19937 random(17u);
        while (!stop) {
            const int fd = ConnectTo(port);
            if (fd < 0)
                continue;
            Client client(fd);
            bool open = true;
            for (int i = 0; i < 40 && open && !stop; ++i) {
                // Asked again and again: a role held by another client, or
                // its bridge, may have kept it from the owner so far.
                open = client.TrySendFrame(1, "CMD SetActive true") && client.TrySendFrame(2, "CANBridge SwitchOn") &&
                    client.TrySendFrame(3, i % 9 == 8 ? "CANBridge SwitchOff" : "CANBridge Msg ID 291 Len 2 Data 1 2");
                if (open)
                    client.Read(2ms);
            }
            if (open && random() % 2 == 0)
                client.TrySendFrame(99, "QUIT");
            client.Close();
            ++sessions;
        }
    });
    // The others: identify, ask for roles (refused while the bridge is on),
    // try the bridge, and leave.
    for (int c = 1; c < 4; ++c)
        threads.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c) * 104729u + 1u);
            while (!stop) {
                const int fd = ConnectTo(port);
                if (fd < 0)
                    continue;
                Client client(fd);
                const int frames = static_cast<int>(random() % 12);
                bool open = true;
                for (int i = 0; i < frames && !stop && open; ++i) {
                    open = client.TrySendFrame(i, requests[random() % std::size(requests)]);
                    if (open)
                        client.Read(std::chrono::milliseconds(random() % 10));
                }
                if (open && random() % 3 == 0)
                    client.TrySendFrame(99, "QUIT");
                client.Close();
                ++sessions;
            }
        });

    StressUntil(StressDuration("ZORVAN_CRI_STRESS_SECONDS", 1500ms),
                [&] { return sessions.load() > 5 && injected.load() > 100 && duringBridge.load() > 0; });
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    m_MainLoop.reset();

    EXPECT_GT(sessions.load(), 5);
    EXPECT_GT(injected.load(), 100);
    EXPECT_GT(duringBridge.load(), 0) << "the bridge was never on";
    // Every client left: the bridge is off, frames go to the protocol, and a
    // new client becomes active and can switch the bridge on again.
    ASSERT_TRUE(WaitForRegistered(0, 10000ms));
    EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), operationMode::Normal);
    const int before = m_ProtocolFrames.load();
    m_Bus->Inject(Zorvan::Hardware::CanId(5), {1});
    EXPECT_EQ(m_ProtocolFrames.load(), before + 1);
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    ASSERT_TRUE(ReadUntil(client, [](const std::string& p) { return p == "CMD Active true"; }));
    client.SendFrame(1, "CANBridge SwitchOn");
    client.Ping();
    m_Bus->Inject(Zorvan::Hardware::CanId(6), {1});
    EXPECT_TRUE(ReadUntil(client, [](const std::string& p) { return StartsWith(p, "CANBridge Msg ID 6 Len 1 "); }));
}

} // namespace
} // namespace ZorvanTest
