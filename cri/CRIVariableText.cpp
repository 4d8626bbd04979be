#include "cri/CRIVariableText.h"

#include "cri/CRIServer.h"

#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"

#include <sstream>

namespace Zorvan {

std::string CRINumberVariableText(const Programs::MemoryPosition& variable)
{
    std::ostringstream text;
    text << "VARINFO ValueNrVariable " << variable.m_Name << ' ' << variable.m_Value;
    return text.str();
}

std::string CRIPositionVariableText(const Programs::MemoryPosition& variable)
{
    const DataTypes::RobotState& state = variable.m_State;
    std::ostringstream text;
    text << "VARINFO ValuePosVariable " << variable.m_Name;
    for (int row = 0; row < 3; ++row)
        text << ' ' << static_cast<double>(state.tcp(row, 3));
    text << ' ' << static_cast<double>(state.a) << ' ' << static_cast<double>(state.b) << ' '
         << static_cast<double>(state.c);
    for (const float joint : state.targetJointPos)
        text << ' ' << static_cast<double>(joint);
    return text.str();
}

// [any] Runs on the thread that changed the variable: builds the text and
// queues it, nothing more.
void CRIServer::SendVariable(std::shared_ptr<const Programs::MemoryPosition> variable)
{
    // The position variable changes every cycle; clients read it from STATUS.
    if (!variable || variable->m_Name == Programs::SYSTEM_VARIABLE_POSITION_NAME)
        return;
    if (!m_Running.load())
        return;
    if (variable->m_Type == Programs::MemoryPosition::TypePosition)
        SendToClient(CRIPositionVariableText(*variable));
    else if (variable->m_Type == Programs::MemoryPosition::TypeNumber)
        SendToClient(CRINumberVariableText(*variable));
}

} // namespace Zorvan
