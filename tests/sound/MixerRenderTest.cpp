// The mixer's output sample by sample against a plain render written here one
// frame and one voice at a time: linear interpolation in 32.32 fixed point,
// the last frame bending towards the loop start (or silence), loops wrapping
// from their loop point, the ten-octave noise on xorshift32, pan and volume
// gains, voices summed in slot order, then the soft clipper. The two must be
// bit-identical, whatever the sizes of the pulls.
#include "sound/Mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Zorvan::PkgSound::Mixer;
using Zorvan::PkgSound::NoiseOctaves;
using Zorvan::PkgSound::NoiseType;
using Zorvan::PkgSound::SampleBuffer;
using Zorvan::PkgSound::VoiceSource;

namespace {

// Describes a voice for both sides: the test hands it to the mixer and MixerRefAddVoice renders
// it, so the two start from the same numbers.
struct MixerRefVoice {
    VoiceSource source;
    float volume = 1.0f;
    float pan = 0.0f;
    float speed = 1.0f;
    // Retuned to this speed once the given frame is reached (0: never).
    std::size_t retuneAt = 0;
    float retuneSpeed = 1.0f;
};

// Samples are interleaved. The second channel is quieter (0.4 against 0.6) and shifted in phase,
// so swapped or merged channels show up as a difference.
std::shared_ptr<SampleBuffer> MixerRefBuffer(unsigned channels, unsigned rate, std::size_t frames, double frequency)
{
    auto buffer = std::make_shared<SampleBuffer>();
    buffer->channels = channels;
    buffer->sampleRate = rate;
    buffer->samples.resize(frames * channels);
    for (std::size_t frame = 0; frame < frames; ++frame)
        for (unsigned channel = 0; channel < channels; ++channel)
            buffer->samples[frame * channels + channel] = (0.6f - 0.2f * static_cast<float>(channel)) *
                static_cast<float>(std::sin(6.283185307179586 * frequency * static_cast<double>(frame) / rate +
                                            channel));
    return buffer;
}

// Up to 0.8 a value passes unchanged; above that it bends towards 1 without a step at the knee.
// For example 1.5 becomes 0.8 + 0.2 * tanh(3.5), about 0.9996.
float MixerRefSoftClip(float value)
{
    constexpr float knee = 0.8f;
    const float magnitude = std::fabs(value);
    if (magnitude <= knee)
        return value;
    const float bent = knee + (1.0f - knee) * std::tanh((magnitude - knee) / (1.0f - knee));
    return value < 0.0f ? -bent : bent;
}

// One voice's contribution, one frame at a time, added onto out.
void MixerRefAddVoice(const MixerRefVoice& voice, uint32_t handle, std::vector<float>& out)
{
    const std::size_t frameCount = out.size() / 2;
    // Panning only lowers the far side: pan 0.4 gives left 0.6 and right 1, and pan -1 gives left
    // 1 and right 0.
    float left = std::min(1.0f, 1.0f - voice.pan);
    float right = std::min(1.0f, 1.0f + voice.pan);
    // The order of the multiplications is part of the comparison, since regrouping floats can
    // change the last bit.
    const float gain = voice.volume * voice.source.sourceVolume;
    left *= gain;
    right *= gain;
    if (voice.source.noise) {
        // The weights are scaled down only when their absolute values add up to more than 1. For
        // 0.5, -1 and 2 the sum is 3.5, so the factor is 1 / 3.5; weaker noises keep their level.
        float norm = 0.0f;
        for (float weight : voice.source.octaves)
            norm += std::fabs(weight);
        norm = norm > 1.0f ? 1.0f / norm : 1.0f;
        std::array<float, 10> held{};
        float sum = 0.0f;
        // The seed depends on the handle, so equal noises in two voices differ, and the reference
        // needs the very handle the mixer returned.
        uint32_t random = 0x9E3779B9u ^ handle;
        for (uint32_t frame = 0; frame < frameCount; ++frame) {
            // Octave k draws a new value on every 2^k-th frame.
            for (uint32_t octave = 0; octave < 10; ++octave) {
                // A frame that is not a multiple of 2^k is no multiple of a higher power either,
                // so the loop can stop. Frame 6 draws for octaves 0 and 1 and stops at 2; frame 0
                // draws for all ten. The octaves share one generator, so an extra draw would shift
                // everything after it.
                if (octave > 0 && (frame & ((1u << octave) - 1u)) != 0)
                    break;
                random ^= random << 13;
                random ^= random >> 17;
                random ^= random << 5;
                const float next = static_cast<float>(random) * (2.0f / 4294967295.0f) - 1.0f;
                // The sum is carried along by differences, and its rounding errors are carried
                // with it. Adding up the ten held values afresh would not give the same bits.
                sum += voice.source.octaves[octave] * (next - held[octave]);
                held[octave] = next;
            }
            out[frame * 2] += sum * norm * left;
            out[frame * 2 + 1] += sum * norm * right;
        }
        return;
    }
    const SampleBuffer& buffer = *voice.source.samples;
    // An empty buffer adds nothing, and returning here also keeps the loop length used as a
    // divisor below from being 0.
    const std::size_t frames = buffer.Frames();
    if (frames == 0)
        return;
    const unsigned channels = buffer.channels;
    auto stepOf = [&](float speed) {
        // The step is in source frames per output frame with 32 fraction bits: a buffer at the
        // mixer's own rate and speed 1 advances by exactly 2^32. What lies below the last bit is
        // cut off.
        return static_cast<uint64_t>(static_cast<double>(buffer.sampleRate) / Mixer::SampleRate * speed * 4294967296.0);
    };
    uint64_t step = stepOf(voice.speed);
    std::size_t loopStart = 0;
    const double loopSeconds = voice.source.loopPointSeconds;
    // A loop point at or past the end counts as none. At 44100 Hz with 30870 frames, 0.25 s gives
    // frame 11025, while 5 s would be frame 220500 and so falls back to 0. The loop is thus at
    // least one frame long.
    if (loopSeconds > 0.0 && loopSeconds * buffer.sampleRate < static_cast<double>(frames))
        loopStart = static_cast<std::size_t>(loopSeconds * buffer.sampleRate);
    const uint64_t end = static_cast<uint64_t>(frames) << 32;
    const uint64_t loopFixed = static_cast<uint64_t>(loopStart) << 32;
    uint64_t position = 0;
    for (std::size_t frame = 0; frame < frameCount; ++frame) {
        // Only the step changes; the position runs on, so a new speed causes no jump in the wave.
        if (voice.retuneAt != 0 && frame == voice.retuneAt)
            step = stepOf(voice.retuneSpeed);
        // The overshoot past the end is kept when wrapping: with three frames and loop start 0,
        // position 3.5 becomes 0.5. The remainder is needed because one step can be longer than
        // the whole loop.
        if (position >= end) {
            if (!voice.source.looping)
                return;
            position = loopFixed + (position - end) % (end - loopFixed);
        }
        const std::size_t index = position >> 32;
        // The fraction's top 23 bits.
        const float fraction = static_cast<float>((position >> 9) & 0x7FFFFFu) / 8388608.0f;
        const float* a = buffer.samples.data() + index * channels;
        float l = 0.0f;
        float r = 0.0f;
        // Between two frames the value is interpolated, and a mono buffer feeds the same value to
        // both sides.
        if (index + 1 < frames) {
            const float* b = a + channels;
            l = a[0] + (b[0] - a[0]) * fraction;
            r = channels > 1 ? a[1] + (b[1] - a[1]) * fraction : l;
        } else {
            // The last frame: towards the loop start, or towards silence.
            const float nextWeight = voice.source.looping ? fraction : 0.0f;
            // A one-shot voice also reads this frame but gives it weight 0. A last sample of 0.4
            // at fraction 0.25 thus fades to 0.3, while a loop adds a quarter of its start frame.
            const float* b = buffer.samples.data() + loopStart * channels;
            l = a[0] * (1.0f - fraction) + b[0] * nextWeight;
            r = channels > 1 ? a[1] * (1.0f - fraction) + b[1] * nextWeight : l;
        }
        out[frame * 2] += l * left;
        out[frame * 2 + 1] += r * right;
        position += step;
    }
}

struct MixerRefCase {
    const char* what;
    std::vector<MixerRefVoice> voices;
    std::size_t frames;
    std::vector<std::size_t> pulls; // repeated until frames are rendered
};

MixerRefVoice MixerRefWave(std::shared_ptr<SampleBuffer> buffer, float speed, float volume = 0.2f, float pan = 0.0f)
{
    MixerRefVoice voice;
    voice.source.samples = std::move(buffer);
    voice.speed = speed;
    voice.volume = volume;
    voice.pan = pan;
    return voice;
}

MixerRefVoice MixerRefLoop(std::shared_ptr<SampleBuffer> buffer, double loopPoint, float speed, float volume = 0.2f)
{
    MixerRefVoice voice = MixerRefWave(std::move(buffer), speed, volume);
    voice.source.looping = true;
    voice.source.loopPointSeconds = loopPoint;
    return voice;
}

MixerRefVoice MixerRefNoise(std::array<float, 10> octaves, float volume = 0.2f, float pan = 0.0f)
{
    MixerRefVoice voice;
    voice.source.noise = true;
    voice.source.octaves = octaves;
    voice.volume = volume;
    voice.pan = pan;
    return voice;
}

std::vector<MixerRefCase> MixerRefCases()
{
    // Several voices of a case share one buffer, as several plays of one wave do.
    const auto mono44 = MixerRefBuffer(1, 44100, 22050, 440.0); // 0.5 s
    const auto mono48 = MixerRefBuffer(1, 48000, 9000, 1000.0);
    const auto stereo22 = MixerRefBuffer(2, 22050, 6000, 300.0);
    const auto loop44 = MixerRefBuffer(1, 44100, 30870, 330.0); // 0.7 s
    // The very short buffers reach the awkward paths: three frames wrap all the time, one frame is
    // always the last one, and the empty buffer must add nothing.
    const auto tiny = MixerRefBuffer(1, 44100, 3, 5000.0);
    const auto single = MixerRefBuffer(2, 48000, 1, 100.0);
    const auto empty = MixerRefBuffer(1, 48000, 0, 100.0);
    MixerRefVoice retuned = MixerRefLoop(loop44, 0.1, 1.3f);
    // The test can change a speed only between two pulls, so this frame has to be a sum of whole
    // pulls: here two of 2500. Otherwise only the reference would be retuned and the two would
    // differ.
    retuned.retuneAt = 5000; // a pull boundary below
    retuned.retuneSpeed = 0.7f;
    MixerRefVoice sourceVolume = MixerRefWave(mono48, 1.0f, 0.5f, -0.3f);
    // Checks that both volumes are multiplied: 0.5 * 0.7 gives a gain of 0.35.
    sourceVolume.source.sourceVolume = 0.7f;
    // The pull sizes are mostly uneven, down to a single frame, so voices end, wrap and draw new
    // noise values at many different places within a pull. Any state not carried from one Render
    // to the next would show.
    return {
        {"waves at the bench's speeds, panned",
         {MixerRefWave(mono44, 0.5f, 0.1f, -1.0f), MixerRefWave(mono44, 0.5f + 1.5f / 11, 0.1f, 0.0f),
          MixerRefWave(mono44, 1.0f, 0.1f, 1.0f), MixerRefWave(mono44, 1.37f, 0.1f, 0.4f),
          MixerRefWave(mono44, 2.0f, 0.1f, -0.6f)},
         30000,
         {256, 1000, 7, 3001, 1}},
        {"a wave at its own rate, one with a source volume", {MixerRefWave(mono48, 1.0f), sourceVolume}, 12000, {4096}},
        {"stereo waves end inside a pull",
         {MixerRefWave(stereo22, 1.0f, 0.3f, 0.5f), MixerRefWave(stereo22, 1.9f, 0.3f, -0.2f)},
         16000,
         {333}},
        {"loops from a loop point, from the start and from a point past their end",
         {MixerRefLoop(loop44, 0.25, 1.3f), MixerRefLoop(loop44, 0.0, 0.7f), MixerRefLoop(loop44, 5.0, 2.0f),
          MixerRefLoop(loop44, 0.1, 1.0f)},
         60000,
         {2500, 513}},
        {"a retuned loop", {retuned}, 10000, {2500}},
        {"a loop of three frames wraps inside a frame",
         {MixerRefLoop(tiny, 0.0, 2.0f), MixerRefLoop(tiny, 0.0, 0.3f)},
         3000,
         {100, 27}},
        {"a one-frame wave and an empty one", {MixerRefWave(single, 0.4f), MixerRefWave(empty, 1.0f)}, 1000, {10}},
        {"the noises",
         {MixerRefNoise(NoiseOctaves(NoiseType::White)), MixerRefNoise(NoiseOctaves(NoiseType::Pink), 0.3f, 0.5f),
          MixerRefNoise(NoiseOctaves(NoiseType::Brownish)), MixerRefNoise(NoiseOctaves(NoiseType::Bluish)),
          MixerRefNoise({0.5f, -1.0f, 0, 0, 0, 0, 0, 0, 0, 2.0f})},
         20000,
         {1, 2, 5, 256, 1024, 3}},
        {"a loud sum bends in the soft clipper",
         {MixerRefWave(mono44, 1.0f, 1.5f), MixerRefWave(mono48, 1.0f, 1.5f),
          MixerRefNoise(NoiseOctaves(NoiseType::Pink), 2.0f), MixerRefLoop(loop44, 0.1, 1.1f, 1.5f)},
         20000,
         {777}},
    };
}

TEST(MixerRenderTest, RendersBitIdenticalToAPlainRenderOfEachVoice)
{
    for (const MixerRefCase& row : MixerRefCases()) {
        SCOPED_TRACE(row.what);
        // A new mixer for each case, so no voice of an earlier one is left in the sum.
        Mixer mixer;
        std::vector<uint32_t> handles;
        for (const MixerRefVoice& voice : row.voices) {
            handles.push_back(mixer.Play(voice.source, voice.volume, voice.pan, voice.source.looping));
            // The speed is set before the first Render, so it holds from frame 0, as in the
            // reference.
            mixer.SetRelativePlaySpeed(handles.back(), voice.speed);
        }
        std::vector<float> rendered(row.frames * 2);
        std::size_t done = 0;
        for (std::size_t pull = 0; done < row.frames; ++pull) {
            // The last pull is cut to what is left, so Render never writes past the buffer.
            const std::size_t count = std::min(row.pulls[pull % row.pulls.size()], row.frames - done);
            for (std::size_t v = 0; v < row.voices.size(); ++v)
                if (row.voices[v].retuneAt != 0 && done == row.voices[v].retuneAt)
                    mixer.SetRelativePlaySpeed(handles[v], row.voices[v].retuneSpeed);
            mixer.Render(rendered.data() + done * 2, count);
            done += count;
        }

        std::vector<float> expected(row.frames * 2, 0.0f);
        // Voices are added in the order they were started, since a float sum can depend on its
        // order. The clipper comes after the whole sum and not after each voice.
        for (std::size_t v = 0; v < row.voices.size(); ++v)
            MixerRefAddVoice(row.voices[v], handles[v], expected);
        for (float& sample : expected)
            sample = MixerRefSoftClip(sample);

        std::size_t differing = 0;
        std::size_t first = 0;
        // Comparing bytes is stricter than comparing values: 0 and -0 count as different. The
        // counter is raised only for a difference, and its old value of 0 picks out the first one
        // for the message.
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (std::memcmp(&expected[i], &rendered[i], sizeof(float)) != 0 && differing++ == 0)
                first = i;
        EXPECT_EQ(differing, 0u) << "first at frame " << first / 2 << " channel " << first % 2 << ": "
                                 << rendered[first] << " instead of " << expected[first];
        // Two silent renders would also be identical, so each case has to prove that it sounds.
        // Even the one-frame wave reaches about 0.067, on its right channel.
        float peak = 0.0f;
        for (float sample : rendered)
            peak = std::max(peak, std::fabs(sample));
        EXPECT_GT(peak, 0.01f) << "the case renders sound";
    }
}

// More threads than cores start, retune and stop voices while the mixer
// renders: each one's voice is its own from Play to Stop (a slot handed out
// twice would end another thread's voice or mix its samples), and nothing
// is left sounding.
TEST(MixerRenderTest, ManyThreadsShareTheVoiceTableWhileItRenders)
{
    Mixer mixer;
    std::atomic<bool> stop{false};
    std::thread renderer([&] {
        std::vector<float> out(Mixer::ChunkFrames * Mixer::Channels);
        while (!stop)
            mixer.Render(out.data(), Mixer::ChunkFrames);
    });
    constexpr int threads = 8;
    std::atomic<int> faults{0};
    std::vector<std::thread> players;
    // The thread number is captured by value, because the loop changes it while the threads run.
    for (int t = 0; t < threads; ++t)
        players.emplace_back([&, t] {
            const auto buffer = MixerRefBuffer(1, 44100, 100 + t, 200.0 * (t + 1));
            VoiceSource source;
            source.samples = buffer;
            // The buffers hold little more than 100 frames, so a one-shot voice could end by
            // itself before the checks below; a looping one lasts until Stop.
            source.looping = true;
            for (int i = 0; i < 2000; ++i) {
                const uint32_t handle = mixer.Play(source, 0.1f, 0.0f, false);
                mixer.SetOptions(handle, 0.2f, 0.5f, 1.0f + 0.001f * i);
                // Each thread has its own buffer, so comparing the pointer shows whether the
                // handle still leads to this thread's voice.
                if (!mixer.IsValidVoiceHandle(handle) || mixer.SamplesOf(handle) != buffer)
                    ++faults;
                mixer.Stop(handle);
                // The handle must be invalid as soon as Stop returns, even while the renderer is
                // in the middle of a chunk. Faults are counted in an atomic and checked once at
                // the end.
                if (mixer.IsValidVoiceHandle(handle))
                    ++faults;
            }
        });
    for (std::thread& player : players)
        player.join();
    // The renderer is stopped only after all players have finished, so it runs alongside them the
    // whole time, and it is joined before the voices are counted.
    stop = true;
    renderer.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(mixer.GetActiveVoiceCount(), 0u);
}

// A program may ask for any finite speed: one far beyond any use plays its
// wave through at once, without the step overflowing, and a loop keeps
// sounding.
TEST(MixerRenderTest, AHugeSpeedPlaysThroughWithoutOverflow)
{
    Mixer mixer;
    VoiceSource wave;
    wave.samples = MixerRefBuffer(1, 44100, 44100, 440.0);
    // A copy made before looping is set, so both voices play the same samples and differ only in
    // how they end.
    VoiceSource loop = wave;
    loop.looping = true;
    const uint32_t once = mixer.Play(wave, 0.5f, 0.0f, false);
    const uint32_t looped = mixer.Play(loop, 0.5f, 0.0f, true);
    // Both values are finite floats, but multiplied by 2^32 they lie far beyond what a 64-bit step
    // can hold.
    mixer.SetRelativePlaySpeed(once, 3e38f);
    mixer.SetRelativePlaySpeed(looped, 1e20f);
    std::vector<float> out(Mixer::ChunkFrames * 2 * 4);
    mixer.Render(out.data(), out.size() / 2);
    // The one-shot wave has run past its end within these four chunks, while the loop has wrapped
    // and is still there.
    EXPECT_FALSE(mixer.IsValidVoiceHandle(once));
    EXPECT_TRUE(mixer.IsValidVoiceHandle(looped));
    // Every sample must be a real number within the clipper's range; ASSERT stops at the first bad
    // one instead of reporting thousands.
    for (float sample : out)
        ASSERT_TRUE(std::isfinite(sample) && std::fabs(sample) <= 1.0f);
}

} // namespace
