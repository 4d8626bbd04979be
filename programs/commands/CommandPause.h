#pragma once
// Pause: pauses the running program (stop reason PROGRAM) and drops the
// planned path; a resumed program goes on with the command after it.
// While the program is not running (for example when stepping) it only
// hands on.
//
// Element: Pause Nr.
// Threads: [setup] ReadXML; [tick] EvaluateLogic, which calls the
// interpreter on the cycle that runs it.

#include "programs/commands/Command.h"

namespace Zorvan::Programs {

class CommandPause : public LogicCommand {
public:
    CommandPause();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return false; }
};

} // namespace Zorvan::Programs
