#include "missions/IPOPltf.h"

#include "core/Log.h"
#include "platform/PlatformKinematic.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"

namespace Zorvan::ProgramsPltf {

IPOPltf::IPOPltf(RobotMaster& robot) : m_Robot(robot) {}

IPOPltf::~IPOPltf() = default;

std::unique_ptr<MissionInterpreter> IPOPltf::Create(RobotMaster& robot) { return std::make_unique<IPOPltf>(robot); }

void IPOPltf::SetControlParams(std::shared_ptr<MobilePlatform::PlatformKinematic> platform)
{
    std::lock_guard lock(m_Mutex);
    m_Platform = std::move(platform);
}

int IPOPltf::LoadProgramSynchronous(const std::string& name, bool)
{
    std::lock_guard lock(m_Mutex);
    m_LoadedMission = name;
    return 0;
}

int IPOPltf::LoadDirectoryOrProgram(const std::string& entry)
{
    using Logging::LogLevel;
    if (!entry.empty() && entry.back() == '/') {
        Log::instance()->addInternal(LogLevel::INFO, "IPOPltf: Changing mission directory %s", entry.c_str());
        return -1;
    }
    if (entry.find(' ') != std::string::npos) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "IPOPltf: Cannot load \"%s\" program, whitespace in filename not allowed!",
                                     entry.c_str());
        return Programs::IPO::LOAD_BLANK_IN_NAME;
    }
    try {
        Filesystem::JoinInsideResolved(StateSingleton::Instance().m_RootPath / "Data" / "Missions", entry);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "IPOPltf: Cannot load \"%s\" program: %s", entry.c_str(),
                                     e.what());
        return Programs::IPO::LOAD_INVALID_PATH;
    }
    Log::instance()->addInternal(LogLevel::INFO, "IPOPltf: Loading program %s", entry.c_str());
    Stop(USER, "");
    DeleteAll();
    return LoadProgramSynchronous(entry, false);
}

void IPOPltf::DeleteAll()
{
    std::lock_guard lock(m_Mutex);
    m_LoadedMission.clear();
}

bool IPOPltf::IsProgramLoaded() const
{
    std::lock_guard lock(m_Mutex);
    return !m_LoadedMission.empty();
}

std::string IPOPltf::GetLoadedMission() const
{
    std::lock_guard lock(m_Mutex);
    return m_LoadedMission;
}

std::shared_ptr<MobilePlatform::PlatformKinematic> IPOPltf::GetPlatform() const
{
    std::lock_guard lock(m_Mutex);
    return m_Platform;
}

bool IPOPltf::InitializeMapWithStations(const std::vector<DataTypes::Pose>& first,
                                        const std::vector<DataTypes::Pose>& second, const std::string&)
{
    if (first.size() < 2 || second.size() != first.size()) {
        Log::addError("IPOpltf: InitializeMapWithStations not possible. At least 2 stations must be defined!");
        return false;
    }
    std::lock_guard lock(m_Mutex);
    m_MappingFirst = first;
    m_MappingSecond = second;
    m_LoadedMission = "InitialMappingRun";
    return true;
}

std::pair<std::vector<DataTypes::Pose>, std::vector<DataTypes::Pose>> IPOPltf::GetMappingStations() const
{
    std::lock_guard lock(m_Mutex);
    return {m_MappingFirst, m_MappingSecond};
}

} // namespace Zorvan::ProgramsPltf
