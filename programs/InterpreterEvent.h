#pragma once
// The events a program interpreter reports through its hook, with the
// command index, program index, program file and a text.

#include <functional>
#include <string>

namespace Zorvan {

enum CRIEventType : int {
    EXECACK = 10, // started, resumed or moved to a command
    EXECPAUSE = 11, // paused
    EXECEND = 12, // ended or stopped
    EXECERROR = 13, // stopped by an error, or an error while loading
};

namespace Programs {

using EventHook = std::function<void(CRIEventType event, int commandIdx, int programIdx, const std::string& programFile,
                                     const std::string& text)>;

} // namespace Programs
} // namespace Zorvan
