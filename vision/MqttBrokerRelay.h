#pragma once
// The cloud client's link to the broker, between the MQTT library and the
// network. The library cannot bound what it reads from the broker: it
// holds a packet whole, however large the broker says it is, before it
// hands it over. So the library connects to this relay on 127.0.0.1 (an
// ephemeral port that relays one connection: the first whose CONNECT
// carries the relay's one-time password, LibraryPassword; every other is
// refused and closed, see MqttLibraryConnect.h), and the relay connects to
// the broker (with TLS for "ssl://" and "mqtts://",
// checking the broker's certificate against the CA file and its host name,
// TLS 1.2 at least, no other trust store) and passes the bytes on both
// ways. Every packet header the broker sends is read on the way: one that
// announces a packet above the maximum, or a length that is no MQTT
// length, ends both links (an ERROR line with the announced size) before
// any byte of that packet reaches the library, so nothing the broker sends
// is held beyond one chunk of at most ChunkBytes. The library then reports
// the lost link and the client reconnects on its usual schedule.
// The library's CONNECT goes on with the configured user name and password
// in place of the one-time password: those never cross the loopback.
//
// Threads: one of its own per relay, ended by the destructor. The accessors
// [any] once constructed.

#include "vision/MqttPacketBounds.h"

#include "core/Clock.h"
#include "core/LogRateLimit.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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
        // What the broker is told in the library's CONNECT.
        std::string user{};
        std::string password{};
        // The clock of the refusal lines' budget (tests: a fake clock).
        ClockFunction clock{};
    };
    static constexpr std::size_t ChunkBytes = 16384;
    // Connections waiting to send their CONNECT at once: a newer one ends
    // the oldest. Each has LibraryConnectWait to send it whole.
    static constexpr std::size_t MaxWaitingConnections = 8;
    static constexpr std::chrono::seconds LibraryConnectWait{5};
    // WARN lines for refused connections: at most this many a minute; the
    // next line after held-back ones counts them.
    static constexpr unsigned RefusalLinesPerMinute = 5;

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
    // The password the library's CONNECT must carry: random, made for this
    // relay alone, never logged.
    const std::string& LibraryPassword() const { return m_LibraryPassword; }
    // What the library connects to: "tcp://127.0.0.1:<port>".
    std::string LocalURI() const;
    // Bytes passed on from the broker to the library so far.
    std::uint64_t BytesFromBroker() const { return m_FromBroker.load(std::memory_order_relaxed); }

private:
    void Run();
    // The library's connection, its CONNECT rewritten for the broker in
    // connect (with any bytes that followed it); -1 on the stop.
    int AcceptLibrary(std::vector<std::uint8_t>& connect);
    void Refused();

    Settings m_Settings;
    MqttBrokerAddress m_Address;
    std::string m_Error;
    std::string m_LibraryPassword;
    LogRateLimit m_RefusalLines{RefusalLinesPerMinute, std::chrono::minutes(1)}; // the relay's thread
    int m_Listener = -1;
    int m_Wake = -1; // eventfd: the destructor's stop
    int m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::atomic<std::uint64_t> m_FromBroker{0};
    std::thread m_Thread;
};

} // namespace Zorvan::Cloud
