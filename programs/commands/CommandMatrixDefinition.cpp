/*
 * Builds a grid from three position variables and stores it under a name in the program memory.
 * Reading the element supplies the counts, the grid's name and the names of the points, and marks
 * the command valid only when the counts pass. Each evaluation fetches the points again, builds
 * the definition and hands it over together with the kind of interpreter it runs in, then goes on
 * to m_Successor1.
 */
#include "programs/commands/CommandMatrixDefinition.h"

#include "programs/MatrixDefinition.h"
#include "programs/ProgramMemory.h"
#include "programs/commands/InterpreterControl.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cstdio>
#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandMatrixDefinition::CommandMatrixDefinition() { m_TypeName = "CommandMatrixDefinition"; }

bool CommandMatrixDefinition::RunsInLogicInterpreter() const
{
    // Either source is enough: the flag on the command or the answer of the control object.
    // Without a control object the flag alone decides.
    return m_InLogicProgram || (m_Control != nullptr && m_Control->IsLogicInterpreter());
}

std::string CommandMatrixDefinition::ToString() const
{
    char text[1024];
    // A text longer than 1023 characters is cut here, not written past the buffer.
    std::snprintf(text, sizeof text,
                  "Command MatrixDefinition %s [%i,%i] A: %s, B: %s, C: %s - Pre: %d - Succ: %d %d %d", m_Name.c_str(),
                  m_CntX, m_CntY, m_VarPointA.c_str(), m_VarPointB.c_str(), m_VarPointC.c_str(), m_Predecessor,
                  m_Successor1, m_Successor2, m_Successor3);
    return text;
}

void CommandMatrixDefinition::ReadXMLSpecific(tinyxml2::XMLElement* element, bool)
{
    try {
        // The members are filled one by one, so an attribute that makes a read throw leaves the
        // earlier ones already replaced; m_Valid is then cleared in the handler.
        const int nr = XmlUtils::ReadInt(*element, "Nr");
        m_CntX = XmlUtils::ReadInt(*element, "CntX");
        m_CntY = XmlUtils::ReadInt(*element, "CntY");
        m_Name = XmlUtils::ReadString(*element, "Name");
        m_VarPointA = XmlUtils::ReadString(*element, "VarPointA");
        m_VarPointB = XmlUtils::ReadString(*element, "VarPointB");
        m_VarPointC = XmlUtils::ReadString(*element, "VarPointC");
        // A grid needs at least one point in each direction.
        if (m_CntX < 1 || m_CntY < 1) {
            m_Valid = false;
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "Error: Could not read MatrixDefinition: counts [%i,%i] must be at least 1",
                                         m_CntX, m_CntY);
            return;
        }
        m_Valid = true;
        Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: MatrixDefinition: %s [%i,%i] A: %s, B: %s, C: %s", nr,
                                     m_Name.c_str(), m_CntX, m_CntY, m_VarPointA.c_str(), m_VarPointB.c_str(),
                                     m_VarPointC.c_str());
    } catch (const XmlUtils::XMLException& e) {
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Error: Could not read MatrixDefinition: %s", e.what());
    }
}

int CommandMatrixDefinition::EvaluateLogic(int, DataTypes::RobotState*)
{
    if (m_ProgramMemory == nullptr) {
        Log::addError("ERROR in CMD: memory not initialized!");
        throw std::logic_error("Command: memory not initialized");
    }
    // The kind of the variables is not looked at: a number contributes its
    // default state.
    const std::string* names[3] = {&m_VarPointA, &m_VarPointB, &m_VarPointC};
    MemoryPosition* points[3] = {&m_A, &m_B, &m_C};
    // The three points are fetched before anything is stored, so a missing one throws while a
    // definition already held under m_Name stays as it was.
    for (int i = 0; i < 3; ++i) {
        if (!m_ProgramMemory->TryGetVariable(*names[i], *points[i]))
            throw ProgramMemory::VariableNotDefined(*names[i]);
        if (points[i]->m_Type != MemoryPosition::TypePosition)
            points[i]->m_State = DataTypes::RobotState();
    }
    const MatrixDefinition definition = MakeMatrixDefinition(m_A.m_State, m_B.m_State, m_C.m_State, m_CntX, m_CntY);
    // Stored under m_Name on every run. The last argument records whether the logic program
    // defines the grid, which decides if it outlives the motion program.
    m_ProgramMemory->SetMatrixDefinition(m_Name, definition, RunsInLogicInterpreter());
    return m_Successor1;
}

} // namespace Zorvan::Programs
