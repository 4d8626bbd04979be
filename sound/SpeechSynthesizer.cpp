#include "sound/SpeechSynthesizer.h"

#include "core/Log.h"
#include "sound/SpeechText.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>

namespace Zorvan::PkgSound {
namespace {

// The samples of the text being synthesised; only the synthesis thread
// touches it.
std::vector<float>* g_Target = nullptr;

int Collect(short* samples, int count, espeak_EVENT*)
{
    if (samples != nullptr && g_Target != nullptr)
        for (int i = 0; i < count; ++i)
            g_Target->push_back(static_cast<float>(samples[i]) / 32768.0f);
    return 0;
}

int Scaled(double value, int low, int high)
{
    if (!std::isfinite(value))
        return value > 0 ? high : low;
    return static_cast<int>(std::clamp(std::lround(value), static_cast<long>(low), static_cast<long>(high)));
}

} // namespace

SpeechText::SpeechText(std::string text, uint32_t frequency, float speed, float declination, uint32_t waveForm)
    : m_Text(std::move(text)), m_Frequency(frequency), m_WaveForm(waveForm), m_Speed(speed), m_Declination(declination)
{
}

const char* SpeechText::WaveFormName(uint32_t waveForm)
{
    static constexpr const char* names[] = {"SAW", "TRIANGLE", "SINUS", "SQUARE", "PULSE", "NOISE", "WARBLE"};
    return waveForm < 7 ? names[waveForm] : "UNKNOWN";
}

SpeechRequest SpeechParameters(uint32_t frequency, float speed, float declination)
{
    SpeechRequest request;
    request.pitch = Scaled(50.0 * frequency / 1330.0, 0, 100);
    request.rate = Scaled(175.0 * speed / 10.0, espeakRATE_MINIMUM, espeakRATE_MAXIMUM);
    request.range = Scaled(100.0 * declination, 0, 100);
    return request;
}

bool SpeechSynthesizer::Enqueue(SpeechRequest request)
{
    if (request.text.size() > MaxTextBytes) {
        // Cut at a character boundary: never inside a UTF-8 sequence.
        std::size_t cut = MaxTextBytes;
        while (cut > 0 && (static_cast<unsigned char>(request.text[cut]) & 0xC0) == 0x80)
            --cut;
        request.text.resize(cut);
    }
    std::lock_guard lock(m_Mutex);
    if (m_Waiting.size() >= MaxWaiting)
        return false;
    m_Waiting.push_back(std::move(request));
    if (!m_Thread.joinable()) {
        m_Stopping = false;
        m_Thread = std::thread(&SpeechSynthesizer::Run, this);
    }
    m_Wake.notify_one();
    return true;
}

void SpeechSynthesizer::Stop()
{
    {
        std::lock_guard lock(m_Mutex);
        m_Stopping = true;
        for (const SpeechRequest& request : m_Waiting)
            m_Mixer.Stop(request.voice);
        m_Waiting.clear();
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
        m_Thread.join();
}

void SpeechSynthesizer::Run()
{
    // Initialised once per process and never terminated: the library does
    // not start again cleanly after espeak_Terminate, and a later thread
    // (after Stop) uses it the same way.
    static const int sampleRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    const bool ready = sampleRate > 0 && espeak_SetVoiceByName("en") == EE_OK;
    if (!ready)
        Log::addError("Speech: the speech synthesiser could not be started; texts stay silent.");
    espeak_SetSynthCallback(&Collect);
    for (;;) {
        SpeechRequest request;
        {
            std::unique_lock lock(m_Mutex);
            m_Wake.wait(lock, [this] { return m_Stopping || !m_Waiting.empty(); });
            if (m_Stopping)
                break;
            request = std::move(m_Waiting.front());
            m_Waiting.pop_front();
        }
        auto buffer = std::make_shared<SampleBuffer>();
        buffer->channels = 1;
        buffer->sampleRate = ready ? static_cast<unsigned>(sampleRate) : 22050;
        if (ready) {
            espeak_SetParameter(espeakRATE, request.rate, 0);
            espeak_SetParameter(espeakPITCH, request.pitch, 0);
            espeak_SetParameter(espeakRANGE, request.range, 0);
            g_Target = &buffer->samples;
            espeak_Synth(request.text.c_str(), request.text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                         nullptr);
            g_Target = nullptr;
        }
        // An empty buffer ends the voice at once.
        m_Mixer.Attach(request.voice, std::move(buffer));
    }
}

} // namespace Zorvan::PkgSound
