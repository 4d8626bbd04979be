// The bin-picking client: replies carrying a 640 x 480 bitmap from a server
// over loopback, per second, beside a bare client doing the same
// REQUEST-and-read loop into one buffer against the same server in the same
// run ("ratio" = our rate / the bare rate, want >= 0.8; "worst_ms" the
// slowest round's time per reply), each measured while the other is
// stopped, and the heap
// allocations per reply of the collection and evaluation (the picture's own
// are the only ones wanted).

#include "vision/CameraBinPicking.h"

#include "ReplyPeer.h"

#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Zorvan::Camera::CameraBinPicking;

std::string Reply() { return "0000startPASS#1.0#2#3#4#5#6.5#7.0#BMP#308278#" + ZorvanBench::Bitmap640x480() + "stop"; }

void BM_RepliesWithBitmap(benchmark::State& state)
{
    const std::string reply = Reply();
    ZorvanBench::ReplyPeer peer(reply, "REQUEST");
    CameraBinPicking camera("bench");
    camera.m_active = true;
    camera.m_imageEnabled = true;
    camera.m_ip = "127.0.0.1";
    camera.m_port = peer.Port();
    camera.m_up = {1, 0, 0};
    camera.m_look = {0, 0, -1};

    std::vector<char> buffer(CameraBinPicking::AccumulationSize);
    const int bare = peer.Connect();
    constexpr int kReplies = 5;
    double ours = 0, theirs = 0, worst = 0, bareWorst = 0;
    long replies = 0;
    for (auto _ : state) {
        // Ours: the loop as it runs, kReplies new pictures after the first
        // of the connection (which waits for the connection).
        camera.Start();
        while (camera.GetImage() == nullptr)
            std::this_thread::yield();
        auto start = Clock::now();
        for (int i = 0; i < kReplies; ++i) {
            const auto last = camera.GetImage();
            while (camera.GetImage() == last)
                std::this_thread::yield();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ours += seconds;
        worst = std::max(worst, seconds / kReplies);
        // Stopped while the bare client runs, which has the machine to
        // itself in turn; its loop runs on a thread of its own while this
        // one waits for it as it waits for the camera.
        camera.Stop();

        std::atomic<bool> done{false};
        start = Clock::now();
        std::thread reader([&] {
            // REQUEST, read until the reply is whole, kReplies times.
            for (int i = 0; i < kReplies; ++i) {
                ::send(bare, "REQUEST", 7, MSG_NOSIGNAL);
                std::size_t got = 0;
                while (got < reply.size()) {
                    // Like the client, ask again when nothing came within
                    // 100 ms (the server ignores requests that came while
                    // it answered).
                    pollfd entry{bare, POLLIN, 0};
                    if (::poll(&entry, 1, 100) == 0) {
                        ::send(bare, "REQUEST", 7, MSG_NOSIGNAL);
                        continue;
                    }
                    const ssize_t n =
                        ::recv(bare, buffer.data() + got, std::min<std::size_t>(8192, buffer.size() - got), 0);
                    if (n <= 0)
                        break;
                    got += static_cast<std::size_t>(n);
                }
            }
            done = true;
        });
        while (!done)
            std::this_thread::yield();
        const double bareSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        reader.join();
        theirs += bareSeconds;
        bareWorst = std::max(bareWorst, bareSeconds / kReplies);
        replies += kReplies;
    }
    ::close(bare);
    state.counters["replies_per_s"] = replies / ours;
    state.counters["bare_per_s"] = replies / theirs;
    state.counters["ratio"] = theirs / ours;
    state.counters["worst_ms"] = worst * 1e3;
    state.counters["bare_worst_ms"] = bareWorst * 1e3;
}
BENCHMARK(BM_RepliesWithBitmap)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_AllocationsPerPlainReply(benchmark::State& state)
{
    CameraBinPicking camera("bench");
    camera.BeginConnection();
    const std::string reply = "0000startPASS#1.0#2#3#4#5#6.5#7.0stop";
    camera.Receive(reply.data(), static_cast<int>(reply.size()));
    std::size_t allocations = 0;
    long replies = 0;
    for (auto _ : state) {
        ZorvanTest::AllocationCounter counter;
        camera.Receive(reply.data(), static_cast<int>(reply.size()));
        allocations += counter.Count();
        ++replies;
    }
    state.counters["allocs_per_reply"] = static_cast<double>(allocations) / static_cast<double>(replies);
}
BENCHMARK(BM_AllocationsPerPlainReply);

} // namespace

BENCHMARK_MAIN();
