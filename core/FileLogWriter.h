#pragma once
// The rotating log files log01.txt (current) to log05.txt (oldest). Every
// process start and every full file shift the files by one number.
//
// A file holds whole lines only: a line the disk took only in part is cut
// off again. Lines that cannot be written (a full or read-only disk, a
// folder that cannot hold the file) are counted; each later line tries
// again (a file that could not be opened is opened anew at most once per
// second), and the first line that goes through is preceded by one that
// says how many were lost and why.

#include "core/Clock.h"
#include "core/LogWriter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace Zorvan::Logging {

class FileLogWriter : public ILogWriter {
public:
    static constexpr uint32_t DefaultMaxFileLength = 10000;
    static constexpr uint32_t MinMaxFileLength = 100;
    static constexpr uint32_t DefaultRotationFileCount = 5;

    // Keeps its files in folder (the working folder when empty) and rotates
    // at once: the previous run's files move up by one, a new log01.txt
    // begins with its header.
    explicit FileLogWriter(const std::filesystem::path& folder = {});
    ~FileLogWriter() override;
    FileLogWriter(const FileLogWriter&) = delete;
    FileLogWriter& operator=(const FileLogWriter&) = delete;

    // One log line; the thread whose line fills the file rotates. Failures
    // go to standard error, never to the caller.
    void Write(const std::string& text, LogLevel level) override;

    // Lines per file; at least 100. Safe while other threads log.
    void SetMaxFileLength(uint32_t lineCount);
    uint32_t GetMaxFileLength() const { return maxFileLength.load(); }

    // Files kept, the current one included (at least 1); deletes log files
    // numbered above it.
    void SetRotationFileCount(uint32_t fileCount);
    uint32_t GetRotationFileCount() const;

    // Name of the file of index i (number i + 1): "log01.txt" for 0.
    std::string GetFileName(uint32_t index) const;
    const std::filesystem::path& GetFolder() const { return folder; }

    // Shifts the files by one and begins a new current file.
    void RotateFiles();
    // Deletes the files of this writer's name pattern numbered above the
    // rotation count; other files are left alone.
    void DeleteAdditionalFiles();
    // Flushes and closes the current file; later lines are reported lost
    // and no new file is opened.
    void CloseFile();
    // [setup] The clock that paces the attempts to open a file again
    // (tests); empty: the steady clock.
    void SetClock(ClockFunction clock);
    // Lines lost since the last one that was written (0 while all go through).
    uint64_t GetLostLineCount() const;
    // How long a file that could not be opened waits for the next attempt.
    static constexpr std::chrono::seconds ReopenInterval{1};

    const std::string fileNamePattern = "log%02d.txt";

protected:
    // [any] Deletes one log file (rotation drops the oldest this way); a missing
    // file is no error. Called with the writer's lock held; virtual so that
    // a test can keep what rotation drops.
    virtual void DeleteFile(const std::string& name);

private:
    void RotateFiles_Implementation();
    void DeleteAdditionalFiles_Implementation();
    void CloseFile_Implementation();
    void MoveFile(const std::string& from, const std::string& to);
    void WriteHeader();
    // Reports into the open file (plain, no time or level), then stderr.
    void ReportError(const std::string& message);
    // Appends text whole or not at all (a torn rest is cut off); false with
    // errno set when it was not written.
    bool Append(const std::string& text);
    // A line could not be written: counted, reported once.
    void Lose(const char* reason);
    // Before a line while lines are lost: the file opened again when due,
    // then the notice of the lost lines. False when the line cannot go
    // through now.
    bool Recover();
    std::string PathOf(uint32_t index) const;
    // The number n when name is exactly the name of number n, else -1.
    long long FileNumber(const std::string& name) const;

    // A file that cannot be written is reported once on stderr, not again
    // for every lost line.
    bool m_WriteFailureReported = false;
    // Lines lost since the last written one, and the reason of the first.
    uint64_t m_LostLines = 0;
    std::string m_LostReason;
    // Why the current file could not be opened (empty while it is open).
    std::string m_OpenFailure;
    // CloseFile was called: no file is opened again.
    bool m_Closed = false;
    ClockFunction m_Clock;
    SteadyTime m_LastOpenAttempt{};

    std::filesystem::path folder;
    uint32_t rotationFileCount = DefaultRotationFileCount;
    std::atomic<uint32_t> maxFileLength{DefaultMaxFileLength};
    uint32_t lineCount = 0; // log lines in the current file, header not counted
    // The current file (opened for appending), -1 when none is open, and
    // the bytes of whole lines in it.
    int m_Fd = -1;
    std::string m_Path;
    uint64_t m_Bytes = 0;
    mutable std::mutex mutex;
    const std::chrono::system_clock::time_point startupTime;
};

} // namespace Zorvan::Logging
