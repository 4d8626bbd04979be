// Everything that reaches the manager at once: interpreter events, variable
// changes, server messages and log lines from four threads, the main loop's
// passes, and clients that connect, leave (closing or with QUIT), switch
// roles and are reaped. Short in the normal suite; the ThreadSanitizer
// build runs it longer (ZORVAN_CRI_STRESS_SECONDS=30).

#include "ManagerTestSupport.h"

#include "programs/ProgramMemory.h"
#include "support/StressDuration.h"

#include <sys/socket.h>

#include <cstdlib>
#include <random>
#include <string_view>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServerManager;

// Runs body until stop, with a short pause between rounds.
template <typename Body>
std::thread Producer(std::atomic<bool>& stop, std::chrono::microseconds pause, Body body)
{
    return std::thread([&stop, pause, body]() mutable {
        for (int round = 0; !stop; ++round) {
            body(round);
            std::this_thread::sleep_for(pause);
        }
    });
}

TEST_F(ManagerTest, EventsMessagesAndLogLinesWhileClientsComeLeaveSwitchRolesAndAreReaped)
{
    const int port = StartManager(RoleRequestRows());
    RunMainLoop(true);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;

    threads.push_back(Producer(stop, 200us, [&](int round) {
        CRIServerManager::IpoResultsCallback(Zorvan::EXECACK, round, 0, "main.xml", "");
        CRIServerManager::IpoMoveToResultsCallback(Zorvan::EXECEND, round, 0, "goto", "done");
        CRIServerManager::IpoPltfResultCallback(Zorvan::EXECERROR, round, 0, "", "lost");
        m_Robot->GetIPO().SendCRIServerCallback(Zorvan::EXECPAUSE, round, 0, "");
    }));
    threads.push_back(Producer(stop, 200us, [&](int round) {
        Zorvan::Programs::ProgramMemory& memory = m_Robot->GetProgramMemory();
        memory.SetVariableSingle("stress" + std::to_string(round % 7), round, true, false);
        if (round % 50 == 0)
            memory.Clear();
    }));
    threads.push_back(Producer(stop, 300us, [&](int round) {
        Zorvan::StateSingleton::ServerSetMessage("message " + std::to_string(round));
        if (round % 10 == 0)
            Manager().SendErrorMessage("error " + std::to_string(round));
        if (round % 200 == 0)
            Manager().OnKinematicsChanged();
    }));
    threads.push_back(Producer(stop, 2ms, [&](int round) {
        Zorvan::Log::addInfo("stress line " + std::to_string(round) + (round % 3 == 0 ? " CRISTART CRIEND" : ""));
    }));

    // Clients: connect, send ALIVEJOG and role requests, read a while, then
    // close or quit; more of them than the manager takes at once.
    std::atomic<int> sessions{0};
    for (int c = 0; c < 7; ++c)
        threads.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c) * 7919u);
            while (!stop) {
                const int fd = ConnectTo(port);
                if (fd < 0)
                    continue;
                Client client(fd);
                // With seven clients cycling fast against a backlog of five,
                // the kernel may reset a connection it could not queue (a SYN
                // cookie that no longer checks out); that client just ends its
                // session.
                const int frames = static_cast<int>(random() % 6);
                bool open = true;
                for (int i = 0; i < frames && !stop && open; ++i) {
                    open = client.TrySendFrame(i, "ALIVEJOG 1 0 0 0 0 0 0 0 0");
                    if (open && random() % 3 == 0)
                        open = client.TrySendFrame(i, random() % 2 ? "CMD SetActive true" : "CMD SetActive false");
                    if (open)
                        client.Read(std::chrono::milliseconds(random() % 30));
                }
                if (open && random() % 4 == 0)
                    client.TrySendFrame(99, "QUIT");
                client.Close();
                ++sessions;
            }
        });

    // At least the duration, and until what is asserted below has happened.
    StressUntil(StressDuration("ZORVAN_CRI_STRESS_SECONDS", 1500ms), [&] { return sessions.load() > 5; });
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    m_MainLoop.reset();

    EXPECT_GT(sessions.load(), 5);
    // Every session is reaped, and the manager still serves: a new client
    // becomes active (none is), receives events and messages.
    ASSERT_TRUE(WaitForRegistered(0, 10000ms));
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    const std::vector<std::string> burst = ReadBurst(client);
    ASSERT_FALSE(burst.empty());
    EXPECT_EQ(burst.back(), "CMD Active true");
    CRIServerManager::IpoResultsCallback(Zorvan::EXECACK, 1, 0, "after.xml", "");
    EXPECT_EQ(ReadUntil(client, [](const std::string& p) { return StartsWith(p, "EXECACK 1 0 after.xml"); }),
              "EXECACK 1 0 after.xml");
}

} // namespace
} // namespace ZorvanTest
