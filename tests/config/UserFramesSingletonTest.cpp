/*
 * Exercises a registry of named coordinate frames that keeps itself in an XML file,
 * userFrames.xml, under a root folder. Setting the root folder reads that file and writes it back
 * in canonical form; after that, defining a frame rewrites it. The tests check results along three
 * paths: the look-ups, the exact text of the file, and the log entries collected through a relay.
 * That relay is shared, so tests drain it before the step whose messages they check. The last
 * tests cover callbacks into the registry and the read meant for a control cycle, which must
 * neither allocate nor see a half-made change.
 */
#include "config/UserFramesSingleton.h"

#include "ConfigTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using DataTypes::Matrix44;
using DataTypes::UserFrame;
using DataTypes::Vector3;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Zorvan::CannotOverwriteBuiltInUserFrameException;
using Zorvan::InvalidUserFrameNameException;
using Zorvan::UserFrameNotFoundException;
using Zorvan::UserFramesSingleton;
using Zorvan::Logging::LogLevel;
using ZorvanTest::ExpectThrowText;

namespace {

// The whole file is compared with this text byte for byte, so a change of indentation, comment or
// final newline in the writer fails the tests. A root without frames is written as a self-closing
// tag.
const char* const kEmptyDocument = "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
                                   "<!--Storage for Zorvan user defined frames-->\n"
                                   "<UserFrames/>\n";

// B lies 10 along x from A and C 10 along y, so the three points are never on one line and always
// span a valid frame. Frame(1, 2, 3) gives B = (11, 2, 3) and C = (1, 12, 3).
UserFrame Frame(float x, float y, float z) { return UserFrame({x, y, z}, {x + 10.0f, y, z}, {x, y + 10.0f, z}); }

// The tolerance absorbs float rounding, which matters for points derived from the rotated TCP
// matrix.
void ExpectPoint(const Vector3& actual, const Vector3& expected)
{
    EXPECT_NEAR(actual.x, expected.x, 1e-4f);
    EXPECT_NEAR(actual.y, expected.y, 1e-4f);
    EXPECT_NEAR(actual.z, expected.z, 1e-4f);
}

// Only the three defining points are compared, not the matrix belonging to the frame.
void ExpectSameFrame(const UserFrame& actual, const UserFrame& expected)
{
    ExpectPoint(actual.PointA(), expected.PointA());
    ExpectPoint(actual.PointB(), expected.PointB());
    ExpectPoint(actual.PointC(), expected.PointC());
}

// The robot's TCP: at (100, 200, 300), turned 90 degrees about z.
Matrix44 Tcp()
{
    Matrix44 tcp;
    // With this turn the tool's x axis points along base y and its y axis along base -x. One unit
    // along each from the origin gives the points (100, 201, 300) and (99, 200, 300) that the
    // tests expect for "#tool".
    tcp.SetRotationDeg(Matrix44::Z, 90.0);
    tcp.SetTranslation(100.0f, 200.0f, 300.0f);
    return tcp;
}

// Gives each test its own folder and its own registry object, so no stored frame or active name
// carries over from one test to the next.
class UserFramesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Frames.SetToolTcpSource(Tcp);
        // The folder is still empty here, so this call resets the registry, logs a warning and
        // writes an empty document. The drain that follows removes those entries, so a test sees
        // only what it caused itself.
        m_Frames.SetRootPath(m_Dir.Path());
        ZorvanTest::DrainRelay();
    }
    std::filesystem::path File() const { return m_Dir / "userFrames.xml"; }
    std::string FileText() const { return ZorvanTest::ReadWholeFile(File()); }
    void ExpectXmllintAccepts() const { ZorvanTest::ExpectXmllintAccepts(File()); }

    // Declared before the registry so that it is built first and destroyed last: the folder
    // outlives the object that writes into it.
    ZorvanTest::TempDir m_Dir;
    UserFramesSingleton m_Frames;
};

} // namespace

TEST_F(UserFramesTest, EmptyRegistryIsWrittenAtStart)
{
    // The test makes no change itself; the file checked here comes from SetRootPath in SetUp.
    EXPECT_EQ(FileText(), kEmptyDocument);
    ExpectXmllintAccepts();
    EXPECT_EQ(m_Frames.GetActiveFrame(), "#base");
}

TEST_F(UserFramesTest, NamesAreCaseInsensitive)
{
    m_Frames.DefineUserFrame("MyTable", Frame(1, 2, 3));
    EXPECT_TRUE(m_Frames.IsUserFrameDefined("MYTABLE"));
    ExpectSameFrame(m_Frames.GetUserFrame("mytable"), Frame(1, 2, 3));
    ExpectSameFrame(m_Frames.GetUserFrame("myTABLE"), Frame(1, 2, 3));
    m_Frames.DefineUserFrame("MYTABLE", Frame(4, 5, 6)); // replaces
    // ElementsAre demands exactly this one key, which shows both that names are stored in lower
    // case and that the second definition added no second entry.
    EXPECT_THAT(m_Frames.CloneFrames(), ElementsAre(::testing::Key("mytable")));
    ExpectSameFrame(m_Frames.GetUserFrame("MyTable"), Frame(4, 5, 6));
    m_Frames.SetActiveFrame("MyTaBle");
    EXPECT_EQ(m_Frames.GetActiveFrame(), "mytable");

    // The file holds the lower-case name and the replacing frame: A = (4, 5, 6), so B has X = 4 +
    // 10 = 14 and C has Y = 5 + 10 = 15.
    EXPECT_EQ(FileText(),
              "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
              "<!--Storage for Zorvan user defined frames-->\n"
              "<UserFrames>\n"
              "    <UserFrame Name=\"mytable\">\n"
              "        <PointA X=\"4\" Y=\"5\" Z=\"6\"/>\n"
              "        <PointB X=\"14\" Y=\"5\" Z=\"6\"/>\n"
              "        <PointC X=\"4\" Y=\"15\" Z=\"6\"/>\n"
              "    </UserFrame>\n"
              "</UserFrames>\n");
    ExpectXmllintAccepts();
    m_Frames.DeleteUserFrame("MYtable");
    EXPECT_FALSE(m_Frames.IsUserFrameDefined("mytable"));
    EXPECT_EQ(m_Frames.GetActiveFrame(), "#base"); // the deleted frame was active
}

TEST_F(UserFramesTest, BuiltInFrames)
{
    ExpectSameFrame(m_Frames.GetUserFrame("#BASE"), UserFramesSingleton::GetEmptyFrame());
    // IsUserFrameDefined answers for stored frames only, so a built-in name can be looked up and
    // yet count as not defined.
    EXPECT_FALSE(m_Frames.IsUserFrameDefined("#base"));

    m_Frames.SetActiveFrame("#TOOL");
    std::string name;
    const UserFrame tool = m_Frames.GetActiveUserFrame(name);
    EXPECT_EQ(name, "#tool");
    ExpectPoint(tool.PointA(), {100, 200, 300}); // origin at the TCP, the tool's axes
    ExpectPoint(tool.PointB(), {100, 201, 300});
    ExpectPoint(tool.PointC(), {99, 200, 300});
    ExpectSameFrame(m_Frames.GetUserFrame("#Tool"), tool);

    // Deleting a built-in does nothing, says nothing.
    ZorvanTest::DrainRelay();
    m_Frames.DeleteUserFrame("#Base");
    m_Frames.DeleteUserFrame("#tool");
    EXPECT_THAT(ZorvanTest::DrainRelay(), IsEmpty());
    // The ignored deletion also leaves the active frame alone, unlike deleting an active stored
    // frame, which falls back to "#base".
    EXPECT_EQ(m_Frames.GetActiveFrame(), "#tool");

    // A frame defined under a built-in name is stored and written, but the
    // look-ups keep the built-in.
    m_Frames.DefineUserFrame("#base", Frame(7, 7, 7));
    EXPECT_TRUE(m_Frames.IsUserFrameDefined("#base"));
    ExpectSameFrame(m_Frames.GetUserFrame("#base"), UserFramesSingleton::GetEmptyFrame());
    EXPECT_THAT(FileText(), HasSubstr("<UserFrame Name=\"#base\">"));
    // The built-in rule comes first here too: deletion is ignored even though a stored frame of
    // that name now exists, so the entry stays.
    m_Frames.DeleteUserFrame("#base");
    EXPECT_TRUE(m_Frames.IsUserFrameDefined("#base"));
}

TEST_F(UserFramesTest, CopyRulesAndExceptionTexts)
{
    m_Frames.CopyUserFrame("#BASE", "Fresh");
    ExpectSameFrame(m_Frames.GetUserFrame("fresh"), UserFramesSingleton::GetEmptyFrame());
    m_Frames.CopyUserFrame("#tool", "AtTool");
    ExpectPoint(m_Frames.GetUserFrame("attool").PointA(), {100, 200, 300});
    m_Frames.DefineUserFrame("Other", Frame(1, 1, 1));
    m_Frames.CopyUserFrame("OTHER", "fresh");
    ExpectSameFrame(m_Frames.GetUserFrame("fresh"), Frame(1, 1, 1));
    // Two wordings are pinned: a built-in copied to a new name is "Created", a stored frame copied
    // over an existing name is "Copied". Both show the names in lower case.
    const auto infos = ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::INFO);
    EXPECT_THAT(infos, Contains("Created user frame \"fresh\" as clone of \"#base\""));
    EXPECT_THAT(infos, Contains("Created user frame \"attool\" as clone of \"#tool\""));
    EXPECT_THAT(infos, Contains("Copied user frame \"other\" to \"fresh\""));

    // The built-in name is reported in lower case, while the not-found texts below keep the
    // caller's spelling, as in "NoSuch".
    ExpectThrowText<CannotOverwriteBuiltInUserFrameException>(
        [&] { m_Frames.CopyUserFrame("other", "#TOOL"); }, "Built-in reference frame \"#tool\" cannot be overwritten.");
    ExpectThrowText<UserFrameNotFoundException>([&] { m_Frames.CopyUserFrame("NoSuch", "x"); },
                                                "User-defined reference frame \"NoSuch\" was not found.");
    ExpectThrowText<UserFrameNotFoundException>([&] { m_Frames.GetUserFrame("Missing"); },
                                                "User-defined reference frame \"Missing\" was not found.");
    ExpectThrowText<UserFrameNotFoundException>([&] { m_Frames.SetActiveFrame("Missing"); },
                                                "User-defined reference frame \"Missing\" was not found.");
    ExpectThrowText<UserFrameNotFoundException>([&] { m_Frames.DeleteUserFrame("Missing"); },
                                                "User-defined reference frame \"Missing\" was not found.");
    // The failed calls must leave nothing behind: no target frame from the failed copy and no
    // change of the active name.
    EXPECT_FALSE(m_Frames.IsUserFrameDefined("x"));
    EXPECT_EQ(m_Frames.GetActiveFrame(), "#base");

    // A stored frame of a built-in name wins as a copy source.
    m_Frames.DefineUserFrame("#base", Frame(5, 5, 5));
    // Copying and looking up differ here: GetUserFrame("#base") would still give the empty frame,
    // but the copy takes the stored one at (5, 5, 5).
    m_Frames.CopyUserFrame("#base", "fromstored");
    ExpectSameFrame(m_Frames.GetUserFrame("fromstored"), Frame(5, 5, 5));
}

TEST_F(UserFramesTest, NamesWithControlCharactersAreRefused)
{
    // CR, LF and NUL do not survive the file: the frame would come back
    // under another name, or not at all.
    m_Frames.DefineUserFrame("Table", Frame(1, 1, 1));
    const std::string before = FileText();
    ZorvanTest::DrainRelay();
    // The NUL name needs its length, 3 + 1 + 4 = 8, because construction from a plain pointer
    // would stop at the NUL and leave the valid name "nul".
    const std::string names[] = {"line\r", "two\nlines", std::string("nul\0byte", 8), "tab\there", "del\x7F"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_THROW(m_Frames.DefineUserFrame(name, Frame(2, 2, 2)), InvalidUserFrameNameException);
        EXPECT_THROW(m_Frames.CopyUserFrame("table", name), InvalidUserFrameNameException);
    }
    // The message shows each control character as \x and two upper-case hex digits, so CR and LF
    // become \x0D\x0A and the text stays on one line.
    ExpectThrowText<InvalidUserFrameNameException>(
        [&] { m_Frames.DefineUserFrame("a\r\nb", Frame(2, 2, 2)); },
        "User frame name \"a\\x0D\\x0Ab\" is not valid: it holds a control character.");
    // A refused name must leave the registry, the file and the log exactly as they were.
    EXPECT_THAT(m_Frames.CloneFrames(), ElementsAre(::testing::Key("table")));
    EXPECT_EQ(FileText(), before);
    EXPECT_THAT(ZorvanTest::DrainRelay(), IsEmpty());

    // Other characters stay as they were: names are not otherwise tested.
    m_Frames.DefineUserFrame("Tisch \xC3\xBC #2", Frame(3, 3, 3));
    EXPECT_TRUE(m_Frames.IsUserFrameDefined("tisch \xC3\xBC #2"));
}

TEST_F(UserFramesTest, CanonicalRewriteAtStart)
{
    ZorvanTest::TempDir dir;
    // Each entry covers one reading rule. "Table" and "TABLE" share a key and the first wins.
    // "Flat" has its points at x = 0, 1 and 2 on one line and is skipped. The entry without a name
    // is dropped. "NoC" gets (0, 0, 0) for its missing point. In "Odd" the text "abc" and absent
    // attributes read as 0, and 1e2 as 100.
    dir.WriteFile("userFrames.xml",
                  "<?xml version=\"1.0\"?>\n"
                  "<UserFrames>\n"
                  "  <UserFrame Name=\"Table\">\n"
                  "    <PointA X=\"100.000000001\" Y=\"0\" Z=\"0\"/><PointB X=\"200\" Y=\"0\" Z=\"0\"/>\n"
                  "    <PointC X=\"100\" Y=\"50.5\" Z=\"0\"/>\n"
                  "  </UserFrame>\n"
                  "  <UserFrame Name=\"TABLE\"><PointA X=\"1\"/><PointB X=\"2\"/><PointC Y=\"2\"/></UserFrame>\n"
                  "  <UserFrame Name=\"Flat\"><PointA/><PointB X=\"1\"/><PointC X=\"2\"/></UserFrame>\n"
                  "  <UserFrame><PointA/><PointB X=\"1\"/><PointC Y=\"1\"/></UserFrame>\n"
                  "  <UserFrame Name=\"NoC\"><PointA Y=\"10\"/><PointB X=\"1\" Y=\"10\"/></UserFrame>\n"
                  "  <UserFrame Name=\"Odd\"><PointA X=\"0.125\" Y=\"abc\" Z=\"1e2\"/><PointB X=\"1\" Z=\"100\"/>"
                  "<PointC Y=\"1\" Z=\"100\"/></UserFrame>\n"
                  "</UserFrames>\n");
    UserFramesSingleton frames;
    ZorvanTest::DrainRelay();
    frames.SetRootPath(dir.Path());
    const auto entries = ZorvanTest::DrainRelay();

    // Entries come out sorted by lower-case name, not in input order, and 100.000000001 becomes
    // 100 because coordinates are held as float.
    EXPECT_EQ(ZorvanTest::ReadWholeFile(dir / "userFrames.xml"),
              "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
              "<!--Storage for Zorvan user defined frames-->\n"
              "<UserFrames>\n"
              "    <UserFrame Name=\"noc\">\n"
              "        <PointA X=\"0\" Y=\"10\" Z=\"0\"/>\n"
              "        <PointB X=\"1\" Y=\"10\" Z=\"0\"/>\n"
              "        <PointC X=\"0\" Y=\"0\" Z=\"0\"/>\n"
              "    </UserFrame>\n"
              "    <UserFrame Name=\"odd\">\n"
              "        <PointA X=\"0.125\" Y=\"0\" Z=\"100\"/>\n"
              "        <PointB X=\"1\" Y=\"0\" Z=\"100\"/>\n"
              "        <PointC X=\"0\" Y=\"1\" Z=\"100\"/>\n"
              "    </UserFrame>\n"
              "    <UserFrame Name=\"table\">\n"
              "        <PointA X=\"100\" Y=\"0\" Z=\"0\"/>\n"
              "        <PointB X=\"200\" Y=\"0\" Z=\"0\"/>\n"
              "        <PointC X=\"100\" Y=\"50.5\" Z=\"0\"/>\n"
              "    </UserFrame>\n"
              "</UserFrames>\n");
    const auto errors = ZorvanTest::TextsOf(entries, LogLevel::ERROR);
    // Only the collinear frame is an error; the duplicate and the nameless entry add none.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("UserFramesSingleton: User frame \"flat\" skipped"));
    const auto infos = ZorvanTest::TextsOf(entries, LogLevel::INFO);
    EXPECT_THAT(infos, Contains("Reading user frames from " + (dir / "userFrames.xml").string()));
    EXPECT_THAT(infos, Contains("  UserFrame: Name = \"table\", A = (100, 0, 0), B = (200, 0, 0), C = (100, 50.5, 0)"));
    EXPECT_THAT(infos, Contains("Writing user frames to " + (dir / "userFrames.xml").string()));
    EXPECT_THAT(frames.CloneFrames(),
                ElementsAre(::testing::Key("noc"), ::testing::Key("odd"), ::testing::Key("table")));
}

TEST_F(UserFramesTest, UnreadableFileIsKeptAside)
{
    struct Row {
        std::string content;
        std::string error;
    };
    // The first content is not well-formed XML, the second is well-formed but has the wrong root.
    // The messages differ, but the outcome is the same: the original bytes move to the .bak file
    // and an empty document takes their place.
    const std::vector<Row> rows = {
        {"<UserFrames><UserFrame Name=\"a\">",
         "Could not read file user frames file correctly! Resetting user frames!"},
        {"<Frames/>", "UserFramesSingleton: UserFrames tag not found in user frames file!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content);
        ZorvanTest::TempDir dir;
        dir.WriteFile("userFrames.xml", row.content);
        UserFramesSingleton frames;
        ZorvanTest::DrainRelay();
        frames.SetRootPath(dir.Path());
        EXPECT_THAT(ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::ERROR), ElementsAre(row.error));
        EXPECT_EQ(ZorvanTest::ReadWholeFile(dir / "userFrames.xml.bak"), row.content);
        EXPECT_EQ(ZorvanTest::ReadWholeFile(dir / "userFrames.xml"), kEmptyDocument);
    }
    // A missing file is a normal first start: it gives a warning instead of an error, and no .bak
    // file because there is nothing to keep.
    ZorvanTest::TempDir dir;
    UserFramesSingleton frames;
    ZorvanTest::DrainRelay();
    frames.SetRootPath(dir.Path());
    EXPECT_THAT(ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::WARN),
                ElementsAre("User frames file not found - resetting user frames!"));
    EXPECT_THAT(ZorvanTest::FolderEntries(dir.Path()), ElementsAre("userFrames.xml"));
}

TEST_F(UserFramesTest, FailedWriteIsLoggedAndStaysPending)
{
    std::filesystem::remove(File());
    // A folder in the file's place makes the write fail. The definition itself does not throw; the
    // frame stays in memory and the pending flag records that the file is behind.
    std::filesystem::create_directory(File());
    m_Frames.DefineUserFrame("a", Frame(1, 2, 3));
    EXPECT_TRUE(m_Frames.IsWritePending());
    const auto errors = ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("UserFramesSingleton: Could not write user frames file " + File().string()));
    EXPECT_THAT(ZorvanTest::FolderEntries(m_Dir.Path()), ElementsAre("userFrames.xml")); // no temporary left

    // The folder is empty, so remove can delete it. The explicit write then succeeds, stores the
    // frame defined during the failure and clears the flag.
    std::filesystem::remove(File());
    EXPECT_TRUE(m_Frames.WriteToStorage());
    EXPECT_FALSE(m_Frames.IsWritePending());
    EXPECT_THAT(FileText(), HasSubstr("<UserFrame Name=\"a\">"));
}

TEST(UserFramesStandaloneTest, NothingIsWrittenBeforeTheFileWasRead)
{
    // SetRootPath is not called, so the registry has not read its file. Writing now could replace
    // stored frames it does not know of, so changes only stay pending.
    UserFramesSingleton frames;
    ZorvanTest::DrainRelay();
    frames.DefineUserFrame("a", Frame(1, 2, 3));
    frames.DefineUserFrame("b", Frame(1, 2, 3));
    EXPECT_TRUE(frames.IsWritePending());
    EXPECT_FALSE(std::filesystem::exists("userFrames.xml"));
    // Two definitions were made, but the warning appears once.
    EXPECT_THAT(ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::WARN),
                ElementsAre("UserFramesSingleton: The user frames file is not written: it was not read in this run"));
}

TEST_F(UserFramesTest, ClientIsInformedAfterEveryChangeWithoutTheLockHeld)
{
    int calls = 0;
    std::string lastActive;
    std::size_t lastCount = 0;
    m_Frames.SetFramesChangedCallback([&] {
        // What the CRI connection does when it sends the list.
        ++calls;
        // These calls go back into the registry from inside its own callback; with a non-recursive
        // lock still held they would deadlock.
        lastActive = m_Frames.GetActiveFrame();
        lastCount = m_Frames.CloneFrames().size();
    });
    m_Frames.DefineUserFrame("a", Frame(1, 2, 3));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lastCount, 1u);
    m_Frames.SetActiveFrame("a");
    // Choosing another active frame does not change the list, so the count stays at 1.
    EXPECT_EQ(calls, 1);
    m_Frames.CopyUserFrame("a", "b");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(lastActive, "a");
    m_Frames.DeleteUserFrame("a");
    EXPECT_EQ(calls, 3);
    // The callback already sees the fallback to "#base", so the active name is corrected before
    // the client is informed.
    EXPECT_EQ(lastActive, "#base");
    // Neither the ignored deletion of a built-in nor a re-read of the file informs the client.
    m_Frames.DeleteUserFrame("#base");
    m_Frames.ReadFromStorage();
    EXPECT_EQ(calls, 3);
}

TEST(UserFramesStandaloneTest, ToolSourceMayUseTheRegistry)
{
    // The TCP source takes the robot master's lock, whose holder may ask
    // the registry: it is never called under the registry's lock.
    UserFramesSingleton frames;
    frames.SetToolTcpSource([&frames] {
        // Asking the registry from within the source would hang if one of the calls below held a
        // non-recursive lock while fetching the TCP.
        EXPECT_FALSE(frames.IsUserFrameDefined("x"));
        return Tcp();
    });
    frames.SetActiveFrame("#tool");
    std::string name;
    ExpectPoint(frames.GetActiveUserFrame(name).PointA(), {100, 200, 300});
    ExpectPoint(frames.GetUserFrame("#tool").PointA(), {100, 200, 300});
    frames.CopyUserFrame("#tool", "t");
    ExpectPoint(frames.GetUserFrame("t").PointA(), {100, 200, 300});
}

TEST_F(UserFramesTest, CycleReadsThePublishedActiveFrameWithoutAllocating)
{
    m_Frames.DefineUserFrame("Station1", Frame(1, 2, 3));
    // Starts with values that no expected result has, so the comparison below proves that the call
    // wrote the frame.
    UserFrame frame = Frame(9, 9, 9);
    {
        // The inner scope limits the count to the cycle read, since defining a frame or changing
        // the active one may allocate.
        ZorvanTest::AllocationCounter counter;
        EXPECT_TRUE(m_Frames.GetActiveUserFrameCycle(frame));
        EXPECT_EQ(counter.Count(), 0u);
    }
    ExpectSameFrame(frame, UserFramesSingleton::GetEmptyFrame());

    m_Frames.SetActiveFrame("STATION1");
    {
        ZorvanTest::AllocationCounter counter;
        EXPECT_TRUE(m_Frames.GetActiveUserFrameCycle(frame));
        EXPECT_EQ(counter.Count(), 0u);
    }
    ExpectSameFrame(frame, Frame(1, 2, 3));
    // The active frame is redefined without being selected again, so the definition itself must
    // publish the new values for the cycle.
    m_Frames.DefineUserFrame("station1", Frame(4, 5, 6)); // redefining the active frame
    EXPECT_TRUE(m_Frames.GetActiveUserFrameCycle(frame));
    ExpectSameFrame(frame, Frame(4, 5, 6));

    m_Frames.SetActiveFrame("#tool");
    {
        ZorvanTest::AllocationCounter counter;
        EXPECT_TRUE(m_Frames.GetActiveUserFrameCycle(frame));
        EXPECT_EQ(counter.Count(), 0u);
    }
    ExpectPoint(frame.PointA(), {100, 200, 300});

    // The file changes under a running registry: the active frame is gone.
    m_Frames.SetActiveFrame("station1");
    std::filesystem::remove(File());
    // Reading without a file empties the registry but keeps "station1" as the active name. The
    // cycle read then reports false and hands out the empty frame, whereas GetActiveUserFrame
    // throws.
    m_Frames.ReadFromStorage();
    EXPECT_FALSE(m_Frames.GetActiveUserFrameCycle(frame));
    ExpectSameFrame(frame, UserFramesSingleton::GetEmptyFrame());
    std::string name;
    ExpectThrowText<UserFrameNotFoundException>([&] { m_Frames.GetActiveUserFrame(name); },
                                                "User-defined reference frame \"station1\" was not found.");
}

TEST_F(UserFramesTest, CycleNeverSeesAHalfChangedFrame)
{
    // The shapes differ in A.x (1, -50, 300) and in C.y (12, 30, 6), so a mixture such as A.x = 1
    // with C.y = 30 matches none of them.
    const std::vector<UserFrame> shapes = {Frame(1, 2, 3), Frame(-50, 20, 7), Frame(300, -4, 0.5f)};
    m_Frames.DefineUserFrame("w", shapes[0]);
    m_Frames.SetActiveFrame("w");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 60; ++i)
            m_Frames.DefineUserFrame("w", shapes[static_cast<std::size_t>(i) % shapes.size()]);
        done = true;
    });
    UserFrame frame = shapes[0];
    int reads = 0;
    // Reads go on until the writer is finished, and at least 100 times even if it finishes early.
    while (!done || reads < 100) {
        ASSERT_TRUE(m_Frames.GetActiveUserFrameCycle(frame));
        bool known = false;
        // Points and matrix must belong to the same shape. The comparison is exact, without a
        // tolerance, so a matrix left over from another definition is noticed.
        for (const UserFrame& shape : shapes)
            known = known ||
                (frame.PointA().x == shape.PointA().x && frame.PointC().y == shape.PointC().y &&
                 frame.GetMatrixBaseToUser() == shape.GetMatrixBaseToUser());
        ASSERT_TRUE(known);
        ++reads;
    }
    writer.join();
}
