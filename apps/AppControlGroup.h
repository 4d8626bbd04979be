#pragma once
// Control groups (cgroup v2) that hold an app's processes: a tie the kernel
// keeps for every program an app starts, whatever that program does to its
// environment, session, process group or parent; a process leaves it only
// by writing the control groups' own files.
//
// The app process owner of a run makes "zorvan-apps-<run>" in the
// controller's own control group (found from /proc/self/cgroup and the
// cgroup2 mount in /proc/self/mountinfo); each app gets a group "<n>" in
// it and each start of one of its executables a group "<start>" in that,
// which the child joins between fork and exec (System::ProcessOptions::
// controlGroupFd). Where no group can be made there (no cgroup v2, a
// read-only or foreign hierarchy, a normal user without a delegated
// group), the apps' processes are told apart by their app token only
// (AppProcessRecord.h).
//
// Each run holds its group (MakeHeld) while it lives; the start-up's
// clean-up removes the empty groups of gone runs, those no run holds.
//
// A ControlGroup names one group by its folder; it holds no descriptor, so
// copies are cheap and a group may be made, emptied and removed again. The
// paths are built here from /proc, never from outside names, and no link
// is followed.
//
// Threads: [any]; reads and writes the group's files.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Zorvan::Apps {

class ControlGroup {
public:
    // Sub groups looked into below a group, and processes read from one
    // group's list: what an app makes beyond them is ended with the group
    // (cgroup.kill) but not signalled one by one.
    static constexpr int DepthLimit = 8;
    static constexpr std::size_t ListLimitBytes = 1024 * 1024;

    // The controller's own group: empty, with why in problem, where there
    // is no cgroup v2 hierarchy or the controller's group is not in one
    // that is mounted here.
    static std::optional<ControlGroup> Own(std::string& problem);
    // The group this process is in now, as /proc/self/cgroup names it
    // (empty when the system does not tell).
    static std::string OwnHierarchyPath();

    ControlGroup(std::filesystem::path folder, std::string hierarchyPath)
        : m_Folder(std::move(folder)), m_HierarchyPath(std::move(hierarchyPath))
    {
    }

    const std::filesystem::path& Folder() const { return m_Folder; }
    // As /proc/<pid>/cgroup names it ("/zorvan-apps-<run>/1/2").
    const std::string& HierarchyPath() const { return m_HierarchyPath; }
    // A group inside this one (a plain name); not made yet.
    ControlGroup Child(const std::string& name) const;

    // Whether its folder lies on a cgroup v2 file system; where not, false
    // with which file system it is on in problem.
    bool OnHierarchy(std::string& problem) const;
    // Makes the group when it is not there; false with the error in
    // problem when it cannot be. A folder it made that turns out to be no
    // group (no cgroup.procs in it: not a cgroup v2 file system) is removed
    // again; one that was there before is left.
    bool Make(std::string& problem) const;
    // Makes the group and holds it: a descriptor of its folder with a
    // shared lock (flock) on it, which marks a run still going (the
    // start-up's clean-up removes only groups no one holds). Made again
    // where a clean-up removed it before it was held; -1 with the error in
    // problem when it cannot be made or held. The caller closes it (the
    // lock goes with it).
    int MakeHeld(std::string& problem) const;
    // An exclusive lock on it, taken at once: -1 where a run holds it (or
    // it cannot be opened: no folder, a link). The caller closes it.
    int TryHoldAlone() const;
    bool Exists() const;
    // This process may put processes into it (write its cgroup.procs).
    bool Writable() const;
    // A descriptor of its cgroup.procs that a child writes "0" to, to join
    // it; -1 (errno set) when it cannot be opened. The caller closes it.
    int OpenJoin() const;
    // Whether any process is in it or in a group inside it; empty when the
    // group is not there (or cannot be read).
    std::optional<bool> Populated() const;
    // A descriptor of its cgroup.events: poll reports POLLPRI when what it
    // says has changed since it was opened or last taken (TakeEvents; then
    // look with Populated again). -1 when not there.
    int OpenEvents() const;
    static void TakeEvents(int eventsFd);
    // The processes in it and in the groups inside it (to DepthLimit), as
    // the lists say now: a process may have left or ended since.
    std::vector<pid_t> Processes() const;
    // Whether the process pid is in it or in a group inside it now.
    bool Holds(pid_t pid) const;
    // Whether this process itself is in it (a process of an app with the
    // right to do so could have put it there).
    bool HoldsThisProcess() const;
    // SIGKILL to every process in it and inside it at once (cgroup.kill,
    // which no fork can outrun); false where the kernel has none (before
    // 5.14) or it could not be written.
    bool KillAll() const;
    // Removes the groups inside it and itself, those that are empty; true
    // when it is gone (or was not there).
    bool Remove() const;

private:
    std::filesystem::path m_Folder;
    std::string m_HierarchyPath;
};

} // namespace Zorvan::Apps
