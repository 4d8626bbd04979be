// The audio configuration file: read from a folder of its own (no device:
// the mixer is pulled, never played), written back, its tables listed.
// Sound files it names that do not exist read as silence.

#include "FuzzTarget.h"

#include "sound/SoundSingleton.h"

ZORVAN_FUZZ_ENTRY(audio_configuration)
{
    using Zorvan::PkgSound::SoundSingleton;
    const auto file = ZorvanFuzz::WriteInput("audio/audio.xml", data, size);
    Zorvan::PkgSound::SoundSettings settings;
    settings.pullOutput = true;
    settings.maxDecodedBytes = 1u << 20;
    SoundSingleton::ResetForTests(settings);
    SoundSingleton::SetRootPath(file.parent_path());
    (void)SoundSingleton::EnumerateWaves();
    (void)SoundSingleton::EnumerateLoops();
    (void)SoundSingleton::EnumerateNoises();
    (void)SoundSingleton::IsMute();
    return 0;
}
