// What /proc tells of processes (identity, environment, boot and pid
// namespace) and the scans and signals built on it: which processes carry
// an app token, held by a pidfd from the check to the signal.

#include "apps/AppProcessRecord.h"

#include "core/Log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Zorvan::Apps {

using Logging::LogLevel;

namespace {

Log& ScanLog() { return *Log::instance(); }

} // namespace

bool ReadBoundedFile(const std::string& file, std::size_t limit, std::string& text)
{
    text.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    char buffer[4096];
    bool ok = true;
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

namespace {

std::mutex& SignalMutex()
{
    static std::mutex mutex;
    return mutex;
}

AppProcessOwner::SignalFunction& InstalledSignal()
{
    static AppProcessOwner::SignalFunction signal;
    return signal;
}

bool KernelSignal(int fd, pid_t /*pid*/, int signal)
{
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
#else
    (void)fd;
    (void)signal;
    return false;
#endif
}

void CloseAll(std::vector<TokenProcess>& processes)
{
    for (const TokenProcess& process : processes)
        ::close(process.fd);
    processes.clear();
}

} // namespace

int OpenProcessFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

namespace {

// The next blank-separated field of a /proc/<pid>/stat text as a number;
// false when there is none.
template <typename Number>
bool NextField(std::string_view& text, Number& value)
{
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos)
        return false;
    text.remove_prefix(begin);
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc())
        return false;
    text.remove_prefix(static_cast<std::size_t>(parsed.ptr - text.data()));
    return true;
}

bool SkipFields(std::string_view& text, int count)
{
    for (int i = 0; i < count; ++i) {
        const std::size_t begin = text.find_first_not_of(' ');
        if (begin == std::string_view::npos)
            return false;
        const std::size_t end = text.find(' ', begin);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    return true;
}

} // namespace

std::optional<ProcessIdentity> ReadProcessIdentity(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::string text;
    if (!ReadBoundedFile(path, 4096, text))
        return std::nullopt;
    // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime (22) ... env_start env_end (50, 51) ...": the
    // name may hold blanks and brackets.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 3 >= text.size())
        return std::nullopt;
    const char state = text[close + 2];
    std::string_view rest = std::string_view(text).substr(close + 3);
    long long parent = 0, group = 0, session = 0;
    unsigned long long start = 0;
    if (!NextField(rest, parent) || !NextField(rest, group) || !NextField(rest, session) || !SkipFields(rest, 15) ||
        !NextField(rest, start) || state == 'Z' || state == 'X' || group < 0 ||
        group > std::numeric_limits<pid_t>::max() || session < 0 || session > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    ProcessIdentity identity{pid, start, static_cast<pid_t>(group)};
    identity.session = static_cast<pid_t>(session);
    // Kernels before 3.5 end earlier: the environment's place stays unknown.
    if (SkipFields(rest, 27))
        if (NextField(rest, identity.environmentStart))
            NextField(rest, identity.environmentEnd);
    return identity;
}

std::string PidNamespace()
{
    char text[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", text, sizeof text - 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text - 1)
        return {};
    const std::string_view link(text, static_cast<std::size_t>(n));
    // "pid:[4026531836]": one word, as a record holds it.
    if (link.find_first_of(" \t\n") != std::string_view::npos)
        return {};
    return std::string(link);
}

std::string BootId()
{
    std::string text;
    ReadBoundedFile("/proc/sys/kernel/random/boot_id", 256, text);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::optional<pid_t> ParseProcessId(std::string_view text)
{
    // The one text /proc and the records give a number: no leading zero,
    // so a record's pid reads back as the text it was read from.
    if (text.empty() || text.size() > 10 || text.front() == '0' ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long long value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || value < 1 ||
        value > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return static_cast<pid_t>(value);
}

bool MaySignalProcess(pid_t pid, pid_t group) { return pid > 1 && pid != ::getpid() && group != ::getpgrp(); }

std::string_view AppTokenOf(std::string_view environment)
{
    const std::string_view key = std::string_view(AppProcessOwner::TokenVariable);
    std::size_t begin = 0;
    while (begin < environment.size()) {
        const std::size_t end = environment.find('\0', begin);
        // An entry without its end was cut off by the read.
        if (end == std::string_view::npos)
            return {};
        const std::string_view entry = environment.substr(begin, end - begin);
        if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=')
            return entry.substr(key.size() + 1);
        begin = end + 1;
    }
    return {};
}

void AppProcessOwner::SetSignalFunction(SignalFunction signal)
{
    std::lock_guard lock(SignalMutex());
    InstalledSignal() = std::move(signal);
}

bool AppProcessOwner::Send(const TokenProcess& process, int signal) const
{
    if (!MaySignalProcess(process.pid, process.group))
        return false;
    SignalFunction installed;
    {
        std::lock_guard lock(SignalMutex());
        installed = InstalledSignal();
    }
    return installed ? installed(process.fd, process.pid, signal) : KernelSignal(process.fd, process.pid, signal);
}

std::vector<TokenProcess> AppProcessOwner::Find(const TokenMatch& match) const
{
    std::vector<TokenProcess> found;
    Scan(match, found, false);
    return found;
}

bool AppProcessOwner::AnyCarries(const TokenMatch& match) const
{
    std::vector<TokenProcess> found;
    Scan(match, found, true);
    const bool any = !found.empty();
    CloseAll(found);
    return any;
}

void AppProcessOwner::Scan(const TokenMatch& match, std::vector<TokenProcess>& found, bool firstOnly) const
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return;
    std::vector<Undecided> undecided;
    std::string environment;
    while (const dirent* entry = ::readdir(proc)) {
        const std::optional<pid_t> pid = ParseProcessId(entry->d_name);
        if (!pid || *pid == ::getpid())
            continue;
        // Held before the check: the descriptor stays with the process
        // checked, whatever takes its number later.
        const int fd = OpenProcessFd(*pid);
        if (fd < 0)
            continue;
        const std::optional<ProcessIdentity> identity = ReadProcessIdentity(*pid);
        const Proof proof = identity ? Judge(*identity, match, environment) : Proof::Stranger;
        if (proof == Proof::Carries) {
            found.push_back({*pid, identity->group, fd});
            if (firstOnly)
                break;
        } else if (proof == Proof::Undecided) {
            undecided.push_back({{*pid, identity->group, fd}, identity->startTicks});
        } else {
            ::close(fd);
        }
    }
    ::closedir(proc);
    if (!firstOnly || found.empty())
        Settle(undecided, match, [&found, firstOnly](Undecided& process, Proof proof) {
            if (proof != Proof::Carries)
                return true;
            found.push_back(process.process);
            process.process.fd = -1;
            return !firstOnly;
        });
    for (const Undecided& process : undecided)
        if (process.process.fd >= 0)
            ::close(process.process.fd);
}

AppProcessOwner::Proof AppProcessOwner::Judge(const ProcessIdentity& identity, const TokenMatch& match,
                                              std::string& environment)
{
    // The start time first: a process's environment is costly to read (its
    // memory is reached), its status is not.
    if (identity.startTicks < match.startedFrom || !MaySignalProcess(identity.pid, identity.group))
        return Proof::Stranger;
    char file[40];
    std::snprintf(file, sizeof file, "/proc/%d/environ", static_cast<int>(identity.pid));
    // One that cannot be read (another user's) is not ours to prove.
    if (!ReadBoundedFile(file, EnvironmentLimitBytes, environment))
        return Proof::Stranger;
    if (environment.empty()) {
        // Kernel threads (group 0) never have one.
        if (identity.group <= 0)
            return Proof::Stranger;
        // A process in the middle of an exec shows no environment for a
        // moment (a launcher's worker caught there would be missed); one
        // the kernel has placed empty (env -i) stays empty and costs no
        // more than this look.
        const std::optional<ProcessIdentity> now = ReadProcessIdentity(identity.pid);
        if (!now || now->startTicks != identity.startTicks)
            return Proof::Stranger;
        if (now->environmentEnd == 0)
            return Proof::Undecided;
        if (now->environmentStart == now->environmentEnd)
            return Proof::Stranger;
        // The exec ended after the file was opened on the memory it left.
        if (!ReadBoundedFile(file, EnvironmentLimitBytes, environment))
            return Proof::Stranger;
        if (environment.empty())
            return Proof::Undecided;
    }
    const std::string_view token = AppTokenOf(environment);
    return !token.empty() && match.accepts(token) ? Proof::Carries : Proof::Stranger;
}

namespace {
std::atomic<unsigned long long> g_Rereads{0};
} // namespace

unsigned long long AppProcessOwner::Rereads() { return g_Rereads.load(); }

void AppProcessOwner::Settle(std::vector<Undecided>& undecided, const TokenMatch& match,
                             const std::function<bool(Undecided& process, Proof proof)>& decided)
{
    // All of them are looked at again in each round, a millisecond apart:
    // the pause is paid once per scan, not once per process.
    std::string environment;
    std::size_t open = undecided.size();
    for (int round = 0; round < EmptyEnvironmentRereads && open > 0; ++round) {
        ::usleep(1000);
        for (Undecided& process : undecided) {
            if (process.decided)
                continue;
            g_Rereads.fetch_add(1, std::memory_order_relaxed);
            const std::optional<ProcessIdentity> identity = ReadProcessIdentity(process.process.pid);
            Proof proof = Proof::Ended;
            if (identity && identity->startTicks == process.startTicks) {
                process.process.group = identity->group;
                proof = Judge(*identity, match, environment);
            }
            if (proof == Proof::Undecided)
                continue;
            process.decided = true;
            --open;
            if (!decided(process, proof))
                return;
        }
    }
    // An environment still empty after every round carries no token.
    for (Undecided& process : undecided)
        if (!process.decided) {
            process.decided = true;
            if (!decided(process, Proof::Stranger))
                return;
        }
}

std::vector<pid_t> AppProcessOwner::WholeGroups(const std::vector<pid_t>& groups, const TokenMatch& match) const
{
    // Per group: a member seen, a stranger seen.
    std::vector<std::pair<bool, bool>> seen(groups.size());
    const auto indexOf = [&groups](pid_t group) {
        return static_cast<std::size_t>(std::find(groups.begin(), groups.end(), group) - groups.begin());
    };
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (!MaySignalProcess(groups[i], groups[i]))
            seen[i].second = true;
    DIR* proc = groups.empty() ? nullptr : ::opendir("/proc");
    if (proc == nullptr)
        return {};
    std::vector<Undecided> undecided;
    std::string environment;
    while (const dirent* entry = ::readdir(proc)) {
        const std::optional<pid_t> pid = ParseProcessId(entry->d_name);
        if (!pid)
            continue;
        // Ended ones (zombies) are read as none: no signal reaches them.
        const std::optional<ProcessIdentity> identity = ReadProcessIdentity(*pid);
        if (!identity)
            continue;
        const std::size_t index = indexOf(identity->group);
        if (index == groups.size() || seen[index].second)
            continue;
        seen[index].first = true;
        const Proof proof = Judge(*identity, match, environment);
        if (proof == Proof::Stranger)
            seen[index].second = true;
        else if (proof == Proof::Undecided)
            undecided.push_back({{*pid, identity->group, -1}, identity->startTicks});
    }
    ::closedir(proc);
    // Each of those caught in an exec must prove itself too; one that ends
    // or leaves meanwhile is no member any more.
    Settle(undecided, match, [&](Undecided& process, Proof proof) {
        const std::size_t index = indexOf(process.process.group);
        if (proof == Proof::Stranger && index < groups.size())
            seen[index].second = true;
        return true;
    });
    std::vector<pid_t> whole;
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (seen[i].first && !seen[i].second)
            whole.push_back(groups[i]);
    return whole;
}

std::vector<TokenProcess> AppProcessOwner::Terminate(const TokenMatch& match, const std::vector<pid_t>& skipGroups,
                                                     const std::vector<pid_t>& skipPids) const
{
    std::vector<TokenProcess> found = Find(match);
    TerminateHeld(found, skipGroups, skipPids);
    return found;
}

void AppProcessOwner::TerminateHeld(const std::vector<TokenProcess>& held, const std::vector<pid_t>& skipGroups,
                                    const std::vector<pid_t>& skipPids) const
{
    for (const TokenProcess& process : held)
        if (std::find(skipGroups.begin(), skipGroups.end(), process.group) == skipGroups.end() &&
            std::find(skipPids.begin(), skipPids.end(), process.pid) == skipPids.end())
            Send(process, SIGTERM);
}

namespace {

// Polls the processes' descriptors up to ms (0: only looks) and closes and
// drops those that have ended; false when poll failed.
bool PollEnds(std::vector<TokenProcess>& processes, std::vector<pollfd>& fds, int ms)
{
    fds.clear();
    for (const TokenProcess& process : processes)
        fds.push_back({process.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), ms) < 0)
        return errno == EINTR;
    for (std::size_t i = fds.size(); i-- > 0;)
        if (fds[i].revents != 0) {
            ::close(processes[i].fd);
            processes.erase(processes.begin() + static_cast<std::ptrdiff_t>(i));
        }
    return true;
}

} // namespace

void AppProcessOwner::WaitForEnds(std::vector<TokenProcess>& processes, SteadyTime deadline)
{
    std::vector<pollfd> fds;
    while (!processes.empty()) {
        const auto now = SteadyClock::now();
        if (now >= deadline)
            return;
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        if (!PollEnds(processes, fds, ms))
            return;
    }
}

void AppProcessOwner::DropEnded(std::vector<TokenProcess>& processes)
{
    std::vector<pollfd> fds;
    if (!processes.empty())
        PollEnds(processes, fds, 0);
}

int AppProcessOwner::Kill(std::vector<TokenProcess> processes, const TokenMatch& match, const std::string& what) const
{
    const SteadyTime deadline = SteadyClock::now() + KillWait;
    for (;;) {
        for (const TokenProcess& process : processes)
            Send(process, SIGKILL);
        WaitForEnds(processes, deadline);
        if (!processes.empty() || SteadyClock::now() >= deadline)
            break;
        // What was started meanwhile by a process being ended.
        processes = Find(match);
        if (processes.empty())
            return 0;
    }
    for (const TokenProcess& process : processes)
        ScanLog().addInternal(LogLevel::ERROR, "AppManager: Process %d of %s did not end",
                              static_cast<int>(process.pid), what.c_str());
    const int left = static_cast<int>(processes.size());
    CloseAll(processes);
    return left;
}

int AppProcessOwner::End(const TokenMatch& match, std::chrono::nanoseconds grace, const std::string& what) const
{
    std::vector<TokenProcess> found = Terminate(match, {});
    const int count = static_cast<int>(found.size());
    if (found.empty())
        return 0;
    WaitForEnds(found, SteadyClock::now() + grace);
    Kill(std::move(found), match, what);
    return count;
}

} // namespace Zorvan::Apps
