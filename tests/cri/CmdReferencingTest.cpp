// CMD requests of the hardware operations and referencing from loopback
// clients, on the simulated six-axis arm with its control cycle running:
// blocking operations answered once done, single joints by group letter,
// reference-all answered with what the robot master made of it, and the
// referencing information.

#include "CmdTestSupport.h"
#include "robot/ReferencingGate.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace ZorvanTest {
namespace {

// ---- Hardware operations and referencing ----------------------------------------------------

TEST_F(CmdTest, BlockingOperationsAnswerOnceTheyAreDone)
{
    const auto enabled = [&] { return Protocol()->IsMotorsEnabled(); };
    EXPECT_EQ(AskOne(*m_Active, 1, "CMD Enable"), "CMDACK 1");
    EXPECT_TRUE(enabled());
    EXPECT_EQ(AskOne(*m_Active, 2, "CMD Disable"), "CMDACK 2");
    EXPECT_FALSE(enabled());
    EXPECT_EQ(AskOne(*m_Active, 3, "CMD Reset"), "CMDACK 3");
    std::vector<std::string> lines = TextsOf(DrainRelay(), Level::INFO);
    EXPECT_TRUE(Has(lines, "CRI-Server: Enable joints") && Has(lines, "CRI-Server: Disable joints") &&
                Has(lines, "CRI-Server: Reset joints"));

    // Every joint was set to zero by the time the CMDACK came.
    EXPECT_EQ(AskOne(*m_Active, 4, "CMD SetJointsToZero"), "CMDACK 4");
    lines = TextsOf(DrainRelay(), Level::INFO);
    EXPECT_TRUE(Has(lines, "CRI-Server: Set joints to zero"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("Simulation: setting axis with ID", 0) == 0;
                            }),
              6)
        << ::testing::PrintToString(lines);
}

TEST_F(CmdTest, SingleJointsByGroupLetter)
{
    // Two tool axes and three external axes on the simulated bus.
    Protocol()->AddTool(Zorvan::Hardware::DeviceID(200), 100, 0, 0);
    for (int e = 0; e < 3; ++e) {
        Zorvan::Hardware::ExternalAxis axis;
        axis.m_CanId = 300 + 16 * e;
        axis.m_GearScale = 100;
        Protocol()->AddExternalJoint(axis, e);
    }
    ASSERT_EQ(Protocol()->GetExternalAxisCount(), 3u);
    ASSERT_EQ(Protocol()->GetToolAxisCount(), 1u);
    DrainRelay();

    EXPECT_EQ(AskOne(*m_Active, 1, "CMD ReferenceSingleJoint E2"), "CMDACK 1");
    std::vector<RelayedEntry> entries = DrainRelay();
    EXPECT_TRUE(Has(TextsOf(entries, Level::INFO), "CRI-Server: Reference Joint E3"));
    EXPECT_TRUE(Has(TextsOf(entries, Level::INFO), "Simulation: referencing axis with ID 0x14C"))
        << ::testing::PrintToString(TextsOf(entries, Level::INFO));

    EXPECT_EQ(AskOne(*m_Active, 2, "CMD ReferenceSingleJoint T0"), "CMDACK 2");
    entries = DrainRelay();
    EXPECT_TRUE(Has(TextsOf(entries, Level::INFO), "CRI-Server: Reference Joint T1"));
    EXPECT_TRUE(Has(TextsOf(entries, Level::INFO), "Simulation: referencing axis with ID 0xC8"))
        << ::testing::PrintToString(TextsOf(entries, Level::INFO));

    // A joint the group does not have: nothing is referenced.
    for (const char* body : {"CMD ReferenceSingleJoint E3", "CMD ReferenceSingleJoint T1",
                             "CMD ReferenceSingleJoint A-1", "CMD ReferenceSingleJoint P0"}) {
        EXPECT_EQ(AskOne(*m_Active, 5, body), "CMDERROR 5 invalid joint") << body;
        for (const std::string& line : TextsOf(DrainRelay(), Level::INFO))
            EXPECT_NE(line.rfind("Simulation: referencing axis", 0), 0u) << body;
    }
    EXPECT_EQ(AskOne(*m_Active, 3, "CMD ReferenceSingleJoint a0"), "CMDERROR 3 invalid axis type");
    EXPECT_EQ(Logged(Level::ERROR), std::vector<std::string>{"CRI-Server: Invalid axis type for referencing"});
    // Unreadable: only a log line.
    EXPECT_TRUE(Ask(*m_Active, 4, "CMD ReferenceSingleJoint").empty());
    EXPECT_EQ(
        Logged(Level::ERROR),
        std::vector<std::string>{
            "CRI-Server: Could not parse ReferenceSingleJoint command: 'CRISTART 4 CMD ReferenceSingleJoint CRIEND'"});
}

// Reference-all is answered with what the robot master made of it: CMDACK
// only for a sequence it took (which the cycle then runs), else
// CMDERROR with its reason beside a WARN line; nothing is left pending for
// the main loop.
TEST_F(CmdTest, ReferenceAllJointsAnswersWhatTheRobotMasterDid)
{
    // Connected, so that a program started below runs until it is stopped
    // (a hardware state of "NotConnected" stops it at once).
    Protocol()->Connect();
    ASSERT_EQ(AskOne(*m_Active, 1, "CMD Enable"), "CMDACK 1");
    DrainRelay();
    EXPECT_EQ(AskOne(*m_Active, 2, "CMD ReferenceAllJoints"), "CMDACK 2");
    EXPECT_TRUE(WaitFor([&] { return !m_Robot->IsReferenceAllRequested(); }));
    const std::vector<std::string> lines = Logged(Level::INFO);
    EXPECT_TRUE(Has(lines, "CRI-Server: Reference all joints"));
    EXPECT_GT(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("Simulation: referencing axis with ID", 0) == 0;
                            }),
              0)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(Taken(*m_ActiveConnection), 0);

    // Each cause holds for as long as the request takes, however slowly
    // the test thread comes round: a jog value goes stale after a few
    // cycles unless refreshed, and a program runs for good.
    std::atomic<bool> jogging{false};
    std::thread refresher;
    m_Root.WriteFile("Data/Programs/wait.xml", "<Program><Wait Nr=\"1\" Type=\"Time\" Seconds=\"100\"/></Program>");
    ASSERT_EQ(m_Robot->GetIPO().LoadProgramSynchronous("wait.xml", true), IPO::LOAD_ACCEPTED);
    const struct {
        const char* reason;
        const char* warning;
        std::function<void()> cause, undo;
    } refusals[] = {
        {"the arm moves", "RobotMaster: referencing all joints refused, the arm moves",
         [&] {
             jogging.store(true);
             refresher = std::thread([&] {
                 while (jogging.load()) {
                     m_Robot->SetJogValues({50.0f, 0, 0, 0, 0, 0, 0, 0, 0});
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 }
                 m_Robot->SetJogValues({});
             });
             ASSERT_TRUE(WaitFor([&] { return m_Robot->IsMoving(); }));
         },
         [&] {
             jogging.store(false);
             refresher.join();
             ASSERT_TRUE(WaitFor([&] { return Zorvan::ReferencingGate::AtRest(*m_Robot); }));
         }},
        {"can not reference while program is running",
         "Referencing all joints requested but program is running - not referencing",
         [&] {
             ASSERT_EQ(AskOne(*m_Active, 3, "CMD StartProgram"), "CMDACK 3");
             ASSERT_TRUE(WaitFor([&] { return m_Robot->GetIPO().IsReplayRunning(); }));
         },
         [&] {
             m_Robot->GetIPO().Stop(IPO::USER, "");
             ASSERT_TRUE(WaitFor([&] { return Zorvan::ReferencingGate::AtRest(*m_Robot); }));
         }},
        {"motors not enabled", "RobotMaster: Can not reference all joints, motors not enabled",
         [&] { ASSERT_EQ(AskOne(*m_Active, 3, "CMD Disable"), "CMDACK 3"); }, [] {}},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.reason);
        r.cause();
        DrainRelay();
        EXPECT_EQ(AskOne(*m_Active, 4, "CMD ReferenceAllJoints"), std::string("CMDERROR 4 ") + r.reason);
        EXPECT_EQ(Logged(Level::WARN), std::vector<std::string>{r.warning});
        EXPECT_FALSE(m_Robot->IsReferenceAllRequested());
        EXPECT_EQ(Taken(*m_ActiveConnection), 0);
        r.undo();
    }
}

TEST_F(CmdTest, ReferencingWithTheProgramNeverAnswers)
{
    EXPECT_TRUE(Ask(*m_Active, 1, "CMD ReferenceWithProg").empty());
    EXPECT_TRUE(Has(Logged(Level::INFO), "CRI-Server: Reference all joints with program"));
}

TEST_F(CmdTest, ReferencingInfoOfEveryJointAndTheProgram)
{
    for (unsigned i = 0; i < 6; ++i)
        Protocol()->GetRobotAxis(i)->m_Referenced.store(true);
    Protocol()->m_ReferencingMandatory = true;
    // Any role asks; a server message.
    for (Client* client : {m_Active.get(), m_Passive.get()})
        EXPECT_EQ(AskOne(*client, 1, "CMD GetReferencingInfo"),
                  "INFO ReferencingInfo 1 Joints 1 1 1 1 1 1 0 0 0 0 0 0 Mandatory 1 RefWithProg 0 0");

    // One joint referencing, an external axis not referenced, a referencing
    // program after reference-all.
    Protocol()->GetRobotAxis(2)->m_Referencing.store(true);
    Zorvan::Hardware::ExternalAxis axis;
    axis.m_CanId = 300;
    axis.m_GearScale = 100;
    Protocol()->AddExternalJoint(axis, 0);
    Protocol()->GetExternalAxis(0)->m_Referenced.store(false);
    Protocol()->m_ReferencingMandatory = false;
    m_Robot->SetReferencingProgram("Ref.xml", true);
    EXPECT_EQ(AskOne(*m_Active, 2, "CMD GetReferencingInfo"),
              "INFO ReferencingInfo 2 Joints 1 1 3 1 1 1 0 0 0 0 0 0 Mandatory 0 RefWithProg 1 0");
}

} // namespace
} // namespace ZorvanTest
