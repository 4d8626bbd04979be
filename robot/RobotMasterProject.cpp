// Settings the project file carries: the program default state and the
// referencing program (the PLC triggers: PLCTriggerTable.cpp).

#include "robot/RobotMaster.h"

#include "robot/ReferencingWithProgram.h"

#include "core/Log.h"

namespace Zorvan {

void RobotMaster::SetProgramDefaultState(int state) { m_IPO.m_StopOnError.store(state != 0); }

int RobotMaster::GetProgramDefaultState() const { return m_IPO.m_StopOnError.load() ? 1 : 0; }

void RobotMaster::SetReferencingProgram(const std::string& name, bool runAfterRefAll)
{
    Log::instance()->addInternal(Logging::LogLevel::INFO,
                                 "Setting referencing program to \"%s\", run after ref all: %s", name.c_str(),
                                 runAfterRefAll ? "true" : "false");
    m_ReferencingWithProgram->SetProgramFile(name);
    m_RefProgramAfterRefAll.store(runAfterRefAll);
}

std::string RobotMaster::GetReferencingProgram() const { return m_ReferencingWithProgram->GetProgramFile(); }

} // namespace Zorvan
