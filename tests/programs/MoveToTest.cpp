// Commands appended to the main program and the one-command move-to
// programs: the programs they leave, their links, and how their motion
// parameters are brought into range.

#include "CommandProgramSupport.h"
#include "support/MotionLimitsSupport.h"

#include "programs/PathGenerator.h"
#include "programs/commands/CommandDIO.h"
#include "programs/commands/CommandGripper.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandLinear.h"
#include "programs/commands/CommandRelative.h"
#include "programs/commands/CommandWait.h"

#include <cmath>
#include <limits>

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;
using Zorvan::EXECACK;
using Zorvan::Logging::LogLevel;

// Six robot joints followed by three external ones. The values all differ, so a swapped or shifted
// joint fails the comparison.
const std::array<float, 9> kJoints{10, 20, 30, 40, 50, 60, 1, 2, 3};
// Comparisons with NaN are false, so a plain lower and upper bound check can let it through; the
// range tests therefore include it as an input.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

class MoveToTest : public CommandProgramTest {
protected:
    // Drains the relay and then filters by level, so lines of other levels are gone too. A test
    // that wants just the lines of one call drains first, makes the call and then reads.
    std::vector<std::string> Lines(LogLevel level) { return TextsOf(DrainRelay(), level); }
    // The path generator of a three-axis gantry, joint limits 11..19.
    void WithGantry(IPO& ipo)
    {
        ipo.InitPathGen(PathGenType::Linear02, 1, 1, 5);
        ipo.SetPathGenKinematics(Gantry());
        const float velocities[9] = {11, 12, 13, 14, 15, 16, 17, 18, 19};
        const float zero[9] = {};
        // Joint index i gets the limit 11 + i, which lets a test recognize the joint it reads. The
        // 250 is the Cartesian velocity maximum that the move-to tests expect as their cap.
        ipo.SetMotionLimits(MakeLimits(velocities, zero, zero, 250, 0, 0, 0, 0, 0));
    }
};

// ---- Appends ---------------------------------------------------------------

TEST_F(MoveToTest, AWaitOnAnEmptyInterpreterCreatesNewXml)
{
    DrainRelay();
    m_Motion->AddCommandWait(0, 1500);
    ASSERT_EQ(CommandCount(*m_Motion), 1);
    EXPECT_EQ(m_Motion->GetMainProgramFile(), "new.xml");
    EXPECT_EQ(CommandAt<CommandWait>(*m_Motion, 0).m_Duration, 1500);
    // The first entry is the index of the command before, the second that of the command behind. A
    // first command has -42 in front, and -2 stands where no link is set.
    EXPECT_EQ(Links(*m_Motion, 0), (std::array<int, 4>{-42, -2, -2, -2}));
    EXPECT_EQ(Lines(LogLevel::INFO), std::vector<std::string>{"IPO:     Added CommandWait 1500 ms"});
    EXPECT_TRUE(m_Motion->IsProgramLoaded());
    EXPECT_EQ(m_Motion->GetRunState(), IPO::STOPPED);
    // An appended command already knows the program memory, but its interpreter pointer is still
    // null at this point.
    EXPECT_EQ(CommandAt(*m_Motion, 0).m_ProgramMemory, &Memory());
    EXPECT_EQ(CommandAt(*m_Motion, 0).m_IPO, nullptr);
}

TEST_F(MoveToTest, AppendsLinkBehindTheLastCommandOfTheMainProgram)
{
    m_Motion->AddCommandWait(0, 10);
    m_Motion->AddCommandDIO(0, 4, true);
    m_Motion->AddCommandGripper(0, {150, 20, 0});
    ASSERT_EQ(CommandCount(*m_Motion), 3);
    // Each append has to change two commands: the new one points back to the old last one, whose
    // next link changes from -2 to the new index.
    EXPECT_EQ(Links(*m_Motion, 0), (std::array<int, 4>{-42, 1, -2, -2}));
    EXPECT_EQ(Links(*m_Motion, 1), (std::array<int, 4>{0, 2, -2, -2}));
    EXPECT_EQ(Links(*m_Motion, 2), (std::array<int, 4>{1, -2, -2, -2}));
    const auto& output = CommandAt<CommandDIO>(*m_Motion, 1);
    EXPECT_EQ(output.m_Channel, 4);
    EXPECT_TRUE(output.m_State);
    EXPECT_FALSE(output.m_GlobalSignal);
    EXPECT_EQ(CommandAt<CommandGripper>(*m_Motion, 2).m_GripperTargets, (std::array<float, 3>{150, 20, 0}));

    // Onto a loaded program: behind its last command, whatever program is active.
    WriteProgram("two.xml", R"(<Store Type="number" Name="a" Value="1"/><Store Type="number" Name="b" Value="1"/>)");
    ASSERT_TRUE(Load(*m_Motion, "two.xml"));
    m_Motion->AddCommandWait(0, 5);
    EXPECT_EQ(m_Motion->GetMainProgramFile(), "two.xml");
    // The file holds two Store commands at 0 and 1, so the wait becomes command 2. A count of 3
    // also shows that the three commands appended earlier were replaced by the load.
    EXPECT_EQ(CommandCount(*m_Motion), 3);
    EXPECT_EQ(Links(*m_Motion, 1)[1], 2);
    EXPECT_EQ(Links(*m_Motion, 2), (std::array<int, 4>{1, -2, -2, -2}));
}

TEST_F(MoveToTest, AppendedMotionParametersAreBroughtIntoRange)
{
    struct Case {
        float velocity, acceleration, smoothing;
        float expectedVelocity, expectedAcceleration, expectedSmoothing;
    };
    // Velocity, acceleration and smoothing of a joint motion are all percentages held within
    // 0..100: 150 becomes 100, -5 becomes 0, and NaN becomes 0 as well.
    const Case joints[] = {
        {150, 150, 150, 100, 100, 100},
        {-5, -1, -1, 0, 0, 0},
        {55, 35, 15, 55, 35, 15},
        {kNaN, kNaN, kNaN, 0, 0, 0},
    };
    for (const Case& c : joints) {
        SCOPED_TRACE(testing::Message() << c.velocity << " " << c.acceleration << " " << c.smoothing);
        // Empties the program first, so that command 0 is the one this case appends and not one
        // left by the case before.
        m_Motion->DeleteAll();
        m_Motion->AddCommandJoint(0, 0, kJoints, c.velocity, c.acceleration, c.smoothing);
        const auto& joint = CommandAt<CommandJoint>(*m_Motion, 0);
        EXPECT_EQ(joint.m_VelPercent, c.expectedVelocity);
        EXPECT_EQ(joint.m_Acc, c.expectedAcceleration);
        EXPECT_EQ(joint.m_Smooth, c.expectedSmoothing);
        EXPECT_EQ(joint.m_Target.targetJointPos, kJoints);
    }
    // A linear velocity is in mm/s and has a lower bound of 0 but no percentage cap, so 5000 stays
    // 5000. The acceleration 200 and smoothing -7 passed below are still percentages and end at
    // 100 and 0.
    const std::pair<float, float> linear[] = {{5000, 5000}, {-3, 0}, {kNaN, 0}, {12.5f, 12.5f}};
    for (const auto& [velocity, expected] : linear) {
        SCOPED_TRACE(velocity);
        m_Motion->DeleteAll();
        m_Motion->AddCommandLinear(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, velocity, "MyFrame", 200, -7);
        const auto& line = CommandAt<CommandLinear>(*m_Motion, 0);
        EXPECT_EQ(line.m_Vel, expected);
        EXPECT_EQ(line.m_Acc, 100.0f);
        EXPECT_EQ(line.m_Smooth, 0.0f);
        EXPECT_EQ(line.m_UserFrame, "MyFrame");
    }
    DrainRelay();
    m_Motion->DeleteAll();
    m_Motion->AddCommandLinear(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 5000, "#base", 30, 30);
    m_Motion->AddCommandJoint(0, 0, kJoints, 30, 30, 30);
    const std::vector<std::string> infos = Lines(LogLevel::INFO);
    // Guards the index below: size() is unsigned, so size() - 2 would wrap around with fewer than
    // two lines. Reading from the end allows for other INFO lines before the two appends.
    ASSERT_GE(infos.size(), 2u);
    EXPECT_EQ(infos[infos.size() - 2], "IPO:     Added Command Linear: 1.0 2.0 3.0 --  4.0 5.0 6.0  with 5000.0 mm/s");
    EXPECT_EQ(infos.back(), "IPO:     Added joint motion 10.0 20.0 30.0 40.0 50.0 60.0 ext 1.0 2.0 3.0");
}

TEST_F(MoveToTest, AppendedMotionsTakeTheRobotsJointCountsLimitsAndKinematic)
{
    WithGantry(*m_Motion);
    m_Motion->AddCommandJoint(0, 0, kJoints, 30, 30, 30);
    m_Motion->AddCommandLinear(0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 10, "#base", 30, 30);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Command& command = CommandAt(*m_Motion, i);
        EXPECT_EQ(command.m_NrRobotJoints, m_Motion->GetNrRobotJoints());
        EXPECT_EQ(command.m_NrExternalJoints, m_Motion->GetNrExternalJoints());
        // Index 6 is the seventh limit set by WithGantry, 11 + 6 = 17, which shows that the limits
        // reached the command as well as the interpreter.
        EXPECT_EQ(command.m_Limits.jointVel[6], 17.0);
    }
    // The comparisons in the loop would also hold if both sides had kept the same default; the
    // fixed 3 proves that the gantry's count was used.
    EXPECT_EQ(m_Motion->GetNrRobotJoints(), 3);
    EXPECT_NE(CommandAt<CommandLinear>(*m_Motion, 1).m_Kinematic, nullptr);
}

// Relative appends: their mode, frame, offsets, ranges and log lines; the
// tool-frame one carries "#base".
TEST_F(MoveToTest, RelativeAppendsCarryTheirModeAndFrame)
{
    WithGantry(*m_Motion);
    DrainRelay();
    // The joint form takes a percentage, so 150 is cut to 100 and the acceleration -1 raised to 0.
    m_Motion->AddCommandRelativeJoint(0, 0, kJoints, 150, -1, 40);
    m_Motion->AddCommandRelativeLinear(0, 1, 2, 3, -4, "Pallet", 200, 50);
    // An append keeps 5000 mm/s although the gantry's Cartesian maximum is 250; the cap belongs to
    // the move-to operations.
    m_Motion->AddCommandRelativeTool(0, 0, 0, 10, 5000, 20, 10);
    ASSERT_EQ(CommandCount(*m_Motion), 3);
    EXPECT_EQ(m_Motion->GetMainProgramFile(), "new.xml");
    EXPECT_EQ(Links(*m_Motion, 1), (std::array<int, 4>{0, 2, -2, -2}));

    // One row holds the expectations for either kind of velocity: velPercent is compared for the
    // joint form and vel for the two Cartesian forms. The other value in the row is a filler.
    struct Case {
        CommandRelative::RelMoType type;
        const char* frame;
        DataTypes::Vector3 position;
        float velPercent, vel, acc, smooth;
    };
    const Case cases[] = {
        {CommandRelative::joint, "#base", {0, 0, 0}, 100, 0, 0, 40},
        {CommandRelative::cartbase, "Pallet", {1, 2, 3}, 0, 0, 100, 50},
        {CommandRelative::carttool, "#base", {0, 0, 10}, 0, 5000, 20, 10},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        const auto& relative = CommandAt<CommandRelative>(*m_Motion, i);
        EXPECT_EQ(relative.m_MoType, c.type);
        EXPECT_EQ(relative.m_UserFrame, c.frame);
        EXPECT_EQ(relative.m_Offset.tcp.GetTranslation(), c.position);
        if (c.type == CommandRelative::joint) {
            EXPECT_EQ(relative.m_Offset.targetJointPos, kJoints);
            EXPECT_EQ(relative.m_VelPercent, c.velPercent);
        } else {
            EXPECT_EQ(relative.m_Vel, c.vel);
        }
        EXPECT_EQ(relative.m_Acc, c.acc);
        EXPECT_EQ(relative.m_Smooth, c.smooth);
        EXPECT_NE(relative.m_Kinematic, nullptr);
        EXPECT_EQ(relative.m_NrRobotJoints, 3);
        EXPECT_EQ(relative.m_Limits.jointVel[6], 17.0);
    }
    EXPECT_EQ(Lines(LogLevel::INFO),
              (std::vector<std::string>{"IPO:     Added relative joint motion 10.0 20.0 30.0 40.0 50.0 60.0 ext 1.0 "
                                        "2.0 3.0",
                                        "IPO:     Added relative linear motion 1.0 2.0 3.0",
                                        "IPO:     Added relative linear motion 0.0 0.0 10.0"}));
}

TEST_F(MoveToTest, RefusedAppends)
{
    DrainRelay();
    // Outputs run from 0 to 63, so 64 and -1 are the nearest values outside on either side.
    m_Motion->AddCommandDIO(0, 64, true);
    m_Motion->AddCommandDIO(0, -1, true);
    // A refused append must not leave an empty new.xml behind, so the check comes before anything
    // valid is appended.
    EXPECT_FALSE(m_Motion->IsProgramLoaded());
    EXPECT_EQ(Lines(LogLevel::ERROR),
              (std::vector<std::string>{"IPO: Cannot add CommandDIO, output 64 outside 0..63",
                                        "IPO: Cannot add CommandDIO, output -1 outside 0..63"}));

    // Not while the program runs: its step reads the program.
    m_Motion->AddCommandWait(0, 1000);
    ASSERT_TRUE(m_Motion->Start());
    DrainRelay();
    m_Motion->AddCommandWait(0, 1000);
    EXPECT_EQ(CommandCount(*m_Motion), 1);
    EXPECT_EQ(Lines(LogLevel::WARN),
              std::vector<std::string>{"IPO: Cannot add a command while the program is running"});
    // Pausing is enough to allow appends again; the program need not be unloaded, and the wait is
    // added behind the existing command.
    m_Motion->Pause(IPO::USER);
    m_Motion->AddCommandWait(0, 1000);
    EXPECT_EQ(CommandCount(*m_Motion), 2);
}

TEST_F(MoveToTest, AnAppendWaitsForALoad)
{
    // The loader lock held as a load holds it: the append comes after.
    auto loader = std::make_unique<IPO::LoaderLock>(*m_Motion);
    std::thread append([this] { m_Motion->AddCommandWait(0, 5); });
    // Gives the thread time to reach the lock. On a slow machine it may not get that far, but the
    // count is then still 0, so the delay cannot make a correct program fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(CommandCount(*m_Motion), 0);
    // The lock has to go before the join: the append waits for it, and joining first would wait
    // forever.
    loader.reset();
    append.join();
    EXPECT_EQ(CommandCount(*m_Motion), 1);
}

// ---- Move-to -----------------------------------------------------------------

TEST_F(MoveToTest, MoveJointLoadsOneCommandProgramMoveTo)
{
    WithGantry(*m_MoveTo);
    // Puts a command in place so that the count of 1 below shows a replaced program; an append
    // would give 2.
    m_MoveTo->AddCommandWait(0, 5);
    m_MoveTo->MoveJoint(kJoints, 150, 0);
    ASSERT_EQ(CommandCount(*m_MoveTo), 1);
    EXPECT_EQ(m_MoveTo->GetMainProgramFile(), "MoveTo");
    const auto& joint = CommandAt<CommandJoint>(*m_MoveTo, 0);
    EXPECT_EQ(joint.m_Target.targetJointPos, kJoints);
    EXPECT_EQ(joint.m_VelPercent, 100.0f);
    EXPECT_EQ(joint.m_Acc, 30.0f); // acceleration 0 keeps the default
    EXPECT_EQ(joint.m_NrRobotJoints, 3);
    EXPECT_EQ(joint.m_Limits.jointVel[0], 11.0);
    // The command holds a pointer to the interpreter's own offset, not a copy, so it must not
    // outlive m_MoveTo.
    EXPECT_EQ(joint.m_ProgramJointOffset, &m_MoveTo->m_JointOffset);
    EXPECT_EQ(Links(*m_MoveTo, 0), (std::array<int, 4>{-42, -2, -2, -2}));

    // Here an acceleration that is not above 0 means the default of 30, and so does NaN, whereas
    // the append operations turn both into 0. Larger values are still cut at 100.
    const std::pair<float, float> accelerations[] = {{150, 100}, {45, 45}, {-3, 30}, {kNaN, 30}};
    for (const auto& [acceleration, expected] : accelerations) {
        SCOPED_TRACE(acceleration);
        m_MoveTo->MoveJoint(kJoints, 20, acceleration);
        EXPECT_EQ(CommandAt<CommandJoint>(*m_MoveTo, 0).m_Acc, expected);
        EXPECT_EQ(CommandAt<CommandJoint>(*m_MoveTo, 0).m_VelPercent, 20.0f);
    }

    // Started, the move-to interpreter reports the program's first command.
    TakeEvents();
    ASSERT_TRUE(m_MoveTo->Start());
    EXPECT_EQ(TakeEvents(), (std::vector<RecordedEvent>{{EXECACK, 0, 0, "MoveTo", ""}}));
}

TEST_F(MoveToTest, ATooLowVelocityLeavesNoProgram)
{
    // 0.0009 is above zero and still refused, so the threshold is not zero itself. NaN has to be
    // refused as well, although it compares false with any threshold.
    for (const float velocity : {0.0f, 0.0009f, -5.0f, kNaN}) {
        SCOPED_TRACE(velocity);
        // Loads a valid program first; otherwise the check that none is loaded would hold even if
        // the refused call had left the old one standing.
        m_MoveTo->MoveJoint(kJoints, 20, 30);
        ASSERT_TRUE(m_MoveTo->IsProgramLoaded());
        DrainRelay();
        m_MoveTo->MoveJoint(kJoints, velocity, 30);
        EXPECT_FALSE(m_MoveTo->IsProgramLoaded());
        char line[96];
        // The expected text is formatted from the same value, so the case needs no hand-written
        // spelling of NaN or of the rounded 0.0009.
        std::snprintf(line, sizeof line, "IPO: MoveJoint not possible, velocity too low (%f)",
                      static_cast<double>(velocity));
        EXPECT_EQ(Lines(LogLevel::WARN), std::vector<std::string>{line});
        EXPECT_FALSE(m_MoveTo->Start());

        m_MoveTo->MoveLinear({1, 2, 3}, {0, 0, 0}, {0, 0, 0}, 20, "#base", 30);
        ASSERT_TRUE(m_MoveTo->IsProgramLoaded());
        DrainRelay();
        m_MoveTo->MoveLinear({1, 2, 3}, {0, 0, 0}, {0, 0, 0}, velocity, "#base", 30);
        EXPECT_FALSE(m_MoveTo->IsProgramLoaded());
        std::snprintf(line, sizeof line, "IPO: MoveLinear not possible, velocity too low (%f)",
                      static_cast<double>(velocity));
        EXPECT_EQ(Lines(LogLevel::WARN), std::vector<std::string>{line});
    }
}

TEST_F(MoveToTest, MoveLinearIsCappedAtTheCartesianMaximum)
{
    // Without the robot's limits: the default maximum of 100 mm/s.
    m_MoveTo->MoveLinear({100, 200, 300}, {0, 90, 0}, {1, 2, 3}, 500, "Pallet", 150);
    // Each move-to builds a new program, so the pointer is fetched again after the next call
    // instead of being reused.
    auto* line = &CommandAt<CommandLinear>(*m_MoveTo, 0);
    EXPECT_EQ(line->m_Vel, 100.0f);
    EXPECT_EQ(line->m_Acc, 100.0f);
    EXPECT_EQ(line->m_UserFrame, "Pallet");
    EXPECT_EQ(m_MoveTo->GetMainProgramFile(), "MoveTo");

    WithGantry(*m_MoveTo);
    m_MoveTo->MoveLinear({100, 200, 300}, {0, 0, 0}, {0, 0, 0}, 500, "#base", 0);
    line = &CommandAt<CommandLinear>(*m_MoveTo, 0);
    // With the gantry's limits set, the same request of 500 is cut at 250 instead of 100, while 42
    // further down lies below the maximum and passes unchanged.
    EXPECT_EQ(line->m_Vel, 250.0f);
    EXPECT_EQ(line->m_Acc, 30.0f);
    EXPECT_NE(line->m_Kinematic, nullptr);
    m_MoveTo->MoveLinear({100, 200, 300}, {0, 0, 0}, {0, 0, 0}, 42, "#base", 0);
    EXPECT_EQ(CommandAt<CommandLinear>(*m_MoveTo, 0).m_Vel, 42.0f);
}

// The relative move-to operations: the tool form carries "#tool", the
// Cartesian velocities are capped, the joint velocity stays as given, and
// each refuses a velocity too low with its own name.
TEST_F(MoveToTest, RelativeMoveTosCarryTheirFrameAndLimits)
{
    WithGantry(*m_MoveTo);
    m_MoveTo->MoveRelativeJoint(kJoints, 150, 0);
    ASSERT_EQ(CommandCount(*m_MoveTo), 1);
    EXPECT_EQ(m_MoveTo->GetMainProgramFile(), "MoveTo");
    auto* relative = &CommandAt<CommandRelative>(*m_MoveTo, 0);
    EXPECT_EQ(relative->m_MoType, CommandRelative::joint);
    EXPECT_EQ(relative->m_Offset.targetJointPos, kJoints);
    // No cap at 100 here, unlike MoveJoint, which turns the same 150 into 100.
    EXPECT_EQ(relative->m_VelPercent, 150.0f);
    EXPECT_EQ(relative->m_Acc, 30.0f);

    m_MoveTo->MoveRelativeBase({1, 2, 3}, {0, 0, 90}, {4, 5, 6}, 500, "Pallet", 150);
    relative = &CommandAt<CommandRelative>(*m_MoveTo, 0);
    EXPECT_EQ(relative->m_MoType, CommandRelative::cartbase);
    EXPECT_EQ(relative->m_UserFrame, "Pallet");
    EXPECT_EQ(relative->m_Offset.tcp.GetTranslation(), (DataTypes::Vector3{1, 2, 3}));
    EXPECT_NEAR(relative->m_Offset.c, 90.0f, 1e-4f);
    // The third argument fills the external joints, which start at index 6 behind the six robot
    // joints.
    EXPECT_EQ(relative->m_Offset.targetJointPos[6], 4.0f);
    EXPECT_EQ(relative->m_Vel, 250.0f);
    EXPECT_EQ(relative->m_Acc, 100.0f);

    m_MoveTo->MoveRelativeTool({0, 0, 10}, {0, 0, 0}, {0, 0, 0}, 42, 45);
    relative = &CommandAt<CommandRelative>(*m_MoveTo, 0);
    EXPECT_EQ(relative->m_MoType, CommandRelative::carttool);
    EXPECT_EQ(relative->m_UserFrame, "#tool");
    EXPECT_EQ(relative->m_Vel, 42.0f);
    EXPECT_EQ(relative->m_Acc, 45.0f);
    EXPECT_EQ(relative->m_NrRobotJoints, 3);
    EXPECT_NE(relative->m_Kinematic, nullptr);

    // Pairs each operation with the name its warning must carry. The three velocities 0, -2 and
    // NaN also cover the different ways of being too low.
    const std::pair<const char*, std::function<void()>> refused[] = {
        {"MoveRelativeJoint", [&] { m_MoveTo->MoveRelativeJoint(kJoints, 0, 30); }},
        {"MoveRelativeBase",
         [&] {
             m_MoveTo->MoveRelativeBase({1, 0, 0}, {}, {}, -2, "#base", 30);
         }},
        {"MoveRelativeTool",
         [&] {
             m_MoveTo->MoveRelativeTool({1, 0, 0}, {}, {}, kNaN, 30);
         }},
    };
    for (const auto& [name, move] : refused) {
        SCOPED_TRACE(name);
        m_MoveTo->MoveJoint(kJoints, 20, 30);
        DrainRelay();
        move();
        EXPECT_FALSE(m_MoveTo->IsProgramLoaded());
        const std::vector<std::string> warnings = Lines(LogLevel::WARN);
        ASSERT_EQ(warnings.size(), 1u);
        // find returning 0 means the line starts with this text. The velocity behind the bracket
        // is left out because it differs from case to case.
        EXPECT_EQ(warnings[0].find(std::string("IPO: ") + name + " not possible, velocity too low ("), 0u);
    }
}

TEST_F(MoveToTest, MoveToOnTheMotionInterpreterClearsTheMemoryLikeAnyUnload)
{
    // Only the move-to interpreter leaves the program memory alone.
    Memory().SetVariableSingle("kept", 1, true, false);
    // The move-to interpreter has to go first: once m_Motion has cleared the memory, the variable
    // is gone and this check could not tell the two apart.
    m_MoveTo->MoveJoint(kJoints, 20, 30);
    EXPECT_TRUE(Memory().HasVariable("kept"));
    m_Motion->MoveJoint(kJoints, 20, 30);
    EXPECT_FALSE(Memory().HasVariable("kept"));
}

} // namespace
