// The app file transfer: uploads into and downloads out of the data folder.

#include "apps/AppFilePath.h"
#include "apps/AppManager.h"

#include "core/FileReplace.h"
#include "core/Log.h"

#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace Zorvan::Apps {

using Logging::LogLevel;

// Only forwards; ServeUpload takes the abstract reader interface, so it can also be driven by a
// reader that is not a live gRPC stream.
grpc::Status AppManager::UploadFile(grpc::ServerContext* context,
                                    grpc::ServerReader<zorvanapp::UploadFileRequest>* reader,
                                    zorvanapp::UploadFileResponse* response)
{
    return ServeUpload(context, reader, response);
}

// Takes one upload from its first chunk to the commit. The first chunk fixes the names, settles
// the target and opens the temporary file; then every chunk, the first included, is checked
// against the size limit and appended. The target changes only in Commit, after the reader has run
// dry and the call has proved not to be cancelled. Once the temporary file or its folder exists,
// each failing exit must pass through cleanUp, directly or by way of refuse.
grpc::Status AppManager::ServeUpload(grpc::ServerContext* context,
                                     grpc::ServerReaderInterface<zorvanapp::UploadFileRequest>* reader,
                                     zorvanapp::UploadFileResponse* response)
{
    zorvanapp::UploadFileRequest chunk;
    // The bytes go to a temporary file beside the target (never the
    // system's temporary folder, which may be another file system), which
    // replaces the target only when the whole upload arrived.
    Filesystem::ReplacementFile file;
    std::string appName;
    std::string fileName;
    std::filesystem::path target;
    // The parent folder this upload created; removed again when it fails.
    std::filesystem::path createdFolder;
    // The order matters: the temporary file lies inside the created folder, and remove deletes a
    // folder only when it is empty. If something else has been put there meanwhile, the removal
    // fails and the folder stays, which is why the error is ignored. This may also run before
    // anything was opened, as when the first chunk names an app that is not enabled.
    const auto cleanUp = [&] {
        file.Discard();
        if (!createdFolder.empty()) {
            std::error_code ignored;
            std::filesystem::remove(createdFolder, ignored);
        }
    };
    // For failures the app should read in the reply: it cleans up, fills in the error and yields
    // status OK for the caller to return.
    const auto refuse = [&](const std::string& error) {
        cleanUp();
        response->set_success(false);
        response->set_error(error);
        return grpc::Status::OK;
    };

    // Declared at function scope so that it covers the whole upload, while the guard in the block
    // below covers only the wait for the first chunk.
    const AppStreamLimits::Stream thread(m_StreamLimits);
    if (!thread)
        return m_StreamLimits.RefuseStream("Upload");
    bool read = false;
    {
        // The first chunk names the app; it must come in time.
        AppStreamLimits::Silent silent(m_StreamLimits, context);
        if (!silent)
            return m_StreamLimits.RefuseSilent("Upload");
        // Blocks until a chunk arrives or the stream ends; false means that no chunk came.
        read = reader->Read(&chunk);
        // Nothing needs cleaning up on this way out, since neither file nor folder has been made
        // yet.
        if (const std::optional<grpc::Status> ended = silent.End())
            return *ended;
    }
    // Still true after the loop when no chunk arrived, which tells an empty stream from a finished
    // one.
    bool first = true;
    for (; read; read = reader->Read(&chunk)) {
        // Asked again for each chunk, so an app that is disabled midway loses its upload at the
        // next chunk instead of completing it.
        if (!IsAppRequestValid(chunk.app_name())) {
            cleanUp();
            return STATUS_CANCELLED_APP_NOT_ENABLED;
        }
        if (first) {
            first = false;
            // Copied because the next Read overwrites chunk, while these names are needed in log
            // lines up to the end. The file name in later chunks is not looked at.
            appName = chunk.app_name();
            fileName = chunk.filename();
            const char* const app = appName.c_str();
            const char* const name = fileName.c_str();
            try {
                Log::instance()->addInternal(LogLevel::INFO, "AppManager: App '%s': Starting upload of file '%s'", app,
                                             name);
                // A separate lookup from the validity check above, so the result may be null; an
                // empty path then takes the place of the app's folder.
                const std::shared_ptr<App> caller = GetApp(appName);
                const AppFilePath path =
                    ResolveAppFilePath(m_DataDirectory, m_AppsDirectory,
                                       caller ? caller->GetFolder() : std::filesystem::path(), fileName);
                // The cases differ only in their log lines; the reply text comes from
                // ResolveAppFilePath. Only None leaves the switch, and only then is path.target
                // filled.
                switch (path.refusal) {
                case AppFilePath::Refusal::None: break;
                case AppFilePath::Refusal::InvalidDirectory:
                    Log::instance()
                        ->addInternal(LogLevel::WARN,
                                      "AppManager: App '%s' tried to upload file '%s' to invalid directory: %s", app,
                                      name, path.error.c_str());
                    return refuse(path.error);
                case AppFilePath::Refusal::Empty:
                    Log::instance()->addInternal(LogLevel::WARN,
                                                 "AppManager: App '%s' tried to upload file with empty path", app);
                    return refuse(path.error);
                case AppFilePath::Refusal::Outside:
                    Log::instance()
                        ->addInternal(LogLevel::WARN,
                                      "AppManager: App '%s' tried to upload file '%s' outside Data directory", app,
                                      name);
                    return refuse(path.error);
                case AppFilePath::Refusal::OtherApp:
                    Log::instance()
                        ->addInternal(LogLevel::WARN,
                                      "AppManager: App '%s' tried to upload file '%s' to directory of another app", app,
                                      name);
                    return refuse(path.error);
                }
                target = path.target;
                std::error_code error;
                // A missing target is fine and becomes a new file. Links are followed, so a link
                // to a folder is refused just like the folder itself.
                const std::filesystem::file_status status = std::filesystem::status(target, error);
                if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
                    Log::instance()
                        ->addInternal(LogLevel::WARN,
                                      "AppManager: App '%s' failed to upload file '%s': exists but is no file", app,
                                      name);
                    return refuse("exists but is no file");
                }
                // The temporary file lives beside the target, so its folder
                // (one level) is made now rather than at the end.
                const std::filesystem::path parent = target.parent_path();
                const std::filesystem::file_status parentStatus = std::filesystem::status(parent, error);
                // Only the last level is made. If just "logs" is missing, "logs/run.txt" works; if
                // "logs" and "logs/old" are both missing, "logs/old/run.txt" is refused.
                if (!std::filesystem::exists(parentStatus)) {
                    // Also false, without an error, when the folder has appeared since the check
                    // above. The upload is refused then too, so createdFolder never names a folder
                    // that somebody else made.
                    if (!std::filesystem::create_directory(parent, error) || error) {
                        Log::instance()->addInternal(LogLevel::ERROR,
                                                     "AppManager: Failed to move temporary file '%s' to '%s': %s",
                                                     parent.c_str(), target.c_str(), error.message().c_str());
                        return refuse("could not move temporary file");
                    }
                    // Set only once this call has made the folder; otherwise cleanUp could remove
                    // an empty folder that was there before.
                    createdFolder = parent;
                } else if (!std::filesystem::is_directory(parentStatus)) {
                    return refuse("path is no directory");
                }
                std::string openError;
                // On failure, refuse also removes the folder that may just have been created for
                // this file.
                if (!file.Open(target, openError, true)) {
                    Log::instance()->addInternal(LogLevel::WARN,
                                                 "AppManager: App '%s' failed to open file '%s' for uploading: %s", app,
                                                 name, openError.c_str());
                    return refuse("could not open file");
                }
            } catch (const std::exception& e) {
                Log::instance()->addInternal(LogLevel::ERROR, "AppManager: App '%s' failed to upload file '%s': %s",
                                             app, name, e.what());
                // An exception bypasses refuse, so the cleanup has to be called by hand here.
                cleanUp();
                return {grpc::StatusCode::CANCELLED, "exception while opening file for upload", e.what()};
            }
        }
        // Tested before writing, so the temporary file never grows past the limit; reaching it
        // exactly is allowed. With a limit of 100 and 90 bytes written, a chunk of 10 passes and
        // one of 11 ends the upload. The limit is loaded for each chunk, so a change also applies
        // to uploads already running.
        if (file.Size() + chunk.data().size() > m_UploadSizeLimitBytes.load()) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: App '%s' failed to upload file '%s': file too large",
                                         appName.c_str(), fileName.c_str());
            return refuse("file too large");
        }
        std::string writeError;
        // A failed write, for instance on a full disk, gives up the whole upload; the old target
        // is still untouched.
        if (!file.Write(chunk.data().data(), chunk.data().size(), writeError)) {
            Log::instance()->addInternal(LogLevel::ERROR, "AppManager: App '%s' failed to upload file '%s': %s",
                                         appName.c_str(), fileName.c_str(), writeError.c_str());
            return refuse("could not write file");
        }
    }

    // No file was opened and no folder made, so this returns without cleanUp.
    if (first) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: App failed to upload file: no chunks received!");
        return {grpc::StatusCode::CANCELLED, "no chunks received", ""};
    }
    // A client that went away has not finished sending: its part never
    // replaces the target.
    if (context->IsCancelled()) {
        Log::instance()->addInternal(LogLevel::WARN, "AppManager: App '%s' cancelled the upload of file '%s'",
                                     appName.c_str(), fileName.c_str());
        cleanUp();
        return grpc::Status::CANCELLED;
    }
    // Fetched ahead of Commit, so the log line below can name the temporary file whatever state a
    // failed Commit leaves the object in.
    const std::string temporary = file.TemporaryPath();
    std::string commitError;
    // From success onwards cleanUp must not run any more: the created folder now holds the
    // finished file. On failure, refuse discards the temporary file and the folder.
    if (!file.Commit(commitError)) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Failed to move temporary file '%s' to '%s': %s",
                                     temporary.c_str(), target.c_str(), commitError.c_str());
        return refuse("could not move temporary file");
    }
    ::sync();
    // Reported only after sync has returned. On Linux that call waits for pending writes of all
    // mounted file systems, so the reply can be slow while the disks are busy.
    response->set_success(true);
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: File '%s' successfully uploaded", fileName.c_str());
    return grpc::Status::OK;
}

// Only forwards, as UploadFile does, so that ServeDownload can work with the abstract writer
// interface.
grpc::Status AppManager::DownloadFile(grpc::ServerContext* context, const zorvanapp::DownloadFileRequest* request,
                                      grpc::ServerWriter<zorvanapp::DownloadFileResponse>* writer)
{
    return ServeDownload(context, request, writer);
}

// Checks the app, the stream limit, the path and the file in that order, then sends the content
// chunk by chunk. Errors travel in the same stream as the data, as a message with success false.
// One can follow good chunks when reading fails midway, so a client has to look at the flag of
// every message and not just the first.
grpc::Status AppManager::ServeDownload(grpc::ServerContext* /*context*/, const zorvanapp::DownloadFileRequest* request,
                                       grpc::ServerWriterInterface<zorvanapp::DownloadFileResponse>* writer)
{
    // The request names the app from the start, so this check can come before a stream is taken;
    // an upload learns the name only from its first chunk.
    const std::shared_ptr<App> caller = IsAppRequestValid(request->app_name());
    if (!caller)
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    // A caller that does not read holds the thread while it writes.
    const AppStreamLimits::Stream thread(m_StreamLimits);
    if (!thread)
        return m_StreamLimits.RefuseStream("Download");
    const char* const app = request->app_name().c_str();
    const char* const name = request->filename().c_str();
    zorvanapp::DownloadFileResponse message;
    // The result of Write is ignored because the call ends here whether or not the client still
    // listens.
    const auto refuse = [&](const std::string& error) {
        message.set_success(false);
        message.set_error(error);
        writer->Write(message);
        return grpc::Status::OK;
    };
    try {
        Log::instance()->addInternal(LogLevel::INFO, "AppManager: App '%s': Starting download of file '%s'", app, name);
        const AppFilePath path =
            ResolveAppFilePath(m_DataDirectory, m_AppsDirectory, caller->GetFolder(), request->filename());
        // The same mapping as in ServeUpload: own log line per refusal, reply text from the path
        // check.
        switch (path.refusal) {
        case AppFilePath::Refusal::None: break;
        case AppFilePath::Refusal::InvalidDirectory:
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: App '%s' tried to download file '%s' from invalid directory: %s",
                                         app, name, path.error.c_str());
            return refuse(path.error);
        case AppFilePath::Refusal::Empty:
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: App '%s' tried to download file '%s' with empty path", app, name);
            return refuse(path.error);
        case AppFilePath::Refusal::Outside:
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: App '%s' tried to download file '%s' outside Data directory", app,
                                         name);
            return refuse(path.error);
        case AppFilePath::Refusal::OtherApp:
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: App '%s' tried to download file '%s' to directory of another app",
                                         app, name);
            return refuse(path.error);
        }
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(path.target, error);
        if (!std::filesystem::exists(status)) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: App '%s' failed to download file '%s': does not exist", app,
                                         name);
            return refuse("file does not exist");
        }
        // Besides folders this keeps out named pipes, where opening for reading could block until
        // a writer turns up.
        if (!std::filesystem::is_regular_file(status)) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: App '%s' failed to download file '%s': is no regular file", app,
                                         name);
            return refuse("item is no regular file");
        }
        std::ifstream in(path.target, std::ios::binary);
        if (!in) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: App '%s' failed to open file '%s' for downloading", app, name);
            return refuse("could not open file");
        }
        // Full chunks, then one shorter (possibly empty) one.
        std::string buffer(DownloadChunkBytes, '\0');
        // A read that comes up short sets eof and fail, which ends the loop, but only after the
        // bytes counted by gcount have been sent. With chunks of 4 bytes, a file of 10 goes out as
        // 4, 4 and 2, one of 8 as 4, 4 and 0, and an empty file as a single empty message.
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            message.set_success(true);
            message.set_data(buffer.data(), static_cast<std::size_t>(in.gcount()));
            // A client that went away reads no more.
            if (!writer->Write(message))
                return grpc::Status::OK;
        }
        // The loop also ends on a read error; eof is what marks a complete file.
        if (!in.eof()) {
            // Removes the data of the last chunk, since refuse sets only the flag and the error
            // text and would otherwise send those bytes again.
            message.Clear();
            return refuse("failed to read");
        }
        Log::instance()->addInternal(LogLevel::INFO, "AppManager: File '%s' successfully downloaded", name);
        return grpc::Status::OK;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "AppManager: App '%s' failed to download files from directory '%s': %s", app, name,
                                     e.what());
        // No error message goes into the stream here, so the client learns of the failure from the
        // status alone; chunks already sent can't be recalled.
        return {grpc::StatusCode::CANCELLED, "exception in DownloadFile", e.what()};
    }
}

} // namespace Zorvan::Apps
