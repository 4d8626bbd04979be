// CRI file transfer on one connection over loopback, with the robot master
// in simulation and a stand-in of the main loop publishing STATUS every
// 25 ms:
//  - a 10 MB Base64 download with the default 25 ms pause per chunk and with
//    none: MB/s of file content, and the gaps between STATUS frames at the
//    client (p99 and worst) beside the same time without a download;
//  - an upload of 10 MB in 10240-byte Base64 chunks through the rows
//    (decode, temporary file, rename) beside writing the decoded bytes to a
//    file with an ofstream (ratio).

#include "bench/LoopbackBench.h"
#include "config/StateSingleton.h"
#include "core/Base64.h"
#include "cri/CRIRobotBinding.h"
#include "cri/CRIServer.h"
#include "robot/RobotMaster.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using ZorvanBench::LoopbackPair;
using ZorvanBench::SendAll;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Zorvan::CRIServer;
namespace fs = std::filesystem;

constexpr std::size_t FileBytes = 10 * 1024 * 1024;

std::shared_ptr<Zorvan::RobotMaster> Robot()
{
    static const auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    return robot;
}

std::string RandomBytes(std::size_t size)
{
    std::mt19937 random(11);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xff);
    return bytes;
}

// A data folder below the working directory with the 10 MB file in it.
const fs::path& DataRoot()
{
    static const fs::path root = [] {
        const fs::path path = fs::absolute("bench_cri_files_root");
        fs::create_directories(path / "Data" / "Programs");
        std::ofstream(path / "Data" / "Programs" / "ten.bin", std::ios::binary) << RandomBytes(FileBytes);
        Zorvan::StateSingleton::Instance().m_RootPath = path;
        return path;
    }();
    return root;
}

// A started, active connection and a thread publishing STATUS every 25 ms.
struct Session {
    std::unique_ptr<CRIServer> connection;
    int client = -1;
    std::atomic<bool> stop{false};
    std::thread publisher;

    explicit Session(std::chrono::milliseconds pause)
    {
        DataRoot();
        const auto [server, clientFd] = LoopbackPair();
        client = clientFd;
        connection =
            std::make_unique<CRIServer>(1, Zorvan::BindCRIRobot(Robot()), std::weak_ptr<Zorvan::ProjectManager>(),
                                        std::weak_ptr<Zorvan::Cloud::MqttClient>(), server);
        connection->SetIgnoreTimeout(true);
        connection->SkipConfigurationBurst();
        connection->SetDownloadChunkPause(pause);
        connection->SetActive(true, false);
        connection->StartServer();
        publisher = std::thread([this] {
            DataTypes::RobotState state;
            auto next = Clock::now();
            while (!stop) {
                connection->SetCurrentPos(state);
                connection->PublishData();
                next += 25ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Session()
    {
        stop = true;
        publisher.join();
        connection->StopServer();
        ::close(client);
    }
};

// Reads frames until the download's finish line (or, without download,
// for the time given); the STATUS arrival times and the bytes read.
struct Reading {
    std::vector<Clock::time_point> status;
    bool finished = false;
};

Reading ReadClient(int fd, bool download, std::chrono::milliseconds time)
{
    Reading reading;
    std::string buffer;
    char chunk[65536];
    const auto deadline = Clock::now() + time;
    while (Clock::now() < deadline) {
        pollfd descriptor{fd, POLLIN, 0};
        if (::poll(&descriptor, 1, 100) != 1)
            continue;
        const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
        if (received <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(received));
        std::size_t begin = 0;
        for (std::size_t end; (end = buffer.find('\n', begin)) != std::string::npos; begin = end + 1) {
            const std::string_view line(buffer.data() + begin, end - begin);
            if (line.find(" STATUS ") != std::string_view::npos && line.find(" STATUS ") < 16)
                reading.status.push_back(Clock::now());
            else if (download && line.find("CMD DownloadFileFinished") != std::string_view::npos)
                reading.finished = true;
        }
        buffer.erase(0, begin);
        if (reading.finished)
            break;
    }
    return reading;
}

void ReportGaps(benchmark::State& state, const std::vector<Clock::time_point>& status)
{
    std::vector<double> gaps;
    for (std::size_t i = 1; i < status.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(status[i] - status[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    if (gaps.empty())
        return;
    state.counters["status_gap_p99_ms"] = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
    state.counters["status_gap_max_ms"] = gaps.back();
    state.counters["status_frames"] = static_cast<double>(status.size());
}

// Arg 0: no download, STATUS only for 3 s. Arg 25 and 0 below it: a
// download with that pause per chunk (ms); 25 is the system's.
void BM_StatusWithoutDownload(benchmark::State& state)
{
    for (auto _ : state) {
        Session session(25ms);
        const auto start = Clock::now();
        const Reading reading = ReadClient(session.client, false, 3s);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        ReportGaps(state, reading.status);
    }
}
BENCHMARK(BM_StatusWithoutDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Base64Download10MB(benchmark::State& state)
{
    for (auto _ : state) {
        Session session(std::chrono::milliseconds(state.range(0)));
        const auto start = Clock::now();
        SendAll(session.client, "CRISTART 7 CMD DownloadFile 1 Programs/ten.bin CRIEND");
        const Reading reading = ReadClient(session.client, true, 120s);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (!reading.finished)
            state.SkipWithError("download did not finish");
        state.counters["MB_per_s"] = static_cast<double>(FileBytes) / (1024.0 * 1024.0) / seconds;
        ReportGaps(state, reading.status);
    }
}
BENCHMARK(BM_Base64Download10MB)->Arg(25)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The upload frames of the 10 MB file, in 10240-byte chunks.
const std::vector<std::string>& UploadFrames()
{
    static const std::vector<std::string> frames = [] {
        const std::string bytes = RandomBytes(FileBytes);
        std::vector<std::string> result;
        result.push_back("CRISTART 1 CMD UploadFileInit Programs/up.bin 1024 1 CRIEND");
        for (std::size_t i = 0; i * 10240 < bytes.size(); ++i)
            result.push_back(
                "CRISTART 2 CMD UploadFileChunk " + std::to_string(i) + " " +
                Base64::Encode(bytes.data() + i * 10240, std::min<std::size_t>(10240, bytes.size() - i * 10240)) +
                " CRIEND");
        result.push_back("CRISTART 3 CMD UploadFileFinish CRIEND");
        return result;
    }();
    return frames;
}

// The upload rows run on the caller's thread (ParseMessage, the reader's
// work without the socket), beside the same bytes written with an
// ofstream; the ratio of the two times.
void BM_UploadChunksBesideFileWrite(benchmark::State& state)
{
    DataRoot();
    const std::vector<std::string>& frames = UploadFrames();
    std::vector<std::string> decoded;
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
        const std::string& frame = frames[i];
        const std::size_t begin = frame.find(' ', 31) + 1;
        const std::vector<unsigned char> bytes = Base64::Decode(frame.substr(begin, frame.size() - 7 - begin));
        decoded.emplace_back(bytes.begin(), bytes.end());
    }
    const auto [server, client] = LoopbackPair();
    CRIServer connection(1, Zorvan::BindCRIRobot(Robot()), std::weak_ptr<Zorvan::ProjectManager>(),
                         std::weak_ptr<Zorvan::Cloud::MqttClient>(), server);
    connection.SetActive(true, false);
    double uploadSeconds = 0, plainSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (const std::string& frame : frames) {
            std::string copy = frame;
            connection.ParseMessage(copy.data(), static_cast<int>(copy.size()));
        }
        const double upload = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(upload);
        uploadSeconds += upload;

        start = Clock::now();
        {
            std::ofstream out(DataRoot() / "Data" / "Programs" / "plain.bin", std::ios::binary | std::ios::trunc);
            for (const std::string& bytes : decoded)
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        plainSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["upload_MB_per_s"] = rounds * FileBytes / (1024.0 * 1024.0) / uploadSeconds;
    state.counters["ofstream_MB_per_s"] = rounds * FileBytes / (1024.0 * 1024.0) / plainSeconds;
    state.counters["time_ratio"] = uploadSeconds / plainSeconds;
    ::close(client);
}
BENCHMARK(BM_UploadChunksBesideFileWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
