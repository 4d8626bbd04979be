// The app process owner's control groups: the run's group, and the members
// of a group held, signalled, waited for and killed.

#include "apps/AppProcessRecord.h"

#include "core/Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zorvan::Apps {

using Logging::LogLevel;

namespace {

std::atomic<bool> g_UseControlGroups{true};

std::mutex& GroupKillMutex()
{
    static std::mutex mutex;
    return mutex;
}

AppProcessOwner::GroupKillFunction& InstalledGroupKill()
{
    static AppProcessOwner::GroupKillFunction kill;
    return kill;
}

bool HoldsPid(const std::vector<TokenProcess>& held, pid_t pid)
{
    return std::any_of(held.begin(), held.end(), [pid](const TokenProcess& process) { return process.pid == pid; });
}

// Whether group is empty (or gone).
bool IsEmpty(const ControlGroup& group) { return !group.Populated().value_or(false); }

} // namespace

void AppProcessOwner::UseControlGroups(bool use) { g_UseControlGroups.store(use); }

void AppProcessOwner::SetGroupKillFunction(GroupKillFunction kill)
{
    std::lock_guard lock(GroupKillMutex());
    InstalledGroupKill() = std::move(kill);
}

bool AppProcessOwner::KillWhole(const ControlGroup& group)
{
    GroupKillFunction installed;
    {
        std::lock_guard lock(GroupKillMutex());
        installed = InstalledGroupKill();
    }
    return installed ? installed(group) : group.KillAll();
}

void AppProcessOwner::MakeRunGroup(std::optional<ControlGroup> base)
{
    if (!g_UseControlGroups.load()) {
        m_GroupProblem = "control groups are not used";
        return;
    }
    std::optional<ControlGroup> own = base ? std::move(base) : ControlGroup::Own(m_GroupProblem);
    if (!own)
        return;
    ControlGroup run = own->Child(RunGroupName(m_Run));
    std::string problem;
    // Another file system mounted over the hierarchy takes folders as any
    // does, but they hold no process: said so, nothing made.
    if (!own->OnHierarchy(problem)) {
        m_GroupProblem = "no group can be made in " + own->Folder().string() + ": " + problem;
        return;
    }
    // Held while the owner lives: the start-up's clean-up of another run
    // never removes it.
    const int hold = run.MakeHeld(problem);
    if (hold < 0) {
        m_GroupProblem = "no group can be made in " + own->Folder().string() + ": " + problem;
        return;
    }
    // Made but not to be joined (a normal user's group without the right to
    // move processes): no use.
    if (!run.Writable() || !own->Writable()) {
        run.Remove();
        ::close(hold);
        m_GroupProblem = "processes cannot be moved into a group in " + own->Folder().string();
        return;
    }
    m_RunGroupHold = hold;
    m_BaseGroup = std::move(own);
    m_RunGroup = std::move(run);
}

std::vector<TokenProcess> AppProcessOwner::HoldMembers(const ControlGroup& group) const
{
    std::vector<TokenProcess> held;
    for (const pid_t pid : group.Processes()) {
        if (HoldsPid(held, pid))
            continue;
        const int fd = OpenProcessFd(pid);
        if (fd < 0)
            continue;
        // Looked at after the descriptor was opened: what is held is what
        // was found in the group.
        const std::optional<ProcessIdentity> identity = ReadProcessIdentity(pid);
        if (!identity || !group.Holds(pid)) {
            ::close(fd);
            continue;
        }
        held.push_back({pid, identity->group, fd});
    }
    return held;
}

std::vector<TokenProcess> AppProcessOwner::HoldOwned(std::span<const ControlGroup> groups,
                                                     const TokenMatch& match) const
{
    std::vector<TokenProcess> held;
    for (const ControlGroup& group : groups)
        for (const TokenProcess& member : HoldMembers(group)) {
            if (HoldsPid(held, member.pid))
                ::close(member.fd);
            else
                held.push_back(member);
        }
    for (const TokenProcess& carrier : Find(match)) {
        if (HoldsPid(held, carrier.pid))
            ::close(carrier.fd);
        else
            held.push_back(carrier);
    }
    return held;
}

void AppProcessOwner::WaitForGroup(const ControlGroup& group, std::vector<TokenProcess>& held,
                                   SteadyTime deadline) const
{
    const int events = group.OpenEvents();
    std::vector<pollfd> fds;
    for (;;) {
        DropEnded(held);
        if (held.empty() && IsEmpty(group))
            break;
        const auto now = SteadyClock::now();
        if (now >= deadline)
            break;
        fds.clear();
        for (const TokenProcess& process : held)
            fds.push_back({process.fd, POLLIN, 0});
        if (events >= 0)
            fds.push_back({events, POLLPRI, 0});
        auto wait = std::chrono::nanoseconds(deadline - now);
        if (events < 0)
            wait = std::min<std::chrono::nanoseconds>(wait, GroupLookInterval);
        if (::poll(fds.data(), fds.size(),
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count())) < 0 &&
            errno != EINTR)
            break;
        if (events >= 0 && fds.back().revents != 0)
            ControlGroup::TakeEvents(events);
    }
    if (events >= 0)
        ::close(events);
}

bool AppProcessOwner::KillGroup(const ControlGroup& group, const std::string& what) const
{
    const SteadyTime deadline = SteadyClock::now() + KillWait;
    // Never at once where the controller itself has been put into it.
    const bool mayKillAtOnce = !group.HoldsThisProcess();
    for (;;) {
        // Again at each look while anything is left: a kernel before 6.14
        // lets a child forked while cgroup.kill goes through the group
        // escape it.
        if (!mayKillAtOnce || !KillWhole(group)) {
            for (TokenProcess& member : HoldMembers(group)) {
                Send(member, SIGKILL);
                ::close(member.fd);
            }
        }
        const int events = group.OpenEvents();
        if (IsEmpty(group) || SteadyClock::now() >= deadline) {
            if (events >= 0)
                ::close(events);
            break;
        }
        if (events >= 0) {
            pollfd changed{events, POLLPRI, 0};
            ::poll(&changed, 1, static_cast<int>(GroupLookInterval.count()));
            ::close(events);
        } else {
            ::usleep(static_cast<useconds_t>(std::chrono::microseconds(GroupLookInterval).count()));
        }
    }
    if (!IsEmpty(group)) {
        for (const pid_t pid : group.Processes())
            Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Process %d of %s did not end",
                                         static_cast<int>(pid), what.c_str());
        return false;
    }
    return group.Remove();
}

bool AppProcessOwner::RemoveRunGroup()
{
    std::string problem;
    bool removed = false;
    if (!TakeDownRunGroup(problem, removed)) {
        Log::instance()->addInternal(LogLevel::WARN, "AppManager: The apps' control group \"%s\" is left: %s",
                                     m_RunGroup->Folder().c_str(), problem.c_str());
        return false;
    }
    if (removed)
        Log::instance()->addInternal(LogLevel::INFO, "AppManager: Removed the apps' control group \"%s\"",
                                     m_RunGroup->Folder().c_str());
    return true;
}

bool AppProcessOwner::TakeDownRunGroup(std::string& problem, bool& removed)
{
    std::lock_guard lock(m_Mutex);
    if (!m_RunGroup || m_RunGroupHold < 0)
        return true;
    // The folder held is the one the run made; a name that now leads
    // elsewhere (removed and made again by another, or a link) is not its.
    struct stat held {};
    struct stat named {};
    if (::fstat(m_RunGroupHold, &held) != 0 || ::lstat(m_RunGroup->Folder().c_str(), &named) != 0 ||
        !S_ISDIR(named.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        ::close(std::exchange(m_RunGroupHold, -1));
        return true;
    }
    if (m_RunGroup->Populated() != std::optional<bool>(false)) {
        problem = "a process is still in it";
        return false;
    }
    if (!m_RunGroup->Remove()) {
        problem = std::strerror(errno);
        return false;
    }
    ::close(std::exchange(m_RunGroupHold, -1));
    removed = true;
    return true;
}

int AppProcessOwner::EndGroup(const ControlGroup& group, const TokenMatch& match, std::chrono::nanoseconds grace,
                              const std::string& what) const
{
    std::vector<TokenProcess> held = HoldOwned({&group, 1}, match);
    TerminateHeld(held, {}, {});
    const int count = static_cast<int>(held.size());
    WaitForGroup(group, held, SteadyClock::now() + grace);
    KillGroup(group, what);
    // Held ones outside the group, and carriers started meanwhile.
    if (count > 0)
        Kill(std::move(held), match, what);
    return count;
}

} // namespace Zorvan::Apps
