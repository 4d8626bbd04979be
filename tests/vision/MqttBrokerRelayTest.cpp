// The broker relay's door: the library's CONNECT with the relay's one-time
// password (read and rewritten by MqttLibraryConnect), and the relay on
// real loopback sockets with a broker of the test's own: whoever else
// reaches its port first (this process or another) is refused, the
// library's link is relayed, and the broker gets the configured
// credentials, never the one-time password.

#include "VisionTestSupport.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/PythonScenario.h"

#include "vision/MqttBrokerRelay.h"
#include "vision/MqttLibraryConnect.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::Cloud::CheckLibraryConnect;
using Zorvan::Cloud::MaxLibraryConnectBytes;
using Zorvan::Cloud::MqttBrokerRelay;
using Zorvan::Cloud::MqttConnectCheck;
using Zorvan::Cloud::ReplaceConnectCredentials;
using Zorvan::Logging::LogLevel;
using PacketBytes = std::vector<std::uint8_t>;
using Outcome = MqttConnectCheck::Outcome;

void PutConnectText(PacketBytes& out, const std::string& text)
{
    out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
    out.insert(out.end(), text.begin(), text.end());
}

// A CONNECT as the library sends it: MQTT 5 (level 5, with empty property
// blocks) or 3.1.1 (level 4); a will when willTopic is not empty; a user
// name and a password when given (nullptr: the field is absent).
PacketBytes LibraryConnect(int level, const char* user, const char* password, const std::string& willTopic = "")
{
    PacketBytes body;
    PutConnectText(body, "MQTT");
    body.push_back(static_cast<std::uint8_t>(level));
    std::uint8_t flags = 0x02;
    if (!willTopic.empty())
        flags |= 0x04 | 0x08 | 0x20; // will, QoS 1, retained
    if (user != nullptr)
        flags |= 0x80;
    if (password != nullptr)
        flags |= 0x40;
    body.push_back(flags);
    body.push_back(0);
    body.push_back(30);
    if (level == 5) {
        body.push_back(5); // properties: maximum packet size 4096
        body.insert(body.end(), {0x27, 0, 0, 0x10, 0});
    }
    PutConnectText(body, "robot-7");
    if (!willTopic.empty()) {
        if (level == 5)
            body.push_back(0);
        PutConnectText(body, willTopic);
        PutConnectText(body, "LostConnection");
    }
    if (user != nullptr)
        PutConnectText(body, user);
    if (password != nullptr)
        PutConnectText(body, password);
    PacketBytes packet{0x10};
    std::size_t remaining = body.size();
    do {
        std::uint8_t byte = static_cast<std::uint8_t>(remaining & 0x7F);
        remaining >>= 7;
        packet.push_back(static_cast<std::uint8_t>(byte | (remaining != 0 ? 0x80 : 0)));
    } while (remaining != 0);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

MqttConnectCheck CheckConnect(const PacketBytes& bytes, const std::string& password = "one-time")
{
    return CheckLibraryConnect(bytes.data(), bytes.size(), password);
}

// ---- The CONNECT ---------------------------------------------------------------------------------

TEST(MqttLibraryConnectTest, OnlyAWholeConnectWithTheOneTimePasswordIsAccepted)
{
    const std::string will = "user/robotuser/robot/robot-7/Basics/ConnectionStatus";
    for (const int level : {4, 5}) {
        SCOPED_TRACE(level);
        const PacketBytes good = LibraryConnect(level, "robotuser", "one-time", will);
        const MqttConnectCheck accepted = CheckConnect(good);
        EXPECT_EQ(accepted.outcome, Outcome::Accepted);
        EXPECT_EQ(accepted.packetBytes, good.size());
        // PacketBytes after it belong to later packets.
        PacketBytes more = good;
        more.insert(more.end(), {0xC0, 0x00});
        EXPECT_EQ(CheckConnect(more).packetBytes, good.size());
        // Without a user name or a will it is still the library's.
        EXPECT_EQ(CheckConnect(LibraryConnect(level, nullptr, "one-time")).outcome, Outcome::Accepted);
        // Every prefix waits for more.
        for (std::size_t n = 0; n < good.size(); ++n)
            ASSERT_EQ(CheckLibraryConnect(good.data(), n, "one-time").outcome, Outcome::Incomplete) << n;
    }

    struct Case {
        const char* what;
        PacketBytes bytes;
    };
    PacketBytes badName = LibraryConnect(5, "u", "one-time");
    badName[5] = 'X';
    PacketBytes badLevel = LibraryConnect(5, "u", "one-time");
    badLevel[8] = 3;
    PacketBytes reserved = LibraryConnect(5, "u", "one-time");
    reserved[9] |= 0x01;
    PacketBytes willQosWithoutWill = LibraryConnect(5, "u", "one-time");
    willQosWithoutWill[9] |= 0x08;
    PacketBytes shortField = LibraryConnect(5, "u", "one-time");
    shortField[shortField.size() - 9] = 9; // the password's length runs past the end
    PacketBytes longer = LibraryConnect(5, "u", "one-time");
    longer[1] += 1; // a byte more than its fields
    longer.push_back(0);
    const Case refused[] = {
        {"another password", LibraryConnect(5, "robotuser", "one-timE", will)},
        {"the password's prefix", LibraryConnect(5, "robotuser", "one-tim", will)},
        {"a longer password", LibraryConnect(5, "robotuser", "one-time!", will)},
        {"no password", LibraryConnect(5, "robotuser", nullptr, will)},
        {"a PINGREQ", {0xC0, 0x00}},
        {"a CONNECT with flags in its type byte",
         [] {
             PacketBytes b = LibraryConnect(5, "u", "one-time");
             b[0] = 0x11;
             return b;
         }()},
        {"another protocol name", badName},
        {"another protocol level", badLevel},
        {"the reserved flag", reserved},
        {"a will QoS without a will", willQosWithoutWill},
        {"a field past the packet's end", shortField},
        {"bytes after the last field", longer},
        {"a fifth length byte", {0x10, 0x80, 0x80, 0x80, 0x80}},
        // Refused at its header: nothing of it is waited for.
        {"more than the largest CONNECT", {0x10, 0x81, 0x80, 0x01}},
    };
    for (const Case& c : refused)
        EXPECT_EQ(CheckConnect(c.bytes).outcome, Outcome::Refused) << c.what;
    EXPECT_EQ(CheckConnect(LibraryConnect(5, "u", "")).outcome, Outcome::Refused) << "an empty password";
    EXPECT_EQ(CheckConnect(LibraryConnect(5, "u", ""), "").outcome, Outcome::Refused) << "no password expected";
}

TEST(MqttLibraryConnectTest, TheCredentialsReplaceTheOneTimePasswordAndTheRestStays)
{
    for (const int level : {4, 5}) {
        SCOPED_TRACE(level);
        const std::string will = "user/robotuser/robot/robot-7/Basics/ConnectionStatus";
        const PacketBytes library = LibraryConnect(level, "robotuser", "one-time", will);
        PacketBytes rewritten;
        ASSERT_TRUE(ReplaceConnectCredentials(library.data(), library.size(), "robotuser", "s3cret-Pa55", rewritten));
        EXPECT_EQ(rewritten, LibraryConnect(level, "robotuser", "s3cret-Pa55", will));
        // A library CONNECT without a user name gets one; a long password
        // takes a second length byte.
        const PacketBytes bare = LibraryConnect(level, nullptr, "one-time");
        const std::string password(200, 'p');
        ASSERT_TRUE(ReplaceConnectCredentials(bare.data(), bare.size(), "robotuser", password, rewritten));
        EXPECT_EQ(rewritten, LibraryConnect(level, "robotuser", password.c_str()));
        EXPECT_EQ(CheckLibraryConnect(rewritten.data(), rewritten.size(), password).packetBytes, rewritten.size());
    }
    const PacketBytes library = LibraryConnect(5, "u", "one-time");
    PacketBytes rewritten{1, 2, 3};
    EXPECT_FALSE(ReplaceConnectCredentials(library.data(), library.size(), std::string(65536, 'u'), "p", rewritten));
    EXPECT_TRUE(rewritten.empty());
    EXPECT_FALSE(ReplaceConnectCredentials(library.data(), library.size() - 1, "u", "p", rewritten));
}

// ---- The relay ---------------------------------------------------------------------------------

// A broker of the test's own: prints its port, then for its one connection
// "connect <hex of the CONNECT>" and answers a CONNACK; PrintingBroker then
// waits for the end.
const char* const PrintingBrokerStart = "import socket\n"
                                        "server = socket.socket()\n"
                                        "server.bind(('127.0.0.1', 0))\n"
                                        "server.listen(1)\n"
                                        "print(server.getsockname()[1], flush=True)\n"
                                        "connection = server.accept()[0]\n"
                                        "f = connection.makefile('rb')\n"
                                        "head = f.read(1)\n"
                                        "n, shift, length = 0, 0, b''\n"
                                        "while True:\n"
                                        "    b = f.read(1)\n"
                                        "    length += b\n"
                                        "    n |= (b[0] & 127) << shift\n"
                                        "    shift += 7\n"
                                        "    if b[0] < 128: break\n"
                                        "print('connect', (head + length + f.read(n)).hex(), flush=True)\n"
                                        "connection.sendall(bytes([0x20, 3, 0, 0, 0]))\n";
const std::string PrintingBroker = std::string(PrintingBrokerStart) + "connection.recv(1)\n";

int ConnectToRelay(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

void SendToRelay(int fd, const PacketBytes& bytes)
{
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Waits for the relay to end the connection (it never answers a stranger).
bool ClosedByRelay(int fd)
{
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    ::close(fd);
    return n <= 0;
}

int RelayPort(const MqttBrokerRelay& relay)
{
    const std::string local = relay.LocalURI();
    return std::stoi(local.substr(local.rfind(':') + 1));
}

MqttBrokerRelay::Settings RelaySettings(const std::string& port)
{
    MqttBrokerRelay::Settings settings{"tcp://127.0.0.1:" + port, "", 4096};
    settings.user = "robotuser";
    settings.password = "s3cret-Pa55";
    return settings;
}

TEST(MqttBrokerRelayTest, StrangersRacingTheLibraryToThePortAreRefusedAndTheLibraryIsRelayed)
{
    PythonScenario broker("", PrintingBroker);
    const std::string port = broker.ReadLine();
    ASSERT_NE(port, "<no line>");
    MqttBrokerRelay relay(RelaySettings(port));
    ASSERT_EQ(relay.Error(), "");
    const std::string& secret = relay.LibraryPassword();
    EXPECT_EQ(secret.size(), 48u);
    EXPECT_NE(MqttBrokerRelay(RelaySettings(port)).LibraryPassword(), secret) << "one password per relay";
    const int relayPort = RelayPort(relay);
    DrainRelay();

    // Another program of the same user, first at the port, with a CONNECT
    // that names the configured credentials themselves.
    PythonScenario stranger("",
                            "import socket\n"
                            "s = socket.create_connection(('127.0.0.1', " +
                                std::to_string(relayPort) + "))\n" + "s.sendall(bytes.fromhex('" +
                                Hex(LibraryConnect(5, "robotuser", "s3cret-Pa55")) +
                                "'))\n"
                                "try:\n"
                                "    print('closed' if s.recv(1) == b'' else 'answered', flush=True)\n"
                                "except ConnectionResetError:\n"
                                "    print('closed', flush=True)\n");
    EXPECT_EQ(stranger.ReadLine(), "closed");
    stranger.Finish();
    // Sockets of this very process: another packet, a guessed password.
    const int ping = ConnectToRelay(relayPort);
    SendToRelay(ping, {0xC0, 0x00});
    EXPECT_TRUE(ClosedByRelay(ping));
    const int guess = ConnectToRelay(relayPort);
    SendToRelay(guess, LibraryConnect(5, "robotuser", std::string(48, '0').c_str()));
    EXPECT_TRUE(ClosedByRelay(guess));
    // One that connected and says nothing holds nobody up.
    const int silent = ConnectToRelay(relayPort);

    const int library = ConnectToRelay(relayPort);
    const std::string will = "user/robotuser/robot/robot-7/Basics/ConnectionStatus";
    const PacketBytes connect = LibraryConnect(5, "robotuser", secret.c_str(), will);
    SendToRelay(library, connect);
    // The broker got the configured credentials in its place.
    EXPECT_EQ(broker.ReadLine(), "connect " + Hex(LibraryConnect(5, "robotuser", "s3cret-Pa55", will)));
    std::uint8_t answer[5] = {};
    std::size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t n = ::recv(library, answer + got, sizeof answer - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(answer[0], 0x20);
    EXPECT_TRUE(ClosedByRelay(silent)) << "refused once the library came";
    ::close(library);
    broker.Finish();
    const std::vector<RelayedEntry> lines = DrainRelay();
    EXPECT_EQ(TextsOf(lines, LogLevel::WARN),
              std::vector<std::string>(4, "MQTT Client: Broker relay refused a connection from outside"));
    // Neither password reaches the log, at any level.
    for (const RelayedEntry& line : lines) {
        EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("s3cret-Pa55"), std::string::npos) << line.text;
    }
}

TEST(MqttBrokerRelayTest, RefusalLinesAreLimitedAndTheNextOneCountsThoseHeldBack)
{
    FakeClock clock;
    MqttBrokerRelay::Settings settings = RelaySettings("1");
    settings.clock = clock.Function();
    MqttBrokerRelay relay(std::move(settings));
    ASSERT_EQ(relay.Error(), "");
    const int relayPort = RelayPort(relay);
    DrainRelay();
    const unsigned strangers = MqttBrokerRelay::RefusalLinesPerMinute + 7;
    for (unsigned k = 0; k < strangers; ++k) {
        const int fd = ConnectToRelay(relayPort);
        SendToRelay(fd, {0xC0, 0x00});
        ASSERT_TRUE(ClosedByRelay(fd));
    }
    const std::string line = "MQTT Client: Broker relay refused a connection from outside";
    EXPECT_EQ(DrainRelayTexts(LogLevel::WARN), std::vector<std::string>(MqttBrokerRelay::RefusalLinesPerMinute, line));
    clock.Advance(61s);
    const int fd = ConnectToRelay(relayPort);
    SendToRelay(fd, {0x10, 0x80, 0x80, 0x80, 0x80});
    ASSERT_TRUE(ClosedByRelay(fd));
    EXPECT_EQ(DrainRelayTexts(LogLevel::WARN), std::vector<std::string>{line + " (and 7 more held back)"});
}

// A packet above the maximum is named by its whole size in the ERROR line
// (type byte, length bytes and body), as the maximum counts it.
TEST(MqttBrokerRelayTest, AnOversizedPacketIsReportedWithItsWholeSize)
{
    struct Case {
        std::size_t whole;
        std::string header; // the PUBLISH's fixed header, as hex
    };
    // 4097 = 1 + 2 + 4094; 16385 = 1 + 2 + 16382; 2097157 = 1 + 4 + 2097152.
    const Case cases[] = {{4097, "30fe1f"}, {16385, "30fe7f"}, {2097157, "3080808001"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.whole);
        PythonScenario broker("",
                              std::string(PrintingBrokerStart) + "connection.sendall(bytes.fromhex('" + c.header +
                                  "') + bytes(64))\n"
                                  "try:\n"
                                  "    connection.recv(1)\n"
                                  "except OSError:\n"
                                  "    pass\n");
        const std::string port = broker.ReadLine();
        ASSERT_NE(port, "<no line>");
        MqttBrokerRelay relay(RelaySettings(port));
        const int library = ConnectToRelay(RelayPort(relay));
        SendToRelay(library, LibraryConnect(5, "robotuser", relay.LibraryPassword().c_str()));
        ASSERT_EQ(broker.ReadLine().rfind("connect ", 0), 0u);
        // The CONNACK before it still arrives, then the link ends.
        std::uint8_t answer[16] = {};
        std::size_t got = 0;
        for (ssize_t n = 1; n > 0; got += static_cast<std::size_t>(n))
            n = std::max<ssize_t>(::recv(library, answer + got, sizeof answer - got, 0), 0);
        EXPECT_EQ(got, 5u);
        EXPECT_EQ(answer[0], 0x20);
        ::close(library);
        EXPECT_EQ(DrainRelayTexts(LogLevel::ERROR),
                  std::vector<std::string>{"MQTT Client: Broker sent a packet of " + std::to_string(c.whole) +
                                           " bytes, more than the 4096 allowed; link closed"});
        broker.Finish();
    }
}

} // namespace
} // namespace ZorvanTest
