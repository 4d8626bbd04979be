#pragma once
// One program variable: a number or a position (a robot pose together with
// nine joint values), under a lower-case name, with its system and
// persistent flags. A plain value type: the program memory copies it in
// and out, and hands copies to the variable-change hook.
//
// Equality is the program memory's change test: numbers within 0.01,
// positions by their angles (0.01 degrees), their TCP matrices (1e-4) and
// their nine commanded joints (exactly). Nothing else of the robot state
// and neither flag takes part; a NaN never compares equal.

#include "core/RobotState.h"

#include <array>
#include <string>
#include <string_view>

namespace Zorvan::Programs {

// Lower-case copy of a name: the bytes A..Z become a..z, every other byte
// stays as it was (no locale).
std::string ToLowerCase(std::string_view name);

// The ASCII lower-case form of one byte.
constexpr char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Where an element of a position lives in its state: 0..2 the TCP
// translation, 3..5 the angles A, B, C, 6..14 targetJointPos[0..8]; -1 for
// an unknown element. element is lower case ("x", "a", "a1", "e3").
int PositionElementSlot(std::string_view element);
// Element slot (0..14) of state.
float& PositionElement(DataTypes::RobotState& state, int slot);
float PositionElement(const DataTypes::RobotState& state, int slot);

// Which half of a position a setter was given: Joints computes the pose by
// forward kinematics, Cartesian computes the joints by inverse kinematics,
// Unchanged (numbers) and Both store what was given.
enum class StoreContentType : int {
    Unchanged = 0,
    Joints = 1,
    Cartesian = 2,
    Both = 3,
};

// The members of a robot state that a position variable stands for: the
// TCP pose, its angles (degrees) and the nine commanded joints.
struct PositionValues {
    DataTypes::Matrix44 tcp;
    float a = 0.0f;
    float b = 0.0f;
    float c = 0.0f;
    std::array<float, 9> targetJointPos{};

    PositionValues() = default;
    explicit PositionValues(const DataTypes::RobotState& state);
    // Writes exactly these members into a state.
    void WriteTo(DataTypes::RobotState& state) const;
};

// True when the angles (within 0.01 degrees, formed in single precision),
// the TCP matrices (Matrix44::Equals, 1e-4) and the nine commanded joints
// (exactly) agree.
bool SamePosition(const PositionValues& a, const PositionValues& b);
bool SamePosition(const DataTypes::RobotState& a, const DataTypes::RobotState& b);
// |a - b| <= 0.01; false when either is NaN.
bool SameNumber(double a, double b);

class MemoryPosition {
public:
    static constexpr int TypePosition = 1;
    static constexpr int TypeNumber = 2;

    // An unnamed number 0 (a target for copies).
    MemoryPosition();
    // A position; the whole state is copied; value 0; not persistent.
    MemoryPosition(std::string_view name, const DataTypes::RobotState& state, bool isSystem);
    // A number with a default robot state (identity TCP); not persistent.
    MemoryPosition(std::string_view name, double value, bool isSystem);

    // Types and names equal, then the number or position test above.
    bool operator==(const MemoryPosition& other) const;
    bool operator!=(const MemoryPosition& other) const { return !(*this == other); }

    std::string m_Name; // lower case
    int m_Type = TypeNumber; // TypePosition or TypeNumber
    DataTypes::RobotState m_State; // of a position: tcp, a, b, c, targetJointPos
    double m_Value = 0.0; // of a number
    bool m_IsSystem = false; // kept by Clear
    bool m_IsPersistent = false; // kept by Clear, handed to the state object
};

} // namespace Zorvan::Programs
