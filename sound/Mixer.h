#pragma once
// A small software mixer: up to MaxVoices voices of decoded samples (played
// once or looped from a loop point) or ten-octave noise, each with its own
// volume, pan and relative play speed, summed to 48 kHz stereo float with a
// soft clipper. Voices are named by 32-bit handles; a handle of a voice that
// ended or was stopped is no longer valid and is never reused soon.
//
// Threads: [any] every voice operation, serialised by a short lock that the
// renderer holds only to copy the voice table in and out, never while
// mixing. [mixer] Render runs on one thread at a time: the output thread
// (StartOutput) or, without one, the caller (tests pull frames this way).

#include "sound/PcmSink.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zorvan::PkgSound {

// Decoded audio, interleaved floats; shared by the registry and every voice
// that plays it, so a voice never reads freed samples.
struct SampleBuffer {
    std::vector<float> samples;
    unsigned channels = 1;
    unsigned sampleRate = 48000;
    std::size_t Frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// The four preset noise colours.
enum class NoiseType { White = 0, Pink = 1, Brownish = 2, Bluish = 3 };

// What a voice plays: samples (once or looped) or noise.
struct VoiceSource {
    std::shared_ptr<const SampleBuffer> samples;
    bool looping = false;
    double loopPointSeconds = 0.0;
    bool noise = false;
    std::array<float, 10> octaves{};
    float sourceVolume = 1.0f;
    // Samples still being made (speech): silence until they are attached.
    bool pending = false;
};

// The octave weights of a preset noise colour.
std::array<float, 10> NoiseOctaves(NoiseType type);

class Mixer {
public:
    static constexpr unsigned SampleRate = 48000;
    static constexpr unsigned Channels = 2;
    static constexpr std::size_t MaxVoices = 32; // one bit each in a uint32_t
    static constexpr std::size_t ChunkFrames = 256;
    // Noise values drawn ahead at a time, per voice.
    static constexpr uint32_t NoiseDrawBlock = 256;

    Mixer();
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // [any] Starts a voice and returns its handle (never 0). When all voices
    // sound, the oldest one that is not kept ends first; kept voices (loops
    // and noises of the registry) end only when every voice is kept.
    uint32_t Play(const VoiceSource& source, float volume, float pan, bool keep);
    // [any] Hands the samples to a pending voice, which plays them from
    // its beginning; false when the voice is gone (they are dropped).
    bool Attach(uint32_t handle, std::shared_ptr<const SampleBuffer> samples);
    // [any] The samples a voice plays (null when none or gone).
    std::shared_ptr<const SampleBuffer> SamplesOf(uint32_t handle);
    // [any] No effect on a handle that is not valid.
    void Stop(uint32_t handle);
    void StopAll();
    void SetVolume(uint32_t handle, float volume);
    void SetPan(uint32_t handle, float pan);
    // [any] Speeds of 0 or less leave the voice's speed as it was.
    void SetRelativePlaySpeed(uint32_t handle, float speed);
    // [any] The three above under one lock.
    void SetOptions(uint32_t handle, float volume, float pan, float speed);
    // [any] Allocates nothing and takes no lock.
    bool IsValidVoiceHandle(uint32_t handle) const;
    std::size_t GetActiveVoiceCount() const;

    // [mixer] Mixes frameCount frames into out (frameCount * Channels
    // floats); voices advance by that many frames.
    void Render(float* out, std::size_t frameCount);

    // [setup] Starts the output thread: it opens the sink, reports the
    // outcome through opened (on that thread, before any frame is written)
    // and renders into it paced to real time. A sink that fails to open ends
    // every voice and the thread. At most one output per mixer.
    void StartOutput(std::unique_ptr<PcmSink> sink, std::function<void(bool ok, const std::string& error)> opened);
    // [setup] Ends the output thread and closes the sink; nothing when none
    // runs.
    void StopOutput();
    // [setup] Called on the output thread when the sink fails while
    // playing (after every voice ended, before the failure is logged), with
    // its reason. Set before the first StartOutput.
    void SetOutputLostHook(std::function<void(const std::string& error)> hook) { m_OutputLost = std::move(hook); }

private:
    // The voice table's lock. Every holder keeps it for well under a
    // microsecond (the renderer copies a few words per voice), so a thread
    // that finds it taken spins briefly, watching it without writing,
    // before it sleeps: a collision with the renderer then costs the rest
    // of that copy, not a sleep and a wake-up.
    class TableLock {
    public:
        void lock()
        {
            int state = Free;
            if (m_State.compare_exchange_strong(state, Held, std::memory_order_acquire))
                return;
            for (int spin = 0; spin < 1024; ++spin) {
                Pause();
                state = Free;
                if (m_State.load(std::memory_order_relaxed) == Free &&
                    m_State.compare_exchange_weak(state, Held, std::memory_order_acquire))
                    return;
            }
            // Asleep until an unlock that sees a waiter wakes it; whoever
            // takes the lock from here marks it as waited for.
            state = m_State.exchange(Waited, std::memory_order_acquire);
            while (state != Free) {
                m_State.wait(Waited, std::memory_order_relaxed);
                state = m_State.exchange(Waited, std::memory_order_acquire);
            }
        }
        void unlock()
        {
            // Only an unlock with a sleeper pays for the wake-up.
            if (m_State.exchange(Free, std::memory_order_release) == Waited)
                m_State.notify_one();
        }

    private:
        static constexpr int Free = 0;
        static constexpr int Held = 1;
        static constexpr int Waited = 2; // held, and a thread may sleep on it
        static void Pause()
        {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::atomic<int> m_State{Free};
    };

    // What the renderer reads of a slot on every chunk, kept apart from the
    // rest so that its copy under the lock is a few cache lines.
    struct Levels {
        uint32_t handle = 0; // 0: free
        uint32_t sourceVersion = 0; // changes when samples are attached
        float volume = 1.0f;
        float pan = 0.0f;
        float speed = 1.0f;
    };
    // The rest of a slot of the voice table (m_Mutex).
    struct Voice {
        uint64_t order = 0; // start order, for ending the oldest
        bool keep = false;
        VoiceSource source;
    };
    // The renderer's state of the voice in a slot: it takes the source once
    // per voice and the levels once per chunk.
    struct Playback {
        uint32_t handle = 0;
        VoiceSource source;
        uint32_t sourceVersion = 0;
        float volume = 1.0f;
        float pan = 0.0f;
        float speed = 1.0f;
        uint64_t position = 0; // source frames, 32.32 fixed point
        // Noise: the held value of each octave, their weighted sum, a
        // sample counter and the random generator.
        std::array<float, 10> held{};
        float noiseSum = 0.0f;
        uint32_t counter = 0;
        uint32_t random = 0; // after the values drawn ahead
        std::array<float, NoiseDrawBlock> drawn;
        uint32_t taken = NoiseDrawBlock; // of drawn
        bool ended = false;
    };

    static void MixVoice(Playback& voice, float* out, std::size_t frameCount);
    // MixVoice's two kinds of source, at the voice's gains left and right.
    static void MixNoise(Playback& voice, float* out, std::size_t frameCount, float left, float right);
    static void MixSamples(Playback& voice, float* out, std::size_t frameCount, float left, float right);
    // m_Mutex held: frees a slot.
    void Release(std::size_t index);
    // The output failed: every voice ends, and voices started from now on
    // end at once (nothing would ever render them to their end).
    void Silence();
    // m_Mutex held: the slot of a valid handle, or MaxVoices.
    std::size_t Find(uint32_t handle) const;
    void OutputThread(std::unique_ptr<PcmSink> sink, std::function<void(bool, const std::string&)> opened);

    mutable TableLock m_Mutex;
    std::array<Levels, MaxVoices> m_Levels; // m_Mutex
    std::array<Voice, MaxVoices> m_Voices; // m_Mutex
    // The handle of each slot (0 when free), readable without the lock.
    std::array<std::atomic<uint32_t>, MaxVoices> m_Live{};
    uint32_t m_Generation = 0; // m_Mutex
    uint64_t m_Order = 0; // m_Mutex
    bool m_Silent = false; // m_Mutex: set by Silence until the output stops

    std::mutex m_RenderMutex; // one renderer at a time
    std::array<Playback, MaxVoices> m_Playback; // m_RenderMutex
    // The sources taken under the table lock for the slots whose handle or
    // source version differs from their Playback's.
    std::array<VoiceSource, MaxVoices> m_Incoming; // m_RenderMutex

    std::thread m_Output;
    std::atomic<bool> m_StopOutput{false};
    std::function<void(const std::string&)> m_OutputLost; // [setup]
};

} // namespace Zorvan::PkgSound
