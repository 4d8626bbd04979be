#pragma once
// Path texts of the project file: names of files below a data folder of the
// working folder (Data/Robots, Data/Tools, Data/Programs, ...). The project
// file is outside input (CRI clients edit it), so a name that is absolute or
// climbs with ".." (or reaches out through a link) is refused before any
// subsystem opens or writes a file by it.
//
// Stateless; any thread.

#include <string>

namespace Zorvan::ProjectPaths {

// Backslashes of a stored text become slashes.
std::string WithSlashes(std::string text);

// text (backslashes already slashes) as a normalised name below
// <root>/Data/<folder>; an empty text stays empty and passes. A refused name
// logs ERROR 'Project: refused <what> "<text>": <reason>', leaves name empty
// and gives false.
bool DataName(const std::string& text, const char* folder, const char* what, std::string& name);

} // namespace Zorvan::ProjectPaths
