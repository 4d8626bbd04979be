/*
 * Ends a program from inside: evaluation asks the interpreter to stop unless it is stopped
 * already, and returns END_OF_PROGRAM in place of a successor index.
 */
#include "programs/commands/CommandStop.h"

#include "programs/commands/InterpreterControl.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandStop::CommandStop() { m_TypeName = "CommandStop"; }

std::string CommandStop::ToString() const { return "Command Stop" + LinksText(); }

void CommandStop::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    m_Valid = true;
    if (!quiet)
        Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Stop", XmlUtils::QueryInt(*element, "Nr", 0));
}

int CommandStop::EvaluateLogic(int, DataTypes::RobotState*)
{
    // Without an interpreter there is nothing to stop, and the return value alone ends the
    // program.
    if (m_Control != nullptr && m_Control->GetRunState() != InterpreterControl::RUN_STATE_STOPPED)
        m_Control->Stop(InterpreterControl::STOP_REASON_PROGRAM, "");
    return END_OF_PROGRAM;
}

} // namespace Zorvan::Programs
