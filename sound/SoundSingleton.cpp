#include "sound/SoundSingleton.h"

namespace Zorvan::PkgSound {

SoundSingleton& SoundSingleton::Instance()
{
    static SoundSingleton* instance = new SoundSingleton(); // never destroyed: any thread may play at exit
    return *instance;
}

void SoundSingleton::SetRootPath(const std::filesystem::path& dataFolder)
{
    std::lock_guard lock(m_Mutex);
    m_RootPath = dataFolder;
}

std::filesystem::path SoundSingleton::GetRootPath() const
{
    std::lock_guard lock(m_Mutex);
    return m_RootPath;
}

SoundSingleton::Handle SoundSingleton::Play(const std::string& name, float, float)
{
    std::lock_guard lock(m_Mutex);
    m_LastRequested = name;
    return 0;
}

std::string SoundSingleton::GetLastRequested() const
{
    std::lock_guard lock(m_Mutex);
    return m_LastRequested;
}

} // namespace Zorvan::PkgSound
