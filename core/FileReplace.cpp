#include "core/FileReplace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Filesystem {

namespace {

std::string ErrnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Makes a rename in folder durable.
void SyncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool WriteAll(int fd, std::string_view text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool ReplaceFileContents(const std::filesystem::path& path, std::string_view text, std::string& error)
{
    const std::filesystem::path folder = path.parent_path();
    std::string name(1, '.');
    name.append(path.filename().string()).append(".XXXXXX");
    std::string temporary = (folder / name).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = ErrnoText("cannot create a temporary file");
        return false;
    }
    auto fail = [&](const char* what) {
        error = ErrnoText(what);
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    };
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) ? (existing.st_mode & 07777) : 0644;
    if (::fchmod(fd, mode) != 0)
        return fail("cannot set the file mode");
    if (!WriteAll(fd, text))
        return fail("cannot write");
    if (::fsync(fd) != 0)
        return fail("cannot flush");
    if (::close(fd) != 0) {
        error = ErrnoText("cannot close");
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = ErrnoText("cannot replace the file");
        ::unlink(temporary.c_str());
        return false;
    }
    SyncFolder(folder);
    return true;
}

bool MoveFileAside(const std::filesystem::path& path, std::filesystem::path& aside, std::string& error)
{
    aside = path;
    aside += ".bak";
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        error = ErrnoText("cannot rename");
        return false;
    }
    SyncFolder(path.parent_path());
    return true;
}

} // namespace Filesystem
