/*
 * Turns names into voices of one process-wide mixer, mostly through static entry points that
 * forward to a single instance. A request is checked for mute, has its levels made finite, finds
 * its source in the registry and starts the output device if nobody has yet. Running loops and
 * noises are also kept in tables by normalised name, so a repeated request retunes the voice
 * instead of starting a second one. The registry and the two tables have separate locks. The
 * engine state goes from NotAttempted through Opening to Open or Failed, and a failure empties
 * both tables.
 */
#include "sound/SoundSingleton.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "sound/LogNumber.h"
#include "sound/SoundFile.h"

#include <cmath>
#include <cstdlib>

namespace Zorvan::PkgSound {
namespace {

// Programs may hand over anything: non-finite levels would silence the
// whole mix, so they fall back to the neutral value with a warning.
void Sanitize(float& volume, float& pan, float* speed)
{
    if (!std::isfinite(volume)) {
        Log::addWarn("Sound: volume " + LogNumber(volume) + " replaced by 1.");
        volume = 1.0f;
    }
    if (!std::isfinite(pan)) {
        Log::addWarn("Sound: pan " + LogNumber(pan) + " replaced by 0.");
        pan = 0.0f;
    }
    // The finite check comes first, so an infinite pan has become 0 and not a hard side, while a
    // finite 1.5 is limited to 1. Volume gets no such limit.
    pan = std::fmax(-1.0f, std::fmin(1.0f, pan));
    if (speed != nullptr && !std::isfinite(*speed)) {
        Log::addWarn("Sound: speed " + LogNumber(*speed) + " replaced by 1.");
        *speed = 1.0f;
    }
}

// A file that cannot play is named once, with the reason, when the
// configuration is read; it plays as silence.
std::shared_ptr<const SampleBuffer> Decode(const std::string& filename, uint64_t limit)
{
    // An absolute filename replaces the audio folder in this join, as std::filesystem defines it;
    // a relative one is looked up below the folder.
    const std::filesystem::path file = SoundSingleton::GetAudioPath() / filename;
    DecodeResult result = DecodeResult::Ok;
    std::string reason;
    auto buffer = DecodeSoundFile(file, limit, result, reason);
    if (result != DecodeResult::Ok)
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "SoundSingleton: sound file %s %s; it plays as silence.",
                                     file.c_str(), reason.c_str());
    return buffer;
}

// A running loop or noise of the table only changes its levels, silently;
// the caller holds the table's lock.
template <typename Table>
bool Retune(Table& table, const std::string& key, float volume, float pan, float speed)
{
    auto running = table.find(key);
    if (running == table.end())
        return false;
    // This takes the mixer's lock while the table's lock is held, so the order is table first,
    // mixer second. The levels were sanitised by the caller, so the second check inside finds
    // nothing to warn about.
    running->second.SetPlaybackOptions(volume, pan, speed);
    return true;
}

} // namespace

// --- SoundHandle -----------------------------------------------------------

bool SoundHandle::HasFinishedPlaying() const
{
    // A handle without a voice counts as finished, so a caller that waits for the end is not held
    // up by a request that started nothing.
    return !m_Valid || !SoundSingleton::GetMixer().IsValidVoiceHandle(m_Handle);
}

void SoundHandle::StopPlayback()
{
    // The voice may have ended by itself already; the mixer ignores a handle that is no longer
    // valid.
    if (m_Valid)
        SoundSingleton::GetMixer().Stop(m_Handle);
}

void SoundHandle::SetPlaybackOptions(float volume, float pan, float speed)
{
    if (!m_Valid)
        return;
    Sanitize(volume, pan, &speed);
    SoundSingleton::GetMixer().SetOptions(m_Handle, volume, pan, speed);
}

// --- Sources ---------------------------------------------------------------

WaveFile::WaveFile(const std::string& filename) : m_Filename(filename)
{
    // Decoding happens here, on the constructing thread, so playing later needs no disk. The limit
    // is read now, which means Configure must run before the first source is built.
    m_Wave.samples = Decode(filename, SoundSingleton::Instance().m_Settings.maxDecodedBytes);
    m_Wave.sourceVolume = 1.0f;
}

AudioLoop::AudioLoop(const std::string& filename, float loopPoint) : m_Filename(filename), m_LoopPoint(loopPoint)
{
    m_Wave.samples = Decode(filename, SoundSingleton::Instance().m_Settings.maxDecodedBytes);
    m_Wave.sourceVolume = 1.0f;
    m_Wave.looping = true;
    // The loop point stays in seconds and so does not depend on the sample rate of the file.
    m_Wave.loopPointSeconds = static_cast<double>(loopPoint);
}

Noise::Noise(const std::array<float, 10>& octaves) : m_Octaves(octaves)
{
    m_Noise.noise = true;
    m_Noise.octaves = octaves;
    m_Noise.looping = true;
}

// A preset becomes ten octave weights at this point, so the mixer gets the same kind of source as
// from explicit weights. Only m_Noise receives them.
Noise::Noise(NoiseType type)
{
    m_Noise.noise = true;
    m_Noise.octaves = NoiseOctaves(type);
    m_Noise.looping = true;
}

// --- The registry ----------------------------------------------------------

SoundSingleton& SoundSingleton::Instance()
{
    // Never destroyed: any thread may still play while the process ends;
    // the device is closed by Shutdown at exit.
    static SoundSingleton* instance = new SoundSingleton();
    return *instance;
}

Mixer& SoundSingleton::GetMixer() { return Instance().m_Soloud; }

void SoundSingleton::Configure(const SoundSettings& settings)
{
    // Written without a lock, so this belongs before other threads decode or play. A device that
    // has already been started is not reopened under a new name.
    Instance().m_Settings = settings;
    // The same limit serves twice: for each decoded file and for the spoken audio held in memory.
    Instance().m_Speech.SetMemoryLimit(settings.maxDecodedBytes);
}

const std::filesystem::path& SoundSingleton::GetRootPath() { return Instance().m_RootPath; }

std::filesystem::path SoundSingleton::GetAudioPath() { return Instance().m_RootPath / "Audio"; }

// Registry and table lookups go through this key, so "Front Door" and "front_door" both find
// "front_door".
std::string SoundSingleton::NormalizeName(const std::string& name)
{
    return StringUtils::ToLower(StringUtils::Replace(name, " ", "_"));
}

bool SoundSingleton::EnsureInitialization()
{
    // Once the start has been attempted, this read answers without the mutex. The second read
    // under the mutex lets only one of several simultaneous first callers start the output.
    EngineState state = m_Engine.load();
    if (state == EngineState::NotAttempted) {
        std::lock_guard lock(m_EngineMutex);
        state = m_Engine.load();
        if (state == EngineState::NotAttempted) {
            if (m_Settings.pullOutput) {
                // No device and no thread are involved in this mode: frames are fetched through
                // PullFrames, so the engine counts as open at once.
                m_Engine = EngineState::Open;
                Log::addInfo("SoLoud: initialized");
            } else {
                // The device opens on the mixer's thread; voices started
                // meanwhile sound once it is open.
                m_Engine = EngineState::Opening;
                // ResetForTests can bring control here again in the same process; the flag keeps
                // the exit handler registered once.
                static std::once_flag atExit;
                std::call_once(atExit, [] { std::atexit(&SoundSingleton::Shutdown); });
                // Opening is stored before this call because the callback runs on the output
                // thread and may report at any moment. Stored afterwards, it could overwrite Open
                // or Failed.
                m_Soloud.StartOutput(MakeAlsaSink(m_Settings.device),
                                     [this](bool ok, const std::string& error) { OnDeviceOpened(ok, error); });
            }
            // The first request gets its handle even when the open has
            // failed meanwhile: the mixer ends its voice at once.
            return true;
        }
    }
    // Opening counts as usable. Failed is not retried: later requests get false until
    // ResetForTests sets the state back.
    return state == EngineState::Open || state == EngineState::Opening;
}

void SoundSingleton::OnDeviceOpened(bool ok, const std::string& error)
{
    if (ok) {
        m_Engine = EngineState::Open;
        Log::addInfo("SoLoud: initialized");
        return;
    }
    // This may wait for the table lock of the very PlayLoop or PlayNoise call that is starting the
    // device. StartOutput therefore must not wait for this callback, or the two would block each
    // other.
    OnDeviceClosed();
    Log::addError("SoLoud: failed to initialize");
    Log::addError("SoLoud: " + error);
}

void SoundSingleton::OnDeviceClosed()
{
    // Before anything is logged: a request after the line sees the state.
    m_Engine = EngineState::Failed;
    // Loops and noises started while the device was opening, or before it
    // was lost, sound no more (the mixer ended their voices); a start that
    // saw the device open holds the table's lock until its entry is in, so
    // it is cleared here.
    {
        std::unique_lock lock(m_LoopMutex);
        m_ActiveLoops.clear();
    }
    // The loop lock has been released by now; the two table locks are not held together here.
    std::unique_lock lock(m_NoiseMutex);
    m_ActiveNoises.clear();
}

SoundHandle SoundSingleton::Play(const std::string& name, float volume, float pan)
{
    // Compared as given, before any normalisation, and answered without a log line, since playing
    // nothing is a legitimate choice.
    if (name == m_NoSound)
        return {};
    std::shared_ptr<WaveFile> wave;
    try {
        // GetWave throws for an unknown name; here that becomes a logged error and an empty
        // handle. The shared pointer keeps the source alive while it is being started.
        wave = GetWave(name);
    } catch (const std::out_of_range&) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                     "SoundSingleton: Cannot play Sound. WaveFile %s is not defined!", name.c_str());
        return {};
    }
    return Instance().Play_Implementation(*wave, volume, pan);
}

SoundHandle SoundSingleton::Play_Implementation(const WaveFile& wave, float volume, float pan)
{
    if (m_Mute) {
        Log::addInfo("SoLoud: audio is muted.");
        return {};
    }
    // One-shot sounds have no speed, hence the null.
    Sanitize(volume, pan, nullptr);
    Log::addInfo("Playing " + wave.GetFilename() + " with volume " + LogNumber(volume * 100.0) + ", pan " +
                 LogNumber(pan) + ".");
    if (!EnsureInitialization()) {
        Log::addWarn("SoLoud: device not initialized (audio will remain mute).");
        return {};
    }
    // The last argument marks the voice as not kept: when all 32 voices sound, the oldest such
    // voice is ended to make room for a new one.
    return SoundHandle(m_Soloud.Play(wave.getWave(), volume, pan, false));
}

std::shared_ptr<WaveFile> SoundSingleton::GetWave(const std::string& name)
{
    const std::string key = NormalizeName(name);
    SoundSingleton& self = Instance();
    std::shared_lock lock(self.m_RegistryMutex);
    // An undefined name throws std::out_of_range. The pointer is copied while the lock is held, so
    // the wave stays alive for the caller whatever happens to the registry afterwards.
    return self.m_Waves.at(key);
}

bool SoundSingleton::IsWaveDefined(const std::string& name)
{
    const std::string key = NormalizeName(name);
    SoundSingleton& self = Instance();
    std::shared_lock lock(self.m_RegistryMutex);
    return self.m_Waves.count(key) != 0;
}

void SoundSingleton::PlayLoop(const std::string& name, float volume, float pan, float speed)
{
    Instance().PlayLoop_Implementation(name, volume, pan, speed);
}

void SoundSingleton::PlayLoop_Implementation(const std::string& name, float volume, float pan, float speed)
{
    if (m_Mute) {
        Log::addInfo("SoLoud: audio is muted.");
        return;
    }
    Sanitize(volume, pan, &speed);
    const std::string key = NormalizeName(name);
    {
        // A running loop is served here, before the registry lookup and the log line, so frequent
        // level changes stay cheap and quiet.
        std::unique_lock lock(m_LoopMutex);
        if (Retune(m_ActiveLoops, key, volume, pan, speed))
            return;
    }
    std::shared_ptr<AudioLoop> loop;
    {
        std::shared_lock registry(m_RegistryMutex);
        // An undefined loop throws std::out_of_range to the caller, unlike Play, which catches it.
        // No voice or table entry exists yet at this point.
        loop = m_Loops.at(key);
    }
    // Written with no lock held: the control cycle asks IsLooping under the
    // table's lock, and a log line may wait on its console or file.
    Log::addInfo("Looping " + key + " with volume " + LogNumber(volume * 100.0) + ", pan " + LogNumber(pan) + ".");
    bool started = false;
    {
        std::unique_lock lock(m_LoopMutex);
        // Another request started it meanwhile: this one retunes it.
        if (Retune(m_ActiveLoops, key, volume, pan, speed))
            return;
        // The entry goes in under the same lock as the device check, so a
        // failed open (which clears the table) never leaves it behind.
        if (EnsureInitialization()) {
            // Started as a kept voice, so one-shot sounds are ended before it when voices run out.
            const uint32_t handle = m_Soloud.Play(loop->getWave(), volume, pan, true);
            // Play takes no speed, so it is set in a second call. Zero or a negative speed leaves
            // the voice at the speed it started with.
            m_Soloud.SetRelativePlaySpeed(handle, speed);
            // The key cannot be present: Retune has just missed it under this same lock.
            m_ActiveLoops.emplace(key, SoundHandle(handle));
            started = true;
        }
    }
    // The outcome is carried out of the block so that the warning, too, is written after the
    // table's lock is released.
    if (!started)
        Log::addWarn("SoLoud: device not initialized (audio will remain mute).");
}

void SoundSingleton::StopLoop(const std::string& name) { Instance().StopLoop_Implementation(name); }

void SoundSingleton::StopLoop_Implementation(const std::string& name)
{
    const std::string key = NormalizeName(name);
    std::unique_lock lock(m_LoopMutex);
    auto running = m_ActiveLoops.find(key);
    if (running == m_ActiveLoops.end())
        return;
    // The voice is stopped through the handle in the entry, so this has to precede the erase.
    running->second.StopPlayback();
    m_ActiveLoops.erase(running);
}

bool SoundSingleton::IsLooping(const std::string& name) { return Instance().IsLooping_Implementation(name); }

bool SoundSingleton::IsLooping_Implementation(const std::string& name)
{
    // A shared lock lets several threads ask at once. Presence in the table decides; the mixer is
    // not consulted.
    std::shared_lock lock(m_LoopMutex);
    return m_ActiveLoops.contains(NormalizeName(name));
}

void SoundSingleton::PlayNoise(const std::string& name, float volume, float pan)
{
    Instance().PlayNoise_Implementation(name, volume, pan);
}

void SoundSingleton::PlayNoise_Implementation(const std::string& name, float volume, float pan)
{
    if (m_Mute) {
        Log::addInfo("SoLoud: audio is muted.");
        return;
    }
    Sanitize(volume, pan, nullptr);
    const std::string key = NormalizeName(name);
    {
        // Noises have their own table and lock, so a loop and a noise of the same name can run
        // side by side.
        std::unique_lock lock(m_NoiseMutex);
        // Noise requests carry no speed, so retuning passes the neutral 1.
        if (Retune(m_ActiveNoises, key, volume, pan, 1.0f))
            return;
    }
    std::shared_ptr<Noise> noise;
    {
        std::shared_lock registry(m_RegistryMutex);
        // As with loops, an undefined name throws std::out_of_range before anything has started.
        noise = m_Noises.at(key);
    }
    // Written with no lock held, as for loops.
    Log::addInfo("Starting noise " + key + " with volume " + LogNumber(volume * 100.0) + ", pan " + LogNumber(pan) +
                 ".");
    bool started = false;
    {
        // The lock was released for the lookup and the log line, so the table is checked again. It
        // then stays held from the device check to the new entry, as OnDeviceClosed relies on.
        std::unique_lock lock(m_NoiseMutex);
        if (Retune(m_ActiveNoises, key, volume, pan, 1.0f))
            return;
        if (EnsureInitialization()) {
            m_ActiveNoises.emplace(key, SoundHandle(m_Soloud.Play(noise->getNoise(), volume, pan, true)));
            started = true;
        }
    }
    if (!started)
        Log::addWarn("SoLoud: device not initialized (audio will remain mute).");
}

void SoundSingleton::StopNoise(const std::string& name) { Instance().StopNoise_Implementation(name); }

void SoundSingleton::StopNoise_Implementation(const std::string& name)
{
    const std::string key = NormalizeName(name);
    std::unique_lock lock(m_NoiseMutex);
    auto running = m_ActiveNoises.find(key);
    if (running == m_ActiveNoises.end())
        return;
    running->second.StopPlayback();
    m_ActiveNoises.erase(running);
}

bool SoundSingleton::IsNoiseLooping(const std::string& name) { return Instance().IsNoiseLooping_Implementation(name); }

bool SoundSingleton::IsNoiseLooping_Implementation(const std::string& name)
{
    std::shared_lock lock(m_NoiseMutex);
    return m_ActiveNoises.contains(NormalizeName(name));
}

bool SoundSingleton::IsPlayingSounds() { return Instance().IsPlayingSounds_Implementation(); }

// The mixer is asked, not the tables, so one-shot sounds and speech count as well as loops and
// noises.
bool SoundSingleton::IsPlayingSounds_Implementation() { return m_Soloud.GetActiveVoiceCount() != 0; }

namespace {
template <typename Table>
std::vector<std::string> Names(const Table& table)
{
    std::vector<std::string> names;
    // One place more than the table needs, for the no-sound choice that leads the list.
    names.reserve(table.size() + 1);
    names.emplace_back(SoundSingleton::m_NoSound);
    for (const auto& entry : table)
        names.push_back(entry.first);
    return names;
}

std::shared_ptr<const std::string> Line(const std::vector<std::string>& names)
{
    // Every name gets a space in front, the first one too: "a" and "bc" give " a bc", counted as 2
    // + 3 = 5 characters, so the string grows without reallocating.
    std::size_t length = 0;
    for (const std::string& name : names)
        length += 1 + name.size();
    auto line = std::make_shared<std::string>();
    line->reserve(length);
    for (const std::string& name : names) {
        *line += ' ';
        *line += name;
    }
    return line;
}
} // namespace

SoundSingleton::SoundSingleton()
{
    // Builds the lists from the still empty tables, so the line getters have a string to return
    // before anything is registered.
    ListNames();
    // A device lost while playing counts as closed, as after a failed open:
    // later requests say so and start nothing.
    m_Soloud.SetOutputLostHook([this](const std::string&) { OnDeviceClosed(); });
}

// Must follow each change of the registry tables, or the enumerations go stale. Outside the
// constructor the caller holds m_RegistryMutex exclusively.
void SoundSingleton::ListNames()
{
    auto make = [](NameList& list, std::vector<std::string> names) {
        // The line is built before the names are moved away. It is a new string each time, so a
        // line handed out earlier stays unchanged for whoever still holds it.
        list.line = Line(names);
        list.names = std::move(names);
    };
    make(m_WaveNames, Names(m_Waves));
    make(m_LoopNames, Names(m_Loops));
    make(m_NoiseNames, Names(m_Noises));
}

std::vector<std::string> SoundSingleton::EnumerateWaves() { return Instance().EnumerateWaves_Implementation(); }
std::vector<std::string> SoundSingleton::EnumerateLoops() { return Instance().EnumerateLoops_Implementation(); }
std::vector<std::string> SoundSingleton::EnumerateNoises() { return Instance().EnumerateNoises_Implementation(); }

std::vector<std::string> SoundSingleton::EnumerateWaves_Implementation()
{
    // The result is copied before the lock is released, so the caller owns its list.
    std::shared_lock lock(m_RegistryMutex);
    return m_WaveNames.names;
}

std::vector<std::string> SoundSingleton::EnumerateLoops_Implementation()
{
    std::shared_lock lock(m_RegistryMutex);
    return m_LoopNames.names;
}

std::vector<std::string> SoundSingleton::EnumerateNoises_Implementation()
{
    std::shared_lock lock(m_RegistryMutex);
    return m_NoiseNames.names;
}

// Returns a shared pointer instead of copying the text; the line stays readable after the lock is
// gone, even when the lists are rebuilt.
std::shared_ptr<const std::string> SoundSingleton::WaveNamesLine()
{
    SoundSingleton& registry = Instance();
    std::shared_lock lock(registry.m_RegistryMutex);
    return registry.m_WaveNames.line;
}

std::shared_ptr<const std::string> SoundSingleton::LoopNamesLine()
{
    SoundSingleton& registry = Instance();
    std::shared_lock lock(registry.m_RegistryMutex);
    return registry.m_LoopNames.line;
}

std::shared_ptr<const std::string> SoundSingleton::NoiseNamesLine()
{
    SoundSingleton& registry = Instance();
    std::shared_lock lock(registry.m_RegistryMutex);
    return registry.m_NoiseNames.line;
}

bool SoundSingleton::IsDeviceOpen()
{
    // A device still being opened counts as open, as in EnsureInitialization, so a true answer can
    // turn false once the open fails.
    const EngineState state = Instance().m_Engine.load();
    return state == EngineState::Open || state == EngineState::Opening;
}

bool SoundSingleton::IsMute() { return Instance().m_Mute; }

void SoundSingleton::SetMute(bool mute) { Instance().SetMute_Implementation(mute); }

void SoundSingleton::SetMute_Implementation(bool mute)
{
    // Saved first: a switch that is not saved would be lost at the next
    // start, so it is not set, and the reply tells the state in force.
    std::lock_guard writer(m_StorageMutex);
    if (!WriteLocked(mute))
        return;
    // The flag is set before the voices are stopped. The other way round, a request between the
    // two steps would start a voice that goes on sounding while muted.
    m_Mute = mute;
    if (mute)
        m_Soloud.StopAll();
}

SoundHandle SoundSingleton::Speak(SpeechText& text, float volume, float pan)
{
    return Instance().Speak_Implementation(text, volume, pan);
}

SoundHandle SoundSingleton::Speak_Implementation(SpeechText& text, float volume, float pan)
{
    if (m_Mute) {
        Log::addInfo("SoLoud: audio is muted.");
        return {};
    }
    Sanitize(volume, pan, nullptr);
    // Built on the first call and shared by both places below that refuse a text for lack of room.
    static const std::string refused = "Speech: " + std::to_string(SpeechSynthesizer::MaxWaiting) +
        " texts wait to be spoken already; this one is not spoken.";
    // A text that is not taken says so, and only that.
    if (!m_Speech.HasRoom()) {
        Log::addWarn(refused);
        return {};
    }
    if (!m_Speech.HasMemory()) {
        Log::addWarn("Speech: the spoken audio in memory has reached its limit of " +
                     std::to_string(m_Settings.maxDecodedBytes) + " bytes; this one is not spoken.");
        return {};
    }
    {
        // Built in place in a buffer the thread keeps: a Speak on the
        // control cycle makes no temporary strings for its line. A long
        // text shows its beginning and its length, so a line stays short
        // whatever a program speaks.
        thread_local std::string line;
        // Clearing normally leaves the capacity in place, so later calls on this thread reuse the
        // memory. The extra 256 bytes are for the words and numbers around the text.
        line.clear();
        line.reserve(LoggedTextBytes + 256);
        const std::string& whole = text.GetText();
        line += "Speaking \"";
        if (whole.size() <= LoggedTextBytes) {
            line += whole;
            line += '"';
        } else {
            line += CutAtCharacter(whole, LoggedTextBytes);
            line += "...\" (";
            AppendLogNumber(line, static_cast<uint64_t>(whole.size()));
            line += " bytes";
            // Two limits apply: the first only shortens what is logged, this one what is spoken.
            // The size of the cut text is logged instead of the limit, because the cut may come
            // out shorter.
            if (whole.size() > SpeechSynthesizer::MaxTextBytes) {
                line += ", the first ";
                AppendLogNumber(line,
                                static_cast<uint64_t>(CutAtCharacter(whole, SpeechSynthesizer::MaxTextBytes).size()));
                line += " spoken";
            }
            line += ')';
        }
        line += " at frequency ";
        AppendLogNumber(line, text.GetFrequency());
        line += ", speed ";
        AppendLogNumber(line, text.GetSpeed());
        line += ", declination ";
        AppendLogNumber(line, text.GetDeclination());
        line += ", waveform ";
        line += SpeechText::WaveFormName(text.GetWaveForm());
        line += ", volume ";
        // Levels are stored as factors and logged in percent: 0.5 appears as 50.
        AppendLogNumber(line, volume * 100.0);
        line += ", pan ";
        AppendLogNumber(line, pan);
        line += '.';
        Log::addInfo(line);
    }
    // The device is started only for a text that passed the checks above, so refused texts do not
    // open it.
    if (!EnsureInitialization()) {
        Log::addWarn("SoLoud: device not initialized (TTS will remain mute).");
        return {};
    }
    const uint32_t voice =
        m_Speech.Speak(text.GetText(), SpeechParameters(text.GetFrequency(), text.GetSpeed(), text.GetDeclination()),
                       volume, pan);
    // The mixer never gives out handle 0, which leaves it free to mean that the text was not
    // taken.
    if (voice == 0) {
        // Another caller took the last place meanwhile.
        Log::addWarn(refused);
        return {};
    }
    return SoundHandle(voice);
}

void SoundSingleton::Shutdown()
{
    // Speech is stopped first because it feeds voices of the mixer. At process exit this runs as
    // an atexit handler, and the instance is still there because it is never destroyed.
    Instance().m_Speech.Stop();
    Instance().m_Soloud.StopOutput();
}

void SoundSingleton::ResetForTests(const SoundSettings& settings)
{
    SoundSingleton& self = Instance();
    // The threads are stopped before the locks below are taken: the output thread may need the
    // loop and noise locks in OnDeviceClosed, and waiting for it while holding them could block
    // for good.
    self.m_Speech.Stop();
    self.m_Soloud.StopOutput();
    // Without an output thread, voices would otherwise remain in the mixer and sound in the next
    // test.
    self.m_Soloud.StopAll();
    std::unique_lock loops(self.m_LoopMutex);
    std::unique_lock noises(self.m_NoiseMutex);
    std::unique_lock registry(self.m_RegistryMutex);
    self.m_ActiveLoops.clear();
    self.m_ActiveNoises.clear();
    self.m_Waves.clear();
    self.m_Loops.clear();
    self.m_Noises.clear();
    // Runs after the tables are emptied and under the registry lock, so each list shrinks to the
    // no-sound entry.
    self.ListNames();
    self.m_RootPath.clear();
    self.m_Mute = false;
    // The next request starts the output anew, with the settings stored below.
    self.m_Engine = EngineState::NotAttempted;
    self.m_KeepBackup = false;
    self.m_Settings = settings;
    self.m_Speech.SetMemoryLimit(settings.maxDecodedBytes);
}

std::vector<float> SoundSingleton::PullFrames(std::size_t frameCount)
{
    // Two floats per frame, so 480 frames give 960 values. The mixing runs on the calling thread
    // and moves the voices on by that many frames; it is meant for the mode without an output
    // thread.
    std::vector<float> frames(frameCount * Mixer::Channels);
    Instance().m_Soloud.Render(frames.data(), frameCount);
    return frames;
}

} // namespace Zorvan::PkgSound
