// The position interface's server against a python3 client on loopback:
// frames and replies, publishing, ports and misbehaving clients.

#include "PositionTestSupport.h"

#include "support/FakeClock.h"
#include "support/SocketSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <poll.h>

using namespace std::chrono_literals;
using namespace ZorvanTest;
using Zorvan::Logging::LogLevel;

namespace {

// The text as a python bytes-free string literal ('\x..' for every byte).
std::string PyText(const std::string& text)
{
    std::string literal = "'";
    char hex[5];
    for (unsigned char c : text) {
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        literal += hex;
    }
    return literal + "'";
}

std::string Frame(const std::string& body) { return "MSGSTART " + body + " MSGEND"; }

std::size_t Entries(const char* folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

double ProcessCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A started interface with a frozen clock and a pose kinematic: every
// target queued is due at once, so GetJoints shows the newest one.
class PositionServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.pi.SetClock(clock.Function());
        server.pi.SetKinematics(std::make_unique<PoseKinematic>());
        server.Start();
        DrainRelay();
    }

    // The joints the next cycle takes, from commanded joints 0 with E1..E3
    // at 7, 8, 9.
    JointArray NextJoints()
    {
        DataTypes::RobotState state;
        state.targetJointPos = {0, 0, 0, 0, 0, 0, 7, 8, 9};
        return server.pi.GetJoints(state);
    }

    FakeClock clock;
    RunningInterface server;
};

struct FrameCase {
    const char* name;
    std::string bytes;
    bool bytewise;
    std::vector<std::string> replies;
    std::size_t queued;
    std::optional<JointArray> joints; // of the newest target queued
};

// Test names and failure messages show the case by its name.
void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class PositionFrames : public PositionServer, public ::testing::WithParamInterface<FrameCase> {};

const FrameCase kFrameCases[] = {
    {"JointTarget", Frame("Pos J 1 2 3 4 5 6"), false, {"OK"}, 1, JointArray{1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"ShortJointGroupIsZeroFilled", Frame("Pos J 10 20"), false, {"OK"}, 1, JointArray{10, 20, 0, 0, 0, 0, 7, 8, 9}},
    {"BothGroups",
     Frame("Pos E 100 0 0 J 10 20 30 0 90 0"),
     false,
     {"OK"},
     1,
     JointArray{10, 20, 30, 0, 90, 0, 100, 0, 0}},
    {"GroupCutByAnotherKey", Frame("Pos J 10 E 5"), false, {"OK"}, 1, JointArray{10, 0, 0, 0, 0, 0, 5, 0, 0}},
    {"BodyWithoutGroupsIsQueued", Frame("Pos"), false, {"OK"}, 1, JointArray{0, 0, 0, 0, 0, 0, 7, 8, 9}},
    {"FiveCartesianValues", Frame("Pos C 100 200 300 0 90"), false, {"ERROR FORMAT"}, 0, {}},
    {"Hello", Frame("Hello"), false, {"ERROR UNKNOWN"}, 0, {}},
    {"EmptyBody", "MSGSTART MSGEND", false, {"ERROR UNKNOWN"}, 0, {}},
    {"LeadingBlank", Frame(" Pos J 1 2 3 4 5 6"), false, {"ERROR UNKNOWN"}, 0, {}},
    {"ByteByByte", Frame("Pos J 1 2 3 4 5 6"), true, {"OK"}, 1, JointArray{1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"TwoFramesInOneSendInOrder",
     Frame("Pos J 1") + Frame("Hello") + Frame("Pos J 2"),
     false,
     {"OK", "ERROR UNKNOWN", "OK"},
     2,
     JointArray{2, 0, 0, 0, 0, 0, 7, 8, 9}},
    {"StartMoreThan512BytesBeforeTheEndIsLost",
     Frame("Pos J 1" + std::string(600, ' ')) + Frame("Pos J 3"),
     false,
     {"OK"},
     1,
     JointArray{3, 0, 0, 0, 0, 0, 7, 8, 9}},
    {"StrayEndMarkerQueuesOneTarget",
     "MSGEND " + Frame("Pos J 4"),
     false,
     {"OK"},
     1,
     JointArray{4, 0, 0, 0, 0, 0, 7, 8, 9}},
    {"NotANumber", Frame("Pos J nan"), false, {"ERROR FORMAT"}, 0, {}},
    {"Infinity", Frame("Pos J 1 inf"), false, {"ERROR FORMAT"}, 0, {}},
    {"Overflow", Frame("Pos J 1e999"), false, {"ERROR FORMAT"}, 0, {}},
    {"Typo", Frame("Pos J 10 x 30"), false, {"ERROR FORMAT"}, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(PositionInterface, PositionFrames, ::testing::ValuesIn(kFrameCases),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// Each frame is answered once, in order: a closing "SYNC" frame is answered
// "ERROR UNKNOWN" right after the case's own replies.
TEST_P(PositionFrames, AreAnsweredAndQueued)
{
    const FrameCase& c = GetParam();
    std::vector<std::string> expected = c.replies;
    expected.push_back("ERROR UNKNOWN");
    std::string wanted;
    for (const std::string& reply : expected)
        wanted += (wanted.empty() ? "" : "|") + reply;

    const std::string send =
        c.bytewise ? "c.send_bytewise(" + PyText(c.bytes) + ")\n" : "c.send(" + PyText(c.bytes) + ")\n";
    const std::vector<std::string> out = RunPython("c = Client(PORT)\n" + send +
                                                       "c.send(frame('SYNC'))\n"
                                                       "print('|'.join(c.replies(" +
                                                       std::to_string(expected.size()) +
                                                       ")))\n"
                                                       "print(len(c.bad))\n",
                                                   server.port);
    EXPECT_EQ(out, (std::vector<std::string>{wanted, "0"}));
    EXPECT_EQ(server.pi.GetQueuedTargets(), c.queued);
    if (c.joints) {
        EXPECT_EQ(NextJoints(), *c.joints);
    }
}

TEST_F(PositionServer, QuitClosesWithoutAReplyAndIgnoresWhatFollows)
{
    const std::vector<std::string> out = RunPython("c = Client(PORT)\n"
                                                   "c.send(frame('Pos J 1') + frame('QUIT') + frame('Pos J 2'))\n"
                                                   "print(c.replies(1))\n"
                                                   "print(c.closed())\n"
                                                   "print(c.replies(1, 0.2))\n",
                                                   server.port);
    EXPECT_EQ(out, (std::vector<std::string>{"['OK']", "True", "[]"}));
    EXPECT_TRUE(WaitFor([&] { return !server.pi.IsAvailable(); }));
    EXPECT_EQ(server.pi.GetQueuedTargets(), 1u);
    EXPECT_EQ(NextJoints()[0], 1.0f);
}

TEST_F(PositionServer, SecondClientIsRefusedAndGetsInOnceTheFirstHasGone)
{
    const std::vector<std::string> out = RunPython("a = Client(PORT)\n"
                                                   "a.send(frame('Pos J 1'))\n"
                                                   "print(a.replies(1))\n"
                                                   "b = Client(PORT)\n"
                                                   "print(b.closed())\n"
                                                   "a.send(frame('QUIT'))\n"
                                                   "print(a.closed())\n"
                                                   "c = connect_when_free(PORT)\n"
                                                   "c.send(frame('Pos J 2'))\n"
                                                   "print(c.replies(1))\n",
                                                   server.port);
    EXPECT_EQ(out, (std::vector<std::string>{"['OK']", "True", "True", "['OK']"}));
    EXPECT_TRUE(Has(Logged(LogLevel::WARN), "Position Interface: Client refused: already connected"));
    // The second client's stream starts afresh.
    EXPECT_EQ(server.pi.GetQueuedTargets(), 1u);
    EXPECT_EQ(NextJoints()[0], 2.0f);
}

// ---- Publishing -------------------------------------------------------------

TEST(PositionPublishing, WithoutACycleAllZerosAboutEvery200Ms)
{
    RunningInterface server;
    server.Start();
    const std::vector<std::string> out = RunPython("c = Client(PORT)\n"
                                                   "p = c.publications(4, 3.0)\n"
                                                   "for t, body in p: print(body)\n"
                                                   "gaps = [b[0] - a[0] for a, b in zip(p, p[1:])]\n"
                                                   "print(all(0.1 < g < 0.6 for g in gaps), len(c.bad))\n",
                                                   server.port);
    const std::string zeros = "Pos J 0 0 0 0 0 0 E 0 0 0 C 0 0 0 0 0 0";
    EXPECT_EQ(out, (std::vector<std::string>{zeros, zeros, zeros, zeros, "True 0"}));
}

TEST(PositionPublishing, OneFramePerCycleWithTheCyclePosition)
{
    RunningInterface server;
    server.Start();
    DataTypes::RobotState state;
    state.targetJointPos = {12.5f, -90.0f, 123.4567f, 1e-05f, 0, 0, 1, 2, 3};
    state.SetABC(180, -45, 0);
    state.tcp.SetTranslation(400, -0.5f, 1234567.0f);

    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::thread cycle([&] {
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            server.pi.SetCurrentPosition(state);
            ++cycles;
            next += 4ms;
            std::this_thread::sleep_until(next);
        }
    });
    // No client yet: nothing is sent and nothing fails.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(HasPrefix(Logged(LogLevel::ERROR), "Position Interface"));

    const int before = cycles;
    const std::vector<std::string> out = RunPython("c = Client(PORT)\n"
                                                   "end = time.monotonic() + 0.5\n"
                                                   "while time.monotonic() < end: c.pump(end - time.monotonic())\n"
                                                   "p = c.publications(100000, 0)\n"
                                                   "print(p[-1][1])\n"
                                                   "print(len(set(b for t, b in p)), len(c.bad))\n"
                                                   "print(len(p))\n",
                                                   server.port);
    const int during = cycles - before;
    stop = true;
    cycle.join();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "Pos J 12.5 -90 123.457 1e-05 0 0 E 1 2 3 C 400 -0.5 1.23457e+06 180 -45 0");
    EXPECT_EQ(out[1], "1 0");
    const int frames = std::stoi(out[2]);
    // At most one frame per cycle; most cycles are published (a busy
    // machine may merge a few).
    EXPECT_LE(frames, during + 1);
    EXPECT_GE(frames, 40);
}

// A raw loopback client of the interface that reads its publications.
class PublicationReader {
public:
    explicit PublicationReader(unsigned port)
    {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        m_Connected = ::connect(m_Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~PublicationReader() { ::close(m_Fd); }
    PublicationReader(const PublicationReader&) = delete;
    PublicationReader& operator=(const PublicationReader&) = delete;
    bool Connected() const { return m_Connected; }
    // Reads publications until one starts with prefix (true) or none came
    // for 30 s, a bound for a loaded machine (false).
    bool AwaitPublication(const std::string& prefix)
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            for (std::size_t start; (start = m_Buffer.find("MSGSTART ")) != std::string::npos;) {
                const std::size_t end = m_Buffer.find(" MSGEND", start);
                if (end == std::string::npos)
                    break;
                const std::string body = m_Buffer.substr(start + 9, end - start - 9);
                m_Buffer.erase(0, end + 7);
                if (body.rfind(prefix, 0) == 0)
                    return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd in{m_Fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[4096];
            const ssize_t n = ::recv(m_Fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            m_Buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int m_Fd = -1;
    bool m_Connected = false;
    std::string m_Buffer;
};

// A cycle's state whose A1 is value.
DataTypes::RobotState StateWithA1(float value)
{
    DataTypes::RobotState state;
    state.targetJointPos[0] = value;
    return state;
}

std::string PublicationOfA1(int value) { return "Pos J " + std::to_string(value) + " 0 0 0 0 0 E"; }

} // namespace

namespace Zorvan::Network::PositionInterface {

struct PositionInterfaceTestAccess {
    // Runs hook inside every read of the publisher, while it holds the
    // position it copies (before Start).
    static void SetReadHook(PositionInterface& pi, std::function<void()> hook)
    {
        pi.m_Published.SetReadHook(std::move(hook));
    }
    // The listener's parts, run by hand on the test's thread with no thread
    // of the interface started: the listening socket, one polling pass, an
    // accept on its own (as a pass does that polled before the client's
    // end arrived), and both sockets closed.
    static bool Open(PositionInterface& pi) { return pi.OpenListenerSocket(); }
    static void Pass(PositionInterface& pi)
    {
        char buffer[PositionInterface::ReadChunk];
        pi.PollPass(buffer);
    }
    static void Accept(PositionInterface& pi)
    {
        char buffer[PositionInterface::ReadChunk];
        pi.AcceptClient(buffer);
    }
    static void Close(PositionInterface& pi)
    {
        pi.CloseClientSocket();
        pi.CloseListenerSocket();
    }
    // One frame to the client, as the publisher sends it.
    static bool Send(PositionInterface& pi, std::string_view body) { return pi.Send(body); }
    static int ListenerFd(const PositionInterface& pi) { return pi.m_ListenerSocket.load(); }
    static int ClientFd(const PositionInterface& pi) { return pi.m_ClientSocket.load(); }
};

} // namespace Zorvan::Network::PositionInterface

namespace {

using Zorvan::Network::PositionInterface::PositionInterfaceTestAccess;

// A reader stalled while it holds the position (preempted in its copy, the
// longest it can hold it): a thousand cycles publish meanwhile without
// waiting for it, the client gets the newest once the reader runs again, and
// then every single cycle a client waits for reaches it.
TEST(PositionPublishing, AStalledReaderNeverHoldsTheCycleAndNoCycleIsLost)
{
    std::atomic<bool> stall{false};
    std::atomic<bool> stalled{false};
    std::atomic<bool> release{false};
    RunningInterface server;
    // However the test ends, the publisher runs on to its stop.
    struct ReleaseAtEnd {
        std::atomic<bool>& flag;
        ~ReleaseAtEnd() { flag = true; }
    } releaseAtEnd{release};
    PositionInterfaceTestAccess::SetReadHook(server.pi, [&] {
        if (!stall.exchange(false))
            return;
        stalled = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    server.Start();
    PublicationReader client(server.port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitFor([&] { return server.pi.IsAvailable(); }));

    stall = true;
    server.pi.SetCurrentPosition(StateWithA1(0));
    ASSERT_TRUE(WaitFor([&] { return stalled.load(); }));
    std::atomic<bool> finished{false};
    std::thread cycle([&] {
        for (int k = 1; k <= 1000; ++k)
            server.pi.SetCurrentPosition(StateWithA1(static_cast<float>(k)));
        finished = true;
    });
    // The cycles end by themselves; 30 s is a bound for a loaded machine.
    EXPECT_TRUE(WaitFor([&] { return finished.load(); }, 30s)) << "the cycle waited for the stalled reader";
    release = true;
    cycle.join();
    EXPECT_TRUE(client.AwaitPublication(PublicationOfA1(1000)));

    for (int k = 1001; k <= 1200; ++k) {
        server.pi.SetCurrentPosition(StateWithA1(static_cast<float>(k)));
        ASSERT_TRUE(client.AwaitPublication(PublicationOfA1(k))) << "cycle " << k;
    }
}

// ---- Ports ------------------------------------------------------------------

TEST(PositionPorts, InvalidPortsAreLoggedAndKept)
{
    PositionInterface pi;
    for (unsigned port : {0u, 70000u}) {
        DrainRelay();
        pi.SetPort(port);
        EXPECT_EQ(Logged(LogLevel::ERROR),
                  std::vector<std::string>{"Position Interface: Tried to set invalid port " + std::to_string(port)});
        EXPECT_EQ(pi.GetPort(), PositionInterface::DefaultPort);
    }
}

TEST(PositionPorts, TheSamePortOnlyLogs)
{
    RunningInterface server;
    server.Start();
    DrainRelay();
    server.pi.SetPort(server.port);
    EXPECT_EQ(Logged(LogLevel::INFO),
              std::vector<std::string>{"Position Interface: Setting port " + std::to_string(server.port)});
    EXPECT_TRUE(server.pi.IsRunning());
}

TEST(PositionPorts, ANewPortWhileListeningRestartsThere)
{
    RunningInterface server;
    server.Start();
    const unsigned old = server.port;
    const unsigned port = FreePort();
    DrainRelay();
    server.pi.SetPort(port);
    const std::vector<std::string> info = Logged(LogLevel::INFO);
    EXPECT_TRUE(Has(info, "Position Interface: Stopping"));
    EXPECT_TRUE(Has(info, "Position Interface: Starting"));
    ASSERT_TRUE(WaitFor([&] { return server.pi.IsRunning(); }));
    const std::vector<std::string> out = RunPython("c = Client(PORT)\n"
                                                   "c.send(frame('Pos J 1'))\n"
                                                   "print(c.replies(1))\n"
                                                   "try:\n"
                                                   "    Client(" +
                                                       std::to_string(old) +
                                                       ")\n"
                                                       "    print('old port open')\n"
                                                       "except ConnectionRefusedError:\n"
                                                       "    print('old port closed')\n",
                                                   port);
    EXPECT_EQ(out, (std::vector<std::string>{"['OK']", "old port closed"}));
}

TEST(PositionPorts, ANewPortWhileStoppedIsOnlyStored)
{
    PositionInterface pi;
    DrainRelay();
    pi.SetPort(4321);
    EXPECT_EQ(pi.GetPort(), 4321u);
    EXPECT_FALSE(pi.IsRunning());
    EXPECT_EQ(Logged(LogLevel::INFO), std::vector<std::string>{"Position Interface: Setting port 4321"});
}

TEST(PositionPorts, APortInUseEndsBothThreads)
{
    unsigned port = 0;
    const int occupant = ListenOnFreePort(port);
    ASSERT_GE(occupant, 0);

    const std::size_t threads = Entries("/proc/self/task");
    PositionInterface pi;
    pi.SetPort(port);
    DrainRelay();
    EXPECT_FALSE(pi.Start()) << "the start says it failed";
    // Both threads end by themselves (the publisher at its next wake-up).
    EXPECT_TRUE(WaitFor([&] { return Entries("/proc/self/task") == threads; }));
    const std::vector<std::string> errors = Logged(LogLevel::ERROR);
    EXPECT_EQ(errors,
              (std::vector<std::string>{"Position Interface: Failed to bind socket: Address already in use",
                                        "Position Interface: Could not open listener socket"}));
    EXPECT_FALSE(pi.IsRunning());
    // The listener failed: a new port is only stored.
    DrainRelay();
    pi.SetPort(FreePort());
    EXPECT_FALSE(Has(Logged(LogLevel::INFO), "Position Interface: Starting"));
    EXPECT_FALSE(pi.IsRunning());
    ::close(occupant);
}

// A reply leaves at once, not behind the publisher's last frame that the
// client has not acknowledged yet.
TEST_F(PositionServer, TheClientConnectionSendsWithoutDelay)
{
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server.port));
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(WaitFor([&] { return server.pi.IsAvailable(); }));
    const int accepted = OtherEndOf(client);
    EXPECT_GE(accepted, 0);
    EXPECT_TRUE(NoDelayOn(accepted));
    ::close(client);
}

// ---- Misbehaving clients ----------------------------------------------------

TEST_F(PositionServer, AClientThatShutsDownItsSendingSideIsDropped)
{
    PythonClient client("c = Client(PORT)\n"
                        "c.send(frame('Pos J 1'))\n"
                        "print(c.replies(1))\n"
                        "while not os.path.exists('go'): time.sleep(0.002)\n"
                        "c.shutdown_write()\n"
                        "print(c.closed(3.0))\n",
                        server.port);
    ASSERT_TRUE(WaitFor([&] { return server.pi.IsAvailable(); }));
    std::ofstream("go").put('\n');
    EXPECT_TRUE(WaitFor([&] { return !server.pi.IsAvailable(); }));
    // Nothing spins afterwards: a second of CPU would show here.
    const double cpu = ProcessCpuSeconds();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(ProcessCpuSeconds() - cpu, 0.1);
    EXPECT_EQ(client.Finish(), (std::vector<std::string>{"['OK']", "True"}));
    EXPECT_TRUE(Has(Logged(LogLevel::INFO), "Position Interface: Client closed the connection"));
}

TEST_F(PositionServer, ConnectAndQuitRoundsKeepTheDescriptorCount)
{
    const std::size_t descriptors = Entries("/proc/self/fd");
    const std::vector<std::string> out = RunPython("n = 0\n"
                                                   "for _ in range(20):\n"
                                                   "    c = connect_when_free(PORT)\n"
                                                   "    c.send(frame('QUIT'))\n"
                                                   "    n += c.closed()\n"
                                                   "    c.close()\n"
                                                   "print(n)\n",
                                                   server.port);
    EXPECT_EQ(out, std::vector<std::string>{"20"});
    EXPECT_TRUE(WaitFor([&] { return !server.pi.IsAvailable(); }));
    EXPECT_EQ(Entries("/proc/self/fd"), descriptors);
}

// ---- One client after another -----------------------------------------------

// Whether fd shows any of events now.
bool Shows(int fd, short events)
{
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & events) != 0;
}

int ConnectTo(unsigned port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

void SendFrame(int fd, const std::string& body)
{
    const std::string frame = Frame(body);
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// The body of the next frame the interface sent on fd, "<closed>" when it
// closed the connection instead (10 s: a bound for a loaded machine; the
// answer was sent before this reads it).
std::string AnswerOn(int fd)
{
    std::string bytes;
    for (;;) {
        const std::size_t end = bytes.find(" MSGEND");
        if (bytes.rfind("MSGSTART ", 0) == 0 && end != std::string::npos)
            return bytes.substr(9, end - 9);
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, 10000) != 1)
            return "<no answer>";
        char chunk[256];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return "<closed>";
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

struct SuccessionCase {
    const char* name;
    bool firstLeaves; // before the newcomer connects
    bool acceptFirst; // the accept runs before a pass sees the first's end
    const char* newcomer; // what the newcomer's first frame gets
};

void PrintTo(const SuccessionCase& c, std::ostream* out) { *out << c.name; }

class PositionSuccession : public ::testing::TestWithParam<SuccessionCase> {};

// A client that leaves and the next that connects at once (a streaming
// program that restarts its connection): the listener sees both the first
// one's end and the newcomer in the same pass, or the newcomer before the
// end, and must not refuse the newcomer for a client that has already
// gone. A first client still connected keeps the interface, as ever.
const SuccessionCase kSuccessionCases[] = {
    {"TheEndAndTheNewcomerInOnePass", true, false, "OK"},
    {"TheNewcomerBeforeThePassSawTheEnd", true, true, "OK"},
    {"AFirstClientStillConnectedKeepsTheInterface", false, false, "<closed>"},
};

INSTANTIATE_TEST_SUITE_P(PositionInterface, PositionSuccession, ::testing::ValuesIn(kSuccessionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PositionSuccession, ANewcomerIsServedOnceTheFirstClientHasLeft)
{
    const SuccessionCase& c = GetParam();
    PositionInterface pi;
    pi.SetPort(FreePort());
    ASSERT_TRUE(PositionInterfaceTestAccess::Open(pi));
    const int listener = PositionInterfaceTestAccess::ListenerFd(pi);

    int first = ConnectTo(pi.GetPort());
    ASSERT_TRUE(WaitFor([&] { return Shows(listener, POLLIN); }));
    PositionInterfaceTestAccess::Pass(pi);
    ASSERT_TRUE(pi.IsAvailable());
    const int served = PositionInterfaceTestAccess::ClientFd(pi);
    SendFrame(first, "Pos J 1");
    ASSERT_TRUE(WaitFor([&] { return Shows(served, POLLIN); }));
    PositionInterfaceTestAccess::Pass(pi);
    EXPECT_EQ(AnswerOn(first), "OK");

    if (c.firstLeaves) {
        ::close(first);
        first = -1;
        // Its end has reached the interface's side of the connection.
        ASSERT_TRUE(WaitFor([&] { return Shows(served, POLLRDHUP); }));
    }
    const int newcomer = ConnectTo(pi.GetPort());
    ASSERT_TRUE(WaitFor([&] { return Shows(listener, POLLIN); }));
    if (c.acceptFirst)
        PositionInterfaceTestAccess::Accept(pi);
    else
        PositionInterfaceTestAccess::Pass(pi);
    SendFrame(newcomer, "Pos J 2");
    if (c.firstLeaves) {
        // A pass serves the newcomer's frame once it has come, if the
        // newcomer was taken on.
        ASSERT_TRUE(WaitFor([&] {
            const int fd = PositionInterfaceTestAccess::ClientFd(pi);
            return fd < 0 || Shows(fd, POLLIN);
        }));
        PositionInterfaceTestAccess::Pass(pi);
    }
    EXPECT_EQ(AnswerOn(newcomer), c.newcomer);

    if (first >= 0) {
        SendFrame(first, "Pos J 3");
        ASSERT_TRUE(WaitFor([&] { return Shows(served, POLLIN); }));
        PositionInterfaceTestAccess::Pass(pi);
        EXPECT_EQ(AnswerOn(first), "OK") << "the first client is still served";
        ::close(first);
    }
    ::close(newcomer);
    PositionInterfaceTestAccess::Close(pi);
}

// ---- Clients that leave --------------------------------------------------------

struct DepartureCase {
    const char* name;
    const char* partial; // sent before the reset: the start of a frame
    bool publishFirst; // a publication finds the client gone before a pass does
    bool fault; // the read error is an ERROR
};

void PrintTo(const DepartureCase& c, std::ostream* out) { *out << c.name; }

class PositionDeparture : public ::testing::TestWithParam<DepartureCase> {};

// A client that resets its connection (a streaming program killed) between
// frames has left: INFO, and no ERROR from the read, the shut-down of a
// socket already gone, or a publication that finds it gone. One that resets
// inside a frame has cut its own target: that read error stays an ERROR.
const DepartureCase kDepartureCases[] = {
    {"ResetBetweenFrames", "", false, false},
    {"ResetWhileAPublicationLeaves", "", true, false},
    {"ResetInsideAFrame", "MSGSTART Pos J 1", false, true},
};

INSTANTIATE_TEST_SUITE_P(PositionInterface, PositionDeparture, ::testing::ValuesIn(kDepartureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PositionDeparture, ALeavingClientIsNoFaultUnlessItCutsAFrame)
{
    const DepartureCase& c = GetParam();
    PositionInterface pi;
    pi.SetPort(FreePort());
    ASSERT_TRUE(PositionInterfaceTestAccess::Open(pi));
    const int client = ConnectTo(pi.GetPort());
    ASSERT_TRUE(WaitFor([&] { return Shows(PositionInterfaceTestAccess::ListenerFd(pi), POLLIN); }));
    PositionInterfaceTestAccess::Pass(pi);
    ASSERT_TRUE(pi.IsAvailable());
    const int served = PositionInterfaceTestAccess::ClientFd(pi);
    SendFrame(client, "Pos J 1");
    ASSERT_TRUE(WaitFor([&] { return Shows(served, POLLIN); }));
    PositionInterfaceTestAccess::Pass(pi);
    ASSERT_EQ(AnswerOn(client), "OK");
    if (*c.partial != '\0') {
        ::send(client, c.partial, std::strlen(c.partial), MSG_NOSIGNAL);
        ASSERT_TRUE(WaitFor([&] { return Shows(served, POLLIN); }));
        PositionInterfaceTestAccess::Pass(pi);
    }
    DrainRelay();

    // Closed with a zero linger time: the connection is reset.
    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    ASSERT_TRUE(WaitFor([&] { return Shows(served, POLLIN | POLLERR | POLLHUP); }));
    if (c.publishFirst) {
        EXPECT_FALSE(PositionInterfaceTestAccess::Send(pi, "Pos J 0 0 0 0 0 0"));
    }
    PositionInterfaceTestAccess::Pass(pi);
    EXPECT_FALSE(pi.IsAvailable());

    const std::vector<RelayedEntry> logged = DrainRelay();
    const std::vector<std::string> errors = TextsOf(logged, LogLevel::ERROR);
    if (c.fault)
        EXPECT_EQ(errors, std::vector<std::string>{"Position Interface: Error during read: Connection reset by peer"});
    else
        EXPECT_EQ(errors, std::vector<std::string>{});
    const std::vector<std::string> info = TextsOf(logged, LogLevel::INFO);
    const std::string departure = c.publishFirst ? "Position Interface: Send failed: "
                                                 : "Position Interface: Error during read: Connection reset by peer";
    if (!c.fault) {
        EXPECT_TRUE(HasPrefix(info, departure)) << ::testing::PrintToString(info);
    }
    PositionInterfaceTestAccess::Close(pi);
}

} // namespace
