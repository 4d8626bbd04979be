// The bin-picking client: replies carrying a 640 x 480 bitmap from a server
// over loopback, per second, beside a bare client doing the same
// REQUEST-and-read loop into one buffer against the same server in the same
// run ("ratio" = our rate / the bare rate, want >= 0.8; "worst_ms" the
// slowest round's time per reply), and the heap allocations per reply of
// the collection and evaluation (the picture's own are the only ones
// wanted).
//
// The bare loop is the client's own protocol without the client: on every
// pass "REQUEST", then one read of up to 8192 bytes (what has arrived, else
// after a poll), the bytes only counted. Beside it, for the cost of that
// protocol itself, a bare client that asks once per reply and reads it
// whole ("bare_one_request_per_s", "ratio_one_request"). The server answers
// each burst of requests with one reply, so the clients that ask on every
// pass keep it sending ahead of their reads.
//
// Every side runs in turn while the others are stopped, each round on a new
// connection (the camera connects anew whenever it starts; a bare
// connection kept across rounds had grown its receive window over the
// rounds before), timed after its first 1 + kWarm replies, and watched by
// this thread in the same way, with a short sleep between looks.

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

constexpr int kWarm = 2; // replies of a new connection before the timing
constexpr int kReplies = 20; // timed replies per round

std::string Reply() { return "0000startPASS#1.0#2#3#4#5#6.5#7.0#BMP#308278#" + ZorvanBench::Bitmap640x480() + "stop"; }

// The pause between two looks at a side's progress, the same for every side:
// a waiter that spun took a core from the client it waited for, and the
// camera's slot lock besides.
void Glance() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

// A bare client: on its own thread, a new connection, 1 + kWarm untimed and
// then kReplies timed replies, each side waited for by the caller as it
// waits for the camera's pictures. Returns the seconds of the timed ones.
template <typename Loop>
double TimeBare(const ZorvanBench::ReplyPeer& peer, Loop loop)
{
    std::atomic<bool> warm{false}, done{false};
    std::thread reader([&] {
        const int socket = peer.Connect();
        if (loop(socket, 1 + kWarm))
            warm = true;
        if (warm)
            loop(socket, kReplies);
        warm = true;
        done = true;
        ::close(socket);
    });
    while (!warm)
        Glance();
    const auto start = Clock::now();
    while (!done)
        Glance();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    reader.join();
    return seconds;
}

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

    // One buffer as large as the client's accumulation; replies follow each
    // other, so a reply is whole when the bytes counted reach its end.
    std::vector<char> buffer(CameraBinPicking::AccumulationSize + CameraBinPicking::ReadSize);
    std::size_t received = 0;
    // The client's pass: REQUEST, what has arrived or else, after a poll of
    // up to 100 ms (ten times), one read; the bytes only counted.
    auto everyRead = [&](int socket, int replies) {
        received = 0;
        const std::size_t total = reply.size() * static_cast<std::size_t>(replies);
        while (received < total) {
            ::send(socket, "REQUEST", 7, MSG_NOSIGNAL);
            const std::size_t at = received % reply.size();
            const std::size_t room = std::min<std::size_t>(CameraBinPicking::ReadSize, buffer.size() - at);
            ssize_t n = ::recv(socket, buffer.data() + at, room, MSG_DONTWAIT);
            if (n < 0) {
                pollfd entry{socket, POLLIN, 0};
                int ready = 0;
                for (int attempt = 0; attempt < 10 && ready == 0; ++attempt)
                    ready = ::poll(&entry, 1, 100);
                if (ready == 0)
                    continue;
                n = ::recv(socket, buffer.data() + at, room, 0);
            }
            if (n <= 0)
                return false;
            received += static_cast<std::size_t>(n);
        }
        return true;
    };
    // REQUEST, then read until the reply is whole; replies times.
    auto onePerReply = [&](int socket, int replies) {
        for (int i = 0; i < replies; ++i) {
            ::send(socket, "REQUEST", 7, MSG_NOSIGNAL);
            std::size_t got = 0;
            while (got < reply.size()) {
                // Ask again when nothing came within 100 ms.
                pollfd entry{socket, POLLIN, 0};
                if (::poll(&entry, 1, 100) == 0) {
                    ::send(socket, "REQUEST", 7, MSG_NOSIGNAL);
                    continue;
                }
                const ssize_t n =
                    ::recv(socket, buffer.data() + got, std::min<std::size_t>(8192, buffer.size() - got), 0);
                if (n <= 0)
                    return false;
                got += static_cast<std::size_t>(n);
            }
        }
        return true;
    };

    double ours = 0, theirs = 0, once = 0, worst = 0, bareWorst = 0;
    long replies = 0;
    auto nextPicture = [&camera] {
        const auto last = camera.GetImage();
        while (camera.GetImage() == last)
            Glance();
    };
    for (auto _ : state) {
        // Ours: the loop as it runs, after the first picture of the
        // connection (which waits for the connection) and kWarm more.
        camera.Start();
        while (camera.GetImage() == nullptr)
            Glance();
        for (int i = 0; i < kWarm; ++i)
            nextPicture();
        const auto start = Clock::now();
        for (int i = 0; i < kReplies; ++i)
            nextPicture();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        camera.Stop();
        ours += seconds;
        worst = std::max(worst, seconds / kReplies);

        const double bareSeconds = TimeBare(peer, everyRead);
        theirs += bareSeconds;
        bareWorst = std::max(bareWorst, bareSeconds / kReplies);
        once += TimeBare(peer, onePerReply);
        replies += kReplies;
    }
    state.counters["replies_per_s"] = replies / ours;
    state.counters["bare_per_s"] = replies / theirs;
    state.counters["ratio"] = theirs / ours;
    state.counters["worst_ms"] = worst * 1e3;
    state.counters["bare_worst_ms"] = bareWorst * 1e3;
    state.counters["bare_one_request_per_s"] = replies / once;
    state.counters["ratio_one_request"] = once / ours;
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

// A reply with a picture once the slot's last picture has been let go: the
// released picture is rebuilt, so only the shared pointer's own small
// block is allocated per reply.
void BM_AllocationsPerBitmapReply(benchmark::State& state)
{
    CameraBinPicking camera("bench");
    camera.m_imageEnabled = true;
    camera.BeginConnection();
    const std::string reply = Reply();
    camera.Receive(reply.data(), static_cast<int>(reply.size()));
    camera.Receive(reply.data(), static_cast<int>(reply.size()));
    std::size_t allocations = 0, bytes = 0;
    long replies = 0;
    for (auto _ : state) {
        ZorvanTest::AllocationCounter counter;
        camera.Receive(reply.data(), static_cast<int>(reply.size()));
        allocations += counter.Count();
        bytes += counter.Bytes();
        ++replies;
    }
    state.counters["allocs_per_reply"] = static_cast<double>(allocations) / static_cast<double>(replies);
    state.counters["bytes_per_reply"] = static_cast<double>(bytes) / static_cast<double>(replies);
}
BENCHMARK(BM_AllocationsPerBitmapReply);

} // namespace

BENCHMARK_MAIN();
