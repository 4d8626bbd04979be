// The program browser on a folder tree of the test's own.

#include "IpoTestSupport.h"

#include "programs/ProgramBrowser.h"
#include "support/WaitForEvent.h"

#include <thread>

namespace ZorvanTest {
namespace {

using Zorvan::EXECEND;
using Zorvan::Logging::LogLevel;
using Zorvan::Programs::ProgramBrowser;

// Builds a small folder tree, drives the program browser through the IPO's own calls and compares
// what it lists, selects, loads and deletes. A query for a name also lists the current folder and
// gives the number of its entries; selection steps are bounded by that last count, so a test lists
// a folder before it selects in it. The tree is made anew for each test, and the indexes used
// below follow from its sort order: folders first, then files, without regard to case.
class ProgramBrowserTest : public IpoTest {
protected:
    ProgramBrowserTest()
    {
        // Whatever the programs folder held before must go: the tests compare whole listings and
        // exact counts.
        std::filesystem::remove_all(Programs());
        const std::string program = ProgramText("<Wait Nr=\"1\" Type=\"Time\" Seconds=\"0\"/>\n");
        // The names are chosen for their order: "-dash" sorts below "." and so below "../",
        // "C.xml" comes after "b.xml" only if case is ignored, and Zeta has enough files for index
        // 3 to exist inside it as well.
        for (const char* file :
             {"a.xml", "b.xml", "C.xml", ".hidden.xml", ".hiddenFolder/x.xml", "Alpha/inner.xml", "Alpha/Deep/leaf.xml",
              "Zeta/z1.xml", "Zeta/z2.xml", "Zeta/z3.xml", "Zeta/z4.xml", "-dash/g/x.xml"})
            WriteProgram(file, program);
        // An empty folder has no file whose writing would create it. Being empty, it could also be
        // removed by a plain remove call, which the deletion test relies on.
        std::filesystem::create_directories(Programs() / "beta");
        m_Data.WriteFile("outside/secret.xml", program);
        m_Ipo = MakeIpo(IPO::MOTION);
    }

    // The whole listing of the current folder.
    std::vector<std::string> List()
    {
        // The count comes from the first query, so a folder that gives 0 yields an empty vector
        // and its name is never read.
        std::vector<std::string> entries;
        std::string name;
        const int count = m_Ipo->GetFilename(0, &name);
        for (int i = 0; i < count; ++i) {
            m_Ipo->GetFilename(i, &name);
            entries.push_back(name);
        }
        return entries;
    }
    // Steps down to 0 first, then up to the index. Twenty steps down are more than any listing
    // here has entries. The steps up stop at the last listed entry, so the current folder must
    // have been listed before, or the check at the end fails.
    void Select(int index)
    {
        for (int i = 0; i < 20; ++i)
            m_Ipo->ProgShowCntDecrease();
        for (int i = 0; i < index; ++i)
            m_Ipo->ProgShowCntIncrease();
        ASSERT_EQ(m_Ipo->Browser().GetSelection(), index);
    }

    std::unique_ptr<IPO> m_Ipo;
};

TEST_F(ProgramBrowserTest, ListsFoldersFirstIgnoringCaseWithoutHiddenEntries)
{
    EXPECT_EQ(List(), (std::vector<std::string>{"-dash/", "Alpha/", "beta/", "Zeta/", "a.xml", "b.xml", "C.xml"}));
    std::string name = "unchanged";
    // An index out of range, above or below, still returns the full count; only the name tells
    // that there is no such entry.
    EXPECT_EQ(m_Ipo->GetFilename(7, &name), 7);
    EXPECT_EQ(name, "n/a");
    EXPECT_EQ(m_Ipo->GetFilename(-1, &name), 7);
    EXPECT_EQ(name, "n/a");
}

TEST_F(ProgramBrowserTest, ParentEntryRules)
{
    m_Ipo->SetProgPath("Alpha/");
    // Entries carry their path from the program folder, not from the current one; only the parent
    // entry stands without it.
    EXPECT_EQ(List(), (std::vector<std::string>{"../", "Alpha/Deep/", "Alpha/inner.xml"}));
    m_Ipo->SetProgPath("Alpha/Deep/");
    EXPECT_EQ(List(), (std::vector<std::string>{"../", "Alpha/Deep/leaf.xml"}));
    // Both spellings, with and without the slash, go up by one folder from the current one.
    m_Ipo->SetProgPath("../");
    EXPECT_EQ(m_Ipo->Browser().GetBrowserPath(), "Alpha/");
    m_Ipo->SetProgPath("..");
    EXPECT_EQ(m_Ipo->Browser().GetBrowserPath(), "");
    EXPECT_EQ(List().front(), "-dash/");
    // A folder whose name sorts below "." comes before "../".
    m_Ipo->SetProgPath("-dash/");
    EXPECT_EQ(List(), (std::vector<std::string>{"-dash/g/", "../"}));
}

TEST_F(ProgramBrowserTest, SelectionStaysWithinTheLastListing)
{
    m_Ipo->ProgShowCntIncrease();
    EXPECT_EQ(m_Ipo->Browser().GetSelection(), 0) << "nothing listed yet";
    // Going to the base folder lists it by itself: the count is 7 without any query for a name.
    m_Ipo->GotoBasedir();
    EXPECT_EQ(m_Ipo->Browser().GetEntryCount(), 7);
    for (int i = 0; i < 10; ++i)
        m_Ipo->ProgShowCntIncrease();
    EXPECT_EQ(m_Ipo->Browser().GetSelection(), 6);
    EXPECT_EQ(m_Ipo->GetCurrentProgShowName(), "C.xml");
    for (int i = 0; i < 10; ++i)
        m_Ipo->ProgShowCntDecrease();
    EXPECT_EQ(m_Ipo->Browser().GetSelection(), 0);

    // A shrinking folder leaves the selection where it is: "n/a".
    Select(6);
    // Six entries remain, so index 6 is now one past the last.
    std::filesystem::remove(Programs() / "C.xml");
    EXPECT_EQ(m_Ipo->GetCurrentProgShowName(), "n/a");
}

TEST_F(ProgramBrowserTest, SelectionIsKeptOnEnteringAndRestoredOnLeaving)
{
    m_Ipo->GotoBasedir();
    Select(3);
    ASSERT_EQ(m_Ipo->GetCurrentProgShowName(), "Zeta/");
    // -1 means a folder was entered and nothing loaded; a file gives 0. Index 3 is kept as a
    // number, so it now points at "../", z1, z2, z3: the third file.
    EXPECT_EQ(m_Ipo->LoadCurrentDirectoryOrProgram(), -1);
    EXPECT_EQ(m_Ipo->Browser().GetBrowserPath(), "Zeta/");
    EXPECT_EQ(m_Ipo->Browser().GetSelection(), 3);
    EXPECT_EQ(m_Ipo->GetCurrentProgShowName(), "Zeta/z3.xml");
    EXPECT_TRUE(Has(Logs(LogLevel::INFO), "IPO: Changing program directory Zeta/"));
    // Moves to "../" at index 0, so the 3 expected after leaving can only come from what was
    // remembered on entering.
    Select(0);
    m_Ipo->LoadCurrentDirectoryOrProgram();
    EXPECT_EQ(m_Ipo->Browser().GetBrowserPath(), "");
    EXPECT_EQ(m_Ipo->Browser().GetSelection(), 3);
    m_Ipo->GotoBasedir();
    EXPECT_EQ(m_Ipo->Browser().GetSelection(), 0);
}

TEST_F(ProgramBrowserTest, ShortDisplayNames)
{
    const std::pair<const char*, const char*> rows[] = {
        {"Alpha/inner.xml", "inner.xml"},
        {"Alpha/Deep/", "Deep/"},
        {"Alpha/Deep/leaf.xml", "leaf.xml"},
        {"../", "../"},
        {"Alpha/", "Alpha/"},
        {"a.xml", "a.xml"},
    };
    for (const auto& [entry, shown] : rows)
        EXPECT_EQ(ProgramBrowser::ShortName(entry), shown) << entry;

    m_Ipo->SetProgPath("Alpha/");
    // No name is wanted, only the listing: without it Select could not step up to the new folder's
    // entries.
    m_Ipo->GetFilename(0, nullptr);
    Select(1);
    DrainRelay();
    m_Ipo->SendCurrentProgShowName(); // without a hook: only the log line
    std::vector<std::string> shown;
    m_Ipo->Browser().SetShowNameHook([&](const std::string& name) { shown.push_back(name); });
    m_Ipo->SendCurrentProgShowName();
    EXPECT_EQ(shown, std::vector<std::string>{"Deep/"});
    EXPECT_TRUE(Has(Logs(LogLevel::INFO), "IPO:     Sending selected filename 1: Deep/"));
}

TEST_F(ProgramBrowserTest, LoadingAFileEntryStopsUnloadsAndRequestsItWithItsFolder)
{
    ASSERT_EQ(m_Ipo->LoadProgramSynchronous("a.xml", true), 0);
    ASSERT_TRUE(m_Ipo->Start());
    m_Ipo->OffsetSet({1, 1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2});
    // Takes the events of loading and starting, so that the comparison below sees only what the
    // new request causes.
    m_Events.Take();
    m_Ipo->SetProgPath("Alpha/");
    m_Ipo->GetFilename(0, nullptr);
    Select(2);
    EXPECT_TRUE(m_Ipo->IsSelectedEntryAFile());
    DrainRelay();

    EXPECT_EQ(m_Ipo->LoadCurrentDirectoryOrProgram(), 0);
    // The end is reported for the program that was running, not for the one requested.
    EXPECT_EQ(m_Events.Take(), (std::vector<IpoEvent>{{EXECEND, 0, 0, "a.xml", "USER"}}));
    EXPECT_TRUE(Has(Logs(LogLevel::INFO), "IPO: Loading program Alpha/inner.xml"));
    EXPECT_EQ(m_Ipo->m_JointOffset, (std::array<float, 9>{}));
    EXPECT_EQ(m_Ipo->m_CartOffset, (std::array<float, 6>{}));
    // The call only requests the program; loading finishes later, so the state is waited for.
    ASSERT_TRUE(WaitForEvent([&] { return m_Ipo->IsProgramLoaded(); }));
    EXPECT_EQ(m_Ipo->GetMainProgramFile(), "Alpha/inner.xml");
    EXPECT_EQ(m_Ipo->GetRunState(), IPO::STOPPED);
}

TEST_F(ProgramBrowserTest, SelectedEntryKinds)
{
    m_Ipo->GotoBasedir();
    EXPECT_FALSE(m_Ipo->IsSelectedEntryAFile()); // "-dash/"
    Select(4);
    EXPECT_TRUE(m_Ipo->IsSelectedEntryAFile()); // "a.xml"
    m_Ipo->SetProgPath("Alpha/");
    Select(0);
    EXPECT_FALSE(m_Ipo->IsSelectedEntryAFile()); // "../"
    EXPECT_EQ(m_Ipo->GetProgramsDirectoryAbsolute(), std::filesystem::absolute(Programs()).string() + "/");
}

// A folder older than the file system's time steps keeps its listing
// between queries; every change to it still shows up at the next one.
TEST_F(ProgramBrowserTest, AKeptListingStillShowsEveryChangeAtOnce)
{
    // The tree has only just been written. With the clock two time steps ahead its stamps count as
    // old, so that listings are really kept and the test does not pass merely by listing anew each
    // time.
    m_Ipo->Browser().SetWallClock(
        [] { return std::chrono::system_clock::now() + 2 * ProgramBrowser::StampGranularity; });
    const std::string program = ProgramText("<Wait Nr=\"1\" Type=\"Time\" Seconds=\"0\"/>\n");
    m_Ipo->GotoBasedir();
    ASSERT_EQ(List(), (std::vector<std::string>{"-dash/", "Alpha/", "beta/", "Zeta/", "a.xml", "b.xml", "C.xml"}));
    Select(4);
    ASSERT_TRUE(m_Ipo->IsSelectedEntryAFile());

    // "." sorts below "0", so a0.xml lands behind a.xml at index 5 and index 4 keeps its name.
    WriteProgram("a0.xml", program);
    EXPECT_EQ(m_Ipo->GetCurrentProgShowName(), "a.xml");
    Select(5);
    EXPECT_EQ(m_Ipo->GetCurrentProgShowName(), "a0.xml");
    std::filesystem::remove(Programs() / "a0.xml");
    std::filesystem::remove(Programs() / "a.xml");
    // Same name, other kind: it moves from the files to the folders, ahead of "Alpha/" because "."
    // sorts below "l".
    std::filesystem::create_directory(Programs() / "a.xml");
    EXPECT_EQ(List(), (std::vector<std::string>{"-dash/", "a.xml/", "Alpha/", "beta/", "Zeta/", "b.xml", "C.xml"}));
    Select(1);
    EXPECT_FALSE(m_Ipo->IsSelectedEntryAFile()) << "a file replaced by a folder";

    // Inside a folder: its own changes, and the folder renamed away.
    m_Ipo->SetProgPath("Zeta/");
    ASSERT_EQ(List().size(), 5u);
    WriteProgram("Zeta/z5.xml", program);
    EXPECT_EQ(List().back(), "Zeta/z5.xml");
    // The current folder's path is gone while its content is unchanged. The count becomes 0 and
    // the caller's string is left alone, unlike the "n/a" of an index out of range.
    std::filesystem::rename(Programs() / "Zeta", Programs() / "Omega");
    std::string name = "unchanged";
    EXPECT_EQ(m_Ipo->GetFilename(0, &name), 0);
    EXPECT_EQ(name, "unchanged");

    // Another data folder: its own program folder is listed.
    m_Ipo->GotoBasedir();
    ASSERT_EQ(List().size(), 7u);
    TempDir other("browser_other");
    other.WriteFile("Data/Programs/only.xml", program);
    const std::filesystem::path root = StateSingleton::Instance().m_RootPath;
    StateSingleton::Instance().m_RootPath = other.Path();
    EXPECT_EQ(List(), std::vector<std::string>{"only.xml"});
    // The root path is shared by the whole process and must be put back. The check before it is an
    // EXPECT, so this line is reached even if that fails.
    StateSingleton::Instance().m_RootPath = root;
    EXPECT_EQ(List().size(), 7u);
}

// A link's kind is what it points to at the moment of asking.
TEST_F(ProgramBrowserTest, ALinkedEntryIsAFileWhileItPointsToOne)
{
    m_Ipo->Browser().SetWallClock(
        [] { return std::chrono::system_clock::now() + 2 * ProgramBrowser::StampGranularity; });
    std::filesystem::create_symlink(Programs() / "b.xml", Programs() / "c0.xml");
    m_Ipo->GotoBasedir();
    // Four folders, then a.xml, b.xml, C.xml and c0.xml: index 7.
    Select(7);
    ASSERT_EQ(m_Ipo->GetCurrentProgShowName(), "c0.xml");
    EXPECT_TRUE(m_Ipo->IsSelectedEntryAFile());
    std::filesystem::remove(Programs() / "b.xml");
    std::filesystem::create_directory(Programs() / "b.xml");
    // The link stays where it was: b.xml became a folder and sorts first.
    ASSERT_EQ(m_Ipo->GetCurrentProgShowName(), "c0.xml");
    // The entry is still shown without a slash although it now leads to a folder, so its name
    // cannot tell its kind.
    EXPECT_FALSE(m_Ipo->IsSelectedEntryAFile());
}

TEST_F(ProgramBrowserTest, FolderChangesOutOfTheProgramFolderAreRefused)
{
    std::filesystem::create_directory_symlink(m_Data.Path() / "outside", Programs() / "out");
    for (const char* path : {"../../outside/", "Alpha/../../outside/", "/etc/"}) {
        SCOPED_TRACE(path);
        m_Ipo->SetProgPath(path);
        EXPECT_EQ(Logs(LogLevel::WARN), std::vector<std::string>{"IPO: Changing to a relative path is not supported!"});
        EXPECT_EQ(m_Ipo->Browser().GetBrowserPath(), "");
    }
    // Dots inside a name are no parent step: warned about, entered.
    m_Ipo->SetProgPath("a..b/");
    EXPECT_EQ(Logs(LogLevel::WARN), std::vector<std::string>{"IPO: Changing to a relative path is not supported!"});
    EXPECT_EQ(m_Ipo->Browser().GetBrowserPath(), "a..b/");

    // A folder that cannot be listed, or that leads out through a link,
    // lists nothing and leaves the default name.
    for (const char* path : {"missing/", "out/"}) {
        SCOPED_TRACE(path);
        m_Ipo->GotoBasedir();
        m_Ipo->SetProgPath(path);
        // Filled beforehand because a count of 0 leaves the string as it was.
        std::string name = ProgramBrowser::DefaultEntry;
        EXPECT_EQ(m_Ipo->GetFilename(0, &name), 0);
        EXPECT_EQ(name, "storage01.xml");
        EXPECT_EQ(m_Ipo->GetCurrentProgShowName(), "storage01.xml");
    }
}

TEST_F(ProgramBrowserTest, DeletesOnlyRegularFilesInsideTheProgramFolder)
{
    std::filesystem::create_symlink(m_Data.Path() / "outside" / "secret.xml", Programs() / "outlink.xml");
    std::filesystem::create_symlink(Programs() / "a.xml", Programs() / "inlink.xml");
    struct Row {
        const char* name;
        bool deleted;
    };
    // Folders are refused with and without a slash, empty or not. A link is judged by where it
    // leads: outlink.xml is refused, inlink.xml is deleted.
    const Row rows[] = {
        {"b.xml", true},      {"nothere.xml", false},           {"beta", false},          {"beta/", false},
        {"Alpha", false},     {"../outside/secret.xml", false}, {"/etc/hostname", false}, {"outlink.xml", false},
        {"inlink.xml", true}, {"Alpha/Deep/leaf.xml", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DrainRelay();
        TakeMessages();
        EXPECT_EQ(m_Ipo->DeleteProgramFile(row.name), row.deleted);
        const std::string text = std::string(row.deleted ? "Deleted program " : "Could not delete program ") + row.name;
        EXPECT_EQ(Logs(row.deleted ? LogLevel::INFO : LogLevel::ERROR), std::vector{text});
        EXPECT_EQ(TakeMessages(), std::vector{text});
    }
    EXPECT_FALSE(std::filesystem::exists(Programs() / "b.xml"));
    // Looks at the link itself. A check that follows it would also report nothing if the target
    // had been deleted and the link left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Programs() / "inlink.xml")));
    // Deleting inlink.xml removed the link, not the file it points to.
    EXPECT_TRUE(std::filesystem::exists(Programs() / "a.xml"));
    EXPECT_TRUE(std::filesystem::is_directory(Programs() / "beta"));
    EXPECT_TRUE(std::filesystem::is_directory(Programs() / "Alpha"));
    EXPECT_TRUE(std::filesystem::exists(m_Data.Path() / "outside" / "secret.xml"));
}

} // namespace
} // namespace ZorvanTest
