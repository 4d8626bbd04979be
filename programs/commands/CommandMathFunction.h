#pragma once
// MathOperator: combines a target (a number variable, a position variable
// or one element of a position variable) with a second operand and writes
// the result back into the target; hands on at once. The target is never
// created.
//
// Operands (lower-cased when read, so PLACE.X is place.x):
//   number literal   "2.5", a text beginning with a digit, sign or point
//                    that "%f" reads a number from ("2abc" is 2; "infeed"
//                    is a name; second operand only)
//   number variable  "counter"
//   position         "place"
//   element          "place.x": x y z a b c a1..a6 e1..e3
// Functions: add, subtract, set, multiply, divide, modulus (any case).
// Number targets take a scalar; a position takes another position (add,
// subtract, set) or a scalar (multiply, divide, modulus).
//
// Element: MathOperator Nr Function FirstOperand SecondOperand.
// Threads: [setup] ReadXML; [tick] EvaluateLogic, which allocates nothing
//          once it has run with the same operands.

#include "programs/MemoryPosition.h"
#include "programs/commands/Command.h"

#include <string>
#include <vector>

namespace Zorvan::Programs {

// The pieces of text between any of the delimiter characters, in order,
// empty pieces dropped ("place..x" gives place and x).
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);

class CommandMathFunction : public LogicCommand {
public:
    CommandMathFunction();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // Throws std::invalid_argument with "Invalid second operand, must be
    // scalar", "Invalid operation in MathOperator", "Unknown operation in
    // MathOperator!" (number targets) or "Unknown operation in
    // MathOperator" (positions), and what the variable reads throw.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    // m_Function on two scalars in single precision; divide by 0 gives an
    // infinity or NaN, modulus has the sign of a.
    float Operation(float a, float b) const;
    double CalculateScalar(double a, double b) const;
    // Position with position: add and subtract act on x, y, z, the angles
    // and the nine joints (not the TCP rotation); set copies q's TCP
    // matrix, angles and joints. Everything else stays p's.
    DataTypes::RobotState CalculateVector(const DataTypes::RobotState& p, const DataTypes::RobotState& q) const;
    // Position with scalar: multiply, divide, modulus of x, y, z, the angles
    // and the nine joints.
    DataTypes::RobotState CalculateVector(const DataTypes::RobotState& p, double s) const;

    std::string m_Function; // lower case
    std::string m_FirstOperand; // lower case
    std::string m_SecondOperand; // lower case

private:
    enum class Function { Add, Subtract, Set, Multiply, Divide, Modulus, Unknown };
    static Function ParseFunction(const std::string& name);
    static float Apply(Function function, float a, float b);
    static DataTypes::RobotState VectorWithVector(Function function, const DataTypes::RobotState& p,
                                                  const DataTypes::RobotState& q);
    static DataTypes::RobotState VectorWithScalar(Function function, const DataTypes::RobotState& p, double s);

    // An operand taken apart once, so the cycle neither splits nor parses.
    struct Operand {
        std::string text;
        bool hasDot = false;
        bool isNumber = false; // "%f" reads a number from it
        float number = 0.0f;
        bool twoPieces = false; // an element operand that names variable and element
        std::string variable;
        std::string element; // lower case
        int slot = -1; // of the element, -1 unknown
    };

    void Prepare();
    static void Analyse(const std::string& text, Operand& operand);
    // Reads a variable into out; VariableNotDefined when it is missing.
    void ReadVariable(const std::string& name, MemoryPosition& out) const;
    // One element of a position variable, read into scratch.
    float ReadElement(const Operand& operand, MemoryPosition& scratch) const;
    // The scalar second operand (step 3 of the evaluation).
    float SecondScalar();

    Function m_Parsed = Function::Unknown;
    std::string m_PreparedFunction;
    bool m_Prepared = false;
    Operand m_First;
    Operand m_Second;
    // Reused variable copies, so the cycle does not allocate.
    MemoryPosition m_Target;
    MemoryPosition m_Other;
};

} // namespace Zorvan::Programs
