#pragma once
// Long and short texts of module error bits, as the protocols report them
// in their error state and in each module's error text.

#include "core/JointErrorCode.h"

#include <string>

namespace Zorvan::Hardware {

// Appends, for every named bit in ascending order, its long part to text
// (" - temp", " - motor not enabled", ...) and its short part to shortText
// ("TEMP", "_MNE", ...); "no error" and "NoError" when no named bit is set
// (0x400, 0x800 and bits above 0x1000 are not named). Both texts are
// overwritten; their storage is reused.
void DecodeJointErrorCode(JointErrorCode code, std::string& text, std::string& shortText);

} // namespace Zorvan::Hardware
