/*
 * Turns the verdict of the shared path check into either a target path or a refusal with its reply
 * text, and resolves a description's executable below the app folder. The first reports through
 * its result and the second by throwing. Neither keeps any state.
 */
#include "apps/AppFilePath.h"

#include "apps/AppPaths.h"

#include "core/Filesystem.h"

#include <stdexcept>

namespace Zorvan::Apps {

AppFilePath ResolveAppFilePath(const std::filesystem::path& dataDirectory, const std::filesystem::path& appsDirectory,
                               const std::filesystem::path& appFolder, const std::string& name)
{
    using Refusal = AppFilePath::Refusal;
    // The one rule of where an app may reach, with the entry itself followed.
    const AppPath checked = CheckAppPath(dataDirectory, appsDirectory, appFolder, name, true);
    AppFilePath result;
    switch (checked.verdict) {
    // The only case that sets target; after a refusal it is empty, so callers must look at refusal
    // first.
    case AppPath::Inside: result.target = checked.full; break;
    case AppPath::Invalid:
        result.refusal = Refusal::InvalidDirectory;
        result.error = checked.error;
        break;
    case AppPath::DataFolder:
        result.refusal = Refusal::Empty;
        result.error = "empty path";
        break;
    case AppPath::Outside:
        result.refusal = Refusal::Outside;
        result.error = "access outside Data directory prohibited";
        break;
    case AppPath::OtherApp:
        result.refusal = Refusal::OtherApp;
        result.error = "access to Apps directory prohibited";
        break;
    }
    return result;
}

std::filesystem::path ExecutableInside(const std::filesystem::path& appFolder, const std::string& path)
{
    const std::filesystem::path given(path);
    // Appending an absolute path with std::filesystem discards the left side, so such a path is
    // turned away before any joining.
    if (given.has_root_directory() || given.has_root_name())
        throw std::invalid_argument("executable \"" + path + "\" lies outside the app folder");
    try {
        return Filesystem::JoinInsideResolved(appFolder, path);
    } catch (const std::invalid_argument&) {
        // Gives both ways out of the folder the same message; other exception types pass through
        // unchanged.
        throw std::invalid_argument("executable \"" + path + "\" lies outside the app folder");
    }
}

} // namespace Zorvan::Apps
