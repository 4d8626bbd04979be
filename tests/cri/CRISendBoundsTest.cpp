// One CRI connection on a real loopback socket with the real robot master in
// simulation, at the edges of sending: an idle client, a client that does
// not read, a stalled writer, and requests around a QUIT.

#include "CRITestSupport.h"

#include "support/ResidentMemory.h"

#include <cstring>

#include <sys/ioctl.h>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;
using Level = Zorvan::Logging::LogLevel;

// ---- Mended faults -----------------------------------------------------------------------------

// Silence after a frame ended with a line feed is no error, whatever receive
// time-out the socket has (the listener sets 1 s). The peer is socat.
TEST_F(CRITest, AnIdleClientAfterALineFeedStaysConnected)
{
    System::Process socat;
    System::ProcessOptions options;
    options.pipeStdin = true;
    options.pipeStderr = true;
    socat.Start("socat", {"socat", "-", "TCP:127.0.0.1:" + std::to_string(m_Listener.Port())}, options);
    const int fd = m_Listener.Accept();
    ASSERT_GE(fd, 0);
    const timeval second{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    CRIServer* connection = Adopt(fd, false);
    connection->SetIgnoreTimeout(true);
    connection->StartServer();

    auto readLine = [&socat](std::string& buffer) {
        WaitFor([&] {
            socat.ReadStdout(buffer);
            return buffer.find('\n') != std::string::npos;
        });
        const std::size_t end = buffer.find('\n');
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end == std::string::npos ? buffer.size() : end + 1);
        return line;
    };
    std::string out;
    ASSERT_TRUE(socat.WriteStdin("CRISTART 1 NAVIGATION X CRIEND\r\n", 1s));
    EXPECT_EQ(readLine(out), "CRISTART 1 INFO SLAMState 0 CRIEND");
    // Three receive time-outs of silence.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(connection->IsRunning());
    ASSERT_TRUE(socat.WriteStdin("CRISTART 2 NAVIGATION X CRIEND\r\n", 1s));
    EXPECT_EQ(readLine(out), "CRISTART 2 INFO SLAMState 0 CRIEND");
    EXPECT_EQ(m_Hooks.closed.load(), 0);
    const std::vector<std::string> errors = Logged(Level::ERROR);
    EXPECT_TRUE(errors.empty()) << errors.front();
    socat.CloseStdin();
    connection->StopServer();
    socat.Terminate();
}

// A client that sends ALIVEJOG but never reads: the queued text reaches the
// cap, the connection ends, and what stays queued is bounded.
TEST_F(CRITest, AClientThatNeverReadsIsClosedAndTheQueuesStayBounded)
{
    PythonPeer peer("c = Client(PORT, rcvbuf=4096)\n"
                    "deadline = time.monotonic() + 15\n"
                    "try:\n"
                    "    while time.monotonic() < deadline:\n"
                    "        c.send(frame(1, 'ALIVEJOG 0 0 0 0 0 0 0 0 0'))\n"
                    "        time.sleep(0.05)\n"
                    "    print('still open')\n"
                    "except OSError:\n"
                    "    print('closed')\n",
                    m_Listener.Port());
    CRIServer* connection = Adopt(m_Listener.Accept());
    const long residentBefore = ResidentKilobytes();
    ASSERT_GT(residentBefore, 0) << "the resident memory cannot be read";
    const std::string status(65536, 's');
    std::size_t largest = 0;
    const auto start = std::chrono::steady_clock::now();
    // A publisher that goes on queuing after the end, as relays may.
    auto stopAt = start + 10s;
    while (std::chrono::steady_clock::now() < stopAt) {
        connection->SendToClient(status);
        largest = std::max(largest, connection->GetQueuedBytes());
        if (!connection->IsRunning() && stopAt > std::chrono::steady_clock::now() + 300ms)
            stopAt = std::chrono::steady_clock::now() + 300ms;
        std::this_thread::sleep_for(200us);
    }
    EXPECT_FALSE(connection->IsRunning());
    EXPECT_LE(largest, CRIServer::SendQueueCapBytes);
    ASSERT_TRUE(WaitFor([&] { return m_Hooks.closed.load() == 1; }));
    EXPECT_TRUE(Has(Logged(Level::ERROR),
                    Prefixed("Could not write to stream, closing connection (send queue above "
                             "8388608 bytes)")));
    EXPECT_EQ(peer.Finish(), std::vector<std::string>{"closed"});
#if !defined(__SANITIZE_ADDRESS__)
    // Without the sanitizer's quarantine the process's memory shows it too.
    EXPECT_LT(ResidentKilobytes() - residentBefore, 64 * 1024);
#else
    (void)residentBefore;
#endif
}

void SetBuffer(int fd, int option, int bytes) { ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes); }

// Starts a connection not yet started on clock with small socket buffers on
// both ends, and queues 1 MiB: a client that does not read stalls the
// writer after a few kilobytes.
void StartWithSmallBuffers(CRIServer& connection, Client& client, const FakeClock& clock)
{
    SetBuffer(connection.GetSocket(), SO_SNDBUF, 4096);
    SetBuffer(client.Fd(), SO_RCVBUF, 4096);
    connection.SetClock(clock.Function());
    connection.StartServer();
    connection.SendToClient(std::string(1 << 20, 'd'));
}

// The same, but the server's socket takes the 64 KiB queued: the writer is
// done at once and the bytes wait in the socket for a client that does not
// read.
void StartWithRepliesInTheSocket(CRIServer& connection, Client& client, const FakeClock& clock)
{
    SetBuffer(connection.GetSocket(), SO_SNDBUF, 128 * 1024);
    SetBuffer(client.Fd(), SO_RCVBUF, 4096);
    connection.SetClock(clock.Function());
    connection.StartServer();
    connection.SendToClient(std::string(64 * 1024, 'd'));
}

TEST_F(CRITest, ASendWithoutProgressForFiveSecondsEndsTheConnection)
{
    FakeClock clock;
    CRIServer* connection = nullptr;
    auto client = Open(connection, false);
    connection->SetIgnoreTimeout(true);
    StartWithSmallBuffers(*connection, *client, clock);
    // The writer has sent what the buffers take and is stuck with the rest:
    // what the client has waiting no longer grows.
    const auto waiting = [&] {
        int bytes = 0;
        ::ioctl(client->Fd(), FIONREAD, &bytes);
        return bytes;
    };
    ASSERT_TRUE(WaitFor([&] { return waiting() > 0 && connection->GetQueuedBytes() > 0; }));
    for (int before = -1; before != waiting();) {
        before = waiting();
        std::this_thread::sleep_for(50ms);
    }
    clock.Advance(4900ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(connection->IsRunning()) << "ended before the stall time-out";
    // Past the time-out (in steps: a loaded machine may have let the writer
    // progress once more after the look above).
    for (int step = 0; step < 100 && m_Hooks.closed.load() == 0; ++step) {
        clock.Advance(200ms);
        WaitFor([&] { return m_Hooks.closed.load() == 1; }, 100ms);
    }
    ASSERT_TRUE(WaitFor([&] { return m_Hooks.closed.load() == 1; }));
    EXPECT_TRUE(
        Has(Logged(Level::ERROR), Prefixed("Could not write to stream, closing connection (no progress for 5 s)")));
}

// The frames the server sends until it ends the stream; closed tells
// whether it did in order (false: it went silent or reset the connection).
// Then the client closes too, as clients do at the end of the stream.
std::vector<Frame> FramesUntilClosed(Client& client, bool& closed)
{
    std::vector<Frame> frames;
    while (const std::optional<Frame> frame = client.Read(5000ms))
        frames.push_back(*frame);
    closed = client.WaitForEof(0ms) && client.ReadError() == 0;
    client.Close();
    return frames;
}

std::string Requests(int first, int count)
{
    std::string bytes;
    for (int id = first; id < first + count; ++id)
        bytes += "CRISTART " + std::to_string(id) + " NAVIGATION X CRIEND";
    return bytes;
}

// Frames to send, many of them.
const std::string& Filler()
{
    static const std::string frames = Requests(10000, 2000);
    return frames;
}

// Writes bytes of frames, as fast as the server takes them; 0 once all are
// written, else the error of the write that failed (ETIMEDOUT: the server
// took nothing for 30 s, long past the kernel's retransmission back-off).
int Stream(Client& client, std::size_t bytes)
{
    const std::string& frames = Filler();
    std::size_t offset = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (bytes > 0) {
        pollfd descriptor{client.Fd(), POLLOUT, 0};
        if (::poll(&descriptor, 1, 100) != 1) {
            if (std::chrono::steady_clock::now() > deadline)
                return ETIMEDOUT;
            continue;
        }
        const std::size_t size = std::min(bytes, frames.size() - offset);
        const ssize_t sent = ::send(client.Fd(), frames.data() + offset, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return errno;
        }
        bytes -= static_cast<std::size_t>(sent);
        offset = (offset + static_cast<std::size_t>(sent)) % frames.size();
        deadline = std::chrono::steady_clock::now() + 30s;
    }
    return 0;
}

// Writes what the socket takes of a few bytes of frames now; 0 unless the
// write failed (a full socket is no failure).
int SendNow(Client& client)
{
    if (::send(client.Fd(), Filler().data(), 100, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN ||
        errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return errno;
}

// Far more than the socket buffers hold while the server does not read
// (the kernel's receive buffer of 128 KiB at first, and a small send
// buffer of the client): a write of it ends only when the server reads.
constexpr std::size_t BeyondTheBuffers = 1 << 20;

// The client sends little ahead of what the server reads.
void SendLittle(Client& client) { SetBuffer(client.Fd(), SO_SNDBUF, 8 * 1024); }

// Requests and a QUIT in one write: every request before the QUIT gets its
// reply, in order, then the connection closes; the QUIT and what follows it
// get nothing. 500 requests take several reads, ten take one.
TEST_F(CRITest, RequestsBeforeAQuitInTheSameWriteAreAllAnswered)
{
    for (const int count : {10, 500}) {
        SCOPED_TRACE(count);
        CRIServer* connection = nullptr;
        auto client = Open(connection);
        client->Send(Requests(1, count) + "CRISTART 900 QUIT CRIEND" + Requests(901, 3));
        bool closed = false;
        const std::vector<Frame> frames = FramesUntilClosed(*client, closed);
        EXPECT_TRUE(closed);
        std::vector<Frame> expected;
        for (int id = 1; id <= count; ++id)
            expected.push_back({id, "INFO SLAMState 0"});
        EXPECT_EQ(frames.size(), expected.size());
        EXPECT_EQ(frames, expected);
        ASSERT_TRUE(WaitFor([&] { return connection->IsClosed(); }));
    }
}

// An active client's command and its QUIT in one write: the command is
// carried out and acknowledged; the role change the QUIT brings is no reply.
TEST_F(CRITest, AnActiveClientsCommandBeforeItsQuitIsAcknowledged)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    connection->SetActive(true, false);
    ASSERT_EQ(client->ReadPayload(), "CMD Active true");
    client->Send("CRISTART 5 CMD Override 37 CRIEND"
                 "CRISTART 6 QUIT CRIEND");
    bool closed = false;
    const std::vector<Frame> frames = FramesUntilClosed(*client, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(frames, (std::vector<Frame>{{1, "CMDACK 5"}}));
    EXPECT_EQ(m_Robot->GetOverride(), 37.0f);
    ASSERT_TRUE(WaitFor([&] { return connection->IsClosed(); }));
    EXPECT_FALSE(connection->IsActive());
}

// A request and a QUIT as two writes right after each other, on many
// connections at once: each gets its reply before the close.
TEST_F(CRITest, ARequestWrittenJustBeforeAQuitIsAnswered)
{
    constexpr int Connections = 40;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < Connections; ++i) {
        CRIServer* connection = nullptr;
        clients.push_back(Open(connection, true, nullptr, static_cast<unsigned>(i + 1)));
    }
    for (auto& client : clients) {
        client->Send("CRISTART 1 CMD GetVersion CRIEND");
        client->Send("CRISTART 2 QUIT CRIEND");
    }
    for (int i = 0; i < Connections; ++i) {
        SCOPED_TRACE(i);
        bool closed = false;
        const std::vector<Frame> frames = FramesUntilClosed(*clients[static_cast<std::size_t>(i)], closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(frames, (std::vector<Frame>{{0, "INFO Version Zorvan " + CRIServer::GetProtocolVersion()}}));
    }
}

// A client that sends QUIT but reads nothing: what is queued waits for it
// no longer than a send without progress ever does; StopServer ends the
// wait at once. Either way the close path runs.
TEST_F(CRITest, AQuittingClientThatDoesNotReadIsStillCutOff)
{
    using Start = void (*)(CRIServer&, Client&, const FakeClock&);
    for (const Start start : {&StartWithSmallBuffers, &StartWithRepliesInTheSocket})
        for (const bool stopServer : {false, true}) {
            SCOPED_TRACE(start == &StartWithSmallBuffers ? "waiting in the queue" : "waiting in the socket");
            SCOPED_TRACE(stopServer ? "StopServer" : "no progress");
            FakeClock clock;
            const int before = m_Hooks.closed.load();
            CRIServer* connection = nullptr;
            auto client = Open(connection, false);
            start(*connection, *client, clock);
            client->SendFrame(3, "QUIT");
            ASSERT_TRUE(WaitFor([&] { return !connection->IsRunning(); }));
            if (stopServer) {
                connection->StopServer();
            } else {
                // Past the watchdog's two seconds, short of the stall time-out:
                // the queue still waits for the client.
                clock.Advance(4900ms);
                std::this_thread::sleep_for(100ms);
                EXPECT_EQ(m_Hooks.closed.load(), before) << "closed before the stall time-out";
                for (int step = 0; step < 100 && m_Hooks.closed.load() == before; ++step) {
                    clock.Advance(200ms);
                    WaitFor([&] { return m_Hooks.closed.load() > before; }, 100ms);
                }
            }
            ASSERT_TRUE(WaitFor([&] { return m_Hooks.closed.load() == before + 1; }));
            const std::vector<std::string> errors = Logged(Level::ERROR);
            EXPECT_EQ(Has(errors, Prefixed("Could not write to stream, closing connection (no progress for 5 s)")),
                      !stopServer);
        }
}

// A client that goes on sending after its QUIT and reads slowly: every
// reply to the requests before the QUIT reaches it, then the end of the
// stream, not a reset that drops the replies still with the server. The
// client reads only after it has sent far more than the buffers hold, then
// one frame at a time, writing more between as far as its socket takes it. The replies fit in the
// server's socket but not in the client's, so most of them wait in the
// server's socket once its writer is done; or they fit in neither, so the
// writer still sends them meanwhile.
TEST_F(CRITest, AClientSendingOnAfterItsQuitGetsEveryReplyThenTheEnd)
{
    constexpr int Count = 2000;
    for (const int serverBuffer : {128 * 1024, 4096}) {
        SCOPED_TRACE(serverBuffer == 4096 ? "waiting in the queue" : "waiting in the socket");
        const int before = m_Hooks.closed.load();
        auto client = std::make_unique<Client>(m_Listener.Connect(8 * 1024));
        CRIServer* connection = Adopt(m_Listener.Accept(), false);
        SendLittle(*client);
        SetBuffer(connection->GetSocket(), SO_SNDBUF, serverBuffer);
        connection->StartServer();
        client->Send(Requests(1, Count) + "CRISTART 9000 QUIT CRIEND");
        EXPECT_EQ(Stream(*client, BeyondTheBuffers), 0) << "the server did not take what followed the QUIT";
        std::vector<Frame> frames;
        int sendError = 0;
        while (const std::optional<Frame> frame = client->Read(5000ms)) {
            frames.push_back(*frame);
            if (sendError == 0)
                sendError = SendNow(*client);
        }
        // Neither a write nor the read that ends the stream fails.
        EXPECT_EQ(sendError, 0) << std::strerror(sendError);
        EXPECT_TRUE(client->WaitForEof(0ms));
        EXPECT_EQ(client->ReadError(), 0) << std::strerror(client->ReadError());
        std::vector<Frame> expected;
        for (int id = 1; id <= Count; ++id)
            expected.push_back({id, "INFO SLAMState 0"});
        EXPECT_EQ(frames.size(), expected.size());
        EXPECT_EQ(frames, expected);
        // The server, its clock standing still, waits for the client to
        // close, and then closes too.
        EXPECT_EQ(m_Hooks.closed.load(), before);
        client->Close();
        ASSERT_TRUE(WaitFor([&] { return m_Hooks.closed.load() == before + 1; }));
        const std::vector<std::string> errors = Logged(Level::ERROR);
        EXPECT_TRUE(std::none_of(errors.begin(), errors.end(), [](const std::string& line) {
            return line.find("Could not write to stream") != std::string::npos;
        }));
    }
}

// A client that has every reply and the end of the stream but goes on
// sending is cut off once it has had QuitLingerTimeout to close, or once
// it has sent more than QuitDiscardCapBytes after its QUIT; the server's
// own stop, and dropping the connection, end the wait at once.
TEST_F(CRITest, AClientSendingOnAfterItsQuitIsCutOff)
{
    enum class End { Time, Bytes, StopServer, Destruction };
    const char* const names[] = {"time", "bytes", "StopServer", "destruction"};
    for (const End end : {End::Time, End::Bytes, End::StopServer, End::Destruction}) {
        SCOPED_TRACE(names[static_cast<int>(end)]);
        FakeClock clock;
        const int before = m_Hooks.closed.load();
        CRIServer* connection = nullptr;
        auto client = Open(connection, false);
        SendLittle(*client);
        connection->SetClock(clock.Function());
        connection->StartServer();
        client->Send(Requests(1, 1) + "CRISTART 2 QUIT CRIEND");
        EXPECT_EQ(client->Read(), (std::optional<Frame>{{1, "INFO SLAMState 0"}}));
        ASSERT_TRUE(client->WaitForEof());
        EXPECT_EQ(client->ReadError(), 0);
        // The server still takes what comes, while the clock stands.
        ASSERT_EQ(Stream(*client, BeyondTheBuffers), 0);
        if (end == End::Time) {
            clock.Advance(CRIServer::QuitLingerTimeout - 1ms);
            ASSERT_EQ(Stream(*client, BeyondTheBuffers), 0);
            EXPECT_EQ(m_Hooks.closed.load(), before);
            clock.Advance(1ms);
        } else if (end == End::StopServer) {
            connection->StopServer();
            EXPECT_EQ(m_Hooks.closed.load(), before + 1);
        } else if (end == End::Destruction) {
            m_Connections.pop_back();
            EXPECT_EQ(m_Hooks.closed.load(), before + 1);
        }
        // Past the byte bound, if nothing else ended the connection first.
        const int error = Stream(*client, 2 * CRIServer::QuitDiscardCapBytes);
        EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << std::strerror(error);
        ASSERT_TRUE(WaitFor([&] { return m_Hooks.closed.load() == before + 1; }));
        const std::vector<RelayedEntry> lines = WithoutCycle(DrainRelay());
        EXPECT_EQ(Has(TextsOf(lines, Level::INFO), Prefixed("Client did not close after QUIT, closing connection")),
                  end == End::Time);
        EXPECT_EQ(Has(TextsOf(lines, Level::WARN),
                      Prefixed("Client sent more than 8388608 bytes after QUIT, closing connection")),
                  end == End::Bytes);
    }
}

} // namespace
} // namespace ZorvanTest
