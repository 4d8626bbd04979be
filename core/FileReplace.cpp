#include "core/FileReplace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Filesystem {

// ---- The write seam ----------------------------------------------------------------

namespace {

std::atomic<bool> s_FaultInstalled{false};

std::mutex& FaultMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const WriteFault>& FaultSlot()
{
    static std::shared_ptr<const WriteFault> fault;
    return fault;
}

} // namespace

void SetWriteFault(WriteFault fault)
{
    std::lock_guard lock(FaultMutex());
    FaultSlot() = fault ? std::make_shared<const WriteFault>(std::move(fault)) : nullptr;
    s_FaultInstalled.store(FaultSlot() != nullptr);
}

int AskWriteFault(const std::string& target, WriteStep step, std::size_t size, std::size_t& allowed)
{
    allowed = 0;
    if (!s_FaultInstalled.load(std::memory_order_relaxed))
        return 0;
    std::shared_ptr<const WriteFault> fault;
    {
        std::lock_guard lock(FaultMutex());
        fault = FaultSlot();
    }
    if (!fault)
        return 0;
    const int error = (*fault)(target, step, size, allowed);
    allowed = error != 0 ? std::min(allowed, size) : size;
    return error;
}

ssize_t WriteThroughSeam(int fd, const std::string& target, const void* data, std::size_t size)
{
    std::size_t allowed = size;
    const int fault = AskWriteFault(target, WriteStep::Write, size, allowed);
    if (fault == 0)
        return ::write(fd, data, size);
    if (allowed > 0) {
        // The part the "disk" still took, as a real short write.
        const ssize_t written = ::write(fd, data, allowed);
        if (written != 0)
            return written;
    }
    errno = fault;
    return -1;
}

namespace {

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Makes a rename in folder durable.
void SyncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool WriteAll(int fd, const std::string& target, std::string_view text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = WriteThroughSeam(fd, target, text.data() + done, text.size() - done);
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

// The six characters mkostemp puts in place of "XXXXXX".
bool IsTemporarySuffix(std::string_view suffix)
{
    if (suffix.size() != 6)
        return false;
    for (const char c : suffix)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Removes the entry name of folderFd when it is a regular file of this
// user that no writer holds locked: a process killed while it wrote left it
// (the lock ends with the process). A link is never followed.
bool RemoveUnlockedLeftover(int folderFd, const char* name)
{
    const int fd = ::openat(folderFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat opened {};
    struct stat named {};
    bool removed = false;
    // Still the same regular file under that name, and no writer at work on it.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(folderFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == opened.st_ino && named.st_dev == opened.st_dev)
        removed = ::unlinkat(folderFd, name, 0) == 0;
    ::close(fd);
    return removed;
}

// Removes the temporary files ".<name>.XXXXXX" in folder that no writer
// holds locked. Best effort: what cannot be examined stays.
void RemoveLeftovers(const std::filesystem::path& folder, const std::string& prefix)
{
    DIR* directory = ::opendir(folder.empty() ? "." : folder.c_str());
    if (directory == nullptr)
        return;
    const int folderFd = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view entryName(entry->d_name);
        if (entryName.size() != prefix.size() + 6 || entryName.compare(0, prefix.size(), prefix) != 0 ||
            !IsTemporarySuffix(entryName.substr(prefix.size())))
            continue;
        RemoveUnlockedLeftover(folderFd, entry->d_name);
    }
    ::closedir(directory);
}

// A new temporary file beside the target, locked for this writer; -1 with
// errno set when none can be made.
int CreateLockedTemporary(const std::filesystem::path& target, const std::string& prefix, std::string& temporary)
{
    std::size_t allowed = 0;
    if (const int fault = AskWriteFault(target.string(), WriteStep::Create, 0, allowed); fault != 0) {
        errno = fault;
        return -1;
    }
    const std::filesystem::path folder = target.parent_path();
    for (int attempt = 0; attempt < 3; ++attempt) {
        temporary = (folder / (prefix + "XXXXXX")).string();
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct stat own {};
        // Another writer's clean-up may have taken it between its creation
        // and the lock: then it is gone and a new one is made.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &own) == 0 && own.st_nlink > 0)
            return fd;
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// What the temporary files of uploads carry after the target's name.
constexpr std::string_view UploadMark = "upload.";

std::string PrefixOf(const std::filesystem::path& path, bool upload = false)
{
    std::string prefix(1, '.');
    prefix.append(path.filename().string()).append(".");
    if (upload)
        prefix.append(UploadMark);
    return prefix;
}

// rename(2) of the temporary file over the target, through the seam.
bool RenameThroughSeam(const std::string& temporary, const std::filesystem::path& target)
{
    std::size_t allowed = 0;
    if (const int fault = AskWriteFault(target.string(), WriteStep::Replace, 0, allowed); fault != 0) {
        errno = fault;
        return false;
    }
    return ::rename(temporary.c_str(), target.c_str()) == 0;
}

// Gives a new file mode 0644 and keeps an existing file's mode.
bool TakeOverMode(int fd, const std::filesystem::path& path)
{
    struct stat existing {};
    const mode_t mode =
        ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) ? (existing.st_mode & 07777) : 0644;
    return ::fchmod(fd, mode) == 0;
}

} // namespace

bool ReplaceFileContents(const std::filesystem::path& path, std::string_view text, std::string& error)
{
    const std::filesystem::path folder = path.parent_path();
    const std::string prefix = PrefixOf(path);
    RemoveLeftovers(folder, prefix);
    std::string temporary;
    const int fd = CreateLockedTemporary(path, prefix, temporary);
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
    if (!TakeOverMode(fd, path))
        return fail("cannot set the file mode");
    if (!WriteAll(fd, path.string(), text))
        return fail("cannot write");
    if (::fsync(fd) != 0)
        return fail("cannot flush");
    // Renamed while still open and locked, so that no other writer's
    // clean-up takes it for a leftover; the data is on the medium already.
    if (!RenameThroughSeam(temporary, path))
        return fail("cannot replace the file");
    ::close(fd);
    SyncFolder(folder);
    return true;
}

// ---- ReplacementFile ------------------------------------------------------------------

namespace {
// Pieces are gathered up to this size before they are written.
constexpr std::size_t ReplacementBufferBytes = 64 * 1024;
} // namespace

ReplacementFile::~ReplacementFile() { Discard(); }

bool ReplacementFile::Open(const std::filesystem::path& target, std::string& error, bool upload)
{
    Discard();
    // Such a file would be hidden from listings and removed at the next
    // start.
    if (upload && IsUploadTemporaryName(target.filename().native())) {
        error = "the name of an upload's temporary file";
        return false;
    }
    const std::filesystem::path folder = target.parent_path();
    const std::string prefix = PrefixOf(target, upload);
    RemoveLeftovers(folder, prefix);
    const int fd = CreateLockedTemporary(target, prefix, m_Temporary);
    if (fd < 0) {
        error = ErrnoText("cannot create a temporary file");
        m_Temporary.clear();
        return false;
    }
    m_Fd = fd;
    m_Target = target;
    m_Size = 0;
    m_Buffer.clear();
    m_Buffer.reserve(ReplacementBufferBytes);
    return true;
}

bool ReplacementFile::Flush(std::string& error)
{
    if (!WriteAll(m_Fd, m_Target.string(), m_Buffer)) {
        error = ErrnoText("cannot write");
        return false;
    }
    m_Buffer.clear();
    return true;
}

bool ReplacementFile::Write(const void* data, std::size_t size, std::string& error)
{
    if (m_Fd < 0) {
        error = "no file is open";
        return false;
    }
    m_Size += size;
    if (m_Buffer.size() + size > ReplacementBufferBytes) {
        if (!Flush(error))
            return false;
        if (size >= ReplacementBufferBytes) {
            if (!WriteAll(m_Fd, m_Target.string(), std::string_view(static_cast<const char*>(data), size))) {
                error = ErrnoText("cannot write");
                return false;
            }
            return true;
        }
    }
    m_Buffer.append(static_cast<const char*>(data), size);
    return true;
}

bool ReplacementFile::Commit(std::string& error)
{
    if (m_Fd < 0) {
        error = "no file is open";
        return false;
    }
    auto fail = [&](const char* what) {
        error = ErrnoText(what);
        Discard();
        return false;
    };
    if (!Flush(error)) {
        Discard();
        return false;
    }
    if (!TakeOverMode(m_Fd, m_Target))
        return fail("cannot set the file mode");
    if (::fsync(m_Fd) != 0)
        return fail("cannot flush");
    if (!RenameThroughSeam(m_Temporary, m_Target))
        return fail("cannot replace the file");
    ::close(m_Fd);
    m_Fd = -1;
    m_Temporary.clear();
    m_Buffer.clear();
    SyncFolder(m_Target.parent_path());
    return true;
}

void ReplacementFile::Discard()
{
    if (m_Fd < 0)
        return;
    ::close(m_Fd);
    ::unlink(m_Temporary.c_str());
    m_Fd = -1;
    m_Temporary.clear();
    m_Buffer.clear();
    m_Buffer.shrink_to_fit();
}

bool IsUploadTemporaryName(std::string_view name)
{
    // ".<name>.upload.XXXXXX" with a name of at least one character.
    const std::size_t fixed = 1 + 1 + UploadMark.size() + 6;
    if (name.size() < fixed + 1 || name.front() != '.')
        return false;
    const std::string_view tail = name.substr(name.size() - 6 - UploadMark.size() - 1);
    return tail.front() == '.' && tail.substr(1, UploadMark.size()) == UploadMark &&
        IsTemporarySuffix(tail.substr(1 + UploadMark.size()));
}

std::size_t RemoveUploadLeftovers(const std::filesystem::path& root, std::size_t maxEntries)
{
    std::size_t removed = 0;
    std::size_t seen = 0;
    std::error_code error;
    // Links to folders are not followed (the iterator's default), so the
    // walk stays in root and never loops.
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                     error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (++seen > maxEntries)
            break;
        const std::filesystem::path& path = it->path();
        if (!IsUploadTemporaryName(path.filename().native()) || it->is_symlink(error))
            continue;
        const int folderFd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folderFd < 0)
            continue;
        removed += RemoveUnlockedLeftover(folderFd, path.filename().c_str()) ? 1 : 0;
        ::close(folderFd);
    }
    return removed;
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
