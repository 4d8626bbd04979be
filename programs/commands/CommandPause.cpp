/*
 * Halts a running program through the interpreter's control object, while still naming the next
 * command.
 */
#include "programs/commands/CommandPause.h"

#include "programs/commands/InterpreterControl.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandPause::CommandPause() { m_TypeName = "CommandPause"; }

std::string CommandPause::ToString() const { return "Command Pause" + LinksText(); }

void CommandPause::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    // No attribute is required, so reading cannot fail; a missing Nr is logged as 0.
    m_Valid = true;
    if (!quiet)
        Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Pause", XmlUtils::QueryInt(*element, "Nr", 0));
}

int CommandPause::EvaluateLogic(int, DataTypes::RobotState*)
{
    if (m_Control != nullptr && m_Control->GetRunState() == InterpreterControl::RUN_STATE_RUNNING) {
        m_Control->Pause(InterpreterControl::STOP_REASON_PROGRAM);
        m_Control->SetPathUnavailable();
    }
    // The successor is returned after a pause too, so resuming does not run into the same pause
    // again.
    return m_Successor1;
}

} // namespace Zorvan::Programs
