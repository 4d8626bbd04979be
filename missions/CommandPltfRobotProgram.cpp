#include "missions/CommandPltfRobotProgram.h"

#include "core/Log.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotLink.h"
#include "programs/IPO.h"

#include <cstdio>

#include <tinyxml2.h>

namespace Zorvan::ProgramsPltf {

using Logging::LogLevel;
using Programs::IPO;

CommandPltfRobotProgram::CommandPltfRobotProgram() { m_Name = "CommandPltfRobotProgram"; }

CommandPltfRobotProgram::CommandPltfRobotProgram(std::string name) : CommandPltfRobotProgram()
{
    m_ProgramName = std::move(name);
}

void CommandPltfRobotProgram::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    const int nr = element->IntAttribute("Nr", 0);
    const char* name = element->Attribute("ProgName");
    if (name == nullptr) {
        m_Valid = false;
        Log::addError("IPO: Could not read RobotProg command");
        return;
    }
    m_ProgramName = name;
    if (!quiet)
        Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: RobotProg %s", nr, name);
}

int CommandPltfRobotProgram::Interpolate(int, float, DataTypes::RobotState*)
{
    if (m_FirstCall) {
        Log::instance()->addInternal(LogLevel::INFO, "Mission: Starting robot program '%s'", m_ProgramName.c_str());
        const std::uint32_t request = m_Launch->requested.load() + 1;
        m_Launch->requested.store(request);
        m_FirstCall = false;
        if (m_Robot == nullptr) {
            m_Launch->outcome.store((std::uint64_t{request} << 2) | Failed);
            return CONTINUE;
        }
        m_Robot->LoadProgramAndStartAsync(m_ProgramName, IPO::PLAN, [launch = m_Launch, request](int, bool started) {
            launch->outcome.store((std::uint64_t{request} << 2) | (started ? Started : Failed));
        });
        return CONTINUE;
    }
    const std::uint64_t outcome = m_Launch->outcome.load();
    if ((outcome >> 2) != m_Launch->requested.load())
        return CONTINUE; // the load thread has not answered yet
    if ((outcome & 3) != Started)
        return Fail("Mission: robot program '%s' could not be loaded or started");
    IPO& ipo = m_Robot->GetIPO();
    const IPO::RunState state = ipo.GetRunState();
    if (state == IPO::RUNNING)
        return CONTINUE;
    if (state == IPO::PAUSED) {
        // Only the step mode's own pause is ours to end.
        if (ipo.GetStopReason() == IPO::REPLAY_STEP)
            ipo.Start();
        return CONTINUE;
    }
    const IPO::StopReason reason = ipo.GetStopReason();
    if (reason == IPO::ERROR || reason == IPO::PATHGEN_ERROR || reason == IPO::IPO_ERROR)
        return Fail("Mission: robot program '%s' ended in error");
    m_FirstCall = true;
    return m_Successors[0];
}

int CommandPltfRobotProgram::Fail(const char* format)
{
    // What comes after the program relies on it: the mission stops in its
    // error state instead of driving on.
    char text[512];
    std::snprintf(text, sizeof text, format, m_ProgramName.c_str());
    Log::instance()->addInternal(LogLevel::ERROR, "%s", text);
    m_FirstCall = true;
    if (m_Ipo != nullptr)
        m_Ipo->ErrorState(MissionInterpreter::ERROR, true, text);
    return MISSION_END;
}

std::string CommandPltfRobotProgram::ToString() const
{
    char text[256];
    std::snprintf(text, sizeof text, "CommandPltf RobotProg: %s - %s", m_ProgramName.c_str(), LinksText().c_str());
    return text;
}

} // namespace Zorvan::ProgramsPltf
