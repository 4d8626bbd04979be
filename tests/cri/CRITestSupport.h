#pragma once
// Helpers of the CRI connection tests: a robot master in simulation built
// from a small robot-file fixture, sockets accepted on 127.0.0.1 by the test
// itself and handed to a connection, recorders for the connection's hooks,
// a client that reads the server's frames, rows that record what the
// dispatcher hands them, and the python3 peer (cri_client.py beside this
// file).

#include "SourcePaths.h"
#include "cri/CRIRobotBinding.h"
#include "cri/CRIServer.h"

#include "config/StateSingleton.h"
#include "core/Process.h"
#include "robot/RobotMaster.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanTest {

using namespace std::chrono_literals;

// Waits up to timeout for condition; true when it came.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = 10000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A listening socket on 127.0.0.1 and a free port.
class Listener {
public:
    Listener()
    {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_Fd, 5), 0);
        socklen_t length = sizeof address;
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_Port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(m_Fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    unsigned Port() const { return m_Port; }
    // The next client's socket; -1 when none came in time.
    int Accept(std::chrono::milliseconds timeout = 5000ms)
    {
        pollfd descriptor{m_Fd, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) != 1)
            return -1;
        return ::accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // A client socket connected to this listener; with a receive buffer
    // of that size when one is given (set before the connection, so that
    // the window never promises more than the buffer holds).
    int Connect(int receiveBuffer = 0) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_Port));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

private:
    int m_Fd = -1;
    unsigned m_Port = 0;
};

// One frame the server sent.
struct Frame {
    int id = -1;
    std::string payload;
    bool operator==(const Frame&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Frame& frame)
{
    return out << "{" << frame.id << ", \"" << frame.payload << "\"}";
}

// The GoogleTest side of a connection: sends bytes, reads the server's
// frames ("CRISTART <id> <payload> CRIEND\n"); anything else fails the test.
class Client {
public:
    explicit Client(int fd) : m_Fd(fd)
    {
        const int one = 1;
        ::setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int Fd() const { return m_Fd; }
    void Close()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }

    void Send(std::string_view bytes) { ASSERT_TRUE(TrySend(bytes)) << "send failed"; }
    // "CRISTART <id> <body> CRIEND"
    void SendFrame(int id, const std::string& body) { Send("CRISTART " + std::to_string(id) + " " + body + " CRIEND"); }
    // The same, false once the connection is gone: stress clients whose
    // server may drop them end their session there.
    bool TrySend(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    bool TrySendFrame(int id, const std::string& body)
    {
        return TrySend("CRISTART " + std::to_string(id) + " " + body + " CRIEND");
    }

    // The next frame within timeout.
    std::optional<Frame> Read(std::chrono::milliseconds timeout = 3000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t end = m_Buffer.find('\n');
            if (end != std::string::npos) {
                const std::string line = m_Buffer.substr(0, end);
                m_Buffer.erase(0, end + 1);
                return Parse(line);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd descriptor{m_Fd, POLLIN, 0};
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) != 1)
                continue;
            char chunk[65536];
            const ssize_t received = ::recv(m_Fd, chunk, sizeof chunk, 0);
            if (received <= 0) {
                m_Eof = true;
                m_ReadError = received < 0 ? errno : 0;
                return std::nullopt;
            }
            m_Buffer.append(chunk, static_cast<std::size_t>(received));
        }
    }
    // The next frame's payload ("" on a time-out).
    std::string ReadPayload(std::chrono::milliseconds timeout = 3000ms)
    {
        const std::optional<Frame> frame = Read(timeout);
        return frame ? frame->payload : std::string();
    }
    // How the stream ended: 0 for an orderly end, else the error of the
    // read (ECONNRESET: the server reset the connection).
    int ReadError() const { return m_ReadError; }
    // True once the server closed the connection (reading what comes).
    bool WaitForEof(std::chrono::milliseconds timeout = 5000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_Eof && std::chrono::steady_clock::now() < deadline)
            Read(10ms);
        return m_Eof;
    }

    // Every NAVIGATION request is answered with the SLAM state under its
    // own id, on every connection: a request whose reply shows that all sent
    // before it has been handled. Returns the frames that came before the
    // reply.
    std::vector<Frame> Ping(std::chrono::milliseconds timeout = 3000ms)
    {
        SendFrame(PingId, "NAVIGATION Ping");
        std::vector<Frame> before;
        for (;;) {
            const std::optional<Frame> frame = Read(timeout);
            if (!frame) {
                ADD_FAILURE() << "no reply to the ping";
                return before;
            }
            if (frame->id == PingId && frame->payload == "INFO SLAMState 0")
                return before;
            before.push_back(*frame);
        }
    }
    static constexpr int PingId = 9999;

private:
    static Frame Parse(const std::string& line)
    {
        const std::string start = "CRISTART ";
        const std::string end = " CRIEND";
        if (line.rfind(start, 0) != 0 || line.size() < start.size() + end.size() ||
            line.compare(line.size() - end.size(), end.size(), end) != 0) {
            ADD_FAILURE() << "malformed frame from the server: " << line;
            return {};
        }
        const std::string inner = line.substr(start.size(), line.size() - start.size() - end.size());
        const std::size_t blank = inner.find(' ');
        Frame frame;
        frame.id = std::stoi(inner.substr(0, blank));
        frame.payload = blank == std::string::npos ? std::string() : inner.substr(blank + 1);
        return frame;
    }

    int m_Fd;
    std::string m_Buffer;
    bool m_Eof = false;
    int m_ReadError = 0;
};

// What the connection's hooks reported.
struct HookRecorder {
    std::atomic<int> closed{0};
    std::mutex mutex;
    std::vector<bool> activeRequests;

    void Install(Zorvan::CRIServer& connection)
    {
        connection.SetConnectionClosedCallback([this](Zorvan::CRIServer*) { ++closed; });
        connection.SetChangeActiveRequestCallback([this](Zorvan::CRIServer*, bool active) {
            std::lock_guard lock(mutex);
            activeRequests.push_back(active);
        });
    }
};

// Rows that record the frames handed to the dispatcher: every CMD message
// (any role) lands in frames.
struct FrameRecorder {
    std::mutex mutex;
    std::vector<std::string> frames;

    std::vector<std::string> Frames()
    {
        std::lock_guard lock(mutex);
        return frames;
    }
    std::size_t Count()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    std::shared_ptr<const Zorvan::CRIRowTable> Table()
    {
        Zorvan::CRIRowTable table = Zorvan::CRIRowTable::Build();
        table.Of(Zorvan::CRIKind::CMD)
            .rows.insert(table.Of(Zorvan::CRIKind::CMD).rows.begin(),
                         Zorvan::CRIRow{"",
                                        [this](Zorvan::CRIServer&, Zorvan::CRIRequest& request) {
                                            std::lock_guard lock(mutex);
                                            frames.emplace_back(request.Text());
                                        },
                                        Zorvan::CRIGuard::Any, Zorvan::CRIMatch::Any});
        return std::make_shared<const Zorvan::CRIRowTable>(std::move(table));
    }
};

// The python3 peer: the client module is imported, PORT holds the port.
class PythonPeer {
public:
    PythonPeer(const std::string& scenario, unsigned port)
    {
        const std::string prelude = "import os, sys, time, socket\n"
                                    "sys.path.insert(0, '" ZORVAN_SOURCE_DIR "/tests/cri')\n"
                                    "from cri_client import *\n"
                                    "PORT = " +
            std::to_string(port) + "\n";
        System::ProcessOptions options;
        options.pipeStderr = true;
        m_Process.Start("/usr/bin/python3", {"python3", "-c", prelude + scenario}, options);
    }
    // Its output lines once it has ended; a failed scenario fails the test.
    std::vector<std::string> Finish(std::chrono::seconds timeout = 20s)
    {
        std::string out, err;
        const bool ended = m_Process.Wait(timeout, &out, &err);
        if (!ended)
            m_Process.Terminate();
        EXPECT_TRUE(ended) << "python peer did not end; stderr:\n" << err;
        EXPECT_EQ(m_Process.ExitCode(), 0) << "python peer failed:\n" << err;
        return SplitLines(out);
    }

private:
    System::Process m_Process;
};

// The thread of the control cycle started last (StartCycle).
inline std::atomic<std::thread::id>& CycleThread()
{
    static std::atomic<std::thread::id> thread{};
    return thread;
}

// FinishInit, noting the cycle's thread: what the cycle logs on its own
// (an error state of the simulated drives, say) is not the test's.
inline void StartCycle(Zorvan::RobotMaster& robot)
{
    robot.SetTickObserver([](Zorvan::SteadyTime, Zorvan::SteadyTime) {
        CycleThread().store(std::this_thread::get_id(), std::memory_order_relaxed);
    });
    robot.FinishInit();
}

// The entries without the control cycle's own lines: those its thread
// wrote and those the tick log's thread wrote for it.
inline std::vector<RelayedEntry> WithoutCycle(std::vector<RelayedEntry> entries)
{
    return Without(Without(std::move(entries), CycleThread().load()), Zorvan::TickLog::Instance().WriterThread());
}

// Texts of one level relayed since the last drain, without the control
// cycle's own lines.
inline std::vector<std::string> Logged(Zorvan::Logging::LogLevel level)
{
    return TextsOf(WithoutCycle(DrainRelay()), level);
}

// The frames one request brought to the client (its ping shows it was
// handled).
inline std::vector<Frame> Ask(Client& client, int id, const std::string& body)
{
    client.SendFrame(id, body);
    return client.Ping();
}
// The payload of the one frame a request brought; "" when not exactly one.
inline std::string AskOne(Client& client, int id, const std::string& body)
{
    const std::vector<Frame> frames = Ask(client, id, body);
    EXPECT_EQ(frames.size(), 1u) << body;
    return frames.size() == 1 ? frames[0].payload : std::string();
}

inline bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Every test: a root folder with the robot-file fixture, a robot master in
// simulation built from it, the state object back to normal operation and
// the log relay drained.
class CRITest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        // An earlier test's cycle thread has ended; a new thread may get its
        // id, and its log lines must not be taken for the cycle's.
        CycleThread().store(std::thread::id{});
        m_OldRoot = Zorvan::StateSingleton::Instance().m_RootPath;
        Zorvan::StateSingleton::Instance().m_RootPath = m_Root.Path();
        std::filesystem::copy(TestDataPath("cri/Data"), m_Root / "Data", std::filesystem::copy_options::recursive);
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        m_Robot->Init("TestRobot", "Gantry", "CRIGantry.xml");
        ASSERT_FALSE(SeriousFail()) << Reason();
        DrainRelay();
    }
    void TearDown() override
    {
        m_Connections.clear();
        m_Robot.reset();
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        SeriousFailTest::TearDown();
    }

    // The simulated six-axis arm in place of the gantry, its cycle running.
    void UseArm6()
    {
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        m_Robot->Init("TestRobot", "Arm6", "CRIArm6.xml");
        ASSERT_FALSE(SeriousFail()) << Reason();
        StartCycle(*m_Robot);
    }

    // A connection on a socket the test accepted on 127.0.0.1, with the
    // recorder's hooks; started unless asked otherwise. The client side is
    // returned.
    std::unique_ptr<Client> Open(Zorvan::CRIServer*& connection, bool start = true,
                                 std::shared_ptr<const Zorvan::CRIRowTable> rows = nullptr, unsigned number = 1)
    {
        const int clientFd = m_Listener.Connect();
        const int serverFd = m_Listener.Accept();
        EXPECT_GE(serverFd, 0);
        connection = Adopt(serverFd, start, std::move(rows), number);
        return std::make_unique<Client>(clientFd);
    }
    // A connection on a socket the test has accepted.
    Zorvan::CRIServer* Adopt(int serverFd, bool start = true, std::shared_ptr<const Zorvan::CRIRowTable> rows = nullptr,
                             unsigned number = 1)
    {
        auto connection = std::make_unique<Zorvan::CRIServer>(number, Zorvan::BindCRIRobot(m_Robot), m_Project,
                                                              std::weak_ptr<Zorvan::Cloud::MqttClient>(), serverFd);
        m_Hooks.Install(*connection);
        // The watchdog runs on the still clock unless a test asks for the
        // real one, so a loaded machine cannot close a connection mid-test.
        if (!m_RealClock)
            connection->SetClock(m_StillClock.Function());
        if (rows)
            connection->SetRowTable(std::move(rows));
        // These tests look at the connection's own traffic; the manager's
        // tests see the configuration burst.
        connection->SkipConfigurationBurst();
        if (start) {
            connection->StartServer();
            // The writer loads the watchdog as it starts; on the real clock
            // it counts down from there at once.
            EXPECT_TRUE(WaitFor([&] { return connection->GetWatchdog() != 0; }));
            DrainRelay(); // "Starting"
        }
        m_Connections.push_back(std::move(connection));
        return m_Connections.back().get();
    }

    static std::string Prefixed(const std::string& text, unsigned number = 1)
    {
        return "CRI-Server " + std::to_string(number) + ": " + text;
    }

    TempDir m_Root{"root"};
    std::filesystem::path m_OldRoot;
    std::shared_ptr<Zorvan::RobotMaster> m_Robot;
    // The project manager the connections opened from now on save through.
    std::weak_ptr<Zorvan::ProjectManager> m_Project;
    Listener m_Listener;
    HookRecorder m_Hooks;
    // Stands still, so the writer never ticks the watchdog by itself.
    ZorvanTest::FakeClock m_StillClock;
    bool m_RealClock = false;
    std::vector<std::unique_ptr<Zorvan::CRIServer>> m_Connections;
};

} // namespace ZorvanTest
