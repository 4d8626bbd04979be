// CMD keywords of the file list, deletion, upload and download. Every name
// is taken relative to the data folder and may not leave it (see
// CRIFileTransfer.h). Listing and downloading are open to every
// connection; deleting and uploading are the active connection's.

#include "cri/CRIFileTransfer.h"
#include "cri/CRIRows.h"
#include "cri/CRIServer.h"

#include "config/StateSingleton.h"
#include "core/Base64.h"
#include "core/FileReplace.h"
#include "core/Filesystem.h"
#include "core/Log.h"

#include <charconv>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace Zorvan {

namespace {

using Logging::LogLevel;

// The length of the reply's closing " CRIEND".
constexpr std::size_t FrameEndLength = 7;

Log& Logger() { return *Log::instance(); }

// The text from begin to the frame end's " CRIEND" ("" when none is left).
std::string_view UpToFrameEnd(std::string_view text, std::size_t begin)
{
    // The first test keeps the unsigned subtraction from wrapping round on a text shorter than
    // seven characters. The last seven characters are dropped by count and not compared with "
    // CRIEND".
    if (text.size() < FrameEndLength || begin >= text.size() - FrameEndLength)
        return {};
    // With 42 characters and begin 31 the end lies at 35, so the four characters from 31 to 34 are
    // returned. The view points into the request's text and copies nothing.
    return text.substr(begin, text.size() - FrameEndLength - begin);
}

// ---- ListFiles ----------------------------------------------------------------------------------

void ListFiles(CRIServer& connection, CRIRequest& request)
{
    // The id stays -1 when the scan reads none, and the error reply then carries -1.
    int id = -1;
    std::string folder;
    // %1023s ends at the first blank, so a folder name with a blank in it cannot be listed by this
    // keyword.
    if (!request.Scan("CRISTART %d CMD ListFiles %1023s", &id, &folder).Complete(2)) {
        connection.SendCmdError(id, "invalid format");
        return;
    }
    const std::filesystem::path data = CRIDataFolder();
    std::string text = folder;
    try {
        // Throws for a name that leads out of the data folder. The catch below answers that just
        // like a missing folder, so the client cannot tell the two apart.
        const std::filesystem::path full = CRIResolveDataName(data, folder);
        const std::string dataText = data.generic_string();
        // Not sorted and not recursive: files and folders as the folder
        // yields them.
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(full)) {
            // An upload under way (or one a killed run left) is no file yet.
            if (Filesystem::IsUploadTemporaryName(entry.path().filename().native()))
                continue;
            // The reply has forward slashes only and no quotation marks, whatever the name on the
            // disk holds.
            std::string name;
            for (const char c : entry.path().generic_string()) {
                if (c != '"')
                    name += c == '\\' ? '/' : c;
            }
            // Cuts the entry down to its name relative to the data folder. With "/opt/app/Data"
            // (13 characters) the entry "/opt/app/Data/Programs/a.xml" is cut at 0 + 13 + 1 = 14
            // and gives "Programs/a.xml". The min keeps substr from throwing when nothing follows
            // the folder.
            const std::size_t at = name.find(dataText);
            if (at != std::string::npos)
                name = name.substr(std::min(name.size(), at + dataText.size() + 1));
            // The text began as the folder in the client's own spelling, so the reply names the
            // folder first and then its entries, each after one blank.
            text += " " + name;
        }
    } catch (const std::exception&) {
        // An exception halfway through the listing also ends here: the entries gathered so far are
        // dropped and the client gets the error alone.
        connection.SendCmdError(id, "path does not exist");
        return;
    }
    connection.SendToClient(id, "INFO FileList " + text);
}

// ---- DeleteFile ---------------------------------------------------------------------------------

void DeleteFile(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    std::string name;
    if (!request.Scan("CRISTART %d CMD DeleteFile %1023s", &id, &name).Complete(2))
        return;
    // Every refusal from here on goes through this lambda, so the log and the client get the same
    // reason, and each caller returns right after it.
    auto refuse = [&](const std::string& reason) {
        Logger().addInternal(LogLevel::ERROR, "CRI-Server: Could not delete file '%s': %s", name.c_str(),
                             reason.c_str());
        connection.SendCmdError(id, "could not delete file: " + reason);
    };
    const std::filesystem::path data = CRIDataFolder();
    std::filesystem::path clean;
    try {
        // CleanupPath may throw on a name it does not accept; its message becomes the reason of
        // the refusal.
        clean = Filesystem::CleanupPath(std::filesystem::path(name));
    } catch (const std::exception& e) {
        refuse(e.what());
        return;
    }
    // Joining a path that has a root would drop the data folder and yield that path alone. Until
    // the checks below have passed, full is therefore only a candidate, and the log line before
    // them says what was asked for, not what was done.
    const std::filesystem::path full = data / clean;
    Logger().addInternal(LogLevel::INFO, "CRI-Server: Deleting file '%s'...", full.string().c_str());
    // Links on the way are followed: one leading out of the folder does not
    // make a name inside it.
    if (clean.has_root_path() || !CRIIsInsideData(data, full)) {
        refuse("path is not in Data");
        return;
    }
    // Comes after the containment test and applies to names that lie inside the data folder but
    // belong to the app manager.
    if (Filesystem::IsAppManagerFolder(data, full)) {
        refuse("the app manager's own folder");
        return;
    }
    std::error_code error;
    // status follows links and reports a missing file through its type, which is why the error
    // code needs no test here and exists() can pick between the two reasons.
    const std::filesystem::file_status status = std::filesystem::status(full, error);
    if (!std::filesystem::is_regular_file(status)) {
        refuse(std::filesystem::exists(status) ? "not a file" : "file does not exist");
        return;
    }
    // remove takes away a link itself, not the file it points to. It returns false without an
    // error when the file vanished after the status test, hence the second reason.
    if (!std::filesystem::remove(full, error) || error) {
        refuse(error ? error.message() : std::string("file does not exist"));
        return;
    }
    connection.SendCmdAck(id);
}

// ---- Upload ---------------------------------------------------------------------------------------

// A refused upload: logged, told to every client and answered.
void RefuseUpload(CRIServer& connection, int id, LogLevel level, const std::string& text)
{
    // The text goes in as an argument of "%s", so a percent sign in a client's file name is not
    // read as a format.
    Logger().addInternal(level, "CRI-Server: %s", text.c_str());
    StateSingleton::ServerSetMessage("CRI-Server: " + text);
    connection.SendCmdError(id, text);
}

// Creates the folders on the way to the file; false (answered) when one
// cannot be made.
bool MakeFolders(CRIServer& connection, int id, const std::string& full)
{
    // Visits each folder prefix from the top down. For "/d/Data/a/b.txt" these are "/d", "/d/Data"
    // and "/d/Data/a"; the last name has no slash behind it and is left to the caller. Starting at
    // 1 skips the leading slash of an absolute path and keeps slash - 1 a valid index.
    for (std::size_t slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1)) {
        // Two slashes in a row mean an empty folder name, as in "a//b", and end the upload.
        if (full[slash - 1] == '/') {
            RefuseUpload(connection, id, LogLevel::ERROR, "Invalid path: " + full);
            return false;
        }
        const std::string part = full.substr(0, slash);
        std::error_code error;
        // Links are followed, so a link to a folder counts as a folder. UploadFileInit has checked
        // before this call that such links stay inside the data folder.
        const std::filesystem::file_status status = std::filesystem::status(part, error);
        if (std::filesystem::is_directory(status))
            continue;
        if (std::filesystem::exists(status)) {
            RefuseUpload(connection, id, LogLevel::ERROR,
                         "Could not create path '" + part + "': exists but is no directory");
            return false;
        }
        // The folders above exist by now, so one level is made per pass. When a later level fails,
        // those already made stay.
        std::filesystem::create_directories(part, error);
        if (error) {
            RefuseUpload(connection, id, LogLevel::ERROR, "Could not create path '" + part + "': " + error.message());
            return false;
        }
    }
    return true;
}

// Opens an upload that the following UploadFileLine or UploadFileChunk requests fill and
// UploadFileFinish ends. The state of the connection's one CRIUpload is reset before the request
// is even parsed, so a malformed UploadFileInit also ends an upload under way.
void UploadFileInit(CRIServer& connection, CRIRequest& request)
{
    CRIUpload& upload = connection.Upload();
    upload.m_UploadAnnouncedCount = 0;
    upload.m_UploadIndex = 0;
    upload.m_UploadBytes = 0;
    upload.m_UploadCorrupted = false;
    // An earlier upload that was never finished leaves its target as it was.
    upload.Discard();

    int id = -1;
    std::string name;
    int count = 0;
    int mode = 0;
    // The mode is optional: id, name and count must be there, a fourth value may follow. The name
    // ends at the first blank.
    const CRIScanResult read =
        request.Scan("CRISTART %d CMD UploadFileInit %511s %d %d CRIEND", &id, &name, &count, &mode);
    if (!read.Complete(3)) {
        Logger().addInternal(LogLevel::ERROR, "CRI-Server: Received incomplete UploadFileInit message");
        connection.SendCmdError(id, "incomplete message");
        return;
    }
    // With three values read, no mode was given and the upload is text. A mode other than 1 means
    // text as well.
    if (read.count < 4)
        mode = 0;
    // Stored before the checks because the later log lines and the closing summary take the name
    // from here.
    upload.m_UploadFileName = name;
    upload.m_UploadBase64 = mode == 1;
    Logger().addInternal(LogLevel::INFO, std::string());
    Logger().addInternal(LogLevel::INFO, "CRI-Server: Starting file upload: %s, %d, %s", name.c_str(), count,
                         upload.m_UploadBase64 ? "base64" : "text");
    // Used only in the summary of a text upload; it is not compared with the number of lines that
    // arrive.
    upload.m_UploadAnnouncedCount = count;

    const std::filesystem::path data = CRIDataFolder();
    const std::string full = (data / name).string();
    // The steps below work on full as the client spelled it, not on the cleaned path that
    // CRIResolveDataName checks, so no ".." may be left in it. The test looks at the whole text
    // and also refuses a name such as "a..b".
    if (name.find("..") != std::string::npos) {
        RefuseUpload(connection, id, LogLevel::INFO, "Invalid path: " + full + ", must not be relative!");
        return;
    }
    try {
        // Its scratch space and process records are the app manager's
        // alone: what a client put there would be taken for its own.
        if (Filesystem::IsAppManagerFolder(data, CRIResolveDataName(data, name)))
            throw std::invalid_argument("the app manager's own folder");
    } catch (const std::exception& e) {
        RefuseUpload(connection, id, LogLevel::ERROR, "Invalid path: " + full + ", " + e.what());
        return;
    }
    // Must stay behind the checks above, since this is the first step that changes anything on the
    // disk.
    if (!MakeFolders(connection, id, full))
        return;
    std::error_code error;
    // A folder or a device of that name is refused here. A regular file may exist already; it is
    // replaced when UploadFileFinish commits.
    if (std::filesystem::exists(full, error) && !std::filesystem::is_regular_file(full, error)) {
        RefuseUpload(connection, id, LogLevel::ERROR, "Could not open file '" + full + "': not a file");
        return;
    }
    std::string reason;
    if (!upload.m_UploadFile->Open(full, reason, true)) {
        RefuseUpload(connection, id, LogLevel::ERROR, "Could not open file '" + full + "': " + reason);
        return;
    }
    Logger().addInternal(LogLevel::INFO, "   Full path: %s", full.c_str());
    // Sent only once the file is open, so a client that waits for it finds the upload ready for
    // its first line or chunk.
    connection.SendCmdAck(id);
}

// Writes to the upload's file within its size limit; false (the upload
// removed and the request answered) when it cannot.
bool WriteUpload(CRIServer& connection, int id, std::string_view bytes, bool newline)
{
    // The one place that writes upload data, for lines and chunks alike. On false the caller must
    // return without answering, as the error has been sent already.
    CRIUpload& upload = connection.Upload();
    const std::uint64_t limit = upload.m_SizeLimitBytes.load();
    // The newline counts towards the limit, and reaching the limit exactly is allowed. With a
    // limit of 10 and 8 bytes stored, two bytes and a newline make 11 and stop the upload, while
    // two bytes alone still fit.
    const std::uint64_t size = upload.m_UploadFile->Size() + bytes.size() + (newline ? 1 : 0);
    std::string reason;
    if (size > limit) {
        Logger().addInternal(LogLevel::ERROR, "CRI-Server: Upload of %s stopped, larger than %llu bytes",
                             upload.m_UploadFileName.c_str(), static_cast<unsigned long long>(limit));
        upload.Discard();
        connection.SendCmdError(id, "file too large, upload stopped");
        return false;
    }
    // Bytes and newline are two writes; when the first fails the second is not tried, and reason
    // holds the message of the one that failed.
    if (!upload.m_UploadFile->Write(bytes.data(), bytes.size(), reason) ||
        (newline && !upload.m_UploadFile->Write("\n", 1, reason))) {
        Logger().addInternal(LogLevel::ERROR, "CRI-Server: Upload of %s stopped: %s", upload.m_UploadFileName.c_str(),
                             reason.c_str());
        upload.Discard();
        connection.SendCmdError(id, "could not write file: " + reason);
        return false;
    }
    return true;
}

// Appends one line and its newline, whatever mode the upload was opened in. A line carries no
// index, so m_UploadIndex merely counts here, and UploadFileChunk compares its index with the same
// counter.
void UploadFileLine(CRIServer& connection, CRIRequest& request)
{
    CRIUpload& upload = connection.Upload();
    const int id = request.Id();
    if (!upload.IsOpen()) {
        connection.SendCmdError(id, "file is not open");
        return;
    }
    // "CRISTART <id> CMD UploadFileLine " is 29 characters and the id; the
    // line keeps its blanks.
    const std::string_view text = request.Text();
    // The id runs from position 9, behind "CRISTART ", to the next blank. In "CRISTART 12 CMD
    // UploadFileLine G1 X CRIEND" that blank is at 11, the id has 2 characters and the line starts
    // at 31, which gives "G1 X". A line without text gives "" and writes just the newline.
    const std::size_t idLength = text.find(' ', 9) == std::string_view::npos ? 0 : text.find(' ', 9) - 9;
    const std::string line(UpToFrameEnd(text, 29 + idLength));
    Logger().addInternal(LogLevel::INFO, "   File upload line %d: %s", upload.m_UploadIndex, line.c_str());
    if (!WriteUpload(connection, id, line, true))
        return;
    ++upload.m_UploadIndex;
    connection.SendCmdAck(id);
}

// Takes "UploadFileChunk <index> <data>". The data is decoded and written as bytes in base64 mode
// and written as a line with a newline otherwise. A wrong index does not stop the upload; it is
// remembered, and UploadFileFinish then drops the file.
void UploadFileChunk(CRIServer& connection, CRIRequest& request)
{
    CRIUpload& upload = connection.Upload();
    // Unlike UploadFileLine, a chunk without an open upload gets no reply.
    if (!upload.IsOpen())
        return;
    const int id = request.Id();
    const std::string_view text = request.Text();
    const std::size_t keyword = text.find("UploadFileChunk", 1);
    // 16 is the keyword's 15 letters and the blank behind it. In "CRISTART 5 CMD UploadFileChunk 3
    // QUJD CRIEND" the keyword is at 15, the index at 31 and its blank at 32, so the data starts
    // at 33. When the keyword is not found, indexBegin is npos, which fails the size test below
    // and ends in the error reply.
    const std::size_t indexBegin = keyword == std::string_view::npos ? keyword : keyword + 16;
    const std::size_t blank = indexBegin < text.size() ? text.find(' ', indexBegin) : std::string_view::npos;
    if (blank == std::string_view::npos) {
        Logger().addInternal(LogLevel::ERROR, "File upload: could not parse message");
        connection.SendCmdError(id, "invalid message");
        return;
    }
    const std::string_view indexText = text.substr(indexBegin, blank - indexBegin);
    int index = -1;
    const auto parsed = std::from_chars(indexText.data(), indexText.data() + indexText.size(), index);
    // The whole token must be a number that fits an int. Text such as "3x" becomes -1, which does
    // not match the counter, as that starts at 0 and goes up.
    if (parsed.ec != std::errc() || parsed.ptr != indexText.data() + indexText.size())
        index = -1;
    // The counter goes up by one per written chunk and does not jump to the client's index. After
    // chunks 0, 1 and 3 it expects 3 while the client sends 4, so each following chunk is a
    // mismatch too. The warning is therefore limited by AllowClientWarning, and the flag stays set
    // until the next UploadFileInit.
    if (index != upload.m_UploadIndex) {
        if (connection.AllowClientWarning())
            Logger().addInternal(LogLevel::WARN, "File upload: Incorrect chunk index, data may be corrupted!");
        upload.m_UploadCorrupted = true;
    }
    // A long upload keeps the connection alive without ALIVEJOG.
    connection.ResetWatchdog();
    const std::string_view chunk = UpToFrameEnd(text, blank + 1);
    if (upload.m_UploadBase64) {
        const std::vector<unsigned char> bytes = Base64::Decode(std::string(chunk));
        Logger().addInternal(LogLevel::INFO, "   File upload chunk %d, %d bytes", index,
                             static_cast<int>(bytes.size()));
        // Only a view on the decoded bytes, so bytes must outlive the write.
        const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!WriteUpload(connection, id, view, false))
            return;
        // Added after the write has succeeded; the summary reports this sum for base64 uploads.
        upload.m_UploadBytes += static_cast<long long>(bytes.size());
    } else {
        const std::string line(chunk);
        Logger().addInternal(LogLevel::INFO, "   File upload line %d: %s", index, line.c_str());
        if (!WriteUpload(connection, id, line, true))
            return;
        upload.m_UploadBytes += static_cast<long long>(line.size()) + 1;
    }
    ++upload.m_UploadIndex;
    // A chunk with a wrong index is acknowledged like any other; the client learns of the gap from
    // the reply to UploadFileFinish.
    connection.SendCmdAck(id);
}

// Ends the upload in one of two ways: Commit puts the new content in the target's place, or
// Discard drops it after a gap in the chunks. Until this call the target still has its earlier
// content.
void UploadFileFinish(CRIServer& connection, CRIRequest& request)
{
    CRIUpload& upload = connection.Upload();
    const int id = request.Id();
    if (!upload.IsOpen()) {
        connection.SendCmdError(id, "file is not open");
        return;
    }
    // Base64 uploads report the bytes written, text uploads the line count announced by
    // UploadFileInit.
    std::string summary = upload.m_UploadFileName + " uploaded, ";
    summary += upload.m_UploadBase64 ? std::to_string(upload.m_UploadBytes) + " bytes"
                                     : std::to_string(upload.m_UploadAnnouncedCount) + " lines";
    if (upload.m_UploadCorrupted) {
        // A gap in the chunks: the earlier file stays as it was.
        summary += ", possibly corrupted!";
        upload.Discard();
        connection.SendCmdError(id, "missing chunk, file may be corrupted");
    } else {
        std::string reason;
        if (upload.m_UploadFile->Commit(reason)) {
            connection.SendCmdAck(id);
        } else {
            // Replaces the success text built above, so log and display do not report a file that
            // was not put in place.
            summary = upload.m_UploadFileName + " not uploaded: " + reason;
            connection.SendCmdError(id, "could not write file: " + reason);
        }
    }
    Logger().addInternal(LogLevel::INFO, "%s", summary.c_str());
    Logger().addInternal(LogLevel::INFO, std::string());
    StateSingleton::DisplayAndServerSetMessage(summary);
}

// ---- Download ------------------------------------------------------------------------------------

void DownloadFile(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    int mode = 0;
    if (!request.Scan("CRISTART %d CMD DownloadFile %i", &id, &mode).Complete(2)) {
        Logger().addInternal(LogLevel::ERROR, "CRIServer: Download failed, could not parse request");
        connection.SendCmdError(id, "Could not parse request");
        return;
    }
    // The name runs from the blank after the mode to the frame end, so it
    // may hold blanks.
    const std::string_view text = request.Text();
    // Finds the fifth blank, the one behind the mode. In "CRISTART 7 CMD DownloadFile 1 my
    // file.txt CRIEND" it is at 29, and the text from there, trimmed, is "my file.txt". Without a
    // name the fifth blank belongs to the frame end, so UpToFrameEnd returns nothing and the
    // request is refused.
    std::size_t blank = std::string_view::npos;
    for (int i = 0; i < 5; ++i) {
        blank = text.find(' ', blank == std::string_view::npos ? 0 : blank + 1);
        if (blank == std::string_view::npos)
            break;
    }
    std::string_view name = blank == std::string_view::npos ? std::string_view() : UpToFrameEnd(text, blank);
    while (!name.empty() && name.front() == ' ')
        name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
    if (name.empty()) {
        Logger().addInternal(LogLevel::ERROR, "CRIServer: Download failed, could not parse file name in request");
        connection.SendCmdError(id, "Invalid file name");
        return;
    }
    // Only the form of the request has been checked so far; HandleDownload checks the name and the
    // mode and sends the reply.
    connection.HandleDownload(id, mode, std::string(name));
}

CRIRow Row(const char* keyword, CRIHandler handle, CRIGuard guard)
{
    return CRIRow{keyword, std::move(handle), guard, CRIMatch::Exact};
}

} // namespace

// The guards given here are what keeps passive connections from changing files: DispatchRows skips
// an ActiveOnly row for them, and the handlers do not test the role themselves. A new keyword that
// writes or deletes needs ActiveOnly as well.
void AddCRIFileRows(CRIRowTable& table)
{
    const CRIKind kind = CRIKind::CMD;
    table.Add(kind, Row("ListFiles", ListFiles, CRIGuard::Any));
    table.Add(kind, Row("DeleteFile", DeleteFile, CRIGuard::ActiveOnly));
    table.Add(kind, Row("UploadFileInit", UploadFileInit, CRIGuard::ActiveOnly));
    table.Add(kind, Row("UploadFileLine", UploadFileLine, CRIGuard::ActiveOnly));
    table.Add(kind, Row("UploadFileChunk", UploadFileChunk, CRIGuard::ActiveOnly));
    table.Add(kind, Row("UploadFileFinish", UploadFileFinish, CRIGuard::ActiveOnly));
    table.Add(kind, Row("DownloadFile", DownloadFile, CRIGuard::Any));
}

} // namespace Zorvan
