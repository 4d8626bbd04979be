#pragma once
// The mission file's command elements: which element makes which command.
// Stateless; [any].

#include "missions/CommandPltf.h"

#include <memory>

namespace Zorvan::ProgramsPltf {

// A new command for the element name (exact, case-sensitive), or null when
// the name is no command element. "Header" is none either: the loader
// skips it before asking.
std::shared_ptr<CommandPltf> CreateMissionCommand(const char* element);

} // namespace Zorvan::ProgramsPltf
