/*
 * Runs a block once per cell of a grid, one cell for each evaluation. Reading the element fills
 * the counts and the variable names. The first evaluation of a run fetches the three points and
 * builds m_Grid, and each pass then stores one cell's position and its two indices in the program
 * memory. m_FirstCall and the two counters carry the run from one evaluation to the next, and the
 * returned successor decides between another pass through the block and leaving it.
 */
#include "programs/commands/CommandMatrix.h"

#include "programs/ProgramMemory.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cstdio>
#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandMatrix::CommandMatrix() { m_TypeName = "CommandMatrix"; }

std::string CommandMatrix::ToString() const
{
    // snprintf cuts the text at 1023 characters, so long variable names shorten it instead of
    // overrunning the buffer.
    char text[1024];
    std::snprintf(text, sizeof text,
                  "Command Matrix [%i,%i] A: %s, B: %s, C: %s, Target: %s, cntX: %s, cntY: %s - Pre: %d - Succ: %d %d "
                  "%d",
                  m_CntX, m_CntY, m_VarPointA.c_str(), m_VarPointB.c_str(), m_VarPointC.c_str(), m_VarTargetPos.c_str(),
                  m_VarCntX.c_str(), m_VarCntY.c_str(), m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    return text;
}

void CommandMatrix::ReadXMLSpecific(tinyxml2::XMLElement* element, bool)
{
    try {
        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        m_CntX = XmlUtils::QueryInt(*element, "CntX", m_CntX);
        m_CntY = XmlUtils::QueryInt(*element, "CntY", m_CntY);
        const char* names[6] = {element->Attribute("VarPointA"), element->Attribute("VarPointB"),
                                element->Attribute("VarPointC"), element->Attribute("VarTargetPos"),
                                element->Attribute("VarCntX"),   element->Attribute("VarCntY")};
        // The pointers are checked before a name is assigned, because a std::string must not be
        // built from a null pointer. A refusal here leaves the names as they were, though the
        // counts have already been replaced.
        for (const char* name : names) {
            if (name == nullptr) {
                m_Valid = false;
                Log::addError("Could not read CommandMatrix, incomplete arguments");
                return;
            }
        }
        m_VarPointA = names[0];
        m_VarPointB = names[1];
        m_VarPointC = names[2];
        m_VarTargetPos = names[3];
        m_VarCntX = names[4];
        m_VarCntY = names[5];
        // A grid needs at least one point in each direction (an absent count
        // stays 0 and is refused too).
        if (m_CntX < 1 || m_CntY < 1) {
            m_Valid = false;
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "Could not read Matrix command: counts [%i,%i] must be at least 1", m_CntX,
                                         m_CntY);
            return;
        }
        m_Valid = true;
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Nr. %d: Matrix: [%i,%i] A: %s, B: %s, C: %s, Target: %s, cntX: %s, cntY: %s",
                                     nr, m_CntX, m_CntY, m_VarPointA.c_str(), m_VarPointB.c_str(), m_VarPointC.c_str(),
                                     m_VarTargetPos.c_str(), m_VarCntX.c_str(), m_VarCntY.c_str());
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read Matrix command: %s", e.what());
    }
}

void CommandMatrix::GetMemory(const std::string& name, DataTypes::RobotState& out)
{
    if (m_ProgramMemory == nullptr) {
        Log::addError("ERROR in CMD: memory not initialized!");
        throw std::logic_error("Command: memory not initialized");
    }
    if (!m_ProgramMemory->TryGetVariable(name, m_Scratch)) {
        const std::string text = "CommandMatrix: Variable '" + name + "' is not defined.";
        Log::addInfo(text);
        throw std::invalid_argument(text);
    }
    // The state is copied out at once because m_Scratch is overwritten by the next lookup and by
    // the target in EvaluateLogic.
    out = m_Scratch.m_State;
}

int CommandMatrix::EvaluateLogic(int, DataTypes::RobotState* current)
{
    if (m_FirstCall) {
        // The start of a grid run: the points are read here only.
        m_FirstCall = false;
        m_CounterX = 0;
        m_CounterY = 0;
        GetMemory(m_VarPointA, m_PointA);
        GetMemory(m_VarPointB, m_PointB);
        GetMemory(m_VarPointC, m_PointC);
        m_Grid = MakeMatrixDefinition(m_PointA, m_PointB, m_PointC, m_CntX, m_CntY);
    }
    // Tested before a cell is written, since the evaluation after the last cell arrives with
    // m_CounterY equal to m_CntY. Counts of 2 and 2 give (0,0), (1,0), (0,1), (1,1), and the fifth
    // evaluation leaves. Setting m_FirstCall again lets an enclosing loop start a new run with
    // freshly read points.
    if (m_CounterY >= m_CntY) {
        m_FirstCall = true;
        return m_Successor1;
    }
    const std::int32_t x = m_CounterX;
    const std::int32_t y = m_CounterY;
    // On the first pass the scratch still holds point C, so name, type, value and both flags are
    // set before it is stored as the target.
    m_Scratch.m_Name = m_VarTargetPos;
    m_Scratch.m_Type = MemoryPosition::TypePosition;
    m_Scratch.m_Value = 0.0;
    m_Scratch.m_IsSystem = false;
    m_Scratch.m_IsPersistent = false;
    m_Scratch.m_State = MatrixGridPoint(*current, m_Grid, x, y);
    m_ProgramMemory->SetVariable(m_Scratch, StoreContentType::Cartesian, true);
    m_ProgramMemory->SetVariableSingle(m_VarCntX, x, true, false);
    m_ProgramMemory->SetVariableSingle(m_VarCntY, y, true, false);

    // The counters move on only after the writes, so the variables show the cell in use while the
    // members already name the next one.
    if (++m_CounterX >= m_CntX) {
        m_CounterX = 0;
        ++m_CounterY;
    }
    return m_Successor2;
}

} // namespace Zorvan::Programs
