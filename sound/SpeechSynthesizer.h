#pragma once
// Speech synthesis on a thread of its own (the synthesis library is not
// re-entrant and takes milliseconds per sentence): texts wait in a ring of
// slots whose text buffers are kept from one text to the next, so handing a
// text over allocates nothing once a slot has held one as long; each one's
// samples are attached to the voice reserved for it. A text whose voice was
// stopped before or while it is synthesised is dropped: no time goes into
// speech nobody will hear, it no longer counts as waiting, and the last one
// handed over gives its slot back to the next caller at once.
//
// The spoken audio of all texts held in memory at once (being made, waiting
// for its voice, sounding) stays within a limit, the same as for a decoded
// sound file: a text that reaches it is cut short there, which is logged.
//
// Threads: [any] Speak, HasRoom, HasMemory; [setup] Stop, SetMemoryLimit, SetClock;
// the synthesis runs on the thread.
// Texts are handed over through the slots and one word of two counters,
// without a lock the thread holds. Lock order: m_Mutex before the mixer's.

#include "core/Clock.h"
#include "sound/Mixer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Zorvan::PkgSound {

// The text handed to the synthesis library for text (UTF-8) into out: every
// decimal digit outside ASCII as its ASCII digit, every code point the
// library cannot speak without reading freed memory as a space; everything
// else, broken UTF-8 included, as it is. Reuses out's buffer.
void SpeakableText(const std::string& text, std::string& out);

struct SpeechSettings {
    int pitch = 50; // 0..100
    int rate = 175; // words per minute, 80..450
    int range = 50; // 0..100
};

// The synthesis parameters of a text's settings: pitch = 50 x frequency /
// 1330, rate = 175 x speed / 10, range = 100 x declination, rounded and
// held within the synthesiser's limits.
SpeechSettings SpeechParameters(uint32_t frequency, float speed, float declination);

class SpeechSynthesizer {
public:
    static constexpr std::size_t MaxWaiting = 8;
    static constexpr std::size_t MaxTextBytes = 4096;

    explicit SpeechSynthesizer(Mixer& mixer);
    ~SpeechSynthesizer() { Stop(); }
    SpeechSynthesizer(const SpeechSynthesizer&) = delete;
    SpeechSynthesizer& operator=(const SpeechSynthesizer&) = delete;

    // [any] Reserves a pending voice (volume, pan) for the text, cut to
    // MaxTextBytes at a character boundary, and queues the text, starting
    // the thread on first use. Returns the voice's handle; 0 when
    // MaxWaiting texts whose voices still sound wait already, or every slot
    // holds a text, and then no voice was reserved (none playing is ended
    // to make room for a text that is not spoken).
    uint32_t Speak(std::string_view text, const SpeechSettings& settings, float volume, float pan);
    // [any] Whether Speak would take a text now (only another caller's text
    // can take the place meanwhile).
    bool HasRoom();
    // [any] Whether a second of spoken audio still fits within the limit
    // (texts sounding now may end meanwhile and give theirs back).
    bool HasMemory() const { return m_Memory->Free() >= MinimumFreeBytes; }
    // [setup] Ends the thread; waiting texts are dropped and their voices
    // stopped, as is the voice of a text cut short in synthesis.
    void Stop();
    // [setup] The bytes of spoken audio all texts together may hold.
    void SetMemoryLimit(uint64_t bytes) { m_Memory->limit = bytes; }
    // [setup, before the first Speak] The clock of the idle time before
    // the thread sleeps (tests); empty: the steady clock.
    void SetClock(ClockFunction clock) { m_Clock = std::move(clock); }
    static constexpr uint64_t DefaultMemoryLimit = 64ull * 1024 * 1024;
    static constexpr uint64_t MinimumFreeBytes = 22050 * sizeof(float);

    // The bytes of spoken audio held; shared with every buffer made, whose
    // bytes are given back when the last voice lets go of it.
    struct Memory {
        std::atomic<uint64_t> limit{DefaultMemoryLimit};
        std::atomic<uint64_t> held{0};
        // False (nothing taken) when bytes more would pass the limit.
        bool TryTake(uint64_t bytes);
        // The bytes that may still be taken.
        uint64_t Free() const
        {
            const uint64_t now = held.load(std::memory_order_relaxed);
            const uint64_t most = limit.load(std::memory_order_relaxed);
            return now < most ? most - now : 0;
        }
        void Give(uint64_t bytes) { held.fetch_sub(bytes, std::memory_order_relaxed); }
    };

private:
    struct Slot {
        uint32_t voice = 0;
        SpeechSettings settings;
        std::string text; // capacity kept for the next text
    };
    // Room for many stopped texts beside the MaxWaiting that sound: a
    // caller that stops its text before the thread comes by does not fill
    // the ring. The text being synthesised keeps its slot (the thread reads
    // it) until the thread takes the next one, so one slot stays free. A
    // power of two, so that slot n % SlotCount stays right when the 32-bit
    // counters wrap.
    static constexpr std::size_t SlotCount = 32;
    static_assert(SlotCount > MaxWaiting + 1 && (SlotCount & (SlotCount - 1)) == 0);
    // While speech is in use the thread looks for texts every NapPeriod
    // (a text waits that long at most before it is taken) and no caller
    // wakes it; after IdleBeforeSleep without a text it sleeps, and the
    // next caller wakes it.
    static constexpr std::chrono::milliseconds NapPeriod{5};
    static constexpr std::chrono::seconds IdleBeforeSleep{10};

    // Texts handed over (high half) and taken by the thread (low half), in
    // one word so that a caller can take back a text the thread has not
    // taken without racing it.
    static constexpr uint64_t Counts(uint32_t queued, uint32_t taken)
    {
        return static_cast<uint64_t>(queued) << 32 | taken;
    }
    static constexpr uint32_t Queued(uint64_t counts) { return static_cast<uint32_t>(counts >> 32); }
    static constexpr uint32_t Taken(uint64_t counts) { return static_cast<uint32_t>(counts); }

    void Run();
    void Ring();
    // m_Mutex held: gives back the places of the last texts handed over
    // that were stopped before the thread took them, then tells whether a
    // text is taken now; counts is the word of counters afterwards.
    bool Admit(uint64_t& counts);

    Mixer& m_Mixer;
    ClockFunction m_Clock; // set before the thread starts, then only read
    // Callers among themselves and Stop; the thread never takes it, so a
    // caller never waits for the synthesis thread.
    std::mutex m_Mutex;
    std::array<Slot, SlotCount> m_Slots; // slot n % SlotCount: text n (written under m_Mutex)
    // Callers add to the queued half (m_Mutex) and take back the last text
    // while the thread has not taken it; the thread adds to the taken half.
    std::atomic<uint64_t> m_Counts{0};
    std::atomic<bool> m_Stopping{false}; // also cuts the current text short
    // The thread naps or sleeps on m_Bell (a futex: no lock the thread
    // holds), entered only when nothing waits; a caller wakes it only from
    // its sleep (m_Sleeping) and rings the bell then.
    std::atomic<uint32_t> m_Bell{0};
    std::atomic<bool> m_Sleeping{false};
    const std::shared_ptr<Memory> m_Memory = std::make_shared<Memory>();
    std::thread m_Thread;
};

} // namespace Zorvan::PkgSound
