#pragma once
// Speech synthesis on a thread of its own (the synthesis library is not
// re-entrant and takes milliseconds per sentence): requests wait in a short
// queue; each one's samples are attached to the voice reserved for it.
//
// Threads: [any] Enqueue; [setup] Stop; the synthesis runs on the thread.

#include "sound/Mixer.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace Zorvan::PkgSound {

struct SpeechRequest {
    uint32_t voice = 0; // the mixer voice that plays it
    std::string text;
    int pitch = 50; // 0..100
    int rate = 175; // words per minute, 80..450
    int range = 50; // 0..100
};

// The synthesis parameters of a text's settings: pitch = 50 x frequency /
// 1330, rate = 175 x speed / 10, range = 100 x declination, rounded and
// held within the synthesiser's limits.
SpeechRequest SpeechParameters(uint32_t frequency, float speed, float declination);

class SpeechSynthesizer {
public:
    static constexpr std::size_t MaxWaiting = 8;
    static constexpr std::size_t MaxTextBytes = 4096;

    explicit SpeechSynthesizer(Mixer& mixer) : m_Mixer(mixer) {}
    ~SpeechSynthesizer() { Stop(); }
    SpeechSynthesizer(const SpeechSynthesizer&) = delete;
    SpeechSynthesizer& operator=(const SpeechSynthesizer&) = delete;

    // [any] Queues a request (its text cut to MaxTextBytes), starting the
    // thread on first use; false when MaxWaiting requests wait already.
    bool Enqueue(SpeechRequest request);
    // [setup] Ends the thread; waiting requests are dropped and their voices
    // stopped.
    void Stop();

private:
    void Run();

    Mixer& m_Mixer;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::deque<SpeechRequest> m_Waiting; // m_Mutex
    bool m_Stopping = false; // m_Mutex
    std::thread m_Thread;
};

} // namespace Zorvan::PkgSound
