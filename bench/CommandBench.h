#pragma once
// A program command read from element text the way the program reader
// reads it (quiet), then pointed at a program memory: for the command
// benchmarks.

#include "programs/ProgramMemory.h"
#include "programs/commands/Command.h"

#include <tinyxml2.h>

namespace ZorvanBench {

inline void ReadCommand(Zorvan::Programs::Command& command, const char* xml, Zorvan::Programs::ProgramMemory& memory)
{
    tinyxml2::XMLDocument document;
    document.Parse(xml);
    command.ReadXML(document.RootElement(), true);
    command.SetInterpreter(nullptr, &memory, nullptr);
}

} // namespace ZorvanBench
