#pragma once
// Reading a sound file (WAV, Ogg Vorbis, FLAC, MP3) into memory once, so a
// request later plays it without touching the disk.
//
// Threads: [setup] and [front end]; blocks on the disk.

#include "sound/Mixer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace Zorvan::PkgSound {

enum class DecodeResult { Ok, Unreadable, TooLarge };

// The decoded samples; an empty buffer (never null) when the file is
// missing, not audio, holds no frames, has a channel count or sample rate
// the mixer does not take, or would decode to more than maxDecodedBytes.
// Samples lie within full scale (-1 .. 1): those of a float file beyond it
// are clipped, its NaNs are silence.
std::shared_ptr<const SampleBuffer> DecodeSoundFile(const std::filesystem::path& file, uint64_t maxDecodedBytes,
                                                    DecodeResult& result);
// The same; reason then says why the buffer is empty ("cannot be read:
// <the library's words>", "holds no audio frames", ...), else it is empty.
std::shared_ptr<const SampleBuffer> DecodeSoundFile(const std::filesystem::path& file, uint64_t maxDecodedBytes,
                                                    DecodeResult& result, std::string& reason);

} // namespace Zorvan::PkgSound
