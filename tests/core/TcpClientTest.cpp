/*
 * Drives the TCP client against real loopback sockets within one process. A LoopbackPeer listens,
 * the client connects to it, and the accepted descriptor is then used with plain socket calls to
 * send, close or reset. Most tests get that pair ready-made from the ConnectedClient fixture. A
 * recurring rule is that the client learns of the peer's close only by reading it: until a read
 * meets the close, IsConnected stays true.
 */
#include "core/TcpClient.h"

#include "support/SocketSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A plain socket on 127.0.0.1 with a port chosen by the system; listening
// unless asked not to (then connecting to it is refused).
class LoopbackPeer {
public:
    explicit LoopbackPeer(bool listening = true)
    {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which makes the kernel pick a free one; getsockname below reads back
        // which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_Fd < 0 || ::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("bind failed");
        socklen_t length = sizeof(address);
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_Port = ntohs(address.sin_port);
        // The kernel completes connections into this backlog by itself, so a test can call Connect
        // and only afterwards Accept on the same thread.
        if (listening && ::listen(m_Fd, 4) != 0)
            throw std::runtime_error("listen failed");
    }
    ~LoopbackPeer() { ::close(m_Fd); }
    int Port() const { return m_Port; }
    // The server side of the next connection.
    int Accept() const { return ::accept(m_Fd, nullptr, nullptr); }

private:
    int m_Fd = -1;
    int m_Port = 0;
};

// Loops because send may take only part of the data. A failed ASSERT leaves just this function, so
// the caller carries on.
void WriteAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// Resets the connection instead of closing it in order.
void Reset(int fd)
{
    // Lingering switched on with a time of zero makes close discard unsent data and send a reset.
    linger option{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    ::close(fd);
}

// A client connected to a loopback peer; m_Peer is the server side.
class ConnectedClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Client.Connect("127.0.0.1", m_Server.Port()));
        m_Peer = m_Server.Accept();
        ASSERT_GE(m_Peer, 0);
    }
    void TearDown() override { ClosePeer(); }
    void ClosePeer()
    {
        if (m_Peer >= 0)
            ::close(m_Peer);
        // With -1 a second call does nothing, so TearDown can follow a test that has already
        // closed the peer.
        m_Peer = -1;
    }

    LoopbackPeer m_Server;
    Zorvan::TcpClient m_Client;
    int m_Peer = -1;
};

} // namespace

TEST(TcpClient, RefusedConnectionLeavesNoSocket)
{
    // The port is bound but not listening: no other socket can take it over meanwhile, so the
    // refusal is reliable.
    LoopbackPeer notListening(false);
    Zorvan::TcpClient client;
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.Connect("127.0.0.1", notListening.Port()));
    EXPECT_FALSE(client.IsConnected());
    // Disconnecting without a connection has to be harmless.
    client.Disconnect(false);
    EXPECT_FALSE(client.IsConnected());

    // A name the resolver does not know (rejected without asking a server).
    EXPECT_FALSE(client.Connect("no such host", notListening.Port()));
    EXPECT_FALSE(client.IsConnected());
}

TEST(TcpClient, ConnectsByAddressAndNameAndReconnects)
{
    LoopbackPeer server;
    Zorvan::TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
    EXPECT_TRUE(client.IsConnected());
    int first = server.Accept();

    // Connecting again drops the old connection first.
    ASSERT_TRUE(client.Connect("localhost", server.Port() + 0x10000)); // only the low 16 bits count
    int second = server.Accept();
    char byte;
    // Zero from recv is the orderly end of the first connection, which shows that reconnecting
    // closed it.
    EXPECT_EQ(::recv(first, &byte, 1, 0), 0);
    ASSERT_TRUE(client.Send("x"));
    EXPECT_EQ(::recv(second, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
    ::close(first);
    ::close(second);
}

// A request leaves at once, not held back until the peer has acknowledged
// the previous one.
TEST_F(ConnectedClient, SendsWithoutDelay)
{
    // The option belongs to the client's own socket, not to the accepted one, so that end has to
    // be looked up first.
    const int own = ZorvanTest::OtherEndOf(m_Peer);
    ASSERT_GE(own, 0);
    EXPECT_TRUE(ZorvanTest::NoDelayOn(own));
}

TEST_F(ConnectedClient, ReadLineTakesExactlyOneLine)
{
    // All three parts are sent together, so reading past a line feed would show. The line feed,
    // and a carriage return before it, stay in the returned line.
    WriteAll(m_Peer, "abc\r\nxyz\nrest");
    EXPECT_EQ(m_Client.ReadLine(), "abc\r\n");
    EXPECT_EQ(m_Client.ReadLine(), "xyz\n");
    // Bytes after the line feed stay for the other readers.
    ASSERT_TRUE(m_Client.DataAvailable(1s));
    EXPECT_EQ(m_Client.Receive(10), "rest");

    // A line cut by the peer's close comes back as far as it got.
    WriteAll(m_Peer, "ab");
    ClosePeer();
    // The same call that returns the cut line also notices the close, so the client is
    // disconnected right afterwards.
    EXPECT_EQ(m_Client.ReadLine(), "ab");
    EXPECT_FALSE(m_Client.IsConnected());
    EXPECT_EQ(m_Client.ReadLine(), "");
}

TEST_F(ConnectedClient, ReadLineIsCappedWithoutLosingBytes)
{
    const std::size_t cap = Zorvan::ITcpClient::MAX_LINE_LENGTH;
    // Writing runs on its own thread because so much data may not fit the socket buffers, and the
    // write would then block with nobody reading.
    std::thread writer([peer = m_Peer, cap] { WriteAll(peer, std::string(cap + 100, 'x') + "\nnext\n"); });
    std::string first = m_Client.ReadLine();
    // A full-length result has no line feed; the other 100 characters come with the next call. A
    // missing line feed therefore means either the cap or a closed connection.
    EXPECT_EQ(first, std::string(cap, 'x'));
    EXPECT_EQ(m_Client.ReadLine(), std::string(100, 'x') + "\n");
    EXPECT_EQ(m_Client.ReadLine(), "next\n");
    writer.join();
}

TEST_F(ConnectedClient, PeerCloseGivesZeroAndDisconnects)
{
    WriteAll(m_Peer, "abc");
    ASSERT_TRUE(m_Client.DataAvailable(1s));
    // Asking for zero bytes returns nothing too, but must not be mistaken for the peer's close or
    // consume any data.
    EXPECT_EQ(m_Client.Receive(0), "");
    EXPECT_TRUE(m_Client.IsConnected());
    char buffer[10];
    // ReadBytes returns the three bytes that are there instead of waiting to fill all ten.
    EXPECT_EQ(m_Client.ReadBytes(buffer, sizeof(buffer)), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_THROW(m_Client.Receive(-1), std::length_error);

    ClosePeer();
    EXPECT_TRUE(m_Client.DataAvailable(1s)); // the close is readable
    EXPECT_EQ(m_Client.ReadBytes(buffer, sizeof(buffer)), 0);
    EXPECT_FALSE(m_Client.IsConnected());
    EXPECT_EQ(m_Client.ReadBytes(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(m_Client.Receive(10), "");
    EXPECT_FALSE(m_Client.DataAvailable(1s));
    EXPECT_FALSE(m_Client.Send("x"));
}

TEST_F(ConnectedClient, ReadPendingTakesWhatIsThereAndLeavesTheCloseToReadBytes)
{
    char buffer[10];
    EXPECT_EQ(m_Client.ReadPending(buffer, sizeof(buffer)), 0) << "nothing there: no wait";
    EXPECT_EQ(m_Client.ReadPending(nullptr, 5), 0);
    EXPECT_EQ(m_Client.ReadPending(buffer, 0), 0);
    WriteAll(m_Peer, "abcdef");
    ASSERT_TRUE(m_Client.DataAvailable(2s));
    // The bytes in order, at most size at a time.
    std::string got;
    while (got.size() < 6) {
        // At best this takes two rounds, 4 bytes and then 2. Zero only means that nothing has
        // arrived yet, so the loop waits before trying again.
        const int n = m_Client.ReadPending(buffer, 4);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 4);
        got.append(buffer, static_cast<std::size_t>(n));
        if (n == 0) {
            ASSERT_TRUE(m_Client.DataAvailable(2s));
        }
    }
    EXPECT_EQ(got, "abcdef");

    ClosePeer();
    ASSERT_TRUE(m_Client.DataAvailable(2s));
    // Zero can mean no data or a close. When DataAvailable has reported true and this still gives
    // zero, ReadBytes is the call that settles it.
    EXPECT_EQ(m_Client.ReadPending(buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(m_Client.IsConnected()) << "the close is left for ReadBytes";
    EXPECT_EQ(m_Client.ReadBytes(buffer, sizeof(buffer)), 0);
    EXPECT_FALSE(m_Client.IsConnected());
    EXPECT_EQ(m_Client.ReadPending(buffer, sizeof(buffer)), 0);
}

TEST_F(ConnectedClient, DataAvailableTimesOut)
{
    EXPECT_FALSE(m_Client.DataAvailable(20ms));
    // A negative timeout must not turn into an endless wait, as a negative value passed to poll
    // would.
    EXPECT_FALSE(m_Client.DataAvailable(-5ms));
    EXPECT_FALSE(m_Client.DataAvailable(0ns));
    WriteAll(m_Peer, "z");
    EXPECT_TRUE(m_Client.DataAvailable(2s));
}

TEST_F(ConnectedClient, LargeSendToSlowReaderArrivesWhole)
{
    // Ten MiB is meant to exceed what the socket buffers hold, so Send has to continue after
    // partial writes.
    std::string data(10 * 1024 * 1024, '\0');
    std::mt19937 generator(5);
    for (char& c : data)
        c = static_cast<char>(generator() & 0xff);

    auto received = std::async(std::launch::async, [peer = m_Peer, size = data.size()] {
        std::string all;
        char chunk[8192];
        int reads = 0;
        while (all.size() < size) {
            ssize_t n = ::recv(peer, chunk, sizeof(chunk), 0);
            if (n <= 0)
                break;
            all.append(chunk, static_cast<std::size_t>(n));
            // A pause after every 16 reads, at most 128 KiB, keeps the reader behind the sender.
            if (++reads % 16 == 0)
                std::this_thread::sleep_for(1ms);
        }
        return all;
    });
    EXPECT_TRUE(m_Client.Send(data));
    std::string all = received.get();
    EXPECT_EQ(all.size(), data.size());
    // Compared inside EXPECT_TRUE so that a failure does not print both 10 MiB strings.
    EXPECT_TRUE(all == data);
}

TEST_F(ConnectedClient, SendToVanishedPeerFailsWithoutSignal)
{
    Reset(m_Peer);
    // Reset has closed the descriptor; without this TearDown would close the same number again,
    // which might belong to something else by then.
    m_Peer = -1;
    // The first send may still be buffered; a later one sees the reset. The
    // process survives: no SIGPIPE.
    bool failed = false;
    // The limit of 100 tries ends the test even if no send ever fails.
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !m_Client.Send(std::string(1024, 'x'));
        if (!failed)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(m_Client.IsConnected());

    Zorvan::TcpClient never;
    EXPECT_FALSE(never.Send("x"));
}

TEST_F(ConnectedClient, MovedClientOwnsTheSocket)
{
    Zorvan::TcpClient moved(std::move(m_Client));
    // The source must give up its socket, or two destructors would close the same descriptor.
    EXPECT_FALSE(m_Client.IsConnected());
    ASSERT_TRUE(moved.IsConnected());
    ASSERT_TRUE(moved.Send("ok"));
    char buffer[2];
    EXPECT_EQ(::recv(m_Peer, buffer, 2, MSG_WAITALL), 2);
    {
        // The socket moves on once more and this object dies with the block, so the peer sees the
        // close although both earlier clients still exist.
        Zorvan::TcpClient gone(std::move(moved));
    }
    EXPECT_EQ(::recv(m_Peer, buffer, 1, 0), 0); // closed by the destructor
}
