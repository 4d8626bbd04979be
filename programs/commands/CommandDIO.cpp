/*
 * Turns a channel name and a state text into a zero-based index and two flags, then writes that
 * one signal into the robot state each time the command is evaluated. The range is checked while
 * reading and again before the write, because the constructor takes an index without checking it.
 */
#include "programs/commands/CommandDIO.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandDIO::CommandDIO() { m_TypeName = "CommandDIO"; }

CommandDIO::CommandDIO(int channel, bool state, bool globalSignal) : CommandDIO()
{
    m_Channel = channel;
    m_State = state;
    m_GlobalSignal = globalSignal;
}

std::string CommandDIO::ToString() const
{
    char text[1024];
    std::snprintf(text, sizeof text,
                  m_GlobalSignal ? "Command GSig %d to %d - Pre: %d - Succ: %d %d %d"
                                 : "Command DIO %d to %d - Pre: %d - Succ: %d %d %d",
                  m_Channel, m_State ? 1 : 0, m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    return text;
}

void CommandDIO::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
    const char* channel = element->Attribute("Channel");
    const char* state = element->Attribute("State");
    if (channel == nullptr || state == nullptr) {
        m_Valid = false;
        Log::addError("Could not read CommandDIO, incomplete arguments");
        return;
    }
    try {
        const std::string text = channel;
        // Four prefix characters plus at least one more are needed, so "DOut" alone is refused and
        // the substr(4) below is not empty.
        if (text.size() < 5)
            throw std::invalid_argument("invalid channel name in DIO command");
        const std::string prefix = text.substr(0, 4);
        const bool globalSignal = prefix == "GSig" || prefix == "gsig";
        // std::stoi throws for text without a leading number and for values beyond int; both
        // exceptions end in the handler below and make the command invalid.
        const int number = std::stoi(text.substr(4));
        // The robot state holds 64 outputs and 100 global signals.
        const int count = globalSignal ? GLOBAL_SIGNALS : DIGITAL_OUTPUTS;
        // The limit depends on the prefix: "GSig70" passes and is stored as index 69, while
        // "DOut70" exceeds 64 and throws.
        if (number < 1 || number > count) {
            char reason[96];
            std::snprintf(reason, sizeof reason, "channel %d outside 1..%d", number, count);
            throw std::out_of_range(reason);
        }
        // Members change only after the checks have passed, so a refused element keeps the
        // previous channel and state.
        m_GlobalSignal = globalSignal;
        m_Channel = number - 1;
        m_State = std::strcmp(state, "True") == 0 || std::strcmp(state, "true") == 0;
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Error: could not read Digital-Out command: %s", e.what());
        return;
    }
    // The logged channel is the stored index, so "DOut1" appears as channel 0.
    if (!quiet)
        Log::instance()->addInternal(LogLevel::INFO,
                                     m_GlobalSignal ? "   Nr. %d: GSig channel %d state %d"
                                                    : "   Nr. %d: DOut channel %d state %d",
                                     nr, m_Channel, m_State ? 1 : 0);
    m_Valid = true;
}

int CommandDIO::EvaluateLogic(int, DataTypes::RobotState* state)
{
    if (m_GlobalSignal) {
        if (m_Channel >= 0 && m_Channel < GLOBAL_SIGNALS)
            state->gSigs[static_cast<std::size_t>(m_Channel)] = m_State;
    } else if (m_Channel >= 0 && m_Channel < DIGITAL_OUTPUTS) {
        state->dOuts[static_cast<std::size_t>(m_Channel)] = m_State;
    }
    return m_Successor1;
}

} // namespace Zorvan::Programs
