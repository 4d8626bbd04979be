/*
 * Reads a wait from the mission XML and counts cycle times until it has run out. ReadXMLSpecific
 * sets the kind of wait and takes the duration from Seconds, whose exceptions it turns into an
 * invalid command. Interpolate adds up the cycle lengths and returns CONTINUE until the sum
 * exceeds the duration, then resets itself so that the mission can reach the same command again.
 */
#include "missions/CommandPltfWait.h"

#include "core/Log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <tinyxml2.h>

namespace Zorvan::ProgramsPltf {

using Logging::LogLevel;

CommandPltfWait::CommandPltfWait() { m_Name = "CommandPltfWait"; }

CommandPltfWait::CommandPltfWait(int durationMs) : CommandPltfWait() { m_Duration = durationMs; }

namespace {

// "Seconds" as a float; a text that is no number reads as 0 (logged by the
// query), but one that names an infinite or huge wait is refused.
float Seconds(const tinyxml2::XMLElement& element)
{
    const char* text = element.Attribute("Seconds");
    float seconds = 0.0f;
    if (text != nullptr && !XmlUtils::ParseFloat(text, seconds)) {
        // strtof tells the two failures apart: "abc" gives 0 and goes on to the logging query,
        // "1e99" overflows to infinity and is refused.
        const float loose = std::strtof(text, nullptr);
        if (!std::isfinite(loose))
            throw std::invalid_argument("Seconds not finite");
        seconds = XmlUtils::QueryFloat(element, "Seconds", 0.0f);
    }
    if (std::fabs(static_cast<double>(seconds)) > CommandPltfWait::MaxSeconds)
        throw std::invalid_argument("Seconds out of range");
    return seconds;
}

} // namespace

void CommandPltfWait::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        const int nr = element->IntAttribute("Nr", 0);
        const char* type = element->Attribute("Type");
        const char* condition = element->Attribute("Condition");
        if (type != nullptr && std::string_view(type) == "Time") {
            m_WaitType = 0;
            // The cast drops fractions of a millisecond. Negative seconds pass the range check and
            // give a wait that ends in its first cycle.
            m_Duration = static_cast<long>(static_cast<double>(Seconds(*element)) * 1000.0);
            if (!quiet)
                Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Wait %ld ms", nr, m_Duration);
        } else if (type != nullptr && std::string_view(type) == "Conditional" && condition != nullptr) {
            m_WaitType = 1;
            m_Condition = condition;
            if (!quiet)
                Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Wait conditional: %s", nr, condition);
        } else {
            m_Valid = false;
            Log::addError("Could not read CommandPltfWait, incomplete arguments");
        }
    } catch (const std::exception&) {
        m_Valid = false;
        Log::addError("ERROR - IPO: Could not read wait command");
    }
}

int CommandPltfWait::Interpolate(int cycleMs, float, DataTypes::RobotState*)
{
    if (m_FirstCall) {
        m_FirstCall = false;
        // Assigning instead of adding discards what an interrupted run left behind, and the first
        // cycle already counts.
        m_Elapsed = cycleMs;
    } else {
        m_Elapsed += cycleMs;
    }
    if (m_WaitType == 1)
        return CONTINUE;
    // Equality still waits: with 100 ms and 20 ms cycles, the fifth call reaches 100 and
    // continues, the sixth reaches 120 and moves on.
    if (m_Elapsed <= m_Duration)
        return CONTINUE;
    m_FirstCall = true;
    m_Elapsed = 0;
    return m_Successors[0];
}

std::string CommandPltfWait::ToString() const
{
    char text[256];
    std::snprintf(text, sizeof text, "CommandPltf Wait duration: %ld ms - %s", m_Duration, LinksText().c_str());
    return text;
}

} // namespace Zorvan::ProgramsPltf
