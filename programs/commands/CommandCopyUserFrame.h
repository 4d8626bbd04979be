#pragma once
// CopyUserFrame: copies a named user frame (or "#base", "#tool") to another
// name in the frame registry, creating or overwriting it; the registry then
// writes its file and tells the CRI client. A missing source or a built-in
// destination makes the registry throw, which ends the program with the
// registry's text.
//
// Element: CopyUserFrame Nr Source Destination (both required, kept as
//          written; the registry lower-cases them).
// Threads: [setup] ReadXML; [tick] EvaluateLogic, which takes the
//          registry's lock and writes its file (a rare, program-requested
//          change).

#include "programs/commands/Command.h"

#include <string>

namespace Zorvan::Programs {

class CommandCopyUserFrame : public LogicCommand {
public:
    CommandCopyUserFrame();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    std::string m_Source;
    std::string m_Destination;
};

} // namespace Zorvan::Programs
