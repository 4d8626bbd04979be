// Settings the project file carries: the referencing program (the program
// default state: RobotMasterInterpreters.h; the PLC triggers:
// PLCTriggerTable.cpp).

#include "robot/RobotMaster.h"

#include "robot/ReferencingWithProgram.h"

#include "core/Log.h"

namespace Zorvan {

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
