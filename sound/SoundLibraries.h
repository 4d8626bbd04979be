#pragma once
// The ALSA and speech libraries, loaded when sound output or speech first
// needs them rather than at process start: espeak-ng alone brings in some
// twenty further libraries (its PulseAudio layer with X11, D-Bus, systemd),
// whose loading delayed every start-up of the controller although most
// runs speak nothing. Each library is loaded once and stays loaded.
//
// [any] Both accessors are thread-safe; a failed load is logged once and
// answered with nullptr from then on, and the caller reports its own
// failure (no device, no speech).

#include <alsa/asoundlib.h>
#include <espeak-ng/speak_lib.h>

namespace Zorvan::PkgSound {

struct AlsaLibrary {
    decltype(&snd_pcm_open) pcmOpen;
    decltype(&snd_pcm_set_params) pcmSetParams;
    decltype(&snd_pcm_writei) pcmWritei;
    decltype(&snd_pcm_recover) pcmRecover;
    decltype(&snd_pcm_close) pcmClose;
    decltype(&snd_strerror) strerror;
};

struct SpeechLibrary {
    decltype(&espeak_Initialize) initialize;
    decltype(&espeak_SetVoiceByName) setVoiceByName;
    decltype(&espeak_SetSynthCallback) setSynthCallback;
    decltype(&espeak_SetParameter) setParameter;
    decltype(&espeak_Synth) synth;
};

// The library's functions, or nullptr when it could not be loaded; text
// then says why ("cannot load ..." with the loader's message).
const AlsaLibrary* Alsa(const char** text = nullptr);
const SpeechLibrary* Speech(const char** text = nullptr);

} // namespace Zorvan::PkgSound
