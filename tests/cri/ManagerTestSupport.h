#pragma once
// Helpers of the CRI server manager tests: the manager listening on a free
// port with the real robot master in simulation (its control cycle
// running), clients on 127.0.0.1, a stand-in of the main loop that drives
// the per-pass relays every 25 ms, a recorder for the shutdown function and
// rows for role requests (the CMD keyword of its own work is not there
// yet).

#include "CRITestSupport.h"

#include "cri/CRIServerManager.h"
#include "project/ProjectManager.h"
#include "vision/MqttClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ZorvanTest {

// "CMD SetActive true|false" asks the manager for the role, from any
// connection; every other row as the system has it.
inline std::shared_ptr<const Zorvan::CRIRowTable> RoleRequestRows()
{
    Zorvan::CRIRowTable table = Zorvan::CRIRowTable::Build();
    auto& rows = table.Of(Zorvan::CRIKind::CMD).rows;
    rows.insert(rows.begin(),
                Zorvan::CRIRow{"SetActive",
                               [](Zorvan::CRIServer& connection, Zorvan::CRIRequest& request) {
                                   connection.RequestActivate(request.NextToken() == "true");
                               },
                               Zorvan::CRIGuard::Any, Zorvan::CRIMatch::Exact});
    return std::make_shared<const Zorvan::CRIRowTable>(std::move(table));
}

// Counts the shutdown calls and their argument.
struct ShutdownRecorder {
    std::atomic<int> calls{0};
    std::atomic<bool> writeConfiguration{false};
    Zorvan::CRIServerManager::ShutdownFunction Function()
    {
        return [this](bool write) {
            writeConfiguration = write;
            ++calls;
        };
    }
};

// The main loop's CRI work: every 25 ms the newest published state to every
// connection, the publication pass, the server messages and the log lines.
class MainLoopStandIn {
public:
    MainLoopStandIn(Zorvan::CRIServerManager& manager, std::shared_ptr<Zorvan::RobotMaster> robot, bool relayLog = true)
        : m_Manager(manager), m_Robot(std::move(robot)), m_RelayLog(relayLog)
    {
        m_Thread = std::thread([this] { Run(); });
    }
    ~MainLoopStandIn() { Stop(); }
    MainLoopStandIn(const MainLoopStandIn&) = delete;
    MainLoopStandIn& operator=(const MainLoopStandIn&) = delete;

    void Stop()
    {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }
    // One pass, on the caller's thread (tests that count passes).
    static void Pass(Zorvan::CRIServerManager& manager, Zorvan::RobotMaster& robot, bool relayLog = true)
    {
        DataTypes::RobotState state;
        robot.UpdateRobotState(state);
        manager.CallSetCurrentPos(state);
        manager.CallPublishData();
        manager.CallSendServerMessage();
        if (relayLog)
            manager.CallPublishLogMessage();
    }

private:
    void Run()
    {
        while (!m_Stop) {
            Pass(m_Manager, *m_Robot, m_RelayLog);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    Zorvan::CRIServerManager& m_Manager;
    std::shared_ptr<Zorvan::RobotMaster> m_Robot;
    bool m_RelayLog;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// Connects to 127.0.0.1:port; -1 when it fails.
inline int ConnectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads frames until one's payload satisfies the predicate; the frames
// before it are appended to skipped when given.
template <typename Predicate>
std::optional<std::string> ReadUntil(Client& client, Predicate predicate,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                                     std::vector<std::string>* skipped = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const std::optional<Frame> frame = client.Read(std::max(left, std::chrono::milliseconds(1)));
        if (!frame)
            continue;
        if (predicate(frame->payload))
            return frame->payload;
        if (skipped)
            skipped->push_back(frame->payload);
    }
    return std::nullopt;
}

inline bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The start of a new connection: everything it received (STATUS lines
// aside) through the role message that ends its configuration burst.
inline std::vector<std::string> ReadBurst(Client& client)
{
    std::vector<std::string> burst;
    bool connectionLine = false;
    for (;;) {
        const std::optional<Frame> frame = client.Read(std::chrono::milliseconds(3000));
        if (!frame) {
            ADD_FAILURE() << "no configuration burst";
            return burst;
        }
        if (StartsWith(frame->payload, "STATUS "))
            continue;
        burst.push_back(frame->payload);
        if (StartsWith(frame->payload, "MESSAGE Connection ID "))
            connectionLine = true;
        else if (connectionLine && StartsWith(frame->payload, "CMD Active "))
            return burst;
    }
}

// The payloads a client receives within a time, without STATUS lines.
inline std::vector<std::string> ReadFor(Client& client, std::chrono::milliseconds time, bool withStatus = false)
{
    std::vector<std::string> payloads;
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<Frame> frame = client.Read(std::chrono::milliseconds(10));
        if (frame && (withStatus || !StartsWith(frame->payload, "STATUS ")))
            payloads.push_back(frame->payload);
    }
    return payloads;
}

// The manager on a free port with the test's robot master; the control
// cycle runs. Every test leaves a fresh manager behind.
class ManagerTest : public CRITest {
protected:
    void SetUp() override
    {
        CRITest::SetUp();
        StartCycle(*m_Robot);
        DrainRelay();
    }
    void TearDown() override
    {
        m_MainLoop.reset();
        Zorvan::CRIServerManager::ResetInstance();
        m_Clients.clear();
        CRITest::TearDown();
    }

    Zorvan::CRIServerManager& Manager() { return *Zorvan::CRIServerManager::Instance(); }

    // A connection as the manager's own factory makes it, with the rows
    // given, its watchdog on the still clock unless the test asks for the
    // real one (a loaded machine must not close a connection mid-test).
    std::shared_ptr<Zorvan::CRIServer> MakeConnection(unsigned number, std::shared_ptr<Zorvan::RobotMaster> robot,
                                                      std::weak_ptr<Zorvan::ProjectManager> project,
                                                      std::weak_ptr<Zorvan::Cloud::MqttClient> mqtt, int socket,
                                                      std::shared_ptr<const Zorvan::CRIRowTable> rows = nullptr)
    {
        auto connection =
            std::make_shared<Zorvan::CRIServer>(number, std::move(robot), std::move(project), std::move(mqtt), socket);
        if (rows)
            connection->SetRowTable(std::move(rows));
        if (!m_RealClock)
            connection->SetClock(m_StillClock.Function());
        return connection;
    }
    // Init on port 0 (the system picks a free one) and start; the port.
    // Unless the test installed a factory of its own, connections come from
    // MakeConnection.
    int StartManager(std::shared_ptr<const Zorvan::CRIRowTable> rows = nullptr)
    {
        Zorvan::CRIServerManager& manager = Manager();
        if (!m_OwnFactory)
            manager.SetConnectionFactory([this, rows](unsigned number, std::shared_ptr<Zorvan::RobotMaster> robot,
                                                      std::weak_ptr<Zorvan::ProjectManager> project,
                                                      std::weak_ptr<Zorvan::Cloud::MqttClient> mqtt, int socket) {
                return MakeConnection(number, std::move(robot), std::move(project), std::move(mqtt), socket, rows);
            });
        manager.Init(m_Robot, m_Project, m_Mqtt, 0, false);
        manager.Start();
        EXPECT_TRUE(WaitFor([&] { return manager.m_Port.load() > 0; }));
        return manager.m_Port.load();
    }
    // A client of the manager; nullptr (with a failure) when it cannot connect.
    Client& Connect()
    {
        const int fd = ConnectTo(Manager().m_Port.load());
        EXPECT_GE(fd, 0);
        m_Clients.push_back(std::make_unique<Client>(fd));
        return *m_Clients.back();
    }
    std::size_t Registered() { return Manager().GetInstances().size(); }
    // Until count connections are registered and every one runs (a new
    // connection is registered just before it starts).
    bool WaitForRegistered(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
    {
        return WaitFor(
            [&] {
                const Zorvan::CRIServerManager::ConnectionList connections = Manager().GetInstances();
                return connections.size() == count &&
                    std::all_of(connections.begin(), connections.end(),
                                [](const auto& connection) { return connection->IsRunning(); });
            },
            timeout);
    }
    void RunMainLoop(bool relayLog = true)
    {
        m_MainLoop = std::make_unique<MainLoopStandIn>(Manager(), m_Robot, relayLog);
    }

    std::shared_ptr<Zorvan::ProjectManager> m_Project =
        std::make_shared<Zorvan::ProjectManager>("Data/Projects/Corvane.prj");
    std::shared_ptr<Zorvan::Cloud::MqttClient> m_Mqtt;
    std::vector<std::unique_ptr<Client>> m_Clients;
    std::unique_ptr<MainLoopStandIn> m_MainLoop;
    bool m_OwnFactory = false;
};

} // namespace ZorvanTest
