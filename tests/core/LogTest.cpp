/*
 * Checks logging from the text of one line up to the whole path of a message. The formatting
 * functions, the console writer and the relay queue are tested alone first, then Log objects that
 * hand each message to console, log file and relay. Tests with a Log of their own read its
 * criLogWriter, while those that use the static calls or a lone console writer's warning read the
 * shared relay through DrainRelay() without an argument. They drain that relay once beforehand, so
 * that entries left by earlier tests are not counted.
 */
#include "core/Log.h"
#include "core/CriLogWriter.h"
#include "core/FileLogWriter.h"
#include "core/LogWriter.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using Zorvan::Log;
using Zorvan::Logging::CommandLineLogWriter;
using Zorvan::Logging::CriLogWriter;
using Zorvan::Logging::FileLogWriter;
using Zorvan::Logging::ILogWriter;
using Zorvan::Logging::LogLevel;
using ZorvanTest::DrainRelay;
using ZorvanTest::FileLines;
using ZorvanTest::LinesWithoutTime;
using ZorvanTest::RelayedEntry;
using ZorvanTest::TextsOf;

TEST(LogTimeText, SplitsElapsedTime)
{
    struct Row {
        std::chrono::nanoseconds elapsed;
        const char* text;
    };
    // Fractions of a millisecond are cut off, not rounded: 999,999 ns still prints .000. The day
    // prefix appears from 24 h on, without padding, and the hours start again: 26 h is 1 day and 2
    // h, hence "1d 02:...".
    const Row rows[] = {
        {0ns, "00:00:00.000"},
        {999'999ns, "00:00:00.000"},
        {7250ms, "00:00:07.250"},
        {23h + 59min + 59s + 999ms, "23:59:59.999"},
        {24h, "1d 00:00:00.000"},
        {26h + 3min + 4s + 5ms, "1d 02:03:04.005"},
        {24h * 12 + 1ms, "12d 00:00:00.001"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ILogWriter::FormatElapsedTime(row.elapsed), row.text) << row.elapsed.count();
}

TEST(LogLine, TimeTabLevelColonTabText)
{
    // The time text and the message go in as given; a line break inside the message stays, so one
    // entry can span several lines of the file.
    EXPECT_EQ(ILogWriter::FormatLogLine("00:00:07.250", "IPO: two\nlines", LogLevel::WARN),
              "00:00:07.250\tWARN:\tIPO: two\nlines");
    EXPECT_EQ(ILogWriter::FormatLogLine("1d 00:00:00.000", "x", static_cast<LogLevel>(7)),
              "1d 00:00:00.000\tUNKNOWN:\tx");
}

TEST(ConsoleWriter, ErrorAndFatalGoToStderrEverythingElseToStdout)
{
    struct Row {
        int level;
        const char* name;
        bool toStderr;
    };
    // The stream follows the exact level, not its name or rank: APP_ERROR stays on stdout, and so
    // does 7, although it is larger than FATAL. A plain "ERROR or above" comparison would fail the
    // last row.
    const Row rows[] = {{0, "DEBUG", false}, {1, "APP_INFO", false}, {2, "APP_ERROR", false}, {3, "INFO", false},
                        {4, "WARN", false},  {5, "ERROR", true},     {6, "FATAL", true},      {7, "UNKNOWN", false}};
    CommandLineLogWriter writer;
    for (const Row& row : rows) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        writer.Write("message\tnumber 1", static_cast<LogLevel>(row.level));
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(LinesWithoutTime(row.toStderr ? err : out),
                  std::vector<std::string>{std::string(row.name) + ":\tmessage\tnumber 1"});
        EXPECT_EQ(row.toStderr ? out : err, "") << row.name;
    }
}

// A console whose reader went away (a quit pager, a closed terminal): the
// first line that cannot be written drops that stream, one WARN through the
// logger says so (the log files and the relay have it), and nothing more
// is tried on it; the other stream goes on.
TEST(ConsoleWriter, AStreamThatCannotBeWrittenIsDroppedAndSaidOnce)
{
    // Takes nothing: every write fails as on a broken pipe.
    struct Broken : std::streambuf {
        // Counts calls through both entry points, so the test can tell a stream that is left alone
        // from one that is tried again and fails again.
        int attempts = 0;
        int_type overflow(int_type) override
        {
            ++attempts;
            return traits_type::eof();
        }
        std::streamsize xsputn(const char*, std::streamsize) override
        {
            ++attempts;
            return 0;
        }
    } broken;
    // Broken has no buffer of its own, so the text reaches overflow or xsputn at once and the
    // failure already shows during the first Write.
    std::ostream out(&broken);
    std::ostringstream err;
    CommandLineLogWriter writer(out, err);
    DrainRelay();
    writer.Write("first", LogLevel::INFO);
    EXPECT_TRUE(writer.IsOutDropped());
    EXPECT_FALSE(writer.IsErrDropped());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                ElementsAre("Console output dropped: standard output cannot be written, the log goes on in the log "
                            "files"));
    // Taken after the drop and compared with itself later, because the number of attempts the
    // first line costs does not matter.
    const int attempts = broken.attempts;
    for (int i = 0; i < 10; ++i)
        writer.Write("later", LogLevel::WARN);
    EXPECT_EQ(broken.attempts, attempts);
    EXPECT_THAT(DrainRelay(), IsEmpty()) << "said once";
    // ERROR goes to the second stream, which must still work after the first one was dropped.
    writer.Write("still there", LogLevel::ERROR);
    EXPECT_THAT(LinesWithoutTime(err.str()), ElementsAre("ERROR:\tstill there"));
}

TEST(CriRelay, KeepsTheNewest1024InOrder)
{
    CriLogWriter relay;
    const auto before = std::chrono::steady_clock::now();
    // With room for 1024 entries, 2000 writes push out the oldest 976, so the first one left is
    // 2000 - 1024 + 1 = 977. Odd numbers are INFO and even ones ERROR, which shows that a level
    // stays with its own text.
    for (int i = 1; i <= 2000; ++i)
        relay.Write("message " + std::to_string(i), i % 2 ? LogLevel::INFO : LogLevel::ERROR);

    std::chrono::steady_clock::time_point stamp, previous = before;
    LogLevel level;
    std::string text;
    for (int i = 977; i <= 2000; ++i) {
        ASSERT_TRUE(relay.FetchEntry(stamp, level, text)) << i;
        EXPECT_EQ(text, "message " + std::to_string(i));
        EXPECT_EQ(level, i % 2 ? LogLevel::INFO : LogLevel::ERROR);
        // Starting from a time read before the first write, the stamps may repeat but must not run
        // backwards.
        EXPECT_GE(stamp, previous);
        previous = stamp;
    }
    EXPECT_FALSE(relay.FetchEntry(stamp, level, text));
}

TEST(CriRelay, EmptyQueueLeavesOutArgumentsUntouched)
{
    CriLogWriter relay;
    // Values that no fetch would produce by accident, so any write to the arguments on an empty
    // queue shows up.
    const auto marker = std::chrono::steady_clock::time_point(123s);
    auto stamp = marker;
    LogLevel level = LogLevel::FATAL;
    std::string text = "unchanged";
    EXPECT_FALSE(relay.FetchEntry(stamp, level, text));
    EXPECT_EQ(stamp, marker);
    EXPECT_EQ(level, LogLevel::FATAL);
    EXPECT_EQ(text, "unchanged");

    relay.Write("one", LogLevel::DEBUG);
    EXPECT_TRUE(relay.FetchEntry(stamp, level, text));
    EXPECT_EQ(text, "one");
    // The fetch above removed the single entry, so this one fails and must leave the text of the
    // last success in place.
    EXPECT_FALSE(relay.FetchEntry(stamp, level, text));
    EXPECT_EQ(text, "one");
}

TEST(Logger, HandsEveryMessageToConsoleFileAndRelayInOrder)
{
    // Declared before the Log, so the Log and its open file are destroyed before the folder
    // object.
    ZorvanTest::TempDir dir;
    Log log(dir.Path());
    ASSERT_EQ(log.writers.size(), 3u);
    EXPECT_NE(dynamic_cast<CommandLineLogWriter*>(log.writers[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<FileLogWriter*>(log.writers[1].get()), nullptr);
    EXPECT_EQ(log.writers[2].get(), log.criLogWriter.get());

    // Percent signs inside an argument are data and must arrive unchanged; read as a format, %s
    // and %n would look for arguments that do not exist. The std::string form below does no
    // formatting at all, so its %d stays too.
    const std::string outside = "100% %s %n";
    testing::internal::CaptureStdout();
    log.addInternal(LogLevel::WARN, "QTXCANv2: module %d says '%s'", 7, outside.c_str());
    log.addInternal(LogLevel::DEBUG, std::string("plain %d text"));
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_THAT(LinesWithoutTime(out),
                ElementsAre("WARN:\tQTXCANv2: module 7 says '100% %s %n'", "DEBUG:\tplain %d text"));
    // Six lines stand in the file before the first message, so the two messages are at index 6 and
    // 7. substr(12) skips the time text, which is 12 characters long, as in 00:00:00.000, during
    // the first day.
    std::vector<std::string> lines = FileLines(dir / "log01.txt");
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6].substr(12), "\tWARN:\tQTXCANv2: module 7 says '100% %s %n'");
    EXPECT_EQ(lines[7].substr(12), "\tDEBUG:\tplain %d text");
    EXPECT_THAT(DrainRelay(*log.criLogWriter),
                ElementsAre(RelayedEntry{LogLevel::WARN, "QTXCANv2: module 7 says '100% %s %n'"},
                            RelayedEntry{LogLevel::DEBUG, "plain %d text"}));
}

TEST(Logger, FormatFailureLogsTheRawFormatAtError)
{
    ZorvanTest::TempDir dir;
    Log log(dir.Path());
    // A wide character that no multibyte text can hold makes the formatting fail.
    const wchar_t unconvertible[] = {static_cast<wchar_t>(0x110000), 0};
    testing::internal::CaptureStderr();
    // The message is asked for at INFO but comes out at ERROR with its placeholders unfilled, so
    // the text is not lost when its arguments cannot be converted. That is why stderr is the
    // stream captured here.
    log.addInternal(LogLevel::INFO, "name %ls, value %d", unconvertible, 3);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_THAT(LinesWithoutTime(err), ElementsAre("ERROR:\tFailed to write log entry: name %ls, value %d"));
    std::vector<std::string> lines = FileLines(dir / "log01.txt");
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[6].substr(12), "\tERROR:\tFailed to write log entry: name %ls, value %d");
    EXPECT_THAT(DrainRelay(*log.criLogWriter),
                ElementsAre(RelayedEntry{LogLevel::ERROR, "Failed to write log entry: name %ls, value %d"}));
}

TEST(Logger, UnwritableFolderStopsOnlyTheFileWriter)
{
    ZorvanTest::TempDir dir;
    const std::filesystem::path missing = dir / "no-such-folder";
    testing::internal::CaptureStderr();
    Log log(missing);
    // The failure is a bare line without time or level, reported once by the constructor.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open log file\n");

    for (int i = 0; i < 3; ++i) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        log.addInternal(LogLevel::INFO, "still running %d", i);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(LinesWithoutTime(out), ElementsAre("INFO:\tstill running " + std::to_string(i)));
        // The one open failure line stands for every lost line.
        EXPECT_EQ(err, "");
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    // The relay holds just the three messages; the failed opening is not an entry there.
    EXPECT_EQ(DrainRelay(*log.criLogWriter).size(), 3u);
}

TEST(Logger, SeparatorBlocks)
{
    const std::string stars(80, '*');
    const std::string title71(71, 't');
    const std::string title72(72, 'u');
    struct Row {
        std::string title;
        std::vector<std::string> lines;
    };
    // A title of n characters leaves 80 - n - 2 stars, the odd one on the right: "abc" leaves 75,
    // split 37 and 38. At 71 characters 7 are left, split 3 and 4, and at 72 the sides are down to
    // 3 and 3. An empty title gives a full row of stars after one blank line instead of two.
    const Row rows[] = {
        {"", {"", stars}},
        {"Init", {"", "", std::string(37, '*') + " Init " + std::string(37, '*')}},
        {"abc", {"", "", std::string(37, '*') + " abc " + std::string(38, '*')}},
        {title71, {"", "", "*** " + title71 + " ****"}},
        {title72, {"", "", "*** " + title72 + " ***"}},
        {"100% %s", {"", "", std::string(35, '*') + " 100% %s " + std::string(36, '*')}},
    };
    DrainRelay();
    for (const Row& row : rows) {
        testing::internal::CaptureStdout();
        // The console text is captured just to keep it out of the test output; the lines are
        // checked in the relay, where they carry no time.
        Log::addSeparatorInfo(row.title);
        testing::internal::GetCapturedStdout();
        std::vector<std::string> texts = ZorvanTest::TextsOf(DrainRelay(), LogLevel::INFO);
        EXPECT_EQ(texts, row.lines) << row.title;
        for (const std::string& line : texts)
            EXPECT_TRUE(line.empty() || line.size() == 80 || row.title.size() >= 72) << line;
    }
}

TEST(Logger, LogFileTimeIsTheSharedTimeText)
{
    // The time text of the file writer is that of every writer; compare
    // until both readings fall into the same millisecond.
    CommandLineLogWriter other;
    bool same = false;
    for (int attempt = 0; attempt < 100 && !same; ++attempt) {
        std::string fileTime = Log::GetLogFileTime();
        same = fileTime == other.GetTimeString();
    }
    EXPECT_TRUE(same);
    // Checks the form separately, since two equal texts could both be malformed.
    EXPECT_TRUE(ZorvanTest::IsTimeText(Log::GetLogFileTime())) << Log::GetLogFileTime();
}

TEST(Logger, StaticFormsUseTheirLevels)
{
    DrainRelay();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Log::addDebug("d");
    Log::addInfo("i");
    // No argument follows the %s, so it must pass through as plain text.
    Log::addWarn("w %s");
    Log::addError("e");
    Log::addFatal("f");
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::DEBUG, "d"}, RelayedEntry{LogLevel::INFO, "i"},
                            RelayedEntry{LogLevel::WARN, "w %s"}, RelayedEntry{LogLevel::ERROR, "e"},
                            RelayedEntry{LogLevel::FATAL, "f"}));
}
