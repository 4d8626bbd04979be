/*
 * Turns names into paths that stay below a chosen folder, and reads whole regular files. The path
 * checks build on one another: a name is first judged by its text alone, then joined to the base,
 * and where links matter the entries on disk are walked one by one. Both ReadFile forms share one
 * reader that answers with a number, which one form turns into a reason text and the other into an
 * exception. No state is kept between calls.
 */
#include "core/Filesystem.h"

#include <algorithm>
#include <cerrno>
#include <ios>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Filesystem {

namespace {
bool HasDotDot(const std::filesystem::path& path)
{
    // Compares whole components, so "a..b" passes while "a/../b" is found.
    for (const auto& element : path)
        if (element == "..")
            return true;
    return false;
}
} // namespace

std::filesystem::path CleanupPath(const std::filesystem::path& path)
{
    std::filesystem::path normal = path.lexically_normal();
    if (normal.empty())
        return normal;
    // Normalising folds inner steps, so "a/../b" becomes "b" and "a/../../b" becomes "../b".
    // Whatever still climbs ends up at the front, which is why testing the first component is
    // enough.
    if (*normal.begin() == "..")
        throw std::invalid_argument("first path segment is '..'");
    return normal;
}

std::string TrimTopFolder(const std::string& text)
{
    std::size_t pos = text.find_first_of("/\\");
    if (pos == std::string::npos)
        return text;
    // A leading slash counts as the first separator: "/a/b" gives "a/b". With the separator at the
    // very end, as in "a/", the result is empty.
    return text.substr(pos + 1);
}

bool IsParentPath(const std::filesystem::path& parent, const std::filesystem::path& child)
{
    try {
        // The ".." test must come before normalising, which would fold such a component away. A
        // parent with ".." is not refused but normalised.
        if (parent.empty() || HasDotDot(child))
            return false;
        // Components of the absolute, normalised paths; the empty element a
        // trailing separator leaves is dropped, so "/a/b/" and "/a/b" match.
        auto components = [](const std::filesystem::path& path) {
            std::vector<std::filesystem::path> result;
            for (const auto& element : std::filesystem::absolute(path).lexically_normal())
                if (!element.empty())
                    result.push_back(element);
            return result;
        };
        std::vector<std::filesystem::path> p = components(parent);
        std::vector<std::filesystem::path> c = components(child);
        // The size test comes first because std::equal reads as many components from c as p has.
        // Whole components are compared, so "/a/b" contains "/a/b/c" but not "/a/bc".
        return p.size() <= c.size() && std::equal(p.begin(), p.end(), c.begin());
    } catch (...) {
        return false;
    }
}

std::filesystem::path JoinInside(const std::filesystem::path& base, const std::string& name)
{
    std::filesystem::path relative(name);
    // Appending an absolute path with operator/ would drop base altogether, so such a name has to
    // be refused before the join.
    if (name.empty() || relative.is_absolute() || relative.has_root_path())
        throw std::invalid_argument("path must be relative: '" + name + "'");
    if (HasDotDot(relative))
        throw std::invalid_argument("path must not contain '..': '" + name + "'");
    std::filesystem::path clean = CleanupPath(relative);
    // A name such as "." or "./" would otherwise yield the base folder itself.
    if (clean.empty() || clean == ".")
        throw std::invalid_argument("path names no file: '" + name + "'");
    return base / clean;
}

std::filesystem::path JoinInsideResolved(const std::filesystem::path& base, const std::string& name)
{
    const std::filesystem::path joined = JoinInside(base, name);
    auto leadsOut = [&name] { return std::invalid_argument("path leads out of its folder: '" + name + "'"); };
    try {
        // The base may itself be reached through links. Link targets come back fully resolved, so
        // they can only be compared with a resolved base.
        const std::filesystem::path root = std::filesystem::weakly_canonical(base);
        // Every existing entry of the name that is a link must resolve (a
        // dangling link or a loop is refused) to a place inside the folder;
        // the other entries lie in their checked parents.
        std::filesystem::path current = base;
        // Starts at base and adds one component per round: for "a/b" it checks base/a, then
        // base/a/b.
        for (const std::filesystem::path& element : joined.lexically_relative(base)) {
            current /= element;
            std::error_code error;
            // Looks at the entry itself, not at what it points to, so a dangling link still counts
            // as existing. It then reaches canonical(), whose filesystem_error the handler below
            // turns into the same refusal.
            const std::filesystem::file_status status = std::filesystem::symlink_status(current, error);
            if (error || !std::filesystem::exists(status))
                break; // the rest does not exist yet
            if (std::filesystem::is_symlink(status) && !IsParentPath(root, std::filesystem::canonical(current)))
                throw leadsOut();
        }
    } catch (const std::filesystem::filesystem_error&) {
        throw leadsOut();
    }
    return joined;
}

bool IsAppManagerFolder(const std::filesystem::path& dataFolder, const std::filesystem::path& path)
{
    try {
        // weakly_canonical accepts a path whose last parts do not exist, so a file about to be
        // created can be judged too.
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(path);
        for (const char* own : {AppsTempFolder, AppsRecordsFolder}) {
            const std::filesystem::path folder = dataFolder / own;
            // Tested both as written and resolved: the first catches a path that names the folder
            // directly, the second one that arrives there through a link.
            if (IsParentPath(folder, path) || IsParentPath(std::filesystem::weakly_canonical(folder), resolved))
                return true;
        }
        return false;
    } catch (...) {
        return true;
    }
}

namespace {

// errno values are positive, so -1 cannot be mistaken for one.
constexpr int NotRegular = -1;

// Reads the regular file; 0, NotRegular, or the errno that says why not.
int ReadRegularFile(const std::string& path, std::string& content)
{
    // Not blocking: a FIFO in the file's place is refused, not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat status {};
    int failure = ::fstat(fd, &status) != 0 ? errno : 0;
    // A folder opens on Linux and reads as empty.
    if (failure == 0 && S_ISDIR(status.st_mode))
        failure = EISDIR;
    else if (failure == 0 && !S_ISREG(status.st_mode))
        failure = NotRegular;
    content.clear();
    // The size is only a hint for the allocation. The loop reads on to the end of the file, so one
    // that grows meanwhile, or reports size 0, is still read whole.
    if (failure == 0 && status.st_size > 0)
        content.reserve(static_cast<std::size_t>(status.st_size));
    char block[65536];
    while (failure == 0) {
        const ssize_t got = ::read(fd, block, sizeof block);
        // A signal arrived before any data was read; the call is simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failure = errno;
        else if (got == 0)
            break;
        else
            content.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return failure;
}

std::string Reason(int failure)
{
    return failure == NotRegular ? "not a regular file" : std::generic_category().message(failure);
}

} // namespace

bool ReadFile(const std::string& path, std::string& content, std::string& reason)
{
    const int failure = ReadRegularFile(path, content);
    if (failure != 0) {
        // A read that fails halfway leaves the first blocks in content; they are dropped so that a
        // failure never hands out part of a file.
        content.clear();
        reason = Reason(failure);
    }
    return failure == 0;
}

std::string ReadFile(const std::string& path)
{
    std::string content;
    // NotRegular is no errno value, so the exception carries EINVAL in its place.
    if (const int failure = ReadRegularFile(path, content); failure != 0)
        throw std::ios_base::failure(failure == ENOENT ? "file does not exist" : "file could not be read",
                                     std::error_code(failure == NotRegular ? EINVAL : failure,
                                                     std::generic_category()));
    return content;
}

} // namespace Filesystem
