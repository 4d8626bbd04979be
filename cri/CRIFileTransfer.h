#pragma once
// Files of the data folder ("<root>/Data") as CRI clients reach them: the
// confinement of client names to that folder, the upload state of a
// connection and its download thread.
//
// Names. A client name is normalised lexically (a name that climbs above
// the folder is refused with "first path segment is '..'"), must be
// relative ("path is not in Data") and may pass no symbolic link that leads
// out of the data folder, dangles or loops ("path is not in Data"). The app
// manager's own folders (Apps/Temp, Apps/.processes) take no upload and no
// deletion ("the app manager's own folder").
//
// Upload. The bytes go to a locked temporary file beside the target
// (".<name>.upload.XXXXXX", which ListFiles leaves out and the next start
// removes when a killed run left it), which replaces the target only at a
// clean finish; a gap in the chunks, a new init, the size limit, a write
// failure or the end of the connection remove it and leave the earlier file
// as it was.
//
// Download. Each connection has at most one download thread, started with
// its first download; the requests of the connection queue there and run
// one after another (at most MaxPendingDownloads accepted and not yet
// finished). A transfer ends early when the connection stops running, and
// it waits while the connection's send queues hold more than
// QueueLimitBytes, so a large file never fills them.
//
// Threads: CRIUpload belongs to the connection's reader. CRIDownloads:
// Queue and Pending [reader], StopAndJoin [manager] (never on its own
// thread), the transfers on its own thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Filesystem {
class ReplacementFile;
}

namespace Zorvan {

class CRIServer;

// The data folder: the state object's root path joined with "Data".
std::filesystem::path CRIDataFolder();

// True when full (data / a relative name) lies in data with every existing
// symbolic link on the way followed; a link that dangles or loops is not.
bool CRIIsInsideData(const std::filesystem::path& data, const std::filesystem::path& full);

// data / name for a client's name; std::invalid_argument with the reason
// ("first path segment is '..'", "path is not in Data") when refused.
std::filesystem::path CRIResolveDataName(const std::filesystem::path& data, const std::string& name);

// The upload of one connection (reader thread only).
class CRIUpload {
public:
    CRIUpload();
    ~CRIUpload();
    CRIUpload(const CRIUpload&) = delete;
    CRIUpload& operator=(const CRIUpload&) = delete;

    // While it is open an upload is running.
    bool IsOpen() const;
    // Removes the temporary file of a running upload; the target stays.
    void Discard();

    std::string m_UploadFileName;
    int m_UploadAnnouncedCount = 0;
    int m_UploadIndex = 0;
    long long m_UploadBytes = 0;
    bool m_UploadBase64 = false;
    bool m_UploadCorrupted = false;
    // The temporary file beside the target.
    std::unique_ptr<Filesystem::ReplacementFile> m_UploadFile;
    // [setup] Bytes an upload may write at most.
    std::atomic<std::uint64_t> m_SizeLimitBytes;
};

class CRIDownloads {
public:
    static constexpr std::size_t ChunkBytes = 10240;
    static constexpr std::size_t MaxPendingDownloads = 8;
    // Text the connection may have queued before a transfer waits.
    static constexpr std::size_t QueueLimitBytes = 1024 * 1024;
    static constexpr std::chrono::milliseconds DefaultChunkPause{25};

    explicit CRIDownloads(CRIServer& connection);
    // StopAndJoin.
    ~CRIDownloads();
    CRIDownloads(const CRIDownloads&) = delete;
    CRIDownloads& operator=(const CRIDownloads&) = delete;

    // [reader] Queues a transfer (mode 1 Base64, else text) of a full path,
    // starting the thread on first use; false when MaxPendingDownloads are
    // pending or the downloads have been stopped.
    bool Queue(int mode, std::filesystem::path path);
    // Downloads accepted and not finished.
    std::size_t Pending() const;
    // Ends the running transfer early, drops the queued ones and joins.
    void StopAndJoin();
    // [setup] Pause after each Base64 chunk.
    void SetChunkPause(std::chrono::milliseconds pause) { m_ChunkPauseMs.store(pause.count()); }

    // The two transfer forms, on the download thread.
    void DownloadBase64(const std::string& path);
    void DownloadText(const std::string& path);

private:
    struct Request {
        int mode;
        std::filesystem::path path;
    };
    void Run();
    // False once the connection stopped running or StopAndJoin came.
    bool Continue();
    // Waits while the send queues are full; false when the transfer ends.
    bool WaitForRoom();
    // Sleeps for the pause unless stopped; false when the transfer ends.
    bool Pause();

    CRIServer& m_Connection;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::deque<Request> m_Queue; // m_Mutex
    bool m_Busy = false; // m_Mutex
    bool m_Stop = false; // m_Mutex
    std::thread m_Thread; // m_Mutex
    std::atomic<long long> m_ChunkPauseMs{DefaultChunkPause.count()};
};

} // namespace Zorvan
