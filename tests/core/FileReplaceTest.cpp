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
        if (name.rfind(".data.xml.", 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(FileReplace, ReplacesTheTextAndKeepsTheMode)
{
    ZorvanTest::TempDir dir;
    const auto file = dir.WriteFile("data.xml", "old");
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string error;
    ASSERT_TRUE(Filesystem::ReplaceFileContents(file, "new", error)) << error;
    EXPECT_EQ(ZorvanTest::ReadWholeFile(file), "new");
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(Temporaries(dir.Path()).empty());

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
    dir.WriteFile(".data.xml.Ab3dE", "not mkostemp's");
    dir.WriteFile(".data.xml.Ab-dE9", "not mkostemp's");
    dir.WriteFile(".other.xml.Ab3dE9", "another file's");
    const auto busy = dir.WriteFile(".data.xml.Busy01", "being written");
    const int busyFd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busyFd, 0);
    ASSERT_EQ(::flock(busyFd, LOCK_EX), 0);

    std::string error;
    ASSERT_TRUE(Filesystem::ReplaceFileContents(file, "new", error)) << error;
    EXPECT_THAT(Temporaries(dir.Path()), ElementsAre(".data.xml.Ab-dE9", ".data.xml.Ab3dE", ".data.xml.Busy01"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".other.xml.Ab3dE9"));
    ::close(busyFd); // the writer ends without renaming: a leftover now
    ASSERT_TRUE(Filesystem::ReplaceFileContents(file, "newer", error)) << error;
    EXPECT_THAT(Temporaries(dir.Path()), ElementsAre(".data.xml.Ab-dE9", ".data.xml.Ab3dE"));
    EXPECT_EQ(ZorvanTest::ReadWholeFile(file), "newer");
}

TEST(FileReplace, WritersKilledAtRandomLeaveOldOrNewAndTheNextWriteCleansUp)
{
    ZorvanTest::TempDir dir;
    const auto file = dir / "data.xml";
    const std::string oldText(1 << 16, 'o');
    const std::string newText(1 << 16, 'n');
    std::string error;
    ASSERT_TRUE(Filesystem::ReplaceFileContents(file, oldText, error)) << error;

    std::mt19937 random(16);
    std::uniform_int_distribution<int> delayUs(200, 3000);
    int leftovers = 0;
    for (int trial = 0; trial < 12; ++trial) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string childError;
            Filesystem::ReplaceFileContents(file, newText, childError);
            [[maybe_unused]] const ssize_t written = ::write(ready[1], "r", 1); // writing from now on
            for (;;)
                Filesystem::ReplaceFileContents(file, trial % 2 == 0 ? newText : oldText, childError);
        }
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string text = ZorvanTest::ReadWholeFile(file);
        EXPECT_TRUE(text == oldText || text == newText) << "trial " << trial << ": " << text.size() << " bytes";
        leftovers += static_cast<int>(Temporaries(dir.Path()).size());

        ASSERT_TRUE(Filesystem::ReplaceFileContents(file, oldText, error)) << error;
        EXPECT_TRUE(Temporaries(dir.Path()).empty()) << "trial " << trial;
    }
    RecordProperty("leftovers", leftovers);
}

TEST(ReplacementFile, PiecesReplaceTheTargetOnlyAtCommit)
{
    ZorvanTest::TempDir dir;
    const auto file = dir.WriteFile("data.xml", "old");
    std::string error;
    // Pieces on both sides of the write buffer's size.
    const std::string small(1000, 's');
    const std::string large(200 * 1024, 'l');
    std::string expected;
    {
        Filesystem::ReplacementFile replacement;
        ASSERT_TRUE(replacement.Open(file, error)) << error;
        for (const std::string* piece : {&small, &large, &small, &small})
            ASSERT_TRUE(replacement.Write(piece->data(), piece->size(), error)) << error;
        EXPECT_EQ(ZorvanTest::ReadWholeFile(file), "old");
        EXPECT_EQ(Temporaries(dir.Path()).size(), 1u);
        EXPECT_EQ(replacement.Size(), 3 * small.size() + large.size());
        ASSERT_TRUE(replacement.Commit(error)) << error;
        EXPECT_FALSE(replacement.IsOpen());
        expected = small + large + small + small;
    }
    EXPECT_EQ(ZorvanTest::ReadWholeFile(file), expected);
    EXPECT_TRUE(Temporaries(dir.Path()).empty());

    // Discarded, or dropped unfinished: the target stays, no temporary file.
    {
        Filesystem::ReplacementFile replacement;
        ASSERT_TRUE(replacement.Open(file, error));
        ASSERT_TRUE(replacement.Write("x", 1, error));
        replacement.Discard();
        ASSERT_TRUE(replacement.Open(file, error));
        ASSERT_TRUE(replacement.Write(large.data(), large.size(), error));
    }
    EXPECT_EQ(ZorvanTest::ReadWholeFile(file), expected);
    EXPECT_TRUE(Temporaries(dir.Path()).empty());

    Filesystem::ReplacementFile nowhere;
    EXPECT_FALSE(nowhere.Open(dir / "missing" / "data.xml", error));
    EXPECT_FALSE(nowhere.Write("x", 1, error));
    EXPECT_FALSE(nowhere.Commit(error));
}
