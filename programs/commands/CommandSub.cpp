/*
 * Keeps the file name of a sub-program and, when evaluated, returns a negative code that carries
 * that program's index. Reading stores only the name, so m_ProgramIndex has to be set from outside
 * before evaluation; until then it is 0.
 */
#include "programs/commands/CommandSub.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandSub::CommandSub() { m_TypeName = "CommandSub"; }

std::string CommandSub::ToString() const
{
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, "Command Sub %s - Pre: %d - Succ: %d %d %d", m_File.c_str(), m_Predecessor,
                  m_Successor1, m_Successor2, m_Successor3);
    return buffer;
}

void CommandSub::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        const char* file = element->Attribute("File");
        if (file == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandSub, incomplete arguments");
            return;
        }
        m_File = file;
        std::replace(m_File.begin(), m_File.end(), '\\', '/');
        m_Valid = true;
        if (!quiet)
            Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Sub file %s", nr, m_File.c_str());
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read Sub command: %s", e.what());
    }
}

// Index 0 gives -10 and index 3 gives -13, which keeps a call apart from successor indices and
// from the -2 that ends a program, as long as the index is not negative.
int CommandSub::EvaluateLogic(int, DataTypes::RobotState*) { return -10 - m_ProgramIndex; }

} // namespace Zorvan::Programs
