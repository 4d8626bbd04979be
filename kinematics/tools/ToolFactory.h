#pragma once
// Builds the tool named by a tool file, by the file's INTERFACE Protocol:
// "digital" / "digital1channel", "digital2channel", "cobotpump", "bus",
// "none". Set-up work; never throws.

#include "kinematics/tools/Tool.h"

#include <memory>
#include <string>

namespace Zorvan::Kinematic::Tool {

// The initialised tool of Data/Tools/<fileName>, or empty: silently for an
// empty name or a protocol without a class, with the ERROR line
// "Could not load tool configuration "<name>": <reason>" for any failure.
// The caller installs a ToolNone for an empty result.
std::shared_ptr<Tool> CreateTool(const std::string& fileName);
// The same without the ERROR line: empty for an empty name or a protocol
// without a class; any failure throws ToolConfigurationException with the
// reader's text (the robot master turns it into the serious-fail reason).
std::shared_ptr<Tool> LoadTool(const std::string& fileName);

} // namespace Zorvan::Kinematic::Tool
