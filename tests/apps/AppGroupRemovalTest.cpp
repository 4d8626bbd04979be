// What a run leaves of control groups: at the ordered shutdown its group
// is removed once nothing of it runs, and only the folder it made; where no
// group can be made (another file system mounted over the hierarchy) the
// reason is named and nothing made is left. The hierarchy is a plain
// temporary folder where it stands for a foreign mount; the cases of real
// groups skip, saying why, where none can be made here.

#include "ControlGroupSupport.h"

#include "support/TempDir.h"

#include "apps/AppControlGroup.h"
#include "apps/AppProcessRecord.h"

#include <gmock/gmock.h>

#include <functional>

#include <unistd.h>

namespace ZorvanTest {
namespace {

using testing::HasSubstr;
using testing::Not;
using Zorvan::Apps::AppProcessOwner;
using Zorvan::Apps::ControlGroup;

bool FolderIsEmpty(const std::filesystem::path& folder)
{
    return std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
}

TEST(ForeignHierarchyTest, AGroupMadeWhereFoldersHoldNoProcessesIsRemovedAgainAndSaysWhy)
{
    const TempDir mount{"hierarchy"};
    const ControlGroup base(mount.Path(), "/");
    struct Row {
        const char* what;
        std::function<bool(const ControlGroup& group, std::string& problem)> make;
    };
    const Row rows[] = {
        {"Make", [](const ControlGroup& group, std::string& problem) { return group.Make(problem); }},
        {"MakeHeld",
         [](const ControlGroup& group, std::string& problem) {
             const int fd = group.MakeHeld(problem);
             if (fd >= 0)
                 ::close(fd);
             return fd >= 0;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string problem;
        EXPECT_FALSE(row.make(base.Child("zorvan-apps-made"), problem));
        EXPECT_THAT(problem, HasSubstr("no cgroup.procs: not a cgroup2 file system"));
        EXPECT_TRUE(FolderIsEmpty(mount.Path())) << "a folder made there was left";
    }
    // One that was there before is not this call's to remove.
    std::filesystem::create_directory(mount / "zorvan-apps-there");
    std::string problem;
    EXPECT_FALSE(base.Child("zorvan-apps-there").Make(problem));
    EXPECT_EQ(problem, "a folder of that name is there that is no control group (no cgroup.procs)");
    EXPECT_TRUE(std::filesystem::is_directory(mount / "zorvan-apps-there"));
}

TEST(ForeignHierarchyTest, AnOwnerOverAnotherFileSystemNamesItAndMakesNothing)
{
    const TempDir mount{"hierarchy"};
    const AppProcessOwner owner({}, ControlGroup(mount.Path(), "/"));
    EXPECT_FALSE(owner.RunGroup().has_value());
    EXPECT_THAT(owner.GroupProblem(),
                HasSubstr("no group can be made in " + mount.Path().string() + ": not a cgroup2 file system ("));
    EXPECT_THAT(owner.GroupProblem(), Not(HasSubstr("File exists")));
    EXPECT_TRUE(FolderIsEmpty(mount.Path()));
}

// At the ordered shutdown (the owner is never destroyed there): not while a
// process is in a group inside it, then with every group inside it; a run
// beside it keeps its own.
TEST(RunGroupRemovalTest, TheRunsGroupGoesOnceNothingOfItRuns)
{
    AppProcessOwner owner;
    if (!owner.RunGroup())
        GTEST_SKIP() << "no control group can be made here (" << owner.GroupProblem() << ")";
    const AppProcessOwner beside;
    const ControlGroup run = *owner.RunGroup();
    const ControlGroup start = run.Child("1").Child("1");
    std::string problem;
    ASSERT_TRUE(run.Child("1").Make(problem) && start.Make(problem)) << problem;
    System::Process process;
    ASSERT_TRUE(StartInGroup(process, start, "/bin/sleep", {"sleep", "1000"}));

    EXPECT_FALSE(owner.RemoveRunGroup());
    EXPECT_TRUE(start.Holds(process.Pid()));
    process.Terminate();
    EXPECT_TRUE(owner.RemoveRunGroup());
    EXPECT_FALSE(std::filesystem::exists(run.Folder()));
    EXPECT_TRUE(owner.RemoveRunGroup()) << "a second call finds nothing left";
    ASSERT_TRUE(beside.RunGroup());
    EXPECT_TRUE(beside.RunGroup()->Exists());
}

// A group of the run's name made anew after the run's own was removed
// behind its back is another's: neither the shutdown nor the owner's end
// removes it.
TEST(RunGroupRemovalTest, AGroupPutInPlaceOfTheRunsOwnIsLeft)
{
    std::optional<ControlGroup> replaced;
    {
        AppProcessOwner owner;
        if (!owner.RunGroup())
            GTEST_SKIP() << "no control group can be made here (" << owner.GroupProblem() << ")";
        replaced = owner.RunGroup();
        std::string problem;
        ASSERT_TRUE(replaced->Remove());
        ASSERT_TRUE(replaced->Make(problem)) << problem;
        EXPECT_TRUE(owner.RemoveRunGroup());
        EXPECT_TRUE(replaced->Exists());
    }
    EXPECT_TRUE(replaced->Exists());
    EXPECT_TRUE(replaced->Remove());
}

} // namespace
} // namespace ZorvanTest
