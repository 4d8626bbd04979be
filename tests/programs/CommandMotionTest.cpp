// The Joint, Linear and JointToCart motions: their elements, their targets
// (user frames, variables, offsets, what the robot cannot do) and the abort
// condition they share with the circular motion.

#include "CommandTestSupport.h"

#include "programs/commands/CommandCircular.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandJointToCart.h"
#include "programs/commands/CommandLinear.h"

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicCartesian.h"

#include "support/ExpectThrowText.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;
using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;

using Maker = std::function<std::shared_ptr<MotionCommand>()>;

// The two null pointers stand for the joint and the Cartesian program offset, so commands made
// here plan and print without any shift.
std::shared_ptr<MotionCommand> NewJoint() { return std::make_shared<CommandJoint>(nullptr, nullptr); }
// "#base" is the frame used when the element names none, and the last argument is the kinematic,
// which reading an element does not need.
std::shared_ptr<MotionCommand> NewLinear()
{
    return std::make_shared<CommandLinear>(nullptr, nullptr, "#base", nullptr);
}
std::shared_ptr<MotionCommand> NewJointToCart()
{
    return std::make_shared<CommandJointToCart>(nullptr, nullptr, "#base", nullptr);
}

// The member order is the one used by the expected values in the table, so {10, 0, 50, 20} means
// 10 mm/s, 0 %, acceleration 50 % and smoothing 20 %.
struct Parameters {
    float vel, velPercent, acc, smooth;
};

Parameters ReadParameters(const Command& c) { return {c.m_Vel, c.m_VelPercent, c.m_Acc, c.m_Smooth}; }

// Joint keeps its source in its own class, while Linear and JointToCart share it through
// CommandCartesianTarget. The cast to a reference throws std::bad_cast for any other motion type,
// so a wrong use fails loudly.
std::string SourceOf(const MotionCommand& c)
{
    if (auto joint = dynamic_cast<const CommandJoint*>(&c))
        return joint->m_Source;
    return dynamic_cast<const CommandCartesianTarget&>(c).m_Source;
}

std::string VariableOf(const MotionCommand& c)
{
    if (auto joint = dynamic_cast<const CommandJoint*>(&c))
        return joint->m_VariableName;
    return dynamic_cast<const CommandCartesianTarget&>(c).m_VariableName;
}

// The two families hold their target in different types; State() brings the Cartesian one to a
// RobotState. The result is a copy, so changing it would not affect the command.
RobotState TargetOf(const MotionCommand& c)
{
    if (auto joint = dynamic_cast<const CommandJoint*>(&c))
        return joint->m_Target;
    return dynamic_cast<const CommandCartesianTarget&>(c).m_Target.State();
}

// One element together with the class that reads it. The expected errors are compared as a whole
// list, and check may be null for rows where nothing is left to look at after a refused read.
struct ElementCase {
    const char* name;
    Maker make;
    std::string xml;
    bool valid;
    std::vector<std::string> errors;
    std::function<void(const MotionCommand&)> check;
};

TEST(CommandMotionElements, ElementTable)
{
    // Returns a check that holds the expected numbers by value, since it is run long after this
    // lambda has returned. It also expects the source "numerical", which is what an element
    // without a Source attribute gets.
    const auto defaults = [](Parameters expected) {
        return [expected](const MotionCommand& c) {
            const Parameters p = ReadParameters(c);
            EXPECT_EQ(p.vel, expected.vel);
            EXPECT_EQ(p.velPercent, expected.velPercent);
            EXPECT_EQ(p.acc, expected.acc);
            EXPECT_EQ(p.smooth, expected.smooth);
            EXPECT_EQ(SourceOf(c), "numerical");
        };
    };
    // Expected names are given in lower case: "Home" and "P1" in the elements arrive as "home" and
    // "p1".
    const auto variable = [](const char* name) {
        return [name](const MotionCommand& c) {
            EXPECT_EQ(SourceOf(c), "variable");
            EXPECT_EQ(VariableOf(c), name);
        };
    };
    // Capital A, B and C are unknown attributes, so the angles stay 0 and the matrix stays exactly
    // the identity. The tolerance of 0 is right because nothing has been computed.
    const auto noAngles = [](const MotionCommand& c) {
        // TargetOf returns a temporary, and binding it to a const reference keeps it alive until
        // the end of the check.
        const RobotState& t = TargetOf(c);
        EXPECT_EQ(t.a, 0.0f);
        EXPECT_EQ(t.b, 0.0f);
        EXPECT_EQ(t.c, 0.0f);
        EXPECT_TRUE(t.tcp.Equals(Matrix44(), 0.0f));
    };
    // Frame names, unlike variable names, keep their letter case in the command, and an empty
    // UserFrame falls back to the base frame handed to the constructor.
    const auto frame = [](const char* name) {
        return [name](const MotionCommand& c) {
            EXPECT_EQ(dynamic_cast<const CommandCartesianTarget&>(c).m_UserFrame, name);
        };
    };
    // The speed that a motion does not use still has a value: Joint and JointToCart show 10 for
    // vel, and Linear shows 30 for velPercent. Missing AbortCondition is an error for all three
    // commands, also when the target comes from a variable. The texts differ between the commands
    // and are compared exactly, so changing a message means changing its row.
    const ElementCase cases[] = {
        // Joint: 0 %, 50 %, 20 % unless given; the base's 10 mm/s.
        {"joint defaults", NewJoint, R"(<Joint AbortCondition="false" a1="10"/>)", true, {}, defaults({10, 0, 50, 20})},
        {"joint unparsable numbers fail the read",
         NewJoint,
         R"(<Joint AbortCondition="false" velPercent="fast" acc="70" smooth="x"/>)",
         false,
         {"Could not read Joint (line 1): attribute 'velPercent' is not a finite number: \"fast\""},
         nullptr},
        {"joint source in capitals",
         NewJoint,
         R"(<Joint AbortCondition="false" Source="Variable" VariableName="Home"/>)",
         true,
         {},
         variable("home")},
        {"joint source var",
         NewJoint,
         R"(<Joint AbortCondition="false" Source="var"/>)",
         false,
         {"ERROR: could not read Joint cmd, wrong source type!"},
         nullptr},
        {"joint without abort condition",
         NewJoint,
         R"(<Joint a1="10"/>)",
         false,
         {"Could not read CommandJoint, incomplete arguments"},
         nullptr},
        {"joint variable without name: no message of its own",
         NewJoint,
         R"(<Joint AbortCondition="false" Source="variable"/>)",
         false,
         {},
         nullptr},
        // Linear: 0 mm/s, 0 %, 0 % unless given.
        {"linear defaults", NewLinear, R"(<Linear AbortCondition="false" x="1"/>)", true, {}, defaults({0, 30, 0, 0})},
        {"linear capital angles are not read",
         NewLinear,
         R"(<Linear AbortCondition="false" A="10" B="20" C="30"/>)",
         true,
         {},
         noAngles},
        {"linear empty frame", NewLinear, R"(<Linear AbortCondition="false" UserFrame=""/>)", true, {}, frame("#base")},
        {"linear frame keeps its letter case",
         NewLinear,
         R"(<Linear AbortCondition="false" UserFrame="Table"/>)",
         true,
         {},
         frame("Table")},
        {"linear source in capitals",
         NewLinear,
         R"(<Linear AbortCondition="false" Source="VARIABLE" VariableName="P1"/>)",
         true,
         {},
         variable("p1")},
        {"linear source var",
         NewLinear,
         R"(<Linear AbortCondition="false" Source="var"/>)",
         false,
         {"ERROR: could not read CommandLinear, wrong source type!"},
         nullptr},
        {"linear without abort condition",
         NewLinear,
         R"(<Linear x="1"/>)",
         false,
         {"Could not read CommandLinear, incomplete arguments"},
         nullptr},
        {"linear variable without abort condition",
         NewLinear,
         R"(<Linear Source="variable" VariableName="p"/>)",
         false,
         {"Could not read CommandLinear, incomplete arguments"},
         nullptr},
        {"linear variable without name",
         NewLinear,
         R"(<Linear AbortCondition="false" Source="variable"/>)",
         false,
         {"Could not read Linear command: Could not find attribute 'VariableName'"},
         nullptr},
        // JointToCart: its velocity in percent; 0, 0, 0 unless given.
        {"jointtocart defaults",
         NewJointToCart,
         R"(<JointToCart AbortCondition="false" x="1"/>)",
         true,
         {},
         defaults({10, 0, 0, 0})},
        {"jointtocart capital angles are not read",
         NewJointToCart,
         R"(<JointToCart AbortCondition="false" A="10" B="20" C="30"/>)",
         true,
         {},
         noAngles},
        {"jointtocart source in capitals",
         NewJointToCart,
         R"(<JointToCart AbortCondition="false" Source="Variable" VariableName="P1"/>)",
         true,
         {},
         variable("p1")},
        {"jointtocart source var",
         NewJointToCart,
         R"(<JointToCart AbortCondition="false" Source="var"/>)",
         false,
         {"ERROR: could not read CommandJointToCart, wrong source type!"},
         nullptr},
        {"jointtocart without abort condition",
         NewJointToCart,
         R"(<JointToCart x="1"/>)",
         false,
         {"Could not read CommandJointToCart, incomplete arguments"},
         nullptr},
        {"jointtocart variable without name",
         NewJointToCart,
         R"(<JointToCart AbortCondition="false" Source="variable"/>)",
         false,
         {"Could not read JointToCart command: Could not find attribute 'VariableName'"},
         nullptr},
    };
    for (const ElementCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets a new command, so no value read in one row can pass for a default in the
        // next.
        const std::shared_ptr<MotionCommand> command = c.make();
        DrainRelay();
        EXPECT_EQ(Read(*command, c.xml, true), c.valid);
        // Only messages at error level count here; the info lines have a test of their own.
        EXPECT_EQ(TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::ERROR), c.errors);
        if (c.check)
            c.check(*command);
    }
}

// Follows the attributes into the nine joint slots: a1 to a6 go to indices 0 to 5 and e1 to e3 to
// indices 6 to 8. A Cartesian target uses the last three of them for its external axes.
TEST(CommandMotionElements, NumbersGoIntoTheTarget)
{
    CommandJoint joint(nullptr, nullptr);
    ASSERT_TRUE(Read(joint, R"(<Joint AbortCondition="false" a1="1" a2="2" a3="3" a4="4" a5="5" a6="6" e1="7" e2="8"
                               e3="9" velPercent="25" acc="35" smooth="45"/>)"));
    EXPECT_EQ(joint.m_Target.targetJointPos, (std::array<float, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    CommandLinear linear(nullptr, nullptr, "#base", nullptr);
    ASSERT_TRUE(Read(linear, R"(<Linear AbortCondition="din1" x="1" y="2" z="3" a="90" b="0" c="0" e1="4" e2="5"
                                e3="6" vel="100" acc="40" smooth="10"/>)"));
    EXPECT_EQ(linear.m_Target.tcp.GetTranslation(), (Vector3{1, 2, 3}));
    EXPECT_EQ(linear.m_Target.a, 90.0f);
    // The target matrix has to agree with the angles and the position read from the element. The
    // comparison allows 1e-6 because the rotation goes through sine and cosine.
    Matrix44 expected;
    expected.SetRotationABCDeg(90, 0, 0);
    expected.SetTranslation(1, 2, 3);
    EXPECT_TRUE(linear.m_Target.tcp.Equals(expected, 1e-6f));
    EXPECT_EQ(linear.m_Target.targetJointPos[6], 4.0f);
    EXPECT_EQ(linear.m_Target.targetJointPos[8], 6.0f);
    EXPECT_EQ(linear.m_Vel, 100.0f);
    // The condition is kept as its text, so it can be compared with the attribute directly.
    EXPECT_EQ(linear.m_AbortCondition, "din1");
}

// Joint and JointToCart give their speed in percent and Linear in mm/s, and a variable target
// shows its name in place of numbers. Unlike the matrix commands, motions write nothing when read
// quietly.
TEST(CommandMotionElements, InfoLinesDescribeTheCommandUnlessQuiet)
{
    struct Case {
        Maker make;
        std::string xml;
        std::string info;
    };
    const Case cases[] = {
        {NewJoint, R"(<Joint Nr="3" AbortCondition="false" a1="10" velPercent="25"/>)",
         "   Nr. 3: Joint 10.0 0.0 0.0 0.0 0.0 0.0  ExtJoints 0.0 0.0 0.0  with vel 25.0%, acc 50.0%, smooth 20.0%, "
         "abortcond false"},
        {NewJoint, R"(<Joint Nr="4" AbortCondition="false" Source="variable" VariableName="Home"/>)",
         "   Nr. 4: JointbyVar home with vel 0.0%, acc 50.0%, smooth 20.0%, abortcond false"},
        {NewLinear,
         R"(<Linear Nr="5" AbortCondition="din1" x="1" y="2" z="3" a="4" b="5" c="6" e1="7" e2="8" e3="9" vel="100"
             acc="40" smooth="10"/>)",
         "   Nr. 5: Linear 1.0 2.0 3.0 -- 4.0 5.0 6.0  Ext 7.0 8.0 9.0   with 100.0 mm/s acc 40.0%, smooth 10.0%, "
         "abortcond din1"},
        {NewLinear, R"(<Linear Nr="6" AbortCondition="false" Source="variable" VariableName="P1" vel="100"/>)",
         "   Nr. 6: Linear by Variable p1  with 100.0 mm/s acc 0.0%, smooth 0.0%, abortcond false"},
        {NewJointToCart, R"(<JointToCart Nr="7" AbortCondition="false" x="1" y="2" z="3" a="4" b="5" c="6"
                              velPercent="30"/>)",
         "   Nr. 7: JointToCart 1.0 2.0 3.0 -- 4.0 5.0 6.0  Ext 0.0 0.0 0.0   with vel 30.0%, acc 0.0%, smooth 0.0%, "
         "abortcond false"},
        {NewJointToCart, R"(<JointToCart Nr="8" AbortCondition="false" Source="variable" VariableName="p1"/>)",
         "   Nr. 8: JointToCart by Variable p1  with vel 0.0%, acc 0.0%, smooth 0.0%, abortcond false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        DrainRelay();
        // Both reads use a command of their own, so the quiet one cannot be silent merely because
        // the same object has already reported.
        ASSERT_TRUE(Read(*c.make(), c.xml, false));
        EXPECT_EQ(TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::INFO), std::vector<std::string>{c.info});
        ASSERT_TRUE(Read(*c.make(), c.xml, true));
        // The check before has emptied the relay, so a line found here could only come from the
        // quiet read.
        EXPECT_TRUE(TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::INFO).empty());
    }
}

// Numbers are printed with one decimal. -5.25 is exactly representable and lies halfway, and it
// comes out as -5.2, rounded to the even digit.
TEST(CommandMotionElements, ToStringShowsTargetAndLinks)
{
    CommandJoint joint(nullptr, nullptr);
    ASSERT_TRUE(Read(joint, R"(<Joint AbortCondition="false" a1="10" a6="-5.25" e3="3"/>)"));
    Link(joint, 1, 3);
    EXPECT_EQ(joint.ToString(), "Command Joint 10.0 0.0 0.0 0.0 0.0 -5.2 Ext 0.0 0.0 3.0 - Pre: 1 - Succ: 3 -2 -2");
    CommandJoint byVariable(nullptr, nullptr);
    // With Source "variable" the a1 of the element is ignored, so the printed target remains zero
    // until a variable is read. A command that was not linked shows -42 as predecessor and -2 for
    // its three successors.
    ASSERT_TRUE(Read(byVariable, R"(<Joint AbortCondition="false" Source="variable" VariableName="p" a1="10"/>)"));
    EXPECT_EQ(byVariable.ToString(),
              "Command Joint 0.0 0.0 0.0 0.0 0.0 0.0 Ext 0.0 0.0 0.0 - Pre: -42 - Succ: -2 -2 -2");

    CommandLinear linear(nullptr, nullptr, "#base", nullptr);
    ASSERT_TRUE(Read(linear, R"(<Linear AbortCondition="false" x="1" y="2" z="3" a="4" b="5" c="6" e1="7"/>)"));
    Link(linear, 0, 2, 5, 6);
    EXPECT_EQ(linear.ToString(),
              "Command Linear Pos 1.0 2.0 3.0 Ori 4.0 5.0 6.0 Ext 7.0 0.0 0.0 - Pre: 0 - Succ: 2 5 6");
    CommandJointToCart toCart(nullptr, nullptr, "#base", nullptr);
    ASSERT_TRUE(Read(toCart, R"(<JointToCart AbortCondition="false" x="1" y="2" z="3"/>)"));
    EXPECT_EQ(toCart.ToString(),
              "Command JointToCart Pos 1.0 2.0 3.0 Ori 0.0 0.0 0.0 Ext 0.0 0.0 0.0 - Pre: -42 - Succ: -2 -2 -2");
}

// Covers commands built in code rather than from an element. They must be usable at once, with
// their target filled and without a source having been read.
TEST(CommandMotionElements, DirectConstructorsGiveNumericalTargets)
{
    CommandJoint joint(nullptr, nullptr, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(joint.m_Target.targetJointPos, (std::array<float, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(joint.GetMotionType(), MotionCommand::JOINT);
    RobotState start, target;
    float vel, velPercent, acc, smooth;
    // The planned target equals the stored one here because both offset pointers are null.
    joint.GetTargetPosition(&start, &target, vel, velPercent, acc, smooth);
    EXPECT_EQ(target.targetJointPos, joint.m_Target.targetJointPos);

    // The arguments are the position, the angles a, b, c and the external axes, so 90 is the angle
    // c and 5 lands in slot 7 as E2.
    CommandLinear linear(nullptr, nullptr, Vector3{1, 2, 3}, Vector3{0, 0, 90}, {4, 5, 6}, "#base", nullptr);
    EXPECT_EQ(linear.m_Source, "numerical");
    EXPECT_EQ(linear.GetMotionType(), MotionCommand::CARTESIAN);
    EXPECT_EQ(linear.m_Target.c, 90.0f);
    // The lower right element of a homogeneous matrix has to be 1; otherwise transforming the
    // target into another frame would scale it.
    EXPECT_EQ(linear.m_Target.tcp(3, 3), 1.0f);
    EXPECT_EQ(linear.m_Target.targetJointPos[7], 5.0f);
    // JointToCart has a Cartesian target but counts as a joint motion: only its end point is a
    // pose, and the way there is interpolated in the joints.
    EXPECT_EQ(CommandJointToCart(nullptr, nullptr, "#base", nullptr).GetMotionType(), MotionCommand::JOINT);
}

// ---- Targets --------------------------------------------------------------

class CommandTargetTest : public CommandTest {
protected:
    // Plans into a target supplied by the test, which can fill it beforehand to see what the
    // command leaves alone. The speeds and ramps are put into the fixture's members, so they
    // always belong to the last planning.
    void Plan(MotionCommand& command, RobotState& target, const RobotState& start = {})
    {
        // GetTargetPosition takes a pointer it could write through, so it gets a copy and the
        // caller's start stays as it was.
        RobotState from = start;
        command.GetTargetPosition(&from, &target, m_Vel, m_VelPercent, m_Acc, m_Smooth);
    }
    RobotState Plan(MotionCommand& command)
    {
        RobotState target;
        Plan(command, target);
        return target;
    }
    // The command receives pointers to the fixture's offsets and not their values. That is why a
    // test can change an offset after loading and see it in the next planning. A kinematic passed
    // in belongs to the command from then on.
    std::shared_ptr<CommandLinear> Linear(const std::string& xml,
                                          std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = nullptr)
    {
        auto command = std::make_shared<CommandLinear>(&m_JointOffset, &m_CartOffset, "#base", std::move(kinematic));
        EXPECT_TRUE(Read(*command, xml, true)) << xml;
        return SetUp(command);
    }
    std::shared_ptr<CommandJoint> Joint(const std::string& xml)
    {
        auto command = std::make_shared<CommandJoint>(&m_JointOffset, &m_CartOffset);
        EXPECT_TRUE(Read(*command, xml, true)) << xml;
        return SetUp(command);
    }
    // Always comes with a six-axis arm, since this command has to turn its pose into joints when
    // it is planned.
    std::shared_ptr<CommandJointToCart> JointToCart(const std::string& xml)
    {
        auto command = std::make_shared<CommandJointToCart>(&m_JointOffset, &m_CartOffset, "#base", SixAxisArm());
        EXPECT_TRUE(Read(*command, xml, true)) << xml;
        return SetUp(command);
    }

    // Both offsets start at zero and have to live at least as long as the commands that point to
    // them. The Cartesian one holds x, y, z in mm and then a, b, c in degrees.
    std::array<float, 9> m_JointOffset{};
    std::array<float, 6> m_CartOffset{};
    // -1 is no value a test expects, so a parameter that the planning did not write stands out.
    float m_Vel = -1, m_VelPercent = -1, m_Acc = -1, m_Smooth = -1;
};

TEST_F(CommandTargetTest, AJointTargetAndItsParameters)
{
    auto joint = Joint(R"(<Joint AbortCondition="false" a1="10"/>)");
    const RobotState target = Plan(*joint);
    EXPECT_EQ(target.targetJointPos, (std::array<float, 9>{10, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m_Vel, 10.0f);
    EXPECT_EQ(m_VelPercent, 0.0f);
    EXPECT_EQ(m_Acc, 50.0f);
    EXPECT_EQ(m_Smooth, 20.0f);

    auto all = Joint(R"(<Joint AbortCondition="false" a1="1" a2="2" a3="3" a4="4" a5="5" a6="6" e1="7" e2="8" e3="9"
                        velPercent="60" acc="70" smooth="80"/>)");
    // With four robot joints and one external axis, the slots beyond them are planned as 0
    // although the element gives them values: a5, a6, e2 and e3 disappear, while e1 keeps its slot
    // 6.
    all->m_NrRobotJoints = 4;
    all->m_NrExternalJoints = 1;
    EXPECT_EQ(Plan(*all).targetJointPos, (std::array<float, 9>{1, 2, 3, 4, 0, 0, 7, 0, 0}));
    EXPECT_EQ(m_VelPercent, 60.0f);
    EXPECT_EQ(m_Acc, 70.0f);
    EXPECT_EQ(m_Smooth, 80.0f);
}

// Both commands are loaded once and planned twice with the variable changed in between. A target
// copied at load time would pass the first half and fail the second.
TEST_F(CommandTargetTest, AVariableIsReadWhenTheMotionIsPlanned)
{
    SetPosition("home", PositionState(0, 0, 0, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
    auto joint = Joint(R"(<Joint AbortCondition="false" Source="variable" VariableName="Home"/>)");
    auto linear = Linear(R"(<Linear AbortCondition="false" Source="variable" VariableName="home"/>)");
    EXPECT_EQ(Plan(*joint).targetJointPos, (std::array<float, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(Plan(*linear).tcp.GetTranslation(), (Vector3{0, 0, 0}));

    SetPosition("home", PositionState(50, 60, 70, 0, 0, 0, {9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Plan(*joint).targetJointPos, (std::array<float, 9>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
    const RobotState target = Plan(*linear);
    EXPECT_EQ(target.tcp.GetTranslation(), (Vector3{50, 60, 70}));
    // The external axes come from the variable as well: slot 6 of the new value is 3.
    EXPECT_EQ(target.targetJointPos[6], 3.0f);
}

TEST_F(CommandTargetTest, AVariableTargetMustBeAnExistingPosition)
{
    SetNumber("count", 3);
    // The three elements load without complaint even though "count" is a number, because the type
    // of the variable is looked at only when the motion is planned.
    const std::shared_ptr<MotionCommand> commands[] = {
        Joint(R"(<Joint AbortCondition="false" Source="variable" VariableName="count"/>)"),
        Linear(R"(<Linear AbortCondition="false" Source="variable" VariableName="count"/>)"),
        JointToCart(R"(<JointToCart AbortCondition="false" Source="variable" VariableName="count"/>)"),
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command->m_TypeName);
        RobotState target;
        ExpectThrowText<std::runtime_error>([&] { Plan(*command, target); }, "variable must be a position variable");
    }
    // A name that does not exist is also accepted at load, and it raises another exception type
    // than a variable of the wrong type.
    auto missing = Linear(R"(<Linear AbortCondition="false" Source="variable" VariableName="nowhere"/>)");
    RobotState target;
    ExpectThrowText<std::invalid_argument>([&] { Plan(*missing, target); },
                                           "Command: Could not find variable \"nowhere\"!");
}

// Takes one component after another out of the finite range and expects the message to name it.
// Infinite values are reported with the same NAN wording, and an external axis is checked as well
// as the pose.
TEST_F(CommandTargetTest, ACartesianTargetThatIsNotFiniteIsRefused)
{
    // Such a line has no length and would end at once, unmoved.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        DataTypes::RobotState position;
        const char* error;
    };
    const Case cases[] = {
        {PositionState(nan, 0, 0, 0, 0, 0), "NAN value in Cartesian position in X"},
        {PositionState(10, inf, 0, 0, 0, 0), "NAN value in Cartesian position in Y"},
        {PositionState(10, 0, -inf, 0, 0, 0), "NAN value in Cartesian position in Z"},
        {PositionState(10, 0, 0, 0, nan, 0), "NAN value in Cartesian position in B"},
        {PositionState(10, 0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, inf, 0}), "NAN value in joint position in E2"},
    };
    // Both commands with a Cartesian target.
    auto linear = Linear(R"(<Linear AbortCondition="false" Source="variable" VariableName="p"/>)");
    const std::shared_ptr<MotionCommand> commands[] =
        {linear, JointToCart(R"(<JointToCart AbortCondition="false" Source="variable" VariableName="p"/>)")};
    for (const auto& command : commands) {
        for (const Case& c : cases) {
            SCOPED_TRACE(command->m_TypeName + ": " + c.error);
            // The commands read the variable when planning, so replacing it is enough to feed them
            // the next bad value without loading them again.
            SetPosition("p", c.position);
            RobotState target;
            ExpectThrowText<std::exception>([&] { Plan(*command, target); }, c.error);
        }
    }
    SetPosition("p", PositionState(10, 20, 30, 0, 0, 0));
    // A refused target leaves nothing behind in the command: as soon as the variable is finite
    // again, the same object plans normally.
    EXPECT_EQ(Plan(*linear).tcp.GetTranslation(), (Vector3{10, 20, 30}));
}

TEST_F(CommandTargetTest, ALinearTargetInAUserFrameIsHandedOutInTheBase)
{
    // The frame is registered as "turned" and the element asks for "Turned", so the lookup ignores
    // letter case although the command keeps the name as written.
    ScopedUserFrame turned("turned", TurnedFrame());
    auto linear = Linear(R"(<Linear AbortCondition="false" UserFrame="Turned" x="10" e1="4"/>)");
    RobotState target;
    // These joints are marks: whatever the planning does not write must still be there afterwards.
    // Slot 6 starts at 0 and has to become the 4 given as e1.
    target.targetJointPos = {1, 2, 3, 4, 5, 6, 0, 0, 0};
    Plan(*linear, target);
    const Vector3 p = target.tcp.GetTranslation();
    // The frame's x axis points along the base's y axis and its origin lies at x = 100. The 10 mm
    // along x in the frame therefore become (100, 10, 0) in the base, with the angle a turned to
    // 90.
    EXPECT_NEAR(p.x, 100.0f, 1e-4f);
    EXPECT_NEAR(p.y, 10.0f, 1e-4f);
    EXPECT_NEAR(p.z, 0.0f, 1e-4f);
    EXPECT_NEAR(target.a, 90.0f, 1e-4f);
    Matrix44 expected;
    expected.SetRotationABCDeg(90, 0, 0);
    expected.SetTranslation(100, 10, 0);
    EXPECT_TRUE(target.tcp.Equals(expected, 1e-4f));
    // Only the external axes come from the command; the rest stays as handed in.
    EXPECT_EQ(target.targetJointPos, (std::array<float, 9>{1, 2, 3, 4, 5, 6, 4, 0, 0}));

    // A variable's stored angles count, not its matrix.
    RobotState stored = PositionState(10, 0, 0, 0, 0, 0);
    // The angle is changed without rebuilding the matrix, so the two now disagree on purpose. The
    // frame's 90 plus the stored 30 give 120; using the matrix would have given 90.
    stored.a = 30;
    SetPosition("p", stored);
    auto byVariable =
        Linear(R"(<Linear AbortCondition="false" UserFrame="turned" Source="variable" VariableName="p"/>)");
    const RobotState fromVariable = Plan(*byVariable);
    EXPECT_NEAR(fromVariable.tcp(1, 3), 10.0f, 1e-4f);
    EXPECT_NEAR(fromVariable.a, 120.0f, 1e-3f);
}

TEST_F(CommandTargetTest, TheFrameIsLookedUpWhenTheMotionIsPlanned)
{
    // Linear() expects the read to succeed, so a frame that is not registered yet is no error at
    // load. This allows frames to be defined after the program has been read.
    auto linear = Linear(R"(<Linear AbortCondition="false" UserFrame="later" x="10"/>)");
    RobotState target;
    ExpectThrowText<Zorvan::UserFrameNotFoundException>([&] { Plan(*linear, target); },
                                                        "User-defined reference frame \"later\" was not found.");
    // The same command succeeds now, which shows that the failed lookup was not remembered.
    ScopedUserFrame later("later", TurnedFrame());
    Plan(*linear, target);
    EXPECT_NEAR(target.tcp(1, 3), 10.0f, 1e-4f);
}

TEST_F(CommandTargetTest, OnAGantryWithoutZEveryTargetHasZZero)
{
    using Plane = Zorvan::Kinematic::RobotKinematicCartesian2AxisPlane;
    // In this frame z rises with y and the origin already lies 50 mm up. Clearing z before the
    // change into the base would therefore leave a height; it has to be done afterwards.
    ScopedUserFrame tilted("tilted", DataTypes::UserFrame({0, 0, 50}, {10, 0, 50}, {0, 10, 60}));
    const char* elements[] = {
        R"(<Linear AbortCondition="false" x="10" y="20" z="300"/>)",
        R"(<Linear AbortCondition="false" x="10" y="20" z="300" UserFrame="tilted"/>)",
        R"(<Linear AbortCondition="false" Source="variable" VariableName="high"/>)",
    };
    SetPosition("high", PositionState(5, 6, 700, 0, 0, 0));
    for (const char* xml : elements) {
        SCOPED_TRACE(xml);
        auto linear = Linear(xml, KinematicFromFixture<Plane>("gantry_plane.xml"));
        const RobotState target = Plan(*linear);
        // The comparison is exact because z is set and not computed.
        EXPECT_EQ(target.tcp(2, 3), 0.0f);
        // Guards against a target that was cleared as a whole: the x values 10, 10 and 5 have to
        // survive.
        EXPECT_NE(target.tcp(0, 3), 0.0f);
    }
}

// A gantry without an orientation axis cannot follow the angles of an element, so 90, 10 and 5 are
// replaced by the rotation its tool really has. The position is not the subject here.
TEST_F(CommandTargetTest, WithoutAnOrientationAxisTheTargetTakesTheDefaultRotation)
{
    using Plane = Zorvan::Kinematic::RobotKinematicCartesian2AxisPlane;
    struct Case {
        const char* name;
        // The table holds a function and not the kinematic itself, because a unique_ptr cannot be
        // moved out of a const row.
        std::function<std::unique_ptr<Zorvan::Kinematic::RobotKinematic>()> kinematic;
        Matrix44 rotation;
    };
    Matrix44 down; // the three-axis gantry's tool points down
    // Together with the next line this is a half turn about x: y and z change sign and x stays.
    down(1, 1) = -1;
    down(2, 2) = -1;
    const Case cases[] = {
        {"gantry, tool down", [] { return Gantry(); }, down},
        {"plane gantry, tool up", [] { return KinematicFromFixture<Plane>("gantry_plane.xml"); }, Matrix44()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto linear =
            Linear(R"(<Linear AbortCondition="false" x="10" y="20" z="30" a="90" b="10" c="5"/>)", c.kinematic());
        const RobotState target = Plan(*linear);
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 3; ++col)
                EXPECT_EQ(target.tcp(r, col), c.rotation(r, col)) << r << "," << col;
        // The angles belong to that rotation, and the path can turn towards it.
        RobotState fromAngles = target;
        // Rebuilds the matrix from a, b and c. If the planning had replaced only the matrix, the
        // old angles would give a different rotation here.
        fromAngles.UpdateMatrixFromABC();
        EXPECT_TRUE(fromAngles.tcp.Equals(target.tcp, 1e-5f));
        Vector3 axis;
        float angle = -1;
        // For the tool pointing down the trace is 1 - 1 - 1 = -1, which puts the cosine of the
        // angle at exactly -1, the edge of what acos accepts. Slight rounding beyond it would give
        // NaN, and the path could not be interpolated.
        target.tcp.GetAxisAngle(&axis, &angle);
        EXPECT_TRUE(std::isfinite(angle));
    }
    // With an orientation axis the angles stay.
    auto arm = Linear(R"(<Linear AbortCondition="false" x="300" a="90"/>)", SixAxisArm());
    EXPECT_NEAR(Plan(*arm).a, 90.0f, 1e-4f);
}

TEST_F(CommandTargetTest, JointToCartSolvesThePoseOnItsOwnClone)
{
    auto reference = SixAxisArm();
    // The pose is made from known joints, so it is certain that the arm can reach it.
    reference->SetJoints({10, -20, 30, 15, 40, 150, 0, 0, 0}, false);
    const Matrix44 pose = reference->m_Tcp;
    float a, b, c;
    pose.GetABCDeg(&a, &b, &c);
    const Vector3 p = pose.GetTranslation();
    char xml[512];
    // The pose passes through text with six decimals, so the solved pose can match it only within
    // a tolerance. The casts to double state the conversion that a float passed to a variadic
    // function undergoes anyway.
    std::snprintf(xml, sizeof xml,
                  R"(<JointToCart AbortCondition="false" x="%.6f" y="%.6f" z="%.6f" a="%.6f" b="%.6f" c="%.6f"
                     e1="4" velPercent="40"/>)",
                  double(p.x), double(p.y), double(p.z), double(a), double(b), double(c));
    auto command = JointToCart(xml);
    // A6 lies 150 degrees from the start: a whole motion, not one cycle.
    const RobotState target = Plan(*command);
    EXPECT_EQ(m_VelPercent, 40.0f);
    EXPECT_EQ(target.targetJointPos[6], 4.0f);
    auto check = SixAxisArm();
    // Checks the solution forwards: the solved joints are set on a separate arm and its pose is
    // compared. The joints themselves are not compared with the reference, since a six-axis arm
    // can usually reach one pose in several ways.
    check->SetJoints(target.targetJointPos, false);
    EXPECT_LT((check->m_Tcp.GetTranslation() - p).Length(), 1e-3f) << JointsText(target.targetJointPos);
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col)
            EXPECT_NEAR(check->m_Tcp(r, col), pose(r, col), 1e-4f) << JointsText(target.targetJointPos);
    // The pose is handed out next to the joints, so the target is complete in both forms.
    EXPECT_NEAR(target.tcp(0, 3), p.x, 1e-3f);

    // At x = 5000 mm the point is out of the arm's reach, and planning throws instead of returning
    // joints for some other pose.
    auto unreachable = JointToCart(R"(<JointToCart AbortCondition="false" x="5000" y="0" z="300"/>)");
    RobotState nowhere;
    EXPECT_THROW(Plan(*unreachable, nowhere), Zorvan::Kinematic::KinematicException);
    // A missing kinematic does not prevent reading the element; it shows only at planning, as a
    // logic_error because the program was set up wrongly.
    auto without = std::make_shared<CommandJointToCart>(nullptr, nullptr, "#base", nullptr);
    ASSERT_TRUE(Read(*without, R"(<JointToCart AbortCondition="false" x="300"/>)", true));
    ExpectThrowText<std::logic_error>([&] { Plan(*without, nowhere); }, "CommandJointToCart: no kinematic");
}

TEST_F(CommandTargetTest, ProgramOffsetsMoveJointAndCartesianTargets)
{
    auto joint = Joint(R"(<Joint AbortCondition="false" a1="10" a2="20"/>)");
    auto linear = Linear(R"(<Linear AbortCondition="false" x="100" y="0" z="50" a="0" e1="1"/>)");
    // With both offsets still zero these two plans are the baseline for the shifted ones below.
    EXPECT_EQ(Plan(*joint).targetJointPos[0], 10.0f);
    EXPECT_EQ(Plan(*linear).tcp.GetTranslation(), (Vector3{100, 0, 50}));

    // Set after loading: the next planning uses them.
    m_JointOffset = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    m_CartOffset = {10, 20, 30, 45, 0, 0};
    // The joint offset is added slot by slot: 10 + 1 = 11, 20 + 2 = 22, and the zeros become the
    // offset itself.
    EXPECT_EQ(Plan(*joint).targetJointPos, (std::array<float, 9>{11, 22, 3, 4, 5, 6, 7, 8, 9}));
    const RobotState target = Plan(*linear);
    // The Cartesian offset is added component by component: 100 + 10, 0 + 20 and 50 + 30.
    EXPECT_EQ(target.tcp.GetTranslation(), (Vector3{110, 20, 80}));
    EXPECT_NEAR(target.a, 45.0f, 1e-4f);
    // The external axes of a Cartesian target take their shift from the joint offset: the
    // element's 1 plus 7 from slot 6.
    EXPECT_EQ(target.targetJointPos[6], 8.0f);
    Matrix44 rotation;
    rotation.SetRotationABCDeg(45, 0, 0);
    rotation.SetTranslation(110, 20, 80);
    // The angle offset has to reach the matrix as well as the field a, or the two would describe
    // different orientations.
    EXPECT_TRUE(target.tcp.Equals(rotation, 1e-5f));

    // In a user frame the offset applies in the base.
    ScopedUserFrame turned("turned", TurnedFrame());
    // One millimetre along x alone tells the two readings apart: added in the base it gives (101,
    // 10), while added in the turned frame it would give (100, 11).
    m_CartOffset = {1, 0, 0, 0, 0, 0};
    auto framed = Linear(R"(<Linear AbortCondition="false" UserFrame="turned" x="10"/>)");
    const Vector3 p = Plan(*framed).tcp.GetTranslation();
    EXPECT_NEAR(p.x, 101.0f, 1e-4f);
    EXPECT_NEAR(p.y, 10.0f, 1e-4f);
}

// The offset must go in before the inverse kinematics, because joints solved for the unshifted
// pose would miss the target. (400, 0, 400) plus (0, 50, -30) gives (400, 50, 370).
TEST_F(CommandTargetTest, JointToCartReachesTheOffsetPose)
{
    auto command = JointToCart(R"(<JointToCart AbortCondition="false" x="400" y="0" z="400" a="0" b="90" c="0"/>)");
    m_CartOffset = {0, 50, -30, 0, 0, 0};
    const RobotState target = Plan(*command);
    // A separate arm is set to the solved joints, so the check does not depend on the pose that
    // the command reports itself.
    auto check = SixAxisArm();
    check->SetJoints(target.targetJointPos, false);
    EXPECT_LT((check->m_Tcp.GetTranslation() - Vector3{400, 50, 370}).Length(), 1e-3f)
        << JointsText(target.targetJointPos);
}

// ---- Abort conditions -----------------------------------------------------

TEST_F(CommandTargetTest, AnAbortConditionThatTurnsTrueReturnsTheFirstSuccessor)
{
    // The variable has to exist before the conditions are evaluated, since an unknown name throws
    // at that point.
    SetNumber("stop", 0);
    const char* circular = R"(<Circular AbortCondition="stop = 1" Nr="1" vel="10" acc="10" smooth="0"
        useAngle="false" angle="0" Source="numerical" p1x="1" p1y="1" p1z="0" p2x="2" p2y="0" p2z="0" a="0" b="0"
        c="0" e1="0" e2="0" e3="0"/>)";
    // The circular motion takes no offsets in its constructor. It is here because it shares the
    // abort condition; its target is not planned.
    auto circle = std::make_shared<CommandCircular>("#base", nullptr);
    ASSERT_TRUE(Read(*circle, circular, true));
    const std::shared_ptr<MotionCommand> commands[] = {
        Joint(R"(<Joint AbortCondition="stop = 1"/>)"),
        Linear(R"(<Linear AbortCondition="stop = 1"/>)"),
        JointToCart(R"(<JointToCart AbortCondition="stop = 1"/>)"),
        SetUp(circle),
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command->m_TypeName);
        // The round before left the variable at 1, which would make the next command abort on its
        // first tick.
        Memory().SetVariableSingle("stop", 0, false, false);
        // The first successor is 7, a number that -1, the answer for "go on", cannot be mistaken
        // for.
        Link(*command, 2, 7);
        // Several ticks make sure that a false condition stays without effect and does not add up
        // over time.
        for (int tick = 0; tick < 3; ++tick)
            EXPECT_EQ(command->EvaluateAbortCondition(kCycleMs, &m_Cycle), -1);
        Memory().SetVariableSingle("stop", 1, false, false);
        EXPECT_EQ(command->EvaluateAbortCondition(kCycleMs, &m_Cycle), 7);
    }
}

TEST_F(CommandTargetTest, TheDefaultNeverBreaksOffAndABadConditionFailsAtLoad)
{
    auto plain = Joint(R"(<Joint AbortCondition="false"/>)");
    // A successor is linked so that a wrong abort would return 5 and be noticed.
    Link(*plain, 0, 5);
    for (int tick = 0; tick < 5; ++tick)
        EXPECT_EQ(plain->EvaluateAbortCondition(kCycleMs, &m_Cycle), -1);

    // A condition with a syntax error is refused when the command is read,
    // never in the cycle.
    CommandLinear broken(&m_JointOffset, &m_CartOffset, "#base", nullptr);
    // The condition is parsed while the element is read, so a missing parenthesis fails the read
    // and is reported with the element's line, before the program can start moving.
    EXPECT_FALSE(Read(broken, R"(<Linear AbortCondition="((din1"/>)", true));
    EXPECT_EQ(TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::ERROR),
              std::vector<std::string>{"Could not read Linear (line 1): BooleanParser: Missing )!"});
    // An unknown variable is known only when it is asked for.
    auto unknown = Linear(R"(<Linear AbortCondition="nothing = 1"/>)");
    // The syntax of this condition is correct, so reading succeeds; that the variable does not
    // exist turns out only on evaluation, as an exception in the cycle.
    EXPECT_THROW(unknown->EvaluateAbortCondition(kCycleMs, &m_Cycle), std::exception);

    auto input = Joint(R"(<Joint AbortCondition="din3"/>)");
    Link(*input, 0, 9);
    // First the input is off and the motion goes on; this shows that the 9 further down comes from
    // the input and not from the condition as such.
    EXPECT_EQ(input->EvaluateAbortCondition(kCycleMs, &m_Cycle), -1);
    // Inputs are numbered from 1 in conditions and from 0 in the state, so din3 is dIns[2].
    m_Cycle.dIns[2] = true;
    EXPECT_EQ(input->EvaluateAbortCondition(kCycleMs, &m_Cycle), 9);
}

} // namespace
