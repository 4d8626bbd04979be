// Everything that touches one connection at once: its reader and writer, a
// client sending ALIVEJOG and commands and reading, a main-loop stand-in
// taking jog values and commands, four threads sending, role changes and
// kinematic renewals. Short in the normal suite; the ThreadSanitizer build
// runs it longer (ZORVAN_CRI_STRESS_SECONDS=30).

#include "CRITestSupport.h"

#include "kinematics/RobotKinematic.h"
#include "support/StressDuration.h"

#include <cstdlib>

namespace ZorvanTest {
namespace {

using Zorvan::CRIGuard;
using Zorvan::CRIKind;
using Zorvan::CRIRequest;
using Zorvan::CRIRow;
using Zorvan::CRIServer;

TEST_F(CRITest, ReaderWriterMainLoopSendersRolesAndKinematicsTogether)
{
    // CMD SetCommand <code> <parameter> <value>: a pending operator command.
    Zorvan::CRIRowTable table = Zorvan::CRIRowTable::Build();
    table.Of(CRIKind::CMD)
        .rows.insert(table.Of(CRIKind::CMD).rows.begin(),
                     CRIRow{"SetCommand",
                            [](CRIServer& connection, CRIRequest& request) {
                                int id = 0, code = 0, parameter = 0;
                                float value = 0;
                                // SetCommand runs only when all four fields were read, so a partly
                                // parsed frame never becomes a pending command.
                                if (request
                                        .Scan("CRISTART %d CMD SetCommand %d %d %f CRIEND", &id, &code, &parameter,
                                              &value)
                                        .Complete(4))
                                    connection.SetCommand(code, parameter, value);
                                connection.SendCmdAck(id);
                            },
                            CRIGuard::Any});
    CRIServer* connection = nullptr;
    // Open installs the table before it starts the server, so the rows are in place before the
    // connection's threads run.
    auto client = Open(connection, true, std::make_shared<const Zorvan::CRIRowTable>(std::move(table)));
    m_Robot->m_KinematicsChangedCallback = [connection] { connection->OnKinematicsChanged(); };

    std::atomic<bool> stop{false};
    // Each counter proves that one path really ran; without them the test could pass with a thread
    // that did nothing.
    std::atomic<long> framesRead{0}, commandsTaken{0}, jogReads{0}, kinematicUses{0};
    std::vector<std::thread> threads;

    // The client: sends, and reads what comes, from one socket.
    const int clientFd = client->Fd();
    threads.emplace_back([&] {
        char buffer[65536];
        int id = 0;
        while (!stop.load()) {
            // With id 1234 both frames carry id 234, the first jog value is 34 and the command
            // code is 1 + 34 = 35. Only the first frame ends with a line feed, so the server meets
            // both endings.
            const std::string alive = "CRISTART " + std::to_string(id % 1000) + " ALIVEJOG " +
                std::to_string(id % 100) + " 1 2 3 4 5 6 7 8 CRIEND\n";
            const std::string command = "CRISTART " + std::to_string(id % 1000) + " CMD SetCommand " +
                std::to_string(1 + id % 50) + " 2 0.5 CRIEND";
            ::send(clientFd, alive.data(), alive.size(), MSG_NOSIGNAL);
            ::send(clientFd, command.data(), command.size(), MSG_NOSIGNAL);
            ++id;
            pollfd descriptor{clientFd, POLLIN, 0};
            // The zero time-out drains what has arrived without waiting. Reading between sends
            // matters: a client that never reads would let the server's queue grow to its cap and
            // lose the connection.
            while (::poll(&descriptor, 1, 0) == 1) {
                const ssize_t received = ::recv(clientFd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (received <= 0)
                    break;
                // Counting line feeds instead of parsing counts a frame once even when two reads
                // split it.
                framesRead += std::count(buffer, buffer + received, '\n');
            }
            std::this_thread::sleep_for(200us);
        }
    });
    // The main loop: jog values and the pending command every millisecond.
    threads.emplace_back([&] {
        while (!stop.load()) {
            std::array<float, 9> jog{};
            connection->GetJogValues(jog);
            ++jogReads;
            int code = 0, parameter = 0;
            float value = 0;
            if (connection->TakeCommand(code, parameter, value)) {
                // These are the only values the client sends, so a mix of old and new fields or an
                // untouched zero fails here. 0.5 is exact in binary, so comparing with == is
                // sound.
                EXPECT_TRUE(code >= 1 && code <= 50 && parameter == 2 && value == 0.5f);
                ++commandsTaken;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    // Four senders, as relays from other threads.
    for (int sender = 0; sender < 4; ++sender)
        threads.emplace_back([&, sender] {
            int n = 0;
            while (!stop.load()) {
                const std::string text = "VARINFO sender" + std::to_string(sender) + " " + std::to_string(n);
                // The increment comes before the chosen case runs: with n at 5 the text says 5,
                // case 1 is taken and the frame id is 6.
                switch (n++ % 4) {
                case 0: connection->SendToClient(text); break;
                case 1: connection->SendToClient(n % 1000, text); break;
                case 2: connection->SendToClientLowPrio(text); break;
                default: connection->SendCmdError(n, "busy now"); break;
                }
                std::this_thread::sleep_for(300us);
            }
        });
    // The manager switching roles, and the robot master renewing kinematics.
    threads.emplace_back([&] {
        bool active = false;
        while (!stop.load()) {
            active = !active;
            connection->SetActive(active, !active);
            connection->RequestActivate(active);
            (void)connection->IsActive();
            std::this_thread::sleep_for(3ms);
        }
    });
    threads.emplace_back([&] {
        Zorvan::Kinematic::JointLimits limits{};
        m_Robot->GetKinematic()->GetMinMaxValues(limits);
        int n = 0;
        while (!stop.load()) {
            // Only this one limit moves, between 400 and 499; the others keep the values read at
            // the start.
            limits[0][1] = 400.0f + static_cast<float>(n++ % 100);
            m_Robot->SetMinMaxValues(limits);
            connection->WithKinematic([&](Zorvan::Kinematic::RobotKinematic* copy) {
                // The copy may be null, and a use counts only with skipLimitChecks set, so the
                // final count also vouches for that flag.
                if (copy && copy->skipLimitChecks)
                    ++kinematicUses;
            });
            std::this_thread::sleep_for(5ms);
        }
    });

    // At least the duration, and until what is asserted below has happened.
    StressUntil(StressDuration("ZORVAN_CRI_STRESS_SECONDS", 1500ms), [&] {
        return framesRead.load() > 100 && commandsTaken.load() > 10 && jogReads.load() > 100 &&
            kinematicUses.load() > 10;
    });
    // Checked while the load still runs, since StopServer ends the connection anyway. It must not
    // return early: destroying unjoined threads would terminate the process.
    EXPECT_TRUE(connection->IsRunning()) << "the connection ended under load";
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    // The callback holds a raw connection pointer, and TearDown destroys the connections before
    // the robot.
    m_Robot->m_KinematicsChangedCallback = nullptr;
    connection->StopServer();
    // Read without waiting: StopServer must have run the closed hook, exactly once, by the time it
    // returns.
    EXPECT_EQ(m_Hooks.closed.load(), 1);
    EXPECT_GT(framesRead.load(), 100);
    EXPECT_GT(commandsTaken.load(), 10);
    EXPECT_GT(jogReads.load(), 100);
    EXPECT_GT(kinematicUses.load(), 10);
    EXPECT_LE(connection->GetQueuedBytes(), CRIServer::SendQueueCapBytes);
}

} // namespace
} // namespace ZorvanTest
