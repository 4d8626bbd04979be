#pragma once
// Where the mixed audio goes: 48 kHz interleaved stereo float frames handed
// to a sink by the mixer's output thread. The production sink is ALSA; the
// tests render on their own thread instead (Mixer::Render).
//
// Threads: every operation runs on the mixer's output thread.

#include <cstddef>
#include <memory>
#include <string>

namespace Zorvan::PkgSound {

class PcmSink {
public:
    virtual ~PcmSink() = default;
    // [mixer] Opens the device for the given rate and channel count; false
    // with the reason in error when it cannot be opened.
    virtual bool Open(unsigned sampleRate, unsigned channels, std::string& error) = 0;
    // [mixer] Plays frames (channels floats each, -1..1). May block until the
    // device has room; false with the reason when the device is lost.
    virtual bool Write(const float* frames, std::size_t frameCount, std::string& error) = 0;
    // [mixer] Ends playback; a written file is complete afterwards.
    virtual void Close() = 0;
};

// The ALSA playback device of the given name ("default", "null",
// "file:'out.wav',wav", ...), written as signed 16-bit samples.
std::unique_ptr<PcmSink> MakeAlsaSink(const std::string& deviceName);

} // namespace Zorvan::PkgSound
