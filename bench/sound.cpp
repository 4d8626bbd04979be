// The sound mixer: one second of 16 voices rendered through the pull output
// beside a bare loop that sums 16 float buffers with gains (the least any
// mixer does), and the requests of the control cycle (Play, a PlayLoop
// retune, IsLooping, HasFinishedPlaying) while the mixer renders on another
// thread, beside an uncontended std::shared_mutex lock and unlock. Compare
// render_ratio (want <= 4; render_ratio_median is the same from the
// iterations' medians) and the p99 of each request with the lock's p99
// (want <= 20). Play writes its INFO line to the console: run with stdout to
// /dev/null and to a pipe to see what the console costs.
#include "core/Log.h"
#include "sound/SoundSingleton.h"

#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <shared_mutex>
#include <thread>
#include <vector>

using Zorvan::PkgSound::SoundHandle;
using Zorvan::PkgSound::SoundSettings;
using Zorvan::PkgSound::SoundSingleton;

namespace {

constexpr std::size_t kSecond = 48000;

void WriteTone(const std::filesystem::path& file, double seconds, double frequency)
{
    std::filesystem::create_directories(file.parent_path());
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::vector<float> samples(static_cast<std::size_t>(seconds * info.samplerate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / info.samplerate));
    SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
    sf_writef_float(handle, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(handle);
}

// A registry on a scratch data folder, rendering on the caller's thread.
struct Registry {
    ZorvanTest::TempDir data{"Data"};
    Registry()
    {
        WriteTone(data / "Audio/wave.wav", 2.0, 440);
        WriteTone(data / "Audio/loop.wav", 0.7, 330);
        data.WriteFile("audio.xml", R"(<Audio>
  <WaveFile Name="wave" Filename="wave.wav"/>
  <AudioLoop Name="a" Filename="loop.wav" LoopPoint="0.1"/>
  <AudioLoop Name="b" Filename="loop.wav"/>
</Audio>)");
        SoundSettings settings;
        settings.pullOutput = true;
        SoundSingleton::ResetForTests(settings);
        SoundSingleton::SetRootPath(data.Path());
    }
    ~Registry()
    {
        SoundSettings settings;
        settings.pullOutput = true;
        SoundSingleton::ResetForTests(settings);
    }
};

void StartSixteenVoices()
{
    for (int i = 0; i < 12; ++i)
        SoundSingleton::Play("wave", 0.1f, (i % 3) - 1.0f).SetPlaybackOptions(0.1f, 0, 0.5f + i * (1.5f / 11));
    SoundSingleton::PlayLoop("a", 0.1f, 0, 1.3f);
    SoundSingleton::PlayLoop("b", 0.1f, 0, 0.7f);
    SoundSingleton::PlayNoise("#pink", 0.1f, 0);
    SoundSingleton::PlayNoise("#white", 0.1f, 0);
}

void BM_RenderSecondOf16Voices(benchmark::State& state)
{
    Registry registry;
    std::vector<float> out(kSecond * 2);
    // The bare loop: 16 buffers of one second, summed with gains.
    std::vector<std::vector<float>> buffers(16, std::vector<float>(kSecond * 2, 0.25f));
    std::vector<float> gains(16, 0.5f);
    double mixerSeconds = 0, bareSeconds = 0, worstMixer = 0;
    // Each iteration's times too: on a loaded machine one preempted
    // iteration moves the means, the medians show the typical pair.
    std::vector<double> mixerTimes, bareTimes;
    mixerTimes.reserve(state.max_iterations);
    bareTimes.reserve(state.max_iterations);
    for (auto _ : state) {
        StartSixteenVoices();
        auto start = std::chrono::steady_clock::now();
        Zorvan::PkgSound::SoundSingleton::GetMixer().Render(out.data(), kSecond);
        const double mixer = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out.data());
        start = std::chrono::steady_clock::now();
        std::fill(out.begin(), out.end(), 0.0f);
        for (std::size_t v = 0; v < buffers.size(); ++v)
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] += buffers[v][i] * gains[v];
        benchmark::DoNotOptimize(out.data());
        const double bare = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        mixerSeconds += mixer;
        bareSeconds += bare;
        worstMixer = std::max(worstMixer, mixer);
        mixerTimes.push_back(mixer);
        bareTimes.push_back(bare);
        state.SetIterationTime(mixer);
        SoundSingleton::GetMixer().StopAll();
        SoundSingleton::StopLoop("a");
        SoundSingleton::StopLoop("b");
        SoundSingleton::StopNoise("#pink");
        SoundSingleton::StopNoise("#white");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["mixer_ms"] = mixerSeconds / n * 1e3;
    state.counters["mixer_worst_ms"] = worstMixer * 1e3;
    state.counters["bare_sum_ms"] = bareSeconds / n * 1e3;
    state.counters["render_ratio"] = mixerSeconds / bareSeconds;
    auto median = [](std::vector<double>& times) {
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        return times[times.size() / 2];
    };
    state.counters["render_ratio_median"] = median(mixerTimes) / median(bareTimes);
}
BENCHMARK(BM_RenderSecondOf16Voices)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// p50 and p99 of one call, timed one by one.
template <typename Call>
void Percentiles(benchmark::State& state, Call call)
{
    std::vector<double> samples;
    samples.reserve(200000);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        samples.push_back(ns);
        state.SetIterationTime(ns * 1e-9);
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double p) { return samples[static_cast<std::size_t>(p * (samples.size() - 1))]; };
    state.counters["p50_ns"] = at(0.5);
    state.counters["p99_ns"] = at(0.99);
    state.counters["worst_ns"] = samples.back();
}

// The requests while another thread renders as the output thread would.
void RequestWhileRendering(benchmark::State& state, int which)
{
    Registry registry;
    StartSixteenVoices();
    std::atomic<bool> stop{false};
    std::thread mixer([&] {
        std::vector<float> out(Zorvan::PkgSound::Mixer::ChunkFrames * 2);
        while (!stop)
            SoundSingleton::GetMixer().Render(out.data(), Zorvan::PkgSound::Mixer::ChunkFrames);
    });
    SoundHandle handle = SoundSingleton::Play("wave", 0.1f, 0);
    int i = 0;
    Percentiles(state, [&] {
        switch (which) {
        case 0: SoundSingleton::Play("wave", 0.01f, 0); break;
        case 1: SoundSingleton::PlayLoop("a", 0.1f, 0, 1.0f + (++i % 2) * 0.1f); break;
        case 2: benchmark::DoNotOptimize(SoundSingleton::IsLooping("a")); break;
        default: benchmark::DoNotOptimize(handle.HasFinishedPlaying());
        }
    });
    stop = true;
    mixer.join();
}
void BM_Play(benchmark::State& state) { RequestWhileRendering(state, 0); }
// What Play costs besides writing its log line: the same requests with the
// logger's writers taken away for the run. Not the goal's figure; it shows
// how much of BM_Play the line's console, file and CRI writes take.
void BM_PlayWithoutLogWriters(benchmark::State& state)
{
    auto writers = std::move(Zorvan::Log::instance()->writers);
    Zorvan::Log::instance()->writers.clear();
    RequestWhileRendering(state, 0);
    Zorvan::Log::instance()->writers = std::move(writers);
}
void BM_PlayLoopRetune(benchmark::State& state) { RequestWhileRendering(state, 1); }
void BM_IsLooping(benchmark::State& state) { RequestWhileRendering(state, 2); }
void BM_HasFinishedPlaying(benchmark::State& state) { RequestWhileRendering(state, 3); }
BENCHMARK(BM_Play)->UseManualTime()->Iterations(5000);
BENCHMARK(BM_PlayWithoutLogWriters)->UseManualTime()->Iterations(5000);
BENCHMARK(BM_PlayLoopRetune)->UseManualTime()->Iterations(100000);
BENCHMARK(BM_IsLooping)->UseManualTime()->Iterations(100000);
BENCHMARK(BM_HasFinishedPlaying)->UseManualTime()->Iterations(100000);

// The peer: an uncontended shared_mutex, locked and unlocked.
void BM_SharedMutexLockUnlock(benchmark::State& state)
{
    std::shared_mutex mutex;
    Percentiles(state, [&] {
        mutex.lock();
        mutex.unlock();
    });
}
BENCHMARK(BM_SharedMutexLockUnlock)->UseManualTime()->Iterations(100000);

} // namespace
