// The position interface's work on the control cycle: GetJoints with joint
// and with Cartesian targets on the six-axis arm (queues of 3 and 10
// targets), beside a bare SetJoints + SetPosition of the same clone (the
// inverse solution a Cartesian target costs at least), and
// SetCurrentPosition; then Consume + Parse per received frame. Every cycle
// benchmark reports mean, p99 and maximum per call and the heap allocations
// per cycle. Last, streaming over loopback: "Pos J ..." frames answered
// "OK" per second while a 250 Hz publisher sends the position on the same
// connection, interleaved batch by batch with a bare C server that answers
// "OK" beside its own 250 Hz publisher ("ours_per_s", "bare_per_s",
// "ratio", and "ratio_median" of the pairs of batches).

#include "kinematics/RobotKinematicArticulatedArm6Axis.h"
#include "position/Interpolator.h"
#include "position/PositionInterface.h"

#include "bench/KinematicsBench.h"
#include "bench/LoopbackBench.h"
#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Zorvan::Kinematic::JointArray;
using Zorvan::Kinematic::RobotKinematic;
using Zorvan::Network::PositionInterface::Interpolator;
using Zorvan::Network::PositionInterface::PositionInterface;
using Zorvan::Network::PositionInterface::TargetPosition;
using Clock = std::chrono::steady_clock;

const JointArray kCentre{10, 20, -30, 40, 50, 60};

std::unique_ptr<RobotKinematic> SixAxis()
{
    auto k = std::make_unique<Zorvan::Kinematic::RobotKinematicArticulatedArm6Axis>();
    ZorvanBench::SetLimits(*k, {{-120, 120}, {-180, 100}, {-180, 180}, {-180, 180}, {-180, 180}, {-180, 180}});
    k->m_Limits.jointVel.fill(100.0f);
    return k;
}

// Per-call times and allocations of a cycle benchmark.
class CycleStats {
public:
    CycleStats() { m_Nanoseconds.reserve(kKept); }

    template <typename Call>
    void Time(benchmark::State& state, Call&& call)
    {
        ZorvanTest::AllocationCounter counter;
        const auto start = Clock::now();
        call();
        const auto took = Clock::now() - start;
        m_Allocations += counter.Count();
        const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
        if (m_Nanoseconds.size() < kKept)
            m_Nanoseconds.push_back(ns);
        m_Max = std::max(m_Max, ns);
        m_Sum += ns;
        ++m_Calls;
        state.SetIterationTime(ns * 1e-9);
    }
    void Report(benchmark::State& state)
    {
        if (m_Calls == 0)
            return;
        std::sort(m_Nanoseconds.begin(), m_Nanoseconds.end());
        state.counters["mean_us"] = m_Sum / static_cast<double>(m_Calls) / 1000.0;
        state.counters["p99_us"] = m_Nanoseconds[static_cast<std::size_t>(0.99 * (m_Nanoseconds.size() - 1))] / 1000.0;
        state.counters["max_us"] = m_Max / 1000.0;
        state.counters["allocs_per_cycle"] = static_cast<double>(m_Allocations) / static_cast<double>(m_Calls);
    }

private:
    static constexpr std::size_t kKept = 1 << 20;
    std::vector<double> m_Nanoseconds;
    double m_Max = 0;
    double m_Sum = 0;
    std::size_t m_Allocations = 0;
    std::size_t m_Calls = 0;
};

// A slow circle around the centre pose: in joints (each joint half a
// degree) or as the TCP (2 mm), one target every 10 ms.
struct Stream {
    explicit Stream(bool cartesian) : cartesian(cartesian)
    {
        auto k = SixAxis();
        k->SetJoints(kCentre, false);
        centre = k->m_Tcp.GetTranslation();
        k->m_Tcp.GetABCDeg(&abc.x, &abc.y, &abc.z);
    }
    TargetPosition Next(Clock::time_point time)
    {
        const double phase = 0.05 * static_cast<double>(count++);
        TargetPosition t;
        t.time = time;
        if (cartesian) {
            t.position = DataTypes::Vector3{centre.x + static_cast<float>(2 * std::sin(phase)),
                                            centre.y + static_cast<float>(2 * std::cos(phase) - 2), centre.z};
            t.orientation = abc;
        } else {
            std::array<float, 6> j{};
            for (int i = 0; i < 6; ++i)
                j[i] = kCentre[i] + static_cast<float>(0.5 * std::sin(phase + i));
            t.joints = j;
        }
        return t;
    }
    bool cartesian;
    DataTypes::Vector3 centre;
    DataTypes::Vector3 abc;
    long count = 0;
};

// GetJoints every 4 ms with the queue topped up to `queued` targets, 10 ms
// apart, before each cycle (outside the timing).
void GetJoints(benchmark::State& state, bool cartesian)
{
    const std::size_t queued = static_cast<std::size_t>(state.range(0));
    Clock::time_point now = Clock::now();
    Interpolator interpolator(SixAxis());
    interpolator.SetClock([&now] { return now; });
    std::unique_ptr<RobotKinematic> live = SixAxis();
    Stream stream(cartesian);
    DataTypes::RobotState robot;
    robot.targetJointPos = kCentre;
    auto forward = [&] {
        live->SetJoints(robot.targetJointPos, false);
        robot.tcp = live->m_Tcp;
        robot.UpdateABC();
    };
    forward();
    Clock::time_point last = now;
    auto topUp = [&] {
        while (interpolator.GetQueueSize() < queued) {
            last += 10ms;
            interpolator.Push(stream.Next(last));
        }
    };
    // Warm-up: the interval average settles at 10 ms.
    for (int n = 0; n < 100; ++n) {
        now += 4ms;
        topUp();
        robot.targetJointPos = interpolator.GetJoints(robot);
        forward();
    }
    CycleStats stats;
    for (auto _ : state) {
        now += 4ms;
        topUp();
        stats.Time(state, [&] { robot.targetJointPos = interpolator.GetJoints(robot); });
        forward();
        benchmark::DoNotOptimize(robot.targetJointPos);
    }
    stats.Report(state);
}

// The inverse solution alone on a clone, as GetJoints runs it for a
// Cartesian target: forward kinematics of the commanded joints, then the
// inverse of a nearby pose.
void BareSetJointsSetPosition(benchmark::State& state)
{
    std::unique_ptr<RobotKinematic> k = SixAxis();
    Stream stream(true);
    std::vector<DataTypes::Matrix44> poses;
    std::vector<JointArray> joints;
    for (int n = 0; n < 64; ++n) {
        const TargetPosition t = stream.Next(Clock::now());
        DataTypes::Matrix44 pose;
        pose.SetRotationABCDeg(t.orientation->x, t.orientation->y, t.orientation->z);
        pose.SetTranslation(*t.position);
        k->SetPosition(pose, kCentre);
        JointArray solved{};
        k->GetJoints(solved);
        poses.push_back(pose);
        joints.push_back(solved);
    }
    CycleStats stats;
    std::size_t i = 0;
    for (auto _ : state) {
        const JointArray& from = joints[i % joints.size()];
        const DataTypes::Matrix44& to = poses[(i + 1) % poses.size()];
        ++i;
        stats.Time(state, [&] {
            k->SetJoints(from, false);
            k->SetPosition(to, from);
        });
        benchmark::DoNotOptimize(k->m_Joints);
    }
    stats.Report(state);
}

void SetCurrentPosition(benchmark::State& state)
{
    PositionInterface pi;
    DataTypes::RobotState robot;
    robot.targetJointPos = kCentre;
    CycleStats stats;
    for (auto _ : state) {
        robot.targetJointPos[0] += 0.001f;
        stats.Time(state, [&] { pi.SetCurrentPosition(robot); });
    }
    stats.Report(state);
}

// One received frame framed and parsed (no client: the reply is dropped at
// once), per frame.
void ConsumeAndParse(benchmark::State& state, const char* frame)
{
    PositionInterface pi;
    const std::string bytes = frame;
    ZorvanBench::TimeBatches(state, 1, [&](int) { pi.Consume(bytes); });
}

// ---- Streaming over loopback ----------------------------------------------

constexpr auto kPublishPeriod = 4ms;
const std::string kPosFrame = "MSGSTART Pos J 10.5 20 -30.25 40 50 60 MSGEND";
const std::string kOkFrame = "MSGSTART OK MSGEND";

// Runs body every 4 ms on a thread of its own until destroyed.
class Every4Ms {
public:
    template <typename Body>
    explicit Every4Ms(Body body)
        : m_Thread([this, body] {
              auto next = Clock::now();
              while (!m_Stop.load()) {
                  next += kPublishPeriod;
                  std::this_thread::sleep_until(next);
                  body();
              }
          })
    {
    }
    ~Every4Ms()
    {
        m_Stop = true;
        m_Thread.join();
    }

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// A streaming client of a server on 127.0.0.1:port (Nagle off, as the
// server's own socket is the one measured): each exchange sends a target
// frame and reads until an "OK" frame has come; published frames between
// are skipped.
class StreamClient {
public:
    explicit StreamClient(unsigned port)
    {
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        const int one = 1;
        ::setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~StreamClient() { ::close(m_Fd); }
    bool Exchange()
    {
        if (!ZorvanBench::SendAll(m_Fd, kPosFrame))
            return false;
        char chunk[4096];
        for (;;) {
            const std::size_t ok = m_Received.find(kOkFrame);
            if (ok != std::string::npos) {
                m_Received.erase(0, ok + kOkFrame.size());
                return true;
            }
            // Published frames: keep only a tail that may hold the start of "OK".
            if (m_Received.size() > kOkFrame.size())
                m_Received.erase(0, m_Received.size() - kOkFrame.size());
            const ssize_t n = ::recv(m_Fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            m_Received.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int m_Fd = -1;
    std::string m_Received;
};

// The peer: a plain blocking C server for one client that answers each
// frame "OK", with a thread beside it that sends a position frame every
// 4 ms on the same socket; Nagle off.
class BareServer {
public:
    BareServer()
    {
        m_Listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_Listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_Port = ntohs(address.sin_port);
        m_Server = std::thread([this] { Serve(); });
    }
    ~BareServer()
    {
        m_Publisher.reset();
        ::shutdown(m_Client.load(), SHUT_RDWR);
        m_Server.join();
        ::close(m_Client.load());
        ::close(m_Listener);
    }
    unsigned Port() const { return m_Port; }

private:
    void Send(const char* bytes, std::size_t size)
    {
        std::lock_guard lock(m_SendMutex);
        ::send(m_Client.load(), bytes, size, MSG_NOSIGNAL);
    }
    void Serve()
    {
        const int fd = ::accept(m_Listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_Client = fd;
        const std::string position = "MSGSTART Pos J 10 20 -30 40 50 60 E 0 0 0 C 400 50 300 180 0 90 MSGEND";
        m_Publisher = std::make_unique<Every4Ms>([this, position] { Send(position.data(), position.size()); });
        char buffer[256];
        std::string pending;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find("MSGEND")) != std::string::npos;) {
                pending.erase(0, end + 6);
                Send(kOkFrame.data(), kOkFrame.size());
            }
        }
    }

    int m_Listener = -1;
    std::atomic<int> m_Client{-1};
    unsigned m_Port = 0;
    std::mutex m_SendMutex;
    std::unique_ptr<Every4Ms> m_Publisher;
    std::thread m_Server;
};

// Batches of exchanges, ours and the bare server's in turn.
void StreamingBesideBareServer(benchmark::State& state)
{
    const int batch = static_cast<int>(state.range(0));
    PositionInterface pi(SixAxis());
    pi.SetPort(static_cast<unsigned>(ZorvanBench::FreeLoopbackPort()));
    pi.Start();
    while (!pi.IsRunning())
        std::this_thread::sleep_for(1ms);
    // The robot master's cycle hands the position over every 4 ms.
    DataTypes::RobotState robot;
    robot.targetJointPos = kCentre;
    Every4Ms cycle([&] { pi.SetCurrentPosition(robot); });
    StreamClient ours(pi.GetPort());
    while (!pi.IsAvailable())
        std::this_thread::sleep_for(1ms);

    BareServer bareServer;
    StreamClient bare(bareServer.Port());

    double oursSeconds = 0, bareSeconds = 0;
    std::vector<double> ratios;
    bool oursFirst = true, ok = true;
    auto run = [&](StreamClient& client) {
        const auto start = Clock::now();
        for (int i = 0; i < batch && ok; ++i)
            ok = client.Exchange();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        const double first = run(oursFirst ? ours : bare);
        const double second = run(oursFirst ? bare : ours);
        (oursFirst ? oursSeconds : bareSeconds) += first;
        (oursFirst ? bareSeconds : oursSeconds) += second;
        ratios.push_back(oursFirst ? second / first : first / second);
        oursFirst = !oursFirst;
        state.SetIterationTime(first + second);
    }
    if (!ok)
        state.SkipWithError("a connection ended");
    const double exchanges = static_cast<double>(state.iterations()) * batch;
    state.counters["ours_per_s"] = oursSeconds > 0 ? exchanges / oursSeconds : 0;
    state.counters["bare_per_s"] = bareSeconds > 0 ? exchanges / bareSeconds : 0;
    state.counters["ratio"] = oursSeconds > 0 ? bareSeconds / oursSeconds : 0;
    // Per pair of neighbouring batches: a load spike on the shared machine
    // that hits one batch moves the mean ratio, not the median.
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    pi.Stop();
}

} // namespace

BENCHMARK(StreamingBesideBareServer)->Arg(100)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GetJoints, JointTargets, false)->Arg(3)->Arg(10)->UseManualTime();
BENCHMARK_CAPTURE(GetJoints, CartesianTargets, true)->Arg(3)->Arg(10)->UseManualTime();
BENCHMARK(BareSetJointsSetPosition)->UseManualTime();
BENCHMARK(SetCurrentPosition)->UseManualTime();
BENCHMARK_CAPTURE(ConsumeAndParse, JointFrame, "MSGSTART Pos J 10.5 20 -30.25 40 50 60 MSGEND")->UseManualTime();
BENCHMARK_CAPTURE(ConsumeAndParse, CartesianFrame, "MSGSTART Pos C 512.25 -20.5 300 180 0 90 E 100 0 0 MSGEND")
    ->UseManualTime();
