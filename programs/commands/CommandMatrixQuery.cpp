/*
 * Looks up one cell of a named grid by a running index and publishes its position and its two
 * coordinates as variables. An evaluation first checks that the grid and the index variable exist,
 * then turns the number into an integer and that into x and y, and only then writes. Failures on
 * the way are thrown as exceptions whose text names the grid or the variable. Apart from the
 * reused target, no state passes from one evaluation to the next.
 */
#include "programs/commands/CommandMatrixQuery.h"

#include "programs/MatrixDefinition.h"
#include "programs/ProgramMemory.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandMatrixQuery::CommandMatrixQuery() { m_TypeName = "CommandMatrixQuery"; }

std::string CommandMatrixQuery::ToString() const
{
    char text[1024];
    std::snprintf(text, sizeof text,
                  "Command MatrixQuery %s, Index: %s, Target: %s, cntX: %s, cntY: %s - Pre: %d - Succ: %d %d %d",
                  m_Name.c_str(), m_VarIndex.c_str(), m_VarTargetPos.c_str(), m_VarCntX.c_str(), m_VarCntY.c_str(),
                  m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    return text;
}

void CommandMatrixQuery::ReadXMLSpecific(tinyxml2::XMLElement* element, bool)
{
    try {
        const int nr = XmlUtils::ReadInt(*element, "Nr");
        m_Name = XmlUtils::ReadString(*element, "Name");
        m_VarIndex = XmlUtils::ReadString(*element, "VarIndex");
        m_VarTargetPos = XmlUtils::ReadString(*element, "VarTargetPos");
        m_VarCntX = XmlUtils::ReadString(*element, "VarCntX");
        m_VarCntY = XmlUtils::ReadString(*element, "VarCntY");
        m_Valid = true;
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Nr. %d: MatrixQuery: %s, Index: %s, Target: %s, cntX: %s, cntY: %s", nr,
                                     m_Name.c_str(), m_VarIndex.c_str(), m_VarTargetPos.c_str(), m_VarCntX.c_str(),
                                     m_VarCntY.c_str());
    } catch (const XmlUtils::XMLException& e) {
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Error: Could not read MatrixQuery: %s", e.what());
    }
}

int CommandMatrixQuery::EvaluateLogic(int, DataTypes::RobotState* current)
{
    if (m_ProgramMemory == nullptr) {
        Log::addError("ERROR in CMD: memory not initialized!");
        throw std::logic_error("Command: memory not initialized");
    }
    if (!m_ProgramMemory->HasMatrixDefinition(m_Name))
        throw std::runtime_error("Command MatrixQuery: Matrix " + m_Name + " is not defined");
    // Held as a local copy, so the range check, the error text and the grid point all use the same
    // counts.
    const MatrixDefinition definition = m_ProgramMemory->GetMatrixDefinition(m_Name);
    if (!m_ProgramMemory->HasVariable(m_VarIndex))
        throw std::runtime_error("Command MatrixQuery: Index variable " + m_VarIndex + " is not defined");
    // The index arrives as a float, which holds consecutive whole numbers exactly only up to
    // 16777216.
    const float value = GetVariableNumberValue(m_VarIndex);

    const auto outOfRange = [this](const char* detail) {
        return std::runtime_error("Command MatrixQuery : Index for matrix " + m_Name + " is out of range: " + detail);
    };
    // An index beyond the int range (or NaN) names no grid point; it is
    // reported with its value instead of being converted.
    const double truncated = std::trunc(static_cast<double>(value));
    // The condition is negated so that NaN, which fails both comparisons, is refused too. The
    // bounds are compared in double because 2147483647 has no exact float; rounded up to
    // 2147483648 it would admit a value the cast cannot hold. Truncation comes first, so 2.9 gives
    // index 2 and -0.5 gives index 0.
    if (!(truncated >= -2147483648.0 && truncated <= 2147483647.0)) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "%g", static_cast<double>(value));
        throw outOfRange(detail);
    }
    const int index = static_cast<int>(truncated);
    std::int32_t x = 0;
    std::int32_t y = 0;
    // In a grid of 3 by 4, index 5 gives x 2 and y 1, while index 12 is refused with "12 >= 3x4".
    if (!MatrixGridCoordinates(index, definition.countX, definition.countY, x, y)) {
        char detail[64];
        // Multiplied in 64 bits, since the product of two 32-bit counts can exceed an int. The
        // index has already been refused, so one below the product must be negative.
        const long long cells = static_cast<long long>(definition.countX) * static_cast<long long>(definition.countY);
        if (index < cells)
            std::snprintf(detail, sizeof detail, "%d < 0", index);
        else
            std::snprintf(detail, sizeof detail, "%d >= %dx%d", index, definition.countX, definition.countY);
        throw outOfRange(detail);
    }

    // Nothing has been written before this step, so a refused index leaves the target and both
    // counters at their old values.
    m_Target.m_Name = m_VarTargetPos;
    m_Target.m_Type = MemoryPosition::TypePosition;
    m_Target.m_Value = 0.0;
    m_Target.m_IsSystem = false;
    m_Target.m_IsPersistent = false;
    m_Target.m_State = MatrixGridPoint(*current, definition, x, y);
    m_ProgramMemory->SetVariable(m_Target, StoreContentType::Cartesian, true);
    m_ProgramMemory->SetVariableSingle(m_VarCntX, x, true, false);
    m_ProgramMemory->SetVariableSingle(m_VarCntY, y, true, false);
    return m_Successor1;
}

} // namespace Zorvan::Programs
