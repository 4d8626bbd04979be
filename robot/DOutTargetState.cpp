/*
 * Converts output targets between enum, number and text, and overlays a set of them on the current
 * outputs, with NoChange as the fallback in each switch and for unmatched text.
 */
#include "robot/DOutTargetState.h"

#include <cctype>

namespace Zorvan {

unsigned DOutTargetStateToUInt(DOutTargetState state)
{
    // A plain cast would swap on and off, as the enumerators are True = 0 and False = 1.
    switch (state) {
    case DOutTargetState::True: return 1;
    case DOutTargetState::False: return 0;
    default: return 2;
    }
}

DOutTargetState DOutTargetStateFromUInt(unsigned value)
{
    // Higher bits are dropped first, so 5 reads as True and 4 as False, not NoChange.
    switch (value & 0x3u) {
    case 1: return DOutTargetState::True;
    case 0: return DOutTargetState::False;
    default: return DOutTargetState::NoChange;
    }
}

std::string DOutTargetStateToString(DOutTargetState state)
{
    switch (state) {
    case DOutTargetState::True: return "True";
    case DOutTargetState::False: return "False";
    default: return "NoChange";
    }
}

DOutTargetState DOutTargetStateFromString(std::string_view text)
{
    std::string lower(text);
    // std::tolower is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true")
        return DOutTargetState::True;
    if (lower == "false")
        return DOutTargetState::False;
    // Spaces are not trimmed, so "true " ends here.
    return DOutTargetState::NoChange;
}

void ApplyDOutTargets(const std::array<DOutTargetState, 64>& targets, std::array<bool, 64>& outputs)
{
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (targets[i] == DOutTargetState::True)
            outputs[i] = true;
        else if (targets[i] == DOutTargetState::False)
            outputs[i] = false;
    }
}

} // namespace Zorvan
