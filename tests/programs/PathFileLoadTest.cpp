// Loading a path file named by a program: where it may lie, which names
// read what, missing and oversized files, the log lines, the centre point,
// the transformation of points and the sub-path ranges.

#include "PathFileTestSupport.h"

#include "config/StateSingleton.h"

#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using Zorvan::StateSingleton;
using Zorvan::Programs::PathFileKind;
using Zorvan::Programs::PathFileLimitError;
using Zorvan::Programs::PathFileLimits;

// One LINE entity as DXF pairs of group code and value: codes 10, 20, 30 hold the start (1, 2, 3)
// and 11, 21, 31 the end (5, 6, 7). A load of it therefore gives two points.
const char* const kLine = "0\nSECTION\n2\nENTITIES\n0\nLINE\n10\n1\n20\n2\n30\n3\n11\n5\n21\n6\n31\n7\n0\nENDSEC\n";

class PathFileLoad : public ::testing::Test {
protected:
    // Tests below compare whole lists of log lines, so nothing logged by an earlier test may still
    // be waiting.
    void SetUp() override { DrainRelay(); }
    std::filesystem::path Programs() const { return m_Root.Path() / "Data" / "Programs"; }
    // GoogleTest builds a new fixture object for each test, so files written by one test are not
    // seen by the next.
    TempDir m_Root{"root"};
};

TEST_F(PathFileLoad, NamesReadByTheirEnding)
{
    struct Case {
        const char* name;
        PathFileKind kind;
    };
    // The ending counts in all lower or all upper case, but not mixed as in "a.Dxf". The dot is
    // required, while the part before it may be empty, as in ".csv".
    const Case cases[] = {
        {"a.dxf", PathFileKind::Dxf},  {"a.DXF", PathFileKind::Dxf}, {"a.csv", PathFileKind::Csv},
        {"a.CSV", PathFileKind::Csv},  {".csv", PathFileKind::Csv},  {"a.Dxf", PathFileKind::None},
        {"a.txt", PathFileKind::None}, {"dxf", PathFileKind::None},  {"adxf", PathFileKind::None},
        {"a_dxf", PathFileKind::None}, {"", PathFileKind::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PathFile::KindOf(c.name), c.kind) << c.name;

    // A .txt file exists and would read nothing: a path without points,
    // refused.
    m_Root.WriteFile("Data/Programs/job/points.txt", "1;2;3\n");
    PathFile file;
    ExpectThrowText<std::runtime_error>([&] { file.Load(m_Root.Path(), "job", "points.txt"); },
                                        "CommandPath: Path file 'points.txt' is neither a DXF nor a CSV file");
    EXPECT_TRUE(file.m_FilePoints.empty());
    EXPECT_EQ(LoggedAt(LogLevel::ERROR),
              std::vector<std::string>{"CommandPath: Path file 'points.txt' is neither a DXF nor a CSV file"});
}

TEST_F(PathFileLoad, ReadsBelowTheProgramFolderAndLogs)
{
    // The blank in the folder name checks that such a program name reaches the file system and the
    // log unchanged.
    m_Root.WriteFile("Data/Programs/cell 1/path.dxf", kLine);
    PathFile file(PathOptions(false));
    file.Load(m_Root.Path(), "cell 1", "path.dxf");
    ASSERT_EQ(file.m_FilePoints.size(), 2u);
    // Middle of the line's two ends: (1+5)/2 = 3, (2+6)/2 = 4, (3+7)/2 = 5.
    EXPECT_EQ(file.m_CenterPoint, (DataTypes::Vector3{3, 4, 5}));
    const std::string full = (Programs() / "cell 1" / "path.dxf").string();
    const std::vector<std::string> info = LoggedAt(LogLevel::INFO);
    // An ASSERT rather than an EXPECT, because the indexing below would run past the end of a
    // shorter list.
    ASSERT_GE(info.size(), 3u);
    // The texts are compared character by character, including the leading blank here and the
    // spelling of the next two lines, so changing a message in the reader means changing it here
    // too.
    EXPECT_EQ(info[0], " CommandPath: Starting to read path from " + full);
    EXPECT_EQ(info[1], "read alle Objects done");
    EXPECT_EQ(info[2], "CommandPath: Path read succsessful with 2 points");

    // The point sequence logs its blank line first, and a program at the
    // top of the programs folder reads from there.
    m_Root.WriteFile("Data/Programs/points.csv", "1;2;3\n");
    PathFile sequence(SequenceOptions());
    sequence.Load(m_Root.Path(), "", "points.csv");
    EXPECT_EQ(sequence.m_FilePoints.size(), 1u);
    const std::vector<std::string> lines = LoggedAt(LogLevel::INFO);
    ASSERT_GE(lines.size(), 3u);
    // Here the blank is a log entry of its own, whereas for the path command it is the first
    // character of the message. This list also starts afresh: the lines fetched after the first
    // load do not come back.
    EXPECT_EQ(lines[0], " ");
    EXPECT_EQ(lines[1], "CommandPointSequence: Starting to read path from " + (Programs() / "points.csv").string());
    EXPECT_EQ(lines[2], "CommandPointSequence: Path read succsessful with 1 points");
}

TEST_F(PathFileLoad, NamesThatLeaveTheProgramFolderAreRefused)
{
    m_Root.WriteFile("Data/Programs/job/path.dxf", kLine);
    // This file really exists, so a refusal of the cases that point to it cannot come from a
    // failed search.
    m_Root.WriteFile("Data/secret.csv", "1;2;3\n");
    struct Case {
        std::filesystem::path directory;
        std::string file;
    };
    // The border is the program's own folder, not the programs folder: "sub/../../path.dxf" from
    // job ends in Data/Programs and is still refused. Neither that file nor the folder sub exists,
    // yet the expected text is the refusal and not "not found", so the border is checked first.
    // The absolute entries matter because joining paths with std::filesystem lets an absolute
    // right side replace the left one.
    const Case cases[] = {
        {"job", "../../secret.csv"},
        {"job", "sub/../../path.dxf"},
        {"job", (m_Root.Path() / "Data" / "secret.csv").string()},
        {"job", "/etc/hostname.csv"},
        {"../..", "secret.csv"},
        {"/etc", "hostname.csv"},
        {m_Root.Path() / "Data", "secret.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory.string() + " | " + c.file);
        // The command name at the front of the message depends on the user, so both are run
        // through each case.
        for (const auto user : {PathFileUser::Path, PathFileUser::PointSequence}) {
            Zorvan::Programs::PathFileOptions options;
            options.user = user;
            PathFile file(options);
            const std::string command = user == PathFileUser::Path ? "CommandPath" : "CommandPointSequence";
            const std::string text =
                command + ": Path file '" + c.file + "' must name a file inside the program folder";
            ExpectThrowText<std::runtime_error>([&] { file.Load(m_Root.Path(), c.directory, c.file); }, text.c_str());
            EXPECT_TRUE(file.m_FilePoints.empty());
            EXPECT_EQ(LoggedAt(LogLevel::ERROR), (std::vector<std::string>{text}));
        }
    }
    // Inside is fine, also as an absolute folder within the programs folder.
    PathFile file(PathOptions(false));
    file.Load(m_Root.Path(), Programs() / "job", "path.dxf");
    EXPECT_EQ(file.m_FilePoints.size(), 2u);
    // Dot segments that stay inside are accepted. The same object loads the file a second time and
    // still holds 2 points, not 4, so a load replaces the earlier points.
    file.Load(m_Root.Path(), "job/./", "./path.dxf");
    EXPECT_EQ(file.m_FilePoints.size(), 2u);
}

TEST_F(PathFileLoad, MissingFileIsAnError)
{
    // The display and the clients get the text through the state object's relay.
    std::vector<std::string> relayed;
    // The callback holds a reference to the local list but is stored in a singleton that outlives
    // this test, so it has to be cleared before the list goes away.
    StateSingleton::Instance().m_ServerMessageCallback = [&](const std::string& text) { relayed.push_back(text); };
    // A folder with a valid ending exists under the name but is no readable file, and must be
    // reported like a missing one. The call also creates the job folder.
    std::filesystem::create_directories(Programs() / "job" / "folder.dxf");
    struct Case {
        PathFileUser user;
        std::string file;
        std::string log;
        std::string thrown;
    };
    // The log line carries the full path, the exception only the name as given. The empty name has
    // no known ending either, but the expected text is "not found", so existence is checked before
    // the kind of file.
    const Case cases[] = {
        {PathFileUser::Path, "gone.dxf", "CommandPath - Program not found: ", "Path file 'gone.dxf' not found!"},
        {PathFileUser::Path, "folder.dxf", "CommandPath - Program not found: ", "Path file 'folder.dxf' not found!"},
        {PathFileUser::PointSequence, "gone.csv",
         "CommandPointSequence - Program not found: ", "Command Point Sequence: Path file 'gone.csv' not found!"},
        {PathFileUser::Path, "", "CommandPath - Program not found: ", "Path file '' not found!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        relayed.clear();
        Zorvan::Programs::PathFileOptions options;
        options.user = c.user;
        PathFile file(options);
        ExpectThrowText<std::runtime_error>([&] { file.Load(m_Root.Path(), "job", c.file); }, c.thrown.c_str());
        // Appending an empty name with the path operator would leave a trailing separator, "job/",
        // while the expected text ends in "job".
        const std::string full =
            c.file.empty() ? (Programs() / "job").string() : (Programs() / "job" / c.file).string();
        EXPECT_EQ(LoggedAt(LogLevel::ERROR), (std::vector<std::string>{c.log + full}));
        EXPECT_EQ(relayed, (std::vector<std::string>{c.log + full}));
    }
    StateSingleton::Instance().m_ServerMessageCallback = nullptr;
}

TEST_F(PathFileLoad, FileSizeIsBounded)
{
    // 2000 line breaks plus 6 characters make 2006 bytes, above the limit of 1000, with just one
    // point inside. Only the size can cause the error, not the number of points.
    m_Root.WriteFile("Data/Programs/big.csv", std::string(2000, '\n') + "1;2;3\n");
    Zorvan::Programs::PathFileOptions options;
    options.limits.maxFileBytes = 1000;
    PathFile file(options);
    ExpectThrowText<PathFileLimitError>([&] { file.Load(m_Root.Path(), "", "big.csv"); },
                                        "CommandPath: Path file 'big.csv' is larger than 1000 bytes");
    EXPECT_TRUE(file.m_FilePoints.empty());
}

TEST_F(PathFileLoad, LimitsComeFromTheSetting)
{
    // The current limits are shared by the whole process, so they are kept here and put back
    // before the checks that depend on the small ones.
    const PathFileLimits saved = PathFileLimits::Current();
    EXPECT_EQ(PathFileLimits().maxPoints, 1000000u);
    PathFileLimits small;
    small.maxPoints = 1;
    PathFileLimits::SetCurrent(small);
    // Options take over the current limits when they are constructed. That is why this line must
    // stand between the two SetCurrent calls, and why maxPoints is still 1 after the old limits
    // return.
    Zorvan::Programs::PathFileOptions options;
    PathFileLimits::SetCurrent(saved);
    EXPECT_EQ(options.limits.maxPoints, 1u);
    PathFile file(options);
    m_Root.WriteFile("Data/Programs/two.csv", "1;1;1\n2;2;2\n");
    EXPECT_THROW(file.Load(m_Root.Path(), "", "two.csv"), PathFileLimitError);
}

TEST_F(PathFileLoad, SplineFailsTheLoad)
{
    // copy_file does not create missing parent folders, so the target folder has to exist first.
    std::filesystem::create_directories(Programs());
    std::filesystem::copy_file(PathFixture("spline_R2000.dxf"), Programs() / "s.dxf");
    PathFile file;
    ExpectThrowText<std::invalid_argument>([&] { file.Load(m_Root.Path(), "", "s.dxf"); },
                                           "CommandPath: Error in DXF File: Splines can not be read!");
}

TEST(PathFileGeometry, CentreOfTheBoundingBox)
{
    // Only the first 3 points count, so the one at 100 must not show. x runs from -2 to 6, y from
    // 2 to 10 and z from -4 to 8, giving (2, 6, 2); an average of the points would give x = 4/3
    // instead.
    std::vector<PathFile::MatPoint> points = {{0, 10, -4}, {6, 2, 0}, {-2, 4, 8}, {100, 100, 100}};
    EXPECT_EQ(PathFile::CenterOf(points, 3), (DataTypes::Vector3{2, 6, 2}));
    EXPECT_EQ(PathFile::CenterOf(points, 0), (DataTypes::Vector3{}));
    // A count larger than the list must not read past its end.
    EXPECT_EQ(PathFile::CenterOf({}, 5), (DataTypes::Vector3{}));
}

TEST(PathFileGeometry, TransformRotatesAboutTheCentreThenScalesAndShifts)
{
    PathFile::MatPoint p{12, 0, 0};
    p.type = PathFile::TypeLast;
    p.a = 5;
    p.hasOrientation = true;
    // Scaling 2 about the origin after a rotation about the centre (10, 0, 0).
    const PathFile::MatPoint scaled = PathFile::Transform(p, {10, 0, 0}, {0, 0, 0, 0, 0, 0}, 2.0f);
    EXPECT_TRUE(Near(scaled, 24, 0, 0, 1e-6));
    EXPECT_EQ(scaled.type, PathFile::TypeLast);
    EXPECT_EQ(scaled.a, 5.0f);
    EXPECT_TRUE(scaled.hasOrientation);
    // Angles turn by -angle about each axis (x, then y, then z), then the offsets add.
    struct Case {
        // The first three values are shifts in x, y and z, the last three angles in degrees about
        // x, y and z.
        std::array<double, 6> offsets;
        double x, y, z;
    };
    // The point lies (2, 0, 0) from the centre. 90 about z turns this to (0, -2, 0), hence (10,
    // -2, 0). With 90 about x and y, x first changes nothing and y then gives (10, 0, 2); the
    // other order would give (10, 2, 0). In the last case 180 leads to x = 8, and the shift makes
    // it 9.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 90}, 10, -2, 0}, {{0, 0, 0, 0, 0, -90}, 10, 2, 0}, {{0, 0, 0, 0, 90, 0}, 10, 0, 2},
        {{0, 0, 0, 90, 90, 0}, 10, 0, 2}, {{1, 2, 3, 0, 0, 180}, 9, 2, 3},
    };
    for (const Case& c : cases) {
        const PathFile::MatPoint q = PathFile::Transform(p, {10, 0, 0}, c.offsets, 1.0f);
        EXPECT_TRUE(Near(q, c.x, c.y, c.z, 1e-5)) << c.offsets[3] << " " << c.offsets[4] << " " << c.offsets[5];
    }
    // Rotation about x moves y and z.
    const PathFile::MatPoint up{0, 1, 0};
    EXPECT_TRUE(Near(PathFile::Transform(up, {0, 0, 0}, {0, 0, 0, 90, 0, 0}, 1.0f), 0, 0, -1, 1e-5));
}

TEST(PathFileGeometry, SubPathRanges)
{
    PathFile file;
    // The fourth value marks the place in a sub-path: 1 opens it, 2 closes it, 3 is a sub-path of
    // one point and 0 lies between.
    file.m_FilePoints = {{0, 0, 0, 1}, {1, 0, 0, 0}, {2, 0, 0, 2}, {5, 5, 5, 3},
                         {3, 0, 0, 1}, {4, 0, 0, 2}, {6, 0, 0, 0}, {7, 0, 0, 0}};
    using Range = std::pair<std::size_t, std::size_t>;
    // Each range is first index and one past the last. The two trailing points have neither
    // opening nor closing mark and still form the range 6 to 8.
    EXPECT_EQ(file.SubPaths(), (std::vector<Range>{{0, 3}, {3, 4}, {4, 6}, {6, 8}}));
}

TEST(PathFileGeometry, SplitHelpers)
{
    std::vector<std::string> fields;
    // Split keeps empty fields, also after a trailing separator, and clears the list it is given:
    // the second call leaves one field, not five.
    PathFile::Split("a;;b;", ';', &fields);
    EXPECT_EQ(fields, (std::vector<std::string>{"a", "", "b", ""}));
    PathFile::Split("", ';', &fields);
    EXPECT_EQ(fields, (std::vector<std::string>{""}));
    EXPECT_EQ(PathFile::SplitString("p1..x.", "."), (std::vector<std::string>{"p1", "x"}));
    // SplitString drops empty parts and treats its second argument as a set of single separator
    // characters. Taken as one whole separator, ". " would leave the leading blank as a part.
    EXPECT_TRUE(PathFile::SplitString(" . ", ". ").empty());
    // Coordinates count as equal up to a difference of about 0.001: 0.0009 passes and 0.0011 does
    // not.
    EXPECT_TRUE(PathFile::pointIsEqual({1, 2, 3}, {1.0009f, 1.9991f, 3}));
    EXPECT_FALSE(PathFile::pointIsEqual({1, 2, 3}, {1.0011f, 2, 3}));
}

TEST(PathFileRobustness, MangledFilesNeverCrash)
{
    // Seeded damage to every fixture: bytes flipped, lines dropped or
    // repeated, cuts. Errors are fine, crashes and hangs are not.
    const char* const fixtures[] = {"entities_R12.dxf", "entities_R2000.dxf", "points_R2000.dxf", "skipped_R2000.dxf",
                                    "strokes_R12.dxf",  "oriented.csv",       "sequence.csv"};
    // The fixed seed repeats the same damage in every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(2727);
    for (const char* name : fixtures) {
        const std::string original = ReadWholeFile(PathFixture(name));
        // An empty text would make size() - 1 wrap around to a huge upper bound for the positions
        // drawn below.
        ASSERT_FALSE(original.empty()) << name;
        for (int round = 0; round < 40; ++round) {
            std::string text = original;
            // Positions are drawn for the undamaged length. This holds because each round starts
            // again from the original and draws them before the text changes length.
            std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
            const int kind = round % 4;
            if (kind == 0) {
                // Digits, line breaks and letters found in DXF keywords, so that the damage tends
                // to yield wrong but readable codes and numbers.
                const std::string alphabet = "0123456789\n -.ALINECRSPTV";
                for (int i = 0; i < 8; ++i)
                    text[at(random)] = alphabet[at(random) % alphabet.size()];
            } else if (kind == 1) {
                const std::size_t from = at(random);
                text.erase(from, std::min<std::size_t>(text.size() - from, at(random) % 200));
            } else if (kind == 2) {
                const std::size_t from = at(random);
                // substr returns a copy, so the text can be inserted into itself. Up to 299 bytes
                // are repeated.
                text.insert(from, text.substr(from, at(random) % 300));
            } else {
                // The new length is at most one less than the original, so this always cuts,
                // possibly down to nothing.
                text.resize(at(random));
            }
            for (const auto user : {PathFileUser::Path, PathFileUser::PointSequence})
                for (bool automatic : {false, true}) {
                    Zorvan::Programs::PathFileOptions options;
                    options.user = user;
                    options.automElementOrder = automatic;
                    PathFile file(options);
                    try {
                        if (std::string(name).find(".csv") != std::string::npos)
                            ReadCsvText(file, text);
                        else
                            ReadDxfText(file, text);
                    } catch (const std::exception&) {
                    }
                    // Points are checked even after an exception, since those read before the
                    // error may remain in the object. Damaged numbers must not show up as infinity
                    // or NaN.
                    for (const PathFile::MatPoint& p : file.m_FilePoints)
                        ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << name;
                }
        }
    }
    // Plain TESTs have no fixture SetUp, so the messages of the many failed reads are drained
    // here.
    DrainRelay();
}

} // namespace
