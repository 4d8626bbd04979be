#include "sound/Mixer.h"

#include "core/Clock.h"
#include "core/Log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace Zorvan::PkgSound {
namespace {

// Linear up to the knee, then bending smoothly towards full scale, so
// ordinary levels pass unchanged and loud sums do not wrap or crackle.
constexpr float ClipKnee = 0.8f;

float SoftClip(float value)
{
    constexpr float knee = ClipKnee;
    const float magnitude = std::fabs(value);
    if (magnitude <= knee)
        return value;
    const float bent = knee + (1.0f - knee) * std::tanh((magnitude - knee) / (1.0f - knee));
    return value < 0.0f ? -bent : bent;
}

// Equal level on both sides in the centre; the far side fades out towards
// full pan.
void PanGains(float pan, float& left, float& right)
{
    left = std::min(1.0f, 1.0f - pan);
    right = std::min(1.0f, 1.0f + pan);
}

} // namespace

std::array<float, 10> NoiseOctaves(NoiseType type)
{
    switch (type) {
    case NoiseType::White: return {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    case NoiseType::Pink: return {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    case NoiseType::Brownish: return {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f};
    case NoiseType::Bluish: return {1.0f, 0.5f, 0.25f, 0.125f, 0, 0, 0, 0, 0, 0};
    }
    return {};
}

Mixer::Mixer() = default;

Mixer::~Mixer() { StopOutput(); }

uint32_t Mixer::Play(const VoiceSource& source, float volume, float pan, bool keep)
{
    std::lock_guard lock(m_Mutex);
    std::size_t index = MaxVoices;
    for (std::size_t i = 0; i < MaxVoices; ++i)
        if (m_Levels[i].handle == 0) {
            index = i;
            break;
        }
    if (index == MaxVoices) {
        // Every voice sounds: end the oldest one not kept, else the oldest.
        for (bool keptToo : {false, true}) {
            for (std::size_t i = 0; i < MaxVoices; ++i)
                if ((keptToo || !m_Voices[i].keep) && (index == MaxVoices || m_Voices[i].order < m_Voices[index].order))
                    index = i;
            if (index != MaxVoices)
                break;
        }
    }
    m_Generation = (m_Generation + 1) & 0xFFFFFFu;
    if (m_Generation == 0)
        m_Generation = 1;
    const uint32_t handle = (m_Generation << 8) | static_cast<uint32_t>(index + 1);
    Voice& voice = m_Voices[index];
    voice.order = ++m_Order;
    voice.keep = keep;
    voice.source = source;
    Levels& levels = m_Levels[index];
    levels.handle = handle;
    ++levels.sourceVersion;
    levels.volume = volume;
    levels.pan = std::clamp(pan, -1.0f, 1.0f);
    levels.speed = 1.0f;
    m_Live[index].store(handle, std::memory_order_release);
    if (m_Silent)
        Release(index);
    return handle;
}

void Mixer::Release(std::size_t index)
{
    m_Levels[index].handle = 0;
    m_Voices[index].source.samples.reset();
    m_Live[index].store(0, std::memory_order_release);
}

std::size_t Mixer::Find(uint32_t handle) const
{
    const uint32_t index = (handle & 0xFFu);
    if (handle == 0 || index == 0 || index > MaxVoices)
        return MaxVoices;
    return m_Levels[index - 1].handle == handle ? index - 1 : MaxVoices;
}

bool Mixer::Attach(uint32_t handle, std::shared_ptr<const SampleBuffer> samples)
{
    std::lock_guard lock(m_Mutex);
    const std::size_t index = Find(handle);
    if (index == MaxVoices)
        return false;
    m_Voices[index].source.samples = std::move(samples);
    m_Voices[index].source.pending = false;
    ++m_Levels[index].sourceVersion;
    return true;
}

std::shared_ptr<const SampleBuffer> Mixer::SamplesOf(uint32_t handle)
{
    std::lock_guard lock(m_Mutex);
    const std::size_t index = Find(handle);
    return index == MaxVoices ? nullptr : m_Voices[index].source.samples;
}

void Mixer::Stop(uint32_t handle)
{
    std::lock_guard lock(m_Mutex);
    const std::size_t index = Find(handle);
    if (index != MaxVoices)
        Release(index);
}

void Mixer::StopAll()
{
    std::lock_guard lock(m_Mutex);
    for (std::size_t i = 0; i < MaxVoices; ++i)
        Release(i);
}

void Mixer::Silence()
{
    std::lock_guard lock(m_Mutex);
    m_Silent = true;
    for (std::size_t i = 0; i < MaxVoices; ++i)
        Release(i);
}

void Mixer::SetVolume(uint32_t handle, float volume)
{
    std::lock_guard lock(m_Mutex);
    const std::size_t index = Find(handle);
    if (index != MaxVoices)
        m_Levels[index].volume = volume;
}

void Mixer::SetPan(uint32_t handle, float pan)
{
    std::lock_guard lock(m_Mutex);
    const std::size_t index = Find(handle);
    if (index != MaxVoices)
        m_Levels[index].pan = std::clamp(pan, -1.0f, 1.0f);
}

void Mixer::SetRelativePlaySpeed(uint32_t handle, float speed)
{
    if (!(speed > 0.0f))
        return;
    std::lock_guard lock(m_Mutex);
    const std::size_t index = Find(handle);
    if (index != MaxVoices)
        m_Levels[index].speed = speed;
}

void Mixer::SetOptions(uint32_t handle, float volume, float pan, float speed)
{
    std::lock_guard lock(m_Mutex);
    const std::size_t index = Find(handle);
    if (index != MaxVoices) {
        Levels& levels = m_Levels[index];
        if (speed > 0.0f)
            levels.speed = speed;
        levels.volume = volume;
        levels.pan = std::clamp(pan, -1.0f, 1.0f);
    }
}

bool Mixer::IsValidVoiceHandle(uint32_t handle) const
{
    const uint32_t index = (handle & 0xFFu);
    if (handle == 0 || index == 0 || index > MaxVoices)
        return false;
    return m_Live[index - 1].load(std::memory_order_acquire) == handle;
}

std::size_t Mixer::GetActiveVoiceCount() const
{
    return static_cast<std::size_t>(std::count_if(m_Live.begin(), m_Live.end(), [](const std::atomic<uint32_t>& live) {
        return live.load(std::memory_order_acquire) != 0;
    }));
}

namespace {

// Four lanes for the inner loops; on targets without vector registers the
// compiler splits them into scalar code of the same arithmetic.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));
using Uint4 = uint32_t __attribute__((vector_size(16)));

Float4 LoadFloat4(const float* from)
{
    Float4 value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

void StoreFloat4(float* to, Float4 value) { std::memcpy(to, &value, sizeof value); }

// Two neighbouring samples as the low or high half of a vector.
Float4 LoadPairs(const float* first, const float* second)
{
    uint64_t pairs[2];
    std::memcpy(&pairs[0], first, sizeof(uint64_t));
    std::memcpy(&pairs[1], second, sizeof(uint64_t));
    Float4 value;
    std::memcpy(&value, pairs, sizeof value);
    return value;
}

// The noise's random values are drawn ahead in blocks: xorshift32 is linear
// over the bits of its state, so the state 64 draws on is four byte-wise
// table look-ups, and four lanes run 64 draws each at once instead of one
// chain of dependent shifts.
constexpr uint32_t NoiseLaneDraws = Mixer::NoiseDrawBlock / 4;

// xorshift32: cheap, allocation-free and good enough for noise.
constexpr uint32_t XorShift(uint32_t state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

struct JumpTable {
    std::array<std::array<uint32_t, 256>, 4> bytes{};
};

constexpr JumpTable MakeJumpTable()
{
    std::array<uint32_t, 32> column{};
    for (uint32_t bit = 0; bit < 32; ++bit) {
        uint32_t state = 1u << bit;
        for (uint32_t draw = 0; draw < NoiseLaneDraws; ++draw)
            state = XorShift(state);
        column[bit] = state;
    }
    JumpTable table;
    for (uint32_t part = 0; part < 4; ++part)
        for (uint32_t value = 0; value < 256; ++value)
            for (uint32_t bit = 0; bit < 8; ++bit)
                if ((value >> bit) & 1u)
                    table.bytes[part][value] ^= column[part * 8 + bit];
    return table;
}

constexpr JumpTable LaneJump = MakeJumpTable();

constexpr uint32_t JumpLane(uint32_t state)
{
    return LaneJump.bytes[0][state & 0xFFu] ^ LaneJump.bytes[1][(state >> 8) & 0xFFu] ^
        LaneJump.bytes[2][(state >> 16) & 0xFFu] ^ LaneJump.bytes[3][state >> 24];
}

constexpr uint32_t StepByStep(uint32_t state, uint32_t draws)
{
    for (uint32_t draw = 0; draw < draws; ++draw)
        state = XorShift(state);
    return state;
}
static_assert(JumpLane(0x9E3779B9u) == StepByStep(0x9E3779B9u, NoiseLaneDraws) &&
                  JumpLane(0xFFFFFFFFu) == StepByStep(0xFFFFFFFFu, NoiseLaneDraws),
              "the look-ups jump as far as the shifts go");

// The next block of noise values after state; returns the state after it.
uint32_t DrawNoiseBlock(uint32_t state, float* values)
{
    // Four independent chains, one per quarter of the block.
    uint32_t lane0 = state;
    uint32_t lane1 = JumpLane(lane0);
    uint32_t lane2 = JumpLane(lane1);
    uint32_t lane3 = JumpLane(lane2);
    constexpr float scale = 2.0f / 4294967295.0f;
    for (uint32_t draw = 0; draw < NoiseLaneDraws; ++draw) {
        lane0 = XorShift(lane0);
        lane1 = XorShift(lane1);
        lane2 = XorShift(lane2);
        lane3 = XorShift(lane3);
        values[draw] = static_cast<float>(lane0) * scale - 1.0f;
        values[NoiseLaneDraws + draw] = static_cast<float>(lane1) * scale - 1.0f;
        values[2 * NoiseLaneDraws + draw] = static_cast<float>(lane2) * scale - 1.0f;
        values[3 * NoiseLaneDraws + draw] = static_cast<float>(lane3) * scale - 1.0f;
    }
    return lane3;
}

// The ten-octave noise of one voice, its state held in locals while a
// block of frames is drawn.
struct NoiseDraw {
    std::array<float, 10> held;
    const std::array<float, 10>& weights;
    float sum;
    uint32_t random; // the state after the values drawn ahead
    uint32_t counter;
    float* values;
    uint32_t taken;

    void Draw(uint32_t octave)
    {
        if (taken == Mixer::NoiseDrawBlock) {
            random = DrawNoiseBlock(random, values);
            taken = 0;
        }
        const float next = values[taken];
        ++taken;
        sum += weights[octave] * (next - held[octave]);
        held[octave] = next;
    }
    // Octaves 0 to fixed - 1 change on this frame; octave k >= fixed
    // changes when the counter is a multiple of 2^k.
    template <uint32_t Fixed>
    void Frame()
    {
        for (uint32_t octave = 0; octave < Fixed; ++octave)
            Draw(octave);
        for (uint32_t octave = Fixed; octave < 10 && (counter & ((1u << octave) - 1u)) == 0; ++octave)
            Draw(octave);
        ++counter;
    }
    // One frame whose counter is known to be 8m + Phase (Phase > 0): which
    // octaves change is fixed, so the loop has no branch to mispredict.
    template <uint32_t Phase>
    void FixedFrame()
    {
        constexpr uint32_t octaves = Phase % 4 != 0 ? (Phase % 2 != 0 ? 1 : 2) : 3;
        for (uint32_t octave = 0; octave < octaves; ++octave)
            Draw(octave);
        ++counter;
    }
};

// The fraction's top 23 bits of a 32.32 position, converted from a signed
// int (cheaper than from an unsigned one), and their scale to 0..1.
constexpr float FractionScale = 1.0f / 8388608.0f;

inline float FractionOf(uint64_t at) { return static_cast<float>(static_cast<int32_t>((at >> 9) & 0x7FFFFFu)); }

// Mono frames that interpolate inside the buffer, four at a time: the
// sample pairs each one interpolates between, the fractions from the
// positions' low words (their sums wrap as the positions' do), the same
// arithmetic per lane. Mixes run & ~3 frames into to and advances position
// past them.
[[gnu::always_inline]] inline void MixMonoQuads(const float* samples, uint64_t& position, uint64_t step,
                                                std::size_t run, float left, float right, float* to)
{
    const uint32_t low = static_cast<uint32_t>(position);
    const auto step32 = static_cast<uint32_t>(step);
    Uint4 fractionBits = Uint4{low, low + step32, low + 2 * step32, low + 3 * step32};
    const Uint4 fractionStep = Uint4{} + 4 * step32;
    const Float4 gains = Float4{left, right, left, right};
    const uint64_t step2 = 2 * step;
    const uint64_t step3 = 3 * step;
    const uint64_t step4 = 4 * step;
    for (std::size_t k = 0; k + 4 <= run; k += 4, to += 8, position += step4) {
        const Float4 first = LoadPairs(samples + (position >> 32), samples + ((position + step) >> 32));
        const Float4 second = LoadPairs(samples + ((position + step2) >> 32), samples + ((position + step3) >> 32));
        const Float4 a = __builtin_shufflevector(first, second, 0, 2, 4, 6);
        const Float4 b = __builtin_shufflevector(first, second, 1, 3, 5, 7);
        const Float4 fraction =
            __builtin_convertvector((Int4)((fractionBits >> 9) & 0x7FFFFFu), Float4) * FractionScale;
        fractionBits += fractionStep;
        const Float4 value = a + (b - a) * fraction;
        // Each value twice, beside its left and right gain.
        StoreFloat4(to, LoadFloat4(to) + __builtin_shufflevector(value, value, 0, 0, 1, 1) * gains);
        StoreFloat4(to + 4, LoadFloat4(to + 4) + __builtin_shufflevector(value, value, 2, 2, 3, 3) * gains);
    }
}

} // namespace

void Mixer::MixVoice(Playback& voice, float* out, std::size_t frameCount)
{
    float left = 0.0f;
    float right = 0.0f;
    PanGains(voice.pan, left, right);
    const float gain = voice.volume * voice.source.sourceVolume;
    left *= gain;
    right *= gain;

    if (voice.source.pending)
        return;
    if (voice.source.noise)
        MixNoise(voice, out, frameCount, left, right);
    else
        MixSamples(voice, out, frameCount, left, right);
}

void Mixer::MixNoise(Playback& voice, float* out, std::size_t frameCount, float left, float right)
{
    float norm = 0.0f;
    for (float weight : voice.source.octaves)
        norm += std::fabs(weight);
    norm = norm > 1.0f ? 1.0f / norm : 1.0f;
    // Octave k takes a new random value every 2^k samples; the sum
    // follows only the octaves that changed.
    NoiseDraw draw{voice.held,    voice.source.octaves, voice.noiseSum, voice.random,
                   voice.counter, voice.drawn.data(),   voice.taken};
    auto emit = [&](std::size_t frame) {
        const float value = draw.sum * norm;
        out[frame * 2] += value * left;
        out[frame * 2 + 1] += value * right;
    };
    std::size_t frame = 0;
    for (; frame < frameCount && (draw.counter & 7u) != 0; ++frame) {
        draw.Frame<1>();
        emit(frame);
    }
    // Blocks of eight frames from a counter that is a multiple of 8.
    for (; frameCount - frame >= 8; frame += 8) {
        draw.Frame<4>();
        emit(frame);
        draw.FixedFrame<1>();
        emit(frame + 1);
        draw.FixedFrame<2>();
        emit(frame + 2);
        draw.FixedFrame<3>();
        emit(frame + 3);
        draw.FixedFrame<4>();
        emit(frame + 4);
        draw.FixedFrame<5>();
        emit(frame + 5);
        draw.FixedFrame<6>();
        emit(frame + 6);
        draw.FixedFrame<7>();
        emit(frame + 7);
    }
    for (; frame < frameCount; ++frame) {
        draw.Frame<1>();
        emit(frame);
    }
    voice.held = draw.held;
    voice.noiseSum = draw.sum;
    voice.random = draw.random;
    voice.counter = draw.counter;
    voice.taken = draw.taken;
}

void Mixer::MixSamples(Playback& voice, float* out, std::size_t frameCount, float left, float right)
{
    const SampleBuffer* buffer = voice.source.samples.get();
    const std::size_t frames = buffer == nullptr ? 0 : buffer->Frames();
    if (frames == 0) {
        // Nothing decoded: a short silence ends at once, a loop stays silent.
        voice.ended = !voice.source.looping;
        return;
    }
    const unsigned channels = buffer->channels;
    const float* samples = buffer->samples.data();
    constexpr double one = 4294967296.0;
    // Any finite speed may come from a program: the step stays below 2^48
    // (2^16 source frames per frame: any file plays through in moments),
    // where the double still converts, and above 0 (a step of 0 never
    // advanced, so the wave never ended).
    constexpr double maxStep = 281474976710656.0; // 2^48
    const double exactStep = static_cast<double>(buffer->sampleRate) / SampleRate * voice.speed * one;
    const uint64_t step =
        exactStep < maxStep ? std::max<uint64_t>(1, static_cast<uint64_t>(exactStep)) : static_cast<uint64_t>(maxStep);
    double loopSeconds = voice.source.loopPointSeconds;
    std::size_t loopStart = 0;
    if (loopSeconds > 0.0 && loopSeconds * buffer->sampleRate < static_cast<double>(frames))
        loopStart = static_cast<std::size_t>(loopSeconds * buffer->sampleRate);
    const uint64_t end = static_cast<uint64_t>(frames) << 32;
    const uint64_t loopFixed = static_cast<uint64_t>(loopStart) << 32;
    const uint64_t lastPair = static_cast<uint64_t>(frames - 1) << 32; // below it, index + 1 is a frame
    uint64_t position = voice.position;
    std::size_t frame = 0;
    while (frame < frameCount) {
        if (position >= end) {
            if (!voice.source.looping) {
                voice.ended = true;
                break;
            }
            position = loopFixed + (position - end) % (end - loopFixed);
        }
        // Frames that interpolate inside the buffer need no checks.
        std::size_t run = 0;
        if (position < lastPair)
            run = std::min<uint64_t>(frameCount - frame, (lastPair - position + step - 1) / step);
        if (channels == 1) {
            std::size_t single = run;
            if (run >= 4) {
                MixMonoQuads(samples, position, step, run, left, right, out + frame * 2);
                frame += run & ~std::size_t{3};
                single = run & 3;
            }
            for (std::size_t k = 0; k < single; ++k, ++frame, position += step) {
                const std::size_t index = position >> 32;
                const float fraction = FractionOf(position) * FractionScale;
                const float value = samples[index] + (samples[index + 1] - samples[index]) * fraction;
                out[frame * 2] += value * left;
                out[frame * 2 + 1] += value * right;
            }
        } else {
            for (std::size_t k = 0; k < run; ++k, ++frame, position += step) {
                const std::size_t index = position >> 32;
                const float fraction = FractionOf(position) * FractionScale;
                const float* a = samples + index * channels;
                out[frame * 2] += (a[0] + (a[channels] - a[0]) * fraction) * left;
                out[frame * 2 + 1] += (a[1] + (a[channels + 1] - a[1]) * fraction) * right;
            }
        }
        if (frame >= frameCount || position >= end)
            continue;
        if (run == 0) {
            // The last frame: towards the loop start, or towards silence.
            const std::size_t index = position >> 32;
            const float fraction = FractionOf(position) * FractionScale;
            const float nextWeight = voice.source.looping ? fraction : 0.0f;
            const float* a = samples + index * channels;
            const float* b = samples + loopStart * channels;
            const float l = a[0] * (1.0f - fraction) + b[0] * nextWeight;
            const float r = channels > 1 ? a[1] * (1.0f - fraction) + b[1] * nextWeight : l;
            out[frame * 2] += l * left;
            out[frame * 2 + 1] += r * right;
            ++frame;
            position += step;
        }
    }
    voice.position = position;
    if (!voice.source.looping && position >= end)
        voice.ended = true;
}

void Mixer::Render(float* out, std::size_t frameCount)
{
    std::lock_guard renderLock(m_RenderMutex);
    while (frameCount > 0) {
        const std::size_t chunk = std::min(frameCount, ChunkFrames);
        // Under the table lock only the levels are copied, and the sources
        // of the slots whose voice or samples changed.
        std::array<Levels, MaxVoices> levels;
        uint32_t changed = 0;
        {
            std::lock_guard lock(m_Mutex);
            levels = m_Levels;
            for (std::size_t i = 0; i < MaxVoices; ++i)
                if (levels[i].handle != m_Playback[i].handle ||
                    levels[i].sourceVersion != m_Playback[i].sourceVersion) {
                    changed |= 1u << i;
                    if (levels[i].handle != 0)
                        m_Incoming[i] = m_Voices[i].source;
                }
        }
        for (std::size_t i = 0; i < MaxVoices; ++i) {
            Playback& playback = m_Playback[i];
            if ((changed & (1u << i)) != 0) {
                if (playback.handle != levels[i].handle) {
                    // A new voice in the slot (or none): start from its
                    // beginning.
                    playback = Playback{};
                    playback.handle = levels[i].handle;
                    if (playback.handle != 0)
                        playback.random = 0x9E3779B9u ^ playback.handle;
                } else {
                    playback.position = 0;
                }
                playback.source = std::move(m_Incoming[i]);
                m_Incoming[i] = VoiceSource{};
                playback.sourceVersion = levels[i].sourceVersion;
            }
            playback.volume = levels[i].volume;
            playback.pan = levels[i].pan;
            playback.speed = levels[i].speed;
        }
        std::fill(out, out + chunk * Channels, 0.0f);
        uint32_t ended = 0;
        for (std::size_t i = 0; i < MaxVoices; ++i) {
            Playback& playback = m_Playback[i];
            if (playback.handle != 0 && !playback.ended) {
                MixVoice(playback, out, chunk);
                if (playback.ended)
                    ended |= 1u << i;
            }
        }
        // Ordinary levels pass the clipper unchanged: a vectorised count
        // finds whether any sample reaches the knee.
        std::size_t loud = 0;
        for (std::size_t i = 0; i < chunk * Channels; ++i)
            loud += std::fabs(out[i]) > ClipKnee ? 1 : 0;
        if (loud != 0)
            for (std::size_t i = 0; i < chunk * Channels; ++i)
                out[i] = SoftClip(out[i]);
        if (ended != 0) {
            // A voice stopped or replaced meanwhile is not touched.
            std::lock_guard lock(m_Mutex);
            for (std::size_t i = 0; i < MaxVoices; ++i)
                if ((ended & (1u << i)) != 0 && m_Levels[i].handle == m_Playback[i].handle)
                    Release(i);
        }
        out += chunk * Channels;
        frameCount -= chunk;
    }
}

void Mixer::StartOutput(std::unique_ptr<PcmSink> sink, std::function<void(bool, const std::string&)> opened)
{
    if (m_Output.joinable())
        return;
    m_StopOutput = false;
    m_Output = std::thread(&Mixer::OutputThread, this, std::move(sink), std::move(opened));
}

void Mixer::StopOutput()
{
    if (!m_Output.joinable())
        return;
    m_StopOutput = true;
    m_Output.join();
    std::lock_guard lock(m_Mutex);
    m_Silent = false;
}

void Mixer::OutputThread(std::unique_ptr<PcmSink> sink, std::function<void(bool, const std::string&)> opened)
{
    std::string error;
    if (!sink->Open(SampleRate, Channels, error)) {
        Silence();
        opened(false, error);
        return;
    }
    opened(true, error);
    std::vector<float> buffer(ChunkFrames * Channels);
    const auto start = SteadyClock::now();
    uint64_t written = 0;
    while (!m_StopOutput) {
        Render(buffer.data(), ChunkFrames);
        if (!sink->Write(buffer.data(), ChunkFrames, error)) {
            Silence();
            if (m_OutputLost)
                m_OutputLost(error);
            Zorvan::Log::addError("Sound output stopped: " + error);
            break;
        }
        written += ChunkFrames;
        // A device takes frames at its own rate; sinks without a clock of
        // their own (the null and file devices) take them at once, so the
        // output keeps to real time itself.
        const auto due = start + std::chrono::microseconds(written * 1000000 / SampleRate);
        if (due - SteadyClock::now() > std::chrono::milliseconds(40))
            std::this_thread::sleep_until(due - std::chrono::milliseconds(20));
    }
    sink->Close();
}

} // namespace Zorvan::PkgSound
