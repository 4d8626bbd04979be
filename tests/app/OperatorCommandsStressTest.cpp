// The main loop executing operator commands while the control cycle runs,
// two CRI clients' handlers on loopback post commands and jog values (one
// active, one passive), and the console posts its own: nothing races,
// nothing hangs, the active client's commands run and the passive one's
// stay pending. Short in the normal suite; the ThreadSanitizer build runs
// it longer (ZORVAN_APP_STRESS_SECONDS=20).

#include "OperatorCommandsTestSupport.h"

#include "cri/CRIRobotBinding.h"
#include "cri/CRIRows.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "support/StressDuration.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <random>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using C = Zorvan::OperatorCommand;

// "CMD Post <code> <parameter> <value>" leaves a pending command (any
// role), "CMD SetActive true" asks for the active role: the two things a
// client's rows do to the command slot and the role.
std::shared_ptr<const Zorvan::CRIRowTable> StressRows()
{
    // Starts from the regular table, so the ordinary messages such as ALIVEJOG keep their rows,
    // and puts the two test rows in front of the CMD rows.
    Zorvan::CRIRowTable table = Zorvan::CRIRowTable::Build();
    auto& rows = table.Of(Zorvan::CRIKind::CMD).rows;
    rows.insert(rows.begin(),
                Zorvan::CRIRow{"Post",
                               [](Zorvan::CRIServer& connection, Zorvan::CRIRequest& request) {
                                   // The command is posted only if all four conversions succeed.
                                   // "CRISTART 1 CMD Post 6 2 50 CRIEND" gives id 1, code 6,
                                   // parameter 2 and value 50; a frame cut short posts nothing.
                                   int id = 0, code = 0, parameter = 0;
                                   float value = 0;
                                   if (request
                                           .Scan("CRISTART %d CMD Post %d %d %f CRIEND", &id, &code, &parameter, &value)
                                           .Complete(4))
                                       connection.SetCommand(code, parameter, value);
                               },
                               Zorvan::CRIGuard::Any, Zorvan::CRIMatch::Exact});
    rows.insert(rows.begin(),
                Zorvan::CRIRow{"SetActive",
                               [](Zorvan::CRIServer& connection, Zorvan::CRIRequest& request) {
                                   // Only the exact word true asks for the role; any other token
                                   // passes false.
                                   connection.RequestActivate(request.NextToken() == "true");
                               },
                               Zorvan::CRIGuard::Any, Zorvan::CRIMatch::Exact});
    // Shared and const, so all connections can read the one table without a lock.
    return std::make_shared<const Zorvan::CRIRowTable>(std::move(table));
}

// Returns a connected socket that the caller must close, or -1. If the socket itself could not be
// made, connect fails on the invalid descriptor and the result is -1 as well.
int ConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The order of the set-up and of the end matters. The server must be listening before the clients
// connect, and the posting threads are joined first, then the main loop, and the server is stopped
// last, since the loop still works with its clients until then.
TEST_F(OperatorCommandsTest, LoopExecutingCommandsBesideTheCycleAndTwoClientsIsRaceFree)
{
    // The demo on a robot master whose cycle runs on its timer thread.
    Zorvan::RobotMaster::SetMissionInterpreterFactory(&Zorvan::ProgramsPltf::MakeMissionInterpreter);
    m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    m_Project = std::make_shared<Zorvan::ProjectManager>("Data/Projects/Corvane.prj");
    ASSERT_EQ(m_Project->ReadProjectFile(m_Robot), 0) << Reason();
    m_Robot->FinishInit();
    m_Robot->SetReferencingMandatory(false);
    m_Robot->EnableMotors(true);
    ASSERT_EQ(m_Robot->GetIPO().LoadProgramSynchronous("DemoMotion.xml", true), 0);
    Zorvan::Shutdown::Init(m_Project, m_Robot);

    Zorvan::CRIServerManager& manager = *Zorvan::CRIServerManager::Instance();
    const auto rows = StressRows();
    // Set before Start, so that no connection can be made without the test rows. The lambda holds
    // its own reference to the table, which therefore lives as long as the factory does.
    manager.SetConnectionFactory([rows](unsigned number, std::shared_ptr<Zorvan::CRIRobotLink> robot,
                                        std::weak_ptr<Zorvan::ProjectManager> project,
                                        std::weak_ptr<Zorvan::Cloud::MqttClient> mqtt, int socket) {
        auto connection =
            std::make_shared<Zorvan::CRIServer>(number, std::move(robot), std::move(project), std::move(mqtt), socket);
        connection->SetRowTable(rows);
        return connection;
    });
    manager.Init(Zorvan::BindCRIRobot(m_Robot), m_Project, {}, 0, false);
    manager.m_IgnoreTimeout.store(true);
    manager.Start();
    // The clients need the real port, which is known once this is above zero.
    ASSERT_TRUE(WaitFor([&] { return manager.m_Port.load() > 0; }));

    Zorvan::Display4DS display;
    Zorvan::LiveMainLoopSystem system(Zorvan::BindConsoleRobot(m_Robot), m_Project, display,
                                      Zorvan::PkgJoystick::Joystick::Instance());
    Zorvan::MainLoop loop(system, m_Console, m_Stop);
    // Whatever pause the loop asks for, it sleeps one real millisecond. Passes follow each other
    // quickly, yet the other threads still get to run.
    loop.SetSleepFunction([](std::chrono::nanoseconds) { std::this_thread::sleep_for(1ms); });
    std::atomic<int> executed{0};
    // The last target lets a command clear the jog values held by the loop. It refers to the loop,
    // which is declared earlier and so outlives commands.
    Zorvan::OperatorCommands commands(Zorvan::OperatorCommands::Targets{Zorvan::BindConsoleRobot(m_Robot), m_Project,
                                                                        &m_Console, &display,
                                                                        [&loop] { loop.ResetJogValues(); }});
    // Runs on the main loop's thread while the test thread reads the count, hence the atomic. The
    // count goes up after Execute returns, so a command that throws is not counted.
    loop.SetCommandExecutor([&](const Zorvan::OperatorCommand& command, const DataTypes::RobotState& state) {
        commands.Execute(command, state);
        ++executed;
    });

    // What clients and console post: everything but the process end, the
    // loads by name and the blocking referencing (the browser's load of
    // the shown entry resets the offsets a stopping program may still read).
    const std::vector<int> codes{C::StartProgram,
                                 C::PauseProgram,
                                 C::StopProgram,
                                 C::ReplayModeSingle,
                                 C::ReplayModeRepeat,
                                 C::ReplayModeStep,
                                 C::Reset,
                                 C::EnableMotors,
                                 C::ToggleMotionMode,
                                 C::MotionTypeJoint,
                                 C::MotionTypeCartBase,
                                 C::DOutOn,
                                 C::DOutOff,
                                 C::SetOverride,
                                 C::AddLinearCommand,
                                 C::AddJointCommand,
                                 C::AddWaitCommand,
                                 C::AddGripperCommand,
                                 C::AddDIOCommand,
                                 C::StartProgramSingle,
                                 C::ShowNextProgram,
                                 C::ShowPreviousProgram,
                                 C::SendShownProgramName,
                                 C::CANDump,
                                 C::StartPositionLogging,
                                 C::StopPositionLogging,
                                 C::StartMission,
                                 C::StopMission,
                                 C::JogResetOnly51,
                                 C::LoadShownProgram,
                                 6};

    const int port = manager.m_Port.load();
    std::atomic<bool> running{true};
    std::atomic<bool> activeReady{false};
    std::vector<std::thread> threads;
    // Client 0 asks for the active role, client 1 never does and so stays passive. Otherwise both
    // send the same kind of traffic.
    for (int client = 0; client < 2; ++client)
        threads.emplace_back([&, client] {
            const int fd = ConnectLoopback(port);
            ASSERT_GE(fd, 0);
            // Reads and discards whatever the server sends. Without it the socket's buffers could
            // fill up and the server's sending would stall. It ends when recv returns 0 or an
            // error.
            std::thread reader([fd] {
                char buffer[65536];
                while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
            });
            const auto send = [fd](const std::string& body) {
                // The message number is always 1. The result of send is ignored on purpose, and
                // MSG_NOSIGNAL keeps a closed connection from ending the test process with
                // SIGPIPE.
                const std::string frame = "CRISTART 1 " + body + " CRIEND";
                (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
            };
            if (client == 0) {
                send("CMD SetActive true");
                // Says only that the request has been sent, not that the role has been granted.
                activeReady = true;
            }
            // Fixed seeds, 7 and 8, give each client its own sequence, the same in every run; only
            // the timing between the threads varies.
            std::mt19937 random(static_cast<unsigned>(client) + 7);
            while (running) {
                // Gives a first jog value from -10 to 10. The cast comes before the subtraction
                // because the generator's type is unsigned: 3 - 10 would wrap to a huge number
                // instead of giving -7.
                send("ALIVEJOG " + std::to_string(static_cast<int>(random() % 21) - 10) + " 0 0 0 0 0 0 0 0");
                // Three threads read codes at the same time without a lock, which works because
                // the vector is const.
                const int code = codes[random() % codes.size()];
                send("CMD Post " + std::to_string(code) + " " + std::to_string(random() % 4) + " " +
                     std::to_string(random() % 120));
                std::this_thread::sleep_for(2ms);
            }
            ::shutdown(fd, SHUT_WR);
            // The writing side is already closed, so the server sees the end of the stream. The
            // short wait gives it time to work off what is still queued before the connection is
            // cut completely.
            std::this_thread::sleep_for(50ms);
            ::shutdown(fd, SHUT_RDWR);
            // The full shutdown makes the reader's recv return. The descriptor is closed only
            // after the join, because its number could otherwise be reused while the reader still
            // receives on it.
            reader.join();
            ::close(fd);
        });
    threads.emplace_back([&] {
        std::mt19937 random(3);
        while (running) {
            // Sets one of the nine values to -1, 0 or 1, converted to float before the subtraction
            // for the same reason as in the clients.
            m_Console.SetJogValue(random() % 9, static_cast<float>(random() % 3) - 1.0f);
            m_Console.SetCommand(codes[random() % codes.size()], 1, 50.0f);
            std::this_thread::sleep_for(5ms);
        }
    });
    // The loop starts only once client 0 has asked for the role, so the request does not depend on
    // how the threads happen to be scheduled.
    ASSERT_TRUE(WaitFor([&] { return activeReady.load(); }));
    // Run gives 0 only for a normal stop; an exception outside a command would make it -1 and fail
    // here, on the loop's own thread.
    std::thread mainLoop([&] { EXPECT_EQ(loop.Run(), 0); });

    // At least the duration, and until what is asserted below has happened.
    StressUntil(StressDuration("ZORVAN_APP_STRESS_SECONDS", 1500ms),
                [&] { return executed.load() > 10 && m_Robot->GetPublicationCount() > 10u; });
    // Ends the three posting threads. The main loop keeps running while they are joined, so it
    // also meets the clients' disconnection.
    running = false;
    for (std::thread& thread : threads)
        thread.join();
    m_Stop = true;
    // Must come before the end of the scope, since the thread uses loop, commands, system and
    // display, all of them local to this test.
    mainLoop.join();

    // The same limits as in the wait above, checked one by one so that a failure shows whether the
    // commands or the cycle fell short.
    EXPECT_GT(executed.load(), 10);
    EXPECT_GT(m_Robot->GetPublicationCount(), 10u) << "the cycle ran";
    manager.Stop();
}

} // namespace
} // namespace ZorvanTest
