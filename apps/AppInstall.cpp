// App packages: installation and update from zip packages, backups of app
// folders, and the job threads both run on.

#include "apps/AppFilePath.h"
#include "apps/AppManager.h"
#include "apps/AppProcessRecord.h"
#include "apps/Compression.h"

#include "core/Configuration.h"
#include "core/FileReplace.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "core/RNG.h"

#include <tinyxml2.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace Zorvan::Apps {

using Logging::LogLevel;

namespace {

// The executable path of a description as a file inside the app folder.
std::filesystem::path DescribedExecutable(const std::filesystem::path& appFolder, const std::string& path)
{
    try {
        return ExecutableInside(appFolder, path);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("Could not make file \"" + path + "\" executable: lies outside the app folder");
    }
}

// Whether folder holds an app that loads, with every executable its
// description names inside it and, when executablesHere is set, there as a
// file; std::runtime_error "<failure>: <reason>" if not.
void CheckAppFolder(const std::filesystem::path& folder, bool executablesHere, const std::string& failure)
{
    try {
        const auto section = App::ReadDescription(folder);
        if (const std::string problem = App::NameProblem(section->GetParameter<std::string>("name")); !problem.empty())
            throw std::runtime_error(problem);
        for (const auto& executable : section->GetSubConfig("executable")) {
            const std::string path = executable->GetParameter<std::string>("path");
            const std::filesystem::path file = DescribedExecutable(folder, path);
            std::error_code error;
            if (executablesHere && !std::filesystem::is_regular_file(file, error))
                throw std::runtime_error("executable \"" + path + "\" not found");
        }
        if (!App::FromConfig(section, folder))
            throw std::runtime_error("it does not load");
    } catch (const std::exception& e) {
        throw std::runtime_error(failure + ": " + e.what());
    }
}

// Makes to the same tree as from, without the entries (relative to from)
// in skip: folders made anew, everything else hard-linked, so that nothing
// of from is copied or changed. first runs after the first entry.
void LinkTree(const std::filesystem::path& from, const std::filesystem::path& to,
              const std::set<std::filesystem::path>& skip, const std::function<void()>& first)
{
    bool any = false;
    for (auto it = std::filesystem::recursive_directory_iterator(from);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::filesystem::path relative = it->path().lexically_relative(from);
        const bool folder = it->symlink_status().type() == std::filesystem::file_type::directory;
        if (skip.count(relative) != 0) {
            if (folder)
                it.disable_recursion_pending();
            continue;
        }
        if (folder) {
            std::filesystem::create_directory(to / relative, it->path());
        } else {
            std::error_code error;
            std::filesystem::create_hard_link(it->path(), to / relative, error);
            if (error && it->is_symlink())
                std::filesystem::copy_symlink(it->path(), to / relative);
            else if (error)
                std::filesystem::copy_file(it->path(), to / relative);
        }
        if (!any && first)
            first();
        any = true;
    }
}

// What an update reads of the installed app's description.
struct InstalledDescription {
    // The App element has a name attribute.
    bool named = false;
    std::string name;
    std::set<std::string> executables;
};

InstalledDescription ReadInstalled(const std::filesystem::path& target)
{
    tinyxml2::XMLDocument installed;
    if (installed.LoadFile((target / App::CONFIG_FILE_NAME).c_str()) != tinyxml2::XML_SUCCESS)
        throw std::runtime_error("could not read app configuration file");
    const tinyxml2::XMLElement* const root = installed.FirstChildElement("App");
    if (!root)
        throw std::runtime_error("could not find element \"App\" in app configuration file");
    InstalledDescription description;
    const char* const nameAttribute = root->Attribute("name");
    description.named = nameAttribute != nullptr;
    description.name = nameAttribute ? nameAttribute : "";
    for (const tinyxml2::XMLElement* child = root->FirstChildElement("executable"); child;
         child = child->NextSiblingElement("executable"))
        if (const char* path = child->Attribute("path"))
            description.executables.insert(path);
    return description;
}

bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b)
{
    return std::filesystem::absolute(a).lexically_normal() == std::filesystem::absolute(b).lexically_normal();
}

// The name in a swap folder's record, when it is one plain folder name.
std::optional<std::string> SwapTarget(const std::filesystem::path& swap)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(swap / "target", error))
        return std::nullopt;
    std::string name;
    try {
        name = Filesystem::ReadFile((swap / "target").string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!App::NameProblem(name).empty())
        return std::nullopt;
    return name;
}

// Gives every file and folder of folder (itself included, no link followed)
// a mode of the controller's choosing, whatever the archive said: no
// group- or other-writable entry (the controller runs what is there with
// its rights), no set-id or sticky bit; the owner keeps read and write.
void RestrictModes(const std::filesystem::path& folder)
{
    const auto restrict = [](const std::filesystem::path& path) {
        const std::filesystem::file_status status = std::filesystem::symlink_status(path);
        if (std::filesystem::is_symlink(status))
            return;
        const auto mode = static_cast<unsigned>(status.permissions()) & 0755u;
        const unsigned wanted = std::filesystem::is_directory(status) ? (mode | 0700u) : (mode | 0600u);
        if (wanted != static_cast<unsigned>(status.permissions()))
            std::filesystem::permissions(path, std::filesystem::perms(wanted), std::filesystem::perm_options::replace);
    };
    restrict(folder);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        restrict(entry.path());
}

} // namespace

void MakeBinaryExecutable(const std::filesystem::path& file)
{
    std::error_code error;
    if (!std::filesystem::exists(file, error))
        throw std::runtime_error("Could not make file \"" + file.string() + "\" executable: file not found!");
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Making file \"%s\" executable", file.c_str());
    // Not group-writable: the file runs with the controller's rights.
    std::filesystem::permissions(file, std::filesystem::perms(0755), std::filesystem::perm_options::replace, error);
    if (error)
        throw std::runtime_error("Could not make file \"" + file.string() + "\" executable: " + error.message());
}

std::filesystem::path AppManager::CreateTempUniqueDir()
{
    const std::filesystem::path base = CreateTempBaseDir();
    for (;;) {
        const std::filesystem::path candidate = base / uuid::generate_uuid_v4();
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, error)))
            continue;
        if (std::filesystem::create_directory(candidate))
            return candidate;
    }
}

void AppManager::MakeBinariesExecutable(const std::filesystem::path& appFolder)
{
    const std::filesystem::path description = appFolder / App::CONFIG_FILE_NAME;
    std::error_code error;
    if (!std::filesystem::exists(description, error))
        throw std::runtime_error("Could not find configuration file \"" + description.string() + "\"");
    const auto tree = Configuration::Configuration::LoadFromXMLFile(description.string());
    const auto apps = tree->GetSubConfig("App");
    if (apps.empty())
        return;
    for (const auto& executable : apps.front()->GetSubConfig("executable"))
        MakeBinaryExecutable(DescribedExecutable(appFolder, executable->GetParameter<std::string>("path")));
}

void AppManager::InstallAppFromDirectory(const std::filesystem::path& source, const std::filesystem::path& target)
{
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Installing app directory \"%s\"",
                                 target.filename().c_str());
    // Checked and made executable before it takes its name: what is
    // placed is a whole app.
    CheckAppFolder(source, true, "Could not install app \"" + source.filename().string() + "\"");
    MakeBinariesExecutable(source);
    std::filesystem::rename(source, target);
}

void AppManager::SwapStep(std::string_view step)
{
    if (m_SwapStepHook)
        m_SwapStepHook(step);
}

bool AppManager::FinishUpdates()
{
    std::error_code error;
    if (!std::filesystem::is_directory(m_TempDirectory, error))
        return true;
    bool whole = true;
    for (const auto& entry : std::filesystem::directory_iterator(m_TempDirectory, error)) {
        const std::filesystem::path swap = entry.path();
        const std::optional<std::string> name = SwapTarget(swap);
        // Nothing was put aside: the installed folder is the old app, whole.
        if (!name || !std::filesystem::exists(std::filesystem::symlink_status(swap / "old", error)))
            continue;
        const std::filesystem::path target = m_AppsDirectory / *name;
        // The new app is in place; only the old one's removal was left.
        if (std::filesystem::exists(std::filesystem::symlink_status(target, error)))
            continue;
        // The new folder is put aside only once it is complete.
        const bool finish = std::filesystem::exists(std::filesystem::symlink_status(swap / "new", error));
        std::filesystem::rename(finish ? swap / "new" : swap / "old", target, error);
        if (error) {
            whole = false;
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "AppManager: Could not complete the update of app directory \"%s\" an "
                                         "earlier run left: %s",
                                         name->c_str(), error.message().c_str());
            continue;
        }
        Log::instance()->addInternal(LogLevel::WARN,
                                     finish ? "AppManager: Finished the update of app directory \"%s\" an earlier "
                                              "run left half done"
                                            : "AppManager: Rolled back the update of app directory \"%s\" an "
                                              "earlier run left half done",
                                     name->c_str());
    }
    return whole;
}

std::chrono::nanoseconds AppManager::StoppingWait() const
{
    // A stop's grace and kill wait, once for the leftovers of an ended
    // child and once for the app, and the disable's wait for its streams.
    return 2 * (m_AppStopGrace + AppProcessOwner::KillWait) + DisconnectGrace;
}

void AppManager::WaitUntilStopped(const std::string& name)
{
    const std::shared_ptr<App> app = GetApp(name);
    if (!app)
        return;
    const SteadyTime deadline = ClockNow(m_DeadlineClock) + StoppingWait();
    for (;;) {
        // A disable asked for (or under way) is waited for.
        const bool disabling = app->m_Disabling.load() > 0;
        if (app->m_Running.load() && !disabling)
            throw std::runtime_error("app \"" + name + "\" is enabled");
        // Its files may still be written (a handler of SIGTERM) and the
        // clients not yet told.
        if (!disabling && !app->HasProcessesLeft())
            return;
        if (ClockNow(m_DeadlineClock) >= deadline)
            throw std::runtime_error("app \"" + name + "\" is still stopping");
        DeadlinePause(std::chrono::milliseconds(10));
    }
}

void AppManager::CheckPackageApps(const std::vector<std::filesystem::path>& folders, bool update)
{
    std::error_code error;
    std::set<std::string> names;
    for (const auto& folder : folders) {
        const std::string folderName = folder.filename().string();
        const std::filesystem::path target = m_AppsDirectory / folder.filename();
        const bool updating =
            std::filesystem::exists(std::filesystem::symlink_status(target / App::CONFIG_FILE_NAME, error));
        if (updating && !update)
            throw std::runtime_error("Could not install app, directory \"" + folderName + "\" exists");
        // An update keeps the installed executables the package lacks.
        const std::string failure = "Could not install app \"" + folderName + "\"";
        CheckAppFolder(folder, !updating, failure);
        // One app per name: never a second one beside an installed app,
        // nor two in one package.
        const std::string name = App::ReadDescription(folder)->GetParameter<std::string>("name");
        if (!names.insert(name).second)
            throw std::runtime_error(failure + ": the package holds app \"" + name + "\" twice");
        if (const std::shared_ptr<App> installed = GetApp(name);
            installed && !SameFolder(installed->GetFolder(), target))
            throw std::runtime_error(failure + ": app \"" + name + "\" is already installed in \"" +
                                     installed->GetFolder().filename().string() + "\"");
        if (updating)
            if (const InstalledDescription installed = ReadInstalled(target); installed.named)
                WaitUntilStopped(installed.name);
    }
}

void AppManager::TakeBack(std::vector<Placed>& placed)
{
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        Placed& entry = *it;
        std::error_code error;
        if (entry.loaded) {
            // Enabled meanwhile: stopped with its hooks before it goes.
            if (entry.loaded->m_Running.load())
                DisableApp(entry.loaded->GetName());
            std::unique_lock lock(m_AppsMutex);
            const auto found = m_Apps.find(entry.loaded->GetName());
            if (found != m_Apps.end() && found->second == entry.loaded)
                m_Apps.erase(found);
        }
        if (entry.swap.empty()) {
            std::filesystem::remove_all(entry.target, error);
        } else {
            // As an update that never was; a crash in between is rolled back
            // by the next start (the new folder is not "new" any more).
            std::filesystem::rename(entry.target, entry.swap / "rejected", error);
            if (!error)
                std::filesystem::rename(entry.swap / "old", entry.target, error);
            if (!error)
                std::filesystem::remove_all(entry.swap, error);
            if (!entry.oldName.empty())
                LoadApp(entry.target, true);
        }
        if (error)
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "AppManager: Could not take back app directory \"%s\" of the failed "
                                         "installation: %s",
                                         entry.target.filename().c_str(), error.message().c_str());
    }
    placed.clear();
}

void AppManager::InstallApp(const std::filesystem::path& package, bool update)
{
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Installing app...");
    std::filesystem::path work;
    // What this job placed, oldest first.
    std::vector<Placed> placed;
    try {
        // Packages come from outside: a name below Data only, links
        // followed, and the file found is the one listed, checked and
        // unpacked (unzip would try "<name>.zip" for a name it does not
        // find; a NUL would end the name the tools see).
        const std::string& text = package.native();
        if (std::any_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            throw std::runtime_error("Could not install app(s): the package name holds a control character");
        std::filesystem::path resolved;
        try {
            const std::filesystem::path relative =
                package.is_absolute() ? package.lexically_relative(m_DataDirectory) : package;
            if (relative.empty())
                throw std::invalid_argument("outside");
            resolved = Filesystem::JoinInsideResolved(m_DataDirectory, relative.string());
        } catch (const std::invalid_argument&) {
            throw std::runtime_error("Could not install app(s): package \"" + package.string() +
                                     "\" lies outside the Data directory");
        }
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(resolved, error);
        if (!std::filesystem::exists(status))
            throw std::runtime_error("Could not install app(s): package \"" + package.string() + "\" not found");
        if (!std::filesystem::is_regular_file(status))
            throw std::runtime_error("Could not install app(s): package \"" + package.string() +
                                     "\" is not a regular file");
        resolved = std::filesystem::canonical(resolved);

        work = CreateTempUniqueDir();
        const Compression::PackageLimits limits{PackageEntryLimit, m_PackageSizeLimitBytes.load()};
        Compression::CheckPackage(Compression::ListPackage(resolved), limits);
        Compression::Unzip(m_AppsDirectory, resolved, work, Compression::UnzipTimeout, limits.maxTotalBytes);
        Compression::CheckUnpacked(work, limits);
        RestrictModes(work);

        const std::vector<std::filesystem::path> folders = CheckFolderForApps(work);
        if (folders.empty()) {
            const std::string message =
                "Could not install app(s): No apps in installation package. Is the directory structure correct?";
            Log::instance()->addInternal(LogLevel::ERROR, message);
            throw std::runtime_error(message);
        }
        // Every folder is checked before any is placed: a package with one
        // that would not load or not fit places nothing.
        CheckPackageApps(folders, update);

        for (const auto& folder : folders) {
            const std::filesystem::path target = m_AppsDirectory / folder.filename();
            Log::instance()->addInternal(LogLevel::INFO, "Installing app directory \"%s\"", target.c_str());
            if (!std::filesystem::exists(std::filesystem::symlink_status(target, error))) {
                InstallAppFromDirectory(folder, target);
                placed.push_back({target, {}, {}, nullptr});
            } else if (!std::filesystem::exists(
                           std::filesystem::symlink_status(target / App::CONFIG_FILE_NAME, error))) {
                Log::instance()->addInternal(
                    LogLevel::WARN,
                    "App directory \"%s\" exists but does not contain an app config file. Deleting directory.",
                    target.c_str());
                std::filesystem::remove_all(target);
                InstallAppFromDirectory(folder, target);
                placed.push_back({target, {}, {}, nullptr});
            } else {
                placed.push_back(PlaceUpdate(folder, target));
            }
        }
        // Checked before they were placed; a folder that still does not load
        // (changed meanwhile) takes the whole package back.
        for (Placed& entry : placed) {
            entry.loaded = LoadApp(entry.target, true);
            if (!entry.loaded)
                throw std::runtime_error("Could not install app \"" + entry.target.filename().string() +
                                         "\": it does not load");
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Could not install app: %s", e.what());
        TakeBack(placed);
        // What a refused package unpacked does not wait for the next start.
        if (!work.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(work, ignored);
        }
        ::sync();
        throw std::runtime_error(e.what());
    }
    for (const Placed& entry : placed)
        if (!entry.swap.empty())
            CommitUpdate(entry);
    std::error_code error;
    std::filesystem::remove_all(work, error);
    if (error)
        Log::instance()
            ->addInternal(LogLevel::ERROR,
                          "AppManager: Could not delete temporary extraction directory \"%s\" after installing app: %s",
                          work.c_str(), error.message().c_str());
    ::sync();
}

void AppManager::UpdateAppFromDirectory(const std::filesystem::path& source, const std::filesystem::path& target)
{
    CommitUpdate(PlaceUpdate(source, target));
}

AppManager::Placed AppManager::PlaceUpdate(const std::filesystem::path& source, const std::filesystem::path& target)
{
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Updating app to directory \"%s\"",
                                 target.filename().c_str());
    std::error_code error;
    if (!std::filesystem::is_directory(target, error))
        throw std::runtime_error("Could not update app, it is not installed");
    const InstalledDescription installed = ReadInstalled(target);
    const std::string& name = installed.name;
    const std::set<std::string>& executables = installed.executables;
    // Nothing is replaced or made executable outside the app's folder.
    for (const std::string& executable : executables) {
        DescribedExecutable(target, executable);
        DescribedExecutable(source, executable);
    }

    if (installed.named) {
        WaitUntilStopped(name);
        Log::instance()->addInternal(LogLevel::INFO, "AppManager: Updating app \"%s\"...", name.c_str());
        if (!UnloadApp(name))
            throw std::runtime_error("app \"" + name + "\" is enabled");
    } else {
        Log::instance()->addInternal(
            LogLevel::WARN,
            "AppManager: Could not read name of app in path \"%s\", trying to update it without checking whether it is "
            "running!",
            target.c_str());
    }

    // The new app is assembled beside the installed one (its files linked,
    // the package's put in their place) and swapped in by two renames, so
    // that a crash at any moment leaves the old app or the new one; the next
    // start completes or undoes a swap it finds half done.
    std::filesystem::path swap;
    try {
        swap = CreateTempUniqueDir();
        std::string reason;
        if (!Filesystem::ReplaceFileContents(swap / "target", target.filename().string(), reason))
            throw std::runtime_error("Could not update app: " + reason);
        const std::filesystem::path assembled = swap / "new";
        std::filesystem::create_directory(assembled, target);

        // What the package brings in place of installed entries, relative.
        std::vector<std::pair<std::filesystem::path, bool>> replaced;
        for (const char* file : {App::CONFIG_FILE_NAME.data(), APP_UI_FILE_NAME})
            if (std::filesystem::exists(std::filesystem::symlink_status(source / file, error)))
                replaced.emplace_back(file, false);
        for (const std::string& executable : executables) {
            if (std::filesystem::exists(std::filesystem::symlink_status(source / executable, error))) {
                replaced.emplace_back(std::filesystem::path(executable).lexically_normal(), true);
            } else {
                Log::instance()
                    ->addInternal(LogLevel::WARN,
                                  "AppManager: app executable \"%s\" is defined in \"%s\" but does not exist "
                                  "in the app archive. Keeping the original file (if present).",
                                  executable.c_str(), App::CONFIG_FILE_NAME.data());
            }
        }
        // The app's stored data stays unless the package brings its own.
        const bool newData = std::filesystem::is_directory(source / APP_DATA_DIR, error);
        if (newData)
            replaced.emplace_back(APP_DATA_DIR, false);
        std::set<std::filesystem::path> skip;
        for (const auto& [relative, executable] : replaced)
            skip.insert(relative);
        LinkTree(target, assembled, skip, [this] { SwapStep("assembling"); });

        for (const auto& [relative, executable] : replaced) {
            if (relative == APP_DATA_DIR) {
                if (std::filesystem::exists(std::filesystem::symlink_status(target / APP_DATA_DIR, error)))
                    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Clearing directory \"%s\"...",
                                                 APP_DATA_DIR);
                Log::instance()->addInternal(LogLevel::INFO, "AppManager: Updating directory \"%s\"...", APP_DATA_DIR);
            } else {
                Log::instance()->addInternal(LogLevel::INFO,
                                             executable ? "AppManager: Updating executable \"%s\"..."
                                                        : "AppManager: Updating file \"%s\"...",
                                             relative.c_str());
            }
            // A link in the assembled folder must not lead the package's
            // file into the installed one.
            const std::filesystem::path place = DescribedExecutable(assembled, relative.string());
            std::filesystem::create_directories(place.parent_path());
            std::filesystem::rename(source / relative, place);
            if (executable)
                MakeBinaryExecutable(place);
        }
        // The folder took the installed one's mode; the installed files (linked)
        // may come from an install before modes were restricted.
        RestrictModes(assembled);
        CheckAppFolder(assembled, true, "Could not update app \"" + target.filename().string() + "\"");
        SwapStep("assembled");
        SyncAppsFileSystem();

        std::filesystem::rename(target, swap / "old");
        SwapStep("aside");
        try {
            std::filesystem::rename(assembled, target);
        } catch (const std::exception&) {
            std::filesystem::rename(swap / "old", target, error);
            throw;
        }
        SwapStep("swapped");
    } catch (const std::exception&) {
        // A swap that cannot be undone now waits for the next start.
        if (!swap.empty() && std::filesystem::exists(std::filesystem::symlink_status(target, error)))
            std::filesystem::remove_all(swap, error);
        // The app stays registered with the files it has now.
        if (installed.named)
            LoadApp(target, true);
        throw;
    }
    return {target, swap, installed.named ? name : std::string(), nullptr};
}

void AppManager::CommitUpdate(const Placed& placed)
{
    std::error_code error;
    std::filesystem::remove_all(placed.swap / "old", error);
    SwapStep("removed");
    std::filesystem::remove_all(placed.swap, error);
    if (error)
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "AppManager: Could not remove the old version of app directory \"%s\": %s",
                                     placed.target.filename().c_str(), error.message().c_str());
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Update of app \"%s\" finished", placed.oldName.c_str());
}

void AppManager::SyncAppsFileSystem()
{
    const int fd = ::open(m_AppsDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::syncfs(fd);
    ::close(fd);
}

std::filesystem::path AppManager::BackupApp(const std::string& name)
{
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Creating backup of app \"%s\"...", name.c_str());
    try {
        const std::shared_ptr<App> app = GetApp(name);
        if (!app)
            throw std::runtime_error("Could not create backup of app \"" + name +
                                     "\": does not exist or is not loaded");
        const std::filesystem::path& folder = app->GetFolder();
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error))
            throw std::runtime_error("Could not zip app directory \"" + folder.string() + "\": does not exist");
        const std::filesystem::path archive = CreateTempUniqueDir() / (name + ".zip");
        Compression::Zip(m_AppsDirectory, folder, archive);
        if (!std::filesystem::exists(archive, error))
            throw std::runtime_error("Target zip file does not exist");
        return archive;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Could not backup app: %s", e.what());
        throw std::runtime_error(e.what());
    }
}

void AppManager::InstallAppAsync(const std::filesystem::path& package, InstallSucceeded success, InstallFailed failure,
                                 bool update)
{
    RunWorker([this, package, success = std::move(success), failure = std::move(failure), update] {
        // The result is reported once the job lock is free again, so that a
        // client may start its next job as soon as it hears of this one.
        std::optional<std::string> error;
        {
            std::unique_lock job(m_JobMutex, std::try_to_lock);
            if (!job.owns_lock()) {
                error = "another app is still being processed";
            } else {
                try {
                    InstallApp(package, update);
                } catch (const std::exception& e) {
                    error = e.what();
                }
            }
        }
        if (!error) {
            if (success)
                success();
        } else if (failure) {
            failure(package, *error);
        }
    });
}

void AppManager::BackupAppAsync(const std::string& name, BackupFinished success, BackupFinished failure)
{
    RunWorker([this, name, success = std::move(success), failure = std::move(failure)] {
        std::optional<std::string> error;
        std::string text;
        {
            std::unique_lock job(m_JobMutex, std::try_to_lock);
            if (!job.owns_lock()) {
                error = "another app is still being processed";
            } else {
                try {
                    text = BackupApp(name).string();
                    const std::string data = m_DataDirectory.string();
                    if (text.starts_with(data) && text.size() > data.size())
                        text.erase(0, data.size() + 1);
                } catch (const std::exception& e) {
                    error = e.what();
                }
            }
        }
        if (!error) {
            if (success)
                success(name, text);
        } else if (failure) {
            failure(name, *error);
        }
    });
}

} // namespace Zorvan::Apps
