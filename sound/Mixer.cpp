#include "sound/Mixer.h"

#include "core/Log.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace Zorvan::PkgSound {
namespace {

// Linear up to the knee, then bending smoothly towards full scale, so
// ordinary levels pass unchanged and loud sums do not wrap or crackle.
float SoftClip(float value)
{
    constexpr float knee = 0.8f;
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

uint32_t NextRandom(uint32_t& state)
{
    // xorshift32: cheap, allocation-free and good enough for noise.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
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
    Voice* slot = nullptr;
    for (Voice& voice : m_Voices)
        if (voice.handle == 0) {
            slot = &voice;
            break;
        }
    if (slot == nullptr) {
        // Every voice sounds: end the oldest one not kept, else the oldest.
        for (bool keptToo : {false, true}) {
            for (Voice& voice : m_Voices)
                if ((keptToo || !voice.keep) && (slot == nullptr || voice.order < slot->order))
                    slot = &voice;
            if (slot != nullptr)
                break;
        }
    }
    const auto index = static_cast<uint32_t>(slot - m_Voices.data());
    m_Generation = (m_Generation + 1) & 0xFFFFFFu;
    if (m_Generation == 0)
        m_Generation = 1;
    Voice& voice = *slot;
    voice.handle = (m_Generation << 8) | (index + 1);
    voice.order = ++m_Order;
    voice.keep = keep;
    voice.source = source;
    voice.position = 0.0;
    voice.volume = volume;
    voice.pan = pan;
    voice.speed = 1.0f;
    voice.held.fill(0.0f);
    voice.counter = 0;
    voice.random = 0x9E3779B9u ^ voice.handle;
    voice.ended = false;
    return voice.handle;
}

Mixer::Voice* Mixer::Find(uint32_t handle)
{
    const uint32_t index = (handle & 0xFFu);
    if (handle == 0 || index == 0 || index > MaxVoices)
        return nullptr;
    Voice& voice = m_Voices[index - 1];
    return voice.handle == handle ? &voice : nullptr;
}

const Mixer::Voice* Mixer::Find(uint32_t handle) const { return const_cast<Mixer*>(this)->Find(handle); }

void Mixer::Stop(uint32_t handle)
{
    std::shared_ptr<const SampleBuffer> released;
    std::lock_guard lock(m_Mutex);
    if (Voice* voice = Find(handle)) {
        voice->handle = 0;
        released = std::move(voice->source.samples);
    }
}

void Mixer::StopAll()
{
    std::lock_guard lock(m_Mutex);
    for (Voice& voice : m_Voices) {
        voice.handle = 0;
        voice.source.samples.reset();
    }
}

void Mixer::SetVolume(uint32_t handle, float volume)
{
    std::lock_guard lock(m_Mutex);
    if (Voice* voice = Find(handle))
        voice->volume = volume;
}

void Mixer::SetPan(uint32_t handle, float pan)
{
    std::lock_guard lock(m_Mutex);
    if (Voice* voice = Find(handle))
        voice->pan = std::clamp(pan, -1.0f, 1.0f);
}

void Mixer::SetRelativePlaySpeed(uint32_t handle, float speed)
{
    if (!(speed > 0.0f))
        return;
    std::lock_guard lock(m_Mutex);
    if (Voice* voice = Find(handle))
        voice->speed = speed;
}

bool Mixer::IsValidVoiceHandle(uint32_t handle) const
{
    std::lock_guard lock(m_Mutex);
    return Find(handle) != nullptr;
}

std::size_t Mixer::GetActiveVoiceCount() const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<std::size_t>(
        std::count_if(m_Voices.begin(), m_Voices.end(), [](const Voice& voice) { return voice.handle != 0; }));
}

void Mixer::MixVoice(Voice& voice, float* out, std::size_t frameCount)
{
    float left = 0.0f;
    float right = 0.0f;
    PanGains(voice.pan, left, right);
    const float gain = voice.volume * voice.source.sourceVolume;
    left *= gain;
    right *= gain;

    if (voice.source.noise) {
        float norm = 0.0f;
        for (float weight : voice.source.octaves)
            norm += std::fabs(weight);
        norm = norm > 1.0f ? 1.0f / norm : 1.0f;
        for (std::size_t frame = 0; frame < frameCount; ++frame) {
            float value = 0.0f;
            for (std::size_t octave = 0; octave < voice.held.size(); ++octave) {
                if ((voice.counter & ((1u << octave) - 1u)) == 0)
                    voice.held[octave] = static_cast<float>(NextRandom(voice.random)) * (2.0f / 4294967295.0f) - 1.0f;
                value += voice.source.octaves[octave] * voice.held[octave];
            }
            ++voice.counter;
            value *= norm;
            out[frame * 2] += value * left;
            out[frame * 2 + 1] += value * right;
        }
        return;
    }

    const SampleBuffer* buffer = voice.source.samples.get();
    const std::size_t frames = buffer == nullptr ? 0 : buffer->Frames();
    if (frames == 0) {
        // Nothing decoded: a short silence ends at once, a loop stays silent.
        voice.ended = !voice.source.looping;
        return;
    }
    const unsigned channels = buffer->channels;
    const float* samples = buffer->samples.data();
    const double step = static_cast<double>(buffer->sampleRate) / SampleRate * voice.speed;
    double loopStart = voice.source.loopPointSeconds * buffer->sampleRate;
    if (!(loopStart >= 0.0) || loopStart >= static_cast<double>(frames))
        loopStart = 0.0;
    double position = voice.position;
    for (std::size_t frame = 0; frame < frameCount; ++frame) {
        if (position >= static_cast<double>(frames)) {
            if (!voice.source.looping) {
                voice.ended = true;
                break;
            }
            position =
                loopStart + std::fmod(position - static_cast<double>(frames), static_cast<double>(frames) - loopStart);
        }
        const auto index = static_cast<std::size_t>(position);
        const float fraction = static_cast<float>(position - static_cast<double>(index));
        std::size_t next = index + 1;
        const bool atEnd = next >= frames;
        if (atEnd)
            next = static_cast<std::size_t>(loopStart);
        const float* a = samples + index * channels;
        const float* b = samples + next * channels;
        const float nextWeight = (atEnd && !voice.source.looping) ? 0.0f : fraction;
        const float l = a[0] * (1.0f - fraction) + b[0] * nextWeight;
        const float r = channels > 1 ? a[1] * (1.0f - fraction) + b[1] * nextWeight : l;
        out[frame * 2] += l * left;
        out[frame * 2 + 1] += r * right;
        position += step;
    }
    voice.position = position;
    if (!voice.source.looping && position >= static_cast<double>(frames))
        voice.ended = true;
}

void Mixer::Render(float* out, std::size_t frameCount)
{
    std::lock_guard renderLock(m_RenderMutex);
    while (frameCount > 0) {
        const std::size_t chunk = std::min(frameCount, ChunkFrames);
        {
            std::lock_guard lock(m_Mutex);
            m_RenderCopy = m_Voices;
        }
        std::fill(out, out + chunk * Channels, 0.0f);
        for (Voice& voice : m_RenderCopy)
            if (voice.handle != 0)
                MixVoice(voice, out, chunk);
        for (std::size_t i = 0; i < chunk * Channels; ++i)
            out[i] = SoftClip(out[i]);
        {
            // Voices stopped or restarted meanwhile keep their new state.
            std::lock_guard lock(m_Mutex);
            for (std::size_t i = 0; i < MaxVoices; ++i) {
                Voice& copy = m_RenderCopy[i];
                Voice& voice = m_Voices[i];
                if (copy.handle == 0 || voice.handle != copy.handle)
                    continue;
                voice.position = copy.position;
                voice.held = copy.held;
                voice.counter = copy.counter;
                voice.random = copy.random;
                if (copy.ended) {
                    voice.handle = 0;
                    voice.source.samples.reset();
                }
            }
        }
        for (Voice& copy : m_RenderCopy)
            copy.source.samples.reset();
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
}

void Mixer::OutputThread(std::unique_ptr<PcmSink> sink, std::function<void(bool, const std::string&)> opened)
{
    std::string error;
    if (!sink->Open(SampleRate, Channels, error)) {
        StopAll();
        opened(false, error);
        return;
    }
    opened(true, error);
    std::vector<float> buffer(ChunkFrames * Channels);
    const auto start = std::chrono::steady_clock::now();
    uint64_t written = 0;
    while (!m_StopOutput) {
        Render(buffer.data(), ChunkFrames);
        if (!sink->Write(buffer.data(), ChunkFrames, error)) {
            StopAll();
            Zorvan::Log::addError("Sound output stopped: " + error);
            break;
        }
        written += ChunkFrames;
        // A device takes frames at its own rate; sinks without a clock of
        // their own (the null and file devices) take them at once, so the
        // output keeps to real time itself.
        const auto due = start + std::chrono::microseconds(written * 1000000 / SampleRate);
        if (due - std::chrono::steady_clock::now() > std::chrono::milliseconds(40))
            std::this_thread::sleep_until(due - std::chrono::milliseconds(20));
    }
    sink->Close();
}

} // namespace Zorvan::PkgSound
