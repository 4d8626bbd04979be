/*
 * Loads a remark from its XML element and renders it for display. A missing Descr is reported but
 * tolerated, because a remark has nothing that must be executed.
 */
#include "programs/commands/CommandComment.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cstdio>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandComment::CommandComment() { m_TypeName = "CommandComment"; }

std::string CommandComment::ToString() const
{
    char buffer[256];
    // The bounded print cuts a long remark: at most 255 characters of the whole line survive, so
    // the link numbers at its end are lost first.
    std::snprintf(buffer, sizeof buffer, "Command Comment \"%s\" - Pre: %d - Succ: %d %d %d", m_Description.c_str(),
                  m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    return buffer;
}

void CommandComment::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        const char* description = element->Attribute("Descr");
        // Set before the description is tested, so both the empty and the filled remark leave here
        // as valid commands.
        m_Valid = true;
        if (description == nullptr) {
            // An empty remark loads; both lines are written even when quiet.
            Log::addError("Could not read CommandComment, incomplete arguments");
            Log::instance()->addInternal(LogLevel::INFO, "  Nr. %d: Comment", nr);
            return;
        }
        m_Description = description;
        if (!quiet)
            Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Comment %s", nr, m_Description.c_str());
    } catch (const std::exception&) {
        Log::addError("ERROR - IPO: Could not read comment command");
    }
}

} // namespace Zorvan::Programs
