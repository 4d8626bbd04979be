// The user frames' file: read (and written back in canonical form), then a
// frame looked up and defined.

#include "FuzzTarget.h"

#include "config/UserFramesSingleton.h"

#include <exception>

ZORVAN_FUZZ_ENTRY(user_frames)
{
    const auto path = ZorvanFuzz::WriteInput("frames/userFrames.xml", data, size);
    Zorvan::UserFramesSingleton frames;
    frames.SetRootPath(path.parent_path());
    for (const auto& [name, frame] : frames.CloneFrames()) {
        try {
            frames.SetActiveFrame(name);
            frames.CopyUserFrame(name, name + "-copy");
        } catch (const std::exception&) {
        }
    }
    return 0;
}
