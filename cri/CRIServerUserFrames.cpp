// The user frames of a connection: the list the operator software shows
// and the three frame actions of the CMD keywords.

#include "cri/CRIServer.h"

#include "config/UserFramesSingleton.h"
#include "core/Log.h"
#include "core/UserFrame.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "robot/RobotMaster.h"

#include <sstream>
#include <stdexcept>

namespace Zorvan {

namespace {

DataTypes::Vector3 Translation(const Programs::ProgramMemory& memory, const char* name)
{
    // An unknown variable throws with its name.
    return memory.GetVariable(name).m_State.tcp.GetTranslation();
}

Programs::ProgramMemory& MemoryOf(const std::shared_ptr<RobotMaster>& robot)
{
    if (!robot)
        throw std::runtime_error("no robot master");
    return robot->GetProgramMemory();
}

} // namespace

void CRIServer::SendUserFrames()
{
    UserFramesSingleton& registry = *UserFramesSingleton::Instance();
    const std::map<std::string, DataTypes::UserFrame> frames = registry.CloneFrames();
    // The default stream format: six significant digits, exponent form for
    // very large or small numbers.
    std::ostringstream text;
    text << "USERFRAMES " << registry.GetActiveFrame();
    for (const auto& [name, frame] : frames) {
        text << ' ' << name;
        for (const DataTypes::Vector3& point : {frame.PointA(), frame.PointB(), frame.PointC()})
            text << ' ' << point.x << ' ' << point.y << ' ' << point.z;
        const DataTypes::Matrix44& matrix = frame.GetMatrixBaseToUser();
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 4; ++col)
                text << ' ' << matrix(row, col);
    }
    SendToClient(text.str());
}

void CRIServer::DefineUserFrame(int id, const std::string& name)
{
    Log::addInfo("CRI-Server: handling DefineUserFrame command...");
    const Programs::ProgramMemory& memory = MemoryOf(m_RobotMaster);
    const DataTypes::UserFrame frame(Translation(memory, "#userframe-a"), Translation(memory, "#userframe-b"),
                                     Translation(memory, "#userframe-c"));
    // The registry writes its file and sends the new list to the active
    // connection itself.
    UserFramesSingleton::Instance()->DefineUserFrame(name, frame);
    SendCmdAck(id);
}

void CRIServer::SelectUserFrame(int id, const std::string& name)
{
    Log::addInfo("CRI-Server: handling SelectUserFrame command...");
    UserFramesSingleton::Instance()->SetActiveFrame(name);
    SendCmdAck(id);
}

void CRIServer::DeleteUserFrame(int id, const std::string& name)
{
    Log::addInfo("CRI-Server: handling DeleteUserFrame command...");
    UserFramesSingleton::Instance()->DeleteUserFrame(name);
    SendCmdAck(id);
}

} // namespace Zorvan
