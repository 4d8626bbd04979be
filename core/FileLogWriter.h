#pragma once
// The rotating log files log01.txt (current) to log05.txt (oldest). Every
// process start and every full file shift the files by one number.

#include "core/LogWriter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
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
    // Flushes and closes the current file; later lines are reported lost.
    void CloseFile();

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
    std::string PathOf(uint32_t index) const;
    // The number n when name is exactly the name of number n, else -1.
    long long FileNumber(const std::string& name) const;

    // A file that cannot be written is reported once on stderr, not again
    // for every lost line; set again when a file opens.
    bool m_WriteFailureReported = false;

    std::filesystem::path folder;
    uint32_t rotationFileCount = DefaultRotationFileCount;
    std::atomic<uint32_t> maxFileLength{DefaultMaxFileLength};
    uint32_t lineCount = 0; // log lines in the current file, header not counted
    std::ofstream stream;
    mutable std::mutex mutex;
    const std::chrono::system_clock::time_point startupTime;
};

} // namespace Zorvan::Logging
