// SetVel: the element, the clamp to the external axis's maximum velocity,
// and several set-velocity commands within one cycle.

#include "CommandLogicSupport.h"

#include "programs/commands/CommandSetVelocity.h"

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;

// The tests hand the command its limits and neighbours themselves, so no robot or loaded program
// is needed. Joint velocities sit in nine slots, and external axis n (counted from 0) uses slot 6
// + n.
class CommandSetVelocityTest : public LogicCommandTest {
protected:
    // E1, E2, E3 may run at 50, 60 and 70 units/s.
    static DataTypes::MotionLimits Limits()
    {
        DataTypes::MotionLimits limits;
        // The six robot joints get 10, below each external limit, so a clamp that picked slot n
        // instead of 6 + n would yield 10 and fail the tests.
        limits.jointVel = {10, 10, 10, 10, 10, 10, 50, 60, 70};
        return limits;
    }
};

TEST_F(CommandSetVelocityTest, ElementTable)
{
    // The axis is compared for invalid elements too: reading keeps the parsed number, such as 3 or
    // -1, even when it rejects the element.
    struct Case {
        std::string xml;
        bool valid;
        int axis;
        std::vector<std::string> errors;
        std::vector<std::string> infos;
    };
    // Two kinds of failure differ in what they log. An axis outside 0 to 2 gives an error and no
    // INFO line. A missing or unreadable attribute falls back to its default (velocity 90,
    // acceleration 30, joint and number 0), and the INFO line shows that value although the read
    // returns false.
    const Case cases[] = {
        {R"(<SetVel Nr="4" Joint="0" Vel="12.5" Acc="30"/>)",
         true,
         0,
         {},
         {"   Nr. 4: SetVelocity joint 0 vel 12.5 acc 30.0"}},
        {R"(<SetVel Nr="4" Joint="2" Vel="-8" Acc="30"/>)",
         true,
         2,
         {},
         {"   Nr. 4: SetVelocity joint 2 vel -8.0 acc 30.0"}},
        {R"(<SetVel Nr="4" Joint="3" Vel="12" Acc="30"/>)",
         false,
         3,
         {"Error: Could not read SetVelocity command: invalid joint number"},
         {}},
        {R"(<SetVel Nr="4" Joint="-1" Vel="12" Acc="30"/>)",
         false,
         -1,
         {"Error: Could not read SetVelocity command: invalid joint number"},
         {}},
        // Missing or unparsable attributes: invalid without a line of their own.
        {R"(<SetVel Nr="4" Joint="1" Vel="12"/>)", false, 1, {}, {"   Nr. 4: SetVelocity joint 1 vel 12.0 acc 30.0"}},
        {R"(<SetVel Nr="4" Joint="1" Vel="fast" Acc="30"/>)",
         false,
         1,
         {},
         {"   Nr. 4: SetVelocity joint 1 vel 90.0 acc 30.0"}},
        {R"(<SetVel Nr="4" Joint="1" Vel="nan" Acc="30"/>)",
         false,
         1,
         {},
         {"   Nr. 4: SetVelocity joint 1 vel 90.0 acc 30.0"}},
        {R"(<SetVel Joint="1" Vel="12" Acc="30"/>)", false, 1, {}, {"   Nr. 0: SetVelocity joint 1 vel 12.0 acc 30.0"}},
        {R"(<SetVel Nr="4" Vel="12" Acc="30"/>)", false, 0, {}, {"   Nr. 4: SetVelocity joint 0 vel 12.0 acc 30.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        CommandSetVelocity command;
        // Lines logged before the read must not count among this case's lines.
        DrainRelay();
        EXPECT_EQ(Read(command, c.xml), c.valid);
        EXPECT_EQ(command.m_Axis, c.axis);
        const auto [errors, infos] = ErrorsAndInfos();
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(infos, c.infos);
    }
    // The same element without Acc logged an INFO line in the table. Quiet mode drops the line but
    // still reports the element as invalid.
    CommandSetVelocity quiet;
    EXPECT_FALSE(Read(quiet, R"(<SetVel Nr="4" Joint="1" Vel="12"/>)", true));
    EXPECT_TRUE(Infos().empty());
}

TEST_F(CommandSetVelocityTest, VelocityIsClampedToTheAxisMaximumBothWays)
{
    struct Case {
        int axis;
        float vel;
        float expected;
    };
    // The sign survives the clamp: for E1 with a limit of 50, -80 becomes -50 and -20 stays. A
    // value exactly at the limit, -70 on E3, passes unchanged.
    const Case cases[] = {
        {0, 80.0f, 50.0f}, {0, -80.0f, -50.0f}, {0, -20.0f, -20.0f}, {0, 20.0f, 20.0f},
        {1, 60.5f, 60.0f}, {2, -70.0f, -70.0f}, {2, 1e30f, 70.0f},   {2, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "E" << c.axis + 1 << " vel " << c.vel);
        CommandSetVelocity command;
        command.m_Axis = c.axis;
        command.m_VelUnits = c.vel;
        command.SetMotionLimits(Limits());
        Link(command, 0, 5);
        DataTypes::RobotState state;
        // No expected result is 3, so a slot still holding 3 afterwards was not written.
        state.setpointJointVel.fill(3.0f);
        // The result is the linked successor, 5, so the command is done after a single call.
        EXPECT_EQ(command.EvaluateLogic(kCycleMs, &state), 5);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(state.setpointJointVel[static_cast<std::size_t>(i)], i == 6 + c.axis ? c.expected : 3.0f) << i;
    }
}

TEST_F(CommandSetVelocityTest, SeveralInARowRunInOneCycleEachOnItsAxis)
{
    std::vector<std::shared_ptr<LogicCommand>> program;
    const char* elements[] = {R"(<SetVel Nr="1" Joint="0" Vel="40" Acc="10"/>)",
                              R"(<SetVel Nr="2" Joint="1" Vel="-100" Acc="10"/>)",
                              R"(<SetVel Nr="3" Joint="2" Vel="5" Acc="10"/>)"};
    for (int i = 0; i < 3; ++i) {
        auto command = Make<CommandSetVelocity>(elements[i]);
        command->SetMotionLimits(Limits());
        // Indices chain 0, 1, 2; the last command gets successor -2, which ends the program.
        Link(*command, i - 1, i < 2 ? i + 1 : -2);
        program.push_back(command);
    }
    CycleStepper stepper(program);
    // All three are evaluated in one cycle and write to the same state, so each must leave the
    // others' slots alone. The -100 on E2 arrives as -60.
    EXPECT_EQ(stepper.Cycle(m_Cycle), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(stepper.Ended());
    EXPECT_EQ(m_Cycle.setpointJointVel[6], 40.0f);
    EXPECT_EQ(m_Cycle.setpointJointVel[7], -60.0f);
    EXPECT_EQ(m_Cycle.setpointJointVel[8], 5.0f);
}

TEST_F(CommandSetVelocityTest, DescribesItself)
{
    CommandSetVelocity command;
    ASSERT_TRUE(Read(command, R"(<SetVel Nr="1" Joint="2" Vel="7.25" Acc="15"/>)", true));
    Link(command, 3, 5);
    // The axis is printed counted from 1, so joint 2 reads E3. 7.25 lies exactly between two
    // one-decimal values and is printed as 7.2.
    EXPECT_EQ(command.ToString(), "Command SetVelocity: E3 to 7.2 units/s, accel 15.000000 - Pre: 3 - Succ: 5 -2 -2");
    EXPECT_EQ(command.m_TypeName, "CommandSetVelocity");
    EXPECT_TRUE(command.IsCombinable());
}

} // namespace
