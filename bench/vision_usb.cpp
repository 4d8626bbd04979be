// The USB camera on a scripted device (tests/support/vision): one accepted
// 800 x 600 YUYV frame (ProcessImage and the CRI encoding the capture
// thread does after the poll) beside a bare ImageYUV construction plus a
// plain libjpeg compression of the same frame in the same run ("ratio" =
// ours / bare, want <= 1.1); and a poll without a frame: failed dequeues and
// heap allocations per poll (want 1 and 0).

#include "vision/CameraUSB.h"

#include "TimeBatches.h"

#include "support/AllocationCounter.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/vision/FakeVideoDevice.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Zorvan::Camera::CameraUSB;

// Two bytes per pixel make 800 * 600 * 2 = 960000 bytes. The values climb 0, 2, 4, 7, 9 and repeat
// after 768 bytes, so the content is the same in each run without a stored picture.
std::vector<unsigned char> Frame()
{
    std::vector<unsigned char> frame(800 * 600 * 2);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<unsigned char>((i * 7 / 3) & 0xFF);
    return frame;
}

// libjpeg straight: the image's Y, Cb, Cr pixels at quality 75.
std::size_t BareJpeg(const Zorvan::Imaging::ImageYUV& image)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    // A null pointer with size 0 makes jpeg_mem_dest allocate the output buffer itself and enlarge
    // it as the data grows.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = image.GetWidth();
    info.image_height = image.GetHeight();
    info.input_components = 3;
    info.in_color_space = JCS_YCbCr;
    // The defaults depend on in_color_space, so that is set first; the quality follows because the
    // defaults would overwrite it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);
    jpeg_start_compress(&info, TRUE);
    const unsigned char* data = image.GetData().data();
    while (info.next_scanline < info.image_height) {
        // Three bytes per pixel without padding: scanline 2 starts at 2 * 800 * 3 = 4800. The cast
        // is needed because JSAMPROW is not const; the compressor just reads the row.
        JSAMPROW row = const_cast<unsigned char*>(data + std::size_t{info.next_scanline} * image.GetWidth() * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // jpeg_destroy_compress does not release the output buffer, the caller does. out and size are
    // final after jpeg_finish_compress.
    std::free(out);
    return size;
}

void BM_AcceptedFrame(benchmark::State& state)
{
    const std::vector<unsigned char> frame = Frame();
    ZorvanTest::FakeClock clock;
    CameraUSB camera("bench", 0);
    camera.SetClock(clock.Function());
    // 1600 is the line length in bytes, 800 pixels of two bytes each.
    camera.SetNegotiatedFrame(CameraUSB::PixelFormat::YUV, 800, 600, 1600);
    double ours = 0, bare = 0, worstOurs = 0;
    for (auto _ : state) {
        // Camera time is scripted and moves 1001 ms per frame however long the work takes; the
        // durations below come from the real steady clock.
        clock.Advance(1001ms);
        auto start = Clock::now();
        camera.ProcessImage(frame.data(), frame.size());
        camera.CheckEncodeCRIImage();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ours += seconds;
        worstOurs = std::max(worstOurs, seconds);
        start = Clock::now();
        // The construction belongs to the bare side of the ratio, so it lies inside the timed
        // span.
        const Zorvan::Imaging::ImageYUV image(frame.data(), static_cast<std::uint32_t>(frame.size()), 800, 600);
        benchmark::DoNotOptimize(BareJpeg(image));
        bare += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["worst_ours_ms"] = worstOurs * 1e3;
    state.counters["bare_ms"] = bare / n * 1e3;
    state.counters["ratio"] = ours / bare;
}
// The framework's own time covers both halves of the loop, so the counters carry the result.
BENCHMARK(BM_AcceptedFrame)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_PollWithoutFrame(benchmark::State& state)
{
    ZorvanTest::TempDir dir("usbbench");
    auto device = std::make_shared<ZorvanTest::FakeVideoDevice>(dir / "video0");
    CameraUSB camera("bench", 0);
    camera.SetDevicePrefix((dir / "video").string());
    camera.SetDevice(device);
    camera.m_active = true;
    camera.Connect(true);
    camera.StartCapturing();
    std::size_t allocations = 0;
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        // Created anew inside each call, so allocations made outside the poll, by the timing loop
        // or the setup, stay out of the sum.
        ZorvanTest::AllocationCounter counter;
        camera.CaptureFrame();
        allocations += counter.Count();
    });
    // Taken before Disconnect, so that nothing the closing does can enter the count.
    const long dequeues = device->failedDequeues;
    const auto polls = static_cast<double>(state.iterations()) * ZorvanBench::kBatch;
    state.counters["allocs_per_poll"] = static_cast<double>(allocations) / polls;
    state.counters["failed_dequeues_per_poll"] = static_cast<double>(dequeues) / polls;
    camera.Disconnect();
}
BENCHMARK(BM_PollWithoutFrame)->UseManualTime()->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
