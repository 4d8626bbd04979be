/*
 * Reads a mapping request from a mission element and hands it to the planning worker as one job.
 * ReadXMLSpecific turns the attributes into three flags (save, freeze, initial pose) with their
 * data, and Interpolate copies these into the job. The command does not wait for the job's
 * outcome: once the job is posted, the mission goes on.
 */
#include "missions/CommandPltfMapping.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "missions/IPOPltf.h"
#include "missions/PlanningWorker.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <tinyxml2.h>

namespace Zorvan::ProgramsPltf {

using Logging::LogLevel;

namespace {

// ReadFloat throws on a missing or malformed number and this adds NaN and the infinities, so the
// caller needs just one catch.
float Finite(const tinyxml2::XMLElement& element, const char* name)
{
    const float value = CommandPltf::ReadFloat(element, name);
    if (!std::isfinite(value))
        throw std::invalid_argument(std::string(name) + " is not a finite number");
    return value;
}

// Mission files come from CRI clients: a map name stays below Data/Maps,
// the saved file (name + ".xml") included; no "..", no absolute name, no
// link leading out.
bool MapNameStaysInside(const std::string& name)
{
    // This limit also bounds the memcpy in Interpolate: at most 255 bytes plus the terminator.
    if (name.size() > CommandPltfConfigureMapping::kMaxNameBytes)
        return false;
    // Compares whole path parts, so "a/../b" is refused while "a..b" passes.
    for (const auto& part : std::filesystem::path(name))
        if (part == "..")
            return false;
    try {
        const std::filesystem::path maps = StateSingleton::Instance().m_RootPath / "Data" / "Maps";
        // Both forms are checked because the name with ".xml" is a different path and may be a
        // link of its own. A throw from either call means refusal.
        Filesystem::JoinInsideResolved(maps, name);
        Filesystem::JoinInsideResolved(maps, name + ".xml");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

void CommandPltfConfigureMapping::ReadXMLSpecific(tinyxml2::XMLElement* element, bool)
{
    if (element->Attribute("Nr") == nullptr) {
        Log::addError("Could not read ConfigureMapping Cmd! Nr Attribute missing!");
        return;
    }
    try {
        // The number is not kept; the call is there so that a malformed "Nr" throws and skips the
        // remaining attributes.
        ReadInt(*element, "Nr");
        if (const char* name = element->Attribute("Filename"); name != nullptr && name[0] != '\0') {
            if (MapNameStaysInside(name)) {
                m_Filename = name;
                m_SaveMap = !m_Filename.empty();
            } else {
                Log::instance()->addInternal(LogLevel::ERROR,
                                             "CommandPltfConfigureMapping: The map name \"%s\" must name a file "
                                             "below Data/Maps. The map will not be saved.",
                                             name);
            }
        }
        const char* const poseNames[] = {"InitX", "InitY", "InitHeading"};
        float values[3] = {0, 0, 0};
        // A pose counts only when complete: with InitX and InitY but no InitHeading, present is 2
        // and the values are dropped without a message.
        int present = 0;
        for (int i = 0; i < 3; ++i)
            if (element->Attribute(poseNames[i]) != nullptr) {
                values[i] = Finite(*element, poseNames[i]);
                ++present;
            }
        if (present == 3) {
            Log::addInfo("CommandPltfConfigureMapping: Found initialPose in CMD-config.");
            m_InitialPoseSet = true;
            // The heading arrives in degrees and is kept in radians: 90 becomes about 1.5708.
            m_InitialPose = DataTypes::Pose(values[0], values[1],
                                            static_cast<float>(static_cast<double>(values[2]) * 0.017453292519943295));
        }
        if (element->Attribute("FreezeMapping") != nullptr)
            m_FreezeMapping = ReadBool(*element, "FreezeMapping");
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "CommandPLtfConfigureMapping read error %s", e.what());
    }
}

int CommandPltfConfigureMapping::Interpolate(int, float, DataTypes::RobotState*)
{
    // With nothing requested the command passes on at once, without needing an interpreter.
    if (!m_SaveMap && !m_FreezeMapping && !m_InitialPoseSet)
        return m_Successors[0];
    if (m_Ipo == nullptr)
        throw std::logic_error("ConfigureMapping without a mission interpreter");
    PlanningWorker::Job job;
    job.kind = PlanningWorker::Job::Map;
    job.navigation = &m_Ipo->GetNavigation();
    job.save = m_SaveMap;
    if (m_SaveMap)
        std::memcpy(job.name.data(), m_Filename.c_str(), m_Filename.size() + 1);
    job.freeze = m_FreezeMapping;
    // Freezing wins over an initial pose: if both were given, the pose travels in the job but
    // reset stays false.
    job.reset = !m_FreezeMapping && m_InitialPoseSet;
    job.pose = m_InitialPose;
    // A full ring takes it next cycle.
    if (!m_Ipo->GetPlanningWorker().Post(job))
        return CONTINUE;
    // Reached only after Post accepted the job; until then each cycle builds the same job again
    // from the unchanged members.
    return m_Successors[0];
}

} // namespace Zorvan::ProgramsPltf
