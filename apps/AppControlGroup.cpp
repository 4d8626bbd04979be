/*
 * Finds the controller's own cgroup v2 folder by matching its path in /proc/self/cgroup with the
 * mounts in /proc/self/mountinfo, and works on groups through plain file operations below it. Each
 * group carries two names: the folder, used to open, make and remove it, and the hierarchy path,
 * compared with what /proc reports for a process. Locks on the folder decide between a run that
 * uses a group and a clean-up that wants to remove it. Killing and removing are separate steps,
 * since a group that still has processes cannot be removed.
 */
#include "apps/AppControlGroup.h"

#include "apps/AppProcessRecord.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace Zorvan::Apps {

namespace {

constexpr std::size_t ProcFileLimitBytes = 64 * 1024;
constexpr std::size_t MountInfoLimitBytes = 4 * 1024 * 1024;

// The cgroup v2 line of a /proc/<pid>/cgroup text ("0::/path"): its path;
// empty when there is none.
std::string HierarchyPathOf(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        // The last line may lack its newline; it then runs to the end of the text, and begin
        // passes the size and ends the loop.
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(begin, end - begin);
        if (line.starts_with("0::"))
            return std::string(line.substr(3));
        begin = end + 1;
    }
    return {};
}

// A mountinfo field with its octal escapes ("\040" for a blank) undone.
std::string Unescaped(std::string_view field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A first digit of at most 3 keeps the value within one byte (\377 is 255). A backslash
        // without three such digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a blank; the three digits are then
            // skipped.
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// Whether path is base or lies inside it ("/a/b" in "/a", not "/ab").
bool IsInside(std::string_view path, std::string_view base)
{
    // The root needs its own case: the test below would look for a slash right after "/", which
    // "/a" does not have.
    if (base == "/")
        return path.starts_with("/");
    return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

// The groups inside folder (plain folders, no links).
std::vector<std::filesystem::path> InnerGroups(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> inner;
    std::error_code error;
    // Errors do not throw: a folder that cannot be opened gives an empty list, and a failed step
    // ends the walk with what was found so far. The list is complete before it is returned, so
    // callers may remove groups while going through it.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error))
            inner.push_back(it->path());
    return inner;
}

// Reads the list of processes of the group in folder, and of the groups
// inside it to depth, into pids.
void CollectProcesses(const std::filesystem::path& folder, int depth, std::vector<pid_t>& pids)
{
    std::string text;
    if (ReadBoundedFile((folder / "cgroup.procs").string(), ControlGroup::ListLimitBytes, text)) {
        std::size_t begin = 0;
        // Only lines closed by a newline count, so an unfinished number at the end is never taken
        // for a process id.
        for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
            if (const std::optional<pid_t> pid = ParseProcessId(std::string_view(text).substr(begin, end - begin)))
                pids.push_back(*pid);
    }
    if (depth < ControlGroup::DepthLimit)
        for (const std::filesystem::path& inner : InnerGroups(folder))
            CollectProcesses(inner, depth + 1, pids);
}

// A descriptor of folder itself (no link followed); -1 when there is none.
int OpenFolder(const std::filesystem::path& folder)
{
    // Close-on-exec matters for the locks taken on this descriptor: a started program that
    // inherited it would keep the lock alive after this process closed its own copy.
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the empty groups inside folder, to depth.
void RemoveInner(const std::filesystem::path& folder, int depth)
{
    // Called with 0 for the outermost folder, so groups down to level 8 are removed, the same
    // levels CollectProcesses reads.
    if (depth >= ControlGroup::DepthLimit)
        return;
    for (const std::filesystem::path& inner : InnerGroups(folder)) {
        // Innermost first, because a group that still contains groups cannot be removed. A failed
        // rmdir is ignored here; it shows when the caller removes the outer folder.
        RemoveInner(inner, depth + 1);
        ::rmdir(inner.c_str());
    }
}

} // namespace

std::string ControlGroup::OwnHierarchyPath()
{
    std::string text;
    if (!ReadBoundedFile("/proc/self/cgroup", ProcFileLimitBytes, text))
        return {};
    return HierarchyPathOf(text);
}

std::optional<ControlGroup> ControlGroup::Own(std::string& problem)
{
    const std::string own = OwnHierarchyPath();
    if (own.empty() || !own.starts_with("/")) {
        problem = "the controller is in no cgroup v2 group";
        return std::nullopt;
    }
    // A group outside the controller's cgroup namespace shows as "/..".
    if (own.starts_with("/..")) {
        problem = "the controller's group lies outside its cgroup namespace";
        return std::nullopt;
    }
    std::string mounts;
    if (!ReadBoundedFile("/proc/self/mountinfo", MountInfoLimitBytes, mounts)) {
        problem = "/proc/self/mountinfo cannot be read";
        return std::nullopt;
    }
    bool mounted = false;
    std::istringstream lines(mounts);
    std::string line;
    while (std::getline(lines, line)) {
        // The number of fields before this separator varies, so the file system type is found from
        // it and not by counting. Blanks inside paths are escaped, so a path cannot contain it.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || !std::string_view(line).substr(dash + 3).starts_with("cgroup2 "))
            continue;
        mounted = true;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point))
            continue;
        root = Unescaped(root);
        // A mount may show only part of the hierarchy; one whose root does not contain the own
        // group is passed over and the next is tried.
        if (!IsInside(own, root))
            continue;
        // With own "/a/b", root "/a" and mount point "/mnt", inside is "/b" and the folder
        // "/mnt/b". When own equals root, inside is empty and the folder is the mount point
        // itself.
        const std::string inside = root == "/" ? own : own.substr(root.size());
        std::filesystem::path folder = Unescaped(point);
        // Appended as text, since the path operator "/" would let the absolute "/b" replace the
        // mount point.
        folder += inside == "/" ? std::string() : inside;
        return ControlGroup(folder, own);
    }
    problem = mounted ? "the controller's group " + own + " is in no cgroup v2 hierarchy mounted here"
                      : "no cgroup v2 hierarchy is mounted";
    return std::nullopt;
}

ControlGroup ControlGroup::Child(const std::string& name) const
{
    // Below the root the prefix is dropped, giving "/x" and not "//x", which would never match a
    // path from /proc.
    return ControlGroup(m_Folder / name, (m_HierarchyPath == "/" ? "" : m_HierarchyPath) + "/" + name);
}

bool ControlGroup::OnHierarchy(std::string& problem) const
{
    struct statfs system {};
    if (::statfs(m_Folder.c_str(), &system) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    if (system.f_type == CGROUP2_SUPER_MAGIC)
        return true;
    // Those found where a hierarchy is expected: a file system mounted over
    // it, a cgroup v1 layout.
    static constexpr struct {
        unsigned long long type;
        const char* name;
    } Known[] = {{TMPFS_MAGIC, "tmpfs"},     {CGROUP_SUPER_MAGIC, "cgroup v1"},
                 {SYSFS_MAGIC, "sysfs"},     {OVERLAYFS_SUPER_MAGIC, "overlayfs"},
                 {EXT4_SUPER_MAGIC, "ext4"}, {BTRFS_SUPER_MAGIC, "btrfs"},
                 {XFS_SUPER_MAGIC, "xfs"}};
    std::string name;
    for (const auto& known : Known)
        if (static_cast<unsigned long long>(system.f_type) == known.type)
            name = known.name;
    if (name.empty()) {
        char text[32];
        std::snprintf(text, sizeof text, "type 0x%llx", static_cast<unsigned long long>(system.f_type));
        name = text;
    }
    problem = "not a cgroup2 file system (" + name + ")";
    return false;
}

bool ControlGroup::Make(std::string& problem) const
{
    if (::mkdir(m_Folder.c_str(), 0755) == 0) {
        // On a cgroup v2 file system the kernel fills a new folder at once.
        if (Exists())
            return true;
        ::rmdir(m_Folder.c_str());
        problem = "a folder made there holds no cgroup.procs: not a cgroup2 file system";
        return false;
    }
    // Kept at once, because the lstat in Exists may overwrite errno.
    const int error = errno;
    if (error == EEXIST && Exists())
        return true;
    problem = error == EEXIST ? "a folder of that name is there that is no control group (no cgroup.procs)"
                              : std::strerror(error);
    return false;
}

int ControlGroup::MakeHeld(std::string& problem) const
{
    // A clean-up takes its lock before it removes a group, and only one no
    // one holds: once held and still there, the group stays.
    constexpr int Attempts = 8;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        if (!Make(problem))
            return -1;
        const int fd = OpenFolder(m_Folder);
        // The group can be removed between Make and the open, so this starts over with making it.
        if (fd < 0)
            continue;
        int locked;
        // Waits while a clean-up holds the exclusive lock; a signal only restarts the wait.
        while ((locked = ::flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
        }
        // The lock can be won on a folder that was removed during the wait, so the group is looked
        // up again by its path. If it is gone, the descriptor is closed and the next attempt makes
        // it anew.
        if (locked == 0 && Exists())
            return fd;
        const int error = errno;
        ::close(fd);
        if (locked != 0) {
            problem = std::strerror(error);
            return -1;
        }
    }
    problem = "removed again and again before it could be held";
    return -1;
}

int ControlGroup::TryHoldAlone() const
{
    const int fd = OpenFolder(m_Folder);
    if (fd < 0)
        return -1;
    // Does not wait: a shared lock from MakeHeld makes it fail at once. The caller must keep the
    // descriptor open until the group is removed, or a run could take hold in between.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ControlGroup::Exists() const
{
    struct stat status {};
    // Using lstat, a link by that name does not count as a control group.
    return ::lstat((m_Folder / "cgroup.procs").c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool ControlGroup::Writable() const { return ::access((m_Folder / "cgroup.procs").c_str(), W_OK) == 0; }

int ControlGroup::OpenJoin() const
{
    return ::open((m_Folder / "cgroup.procs").c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
}

std::optional<bool> ControlGroup::Populated() const
{
    std::string text;
    if (!ReadBoundedFile((m_Folder / "cgroup.events").string(), ProcFileLimitBytes, text))
        return std::nullopt;
    const std::size_t at = text.find("populated ");
    // The key must start a line and be followed by a value. In "populated 1" at the start of the
    // text, at is 0 and the character at index 10 is '1', so the result is true.
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n') || at + 10 >= text.size())
        return std::nullopt;
    return text[at + 10] != '0';
}

int ControlGroup::OpenEvents() const
{
    return ::open((m_Folder / "cgroup.events").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

void ControlGroup::TakeEvents(int eventsFd)
{
    // Reading it from its start is what the next poll compares with.
    char buffer[256];
    // Reading at offset 0 leaves the file position alone, so the same descriptor serves again and
    // again. The content is dropped; Populated reads the file afresh.
    [[maybe_unused]] const ssize_t n = ::pread(eventsFd, buffer, sizeof buffer, 0);
}

std::vector<pid_t> ControlGroup::Processes() const
{
    std::vector<pid_t> pids;
    CollectProcesses(m_Folder, 0, pids);
    return pids;
}

bool ControlGroup::Holds(pid_t pid) const
{
    char file[40];
    std::snprintf(file, sizeof file, "/proc/%d/cgroup", static_cast<int>(pid));
    std::string text;
    // A process that has ended has no such file and counts as not held.
    if (!ReadBoundedFile(file, ProcFileLimitBytes, text))
        return false;
    const std::string path = HierarchyPathOf(text);
    // With the group "/r/1", a process in "/r/1/2" is held and one in "/r/10" is not.
    return !path.empty() && IsInside(path, m_HierarchyPath);
}

bool ControlGroup::HoldsThisProcess() const
{
    const std::string path = OwnHierarchyPath();
    // Not told: taken as held, so nothing is killed as a whole.
    return path.empty() || IsInside(path, m_HierarchyPath);
}

bool ControlGroup::KillAll() const
{
    const int fd = ::open((m_Folder / "cgroup.kill").c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, "1", 1) == 1;
    ::close(fd);
    // True means the kernel took the request, not that the processes are gone; Populated tells
    // when the group is empty.
    return written;
}

bool ControlGroup::Remove() const
{
    // Nothing is killed here: a group that still has a process makes rmdir fail, and the result is
    // false although empty groups beside it may already be gone.
    RemoveInner(m_Folder, 0);
    return ::rmdir(m_Folder.c_str()) == 0 || errno == ENOENT;
}

} // namespace Zorvan::Apps
