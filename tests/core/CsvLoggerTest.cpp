/*
 * Checks a CSV writer from joining titles and formats to the bytes that arrive in the file, both
 * when the caller writes directly and when a writer thread plays a queue. Python's csv module
 * serves as an independent reader, so quoting is judged by what another program gets back. A
 * logger is opened, given finished rows and closed; in queued mode a test must wait for the writer
 * or destroy the logger before it reads the file. Log entries pass through a shared relay, which
 * tests drain first so that older entries do not count.
 */
#include "core/CsvLogger.h"

#include "support/AllocationCounter.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using testing::ElementsAre;
using Zorvan::Logging::CSVLogger;
using Zorvan::Logging::LogLevel;
using ZorvanTest::DrainRelay;
using ZorvanTest::RelayedEntry;

namespace {

// Formats one record with the logger's format as its owner does.
template <typename... Args>
std::string FormatRecord(const CSVLogger& logger, Args... values)
{
    // A record has to fit into 511 characters and the terminator, because snprintf returns the
    // full length even when it cuts the text.
    char buffer[512];
    int length = std::snprintf(buffer, sizeof(buffer), logger.formatString.c_str(), values...);
    EXPECT_GE(length, 0);
    std::string text(buffer, static_cast<std::size_t>(length));
    // The replacement runs over the finished record, not field by field, so digits around a point
    // inside a text field would change as well.
    if (logger.useDecimalComma)
        CSVLogger::ReplaceDecimalSeparator(text, ',');
    return text;
}

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // Two digits make one byte: "4f4b" gives 0x4f and 0x4b. A single digit left at the end is
    // ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The rows of a file as Python's csv module reads them.
std::vector<std::vector<std::string>> ReadWithPython(const std::string& path, char separator)
{
    // Python prints one line per row, each field in hex and followed by a slash, so line feeds,
    // quotes and separators inside a field cannot be mistaken for the layout. The path stands in
    // single quotes for the shell and must not contain one itself.
    const std::string command = std::string("/usr/bin/python3 -c 'import csv,sys\n"
                                            "with open(sys.argv[1], newline=\"\") as f:\n"
                                            "  for row in csv.reader(f, delimiter=sys.argv[2]):\n"
                                            "    print(\" \".join(field.encode().hex() + \"/\" for field in row))' ") +
        "'" + path + "' '" + separator + "'";
    std::vector<std::vector<std::string>> rows;
    FILE* pipe = popen(command.c_str(), "r");
    // Without a pipe the result is empty, which fails the caller's comparison.
    if (pipe == nullptr)
        return rows;
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    std::size_t begin = 0;
    for (std::size_t end; (end = output.find('\n', begin)) != std::string::npos; begin = end + 1) {
        std::vector<std::string> row;
        std::string line = output.substr(begin, end - begin);
        std::size_t fieldBegin = 0;
        // The step of 2 passes the slash and the blank after it. For "4f4b/ /" the first slash is
        // at 4, the next field starts at 6 where the second slash stands, and the row becomes "OK"
        // and an empty field.
        for (std::size_t slash; (slash = line.find('/', fieldBegin)) != std::string::npos; fieldBegin = slash + 2) {
            std::vector<uint8_t> bytes = FromHex(line.substr(fieldBegin, slash - fieldBegin));
            row.emplace_back(bytes.begin(), bytes.end());
        }
        rows.push_back(row);
    }
    return rows;
}

} // namespace

TEST(CsvLogger, JoinsFormatsAndTitles)
{
    CSVLogger serial({"%f", "%s"}, {"time(s)", "SerialMessage"}, ';', false);
    EXPECT_EQ(serial.headerLine, "time(s);SerialMessage");
    EXPECT_EQ(serial.formatString, "%f;%s");
    EXPECT_EQ(CSVLogger::MakeFormatString({"%f"}, ';'), "%f");
    EXPECT_EQ(CSVLogger::MakeFormatString({}, ';'), "");
    EXPECT_EQ(CSVLogger::MakeFormatString({"%d", "%d", "%.3f"}, ','), "%d,%d,%.3f");
    // A title holding the separator is quoted so the title line keeps its columns.
    CSVLogger quoted({"%f", "%f"}, {"x;y", "z"}, ';', true);
    EXPECT_EQ(quoted.headerLine, "\"x;y\";z");
}

TEST(CsvLogger, ReplacesOnlyPointsBetweenDigits)
{
    struct Row {
        std::string text;
        char separator;
        std::string result;
    };
    // A point changes only with a digit on both sides. In ".5;5.;1e.2;-0.75" the first three
    // points lack one, so just the last becomes a comma.
    const Row rows[] = {
        {"12.5;0.25;3.", ',', "12,5;0,25;3."},
        {"1.5", ',', "1,5"},
        {"a.b", ',', "a.b"},
        {".5;5.;1e.2;-0.75", ',', ".5;5.;1e.2;-0,75"},
        {"12.5", '.', "12.5"},
        {"1.", ',', "1."},
        {"", ',', ""},
    };
    for (const Row& row : rows) {
        std::string text = row.text;
        CSVLogger::ReplaceDecimalSeparator(text, row.separator);
        EXPECT_EQ(text, row.result) << row.text;
    }
}

TEST(CsvLogger, QuotesFieldsThatWouldBreakTheRow)
{
    struct Row {
        std::string field;
        char separator;
        std::string result;
    };
    // Only the logger's own separator forces quotes, so "a,b" stays bare with a semicolon and is
    // quoted with a comma. Quotes inside a field are doubled, and an empty field stays empty.
    const Row rows[] = {
        {"plain text", ';', "plain text"},
        {"a;b", ';', "\"a;b\""},
        {"a,b", ';', "a,b"},
        {"a,b", ',', "\"a,b\""},
        {"two\nlines", ';', "\"two\nlines\""},
        {"cr\r", ';', "\"cr\r\""},
        {"say \"hi\"", ';', "\"say \"\"hi\"\"\""},
        {"", ';', ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(CSVLogger::QuoteField(row.field, row.separator), row.result) << row.field;
}

// Written on the caller's thread or queued to the logger's writer thread,
// the files read back the same; a queued logger's destruction writes what
// it still holds.
TEST(CsvLogger, PythonReadsTheSameValuesBack)
{
    for (const CSVLogger::Writing writing : {CSVLogger::Writing::Direct, CSVLogger::Writing::Queued}) {
        SCOPED_TRACE(writing == CSVLogger::Writing::Direct ? "direct" : "queued");
        ZorvanTest::TempDir dir;
        const std::string serialPath = (dir / "SerialMessages.csv").string();
        const std::string positionPath = (dir / "positionLog.csv").string();
        {
            // The inner block ends both loggers before the files are read, which in queued mode is
            // what gets the last rows written.
            CSVLogger serial({"%f", "%s"}, {"time(s)", "SerialMessage"}, ';', false, writing);
            serial.StartWriter();
            serial.Open(serialPath);
            const char* messages[] = {"OK", "ERR;3;motor", "line one\nline two", "quote \" inside", ""};
            double time = 0.5;
            for (const char* message : messages) {
                // The message is quoted before it goes into the record. AddLine gets a finished
                // row and could no longer tell a separator inside the message from one between
                // columns.
                serial.AddLine(FormatRecord(serial, time, serial.Quote(message).c_str()));
                time += 1.25;
            }

            CSVLogger position({"%.3f", "%.3f", "%d"}, {"x;mm", "y", "n"}, ';', true, writing);
            position.StartWriter();
            position.Open(positionPath);
            position.AddLine(FormatRecord(position, 12.5, -0.25, 3));
            position.AddLine(FormatRecord(position, 1000.125, 7.0, -4));
        }

        EXPECT_THAT(ReadWithPython(serialPath, ';'),
                    ElementsAre(ElementsAre("time(s)", "SerialMessage"), ElementsAre("0.500000", "OK"),
                                ElementsAre("1.750000", "ERR;3;motor"), ElementsAre("3.000000", "line one\nline two"),
                                ElementsAre("4.250000", "quote \" inside"), ElementsAre("5.500000", "")));
        // 12.5 is formatted as "12.500" and then becomes "12,500". The comma does not split the
        // column because the separator is a semicolon.
        EXPECT_THAT(ReadWithPython(positionPath, ';'),
                    ElementsAre(ElementsAre("x;mm", "y", "n"), ElementsAre("12,500", "-0,250", "3"),
                                ElementsAre("1000,125", "7,000", "-4")));
    }
}

// Queued, the caller only copies into the queue: opening, appending and
// closing allocate nothing; the writer plays them in order, so a restart
// of the same file begins it afresh.
TEST(CsvLogger, QueuedCallsAllocateNothingAndKeepTheirOrder)
{
    ZorvanTest::TempDir dir;
    const std::string path = (dir / "positionLog.csv").string();
    const std::string other = (dir / "other.csv").string();
    CSVLogger logger({"%d"}, {"n"}, ';', false, CSVLogger::Writing::Queued);
    logger.StartWriter();
    // At 32 characters the row is too long for the usual in-place storage of a std::string, so a
    // copy into a new string would show up in the count.
    const std::string row = "1234567890;1234567890;1234567890";
    std::size_t allocations = 0;
    {
        // Paths and row are built before the counter starts, so that only the logger's calls are
        // counted.
        ZorvanTest::AllocationCounter counter;
        for (int file = 0; file < 3; ++file) {
            EXPECT_TRUE(logger.Open(file == 1 ? other : path));
            // IsOpen has to follow the caller's own calls at once, however far the writer has got.
            EXPECT_TRUE(logger.IsOpen());
            for (int i = 0; i < 100; ++i)
                EXPECT_TRUE(logger.AddLine(row));
            logger.Close();
            EXPECT_FALSE(logger.IsOpen());
        }
        EXPECT_TRUE(logger.Open(path));
        EXPECT_TRUE(logger.AddLine("last"));
        allocations = counter.Count();
    }
    EXPECT_EQ(allocations, 0u);
    // The files can be compared only after the queue has been played. The first path was opened
    // three times, so just its title and "last" remain; the other holds 1 title and 100 rows, 101
    // lines.
    logger.WaitWritten();
    EXPECT_EQ(ZorvanTest::ReadWholeFile(path), "n\nlast\n");
    const std::string otherText = ZorvanTest::ReadWholeFile(other);
    EXPECT_EQ(std::count(otherText.begin(), otherText.end(), '\n'), 101);
    EXPECT_EQ(logger.Dropped(), 0u);
}

// Before its writer starts (the cycle's loggers start theirs at set-up),
// a queued logger keeps what it is given; destruction writes it.
TEST(CsvLogger, WithoutItsThreadTheQueueIsWrittenAtTheEnd)
{
    ZorvanTest::TempDir dir;
    const std::string path = (dir / "early.csv").string();
    {
        CSVLogger logger({"%d"}, {"n"}, ';', false, CSVLogger::Writing::Queued);
        // Open reports success although nothing has touched the disk yet, as the check for the
        // file below shows.
        ASSERT_TRUE(logger.Open(path));
        ASSERT_TRUE(logger.AddLine("1"));
        ASSERT_TRUE(logger.AddLine("2"));
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_EQ(ZorvanTest::ReadWholeFile(path), "n\n1\n2\n");
}

// The writer stalls (its file is a pipe nobody reads yet, as a disk that
// hangs): the caller never waits, a full queue drops lines and counts
// them, the writer says so in the log, and what was queued arrives in
// order once the file takes it again.
TEST(CsvLogger, AFullQueueDropsLinesCountsThemAndSaysSo)
{
    ZorvanTest::TempDir dir;
    const std::string path = (dir / "stalled.csv").string();
    // Opening a named pipe for writing normally blocks until somebody opens it for reading, which
    // holds the writer at its first step.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    DrainRelay();
    // The small queue limit lets 1000 short rows overflow it while the writer is stuck.
    CSVLogger logger({"%d"}, {"n"}, ';', false, CSVLogger::Writing::Queued, 4096);
    logger.StartWriter();
    ASSERT_TRUE(logger.Open(path));
    std::vector<int> kept;
    int dropped = 0;
    for (int i = 0; i < 1000; ++i) {
        // The result of AddLine tells whether the row was queued. Keeping the accepted numbers
        // lets the test expect exactly those rows, wherever the gaps fall.
        if (logger.AddLine(std::to_string(i)))
            kept.push_back(i);
        else
            ++dropped;
    }
    EXPECT_GT(kept.size(), 100u);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(logger.Dropped(), static_cast<std::uint64_t>(dropped));
    // The close must get through even after the queue was full: the reader sees the end of the
    // pipe only once the writer closes it, and the join below would otherwise hang.
    logger.Close();

    std::string arrived;
    // Reading needs its own thread, because this one waits for the writer, and the writer cannot
    // go on until the pipe has a reader.
    std::thread reader([&] { arrived = ZorvanTest::ReadWholeFile(path); });
    logger.WaitWritten();
    reader.join();
    std::string expected = "n\n";
    for (int i : kept)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(arrived, expected);
    const auto warnings = ZorvanTest::TextsOf(DrainRelay(), LogLevel::WARN);
    // One warning with the final total is expected, not one for every dropped line.
    EXPECT_EQ(warnings,
              std::vector<std::string>{"CSVLogger: The writer fell behind: " + std::to_string(dropped) +
                                       " lines dropped so far"});
}

TEST(CsvLogger, ReopeningClosesTheFirstFileAndKeepsItsLines)
{
    ZorvanTest::TempDir dir;
    const std::string first = (dir / "first.csv").string();
    const std::string second = (dir / "second.csv").string();
    {
        // Without a writing argument the rows can be read right after AddLine, with no waiting or
        // closing.
        CSVLogger logger({"%d"}, {"n"}, ';', false);
        logger.Open(first);
        logger.AddLine("1");
        DrainRelay();
        logger.Open(second);
        EXPECT_THAT(DrainRelay(),
                    ElementsAre(RelayedEntry{LogLevel::INFO, "CSVLogger: Closing file"},
                                RelayedEntry{LogLevel::INFO, "CSVLogger: Opening file '" + second + "'"}));
        logger.AddLine("2");
        EXPECT_EQ(ZorvanTest::ReadWholeFile(first), "n\n1\n");
        EXPECT_EQ(ZorvanTest::ReadWholeFile(second), "n\n2\n");
        // Opening again starts the file afresh.
        logger.Open(second);
        EXPECT_EQ(ZorvanTest::ReadWholeFile(second), "n\n");
        // Clears the entries of the last reopening, so that the check after the block sees only
        // the close done by the destructor.
        DrainRelay();
    }
    EXPECT_THAT(DrainRelay(), ElementsAre(RelayedEntry{LogLevel::INFO, "CSVLogger: Closing file"}));
}

TEST(CsvLogger, UnopenablePathIsLoggedAndWritesNothing)
{
    ZorvanTest::TempDir dir;
    // The parent directory does not exist, and the logger is not expected to create it.
    const std::string path = (dir / "missing" / "positionLog.csv").string();
    CSVLogger logger({"%d"}, {"n"}, ';', false);
    DrainRelay();
    // Keeps the expected error out of the test output; the captured text is thrown away, since the
    // relay is what gets checked.
    testing::internal::CaptureStderr();
    logger.Open(path);
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::INFO, "CSVLogger: Opening file '" + path + "'"},
                            RelayedEntry{LogLevel::ERROR, "CSVLogger: Could not open file '" + path + "'"}));
    EXPECT_FALSE(logger.IsOpen());
    // Adding and closing without an open file must do nothing and log nothing, so a caller need
    // not check whether Open worked.
    logger.AddLine("1");
    logger.Close();
    EXPECT_TRUE(DrainRelay().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
}
