// A text a program hands to speech, with the voice's settings: an input
// whose first line starts with '@' gives them ("@frequency speed declination
// waveform volume pan", any of them missing or malformed), the rest is the
// text. Spoken through the sound registry (no device, the mixer pulled):
// the spoken samples, once attached to the voice, and the frames the mixer
// makes of them. A sample or frame that is not finite or lies beyond full
// scale is a finding (abort); so is a text that is never synthesised.

#include "FuzzTarget.h"

#include "sound/SoundSingleton.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace Zorvan::PkgSound;

// The next number of the settings line; fallback when there is none.
double Next(const char*& cursor, double fallback)
{
    char* end = nullptr;
    const double value = std::strtod(cursor, &end);
    if (end == cursor)
        return fallback;
    cursor = end;
    return value;
}

// Out of range (or not a number): the largest, as a client could send.
uint32_t Unsigned(double value)
{
    return std::isfinite(value) && value >= 0 && value <= 4294967295.0 ? static_cast<uint32_t>(value) : 0xFFFFFFFFu;
}

} // namespace

ZORVAN_FUZZ_ENTRY(speech_text)
{
    static const bool configured = [] {
        SoundSettings settings;
        settings.pullOutput = true;
        settings.maxDecodedBytes = 4u << 20;
        SoundSingleton::ResetForTests(settings);
        return true;
    }();
    (void)configured;

    std::string text = ZorvanFuzz::Text(data, size);
    uint32_t frequency = 1330;
    float speed = 10, declination = 0.5f, volume = 1, pan = 0;
    uint32_t waveForm = 2;
    if (!text.empty() && text.front() == '@') {
        const std::size_t end = text.find('\n');
        const std::string line = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        text.erase(0, end == std::string::npos ? text.size() : end + 1);
        const char* cursor = line.c_str();
        frequency = Unsigned(Next(cursor, frequency));
        speed = static_cast<float>(Next(cursor, speed));
        declination = static_cast<float>(Next(cursor, declination));
        waveForm = Unsigned(Next(cursor, waveForm));
        volume = static_cast<float>(Next(cursor, volume));
        pan = static_cast<float>(Next(cursor, pan));
    }
    SpeechText speech(text, frequency, speed, declination, waveForm);
    const SoundHandle handle = SoundSingleton::Speak(speech, volume, pan);
    if (!handle.m_Valid)
        return 0;
    Mixer& mixer = SoundSingleton::GetMixer();
    // Until the thread has attached the samples or ended the voice (an
    // empty text, a stopped voice); libFuzzer's timeout bounds a hang.
    std::shared_ptr<const SampleBuffer> samples;
    while ((samples = mixer.SamplesOf(handle.m_Handle)) == nullptr && mixer.IsValidVoiceHandle(handle.m_Handle))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (samples) {
        if (samples->channels != 1)
            std::abort();
        for (float value : samples->samples)
            if (!std::isfinite(value) || std::fabs(value) > 1.0f)
                std::abort();
        for (int block = 0; block < 4; ++block)
            for (float value : SoundSingleton::PullFrames(Mixer::ChunkFrames * 4))
                if (!std::isfinite(value) || std::fabs(value) > 1.0f)
                    std::abort();
    }
    mixer.StopAll();
    return 0;
}
