// The app file transfer and package installation, each beside its peer in
// the same run:
// - Upload and download of 64 MB in 64 KiB chunks through a C++ gRPC client
//   over loopback, beside writing and reading the same bytes to and from a
//   file in the same folder (fsync and rename included, as an upload does):
//   MB/s of each, the worst pass, and the ratio.
// - Installing a package of 1000 small files beside a bare `unzip` of it
//   into a fresh folder: time per pass, worst pass, ratio.

#include "apps/AppManager.h"
#include "apps/proto/zorvanapp.grpc.pb.h"

#include "core/Process.h"

#include "support/PythonScenario.h"

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// 64 MiB is a whole multiple of the chunk size, 1024 chunks of 64 KiB, so the loops that step by
// kChunkBytes end exactly on the total.
constexpr std::size_t kTotalBytes = 64u * 1024 * 1024;
constexpr std::size_t kChunkBytes = 64u * 1024;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A scratch working folder with Data/Apps, the manager serving one enabled
// app on loopback, and a client stub.
struct Rig {
    // The order matters: the working directory is changed and the folders are created before the
    // manager is constructed, and the server is started before the client asks for its port.
    Rig()
    {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/zorvan-bench-files-XXXXXX";
        folder = ::mkdtemp(pattern);
        std::filesystem::current_path(folder);
        std::filesystem::create_directories(folder / "Data/Projects");
        manager = std::make_unique<Zorvan::Apps::AppManager>();
        // The limit is twice the payload, 128 MiB, so the 64 MiB upload stays below it.
        manager->m_UploadSizeLimitBytes.store(2 * kTotalBytes);
        manager->AddApp("Bench");
        manager->EnableApp("Bench");
        manager->StartGrpcServer("127.0.0.1", ZorvanTest::FreeLoopbackPort(), {}, {}, {}, {}, {});
        auto channel =
            grpc::CreateChannel("127.0.0.1:" + std::to_string(manager->GetPort()), grpc::InsecureChannelCredentials());
        stub = zorvanapp::ZorvanApp::NewStub(channel);
        payload.assign(kChunkBytes, 'x');
        // Because 131 is odd, the low byte takes all 256 values before it repeats: 7, 138, 13 and
        // so on.
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(i * 131 + 7);
    }
    ~Rig()
    {
        // The manager goes first, while its folder still exists. The process then leaves the
        // folder before it is deleted.
        manager.reset();
        std::filesystem::current_path("/");
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder;
    std::unique_ptr<Zorvan::Apps::AppManager> manager;
    std::unique_ptr<zorvanapp::ZorvanApp::Stub> stub;
    std::string payload;
};

Rig& TheRig()
{
    // Built on the first call and kept until the process exits, so the benchmarks share one server
    // and one folder. Each fetches it before its timed loop, which keeps the set-up cost out of
    // the results.
    static Rig rig;
    return rig;
}

void Upload(Rig& rig)
{
    grpc::ClientContext context;
    zorvanapp::UploadFileResponse response;
    auto writer = rig.stub->UploadFile(&context, &response);
    zorvanapp::UploadFileRequest chunk;
    chunk.set_app_name("Bench");
    chunk.set_filename("Projects/big.bin");
    chunk.set_binary_mode(true);
    // One message object is reused for all 1024 writes, so the app name and filename travel with
    // every chunk.
    for (std::size_t sent = 0; sent < kTotalBytes; sent += kChunkBytes) {
        chunk.set_data(rig.payload);
        writer->Write(chunk);
    }
    // Tells the server that no more chunks follow. Finish then blocks until the server's status
    // arrives, so a timed pass includes the server's work after the last chunk.
    writer->WritesDone();
    const grpc::Status status = writer->Finish();
    // The call can fail in two ways: as a gRPC status, or as an OK status whose reply reports no
    // success.
    if (!status.ok() || !response.success())
        std::fprintf(stderr, "upload failed: %s %s\n", status.error_message().c_str(), response.error().c_str());
}

std::size_t Download(Rig& rig)
{
    grpc::ClientContext context;
    zorvanapp::DownloadFileRequest request;
    request.set_app_name("Bench");
    request.set_filename("Projects/big.bin");
    auto reader = rig.stub->DownloadFile(&context, request);
    zorvanapp::DownloadFileResponse message;
    std::size_t received = 0;
    // Read blocks for the next message and returns false once the stream has ended.
    while (reader->Read(&message))
        received += message.data().size();
    reader->Finish();
    return received;
}

// The peer of an upload: the same bytes in the same chunks into a
// temporary file beside the target, synced and renamed over it.
void WriteFile(Rig& rig)
{
    const std::filesystem::path target = rig.folder / "Data/Projects/plain.bin";
    const std::string temporary = (rig.folder / "Data/Projects/.plain.bin.tmp").string();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t sent = 0; sent < kTotalBytes; sent += kChunkBytes)
        if (::write(fd, rig.payload.data(), rig.payload.size()) < 0)
            break;
    ::fsync(fd);
    ::close(fd);
    // The temporary file sits in the target's folder, so the rename stays within one file system
    // and replaces the previous pass's file in one step.
    std::filesystem::rename(temporary, target);
}

std::size_t ReadFile(Rig& rig)
{
    std::ifstream in(rig.folder / "Data/Projects/plain.bin", std::ios::binary);
    std::string buffer(51200, '\0');
    std::size_t received = 0;
    // The last read comes up short and sets the stream's fail state, which ends the loop, but
    // gcount still reports its bytes: 1310 full buffers and then 36864 bytes.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        received += static_cast<std::size_t>(in.gcount());
    }
    return received;
}

// Our call and its peer interleaved pass by pass.
template <typename Ours, typename Peer>
void Beside(benchmark::State& state, Ours ours, Peer peer, double bytes)
{
    double oursTotal = 0, peerTotal = 0, oursWorst = 0, peerWorst = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        ours();
        const double a = Seconds(start);
        start = Clock::now();
        peer();
        const double b = Seconds(start);
        oursTotal += a;
        peerTotal += b;
        oursWorst = std::max(oursWorst, a);
        peerWorst = std::max(peerWorst, b);
        // Only our time is reported as the iteration time; the peer's time shows up in the
        // counters alone.
        state.SetIterationTime(a);
    }
    const double passes = static_cast<double>(state.iterations());
    // The install benchmark passes 0, which leaves out the throughput counters.
    if (bytes > 0) {
        // MB here means 10^6 bytes: 64 MiB is about 67.1 MB, so a mean pass of 0.5 s gives about
        // 134 MB/s.
        state.counters["ours_MB_per_s"] = bytes / 1e6 / (oursTotal / passes);
        state.counters["peer_MB_per_s"] = bytes / 1e6 / (peerTotal / passes);
    }
    state.counters["ours_worst_ms"] = oursWorst * 1e3;
    state.counters["peer_worst_ms"] = peerWorst * 1e3;
    // Above 1 means our call took longer than its peer.
    state.counters["ratio"] = oursTotal / peerTotal;
}

void BM_UploadBesideFileWrite(benchmark::State& state)
{
    Rig& rig = TheRig();
    Beside(
        state, [&] { Upload(rig); }, [&] { WriteFile(rig); }, static_cast<double>(kTotalBytes));
}
BENCHMARK(BM_UploadBesideFileWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DownloadBesideFileRead(benchmark::State& state)
{
    Rig& rig = TheRig();
    // Both files must exist before the first timed read.
    Upload(rig);
    WriteFile(rig);
    Beside(
        state, [&] { benchmark::DoNotOptimize(Download(rig)); }, [&] { benchmark::DoNotOptimize(ReadFile(rig)); },
        static_cast<double>(kTotalBytes));
}
BENCHMARK(BM_DownloadBesideFileRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InstallBesideUnzip(benchmark::State& state)
{
    Rig& rig = TheRig();
    const std::filesystem::path stage = rig.folder / "stage";
    std::filesystem::create_directories(stage / "Many");
    // The manifest and the 999 text files below make up the 1000. Each temporary stream closes its
    // file at the end of its statement, so everything is on hand when zip runs.
    std::ofstream(stage / "Many/zvapp.xml") << "<App name=\"Many\" version=\"1\"/>\n";
    for (int i = 0; i < 999; ++i)
        std::ofstream(stage / "Many" / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\n";
    const std::filesystem::path package = rig.folder / "Data/Projects/many.zip";
    System::ProcessOptions options;
    // Running zip inside the stage folder keeps the entry names relative, starting at Many.
    options.workingDirectory = stage.string();
    System::Run("zip", {"zip", "-r", "-q", package.string(), "./Many"}, options, std::chrono::seconds(120));
    int pass = 0;
    Beside(
        state,
        [&] {
            // Removing the previous install counts towards our time, just as the peer's clean-up
            // counts towards its own. On the first pass there is nothing to remove, which
            // remove_all accepts.
            std::filesystem::remove_all(rig.folder / "Data/Apps/Many");
            rig.manager->InstallApp("Projects/many.zip", false);
        },
        [&] {
            // The counter gives every pass a new folder name, so unzip never meets existing files.
            const std::filesystem::path out = rig.folder / ("unzipped" + std::to_string(pass++));
            System::ProcessOptions quiet;
            quiet.pipeStdout = true;
            System::Run("unzip", {"unzip", "-q", package.string(), "-d", out.string()}, quiet,
                        std::chrono::seconds(120));
            std::filesystem::remove_all(out);
        },
        0);
}
BENCHMARK(BM_InstallBesideUnzip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
