/*
 * Appends log lines to a numbered file and shifts the set of files by one when the current one is
 * full. A line goes from Write through Append to the descriptor; if that fails, Lose counts it,
 * and the next Write first passes through Recover, which reopens the file when due and appends a
 * notice of the loss. One mutex guards the descriptor and the counters. It is not recursive, so
 * the _Implementation methods and the private helpers expect it to be held and must not call a
 * public method that locks.
 */
#include "core/FileLogWriter.h"

#include "core/FileReplace.h"
#include "core/Version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace Zorvan::Logging {

namespace {

std::string CTimeText(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    char buffer[64];
    // ctime_r ends its text with a newline, which WriteHeader relies on to end the line, so the
    // fallback carries one too.
    if (ctime_r(&seconds, buffer) == nullptr)
        return "?\n";
    return buffer;
}

} // namespace

FileLogWriter::FileLogWriter(const std::filesystem::path& folder)
    : folder(folder), startupTime(std::chrono::system_clock::now())
{
    // The rotation reads folder and startupTime, both set before this body runs. During
    // construction its DeleteFile calls reach this class's version, not an override.
    std::lock_guard<std::mutex> guard(mutex);
    RotateFiles_Implementation();
}

FileLogWriter::~FileLogWriter()
{
    std::lock_guard<std::mutex> guard(mutex);
    CloseFile_Implementation();
}

void FileLogWriter::SetClock(ClockFunction clock)
{
    std::lock_guard<std::mutex> guard(mutex);
    m_Clock = std::move(clock);
}

uint64_t FileLogWriter::GetLostLineCount() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return m_LostLines;
}

bool FileLogWriter::Append(const std::string& text)
{
    if (m_Fd < 0) {
        errno = EBADF;
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = Filesystem::WriteThroughSeam(m_Fd, m_Path, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved first because ftruncate may change errno; a write of zero bytes sets none and
            // is taken as a full disk. With m_Bytes at 1000 and 30 of 80 bytes taken, the file is
            // cut back to 1000; if the cut fails, m_Bytes becomes 1030 to match the file.
            const int code = n == 0 ? ENOSPC : errno;
            // What the disk took of it goes again: the file keeps whole
            // lines. Should that fail, the next text follows the torn part.
            if (done > 0 && ::ftruncate(m_Fd, static_cast<off_t>(m_Bytes)) != 0)
                m_Bytes += done;
            errno = code;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    m_Bytes += text.size();
    return true;
}

void FileLogWriter::Lose(const char* reason)
{
    if (m_LostLines++ == 0)
        m_LostReason = reason;
    // The flag is cleared only in Recover, once the notice of the lost lines is in the file.
    if (!m_WriteFailureReported) {
        m_WriteFailureReported = true;
        std::cerr << "LOGGING ERROR: Failed to write to log file: " << reason << std::endl;
    }
}

bool FileLogWriter::Recover()
{
    if (m_Closed)
        return false;
    if (m_Fd < 0) {
        const SteadyTime now = ClockNow(m_Clock);
        if (now - m_LastOpenAttempt < ReopenInterval)
            return false;
        RotateFiles_Implementation();
        if (m_Fd < 0)
            return false;
    }
    // A file can be reopened before any line was lost; then there is nothing to announce.
    if (m_LostLines == 0)
        return true;
    char count[32];
    std::snprintf(count, sizeof(count), "%llu", static_cast<unsigned long long>(m_LostLines));
    const std::string notice =
        MakeLogLine(std::string("FileLogWriter: ") + count +
                        " log line(s) lost while the log file could not be written: " + m_LostReason,
                    LogLevel::WARN) +
        '\n';
    // On failure the count and the reason stay as they are, so the next line tries the notice
    // again with a higher count.
    if (!Append(notice))
        return false;
    ++lineCount;
    m_LostLines = 0;
    m_LostReason.clear();
    m_WriteFailureReported = false;
    return true;
}

void FileLogWriter::Write(const std::string& text, LogLevel level)
{
    // Formatted before the lock is taken, so other threads wait only for the file work.
    std::string line = MakeLogLine(text, level);
    line += '\n';

    std::lock_guard<std::mutex> guard(mutex);
    if ((m_Fd < 0 || m_LostLines > 0) && !Recover()) {
        // Without an open file the reason is the failed open or the close. With one, Recover
        // failed on its notice, so lines are already lost and their first reason still stands.
        Lose(m_Fd < 0 ? m_OpenFailure.c_str() : m_LostReason.c_str());
        return;
    }
    if (!Append(line)) {
        Lose(std::strerror(errno));
        return;
    }
    ++lineCount;
    // The count can step past the limit: at 99 of 100 lines, a loss notice makes it 100 and the
    // line itself 101. Lowering the limit while a file is in use does the same, hence >= and not
    // ==.
    if (lineCount >= maxFileLength.load())
        RotateFiles_Implementation();
}

void FileLogWriter::SetMaxFileLength(uint32_t lineCount)
{
    // The parameter hides the member lineCount here. The limit is atomic and needs no lock; a new
    // value is first compared after the next written line.
    maxFileLength.store(lineCount < MinMaxFileLength ? MinMaxFileLength : lineCount);
}

void FileLogWriter::SetRotationFileCount(uint32_t fileCount)
{
    std::lock_guard<std::mutex> guard(mutex);
    rotationFileCount = fileCount == 0 ? 1 : fileCount;
    DeleteAdditionalFiles_Implementation();
}

uint32_t FileLogWriter::GetRotationFileCount() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return rotationFileCount;
}

std::string FileLogWriter::GetFileName(uint32_t index) const
{
    // The number replaces the four characters "%02d" and takes at most 11 with its sign, so 10
    // extra bytes also cover the terminating zero.
    std::vector<char> buffer(fileNamePattern.size() + 10);
    int length = std::snprintf(buffer.data(), buffer.size(), fileNamePattern.c_str(), static_cast<int>(index + 1));
    if (length < 0)
        return std::string();
    return std::string(buffer.data());
}

std::string FileLogWriter::PathOf(uint32_t index) const { return (folder / GetFileName(index)).string(); }

void FileLogWriter::RotateFiles()
{
    std::lock_guard<std::mutex> guard(mutex);
    RotateFiles_Implementation();
}

void FileLogWriter::RotateFiles_Implementation()
{
    const uint32_t count = rotationFileCount;
    // With a single file the current one simply begins again, so that it
    // stays within its line limit.
    if (count >= 2) {
        // The oldest goes first, then the rest move from the top down, so no file overwrites one
        // that has yet to move. With a count of 5, log05 is deleted, then 04 becomes 05, 03
        // becomes 04 and 02 becomes 03; log01 follows after the close.
        DeleteFile(PathOf(count - 1));
        for (uint32_t n = count - 2; n >= 1; --n)
            MoveFile(PathOf(n), PathOf(n + 1));
    }
    // Closed only now, so that errors from the moves above can still be written into the old
    // current file.
    CloseFile_Implementation();
    if (count >= 2)
        MoveFile(PathOf(0), PathOf(1));

    // Set whether or not the open succeeds; Recover measures its waiting time from here.
    m_LastOpenAttempt = ClockNow(m_Clock);
    m_Path = PathOf(0);
    const std::string& path = m_Path;
    std::size_t allowed = 0;
    int fault = Filesystem::AskWriteFault(path, Filesystem::WriteStep::Create, 0, allowed);
    if (fault == 0) {
        // O_APPEND makes each write start at the end of the file. After Append has cut off a torn
        // line, a plain file offset would still point behind the cut and leave a gap.
        m_Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        fault = m_Fd < 0 ? errno : 0;
    }
    // Reset before WriteHeader, whose Append adds the header's bytes; a later cut would otherwise
    // use the old file's length.
    m_Bytes = 0;
    lineCount = 0;

    m_OpenFailure = m_Fd >= 0 ? std::string() : "cannot open " + path + ": " + std::strerror(fault);
    if (m_Fd >= 0) {
        WriteHeader();
    } else if (!m_WriteFailureReported) {
        // This line stands for every line the file writer loses until a
        // file opens again.
        m_WriteFailureReported = true;
        std::cerr << "Failed to open log file" << std::endl;
    }
}

void FileLogWriter::CloseFile()
{
    std::lock_guard<std::mutex> guard(mutex);
    CloseFile_Implementation();
    m_Closed = true;
    // Write passes this text to Lose as the reason for lines that arrive after the close.
    m_OpenFailure = "the log file was closed";
}

void FileLogWriter::CloseFile_Implementation()
{
    if (m_Fd < 0)
        return;
    ::close(m_Fd);
    m_Fd = -1;
}

void FileLogWriter::ReportError(const std::string& message)
{
    // Such a message adds to m_Bytes but not to lineCount, so it does not bring the next rotation
    // closer.
    if (m_Fd >= 0)
        Append(message + '\n');
    std::cerr << message << std::endl;
}

void FileLogWriter::MoveFile(const std::string& from, const std::string& to)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(from, error);
    if (status.type() == std::filesystem::file_type::not_found) {
        // Nothing to move up: the target must not survive either, or an old
        // file would reappear under a newer number.
        DeleteFile(to);
        return;
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        const int code = errno;
        // The source may vanish between the check and the rename; that is no error.
        if (code != ENOENT)
            ReportError("LOGGING ERROR: Failed to move log file '" + from + "' to '" + to +
                        "': " + std::strerror(code));
    }
}

void FileLogWriter::DeleteFile(const std::string& name)
{
    if (std::remove(name.c_str()) != 0) {
        const int code = errno;
        if (code != ENOENT)
            ReportError("LOGGING ERROR: Failed to delete log file '" + name + "': " + std::strerror(code));
    }
}

void FileLogWriter::DeleteAdditionalFiles()
{
    std::lock_guard<std::mutex> guard(mutex);
    DeleteAdditionalFiles_Implementation();
}

long long FileLogWriter::FileNumber(const std::string& name) const
{
    // The digits where the pattern has its number; the name counts only when
    // the pattern gives it back exactly ("log07.bak" and "log7.txt" are not
    // ours, "log100.txt" is).
    const std::size_t percent = fileNamePattern.find('%');
    const std::size_t conversion = fileNamePattern.find('d', percent);
    if (percent == std::string::npos || conversion == std::string::npos)
        return -1;
    const std::string prefix = fileNamePattern.substr(0, percent);
    const std::string suffix = fileNamePattern.substr(conversion + 1);
    // The name must be longer than prefix and suffix together, which leaves at least one digit for
    // stoi; an empty string would make it throw.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Nine digits are at most 999999999, which fits an int, so stoi cannot overflow.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int number = std::stoi(digits);
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof(buffer), fileNamePattern.c_str(), number);
    if (length < 0 || name != buffer)
        return -1;
    return number;
}

void FileLogWriter::DeleteAdditionalFiles_Implementation()
{
    // An empty path cannot be listed, although joining a file name to it works.
    const std::filesystem::path listed = folder.empty() ? std::filesystem::path(".") : folder;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(listed)) {
        if (!entry.is_regular_file())
            continue;
        const long long number = FileNumber(entry.path().filename().string());
        // Names that do not match the pattern give -1 and are skipped here as well. With a count
        // of 5, log05.txt stays and log06.txt goes.
        if (number <= static_cast<long long>(rotationFileCount))
            continue;
        if (!std::filesystem::remove(entry.path()))
            std::cerr << "Failed to remove log file '" << entry.path().string() << "'" << std::endl;
    }
}

void FileLogWriter::WriteHeader()
{
    if (m_Fd < 0)
        return;
    // The startup time is the same in the header of each file of this run, while the current time
    // tells when that file was begun.
    const std::string header = "Zorvan log file\nStartup time: " + CTimeText(startupTime) +
        "Current time: " + CTimeText(std::chrono::system_clock::now()) +
        "Software version: " + Zorvan::Version::GetVersionSemVer() + '\n' + std::string(79, '*') + "\n\n";
    // A header that does not fit is left out whole; the lines follow once
    // the disk takes them.
    if (!Append(header) && !m_WriteFailureReported) {
        m_WriteFailureReported = true;
        std::cerr << "LOGGING ERROR: Failed to write the log file's header: " << std::strerror(errno) << std::endl;
    }
}

} // namespace Zorvan::Logging
