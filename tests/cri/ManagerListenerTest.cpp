// The listener's socket: port autodetection against ports held by socat,
// the failure when every port is taken (with and without StopWhenUnused),
// and the stop-when-unused shutdown on a fake clock.

#include "ManagerTestSupport.h"
#include "cri/CRIRobotBinding.h"

#include <random>

#include <unistd.h>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServerManager;
using Level = Zorvan::Logging::LogLevel;

// Whether a listener could bind the port on every interface now.
bool PortFree(int port)
{
    // SO_REUSEADDR lets the bind succeed on a port that only has old connections in TIME_WAIT,
    // while a listening socket still makes it fail. The probe closes its socket again, so the
    // answer is a snapshot and reserves nothing.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// The first of count consecutive free high ports.
int FreePortRange(int count)
{
    // Each attempt draws a new random base and gives up on it at the first taken port. The highest
    // base, 60000, leaves room for 20 ports (up to 60019) below the limit of 65535. After 200
    // failed attempts the test is marked failed and 0 is returned.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> base(20000, 60000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int first = base(random);
        bool free = true;
        for (int i = 0; i < count && free; ++i)
            free = PortFree(first + i);
        if (free)
            return first;
    }
    ADD_FAILURE() << "no range of " << count << " free ports";
    return 0;
}

// socat listening on ports, one process each, until destroyed.
class PortHolders {
public:
    void Hold(int port)
    {
        auto process = std::make_unique<System::Process>();
        process->Start("/usr/bin/socat",
                       {"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,fork",
                        "OPEN:/dev/null,wronly"});
        m_Processes.push_back(std::move(process));
        // The process starts before it listens, so Hold returns only once a bind on the port
        // fails; otherwise the manager could take the port first.
        EXPECT_TRUE(WaitFor([&] { return !PortFree(port); })) << "socat does not hold port " << port;
    }

private:
    std::vector<std::unique_ptr<System::Process>> m_Processes;
};

// Unlike StartManager, this uses a port chosen by the test, installs no connection factory and
// does not wait for the port to open, since several callers expect that to fail.
void StartOn(CRIServerManager& manager, const std::shared_ptr<Zorvan::RobotMaster>& robot, int port, bool autodetect)
{
    manager.Init(Zorvan::BindCRIRobot(robot), {}, {}, port, autodetect);
    manager.Start();
}

TEST_F(ManagerTest, AutodetectionOpensTheNextPortWhenOneIsHeld)
{
    const int first = FreePortRange(3);
    PortHolders holders;
    holders.Hold(first);
    StartOn(Manager(), m_Robot, first, true);
    ASSERT_TRUE(WaitFor([&] {
        return Has(Logged(Level::INFO), "CRIServerManager: port " + std::to_string(first + 1) + ", max 5 clients");
    }));
    EXPECT_EQ(Manager().m_Port.load(), first + 1);
    // Connect uses m_Port, so the role message shows that the manager itself answers there and not
    // the socat on the first port.
    Client& client = Connect();
    EXPECT_EQ(ReadUntil(client, [](const std::string& p) { return StartsWith(p, "CMD Active"); }), "CMD Active true");
}

TEST_F(ManagerTest, WithEveryTriedPortHeldTheLastFailureIsLoggedAndTheSystemFails)
{
    // Twenty ports match the listener's 20 tries: with first = 30000 it goes through 30000 to
    // 30019, and m_Port is left at the last one tried, first + 19.
    const int first = FreePortRange(20);
    PortHolders holders;
    for (int i = 0; i < 20; ++i)
        holders.Hold(first + i);
    StartOn(Manager(), m_Robot, first, true);
    ASSERT_TRUE(WaitFor([&] { return SeriousFail(); }));
    EXPECT_TRUE(WaitFor([&] { return !Manager().IsRunning(); }));
    const std::vector<RelayedEntry> entries = DrainRelay();
    EXPECT_TRUE(Has(TextsOf(entries, Level::INFO),
                    "CRIServerManager: Autodetecting port, starting at " + std::to_string(first) + ", max 20 tries"));
    EXPECT_EQ(TextsOf(entries, Level::FATAL),
              std::vector<std::string>{"CRIServerManager: Could not create listener "
                                       "socket: failed to bind socket: Address "
                                       "already in use"});
    EXPECT_EQ(Reason(), "Creating CRI socket failed");
    EXPECT_EQ(Manager().m_Port.load(), first + 19);
}

TEST_F(ManagerTest, WithoutAutodetectionOneHeldPortFailsTheListener)
{
    const int port = FreePortRange(2);
    PortHolders holders;
    holders.Hold(port);
    StartOn(Manager(), m_Robot, port, false);
    ASSERT_TRUE(WaitFor([&] { return SeriousFail(); }));
    EXPECT_EQ(Reason(), "Creating CRI socket failed");
    // The neighbour was free when the range was chosen; that it still is shows the listener did
    // not move on to it.
    EXPECT_TRUE(PortFree(port + 1));
}

using ManagerDeathTest = ManagerTest;

TEST_F(ManagerDeathTest, WithStopWhenUnusedAListenerThatCannotOpenEndsTheProcessWithStatus255)
{
    // The child runs the test again up to here; a socket of its own (not a
    // socat it would leave behind) holds the port.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int port = FreePortRange(1);
    // The child draws its own port and binds its own holder. SOCK_CLOEXEC keeps the parent's
    // holder from being carried into the newly executed child.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // The block runs only in the child, so the option set there never reaches the parent's
    // manager.
    EXPECT_EXIT(
        {
            Manager().m_StopWhenUnused = true;
            StartOn(Manager(), m_Robot, port, false);
            // Only the listener's exit ends the child, however late on a
            // loaded machine; a child that never ends is stopped by the
            // suite's time limit and fails the test.
            for (;;)
                ::pause();
        },
        testing::ExitedWithCode(255), "");
    ::close(holder);
}

// ---- Stop when unused ----------------------------------------------------------------------

class UnusedTest : public ManagerTest {
protected:
    // Clock, shutdown function and options are set before the listener starts, so its first pass
    // already uses them. A test that changes the periods must do so before calling this. Ignoring
    // the timeout keeps a silent client connected.
    void StartUnused()
    {
        Manager().SetClock(m_Clock.Function());
        Manager().SetShutdownFunction(m_Shutdown.Function());
        Manager().m_StopWhenUnused = true;
        Manager().m_IgnoreTimeout = true;
        StartManager();
    }
    // Two listener passes, so that one began on the fake clock's present
    // time and made its checks.
    void Passes()
    {
        // If the count reads 7, the pass under way may have taken the time before the clock moved;
        // reaching 9 leaves one whole pass after it. A failed ASSERT_TRUE here returns from Passes
        // only, and the calling test goes on.
        const std::uint64_t passes = Manager().GetListenerPasses();
        ASSERT_TRUE(WaitFor([&] { return Manager().GetListenerPasses() >= passes + 2; }));
    }
    bool WaitForShutdown()
    {
        // The recorder stores its argument before it counts the call, so writeConfiguration is
        // valid once this returns true.
        return WaitFor([&] { return m_Shutdown.calls.load() > 0; });
    }

    FakeClock m_Clock;
    // The recorder's function holds a pointer to it. TearDown resets the manager while the
    // fixture's members still exist.
    ShutdownRecorder m_Shutdown;
};

TEST_F(UnusedTest, NoClientAfterStartupShutsDownOnceAfterTheStartupPeriod)
{
    StartUnused();
    m_Clock.Advance(60s);
    Passes();
    EXPECT_EQ(m_Shutdown.calls.load(), 0) << "the comparison is strict";
    // 60.001 seconds is the first step past the limit; exactly 60 was not enough.
    m_Clock.Advance(1ms);
    ASSERT_TRUE(WaitForShutdown());
    EXPECT_TRUE(m_Shutdown.writeConfiguration.load());
    EXPECT_TRUE(Has(Logged(Level::INFO), "No CRI connection 60 seconds after startup, shutting down"));
    m_Clock.Advance(120s);
    Passes();
    EXPECT_EQ(m_Shutdown.calls.load(), 1);
}

TEST_F(UnusedTest, AClientThatLeavesLeadsToShutdownAfterTheLastConnectionPeriod)
{
    StartUnused();
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    // 90 seconds exceeds both periods, so only the connected client holds the shutdown back.
    m_Clock.Advance(90s);
    Passes();
    EXPECT_EQ(m_Shutdown.calls.load(), 0) << "a connected client keeps the system";
    client.Close();
    // The removal must be seen before the clock moves, so that the 30 seconds count from the 90
    // second mark: 29 stays below, 31 goes over.
    ASSERT_TRUE(WaitForRegistered(0));
    m_Clock.Advance(29s);
    Passes();
    EXPECT_EQ(m_Shutdown.calls.load(), 0);
    m_Clock.Advance(2s);
    ASSERT_TRUE(WaitForShutdown());
    EXPECT_TRUE(Has(Logged(Level::INFO), "No CRI connection 30 seconds after last connection, shutting down"));
}

TEST_F(UnusedTest, AClientReturningInTimePreventsTheShutdown)
{
    StartUnused();
    Connect().Close();
    // No registered connection is also the state before the client was accepted, so the log line
    // is needed to tell that it came and went.
    ASSERT_TRUE(WaitFor(
        [&] { return Registered() == 0 && Has(Logged(Level::INFO), "CRIServerManager: Removing closed CRIServer"); }));
    m_Clock.Advance(20s);
    Passes();
    Client& again = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    // Now 40 seconds have gone by since the first client left, more than the 30 allowed, but the
    // second one arrived after 20.
    m_Clock.Advance(20s);
    Passes();
    EXPECT_EQ(m_Shutdown.calls.load(), 0);
    again.Ping();
}

TEST_F(UnusedTest, ShortenedPeriodsAreTheMembers)
{
    Manager().m_UnusedAfterStartup = 5s;
    Manager().m_UnusedAfterLastConnection = 2s;
    StartUnused();
    // One millisecond past the shortened startup period. The 2 second period has run out too, but
    // the message names startup because no client has connected yet.
    m_Clock.Advance(5001ms);
    ASSERT_TRUE(WaitForShutdown());
    EXPECT_TRUE(Has(Logged(Level::INFO), "No CRI connection 5 seconds after startup, shutting down"));
}

TEST_F(UnusedTest, WithoutTheOptionNothingShutsDown)
{
    // StartUnused would set the option, so clock and recorder are installed by hand. One hour is
    // far beyond both periods.
    Manager().SetClock(m_Clock.Function());
    Manager().SetShutdownFunction(m_Shutdown.Function());
    StartManager();
    m_Clock.Advance(1h);
    Passes();
    EXPECT_EQ(m_Shutdown.calls.load(), 0);
}

} // namespace
} // namespace ZorvanTest
