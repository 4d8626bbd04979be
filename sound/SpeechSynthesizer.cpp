#include "sound/SpeechSynthesizer.h"

#include "core/Log.h"
#include "sound/LogNumber.h"
#include "sound/SoundLibraries.h"
#include "sound/SpeechText.h"

#include <linux/futex.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace Zorvan::PkgSound {
namespace {

// Samples of one second at the synthesiser's rate: the least a text's
// buffer grows by.
constexpr std::size_t GrowthFloor = 22050;
// Allocations from this size on are mapped pages of their own.
constexpr int LargeBufferBytes = 4 * 1024 * 1024;

// The text being synthesised; only the synthesis thread touches it.
struct Synthesis {
    std::vector<float>* samples = nullptr;
    const Mixer* mixer = nullptr;
    uint32_t voice = 0;
    const std::atomic<bool>* abort = nullptr;
    SpeechSynthesizer::Memory* memory = nullptr;
    uint64_t taken = 0; // bytes of memory the samples' capacity holds
    bool cut = false; // the memory limit was reached

    // Room for needed samples: doubling keeps appending cheap; near the
    // limit as much as fits (never a little at a time: each move copies
    // every sample so far). The old and the new buffer both count while the
    // samples move.
    bool Grow(std::size_t needed)
    {
        const std::size_t doubled = std::max({needed, samples->capacity() * 2, GrowthFloor});
        const std::size_t capacity =
            static_cast<std::size_t>(std::min<uint64_t>(doubled, memory->Free() / sizeof(float)));
        const uint64_t bytes = capacity * sizeof(float);
        if (capacity < needed || !memory->TryTake(bytes))
            return false;
        try {
            samples->reserve(capacity);
        } catch (const std::bad_alloc&) {
            memory->Give(bytes);
            return false;
        }
        memory->Give(taken);
        taken = bytes;
        return true;
    }
    // The buffer as small as its samples, when the copy fits.
    void Shrink()
    {
        const uint64_t exact = samples->size() * sizeof(float);
        if (exact == taken || !memory->TryTake(exact))
            return;
        samples->shrink_to_fit();
        const uint64_t now = samples->capacity() * sizeof(float);
        memory->Give(taken + exact - now);
        taken = now;
    }
};
Synthesis* g_Current = nullptr;

int Collect(short* samples, int count, espeak_EVENT*)
{
    if (g_Current == nullptr)
        return 0;
    // Stopped meanwhile (or muted, or shutting down): the rest would be
    // made for nobody.
    if (g_Current->abort->load(std::memory_order_relaxed) || !g_Current->mixer->IsValidVoiceHandle(g_Current->voice))
        return 1;
    if (samples == nullptr || count <= 0)
        return 0;
    std::vector<float>& out = *g_Current->samples;
    const std::size_t needed = out.size() + static_cast<std::size_t>(count);
    if (needed > out.capacity() && !g_Current->Grow(needed)) {
        g_Current->cut = true;
        return 1;
    }
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<float>(samples[i]) / 32768.0f);
    return 0;
}

// The zero of each run of ten decimal digits outside ASCII in the Basic
// Multilingual Plane (Unicode's Nd). The English voice of espeak-ng 1.51
// reads freed memory on some of them (Bengali and Tamil digits among
// them); spoken as the ASCII digits they stand for, they read the same.
constexpr char32_t DigitZeros[] = {0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6,
                                   0x0C66, 0x0CE6, 0x0D66, 0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090,
                                   0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40,
                                   0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10};

// Code points, in ranges, on which espeak-ng 1.51 reads freed memory when
// its English voice meets them (found by speaking every code point from
// U+0080 alone, between words and before a bracket under AddressSanitizer):
// code points of the Armenian, Indic, Sinhala, Georgian and Hangul jamo
// alphabets that the library switches voice for but whose voice has no
// letter for them, most of them unassigned. A space in their place says
// what the library would have said: nothing.
constexpr std::pair<char32_t, char32_t> Unspeakable[] = {
    {0x0558, 0x0558}, {0x055A, 0x055A}, {0x058B, 0x058F}, {0x0970, 0x0970}, {0x09E4, 0x09E5}, {0x09F2, 0x09F3},
    {0x09F7, 0x09F9}, {0x09FB, 0x09FB}, {0x09FD, 0x09FF}, {0x0A64, 0x0A65}, {0x0A76, 0x0A77}, {0x0A7B, 0x0A7B},
    {0x0A7E, 0x0A7F}, {0x0AE4, 0x0AE5}, {0x0AF0, 0x0AF8}, {0x0AFD, 0x0AFF}, {0x0B80, 0x0B80}, {0x0B84, 0x0B84},
    {0x0B8B, 0x0B8C}, {0x0B96, 0x0B98}, {0x0B9B, 0x0B9B}, {0x0B9D, 0x0B9D}, {0x0BA0, 0x0BA2}, {0x0BA6, 0x0BA7},
    {0x0BAB, 0x0BAD}, {0x0BBA, 0x0BBC}, {0x0BC4, 0x0BC4}, {0x0BD3, 0x0BD4}, {0x0BDA, 0x0BE5}, {0x0BFB, 0x0BFF},
    {0x0C80, 0x0C80}, {0x0C84, 0x0C84}, {0x0CC5, 0x0CC5}, {0x0CCE, 0x0CD2}, {0x0CFD, 0x0D01}, {0x0D04, 0x0D04},
    {0x0D0D, 0x0D0D}, {0x0D45, 0x0D45}, {0x0D49, 0x0D49}, {0x0D52, 0x0D52}, {0x0D55, 0x0D56}, {0x0D5B, 0x0D5B},
    {0x0D5E, 0x0D5F}, {0x0D62, 0x0D62}, {0x0DC7, 0x0DC9}, {0x0DCB, 0x0DCD}, {0x0DD5, 0x0DD5}, {0x0DD7, 0x0DD7},
    {0x0DE2, 0x0DE5}, {0x0DF0, 0x0DF1}, {0x0DF5, 0x0DF9}, {0x0DFB, 0x0DFF}, {0x10C6, 0x10C6}, {0x10C8, 0x10CC},
    {0x10CE, 0x10CF}, {0x10FB, 0x10FB}, {0x1180, 0x11A7}, {0x11C3, 0x11FF},
};

int Scaled(double value, int low, int high)
{
    if (!std::isfinite(value))
        return value > 0 ? high : low;
    return static_cast<int>(std::clamp(std::lround(value), static_cast<long>(low), static_cast<long>(high)));
}

} // namespace

void SpeakableText(const std::string& text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The code point of a well-formed two- or three-byte sequence (all
        // of the above lie there); anything else passes as it is.
        const auto byte = [&](std::size_t n) { return static_cast<unsigned char>(text[i + n]); };
        std::size_t length = 0;
        char32_t code = 0;
        if ((byte(0) & 0xE0) == 0xC0 && i + 1 < text.size() && (byte(1) & 0xC0) == 0x80) {
            length = 2;
            code = (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
        } else if ((byte(0) & 0xF0) == 0xE0 && i + 2 < text.size() && (byte(1) & 0xC0) == 0x80 &&
                   (byte(2) & 0xC0) == 0x80) {
            length = 3;
            code = (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
        }
        if (length != 0) {
            const auto zero = std::find_if(std::begin(DigitZeros), std::end(DigitZeros),
                                           [code](char32_t z) { return code >= z && code < z + 10; });
            const auto range = std::upper_bound(std::begin(Unspeakable), std::end(Unspeakable), code,
                                                [](char32_t c, const auto& r) { return c < r.first; });
            if (zero != std::end(DigitZeros)) {
                out += static_cast<char>('0' + (code - *zero));
                i += length - 1;
                continue;
            }
            if (range != std::begin(Unspeakable) && code <= std::prev(range)->second) {
                out += ' ';
                i += length - 1;
                continue;
            }
        }
        out += text[i];
    }
}

SpeechText::SpeechText(std::string text, uint32_t frequency, float speed, float declination, uint32_t waveForm)
    : m_Text(std::move(text)), m_Frequency(frequency), m_WaveForm(waveForm), m_Speed(speed), m_Declination(declination)
{
}

const char* SpeechText::WaveFormName(uint32_t waveForm)
{
    static constexpr const char* names[] = {"SAW", "TRIANGLE", "SINUS", "SQUARE", "PULSE", "NOISE", "WARBLE"};
    return waveForm < 7 ? names[waveForm] : "UNKNOWN";
}

SpeechSettings SpeechParameters(uint32_t frequency, float speed, float declination)
{
    SpeechSettings settings;
    settings.pitch = Scaled(50.0 * frequency / 1330.0, 0, 100);
    settings.rate = Scaled(175.0 * speed / 10.0, espeakRATE_MINIMUM, espeakRATE_MAXIMUM);
    settings.range = Scaled(100.0 * declination, 0, 100);
    return settings;
}

SpeechSynthesizer::SpeechSynthesizer(Mixer& mixer) : m_Mixer(mixer)
{
    // Room for an ordinary sentence in every slot from the start.
    for (Slot& slot : m_Slots)
        slot.text.reserve(256);
}

bool SpeechSynthesizer::Memory::TryTake(uint64_t bytes)
{
    uint64_t now = held.load(std::memory_order_relaxed);
    do {
        if (bytes > limit.load(std::memory_order_relaxed) || now > limit.load(std::memory_order_relaxed) - bytes)
            return false;
    } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

bool SpeechSynthesizer::Admit(uint64_t& counts)
{
    counts = m_Counts.load(std::memory_order_acquire);
    // The last text handed over, stopped before the thread took it: its
    // slot is free again. The thread takes texts only by changing the same
    // word, so it either took the text first or never sees it.
    while (Queued(counts) != Taken(counts) &&
           !m_Mixer.IsValidVoiceHandle(m_Slots[(Queued(counts) - 1) % SlotCount].voice)) {
        const uint64_t back = Counts(Queued(counts) - 1, Taken(counts));
        if (m_Counts.compare_exchange_weak(counts, back, std::memory_order_acq_rel, std::memory_order_acquire))
            counts = back;
    }
    const uint32_t queued = Queued(counts);
    const uint32_t waiting = queued - Taken(counts);
    // The thread still reads the slot of the text it took last, the one
    // before the first waiting: every other slot is free.
    if (waiting >= SlotCount - 1)
        return false;
    if (waiting >= MaxWaiting) {
        // Stopped texts do not count: the thread drops them unmade.
        std::size_t sounding = 0;
        for (uint32_t n = Taken(counts); n != queued; ++n)
            sounding += m_Mixer.IsValidVoiceHandle(m_Slots[n % SlotCount].voice) ? 1 : 0;
        if (sounding >= MaxWaiting)
            return false;
    }
    return true;
}

bool SpeechSynthesizer::HasRoom()
{
    std::lock_guard lock(m_Mutex);
    uint64_t counts = 0;
    return Admit(counts);
}

uint32_t SpeechSynthesizer::Speak(std::string_view text, const SpeechSettings& settings, float volume, float pan)
{
    text = CutAtCharacter(text, MaxTextBytes);
    uint32_t voice = 0;
    bool sleeping = false;
    {
        std::lock_guard lock(m_Mutex);
        uint64_t counts = 0;
        if (!Admit(counts))
            return 0;
        const uint32_t queued = Queued(counts);
        Slot& slot = m_Slots[queued % SlotCount];
        slot.text.assign(text);
        slot.settings = settings;
        // The voice sounds once its samples are made; it owns them, so the
        // caller's text may go away meanwhile.
        VoiceSource pending;
        pending.pending = true;
        voice = m_Mixer.Play(pending, volume, pan, false);
        slot.voice = voice;
        if (!m_Thread.joinable()) {
            m_Stopping = false;
            m_Thread = std::thread(&SpeechSynthesizer::Run, this);
        }
        // Queued in the high half: the thread's count is left as it is.
        m_Counts.fetch_add(Counts(1, 0), std::memory_order_seq_cst);
        // Both sides write, then read the other's word (sequentially
        // consistent), so a thread going to sleep sees this text or is rung.
        sleeping = m_Sleeping.load(std::memory_order_seq_cst);
    }
    // Woken only from its sleep: a napping or busy thread finds the text
    // itself within a nap, so a call on the control cycle makes no system
    // call.
    if (sleeping)
        Ring();
    return voice;
}

// The bell is waited on as a plain 32-bit word.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
// A caller's take-back and the thread's take race on one word: no lock.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

void SpeechSynthesizer::Ring()
{
    // A thread about to wait sees the bell changed and does not wait; one
    // waiting is woken.
    m_Bell.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_Bell), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void SpeechSynthesizer::Stop()
{
    // Callers wait meanwhile: nothing is queued for a thread that ends.
    std::lock_guard lock(m_Mutex);
    m_Stopping = true;
    Ring();
    if (m_Thread.joinable())
        m_Thread.join();
    // The texts still waiting are not spoken.
    const uint64_t counts = m_Counts.load();
    for (uint32_t n = Taken(counts); n != Queued(counts); ++n)
        m_Mixer.Stop(m_Slots[n % SlotCount].voice);
    m_Counts = 0;
}

void SpeechSynthesizer::Run()
{
    // Initialised once per process and never terminated: the library does
    // not start again cleanly after espeak_Terminate, and a later thread
    // (after Stop) uses it the same way.
    const SpeechLibrary* espeak = Speech();
    static const int sampleRate = [espeak] {
        // Spoken audio comes in buffers of megabytes that live for seconds
        // or minutes. Served by mmap, their pages go back to the system
        // when the last voice lets go of them; with the allocator's moving
        // threshold they came from the heap after the first such buffer was
        // freed and left it fragmented, the process growing well beyond the
        // limit of spoken audio.
        mallopt(M_MMAP_THRESHOLD, LargeBufferBytes);
        return espeak != nullptr ? espeak->initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT)
                                 : 0;
    }();
    const bool ready = sampleRate > 0 && espeak->setVoiceByName("en") == EE_OK;
    if (!ready)
        Log::addError("Speech: the speech synthesiser could not be started; texts stay silent.");
    if (espeak != nullptr)
        espeak->setSynthCallback(&Collect);
    SteadyTime lastText = ClockNow(m_Clock);
    std::string spoken; // the text handed to the library, kept from one text to the next
    while (!m_Stopping) {
        uint64_t counts = m_Counts.load(std::memory_order_acquire);
        if (Queued(counts) == Taken(counts)) {
            // Naps while speech is in use, sleeps until woken after a quiet
            // while: no wake-ups of its own when nothing is spoken.
            for (;;) {
                const bool deep = ClockNow(m_Clock) - lastText >= IdleBeforeSleep;
                const uint32_t bell = m_Bell.load(std::memory_order_seq_cst);
                m_Sleeping.store(deep, std::memory_order_seq_cst);
                counts = m_Counts.load(std::memory_order_seq_cst);
                if (Queued(counts) != Taken(counts) || m_Stopping)
                    break;
                constexpr auto napNs = std::chrono::duration_cast<std::chrono::nanoseconds>(NapPeriod).count();
                static_assert(NapPeriod < std::chrono::seconds(1));
                const timespec nap{0, napNs};
                // Returns at once when the bell rang since it was read.
                syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_Bell), FUTEX_WAIT_PRIVATE, bell,
                        deep ? nullptr : &nap, nullptr, 0);
            }
            m_Sleeping.store(false, std::memory_order_relaxed);
            continue;
        }
        // Fails when a caller took the last text back (or queued one) since
        // the word was read: look again.
        const uint32_t taken = Taken(counts);
        if (!m_Counts.compare_exchange_strong(counts, Counts(Queued(counts), taken + 1), std::memory_order_acquire))
            continue;
        const Slot& slot = m_Slots[taken % SlotCount];
        lastText = ClockNow(m_Clock);
        // Stopped while it waited: nothing to make.
        if (!m_Mixer.IsValidVoiceHandle(slot.voice))
            continue;
        auto made = std::make_unique<SampleBuffer>();
        made->channels = 1;
        made->sampleRate = ready ? static_cast<unsigned>(sampleRate) : 22050;
        Synthesis current{&made->samples, &m_Mixer, slot.voice, &m_Stopping, m_Memory.get()};
        if (ready) {
            espeak->setParameter(espeakRATE, slot.settings.rate, 0);
            espeak->setParameter(espeakPITCH, slot.settings.pitch, 0);
            espeak->setParameter(espeakRANGE, slot.settings.range, 0);
            g_Current = &current;
            SpeakableText(slot.text, spoken);
            espeak->synth(spoken.c_str(), spoken.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
            g_Current = nullptr;
            current.Shrink();
        }
        if (current.cut)
            Log::addWarn("Speech: the spoken audio in memory has reached its limit of " +
                         std::to_string(m_Memory->limit.load()) + " bytes; the text is cut short after " +
                         LogNumber(static_cast<double>(made->samples.size()) / made->sampleRate) + " s.");
        // Its bytes count until the last voice lets go of the samples.
        std::shared_ptr<const SampleBuffer> buffer(made.release(),
                                                   [memory = m_Memory,
                                                    taken = current.taken](const SampleBuffer* samples) {
                                                       delete samples;
                                                       memory->Give(taken);
                                                   });
        if (m_Stopping)
            m_Mixer.Stop(slot.voice); // cut short by Stop: never half a text
        else
            m_Mixer.Attach(slot.voice, std::move(buffer)); // an empty buffer ends the voice at once
    }
}

} // namespace Zorvan::PkgSound
