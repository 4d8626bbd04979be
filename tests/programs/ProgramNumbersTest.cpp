// Numbers and conditions of a program file are checked when the file is
// read: a coordinate or motion parameter that is not a finite number, a
// SwitchCase bound that is not finite and a condition beyond the bounds
// (length, nesting) or with a syntax error make the load fail with the line
// and the attribute, instead of leaving a default or failing in the cycle.

#include "IpoTestSupport.h"

#include "programs/commands/CommandCondition.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Zorvan::Logging::LogLevel;
using Zorvan::Programs::CommandCondition;

struct RefusedCase {
    const char* name;
    std::string element;
    std::string line; // part of the ERROR line
};

class ProgramNumbersTest : public IpoTest {
protected:
    ProgramNumbersTest() : m_Ipo(MakeIpo(IPO::MOTION)) {}
    std::unique_ptr<IPO> m_Ipo;
};

std::string Linear(const std::string& x, const std::string& vel = "100")
{
    return "<Linear Nr=\"1\" x=\"" + x + "\" y=\"0\" z=\"300\" a=\"0\" b=\"0\" c=\"0\" vel=\"" + vel +
        "\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>";
}

std::string If(const std::string& condition)
{
    return "<If Nr=\"1\" Condition=\"" + condition + "\"/>\n<EndIf Nr=\"2\"/>";
}

TEST_F(ProgramNumbersTest, BadNumbersAndConditionsFailTheLoadWithLineAndAttribute)
{
    const std::string nested = std::string(65, '(') + "true" + std::string(65, ')');
    std::string longChain = "true";
    while (longChain.size() <= CommandCondition::MaxLength)
        longChain += " and true";
    const RefusedCase cases[] = {
        {"NaN coordinate", Linear("nan"),
         "Could not read Linear (line 3): attribute 'x' is not a finite number: \"nan\""},
        {"infinite coordinate", Linear("inf"), "attribute 'x' is not a finite number: \"inf\""},
        {"overflowing velocity", Linear("100", "1e999"), "attribute 'vel' is not a finite number: \"1e999\""},
        {"NaN joint", "<Joint Nr=\"1\" velPercent=\"30\" acc=\"50\" smooth=\"0\" AbortCondition=\"false\" a1=\"nan\"/>",
         "Could not read Joint (line 3): attribute 'a1' is not a finite number"},
        {"NaN joint velocity", "<Joint Nr=\"1\" velPercent=\"-nan\" AbortCondition=\"false\" a1=\"10\"/>",
         "attribute 'velPercent' is not a finite number"},
        {"NaN case bound",
         "<SwitchCase Nr=\"1\" Variable=\"v\" ValueMin=\"nan\" ValueMax=\"2\"/>\n<EndSwitchCase Nr=\"2\"/>",
         "case range bound is not a finite number: nan 2"},
        {"condition nested too deep", If(nested), "Could not read If (line 3): condition nested deeper than 64 levels"},
        {"condition too long", If(longChain), "condition longer than 4096 characters"},
        {"condition with a syntax error", If("(din1 and"), "Could not read If (line 3): BooleanParser"},
        {"abort condition nested too deep",
         "<Joint Nr=\"1\" velPercent=\"30\" AbortCondition=\"" + nested + "\" a1=\"10\"/>",
         "Could not read Joint (line 3): condition nested deeper than 64 levels"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteProgram("bad.xml", ProgramText(c.element + "\n"));
        DrainRelay();
        m_Ipo->LoadProgramSynchronous("bad.xml", true);
        EXPECT_FALSE(m_Ipo->IsProgramLoaded());
        EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR), Contains(HasSubstr(c.line)));
    }
}

TEST_F(ProgramNumbersTest, ConditionsWithinTheBoundsLoadPrepared)
{
    const std::string nested = std::string(64, '(') + "din1" + std::string(64, ')');
    WriteProgram("good.xml", ProgramText(If(nested) + "\n" + Linear("10") + "\n"));
    EXPECT_EQ(m_Ipo->LoadProgramSynchronous("good.xml", true), 0);
    EXPECT_TRUE(m_Ipo->IsProgramLoaded());
}

TEST(CommandConditionBounds, APrepareThatFailsLeavesTheEvaluatorRefusingToo)
{
    CommandCondition condition;
    std::string error;
    EXPECT_TRUE(condition.Prepare("din1 and not din2", error));
    EXPECT_FALSE(condition.Prepare(std::string(CommandCondition::MaxLength + 1, ' '), error));
    EXPECT_EQ(error, "condition longer than 4096 characters");
    // A command built in code parses at its first evaluation, under the same bounds.
    DataTypes::RobotState state;
    EXPECT_THROW(condition.Evaluate(std::string(70, '(') + "true" + std::string(70, ')'), nullptr, &state),
                 std::invalid_argument);
}

} // namespace
} // namespace ZorvanTest
