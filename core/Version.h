#pragma once
// Version texts of the controller, fixed at build time.

#include <string>

namespace Zorvan::Version {

constexpr int Leading = 980;
constexpr int Major = 15;
constexpr int Minor = 0;
constexpr int Patch = 2;
// Appended, after a hyphen, to every version form when not empty.
constexpr const char* Suffix = "";

// "15.0.2": printed by the banner, the log-file header and the version option.
std::string GetVersionSemVer();
// "V980-15-000-2": reported to CRI clients and apps.
std::string GetVersionMajorMinorPatch();
// "V980-15-000".
std::string GetVersionMajorMinor();

} // namespace Zorvan::Version
