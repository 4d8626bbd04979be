/*
 * Decodes a whole sound file into interleaved floats through libsndfile. The longer overload does
 * the work; the shorter one calls it and drops the reason. The stream's channel count, rate and
 * decoded size are checked before the sample memory is taken, then all frames are read in one
 * call, cut to what arrived and brought within full scale. A buffer comes back on failure too, so
 * callers judge success by the result.
 */
#include "sound/SoundFile.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace Zorvan::PkgSound {

std::shared_ptr<const SampleBuffer> DecodeSoundFile(const std::filesystem::path& file, uint64_t maxDecodedBytes,
                                                    DecodeResult& result)
{
    std::string reason;
    return DecodeSoundFile(file, maxDecodedBytes, result, reason);
}

std::shared_ptr<const SampleBuffer> DecodeSoundFile(const std::filesystem::path& file, uint64_t maxDecodedBytes,
                                                    DecodeResult& result, std::string& reason)
{
    auto buffer = std::make_shared<SampleBuffer>();
    // Each early return below leaves this value standing; only the size check and the end of the
    // function change it.
    result = DecodeResult::Unreadable;
    reason.clear();
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (handle == nullptr) {
        // With no handle to ask, a null argument makes libsndfile describe the failed open. A
        // closing full stop is removed so that callers can continue the sentence.
        reason = std::string("cannot be read: ") + sf_strerror(nullptr);
        if (!reason.empty() && reason.back() == '.')
            reason.pop_back();
        return buffer;
    }
    const auto frames = static_cast<uint64_t>(info.frames < 0 ? 0 : info.frames);
    const auto channels = static_cast<uint64_t>(info.channels);
    if (channels == 0 || channels > 8)
        reason = "has an unsupported channel count of " + std::to_string(info.channels);
    else if (info.samplerate <= 0 || info.samplerate > 384000)
        reason = "has an unsupported sample rate of " + std::to_string(info.samplerate) + " Hz";
    else if (frames == 0)
        reason = "holds no audio frames";
    else if (frames * channels * sizeof(float) > maxDecodedBytes) {
        // The limit counts decoded floats, not bytes on disk: ten seconds of 48 kHz stereo are
        // 480000 * 2 * 4 = 3840000 bytes.
        reason = "decodes to more than " + std::to_string(maxDecodedBytes) + " bytes";
        result = DecodeResult::TooLarge;
    }
    if (!reason.empty()) {
        sf_close(handle);
        return buffer;
    }
    buffer->channels = static_cast<unsigned>(channels);
    buffer->sampleRate = static_cast<unsigned>(info.samplerate);
    buffer->samples.resize(frames * channels);
    const sf_count_t read = sf_readf_float(handle, buffer->samples.data(), static_cast<sf_count_t>(frames));
    sf_close(handle);
    // The read may deliver fewer frames than announced, which would leave a tail of zeros. It
    // counts frames, so 900 stereo frames keep 1800 floats; a negative count keeps none.
    buffer->samples.resize(static_cast<std::size_t>(read < 0 ? 0 : read) * channels);
    if (buffer->samples.empty()) {
        reason = "holds no audio frames";
        return buffer;
    }
    // Float files come as written: values beyond full scale, infinities
    // and NaNs (a tool that wrote them badly) would make every frame the
    // mixer sums them into, or scales by a muted voice, not a number.
    // Integer formats decode within full scale already.
    for (float& sample : buffer->samples)
        sample = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
    result = DecodeResult::Ok;
    return buffer;
}

} // namespace Zorvan::PkgSound
