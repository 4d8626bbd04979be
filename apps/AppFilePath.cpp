#include "apps/AppFilePath.h"

#include "core/Filesystem.h"

#include <stdexcept>
#include <system_error>

namespace Zorvan::Apps {

namespace {

// The path with its links resolved as far as it exists; unchanged when even
// that fails.
std::filesystem::path Resolved(const std::filesystem::path& path)
{
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
    return error ? path : resolved;
}

} // namespace

AppFilePath ResolveAppFilePath(const std::filesystem::path& dataDirectory, const std::filesystem::path& appsDirectory,
                               const std::filesystem::path& appFolder, const std::string& name)
{
    using Refusal = AppFilePath::Refusal;
    AppFilePath result;
    std::filesystem::path cleaned;
    try {
        cleaned = Filesystem::CleanupPath(name);
    } catch (const std::invalid_argument& e) {
        result.refusal = Refusal::InvalidDirectory;
        result.error = e.what();
        return result;
    }
    const std::string text = cleaned.string();
    // "." and "Programs/.." name the data folder itself.
    if (text.empty() || text == "." || text == "./") {
        result.refusal = Refusal::Empty;
        result.error = "empty path";
        return result;
    }
    const auto outside = [&result] {
        result.refusal = Refusal::Outside;
        result.error = "access outside Data directory prohibited";
        return result;
    };
    if (cleaned.has_root_directory() || cleaned.has_root_name() || text.front() == '/' || text.front() == '\\')
        return outside();
    try {
        result.target = Filesystem::JoinInsideResolved(dataDirectory, text);
    } catch (const std::invalid_argument&) {
        return outside();
    }
    const bool inApps = Filesystem::IsParentPath(appsDirectory, result.target) ||
        Filesystem::IsParentPath(Resolved(appsDirectory), Resolved(result.target));
    const bool inOwn = Filesystem::IsParentPath(appFolder, result.target) &&
        Filesystem::IsParentPath(Resolved(appFolder), Resolved(result.target));
    if (inApps && (appFolder.empty() || !inOwn)) {
        result.refusal = Refusal::OtherApp;
        result.error = "access to Apps directory prohibited";
        result.target.clear();
    }
    return result;
}

std::filesystem::path ExecutableInside(const std::filesystem::path& appFolder, const std::string& path)
{
    const std::filesystem::path given(path);
    if (given.has_root_directory() || given.has_root_name())
        throw std::invalid_argument("executable \"" + path + "\" lies outside the app folder");
    try {
        return Filesystem::JoinInsideResolved(appFolder, path);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("executable \"" + path + "\" lies outside the app folder");
    }
}

} // namespace Zorvan::Apps
