#include "missions/IPOPltf.h"

#include "platform/PlatformKinematic.h"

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

} // namespace Zorvan::ProgramsPltf
