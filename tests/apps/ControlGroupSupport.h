#pragma once
// Test processes started inside a control group, as an app's child joins
// its start's group before it runs anything.

#include "apps/AppControlGroup.h"
#include "core/Process.h"

#include <string>
#include <vector>

#include <unistd.h>

namespace ZorvanTest {

// Starts program (arguments as given) in group with options; false where
// the group cannot be joined (nothing started).
inline bool StartInGroup(System::Process& process, const Zorvan::Apps::ControlGroup& group, const std::string& program,
                         const std::vector<std::string>& arguments, System::ProcessOptions options = {})
{
    options.controlGroupFd = group.OpenJoin();
    if (options.controlGroupFd < 0)
        return false;
    process.Start(program, arguments, options);
    ::close(options.controlGroupFd);
    return true;
}

} // namespace ZorvanTest
