// Camera image encodings beside the bare libraries they are built on, in
// the same run with interleaved batches (ours, then the peer, round after
// round), so that machine load hits both alike:
// - the compressed CRI text of the 640 x 480 bitmap beside one zlib deflate
//   (same parameters, deflateBound buffer) plus OpenSSL's EVP_EncodeBlock
//   of its output ("ratio" = peer time / our time, want >= 0.9);
// - the cloud JPEG of 800 x 600 RGB24 and YUV pixels beside one bare
//   libjpeg compression of the same pixels and settings (ratio as above);
// - SetImage while the encoding thread works on 800 x 600 images beside
//   SetImage with the encoder idle ("p99_ratio", want <= 2).
// Each reports mean, p99 and worst per call for both sides.

#include "SourcePaths.h"
#include "imaging/Image.h"
#include "vision/CameraInterface.h"

#include "core/Vector3.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

namespace {

using namespace Zorvan::Imaging;
using Clock = std::chrono::steady_clock;

struct Samples {
    std::vector<double> ns;
    double Mean() const
    {
        double sum = 0;
        for (double v : ns)
            sum += v;
        return ns.empty() ? 0 : sum / static_cast<double>(ns.size());
    }
    double Percentile(double p) const
    {
        if (ns.empty())
            return 0;
        std::vector<double> sorted = ns;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
    }
    double Worst() const { return ns.empty() ? 0 : *std::max_element(ns.begin(), ns.end()); }
};

double TimeNs(const std::function<void()>& call)
{
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// rounds x (batch of ours, batch of the peer), each call timed alone; the
// side that goes first alternates from round to round.
void Interleave(int rounds, int batch, const std::function<void()>& ours, const std::function<void()>& peer,
                Samples& oursSamples, Samples& peerSamples)
{
    for (int r = 0; r < rounds; ++r)
        for (int side = 0; side < 2; ++side) {
            const bool oursNow = (side == 0) == (r % 2 == 0);
            for (int i = 0; i < batch; ++i)
                (oursNow ? oursSamples : peerSamples).ns.push_back(TimeNs(oursNow ? ours : peer));
        }
}

void Report(benchmark::State& state, const Samples& ours, const Samples& peer)
{
    state.counters["ours_mean_us"] = ours.Mean() / 1e3;
    state.counters["ours_p99_us"] = ours.Percentile(0.99) / 1e3;
    state.counters["ours_worst_us"] = ours.Worst() / 1e3;
    state.counters["peer_mean_us"] = peer.Mean() / 1e3;
    state.counters["peer_p99_us"] = peer.Percentile(0.99) / 1e3;
    state.counters["peer_worst_us"] = peer.Worst() / 1e3;
    state.counters["ratio"] = ours.Mean() > 0 ? peer.Mean() / ours.Mean() : 0;
    // The medians' ratio, robust against load spikes on a shared machine.
    state.counters["median_ratio"] = ours.Percentile(0.5) > 0 ? peer.Percentile(0.5) / ours.Percentile(0.5) : 0;
}

std::vector<unsigned char> Fixture()
{
    std::ifstream in(std::string(ZORVAN_SOURCE_DIR) + "/tests/data/vision/grey640x480.bmp", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The grey block as the bitmap's CRI text compresses it.
std::vector<unsigned char> GreyBlock(const std::vector<unsigned char>& file)
{
    std::vector<unsigned char> block(12 + 640 * 480);
    const std::uint32_t header[3] = {640, 480, 640};
    for (int f = 0; f < 3; ++f)
        for (int i = 0; i < 4; ++i)
            block[f * 4 + i] = static_cast<unsigned char>(header[f] >> (8 * i));
    std::copy(file.begin() + 54 + 1024, file.begin() + 54 + 1024 + 640 * 480, block.begin() + 12);
    return block;
}

void BM_CompressedCriText(benchmark::State& state)
{
    const std::vector<unsigned char> file = Fixture();
    const ImageBitmap8BppIndexed image(file.data(), static_cast<std::uint32_t>(file.size()));
    const std::vector<unsigned char> block = GreyBlock(file);
    std::vector<char> text;
    std::vector<unsigned char> packed;
    std::vector<unsigned char> base64;
    auto ours = [&] {
        image.EncodeCRI(text, true);
        benchmark::DoNotOptimize(text.data());
    };
    auto peer = [&] {
        z_stream stream{};
        deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        packed.resize(deflateBound(&stream, block.size()) + 2);
        packed[0] = 0x11;
        stream.next_in = const_cast<Bytef*>(block.data());
        stream.avail_in = static_cast<uInt>(block.size());
        stream.next_out = packed.data() + 1;
        stream.avail_out = static_cast<uInt>(packed.size() - 2);
        deflate(&stream, Z_FINISH);
        const std::size_t n = stream.total_out + 2;
        deflateEnd(&stream);
        base64.resize(4 * ((n + 2) / 3) + 1);
        benchmark::DoNotOptimize(EVP_EncodeBlock(base64.data(), packed.data(), static_cast<int>(n)));
    };
    for (auto _ : state) {
        Samples o, p;
        Interleave(20, 5, ours, peer, o, p);
        Report(state, o, p);
    }
}
BENCHMARK(BM_CompressedCriText)->Iterations(1)->Unit(benchmark::kMillisecond);

void BareJpeg(const unsigned char* pixels, std::uint32_t width, std::uint32_t height, J_COLOR_SPACE space,
              std::vector<unsigned char>& out)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPROW> rows(height);
    for (std::uint32_t i = 0; i < height; ++i)
        rows[i] = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(i) * width * 3);
    jpeg_write_scanlines(&info, rows.data(), height);
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    out.assign(buffer, buffer + size);
    std::free(buffer);
}

std::vector<unsigned char> Pattern(std::size_t count)
{
    std::vector<unsigned char> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>((i * 7 + i / 1600) & 0xFF);
    return bytes;
}

// Our cloud JPEG of a raw image beside a bare libjpeg compression of its pixels.
void CloudJpeg(benchmark::State& state, const ImageRaw& image, J_COLOR_SPACE space)
{
    std::vector<unsigned char> out;
    for (auto _ : state) {
        Samples o, p;
        Interleave(
            10, 3, [&] { image.EncodeCloud(out); },
            [&] { BareJpeg(image.GetData().data(), image.GetWidth(), image.GetHeight(), space, out); }, o, p);
        Report(state, o, p);
    }
}

void BM_CloudJpegRgb24(benchmark::State& state)
{
    const std::vector<unsigned char> pixels = Pattern(800 * 600 * 3);
    CloudJpeg(state, ImageRGB24(pixels.data(), static_cast<std::uint32_t>(pixels.size()), 800, 600), JCS_RGB);
}
BENCHMARK(BM_CloudJpegRgb24)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CloudJpegYuv(benchmark::State& state)
{
    const std::vector<unsigned char> yuyv = Pattern(800 * 600 * 2);
    CloudJpeg(state, ImageYUV(yuyv.data(), static_cast<std::uint32_t>(yuyv.size()), 800, 600), JCS_YCbCr);
}
BENCHMARK(BM_CloudJpegYuv)->Iterations(1)->Unit(benchmark::kMillisecond);

class BenchCamera : public Zorvan::Camera::CameraInterface {
public:
    BenchCamera() : CameraInterface("Bench", "bench") {}
    void Start() override {}
    void Stop() override {}
    bool GetTargetPos(DataTypes::Vector3&, DataTypes::Vector3&, int&) const override { return false; }
    int Read(const tinyxml2::XMLElement&) override { return 0; }
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument&) const override { return nullptr; }
    std::string GetCRIConfigString(int) const override { return {}; }
    int GetStatus() const override { return CONNECTED; }
};

// SetImage's cost with the encoder busy on 800 x 600 JPEGs beside the same
// calls with the encoder idle: the slot's lock is never held for a pass.
void BM_SetImageWhileEncoding(benchmark::State& state)
{
    const std::vector<unsigned char> yuyv = Pattern(800 * 600 * 2);
    std::vector<std::shared_ptr<const Image>> images;
    for (int i = 0; i < 8; ++i)
        images.push_back(
            std::make_shared<const ImageYUV>(yuyv.data(), static_cast<std::uint32_t>(yuyv.size()), 800, 600));
    for (auto _ : state) {
        Samples busy, idle;
        {
            BenchCamera camera;
            camera.SetEncodingSleep([](std::chrono::nanoseconds) { std::this_thread::yield(); });
            camera.StartEncoding();
            for (int i = 0; i < 4000; ++i) {
                busy.ns.push_back(TimeNs([&] { camera.SetImage(images[i % images.size()]); }));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            camera.StopEncoding();
        }
        {
            BenchCamera camera;
            for (int i = 0; i < 4000; ++i) {
                idle.ns.push_back(TimeNs([&] { camera.SetImage(images[i % images.size()]); }));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        Report(state, busy, idle);
        state.counters["p99_ratio"] = idle.Percentile(0.99) > 0 ? busy.Percentile(0.99) / idle.Percentile(0.99) : 0;
    }
}
BENCHMARK(BM_SetImageWhileEncoding)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
