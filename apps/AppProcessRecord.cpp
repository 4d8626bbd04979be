#include "apps/AppProcessRecord.h"

#include "core/Log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Zorvan::Apps {

using Logging::LogLevel;

namespace {

constexpr std::string_view RecordSuffix = ".run";
constexpr std::size_t RunTokenLength = 32;
// What the records of earlier versions were called: their processes carry
// no token, so they are removed without signalling anything.
constexpr std::string_view OldRecordSuffix = ".pids";

Log& Logger() { return *Log::instance(); }

// Reads at most limit bytes of file (a /proc file: no link, no FIFO there);
// false when it cannot be read.
bool ReadBounded(const std::string& file, std::size_t limit, std::string& text)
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

std::string RandomRunToken()
{
    unsigned char bytes[RunTokenLength / 2] = {};
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::system_error(errno, std::generic_category(), "no random numbers for the app token");
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char Digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += Digits[byte >> 4];
        token += Digits[byte & 15];
    }
    return token;
}

bool IsRunToken(std::string_view text)
{
    return text.size() == RunTokenLength &&
        std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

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

// A record's folder entry, looked at without following it.
enum class EntryKind { Record, Unfinished, OldRecord, Other };

EntryKind KindOf(std::string_view name, std::string& run)
{
    if (name.size() == RunTokenLength + RecordSuffix.size() && name.ends_with(RecordSuffix) &&
        IsRunToken(name.substr(0, RunTokenLength))) {
        run = std::string(name.substr(0, RunTokenLength));
        return EntryKind::Record;
    }
    // The temporary file of a record whose writing was cut off.
    if (name.size() == 1 + RunTokenLength + RecordSuffix.size() + 4 && name.front() == '.' &&
        name.ends_with(".run.tmp") && IsRunToken(name.substr(1, RunTokenLength)))
        return EntryKind::Unfinished;
    if (name.size() > OldRecordSuffix.size() && name.ends_with(OldRecordSuffix) && name.front() != '.')
        return EntryKind::OldRecord;
    return EntryKind::Other;
}

// The start time a record of this boot gives its controller; 0 (no bound)
// for one of another boot or that does not read.
unsigned long long OwnerStart(const std::string& text, const std::string& boot)
{
    std::istringstream fields(text);
    std::string recordBoot, pidText;
    unsigned long long start = 0;
    if (!(fields >> recordBoot >> pidText >> start) || recordBoot != boot)
        return 0;
    return start;
}

// The controller a record names is still running (same boot, pid and start
// time).
bool OwnerRuns(const std::string& text, const std::string& boot)
{
    std::istringstream fields(text);
    std::string recordBoot, pidText;
    unsigned long long start = 0;
    if (!(fields >> recordBoot >> pidText >> start) || recordBoot != boot)
        return false;
    const std::optional<pid_t> pid = ParseProcessId(pidText);
    if (!pid)
        return false;
    const std::optional<ProcessIdentity> owner = ReadProcessIdentity(*pid);
    return owner && owner->startTicks == start;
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
    std::string text;
    if (!ReadBounded("/proc/" + std::to_string(pid) + "/stat", 4096, text))
        return std::nullopt;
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
    if (!fields || state == "Z" || state == "X" || group < 0 || group > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return ProcessIdentity{pid, start, static_cast<pid_t>(group)};
}

std::string BootId()
{
    std::string text;
    ReadBounded("/proc/sys/kernel/random/boot_id", 256, text);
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

// ---- AppProcessOwner -------------------------------------------------------

AppProcessOwner::AppProcessOwner(std::filesystem::path recordsFolder)
    : m_RecordsFolder(std::move(recordsFolder)), m_Run(RandomRunToken())
{
}

std::shared_ptr<AppProcessOwner> AppProcessOwner::Detached()
{
    static const std::shared_ptr<AppProcessOwner> owner = std::make_shared<AppProcessOwner>();
    return owner;
}

void AppProcessOwner::SetSignalFunction(SignalFunction signal)
{
    std::lock_guard lock(SignalMutex());
    InstalledSignal() = std::move(signal);
}

AppProcessOwner::TokenMatch AppProcessOwner::Exactly(std::string token, unsigned long long startedFrom)
{
    return {[token = std::move(token)](std::string_view found) { return found == token; }, startedFrom};
}

AppProcessOwner::TokenMatch AppProcessOwner::StartingWith(std::string prefix, unsigned long long startedFrom)
{
    return {[prefix = std::move(prefix)](std::string_view found) { return found.starts_with(prefix); }, startedFrom};
}

std::string AppProcessOwner::NewAppPrefix()
{
    std::lock_guard lock(m_Mutex);
    return m_Run + "." + std::to_string(++m_NextApp) + ".";
}

bool AppProcessOwner::EnsureRecord()
{
    std::lock_guard lock(m_Mutex);
    if (m_RecordsFolder.empty() || m_Recorded)
        return true;
    const bool first = !m_RecordTried;
    m_RecordTried = true;
    std::string reason;
    int folder = -1;
    try {
        const std::string boot = BootId();
        const std::optional<ProcessIdentity> self = ReadProcessIdentity(::getpid());
        if (boot.empty() || !self)
            throw std::runtime_error("the system does not tell the boot or the controller's start");
        std::error_code error;
        std::filesystem::create_directories(m_RecordsFolder.parent_path(), error);
        if (::mkdir(m_RecordsFolder.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "cannot make the folder");
        folder = ::open(m_RecordsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            throw std::system_error(errno, std::generic_category(),
                                    errno == ELOOP || errno == ENOTDIR ? "a link or no folder, not followed"
                                                                       : "cannot open the folder");
        struct stat status {};
        if (::fstat(folder, &status) != 0 || status.st_uid != ::geteuid())
            throw std::runtime_error("the folder is not the controller's own");
        const std::string text = boot + " " + std::to_string(self->pid) + " " + std::to_string(self->startTicks) + "\n";
        const std::string name = m_Run + std::string(RecordSuffix);
        const std::string temporary = "." + name + ".tmp";
        ::unlinkat(folder, temporary.c_str(), 0);
        const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "cannot write the record");
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        const int writeError = errno;
        ::close(fd);
        if (!written || ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
            const int error = written ? errno : writeError;
            ::unlinkat(folder, temporary.c_str(), 0);
            throw std::system_error(error, std::generic_category(), "cannot write the record");
        }
        ::fsync(folder);
        m_Recorded = true;
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (folder >= 0)
        ::close(folder);
    if (!m_Recorded && first)
        Logger().addInternal(LogLevel::WARN,
                             "AppManager: Could not record the app processes in \"%s\" (%s): a later start cannot "
                             "end what they leave",
                             m_RecordsFolder.c_str(), reason.c_str());
    return m_Recorded;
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
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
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
        if (!identity || !Carries(*identity, match, environment)) {
            ::close(fd);
            continue;
        }
        found.push_back({*pid, identity->group, fd});
    }
    ::closedir(proc);
    return found;
}

bool AppProcessOwner::Carries(const ProcessIdentity& identity, const TokenMatch& match, std::string& environment)
{
    // The start time first: a process's environment is costly to read (its
    // memory is reached), its status is not.
    if (identity.startTicks < match.startedFrom || !MaySignalProcess(identity.pid, identity.group))
        return false;
    // A process in the middle of an exec shows no environment for a moment:
    // a launcher's worker caught there would be missed. It is read again a
    // few times, bounded; an empty one that stays empty carries no token.
    // Kernel threads (group 0) never have one.
    const std::string file = "/proc/" + std::to_string(identity.pid) + "/environ";
    for (int attempt = 0;; ++attempt) {
        // One that cannot be read (another user's) is not ours to prove.
        if (!ReadBounded(file, EnvironmentLimitBytes, environment))
            return false;
        if (!environment.empty())
            break;
        if (attempt == EmptyEnvironmentRereads || identity.group <= 0 ||
            ::access(("/proc/" + std::to_string(identity.pid)).c_str(), F_OK) != 0)
            return false;
        ::usleep(1000);
    }
    const std::string_view token = AppTokenOf(environment);
    return !token.empty() && match.accepts(token);
}

bool AppProcessOwner::WholeGroupCarries(pid_t group, const TokenMatch& match) const
{
    if (!MaySignalProcess(group, group))
        return false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return false;
    bool members = false;
    bool whole = true;
    std::string environment;
    while (const dirent* entry = ::readdir(proc)) {
        const std::optional<pid_t> pid = ParseProcessId(entry->d_name);
        if (!pid)
            continue;
        // Ended ones (zombies) are read as none: no signal reaches them.
        const std::optional<ProcessIdentity> identity = ReadProcessIdentity(*pid);
        if (!identity || identity->group != group)
            continue;
        members = true;
        if (!Carries(*identity, match, environment)) {
            whole = false;
            break;
        }
    }
    ::closedir(proc);
    return members && whole;
}

bool AppProcessOwner::AnyCarries(const TokenMatch& match) const
{
    std::vector<TokenProcess> found = Find(match);
    const bool any = !found.empty();
    CloseAll(found);
    return any;
}

std::vector<TokenProcess> AppProcessOwner::Terminate(const TokenMatch& match, const std::vector<pid_t>& skipGroups,
                                                     const std::vector<pid_t>& skipPids) const
{
    std::vector<TokenProcess> found = Find(match);
    for (const TokenProcess& process : found)
        if (std::find(skipGroups.begin(), skipGroups.end(), process.group) == skipGroups.end() &&
            std::find(skipPids.begin(), skipPids.end(), process.pid) == skipPids.end())
            Send(process, SIGTERM);
    return found;
}

void AppProcessOwner::WaitForEnds(std::vector<TokenProcess>& processes, SteadyTime deadline)
{
    std::vector<pollfd> fds;
    while (!processes.empty()) {
        const auto now = SteadyClock::now();
        if (now >= deadline)
            return;
        fds.clear();
        for (const TokenProcess& process : processes)
            fds.push_back({process.fd, POLLIN, 0});
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR)
            return;
        for (std::size_t i = fds.size(); i-- > 0;)
            if (fds[i].revents != 0) {
                ::close(processes[i].fd);
                processes.erase(processes.begin() + static_cast<std::ptrdiff_t>(i));
            }
    }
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
        Logger().addInternal(LogLevel::ERROR, "AppManager: Process %d of %s did not end", static_cast<int>(process.pid),
                             what.c_str());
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

int AppProcessOwner::EndLeftProcesses(std::chrono::nanoseconds grace)
{
    int found = 0;
    try {
        CleanUpRecords(grace, found);
    } catch (const std::exception& e) {
        Logger().addInternal(LogLevel::ERROR, "AppManager: Could not end the app processes an earlier run left: %s",
                             e.what());
    } catch (...) {
        Logger().addInternal(LogLevel::ERROR,
                             "AppManager: Could not end the app processes an earlier run left: unknown error");
    }
    return found;
}

void AppProcessOwner::CleanUpRecords(std::chrono::nanoseconds grace, int& found)
{
    if (m_RecordsFolder.empty())
        return;
    const char* const folderName = m_RecordsFolder.c_str();
    const int folder = ::open(folderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            Logger().addInternal(LogLevel::WARN,
                                 "AppManager: Process records folder \"%s\" is a link or no folder: not followed",
                                 folderName);
        else if (errno != ENOENT)
            Logger().addInternal(LogLevel::WARN, "AppManager: Cannot read the process records folder \"%s\": %s",
                                 folderName, std::strerror(errno));
        return;
    }
    struct stat folderStatus {};
    if (::fstat(folder, &folderStatus) != 0 || folderStatus.st_uid != ::geteuid()) {
        Logger().addInternal(LogLevel::WARN,
                             "AppManager: Process records folder \"%s\" is not the controller's own: not used",
                             folderName);
        ::close(folder);
        return;
    }
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return;
    }
    // Closed on every way out, exceptions included.
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    const std::string boot = BootId();
    // Without it a running controller's run cannot be told from a gone one.
    if (boot.empty()) {
        Logger().addInternal(LogLevel::WARN,
                             "AppManager: The system does not tell its boot id: app processes an earlier run left are "
                             "not ended");
        return;
    }
    std::set<std::string> deadRuns;
    // The earliest start of a gone run's controller: its apps started later.
    std::optional<unsigned long long> earliest;
    std::vector<std::string> removals;
    std::size_t entries = 0;
    std::string text;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (++entries > RecordsEntryLimit) {
            Logger().addInternal(LogLevel::WARN, "AppManager: More than %d entries in \"%s\": the rest is not read",
                                 static_cast<int>(RecordsEntryLimit), folderName);
            break;
        }
        std::string run;
        const EntryKind kind = KindOf(name, run);
        if (kind == EntryKind::Other)
            continue;
        const char* const file = name.c_str();
        struct stat named {};
        if (::fstatat(folder, file, &named, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(named.st_mode)) {
            Logger().addInternal(LogLevel::WARN, "AppManager: Process record \"%s\" is a link: not followed", file);
            continue;
        }
        if (!S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) {
            Logger().addInternal(LogLevel::WARN,
                                 "AppManager: Process record \"%s\" is no file the controller wrote: left alone", file);
            continue;
        }
        if (kind == EntryKind::Unfinished) {
            removals.push_back(name);
            continue;
        }
        if (kind == EntryKind::OldRecord) {
            Logger().addInternal(LogLevel::WARN,
                                 "AppManager: Process record \"%s\" of an earlier version names no app token: "
                                 "removed, nothing signalled",
                                 file);
            removals.push_back(name);
            continue;
        }
        if (named.st_size < 0 || static_cast<std::size_t>(named.st_size) > RecordLimitBytes) {
            Logger().addInternal(LogLevel::WARN,
                                 "AppManager: Process record \"%s\" is larger than %d bytes: ignored and removed", file,
                                 static_cast<int>(RecordLimitBytes));
            removals.push_back(name);
            continue;
        }
        const int fd = ::openat(folder, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        char buffer[RecordLimitBytes + 1];
        ssize_t got = -1;
        if (::fstat(fd, &opened) == 0 && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev &&
            S_ISREG(opened.st_mode))
            got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got < 0)
            continue;
        text.assign(buffer, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) > RecordLimitBytes) {
            Logger().addInternal(LogLevel::WARN,
                                 "AppManager: Process record \"%s\" is larger than %d bytes: ignored and removed", file,
                                 static_cast<int>(RecordLimitBytes));
            removals.push_back(name);
            continue;
        }
        // A running controller's run (this one's or another's on the same
        // Data folder) is left as it is.
        if (OwnerRuns(text, boot))
            continue;
        deadRuns.insert(run);
        const unsigned long long started = OwnerStart(text, boot);
        earliest = std::min(earliest.value_or(started), started);
        removals.push_back(name);
    }
    if (!deadRuns.empty()) {
        const TokenMatch match{[&deadRuns](std::string_view token) {
                                   const std::size_t dot = token.find('.');
                                   return dot != std::string_view::npos &&
                                       deadRuns.count(std::string(token.substr(0, dot))) != 0;
                               },
                               earliest.value_or(0)};
        std::vector<TokenProcess> left = Terminate(match, {});
        found = static_cast<int>(left.size());
        for (const TokenProcess& process : left)
            Logger().addInternal(LogLevel::WARN, "AppManager: Ending process %d of an app an earlier run left",
                                 static_cast<int>(process.pid));
        if (!left.empty()) {
            WaitForEnds(left, SteadyClock::now() + grace);
            Kill(std::move(left), match, "an app an earlier run left");
        }
    }
    for (const std::string& name : removals)
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
            Logger().addInternal(LogLevel::WARN, "AppManager: Could not remove process record \"%s\": %s", name.c_str(),
                                 std::strerror(errno));
}

} // namespace Zorvan::Apps
