#pragma once
// The cloud client's link to the broker, between the MQTT library and the
// network. The library cannot bound what it reads from the broker: it
// holds a packet whole, however large the broker says it is, before it
// hands it over. So the library connects to this relay on 127.0.0.1 (an
// ephemeral port that takes one connection, from this process only), and
// the relay connects to the broker (with TLS for "ssl://" and "mqtts://",
// checking the broker's certificate against the CA file and its host name,
// TLS 1.2 at least, no other trust store) and passes the bytes on both
// ways. Every packet header the broker sends is read on the way: one that
// announces a packet above the maximum, or a length that is no MQTT
// length, ends both links (an ERROR line with the announced size) before
// any byte of that packet reaches the library, so nothing the broker sends
// is held beyond one chunk of at most ChunkBytes. The library then reports
// the lost link and the client reconnects on its usual schedule.
//
// Threads: one of its own per relay, ended by the destructor.

#include "vision/MqttPacketBounds.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace Zorvan::Cloud {

struct MqttBrokerAddress {
    std::string host;
    int port = 0;
    bool tls = false;
};
// "ssl://host:port", "mqtts://host:port" (TLS), "tcp://host:port",
// "mqtt://host:port"; a host may be an IPv6 address in brackets. False for
// anything else.
bool ParseBrokerURI(const std::string& uri, MqttBrokerAddress& address);

class MqttBrokerRelay {
public:
    struct Settings {
        std::string serverURI;
        std::string caFile; // PEM, the only trust anchor (TLS)
        std::uint32_t maxPacketBytes; // the largest packet the broker may send
        std::chrono::milliseconds setupTimeout{10000}; // broker connection and TLS handshake
    };
    static constexpr std::size_t ChunkBytes = 16384;

    // Listens at once; the thread waits for the library's connection.
    explicit MqttBrokerRelay(Settings settings);
    // Stops accepting; a relayed link is given up to 2 s to pass on what
    // the library wrote before it closed its end (its farewell), then both
    // links close.
    ~MqttBrokerRelay();
    MqttBrokerRelay(const MqttBrokerRelay&) = delete;
    MqttBrokerRelay& operator=(const MqttBrokerRelay&) = delete;

    // Empty when listening; otherwise why not.
    const std::string& Error() const { return m_Error; }
    // What the library connects to: "tcp://127.0.0.1:<port>".
    std::string LocalURI() const;
    // Bytes passed on from the broker to the library so far.
    std::uint64_t BytesFromBroker() const { return m_FromBroker.load(std::memory_order_relaxed); }

private:
    void Run();
    int AcceptOwn();

    Settings m_Settings;
    MqttBrokerAddress m_Address;
    std::string m_Error;
    int m_Listener = -1;
    int m_Wake = -1; // eventfd: the destructor's stop
    int m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::atomic<std::uint64_t> m_FromBroker{0};
    std::thread m_Thread;
};

} // namespace Zorvan::Cloud
