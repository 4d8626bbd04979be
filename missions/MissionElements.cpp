/*
 * Turns an element name from a mission file into a fresh command object. CreateMissionCommand
 * searches a fixed table of names linearly, and the factory function stored beside the match
 * builds the command. Nothing is kept between calls.
 */
#include "missions/MissionElements.h"

#include "missions/CommandPltfMapping.h"
#include "missions/CommandPltfMove.h"
#include "missions/CommandPltfMoveTo.h"
#include "missions/CommandPltfRobotProgram.h"
#include "missions/CommandPltfTargetAlignment.h"
#include "missions/CommandPltfTrackFollow.h"
#include "missions/CommandPltfWait.h"

#include <cstring>

namespace Zorvan::ProgramsPltf {

namespace {

template <class Command>
std::shared_ptr<CommandPltf> Make()
{
    return std::make_shared<Command>();
}

// Make returns the base pointer type for every command class, so factories of different classes
// fit this one function pointer.
struct Element {
    const char* name;
    std::shared_ptr<CommandPltf> (*create)();
};

// In the order the file's elements are tested.
const Element Elements[] = {
    {"Wait", &Make<CommandPltfWait>},
    {"Forward", &Make<CommandPltfForward>},
    {"Rotate", &Make<CommandPltfRotate>},
    {"Lateral", &Make<CommandPltfLateral>},
    {"TrackFollow", &Make<CommandPltfTrackFollow>},
    {"RobotProg", &Make<CommandPltfRobotProgram>},
    {"MoveTo", &Make<CommandPltfMoveTo>},
    {"TargetAlignment", &Make<CommandPltfTargetAlignment>},
    {"ConfigureMapping", &Make<CommandPltfConfigureMapping>},
};

} // namespace

std::shared_ptr<CommandPltf> CreateMissionCommand(const char* element)
{
    for (const Element& e : Elements)
        if (std::strcmp(e.name, element) == 0)
            return e.create();
    // The comparison is exact, so "wait" finds no entry where "Wait" does and ends here.
    return nullptr;
}

} // namespace Zorvan::ProgramsPltf
