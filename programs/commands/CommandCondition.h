#pragma once
// The evaluator behind a command's condition text (If, Loop, Wait and the
// abort conditions of motions). The text is tokenised when it is first
// evaluated and again only when it changes, so a condition asked every
// cycle neither re-parses nor allocates; what the parser accepts and what
// it throws are the parser's. A text that fails to tokenise is tried again
// at the next evaluation and throws again.
//
// Threads: one evaluator belongs to one command on one thread ([tick]).

#include "programs/BooleanLogicParser.h"

#include "core/RobotState.h"

#include <string>

namespace Zorvan::Programs {

class ProgramMemory;

class CommandCondition {
public:
    // [tick] The truth of text against the variables and the robot state;
    // throws std::invalid_argument without a state, and whatever the parser
    // throws.
    bool Evaluate(const std::string& text, ProgramMemory* memory, DataTypes::RobotState* state);

private:
    BooleanLogicParser::BooleanLogicParserFrontend m_Evaluator;
    std::string m_ParsedText;
    bool m_Parsed = false;
};

} // namespace Zorvan::Programs
