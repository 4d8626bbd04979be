// App packages: installation and update from zip packages, backups of app
// folders, and the job threads both run on.

#include "apps/AppFilePath.h"
#include "apps/AppManager.h"
#include "apps/Compression.h"

#include "core/Configuration.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "core/RNG.h"

#include <tinyxml2.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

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

// Refuses a package folder whose description names an executable outside
// it, before anything of the package is placed.
void CheckDescribedExecutables(const std::filesystem::path& appFolder)
{
    const auto tree = Configuration::Configuration::LoadFromXMLFile((appFolder / App::CONFIG_FILE_NAME).string());
    for (const auto& app : tree->GetSubConfig("App"))
        for (const auto& executable : app->GetSubConfig("executable"))
            if (const auto path = executable->parameters.find("path"); path != executable->parameters.end())
                DescribedExecutable(appFolder, path->second);
}

// Puts the package's file over the installed one by one rename, so the
// installed file is either the old or the new one, never missing. False
// when the package has no such entry.
bool ReplaceFromPackage(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, error)))
        return false;
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::rename(from, to);
    return true;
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
    std::filesystem::rename(source, target);
    MakeBinariesExecutable(target);
}

void AppManager::InstallApp(const std::filesystem::path& package, bool update)
{
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Installing app...");
    std::filesystem::path work;
    std::vector<std::filesystem::path> installed;
    try {
        // Packages come from outside: a name below Data only, links
        // followed, listed and checked before unzip sees them.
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
        work = CreateTempUniqueDir();
        const Compression::PackageLimits limits{PackageEntryLimit, m_PackageSizeLimitBytes.load()};
        Compression::CheckPackage(Compression::ListPackage(resolved), limits);
        Compression::Unzip(m_AppsDirectory, resolved, work);
        Compression::CheckUnpacked(work, limits);

        const std::vector<std::filesystem::path> folders = CheckFolderForApps(work);
        if (folders.empty()) {
            const std::string message =
                "Could not install app(s): No apps in installation package. Is the directory structure correct?";
            Log::instance()->addInternal(LogLevel::ERROR, message);
            throw std::runtime_error(message);
        }
        for (const auto& folder : folders)
            CheckDescribedExecutables(folder);

        for (const auto& folder : folders) {
            const std::filesystem::path target = m_AppsDirectory / folder.filename();
            Log::instance()->addInternal(LogLevel::INFO, "Installing app directory \"%s\"", target.c_str());
            std::error_code error;
            if (!std::filesystem::exists(std::filesystem::symlink_status(target, error))) {
                InstallAppFromDirectory(folder, target);
            } else if (!std::filesystem::exists(
                           std::filesystem::symlink_status(target / App::CONFIG_FILE_NAME, error))) {
                Log::instance()->addInternal(
                    LogLevel::WARN,
                    "App directory \"%s\" exists but does not contain an app config file. Deleting directory.",
                    target.c_str());
                std::filesystem::remove_all(target);
                InstallAppFromDirectory(folder, target);
            } else if (!update) {
                throw std::runtime_error("Could not install app, directory \"" + folder.filename().string() +
                                         "\" exists");
            } else {
                UpdateAppFromDirectory(folder, target);
            }
            installed.push_back(target);
        }

        std::error_code error;
        std::filesystem::remove_all(work, error);
        if (error)
            Log::instance()->addInternal(
                LogLevel::ERROR,
                "AppManager: Could not delete temporary extraction directory \"%s\" after installing app: %s",
                work.c_str(), error.message().c_str());
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Could not install app: %s", e.what());
        // What a refused package unpacked does not wait for the next start.
        if (!work.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(work, ignored);
        }
        throw std::runtime_error(e.what());
    }
    for (const auto& target : installed)
        LoadApp(target, true);
    ::sync();
}

void AppManager::UpdateAppFromDirectory(const std::filesystem::path& source, const std::filesystem::path& target)
{
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Updating app to directory \"%s\"",
                                 target.filename().c_str());
    std::error_code error;
    if (!std::filesystem::is_directory(target, error))
        throw std::runtime_error("Could not update app, it is not installed");
    tinyxml2::XMLDocument installed;
    if (installed.LoadFile((target / App::CONFIG_FILE_NAME).c_str()) != tinyxml2::XML_SUCCESS)
        throw std::runtime_error("could not read app configuration file");
    const tinyxml2::XMLElement* const root = installed.FirstChildElement("App");
    if (!root)
        throw std::runtime_error("could not find element \"App\" in app configuration file");
    const char* const nameAttribute = root->Attribute("name");
    const std::string name = nameAttribute ? nameAttribute : "";
    std::set<std::string> executables;
    for (const tinyxml2::XMLElement* child = root->FirstChildElement("executable"); child;
         child = child->NextSiblingElement("executable"))
        if (const char* path = child->Attribute("path"))
            executables.insert(path);
    // Nothing is replaced or made executable outside the app's folder.
    for (const std::string& executable : executables) {
        DescribedExecutable(target, executable);
        DescribedExecutable(source, executable);
    }

    if (nameAttribute) {
        const std::shared_ptr<App> app = GetApp(name);
        const std::string enabled = "app \"" + name + "\" is enabled";
        if (app && app->m_Running.load())
            throw std::runtime_error(enabled);
        Log::instance()->addInternal(LogLevel::INFO, "AppManager: Updating app \"%s\"...", name.c_str());
        if (!UnloadApp(name))
            throw std::runtime_error(enabled);
    } else {
        Log::instance()->addInternal(
            LogLevel::WARN,
            "AppManager: Could not read name of app in path \"%s\", trying to update it without checking whether it is "
            "running!",
            target.c_str());
    }

    try {
        for (const char* file : {App::CONFIG_FILE_NAME.data(), APP_UI_FILE_NAME})
            if (std::filesystem::exists(std::filesystem::symlink_status(source / file, error))) {
                Log::instance()->addInternal(LogLevel::INFO, "AppManager: Updating file \"%s\"...", file);
                ReplaceFromPackage(source / file, target / file);
            }
        for (const std::string& executable : executables) {
            if (std::filesystem::exists(std::filesystem::symlink_status(source / executable, error))) {
                Log::instance()->addInternal(LogLevel::INFO, "AppManager: Updating executable \"%s\"...",
                                             executable.c_str());
                ReplaceFromPackage(source / executable, target / executable);
                MakeBinaryExecutable(target / executable);
            } else {
                Log::instance()
                    ->addInternal(LogLevel::WARN,
                                  "AppManager: app executable \"%s\" is defined in \"%s\" but does not exist "
                                  "in the app archive. Keeping the original file (if present).",
                                  executable.c_str(), App::CONFIG_FILE_NAME.data());
            }
        }
        // The app's stored data stays unless the package brings its own.
        if (std::filesystem::is_directory(source / APP_DATA_DIR, error)) {
            if (std::filesystem::exists(std::filesystem::symlink_status(target / APP_DATA_DIR, error))) {
                Log::instance()->addInternal(LogLevel::INFO, "AppManager: Clearing directory \"%s\"...", APP_DATA_DIR);
                std::filesystem::remove_all(target / APP_DATA_DIR);
            }
            Log::instance()->addInternal(LogLevel::INFO, "AppManager: Updating directory \"%s\"...", APP_DATA_DIR);
            std::filesystem::rename(source / APP_DATA_DIR, target / APP_DATA_DIR);
        }
    } catch (const std::exception&) {
        // The app stays registered with the files it has now.
        if (nameAttribute)
            LoadApp(target, true);
        throw;
    }
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Update of app \"%s\" finished", name.c_str());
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
