// A sound file (WAV, Ogg Vorbis, FLAC, MP3, ...) as the audio configuration
// names it: decoded into memory within a limit, then played by a mixer of
// its own (pulled, no device) on three voices, at full volume, at another
// speed panned to one side, and muted, for at most a few seconds of output.
// A result that does not match the samples, and an output frame that is not
// finite or lies beyond full scale, are findings (abort).

#include "FuzzTarget.h"

#include "sound/Mixer.h"
#include "sound/SoundFile.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace Zorvan::PkgSound;

constexpr uint64_t MaxDecodedBytes = 1u << 20;

void CheckBuffer(const SampleBuffer& buffer, DecodeResult result, const std::string& reason)
{
    if (result != DecodeResult::Ok) {
        if (!buffer.samples.empty() || reason.empty())
            std::abort();
        return;
    }
    if (!reason.empty() || buffer.samples.empty() || buffer.channels == 0 || buffer.channels > 8 ||
        buffer.sampleRate == 0 || buffer.sampleRate > 384000 || buffer.samples.size() % buffer.channels != 0 ||
        buffer.samples.size() * sizeof(float) > MaxDecodedBytes)
        std::abort();
}

} // namespace

ZORVAN_FUZZ_ENTRY(sound_file)
{
    static Mixer mixer;
    const auto file = ZorvanFuzz::WriteInput("sound/input.wav", data, size);
    DecodeResult result = DecodeResult::Ok;
    std::string reason;
    const auto buffer = DecodeSoundFile(file, MaxDecodedBytes, result, reason);
    if (!buffer)
        std::abort();
    CheckBuffer(*buffer, result, reason);
    if (result != DecodeResult::Ok)
        return 0;

    VoiceSource source;
    source.samples = buffer;
    const uint32_t loud = mixer.Play(source, 1.0f, 0.0f, false);
    const uint32_t fast = mixer.Play(source, 0.7f, -1.0f, false);
    mixer.SetRelativePlaySpeed(fast, 1.7f);
    (void)mixer.Play(source, 0.0f, 0.5f, false);
    std::vector<float> frames(Mixer::ChunkFrames * 16 * Mixer::Channels);
    for (int block = 0; block < 40 && (mixer.IsValidVoiceHandle(loud) || mixer.IsValidVoiceHandle(fast)); ++block) {
        mixer.Render(frames.data(), frames.size() / Mixer::Channels);
        for (float value : frames)
            if (!std::isfinite(value) || std::fabs(value) > 1.0f)
                std::abort();
    }
    mixer.StopAll();
    return 0;
}
