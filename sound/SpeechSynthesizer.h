#pragma once
// Speech synthesis on a thread of its own (the synthesis library is not
// re-entrant and takes milliseconds per sentence): texts wait in a short
// ring of slots whose text buffers are kept from one text to the next, so
// handing a text over allocates nothing once a slot has held one as long;
// each one's samples are attached to the voice reserved for it. A text
// whose voice was stopped before or while it is synthesised is dropped
// there: no time goes into speech nobody will hear, and the queue frees.
//
// Threads: [any] Speak; [setup] Stop; the synthesis runs on the thread.
// Texts are handed over through the slots and two counters, without a lock
// the thread holds. Lock order: m_Mutex before the mixer's.

#include "sound/Mixer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Zorvan::PkgSound {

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
    // MaxWaiting texts wait already, and then no voice was reserved (none
    // playing is ended to make room for a text that is not spoken).
    uint32_t Speak(std::string_view text, const SpeechSettings& settings, float volume, float pan);
    // [setup] Ends the thread; waiting texts are dropped and their voices
    // stopped, as is the voice of a text cut short in synthesis.
    void Stop();

private:
    struct Slot {
        uint32_t voice = 0;
        SpeechSettings settings;
        std::string text; // capacity kept for the next text
    };
    // One slot more than may wait: the text being synthesised keeps its
    // slot (the thread reads it) until the thread takes the next one.
    static constexpr std::size_t SlotCount = MaxWaiting + 1;
    // While speech is in use the thread looks for texts every NapPeriod
    // (speech starts that much later at most) and a caller wakes it only
    // for a burst of WakeAtWaiting texts; after IdleBeforeSleep without a
    // text it sleeps, and the next caller wakes it.
    static constexpr std::chrono::milliseconds NapPeriod{5};
    static constexpr std::chrono::seconds IdleBeforeSleep{10};
    static constexpr std::size_t WakeAtWaiting = MaxWaiting / 2;

    void Run();
    void Ring();

    Mixer& m_Mixer;
    // Callers among themselves and Stop; the thread never takes it, so a
    // caller never waits for the synthesis thread.
    std::mutex m_Mutex;
    std::array<Slot, SlotCount> m_Slots; // slot n % SlotCount: text n
    std::atomic<std::size_t> m_Queued{0}; // texts handed over (m_Mutex)
    std::atomic<std::size_t> m_Taken{0}; // texts the thread has taken
    std::atomic<bool> m_Stopping{false}; // also cuts the current text short
    // The thread naps or sleeps on m_Bell (a futex: no lock the thread
    // holds), entered only when nothing waits; a caller that wakes it
    // rings the bell. m_Sleeping: asleep until woken.
    std::atomic<uint32_t> m_Bell{0};
    std::atomic<bool> m_Sleeping{false};
    std::thread m_Thread;
};

} // namespace Zorvan::PkgSound
