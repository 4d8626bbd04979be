// The CSV reader: files written by Python's csv module, decimal commas,
// CRLF, orientation columns, trailing ';', header rows and blank lines,
// numbers that cannot be read, files without points, and the
// point-sequence form.

#include "PathFileTestSupport.h"

#include "core/Process.h"

#include "support/ExpectThrowText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using namespace std::chrono_literals;
using Zorvan::Programs::PathFileLimitError;

// The values of a point a test compares. In type, 1 is the first point of a path, 0 one in
// between, 2 the last and 3 an isolated point; a path of a single point has type 2.
struct Oriented {
    float x, y, z, a, b, c;
    bool hasOrientation;
    int type;
};

void ExpectPoints(const PathFile& file, const std::vector<Oriented>& expected)
{
    // The sizes must agree before the loop indexes both lists. A failed ASSERT leaves this helper
    // but not the calling test.
    ASSERT_EQ(file.m_FilePoints.size(), expected.size());
    EXPECT_EQ(file.m_PointCount, static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const PathFile::MatPoint& p = file.m_FilePoints[i];
        const Oriented& e = expected[i];
        EXPECT_FLOAT_EQ(p.x, e.x);
        EXPECT_FLOAT_EQ(p.y, e.y);
        EXPECT_FLOAT_EQ(p.z, e.z);
        EXPECT_FLOAT_EQ(p.a, e.a);
        EXPECT_FLOAT_EQ(p.b, e.b);
        EXPECT_FLOAT_EQ(p.c, e.c);
        EXPECT_EQ(p.hasOrientation, e.hasOrientation);
        EXPECT_EQ(p.type, e.type);
        // -1 says that the point belongs to no drawing element; only the DXF reader has those.
        EXPECT_EQ(p.element, -1);
    }
}

TEST(PathFileCsv, OrientedPathWrittenByPythonsCsvModule)
{
    // x;y;z;a;b;c header, "1,5", CRLF, empty orientation fields, a row
    // without orientation, a trailing ';' and a blank last line.
    DrainRelay();
    PathFile file;
    ReadFixture(file, "oriented.csv");
    ExpectPoints(file,
                 {
                     {1.5f, 2, 3, 10, 20, 30, true, 1},
                     {4, 5.25f, 6, 0, 0, 0, true, 0},
                     {7, 8, 9, 0, 0, 0, true, 0}, // values it lacks are the line before's
                     {10, 11, 12, 0, 0, 0, true, 2},
                 });
    EXPECT_TRUE(LoggedAt(LogLevel::ERROR).empty());
}

TEST(PathFileCsv, LineEndsDoNotChangeThePoints)
{
    // In the last row the empty fourth field sets A to 0, while B and C are absent and keep 0 and
    // -45 from the row before. The blank row gives no point and does not reset these values.
    const std::string rows[] = {"0;0;0", "1,5;-2,25;3e1;90;0;-45", "", "4;5;6;"};
    std::string lf, crlf;
    for (const std::string& row : rows) {
        lf += row + "\n";
        crlf += row + "\r\n";
    }
    PathFile a, b;
    ReadCsvText(a, lf);
    ReadCsvText(b, crlf);
    const std::vector<Oriented> expected = {
        {0, 0, 0, 0, 0, 0, false, 1},
        {1.5f, -2.25f, 30, 90, 0, -45, true, 0},
        {4, 5, 6, 0, 0, -45, true, 2}, // the empty fourth field is an angle of 0
    };
    ExpectPoints(a, expected);
    ExpectPoints(b, expected);
}

TEST(PathFileCsv, TrailingSemicolonAfterThreeValuesIsAZeroOrientation)
{
    PathFile with, without;
    // The field behind the last ';' exists but is empty. It counts as an angle of 0, and its
    // presence is what gives the point an orientation.
    ReadCsvText(with, "1;2;3;\n");
    ReadCsvText(without, "1;2;3\n");
    ExpectPoints(with, {{1, 2, 3, 0, 0, 0, true, 2}});
    ExpectPoints(without, {{1, 2, 3, 0, 0, 0, false, 2}});
}

TEST(PathFileCsv, FieldsWithBlanksTakeTheirLastWord)
{
    PathFile file;
    // "x 12" is read as 12 and "y 3,5" as 3.5. The lines with nothing but separators or blanks
    // give no point, so the one point is also the last.
    ReadCsvText(file, "x 12;y 3,5;  7 \r\n;;\n \t\n");
    ExpectPoints(file, {{12, 3.5f, 7, 0, 0, 0, false, 2}});
}

TEST(PathFileCsv, UnreadableNumbersRefuseTheFileNamingTheLine)
{
    // A square at z 100; one field of row 3 spoilt. Read as 0 it took the
    // tool 100 mm down.
    struct Case {
        const char* row3;
        PathFileUser user;
        const char* error;
    };
    // The comma is a decimal sign, so "10,10,100" is a single field and is refused as x. 1e39
    // would fit a double but not a float, 1e999 neither; both are out of range. "x;y;z" is refused
    // here because a header is accepted just ahead of the first numbers.
    const Case cases[] = {
        {"10;10;abc", PathFileUser::Path, "CommandPath: Path file 'inline.csv' line 3: z 'abc' is not a number"},
        {"10;10;1e39", PathFileUser::Path, "CommandPath: Path file 'inline.csv' line 3: z '1e39' is out of range"},
        {"10;10;-inf", PathFileUser::Path, "CommandPath: Path file 'inline.csv' line 3: z '-inf' is out of range"},
        {"10;10;nan", PathFileUser::Path, "CommandPath: Path file 'inline.csv' line 3: z 'nan' is not a number"},
        {"10;1e999;100", PathFileUser::Path, "CommandPath: Path file 'inline.csv' line 3: y '1e999' is out of range"},
        {"12abc;10;100", PathFileUser::Path, "CommandPath: Path file 'inline.csv' line 3: x '12abc' is not a number"},
        {"1,234,5;10;100", PathFileUser::Path,
         "CommandPath: Path file 'inline.csv' line 3: x '1,234,5' is not a number"},
        {"10,10,100", PathFileUser::Path, "CommandPath: Path file 'inline.csv' line 3: x '10,10,100' is not a number"},
        {"10;10;100;0;0;deg", PathFileUser::Path,
         "CommandPath: Path file 'inline.csv' line 3: c 'deg' is not a number"},
        {"x;y;z", PathFileUser::Path, "CommandPath: Path file 'inline.csv' line 3: x 'x' is not a number"},
        {"10;10;abc", PathFileUser::PointSequence,
         "CommandPointSequence: Path file 'inline.csv' line 3: z 'abc' is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row3);
        DrainRelay();
        PathFile file(OptionsFor(c.user));
        ExpectThrowText<std::runtime_error>(
            [&] { ReadCsvText(file, std::string("0;0;100\n10;0;100\n") + c.row3 + "\n0;10;100\n"); }, c.error);
        // The thrown text is logged first, then the general line that the file could not be read.
        // The comparison is exact, so a further error line fails the test.
        EXPECT_EQ(LoggedAt(LogLevel::ERROR), (std::vector<std::string>{c.error, ReadFailedText(c.user, "CSV")}));
    }

    // Columns a point does not read are not looked at: a point sequence
    // takes x, y and z only.
    PathFile sequence(SequenceOptions());
    // The same words in columns four and five would refuse the file for a path, which reads A, B
    // and C there.
    ReadCsvText(sequence, "1;2;3;turn;left\n");
    ExpectPoints(sequence, {{1, 2, 3, 0, 0, 0, false, 3}});
    PathFile path;
    ReadCsvText(path, "1;2;3;4;5;6;note\n");
    ExpectPoints(path, {{1, 2, 3, 4, 5, 6, true, 2}});
}

TEST(PathFileCsv, AFirstLineWithoutNumbersIsAHeader)
{
    for (const char* text : {"x;y;z\n1;2;3\n", "\r\n X ; Y ;Z\r\n1;2;3\r\n", "\xEF\xBB\xBFx;y;z\n1;2;3\n"}) {
        SCOPED_TRACE(text);
        DrainRelay();
        PathFile file;
        ReadCsvText(file, text);
        ExpectPoints(file, {{1, 2, 3, 0, 0, 0, false, 2}});
        const int line = text[0] == '\r' ? 2 : 1;
        // Other INFO lines may be logged as well, so the list is searched for this one.
        EXPECT_THAT(LoggedAt(LogLevel::INFO),
                    ::testing::Contains("CommandPath: Path file 'inline.csv' line " + std::to_string(line) +
                                        " holds no number, skipped as a header"));
    }
}

TEST(PathFileCsv, FilesWithoutPointsAreRefused)
{
    // Covers an empty file, blank lines, a header without rows and a row of empty fields; none may
    // pass as an empty path.
    for (const char* text : {"", "\n\r\n", "x;y;z\r\n\r\n", ";;\n"}) {
        SCOPED_TRACE(text);
        DrainRelay();
        PathFile file;
        ExpectThrowText<std::runtime_error>([&] { ReadCsvText(file, text); },
                                            "CommandPath: Path file 'inline.csv' holds no point");
        EXPECT_TRUE(file.m_FilePoints.empty());
        EXPECT_EQ(LoggedAt(LogLevel::ERROR),
                  (std::vector<std::string>{"CommandPath: Path file 'inline.csv' holds no "
                                            "point",
                                            "CommandPath: CSV File could not be read "
                                            "correctly"}));
    }
}

TEST(PathFileCsv, SpreadsheetByteOrderMarkIsNotPartOfTheFirstNumber)
{
    PathFile file;
    // The literal is split because a hex escape takes in every hex digit that follows: "\xBF5"
    // would be one escape. In front of the x of a header no split is needed.
    ReadCsvText(file,
                "\xEF\xBB\xBF"
                "5;6;7\n");
    ExpectPoints(file, {{5, 6, 7, 0, 0, 0, false, 2}});
}

TEST(PathFileCsv, PointSequenceTakesEveryNumberedLineAsAnIsolatedPoint)
{
    DrainRelay();
    PathFile file(SequenceOptions());
    ReadFixture(file, "sequence.csv");
    // "10,5;20;1", then "-3;4,75" keeping z, a blank line, "0;0;0".
    ExpectPoints(file,
                 {{10.5f, 20, 1, 0, 0, 0, false, 3}, {-3, 4.75f, 1, 0, 0, 0, false, 3}, {0, 0, 0, 0, 0, 0, false, 3}});

    PathFile oriented(SequenceOptions());
    // The three angles are dropped, and the point is marked as having no orientation.
    ReadCsvText(oriented, "1;2;3;45;46;47\n");
    ExpectPoints(oriented, {{1, 2, 3, 0, 0, 0, false, 3}});

    PathFile empty(SequenceOptions());
    ExpectThrowText<std::runtime_error>([&] { ReadCsvText(empty, "x;y;z\n"); },
                                        "CommandPointSequence: Path file 'inline.csv' holds no point");
    DrainRelay();
}

TEST(PathFileCsv, PointLimitEndsTheLoad)
{
    Zorvan::Programs::PathFileOptions options;
    // Three points still fit; the fourth one exceeds the limit and ends the load with its own
    // exception type.
    options.limits.maxPoints = 3;
    PathFile file(options);
    ExpectThrowText<PathFileLimitError>([&] { ReadCsvText(file, "1;1;1\n2;2;2\n3;3;3\n4;4;4\n"); },
                                        "CommandPath: Path file 'inline.csv' gives more than 3 points");
    DrainRelay();
}

TEST(PathFileCsv, NumbersAsPythonWritesThem)
{
    // Python's csv module writes random values, some with a decimal comma,
    // some in exponent form; it prints what it meant with repr().
    const std::string script = R"(
import csv, random, sys
random.seed(27)
with open(sys.argv[1], "w", newline="") as out:
    writer = csv.writer(out, delimiter=";")
    for i in range(300):
        row = [random.uniform(-2000, 2000), random.uniform(-1, 1) * 10 ** random.randint(-6, 3),
               random.choice([0.0, -0.0, 1e-7, 123456.5, random.uniform(-50, 50)])]
        print(" ".join(repr(v) for v in row))
        writer.writerow([repr(v).replace(".", ",") if i % 2 else repr(v) for v in row])
)";
    TempDir folder;
    const std::string csvPath = (folder / "random.csv").string();
    System::Process python;
    // With -c, sys.argv[0] is "-c" itself, so the path arrives in the script as sys.argv[1].
    python.Start("/usr/bin/python3", {"python3", "-c", script, csvPath});
    std::string printed;
    // Also collects what the script printed, which is the expected result. Without it the
    // comparison below would have nothing to check, so the test ends here on failure.
    ASSERT_TRUE(python.Wait(20s, &printed));

    // Read as a point sequence, which takes three columns and no orientation, matching the rows of
    // the script.
    PathFile file(SequenceOptions());
    std::ifstream in(csvPath, std::ios::binary);
    file.ReadCsv(in, "random.csv");
    std::istringstream expected(printed);
    std::size_t i = 0;
    double x, y, z;
    while (expected >> x >> y >> z) {
        ASSERT_LT(i, file.m_FilePoints.size());
        const PathFile::MatPoint& p = file.m_FilePoints[i];
        // Compared exactly: the reader must arrive at the same float as the printed double
        // converted to float, for both decimal signs and for exponents.
        EXPECT_EQ(p.x, static_cast<float>(x)) << i;
        EXPECT_EQ(p.y, static_cast<float>(y)) << i;
        EXPECT_EQ(p.z, static_cast<float>(z)) << i;
        ++i;
    }
    // Reading the printed values stops silently at text it cannot parse; the count shows that all
    // 300 rows were compared.
    EXPECT_EQ(i, 300u);
    EXPECT_EQ(file.m_FilePoints.size(), 300u);
}

} // namespace
