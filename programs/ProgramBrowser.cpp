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

// True when a folder entry of the directory is itself a folder; links and
// other kinds count as files.
bool IsFolderEntry(const std::filesystem::path& folder, const dirent& entry)
{
    if (entry.d_type == DT_DIR)
        return true;
    if (entry.d_type != DT_UNKNOWN)
        return false;
    struct stat info {};
    return lstat((folder / entry.d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool LeavesFolder(const std::string& path)
{
    const std::filesystem::path given(path);
    if (given.has_root_path())
        return true;
    return std::any_of(given.begin(), given.end(), [](const std::filesystem::path& part) { return part == ".."; });
}

} // namespace

ProgramBrowser::ProgramBrowser(std::function<std::filesystem::path()> programFolder)
    : m_ProgramFolder(std::move(programFolder))
{
}

int ProgramBrowser::ListLocked(int index, std::string* name)
{
    const std::filesystem::path programs = m_ProgramFolder();
    std::filesystem::path folder = programs;
    if (!m_BrowserPath.empty()) {
        try {
            folder = Filesystem::JoinInsideResolved(programs, m_BrowserPath);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "could not open dir: %s\n", e.what());
            m_BrowserEntryCount = 0;
            return 0;
        }
    }

    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        std::perror("could not open dir");
        m_BrowserEntryCount = 0;
        return 0;
    }
    std::vector<std::string> entries;
    if (!m_BrowserPath.empty())
        entries.emplace_back("../");
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        entries.push_back(m_BrowserPath + entry->d_name + (IsFolderEntry(folder, *entry) ? "/" : ""));
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(), StringUtils::FileComparator);

    const int count = static_cast<int>(entries.size());
    if (name != nullptr)
        *name = index >= 0 && index < count ? entries[static_cast<std::size_t>(index)] : "n/a";
    m_BrowserEntryCount = count;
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
    StateSingleton::Instance().DisplaySetFilename(shortName);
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
        const std::size_t slash =
            m_BrowserPath.size() < 2 ? std::string::npos : m_BrowserPath.rfind('/', m_BrowserPath.size() - 2);
        m_BrowserPath = slash == std::string::npos ? std::string() : m_BrowserPath.substr(0, slash + 1);
        if (!m_BrowserSelectionStack.empty()) {
            m_BrowserSelection = m_BrowserSelectionStack.back();
            m_BrowserSelectionStack.pop_back();
        }
        return;
    }
    if (path.find("..") != std::string::npos || LeavesFolder(path)) {
        Log::addWarn("IPO: Changing to a relative path is not supported!");
        // Only entries below the program folder are entered.
        if (LeavesFolder(path))
            return;
    }
    m_BrowserPath = path;
    m_BrowserSelectionStack.push_back(m_BrowserSelection);
}

std::string ProgramBrowser::GetProgramsDirectoryAbsolute() const
{
    std::string text = std::filesystem::absolute(m_ProgramFolder()).string();
    if (text.empty() || text.back() != '/')
        text += '/';
    return text;
}

bool ProgramBrowser::IsSelectedEntryAFile()
{
    std::string name = DefaultEntry;
    {
        std::lock_guard lock(m_Mutex);
        ListLocked(m_BrowserSelection, &name);
    }
    std::error_code error;
    return std::filesystem::is_regular_file(GetProgramsDirectoryAbsolute() + name, error);
}

bool ProgramBrowser::DeleteProgramFile(const std::string& name)
{
    bool removed = false;
    try {
        const std::filesystem::path path = Filesystem::JoinInsideResolved(m_ProgramFolder(), name);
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
