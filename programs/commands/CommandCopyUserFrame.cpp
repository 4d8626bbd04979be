/*
 * Reads two frame names from XML and, when the program reaches the command, asks the shared frame
 * registry to copy one to the other. The names are not checked against the registry while loading,
 * so a frame needs to exist only by the time the command runs.
 */
#include "programs/commands/CommandCopyUserFrame.h"

#include "config/UserFramesSingleton.h"
#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cstdio>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandCopyUserFrame::CommandCopyUserFrame() { m_TypeName = "CommandCopyUserFrame"; }

std::string CommandCopyUserFrame::ToString() const
{
    char text[1024];
    std::snprintf(text, sizeof text, "Command CopyUserFrame Source: %s Destination: %s - Pre: %d - Succ: %d %d %d",
                  m_Source.c_str(), m_Destination.c_str(), m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    return text;
}

void CommandCopyUserFrame::ReadXMLSpecific(tinyxml2::XMLElement* element, bool)
{
    try {
        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        const char* source = element->Attribute("Source");
        const char* destination = element->Attribute("Destination");
        // Both attributes are tested before either member is assigned, so an incomplete element
        // does not leave a half-changed pair.
        if (source == nullptr || destination == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CopyUserFrame, incomplete arguments");
            return;
        }
        m_Source = source;
        m_Destination = destination;
        Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: CopyUserFrame Source: %s Destination: %s", nr,
                                     m_Source.c_str(), m_Destination.c_str());
        m_Valid = true;
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read CopyUserFrame: %s", e.what());
    }
}

int CommandCopyUserFrame::EvaluateLogic(int, DataTypes::RobotState*)
{
    // The copy happens anew at each evaluation. An exception from the registry is not caught here,
    // and the successor is then not returned.
    UserFramesSingleton::Instance()->CopyUserFrame(m_Source, m_Destination);
    return m_Successor1;
}

} // namespace Zorvan::Programs
