// A condition as a program's If, Loop, Wait or abort condition gives it,
// set and evaluated against a program memory holding a number variable
// ("x") and a position variable ("p1") and a robot state with some inputs
// and signals set. A refusal is an exception with its text; a crash, a hang
// or undefined behaviour is a finding.

#include "FuzzTarget.h"

#include "programs/BooleanLogicParser.h"
#include "programs/ProgramMemory.h"

#include <exception>

ZORVAN_FUZZ_ENTRY(condition_text)
{
    static Zorvan::Programs::ProgramMemory* memory = [] {
        auto* created = new Zorvan::Programs::ProgramMemory();
        created->SetVariableSingle("x", 7.0, true, false);
        created->SetVariablePosCart("p1", true, 10, 20, 100, 10, 0, 0, 0, 0, 0, false);
        return created;
    }();
    DataTypes::RobotState state;
    state.dIns[2] = true;
    state.gSigs[0] = true;
    Zorvan::BooleanLogicParser::BooleanLogicParserFrontend parser;
    try {
        parser.SetExpression(ZorvanFuzz::Text(data, size));
        (void)parser.GetCurrentResult(memory, &state);
    } catch (const std::exception&) {
        // Refused with its text, as the program load or the command reports it.
    }
    return 0;
}
