/*
 * Sorts a path text given by an app into the data folder itself, outside, another app's, or
 * inside. The text is cleaned first, then judged both as written and with links followed, since a
 * link can lead elsewhere than its spelling says. The first check that settles the matter returns,
 * so Inside is reached only past all the others.
 */
#include "apps/AppPaths.h"

#include "core/Filesystem.h"

#include <stdexcept>
#include <system_error>

namespace Zorvan::Apps {

namespace {

std::filesystem::path Resolved(const std::filesystem::path& path)
{
    std::error_code error;
    // Works for a path that does not exist yet: only the existing leading part has its links
    // followed.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved;
}

// Inside folder both as written and with links followed.
bool Below(const std::filesystem::path& folder, const std::filesystem::path& full,
           const std::filesystem::path& resolved)
{
    return Filesystem::IsParentPath(folder, full) && Filesystem::IsParentPath(Resolved(folder), resolved);
}

} // namespace

AppPath CheckAppPath(const std::filesystem::path& dataFolder, const std::filesystem::path& appsFolder,
                     const std::filesystem::path& appFolder, const std::string& text, bool followEntry)
{
    AppPath result;
    std::filesystem::path cleaned;
    try {
        cleaned = Filesystem::CleanupPath(text);
    } catch (const std::invalid_argument& e) {
        result.cleaned = text;
        result.error = e.what();
        return result;
    }
    result.cleaned = cleaned.string();
    result.full = dataFolder / cleaned;
    // "." and "Programs/.." clean to ".": the data folder itself, as "".
    if (cleaned.empty() || cleaned == ".") {
        result.full = dataFolder;
        result.verdict = AppPath::DataFolder;
        return result;
    }
    // Must be caught here: joining a rooted path with / drops dataFolder from result.full.
    if (cleaned.has_root_directory() || cleaned.has_root_name() || result.cleaned.front() == '/' ||
        result.cleaned.front() == '\\') {
        result.verdict = AppPath::Outside;
        return result;
    }
    // Every link on the way must stay inside the data folder.
    const std::filesystem::path checked = followEntry ? cleaned : cleaned.parent_path();
    std::filesystem::path resolved;
    try {
        // Called only for its exception; a bare name with followEntry off has no parent to check.
        if (!checked.empty())
            Filesystem::JoinInsideResolved(dataFolder, checked.string());
        // Without followEntry the last name stays unresolved, so a link is judged by where it
        // lies, not by its target.
        resolved = followEntry ? Resolved(result.full) : Resolved(result.full.parent_path()) / cleaned.filename();
    } catch (const std::invalid_argument&) {
        result.verdict = AppPath::Outside;
        return result;
    }
    // The manager's own folders belong to no app.
    if (Filesystem::IsAppManagerFolder(dataFolder, result.full) ||
        Filesystem::IsAppManagerFolder(dataFolder, resolved)) {
        result.verdict = AppPath::OtherApp;
        return result;
    }
    // Either form in appsFolder is enough to count, while Below needs both in appFolder: a link
    // from the app's own folder into another app's gives OtherApp.
    const bool inApps =
        Filesystem::IsParentPath(appsFolder, result.full) || Filesystem::IsParentPath(Resolved(appsFolder), resolved);
    if (inApps && !Below(appFolder, result.full, resolved)) {
        result.verdict = AppPath::OtherApp;
        return result;
    }
    result.verdict = AppPath::Inside;
    return result;
}

} // namespace Zorvan::Apps
