#pragma once
// Comment: a remark without effect; the interpreter passes over it when it
// looks ahead for blended motions.
//
// Element: Comment Nr Descr (optional: without it the remark is empty and
//          two log lines say so).
// Threads: [setup] ReadXML; [tick] EvaluateLogic.

#include "programs/commands/Command.h"

#include <string>

namespace Zorvan::Programs {

class CommandComment : public LogicCommand {
public:
    CommandComment();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    int EvaluateLogic(int, DataTypes::RobotState*) override { return m_Successor1; }
    bool IsCombinable() const override { return true; }

    std::string m_Description;
};

} // namespace Zorvan::Programs
