#include "sound/SoundFile.h"

#include <sndfile.h>

namespace Zorvan::PkgSound {

std::shared_ptr<const SampleBuffer> DecodeSoundFile(const std::filesystem::path& file, uint64_t maxDecodedBytes,
                                                    DecodeResult& result)
{
    auto buffer = std::make_shared<SampleBuffer>();
    result = DecodeResult::Unreadable;
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (handle == nullptr)
        return buffer;
    const auto frames = static_cast<uint64_t>(info.frames < 0 ? 0 : info.frames);
    const auto channels = static_cast<uint64_t>(info.channels);
    if (channels == 0 || channels > 8 || info.samplerate <= 0 || info.samplerate > 384000) {
        sf_close(handle);
        return buffer;
    }
    if (frames * channels * sizeof(float) > maxDecodedBytes) {
        sf_close(handle);
        result = DecodeResult::TooLarge;
        return buffer;
    }
    buffer->channels = static_cast<unsigned>(channels);
    buffer->sampleRate = static_cast<unsigned>(info.samplerate);
    buffer->samples.resize(frames * channels);
    const sf_count_t read = sf_readf_float(handle, buffer->samples.data(), static_cast<sf_count_t>(frames));
    sf_close(handle);
    buffer->samples.resize(static_cast<std::size_t>(read < 0 ? 0 : read) * channels);
    result = DecodeResult::Ok;
    return buffer;
}

} // namespace Zorvan::PkgSound
