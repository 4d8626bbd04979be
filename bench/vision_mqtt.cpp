// The cloud client's publish primitive against a local mosquitto over TLS
// (started here, as the tests start it): PublishMessage of 12 short texts
// with QoS 0, messages per second and the time one call holds the client
// lock (mean, worst), beside bare MQTTAsync_sendMessage calls on one Paho
// client connected to the same broker with the same options ("bare_msgs_per_s",
// "ratio" = ours / bare, want >= 0.9).

#include "config/StateSingleton.h"
#include "vision/MqttBrokerRig.h"
#include "vision/MqttClient.h"

#include <benchmark/benchmark.h>

#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Peer {
    ZorvanTest::TempDir folder{"mqttbench"};
    ZorvanTest::MqttBroker broker{folder};
    Peer()
    {
        broker.Start();
        Zorvan::StateSingleton::Instance().m_BinaryPath = folder.Path();
        std::filesystem::copy_file(broker.CA(), folder / "ISRG_Root_X1.pem",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::string URI() const { return "ssl://localhost:" + std::to_string(broker.Port()); }
};

const std::array<std::string, 12> Texts = {"CurrentCommand 12",  "ErrorCodes 0",     "ErrorString none",
                                           "LastMessage ok",     "ProgramRunning 1", "SubPrograms 2",
                                           "Temperatures 41",    "ProgramStarts 7",  "UpTimeComplete 3600",
                                           "UpTimeEnabled 1800", "UpTimeLast 60",    "UpTimeMotion 900"};

// A bare Paho client with the cloud client's connection options (MQTT 5).
struct BareClient {
    MQTTAsync client = nullptr;
    std::atomic<bool> connected{false};
    explicit BareClient(const std::string& uri, const std::string& ca)
    {
        MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
        MQTTAsync_createWithOptions(&client, uri.c_str(), "bare-bench", MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
        MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
        ssl.trustStore = ca.c_str();
        ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
        ssl.verify = 1;
        ssl.disableDefaultTrustStore = 1;
        MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer5;
        options.keepAliveInterval = 30;
        options.connectTimeout = 5;
        options.username = ZorvanTest::MqttBroker::User;
        options.password = ZorvanTest::MqttBroker::Password;
        options.ssl = &ssl;
        options.context = this;
        options.onSuccess5 = [](void* context, MQTTAsync_successData5*) {
            static_cast<BareClient*>(context)->connected = true;
        };
        MQTTAsync_connect(client, &options);
        const auto deadline = Clock::now() + 20s;
        while (!connected && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    ~BareClient()
    {
        MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer5;
        MQTTAsync_disconnect(client, &options);
        MQTTAsync_destroy(&client);
    }
    void Send(const std::string& topic, const std::string& text)
    {
        MQTTAsync_message message = MQTTAsync_message_initializer;
        message.payload = const_cast<char*>(text.data());
        message.payloadlen = static_cast<int>(text.size());
        message.qos = 0;
        MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
        MQTTAsync_sendMessage(client, topic.c_str(), &message, &options);
    }
};

void BM_PublishTwelveTexts(benchmark::State& state)
{
    Peer peer;
    Zorvan::Cloud::MqttClient cloud(nullptr);
    cloud.SetServerURI(peer.URI());
    cloud.SetClientId("bench-robot");
    cloud.SetCredentials(ZorvanTest::MqttBroker::User, ZorvanTest::MqttBroker::Password);
    cloud.SetEnabled(true);
    const auto deadline = Clock::now() + 20s;
    while (!cloud.IsConnected() && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (!cloud.IsConnected()) {
        state.SkipWithError("the cloud client did not connect");
        return;
    }
    BareClient bare(peer.URI(), (peer.folder / "ISRG_Root_X1.pem").string());
    if (!bare.connected) {
        state.SkipWithError("the bare client did not connect");
        return;
    }
    const std::string topic = "user/robotuser/robot/bench-robot/Status/";
    std::vector<std::string> topics;
    for (std::size_t i = 0; i < Texts.size(); ++i)
        topics.push_back(topic + std::to_string(i));

    double ours = 0, bareSeconds = 0, worstCall = 0;
    long calls = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < Texts.size(); ++i) {
            const auto callStart = Clock::now();
            cloud.PublishMessage(topics[i], Texts[i], 0, false);
            worstCall = std::max(worstCall, std::chrono::duration<double>(Clock::now() - callStart).count());
            ++calls;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        ours += seconds;

        const auto bareStart = Clock::now();
        for (std::size_t i = 0; i < Texts.size(); ++i)
            bare.Send(topics[i], Texts[i]);
        bareSeconds += std::chrono::duration<double>(Clock::now() - bareStart).count();
    }
    const double messages = static_cast<double>(calls);
    state.counters["msgs_per_s"] = messages / ours;
    state.counters["bare_msgs_per_s"] = messages / bareSeconds;
    state.counters["ratio"] = bareSeconds / ours;
    state.counters["lock_held_mean_us"] = ours / messages * 1e6;
    state.counters["lock_held_worst_us"] = worstCall * 1e6;
    cloud.SetEnabled(false);
}
BENCHMARK(BM_PublishTwelveTexts)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace
