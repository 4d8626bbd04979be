#pragma once
// The condition language of robot programs (If, Loop, Wait and the abort
// conditions of motions), turned into tokens once and evaluated against
// the program variables and the robot state as often as a command asks:
//
//   true false and or not && || ! ( )   = > < >= <=
//   numbers, number variables, position elements "p1.x" (x y z a b c a1..a6
//   e1..e3), digital inputs "din<n>" (1..64), global signals "gsig<n>"
//   (1..100); letter case does not matter.
//
// Comparisons bind tightest (number, comparison, number, reduced left to
// right); "and" and "or" have equal precedence and combine from left to
// right; a leading "not" negates the first operand, a "not" after an
// operator the rest of the chain. Tokens after a complete chain, a single
// '&' or '|' and unknown characters are ignored (stored programs contain
// them); SetExpression names them in one WARN line.
//
// Threads: one evaluator belongs to one command on one interpreter thread
// ([tick]); variable reads go through the program memory's own lock. After
// the first evaluation the working lists are reused, so an evaluation
// allocates only for variable names longer than the short-string size.

#include "programs/MemoryPosition.h"

#include "core/RobotState.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Zorvan::Programs {
class ProgramMemory;
} // namespace Zorvan::Programs

namespace Zorvan::BooleanLogicParser {

enum class TokenTypes : int {
    UNDEFINED = 0,
    TRUE = 1,
    FALSE = 2,
    NEGATION = 3,
    AND = 4,
    OR = 5,
    OpenParenthesis = 6,
    ClosedParenthesis = 7,
    NUMBER = 8,
    VARIABLE = 9,
    Equal = 10,
    Bigger = 11,
    Smaller = 12,
    BiggerEqual = 13,
    SmallerEqual = 14,
};

// The type's name as toString writes it ("UNDEFINED", "TRUE", ...).
const char* TokenTypeName(TokenTypes type);

class Token {
public:
    Token() = default;
    explicit Token(TokenTypes type) : m_Type(type) {}

    // "Token <TYPE>   Value: %.1f" (NUMBER), "Token <TYPE>   Name: <name>"
    // (VARIABLE), "Token <TYPE>   " otherwise; at most 255 characters.
    std::string toString() const;

    TokenTypes m_Type = TokenTypes::UNDEFINED;
    std::string m_Name = "na"; // the word of a VARIABLE
    float m_Value = 0.0f; // the value of a NUMBER
};

bool IsOperatorToken(const Token& token); // AND, OR
bool IsComparaterToken(const Token& token); // Equal .. SmallerEqual
bool IsBooleanValueToken(const Token& token); // TRUE, FALSE, parentheses

class Parser {
public:
    // Lower-cases and tokenises the text and checks its syntax; returns the
    // token count. Throws std::invalid_argument "BooleanParser: Syntax
    // Error!", "BooleanParser: Missing (!" or "BooleanParser: Missing )!".
    int SetExpression(const std::string& text);
    // The value of the expression; throws std::invalid_argument or
    // std::runtime_error with the texts of the failure table (unknown
    // variable, wrong type or element, input or signal out of range,
    // unsolved comparison, empty expression, missing operand or parenthesis).
    bool Evaluate(Zorvan::Programs::ProgramMemory* memory, const DataTypes::RobotState& state);

    const std::vector<Token>& GetTokens() const { return m_Tokens; }

    // Diagnostics on standard output.
    static void PrintTokenVector(const std::vector<Token>& tokens);
    static void PrintTokenList(const std::vector<Token>& tokens);

    // Character helpers ('a'..'z' only count as letters).
    static std::string ToLowerCase(const std::string& text);
    static bool IsLetter(char c);
    static bool IsDigit(char c);
    static bool IsDigitOrLetter(char c);
    // Every character a digit (true for an empty text).
    static bool IsNumber(const std::string& text);

private:
    int Tokenize();
    Token ParseKeyword(std::size_t& position);
    void CheckSyntax() const;
    void EvaluateVariables(Zorvan::Programs::ProgramMemory* memory, const DataTypes::RobotState& state);
    void EvaluateComparisons();
    bool OnlyLogicTokens() const;
    bool Parse();
    bool ParseBoolean();
    bool GetVariableFromProgramMemory(const std::string& name, Zorvan::Programs::MemoryPosition& out);
    // The reused copy of a looked-up variable.
    Zorvan::Programs::MemoryPosition& Variable();
    float GetVariableNumberValue(const std::string& name);
    float GetVariablePositionElement(const std::string& name, const std::string& element);
    // Runs the reduction and the parse with stand-in values and refuses the
    // expression, naming what an evaluation would leave unread: a condition
    // judged on a part of itself (an interlock's second half dropped) is
    // never what its writer meant.
    void RefuseUnread();

    std::string m_Expression; // lower case
    std::vector<Token> m_Tokens; // kept between evaluations
    std::vector<Token> m_ResolvedTokens; // variables replaced by values
    std::vector<Token> m_LogicTokens; // comparisons replaced by truth values
    std::size_t m_LogicPosition = 0; // the parse consumes m_LogicTokens from here
    Zorvan::Programs::ProgramMemory* m_Memory = nullptr;

    // For the refusal: each token's text in m_Expression, the characters
    // the tokenizer dropped, and how many tokens each logic token stands for.
    std::vector<std::pair<std::size_t, std::size_t>> m_TokenText;
    std::string m_Dropped;
    std::vector<std::uint8_t> m_LogicWidths;
    std::vector<std::uint8_t> m_ResolvedWidths;
    // Reused copy of a looked-up variable, made with an expression that
    // reads variables (setup): a program's many constant conditions hold
    // none.
    std::unique_ptr<Zorvan::Programs::MemoryPosition> m_Variable;
    int m_Depth = 0; // nesting of the running parse
};

class BooleanLogicParserFrontend {
public:
    BooleanLogicParserFrontend() = default;

    // Stores the text and tokenises it; returns the token count; throws what
    // Parser::SetExpression throws.
    int SetExpression(const std::string& text);
    // [tick] Evaluates against the variables and a state (not null).
    bool GetCurrentResult(Zorvan::Programs::ProgramMemory* memory, DataTypes::RobotState* state);

    const std::string& GetExpression() const { return m_Expression; }

private:
    std::string m_Expression;
    Parser m_Parser;
};

} // namespace Zorvan::BooleanLogicParser
