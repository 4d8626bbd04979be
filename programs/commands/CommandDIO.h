#pragma once
// Output: switches one digital output or one global signal in the cycle's
// robot state and hands on at once.
//
// Element: Output Nr Channel State
//   Channel: four prefix characters and the channel number from 1; "GSig"
//            or "gsig" (exactly these) select a global signal (1..100), any
//            other prefix a digital output (1..64). The number is read the
//            way std::stoi reads it ("DOut7x" is 7). A number outside the
//            range makes the command invalid, so the program does not load.
//   State:   "True" or "true" switches on; any other text switches off.
// Threads: [setup] ReadXML; [tick] EvaluateLogic.

#include "programs/commands/Command.h"

#include <string>

namespace Zorvan::Programs {

class CommandDIO : public LogicCommand {
public:
    static constexpr int DIGITAL_OUTPUTS = 64;
    static constexpr int GLOBAL_SIGNALS = 100;

    CommandDIO();
    // channel is the zero-based index.
    CommandDIO(int channel, bool state, bool globalSignal);

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // Writes the state into gSigs or dOuts; a channel outside the arrays
    // (only a command built directly can have one) writes nothing.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    int m_Channel = 0; // zero-based
    bool m_State = false;
    bool m_GlobalSignal = false;
};

} // namespace Zorvan::Programs
