#pragma once
// The sound registry and player. So far only what the start-up calls: the
// data folder is kept and Play plays nothing (no audio configuration is
// read yet, every name counts as unknown) but remembers the last request.
// The audio configuration, the wave files, loops, noises and speech come
// with the sound subsystem's own work.
//
// Threads: [setup] SetRootPath; [any] Play and the queries, guarded by
// m_Mutex.

#include <filesystem>
#include <mutex>
#include <string>

namespace Zorvan::PkgSound {

class SoundSingleton {
public:
    // A handle of a started sound; 0 is the empty handle.
    using Handle = unsigned int;

    // The one registry, created on first use.
    static SoundSingleton& Instance();

    SoundSingleton() = default;
    SoundSingleton(const SoundSingleton&) = delete;
    SoundSingleton& operator=(const SoundSingleton&) = delete;

    // [setup] The data folder holding "audio.xml".
    void SetRootPath(const std::filesystem::path& dataFolder);
    std::filesystem::path GetRootPath() const;

    // Starts the named sound; "#none" and unknown names play nothing and
    // give the empty handle.
    Handle Play(const std::string& name, float volume, float pan);
    // The name of the last Play request ("" before the first).
    std::string GetLastRequested() const;

private:
    mutable std::mutex m_Mutex;
    std::filesystem::path m_RootPath; // m_Mutex
    std::string m_LastRequested; // m_Mutex
};

} // namespace Zorvan::PkgSound
