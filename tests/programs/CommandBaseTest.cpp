// The command base: defaults, the Disabled attribute, the program-variable
// helpers, joints the robot does not have, and what result codes ask of
// the interpreter.

#include "CommandTestSupport.h"

#include "programs/commands/CommandCircular.h"
#include "programs/commands/CommandComment.h"
#include "programs/commands/CommandIf.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandJointToCart.h"
#include "programs/commands/CommandLinear.h"
#include "programs/commands/CommandLoop.h"
#include "programs/commands/CommandSub.h"
#include "programs/commands/CommandSwitchCase.h"
#include "programs/commands/CommandWait.h"

#include "support/ExpectThrowText.h"

#include <functional>
#include <stdexcept>

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;
using Zorvan::Logging::LogLevel;

// One command kind for the table below. It holds a factory rather than a finished object, so each
// use gets a fresh command that no earlier check has read or changed.
struct Made {
    const char* name;
    std::function<std::shared_ptr<Command>()> make;
};

// The names also serve as keys: DisabledTrueMakesAnyElementInvalid finds its factory by comparing
// them with its own list, so renaming an entry here stops that test at its ASSERT_TRUE.
std::vector<Made> AllKinds()
{
    return {
        {"Joint", [] { return std::make_shared<CommandJoint>(nullptr, nullptr); }},
        {"Linear", [] { return std::make_shared<CommandLinear>(nullptr, nullptr, "#base", nullptr); }},
        {"JointToCart", [] { return std::make_shared<CommandJointToCart>(nullptr, nullptr, "#base", nullptr); }},
        {"Circular", [] { return std::make_shared<CommandCircular>("#base", nullptr); }},
        {"If", [] { return std::make_shared<CommandIf>(); }},
        {"Loop", [] { return std::make_shared<CommandLoop>(); }},
        {"SwitchCase", [] { return std::make_shared<CommandSwitchCase>(); }},
        {"Wait", [] { return std::make_shared<CommandWait>(); }},
        {"Sub", [] { return std::make_shared<CommandSub>(); }},
        {"Comment", [] { return std::make_shared<CommandComment>(); }},
    };
}

TEST(CommandBase, ACommandNeverSetUpHasTheDefaults)
{
    for (const Made& kind : AllKinds()) {
        SCOPED_TRACE(kind.name);
        const std::shared_ptr<Command> command = kind.make();
        // The table name plus the prefix must equal the type name, so "Joint" has to give
        // "CommandJoint".
        EXPECT_EQ(command->m_TypeName, std::string("Command") + kind.name);
        EXPECT_EQ(command->m_IPO, nullptr);
        EXPECT_EQ(command->m_ProgramMemory, nullptr);
        EXPECT_TRUE(command->m_Valid);
        EXPECT_EQ(command->m_Predecessor, -42);
        // -2 is also the code for which EndsProgram is true, so a command that was never linked
        // and hands on to m_Successor1 ends the program instead of jumping to index 0.
        EXPECT_EQ(command->m_Successor1, -2);
        EXPECT_EQ(command->m_Successor2, -2);
        EXPECT_EQ(command->m_Successor3, -2);
        EXPECT_TRUE(command->m_FirstCall);
        EXPECT_EQ(command->m_NrRobotJoints, 6);
        EXPECT_EQ(command->m_NrExternalJoints, 3);
        EXPECT_EQ(command->m_Limits, DataTypes::MotionLimits{});
        // Exact comparison is fine for these floats: 30, 10 and 90 have no rounding error in
        // binary.
        EXPECT_EQ(command->m_VelPercent, 30.0f);
        EXPECT_EQ(command->m_Vel, 10.0f);
        EXPECT_EQ(command->m_VelUnits, 90.0f);
        EXPECT_EQ(command->m_Acc, 30.0f);
        EXPECT_EQ(command->m_Smooth, 30.0f);
        EXPECT_FALSE(command->m_Disabled);
    }
}

TEST(CommandBase, SetMotionLimitsCopiesTheLimitsAndInitRestartsTheCommand)
{
    CommandComment command;
    DataTypes::MotionLimits limits;
    limits.jointVel = {10, 20, 30, 40, 50, 60, 70, 80, 90.5};
    limits.cartVel = 12.5;
    command.SetMotionLimits(limits);
    EXPECT_EQ(command.m_Limits, limits);
    // The flag is true from construction, so it has to be cleared by hand before Init can be seen
    // to set it again.
    command.m_FirstCall = false;
    command.Init();
    EXPECT_TRUE(command.m_FirstCall);
}

// One valid element of each kind, with a Disabled attribute spliced in.
struct DisabledCase {
    // The complete attribute text, name included. An empty string therefore means that the
    // attribute is absent, not that it has an empty value.
    const char* value;
    bool disabled;
};

TEST(CommandBase, DisabledTrueMakesAnyElementInvalid)
{
    // Each text holds one % where the attribute goes. The other attributes make the element valid
    // by itself, so a failed read can only come from Disabled. A new entry needs the % too,
    // because replace() throws when find() gives npos.
    const std::pair<const char*, std::string> elements[] = {
        {"Joint", R"(<Joint AbortCondition="false" a1="1" %/>)"},
        {"Linear", R"(<Linear AbortCondition="false" x="1" %/>)"},
        {"If", R"(<If Condition="true" %/>)"},
        {"Wait", R"(<Wait Type="Time" Seconds="1" %/>)"},
        {"Comment", R"(<Comment Descr="note" %/>)"},
        {"Circular", R"(<Circular AbortCondition="false" Nr="1" vel="10" acc="10" smooth="0" useAngle="false"
             angle="0" Source="numerical" p1x="1" p1y="1" p1z="0" p2x="2" p2y="0" p2z="0" a="0" b="0" c="0"
             e1="0" e2="0" e3="0" %/>)"},
    };
    // "true" in either case and "1" disable the command. Text that is no boolean, such as "maybe",
    // counts as not disabled and is accepted without an error line.
    const DisabledCase values[] = {
        {"Disabled=\"true\"", true},
        {"Disabled=\"TRUE\"", true},
        {"Disabled=\"1\"", true},
        {"Disabled=\"false\"", false},
        {"Disabled=\"maybe\"", false},
        {"Disabled=\"0\"", false},
        {"", false},
    };
    for (const auto& [kind, xml] : elements) {
        for (const DisabledCase& value : values) {
            SCOPED_TRACE(std::string(kind) + " " + value.value);
            std::string text = xml;
            // With the first value the Wait element becomes <Wait Type="Time" Seconds="1"
            // Disabled="true"/>; with the last one the % simply disappears.
            text.replace(text.find('%'), 1, value.value);
            std::shared_ptr<Command> command;
            // The comparison goes through std::string because both names are character pointers,
            // and comparing those directly would compare addresses.
            for (const Made& made : AllKinds())
                if (kind == std::string(made.name))
                    command = made.make();
            ASSERT_TRUE(command);
            // Empties the relay of lines left by earlier rows, since the error list below is
            // compared as a whole.
            DrainRelay();
            // The read is quiet, yet the error line for a disabled command is still expected:
            // quiet does not suppress errors.
            EXPECT_EQ(Read(*command, text, true), !value.disabled);
            EXPECT_EQ(command->m_Disabled, value.disabled);
            const std::vector<std::string> errors = TextsOf(DrainRelay(), LogLevel::ERROR);
            if (value.disabled)
                EXPECT_EQ(errors,
                          std::vector<std::string>{
                              "Disabled commands are not supported yet, please update the Corvane software!"});
            else
                EXPECT_TRUE(errors.empty());
        }
    }
}

TEST(CommandBase, AMissingElementLeavesTheCommandInvalid)
{
    CommandComment command;
    DrainRelay();
    // A null element is reported through m_Valid and one error line, not through an exception.
    // Only the number of lines is fixed here, not the wording.
    command.ReadXML(nullptr, false);
    EXPECT_FALSE(command.m_Valid);
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR).size(), 1u);
}

TEST(CommandBase, EliminateNonexistentJointsZeroesWhatTheRobotLacks)
{
    struct Case {
        int robot, external;
        // Slots 0 to 5 belong to the robot joints and slots 6 to 8 to the external ones, whatever
        // the counts are. With 4 and 1, slots 4 and 5 become zero, slot 6 keeps its 7, and slots 7
        // and 8 become zero; the external values do not move up.
        std::array<float, 9> expected;
    };
    const Case cases[] = {
        {4, 1, {1, 2, 3, 4, 0, 0, 7, 0, 0}},
        {6, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {6, 0, {1, 2, 3, 4, 5, 6, 0, 0, 0}},
        {3, 2, {1, 2, 3, 0, 0, 0, 7, 8, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.robot) + " joints, " + std::to_string(c.external) + " external");
        CommandComment command;
        command.m_NrRobotJoints = c.robot;
        command.m_NrExternalJoints = c.external;
        // Each slot holds its index plus one, so a zero in the wrong place or a shifted value
        // shows up in the comparison.
        std::array<float, 9> joints{1, 2, 3, 4, 5, 6, 7, 8, 9};
        command.EliminateNonexistentJoints(joints);
        EXPECT_EQ(joints, c.expected);
    }
}

TEST(CommandBase, ResultCodesTellTheInterpreterWhatToDo)
{
    struct Case {
        int code;
        bool stays, ends;
        // 0 means that the code calls no program.
        int program;
    };
    // Codes from 0 up are plain command indices and set none of the three answers. From -11 down
    // the called program is -10 minus the code: -11 gives 1 and -13 gives 3. The smallest int
    // gives 2147483638, which still fits, whereas negating that code first would overflow.
    const Case cases[] = {
        {0, false, false, 0},   {7, false, false, 0},
        {-1, true, false, 0},   {-2, false, true, 0},
        {-3, true, false, 0},   {-5, true, false, 0},
        {-10, true, false, 0},  {-11, false, false, 1},
        {-13, false, false, 3}, {std::numeric_limits<int>::min(), false, false, std::numeric_limits<int>::max() - 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Command::StaysOnCommand(c.code), c.stays);
        EXPECT_EQ(Command::EndsProgram(c.code), c.ends);
        EXPECT_EQ(Command::CalledProgram(c.code), c.program);
    }
}

class CommandVariableTest : public CommandTest {
protected:
    CommandVariableTest()
    {
        // Each of the six Cartesian values and nine joint values is a different number, so reading
        // the wrong element cannot give the right result by accident.
        DataTypes::RobotState p = PositionState(10, 20, 30, 40, 50, 60, {1, 2, 3, 4, 5, 6, 7, 8, 9});
        SetPosition("p", p);
        SetNumber("n", 2.5);
        SetUp(m_Command);
        // Leaves the relay empty, so that Errors() in a test reports only what the test itself
        // caused.
        DrainRelay();
    }
    CommandComment m_Command;
};

TEST_F(CommandVariableTest, ReadingAnOperandAsNumberOrPositionElement)
{
    // A spec without a dot names a number variable, one with a dot an element of a position. Case
    // does not matter on either side of the dot. "p.a" is the orientation angle 40, while "p.a1"
    // is the first joint, 1.
    struct Case {
        const char* spec;
        float value;
    };
    const Case cases[] = {
        {"n", 2.5f},    {"N", 2.5f},    {"p.x", 10.0f}, {"p.X", 10.0f}, {"P.y", 20.0f}, {"p.z", 30.0f}, {"p.a", 40.0f},
        {"p.B", 50.0f}, {"p.c", 60.0f}, {"p.a1", 1.0f}, {"p.A6", 6.0f}, {"p.e1", 7.0f}, {"p.E3", 9.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        EXPECT_FLOAT_EQ(m_Command.GetVariableNumberValueAny(c.spec), c.value);
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(CommandVariableTest, ReadingTheWrongKindThrowsAfterItsErrorLine)
{
    struct Case {
        const char* spec;
        const char* thrown;
        const char* logged;
    };
    // The split is at the first dot: "p.x.y" asks p for the element "x.y", and "p." asks for an
    // empty element name. The variable is looked up before its element is examined, so "missing.x"
    // gives the same text as "missing".
    const Case cases[] = {
        {"p.q", "GetFromMemory: wrong element access", "Memory: wrong element access: q"},
        {"p.x.y", "GetFromMemory: wrong element access", "Memory: wrong element access: x.y"},
        {"p.a7", "GetFromMemory: wrong element access", "Memory: wrong element access: a7"},
        {"p.", "GetFromMemory: wrong element access", "Memory: wrong element access: "},
        {"p", "GetFromMemory: wrong variable type", "Memory: Variable p is not a number variable!"},
        {"n.x", "GetFromMemory: wrong variable type", "Memory: Variable n is not a position variable!"},
        {"missing", "Command: Could not find variable \"missing\"!", "Command: Could not find variable \"missing\"!"},
        {"missing.x", "Command: Could not find variable \"missing\"!", "Command: Could not find variable \"missing\"!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        ExpectThrowText<std::invalid_argument>([&] { m_Command.GetVariableNumberValueAny(c.spec); }, c.thrown);
        // Errors() also has to consume the lines, otherwise the second row would find two of them.
        EXPECT_EQ(Errors(), std::vector<std::string>{c.logged});
    }
    ExpectThrowText<std::invalid_argument>([&] { m_Command.GetVariablePositionElement("p"); }, "wrong variable type");
}

TEST_F(CommandVariableTest, AVeryLongMissingNameIsCutInTheText)
{
    // The name is far longer than the message may be, so the text must end inside the name,
    // without the closing quote and exclamation mark.
    const std::string name(2000, 'v');
    try {
        m_Command.GetVariableNumberValue(name);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).size(), 511u);
        // rfind with position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("Command: Could not find variable \"vvv", 0), 0u);
    }
}

TEST_F(CommandVariableTest, WithoutAProgramMemoryTheHelpersRefuse)
{
    // This command never goes through SetUp, so its m_ProgramMemory is still null.
    CommandComment alone;
    ExpectThrowText<std::logic_error>([&] { alone.GetVariableNumberValue("n"); }, "Command: memory not initialized");
    EXPECT_EQ(Errors(), std::vector<std::string>{"ERROR in CMD: memory not initialized!"});
}

TEST_F(CommandVariableTest, WritingANumberKeepsItsFlags)
{
    SetNumber("kept", 1, true);
    // 4.5 is exact as a float, so it reaches the double in memory unchanged.
    m_Command.SetVariableNumberValue("kept", 4.5f);
    const MemoryPosition kept = Memory().GetVariable("kept");
    EXPECT_DOUBLE_EQ(kept.m_Value, 4.5);
    EXPECT_TRUE(kept.m_IsPersistent);

    ExpectThrowText<std::invalid_argument>([&] { m_Command.SetVariableNumberValue("p", 1); },
                                           "GetFromMemory: wrong variable type");
    EXPECT_EQ(Errors(), std::vector<std::string>{"Memory SetVarNumberValue: Variable p is not a number variable!"});
}

TEST_F(CommandVariableTest, WritingAnElementLeavesTheOtherRepresentation)
{
    // The three writes land in different places: x in the translation column of the matrix, a in
    // the separate angle field, and e2 in joint slot 7. The joints are not recomputed from the new
    // pose.
    m_Command.SetVariablePositionElement("p", "X", 99);
    m_Command.SetVariablePositionElement("p", "a", 5);
    m_Command.SetVariablePositionElement("p", "e2", -8);
    const MemoryPosition p = Memory().GetVariable("p");
    EXPECT_EQ(p.m_State.tcp(0, 3), 99.0f);
    EXPECT_EQ(p.m_State.a, 5.0f);
    EXPECT_EQ(p.m_State.targetJointPos, (std::array<float, 9>{1, 2, 3, 4, 5, 6, 7, -8, 9}));
    // The rotation still belongs to A = 40.
    DataTypes::Matrix44 rotation;
    // After the write m_State.a is 5 while the matrix is still built from 40, so the two disagree.
    // Code that reads a position after such a write must know which of them it uses.
    rotation.SetRotationABCDeg(40, 50, 60);
    rotation.SetTranslation(99, 20, 30);
    EXPECT_TRUE(p.m_State.tcp.Equals(rotation, 1e-5f));

    ExpectThrowText<std::invalid_argument>([&] { m_Command.SetVariablePositionElement("p", "w", 1); },
                                           "GetFromMemory: wrong element access");
    ExpectThrowText<std::invalid_argument>([&] { m_Command.SetVariablePositionElement("n", "x", 1); },
                                           "GetFromMemory: wrong variable type");
    // Errors() is called once after both refused writes, so the lines appear in the order of the
    // calls.
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"Memory SetElement: wrong element access: w",
                                        "Memory SetElement: Variable n is not a position variable!"}));
}

} // namespace
