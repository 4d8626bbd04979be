// The cloud client: its settings and credentials on their own, and its
// connection against Debian's mosquitto over TLS, through a relay the test
// cuts, with a paho-mqtt subscriber watching the robot's topics.

#include "MqttBrokerRig.h"

#include "config/StateSingleton.h"
#include "core/Base64.h"
#include "core/DeviceIdentity.h"
#include "core/Encryption.h"
#include "core/Version.h"
#include "vision/MqttClient.h"

#include "support/FakeClock.h"
#include "support/KnownDeviceIdentity.h"
#include "support/StressDuration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace ZorvanTest {
namespace {

using Zorvan::Cloud::MqttClient;
using Zorvan::Logging::LogLevel;

// INFO lines since the last call, without the key file's creation (the
// first encryption of a fresh scratch folder makes it).
std::vector<std::string> Infos()
{
    std::vector<std::string> lines = TextsOf(DrainRelay(), LogLevel::INFO);
    std::erase_if(lines, [](const std::string& line) {
        return line.rfind("Encryption: Created credential key file", 0) == 0;
    });
    return lines;
}
std::vector<std::string> Errors() { return TextsOf(DrainRelay(), LogLevel::ERROR); }

bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::string DeviceClientId()
{
    const std::string& device = Zorvan::DeviceIdentity::Instance()->GetDeviceID();
    return device.size() > 8 ? device.substr(0, 8) : std::string();
}

class MqttClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_OldBinary = Zorvan::StateSingleton::Instance().m_BinaryPath;
        Zorvan::StateSingleton::Instance().m_BinaryPath = m_Bin.Path();
        DrainRelay();
    }
    void TearDown() override { Zorvan::StateSingleton::Instance().m_BinaryPath = m_OldBinary; }

    TempDir m_Bin{"bin"};
    std::filesystem::path m_OldBinary;
    // The fixture host's identity, whatever the build host has.
    KnownDeviceIdentity m_Identity;
};

TEST_F(MqttClientTest, ClientIdsAreCheckedAsTheTableSays)
{
    ASSERT_EQ(DeviceClientId().size(), 8u);
    MqttClient client(nullptr);
    EXPECT_EQ(client.GetClientId(), DeviceClientId());
    struct Case {
        std::string id;
        std::string kept;
        std::string info; // "" when silent
    };
    const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
    const std::vector<Case> cases = {
        {"robot-7", "robot-7", ""},
        {"a+b", DeviceClientId(), "MQTT Client: Could not set client ID 'a+b', invalid character"},
        {"x/y", DeviceClientId(), "MQTT Client: Could not set client ID 'x/y', invalid character"},
        {thirty, thirty.substr(0, 23),
         "MQTT Client: Could not set client ID '" + thirty + "', too long, will be truncated"},
        {thirty.substr(0, 23), thirty.substr(0, 23), ""},
        {"robot-7", "robot-7", ""},
        {"", DeviceClientId(), ""},
        {std::string("nul\0id", 6), DeviceClientId(), "MQTT Client: Could not set client ID 'nul', invalid character"},
    };
    for (const Case& c : cases) {
        client.SetClientId(c.id);
        EXPECT_EQ(client.GetClientId(), c.kept) << c.id;
        const std::vector<std::string> infos = Infos();
        EXPECT_EQ(infos, c.info.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.info}) << c.id;
    }
    // 10,000 bytes: cut to 23 without harm.
    client.SetClientId(std::string(10000, 'k'));
    EXPECT_EQ(client.GetClientId(), std::string(23, 'k'));
}

TEST_F(MqttClientTest, WithoutADeviceIdentityTheDefaultClientIdIsEmptyAndTheMissingSourcesAreLogged)
{
    // A fresh container's root: no eth0/eth1, no /etc/machine-id.
    m_Identity.Use("minimal");
    const std::string missing = "DeviceIdentity: Could not create device ID, Missing info: MACMachineID";
    MqttClient client(nullptr);
    EXPECT_EQ(client.GetClientId(), "");
    EXPECT_EQ(Infos(), std::vector<std::string>{missing});
    // Each fall-back to the device's id tries the identity again; a valid
    // id of the client's own needs none.
    client.SetClientId("a+b");
    EXPECT_EQ(client.GetClientId(), "");
    EXPECT_EQ(Infos(),
              (std::vector<std::string>{"MQTT Client: Could not set client ID 'a+b', invalid character", missing}));
    client.SetClientId("robot-7");
    EXPECT_EQ(client.GetClientId(), "robot-7");
    EXPECT_TRUE(Infos().empty());
}

TEST_F(MqttClientTest, RefusedCredentialsDisableTheClientClearThemAndRunTheHookOnce)
{
    MqttClient client(nullptr);
    std::atomic<int> hooks{0};
    client.m_onInfoChanged = [&] { ++hooks; };
    std::string user = "before", password = "before";
    EXPECT_FALSE(client.GetCredentials(user, password));
    EXPECT_TRUE(Infos().empty()) << "no credentials: false silently";

    client.SetCredentials("u", "p");
    EXPECT_TRUE(client.AreCredentialsSet());
    EXPECT_EQ(hooks.load(), 0);
    ASSERT_TRUE(client.GetCredentials(user, password));
    EXPECT_EQ(user, "u");
    EXPECT_EQ(password, "p");
    EXPECT_EQ(client.GetEncryptedCredentials().find("p\n"), std::string::npos);

    client.SetCredentials("u", "");
    EXPECT_FALSE(client.AreCredentialsSet());
    EXPECT_FALSE(client.IsEnabled());
    EXPECT_EQ(hooks.load(), 1);
    EXPECT_EQ(Infos(), std::vector<std::string>{"MQTT Client: Could not set password, empty std::string"});

    client.SetCredentials("a#b", "p");
    EXPECT_FALSE(client.AreCredentialsSet());
    EXPECT_EQ(hooks.load(), 2);
    EXPECT_EQ(Infos(), std::vector<std::string>{"MQTT Client: Could not set username 'a#b', invalid character"});
}

TEST_F(MqttClientTest, CredentialsOfAnotherKeyAreRefusedOnceAndThenSkippedUntilNewOnesCome)
{
    std::ofstream(m_Bin / "ISRG_Root_X1.pem") << "not used\n";
    // A text written under a key that is neither the key file's nor the
    // device identity's.
    const Encryption::Key256 key(std::string(32, 'Z'));
    std::array<std::uint8_t, 16> ivBytes{};
    ivBytes.fill(0x11);
    const Encryption::InitializationVector iv(ivBytes);
    const std::string bytes =
        std::string(reinterpret_cast<const char*>(iv.data()), 16) + Encryption::Encrypt(std::string("u\np\n"), key, iv);
    const std::string foreign = Base64::Encode(bytes.data(), bytes.size());

    MqttClient client(nullptr);
    client.SetClientId("robot-7");
    client.SetEncryptedCredentials(foreign);
    DrainRelay();
    std::string user, password;
    EXPECT_FALSE(client.GetCredentials(user, password));
    const std::vector<std::string> infos = Infos();
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back().rfind("MQTT Client: Could not decrypt credentials: ", 0), 0u) << infos.back();

    client.SetEnabled(true);
    EXPECT_EQ(Errors(), std::vector<std::string>{"MQTT Client: Tried to connect but could not get credentials"});
    client.Connect();
    client.Connect();
    EXPECT_TRUE(DrainRelay().empty()) << "later attempts are skipped silently";
    client.SetCredentials("u", "p");
    client.Connect();
    const std::vector<std::string> after = Infos();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], "MQTT Client: Connecting, username=u, client ID=\"robot-7\", robot name=\"\" robot owner=\"\"");
    client.SetEnabled(false);
}

TEST_F(MqttClientTest, ConnectWhileDisabledDoesNothingAndTogglingLeavesOneUpdater)
{
    MqttClient client(nullptr);
    client.Connect();
    EXPECT_TRUE(DrainRelay().empty());
    // No CA file: every enable logs the refusal and keeps the client
    // enabled; a hundred toggles end with no thread left behind.
    for (int i = 0; i < 100; ++i) {
        client.SetEnabled(true);
        client.SetEnabled(false);
    }
    EXPECT_FALSE(client.IsEnabled());
    const std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), 100u);
    EXPECT_EQ(errors[0],
              "MQTT Client: Tried to connect but CA file '" + (m_Bin / "ISRG_Root_X1.pem").string() +
                  "' does not exist");
}

// With the broker, its CA in the binary folder, the client through the relay.
class MqttBrokerTest : public MqttClientTest {
protected:
    void SetUp() override
    {
        MqttClientTest::SetUp();
        m_Broker.Start();
        std::filesystem::copy_file(m_Broker.CA(), m_Bin / "ISRG_Root_X1.pem");
        m_Relay = std::make_unique<MqttRelay>(m_Broker.Port());
        // The connection topics only: the telemetry and pictures have tests of their own.
        m_Watcher =
            std::make_unique<MqttSubscriber>(m_Broker, std::string("user/") + MqttBroker::User + "/robot/+/Basics/#");
    }
    void TearDown() override
    {
        m_Watcher.reset();
        m_Relay.reset();
        m_Broker.Stop();
        MqttClientTest::TearDown();
    }

    std::unique_ptr<MqttClient> MakeClient(int port)
    {
        auto client = std::make_unique<MqttClient>(nullptr);
        client->SetServerURI("ssl://localhost:" + std::to_string(port));
        client->SetClientId("robot-7");
        client->SetCredentials(MqttBroker::User, MqttBroker::Password);
        client->SetRobotName("Rex");
        client->SetRobotOwner("Ann");
        client->m_onInfoChanged = [this, c = client.get()] {
            ++m_Hooks;
            (void)c->GetClientId();
            (void)c->IsConnected();
        };
        return client;
    }
    static std::string Topic(const std::string& leaf)
    {
        return std::string("user/") + MqttBroker::User + "/robot/robot-7/Basics/" + leaf;
    }
    bool WaitConnected(MqttClient& client, bool connected = true)
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (client.IsConnected() != connected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return client.IsConnected() == connected;
    }

    TempDir m_Folder{"mqtt"};
    MqttBroker m_Broker{m_Folder};
    std::unique_ptr<MqttRelay> m_Relay;
    std::unique_ptr<MqttSubscriber> m_Watcher;
    std::atomic<int> m_Hooks{0};
};

TEST_F(MqttBrokerTest, EnablingConnectsSendsTheBasicDataAndDisablingLeavesDisconnectedRetained)
{
    auto client = MakeClient(m_Relay->Port());
    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected(*client));
    EXPECT_EQ(m_Watcher->Next(), Topic("RobotName") + "|Rex|1|0");
    EXPECT_EQ(m_Watcher->Next(), Topic("RobotOwner") + "|Ann|1|0");
    EXPECT_EQ(m_Watcher->Next(), Topic("ConnectionStatus") + "|Connected|1|0");
    // The rest of the basic data, of a client without a robot.
    EXPECT_EQ(m_Watcher->Next(), Topic("SWVersion") + "|Zorvan " + Zorvan::Version::GetVersionSemVer() + "|1|0");
    EXPECT_EQ(m_Watcher->Next(), Topic("DeviceID") + "|" + Zorvan::DeviceIdentity::Instance()->GetDeviceID() + "|1|0");
    EXPECT_EQ(m_Watcher->Next(), Topic("Type") + "||1|0");
    EXPECT_EQ(m_Watcher->Next(), Topic("ModuleCount") + "|R=0 E=0 G=0 P=0 IO=0|1|0");
    EXPECT_GE(m_Hooks.load(), 1);

    client->SetRobotName("Rex");
    client->SetRobotName("Max");
    EXPECT_EQ(m_Watcher->Next(), Topic("RobotName") + "|Max|1|0") << "retained, but delivered live";

    const auto start = std::chrono::steady_clock::now();
    client->SetEnabled(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_EQ(m_Watcher->Next(), Topic("ConnectionStatus") + "|Disconnected|1|0");
    EXPECT_FALSE(client->IsConnected());

    // What the broker keeps: the last status, retained.
    MqttSubscriber late(m_Broker, Topic("ConnectionStatus"));
    std::vector<std::string> retained;
    EXPECT_TRUE(late.WaitFor(Topic("ConnectionStatus") + "|Disconnected|1|1", &retained)) << retained.size();

    // A name set while disconnected is stored and sends nothing.
    client->SetRobotName("Quiet");
    EXPECT_EQ(client->GetRobotName(), "Quiet");
    EXPECT_EQ(m_Watcher->Next(1000ms), "<no line>");

    // The password is in no log line.
    for (const RelayedEntry& entry : DrainRelay())
        EXPECT_EQ(entry.text.find(MqttBroker::Password), std::string::npos) << entry.text;
}

// What the broker keeps for a watcher that subscribes later is what holds
// now: after a disconnect and a new connection the retained status is
// "Connected", not the "Disconnected" of before, and the retained name is
// the one set while the client was away.
TEST_F(MqttBrokerTest, AfterReconnectingTheRetainedStatusAndNameAreTheCurrentOnes)
{
    auto client = MakeClient(m_Relay->Port());
    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected(*client));
    ASSERT_TRUE(m_Watcher->WaitFor(Topic("ModuleCount") + "|R=0 E=0 G=0 P=0 IO=0|1|0")); // the basic data's last
    client->SetEnabled(false);
    ASSERT_TRUE(m_Watcher->WaitFor(Topic("ConnectionStatus") + "|Disconnected|1|0"));
    client->SetRobotName("Quiet");
    client->SetRobotOwner("Bo");

    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected(*client));
    ASSERT_TRUE(m_Watcher->WaitFor(Topic("ModuleCount") + "|R=0 E=0 G=0 P=0 IO=0|1|0"));
    const struct {
        const char* leaf;
        const char* value;
    } retained[] = {{"ConnectionStatus", "Connected"}, {"RobotName", "Quiet"}, {"RobotOwner", "Bo"}};
    for (const auto& r : retained) {
        MqttSubscriber late(m_Broker, Topic(r.leaf));
        EXPECT_EQ(late.Next(), Topic(r.leaf) + "|" + r.value + "|1|1");
    }
    client->SetEnabled(false);
}

TEST_F(MqttBrokerTest, EveryAcceptedPublishIsReportedOnceAndArrives)
{
    // The updater's clock stands at its epoch, where no telemetry is due
    // yet: the basic data and the test's own publishes are all that leave,
    // however long the machine takes between the steps below.
    FakeClock clock{FakeClock::TimePoint{}};
    auto client = MakeClient(m_Relay->Port());
    client->SetClock(clock.Function());
    EXPECT_EQ(client->PublishMessage(Topic("Count"), "0", 0, false), -1) << "not connected";
    EXPECT_EQ(client->SendsReported(), 0u);
    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected(*client));
    ASSERT_TRUE(m_Watcher->WaitFor(Topic("ModuleCount") + "|R=0 E=0 G=0 P=0 IO=0|1|0")); // the basic data's last
    // The seven basic-data messages (QoS 1) are reported on their
    // acknowledgement, then thirty QoS 0 messages on leaving.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (client->SendsReported() < 7u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(client->SendsReported(), 7u);
    for (int i = 1; i <= 30; ++i)
        ASSERT_GE(client->PublishMessage(Topic("Count"), std::to_string(i), 0, false), 0) << i;
    while (client->SendsReported() < 37u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(client->SendsReported(), 37u);
    for (int i = 1; i <= 30; ++i)
        EXPECT_EQ(m_Watcher->Next(), Topic("Count") + "|" + std::to_string(i) + "|0|0");
    client->SetEnabled(false);
}

TEST_F(MqttBrokerTest, ACutLinkLeavesTheWillAndIsRetriedOnTheBackOffSchedule)
{
    FakeClock clock;
    std::atomic<int> passes{0};
    auto client = MakeClient(m_Relay->Port());
    client->SetClock(clock.Function());
    client->SetSleep([&](std::chrono::milliseconds) {
        ++passes;
        std::this_thread::sleep_for(2ms);
    });
    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected(*client));
    ASSERT_TRUE(m_Watcher->WaitFor(Topic("ModuleCount") + "|R=0 E=0 G=0 P=0 IO=0|1|0")); // the basic data's last
    DrainRelay();
    const int hooksBefore = m_Hooks.load();

    m_Relay->Command("cut");
    ASSERT_TRUE(WaitConnected(*client, false));
    EXPECT_TRUE(m_Watcher->WaitFor(Topic("ConnectionStatus") + "|LostConnection|1|0"));
    EXPECT_GT(m_Hooks.load(), hooksBefore);
    EXPECT_TRUE(Has(Infos(), "MQTT-Client: Connection lost"));

    // Attempts counted by their "Connecting" line, while the clock stands
    // still between steps and the updater runs many passes.
    std::atomic<int> attempts{0};
    auto countAttempts = [&] {
        for (const std::string& text : Infos())
            if (text.rfind("MQTT Client: Connecting", 0) == 0)
                ++attempts;
    };
    auto runPasses = [&] {
        const int until = passes + 20;
        while (passes < until)
            std::this_thread::sleep_for(1ms);
        countAttempts();
    };
    // Keep the broker away, so the attempts fail and the back-off grows.
    m_Broker.Stop();
    runPasses();
    clock.Advance(15s);
    runPasses();
    EXPECT_EQ(attempts.load(), 0) << "not at 15 s";
    clock.Advance(1s);
    runPasses();
    EXPECT_EQ(attempts.load(), 1) << "after more than 15 s";
    clock.Advance(30s);
    runPasses();
    EXPECT_EQ(attempts.load(), 1) << "not 30 s later";
    clock.Advance(1s);
    runPasses();
    EXPECT_EQ(attempts.load(), 2) << "more than 30 s later";
    for (int round = 3; round <= 4; ++round) {
        clock.Advance(60s);
        runPasses();
        EXPECT_EQ(attempts.load(), round - 1) << "not 60 s later";
        clock.Advance(1s);
        runPasses();
        EXPECT_EQ(attempts.load(), round) << "every more than 60 s";
    }
    // The broker back: the next attempt connects.
    m_Broker.Start();
    clock.Advance(61s);
    EXPECT_TRUE(WaitConnected(*client));
    client->SetEnabled(false);
}

// A destroyed client says no "Disconnected": the broker publishes the
// will, live and retained, as after a lost link.
TEST_F(MqttBrokerTest, DestroyingAConnectedClientLeavesTheWill)
{
    auto client = MakeClient(m_Relay->Port());
    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected(*client));
    ASSERT_TRUE(m_Watcher->WaitFor(Topic("ModuleCount") + "|R=0 E=0 G=0 P=0 IO=0|1|0")); // the basic data's last
    client.reset();
    EXPECT_EQ(m_Watcher->Next(), Topic("ConnectionStatus") + "|LostConnection|1|0");

    MqttSubscriber late(m_Broker, Topic("ConnectionStatus"));
    EXPECT_TRUE(late.WaitFor(Topic("ConnectionStatus") + "|LostConnection|1|1"));
}

// The same with a publish still waiting for its acknowledgement: the
// relay holds the broker's answers back, so the new name has arrived but
// is still in flight for the client when it is destroyed.
TEST_F(MqttBrokerTest, DestroyingAClientWithAPublishInFlightLeavesTheWill)
{
    auto client = MakeClient(m_Relay->Port());
    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected(*client));
    ASSERT_TRUE(m_Watcher->WaitFor(Topic("ModuleCount") + "|R=0 E=0 G=0 P=0 IO=0|1|0")); // the basic data's last
    m_Relay->Command("hold");
    client->SetRobotName("Max");
    EXPECT_EQ(m_Watcher->Next(), Topic("RobotName") + "|Max|1|0");
    client.reset();
    EXPECT_EQ(m_Watcher->Next(), Topic("ConnectionStatus") + "|LostConnection|1|0");

    MqttSubscriber late(m_Broker, Topic("ConnectionStatus"));
    EXPECT_TRUE(late.WaitFor(Topic("ConnectionStatus") + "|LostConnection|1|1"));
}

TEST_F(MqttBrokerTest, RefusalsAreLoggedAtEachAttempt)
{
    // A wrong password: the broker refuses.
    {
        auto client = MakeClient(m_Relay->Port());
        client->SetCredentials(MqttBroker::User, "wrong");
        client->SetEnabled(true);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        bool failed = false;
        while (!failed && std::chrono::steady_clock::now() < deadline) {
            failed = Has(Infos(), "MQTT-Client: Connect failed");
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(failed);
        EXPECT_FALSE(client->IsConnected());
        client->SetEnabled(false);
    }
    // Empty user name.
    {
        auto client = MakeClient(m_Relay->Port());
        client->SetCredentials("", "p");
        DrainRelay();
        client->SetEnabled(true);
        EXPECT_EQ(Errors(),
                  std::vector<std::string>{"MQTT Client: Tried to connect but username or password is empty"});
        client->SetEnabled(false);
    }
    // No credentials.
    {
        auto client = MakeClient(m_Relay->Port());
        client->SetEncryptedCredentials("");
        DrainRelay();
        client->SetEnabled(true);
        EXPECT_EQ(Errors(), std::vector<std::string>{"MQTT Client: Tried to connect but credentials are not set"});
        client->SetEnabled(false);
    }
}

// A broker of our own on TLS reads the CONNECT: the client declares its
// small maximum packet size (MQTT 5), so a broker keeping to the protocol
// never sends it more.
TEST_F(MqttBrokerTest, TheClientDeclaresASmallMaximumPacketSize)
{
    const std::filesystem::path certificates = m_Folder.Path() / "broker";
    PythonScenario broker("",
                          "import socket, ssl\n"
                          "def varint(f):\n"
                          "    n, shift = 0, 0\n"
                          "    while True:\n"
                          "        b = f.read(1)[0]\n"
                          "        n |= (b & 127) << shift\n"
                          "        shift += 7\n"
                          "        if b < 128: return n\n"
                          "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                          "context.load_cert_chain('" +
                              (certificates / "localhost.pem").string() + "', '" +
                              (certificates / "localhost.key").string() +
                              "')\n"
                              "server = socket.socket()\n"
                              "server.bind(('127.0.0.1', 0))\n"
                              "server.listen(1)\n"
                              "print(server.getsockname()[1], flush=True)\n"
                              "connection = context.wrap_socket(server.accept()[0], server_side=True)\n"
                              "f = connection.makefile('rb')\n"
                              "assert f.read(1)[0] == 0x10\n"
                              "body = f.read(varint(f))\n"
                              "import io\n"
                              "v = io.BytesIO(body)\n"
                              "v.read(2 + 4)\n"
                              "print('version', v.read(1)[0], flush=True)\n"
                              "v.read(1 + 2)\n"
                              "props = io.BytesIO(v.read(varint(v)))\n"
                              "while True:\n"
                              "    p = props.read(1)\n"
                              "    if not p: break\n"
                              "    if p[0] == 0x27:\n"
                              "        print('maximum', int.from_bytes(props.read(4), 'big'), flush=True)\n"
                              "    elif p[0] in (0x11,): props.read(4)\n"
                              "    elif p[0] in (0x21, 0x22): props.read(2)\n"
                              "    elif p[0] in (0x17, 0x19): props.read(1)\n"
                              "    else: break\n"
                              "connection.sendall(bytes([0x20, 3, 0, 0, 0]))\n"
                              // Held open until the client goes: a broker
                              // that left at once could drop the link before
                              // the client is seen connected.
                              "while f.read(1): pass\n");
    const std::string port = broker.ReadLine();
    auto client = MakeClient(std::stoi(port));
    client->SetEnabled(true);
    EXPECT_EQ(broker.ReadLine(), "version 5");
    EXPECT_EQ(broker.ReadLine(), "maximum " + std::to_string(MqttClient::MaxPacketBytes));
    EXPECT_TRUE(WaitConnected(*client));
    client->SetEnabled(false);
    client.reset();
    broker.Finish();
}

TEST_F(MqttBrokerTest, ABrokerCertificateForAnotherNameIsRefused)
{
    m_Broker.Stop();
    m_Broker.Start("other.example");
    auto client = MakeClient(m_Broker.Port());
    client->SetEnabled(true);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool failed = false;
    while (!failed && std::chrono::steady_clock::now() < deadline) {
        failed = Has(Infos(), "MQTT-Client: Connect failed");
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(client->IsConnected());
    client->SetEnabled(false);
}

} // namespace
} // namespace ZorvanTest

namespace ZorvanTest {
namespace {

TEST_F(MqttBrokerTest, LongNamesAndNulBytesAreCutRefusedOrSentWithoutHarm)
{
    auto client = MakeClient(m_Relay->Port());
    // A user name with NUL is refused like one with '+'.
    client->SetCredentials(std::string("robot\0user", 10), MqttBroker::Password);
    EXPECT_FALSE(client->AreCredentialsSet());
    // A user name of 10,000 bytes is stored; the broker refuses it.
    client->SetCredentials(std::string(10000, 'u'), MqttBroker::Password);
    EXPECT_TRUE(client->AreCredentialsSet());
    client->SetEnabled(true);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool failed = false;
    while (!failed && std::chrono::steady_clock::now() < deadline) {
        failed = Has(Infos(), "MQTT-Client: Connect failed");
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(failed);
    client->SetEnabled(false);

    // Robot names of 10,000 bytes and with NUL go out whole.
    client->SetCredentials(MqttBroker::User, MqttBroker::Password);
    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected(*client));
    ASSERT_TRUE(m_Watcher->WaitFor(Topic("ModuleCount") + "|R=0 E=0 G=0 P=0 IO=0|1|0")); // the basic data's last
    const std::string longName(10000, 'n');
    client->SetRobotName(longName);
    EXPECT_EQ(m_Watcher->Next(), Topic("RobotName") + "|" + longName + "|1|0");
    client->SetRobotName(std::string("a\0b", 3));
    EXPECT_EQ(m_Watcher->Next(), Topic("RobotName") + "|" + std::string("a\0b", 3) + "|1|0");
    EXPECT_TRUE(client->IsConnected());
    client->SetEnabled(false);
}

// The link stalls: no byte flows either way. The keep-alive ends the
// connection, and once the link flows again the updater reconnects.
TEST_F(MqttBrokerTest, AStalledLinkEndsByKeepAliveAndIsReconnected)
{
    FakeClock clock;
    std::atomic<int> passes{0};
    auto client = MakeClient(m_Relay->Port());
    client->SetClock(clock.Function());
    client->SetSleep([&](std::chrono::milliseconds) {
        ++passes;
        std::this_thread::sleep_for(5ms);
    });
    // The library's keep-alive runs on the real clock: a short one, so that
    // the stall ends in seconds instead of a minute.
    client->SetKeepAlive(2s);
    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected(*client));
    m_Relay->Command("stall");
    // The ping goes unanswered, so the loss comes within about twice the
    // keep-alive.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (client->IsConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_TRUE(Has(Infos(), "MQTT-Client: Connection lost"));
    m_Relay->Command("cut");
    m_Relay->Command("flow");
    const int until = passes + 10;
    while (passes < until)
        std::this_thread::sleep_for(1ms);
    clock.Advance(16s);
    EXPECT_TRUE(WaitConnected(*client));
    client->SetEnabled(false);
}

// Front-end threads change every setting while the updater reconnects, the
// link is cut and restored, and the hook reads the getters.
TEST_F(MqttBrokerTest, SettersUpdaterCallbacksAndHookRunAtOnce)
{
    FakeClock clock;
    auto client = MakeClient(m_Relay->Port());
    client->SetClock(clock.Function());
    client->SetSleep([&](std::chrono::milliseconds) {
        clock.Advance(20s);
        std::this_thread::sleep_for(2ms);
    });
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread settings([&] {
        for (int i = 0; !stop; ++i) {
            client->SetRobotName("name " + std::to_string(i % 7));
            client->SetRobotOwner("owner " + std::to_string(i % 5));
            client->SetCameraEnvironment("cam");
            client->SetClientId(i % 2 ? "robot-7" : "");
            (void)client->GetEncryptedCredentials();
        }
    });
    std::thread switches([&] {
        for (int i = 0; !stop; ++i) {
            client->SetEnabled(true);
            if (i % 3 == 0)
                client->ClearCredentials();
            client->SetCredentials(MqttBroker::User, MqttBroker::Password);
            client->SetEnabled(i % 4 != 0);
            ++rounds;
            std::this_thread::sleep_for(20ms);
        }
    });
    std::thread link([&] {
        while (!stop) {
            m_Relay->Command("cut");
            std::this_thread::sleep_for(100ms);
        }
    });
    const bool seen = StressUntil(StressDuration("ZORVAN_MQTT_STRESS_SECONDS", 2000ms), [&] { return rounds > 10; });
    stop = true;
    for (std::thread* t : {&settings, &switches, &link})
        t->join();
    EXPECT_TRUE(seen);
    client->SetEnabled(false);
    client.reset();
}

} // namespace
} // namespace ZorvanTest
