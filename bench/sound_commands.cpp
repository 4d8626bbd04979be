// The sound commands on the control cycle: a Speak call on the calling
// thread (synthesis runs elsewhere) and a waiting Sound evaluation, p50 and
// p99, beside Play of a registered wave in the same run (want Speak <= 2x
// Play, waiting Sound <= 0.5x Play); and the synthesis time of a ten-word
// sentence as a real-time factor (synthesis time / spoken time).
#include "programs/commands/CommandSound.h"
#include "sound/SoundSingleton.h"

#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

using Zorvan::PkgSound::SoundHandle;
using Zorvan::PkgSound::SoundSettings;
using Zorvan::PkgSound::SoundSingleton;
using Zorvan::PkgSound::SpeechText;

namespace {

struct Registry {
    ZorvanTest::TempDir data{"Data"};
    Registry()
    {
        std::filesystem::create_directories(data / "Audio");
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        std::vector<float> samples(48000 * 10, 0.1f); // long enough to wait on
        SNDFILE* file = sf_open((data / "Audio/wave.wav").c_str(), SFM_WRITE, &info);
        sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(file);
        data.WriteFile("audio.xml", R"(<Audio><WaveFile Name="wave" Filename="wave.wav"/></Audio>)");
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

template <typename Call>
void Percentiles(benchmark::State& state, Call call)
{
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        samples.push_back(ns);
        state.SetIterationTime(ns * 1e-9);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ns"] = samples[samples.size() / 2];
    state.counters["p99_ns"] = samples[samples.size() * 99 / 100];
}

void BM_PlayRegisteredWave(benchmark::State& state)
{
    Registry registry;
    Percentiles(state, [] { SoundSingleton::Play("wave", 0.1f, 0).StopPlayback(); });
}
BENCHMARK(BM_PlayRegisteredWave)->UseManualTime()->Iterations(2000);

// A controller that has spoken before: the synthesis thread runs and its
// library is loaded.
void SpokenBefore(SpeechText& text)
{
    SoundHandle first = SoundSingleton::Speak(text, 0.1f, 0);
    while (SoundSingleton::GetMixer().SamplesOf(first.m_Handle) == nullptr)
        std::this_thread::yield();
    first.StopPlayback();
}

void BM_SpeakCall(benchmark::State& state)
{
    Registry registry;
    SpeechText text("Ready", 1330, 10.0f, 0.5f, 2);
    // Calls measured while the first text waited tens of milliseconds for
    // the library found the queue full and were refused (a warning instead
    // of a voice), which is not the call measured here.
    SpokenBefore(text);
    // Each text is stopped at once, so the next call takes its slot back
    // unless the thread took it first; a call that finds the ring full is
    // refused (a warning instead of a voice). p50/p99 are of every call,
    // accepted_* of the calls that handed their text over.
    std::vector<double> all, accepted;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        SoundHandle handle = SoundSingleton::Speak(text, 0.1f, 0);
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        all.push_back(ns);
        if (handle.m_Valid)
            accepted.push_back(ns);
        state.SetIterationTime(ns * 1e-9);
        handle.StopPlayback(); // the thread drops a stopped text unmade
    }
    std::sort(all.begin(), all.end());
    std::sort(accepted.begin(), accepted.end());
    state.counters["p50_ns"] = all[all.size() / 2];
    state.counters["p99_ns"] = all[all.size() * 99 / 100];
    if (!accepted.empty()) {
        state.counters["accepted_p50_ns"] = accepted[accepted.size() / 2];
        state.counters["accepted_p99_ns"] = accepted[accepted.size() * 99 / 100];
    }
    state.counters["refused"] = static_cast<double>(all.size() - accepted.size());
}
BENCHMARK(BM_SpeakCall)->UseManualTime()->Iterations(2000);

// Speak as programs call it: one text at a time, a control cycle or more
// apart (a Speak command waits until its voice has played), so the thread
// finds each text on its own and no call meets a burst; beside Play paced
// the same way, since a call after a pause is slower than one in a tight
// loop for both. Between calls, untimed, the caller keeps busy for a little
// longer than the thread's nap, as a control cycle does.
template <typename Call>
void PacedPercentiles(benchmark::State& state, Call call)
{
    std::vector<double> samples;
    int refused = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        SoundHandle handle = call();
        const auto end = std::chrono::steady_clock::now();
        const double ns = std::chrono::duration<double, std::nano>(end - start).count();
        samples.push_back(ns);
        state.SetIterationTime(ns * 1e-9);
        refused += handle.m_Valid ? 0 : 1;
        handle.StopPlayback();
        while (std::chrono::steady_clock::now() - end < std::chrono::milliseconds(6)) {
        }
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ns"] = samples[samples.size() / 2];
    state.counters["p99_ns"] = samples[samples.size() * 99 / 100];
    state.counters["refused"] = refused;
}

void BM_PlayPaced(benchmark::State& state)
{
    Registry registry;
    PacedPercentiles(state, [] { return SoundSingleton::Play("wave", 0.1f, 0); });
}
BENCHMARK(BM_PlayPaced)->UseManualTime()->Iterations(500);

void BM_SpeakCallPaced(benchmark::State& state)
{
    Registry registry;
    SpeechText text("Ready", 1330, 10.0f, 0.5f, 2);
    SpokenBefore(text);
    PacedPercentiles(state, [&] { return SoundSingleton::Speak(text, 0.1f, 0); });
}
BENCHMARK(BM_SpeakCallPaced)->UseManualTime()->Iterations(500);

void BM_WaitingSoundEvaluation(benchmark::State& state)
{
    Registry registry;
    Zorvan::Programs::CommandSound sound("wave", 0.1f, 0);
    sound.EvaluateLogic(4, nullptr); // starts the wave; later calls wait
    Percentiles(state, [&] { benchmark::DoNotOptimize(sound.EvaluateLogic(4, nullptr)); });
}
BENCHMARK(BM_WaitingSoundEvaluation)->UseManualTime()->Iterations(100000);

void BM_SynthesisRealTimeFactor(benchmark::State& state)
{
    Registry registry;
    SpeechText text("The robot moves the part to the second station and waits there", 1330, 10.0f, 0.5f, 2);
    double factor = 0, spoken = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        SoundHandle handle = SoundSingleton::Speak(text, 0.1f, 0);
        std::shared_ptr<const Zorvan::PkgSound::SampleBuffer> samples;
        while ((samples = SoundSingleton::GetMixer().SamplesOf(handle.m_Handle)) == nullptr)
            std::this_thread::yield();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        spoken = static_cast<double>(samples->Frames()) / samples->sampleRate;
        factor = seconds / spoken;
        handle.StopPlayback();
    }
    state.counters["real_time_factor"] = factor;
    state.counters["spoken_s"] = spoken;
}
BENCHMARK(BM_SynthesisRealTimeFactor)->UseManualTime()->Iterations(5);

} // namespace
