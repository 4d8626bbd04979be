/*
 * Launches an arm program from a mission step, then polls it on each later tick to decide whether
 * the mission waits, goes on or ends. The load answer comes back from another thread through
 * m_Launch, whose request number ties it to the current run. Once that answer reads Started, the
 * run state and stop reason of the robot's interpreter drive the outcome. Failures and foreign
 * stops leave through EndMission, which words its line through Tell.
 */
#include "missions/CommandPltfRobotProgram.h"

#include "config/StateSingleton.h"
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
        // Stored before the load is requested, so that an answer arriving at once already finds
        // its number current. The counter is not reset between runs: a second run of this command
        // uses request 2.
        const std::uint32_t request = m_Launch->requested.load() + 1;
        m_Launch->requested.store(request);
        m_FirstCall = false;
        m_Held = false;
        if (m_Robot == nullptr) {
            // Answers in place of the load thread. The next tick then takes the Failed branch and
            // returns before m_Robot is dereferenced.
            m_Launch->outcome.store((std::uint64_t{request} << 2) | Failed);
            return CONTINUE;
        }
        // The callback holds the shared block and its request number by value and does not touch
        // the command itself.
        m_Robot->LoadProgramAndStartAsync(m_ProgramName, IPO::PLAN, [launch = m_Launch, request](int, bool started) {
            launch->outcome.store((std::uint64_t{request} << 2) | (started ? Started : Failed));
        });
        return CONTINUE;
    }
    // Read once, so that number and result belong together. Request 1 started gives (1 << 2) | 1 =
    // 5; 5 >> 2 is 1 and 5 & 3 is Started. While request 2 is open, that 5 does not match and the
    // command waits.
    const std::uint64_t outcome = m_Launch->outcome.load();
    if ((outcome >> 2) != m_Launch->requested.load())
        return CONTINUE; // the load thread has not answered yet
    if ((outcome & 3) != Started)
        return EndMission(true, "Mission: robot program '%s' could not be loaded or started");
    IPO& ipo = m_Robot->GetIPO();
    const IPO::RunState state = ipo.GetRunState();
    const IPO::StopReason reason = ipo.GetStopReason();
    if (state == IPO::PAUSED && reason != IPO::REPLAY_STEP) {
        // Only the step mode's own pause is ours to end. Told once per
        // pause, with the reason it was made for: the robot master's
        // follow-up pause of the next cycle gives every pause the program
        // made itself the reason PROGRAM.
        if (!m_Held) {
            m_Held = true;
            Tell(LogLevel::WARN, "Mission held: robot program '%s' paused by %s", IPO::StopText(reason));
        }
        return CONTINUE;
    }
    if (state != IPO::STOPPED) {
        if (m_Held) {
            m_Held = false;
            Tell(LogLevel::INFO, "Mission: robot program '%s' runs again", "");
        }
        // Other pauses have returned above, so this one has the reason REPLAY_STEP.
        if (state == IPO::PAUSED)
            ipo.Start(); // its step-mode pause
        return CONTINUE;
    }
    if (reason == IPO::ERROR || reason == IPO::PATHGEN_ERROR || reason == IPO::IPO_ERROR)
        return EndMission(true, "Mission: robot program '%s' ended in error");
    // Ended by itself: run to its end, or by its own Stop command.
    if (reason != IPO::PLAN && reason != IPO::PROGRAM)
        return EndMission(false, "Mission: robot program '%s' stopped by %s", IPO::StopText(reason));
    // Rearms the command, so a mission that comes back to it launches the program again.
    m_FirstCall = true;
    return m_Successors[0];
}

const char* CommandPltfRobotProgram::Tell(LogLevel level, const char* format, const char* reason)
{
    std::snprintf(m_Line.data(), m_Line.size(), format, m_ProgramName.c_str(), reason);
    // The finished line goes in as an argument, so a percent sign in the program name is not read
    // as a format.
    Log::instance()->addInternal(level, "%s", m_Line.data());
    StateSingleton::ServerSetMessage(m_Line.data());
    return m_Line.data();
}

int CommandPltfRobotProgram::EndMission(bool failed, const char* format, const char* reason)
{
    // What comes after the program relies on it: the mission ends instead
    // of driving on.
    const char* text = Tell(failed ? LogLevel::ERROR : LogLevel::INFO, format, reason);
    m_FirstCall = true;
    m_Held = false;
    // Without an interpreter there is nothing to stop; MISSION_END is still returned.
    if (m_Ipo != nullptr) {
        if (failed)
            m_Ipo->ErrorState(MissionInterpreter::ERROR, true, text);
        else
            m_Ipo->Stop(MissionInterpreter::PROGRAM, text);
    }
    return MISSION_END;
}

std::string CommandPltfRobotProgram::ToString() const
{
    char text[256];
    std::snprintf(text, sizeof text, "CommandPltf RobotProg: %s - %s", m_ProgramName.c_str(), LinksText().c_str());
    return text;
}

} // namespace Zorvan::ProgramsPltf
