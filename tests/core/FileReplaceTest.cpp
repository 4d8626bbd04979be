// Rewriting a file through a locked temporary file: old or new content,
// never half of it, and no temporary file left by a killed writer survives
// the next write.

#include "core/FileReplace.h"

#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

using testing::ElementsAre;

namespace {

// Names in the folder that look like temporary files of "data.xml".
std::vector<std::string> Temporaries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // With position 0, rfind can match at the very start only, so this is a prefix test. It
        // ignores what follows the prefix, so look-alike names are listed too, while "data.xml"
        // itself is not.
        if (name.rfind(".data.xml.", 0) == 0)
            names.push_back(name);
    }
    // Directory iteration has no defined order; sorting lets callers compare the list with
    // ElementsAre.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(FileReplace, ReplacesTheTextAndKeepsTheMode)
{
    ZorvanTest::TempDir dir;
    const auto file = dir.WriteFile("data.xml", "old");
    // Set explicitly, so that the expected mode does not depend on the umask of the test run.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string error;
    ASSERT_TRUE(Filesystem::ReplaceFileContents(file, "new", error)) << error;
    EXPECT_EQ(ZorvanTest::ReadWholeFile(file), "new");
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(Temporaries(dir.Path()).empty());

    // The folder does not exist, so the write fails before any temporary file is made. The message
    // is checked by its start only.
    EXPECT_FALSE(Filesystem::ReplaceFileContents(dir / "missing" / "data.xml", "x", error));
    EXPECT_THAT(error, testing::StartsWith("cannot create a temporary file: "));
}

TEST(FileReplace, LeftoversOfAKilledWriterGoButAWriterAtWorkKeepsItsFile)
{
    ZorvanTest::TempDir dir;
    const auto file = dir.WriteFile("data.xml", "old");
    // A killed writer's file (no lock any more), one of a writer at work
    // (locked through a description of its own), and names that only look alike.
    dir.WriteFile(".data.xml.Ab3dE9", std::string(4096, 'x'));
    // Five characters follow the last dot; mkostemp fills in exactly six.
    dir.WriteFile(".data.xml.Ab3dE", "not mkostemp's");
    // Six characters, but '-' is not one of the letters and digits that mkostemp uses.
    dir.WriteFile(".data.xml.Ab-dE9", "not mkostemp's");
    dir.WriteFile(".other.xml.Ab3dE9", "another file's");
    // "Busy01" is six letters and digits, so the name alone would make this a leftover. Only the
    // lock taken below protects it.
    const auto busy = dir.WriteFile(".data.xml.Busy01", "being written");
    // flock belongs to the open file description, so this lock conflicts with one tried through
    // another open() even in the same process. A read-only descriptor is enough for LOCK_EX.
    const int busyFd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busyFd, 0);
    ASSERT_EQ(::flock(busyFd, LOCK_EX), 0);

    std::string error;
    ASSERT_TRUE(Filesystem::ReplaceFileContents(file, "new", error)) << error;
    // In byte order '-' comes before '3', and 'A' before 'B'. Of the names with this prefix only
    // the unlocked ".data.xml.Ab3dE9" is gone.
    EXPECT_THAT(Temporaries(dir.Path()), ElementsAre(".data.xml.Ab-dE9", ".data.xml.Ab3dE", ".data.xml.Busy01"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".other.xml.Ab3dE9"));
    ::close(busyFd); // the writer ends without renaming: a leftover now
    ASSERT_TRUE(Filesystem::ReplaceFileContents(file, "newer", error)) << error;
    // Closing the only descriptor released the lock, so the same file that survived the first
    // write is removed by the second.
    EXPECT_THAT(Temporaries(dir.Path()), ElementsAre(".data.xml.Ab-dE9", ".data.xml.Ab3dE"));
    EXPECT_EQ(ZorvanTest::ReadWholeFile(file), "newer");
}

TEST(FileReplace, WritersKilledAtRandomLeaveOldOrNewAndTheNextWriteCleansUp)
{
    ZorvanTest::TempDir dir;
    const auto file = dir / "data.xml";
    // Both texts have 65536 bytes, each of a single letter, so a mixed or shortened file equals
    // neither of them.
    const std::string oldText(1 << 16, 'o');
    const std::string newText(1 << 16, 'n');
    std::string error;
    ASSERT_TRUE(Filesystem::ReplaceFileContents(file, oldText, error)) << error;

    // A fixed seed repeats the same delays in every run, though the point at which a kill lands
    // still depends on scheduling.
    std::mt19937 random(16);
    std::uniform_int_distribution<int> delayUs(200, 3000);
    int leftovers = 0;
    for (int trial = 0; trial < 12; ++trial) {
        // The pipe tells the parent when the child has finished its first replacement, so that
        // process start-up does not use up the random delay.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string childError;
            Filesystem::ReplaceFileContents(file, newText, childError);
            [[maybe_unused]] const ssize_t written = ::write(ready[1], "r", 1); // writing from now on
            // The loop has no exit: only SIGKILL ends the child, so it never returns into the test
            // runner. Even trials keep writing the new text, odd trials put the old text back over
            // the new one.
            for (;;)
                Filesystem::ReplaceFileContents(file, trial % 2 == 0 ? newText : oldText, childError);
        }
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(child, SIGKILL);
        // Waiting until the child is gone matters: from then on it cannot change the file, and its
        // locks have been released with its descriptors.
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string text = ZorvanTest::ReadWholeFile(file);
        EXPECT_TRUE(text == oldText || text == newText) << "trial " << trial << ": " << text.size() << " bytes";
        // Counted before the next write, which would remove them.
        leftovers += static_cast<int>(Temporaries(dir.Path()).size());

        // This write does two jobs: it removes what the killed child left, and it restores the old
        // text for the next trial.
        ASSERT_TRUE(Filesystem::ReplaceFileContents(file, oldText, error)) << error;
        EXPECT_TRUE(Temporaries(dir.Path()).empty()) << "trial " << trial;
    }
    // Recorded, not asserted: whether a kill hits while a temporary file exists is a matter of
    // chance.
    RecordProperty("leftovers", leftovers);
}

TEST(ReplacementFile, PiecesReplaceTheTargetOnlyAtCommit)
{
    ZorvanTest::TempDir dir;
    const auto file = dir.WriteFile("data.xml", "old");
    std::string error;
    // Pieces on both sides of the write buffer's size.
    const std::string small(1000, 's');
    // 204800 bytes, so this piece is far larger than the 1000-byte ones around it.
    const std::string large(200 * 1024, 'l');
    std::string expected;
    {
        Filesystem::ReplacementFile replacement;
        ASSERT_TRUE(replacement.Open(file, error)) << error;
        for (const std::string* piece : {&small, &large, &small, &small})
            ASSERT_TRUE(replacement.Write(piece->data(), piece->size(), error)) << error;
        // Everything has been written by now, yet the target still holds its old text; the pieces
        // are in the one temporary file beside it.
        EXPECT_EQ(ZorvanTest::ReadWholeFile(file), "old");
        EXPECT_EQ(Temporaries(dir.Path()).size(), 1u);
        // 3 * 1000 + 204800 = 207800 bytes, the sum of all pieces passed to Write.
        EXPECT_EQ(replacement.Size(), 3 * small.size() + large.size());
        ASSERT_TRUE(replacement.Commit(error)) << error;
        EXPECT_FALSE(replacement.IsOpen());
        expected = small + large + small + small;
    }
    EXPECT_EQ(ZorvanTest::ReadWholeFile(file), expected);
    EXPECT_TRUE(Temporaries(dir.Path()).empty());

    // Discarded, or dropped unfinished: the target stays, no temporary file.
    {
        // One object serves twice: Discard ends the first replacement and makes it ready for
        // another Open, and the destructor drops the second at the end of the block.
        Filesystem::ReplacementFile replacement;
        ASSERT_TRUE(replacement.Open(file, error));
        ASSERT_TRUE(replacement.Write("x", 1, error));
        replacement.Discard();
        ASSERT_TRUE(replacement.Open(file, error));
        ASSERT_TRUE(replacement.Write(large.data(), large.size(), error));
    }
    EXPECT_EQ(ZorvanTest::ReadWholeFile(file), expected);
    EXPECT_TRUE(Temporaries(dir.Path()).empty());

    // After a failed Open the object has no file, and both Write and Commit report failure.
    Filesystem::ReplacementFile nowhere;
    EXPECT_FALSE(nowhere.Open(dir / "missing" / "data.xml", error));
    EXPECT_FALSE(nowhere.Write("x", 1, error));
    EXPECT_FALSE(nowhere.Commit(error));
}

TEST(ReplacementFile, UploadTemporaryNamesAreTheirOwn)
{
    // A matching name needs a leading dot, a non-empty target name, ".upload." and exactly six
    // letters or digits at the end. ".upload.Ab3dE9" fails because no target name stands before
    // ".upload.".
    const struct {
        const char* name;
        bool upload;
    } rows[] = {
        {".k9.bin.upload.Ab3dE9", true},
        {".a.upload.000000", true},
        {".upload.Ab3dE9", false},
        {".k9.bin.Ab3dE9", false},
        {".k9.bin.upload.Ab3dE", false},
        {".k9.bin.upload.Ab-dE9", false},
        {"k9.bin.upload.Ab3dE9", false},
        {".k9.bin.uploaded.Ab3dE9", false},
        {".k9.bin.upload.Ab3dE9x", false},
        {".k9.binupload.Ab3dE9", false},
        {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Filesystem::IsUploadTemporaryName(row.name), row.upload) << row.name;

    ZorvanTest::TempDir dir;
    std::string error;
    Filesystem::ReplacementFile upload;
    // The third argument asks for the upload form of the temporary name; without it, as for
    // "plain" below, the name must not match.
    ASSERT_TRUE(upload.Open(dir / "k9.bin", error, true)) << error;
    EXPECT_TRUE(Filesystem::IsUploadTemporaryName(std::filesystem::path(upload.TemporaryPath()).filename().native()))
        << upload.TemporaryPath();
    Filesystem::ReplacementFile plain;
    ASSERT_TRUE(plain.Open(dir / "k9.bin", error)) << error;
    EXPECT_FALSE(Filesystem::IsUploadTemporaryName(std::filesystem::path(plain.TemporaryPath()).filename().native()));
    // A file of that name would be hidden and removed at the next start.
    Filesystem::ReplacementFile named;
    EXPECT_FALSE(named.Open(dir / ".a.upload.Ab3dE9", error, true));
    EXPECT_EQ(error, "the name of an upload's temporary file");
    EXPECT_FALSE(std::filesystem::exists(dir / ".a.upload.Ab3dE9"));
    // The same target is accepted for a plain replacement: the refusal applies to uploads only.
    ASSERT_TRUE(named.Open(dir / ".a.upload.Ab3dE9", error)) << error;
    named.Discard();
}

// What an upload killed with SIGKILL left goes at the next start; an upload
// at work, files that only look alike, links and what they lead to stay.
TEST(ReplacementFile, TheNextStartRemovesUploadsAKilledRunLeft)
{
    ZorvanTest::TempDir dir;
    // A separate tree for what the links lead to, so that a cleanup following them would show.
    ZorvanTest::TempDir outside("outside");
    std::filesystem::create_directories(dir / "Programs/deep");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        static Filesystem::ReplacementFile killed;
        static Filesystem::ReplacementFile deeper;
        // The child is killed whether or not both opens worked, so its status cannot tell. The
        // list of folders checked before the cleanup does.
        const bool opened =
            killed.Open(dir / "Programs/k9.bin", error, true) && deeper.Open(dir / "Programs/deep/a.xml", error, true);
        ::kill(::getpid(), SIGKILL);
        ::_exit(opened ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string error;
    Filesystem::ReplacementFile atWork;
    // Opened after the fork, so the child never shared this file's description or its lock.
    ASSERT_TRUE(atWork.Open(dir / "Programs/busy.bin", error, true)) << error;
    // "txt" has three characters, not six, so the name does not match.
    const auto lookAlike = dir.WriteFile("Programs/.notes.upload.txt", "mine");
    const auto target = outside.WriteFile(".x.upload.Ab3dE9", "outside");
    // Both the link and its target have matching names; the cleanup must spare both.
    std::filesystem::create_symlink(target, dir / "Programs/.y.upload.Ab3dE9");
    std::filesystem::create_directory_symlink(outside.Path(), dir / "Programs/linked");

    std::vector<std::string> before;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path()))
        if (Filesystem::IsUploadTemporaryName(entry.path().filename().native()))
            before.push_back(entry.path().lexically_relative(dir.Path()).parent_path().string());
    std::sort(before.begin(), before.end());
    // "Programs" holds the killed upload, the one at work and the link; "Programs/deep" holds the
    // second killed one. Folders are compared because the temporary suffixes are not known
    // beforehand. The iterator does not enter the linked folder, so the outside file is not
    // listed.
    EXPECT_THAT(before, ElementsAre("Programs", "Programs", "Programs", "Programs/deep"));

    // Two: one killed upload in "Programs" and one in the folder below it, so the search goes into
    // subfolders.
    EXPECT_EQ(Filesystem::RemoveUploadLeftovers(dir.Path()), 2u);
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path()))
        if (Filesystem::IsUploadTemporaryName(entry.path().filename().native()))
            after.push_back(entry.path().filename().string());
    std::sort(after.begin(), after.end());
    // An ASSERT, because the next lines index both elements.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], std::filesystem::path(atWork.TemporaryPath()).filename().string());
    EXPECT_EQ(after[1], ".y.upload.Ab3dE9");
    EXPECT_TRUE(std::filesystem::exists(lookAlike));
    EXPECT_EQ(ZorvanTest::ReadWholeFile(target), "outside");
    // A successful commit shows that the cleanup left the working upload usable.
    ASSERT_TRUE(atWork.Commit(error)) << error;
}
