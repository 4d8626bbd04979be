#include "core/FileLogWriter.h"
#include "core/FileReplace.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Zorvan::Logging::FileLogWriter;
using Zorvan::Logging::LogLevel;
namespace fs = std::filesystem;
using ZorvanTest::FileLines;

namespace {

constexpr std::size_t kHeaderLines = 6;

// The log lines after the header, as "LEVEL:\ttext" without the time.
std::vector<std::string> LogLines(const fs::path& file)
{
    std::vector<std::string> lines = FileLines(file);
    std::vector<std::string> result;
    for (std::size_t i = kHeaderLines; i < lines.size(); ++i)
        result.push_back(ZorvanTest::WithoutTime(lines[i]));
    return result;
}

// "Www Mmm dd hh:mm:ss yyyy", the text of ctime without its newline.
bool IsCTimeText(const std::string& text)
{
    const std::string shape = "AAA AAA _0 00:00:00 0000";
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = text[i];
        const bool ok = shape[i] == 'A' ? std::isalpha(static_cast<unsigned char>(c)) != 0
            : shape[i] == '0'           ? std::isdigit(static_cast<unsigned char>(c)) != 0
            : shape[i] == '_'           ? (c == ' ' || std::isdigit(static_cast<unsigned char>(c)) != 0)
                                        : c == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

std::set<std::string> FileNames(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace

TEST(FileLogWriter, NewFileBeginsWithTheHeader)
{
    ZorvanTest::TempDir dir;
    FileLogWriter writer(dir.Path());
    std::vector<std::string> lines = FileLines(dir / "log01.txt");
    ASSERT_EQ(lines.size(), kHeaderLines);
    EXPECT_EQ(lines[0], "Zorvan log file");
    EXPECT_EQ(lines[1].substr(0, 14), "Startup time: ");
    EXPECT_TRUE(IsCTimeText(lines[1].substr(14))) << lines[1];
    EXPECT_EQ(lines[2].substr(0, 14), "Current time: ");
    EXPECT_TRUE(IsCTimeText(lines[2].substr(14))) << lines[2];
    EXPECT_EQ(lines[3], "Software version: 15.0.2");
    EXPECT_EQ(lines[4], std::string(79, '*'));
    EXPECT_EQ(lines[5], "");

    writer.Write("ProjectManager: loaded", LogLevel::INFO);
    lines = FileLines(dir / "log01.txt");
    ASSERT_EQ(lines.size(), kHeaderLines + 1);
    EXPECT_EQ(ZorvanTest::WithoutTime(lines.back()), "INFO:\tProjectManager: loaded");
}

TEST(FileLogWriter, StartupShiftsThePreviousRunsFiles)
{
    struct Row {
        std::vector<int> present; // files of the previous run, content "old N"
        std::map<std::string, std::string> after; // expected old contents by name
    };
    const Row rows[] = {
        {{1, 2, 3, 4, 5},
         {{"log02.txt", "old 1"}, {"log03.txt", "old 2"}, {"log04.txt", "old 3"}, {"log05.txt", "old 4"}}},
        {{}, {}},
        {{3}, {{"log04.txt", "old 3"}}},
        {{1, 5}, {{"log02.txt", "old 1"}}},
    };
    for (const Row& row : rows) {
        ZorvanTest::TempDir dir;
        for (int n : row.present)
            dir.WriteFile("log0" + std::to_string(n) + ".txt", "old " + std::to_string(n));

        testing::internal::CaptureStderr();
        FileLogWriter writer(dir.Path());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        std::set<std::string> expectedNames{"log01.txt"};
        for (const auto& [name, content] : row.after) {
            expectedNames.insert(name);
            EXPECT_EQ(ZorvanTest::ReadWholeFile(dir / name), content) << name;
        }
        EXPECT_EQ(FileNames(dir.Path()), expectedNames) << row.present.size();
        EXPECT_EQ(FileLines(dir / "log01.txt").size(), kHeaderLines);
    }
}

TEST(FileLogWriter, RotatesAfterTheLineLimit)
{
    ZorvanTest::TempDir dir;
    FileLogWriter writer(dir.Path());
    writer.SetMaxFileLength(100);
    for (int i = 1; i <= 101; ++i)
        writer.Write("line " + std::to_string(i), LogLevel::INFO);

    std::vector<std::string> full = LogLines(dir / "log02.txt");
    ASSERT_EQ(full.size(), 100u);
    EXPECT_EQ(full.front(), "INFO:\tline 1");
    EXPECT_EQ(full.back(), "INFO:\tline 100");
    EXPECT_EQ(LogLines(dir / "log01.txt"), std::vector<std::string>{"INFO:\tline 101"});
    EXPECT_EQ(FileLines(dir / "log01.txt")[0], "Zorvan log file");
}

TEST(FileLogWriter, LineLimitIsAtLeast100)
{
    ZorvanTest::TempDir dir;
    FileLogWriter writer(dir.Path());
    EXPECT_EQ(writer.GetMaxFileLength(), 10000u);
    const std::pair<uint32_t, uint32_t> rows[] = {{50, 100}, {0, 100}, {99, 100}, {100, 100}, {20000, 20000}};
    for (const auto& [given, kept] : rows) {
        writer.SetMaxFileLength(given);
        EXPECT_EQ(writer.GetMaxFileLength(), kept) << given;
    }
}

TEST(FileLogWriter, DeletesOnlyOwnFilesAboveTheCount)
{
    ZorvanTest::TempDir dir;
    FileLogWriter writer(dir.Path());
    for (const char* name : {"log05.txt", "log06.txt", "log07.txt", "log100.txt", "log07.bak", "log7.txt",
                             "log07.txt.old", "mylog07.txt", "LOG07.txt", "notes.txt"})
        dir.WriteFile(name, "x");
    fs::create_directory(dir / "log08.txt");

    writer.SetRotationFileCount(5);
    EXPECT_EQ(FileNames(dir.Path()),
              (std::set<std::string>{"log01.txt", "log05.txt", "log07.bak", "log7.txt", "log07.txt.old", "mylog07.txt",
                                     "LOG07.txt", "notes.txt", "log08.txt"}));

    writer.SetRotationFileCount(0);
    EXPECT_EQ(writer.GetRotationFileCount(), 1u);
    EXPECT_FALSE(fs::exists(dir / "log05.txt"));
    EXPECT_TRUE(fs::exists(dir / "log01.txt"));
}

TEST(FileLogWriter, SingleFileBeginsAgainAtTheLimit)
{
    ZorvanTest::TempDir dir;
    FileLogWriter writer(dir.Path());
    writer.SetRotationFileCount(1);
    writer.SetMaxFileLength(100);
    for (int i = 1; i <= 250; ++i)
        writer.Write("line " + std::to_string(i), LogLevel::INFO);
    EXPECT_EQ(FileNames(dir.Path()), std::set<std::string>{"log01.txt"});
    std::vector<std::string> lines = LogLines(dir / "log01.txt");
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines.front(), "INFO:\tline 201");
}

// A folder that cannot hold the file: the open failure is reported once,
// the lines are lost (the other writers still have them) and another open
// is tried only a second later; once the folder is there the next line
// opens a file, after the header and a line that counts the lost ones.
TEST(FileLogWriter, UnwritableFolderLosesLinesUntilAFileOpensAgain)
{
    ZorvanTest::TempDir dir;
    const fs::path missing = dir / "gone";
    testing::internal::CaptureStderr();
    FileLogWriter writer(missing);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open log file\n");
    ZorvanTest::FakeClock clock;
    writer.SetClock(clock.Function());
    writer.SetMaxFileLength(100);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 150; ++i)
        writer.Write("lost", LogLevel::INFO);
    fs::create_directory(missing);
    clock.Advance(FileLogWriter::ReopenInterval / 2);
    writer.Write("lost too: not yet time for another open", LogLevel::INFO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(missing / "log01.txt"));
    EXPECT_EQ(writer.GetLostLineCount(), 151u);

    clock.Advance(FileLogWriter::ReopenInterval);
    writer.Write("written", LogLevel::INFO);
    EXPECT_EQ(writer.GetLostLineCount(), 0u);
    const std::vector<std::string> lines = LogLines(missing / "log01.txt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "WARN:\tFileLogWriter: 151 log line(s) lost while the log file could not be written: cannot open " +
                  (missing / "log01.txt").string() + ": No such file or directory");
    EXPECT_EQ(lines[1], "INFO:\twritten");
}

// A disk that fills up while the file is open, as whole writes refused, as
// a line torn in the middle, and as a disk turned read-only: the file keeps
// whole lines only, the failure is reported once, and once the disk takes
// lines again the file goes on (the lost ones counted in a line of their
// own) and still rotates at its limit.
struct DiskFault {
    const char* name;
    int error;
    std::size_t allowed; // bytes of a write that still reach the disk
    const char* reason;
};

void PrintTo(const DiskFault& fault, std::ostream* out) { *out << fault.name; }

class FileLogWriterDiskFault : public testing::TestWithParam<DiskFault> {
protected:
    void TearDown() override { Filesystem::SetWriteFault(nullptr); }
};

TEST_P(FileLogWriterDiskFault, FileKeepsWholeLinesAndGoesOnOnceTheDiskTakesThem)
{
    const DiskFault& fault = GetParam();
    ZorvanTest::TempDir dir;
    FileLogWriter writer(dir.Path());
    writer.SetMaxFileLength(100);
    for (int i = 1; i <= 10; ++i)
        writer.Write("before " + std::to_string(i), LogLevel::INFO);

    const std::string current = (dir / "log01.txt").string();
    // A torn write takes part of the line; the write of its rest fails.
    bool tore = false;
    Filesystem::SetWriteFault([&](const std::string& target, Filesystem::WriteStep, std::size_t, std::size_t& allowed) {
        if (target != current)
            return 0;
        tore = fault.allowed > 0 && !tore;
        allowed = tore ? fault.allowed : 0;
        return fault.error;
    });
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 20; ++i)
        writer.Write("lost " + std::to_string(i) + " ...CRI-Server 5: Connection closed", LogLevel::INFO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("LOGGING ERROR: Failed to write to log file: ") + fault.reason + "\n");
    EXPECT_EQ(writer.GetLostLineCount(), 20u);
    Filesystem::SetWriteFault(nullptr);

    writer.Write("after 1", LogLevel::INFO);
    std::vector<std::string> lines = LogLines(dir / "log01.txt");
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[9], "INFO:\tbefore 10");
    EXPECT_EQ(lines[10],
              std::string("WARN:\tFileLogWriter: 20 log line(s) lost while the log file could not be written: ") +
                  fault.reason);
    EXPECT_EQ(lines[11], "INFO:\tafter 1");

    // 10 + the notice + 1: "after 89" is the 100th line of the file.
    for (int i = 2; i <= 90; ++i)
        writer.Write("after " + std::to_string(i), LogLevel::INFO);
    EXPECT_EQ(LogLines(dir / "log02.txt").size(), 100u);
    EXPECT_EQ(LogLines(dir / "log01.txt"), std::vector<std::string>{"INFO:\tafter 90"});
}

INSTANTIATE_TEST_SUITE_P(Faults, FileLogWriterDiskFault,
                         testing::Values(DiskFault{"Full", ENOSPC, 0, "No space left on device"},
                                         DiskFault{"FullInTheMiddleOfALine", ENOSPC, 17, "No space left on device"},
                                         DiskFault{"ReadOnly", EROFS, 0, "Read-only file system"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileLogWriter, RotationFailureIsReportedIntoTheFileAndStderr)
{
    ZorvanTest::TempDir dir;
    FileLogWriter writer(dir.Path());
    writer.SetMaxFileLength(100);
    // A folder in place of the oldest file cannot be removed.
    dir.WriteFile("log05.txt/keep", "x");
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 100; ++i)
        writer.Write("line " + std::to_string(i), LogLevel::INFO);
    std::string err = testing::internal::GetCapturedStderr();

    const std::string report =
        "LOGGING ERROR: Failed to delete log file '" + (dir / "log05.txt").string() + "': Directory not empty";
    EXPECT_NE(err.find(report + "\n"), std::string::npos) << err;
    std::vector<std::string> previous = FileLines(dir / "log02.txt");
    ASSERT_FALSE(previous.empty());
    EXPECT_EQ(previous[kHeaderLines + 100], report);
    EXPECT_TRUE(fs::exists(dir / "log05.txt/keep"));
    EXPECT_EQ(LogLines(dir / "log01.txt").size(), 0u);
}

// Keeps every file that rotation drops, in the order dropped.
class ArchivingFileLogWriter : public FileLogWriter {
public:
    ArchivingFileLogWriter(const fs::path& folder, const fs::path& archive) : FileLogWriter(folder), m_Archive(archive)
    {
    }
    int Archived() const { return m_Archived; }

protected:
    void DeleteFile(const std::string& name) override
    {
        if (fs::exists(name)) {
            char archived[32];
            std::snprintf(archived, sizeof(archived), "%06d.txt", ++m_Archived);
            fs::rename(name, m_Archive / archived);
        }
        FileLogWriter::DeleteFile(name);
    }

private:
    fs::path m_Archive;
    int m_Archived = 0;
};

// Eight threads log concurrently while the five files rotate every 100
// lines. Rotation drops all but the newest lines, so the test keeps what is
// dropped: together with log01-log05 every line must be there exactly once,
// whole, and in each thread's order, and no file may pass the limit.
TEST(FileLogWriter, ConcurrentLinesAreWholeUniqueAndWithinTheLimit)
{
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 5000;
    constexpr std::size_t kLimit = 100;
    constexpr std::size_t kTotal = static_cast<std::size_t>(kThreads) * kLinesPerThread;
    const std::string payload(120, 'p');

    ZorvanTest::TempDir dir("logs");
    ZorvanTest::TempDir archive("dropped");
    int archived = 0;
    {
        ArchivingFileLogWriter writer(dir.Path(), archive.Path());
        writer.SetMaxFileLength(kLimit);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&writer, &payload, t] {
                for (int i = 0; i < kLinesPerThread; ++i)
                    writer.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + payload,
                                 LogLevel::INFO);
            });
        for (std::thread& thread : threads)
            thread.join();
        archived = writer.Archived();
    }
    ASSERT_EQ(FileNames(dir.Path()),
              (std::set<std::string>{"log01.txt", "log02.txt", "log03.txt", "log04.txt", "log05.txt"}));

    // Oldest first: the dropped files, then log05.txt down to log01.txt.
    std::vector<fs::path> files;
    for (const std::string& name : FileNames(archive.Path()))
        files.push_back(archive / name);
    for (int n = 5; n >= 1; --n)
        files.push_back(dir / ("log0" + std::to_string(n) + ".txt"));
    ASSERT_EQ(files.size(), kTotal / kLimit + 1);

    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLinesPerThread, false));
    std::vector<int> lastNumber(kThreads, -1);
    std::size_t seenCount = 0;
    for (const fs::path& file : files) {
        std::vector<std::string> lines = FileLines(file);
        ASSERT_GE(lines.size(), kHeaderLines) << file;
        ASSERT_EQ(lines[0], "Zorvan log file") << file;
        // Every file but the current one was closed exactly at the limit.
        ASSERT_EQ(lines.size() - kHeaderLines, file == files.back() ? kTotal % kLimit : kLimit) << file;
        for (std::size_t i = kHeaderLines; i < lines.size(); ++i) {
            // "INFO:\tthread T line N ppp...": a torn line fails one of these.
            int thread = -1, number = -1, consumed = 0;
            const std::string body = ZorvanTest::WithoutTime(lines[i]);
            ASSERT_EQ(std::sscanf(body.c_str(), "INFO:\tthread %d line %d %n", &thread, &number, &consumed), 2)
                << file << ": torn line " << lines[i];
            ASSERT_EQ(body.substr(static_cast<std::size_t>(consumed)), payload) << file << ": torn line " << lines[i];
            ASSERT_TRUE(thread >= 0 && thread < kThreads && number >= 0 && number < kLinesPerThread) << lines[i];
            ASSERT_FALSE(seen[thread][number]) << "duplicate " << lines[i];
            seen[thread][number] = true;
            ++seenCount;
            ASSERT_GT(number, lastNumber[thread]) << lines[i];
            lastNumber[thread] = number;
        }
    }
    EXPECT_EQ(seenCount, kTotal);
    EXPECT_EQ(static_cast<std::size_t>(archived), kTotal / kLimit - 4);
}
