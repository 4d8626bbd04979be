// The operator command table through the main loop's command step, on the
// real robot master with the bundled demo's simulated six-axis arm: one
// table over codes 0 to 110 (the action as the robot master, the
// interpreters and the program show it, the jog reset of every input, the
// project save request), then the rows of note: replay modes with and
// without a platform, the override's clamp and values that are not finite,
// the referencing button, teach-in without a program, the active user
// frame and a frame gone meanwhile, the shutdown codes and the CAN dump on
// the QTX protocol.

#include "OperatorCommandsTestSupport.h"

#include "hardware/HardwareProtocol.h"
#include "hardware/can/HardwareInterface.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "platform/PlatformKinematicDifferential.h"
#include "platform/PlatformKinematicMecanum.h"
#include "programs/commands/CommandDIO.h"
#include "programs/commands/CommandGripper.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandLinear.h"
#include "programs/commands/CommandWait.h"
#include "support/RobotMasterTestAccess.h"
#include "support/hardware/TestCanBus.h"

#include <gmock/gmock.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using Zorvan::MotionType;
using Zorvan::Logging::LogLevel;
using Zorvan::Programs::IPO;
using C = Zorvan::OperatorCommand;

// What a command may change, compared before and after a code that must
// change nothing.
struct Observable {
    // This and the fields below are plain copies, so a snapshot taken before a code stays as it
    // was while the robot goes on.
    float override = 0;
    MotionType mode = MotionType::Joint;
    int replay = 0;
    std::string program;
    int commands = 0;
    int runState = 0;
    bool motors = false;
    bool positionLogging = false;
    bool refAll = false;
    std::array<bool, 8> outputs{};
    // The defaulted comparison takes in each member, the eight outputs included. The override is
    // compared exactly, which suits a value that is only copied and never recalculated here.
    bool operator==(const Observable&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup when a comparison of two snapshots
// fails, so it has to stay in the namespace of Observable. Without it the failure would show raw
// bytes.
void PrintTo(const Observable& o, std::ostream* out)
{
    *out << "override " << o.override << " mode " << static_cast<int>(o.mode) << " replay " << o.replay << " program "
         << o.program << " commands " << o.commands << " run " << o.runState << " motors " << o.motors << " poslog "
         << o.positionLogging << " refall " << o.refAll;
}

// Fixture for the tests that need the demo running and the texts sent to the server. It adds the
// snapshot, access to the taught commands and the way back to the unchanged demo program.
class OperatorTableTest : public OperatorCommandsTest {
protected:
    // The base set-up comes first, then the demo. The callback is installed last, so the texts of
    // the demo's start are not collected.
    void SetUp() override
    {
        OperatorCommandsTest::SetUp();
        StartDemo();
        auto& state = Zorvan::StateSingleton::Instance();
        state.m_ServerMessageCallback = [this](const std::string& text) {
            // TakeMessages() takes the same lock, so a text that arrives on another thread is
            // either in the list handed out or in the next one.
            std::lock_guard lock(m_MessageMutex);
            m_Messages.push_back(text);
        };
    }

    // Reads the robot master and its interpreter directly, not the loop's state copy. A change
    // made by a code therefore shows at once, without a further tick or pass.
    Observable Observe() const
    {
        Observable o;
        IPO& ipo = m_Robot->GetIPO();
        o.override = m_Robot->GetOverride();
        o.mode = m_Robot->GetMotionMode();
        o.replay = ipo.m_ReplayMode.load();
        o.program = ipo.GetMainProgramFile();
        o.commands = CommandCount();
        o.runState = ipo.GetRunState();
        o.motors = m_Robot->GetHardwareProtocol()->IsMotorsEnabled();
        o.positionLogging = m_Robot->IsPositionLogging();
        o.refAll = m_Robot->IsReferenceAllRequested();
        // The bound matches the size of Observable::outputs; widening one needs the other widened
        // too.
        for (int i = 0; i < 8; ++i)
            o.outputs[i] = m_Robot->GetDOut(i);
        return o;
    }
    // Counts the commands of the first entry in the program list. No loaded program and a program
    // without commands both give 0.
    int CommandCount() const
    {
        const auto programs = m_Robot->GetIPO().GetPrograms();
        return programs->empty() ? 0 : static_cast<int>((*programs)[0].m_Commands.size());
    }
    // Gives the newest command of the first program, where teach-in appends. The result is null
    // when there is no program, no command, or a last command of another type, so a caller has to
    // check it before reading its fields.
    template <typename T>
    std::shared_ptr<T> LastCommand() const
    {
        const auto programs = m_Robot->GetIPO().GetPrograms();
        if (programs->empty() || (*programs)[0].m_Commands.empty())
            return nullptr;
        return std::dynamic_pointer_cast<T>((*programs)[0].m_Commands.back());
    }
    // Hands out the collected texts and leaves the list empty in one locked step. Called before a
    // code it discards the texts of the set-up; called after it, it gives those of the code.
    std::vector<std::string> TakeMessages()
    {
        std::lock_guard lock(m_MessageMutex);
        return std::exchange(m_Messages, {});
    }
    // Brings back the demo program after whatever the previous code did. The order matters: a
    // running program is stopped first, then a pending load is waited for, and only then are name
    // and length compared, since a load still under way could replace the program after the
    // comparison.
    void EnsureDemoProgram()
    {
        IPO& ipo = m_Robot->GetIPO();
        if (ipo.IsReplayRunning())
            m_Robot->StopProgram(IPO::USER);
        // A load a code started may still be running on a loaded machine.
        ASSERT_TRUE(WaitFor([&] { return !ipo.IsProgramLoading(); }));
        // The name alone is not enough: a teach-in code leaves the name but makes the program one
        // command longer, so m_DemoCommands + 1 also leads to a reload.
        if (ipo.GetMainProgramFile() != "DemoMotion.xml" || CommandCount() != m_DemoCommands) {
            ASSERT_EQ(ipo.LoadProgramSynchronous("DemoMotion.xml", true), 0);
        }
    }
    // Starts the program directly on the robot master, not by an operator code, so the rows for
    // pause, stop and load do not depend on the code for start.
    void StartDemoProgram()
    {
        m_Robot->StartProgram();
        ASSERT_TRUE(m_Robot->GetIPO().IsReplayRunning());
    }

    // Length of the untouched demo program. A test has to set it before it calls
    // EnsureDemoProgram(), which compares against it.
    int m_DemoCommands = 0;
    std::mutex m_MessageMutex;
    std::vector<std::string> m_Messages;
};

// What one operator code is run with and what it must lead to. A default Row also serves the
// unknown codes: parameter and value 0, no save expected, no refusal.
struct Row {
    int parameter = 0;
    float value = 0.0f;
    // Whether a project save must be pending after the code. The loop checks this for unknown
    // codes as well, where it stays false.
    bool save = false;
    // Runs after the common preparation and before the tick and the pass that carry its effect
    // into the loop's state. It must not ask for a project save itself, because the pending save
    // is settled before it.
    std::function<void()> setup;
    // Checks the action; the log lines and server messages of the pass.
    std::function<void(const std::vector<std::string>& info, const std::vector<std::string>& messages)> check;
    // The WARN line of a code refused while the inputs jog: nothing changes.
    const char* refusal = nullptr;
};

TEST_F(OperatorTableTest, EveryCodeFromZeroTo110ActsResetsTheJogValuesAndAsksForASaveAsItsRowSays)
{
    IPO& ipo = m_Robot->GetIPO();
    Zorvan::RobotMaster& robot = *m_Robot;
    // Taken before the first code runs, while the program is still as loaded. The teach-in rows
    // expect this number plus one.
    m_DemoCommands = CommandCount();
    ASSERT_GT(m_DemoCommands, 0);
    using Lines = const std::vector<std::string>&;
    // For codes without an action to look for: the checks common to the loop, above all the jog
    // reset and the absence of a save, still apply to them.
    const auto none = [](Lines, Lines) {};

    std::map<int, Row> rows;
    rows[C::StartProgram] = {0, 0, false, nullptr, [&](Lines, Lines) { EXPECT_TRUE(ipo.IsReplayRunning()); }};
    // The program is started in the set-up, as a pause can only be seen on a running one. The stop
    // reason must name the user.
    rows[C::PauseProgram] = {0, 0, false, [&] { StartDemoProgram(); },
                             [&](Lines, Lines) {
                                 EXPECT_EQ(ipo.GetRunState(), IPO::PAUSED);
                                 EXPECT_EQ(ipo.GetStopReason(), IPO::USER);
                             }};
    rows[C::StopProgram] = {0, 0, false, [&] { StartDemoProgram(); },
                            [&](Lines, Lines) {
                                EXPECT_EQ(ipo.GetRunState(), IPO::STOPPED);
                                EXPECT_EQ(ipo.GetStopReason(), IPO::USER);
                            }};
    // The deletion asks for a save. The next code does not suffer from it, since
    // EnsureDemoProgram() loads the demo again.
    rows[C::DeleteProgram] = {0, 0, true, nullptr, [&](Lines, Lines) { EXPECT_FALSE(ipo.IsProgramLoaded()); }};
    // Each of the three replay mode rows starts from another mode than the one it sets. Starting
    // from the same one, the check of the mode would prove nothing and no save would be asked for.
    rows[C::ReplayModeSingle] = {0, 0, true, [&] { ipo.m_ReplayMode.store(IPO::REPEAT); },
                                 [&](Lines, Lines) { EXPECT_EQ(ipo.m_ReplayMode.load(), IPO::SINGLE); }};
    rows[C::ReplayModeRepeat] = {0, 0, true, [&] { ipo.m_ReplayMode.store(IPO::SINGLE); },
                                 [&](Lines, Lines) { EXPECT_EQ(ipo.m_ReplayMode.load(), IPO::REPEAT); }};
    rows[C::ReplayModeStep] = {0, 0, true, [&] { ipo.m_ReplayMode.store(IPO::SINGLE); },
                               [&](Lines, Lines) { EXPECT_EQ(ipo.m_ReplayMode.load(), IPO::STEP); }};
    // A reset waits for the arm at rest (the program the code before
    // stopped still brakes).
    rows[C::Reset] = {0, 0, false,
                      [&] {
                          // Ends as soon as the arm stands. The limit of 5000 ticks keeps an arm
                          // that never comes to rest from hanging the test.
                          for (int k = 0; k < 5000 && !robot.IsStanding(); ++k)
                              robot.tick();
                      },
                      [&](Lines info, Lines) { EXPECT_THAT(info, Contains("RobotMaster: Resetting Joints")); }};
    // The loop switches the motors on before each set-up, so they have to go off here for the code
    // to have something to do.
    rows[C::EnableMotors] = {0, 0, false, [&] { robot.EnableMotors(false); },
                             [&](Lines, Lines) { EXPECT_TRUE(robot.GetHardwareProtocol()->IsMotorsEnabled()); }};
    rows[C::DisableMotors] = {0, 0, false, nullptr, [&](Lines, Lines) {
                                  EXPECT_FALSE(robot.GetHardwareProtocol()->IsMotorsEnabled());
                                  robot.EnableMotors(true);
                              }};
    // Setting the joints to zero is refused while the inputs jog, even
    // with the motors off, where their jog moves nothing (a test of its
    // own sets them to zero).
    rows[C::SetJointsToZero] = {0,
                                0,
                                false,
                                [&] {
                                    robot.EnableMotors(false);
                                    for (int k = 0; k < 4; ++k)
                                        robot.tick();
                                },
                                [&](Lines, Lines messages) {
                                    // This is the text an accepted zeroing sends, as
                                    // SetJointsToZeroRunsOnlyWithNoJogHeld shows, so its absence
                                    // confirms the refusal.
                                    EXPECT_THAT(messages, testing::Not(Contains("Set Joints to Zero..")));
                                },
                                "RobotMaster: set joints to zero refused, a jog is held"};
    // The result of a toggle depends on the mode before it, so the start is fixed: from Joint it
    // goes to CartBase.
    rows[C::ToggleMotionMode] = {0, 0, false, [&] { robot.SetMotionMode(MotionType::Joint); },
                                 [&](Lines, Lines) { EXPECT_EQ(robot.GetMotionMode(), MotionType::CartBase); }};
    // The inputs' jog reached the robot master before the command reset
    // it: a referencing starts only from an arm at rest, so it is refused
    // (the jog values are reset all the same).
    rows[C::ReferenceJoint] = {2, 0, false, nullptr, [&](Lines, Lines messages) {
                                   EXPECT_THAT(messages, Contains("Can not reference, the arm moves!"));
                                   // The joint parameter counts from 0 and the text from 1, so
                                   // parameter 2 would be reported as A3.
                                   EXPECT_THAT(messages, testing::Not(Contains("Ref Joint A3")));
                               }};
    // The demo's button says "refall"; the other settings have a test of
    // their own.
    rows[C::ReferenceAllJoints] = {0, 0, false, nullptr, [&](Lines, Lines messages) {
                                       EXPECT_FALSE(robot.IsReferenceAllRequested());
                                       EXPECT_THAT(messages, Contains("Can not reference, the arm moves!"));
                                   }};
    rows[C::AlignMotors] = {0, 0, false, nullptr,
                            [&](Lines, Lines messages) { EXPECT_THAT(messages, Contains("Aligning Motors")); }};
    const std::pair<int, MotionType> modes[] = {{C::MotionTypeJoint, MotionType::Joint},
                                                {C::MotionTypeCartBase, MotionType::CartBase},
                                                {C::MotionTypeCartTool, MotionType::CartTool},
                                                {C::MotionTypePlatform, MotionType::Platform}};
    for (const auto& [code, mode] : modes) {
        // Picks a start that differs from the target: the code for Joint starts from CartTool, the
        // other three start from Joint. The code then has to change the mode to pass.
        const MotionType other = mode == MotionType::Joint ? MotionType::CartTool : MotionType::Joint;
        // The modes are captured by value because the loop variables are gone when these functions
        // run. The reference to the robot stays valid, as it belongs to the whole test.
        rows[code] = {0, 0, false, [&robot, other] { robot.SetMotionMode(other); },
                      [&robot, mode](Lines, Lines) { EXPECT_EQ(robot.GetMotionMode(), mode); }};
    }
    // Output 3 is first put in the opposite state, here and in the row below, so that the check
    // sees a change. Neither code resets the jog values.
    rows[C::DOutOn] = {3, 0, false, [&] { robot.SetManualDOut(3, false); },
                       [&](Lines, Lines) { EXPECT_TRUE(robot.GetDOut(3)); }};
    rows[C::DOutOff] = {3, 0, false, [&] { robot.SetManualDOut(3, true); },
                        [&](Lines, Lines) { EXPECT_FALSE(robot.GetDOut(3)); }};
    // 250 is above the range, so it ends at 100. The start at 40 makes sure the 100 comes from
    // this code and is not left over.
    rows[C::SetOverride] = {0, 250.0f, true, [&] { robot.SetOverride(40); },
                            [&](Lines, Lines) { EXPECT_EQ(robot.GetOverride(), 100.0f); }};
    // The whole list of recorded calls is compared, so a second or a different call to the mission
    // would fail as well. The loop empties the record just before the code runs.
    rows[C::StartMission] = {0, 0, false, nullptr,
                             [&](Lines, Lines) { EXPECT_EQ(m_Mission->Take(), std::vector<std::string>{"Start"}); }};
    rows[C::StopMission] = {0, 0, false, nullptr,
                            [&](Lines, Lines) { EXPECT_EQ(m_Mission->Take(), std::vector<std::string>{"Stop 1"}); }};
    rows[C::AddLinearCommand] = {0, 0, false, nullptr, [&](Lines, Lines) {
                                     ASSERT_EQ(CommandCount(), m_DemoCommands + 1);
                                     // A command of another type gives null here, and the
                                     // assertion below then ends the check before the pointer is
                                     // used.
                                     const auto linear = LastCommand<Zorvan::Programs::CommandLinear>();
                                     ASSERT_NE(linear, nullptr);
                                     // No user frame is active in this test, so the command is
                                     // taught in the base frame and its target can be compared
                                     // with the TCP of the loop's state directly.
                                     EXPECT_EQ(linear->m_UserFrame, "#base");
                                     EXPECT_EQ(linear->m_Vel, 75.0f);
                                     EXPECT_EQ(linear->m_Acc, 40.0f);
                                     EXPECT_EQ(linear->m_Smooth, 20.0f);
                                     const auto target = linear->m_Target.tcp.GetTranslation();
                                     const auto tcp = m_Loop->GetState().tcp.GetTranslation();
                                     EXPECT_NEAR(target.x, tcp.x, 1e-3);
                                     EXPECT_NEAR(target.y, tcp.y, 1e-3);
                                     EXPECT_NEAR(target.z, tcp.z, 1e-3);
                                 }};
    // The override is fixed because the expected speed belongs to it: at 40 the taught command
    // carries 20 percent.
    rows[C::AddJointCommand] = {0, 0, false, [&] { robot.SetOverride(40); },
                                [&](Lines, Lines) {
                                    ASSERT_EQ(CommandCount(), m_DemoCommands + 1);
                                    const auto joint = LastCommand<Zorvan::Programs::CommandJoint>();
                                    ASSERT_NE(joint, nullptr);
                                    // Compared exactly, since the command must hold the same
                                    // target joint values as the loop's state, without a
                                    // conversion between them.
                                    EXPECT_EQ(joint->m_Target.targetJointPos, m_Loop->GetState().targetJointPos);
                                    EXPECT_EQ(joint->m_VelPercent, 20.0f);
                                    EXPECT_EQ(joint->m_Acc, 40.0f);
                                    EXPECT_EQ(joint->m_Smooth, 20.0f);
                                }};
    rows[C::AddWaitCommand] = {0, 0, false, nullptr, [&](Lines, Lines) {
                                   ASSERT_EQ(CommandCount(), m_DemoCommands + 1);
                                   const auto wait = LastCommand<Zorvan::Programs::CommandWait>();
                                   ASSERT_NE(wait, nullptr);
                                   EXPECT_THAT(wait->ToString(), HasSubstr("Command Wait duration: 1000 ms"));
                               }};
    rows[C::AddGripperCommand] = {0, 0, false, nullptr, [&](Lines, Lines) {
                                      ASSERT_EQ(CommandCount(), m_DemoCommands + 1);
                                      EXPECT_NE(LastCommand<Zorvan::Programs::CommandGripper>(), nullptr);
                                  }};
    // The output is set in the set-up, and the tick and pass that follow bring it into the state
    // the command is taught from. With the output on, the command must switch it to 1.
    rows[C::AddDIOCommand] = {0, 0, false, [&] { robot.SetManualDOut(0, true); },
                              [&](Lines, Lines) {
                                  ASSERT_EQ(CommandCount(), m_DemoCommands + 1);
                                  const auto dio = LastCommand<Zorvan::Programs::CommandDIO>();
                                  ASSERT_NE(dio, nullptr);
                                  // Output 0 as the state of the pass shows it.
                                  EXPECT_TRUE(m_Loop->GetState().dOuts[0]);
                                  // A search from position 0 that must succeed at 0 is a test for
                                  // the beginning of the text; what follows the prefix is left
                                  // open.
                                  EXPECT_EQ(dio->ToString().rfind("Command DIO 0 to 1", 0), 0u) << dio->ToString();
                              }};
    // Unlike the code that only sets the single mode, this one changes the mode from REPEAT to
    // SINGLE without asking for a save.
    rows[C::StartProgramSingle] = {0, 0, false, [&] { ipo.m_ReplayMode.store(IPO::REPEAT); },
                                   [&](Lines, Lines) {
                                       EXPECT_EQ(ipo.m_ReplayMode.load(), IPO::SINGLE);
                                       EXPECT_TRUE(ipo.IsReplayRunning());
                                   }};
    rows[C::StartProgramRepeat] = {0, 0, false, [&] { ipo.m_ReplayMode.store(IPO::SINGLE); },
                                   [&](Lines, Lines) {
                                       EXPECT_EQ(ipo.m_ReplayMode.load(), IPO::REPEAT);
                                       EXPECT_TRUE(ipo.IsReplayRunning());
                                   }};
    // Selects entry 0 so that the step forward has to end at entry 1, DemoMotion.xml. The row for
    // the previous program goes the opposite way, from 1 to 0.
    rows[C::ShowNextProgram] = {0, 0, false, [&] { ASSERT_TRUE(ipo.Browser().SelectEntry(0)); },
                                [&](Lines info, Lines) {
                                    EXPECT_EQ(ipo.Browser().GetSelection(), 1);
                                    EXPECT_THAT(info, Contains("IPO:     Sending selected filename 1: DemoMotion.xml"));
                                }};
    rows[C::ShowPreviousProgram] = {0, 0, false, [&] { ASSERT_TRUE(ipo.Browser().SelectEntry(1)); },
                                    [&](Lines info, Lines) {
                                        EXPECT_EQ(ipo.Browser().GetSelection(), 0);
                                        EXPECT_THAT(info,
                                                    Contains("IPO:     Sending selected filename 0: DemoLogic.xml"));
                                    }};
    rows[C::LoadShownProgram] = {0, 0, true,
                                 [&] {
                                     // Entry 0 is DemoLogic.xml, not the demo program that is
                                     // running. The name afterwards thus proves the load, and the
                                     // run state proves that the running program was stopped for
                                     // it.
                                     ASSERT_TRUE(ipo.Browser().SelectEntry(0));
                                     StartDemoProgram();
                                 },
                                 [&](Lines, Lines) {
                                     // The code returns before the load has ended, so the check
                                     // waits for both: no load under way and the new name in
                                     // place.
                                     EXPECT_TRUE(WaitFor([&] {
                                         return !ipo.IsProgramLoading() && ipo.GetMainProgramFile() == "DemoLogic.xml";
                                     }));
                                     EXPECT_EQ(ipo.GetRunState(), IPO::STOPPED);
                                     EXPECT_EQ(ipo.GetStopReason(), IPO::USER);
                                 }};
    rows[C::SendShownProgramName] = {0, 0, false, [&] { ASSERT_TRUE(ipo.Browser().SelectEntry(1)); },
                                     [&](Lines info, Lines) {
                                         EXPECT_THAT(info,
                                                     Contains("IPO:     Sending selected filename 1: DemoMotion.xml"));
                                     }};
    // 99 with 99 and 100 end the process: a test of their own.
    rows[C::Shutdown] = {101, 0, false, nullptr, [&](Lines info, Lines) {
                             EXPECT_THAT(info, Contains("Module restart requested"));
                             EXPECT_THAT(info, Contains("RobotMaster: Resetting Joints"));
                         }};
    // The simulated bus keeps no dump; the QTX test sees the frames.
    rows[C::CANDump] = {0, 0, false, nullptr, [&](Lines info, Lines) {
                            EXPECT_THAT(info, Contains("CAN dump requested: initializing. Please call again!"));
                        }};
    rows[C::StartPositionLogging] = {0, 0, false, nullptr,
                                     [&](Lines, Lines) { EXPECT_TRUE(robot.IsPositionLogging()); }};
    // Logging is started directly in the set-up, so this row does not rely on the code for
    // starting it having run before.
    rows[C::StopPositionLogging] = {0, 0, false, [&] { robot.StartPositionLogging(); },
                                    [&](Lines, Lines) { EXPECT_FALSE(robot.IsPositionLogging()); }};
    for (const int code : {C::PauseMission, C::JogResetOnly51, C::JogResetOnly53, C::JogResetOnly57, C::JogResetOnly83})
        rows[code] = {0, 0, false, nullptr, none};

    // Runs the codes in rising order on one robot, gaps included. What a code leaves behind is put
    // right at the top of the next round, not at the end of its own.
    for (int code = 0; code <= 110; ++code) {
        SCOPED_TRACE("code " + std::to_string(code));
        const auto found = rows.find(code);
        const bool known = found != rows.end();
        // Has to agree in both directions: a code the command table knows without a row here
        // fails, and so does a row for a code the table does not know. A new code within the range
        // therefore needs a row.
        EXPECT_EQ(Zorvan::OperatorCommands::IsKnown(code), known);
        EnsureDemoProgram();
        // Logging is ended outside the observed part, so that its log lines do not count for the
        // next code.
        if (robot.IsPositionLogging() && code != C::StopPositionLogging)
            robot.StopPositionLogging();
        if (!robot.GetHardwareProtocol()->IsMotorsEnabled())
            robot.EnableMotors(true);
        // The inputs jog already during the tick and the pass below, so the robot master has a jog
        // when the code arrives. The rows that expect a refusal rely on this.
        SetJogInputs();
        // Clears a save left pending by the previous code; otherwise IsSavePending() would report
        // it for this one.
        SettleProject();
        if (known && found->second.setup)
            found->second.setup();
        robot.tick();
        // The position log's file is opened and closed on the writer's
        // thread: its lines belong to the set-up, not to the next code.
        robot.WaitPositionLogWritten();
        m_Loop->Pass(); // the state copy of the set-up
        // Set once more right before the code, so that the reset is judged from known values
        // whatever the set-up, the tick and the pass did to them.
        SetJogInputs();
        m_Mission->Take();
        TakeMessages();
        DrainRelay();
        // Taken last, after the set-up has taken effect, so that a difference found later comes
        // from the code itself.
        const Observable before = Observe();

        const Row row = known ? found->second : Row{};
        Run(code, row.parameter, row.value);

        // Draining empties the relay, so it is done once and the levels are picked out of the one
        // result afterwards.
        const auto relayed = DrainRelay();
        const auto info = TextsOf(relayed, LogLevel::INFO);
        const auto messages = TakeMessages();
        // The rule is spelled out here apart from the table it checks: a known code resets the jog
        // values unless it is one of these six. An unknown code never does.
        const bool reset = known && code != C::DOutOn && code != C::DOutOff && code != C::SetOverride &&
            code != C::CANDump && code != C::StartPositionLogging && code != C::StopPositionLogging;
        EXPECT_EQ(Zorvan::OperatorCommands::ResetsJog(code), reset);
        // ResetsJog() speaks for the code in general, a refusal for this one run. Setting the
        // joints to zero is a code that resets, yet when refused it must leave the jog values
        // alone.
        ExpectJogReset(reset && row.refusal == nullptr);
        EXPECT_EQ(m_Project->IsSavePending(), row.save);
        if (known) {
            row.check(info, messages);
        }
        if (row.refusal != nullptr) {
            EXPECT_THAT(TextsOf(relayed, LogLevel::WARN), Contains(row.refusal));
            EXPECT_EQ(Observe(), before) << "a refused command changes nothing";
        } else if (!known) {
            EXPECT_EQ(Observe(), before) << "nothing changes";
            // The streamed part is evaluated only when the expectation fails, that is when the
            // list has a first element, so front() is not called on an empty list.
            EXPECT_TRUE(relayed.empty()) << relayed.front().text;
            EXPECT_TRUE(messages.empty());
            EXPECT_TRUE(m_Mission->Take().empty());
        }
    }
}

// Each replay mode with and without a platform; without one only a change
// is saved, with one the mission takes the mode and the arm's program runs
// once per step, unsaved.
TEST_F(OperatorCommandsTest, ReplayModesAddressTheMissionWithAPlatformAndAreSavedOnlyWhenChangedWithout)
{
    // The factory has to be in place before StartDemo(), so that the robot master of the demo gets
    // the real mission interpreter. The cast below confirms that it did.
    Zorvan::RobotMaster::SetMissionInterpreterFactory(&Zorvan::ProgramsPltf::MakeMissionInterpreter);
    StartDemo(false);
    IPO& ipo = m_Robot->GetIPO();
    auto* mission = dynamic_cast<Zorvan::ProgramsPltf::IPOPltf*>(m_Robot->GetMissionInterpreter());
    ASSERT_NE(mission, nullptr);
    // One code with its starting point and result. For example, repeat from REPEAT with a platform
    // leaves the arm's program at SINGLE and the mission at mode 1, and asks for no save although
    // the arm's mode changed.
    struct Case {
        int code;
        int before;
        bool platform;
        int motion; // afterwards
        int missionMode;
        bool save;
    };
    const Case cases[] = {
        {C::ReplayModeSingle, IPO::REPEAT, false, IPO::SINGLE, 0, true},
        {C::ReplayModeRepeat, IPO::SINGLE, false, IPO::REPEAT, 0, true},
        {C::ReplayModeRepeat, IPO::REPEAT, false, IPO::REPEAT, 0, false},
        {C::ReplayModeStep, IPO::REPEAT, false, IPO::STEP, 0, true},
        {C::ReplayModeStep, IPO::STEP, false, IPO::STEP, 0, false},
        {C::ReplayModeSingle, IPO::REPEAT, true, IPO::SINGLE, 0, false},
        {C::ReplayModeRepeat, IPO::REPEAT, true, IPO::SINGLE, 1, false},
        {C::ReplayModeStep, IPO::STEP, true, IPO::SINGLE, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " from " + std::to_string(c.before) +
                     (c.platform ? " with" : " without") + " a platform");
        // The cases share one robot, so the platform is set or taken away each time; otherwise one
        // left from an earlier case would decide the next.
        m_Robot->SetPlatformKinematic(
            c.platform ? std::make_shared<Zorvan::MobilePlatform::PlatformKinematicDifferential>() : nullptr);
        ipo.m_ReplayMode.store(static_cast<IPO::ReplayMode>(c.before));
        // Back to 0 for each case, so the cases without a platform show that the mission's mode is
        // left alone.
        mission->SetReplayMode(0);
        SettleProject();
        SetJogInputs();
        Run(c.code);
        EXPECT_EQ(ipo.m_ReplayMode.load(), c.motion);
        EXPECT_EQ(mission->GetReplayMode(), c.missionMode);
        EXPECT_EQ(m_Project->IsSavePending(), c.save);
        ExpectJogReset(true);
    }
}

// The override is clamped and saved without a jog reset; a value that is
// not a finite number changes nothing at all.
TEST_F(OperatorCommandsTest, OverrideIsClampedAndSavedAndNonFiniteValuesChangeNothing)
{
    StartDemo();
    const float inf = std::numeric_limits<float>::infinity();
    // The first two values lie outside 0 to 100 and end at the nearer limit; 55.5 lies inside and
    // passes unchanged. The last four must leave the 40 set before each case and ask for no save.
    const struct {
        float value;
        float expected; // NaN: unchanged
        bool save;
    } cases[] = {
        {250.0f, 100.0f, true},
        {-5.0f, 0.0f, true},
        {55.5f, 55.5f, true},
        {std::numeric_limits<float>::quiet_NaN(), 40.0f, false},
        {inf, 40.0f, false},
        {-inf, 40.0f, false},
        {static_cast<float>(std::strtod("1e40", nullptr)), 40.0f, false},
    };
    // The override, the pending save and the jog inputs are set anew for each value, so no case
    // can pass on what the one before it left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        m_Robot->SetOverride(40.0f);
        SettleProject();
        SetJogInputs();
        Run(C::SetOverride, 0, c.value);
        EXPECT_EQ(m_Robot->GetOverride(), c.expected);
        EXPECT_EQ(m_Project->IsSavePending(), c.save);
        ExpectJogReset(false);
    }
}

// The robot file's referencing button decides what code 16 does.
TEST_F(OperatorTableTest, ReferenceAllFollowsTheReferencingButtonSetting)
{
    // The last entry stands for a setting the robot master does not recognise: it is treated like
    // "refall".
    const struct {
        const char* button;
        const char* message;
        bool refAll;
    } cases[] = {
        {"settozero", "Set Joints to Zero..", false},
        {"alignmotors", "Aligning Motors", false},
        {"refall", "Ref All Joints with Program", true},
        {"something else", "Ref All Joints with Program", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        Zorvan::RobotMasterTestAccess::SetFunctionButtonRefAll(*m_Robot, c.button);
        // Clears what the case before left, so that a referencing request seen below was made in
        // this case.
        m_Robot->ReferenceJointsReset();
        // Aligning and zeroing leave the motors off; referencing needs them.
        m_Robot->EnableMotors(true);
        TakeMessages();
        Run(C::ReferenceAllJoints);
        const auto messages = TakeMessages();
        EXPECT_THAT(messages, Contains(c.message));
        EXPECT_EQ(m_Robot->IsReferenceAllRequested(), c.refAll);
        // The message expected above does not rule out a second one, so the absence of the
        // referencing text is checked on its own.
        if (!c.refAll) {
            EXPECT_THAT(messages, testing::Not(Contains("Ref All Joints with Program")));
        }
    }
    // Refused with the motors off: the robot master says why, for the
    // panel's and the console's code as for every front end.
    m_Robot->EnableMotors(false);
    // Switching the motors off may leave lines of its own. They are discarded so that the exact
    // comparison below sees just those of the code.
    DrainRelay();
    TakeMessages();
    Run(C::ReferenceAllJoints);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                ElementsAre("RobotMaster: Can not reference all joints, motors not enabled"));
    EXPECT_THAT(TakeMessages(), Contains("Can not reference, motors not enabled!"));
}

// Setting the joints to zero (code 13, and 16 where the referencing button
// says "settozero") runs only with no jog held, whichever input holds it;
// refused, it changes nothing, not even the jog values. The motors are off,
// so the jogs held move nothing and the arm stands.
TEST_F(OperatorTableTest, SetJointsToZeroRunsOnlyWithNoJogHeld)
{
    m_Robot->EnableMotors(false);
    for (int k = 0; k < 4; ++k)
        m_Robot->tick();
    const auto client = Zorvan::CRIServerManager::Instance()->GetActiveServer();
    ASSERT_NE(client, nullptr);
    // Lets exactly the named input hold a jog and sets the other two to zero; a name that fits
    // none, such as "nothing", leaves them all at rest. The pass at the end merges the inputs into
    // the loop's values.
    const auto hold = [&](const std::string& input) {
        m_Console.SetJogValue(0, input == "console" ? ConsoleJog : 0.0f);
        m_Panel->Send(input == "panel" ? InputFrame(0, 0, {128, 128, 188, 128, 128, 128, 128, 128, 128}, 0)
                                       : CentredFrame());
        // The frame sent above counts only once the display has read it, so this has to come
        // before the pass.
        m_Display->ReadCommands();
        client->ResetJogValues();
        for (const auto& jogging : m_Clients)
            jogging->AliveJog(input == "client" ? ClientJog : 0.0f);
        if (input == "client") {
            // The value comes from the client over its connection and arrives some time later. A
            // pass before that would merge a zero, and the zeroing would run instead of being
            // refused.
            ASSERT_TRUE(WaitFor([&] { return client->GetJogValue(0) == ClientJog; }));
        }
        m_Loop->Pass(); // merged
    };
    // With the button set to "settozero" both codes must behave alike, so they go through the same
    // cases.
    for (const int code : {C::SetJointsToZero, C::ReferenceAllJoints}) {
        Zorvan::RobotMasterTestAccess::SetFunctionButtonRefAll(*m_Robot, "settozero");
        for (const std::string input : {"console", "panel", "client", "nothing"}) {
            SCOPED_TRACE("code " + std::to_string(code) + ", jog held by " + input);
            hold(input);
            // Kept before the code runs: a refusal must leave exactly these values, not merely
            // some value other than zero.
            const std::array<float, 9> merged = m_Loop->GetJogValues();
            DrainRelay();
            TakeMessages();
            Run(code);
            const auto relayed = DrainRelay();
            const auto messages = TakeMessages();
            if (input == "nothing") {
                EXPECT_THAT(messages, Contains("Set Joints to Zero.."));
                // When accepted, the code leaves all nine jog values at zero. The checks below
                // belong to the refusal, so they are skipped.
                EXPECT_EQ(m_Loop->GetJogValues(), (std::array<float, 9>{}));
                continue;
            }
            EXPECT_THAT(TextsOf(relayed, LogLevel::WARN),
                        ElementsAre("RobotMaster: set joints to zero refused, a jog is held"));
            EXPECT_THAT(messages, testing::Not(Contains("Set Joints to Zero..")));
            EXPECT_EQ(m_Loop->GetJogValues(), merged) << "the jog values stay";
            // The merged values do not tell which input they came from, so each input is looked at
            // as well: the holder keeps its value and the others stay at zero.
            EXPECT_EQ(m_Console.GetJogValue(0), input == "console" ? ConsoleJog : 0.0f);
            EXPECT_EQ(m_Display->GetJogValues()[2], input == "panel" ? DisplayJog : 0.0f);
            EXPECT_EQ(client->GetJogValue(0), input == "client" ? ClientJog : 0.0f);
        }
    }
}

// Commands of the panel and of the console in the same pass are both
// carried out.
TEST_F(OperatorTableTest, PanelAndConsoleCommandsOfOnePassAreBothCarriedOut)
{
    // Both start values differ from what the commands set, so each command shows its own effect.
    m_Robot->SetMotionMode(MotionType::Joint);
    m_Robot->SetOverride(40.0f);
    m_Panel->Send(CentredFrame(0, 12)); // CartBase
    m_Display->ReadCommands();
    // Only placed here, not run. Together with the command the display has read, it waits for the
    // single pass below, and neither may displace the other.
    m_Console.SetCommand(C::SetOverride, 0, 70.0f);
    m_Loop->Pass();
    EXPECT_EQ(m_Robot->GetMotionMode(), MotionType::CartBase) << "the panel's";
    EXPECT_EQ(m_Robot->GetOverride(), 70.0f) << "the console's";
}

// Without a loaded program each teach-in code creates "new.xml" and
// appends to it.
TEST_F(OperatorTableTest, TeachInWithoutAProgramCreatesNewXml)
{
    for (const int code :
         {C::AddLinearCommand, C::AddJointCommand, C::AddWaitCommand, C::AddGripperCommand, C::AddDIOCommand}) {
        SCOPED_TRACE(code);
        // Removes the program of the case before. Without this the next code would append to the
        // existing "new.xml" and the count would be 2, not 1.
        m_Robot->DeleteProgram();
        ASSERT_FALSE(m_Robot->GetIPO().IsProgramLoaded());
        Run(code);
        EXPECT_EQ(m_Robot->GetIPO().GetMainProgramFile(), "new.xml");
        EXPECT_EQ(CommandCount(), 1);
    }
}

// Code 50 teaches in the active user frame: the command carries its name
// and the TCP in its coordinates. A frame that is gone by the time the
// command runs gives an ERROR line, nothing is appended, and the loop goes
// on with the next command.
TEST_F(OperatorTableTest, LinearTeachInUsesTheActiveFrameAndAFrameGoneMeanwhileIsAnErrorNotAnEnd)
{
    auto& frames = *Zorvan::UserFramesSingleton::Instance();
    // The three points give an origin at x = 100 with axes parallel to the base. Coordinates in
    // this frame thus differ from base coordinates by 100 in x alone: a TCP at x = 350 would be
    // taught as 250.
    frames.DefineUserFrame("work", DataTypes::UserFrame({100, 0, 0}, {200, 0, 0}, {100, 100, 0}));
    frames.SetActiveFrame("work");
    // A tick and a pass renew the loop's state copy after the frame has changed, before the
    // command is taught from it.
    m_Robot->tick();
    m_Loop->Pass();
    const int count = CommandCount();
    Run(C::AddLinearCommand);
    ASSERT_EQ(CommandCount(), count + 1);
    const auto linear = LastCommand<Zorvan::Programs::CommandLinear>();
    ASSERT_NE(linear, nullptr);
    EXPECT_EQ(linear->m_UserFrame, "work");
    const auto tcp = m_Loop->GetState().tcp.GetTranslation();
    const auto taught = linear->m_Target.tcp.GetTranslation();
    // Only x is shifted, by the origin of the frame. Taught in base coordinates by mistake, the
    // target would be off by 100 here.
    EXPECT_NEAR(taught.x, tcp.x - 100.0, 1e-3);
    EXPECT_NEAR(taught.y, tcp.y, 1e-3);
    EXPECT_NEAR(taught.z, tcp.z, 1e-3);

    // The frames file replaced by one without the frame, and read again:
    // the active name stays, the frame is gone.
    std::ofstream(frames.GetStoragePath()) << "<?xml version=\"1.0\"?>\n<UserFrames/>\n";
    frames.SetRootPath(std::filesystem::current_path() / "Data");
    // These two assertions secure the case itself: the name is still active while its definition
    // is gone. Without both, the error below would not be the one meant.
    ASSERT_EQ(frames.GetActiveFrame(), "work");
    ASSERT_FALSE(frames.IsUserFrameDefined("work"));
    DrainRelay();
    Run(C::AddLinearCommand);
    const auto errors = TextsOf(DrainRelay(), LogLevel::ERROR);
    // Exactly one line is expected, which also makes the access to the first element below valid.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("work"));
    // Still one more than at the start, from the successful teach-in; the failed one added
    // nothing.
    EXPECT_EQ(CommandCount(), count + 1);

    m_Robot->SetMotionMode(MotionType::Joint);
    Run(C::ToggleMotionMode);
    EXPECT_EQ(m_Robot->GetMotionMode(), MotionType::CartBase) << "the loop goes on";
}

// 99 with 99 ends the process in the ordered shutdown, with 100 in
// simulation the same instead of a power-off; other parameters only reset
// the jog values.
TEST_F(OperatorCommandsTest, ShutdownCodeEndsTheProcessWithZeroOrDoesNothingFurther)
{
    // The expected lines are null for the parameter that ends nothing; they are read only where
    // "ends" is true.
    const struct {
        int parameter;
        const char* requested;
        const char* sequence;
        bool ends;
    } cases[] = {
        {99, "Shutdown requested", "Software shutdown...", true},
        {100, "System shutdown requested", "Shutting down the system...", true},
        {7, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameter);
        // Each case needs a whole new demo. The loop is stopped first, then the clients and the
        // server go, and the shutdown is reset so that its sequence count starts at 0 again.
        StopOperatorLoop();
        m_Clients.clear();
        Zorvan::CRIServerManager::ResetInstance();
        Zorvan::Shutdown::Reset();
        // A real exit would end the test program. The exception leaves Run() instead and carries
        // the exit status to the catch below.
        Zorvan::Shutdown::SetExitFunction([](int status) { throw ProcessEnded{status}; });
        // The waits of the shutdown sequence are replaced by nothing, so the test does not spend
        // their time.
        Zorvan::Shutdown::SetSleepFunction([](std::chrono::milliseconds) {});
        StartDemo();
        SetJogInputs();
        DrainRelay();
        // A value that no case expects as an exit status. Finding it unchanged afterwards means
        // that the exit function was not called.
        int status = -1000;
        try {
            Run(C::Shutdown, c.parameter);
        } catch (const ProcessEnded& ended) {
            status = ended.status;
        }
        const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
        if (c.ends) {
            EXPECT_EQ(status, 0);
            // Asserted, not just expected: the comparison of positions below means something only
            // if both lines were found.
            ASSERT_THAT(info, Contains(c.requested));
            ASSERT_THAT(info, Contains(c.sequence));
            // The positions in the list give the order: the request has to be logged before the
            // sequence begins.
            EXPECT_LT(std::find(info.begin(), info.end(), c.requested) - info.begin(),
                      std::find(info.begin(), info.end(), c.sequence) - info.begin());
            EXPECT_EQ(Zorvan::Shutdown::GetSequenceCount(), 1);
        } else {
            EXPECT_EQ(status, -1000);
            EXPECT_EQ(Zorvan::Shutdown::GetSequenceCount(), 0);
        }
        // Holds for all three cases. Since the first two never return from the shutdown, the jog
        // values must have been reset before it.
        ExpectJogReset(true);
    }
}

// Code 100 on the QTX protocol over the tests' CAN bus: the first request
// sizes the ring, the second prints the frames recorded since.
TEST_F(OperatorCommandsTest, CanDumpFirstInitialisesThenPrintsTheFrames)
{
    namespace fs = std::filesystem;
    fs::copy(TestDataPath("app/Data/Robots"), "Data/Robots", fs::copy_options::recursive);
    // Set before the robot master is created, so that its protocol gets the tests' bus. The cast
    // further down fails if another interface is in use.
    Zorvan::RobotMaster::SetCanInterfaceFactory([] { return std::make_shared<TestCanBus>(); });
    m_Robot = std::make_shared<Zorvan::RobotMaster>(0, false);
    m_Robot->Init("TestRobot", "Arm4ms", "Arm4msQtx.xml");
    ASSERT_FALSE(SeriousFail()) << Reason();
    StartSurroundings();
    const auto bus = std::dynamic_pointer_cast<TestCanBus>(m_Robot->GetHardwareProtocol()->GetInterface());
    ASSERT_NE(bus, nullptr);
    ASSERT_TRUE(bus->Connect());
    // The ring has no size yet, so the 50 found after the first request was set by that request.
    ASSERT_EQ(bus->GetMessageDumpSize(), 0u);

    SetJogInputs();
    DrainRelay();
    Run(C::CANDump);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                Contains("CAN dump requested: initializing. Please call again!"));
    EXPECT_EQ(bus->GetMessageDumpSize(), 50u);
    ExpectJogReset(false);

    // Two frames, far fewer than the 50 places of the ring, so none is pushed out before the dump.
    bus->Inject(0x123, {1, 2, 3});
    bus->Inject(0x124, {4});
    Run(C::CANDump);
    const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
    // Whole lines are compared, so the line of the first request, which only begins with the same
    // words, cannot be taken for the head of the dump.
    const auto head = std::find(info.begin(), info.end(), "CAN dump requested:");
    ASSERT_NE(head, info.end());
    // Collects just the lines after the head that begin with the mark of a received frame; other
    // INFO lines in between do no harm.
    std::vector<std::string> frames;
    for (auto line = head + 1; line != info.end(); ++line)
        if (line->rfind("I --> ", 0) == 0)
            frames.push_back(*line);
    ASSERT_EQ(frames.size(), 2u);
    // The frames must come out in the order they were injected, 0x123 before 0x124.
    EXPECT_THAT(frames[0], HasSubstr("123"));
    EXPECT_THAT(frames[1], HasSubstr("124"));
    // The second request prints but leaves the ring at its size, so further dumps need no new
    // initialising.
    EXPECT_EQ(bus->GetMessageDumpSize(), 50u);
}

} // namespace
} // namespace ZorvanTest
