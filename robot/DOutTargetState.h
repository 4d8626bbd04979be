#pragma once
// What one digital output does on a reset or after an interpreter error:
// switched on, switched off or left as it is. Clients exchange it as the
// numbers 1 (true), 0 (false), 2 (no change); the project file as the texts
// "True", "False", "NoChange".
//
// Threads: pure functions, any thread; ApplyDOutTargets writes the caller's
// array (the robot master's working state under its cycle lock).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Zorvan {

enum class DOutTargetState : int {
    True = 0,
    False = 1,
    NoChange = 2,
};

// True 1, False 0, NoChange 2.
unsigned DOutTargetStateToUInt(DOutTargetState state);
// The low two bits: 1 True, 0 False, 2 and 3 NoChange.
DOutTargetState DOutTargetStateFromUInt(unsigned value);
// "True", "False", "NoChange".
std::string DOutTargetStateToString(DOutTargetState state);
// Without regard to letter case: "true" True, "false" False, anything else
// NoChange.
DOutTargetState DOutTargetStateFromString(std::string_view text);

// Output i := on for True, off for False, unchanged for NoChange.
void ApplyDOutTargets(const std::array<DOutTargetState, 64>& targets, std::array<bool, 64>& outputs);

} // namespace Zorvan
