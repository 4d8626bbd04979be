#pragma once
// Stop: stops the program (stop reason PROGRAM, no text) unless the
// interpreter is stopped already, and ends it (-2).
//
// Element: Stop Nr.
// Threads: [setup] ReadXML; [tick] EvaluateLogic, which calls the
// interpreter on the cycle that runs it.

#include "programs/commands/Command.h"

namespace Zorvan::Programs {

class CommandStop : public LogicCommand {
public:
    CommandStop();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return false; }
};

} // namespace Zorvan::Programs
