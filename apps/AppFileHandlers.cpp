// Listing and removing files of the data tree for apps: confined to the
// data folder and, inside the apps folder, to the app's own folder, with
// links followed. Refusals travel inside the reply with status OK.

#include "apps/AppManager.h"
#include "apps/AppPaths.h"

#include "core/FileReplace.h"
#include "core/Log.h"

#include <system_error>

namespace Zorvan::Apps {

using Logging::LogLevel;

// Checks the app, then the path, then the item, and fills entries only after that, so a refused
// reply never carries any. An exception takes another way out: the reply is cleared and the call
// ends with CANCELLED.
grpc::Status AppManager::ListFiles(grpc::ServerContext* /*context*/, const zorvanapp::ListFilesRequest* request,
                                   zorvanapp::ListFilesResponse* response)
{
    const std::shared_ptr<App> app = IsAppRequestValid(request->app_name());
    if (!app)
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const char* name = request->app_name().c_str();
    const std::string& requested = request->path();
    // Turns round the success that is set before the checks begin.
    const auto refuse = [&](const std::string& error) {
        response->set_success(false);
        response->set_error(error);
        return grpc::Status::OK;
    };
    response->set_success(true);
    try {
        // The last argument has a link at the path itself followed, so the verdict concerns the
        // folder that would really be read.
        const AppPath path = CheckAppPath(m_DataDirectory, m_AppsDirectory, app->GetFolder(), requested, true);
        switch (path.verdict) {
        case AppPath::Invalid:
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: App '%s' tried to list files from invalid directory: %s", name,
                                         path.error.c_str());
            return refuse(path.error);
        case AppPath::Outside:
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: App '%s' tried to list files outside Data directory", name);
            return refuse("access outside Data directory prohibited");
        case AppPath::OtherApp:
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: App '%s' tried to list files in directory of another app '%s'",
                                         name, requested.c_str());
            return refuse("access to Apps directory prohibited");
        // Lets through the data folder itself as well as paths inside it: an app may list the
        // root, although RemoveFiles refuses it.
        default: break;
        }
        std::error_code error;
        // The error_code form returns false instead of throwing, so an item whose status can't be
        // read is also reported as not existing.
        if (!std::filesystem::exists(path.full, error)) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: Failed to list files for app '%s': '%s' does not exist", name,
                                         requested.c_str());
            return refuse("item does not exist");
        }
        if (!std::filesystem::is_directory(path.full, error)) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: Failed to list files for app '%s': '%s' is no directory", name,
                                         requested.c_str());
            return refuse("item is no directory");
        }
        // Lists one level only, in no particular order. The iterator throws when the folder can't
        // be opened or read further, which leads to the catch below.
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(path.full)) {
            // An upload under way (or one a killed run left) is no file yet.
            if (Filesystem::IsUploadTemporaryName(entry.path().filename().native()))
                continue;
            auto* item = response->add_entries();
            // Only the bare name is sent; a client has to join it to the path it asked for.
            item->set_name(entry.path().filename().string());
            std::error_code statusError;
            // This status follows links: a link to a file is listed as File and a dangling one as
            // Other. Because errors go to statusError, one unreadable entry becomes Other instead
            // of ending the whole listing.
            const std::filesystem::file_status status = entry.status(statusError);
            item->set_type(std::filesystem::is_regular_file(status) ? zorvanapp::ListFilesResponse::DirectoryEntry::File
                               : std::filesystem::is_directory(status)
                               ? zorvanapp::ListFilesResponse::DirectoryEntry::Directory
                               : zorvanapp::ListFilesResponse::DirectoryEntry::Other);
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "AppManager: Failed to list files in directory '%s' for app '%s': %s",
                                     requested.c_str(), name, e.what());
        // Drops the entries gathered so far and the early success, so a partial listing can't pass
        // for a complete one.
        response->Clear();
        return {grpc::StatusCode::CANCELLED, e.what()};
    }
    return grpc::Status::OK;
}

// Works through the names in order and adds one result for each name it reaches. An invalid path,
// a missing item or a failed deletion lets the loop go on; an empty path, one outside the data
// folder or one of another app ends it. For "a", "" and "b", a is deleted, the empty name fails,
// and b is neither touched nor reported. Deletions already made are not undone.
grpc::Status AppManager::RemoveFiles(grpc::ServerContext* /*context*/, const zorvanapp::RemoveFilesRequest* request,
                                     zorvanapp::RemoveFilesResponse* response)
{
    const std::shared_ptr<App> app = IsAppRequestValid(request->app_name());
    if (!app)
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const char* name = request->app_name().c_str();
    response->set_success(true);
    try {
        for (const std::string& text : request->files()) {
            Log::instance()->addInternal(LogLevel::INFO, "AppManager: App '%s': Deleting file '%s'", name,
                                         text.c_str());
            auto* item = response->add_results();
            // Counts as failed until remove_all has returned, so each early exit below leaves a
            // correct result.
            item->set_success(false);
            // The entry itself is not followed: a link is removed as a link.
            const AppPath path = CheckAppPath(m_DataDirectory, m_AppsDirectory, app->GetFolder(), text, false);
            // The cleaned name can differ from the text the app sent, so results are best matched
            // by their position in the request.
            item->set_name(path.cleaned);
            // One failed item makes the whole reply unsuccessful, and nothing later sets it back
            // to true.
            const auto fail = [&](const std::string& error) {
                item->set_error(error);
                response->set_success(false);
            };
            const std::string full = path.full.string();
            if (path.verdict == AppPath::Invalid) {
                Log::instance()->addInternal(LogLevel::ERROR,
                                             "AppManager: App '%s' tried to list files from invalid directory: %s",
                                             name, path.error.c_str());
                fail(path.error);
                continue;
            }
            // remove_all on this path would take the entire data tree, so the request stops here.
            if (path.verdict == AppPath::DataFolder) {
                Log::instance()->addInternal(LogLevel::ERROR,
                                             "AppManager: App '%s' tried to remove files from empty path", name);
                fail("empty path");
                break;
            }
            if (path.verdict == AppPath::Outside) {
                Log::instance()->addInternal(LogLevel::ERROR,
                                             "AppManager: App '%s' tried to remove files outside Data directory", name);
                fail("access outside Data prohibited");
                break;
            }
            if (path.verdict == AppPath::OtherApp) {
                Log::instance()
                    ->addInternal(LogLevel::WARN,
                                  "AppManager: App '%s' tried to remove files in directory of another app '%s'", name,
                                  full.c_str());
                fail("access to Apps directory prohibited");
                break;
            }
            std::error_code error;
            // Doesn't follow links, in keeping with the path check above: a dangling link still
            // counts as present and can be removed.
            const std::filesystem::file_status status = std::filesystem::symlink_status(path.full, error);
            const bool removable = std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status) ||
                std::filesystem::is_symlink(status);
            if (!removable) {
                // Tells things that exist but are not removed here, such as sockets, pipes and
                // devices, from names with nothing behind them.
                if (std::filesystem::exists(status)) {
                    Log::instance()
                        ->addInternal(LogLevel::ERROR,
                                      "AppManager: App '%s' failed to remove files: '%s' is no file or directory", name,
                                      full.c_str());
                    fail("item is no file or directory");
                } else {
                    Log::instance()->addInternal(LogLevel::ERROR,
                                                 "AppManager: App '%s' failed to remove files: '%s' does not exist",
                                                 name, full.c_str());
                    fail("item does not exist");
                }
                continue;
            }
            // Has its own try so that a failed deletion is noted in this item's result and the
            // loop goes on. The outer catch would clear the results of all earlier items.
            try {
                // Deletes a folder with everything below it, and links inside it as links, without
                // touching their targets. If it throws midway, part of the folder may already be
                // gone.
                std::filesystem::remove_all(path.full);
                item->set_success(true);
            } catch (const std::exception& e) {
                Log::instance()->addInternal(LogLevel::ERROR,
                                             "AppManager: App '%s' failed to remove file or directory '%s': %s", name,
                                             full.c_str(), e.what());
                fail(e.what());
            }
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Failed to remove files for app '%s': %s", name,
                                     e.what());
        // What was deleted before the exception stays deleted, though the reply no longer lists
        // it.
        response->Clear();
        return {grpc::StatusCode::CANCELLED, "exception in RemoveFiles", e.what()};
    }
    return grpc::Status::OK;
}

} // namespace Zorvan::Apps
