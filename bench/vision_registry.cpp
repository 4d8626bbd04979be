// The camera registry's Get, which program commands call on the
// interpreters' threads, while the CRI publisher builds image lines of four
// cameras holding 400 KB texts each, beside Get with no builder in the same
// run ("p99_ratio" = p99 with the builder / p99 alone, want <= 3); and the
// result lines of eight cameras per call.

#include "imaging/Image.h"
#include "vision/CameraManager.h"

#include "core/Vector3.h"

#include "support/FakeClock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Zorvan::Camera::CameraInterface;
using Zorvan::Camera::CameraManager;

// A camera with constant answers: it starts nothing and reads nothing, and it reports the same
// pose and a connected status each time, so the timings below reflect the registry's work and not
// a device's.
class BenchCamera : public CameraInterface {
public:
    explicit BenchCamera(const std::string& name) : CameraInterface("Bench", name) {}
    void Start() override {}
    void Stop() override {}
    bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& result) const override
    {
        position = {10, -2.5f, 300};
        orientation = {-90, 160, 240};
        result = 1;
        return true;
    }
    int Read(const tinyxml2::XMLElement&) override { return 0; }
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument&) const override { return nullptr; }
    std::string GetCRIConfigString(int) const override { return {}; }
    int GetStatus() const override { return CONNECTED; }
};

// Takes the samples by value because sorting reorders them; the caller can ask for several
// percentiles of one set. The index is p times the count, cut to a whole number and held to the
// last element: of 20000 samples, 0.99 picks index 19800, and 1.0 gives 20000, which becomes
// 19999, the largest. No samples give 0.
double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// Times each Get on its own, since a percentile needs single samples and not a mean. Each sample
// therefore also holds the cost of reading the clock, equally in the quiet and the busy run.
std::vector<double> TimeGets(CameraManager& registry, int count)
{
    std::vector<double> ns;
    // Reserved up front so that no push_back has to reallocate and copy the samples between two
    // lookups.
    ns.reserve(count);
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(registry.Get(i % 2 ? "CAM1" : "cam3"));
        ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    return ns;
}

void BM_GetBesideImageLines(benchmark::State& state)
{
    ZorvanTest::FakeClock clock;
    CameraManager registry;
    registry.SetClock(clock.Function());
    registry.StopUpdater();
    // JPEG bytes whose Base64 text is 400 KB.
    std::vector<unsigned char> bytes(300000);
    // The product alone would repeat every 256 bytes; the slowly growing i / 977 shifts the
    // pattern along the buffer.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + i / 977);
    for (int i = 0; i < 4; ++i) {
        auto* camera = new BenchCamera("cam" + std::to_string(i));
        camera->SetImage(std::make_shared<const Zorvan::Imaging::ImageJPEG>(bytes.data(), 300000));
        camera->CheckEncodeCRIImage();
        registry.Add(camera);
    }
    // Has to come before the lookups: the builder dereferences what Get returns without a check.
    registry.ApplyPending();
    for (auto _ : state) {
        const std::vector<double> alone = TimeGets(registry, 20000);
        std::atomic<bool> building{true};
        std::atomic<long> built{0};
        std::thread builder([&] {
            while (building) {
                for (const char* name : {"cam0", "cam1", "cam2", "cam3"})
                    registry.Get(name)->m_newEncodedImage = true;
                // The registry takes its time from this clock, so each round moves two seconds on
                // without sleeping.
                clock.Advance(2s);
                built += static_cast<long>(registry.GetCRIImageStrings().size());
            }
        });
        // Waits for the first lines, so that the busy samples overlap a working builder and not
        // the start of its thread.
        while (built == 0)
            std::this_thread::yield();
        const std::vector<double> busy = TimeGets(registry, 20000);
        building = false;
        // The builder finishes its current round first; the join must precede the end of the scope
        // whose locals it holds by reference.
        builder.join();
        state.counters["alone_p50_ns"] = Percentile(alone, 0.5);
        state.counters["alone_p99_ns"] = Percentile(alone, 0.99);
        state.counters["busy_p50_ns"] = Percentile(busy, 0.5);
        state.counters["busy_p99_ns"] = Percentile(busy, 0.99);
        state.counters["busy_worst_ns"] = Percentile(busy, 1.0);
        // The floor of 1 ns keeps the division defined if the quiet percentile comes out as 0.
        state.counters["p99_ratio"] = Percentile(busy, 0.99) / std::max(1.0, Percentile(alone, 0.99));
        state.counters["image_lines"] = static_cast<double>(built.load());
    }
}
// One iteration already takes 20000 samples on each side, and a further one would overwrite the
// counters.
BENCHMARK(BM_GetBesideImageLines)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResultLinesOfEightCameras(benchmark::State& state)
{
    ZorvanTest::FakeClock clock;
    CameraManager registry;
    registry.SetClock(clock.Function());
    registry.StopUpdater();
    for (int i = 0; i < 8; ++i)
        registry.Add(new BenchCamera("cam" + std::to_string(i)));
    registry.ApplyPending();
    // Keeps the slowest single call, which the benchmark's own average would hide.
    double worst = 0;
    for (auto _ : state) {
        clock.Advance(6s); // every camera is due
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(registry.GetCRIResultStrings());
        worst = std::max(worst,
                         std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["worst_us"] = worst;
}
BENCHMARK(BM_ResultLinesOfEightCameras)->Unit(benchmark::kMicrosecond);

} // namespace
