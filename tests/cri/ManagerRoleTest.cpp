// The server manager's registry and roles with real clients on loopback:
// who is active, role requests, the client limit with the backlog, the
// connection numbers, and a connection that cannot be made.

#include "ManagerTestSupport.h"
#include "cri/CRIRobotBinding.h"
#include "support/SocketSupport.h"

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;
using Zorvan::CRIServerManager;
using Level = Zorvan::Logging::LogLevel;

bool IsRole(const std::string& payload) { return StartsWith(payload, "CMD Active "); }

// The role messages among the frames a client received up to its ping's
// reply (everything queued for it before the ping was handled).
std::vector<std::string> RolesUntilPing(Client& client)
{
    std::vector<std::string> roles;
    for (const Frame& frame : client.Ping())
        if (IsRole(frame.payload))
            roles.push_back(frame.payload);
    return roles;
}

TEST_F(ManagerTest, FirstClientIsActiveSecondPassiveAndAThirdTakesOverOnceNoneIsActive)
{
    StartManager();
    Client& first = Connect();
    EXPECT_EQ(ReadUntil(first, IsRole), "CMD Active true");
    ASSERT_TRUE(WaitForRegistered(1));
    Client& second = Connect();
    EXPECT_EQ(ReadUntil(second, IsRole), "CMD Active false");
    ASSERT_TRUE(WaitForRegistered(2));
    ASSERT_NE(Manager().GetActiveServer(), nullptr);
    EXPECT_EQ(Manager().GetActiveServer()->GetConnectionNumber(), 1u);

    first.Close();
    ASSERT_TRUE(WaitForRegistered(1));
    EXPECT_EQ(Manager().GetActiveServer(), nullptr);
    Client& third = Connect();
    EXPECT_EQ(ReadUntil(third, IsRole), "CMD Active true");
    ASSERT_TRUE(WaitForRegistered(2));
    EXPECT_EQ(Manager().GetActiveServer()->GetConnectionNumber(), 3u);
    EXPECT_EQ(RolesUntilPing(second), std::vector<std::string>{});
}

TEST_F(ManagerTest, RoleRequestsMoveTheActiveRoleOrLeaveNone)
{
    StartManager(RoleRequestRows());
    Client& first = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    Client& second = Connect();
    ASSERT_TRUE(WaitForRegistered(2));
    // The start: "true" before the burst and once in it; the passive one
    // only in its burst.
    const auto roles = [](const std::vector<std::string>& payloads) {
        std::vector<std::string> found;
        for (const std::string& payload : payloads)
            if (IsRole(payload))
                found.push_back(payload);
        return found;
    };
    EXPECT_EQ(roles(ReadBurst(first)), (std::vector<std::string>{"CMD Active true", "CMD Active true"}));
    EXPECT_EQ(roles(ReadBurst(second)), std::vector<std::string>{"CMD Active false"});

    struct Step {
        const char* request;
        std::vector<std::string> requester;
        std::vector<std::string> other;
        int activeNumber; // 0: none
    };
    const Step steps[] = {
        // A passive connection asks: it becomes active, the other passive.
        {"CMD SetActive true", {"CMD Active true"}, {"CMD Active false"}, 2},
        // The active one asks again: it passes through passive.
        {"CMD SetActive true", {"CMD Active false", "CMD Active true"}, {}, 2},
        // A request for passive leaves no active connection.
        {"CMD SetActive false", {"CMD Active false"}, {}, 0},
        // From there a request makes it active again; the other stays.
        {"CMD SetActive true", {"CMD Active true"}, {}, 2},
    };
    int id = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request);
        second.SendFrame(id++, step.request);
        EXPECT_EQ(RolesUntilPing(second), step.requester);
        EXPECT_EQ(RolesUntilPing(first), step.other);
        const std::shared_ptr<CRIServer> active = Manager().GetActiveServer();
        EXPECT_EQ(active ? static_cast<int>(active->GetConnectionNumber()) : 0, step.activeNumber);
    }
    EXPECT_TRUE(Has(Logged(Level::INFO), "CRIServerManager: Instance requested passive mode"));
}

TEST_F(ManagerTest, ASixthClientWaitsInTheBacklogAndIsTakenWhenOneLeaves)
{
    Manager().m_IgnoreTimeout = true;
    // While full the listener waits until woken: the sixth is taken only if
    // the leaving client wakes it.
    Manager().m_FullWaitMs = -1;
    const int port = StartManager();
    // Five clients, a sixth that waits, one leaving, and a seventh after
    // another one left: the numbers the bursts name, the sixth's wait and
    // whether the sixth gets its first frame once a client closed.
    PythonPeer peer("import re\n"
                    "def number(c):\n"
                    "    while True:\n"
                    "        f = c.read_frame(3.0)\n"
                    "        m = re.match(r'MESSAGE Connection ID (\\d+),', f[1])\n"
                    "        if m: return m.group(1)\n"
                    "five = [Client(PORT) for i in range(5)]\n"
                    "print(' '.join(number(c) for c in five))\n"
                    "sixth = Client(PORT)\n"
                    "print('early' if sixth.read_frame(0.4) else 'waiting')\n"
                    "five[0].close()\n"
                    "print('taken' if sixth.read_frame(5.0) else 'not taken')\n"
                    "print(number(sixth))\n"
                    "five[1].close()\n"
                    "seventh = Client(PORT)\n"
                    "print(number(seventh))\n",
                    static_cast<unsigned>(port));
    const std::vector<std::string> lines = peer.Finish();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "1 2 3 4 5");
    EXPECT_EQ(lines[1], "waiting");
    EXPECT_EQ(lines[2], "taken");
    EXPECT_EQ(lines[3], "6");
    EXPECT_EQ(lines[4], "7");
}

TEST_F(ManagerTest, AConnectionThatCannotBeMadeIsLoggedItsSocketClosedAndTheListenerGoesOn)
{
    std::atomic<int> made{0};
    m_OwnFactory = true;
    Manager().SetConnectionFactory([&made, this](unsigned number, std::shared_ptr<Zorvan::CRIRobotLink> robot,
                                                 std::weak_ptr<Zorvan::ProjectManager> project,
                                                 std::weak_ptr<Zorvan::Cloud::MqttClient> mqtt,
                                                 int socket) -> std::shared_ptr<CRIServer> {
        if (made++ == 0)
            throw std::runtime_error("no room for a connection");
        return MakeConnection(number, std::move(robot), std::move(project), std::move(mqtt), socket);
    });
    StartManager();
    Client& refused = Connect();
    EXPECT_TRUE(refused.WaitForEof(3000ms));
    EXPECT_EQ(Registered(), 0u);
    EXPECT_TRUE(Has(Logged(Level::ERROR), "CRIServerManager: Could not start connection 1: no room for a connection"));

    Client& next = Connect();
    EXPECT_EQ(ReadUntil(next, IsRole), "CMD Active true");
    ASSERT_TRUE(WaitForRegistered(1));
    EXPECT_EQ(Manager().GetActiveServer()->GetConnectionNumber(), 2u);
    EXPECT_TRUE(Manager().IsRunning());
}

TEST_F(ManagerTest, TheIgnoreTimeoutOptionReachesEveryNewConnection)
{
    StartManager();
    for (const bool ignore : {true, false}) {
        SCOPED_TRACE(ignore ? "ignored" : "not ignored");
        Manager().m_IgnoreTimeout = ignore;
        Client& client = Connect();
        ASSERT_TRUE(WaitForRegistered(1));
        ReadBurst(client);
        const std::shared_ptr<CRIServer> connection = Manager().GetActiveServer();
        // A silent client while the watchdog's clock runs on: more than the
        // 40 ticks of 50 ms (each message queued wakes the writer, which
        // ticks once per pass).
        for (int i = 0; i < 200 && connection->IsRunning(); ++i) {
            m_StillClock.Advance(60ms);
            connection->SendToClient("INFO tick");
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(connection->IsRunning(), ignore);
        client.Close();
        ASSERT_TRUE(WaitForRegistered(0));
    }
}

// A reply leaves at once, not behind the last status line that the client
// has not acknowledged yet.
TEST_F(ManagerTest, AcceptedConnectionsSendWithoutDelay)
{
    StartManager();
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    const int accepted = OtherEndOf(client.Fd());
    EXPECT_GE(accepted, 0);
    EXPECT_TRUE(NoDelayOn(accepted));
}

TEST_F(ManagerTest, StartTwiceAndStopWithoutListenerOnlyLog)
{
    StartManager();
    Manager().Start();
    EXPECT_TRUE(Has(Logged(Level::ERROR), "CRIServerManager: Can not start, already running"));
    Manager().Stop();
    EXPECT_TRUE(WaitFor([&] { return Has(Logged(Level::INFO), "CRIServerManager: Stopped"); }));
    Manager().Stop();
    EXPECT_TRUE(Has(Logged(Level::ERROR), "CRIServerManager: Can not stop, not running"));
}

} // namespace
} // namespace ZorvanTest
