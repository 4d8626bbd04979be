#include "apps/AppProcessRecord.h"

#include "core/Clock.h"
#include "core/Log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Zorvan::Apps {

using Logging::LogLevel;

namespace {

// How long the SIGKILLed ones get to go before they are given up on.
constexpr std::chrono::seconds KillWait{5};

std::string ReadText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool SendSignal(int fd, const ProcessIdentity& process, int signal)
{
    // The group of a leader whose identity was just checked: it is ours
    // while any of its members lives (the number stays taken).
    if (process.group == process.pid && ::kill(-process.pid, signal) == 0)
        return true;
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
#else
    (void)fd;
    return false;
#endif
}

// Waits until every process of fds has ended or the deadline passed; the
// ended ones are closed and dropped.
template <typename Entry>
void WaitForEnds(std::vector<Entry>& entries, SteadyTime deadline)
{
    while (!entries.empty()) {
        const auto now = SteadyClock::now();
        if (now >= deadline)
            return;
        std::vector<pollfd> fds;
        for (const Entry& entry : entries)
            fds.push_back({entry.fd, POLLIN, 0});
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR)
            return;
        for (std::size_t i = fds.size(); i-- > 0;)
            if (fds[i].revents != 0) {
                ::close(entries[i].fd);
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
            }
    }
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

std::optional<ProcessIdentity> ReadProcessIdentity(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
    // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime ...": the name may hold blanks and brackets.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long long parent = 0, group = 0;
    fields >> state >> parent >> group;
    std::string skipped;
    for (int i = 0; i < 16 && fields; ++i)
        fields >> skipped;
    unsigned long long start = 0;
    fields >> start;
    if (!fields || state == "Z" || state == "X")
        return std::nullopt;
    return ProcessIdentity{pid, start, static_cast<pid_t>(group)};
}

std::string BootId()
{
    std::string text = ReadText("/proc/sys/kernel/random/boot_id");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string ProcessRecordLine(const std::string& boot, const ProcessIdentity& owner, const ProcessIdentity& child)
{
    return boot + " " + std::to_string(owner.pid) + " " + std::to_string(owner.startTicks) + " " +
        std::to_string(child.pid) + " " + std::to_string(child.startTicks) + "\n";
}

std::string ProcessRecordText(const std::vector<pid_t>& children)
{
    const std::string boot = BootId();
    const std::optional<ProcessIdentity> self = ReadProcessIdentity(::getpid());
    if (boot.empty() || !self)
        return {};
    std::string text;
    for (const pid_t pid : children)
        if (const std::optional<ProcessIdentity> child = ReadProcessIdentity(pid))
            text += ProcessRecordLine(boot, *self, *child);
    return text;
}

int EndLeftProcesses(const std::filesystem::path& folder, std::chrono::nanoseconds grace)
{
    struct Ending {
        int fd;
        ProcessIdentity process;
    };
    std::vector<Ending> ending;
    const std::string boot = BootId();
    std::error_code error;
    if (boot.empty() || !std::filesystem::is_directory(folder, error))
        return 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.is_regular_file(error) || entry.is_symlink(error))
            continue;
        bool ownerRuns = false;
        std::istringstream lines(ReadText(entry.path()));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string lineBoot;
            long long ownerPid = 0, pid = 0;
            unsigned long long ownerStart = 0, start = 0;
            if (!(fields >> lineBoot >> ownerPid >> ownerStart >> pid >> start) || lineBoot != boot || pid <= 0)
                continue;
            const std::optional<ProcessIdentity> owner = ReadProcessIdentity(static_cast<pid_t>(ownerPid));
            if (owner && owner->startTicks == ownerStart) {
                ownerRuns = true;
                continue;
            }
            // Held before the check: the descriptor stays with the process
            // checked, whatever takes its number later.
            const int fd = OpenProcessFd(static_cast<pid_t>(pid));
            if (fd < 0)
                continue;
            const std::optional<ProcessIdentity> process = ReadProcessIdentity(static_cast<pid_t>(pid));
            if (!process || process->startTicks != start) {
                ::close(fd);
                continue;
            }
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: Ending process %lld of app record \"%s\" left from an earlier "
                                         "run",
                                         pid, entry.path().filename().c_str());
            if (SendSignal(fd, *process, SIGTERM))
                ending.push_back({fd, *process});
            else
                ::close(fd);
        }
        if (!ownerRuns)
            std::filesystem::remove(entry.path(), error);
    }
    const int signalled = static_cast<int>(ending.size());
    WaitForEnds(ending, SteadyClock::now() + grace);
    for (const Ending& left : ending)
        SendSignal(left.fd, left.process, SIGKILL);
    WaitForEnds(ending, SteadyClock::now() + KillWait);
    for (const Ending& left : ending) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Process %d left from an earlier run did not end",
                                     static_cast<int>(left.process.pid));
        ::close(left.fd);
    }
    return signalled;
}

} // namespace Zorvan::Apps
