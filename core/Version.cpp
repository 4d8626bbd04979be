/*
 * Formats the version constants into three text forms, each passed through one helper that adds
 * the suffix.
 */
#include "core/Version.h"

#include "core/StringUtils.h"

namespace Zorvan::Version {

namespace {
std::string WithSuffix(std::string text)
{
    if (Suffix[0] != '\0') {
        text += '-';
        text += Suffix;
    }
    return text;
}
} // namespace

std::string GetVersionSemVer() { return WithSuffix(StringUtils::Format("%d.%d.%d", Major, Minor, Patch)); }

std::string GetVersionMajorMinorPatch()
{
    // The minor number is padded to at least three digits, so 0 appears as 000.
    return WithSuffix(StringUtils::Format("V%d-%d-%03d-%d", Leading, Major, Minor, Patch));
}

std::string GetVersionMajorMinor() { return WithSuffix(StringUtils::Format("V%d-%d-%03d", Leading, Major, Minor)); }

} // namespace Zorvan::Version
