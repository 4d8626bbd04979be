// The cloud client's publish primitive against a local mosquitto over TLS
// (started here, as the tests start it): PublishMessage of 12 short texts
// with QoS 0, beside bare MQTTAsync_sendMessage calls on one Paho client
// connected to the same broker with the same options, in the same run.
// Ours reaches the broker through its bounding relay (which holds the TLS
// link), the bare client directly: the ratio includes the relay's cost.
// Both publish the same twelve messages with the same response callbacks
// and then wait until the library has reported on each one it accepted, so
// a round is the time to get twelve messages out ("msgs_per_s",
// "bare_msgs_per_s", "ratio" = ours / bare, want >= 0.9). Publishes the
// library refuses (its queue of unsent messages is bounded) are counted
// ("refused", "bare_refused"), not timed as if sent. "lock_held_*_us": one
// PublishMessage call, which holds the client lock throughout;
// "bare_call_*_us" one bare MQTTAsync_sendMessage call.

#include "config/StateSingleton.h"
#include "vision/MqttBrokerRig.h"
#include "vision/MqttClient.h"

#include <benchmark/benchmark.h>

#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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
    // True when the library took the message; its report counts in reported.
    bool Send(const std::string& topic, const std::string& text)
    {
        MQTTAsync_message message = MQTTAsync_message_initializer;
        message.payload = const_cast<char*>(text.data());
        message.payloadlen = static_cast<int>(text.size());
        message.qos = 0;
        MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
        options.onSuccess5 = [](void* context, MQTTAsync_successData5*) {
            static_cast<BareClient*>(context)->reported.fetch_add(1, std::memory_order_release);
        };
        options.onFailure5 = [](void* context, MQTTAsync_failureData5*) {
            static_cast<BareClient*>(context)->reported.fetch_add(1, std::memory_order_release);
        };
        options.context = this;
        return MQTTAsync_sendMessage(client, topic.c_str(), &message, &options) == MQTTASYNC_SUCCESS;
    }
    std::atomic<std::uint64_t> reported{0};
};

double Median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Waits until reported() reaches target; false after 30 s.
template <typename Reported>
bool WaitForReports(Reported reported, std::uint64_t target)
{
    const auto deadline = Clock::now() + 30s;
    while (reported() < target) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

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

    double ours = 0, bareSeconds = 0, lockHeld = 0, bareCalls = 0, worstCall = 0, bareWorstCall = 0, worstRound = 0,
           bareWorstRound = 0;
    long calls = 0, sent = 0, bareSent = 0, refused = 0, bareRefused = 0;
    std::vector<double> rounds, bareRounds;
    std::uint64_t expected = cloud.SendsReported(), bareExpected = bare.reported.load();
    for (auto _ : state) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < Texts.size(); ++i) {
            const auto callStart = Clock::now();
            const int token = cloud.PublishMessage(topics[i], Texts[i], 0, false);
            const double call = std::chrono::duration<double>(Clock::now() - callStart).count();
            lockHeld += call;
            worstCall = std::max(worstCall, call);
            ++calls;
            if (token == -1) {
                ++refused;
            } else {
                ++sent;
                ++expected;
            }
        }
        if (!WaitForReports([&cloud] { return cloud.SendsReported(); }, expected)) {
            state.SkipWithError("the cloud client's publishes were not reported");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        ours += seconds;
        worstRound = std::max(worstRound, seconds);
        rounds.push_back(seconds);

        const auto bareStart = Clock::now();
        for (std::size_t i = 0; i < Texts.size(); ++i) {
            const auto callStart = Clock::now();
            const bool taken = bare.Send(topics[i], Texts[i]);
            const double call = std::chrono::duration<double>(Clock::now() - callStart).count();
            bareCalls += call;
            bareWorstCall = std::max(bareWorstCall, call);
            if (taken) {
                ++bareSent;
                ++bareExpected;
            } else {
                ++bareRefused;
            }
        }
        if (!WaitForReports([&bare] { return bare.reported.load(std::memory_order_acquire); }, bareExpected)) {
            state.SkipWithError("the bare client's publishes were not reported");
            break;
        }
        const double bareRound = std::chrono::duration<double>(Clock::now() - bareStart).count();
        bareSeconds += bareRound;
        bareWorstRound = std::max(bareWorstRound, bareRound);
        bareRounds.push_back(bareRound);
    }
    state.counters["msgs_per_s"] = static_cast<double>(sent) / ours;
    state.counters["bare_msgs_per_s"] = static_cast<double>(bareSent) / bareSeconds;
    state.counters["ratio"] = (static_cast<double>(sent) / ours) / (static_cast<double>(bareSent) / bareSeconds);
    // The library's sending thread now and then sleeps up to a second on a
    // wake-up it missed, on either side: the medians of the rounds beside.
    if (!rounds.empty() && !bareRounds.empty())
        state.counters["ratio_median"] = Median(bareRounds) / Median(rounds);
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["bare_refused"] = static_cast<double>(bareRefused);
    state.counters["round_worst_us"] = worstRound * 1e6;
    state.counters["bare_round_worst_us"] = bareWorstRound * 1e6;
    state.counters["lock_held_mean_us"] = lockHeld / static_cast<double>(calls) * 1e6;
    state.counters["lock_held_worst_us"] = worstCall * 1e6;
    // The bare call's time beside it: the library's own lock, shared with
    // its sending thread, is most of both.
    state.counters["bare_call_mean_us"] = bareCalls / static_cast<double>(calls) * 1e6;
    state.counters["bare_call_worst_us"] = bareWorstCall * 1e6;
    cloud.SetEnabled(false);
}
BENCHMARK(BM_PublishTwelveTexts)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace
