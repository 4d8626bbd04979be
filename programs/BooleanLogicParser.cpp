/*
 * Compiles a condition text into tokens once and evaluates them repeatedly against program
 * variables and the robot state. Setting an expression tokenises the lower-cased text, checks the
 * token order, then makes a trial run with placeholder values to find tokens a parse would not
 * reach. An evaluation replaces variables by values, folds number comparisons into truth values
 * and runs a recursive descent over the rest. Trial run and evaluation share the same working
 * lists and read position, so one parser serves one evaluation at a time. Failures leave as
 * exceptions, and an expression must be set before evaluating.
 */
#include "programs/BooleanLogicParser.h"

#include "programs/ProgramMemory.h"

#include "core/Log.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace Zorvan::BooleanLogicParser {

using Logging::LogLevel;

namespace {

// Conditions count inputs and signals from 1 while the state arrays count from 0, so "din64" reads
// dIns[63]. These limits are what keeps the index inside the range the conditions may use.
constexpr int kDigitalInputs = 64;
constexpr int kGlobalSignals = 100;
// Parentheses and "not" after an operator nest the parse; far beyond any
// real condition, and well within the stack.
constexpr int kMaxDepth = 500;

[[noreturn]] void SyntaxError() { throw std::invalid_argument("BooleanParser: Syntax Error!"); }

// An empty text passes SetExpression with a count of 0, because the trial run swallows this
// exception; it surfaces at the first Evaluate.
[[noreturn]] void EmptyExpression() { throw std::invalid_argument("BooleanLogicParser: empty expression!"); }

// The minus belongs to words, so "a-1" is one name and not a subtraction, and the dot keeps "p1.x"
// together as one token.
bool IsWordCharacter(char c) { return Parser::IsDigitOrLetter(c) || c == '.' || c == '-' || c == '#' || c == '_'; }

// text is prefix (of that length) followed by at least one character, all digits.
bool IsIndexedWord(const std::string& text, const char* prefix, std::size_t length)
{
    // At least one digit must follow the prefix, so a bare "din" is treated as an ordinary program
    // variable.
    if (text.size() <= length || text.compare(0, length, prefix) != 0)
        return false;
    for (std::size_t i = length; i < text.size(); ++i)
        if (!Parser::IsDigit(text[i]))
            return false;
    return true;
}

// The decimal number of an all-digit text, saturating at INT_MAX.
int ParseIndex(const std::string& text, std::size_t from)
{
    long long value = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        // Checking after every digit keeps value at or below INT_MAX before the next
        // multiplication, which therefore fits a long long however many digits follow. A saturated
        // number is then refused by the callers' range checks.
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(value);
}

// An input or signal number outside 1..limit: logged and thrown.
[[noreturn]] void RefuseIndex(const char* kind, int number, int limit)
{
    // For "din65" the text reads "invalid DIn number in condition (65 > 64)", for "din0" it reads
    // "invalid DIn number in condition (0 < 1)".
    char text[128];
    if (number < 1)
        std::snprintf(text, sizeof text, "invalid %s number in condition (%d < %d)", kind, number, 1);
    else
        std::snprintf(text, sizeof text, "invalid %s number in condition (%d > %d)", kind, number, limit);
    Log::instance()->addInternal(LogLevel::ERROR, "%s", text);
    throw std::runtime_error(text);
}

// True for the token types the parse works on. A number, a comparison or a variable still present
// after the folding step means that a comparison was incomplete.
bool IsLogicToken(TokenTypes type)
{
    switch (type) {
    case TokenTypes::TRUE:
    case TokenTypes::FALSE:
    case TokenTypes::NEGATION:
    case TokenTypes::AND:
    case TokenTypes::OR:
    case TokenTypes::OpenParenthesis:
    case TokenTypes::ClosedParenthesis: return true;
    default: return false;
    }
}

// Both sides have already been narrowed to float, so Equal is an exact match at float precision,
// without a tolerance.
bool Compare(TokenTypes comparison, float left, float right)
{
    switch (comparison) {
    case TokenTypes::Equal: return left == right;
    case TokenTypes::Bigger: return left > right;
    case TokenTypes::Smaller: return left < right;
    case TokenTypes::BiggerEqual: return left >= right;
    case TokenTypes::SmallerEqual: return left <= right;
    default: return false;
    }
}

Token Truth(bool value) { return Token(value ? TokenTypes::TRUE : TokenTypes::FALSE); }

Token Number(float value)
{
    Token token(TokenTypes::NUMBER);
    token.m_Value = value;
    return token;
}

} // namespace

const char* TokenTypeName(TokenTypes type)
{
    switch (type) {
    case TokenTypes::UNDEFINED: return "UNDEFINED";
    case TokenTypes::TRUE: return "TRUE";
    case TokenTypes::FALSE: return "FALSE";
    case TokenTypes::NEGATION: return "NEGATION";
    case TokenTypes::AND: return "AND";
    case TokenTypes::OR: return "OR";
    case TokenTypes::OpenParenthesis: return "OpenParenthesis";
    case TokenTypes::ClosedParenthesis: return "ClosedParenthesis";
    case TokenTypes::NUMBER: return "NUMBER";
    case TokenTypes::VARIABLE: return "VARIABLE";
    case TokenTypes::Equal: return "Equal";
    case TokenTypes::Bigger: return "Bigger";
    case TokenTypes::Smaller: return "Smaller";
    case TokenTypes::BiggerEqual: return "BiggerEqual";
    case TokenTypes::SmallerEqual: return "SmallerEqual";
    }
    return "UNDEFINED";
}

std::string Token::toString() const
{
    // This trailing space and the two in the formats below make up the three spaces between the
    // type and what follows it.
    const std::string type = std::string(TokenTypeName(m_Type)) + " ";
    char text[256];
    if (m_Type == TokenTypes::NUMBER)
        std::snprintf(text, sizeof text, "Token %s  Value: %.1f", type.c_str(), static_cast<double>(m_Value));
    else if (m_Type == TokenTypes::VARIABLE)
        std::snprintf(text, sizeof text, "Token %s  Name: %s", type.c_str(), m_Name.c_str());
    else
        std::snprintf(text, sizeof text, "Token %s  ", type.c_str());
    return text;
}

bool IsOperatorToken(const Token& token) { return token.m_Type == TokenTypes::AND || token.m_Type == TokenTypes::OR; }

bool IsComparaterToken(const Token& token)
{
    // Relies on the comparison types being numbered without a gap from Equal to SmallerEqual; an
    // enumerator inserted between them would count as a comparison too.
    const int type = static_cast<int>(token.m_Type);
    return type >= static_cast<int>(TokenTypes::Equal) && type <= static_cast<int>(TokenTypes::SmallerEqual);
}

bool IsBooleanValueToken(const Token& token)
{
    return token.m_Type == TokenTypes::TRUE || token.m_Type == TokenTypes::FALSE ||
        token.m_Type == TokenTypes::OpenParenthesis || token.m_Type == TokenTypes::ClosedParenthesis;
}

// ---- Character helpers ----------------------------------------------------------

std::string Parser::ToLowerCase(const std::string& text) { return Zorvan::Programs::ToLowerCase(text); }

// Upper-case letters do not count, which is why the expression is lower-cased before it is
// tokenised.
bool Parser::IsLetter(char c) { return c >= 'a' && c <= 'z'; }

bool Parser::IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Parser::IsDigitOrLetter(char c) { return IsDigit(c) || IsLetter(c); }

bool Parser::IsNumber(const std::string& text)
{
    for (char c : text)
        if (!IsDigit(c))
            return false;
    return true;
}

void Parser::PrintTokenVector(const std::vector<Token>& tokens)
{
    std::printf("\nTokenVector:\n");
    for (std::size_t i = 0; i < tokens.size(); ++i)
        std::printf("%zu: %s\n", i, tokens[i].toString().c_str());
    std::printf("\n");
}

void Parser::PrintTokenList(const std::vector<Token>& tokens)
{
    std::printf("\nTokenList Size %zu:\n", tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i)
        std::printf("%zu: %s\n", i, tokens[i].toString().c_str());
    std::printf("\n");
}

// ---- Tokens and syntax --------------------------------------------------------------

int Parser::SetExpression(const std::string& text)
{
    // The previous condition is discarded before the new text is checked, so it is not available
    // again after a throw.
    m_Tokens.clear();
    m_ResolvedTokens.clear();
    m_LogicTokens.clear();
    m_LogicPosition = 0;
    m_Expression = ToLowerCase(text);
    const int count = Tokenize();
    // Runs before the trial run so that a wrong token order or an unbalanced parenthesis is
    // reported with its own message, ahead of any unread text.
    CheckSyntax();
    RefuseUnread();
    // Inputs and signals are VARIABLE tokens too, so "din3" also creates the buffer although
    // evaluating it does not use it.
    const bool readsVariables = std::any_of(m_Tokens.begin(), m_Tokens.end(),
                                            [](const Token& token) { return token.m_Type == TokenTypes::VARIABLE; });
    if (readsVariables && !m_Variable)
        m_Variable = std::make_unique<Zorvan::Programs::MemoryPosition>();
    return count;
}

// Takes the longest run of word characters and moves position past it. Keywords must match the
// whole word, so "order" is a variable and not "or" followed by "der". Tokenize calls this on a
// character that can start a word, which guarantees progress.
Token Parser::ParseKeyword(std::size_t& position)
{
    const std::size_t start = position;
    bool hasLetter = false;
    while (position < m_Expression.size() && IsWordCharacter(m_Expression[position])) {
        hasLetter = hasLetter || IsLetter(m_Expression[position]);
        ++position;
    }
    const std::string word = m_Expression.substr(start, position - start);
    if (word == "true")
        return Token(TokenTypes::TRUE);
    if (word == "false")
        return Token(TokenTypes::FALSE);
    if (word == "and")
        return Token(TokenTypes::AND);
    if (word == "or")
        return Token(TokenTypes::OR);
    if (word == "not")
        return Token(TokenTypes::NEGATION);
    // A single letter makes the word a name: "-2.5" is a number, but "1e5" is a variable called
    // "1e5".
    if (!hasLetter)
        return Number(static_cast<float>(std::strtod(word.c_str(), nullptr)));
    Token variable(TokenTypes::VARIABLE);
    variable.m_Name = word;
    return variable;
}

int Parser::Tokenize()
{
    m_TokenText.clear();
    m_Dropped.clear();
    // Collects dropped characters as a quoted list such as "'&', '?'". Nothing is thrown yet;
    // RefuseUnread reports the list after the syntax check has passed.
    auto drop = [this](const std::string& what) {
        if (!m_Dropped.empty())
            m_Dropped += ", ";
        m_Dropped += "'" + what + "'";
    };
    const std::string& text = m_Expression;
    std::size_t position = 0;
    while (position < text.size()) {
        const char c = text[position];
        const std::size_t start = position;
        // The zero character stands for the end of the text, so the two-character operators can be
        // tested without a bounds check.
        const char next = position + 1 < text.size() ? text[position + 1] : '\0';
        Token token;
        switch (c) {
        case ' ': ++position; continue;
        case '!':
            token = Token(TokenTypes::NEGATION);
            ++position;
            break;
        case '(':
            token = Token(TokenTypes::OpenParenthesis);
            ++position;
            break;
        case ')':
            token = Token(TokenTypes::ClosedParenthesis);
            ++position;
            break;
        // There is no two-character form: "==" gives two Equal tokens and "!=" a NEGATION followed
        // by Equal, and CheckSyntax refuses both.
        case '=':
            token = Token(TokenTypes::Equal);
            ++position;
            break;
        case '>':
        case '<': {
            const bool orEqual = next == '=';
            if (c == '>')
                token = Token(orEqual ? TokenTypes::BiggerEqual : TokenTypes::Bigger);
            else
                token = Token(orEqual ? TokenTypes::SmallerEqual : TokenTypes::Smaller);
            position += orEqual ? 2 : 1;
            break;
        }
        case '&':
        case '|':
            if (next != c) {
                // A single '&' or '|' stands for nothing.
                drop(std::string(1, c));
                ++position;
                continue;
            }
            token = Token(c == '&' ? TokenTypes::AND : TokenTypes::OR);
            position += 2;
            break;
        default:
            // A dot may continue a word but not start one, so in ".5" the dot is dropped and the
            // expression is later refused.
            if (IsDigitOrLetter(c) || c == '_' || c == '-' || c == '#') {
                token = ParseKeyword(position);
                break;
            }
            // Tabs and line breaks are skipped silently like spaces. The cast is needed because
            // isspace is undefined for negative char values.
            if (std::isspace(static_cast<unsigned char>(c)) == 0)
                drop(std::string(1, c));
            ++position;
            continue;
        }
        // Both lists grow together, so entry i of m_TokenText is the start and length of token i.
        // RefuseUnread depends on this to quote the source text.
        m_Tokens.push_back(std::move(token));
        m_TokenText.emplace_back(start, position - start);
    }
    return static_cast<int>(m_Tokens.size());
}

// Walks the tokens with three flags saying which kinds may not come next, then checks the
// parentheses. Two values in a row are not caught here: "true false" passes and is refused by
// RefuseUnread, which names "false" as unread.
void Parser::CheckSyntax() const
{
    // An operator may not start the expression either: "and true" has no
    // left operand.
    bool noOperator = true;
    bool noComparison = false;
    bool noParenthesis = false;
    for (const Token& token : m_Tokens) {
        if (IsOperatorToken(token) && noOperator)
            SyntaxError();
        if (IsComparaterToken(token) && noComparison)
            SyntaxError();
        if (token.m_Type == TokenTypes::OpenParenthesis && noParenthesis)
            SyntaxError();
        switch (token.m_Type) {
        case TokenTypes::AND:
        case TokenTypes::OR:
        case TokenTypes::OpenParenthesis:
        case TokenTypes::NEGATION:
            noOperator = true;
            noComparison = true;
            noParenthesis = false;
            break;
        case TokenTypes::ClosedParenthesis:
            noOperator = false;
            // Parentheses enclose truth values and not numbers, so "(1) = 1" is refused here and
            // "1 < (2)" by the comparison case below.
            noComparison = true;
            noParenthesis = true;
            break;
        case TokenTypes::TRUE:
        case TokenTypes::FALSE:
        case TokenTypes::NUMBER:
        case TokenTypes::VARIABLE:
            noOperator = false;
            noComparison = false;
            noParenthesis = true;
            break;
        default:
            if (IsComparaterToken(token)) {
                noOperator = true;
                noComparison = true;
                noParenthesis = true;
            }
            break;
        }
    }
    // Counting in order matters, not just the totals: "true) and (true" has one of each, but its
    // closing parenthesis arrives while none is open.
    int open = 0;
    for (const Token& token : m_Tokens) {
        if (token.m_Type == TokenTypes::OpenParenthesis) {
            ++open;
        } else if (token.m_Type == TokenTypes::ClosedParenthesis) {
            if (open == 0)
                throw std::invalid_argument("BooleanParser: Missing (!");
            --open;
        }
    }
    if (open > 0)
        throw std::invalid_argument("BooleanParser: Missing )!");
}

void Parser::RefuseUnread()
{
    // The parse's shape depends only on the kinds of the tokens, so stand-in
    // values show what an evaluation will leave over.
    m_ResolvedTokens.clear();
    for (const Token& token : m_Tokens) {
        if (token.m_Type != TokenTypes::VARIABLE) {
            m_ResolvedTokens.push_back(token);
            continue;
        }
        const std::string& name = token.m_Name;
        // The name alone decides the kind: inputs and signals become truth values, everything else
        // a number. This must match the choice made in EvaluateVariables, or the trial run would
        // have a different shape from the real one.
        const bool input = IsIndexedWord(name, "din", 3) || IsIndexedWord(name, "gsig", 4);
        m_ResolvedTokens.push_back(input ? Token(TokenTypes::TRUE) : Number(0.0f));
    }
    EvaluateComparisons();
    std::size_t leftover = 0;
    // What fails here fails at every evaluation too, with its own text.
    if (OnlyLogicTokens()) {
        try {
            m_Depth = 0;
            Parse();
            // The parse consumes from the left, so what remains is a tail. Widths convert it back
            // to source tokens: in "true 1 < 2" one logic token of width 3 remains, so the unread
            // part starts at token 4 - 3 = 1 and is quoted as "1 < 2".
            for (std::size_t i = m_LogicPosition; i < m_LogicTokens.size(); ++i)
                leftover += m_LogicWidths[i];
        } catch (const std::exception&) {
            leftover = 0;
        }
    }
    m_ResolvedTokens.clear();
    m_LogicTokens.clear();
    m_LogicPosition = 0;

    std::string unread = m_Dropped;
    if (leftover > 0) {
        const std::size_t first = m_Tokens.size() - leftover;
        const std::size_t begin = m_TokenText[first].first;
        const std::size_t end = m_TokenText.back().first + m_TokenText.back().second;
        if (!unread.empty())
            unread += ", ";
        unread += "\"" + m_Expression.substr(begin, end - begin) + "\"";
    }
    if (!unread.empty())
        throw std::invalid_argument("BooleanParser: Condition \"" + m_Expression +
                                    "\" cannot be read whole, unread: " + unread);
}

// ---- Evaluation -------------------------------------------------------------------

bool Parser::Evaluate(Zorvan::Programs::ProgramMemory* memory, const DataTypes::RobotState& state)
{
    // Variables must be resolved first, because the comparison step folds only NUMBER tokens.
    EvaluateVariables(memory, state);
    EvaluateComparisons();
    // A lone number or number variable ends here: "x" passes SetExpression but has no truth value
    // of its own.
    if (!OnlyLogicTokens()) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "ERROR: BooleanParser - Invalid Condition, Comparison not solved!");
        throw std::invalid_argument("BooleanParser: Invalid Condition, Comparison not solved!");
    }
    // An exception leaves Parse without undoing its increment, so the depth has to be reset before
    // each run.
    m_Depth = 0;
    // An expression with tokens after its complete chain was refused when
    // it was set.
    return Parse();
}

// Returns true or throws, so the callers need not look at the result. Memory may be null as long
// as the condition reads only inputs, signals and constants, since those do not come here.
bool Parser::GetVariableFromProgramMemory(const std::string& name, Zorvan::Programs::MemoryPosition& out)
{
    if (m_Memory == nullptr) {
        Log::instance()->addInternal(LogLevel::ERROR, "BooleanParser: Memory not initialized!");
        throw std::runtime_error("BooleanParser: Memory not initialized");
    }
    if (m_Memory->TryGetVariable(name, out))
        return true;
    char text[512];
    std::snprintf(text, sizeof text, "BooleanParser: Could not find variable \"%s\"!", name.c_str());
    Log::instance()->addInternal(LogLevel::ERROR, "%s", text);
    throw std::invalid_argument(text);
}

// There is one buffer for all lookups. The next lookup overwrites it, so the callers return a
// plain float and keep no reference into it.
Zorvan::Programs::MemoryPosition& Parser::Variable()
{
    // Made with the expression; here only for tokens that came another way.
    if (!m_Variable)
        m_Variable = std::make_unique<Zorvan::Programs::MemoryPosition>();
    return *m_Variable;
}

float Parser::GetVariableNumberValue(const std::string& name)
{
    Zorvan::Programs::MemoryPosition& variable = Variable();
    GetVariableFromProgramMemory(name, variable);
    if (variable.m_Type != Zorvan::Programs::MemoryPosition::TypeNumber) {
        Log::instance()->addInternal(LogLevel::ERROR, "Memory: Variable %s is not a number variable!", name.c_str());
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    return static_cast<float>(variable.m_Value);
}

float Parser::GetVariablePositionElement(const std::string& name, const std::string& element)
{
    Zorvan::Programs::MemoryPosition& variable = Variable();
    GetVariableFromProgramMemory(name, variable);
    if (variable.m_Type != Zorvan::Programs::MemoryPosition::TypePosition) {
        Log::instance()->addInternal(LogLevel::ERROR, "Memory: Variable %s is not a position variable!", name.c_str());
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    const DataTypes::RobotState& state = variable.m_State;
    const std::string key = ToLowerCase(element);
    // One character selects the pose, two select an axis: "a" is the orientation value, "a1" the
    // first joint. The x, y and z values come from the last column of the tcp matrix, its
    // translation.
    if (key.size() == 1) {
        switch (key[0]) {
        case 'x': return state.tcp(0, 3);
        case 'y': return state.tcp(1, 3);
        case 'z': return state.tcp(2, 3);
        case 'a': return state.a;
        case 'b': return state.b;
        case 'c': return state.c;
        default: break;
        }
    } else if (key.size() == 2 && (key[0] == 'a' || key[0] == 'e')) {
        // A character that is not a digit gives a number outside both ranges and falls through to
        // the error. Joints a1 to a6 occupy indices 0 to 5 and the external axes follow, so e2 is
        // 5 + 2 = 7.
        const int number = key[1] - '0';
        if (key[0] == 'a' && number >= 1 && number <= 6)
            return state.targetJointPos[static_cast<std::size_t>(number - 1)];
        if (key[0] == 'e' && number >= 1 && number <= 3)
            return state.targetJointPos[static_cast<std::size_t>(5 + number)];
    }
    Log::instance()->addInternal(LogLevel::ERROR, "Memory: wrong element access: %s", key.c_str());
    throw std::invalid_argument("GetFromMemory: wrong element access");
}

void Parser::EvaluateVariables(Zorvan::Programs::ProgramMemory* memory, const DataTypes::RobotState& state)
{
    m_Memory = memory;
    m_ResolvedTokens.clear();
    // Every variable is read before any logic is applied, so an unknown variable throws even in
    // "true or x > 1", where it could not change the result.
    for (const Token& token : m_Tokens) {
        if (token.m_Type != TokenTypes::VARIABLE) {
            m_ResolvedTokens.push_back(token);
            continue;
        }
        const std::string& name = token.m_Name;
        // Tested before the program variables, so a program variable named "din5" cannot be read
        // as a number in a condition.
        if (IsIndexedWord(name, "din", 3)) {
            const int number = ParseIndex(name, 3);
            if (number < 1 || number > kDigitalInputs)
                RefuseIndex("DIn", number, kDigitalInputs);
            m_ResolvedTokens.push_back(Truth(state.dIns[static_cast<std::size_t>(number - 1)]));
        } else if (IsIndexedWord(name, "gsig", 4)) {
            const int number = ParseIndex(name, 4);
            if (number < 1 || number > kGlobalSignals)
                RefuseIndex("GSig", number, kGlobalSignals);
            m_ResolvedTokens.push_back(Truth(state.gSigs[static_cast<std::size_t>(number - 1)]));
        } else if (const std::size_t dot = name.find('.'); dot != std::string::npos) {
            m_ResolvedTokens.push_back(Number(GetVariablePositionElement(name.substr(0, dot), name.substr(dot + 1))));
        } else {
            m_ResolvedTokens.push_back(Number(GetVariableNumberValue(name)));
        }
    }
}

void Parser::EvaluateComparisons()
{
    m_LogicTokens.clear();
    m_LogicWidths.clear();
    m_LogicPosition = 0;
    const std::size_t count = m_ResolvedTokens.size();
    std::size_t i = 0;
    while (i < count) {
        const Token& first = m_ResolvedTokens[i];
        // The bounds test comes first because the later ones index up to i + 2. A folded result is
        // a truth value and is not compared again, so in "1 < 2 < 3" the second comparison stays
        // unsolved and Evaluate refuses it.
        if (i + 2 < count && first.m_Type == TokenTypes::NUMBER && IsComparaterToken(m_ResolvedTokens[i + 1]) &&
            m_ResolvedTokens[i + 2].m_Type == TokenTypes::NUMBER) {
            m_LogicTokens.push_back(
                Truth(Compare(m_ResolvedTokens[i + 1].m_Type, first.m_Value, m_ResolvedTokens[i + 2].m_Value)));
            m_LogicWidths.push_back(3);
            i += 3;
        } else {
            m_LogicTokens.push_back(first);
            m_LogicWidths.push_back(1);
            ++i;
        }
    }
}

bool Parser::OnlyLogicTokens() const
{
    for (const Token& token : m_LogicTokens)
        if (!IsLogicToken(token.m_Type))
            return false;
    return true;
}

// Reads one chain, an operand followed by operator and operand pairs, and leaves m_LogicPosition
// on the first token that does not continue it. It serves the whole expression, the inside of
// parentheses and a "not" after an operator.
bool Parser::Parse()
{
    if (m_LogicPosition >= m_LogicTokens.size())
        EmptyExpression();
    if (++m_Depth > kMaxDepth)
        throw std::invalid_argument("BooleanParser: Condition nested too deeply!");
    bool negate = false;
    // Repeated negations are handled in a loop and cancel in pairs. They apply to the first
    // operand alone: "not a or b" is (not a) or b.
    while (m_LogicPosition < m_LogicTokens.size() && m_LogicTokens[m_LogicPosition].m_Type == TokenTypes::NEGATION) {
        negate = !negate;
        ++m_LogicPosition;
    }
    bool result = ParseBoolean();
    if (negate)
        result = !result;
    while (m_LogicPosition < m_LogicTokens.size() && IsOperatorToken(m_LogicTokens[m_LogicPosition])) {
        const bool isAnd = m_LogicTokens[m_LogicPosition].m_Type == TokenTypes::AND;
        ++m_LogicPosition;
        if (m_LogicPosition >= m_LogicTokens.size())
            throw std::invalid_argument("BooleanParser: Missing expression after operand!");
        // The operand is parsed before it is combined, since the short-circuit of && and || would
        // otherwise skip its tokens and leave the position wrong. Without precedence, "true or
        // false and false" becomes (true or false) and false, which is false.
        const bool operand = ParseBoolean();
        result = isAnd ? (result && operand) : (result || operand);
    }
    --m_Depth;
    return result;
}

bool Parser::ParseBoolean()
{
    if (m_LogicPosition >= m_LogicTokens.size())
        EmptyExpression();
    switch (m_LogicTokens[m_LogicPosition].m_Type) {
    case TokenTypes::TRUE: ++m_LogicPosition; return true;
    case TokenTypes::FALSE: ++m_LogicPosition; return false;
    case TokenTypes::OpenParenthesis: {
        ++m_LogicPosition;
        const bool inner = Parse();
        // The inner chain stops at a closing parenthesis because that is not an operator; it is
        // consumed here, by the call that opened it.
        if (m_LogicPosition >= m_LogicTokens.size() ||
            m_LogicTokens[m_LogicPosition].m_Type != TokenTypes::ClosedParenthesis)
            throw std::invalid_argument("BooleanParser: Expecting closing parenthesis!");
        ++m_LogicPosition;
        return inner;
    }
    case TokenTypes::ClosedParenthesis: throw std::invalid_argument("BooleanParser: Unexpected closing parenthesis!");
    // The NEGATION is left for Parse to consume, which then takes the rest of the chain as well:
    // "false and not true or true" is false and ((not true) or true), which is false.
    case TokenTypes::NEGATION: return Parse();
    default: SyntaxError();
    }
}

// ---- Front end ----------------------------------------------------------------------

int BooleanLogicParserFrontend::SetExpression(const std::string& text)
{
    // Keeps the text with its original letter case for GetExpression, while the parser holds a
    // lower-cased copy. It is stored before the check, so it also names a text that was refused.
    m_Expression = text;
    return m_Parser.SetExpression(text);
}

bool BooleanLogicParserFrontend::GetCurrentResult(Zorvan::Programs::ProgramMemory* memory, DataTypes::RobotState* state)
{
    // The state is dereferenced for every condition, even a constant one, whereas a null memory is
    // refused only when a program variable is looked up.
    if (state == nullptr)
        throw std::invalid_argument("BooleanParser: no robot state to evaluate against");
    return m_Parser.Evaluate(memory, *state);
}

} // namespace Zorvan::BooleanLogicParser
