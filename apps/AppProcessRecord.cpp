// The app process owner's run: its token, its record in the records folder
// and the start-up's clean-up of the records (and processes) of runs whose
// controller is gone. What /proc tells, and the scans: AppProcessScan.cpp.

#include "apps/AppProcessRecord.h"

#include "core/Log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <sstream>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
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

// A record as the app manager writes it: "<boot> <pid> <start> <pid
// namespace>", the controller's pid and start time as its own pid
// namespace tells them. Records of the version before name no namespace.
struct RecordFields {
    bool read = false;
    std::string boot;
    std::string pid;
    unsigned long long start = 0;
    std::string pidNamespace;
};

RecordFields ReadRecordFields(const std::string& text)
{
    RecordFields record;
    std::istringstream fields(text);
    record.read = static_cast<bool>(fields >> record.boot >> record.pid >> record.start);
    if (record.read)
        fields >> record.pidNamespace;
    return record;
}

// The controller a record of this boot and pid namespace names is still
// running (same pid and start time).
bool OwnerRuns(const RecordFields& record)
{
    const std::optional<pid_t> pid = ParseProcessId(record.pid);
    if (!pid)
        return false;
    const std::optional<ProcessIdentity> owner = ReadProcessIdentity(*pid);
    return owner && owner->startTicks == record.start;
}

// Whether the record file (text) is of a run whose controller is gone; then
// started is the earliest its apps can have started (0: no bound, for one
// of another boot or that does not read). A running controller's run (this
// one's or another's on the same Data folder) is not, nor one of another
// pid namespace (logged).
bool IsGoneRun(const char* file, const std::string& text, const std::string& boot, const std::string& pidNamespace,
               unsigned long long& started)
{
    const RecordFields record = ReadRecordFields(text);
    const bool thisBoot = record.read && record.boot == boot;
    if (thisBoot && record.pidNamespace != pidNamespace) {
        // Its controller (in a container, say) may run: its pid means
        // another process here, and its apps are not this one's to end.
        if (record.pidNamespace.empty())
            Logger().addInternal(LogLevel::WARN, "AppManager: Process record \"%s\" names no pid namespace: left alone",
                                 file);
        else
            Logger().addInternal(LogLevel::WARN,
                                 "AppManager: Process record \"%s\" is of another pid namespace (%s): left alone", file,
                                 record.pidNamespace.c_str());
        return false;
    }
    if (thisBoot && OwnerRuns(record))
        return false;
    started = thisBoot ? record.start : 0;
    return true;
}

// Reads the record file of folder that fstatat found as named (the same
// file, still regular), up to RecordLimitBytes; tooLarge when it holds
// more. False when it could not be read.
bool ReadRecord(int folder, const char* file, const struct stat& named, std::string& text, bool& tooLarge)
{
    const int fd = ::openat(folder, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened {};
    char buffer[AppProcessOwner::RecordLimitBytes + 1];
    ssize_t got = -1;
    if (::fstat(fd, &opened) == 0 && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev &&
        S_ISREG(opened.st_mode))
        got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got < 0)
        return false;
    text.assign(buffer, static_cast<std::size_t>(got));
    tooLarge = static_cast<std::size_t>(got) > AppProcessOwner::RecordLimitBytes;
    return true;
}

} // namespace

// ---- AppProcessOwner -------------------------------------------------------

AppProcessOwner::AppProcessOwner(std::filesystem::path recordsFolder)
    : m_RecordsFolder(std::move(recordsFolder)), m_Run(RandomRunToken())
{
    MakeRunGroup(std::nullopt);
}

AppProcessOwner::AppProcessOwner(std::filesystem::path recordsFolder, ControlGroup base)
    : m_RecordsFolder(std::move(recordsFolder)), m_Run(RandomRunToken())
{
    MakeRunGroup(std::move(base));
}

std::shared_ptr<AppProcessOwner> AppProcessOwner::Detached()
{
    static const std::shared_ptr<AppProcessOwner> owner = std::make_shared<AppProcessOwner>();
    return owner;
}

AppProcessOwner::TokenMatch AppProcessOwner::Exactly(std::string token, unsigned long long startedFrom)
{
    return {[token = std::move(token)](std::string_view found) { return found == token; }, startedFrom};
}

AppProcessOwner::TokenMatch AppProcessOwner::StartingWith(std::string prefix, unsigned long long startedFrom)
{
    return {[prefix = std::move(prefix)](std::string_view found) { return found.starts_with(prefix); }, startedFrom};
}

unsigned long long AppProcessOwner::NewAppNumber()
{
    std::lock_guard lock(m_Mutex);
    return ++m_NextApp;
}

std::string AppProcessOwner::AppPrefix(unsigned long long app) const { return m_Run + "." + std::to_string(app) + "."; }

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
        const std::string pidNamespace = PidNamespace();
        const std::optional<ProcessIdentity> self = ReadProcessIdentity(::getpid());
        if (boot.empty() || pidNamespace.empty() || !self)
            throw std::runtime_error("the system does not tell the boot, the pid namespace or the controller's start");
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
        const std::string text =
            boot + " " + std::to_string(self->pid) + " " + std::to_string(self->startTicks) + " " + pidNamespace + "\n";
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

AppProcessOwner::~AppProcessOwner()
{
    JoinEndingLeftProcesses();
    // Its apps have been stopped: only empty groups are left to remove. Not
    // logged: the log may be gone before the detached owner at exit.
    std::string problem;
    bool removed = false;
    TakeDownRunGroup(problem, removed);
    if (m_RunGroupHold >= 0)
        ::close(m_RunGroupHold);
}

int AppProcessOwner::RemoveGoneRunGroups() const
{
    if (!m_BaseGroup)
        return 0;
    const int folder = ::open(m_BaseGroup->Folder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return 0;
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return 0;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    const std::string prefix = RunGroupName("");
    std::vector<std::string> runs;
    std::size_t entries = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (++entries > RecordsEntryLimit)
            break;
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix) && IsRunToken(name.substr(prefix.size())) && name.substr(prefix.size()) != m_Run)
            runs.emplace_back(name.substr(prefix.size()));
    }
    int removed = 0;
    for (const std::string& run : runs) {
        const ControlGroup group = m_BaseGroup->Child(RunGroupName(run));
        // Held by its run (still going), or no folder (a link is not one).
        const int alone = group.TryHoldAlone();
        if (alone < 0)
            continue;
        if (group.Populated() == std::optional<bool>(false) && group.Remove())
            ++removed;
        ::close(alone);
    }
    return removed;
}

bool AppProcessOwner::AnyRecordsLeft() const
{
    if (m_RecordsFolder.empty())
        return false;
    // A folder that is a link or cannot be read is only reported.
    const int folder = ::open(m_RecordsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return false;
    }
    bool any = false;
    std::size_t entries = 0;
    std::string run;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (++entries > RecordsEntryLimit || (KindOf(name, run) != EntryKind::Other && name.find(m_Run) == name.npos)) {
            any = true;
            break;
        }
    }
    ::closedir(listing);
    return any;
}

void AppProcessOwner::StartEndingLeftProcesses(std::chrono::nanoseconds grace)
{
    std::lock_guard lock(m_CleanUpMutex);
    if (m_CleanUp.joinable())
        return;
    // Nothing an earlier run left: no thread (and nothing to wait for).
    if (!AnyRecordsLeft()) {
        EndLeftProcesses(grace);
        return;
    }
    m_LeftEnded.store(false, std::memory_order_release);
    try {
        m_CleanUp = std::thread([this, grace] {
            EndLeftProcesses(grace);
            m_LeftEnded.store(true, std::memory_order_release);
        });
    } catch (const std::exception& e) {
        // No thread: done here, as before.
        Logger().addInternal(LogLevel::WARN, "AppManager: No thread to end the app processes an earlier run left: %s",
                             e.what());
        EndLeftProcesses(grace);
        m_LeftEnded.store(true, std::memory_order_release);
    }
}

void AppProcessOwner::JoinEndingLeftProcesses()
{
    std::lock_guard lock(m_CleanUpMutex);
    if (m_CleanUp.joinable())
        m_CleanUp.join();
}

int AppProcessOwner::EndLeftProcesses(std::chrono::nanoseconds grace)
{
    int found = 0;
    try {
        CleanUpRecords(grace, found);
        RemoveGoneRunGroups();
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
    // Nor one of this pid namespace from one of another, whose pids mean
    // other processes.
    const std::string pidNamespace = PidNamespace();
    if (pidNamespace.empty()) {
        Logger().addInternal(LogLevel::WARN,
                             "AppManager: The system does not tell the controller's pid namespace: app processes an "
                             "earlier run left are not ended");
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
            // This run's own may be being written now.
            if (name.compare(1, RunTokenLength, m_Run) != 0)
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
        bool tooLarge = false;
        if (!ReadRecord(folder, file, named, text, tooLarge))
            continue;
        if (tooLarge) {
            Logger().addInternal(LogLevel::WARN,
                                 "AppManager: Process record \"%s\" is larger than %d bytes: ignored and removed", file,
                                 static_cast<int>(RecordLimitBytes));
            removals.push_back(name);
            continue;
        }
        unsigned long long started = 0;
        if (!IsGoneRun(file, text, boot, pidNamespace, started))
            continue;
        deadRuns.insert(run);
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
        // A gone run's group beside this run's (a controller started again
        // in the same control group): all of it was that run's apps'.
        std::vector<ControlGroup> groups;
        if (m_BaseGroup)
            for (const std::string& run : deadRuns)
                if (ControlGroup group = m_BaseGroup->Child(RunGroupName(run)); group.Exists())
                    groups.push_back(std::move(group));
        std::vector<TokenProcess> left = HoldOwned(groups, match);
        TerminateHeld(left, {}, {});
        found = static_cast<int>(left.size());
        for (const TokenProcess& process : left)
            Logger().addInternal(LogLevel::WARN, "AppManager: Ending process %d of an app an earlier run left",
                                 static_cast<int>(process.pid));
        if (!left.empty()) {
            WaitForEnds(left, SteadyClock::now() + grace);
            Kill(std::move(left), match, "an app an earlier run left");
        }
        for (const ControlGroup& group : groups)
            KillGroup(group, "an app an earlier run left");
    }
    for (const std::string& name : removals)
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
            Logger().addInternal(LogLevel::WARN, "AppManager: Could not remove process record \"%s\": %s", name.c_str(),
                                 std::strerror(errno));
}

} // namespace Zorvan::Apps
