// What the cloud client's broker relay costs on a link: MQTT packets sent
// to a loopback echo "broker" and read back, through the relay (which reads
// every header the broker sends against the 4 KiB maximum) beside the same
// echo reached directly, in the same run (PairedTiming.h). "RoundTrip": one
// 64-byte PUBLISH there and back, the latency an acknowledgement sees;
// "Bulk": 64 KiB as sixteen packets of the largest allowed size, the
// throughput ("ours_MB_per_s", "peer_MB_per_s").

#include "PairedTiming.h"

#include "vision/MqttBrokerRelay.h"
#include "vision/MqttClient.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Echoes every connection it accepts, a thread for each.
class EchoBroker {
public:
    EchoBroker()
    {
        m_Listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_Listener, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_Port = ntohs(address.sin_port);
        m_Acceptor = std::thread([this] {
            for (;;) {
                const int fd = ::accept(m_Listener, nullptr, nullptr);
                if (fd < 0)
                    return;
                m_Connections.push_back(fd);
                m_Echoes.emplace_back([fd] {
                    std::vector<char> chunk(65536);
                    for (;;) {
                        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
                        if (n <= 0)
                            return;
                        for (ssize_t done = 0; done < n;) {
                            const ssize_t sent =
                                ::send(fd, chunk.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                            if (sent <= 0)
                                return;
                            done += sent;
                        }
                    }
                });
            }
        });
    }
    ~EchoBroker()
    {
        ::shutdown(m_Listener, SHUT_RDWR);
        m_Acceptor.join();
        for (int fd : m_Connections)
            ::shutdown(fd, SHUT_RDWR);
        for (std::thread& echo : m_Echoes)
            echo.join();
        for (int fd : m_Connections)
            ::close(fd);
        ::close(m_Listener);
    }
    int Port() const { return m_Port; }

private:
    int m_Listener = -1;
    int m_Port = 0;
    std::thread m_Acceptor;
    std::vector<int> m_Connections;
    std::vector<std::thread> m_Echoes;
};

int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A PUBLISH of the given whole size (at most 2 + 127 or 3 + 16383 bytes).
std::string Publish(std::size_t whole)
{
    const std::size_t remaining = whole < 2 + 128 ? whole - 2 : whole - 3;
    std::string packet(1, '\x30');
    if (remaining < 128) {
        packet += static_cast<char>(remaining);
    } else {
        packet += static_cast<char>(0x80 | (remaining & 0x7F));
        packet += static_cast<char>(remaining >> 7);
    }
    packet += std::string("\x00\x05"
                          "bench",
                          7);
    packet.resize(whole, 'x');
    return packet;
}

// Sends the bytes and reads as many back; false when the link ended.
bool RoundTrip(int fd, const std::string& bytes, std::vector<char>& back)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    back.resize(bytes.size());
    for (std::size_t got = 0; got < bytes.size();) {
        const ssize_t n = ::recv(fd, back.data() + got, bytes.size() - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The library's CONNECT (MQTT 5, no will) with the relay's password; the
// relay passes it on with the credentials (of the same length here).
std::string LibraryConnect(const std::string& password)
{
    std::string body("\x00\x04MQTT\x05\xC2\x00\x1E\x00\x00\x05"
                     "bench\x00\x01u",
                     21);
    body += static_cast<char>(password.size() >> 8);
    body += static_cast<char>(password.size() & 0xFF);
    body += password;
    return std::string(1, '\x10') + static_cast<char>(body.size()) + body;
}

void RelayBeside(benchmark::State& state, const std::string& bytes)
{
    EchoBroker broker;
    Zorvan::Cloud::MqttBrokerRelay::Settings settings{"tcp://127.0.0.1:" + std::to_string(broker.Port()), "",
                                                      static_cast<std::uint32_t>(
                                                          Zorvan::Cloud::MqttClient::MaxPacketBytes)};
    settings.user = "u";
    settings.password = std::string(48, 'p');
    Zorvan::Cloud::MqttBrokerRelay relay(std::move(settings));
    const std::string local = relay.LocalURI();
    const int relayed = Connect(std::stoi(local.substr(local.rfind(':') + 1)));
    const int direct = Connect(broker.Port());
    std::vector<char> back;
    bool ok = relayed >= 0 && direct >= 0;
    // The echo answers the rewritten CONNECT with itself: read before timing.
    if (ok) {
        const std::string connect = LibraryConnect(relay.LibraryPassword());
        ok = ::send(relayed, connect.data(), connect.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(connect.size());
        back.resize(connect.size());
        for (std::size_t got = 0; ok && got < back.size();) {
            const ssize_t n = ::recv(relayed, back.data() + got, back.size() - got, 0);
            ok = n > 0;
            got += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        }
    }
    ZorvanBench::Paired(
        state, [&] { ok = ok && RoundTrip(relayed, bytes, back); }, [&] { ok = ok && RoundTrip(direct, bytes, back); });
    if (!ok)
        state.SkipWithError("a link ended");
    const double megabytes = static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["ours_MB_per_s"] =
        megabytes / (state.counters["ours_us"] * static_cast<double>(state.iterations()) / 1e6);
    state.counters["peer_MB_per_s"] =
        megabytes / (state.counters["peer_us"] * static_cast<double>(state.iterations()) / 1e6);
    state.counters["relayed_bytes"] = static_cast<double>(relay.BytesFromBroker());
    ::close(relayed);
    ::close(direct);
}

void BM_RelayRoundTrip(benchmark::State& state) { RelayBeside(state, Publish(64)); }
BENCHMARK(BM_RelayRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

void BM_RelayBulk(benchmark::State& state)
{
    std::string bytes;
    for (int i = 0; i < 16; ++i)
        bytes += Publish(static_cast<std::size_t>(Zorvan::Cloud::MqttClient::MaxPacketBytes));
    RelayBeside(state, bytes);
}
BENCHMARK(BM_RelayBulk)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace
