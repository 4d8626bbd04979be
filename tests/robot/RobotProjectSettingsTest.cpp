// Settings that come from the project file: the program default state (the
// motion interpreter's stop-on-error flag) and whether reference-all resets
// the joints' referenced states first.

#include "RobotCycleTestSupport.h"

namespace ZorvanTest {
namespace {

class RobotProjectSettingsTest : public ArmTest {};

TEST_F(RobotProjectSettingsTest, ProgramDefaultStateIsTheStopOnErrorFlag)
{
    Build();
    struct Case {
        int state;
        int stored;
        bool stopOnError;
    };
    for (const Case& c :
         {Case{0, 0, false}, Case{1, 1, true}, Case{0, 0, false}, Case{7, 1, true}, Case{-1, 1, true}}) {
        robot->SetProgramDefaultState(c.state);
        EXPECT_EQ(robot->GetProgramDefaultState(), c.stored) << c.state;
        EXPECT_EQ(robot->GetIPO().m_StopOnError.load(), c.stopOnError) << c.state;
    }
    // A client that writes the flag itself is read back the same way.
    robot->GetIPO().m_StopOnError.store(false);
    EXPECT_EQ(robot->GetProgramDefaultState(), 0);
}

TEST_F(RobotProjectSettingsTest, ReferenceAllSkipsTheResetWhenTheProjectSaysSo)
{
    Build();
    EXPECT_TRUE(robot->m_ResetBeforeRefAll.load());
    robot->EnableMotors(true);
    robot->m_ResetBeforeRefAll.store(false);
    sim->ClearCalls();
    robot->ReferenceAllJoints(false);
    EXPECT_TRUE(robot->IsReferenceAllRequested());
    EXPECT_EQ(sim->Calls(), (std::vector<std::string>{"EnableMotors(true)"}));

    robot->m_ResetBeforeRefAll.store(true);
    sim->ClearCalls();
    robot->ReferenceAllJoints(false);
    EXPECT_EQ(sim->Calls(), (std::vector<std::string>{"ReferenceReset", "EnableMotors(true)"}));
}

} // namespace
} // namespace ZorvanTest
