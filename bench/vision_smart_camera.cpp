// The smart camera's receive path. Result messages evaluated per second
// through ParsePartialMessage beside a bare std::regex_search of the same
// pattern on the same texts, interleaved in one run ("ratio" = our rate /
// the bare rate, want >= 0.8; "allocs_per_message" once warmed up). And a
// 308278-byte bitmap over loopback, request to the image slot, beside a
// bare client reading the same reply from the same peer in the same run,
// each from the reply's first byte ("ratio" = our time / the bare time per
// picture, want <= 1.5; "ratio_median" the same of the medians, which a
// preemption of one side on a loaded machine moves less). The peer answers
// one picture request per connection, so the recorded first byte is the
// timed picture's.

#include "vision/CameraIFMO2D.h"

#include "ReplyPeer.h"

#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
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

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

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
    const std::regex bare(Zorvan::Camera::SmartCameraResultPattern, std::regex::ECMAScript);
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

void BM_PictureOverLoopback(benchmark::State& state)
{
    const std::string bitmap = ZorvanBench::Bitmap640x480();
    char header[32];
    std::snprintf(header, sizeof header, "1002%09zu", bitmap.size());
    const std::string reply = header + bitmap;
    ZorvanBench::ReplyPeer peer(reply, "I", 1);

    CameraIFMO2D camera("bench");
    Configure(camera);
    camera.m_ip = "127.0.0.1";
    camera.m_port = peer.Port();
    camera.m_imageEnabled = true;
    camera.SetModel(CameraIFMO2D::MODEL_O2D200);
    // The default picture interval of 1 s; the camera's clock moves on by
    // 2 s before each picture, so it asks at once, and once, as it would
    // after a second. (An interval of 0 asked again on every pass while the
    // picture arrived, a request per 8 KiB that no configured camera sends.)
    std::atomic<std::int64_t> offsetNs{0};
    camera.SetClock([&offsetNs] { return Clock::now() + std::chrono::nanoseconds(offsetNs.load()); });

    // The bare client: one request, then read the whole reply into one
    // buffer, on a thread of its own while this one waits for it the way it
    // waits for the camera's loop (a waiting thread that shares the loaded
    // machine with only one of the two would favour the other).
    std::vector<char> buffer(reply.size());
    double ours = 0, peerSeconds = 0, worst = 0, bareWorst = 0;
    long pictures = 0;
    std::vector<double> oursEach, bareEach;
    for (auto _ : state) {
        // Ours: from the reply's first byte to the picture in the slot.
        offsetNs += std::chrono::nanoseconds(2s).count();
        camera.Start();
        while (camera.GetImage() == nullptr)
            std::this_thread::yield();
        const double seconds = std::chrono::duration<double>(Clock::now() - peer.SendStart()).count();
        camera.Stop();
        ours += seconds;
        worst = std::max(worst, seconds);
        oursEach.push_back(seconds);
        ++pictures;

        const int fd = peer.Connect();
        std::atomic<bool> done{false};
        std::thread reader([&] {
            ::send(fd, "1002L000000008\r\n1002I?\r\n", 24, MSG_NOSIGNAL);
            std::size_t got = 0;
            while (got < reply.size()) {
                const ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            done = true;
        });
        while (!done)
            std::this_thread::yield();
        const double bareSeconds = std::chrono::duration<double>(Clock::now() - peer.SendStart()).count();
        reader.join();
        peerSeconds += bareSeconds;
        bareWorst = std::max(bareWorst, bareSeconds);
        bareEach.push_back(bareSeconds);
        ::close(fd);
        state.SetIterationTime(seconds);
    }
    state.counters["ours_ms"] = ours / pictures * 1e3;
    state.counters["bare_ms"] = peerSeconds / pictures * 1e3;
    state.counters["worst_ms"] = worst * 1e3;
    state.counters["bare_worst_ms"] = bareWorst * 1e3;
    state.counters["ratio"] = ours / peerSeconds;
    state.counters["ratio_median"] = Median(oursEach) / Median(bareEach);
}
BENCHMARK(BM_PictureOverLoopback)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
