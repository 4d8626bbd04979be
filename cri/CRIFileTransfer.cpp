/*
 * Confines file names sent by clients to the data folder and sends files from it to a client in
 * the background. A download request is checked and acknowledged on the connection's reader
 * thread, then queued for one worker thread, which sends the files one after another as an Init
 * line, numbered chunks and a Finished line. The mutex guards the queue and the stop and busy
 * flags, and the condition variable wakes the worker and cuts its waits short. The worker uses the
 * connection throughout, so it must be joined before the connection goes away. For uploads there
 * is only the holder of the open file and its abort.
 */
#include "cri/CRIFileTransfer.h"

#include "config/StateSingleton.h"
#include "core/Base64.h"
#include "core/FileReplace.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "cri/CRIServer.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zorvan {

using Logging::LogLevel;

// ---- Names ---------------------------------------------------------------------------------

std::filesystem::path CRIDataFolder() { return StateSingleton::Instance().m_RootPath / "Data"; }

// Tests the spelling of the path first and then the links on the way, because a path that looks
// inside can still lead out through a link. A path whose end does not exist yet counts as inside,
// which uploads to new files need.
bool CRIIsInsideData(const std::filesystem::path& data, const std::filesystem::path& full)
{
    try {
        if (!Filesystem::IsParentPath(data, full))
            return false;
        // The data folder may itself be reached through a link, so link targets are compared with
        // its resolved form and not with data as given.
        const std::filesystem::path root = std::filesystem::weakly_canonical(data);
        // Each existing entry on the way that is a link must resolve into
        // the folder; behind the first missing entry nothing exists yet.
        std::filesystem::path current = data;
        for (const std::filesystem::path& element : full.lexically_relative(data)) {
            if (element.empty() || element == ".")
                continue;
            current /= element;
            std::error_code error;
            // symlink_status looks at the entry itself, so a dangling link counts as existing and
            // goes on to canonical, which throws. With status it would look like a missing entry
            // and pass.
            const std::filesystem::file_status status = std::filesystem::symlink_status(current, error);
            if (error || !std::filesystem::exists(status))
                break;
            // A link to another place inside the folder passes. One from the data folder to "/etc"
            // resolves to "/etc", which is not below root, and is refused.
            if (std::filesystem::is_symlink(status) &&
                !Filesystem::IsParentPath(root, std::filesystem::canonical(current)))
                return false;
        }
        return true;
    } catch (...) {
        // canonical throws for a dangling link or a loop.
        return false;
    }
}

// Returns the full path for a client's name or throws, so callers need a handler for
// std::exception. A name with a root is refused before the join, since joining it would discard
// data.
std::filesystem::path CRIResolveDataName(const std::filesystem::path& data, const std::string& name)
{
    const std::filesystem::path clean = Filesystem::CleanupPath(std::filesystem::path(name));
    if (clean.has_root_path())
        throw std::invalid_argument("path is not in Data");
    const std::filesystem::path full = data / clean;
    if (!CRIIsInsideData(data, full))
        throw std::invalid_argument("path is not in Data");
    return full;
}

// ---- Upload ----------------------------------------------------------------------------------

CRIUpload::CRIUpload()
    : m_UploadFile(std::make_unique<Filesystem::ReplacementFile>()),
      m_SizeLimitBytes(CRIServer::DefaultUploadSizeLimitBytes)
{
}

// Defaulted here, where FileReplace.h is included, because a unique_ptr can only delete a type
// that is complete at that point.
CRIUpload::~CRIUpload() = default;

bool CRIUpload::IsOpen() const { return m_UploadFile->IsOpen(); }

void CRIUpload::Discard() { m_UploadFile->Discard(); }

// ---- Download ----------------------------------------------------------------------------------

namespace {

// A file opened for a download: only a regular file, opened without
// blocking, so that a FIFO or a device put there meanwhile can never hold
// the download thread (and the listener that joins it) in open or read.
class DownloadFile {
public:
    explicit DownloadFile(const std::string& path)
        : m_Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY))
    {
        struct stat status {};
        // Asks the open descriptor and not the path, so the answer is about the very file that
        // will be read. The -1 makes the object count as not open and keeps the destructor from
        // closing the descriptor twice.
        if (m_Fd >= 0 && (::fstat(m_Fd, &status) != 0 || !S_ISREG(status.st_mode))) {
            ::close(m_Fd);
            m_Fd = -1;
        }
    }
    ~DownloadFile()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    // A copy would hold the same descriptor, and both destructors would close it.
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    bool IsOpen() const { return m_Fd >= 0; }
    // Up to size bytes; 0 at the end or on an error.
    std::size_t Read(char* data, std::size_t size)
    {
        std::size_t filled = 0;
        while (m_Fd >= 0 && filled < size) {
            // read may deliver less than asked for, so the loop goes on until the block is full.
            // Only the last block of a file is then short, barring a read error.
            const ssize_t got = ::read(m_Fd, data + filled, size - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        return filled;
    }
    // The next line without its newline; false at the end (a final newline
    // gives no empty last line).
    bool ReadLine(std::string& line)
    {
        line.clear();
        for (;;) {
            // The buffer is used up and has to be refilled. A line that crosses the end of the
            // buffer is collected piece by piece in line, so its length is not bound to the
            // buffer's size.
            if (m_Next == m_Filled) {
                m_Next = 0;
                m_Filled = Read(m_Buffer, sizeof m_Buffer);
                // For "ab\ncd" the first call gives "ab"; the second has "cd" when the file ends
                // and still returns true; the third has nothing and returns false. True with an
                // empty line therefore means a blank line in the file.
                if (m_Filled == 0)
                    return !line.empty();
            }
            const char* begin = m_Buffer + m_Next;
            const char* end = m_Buffer + m_Filled;
            const char* newline = std::find(begin, end, '\n');
            line.append(begin, newline);
            m_Next = static_cast<std::size_t>(newline - m_Buffer);
            if (newline != end) {
                ++m_Next;
                return true;
            }
        }
    }

private:
    int m_Fd;
    // ReadLine reads ahead into this buffer, so a direct Read after it on the same object would
    // miss the bytes still held here.
    char m_Buffer[4096];
    std::size_t m_Next = 0;
    std::size_t m_Filled = 0;
};

// The client left (or its connection is being stopped) mid-transfer: not a
// fault of ours, so INFO.
void LogClientLeft()
{
    Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: Lost connection during file download");
}

} // namespace

CRIDownloads::CRIDownloads(CRIServer& connection) : m_Connection(connection) {}

CRIDownloads::~CRIDownloads() { StopAndJoin(); }

// Returns false when stopped or full; the transfer under way counts as one of the pending. The
// worker is started by the first request, so a connection without downloads has no extra thread.
// Nothing here clears m_Stop, so no worker is started again after StopAndJoin.
bool CRIDownloads::Queue(int mode, std::filesystem::path path)
{
    std::lock_guard lock(m_Mutex);
    if (m_Stop || m_Queue.size() + (m_Busy ? 1 : 0) >= MaxPendingDownloads)
        return false;
    m_Queue.push_back(Request{mode, std::move(path)});
    if (!m_Thread.joinable())
        m_Thread = std::thread([this] { Run(); });
    m_Wake.notify_all();
    return true;
}

std::size_t CRIDownloads::Pending() const
{
    std::lock_guard lock(m_Mutex);
    return m_Queue.size() + (m_Busy ? 1 : 0);
}

// The thread is moved out under the lock and joined without it, as the worker needs the mutex to
// see m_Stop and would otherwise never end. A second call finds nothing to join. The worker must
// not call this itself.
void CRIDownloads::StopAndJoin()
{
    std::thread thread;
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
        m_Queue.clear();
        thread.swap(m_Thread);
    }
    m_Wake.notify_all();
    if (thread.joinable())
        thread.join();
}

void CRIDownloads::Run()
{
    std::unique_lock lock(m_Mutex);
    for (;;) {
        m_Wake.wait(lock, [this] { return m_Stop || !m_Queue.empty(); });
        // Tested before the queue is touched, since a stop also wakes the wait while the queue is
        // empty.
        if (m_Stop)
            return;
        Request request = std::move(m_Queue.front());
        m_Queue.pop_front();
        // Set under the same lock as the pop, so Pending never sees a moment in which the request
        // is neither queued nor busy.
        m_Busy = true;
        // The transfer takes the mutex itself in Continue, WaitForRoom and Pause, so it must not
        // be held here. It also lets the reader queue further requests meanwhile.
        lock.unlock();
        // A connection that has stopped sends nothing more; what it queued
        // is dropped.
        if (m_Connection.IsRunning()) {
            if (request.mode == 1)
                DownloadBase64(request.path.string());
            else
                DownloadText(request.path.string());
        }
        lock.lock();
        m_Busy = false;
    }
}

bool CRIDownloads::Continue()
{
    if (!m_Connection.IsRunning())
        return false;
    std::lock_guard lock(m_Mutex);
    return !m_Stop;
}

// Holds the worker back while the connection has more than QueueLimitBytes to send, so a large
// file does not pile up in memory for a slow client. It looks again every 2 ms and gives up with
// false once the connection or the downloads stop.
bool CRIDownloads::WaitForRoom()
{
    std::unique_lock lock(m_Mutex);
    while (m_Connection.GetQueuedBytes() > QueueLimitBytes) {
        if (m_Stop || !m_Connection.IsRunning())
            return false;
        m_Wake.wait_for(lock, std::chrono::milliseconds(2));
    }
    return !m_Stop;
}

bool CRIDownloads::Pause()
{
    const std::chrono::milliseconds pause(m_ChunkPauseMs.load());
    if (pause.count() <= 0)
        return true;
    std::unique_lock lock(m_Mutex);
    // wait_for returns the predicate's value: true means stopped, so the result is negated. A stop
    // ends the pause early.
    return !m_Wake.wait_for(lock, pause, [this] { return m_Stop; });
}

// Sends the file in blocks of ChunkBytes, each encoded on its own. Two and a half blocks give
// chunks 0, 1 and 2 and then Finished with 3. When the client leaves midway, no Finished line is
// sent.
void CRIDownloads::DownloadBase64(const std::string& path)
{
    DownloadFile in(path);
    m_Connection.SendToClient("CMD DownloadFileInit 1");
    std::string block(ChunkBytes, '\0');
    unsigned chunks = 0;
    long long total = 0;
    while (in.IsOpen()) {
        const std::size_t count = in.Read(block.data(), block.size());
        if (count == 0)
            break;
        total += static_cast<long long>(count);
        if (!WaitForRoom() || !Continue()) {
            LogClientLeft();
            return;
        }
        // Only count bytes are encoded, because the last block is usually shorter and the rest of
        // the buffer still holds the block before it.
        m_Connection.SendToClientLowPrio("CMD DownloadFileChunk " + std::to_string(chunks) + " " +
                                         Base64::Encode(block.data(), count));
        ++chunks;
        if (!Continue() || !Pause()) {
            LogClientLeft();
            return;
        }
    }
    m_Connection.SendToClientLowPrio("CMD DownloadFileFinished " + std::to_string(chunks));
    Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: Finished download of %s in %u chunks (%lld bytes)",
                                 path.c_str(), chunks, total);
}

// One chunk per line, without the newline and not encoded. The chunk pause does not apply here;
// only WaitForRoom slows the transfer.
void CRIDownloads::DownloadText(const std::string& path)
{
    DownloadFile in(path);
    m_Connection.SendToClient("CMD DownloadFileInit 0");
    unsigned lines = 0;
    std::string line;
    while (in.ReadLine(line)) {
        if (!WaitForRoom() || !Continue()) {
            LogClientLeft();
            return;
        }
        m_Connection.SendToClientLowPrio("CMD DownloadFileChunk " + std::to_string(lines) + " " + line);
        ++lines;
    }
    m_Connection.SendToClientLowPrio("CMD DownloadFileFinished " + std::to_string(lines));
}

// ---- The connection's part -------------------------------------------------------------------

void CRIServer::HandleDownload(int id, int mode, const std::string& name)
{
    // A refusal: its warning (within the client's budget) and the error.
    const auto refuse = [&](const std::string& line, const std::string& reason) {
        if (AllowClientWarning())
            Log::instance()->addInternal(LogLevel::WARN, line);
        SendCmdError(id, reason);
    };
    const std::filesystem::path data = CRIDataFolder();
    std::filesystem::path full;
    try {
        full = CRIResolveDataName(data, name);
    } catch (const std::exception& e) {
        refuse("CRI-Server: Download refused: " + name + ": " + e.what(),
               std::string("Invalid file name: ") + e.what());
        return;
    }
    std::error_code error;
    // An error while looking also reads as not found, as the overload with an error code returns
    // false then.
    if (!std::filesystem::exists(full, error)) {
        refuse("CRI-Server: Download failed: could not find " + full.string(), "File \"" + name + "\" not found.");
        return;
    }
    // A FIFO, a device, a socket or a folder would block the transfer or
    // send nothing sensible.
    if (!std::filesystem::is_regular_file(full, error)) {
        refuse("CRI-Server: Download refused: " + full.string() + " is not a regular file",
               "File \"" + name + "\" is not a regular file.");
        return;
    }
    // Other modes are acknowledged and send nothing.
    if (mode != 0 && mode != 1) {
        SendCmdAck(id);
        return;
    }
    // Only this reader queues, so the room seen here is still there after
    // the acknowledgement, which must go out before the transfer's lines.
    if (m_Downloads->Pending() >= CRIDownloads::MaxPendingDownloads) {
        refuse("CRI-Server: Download of " + full.string() + " refused, " +
                   std::to_string(CRIDownloads::MaxPendingDownloads) + " downloads waiting",
               "too many downloads waiting");
        return;
    }
    SendCmdAck(id);
    // The result needs no test: only this thread adds requests and the worker only lowers the
    // count, so it can be false only when the downloads were stopped meanwhile, and then nothing
    // is to be sent.
    m_Downloads->Queue(mode, full);
}

// WriteUpload loads the limit for each write, so a new value also applies to an upload already
// under way.
void CRIServer::SetUploadSizeLimit(std::uint64_t bytes) { m_Upload->m_SizeLimitBytes.store(bytes); }

void CRIServer::SetDownloadChunkPause(std::chrono::milliseconds pause) { m_Downloads->SetChunkPause(pause); }

std::size_t CRIServer::GetPendingDownloads() const { return m_Downloads->Pending(); }

// Does nothing without an open upload. Otherwise the unfinished content is dropped and the target
// keeps what it had, as only a commit replaces it.
void CRIServer::AbortUpload()
{
    if (!m_Upload->IsOpen())
        return;
    Log::instance()->addInternal(LogLevel::WARN, "CRI-Server: Upload of %s aborted, connection closed",
                                 m_Upload->m_UploadFileName.c_str());
    m_Upload->Discard();
}

} // namespace Zorvan
