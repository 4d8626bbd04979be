// Referencing with a program on the simulated arm: the refusals of both
// starts, the three paths to success with the interpreter given back, the
// failures of the running machine, and the mended waits (the load and start
// of the program, the second pass actually requested).

#include "robot/ReferencingWithProgram.h"
#include "RobotPLCTestSupport.h"

#include <thread>

namespace ZorvanTest {
namespace {

using Zorvan::Hardware::JointErrorCode;
using Zorvan::Logging::LogLevel;
using Machine = Zorvan::ReferencingWithProgram;

class ReferencingProgramTest : public PLCTest {
protected:
    void BuildReferenced()
    {
        BuildScripted();
        m_Protocol->SetAllReferenced(true);
        robot->GetReferencingWithProgram().SetErrorMessageHook([this](const std::string& text) {
            std::lock_guard lock(m_CriMutex);
            m_Cri.push_back(text);
        });
        WriteProgram("ref.xml", Linear(20, 0, 0));
        DrainRelay();
    }
    Machine& M() { return robot->GetReferencingWithProgram(); }
    std::vector<std::string> Cri()
    {
        std::lock_guard lock(m_CriMutex);
        return std::exchange(m_Cri, {});
    }
    // Steps until the machine is idle again (false after 20 s). While the
    // program's load and start are under way the cycles are paced in real
    // time, so that the fake clock does not run past the load's time-out.
    bool StepUntilIdle()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (M().IsRunning() && std::chrono::steady_clock::now() < deadline) {
            if (M().GetState() == Machine::State::RunProgram && !robot->GetIPO().IsReplayRunning())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Step();
        }
        return !M().IsRunning();
    }
    // Steps until the machine is in state s.
    bool StepUntilState(Machine::State s, int max = 2000)
    {
        for (int i = 0; i < max && M().GetState() != s; ++i)
            Step();
        return M().GetState() == s;
    }
    // The motion interpreter's previous program comes back asynchronously.
    bool PreviousProgramBack(const std::string& name)
    {
        return WaitUntil(
            [&] { return robot->GetIPO().IsProgramLoaded() && robot->GetIPO().GetMainProgramFile() == name; });
    }

    std::mutex m_CriMutex;
    std::vector<std::string> m_Cri;
};

TEST_F(ReferencingProgramTest, StartRefusalsInOrder)
{
    struct Case {
        const char* reason;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"the process is already running", [this] { M().Start(); }},
        {"referencing is in progress",
         [this] {
             robot->SetReferencingProgram("", false);
             m_Protocol->GetAxis(3)->m_Referencing = true; // and not referenced, no program, motors off
             robot->EnableMotors(false);
         }},
        {"not referenced yet",
         [this] {
             robot->SetReferencingProgram("", false);
             m_Protocol->GetAxis(3)->m_Referenced = false;
             robot->EnableMotors(false);
         }},
        {"no referencing program set",
         [this] {
             robot->SetReferencingProgram("", false);
             robot->EnableMotors(false);
         }},
        {"motors not enabled", [this] { robot->EnableMotors(false); }},
        {"motors not enabled", [this] { m_Protocol->SetAllErrorCodes(static_cast<JointErrorCode>(0x14)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        BuildReferenced();
        robot->SetReferencingProgram("ref.xml", false);
        c.arrange();
        const Machine::State before = M().GetState();
        DrainRelay();
        Cri();
        robot->ReferenceAllWithProgram();
        EXPECT_EQ(Lines(LogLevel::ERROR),
                  (std::vector<std::string>{std::string("Referencing program: Could not start: ") + c.reason}));
        EXPECT_EQ(Cri(), (std::vector<std::string>{std::string("Could not start referencing program: ") + c.reason}));
        EXPECT_EQ(M().GetState(), before);
        robot.reset();
    }
}

// Asked while a jog is held, the start is the operator's request refused:
// a warning, the reason to the CRI clients, nothing started.
TEST_F(ReferencingProgramTest, AStartWhileTheArmMovesIsRefused)
{
    BuildReferenced();
    robot->SetReferencingProgram("ref.xml", false);
    robot->SetMotionMode(Zorvan::MotionType::Joint);
    robot->SetJogValues({40});
    Step(10);
    DrainRelay();
    Cri();
    robot->ReferenceAllWithProgram();
    const auto log = DrainRelay();
    EXPECT_TRUE(Contains(TextsOf(log, LogLevel::WARN), "RobotMaster: referencing with program refused, the arm moves"));
    EXPECT_TRUE(TextsOf(log, LogLevel::ERROR).empty());
    EXPECT_EQ(Cri(), (std::vector<std::string>{"Could not start referencing program: the arm moves"}));
    EXPECT_EQ(M().GetState(), Machine::State::NotStarted);
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
}

// Axes that report only 0x14 after the first pass are accepted behind a
// reference-all, not by a direct start.
TEST_F(ReferencingProgramTest, StartWhileReferencingAcceptsLagWithoutMotors)
{
    BuildReferenced();
    robot->SetReferencingProgram("ref.xml", true);
    m_Protocol->SetAllErrorCodes(static_cast<JointErrorCode>(0x14));
    M().StartWhileReferencing();
    EXPECT_EQ(M().GetState(), Machine::State::WaitReferencingDone);
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "Referencing program (program \"ref.xml\"): Starting..."));
    M().StartWhileReferencing();
    EXPECT_EQ(Lines(LogLevel::ERROR),
              (std::vector<std::string>{"Referencing program: Could not start: the process is already running"}));
    EXPECT_EQ(M().GetState(), Machine::State::WaitReferencingDone);
}

// Start on a referenced robot: the program runs, all joints are referenced
// again, and the interpreter gets its program and replay mode back.
TEST_F(ReferencingProgramTest, DirectStartRunsTheProgramAndReferencesAgain)
{
    BuildReferenced();
    Load(robot->GetIPO(), "prev.xml", Linear(0, 10, 0));
    robot->GetIPO().m_ReplayMode.store(IPO::REPEAT);
    robot->SetReferencingProgram("ref.xml", false);
    robot->ReferenceAllWithProgram();
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "Starting referencing with program \"ref.xml\"..."));
    m_Protocol->referenced.clear();
    // No waiting for the loader between the cycles: the machine waits itself.
    ASSERT_TRUE(StepUntilIdle());
    const auto log = DrainRelay();
    EXPECT_TRUE(Contains(TextsOf(log, LogLevel::INFO), "Referencing program: finished"));
    EXPECT_TRUE(TextsOf(log, LogLevel::ERROR).empty());
    EXPECT_TRUE(Cri().empty());
    EXPECT_EQ(m_Protocol->referenced.size(), 6u);
    EXPECT_EQ(Only(Zorvan::CRIEventType::EXECEND).size(), 1u); // the program ran to its end
    EXPECT_TRUE(PreviousProgramBack("prev.xml"));
    EXPECT_EQ(robot->GetIPO().m_ReplayMode.load(), IPO::REPEAT);
}

// Behind a reference-all with the program, axes without error: straight to
// the program; without a previous program the interpreter is left empty.
TEST_F(ReferencingProgramTest, AfterReferenceAllTheProgramRunsAndTheInterpreterIsLeftEmpty)
{
    BuildReferenced();
    m_Protocol->SetAllReferenced(false);
    robot->SetReferencingProgram("ref.xml", true);
    robot->ReferenceAllJoints(true);
    ASSERT_TRUE(StepUntilState(Machine::State::RunProgram, 50));
    ASSERT_TRUE(StepUntilIdle());
    const auto log = DrainRelay();
    EXPECT_TRUE(Contains(TextsOf(log, LogLevel::INFO), "Referencing program: finished"));
    EXPECT_TRUE(TextsOf(log, LogLevel::ERROR).empty());
    Step(3);
    EXPECT_FALSE(robot->GetIPO().IsProgramLoaded());
    EXPECT_EQ(robot->GetIPO().GetMainProgramFile(), "");
    EXPECT_EQ(robot->GetIPO().m_ReplayMode.load(), IPO::SINGLE);
}

// Axes at 0x14 after the first pass: reset and enable, the program not
// before 2.5 s, and it starts as soon as the motors are up after that.
TEST_F(ReferencingProgramTest, LagWithoutMotorsIsResetBeforeTheProgram)
{
    BuildReferenced();
    m_Protocol->SetAllReferenced(false);
    robot->SetReferencingProgram("ref.xml", true);
    robot->ReferenceAllJoints(true);
    for (int i = 0; i < 50 && robot->IsReferenceAllRequested(); ++i)
        Step();
    ASSERT_EQ(M().GetState(), Machine::State::WaitReferenced);
    m_Protocol->SetAllErrorCodes(static_cast<JointErrorCode>(0x14));
    sim->ClearCalls();
    Step();
    ASSERT_EQ(M().GetState(), Machine::State::ResetLag);
    EXPECT_EQ(sim->Count("EnableMotors(true)"), 1);
    clock.Advance(2400ms);
    Step();
    EXPECT_EQ(M().GetState(), Machine::State::ResetLag);
    clock.Advance(100ms);
    Step();
    EXPECT_EQ(M().GetState(), Machine::State::RunProgram);
    ASSERT_TRUE(StepUntilIdle());
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "Referencing program: finished"));
}

// A run cut behind the reference-all, its joint left without its reference
// and no drive in fault: the machine fails and switches the motors off
// instead of waiting for good.
TEST_F(ReferencingProgramTest, ARunCutBehindTheReferenceAllFailsTheMachine)
{
    BuildReferenced();
    m_Protocol->SetAllReferenced(false);
    m_Protocol->deferReferencing = true;
    robot->SetReferencingProgram("ref.xml", true);
    robot->ReferenceAllJoints(true);
    for (int i = 0; i < 50 && robot->IsReferenceAllRequested(); ++i)
        Step();
    ASSERT_EQ(M().GetState(), Machine::State::WaitReferencingDone);
    for (unsigned n = 0; n < 5; ++n)
        m_Protocol->CompleteReferencing(n);
    m_Protocol->GetAxis(5)->m_Referencing = false; // cut before its reference
    DrainRelay();
    Cri();
    for (int i = 0; i < 10 && M().IsRunning(); ++i)
        Step();
    EXPECT_FALSE(M().IsRunning());
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "Referencing program (state WaitReferenced): referencing failed"));
    EXPECT_EQ(Cri(), (std::vector<std::string>{"Error while referencing with program: referencing failed"}));
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
}

TEST_F(ReferencingProgramTest, MotorsThatDoNotComeUpFailAfterFiveSeconds)
{
    BuildReferenced();
    m_Protocol->SetAllReferenced(false);
    robot->SetReferencingProgram("ref.xml", true);
    robot->ReferenceAllJoints(true);
    for (int i = 0; i < 50 && robot->IsReferenceAllRequested(); ++i)
        Step();
    m_Protocol->refuseEnable = true;
    m_Protocol->SetAllErrorCodes(static_cast<JointErrorCode>(0x14));
    Step();
    ASSERT_EQ(M().GetState(), Machine::State::ResetLag);
    clock.Advance(4900ms);
    Step();
    EXPECT_EQ(M().GetState(), Machine::State::ResetLag);
    DrainRelay();
    sim->ClearCalls();
    clock.Advance(200ms);
    Step();
    EXPECT_EQ(M().GetState(), Machine::State::Error);
    EXPECT_EQ(Lines(LogLevel::ERROR),
              (std::vector<std::string>{"Referencing program (state ResetLag): could not enable motors"}));
    EXPECT_EQ(Cri(), (std::vector<std::string>{"Error while referencing with program: could not enable motors"}));
    // The arm stands: the motors go off in the next step.
    Step();
    EXPECT_EQ(sim->Count("EnableMotors(false)"), 1);
    EXPECT_EQ(M().GetState(), Machine::State::NotStarted);
}

// Failures while the program runs: the program comes to rest along its
// path with the motors on; once the arm stands the machine disables them
// and gives the interpreter back.
TEST_F(ReferencingProgramTest, FailuresWhileTheProgramRuns)
{
    struct Case {
        const char* text;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"replay mode was changed", [this] { robot->GetIPO().m_ReplayMode.store(IPO::REPEAT); }},
        {"program was stopped by user", [this] { robot->StopProgram(IPO::USER); }},
        {"error during program execution", [this] { robot->StopProgram(IPO::PLC); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BuildReferenced();
        WriteProgram("ref.xml", Linear(150, 0, 0));
        Load(robot->GetIPO(), "prev.xml", Linear(0, 10, 0));
        robot->GetIPO().m_ReplayMode.store(IPO::STEP);
        robot->SetReferencingProgram("ref.xml", false);
        robot->ReferenceAllWithProgram();
        ASSERT_TRUE(WaitUntil([&] {
            Step();
            return robot->GetIPO().IsReplayRunning();
        }));
        Step(5);
        c.act();
        DrainRelay();
        Cri();
        Step();
        EXPECT_EQ(Lines(LogLevel::ERROR),
                  (std::vector<std::string>{std::string("Referencing program (state RunProgram): ") + c.text}));
        EXPECT_EQ(Cri(), (std::vector<std::string>{std::string("Error while referencing with program: ") + c.text}));
        EXPECT_EQ(M().GetState(), Machine::State::Error);
        EXPECT_TRUE(m_Protocol->IsMotorsEnabled()) << "switched off while the arm moves";
        for (int i = 0; i < 2000 && M().GetState() == Machine::State::Error; ++i) {
            EXPECT_TRUE(m_Protocol->IsMotorsEnabled());
            Step();
        }
        EXPECT_EQ(M().GetState(), Machine::State::NotStarted);
        EXPECT_FALSE(m_Protocol->IsMotorsEnabled());
        EXPECT_TRUE(PreviousProgramBack("prev.xml"));
        EXPECT_EQ(robot->GetIPO().m_ReplayMode.load(), IPO::STEP);
        robot.reset();
    }
}

// A name that would leave the program folder is refused by the loader.
TEST_F(ReferencingProgramTest, AProgramOutsideTheProgramFolderFailsToLoad)
{
    BuildReferenced();
    m_Root.WriteFile("Data/evil.xml", ProgramText(Linear(10, 0, 0)));
    robot->SetReferencingProgram("../evil.xml", false);
    robot->ReferenceAllWithProgram();
    ASSERT_TRUE(StepUntilIdle());
    EXPECT_TRUE(
        Contains(Lines(LogLevel::ERROR), "Referencing program (state RunProgram): failed to load referencing program"));
    EXPECT_FALSE(robot->GetIPO().IsProgramLoaded());
}

// Motors off when the program has ended: the second pass is refused, and
// the referenced flags of the first pass must not read as finished.
TEST_F(ReferencingProgramTest, ASecondPassThatIsRefusedFails)
{
    BuildReferenced();
    robot->SetReferencingProgram("ref.xml", false);
    robot->GetIPO().SetEventHook([this](Zorvan::CRIEventType event, int, int, const std::string&, const std::string&) {
        if (event == Zorvan::CRIEventType::EXECEND)
            m_Protocol->reportMotorsOff = true;
    });
    robot->ReferenceAllWithProgram();
    ASSERT_TRUE(StepUntilIdle());
    const auto log = DrainRelay();
    EXPECT_TRUE(
        Contains(TextsOf(log, LogLevel::ERROR), "Referencing program (state ReferenceAll): motors not enabled"));
    EXPECT_FALSE(Contains(TextsOf(log, LogLevel::INFO), "Referencing program: finished"));
}

} // namespace
} // namespace ZorvanTest
