#pragma once
// Sound tests: tone files written here, a registry reset to a fresh process
// on a scratch data folder, and measurements of rendered stereo frames.

#include "sound/SoundSingleton.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace ZorvanTest {

// Writes a 16-bit WAV of the given samples (mono).
inline void WriteWave(const std::filesystem::path& file, const std::vector<float>& samples, int rate = 48000)
{
    std::filesystem::create_directories(file.parent_path());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(handle, nullptr) << sf_strerror(nullptr);
    sf_writef_float(handle, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(handle);
}

inline std::vector<float> Tone(double seconds, double frequency, float amplitude, int rate = 48000)
{
    std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    return samples;
}

// One channel (0 left, 1 right) of interleaved stereo frames, [from, to).
inline std::vector<float> Channel(const std::vector<float>& frames, int channel, std::size_t from = 0,
                                  std::size_t to = SIZE_MAX)
{
    std::vector<float> result;
    for (std::size_t frame = from; frame < std::min(to, frames.size() / 2); ++frame)
        result.push_back(frames[frame * 2 + channel]);
    return result;
}

inline float Peak(const std::vector<float>& samples)
{
    float peak = 0.0f;
    for (float sample : samples)
        peak = std::max(peak, std::fabs(sample));
    return peak;
}

// Frequency from the rising zero crossings of a 48 kHz signal.
inline double ZeroCrossingFrequency(const std::vector<float>& samples)
{
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f)
            ++crossings;
    return crossings * 48000.0 / static_cast<double>(samples.size());
}

// Waits for a condition, polling; false when it did not come within the
// limit (a generous one: only a fault reaches it).
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A registry of a fresh process on a data folder of the scratch folder,
// rendering on the test's thread.
class SoundRig {
public:
    SoundRig() { Reset(PullSettings()); }
    ~SoundRig() { Zorvan::PkgSound::SoundSingleton::ResetForTests(PullSettings()); }

    static Zorvan::PkgSound::SoundSettings PullSettings()
    {
        Zorvan::PkgSound::SoundSettings settings;
        settings.pullOutput = true;
        return settings;
    }

    void Reset(const Zorvan::PkgSound::SoundSettings& settings)
    {
        Zorvan::PkgSound::SoundSingleton::ResetForTests(settings);
        DrainRelay();
    }

    // Writes audio.xml and starts the registry on it, as start-up does.
    void Start(const std::string& audioXml)
    {
        data.WriteFile("audio.xml", audioXml);
        Restart();
    }
    // A second start of the process on the same folder.
    void Restart(const Zorvan::PkgSound::SoundSettings& settings = PullSettings())
    {
        Reset(settings);
        Zorvan::PkgSound::SoundSingleton::SetRootPath(data.Path());
        DrainRelay();
    }

    std::vector<float> Pull(double seconds)
    {
        return Zorvan::PkgSound::SoundSingleton::PullFrames(static_cast<std::size_t>(seconds * 48000));
    }

    std::filesystem::path AudioFile(const std::string& name) const { return data.Path() / "Audio" / name; }

    TempDir data{"Data"};
};

class SoundTest : public ::testing::Test, public SoundRig {};

} // namespace ZorvanTest
