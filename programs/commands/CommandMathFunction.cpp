/*
 * Performs one arithmetic step on program variables: the first operand is both input and
 * destination, the second is a number, a variable or an element such as "place.x". Operand texts
 * are analysed once by Prepare and cached, so the cyclic EvaluateLogic mostly works on ready flags
 * and slots. It chooses between a number, a whole position and one element of a position as the
 * target, computes with Apply, VectorWithScalar or VectorWithVector, and stores the result. Errors
 * are thrown before the store, so a failed step leaves the program memory unchanged.
 */
#include "programs/commands/CommandMathFunction.h"

#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

namespace {

// Every member the scalar operations act on, in slot order.
template <typename F>
void ForEachElement(DataTypes::RobotState& state, F&& f)
{
    // The 15 slots are the three translation values, the three angles and the nine joints.
    // PositionElement returns a reference, so f changes the state in place.
    for (int slot = 0; slot < 15; ++slot)
        f(PositionElement(state, slot));
}

// The offending text goes to the log only; the exception carries a fixed message. Callers rely on
// this function not returning.
[[noreturn]] void ThrowWrongElement(const std::string& element)
{
    Log::instance()->addInternal(LogLevel::ERROR, "Memory: wrong element access: %s", element.c_str());
    throw std::invalid_argument("GetFromMemory: wrong element access");
}

} // namespace

// Runs of delimiters count as one, and leading or trailing ones give no empty piece: "a..b." split
// at "." yields "a" and "b". An empty text, or one made of delimiters alone, yields no pieces, so
// callers must check the size before indexing.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> pieces;
    std::size_t begin = text.find_first_not_of(delimiters);
    while (begin != std::string::npos) {
        const std::size_t end = text.find_first_of(delimiters, begin);
        pieces.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        // Once the last piece is taken, begin becomes npos and ends the loop. Otherwise the search
        // goes on from the delimiter just found.
        begin = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
    return pieces;
}

CommandMathFunction::CommandMathFunction() { m_TypeName = "CommandMathFunction"; }

std::string CommandMathFunction::ToString() const
{
    char text[1024];
    std::snprintf(text, sizeof text, "Command Math %s FirstOp: %s SecondOp: %s - Pre: %d - Succ: %d %d %d",
                  m_Function.c_str(), m_FirstOperand.c_str(), m_SecondOperand.c_str(), m_Predecessor, m_Successor1,
                  m_Successor2, m_Successor3);
    return text;
}

void CommandMathFunction::ReadXMLSpecific(tinyxml2::XMLElement* element, bool)
{
    try {
        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        const char* function = element->Attribute("Function");
        const char* first = element->Attribute("FirstOperand");
        const char* second = element->Attribute("SecondOperand");
        if (function == nullptr || first == nullptr || second == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandMathFunction, incomplete arguments");
            return;
        }
        // All three texts are folded to lower case, so "Place.X" and "place.x" mean the same, and
        // the program memory is asked for the lower-case name.
        m_Function = ToLowerCase(function);
        m_FirstOperand = ToLowerCase(first);
        m_SecondOperand = ToLowerCase(second);
        m_Valid = true;
        Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Math %s FirstOp: %s SecondOp: %s", nr,
                                     m_Function.c_str(), m_FirstOperand.c_str(), m_SecondOperand.c_str());
        // Analysing at load time means the first evaluation finds its texts unchanged and skips
        // the parsing. An exception here still ends with the command marked invalid.
        Prepare();
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read Math command: %s", e.what());
    }
}

// A name that is not known gives Unknown instead of an exception. The exception comes from the
// calculation, when the command is evaluated.
CommandMathFunction::Function CommandMathFunction::ParseFunction(const std::string& name)
{
    // Lower-cased here too: a command built without reading may carry any case.
    const std::string lower = ToLowerCase(name);
    if (lower == "add")
        return Function::Add;
    if (lower == "subtract")
        return Function::Subtract;
    if (lower == "set")
        return Function::Set;
    if (lower == "multiply")
        return Function::Multiply;
    if (lower == "divide")
        return Function::Divide;
    if (lower == "modulus")
        return Function::Modulus;
    return Function::Unknown;
}

// Set ignores a and returns b. The remainder takes the sign of a: -7 modulus 3 gives -1, not 2.
// Division by zero is not caught: in IEEE arithmetic 5 / 0 gives infinity and 5 modulus 0 gives
// NaN.
float CommandMathFunction::Apply(Function function, float a, float b)
{
    switch (function) {
    case Function::Add: return a + b;
    case Function::Subtract: return a - b;
    case Function::Set: return b;
    case Function::Multiply: return a * b;
    case Function::Divide: return a / b;
    case Function::Modulus: return std::fmod(a, b);
    default: throw std::invalid_argument("Unknown operation in MathOperator!");
    }
}

// Parses the function name on each call, so it follows a changed m_Function at once. EvaluateLogic
// uses the cached m_Parsed instead.
float CommandMathFunction::Operation(float a, float b) const { return Apply(ParseFunction(m_Function), a, b); }

// The calculation runs in float even though the interface is double, which leaves about seven
// significant digits: 16777217 enters as 16777216.
double CommandMathFunction::CalculateScalar(double a, double b) const
{
    return static_cast<double>(Operation(static_cast<float>(a), static_cast<float>(b)));
}

DataTypes::RobotState CommandMathFunction::CalculateVector(const DataTypes::RobotState& p,
                                                           const DataTypes::RobotState& q) const
{
    return VectorWithVector(ParseFunction(m_Function), p, q);
}

DataTypes::RobotState CommandMathFunction::CalculateVector(const DataTypes::RobotState& p, double s) const
{
    return VectorWithScalar(ParseFunction(m_Function), p, s);
}

DataTypes::RobotState CommandMathFunction::VectorWithVector(Function function, const DataTypes::RobotState& p,
                                                            const DataTypes::RobotState& q)
{
    // Starting from a copy of p keeps whatever the chosen operation does not touch.
    DataTypes::RobotState result = p;
    switch (function) {
    case Function::Add:
    case Function::Subtract: {
        // The translation, the angles and the joints; the TCP rotation stays.
        const float sign = function == Function::Add ? 1.0f : -1.0f;
        // One loop serves both operations through the sign: 10 subtract 4 is computed as 10 + (-1
        // * 4) = 6.
        for (int slot = 0; slot < 15; ++slot)
            PositionElement(result, slot) += sign * PositionElement(q, slot);
        break;
    }
    case Function::Set:
        // Set takes the whole matrix, so here the TCP rotation does follow q, together with the
        // angles that belong to it.
        result.tcp = q.tcp;
        result.a = q.a;
        result.b = q.b;
        result.c = q.c;
        result.targetJointPos = q.targetJointPos;
        break;
    case Function::Multiply:
    case Function::Divide:
    case Function::Modulus: throw std::invalid_argument("Invalid operation in MathOperator");
    default: throw std::invalid_argument("Unknown operation in MathOperator");
    }
    return result;
}

// Scales all 15 slots alike: with Multiply and s = 0.5, an x of 100 becomes 50 and a joint at 90
// becomes 45. Adding or setting one number across a whole position is refused; such a change needs
// an element as the target.
DataTypes::RobotState CommandMathFunction::VectorWithScalar(Function function, const DataTypes::RobotState& p, double s)
{
    DataTypes::RobotState result = p;
    switch (function) {
    case Function::Multiply:
        ForEachElement(result, [s](float& v) { v = static_cast<float>(static_cast<double>(v) * s); });
        break;
    case Function::Divide:
        ForEachElement(result, [s](float& v) { v = static_cast<float>(static_cast<double>(v) / s); });
        break;
    case Function::Modulus:
        ForEachElement(result, [s](float& v) { v = static_cast<float>(std::fmod(static_cast<double>(v), s)); });
        break;
    case Function::Add:
    case Function::Subtract:
    case Function::Set: throw std::invalid_argument("Invalid operation in MathOperator");
    default: throw std::invalid_argument("Unknown operation in MathOperator");
    }
    return result;
}

// Fills all fields of the operand, so nothing of an earlier text remains. "place.x" gives the
// variable "place" and the element "x"; a third piece, as in "place.x.y", is ignored. "1.5" is a
// number but also has a dot and two pieces, so isNumber must be tested before hasDot.
void CommandMathFunction::Analyse(const std::string& text, Operand& operand)
{
    operand.text = text;
    operand.hasDot = text.find('.') != std::string::npos;
    // A number as "%f" reads it ("2abc" is 2), but only when it begins like
    // one: "%f" also reads "inf" and "nan", which would turn variables such
    // as "infeed" or "nancy" into infinity and NaN.
    std::size_t first = 0;
    // The cast to unsigned char is needed because isspace and isdigit are undefined for negative
    // char values, which non-ASCII text can produce.
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first])))
        ++first;
    const char lead = first < text.size() ? text[first] : '\0';
    const bool numeric = std::isdigit(static_cast<unsigned char>(lead)) || lead == '+' || lead == '-' || lead == '.';
    float number = 0.0f;
    // The lead character alone is not enough: "-" or "-abc" passes that test, but sscanf reads no
    // number from it, so it stays a name.
    operand.isNumber = numeric && std::sscanf(text.c_str(), "%f", &number) == 1;
    operand.number = operand.isNumber ? number : 0.0f;
    const std::vector<std::string> pieces = SplitString(text, ".");
    operand.twoPieces = operand.hasDot && pieces.size() >= 2;
    operand.variable = pieces.empty() ? std::string() : pieces[0];
    operand.element = operand.twoPieces ? ToLowerCase(pieces[1]) : std::string();
    // The slot is -1 for a text without two pieces. Readers treat a negative slot as an element
    // that does not exist.
    operand.slot = operand.twoPieces ? PositionElementSlot(operand.element) : -1;
}

void CommandMathFunction::Prepare()
{
    // The texts serve as the cache key, so changing an operand or the function after loading
    // triggers a new analysis. The flag covers the case of empty operands, which would match the
    // empty cache before anything was analysed.
    if (m_Prepared && m_First.text == m_FirstOperand && m_Second.text == m_SecondOperand &&
        m_PreparedFunction == m_Function)
        return;
    Analyse(m_FirstOperand, m_First);
    Analyse(m_SecondOperand, m_Second);
    m_PreparedFunction = m_Function;
    m_Parsed = ParseFunction(m_Function);
    m_Prepared = true;
}

void CommandMathFunction::ReadVariable(const std::string& name, MemoryPosition& out) const
{
    if (m_ProgramMemory == nullptr) {
        Log::addError("ERROR in CMD: memory not initialized!");
        throw std::logic_error("Command: memory not initialized");
    }
    if (!m_ProgramMemory->TryGetVariable(name, out))
        throw ProgramMemory::VariableNotDefined(name);
    // Callers may therefore assume a position or a number once this returns; they still have to
    // tell the two apart.
    if (out.m_Type != MemoryPosition::TypePosition && out.m_Type != MemoryPosition::TypeNumber)
        throw std::invalid_argument("Variable not defined");
}

// Reads the whole variable into scratch and returns one element of it. The checks run in a fixed
// order: shape of the text, variable, type, slot. An undefined variable is thus reported before an
// unknown element name.
float CommandMathFunction::ReadElement(const Operand& operand, MemoryPosition& scratch) const
{
    // "place." or ".x" names no element: refused before anything is read.
    if (!operand.twoPieces)
        ThrowWrongElement(operand.text);
    if (m_ProgramMemory == nullptr || !m_ProgramMemory->TryGetVariable(operand.variable, scratch)) {
        // The base reports a missing variable (and a missing memory) with its own line.
        GetVariableFromProgramMemory(operand.variable, &scratch);
    }
    if (scratch.m_Type != MemoryPosition::TypePosition) {
        Log::instance()->addInternal(LogLevel::ERROR, "Memory: Variable %s is not a position variable!",
                                     operand.variable.c_str());
        throw std::invalid_argument("GetFromMemory: wrong variable type");
    }
    if (operand.slot < 0)
        ThrowWrongElement(operand.element);
    return PositionElement(scratch.m_State, operand.slot);
}

// The order of the tests matters. A literal comes first, since "1.5" would otherwise be taken for
// an element. A number variable comes next, so one with a dot in its name wins over an element of
// the same spelling. A plain position variable matches none of them and is refused.
float CommandMathFunction::SecondScalar()
{
    if (m_Second.isNumber)
        return m_Second.number;
    if (m_ProgramMemory != nullptr && m_ProgramMemory->GetVariableType(m_Second.text) == MemoryPosition::TypeNumber) {
        ReadVariable(m_Second.text, m_Other);
        return static_cast<float>(m_Other.m_Value);
    }
    if (m_Second.hasDot)
        return ReadElement(m_Second, m_Other);
    throw std::invalid_argument("Invalid second operand, must be scalar");
}

int CommandMathFunction::EvaluateLogic(int, DataTypes::RobotState*)
{
    if (m_ProgramMemory == nullptr) {
        Log::addError("ERROR in CMD: memory not initialized!");
        throw std::logic_error("Command: memory not initialized");
    }
    Prepare();
    const Function function = m_Parsed;

    // Without a dot the first operand names a whole variable, and its stored type decides between
    // scalar and position arithmetic.
    if (!m_First.hasDot) {
        if (m_ProgramMemory->GetVariableType(m_First.text) == MemoryPosition::TypeNumber) {
            ReadVariable(m_First.text, m_Target);
            const float a = static_cast<float>(m_Target.m_Value);
            // The second operand is read into m_Other, so m_Target survives even when both name
            // the same variable: with a at 4, adding a to a gives 8.
            const float b = SecondScalar();
            const float r = Apply(function, a, b);
            m_Target.m_Name = m_First.text;
            m_Target.m_Type = MemoryPosition::TypeNumber;
            m_Target.m_Value = static_cast<double>(r);
            m_Target.m_IsSystem = false;
            m_Target.m_IsPersistent = false;
            m_ProgramMemory->SetVariable(m_Target, StoreContentType::Unchanged, true);
            return m_Successor1;
        }
        // A position target.
        ReadVariable(m_First.text, m_Target);
        // These are exactly the three cases SecondScalar accepts, so it does not fail here for a
        // position given as a whole. The literal is tested first, which saves a memory lookup
        // under that text.
        const bool scalar = m_Second.isNumber ||
            m_ProgramMemory->GetVariableType(m_Second.text) == MemoryPosition::TypeNumber || m_Second.hasDot;
        if (scalar) {
            const float s = SecondScalar();
            m_Target.m_State = VectorWithScalar(function, m_Target.m_State, static_cast<double>(s));
        } else {
            // Number variables were sorted out above, so ReadVariable either delivers a position
            // here or throws.
            ReadVariable(m_Second.text, m_Other);
            m_Target.m_State = VectorWithVector(function, m_Target.m_State, m_Other.m_State);
        }
        m_Target.m_Name = m_First.text;
        m_Target.m_Type = MemoryPosition::TypePosition;
        m_Target.m_Value = 0.0;
        m_Target.m_IsSystem = false;
        m_Target.m_IsPersistent = false;
        m_ProgramMemory->SetVariable(m_Target, StoreContentType::Both, true);
        return m_Successor1;
    }

    // An element target.
    const float a = ReadElement(m_First, m_Target);
    const float b = SecondScalar();
    const float r = Apply(function, a, b);
    // The whole position is read and only one slot replaced, so the other elements go back as they
    // were: with place.x at 100, adding 5 stores 105 and leaves y alone.
    ReadVariable(m_First.variable, m_Target);
    PositionElement(m_Target.m_State, m_First.slot) = r;
    m_ProgramMemory->SetVariable(m_Target, StoreContentType::Both, true);
    return m_Successor1;
}

} // namespace Zorvan::Programs
