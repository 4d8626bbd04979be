// A broker of the test's own, plain and over TLS, that accepts the cloud
// client and then announces a PUBLISH of 268,435,455 bytes and streams
// 64 MB of it: the client ends the link at the header, its memory stays
// where it was, and it goes on as after any lost link.

#include "MqttBrokerRig.h"

#include "config/StateSingleton.h"
#include "vision/MqttClient.h"

#include "support/KnownDeviceIdentity.h"
#include "support/ResidentMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace ZorvanTest {
namespace {

using Zorvan::Cloud::MqttClient;
using Zorvan::Logging::LogLevel;

constexpr long StreamBytes = 64L * 1024 * 1024;

// Reads the CONNECT, accepts it, announces the largest PUBLISH and streams
// its body until the link ends or 64 MB went out: prints the port,
// "accepted", "sent <bytes>", then "last <hex>" with the last three bytes
// the client sent.
std::string HostileBroker(bool tls, const std::filesystem::path& certificates)
{
    return "import socket, ssl\n"
           "server = socket.socket()\n"
           "server.bind(('127.0.0.1', 0))\n"
           "server.listen(1)\n"
           "print(server.getsockname()[1], flush=True)\n"
           "connection = server.accept()[0]\n"
           "if " +
        std::string(tls ? "True" : "False") +
        ":\n"
        "    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "    context.load_cert_chain('" +
        (certificates / "localhost.pem").string() + "', '" + (certificates / "localhost.key").string() +
        "')\n"
        "    connection = context.wrap_socket(connection, server_side=True)\n"
        "f = connection.makefile('rb')\n"
        "assert f.read(1)[0] == 0x10\n"
        "n, shift = 0, 0\n"
        "while True:\n"
        "    b = f.read(1)[0]\n"
        "    n |= (b & 127) << shift\n"
        "    shift += 7\n"
        "    if b < 128: break\n"
        "f.read(n)\n"
        "connection.sendall(bytes([0x20, 3, 0, 0, 0]))\n"
        "print('accepted', flush=True)\n"
        "connection.sendall(bytes([0x30, 0xFF, 0xFF, 0xFF, 0x7F]))\n"
        "sent = 0\n"
        "block = bytes(65536)\n"
        "try:\n"
        "    while sent < " +
        std::to_string(StreamBytes) +
        ":\n"
        "        connection.sendall(block)\n"
        "        sent += len(block)\n"
        "except (OSError, ssl.SSLError):\n"
        "    pass\n"
        "print('sent', sent, flush=True)\n"
        "rest = b''\n"
        "try:\n"
        "    while True:\n"
        "        data = connection.recv(65536)\n"
        "        if not data: break\n"
        "        rest += data\n"
        "except (OSError, ssl.SSLError):\n"
        "    pass\n"
        "print('last', rest[-3:].hex(), flush=True)\n";
}

class MqttHostileBrokerTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        m_OldBinary = Zorvan::StateSingleton::Instance().m_BinaryPath;
        Zorvan::StateSingleton::Instance().m_BinaryPath = m_Bin.Path();
        std::filesystem::copy_file(m_Certificates.CA(), m_Bin / "ISRG_Root_X1.pem");
        DrainRelay();
    }
    void TearDown() override { Zorvan::StateSingleton::Instance().m_BinaryPath = m_OldBinary; }

    TempDir m_Bin{"bin"};
    TempDir m_Folder{"mqtt"};
    // Only its certificates: the broker here is the test's own.
    MqttBroker m_Certificates{m_Folder};
    std::filesystem::path m_OldBinary;
    KnownDeviceIdentity m_Identity;
};

TEST_P(MqttHostileBrokerTest, AnOversizedPublishEndsTheLinkAtItsHeaderAndMemoryStaysBounded)
{
    const bool tls = GetParam();
    PythonScenario broker("", HostileBroker(tls, m_Folder.Path() / "broker"));
    const std::string port = broker.ReadLine();
    ASSERT_NE(port, "<no line>");

    MqttClient client(nullptr);
    client.SetServerURI((tls ? "ssl://localhost:" : "tcp://localhost:") + port);
    client.SetClientId("robot-7");
    client.SetCredentials(MqttBroker::User, MqttBroker::Password);
    const long before = ResidentKilobytes();
    ASSERT_GT(before, 0) << "the resident memory cannot be read";
    client.SetEnabled(true);
    ASSERT_EQ(broker.ReadLine(), "accepted");

    // The memory while the broker streams, until it cannot go on.
    long peak = before;
    std::string sent;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (sent.empty() && std::chrono::steady_clock::now() < deadline) {
        peak = std::max(peak, ResidentKilobytes());
        const std::string line = broker.ReadLine(20ms);
        if (line != "<no line>")
            sent = line;
    }
    peak = std::max(peak, ResidentKilobytes());
    ASSERT_EQ(sent.rfind("sent ", 0), 0u) << sent;
    const long streamed = std::stol(sent.substr(5));
    RecordProperty("rss_before_kb", std::to_string(before));
    RecordProperty("rss_peak_kb", std::to_string(peak));
    RecordProperty("broker_sent_bytes", std::to_string(streamed));
    // The broker got rid of no more than the sockets' buffers hold.
    EXPECT_LT(streamed, StreamBytes / 4);
    EXPECT_LT(peak - before, StreamBytes / 4 / 1024) << "kB grown while " << streamed << " bytes came";

    // Logged as an error with the size, and lost as any link: the client
    // stays enabled and retries on its schedule.
    std::vector<RelayedEntry> entries;
    const auto logged = std::chrono::steady_clock::now() + 30s;
    auto has = [&](LogLevel level, const std::string& text) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const RelayedEntry& e) { return e.level == level && e.text == text; });
    };
    // 268,435,460 = the type byte, four length bytes and 268,435,455.
    const std::string error = "MQTT Client: Broker sent a packet of 268435460 bytes, more than the " +
        std::to_string(MqttClient::MaxPacketBytes) + " allowed; link closed";
    while (!(has(LogLevel::ERROR, error) && has(LogLevel::INFO, "MQTT-Client: Connection lost")) &&
           std::chrono::steady_clock::now() < logged) {
        for (RelayedEntry& entry : DrainRelay())
            entries.push_back(std::move(entry));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(has(LogLevel::ERROR, error));
    EXPECT_TRUE(has(LogLevel::INFO, "MQTT-Client: Connection lost"));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(client.IsEnabled());
    // The client told the broker why: DISCONNECT, packet too large (MQTT 5).
    EXPECT_EQ(broker.ReadLine(), "last e00195");
    client.SetEnabled(false);
    broker.Finish();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, MqttHostileBrokerTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

} // namespace
} // namespace ZorvanTest
