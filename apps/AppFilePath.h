#pragma once
// Where an app's file request may reach: names below the data folder, never
// into another app's folder below the apps folder, links followed. Also the
// rule for executables a description names: inside the app folder only.
//
// Threads: [any]; reads the file system (links), never changes it.

#include <filesystem>
#include <string>

namespace Zorvan::Apps {

struct AppFilePath {
    enum class Refusal { None, InvalidDirectory, Empty, Outside, OtherApp };
    // data folder / cleaned name when accepted.
    std::filesystem::path target;
    Refusal refusal = Refusal::None;
    // The reply's error text of a refusal.
    std::string error;
};

// Applies the app file rule to name: cleaned lexically ("first path segment
// is '..'"), an empty result or one naming the data folder itself
// ("empty path"), an absolute one or one whose links lead out of the data
// folder ("access outside Data directory prohibited"), one inside the apps
// folder but outside appFolder, by its name or through a link ("access to
// Apps directory prohibited").
AppFilePath ResolveAppFilePath(const std::filesystem::path& dataDirectory, const std::filesystem::path& appsDirectory,
                               const std::filesystem::path& appFolder, const std::string& name);

// appFolder / path for an executable path of a description; throws
// std::invalid_argument when path is absolute or leads out of appFolder
// (by ".." or through a link).
std::filesystem::path ExecutableInside(const std::filesystem::path& appFolder, const std::string& path);

} // namespace Zorvan::Apps
