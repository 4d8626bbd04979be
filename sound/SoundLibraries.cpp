/*
 * Loads ALSA and espeak-ng at run time and hands out tables of their function pointers. Each
 * accessor owns a function-local static that opens its library and looks up the symbols on the
 * first call; later calls read the stored outcome. A table is handed out only when all its symbols
 * were found, so callers test one pointer instead of each function.
 */
#include "sound/SoundLibraries.h"

#include "core/Log.h"

#include <dlfcn.h>

#include <string>

namespace Zorvan::PkgSound {

namespace {

// A library by its versioned name (the one its headers belong to) with the
// functions named; all or nothing.
template <typename Functions, typename Fill>
struct Loaded {
    Functions functions{};
    bool ok = false;
    std::string failure;

    Loaded(const char* file, Fill fill)
    {
        // RTLD_NOW resolves the library's own references here, so an unmet one fails the load
        // instead of a later call. RTLD_LOCAL keeps its symbols out of the lookup of other
        // libraries.
        void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* error = ::dlerror();
            failure = std::string("cannot load ") + file + ": " + (error != nullptr ? error : "unknown error");
        } else {
            auto symbol = [&](const char* name) -> void* {
                void* found = ::dlsym(handle, name);
                // Only the first missing name is reported. Its null still lands in the table, but
                // a non-empty failure keeps ok false.
                if (found == nullptr && failure.empty())
                    failure = std::string("cannot load ") + file + ": no " + name;
                return found;
            };
            fill(functions, symbol);
            ok = failure.empty();
        }
        if (!ok)
            Log::instance()->addInternal(Logging::LogLevel::ERROR, "Sound: %s", failure.c_str());
    }
};

// T is deduced from the table's member, so the cast takes the signature declared in the library's
// header.
template <typename T>
void Take(T& target, void* symbol)
{
    target = reinterpret_cast<T>(symbol);
}

} // namespace

const AlsaLibrary* Alsa(const char** text)
{
    static const auto fill = [](AlsaLibrary& f, auto&& symbol) {
        Take(f.pcmOpen, symbol("snd_pcm_open"));
        Take(f.pcmSetParams, symbol("snd_pcm_set_params"));
        Take(f.pcmWritei, symbol("snd_pcm_writei"));
        Take(f.pcmRecover, symbol("snd_pcm_recover"));
        Take(f.pcmClose, symbol("snd_pcm_close"));
        Take(f.strerror, symbol("snd_strerror"));
    };
    // Concurrent first callers wait until this initialisation is done. The text handed out points
    // into the static object, so the caller must not free it.
    static const Loaded<AlsaLibrary, decltype(fill)> library("libasound.so.2", fill);
    if (text != nullptr)
        *text = library.failure.c_str();
    return library.ok ? &library.functions : nullptr;
}

const SpeechLibrary* Speech(const char** text)
{
    static const auto fill = [](SpeechLibrary& f, auto&& symbol) {
        Take(f.initialize, symbol("espeak_Initialize"));
        Take(f.setVoiceByName, symbol("espeak_SetVoiceByName"));
        Take(f.setSynthCallback, symbol("espeak_SetSynthCallback"));
        Take(f.setParameter, symbol("espeak_SetParameter"));
        Take(f.synth, symbol("espeak_Synth"));
    };
    static const Loaded<SpeechLibrary, decltype(fill)> library("libespeak-ng.so.1", fill);
    if (text != nullptr)
        *text = library.failure.c_str();
    return library.ok ? &library.functions : nullptr;
}

} // namespace Zorvan::PkgSound
