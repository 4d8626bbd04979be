#include "programs/MemoryPosition.h"

#include <cmath>

namespace Zorvan::Programs {

std::string ToLowerCase(std::string_view name)
{
    std::string lower(name);
    for (char& c : lower)
        c = LowerByte(c);
    return lower;
}

int PositionElementSlot(std::string_view element)
{
    static const char* const names[] = {"x",  "y",  "z",  "a",  "b",  "c",  "a1", "a2",
                                        "a3", "a4", "a5", "a6", "e1", "e2", "e3"};
    for (int i = 0; i < 15; ++i)
        if (element == names[i])
            return i;
    return -1;
}

float& PositionElement(DataTypes::RobotState& state, int slot)
{
    switch (slot) {
    case 0:
    case 1:
    case 2: return state.tcp(slot, 3);
    case 3: return state.a;
    case 4: return state.b;
    case 5: return state.c;
    default: return state.targetJointPos[static_cast<std::size_t>(slot - 6)];
    }
}

float PositionElement(const DataTypes::RobotState& state, int slot)
{
    return PositionElement(const_cast<DataTypes::RobotState&>(state), slot);
}

bool SameNumber(double a, double b) { return std::fabs(a - b) <= 0.01; }

PositionValues::PositionValues(const DataTypes::RobotState& state)
    : tcp(state.tcp), a(state.a), b(state.b), c(state.c), targetJointPos(state.targetJointPos)
{
}

void PositionValues::WriteTo(DataTypes::RobotState& state) const
{
    state.tcp = tcp;
    state.a = a;
    state.b = b;
    state.c = c;
    state.targetJointPos = targetJointPos;
}

bool SamePosition(const DataTypes::RobotState& a, const DataTypes::RobotState& b)
{
    return SamePosition(PositionValues(a), PositionValues(b));
}

bool SamePosition(const PositionValues& a, const PositionValues& b)
{
    // Written so that a NaN on either side makes the result false.
    constexpr float kAngleTolerance = 0.01f;
    if (!(std::fabs(a.a - b.a) <= kAngleTolerance && std::fabs(a.b - b.b) <= kAngleTolerance &&
          std::fabs(a.c - b.c) <= kAngleTolerance))
        return false;
    if (!a.tcp.Equals(b.tcp, 1e-4f))
        return false;
    for (std::size_t i = 0; i < a.targetJointPos.size(); ++i)
        if (!(a.targetJointPos[i] == b.targetJointPos[i]))
            return false;
    return true;
}

MemoryPosition::MemoryPosition() = default;

MemoryPosition::MemoryPosition(std::string_view name, const DataTypes::RobotState& state, bool isSystem)
    : m_Name(ToLowerCase(name)), m_Type(TypePosition), m_State(state), m_IsSystem(isSystem)
{
}

MemoryPosition::MemoryPosition(std::string_view name, double value, bool isSystem)
    : m_Name(ToLowerCase(name)), m_Type(TypeNumber), m_Value(value), m_IsSystem(isSystem)
{
}

bool MemoryPosition::operator==(const MemoryPosition& other) const
{
    if (m_Type != other.m_Type || m_Name != other.m_Name)
        return false;
    if (m_Type == TypeNumber)
        return SameNumber(m_Value, other.m_Value);
    return SamePosition(m_State, other.m_State);
}

} // namespace Zorvan::Programs
