#pragma once
// The evaluator behind a command's condition text (If, Loop, Wait and the
// abort conditions of motions). The program reader tokenises the text when
// it reads the command (Prepare), so the cycle never parses it; a text
// that was not prepared (a command built in code) is tokenised at its
// first evaluation, under the same bounds. A text longer than MaxLength or
// nested deeper than MaxDepth is refused before the parser sees it.
//
// Threads: Prepare [setup]; Evaluate on the command's thread ([tick]).

#include "programs/BooleanLogicParser.h"

#include "core/RobotState.h"

#include <cstddef>
#include <string>

namespace Zorvan::Programs {

class ProgramMemory;

class CommandCondition {
public:
    static constexpr std::size_t MaxLength = 4096;
    static constexpr int MaxDepth = 64;

    // [setup] Tokenises text; false with the reason in error when it is
    // too long, too deeply nested or not valid.
    bool Prepare(const std::string& text, std::string& error);
    // [tick] The truth of text against the variables and the robot state;
    // throws std::invalid_argument without a state, and whatever the parser
    // throws.
    bool Evaluate(const std::string& text, ProgramMemory* memory, DataTypes::RobotState* state);

private:
    // The bounds, then the parser; throws std::invalid_argument.
    void Parse(const std::string& text);

    BooleanLogicParser::BooleanLogicParserFrontend m_Evaluator;
    std::string m_ParsedText;
    bool m_Parsed = false;
};

} // namespace Zorvan::Programs
