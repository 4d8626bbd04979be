#pragma once
// Where an app may touch the data tree: a path text from the app, cleaned
// and checked against the data folder and, inside the apps folder, the
// app's own folder. Symbolic links are followed for the check, so a link
// cannot lead an app out of its place.

#include <filesystem>
#include <string>

namespace Zorvan::Apps {

struct AppPath {
    enum Verdict {
        // full may be used.
        Inside,
        // The text is no valid path (error holds the reason).
        Invalid,
        // The cleaned path names the data folder itself ("", ".",
        // "Programs/..").
        DataFolder,
        // Absolute, starting with a separator, or leading out through a
        // link.
        Outside,
        // Inside the apps folder but not inside the app's own folder.
        OtherApp,
    };
    Verdict verdict = Invalid;
    // The cleaned path (the text itself when it is invalid).
    std::string cleaned;
    // dataFolder / cleaned.
    std::filesystem::path full;
    std::string error;
};

// [any] Checks text for an app whose folder is appFolder. With
// followEntry false only the links on the way to the named entry are
// followed, so an entry that is itself a link can be removed without
// touching what it leads to.
AppPath CheckAppPath(const std::filesystem::path& dataFolder, const std::filesystem::path& appsFolder,
                     const std::filesystem::path& appFolder, const std::string& text, bool followEntry);

} // namespace Zorvan::Apps
