#pragma once
// What "reference all" is on this robot: the robot file's referencing
// button (FunctionButtonRefAll) makes it a set-to-zero ("settozero"), a
// motor alignment ("alignmotors") or, for any other text, reference-all
// with the referencing program after it. The CRI command and the operator
// command (panel, console) both ask for it here.
//
// Threads: [front end] blocking as the operation chosen.

#include <string>

namespace Zorvan {

class RobotMaster;

// False when the robot master refused (refusal, if given, says why; it
// logs the refusal itself).
bool ReferenceAllAsConfigured(RobotMaster& robot, std::string* refusal = nullptr);

} // namespace Zorvan
