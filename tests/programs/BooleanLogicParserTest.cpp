// The condition parser: one table of expressions with their results or
// exact error texts over a memory and a robot state, then its log lines.

#include "programs/BooleanLogicParser.h"

#include "ProgramsTestSupport.h"

#include <gmock/gmock.h>

#include <optional>
#include <stdexcept>

using namespace ZorvanTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Zorvan::BooleanLogicParser::BooleanLogicParserFrontend;
using Zorvan::BooleanLogicParser::Token;
using Zorvan::BooleanLogicParser::TokenTypes;
using Zorvan::Logging::LogLevel;

namespace {

// Feeds condition strings to the parser and checks the Boolean result, or the kind and exact text
// of the exception, against a small set of known variables, inputs and signals. The table drives
// one parameterized test, whose fixture fills the memory and the robot state before each row.
// Separate tests cover what a single row cannot show: repeated evaluation of one parsed condition,
// log lines, token texts and deep nesting. An expression is set first and evaluated afterwards,
// and an error may come from either step. Log checks drain the relay first, because it still holds
// earlier lines.
enum class Kind { Value, Invalid, Runtime };

struct ConditionCase {
    const char* expression;
    Kind kind;
    bool value; // Kind::Value
    const char* error; // otherwise: the exception's exact text
};

// GoogleTest finds this operator and prints the expression as the parameter of a failed row;
// without it the message would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ConditionCase& row) { return out << "\"" << row.expression << "\""; }

// The row keeps the bare pointers, so expressions and error texts must outlive the table, as
// string literals do.
constexpr ConditionCase True(const char* expression) { return {expression, Kind::Value, true, ""}; }
constexpr ConditionCase False(const char* expression) { return {expression, Kind::Value, false, ""}; }
constexpr ConditionCase Invalid(const char* expression, const char* error)
{
    return {expression, Kind::Invalid, false, error};
}
constexpr ConditionCase Runtime(const char* expression, const char* error)
{
    return {expression, Kind::Runtime, false, error};
}

const char* const kSyntax = "BooleanParser: Syntax Error!";
const char* const kUnsolved = "BooleanParser: Invalid Condition, Comparison not solved!";

// Operators have no precedence: "true or false and false" is (true or false) and false, hence
// false. A "not" after an operator needs care: "false and not true or true" is expected to be
// false, which fits false and (not true or true) but not (false and not true) or true. Input and
// signal numbers start at 1, and one too large for an int is reported as 2147483647 instead of
// wrapping into the valid range.
const ConditionCase kConditions[] = {
    // Literals, letter case and blanks.
    True("TRUE"),
    True("True"),
    True("  true  "),
    False("false"),
    // Comparisons with number variables (x = 7, five = 5) and literals.
    True("x > 5"),
    False("five > 5"),
    True("five >= 5"),
    True("FIVE <= 5"),
    False("five < 5"),
    True("five = 5"),
    True("-2.5 < 0"),
    True("5-3 = 5"),
    False("x = five"),
    // Position elements of p1 (z = 100, a = 10, a6 = 60, e3 = 90).
    True("p1.z <= 100"),
    False("p1.z < 100"),
    True("P1.A = 10"),
    True("p1.a6 = 60"),
    True("p1.e3 = 90"),
    Invalid("p1.q > 0", "GetFromMemory: wrong element access"),
    Invalid("x.z > 0", "GetFromMemory: wrong var type"),
    Invalid("p1 > 0", "GetFromMemory: wrong var type"),
    // Digital inputs (3 and 64 set) and global signals (100 set).
    True("din3"),
    False("din2"),
    True("din64"),
    True("DIN3 and not din1"),
    Runtime("din65 = 1", "invalid DIn number in condition (65 > 64)"),
    Runtime("din0", "invalid DIn number in condition (0 < 1)"),
    Runtime("din99999999999", "invalid DIn number in condition (2147483647 > 64)"),
    True("gsig100"),
    False("gsig1"),
    Runtime("gsig101", "invalid GSig number in condition (101 > 100)"),
    Runtime("gsig0", "invalid GSig number in condition (0 < 1)"),
    Invalid("dinner > 0", "BooleanParser: Could not find variable \"dinner\"!"),
    // And and or left to right, not, parentheses.
    False("true or false and false"),
    True("true or (false and false)"),
    False("not true and false"),
    False("false and not true or true"),
    True("false or not true or true"),
    True("not not true"),
    True("true && !false"),
    True("false || true"),
    True("(x > 5) and (din3 or din2)"),
    False("!(true)"),
    // Comparisons that stay unsolved.
    Invalid("5 > 3 > 1", kUnsolved),
    Invalid("7", kUnsolved),
    Invalid("din1 > 0", kUnsolved),
    // Syntax.
    Invalid("a != b", kSyntax),
    Invalid("x == 1", kSyntax),
    Invalid("x => 1", kSyntax),
    Invalid("and true", kSyntax),
    Invalid("or false", kSyntax),
    Invalid("true and or false", kSyntax),
    Invalid("true (false)", kSyntax),
    Invalid("(true", "BooleanParser: Missing )!"),
    Invalid("true)", "BooleanParser: Missing (!"),
    Invalid("true and", "BooleanParser: Missing expression after operand!"),
    Invalid("", "BooleanLogicParser: empty expression!"),
    Invalid("not", "BooleanLogicParser: empty expression!"),
    Invalid("()", "BooleanParser: Unexpected closing parenthesis!"),
    // A condition that cannot be read whole is refused, never judged on
    // the part that was read: a single '&' or '|', a forgotten operator,
    // a character that stands for nothing.
    Invalid("true false", "BooleanParser: Condition \"true false\" cannot be read whole, unread: \"false\""),
    Invalid("false & true", "BooleanParser: Condition \"false & true\" cannot be read whole, unread: '&', \"true\""),
    Invalid("true | false", "BooleanParser: Condition \"true | false\" cannot be read whole, unread: '|', \"false\""),
    Invalid("gsig1 & gsig2", "BooleanParser: Condition \"gsig1 & gsig2\" cannot be read whole, unread: '&', \"gsig2\""),
    Invalid("x = 7 x = 2", "BooleanParser: Condition \"x = 7 x = 2\" cannot be read whole, unread: \"x = 2\""),
    Invalid("din1 + 2 > 1", "BooleanParser: Condition \"din1 + 2 > 1\" cannot be read whole, unread: '+', \"2 > 1\""),
    // Unknown variables.
    Invalid("foo", "BooleanParser: Could not find variable \"foo\"!"),
    Invalid("1e3 > 0", "BooleanParser: Could not find variable \"1e3\"!"),
};

// Serves TEST_P and TEST_F alike. The TEST_F cases have no parameter, so SetUp and Run must not
// call GetParam.
class ConditionTest : public ProgramMemoryTest, public ::testing::WithParamInterface<ConditionCase> {
protected:
    void SetUp() override
    {
        // The third argument is true here, where a variable is set for the first time, and false
        // where the tests overwrite it.
        Memory().SetVariableSingle("x", 7.0, true, false);
        Memory().SetVariableSingle("five", 5.0, true, false);
        // The rows rely on these numbers: z = 100 sits exactly on the limit that tells "<=" from
        // "<", and a6 and e3 are the sixth and ninth entries of the joint list.
        DataTypes::RobotState p1 = PositionState(10, 20, 100, 10, 0, 0, {10, 20, 30, 40, 50, 60, 70, 80, 90});
        Memory().SetVariablePos("p1", p1, true, StoreContentType::Both, false);
        // The arrays count from 0 and conditions from 1: index 2 is din3, 63 is din64 and 99 is
        // gsig100.
        m_Cycle.dIns[2] = true;
        m_Cycle.dIns[63] = true;
        m_Cycle.gSigs[99] = true;
    }

    // The result, or the kind and text of the exception.
    std::pair<std::optional<bool>, std::string> Run(const std::string& expression, Kind& thrown)
    {
        BooleanLogicParserFrontend parser;
        // Both calls stand inside the try, since syntax and lookup errors need not come from the
        // same one. An exception of another type passes through and fails the test.
        try {
            parser.SetExpression(expression);
            return {parser.GetCurrentResult(&Memory(), &m_Cycle), ""};
        } catch (const std::invalid_argument& e) {
            // Written only on an exception, so a caller that wants to tell success from failure
            // must start with Kind::Value.
            thrown = Kind::Invalid;
            return {std::nullopt, e.what()};
        } catch (const std::runtime_error& e) {
            thrown = Kind::Runtime;
            return {std::nullopt, e.what()};
        }
    }

    // Handed to the parser by pointer, so a test can switch an input between two evaluations.
    DataTypes::RobotState m_Cycle;
};

TEST_P(ConditionTest, EvaluatesToItsResultOrItsError)
{
    const ConditionCase& row = GetParam();
    Kind thrown = Kind::Value;
    const auto [result, error] = Run(row.expression, thrown);
    EXPECT_EQ(thrown, row.kind) << error;
    if (row.kind == Kind::Value) {
        // Stops the test before an empty optional would be dereferenced.
        ASSERT_TRUE(result.has_value()) << error;
        EXPECT_EQ(*result, row.value);
    } else {
        EXPECT_EQ(error, row.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, ConditionTest, ::testing::ValuesIn(kConditions));

TEST_F(ConditionTest, AParsedConditionSeesFreshValuesAtEveryEvaluation)
{
    BooleanLogicParserFrontend parser;
    // Nine tokens: x, >, 5, and, p1.z, <=, 100, or, din1.
    EXPECT_EQ(parser.SetExpression("x > 5 and p1.z <= 100 or din1"), 9);
    EXPECT_TRUE(parser.GetCurrentResult(&Memory(), &m_Cycle));
    // With x = 3 the comparison fails, and din1 is still off, so both sides of the "or" are false.
    Memory().SetVariableSingle("x", 3.0, false, false);
    EXPECT_FALSE(parser.GetCurrentResult(&Memory(), &m_Cycle));
    // din1 alone now makes the condition true, which shows that the "or" applies to the whole part
    // before it: (false and true) or true.
    m_Cycle.dIns[0] = true;
    EXPECT_TRUE(parser.GetCurrentResult(&Memory(), &m_Cycle));
    // With z = 101 the position comparison is the one that fails: x is back above 5 and din1 is
    // off again.
    Memory().SetVariablePosCart("p1", false, 0, 0, 101, 0, 0, 0, 0, 0, 0);
    m_Cycle.dIns[0] = false;
    Memory().SetVariableSingle("x", 9.0, false, false);
    EXPECT_FALSE(parser.GetCurrentResult(&Memory(), &m_Cycle));
}

TEST_F(ConditionTest, FailuresAreLoggedWithTheirTexts)
{
    Kind thrown = Kind::Value;
    // Discards what was logged before, since the list below must match in number and order.
    DrainRelay();
    Run("foo", thrown);
    Run("p1.q > 0", thrown);
    Run("x.z > 0", thrown);
    Run("p1 = 1", thrown);
    Run("din65", thrown);
    Run("7", thrown);
    // One line for each of the six runs, in their order. Log and exception texts are worded
    // separately: p1.q throws "GetFromMemory: wrong element access", while the log also names the
    // element.
    EXPECT_THAT(LogTexts(LogLevel::ERROR),
                ElementsAre("BooleanParser: Could not find variable \"foo\"!", "Memory: wrong element access: q",
                            "Memory: Variable x is not a position variable!",
                            "Memory: Variable p1 is not a number variable!",
                            "invalid DIn number in condition (65 > 64)",
                            "ERROR: BooleanParser - Invalid Condition, Comparison not solved!"));

    BooleanLogicParserFrontend parser;
    parser.SetExpression("x > 1");
    try {
        // The missing memory is noticed at evaluation, not while parsing.
        parser.GetCurrentResult(nullptr, &m_Cycle);
        ADD_FAILURE() << "expected a refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "BooleanParser: Memory not initialized");
    }
    // The logged text ends with an exclamation mark, the exception's text does not.
    EXPECT_THAT(LogTexts(LogLevel::ERROR), ElementsAre("BooleanParser: Memory not initialized!"));
}

TEST_F(ConditionTest, AConditionReadWholeLogsNothing)
{
    BooleanLogicParserFrontend parser;
    DrainRelay();
    parser.SetExpression("(true) and (x > 5)");
    // The tab counts as a blank between tokens.
    parser.SetExpression("din3\t|| gsig1");
    EXPECT_TRUE(parser.GetCurrentResult(&Memory(), &m_Cycle));
    EXPECT_THAT(LogTexts(LogLevel::WARN), IsEmpty());
    EXPECT_THAT(LogTexts(LogLevel::ERROR), IsEmpty());
}

TEST(BooleanLogicParserTest, TokensDescribeThemselves)
{
    BooleanLogicParserFrontend parser;
    // Eight tokens: the minus sign belongs to the number -2.5, while each parenthesis counts as
    // one.
    EXPECT_EQ(parser.SetExpression("p1.x >= -2.5 && (not din3)"), 8);
    Token number(TokenTypes::NUMBER);
    // Exactly representable as a float, so the printed text has no rounding digits.
    number.m_Value = -2.5f;
    EXPECT_EQ(number.toString(), "Token NUMBER   Value: -2.5");
    Token variable(TokenTypes::VARIABLE);
    variable.m_Name = "p1.x";
    EXPECT_EQ(variable.toString(), "Token VARIABLE   Name: p1.x");
    // An operator has neither value nor name, but the blanks after its type name remain part of
    // the text.
    EXPECT_EQ(Token(TokenTypes::BiggerEqual).toString(), "Token BiggerEqual   ");
    EXPECT_EQ(Token().toString(), "Token UNDEFINED   ");
}

TEST(BooleanLogicParserTest, DeepNestingIsRefusedWithoutExhaustingTheStack)
{
    std::string deep;
    for (int i = 0; i < 20000; ++i)
        deep += "(";
    deep += "true";
    for (int i = 0; i < 20000; ++i)
        deep += ")";
    BooleanLogicParserFrontend parser;
    // Outside the try on purpose: the nesting has to be accepted here and refused only by the
    // evaluation.
    parser.SetExpression(deep);
    DataTypes::RobotState state;
    // Declared before the memory that is built on it, so it is destroyed after it.
    Zorvan::StateSingleton stateObject;
    ProgramMemory memory(stateObject);
    try {
        parser.GetCurrentResult(&memory, &state);
        ADD_FAILURE() << "expected a refusal";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "BooleanParser: Condition nested too deeply!");
    }
    // A long flat chain is fine.
    std::string chain = "true";
    // Each "and not false" leaves the result true, so the expected value is true for a chain of
    // this form of any length.
    for (int i = 0; i < 300; ++i)
        chain += " and not false";
    // Uses the parser that has just thrown, so a refusal must leave it ready for another
    // expression.
    parser.SetExpression(chain);
    EXPECT_TRUE(parser.GetCurrentResult(&memory, &state));
}

} // namespace
