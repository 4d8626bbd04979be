// Loading and unloading: acceptance codes, names confined to the program
// folder, loads that overlap, unloading, start-at, and published program
// lists that stay valid for their holders.

#include "IpoTestSupport.h"
#include "support/HeldLock.h"
#include "support/WaitForEvent.h"

namespace ZorvanTest {
namespace {

using Zorvan::EXECACK;
using Zorvan::EXECPAUSE;
using Zorvan::Logging::LogLevel;

// Checks what an interpreter reports and keeps when programs are loaded, deleted or started at a
// command. Each test gets a fresh MOTION interpreter, usually puts it in a known state with
// LoadSequence, acts once or twice, and then compares return code, log lines, events and program
// names. A return code covers only whether the request was accepted. Tests of overlap hold the
// loader lock on a second thread, so their own calls meet a load that seems to be in progress.
class ProgramLoad : public IpoTest {
protected:
    ProgramLoad() : m_Ipo(MakeIpo(IPO::MOTION)) {}

    // Gives a baseline with sequence.xml loaded, then empties log relay, messages and events so
    // that later checks see only what the test itself causes. A failed ASSERT here leaves only
    // this helper; the calling test carries on.
    void LoadSequence()
    {
        ASSERT_EQ(m_Ipo->LoadProgramSynchronous("sequence.xml", true), 0);
        ASSERT_TRUE(m_Ipo->IsProgramLoaded());
        DrainRelay();
        TakeMessages();
        m_Events.Take();
    }
    // Waits until pred holds; false only when it never does.
    template <typename Pred>
    static bool Eventually(Pred pred)
    {
        return WaitForEvent(pred);
    }
    // Holds the loader lock on a thread of its own until Release.
    HeldOnAnotherThread HoldLoader() const
    {
        // The lambda captures the interpreter itself, not a local of this function, so it stays
        // valid after the return for as long as m_Ipo lives.
        IPO& ipo = *m_Ipo;
        return HeldOnAnotherThread([&ipo] { return IPO::LoaderLock(ipo); });
    }

    std::unique_ptr<IPO> m_Ipo;
};

TEST_F(ProgramLoad, AcceptanceTable)
{
    std::filesystem::create_directories(m_Data.Path() / "outside");
    // The file behind the link really exists, so the refusal of link_out/x.xml comes from where it
    // lies. A merely missing file would be accepted with code 0.
    m_Data.WriteFile("outside/x.xml", ProgramText("<Wait Nr=\"1\" Type=\"Time\" Seconds=\"0\"/>\n"));
    std::filesystem::create_directory_symlink(m_Data.Path() / "outside", Programs() / "link_out");
    std::filesystem::create_symlink(Programs() / "loop.xml", Programs() / "link_in.xml");
    struct Row {
        const char* name;
        int code;
        std::string error; // the refusal's ERROR line
        std::string loaded; // main program afterwards
    };
    // Code 2 stands for whitespace, 3 for a path outside the folder, 0 for accepted. Paths are
    // judged after reduction: in a/../../x.xml the "a/.." cancels and ../x.xml remains, hence the
    // message about the first segment. Accepted names are still reported as they were given.
    const Row rows[] = {
        {"my program.xml", 2, "IPO: Cannot load \"my program.xml\" program, whitespace in filename not allowed!",
         "sequence.xml"},
        {"../x.xml", 3, "IPO: Cannot load \"../x.xml\" program: first path segment is '..'", "sequence.xml"},
        {"a/../../x.xml", 3, "IPO: Cannot load \"a/../../x.xml\" program: first path segment is '..'", "sequence.xml"},
        {"/etc/hostname", 3, "IPO: Cannot load \"/etc/hostname\" program: path must be relative: '/etc/hostname'",
         "sequence.xml"},
        {"/", 3, "IPO: Cannot load \"/\" program: path must be relative: '/'", "sequence.xml"},
        {"link_out/x.xml", 3,
         "IPO: Cannot load \"link_out/x.xml\" program: path leads out of its folder: 'link_out/x.xml'", "sequence.xml"},
        // Climbing back into the program folder is fine.
        {"folder/../loop.xml", 0, "", "folder/../loop.xml"},
        {"link_in.xml", 0, "", "link_in.xml"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Reloading for each row makes "sequence.xml" afterwards proof that a refusal kept the old
        // program, whatever the row before it loaded.
        LoadSequence();
        EXPECT_EQ(m_Ipo->LoadProgramSynchronous(row.name, false), row.code);
        const std::vector<std::string> errors = Logs(LogLevel::ERROR);
        // Comparing the whole list also catches a second, unexpected error line.
        EXPECT_EQ(errors, row.error.empty() ? std::vector<std::string>{} : std::vector{row.error});
        EXPECT_EQ(m_Ipo->GetMainProgramFile(), row.loaded);
        EXPECT_TRUE(m_Events.Take().empty());
    }
}

TEST_F(ProgramLoad, ASecondLoadWhileOneRunsIsRefusedAndChangesNothing)
{
    LoadSequence();
    HeldOnAnotherThread holder = HoldLoader();
    // Both calls must return 1 at once. If either waited for the lock, the test would hang,
    // because Release comes only after them.
    EXPECT_EQ(m_Ipo->LoadProgramAsync("loop.xml", false), 1);
    EXPECT_EQ(m_Ipo->LoadProgramSynchronous("loop.xml", false), 1);
    holder.Release();
    // One identical line for each of the two refused calls.
    EXPECT_EQ(
        Logs(LogLevel::ERROR),
        std::vector<std::string>(2, "IPO: Tried to load program loop.xml but another program is still being loaded"));
    EXPECT_EQ(m_Ipo->GetMainProgramFile(), "sequence.xml");
}

TEST_F(ProgramLoad, AMissingOrUnparsableFileIsAcceptedAndLeavesNothingLoaded)
{
    // The XML breaks off inside an element, so the file can be opened but not parsed.
    WriteProgram("broken.xml", "<Program><Wait");
    for (const char* name : {"missing.xml", "broken.xml"}) {
        SCOPED_TRACE(name);
        LoadSequence();
        // The name passes the checks, so the code is 0 even though reading fails. The failure
        // shows only in the emptied state below, where the sequence loaded before must be gone
        // too.
        EXPECT_EQ(m_Ipo->LoadProgramSynchronous(name, false), 0);
        EXPECT_FALSE(m_Ipo->IsProgramLoaded());
        EXPECT_EQ(m_Ipo->GetMainProgramFile(), "");
        EXPECT_EQ(m_Ipo->GetActiveProgramFile(), "");
        EXPECT_EQ(m_Ipo->GetActiveProgramCommandCount(), 0);
        EXPECT_EQ(m_Ipo->GetLoadedProgramName(), "");
    }
}

TEST_F(ProgramLoad, AsynchronousLoadReturnsTheCodeAndReadsInTheBackground)
{
    EXPECT_EQ(m_Ipo->LoadProgramAsync("sub_main.xml", false), 0);
    // Code 0 means accepted, not finished, so the program names may be checked only after this
    // wait.
    ASSERT_TRUE(Eventually([&] { return m_Ipo->IsProgramLoaded(); }));
    EXPECT_EQ(m_Ipo->GetMainProgramFile(), "sub_main.xml");
    EXPECT_EQ(m_Ipo->GetPrograms()->size(), 3u);
    // A bad name is refused in the return code itself, so no wait is needed before checking that
    // the old program is still there.
    EXPECT_EQ(m_Ipo->LoadProgramAsync("../x.xml", false), 3);
    EXPECT_EQ(m_Ipo->GetMainProgramFile(), "sub_main.xml");
}

TEST_F(ProgramLoad, DeleteAllIsRefusedDuringALoad)
{
    LoadSequence();
    {
        // The inner scope ends the hold on the lock, so the second DeleteAll below can succeed.
        HeldOnAnotherThread holder = HoldLoader();
        m_Ipo->DeleteAll();
    }
    EXPECT_EQ(Logs(LogLevel::ERROR),
              std::vector<std::string>{"IPO: Could not delete programs, another program is being loaded"});
    EXPECT_TRUE(m_Ipo->IsProgramLoaded());
    m_Ipo->DeleteAll();
    EXPECT_FALSE(m_Ipo->IsProgramLoaded());
}

TEST_F(ProgramLoad, DeleteAllOnTheMoveToInterpreterIsSilent)
{
    auto moveTo = MakeIpo(IPO::MOVETO);
    ASSERT_EQ(moveTo->LoadProgramSynchronous("sequence.xml", true), 0);
    m_Memory.SetVariableSingle("kept", 1, true, false);
    // Removes what the load logged, so the empty relay below speaks for DeleteAll alone.
    DrainRelay();
    moveTo->DeleteAll();
    EXPECT_TRUE(DrainRelay().empty());
    EXPECT_TRUE(m_Memory.HasVariable("kept"));
    EXPECT_FALSE(moveTo->IsProgramLoaded());
}

TEST_F(ProgramLoad, ALoadStopsNothingButLeavesTheInterpreterStopped)
{
    LoadSequence();
    ASSERT_TRUE(m_Ipo->Start());
    // Drops the events of Start; any event found later would come from the load.
    m_Events.Take();
    EXPECT_EQ(m_Ipo->LoadProgramSynchronous("loop.xml", true), 0);
    EXPECT_EQ(m_Ipo->GetRunState(), IPO::STOPPED);
    EXPECT_TRUE(m_Events.Take().empty()) << "no stop event";
    EXPECT_EQ(Number("#programrunning"), 0.0);
    EXPECT_EQ(m_Ipo->GetMainProgramFile(), "loop.xml");
}

// A list handed out before a load stays whole for its holder (the cycle
// step holds the list it runs).
TEST_F(ProgramLoad, AHeldProgramListOutlivesTheLoadThatReplacesIt)
{
    LoadSequence();
    const std::shared_ptr<const ProgramList> held = m_Ipo->GetPrograms();
    // Taken before the load, as the reference for the comparison after the list has been replaced
    // and deleted.
    const std::string description = held->at(0).m_Commands.at(2)->ToString();
    EXPECT_EQ(m_Ipo->LoadProgramSynchronous("loop.xml", true), 0);
    m_Ipo->DeleteAll();
    EXPECT_EQ(held->at(0).m_FileName, "sequence.xml");
    ASSERT_EQ(held->at(0).m_Commands.size(), 3u);
    EXPECT_EQ(held->at(0).m_Commands.at(2)->ToString(), description);
    EXPECT_TRUE(m_Ipo->GetPrograms()->empty());
}

// ---- Start-at ------------------------------------------------------------------------

TEST_F(ProgramLoad, StartAtOfALoadedSubProgramPositionsWithoutLoading)
{
    ASSERT_EQ(m_Ipo->LoadProgramSynchronous("sub_main.xml", true), 0);
    DrainRelay();
    m_Events.Take();
    EXPECT_TRUE(m_Ipo->StartAt("sub_caller.xml", 0, false));
    const std::vector<std::string> infos = Logs(LogLevel::INFO);
    EXPECT_TRUE(Has(infos, "IPO: Start at command requested: program 'sub_caller.xml', command 0"));
    // The absence of a reading line shows that the sub-program was taken from the list already in
    // memory.
    for (const std::string& line : infos)
        EXPECT_EQ(line.find("Starting to read program"), std::string::npos) << line;
    EXPECT_EQ(m_Ipo->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(m_Ipo->GetActiveProgramIdx(), 2);
    EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), 0);
    EXPECT_EQ(m_Ipo->GetActiveProgramFile(), "sub_caller.xml");
    const auto programs = m_Ipo->GetPrograms();
    // Although no call led into the sub-program, its return position is set and points to program
    // 0.
    EXPECT_EQ(programs->at(2).m_ReturnProgramIdx, 0);
    EXPECT_EQ(programs->at(2).m_ReturnCommandIdx, -2);
    // The events name the main program, while the active program is sub_caller.xml.
    EXPECT_EQ(m_Events.Take(),
              (std::vector<IpoEvent>{{EXECACK, 0, 0, "sub_main.xml", ""}, {EXECPAUSE, 0, 0, "sub_main.xml", ""}}));
}

TEST_F(ProgramLoad, StartAtLoadsAProgramNotLoadedYet)
{
    LoadSequence();
    EXPECT_TRUE(m_Ipo->StartAt("loop.xml", 3, false));
    EXPECT_EQ(m_Ipo->GetMainProgramFile(), "loop.xml");
    EXPECT_EQ(m_Ipo->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), 3);
    // Start-at loads are quiet.
    EXPECT_FALSE(Has(Logs(LogLevel::INFO), "          EndLoop"));

    m_Ipo->Stop(IPO::USER, "");
    EXPECT_TRUE(m_Ipo->StartAt("if_else.xml", 2, true));
    // With true as the last argument the work goes on after the return, so state and command are
    // polled together. The start-at before asked for command 3, so a 2 is not left over from it.
    ASSERT_TRUE(Eventually([&] { return m_Ipo->GetRunState() == IPO::PAUSED && m_Ipo->GetCurrentCommandIdx() == 2; }));
    EXPECT_EQ(m_Ipo->GetMainProgramFile(), "if_else.xml");
    EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), 2);
}

TEST_F(ProgramLoad, StartAtRefusals)
{
    LoadSequence();
    ASSERT_TRUE(m_Ipo->Start());
    ExpectThrowText<std::runtime_error>([&] { m_Ipo->StartAt("sequence.xml", 0, false); }, "program is running");
    EXPECT_TRUE(Has(Logs(LogLevel::ERROR), "IPO: Can not set start command while program is running"));
    // Without this stop the calls below would meet the running-program refusal instead of their
    // own.
    m_Ipo->Stop(IPO::USER, "");

    // The same refused name throws when the last argument is true and returns false when it is
    // false.
    ExpectThrowText<std::runtime_error>([&] { m_Ipo->StartAt("../x.xml", 0, true); }, "could not load program");
    EXPECT_FALSE(m_Ipo->StartAt("../x.xml", 0, false));
    EXPECT_TRUE(Has(Logs(LogLevel::ERROR), "IPO: Could not start at command: Load program failed"));

    // Loaded, but the command is not in the program.
    EXPECT_FALSE(m_Ipo->StartAt("sequence.xml", 7, false));
    // sequence.xml has three commands, 0 to 2, so 7 is out of range. The call returns false and
    // the interpreter stays stopped instead of pausing.
    EXPECT_TRUE(Has(Logs(LogLevel::ERROR), "IPO: Start at command failed"));
    EXPECT_EQ(m_Ipo->GetRunState(), IPO::STOPPED);
}

} // namespace
} // namespace ZorvanTest
