#include "sound/PcmSink.h"

#include "sound/SoundLibraries.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Zorvan::PkgSound {
namespace {

class AlsaPcmSink final : public PcmSink {
public:
    explicit AlsaPcmSink(std::string deviceName) : m_DeviceName(std::move(deviceName)) {}
    ~AlsaPcmSink() override { Close(); }

    bool Open(unsigned sampleRate, unsigned channels, std::string& error) override
    {
        Close();
        const char* failure = "";
        m_Alsa = Alsa(&failure);
        if (m_Alsa == nullptr) {
            error = failure;
            return false;
        }
        int result = m_Alsa->pcmOpen(&m_Pcm, m_DeviceName.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
        if (result < 0) {
            m_Pcm = nullptr;
            error = "cannot open ALSA device \"" + m_DeviceName + "\": " + m_Alsa->strerror(result);
            return false;
        }
        // 40 ms of latency: short enough for a program's sound cues, long
        // enough that a busy machine does not underrun.
        result = m_Alsa->pcmSetParams(m_Pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, channels, sampleRate,
                                      1, 40000);
        if (result < 0) {
            error = "cannot configure ALSA device \"" + m_DeviceName + "\": " + m_Alsa->strerror(result);
            Close();
            return false;
        }
        m_Channels = channels;
        return true;
    }

    bool Write(const float* frames, std::size_t frameCount, std::string& error) override
    {
        if (m_Pcm == nullptr) {
            error = "ALSA device not open";
            return false;
        }
        m_Buffer.resize(frameCount * m_Channels);
        for (std::size_t i = 0; i < m_Buffer.size(); ++i)
            m_Buffer[i] = static_cast<int16_t>(std::lrint(std::clamp(frames[i], -1.0f, 1.0f) * 32767.0f));
        std::size_t done = 0;
        int recoveries = 0;
        while (done < frameCount) {
            snd_pcm_sframes_t written =
                m_Alsa->pcmWritei(m_Pcm, m_Buffer.data() + done * m_Channels, frameCount - done);
            if (written < 0) {
                // An underrun or a suspended device is recovered; anything
                // else ends the output, and so does a device that fails
                // again right after every recovery (a pipe whose reader went
                // away reports a broken pipe, as an underrun does).
                const int recovered = ++recoveries > MaxRecoveries
                    ? static_cast<int>(written)
                    : m_Alsa->pcmRecover(m_Pcm, static_cast<int>(written), 1);
                if (recovered < 0) {
                    error = std::string("ALSA write failed: ") + m_Alsa->strerror(recovered);
                    return false;
                }
                continue;
            }
            recoveries = 0;
            done += static_cast<std::size_t>(written);
        }
        return true;
    }

    void Close() override
    {
        if (m_Pcm != nullptr)
            m_Alsa->pcmClose(m_Pcm);
        m_Pcm = nullptr;
    }

private:
    // Recoveries in a row without a frame written before the output ends.
    static constexpr int MaxRecoveries = 3;

    std::string m_DeviceName;
    // Set by a successful Open before m_Pcm.
    const AlsaLibrary* m_Alsa = nullptr;
    snd_pcm_t* m_Pcm = nullptr;
    unsigned m_Channels = 2;
    std::vector<int16_t> m_Buffer;
};

} // namespace

std::unique_ptr<PcmSink> MakeAlsaSink(const std::string& deviceName)
{
    return std::make_unique<AlsaPcmSink>(deviceName);
}

} // namespace Zorvan::PkgSound
