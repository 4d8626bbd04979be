#pragma once
// The process-wide sound registry and player: named waves (played once),
// audio loops (repeating from a loop point until stopped by name) and noises
// (playing until stopped by name), the mute switch, and the audio
// configuration file "audio.xml" in the data folder. Sound files lie in the
// folder "Audio" beside it and are decoded into memory when the file is read.
//
// Callers use the static operations only. The mixer renders on a thread of
// its own; the output device is opened by that thread on the first request,
// so no request waits for it.
//
// Threads: [setup] Configure, SetRootPath, Shutdown, the test helpers;
// [any] every other operation (the control cycle plays and polls handles,
// front ends mute and enumerate). Locks: the registry's tables under
// m_RegistryMutex (shared for look-ups, exclusive while reading the file);
// the running loops and noises under m_LoopMutex / m_NoiseMutex, never held
// together with m_RegistryMutex. Play, PlayLoop and PlayNoise write their
// lines with none of them held (the control cycle polls under them, and a
// line may wait on its console or file). The mixer serialises itself.

#include "sound/Mixer.h"
#include "sound/SpeechSynthesizer.h"
#include "sound/SpeechText.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Zorvan::PkgSound {

// Names one started voice; the empty handle names none.
class SoundHandle {
public:
    SoundHandle() = default;
    explicit SoundHandle(uint32_t handle) : m_Valid(true), m_Handle(handle) {}

    // [any] True for the empty handle and once the voice ended or was
    // stopped. Allocates nothing.
    bool HasFinishedPlaying() const;
    // [any] Nothing for the empty handle.
    void StopPlayback();
    // [any] Speed, then volume, then pan; nothing for the empty handle.
    void SetPlaybackOptions(float volume, float pan, float speed);

    bool m_Valid = false;
    uint32_t m_Handle = 0;
};

// A wave played once per request.
class WaveFile {
public:
    // [setup] Decodes GetAudioPath() / filename; a missing or undecodable
    // file plays as silence.
    explicit WaveFile(const std::string& filename);
    const VoiceSource& getWave() const { return m_Wave; }
    const std::string& GetFilename() const { return m_Filename; }

private:
    std::string m_Filename;
    VoiceSource m_Wave;
};

// A wave that repeats from its loop point (seconds) until stopped.
class AudioLoop {
public:
    AudioLoop(const std::string& filename, float loopPoint);
    const VoiceSource& getWave() const { return m_Wave; }
    const std::string& GetFilename() const { return m_Filename; }
    float GetLoopPoint() const { return m_LoopPoint; }

private:
    std::string m_Filename;
    float m_LoopPoint = 0.0f;
    VoiceSource m_Wave;
};

// Noise of ten octave weights, or of a preset colour (weights then all 0).
class Noise {
public:
    explicit Noise(const std::array<float, 10>& octaves);
    explicit Noise(NoiseType type);
    const VoiceSource& getNoise() const { return m_Noise; }
    const std::array<float, 10>& GetOctaves() const { return m_Octaves; }

private:
    std::array<float, 10> m_Octaves{};
    VoiceSource m_Noise;
};

// [setup] How the sound output is made; set before the first request.
struct SoundSettings {
    // The ALSA playback device.
    std::string device = "default";
    // Sound files decoding to more bytes than this are refused; the spoken
    // audio of all texts held at once stays within it too.
    uint64_t maxDecodedBytes = 64ull * 1024 * 1024;
    // No device and no output thread: the caller renders with PullFrames.
    bool pullOutput = false;
};

class SoundSingleton {
public:
    static constexpr std::string_view m_NoSound = "#none";
    static constexpr std::string_view m_NoiseWhite = "#white";
    static constexpr std::string_view m_NoisePink = "#pink";
    static constexpr std::string_view m_NoiseBrown = "#brown";
    static constexpr std::string_view m_NoiseBlue = "#blue";

    static std::string EmptyWave() { return std::string(m_NoSound); }
    static std::string EmptyLoop() { return std::string(m_NoSound); }
    static std::string EmptyNoise() { return std::string(m_NoSound); }
    static std::string WhiteNoise() { return std::string(m_NoiseWhite); }
    static std::string PinkNoise() { return std::string(m_NoisePink); }
    static std::string BrownNoise() { return std::string(m_NoiseBrown); }
    static std::string BlueNoise() { return std::string(m_NoiseBlue); }

    // [setup] Before the first request.
    static void Configure(const SoundSettings& settings);
    // [setup] Stores the data folder, reads "audio.xml" and writes it back.
    static void SetRootPath(const std::filesystem::path& path);
    static const std::filesystem::path& GetRootPath();
    static std::filesystem::path GetAudioPath();

    static SoundHandle Play(const std::string& name, float volume, float pan);
    static void PlayLoop(const std::string& name, float volume, float pan, float speed);
    static void StopLoop(const std::string& name);
    static bool IsLooping(const std::string& name);
    static void PlayNoise(const std::string& name, float volume, float pan);
    static void StopNoise(const std::string& name);
    static bool IsNoiseLooping(const std::string& name);
    static bool IsPlayingSounds();

    static std::vector<std::string> EnumerateWaves();
    static std::vector<std::string> EnumerateLoops();
    static std::vector<std::string> EnumerateNoises();
    // [any] The same names as one text, each after a blank (" #none a b"),
    // made when the tables change: a front end's reply of a thousand names
    // shares it instead of joining them on every request. Never changed
    // once made; a change of the tables makes a new one.
    static std::shared_ptr<const std::string> WaveNamesLine();
    static std::shared_ptr<const std::string> LoopNamesLine();
    static std::shared_ptr<const std::string> NoiseNamesLine();

    // [any] Whether the output device is open (or being opened): false
    // before the first request, after a failed open and once the device
    // was lost.
    static bool IsDeviceOpen();

    static bool IsMute();
    // Writes "audio.xml" with the switch, then sets it (stopping every voice
    // when muting). A switch that cannot be saved is not set: the failure is
    // logged and IsMute tells the state in force.
    static void SetMute(bool mute);

    // [any] Speaks the text: returns at once with the handle of a voice that
    // sounds once the text is synthesised (elsewhere) and reports finished
    // after the spoken audio has played. Empty handle when muted, when the
    // device failed, or when too many texts wait (then only the warning is
    // logged). A text longer than LoggedTextBytes is logged as its
    // beginning and its length.
    static SoundHandle Speak(SpeechText& text, float volume, float pan);
    static constexpr std::size_t LoggedTextBytes = 256;

    // Raises std::out_of_range when the name is not registered.
    static std::shared_ptr<WaveFile> GetWave(const std::string& name);
    // Whether a wave of that name is registered.
    static bool IsWaveDefined(const std::string& name);
    static std::string NormalizeName(const std::string& name);

    // [setup] Ends the output thread and closes the device (a written file
    // is complete afterwards). Runs at exit and in the ordered shutdown.
    static void Shutdown();
    // [setup] Tests: back to the state of a fresh process (output ended,
    // tables empty, not muted, no open attempt), with the given settings.
    static void ResetForTests(const SoundSettings& settings);
    // [mixer] Tests with pullOutput: renders the next frames (interleaved
    // stereo) on the caller's thread.
    static std::vector<float> PullFrames(std::size_t frameCount);
    // [any] The mixer, for the speech and the tests.
    static Mixer& GetMixer();

private:
    enum class EngineState { NotAttempted, Opening, Open, Failed };

    SoundSingleton();
    static SoundSingleton& Instance();

    SoundHandle Play_Implementation(const WaveFile& wave, float volume, float pan);
    void PlayLoop_Implementation(const std::string& name, float volume, float pan, float speed);
    void StopLoop_Implementation(const std::string& name);
    bool IsLooping_Implementation(const std::string& name);
    void PlayNoise_Implementation(const std::string& name, float volume, float pan);
    void StopNoise_Implementation(const std::string& name);
    bool IsNoiseLooping_Implementation(const std::string& name);
    bool IsPlayingSounds_Implementation();
    std::vector<std::string> EnumerateWaves_Implementation();
    std::vector<std::string> EnumerateLoops_Implementation();
    std::vector<std::string> EnumerateNoises_Implementation();
    void SetMute_Implementation(bool mute);
    SoundHandle Speak_Implementation(SpeechText& text, float volume, float pan);

    // True when voices may be started: the device is open or opening.
    bool EnsureInitialization();
    void OnDeviceOpened(bool ok, const std::string& error);
    // The device failed to open or was lost: nothing sounds any more.
    void OnDeviceClosed();
    void ReadFromStorage();
    // m_RegistryMutex held exclusively.
    void ReadTables();
    void ListNames();
    // False (logged with the reason) when the file was not written.
    bool WriteToStorage();
    // m_StorageMutex held: writes the tables with the given mute switch.
    bool WriteLocked(bool mute);

    std::filesystem::path m_RootPath;
    std::map<std::string, std::shared_ptr<WaveFile>> m_Waves;
    std::map<std::string, std::shared_ptr<AudioLoop>> m_Loops;
    std::map<std::string, std::shared_ptr<Noise>> m_Noises;
    // The names of each table, "#none" first, in the table's order, as an
    // array and as one line: made when the tables change, so a listing
    // reads them instead of walking a thousand tree nodes.
    struct NameList {
        std::vector<std::string> names;
        std::shared_ptr<const std::string> line;
    };
    NameList m_WaveNames, m_LoopNames, m_NoiseNames;
    std::shared_mutex m_RegistryMutex;
    std::atomic<bool> m_Mute{false};
    std::atomic<EngineState> m_Engine{EngineState::NotAttempted};
    std::mutex m_EngineMutex; // the first open attempt
    Mixer m_Soloud;
    SpeechSynthesizer m_Speech{m_Soloud};
    std::shared_mutex m_LoopMutex;
    std::shared_mutex m_NoiseMutex;
    std::map<std::string, SoundHandle> m_ActiveLoops;
    std::map<std::string, SoundHandle> m_ActiveNoises;

    SoundSettings m_Settings; // [setup]
    bool m_KeepBackup = false; // the file was not read whole: keep it once
    std::mutex m_StorageMutex; // one writer of the file at a time

    friend class WaveFile;
    friend class AudioLoop;
};

} // namespace Zorvan::PkgSound
