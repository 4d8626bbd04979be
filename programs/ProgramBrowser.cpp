/*
 * Walks the program folder for callers that pick entries by number, and deletes files in it.
 * Queries that need entries go through RefreshLocked, which asks for the program folder, keeps the
 * last listing while ListingFreshLocked accepts it and otherwise has ListFolderLocked read the
 * directory. Stepping the selection uses the count of the last refresh, and SetProgPath only
 * changes the path, so a query has to follow it before the count fits. Methods ending in Locked
 * expect m_Mutex to be held; it is not recursive, so they must not call the public methods that
 * lock it.
 */
#include "programs/ProgramBrowser.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "core/StringUtils.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace Zorvan::Programs {

using Logging::LogLevel;

namespace {

// Looks at whole components: "a/../b" is caught, while "a..b/" passes because the dots belong to a
// name.
bool LeavesFolder(const std::string& path)
{
    const std::filesystem::path given(path);
    if (given.has_root_path())
        return true;
    return std::any_of(given.begin(), given.end(), [](const std::filesystem::path& part) { return part == ".."; });
}

long long Nanoseconds(const timespec& time)
{
    return static_cast<long long>(time.tv_sec) * 1'000'000'000LL + time.tv_nsec;
}

} // namespace

ProgramBrowser::ProgramBrowser(FolderFunction programFolder) : m_ProgramFolder(std::move(programFolder)) {}

// Assigned without a lock, so this has to happen before other threads start querying.
void ProgramBrowser::SetWallClock(WallClockFunction clock) { m_WallClock = std::move(clock); }

void ProgramBrowser::SetShowNameHook(ShowNameHook hook)
{
    std::lock_guard lock(m_HookMutex);
    m_ShowNameHook = std::move(hook);
}

std::filesystem::path ProgramBrowser::ProgramFolder() const
{
    // A local path, because callers come here without m_Mutex and m_QueryFolder is guarded by it.
    std::filesystem::path folder;
    m_ProgramFolder(folder);
    return folder;
}

bool ProgramBrowser::ListingFreshLocked()
{
    // Native texts are compared, so "a//b" and "a/b" count as different; that costs only another
    // reading.
    if (!m_ListingValid || !m_ListingTrusted || m_QueryFolder.native() != m_ListedPrograms.native() ||
        m_BrowserPath != m_ListedBrowserPath)
        return false;
    struct stat info {};
    if (stat(m_ListedFolder.c_str(), &info) != 0)
        return false;
    const FolderStamp now{info.st_dev, info.st_ino, Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
    // Device and inode reveal a different folder put under the same name, even if the times happen
    // to match.
    return now == m_ListedStamp;
}

void ProgramBrowser::ListFolderLocked()
{
    // Cleared first, so an early return below leaves a failed, empty listing and not the entries
    // of the previous folder.
    m_ListingValid = false;
    m_Entries.clear();
    const std::filesystem::path& programs = m_QueryFolder;
    std::filesystem::path folder = programs;
    if (!m_BrowserPath.empty()) {
        try {
            folder = Filesystem::JoinInsideResolved(programs, m_BrowserPath);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "could not open dir: %s\n", e.what());
            return;
        }
    }
    // The stamp is taken before the entries are read, so that a change
    // made while reading alters the stamp the next query sees. It is read
    // through the folder as named (links followed as they are at each
    // check) and must be the folder listed.
    const WallTime listedAt = WallClockNow(m_WallClock);
    const std::filesystem::path named = m_BrowserPath.empty() ? programs : programs / m_BrowserPath;
    struct stat info {};
    struct stat listed {};
    // If a link was switched after the path was resolved, the two stats differ and the stamp would
    // describe another folder than the entries. The entries are still shown, but not reused.
    const bool stamped = stat(named.c_str(), &info) == 0 && stat(folder.c_str(), &listed) == 0 &&
        info.st_dev == listed.st_dev && info.st_ino == listed.st_ino;

    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        std::perror("could not open dir");
        return;
    }
    if (!m_BrowserPath.empty())
        m_Entries.push_back({"../", EntryKind::Folder});
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // Links and other kinds count as files in the listing; only a
        // plain file is known to be one without asking again.
        EntryKind kind = entry->d_type == DT_DIR ? EntryKind::Folder
            : entry->d_type == DT_REG            ? EntryKind::File
                                                 : EntryKind::Other;
        // Some file systems report no type. lstat does not follow links, so a link stays Other, as
        // does an entry whose lstat fails.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat entryInfo {};
            if (lstat((folder / entry->d_name).c_str(), &entryInfo) == 0)
                kind = S_ISDIR(entryInfo.st_mode) ? EntryKind::Folder
                    : S_ISREG(entryInfo.st_mode)  ? EntryKind::File
                                                  : EntryKind::Other;
        }
        std::string name = m_BrowserPath;
        name += entry->d_name;
        if (kind == EntryKind::Folder)
            name += '/';
        m_Entries.push_back({std::move(name), kind});
    }
    closedir(dir);
    std::sort(m_Entries.begin(), m_Entries.end(),
              [](const Entry& a, const Entry& b) { return StringUtils::FileComparator(a.name, b.name); });

    m_ListingValid = true;
    m_ListedPrograms = programs;
    m_ListedBrowserPath = m_BrowserPath;
    m_ListedFolder = named;
    m_ListedStamp = {info.st_dev, info.st_ino, Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
    const long long stampNs = std::max(m_ListedStamp.modifiedNs, m_ListedStamp.changedNs);
    const long long listedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(listedAt.time_since_epoch()).count();
    // A folder changed at 100 s and listed at 102 s is read again, since a later change could
    // carry the same coarse time; listed at 103 s it is kept. A stamp ahead of the clock gives a
    // negative age and is not trusted either.
    m_ListingTrusted =
        stamped && listedNs - stampNs >= std::chrono::duration_cast<std::chrono::nanoseconds>(StampGranularity).count();
}

bool ProgramBrowser::RefreshLocked()
{
    m_ProgramFolder(m_QueryFolder);
    if (!ListingFreshLocked())
        ListFolderLocked();
    // After a failed listing the count is 0, so ProgShowCntIncrease cannot move and SelectEntry
    // refuses every index; m_BrowserSelection itself stays.
    m_BrowserEntryCount = m_ListingValid ? static_cast<int>(m_Entries.size()) : 0;
    return m_ListingValid;
}

int ProgramBrowser::ListLocked(int index, std::string* name)
{
    if (!RefreshLocked())
        return 0;
    const int count = m_BrowserEntryCount;
    // The selection is not clamped when a folder shrinks, so the index can lie past the end: with
    // 3 entries, index 3 gives "n/a".
    if (name != nullptr)
        *name = index >= 0 && index < count ? m_Entries[static_cast<std::size_t>(index)].name : "n/a";
    return count;
}

int ProgramBrowser::GetFilename(int index, std::string* name)
{
    std::lock_guard lock(m_Mutex);
    return ListLocked(index, name);
}

std::string ProgramBrowser::ShortName(const std::string& entry)
{
    if (entry.size() < 2)
        return entry;
    // The search starts before the last character to skip a folder's closing slash: "a/b/" gives
    // "b/" and "a/b.xml" gives "b.xml". The size check above keeps size() - 2 from wrapping.
    const std::size_t slash = entry.rfind('/', entry.size() - 2);
    return slash == std::string::npos ? entry : entry.substr(slash + 1);
}

std::string ProgramBrowser::GetCurrentProgShowName()
{
    std::lock_guard lock(m_Mutex);
    std::string name = DefaultEntry;
    ListLocked(m_BrowserSelection, &name);
    return name;
}

void ProgramBrowser::SendCurrentProgShowName()
{
    std::string name = DefaultEntry;
    int selection = 0;
    {
        std::lock_guard lock(m_Mutex);
        selection = m_BrowserSelection;
        ListLocked(selection, &name);
    }
    const std::string shortName = ShortName(name);
    Log::instance()->addInternal(LogLevel::INFO, "IPO:     Sending selected filename %d: %s", selection,
                                 shortName.c_str());
    // The hook is copied and then called with neither mutex held, so it can call back into the
    // browser or install another hook without deadlock.
    ShowNameHook hook;
    {
        std::lock_guard lock(m_HookMutex);
        hook = m_ShowNameHook;
    }
    if (hook)
        hook(shortName);
}

void ProgramBrowser::ProgShowCntIncrease()
{
    std::lock_guard lock(m_Mutex);
    if (m_BrowserSelection + 1 < m_BrowserEntryCount)
        ++m_BrowserSelection;
}

void ProgramBrowser::ProgShowCntDecrease()
{
    std::lock_guard lock(m_Mutex);
    if (m_BrowserSelection > 0)
        --m_BrowserSelection;
}

void ProgramBrowser::GotoBasedir()
{
    std::lock_guard lock(m_Mutex);
    m_BrowserPath.clear();
    m_BrowserSelection = 0;
    m_BrowserSelectionStack.clear();
    ListLocked(0, nullptr);
}

void ProgramBrowser::SetProgPath(const std::string& path)
{
    std::lock_guard lock(m_Mutex);
    if (path == "../" || path == "..") {
        // From "a/b/" the slash at position 1 is found and "a/" remains; from "a/" none is found
        // and the path becomes empty. At the top both path and stack are empty, so nothing
        // changes.
        const std::size_t slash =
            m_BrowserPath.size() < 2 ? std::string::npos : m_BrowserPath.rfind('/', m_BrowserPath.size() - 2);
        m_BrowserPath = slash == std::string::npos ? std::string() : m_BrowserPath.substr(0, slash + 1);
        if (!m_BrowserSelectionStack.empty()) {
            m_BrowserSelection = m_BrowserSelectionStack.back();
            m_BrowserSelectionStack.pop_back();
        }
        return;
    }
    // The plain text search also hits "a..b/", which is warned about but still entered. A root or
    // a real ".." component returns with path, selection and stack untouched.
    if (path.find("..") != std::string::npos || LeavesFolder(path)) {
        Log::addWarn("IPO: Changing to a relative path is not supported!");
        // Only entries below the program folder are entered.
        if (LeavesFolder(path))
            return;
    }
    // Stored as given, so callers pass the whole entry text with its trailing slash, such as
    // "a/b/"; entry names are made by appending to it. The selection index carries over and may
    // exceed the new folder's count.
    m_BrowserPath = path;
    m_BrowserSelectionStack.push_back(m_BrowserSelection);
}

std::string ProgramBrowser::GetProgramsDirectoryAbsolute() const
{
    std::string text = std::filesystem::absolute(ProgramFolder()).string();
    if (text.empty() || text.back() != '/')
        text += '/';
    return text;
}

bool ProgramBrowser::IsSelectedEntryAFile()
{
    std::string name = DefaultEntry;
    {
        std::lock_guard lock(m_Mutex);
        if (RefreshLocked()) {
            const int selection = m_BrowserSelection;
            if (selection < 0 || selection >= m_BrowserEntryCount) {
                name = "n/a";
            } else {
                const Entry& entry = m_Entries[static_cast<std::size_t>(selection)];
                // Folders and plain files are answered from the listing, without another look at
                // the file system.
                if (entry.kind != EntryKind::Other)
                    return entry.kind == EntryKind::File;
                name = entry.name;
            }
        }
    }
    // A link, or no entry at all: what the name denotes now.
    std::error_code error;
    // This follows links, so a link to a regular file counts as a file. With the error code a
    // missing target gives false and no exception.
    return std::filesystem::is_regular_file(GetProgramsDirectoryAbsolute() + name, error);
}

bool ProgramBrowser::DeleteProgramFile(const std::string& name)
{
    bool removed = false;
    try {
        // The kept listing is not touched here: removing an entry alters the folder's stamp, so
        // the next query reads the folder again.
        const std::filesystem::path path = Filesystem::JoinInsideResolved(ProgramFolder(), name);
        std::error_code error;
        // A link inside the folder is removed itself, never what it names.
        if (std::filesystem::is_regular_file(path, error))
            removed = std::filesystem::remove(path, error) && !error;
    } catch (const std::exception&) {
        removed = false;
    }
    if (!removed) {
        const std::string text = "Could not delete program " + name;
        Log::addError(text);
        StateSingleton::DisplayAndServerSetMessage(text);
        return false;
    }
    const std::string text = "Deleted program " + name;
    Log::addInfo(text);
    StateSingleton::DisplayAndServerSetMessage(text);
    return true;
}

std::string ProgramBrowser::GetBrowserPath() const
{
    std::lock_guard lock(m_Mutex);
    return m_BrowserPath;
}

int ProgramBrowser::GetSelection() const
{
    std::lock_guard lock(m_Mutex);
    return m_BrowserSelection;
}

bool ProgramBrowser::SelectEntry(int index)
{
    std::lock_guard lock(m_Mutex);
    // Listed first, so that index is checked against the folder's present contents and not an
    // older count.
    ListLocked(m_BrowserSelection, nullptr);
    if (index < 0 || index >= m_BrowserEntryCount)
        return false;
    m_BrowserSelection = index;
    return true;
}

int ProgramBrowser::GetEntryCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_BrowserEntryCount;
}

} // namespace Zorvan::Programs
