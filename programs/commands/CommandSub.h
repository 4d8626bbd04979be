#pragma once
// Sub: calls another program file as a sub-program and comes back to the
// command after the Sub. The file name is stored as read with every "\"
// turned into "/"; the program reader resolves it below the calling
// program's folder (confined to the programs folder), loads it and sets
// m_ProgramIndex. This command never opens a file.
//
// Element: Sub Nr File (required).
// Threads: [setup] ReadXML; [tick] EvaluateLogic.

#include "programs/commands/Command.h"

#include <string>

namespace Zorvan::Programs {

class CommandSub : public LogicCommand {
public:
    CommandSub();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // -10 - m_ProgramIndex: calls that program.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    std::string m_File;
    int m_ProgramIndex = 0;
};

} // namespace Zorvan::Programs
