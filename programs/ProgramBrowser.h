#pragma once
// The program browser: lets front ends without a file dialog (the status
// display through the main loop, Modbus, CRI) walk the program folder and
// pick an entry. It keeps a current folder below the program folder, the
// selected entry and the selections of the folders above, and shows the
// current folder as it is at every query.
//
// Entries are texts relative to the program folder: "../" (first, below
// the top), folders as the current folder + name + "/", files as the
// current folder + name. Names beginning with "." are never listed.
// Folders sort before files, otherwise letter case is ignored.
//
// A PLC reads the selected entry's kind with every status read, so the
// last listing is kept and reused while the folder's own stamp (inode,
// change and modification times) is unchanged and older than the
// file system's time granularity at the moment of listing; any entry
// added, removed or renamed changes the stamp, so changes still show up
// at the next query.
//
// Names are confined to the program folder: a folder change with a ".."
// component or a root is refused, the listing shows nothing for a folder
// that leads out of the program folder through a link, and only regular
// files inside it are deleted.
//
// Threads: [front end] all of it (main loop, Modbus, CRI connections);
// the browser's own lock keeps each listing, selection move and folder
// change consistent.

#include "core/Clock.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Zorvan::Programs {

class ProgramBrowser {
public:
    // Stands in wherever an entry is asked for and the folder cannot be listed.
    static constexpr const char* DefaultEntry = "storage01.xml";

    // Fills in the program folder (Data/Programs in the data folder) at
    // the moment of each query; called with the same path object each
    // time, so that a steady folder costs no allocation.
    using FolderFunction = std::function<void(std::filesystem::path&)>;

    // Shows a short name on the status display, which lies above the
    // interpreters.
    using ShowNameHook = std::function<void(const std::string& shortName)>;

    explicit ProgramBrowser(FolderFunction programFolder);

    // [setup] The wall clock (core/Clock.h) file times are compared with;
    // tests move it on so that a listing is trusted at once.
    void SetWallClock(WallClockFunction clock);
    // [setup] Installs (empty: removes) the hook SendCurrentProgShowName
    // hands its name to; [front end] it is called on the caller's thread.
    void SetShowNameHook(ShowNameHook hook);

    // Lists the current folder; *name becomes entry index ("n/a" outside
    // the list; unchanged when the folder cannot be listed). The number of
    // entries, which also bounds the selection.
    int GetFilename(int index, std::string* name);
    // The selected entry, folder part included.
    std::string GetCurrentProgShowName();
    // The selected entry's short name (file name, or last folder with its
    // "/"), logged and handed to the show-name hook.
    void SendCurrentProgShowName();
    // Within the count of the last listing.
    void ProgShowCntIncrease();
    void ProgShowCntDecrease();
    // Back to the top folder, selection 0, count refreshed.
    void GotoBasedir();
    // "../" or ".." goes up and restores the selection of that folder; a
    // folder entry is entered and the selection kept (and saved).
    void SetProgPath(const std::string& path);
    // Whether the selected entry is a regular file.
    bool IsSelectedEntryAFile();
    // The program folder as an absolute path text ending in "/".
    std::string GetProgramsDirectoryAbsolute() const;
    // Removes a regular file name (relative to the program folder). True
    // and "Deleted program <name>" only when a file was removed; otherwise
    // "Could not delete program <name>" and false. Folders are never removed.
    bool DeleteProgramFile(const std::string& name);

    // The short form an entry is shown in.
    static std::string ShortName(const std::string& entry);

    std::string GetBrowserPath() const;
    int GetSelection() const;
    // Lists the current folder and selects entry index; false, nothing
    // changed, for an index outside the listed entries.
    bool SelectEntry(int index);
    int GetEntryCount() const;

    // Time the folder's stamp must be older than the listing for the
    // listing to be reused: FAT keeps modification times in 2 s steps.
    static constexpr std::chrono::seconds StampGranularity{3};

private:
    enum class EntryKind : unsigned char { File, Folder, Other };
    struct FolderStamp {
        unsigned long long device = 0;
        unsigned long long inode = 0;
        long long modifiedNs = 0;
        long long changedNs = 0;
        bool operator==(const FolderStamp&) const = default;
    };

    // Lists the current folder unless the last listing is still that of
    // the folder as it is; false when it cannot be listed.
    bool RefreshLocked();
    bool ListingFreshLocked();
    void ListFolderLocked();
    int ListLocked(int index, std::string* name);
    std::filesystem::path ProgramFolder() const;

    const FolderFunction m_ProgramFolder;
    WallClockFunction m_WallClock; // set at [setup], then only read
    std::mutex m_HookMutex;
    ShowNameHook m_ShowNameHook; // m_HookMutex
    mutable std::mutex m_Mutex;
    // Guarded by m_Mutex.
    std::string m_BrowserPath; // "" at the top, else "a/" or "a/b/"
    int m_BrowserSelection = 0;
    int m_BrowserEntryCount = 0;
    std::deque<int> m_BrowserSelectionStack;
    // The last listing and what it was made of.
    std::filesystem::path m_QueryFolder; // refilled on every query
    bool m_ListingValid = false;
    bool m_ListingTrusted = false;
    std::filesystem::path m_ListedPrograms;
    std::string m_ListedBrowserPath;
    std::filesystem::path m_ListedFolder; // as named, links followed at each check
    FolderStamp m_ListedStamp;
    struct Entry {
        std::string name;
        EntryKind kind;
    };
    std::vector<Entry> m_Entries;
};

} // namespace Zorvan::Programs
