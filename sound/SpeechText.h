#pragma once
// A text to speak with the settings of the voice: base frequency (1330 is
// the voice's normal pitch), speed (10 is normal), declination (0.5 is the
// normal pitch range) and a waveform number that is only logged.
//
// Threads: owned by one caller (a program command); SoundSingleton::Speak
// copies what it needs, so the object may be destroyed while it sounds.

#include <cstdint>
#include <string>
#include <string_view>

namespace Zorvan::PkgSound {

// The text cut to at most maxBytes at a character boundary: never inside a
// UTF-8 sequence.
inline std::string_view CutAtCharacter(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

class SpeechText {
public:
    SpeechText(std::string text, uint32_t frequency, float speed, float declination, uint32_t waveForm);

    const std::string& GetText() const { return m_Text; }
    void SetText(const std::string& text) { m_Text = text; }
    uint32_t GetFrequency() const { return m_Frequency; }
    void SetFrequency(uint32_t frequency) { m_Frequency = frequency; }
    float GetSpeed() const { return m_Speed; }
    void SetSpeed(float speed) { m_Speed = speed; }
    float GetDeclination() const { return m_Declination; }
    void SetDeclination(float declination) { m_Declination = declination; }
    uint32_t GetWaveForm() const { return m_WaveForm; }
    void SetWaveForm(uint32_t waveForm) { m_WaveForm = waveForm; }

    // The name of a waveform number in the log: "SAW" .. "WARBLE", else
    // "UNKNOWN".
    static const char* WaveFormName(uint32_t waveForm);

private:
    std::string m_Text;
    uint32_t m_Frequency = 1330;
    uint32_t m_WaveForm = 2;
    float m_Speed = 10.0f;
    float m_Declination = 0.5f;
};

} // namespace Zorvan::PkgSound
