// The smart camera's receive path. Result messages evaluated per second
// through ParsePartialMessage beside a bare std::regex_search of the same
// pattern on the same texts, interleaved in one run ("ratio" = our rate /
// the bare rate, want >= 0.8; "allocs_per_message" once warmed up). And a
// 308278-byte bitmap over loopback, request to the image slot, beside a
// bare client reading the same reply from the same peer in the same run,
// each from the reply's first byte ("ratio" = our time / the bare time per
// picture, want <= 1.5).

#include "vision/CameraIFMO2D.h"

#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Zorvan::Camera::CameraIFMO2D;

// One camera speaks one format: 200-series messages (a change of format
// would log a line per message).
const char* const Messages[] = {
    "0000startPASS#1.5#2#7#100#200#45.5#3.0\r\n",
    "0000startFAIL#1.5#2#7#100#200#45.5#3.0\r\n",
    "0000startPASS#1#2#12#640#480#-170.25#3\r\n",
    "0000startPASS#1.5#2#7#1#2#0#3.0#RAW#000000000#\r\n",
};

void Configure(CameraIFMO2D& camera)
{
    camera.m_active = true;
    camera.m_scaleX = camera.m_scaleY = 0.5;
    camera.m_up = {1, 0, 0};
    camera.m_look = {0, 0, -1};
    camera.m_zDistance = 500;
    camera.CreateTransferMatrix();
}

void BM_ResultMessages(benchmark::State& state)
{
    CameraIFMO2D camera("bench");
    Configure(camera);
    const std::regex bare(
        R"(0000start?(?:([PASFIL]{4})#\d{1,10}(?:\.\d{0,5})?#\d{1,10}(#(\d{1,10})#(\d+)#(\d+)#([\+-]?\d+(?:\.\d+)?)#\d{1,3}(?:\.\d?)?)?(?:#([BMPRAW]{3})#(\d{9})#)?)?(#(\d)#([\+-]?\d{1,2})#([\+-]?\d{1,4})#([\+-]?\d{1,3})#(?:\d\.\d{1,4})#(([\+-]?\d{1,3}\.\d{1,4})#([\+-]?\d{1,4})#([\+-]?\d{1,4})#(\d\.\d{1,4})#)?stop)?((M(\d{1,3})#(\d{1,2})(O([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#)*)+stop)?)",
        std::regex::ECMAScript);
    std::cmatch match;
    constexpr int kRounds = 64;
    double ours = 0, peer = 0;
    std::size_t allocations = 0, messages = 0;
    long sink = 0;
    for (auto _ : state) {
        for (int order = 0; order < 2; ++order) {
            const auto start = Clock::now();
            if ((order == 0) == (state.iterations() % 2 == 0)) {
                ZorvanTest::AllocationCounter counter;
                for (int i = 0; i < kRounds; ++i) {
                    const char* text = Messages[i % 4];
                    camera.ConsumePartialMessage(text, static_cast<int>(std::strlen(text)));
                    camera.ParsePartialMessage();
                }
                allocations += counter.Count();
                messages += kRounds;
                ours += std::chrono::duration<double>(Clock::now() - start).count();
            } else {
                for (int i = 0; i < kRounds; ++i) {
                    const char* text = Messages[i % 4];
                    std::regex_search(text, text + std::strlen(text), match, bare);
                    sink += match.length(0);
                }
                peer += std::chrono::duration<double>(Clock::now() - start).count();
            }
        }
        benchmark::DoNotOptimize(sink);
    }
    state.counters["messages_per_s"] = messages / ours;
    state.counters["bare_per_s"] = messages / peer;
    state.counters["ratio"] = peer / ours;
    state.counters["allocs_per_message"] = static_cast<double>(allocations) / static_cast<double>(messages);
}
BENCHMARK(BM_ResultMessages)->Iterations(2000);

// A peer that answers every burst of requests with one picture reply.
class PicturePeer {
public:
    explicit PicturePeer(const std::string& reply) : m_Reply(reply)
    {
        m_Listen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_Listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_Port = ntohs(address.sin_port);
        ::listen(m_Listen, 4);
        m_Thread = std::thread([this] { Serve(); });
    }
    ~PicturePeer()
    {
        m_Running = false;
        ::shutdown(m_Listen, SHUT_RDWR);
        ::close(m_Listen);
        m_Thread.join();
    }
    int Port() const { return m_Port; }
    // When the last reply's first byte went out.
    Clock::time_point SendStart() const { return Clock::time_point(Clock::duration(m_SendStart.load())); }

private:
    void Serve()
    {
        while (m_Running) {
            const int fd = ::accept(m_Listen, nullptr, nullptr);
            if (fd < 0)
                return;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                if (std::memchr(buffer, 'I', static_cast<std::size_t>(n)) == nullptr)
                    continue;
                m_SendStart = Clock::now().time_since_epoch().count();
                if (::send(fd, m_Reply.data(), m_Reply.size(), MSG_NOSIGNAL) < 0)
                    break;
                // Requests sent while the picture went out are answered by that one.
                while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
            }
            ::close(fd);
        }
    }

    std::string m_Reply;
    int m_Listen = -1;
    int m_Port = 0;
    std::atomic<bool> m_Running{true};
    std::atomic<Clock::rep> m_SendStart{0};
    std::thread m_Thread;
};

std::string Bitmap640x480()
{
    const std::uint32_t size = 54 + 1024 + 640 * 480;
    std::string file(size, '\x40');
    auto put4 = [&file](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            file[at + i] = static_cast<char>(value >> (8 * i));
    };
    std::fill(file.begin(), file.begin() + 54, '\0');
    file[0] = 'B';
    file[1] = 'M';
    put4(2, size);
    put4(10, 1078);
    put4(14, 40);
    put4(18, 640);
    put4(22, 480);
    file[26] = 1;
    file[28] = 8;
    for (int i = 0; i < 256; ++i) {
        file[54 + 4 * i] = file[55 + 4 * i] = file[56 + 4 * i] = static_cast<char>(i);
        file[57 + 4 * i] = 0;
    }
    return file;
}

void BM_PictureOverLoopback(benchmark::State& state)
{
    const std::string bitmap = Bitmap640x480();
    char header[32];
    std::snprintf(header, sizeof header, "1002%09zu", bitmap.size());
    const std::string reply = header + bitmap;
    PicturePeer peer(reply);

    CameraIFMO2D camera("bench");
    Configure(camera);
    camera.m_ip = "127.0.0.1";
    camera.m_port = peer.Port();
    camera.m_imageEnabled = true;
    camera.m_pictureInterval = 0ms;
    camera.SetModel(CameraIFMO2D::MODEL_O2D200);

    // The bare client: one request, then read the whole reply into one buffer.
    const int bare = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(peer.Port()));
    std::vector<char> buffer(reply.size());
    double ours = 0, peerSeconds = 0, worst = 0;
    long pictures = 0;
    for (auto _ : state) {
        // Ours: from the reply's first byte to the picture in the slot.
        camera.Start();
        while (camera.GetImage() == nullptr)
            std::this_thread::yield();
        const double seconds = std::chrono::duration<double>(Clock::now() - peer.SendStart()).count();
        camera.Stop();
        ours += seconds;
        worst = std::max(worst, seconds);
        ++pictures;

        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::send(fd, "1002L000000008\r\n1002I?\r\n", 24, MSG_NOSIGNAL);
        std::size_t got = 0;
        while (got < reply.size()) {
            const ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        peerSeconds += std::chrono::duration<double>(Clock::now() - peer.SendStart()).count();
        ::close(fd);
        state.SetIterationTime(seconds);
    }
    ::close(bare);
    state.counters["ours_ms"] = ours / pictures * 1e3;
    state.counters["bare_ms"] = peerSeconds / pictures * 1e3;
    state.counters["worst_ms"] = worst * 1e3;
    state.counters["ratio"] = ours / peerSeconds;
}
BENCHMARK(BM_PictureOverLoopback)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
