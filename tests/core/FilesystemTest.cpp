/*
 * Checks how paths are normalised, compared and joined to a base folder, and how files are read.
 * The path checks go from pure text work to JoinInsideResolved, which also follows symbolic links
 * on disk. Paths that would leave their base are refused with std::invalid_argument. Reading has
 * two forms: one throws std::ios_base::failure, the other returns false and fills in a reason.
 * Tests that touch the disk each build their own temporary folder, so they share no state and can
 * run in any order.
 */
#include "core/Filesystem.h"

#include "support/ExpectThrowText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

TEST(Filesystem, CleanupPath)
{
    // At the root ".." has nowhere to go and is dropped, while a relative path that climbs above
    // its start is an error.
    EXPECT_EQ(Filesystem::CleanupPath("/../x"), "/x");
    EXPECT_EQ(Filesystem::CleanupPath(""), "");
    EXPECT_EQ(Filesystem::CleanupPath("a/./b//c"), "a/b/c");
    // "a" and ".." cancel out; the result is "." and not an empty string, which is kept for empty
    // input.
    EXPECT_EQ(Filesystem::CleanupPath("a/.."), ".");
    // The first ".." cancels "a"; the second has nothing left to cancel.
    EXPECT_THROW(Filesystem::CleanupPath("a/../../x"), std::invalid_argument);
    ZorvanTest::ExpectThrowText<std::invalid_argument>([] { Filesystem::CleanupPath("../x"); },
                                                       "first path segment is '..'");
}

TEST(Filesystem, TrimTopFolder)
{
    EXPECT_EQ(Filesystem::TrimTopFolder("Data/Tools/x.xml"), "Tools/x.xml");
    // The part before the first separator is empty here, so only the slash goes. Without a
    // separator the text stays as it is, and a backslash counts as one.
    EXPECT_EQ(Filesystem::TrimTopFolder("/abc"), "abc");
    EXPECT_EQ(Filesystem::TrimTopFolder("file.txt"), "file.txt");
    EXPECT_EQ(Filesystem::TrimTopFolder("a\\b\\c"), "b\\c");
}

TEST(Filesystem, IsParentPathComparesComponents)
{
    struct Row {
        const char* parent;
        const char* child;
        bool expected;
    };
    // Whole components are compared, so "/a/bc" is not below "/a/b". A path counts as its own
    // parent, and trailing slashes and "." do not matter. A child with ".." is refused even where
    // it would end inside, as in "/a/b/../b/x".
    const Row rows[] = {
        {"/a/b/", "/a/b", true},
        {"/a/b", "/a/b/", true},
        {"/a/b", "/a/b/c/d.txt", true},
        {"/a/b", "/a/bc", false},
        {"Apps/foo", "Apps/foobar", false},
        {"Apps/foo", "Apps/foo/x", true},
        {"", "/a", false},
        {"/", "/anything/below", true},
        {"/a/b", "/a/b/../../etc/passwd", false},
        {"/a/b", "/a/b/../b/x", false},
        {"Data", "Data/./Tools/x", true},
        {"/a/b/c", "/a/b", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Filesystem::IsParentPath(row.parent, row.child), row.expected) << row.parent << " | " << row.child;
}

TEST(Filesystem, JoinInside)
{
    EXPECT_EQ(Filesystem::JoinInside("/data/Tools", "Gripper.xml"), "/data/Tools/Gripper.xml");
    EXPECT_EQ(Filesystem::JoinInside("/data/Tools", "sub/./G.xml"), "/data/Tools/sub/G.xml");
    // "a/../b" is refused although it stays inside, and "." and "./" because they name the folder
    // itself and nothing in it.
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a/../b", ".", "./"})
        EXPECT_THROW(Filesystem::JoinInside("/data/Tools", bad), std::invalid_argument) << bad;
}

TEST(Filesystem, ReadFile)
{
    ZorvanTest::TempDir dir;
    // The length is given because the text contains a null byte; without it the string would end
    // after "abc".
    std::string content("abc\0def", 7);
    content += std::string(10000, 'x');
    auto file = dir.WriteFile("f.bin", content);
    EXPECT_EQ(Filesystem::ReadFile(file.string()), content);
    // An empty file is a valid result, not a failure.
    EXPECT_EQ(Filesystem::ReadFile(dir.WriteFile("empty", "").string()), "");
    try {
        Filesystem::ReadFile((dir / "missing").string());
        FAIL();
    } catch (const std::ios_base::failure& e) {
        // The standard library may add its own text to what(), so the message is searched for and
        // not compared whole.
        EXPECT_NE(std::string(e.what()).find("file does not exist"), std::string::npos);
    }
}

TEST(Filesystem, ReadFileOfAFolderIsRefused)
{
    ZorvanTest::TempDir dir;
    try {
        Filesystem::ReadFile(dir.Path().string());
        FAIL() << "a folder was read";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string(e.what()).find("file could not be read: Is a directory"), std::string::npos) << e.what();
    }
}

// The reason is the system's; a FIFO in the file's place is refused, not
// waited on.
TEST(Filesystem, ReadFileSaysWhyNot)
{
    ZorvanTest::TempDir dir;
    const std::filesystem::path file = dir.WriteFile("f.txt", "text");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // An empty reason marks the one row that must succeed. "f.txt/below" uses a regular file as a
    // folder.
    const std::pair<std::filesystem::path, std::string> rows[] = {
        {file, ""},
        {dir / "missing", "No such file or directory"},
        {dir.Path(), "Is a directory"},
        {file / "below", "Not a directory"},
        {dir / "fifo", "not a regular file"},
    };
    for (const auto& [path, why] : rows) {
        SCOPED_TRACE(path);
        // Starts with old content to show that a failed read empties it and a successful one
        // replaces it.
        std::string content = "old", reason;
        EXPECT_EQ(Filesystem::ReadFile(path.string(), content, reason), why.empty());
        EXPECT_EQ(reason, why);
        EXPECT_EQ(content, why.empty() ? "text" : "");
    }
}

TEST(Filesystem, JoinInsideResolvedFollowsLinks)
{
    ZorvanTest::TempDir dir;
    const std::filesystem::path data = dir / "Data";
    dir.WriteFile("Data/Programs/inside.xml", "<Program/>");
    dir.WriteFile("outside/secret.txt", "secret");
    std::filesystem::create_directory_symlink(dir / "outside", data / "Programs" / "escape");
    // A relative link is resolved from the folder that holds it, so "back" leads to Data/Programs
    // again.
    std::filesystem::create_directory_symlink("../Programs", data / "Programs" / "back");
    std::filesystem::create_directory_symlink(data / "Programs", data / "Alias");
    std::filesystem::create_symlink(dir / "outside" / "secret.txt", data / "Programs" / "secret.xml");
    std::filesystem::create_symlink("inside.xml", data / "Programs" / "same.xml");
    // The link points to itself, so resolving it can never reach a file.
    std::filesystem::create_symlink("loop", data / "Programs" / "loop");
    // The target does not exist, but its path lies outside the base folder.
    std::filesystem::create_symlink(dir / "outside" / "gone", data / "Programs" / "dangling");

    struct Row {
        const char* name;
        bool accepted;
    };
    const Row rows[] = {
        {"Programs/inside.xml", true},
        {"Programs/new/file.xml", true}, // not there yet: its nearest folder counts
        {"Programs/back/inside.xml", true}, // a link that stays inside
        {"Alias/inside.xml", true},
        {"Programs/same.xml", true}, // a file link to a file inside
        {"Programs/escape/secret.txt", false}, // a folder link that leads out
        {"Programs/escape/new.xml", false},
        {"Programs/secret.xml", false}, // a file link that leads out
        {"Programs/loop", false},
        {"Programs/dangling", false}, // a write through it would land outside
        {"Programs/dangling/new.xml", false},
        {"../outside/secret.txt", false},
        {"/etc/passwd", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.accepted) {
            // The result is the plain join with its links still in it; resolving serves only to
            // decide.
            EXPECT_EQ(Filesystem::JoinInsideResolved(data, row.name), data / row.name);
        } else {
            EXPECT_THROW(Filesystem::JoinInsideResolved(data, row.name), std::invalid_argument);
        }
    }
    ZorvanTest::ExpectThrowText<std::invalid_argument>(
        [&] { Filesystem::JoinInsideResolved(data, "Programs/escape/secret.txt"); },
        "path leads out of its folder: 'Programs/escape/secret.txt'");
    // The base folder itself may be reached through a link.
    std::filesystem::create_directory_symlink(data, dir / "DataLink");
    // The base is resolved for the check as well, yet the result keeps the caller's "DataLink"
    // spelling.
    EXPECT_EQ(Filesystem::JoinInsideResolved(dir / "DataLink", "Programs/inside.xml"),
              dir / "DataLink" / "Programs" / "inside.xml");
}
