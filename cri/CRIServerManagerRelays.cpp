// The relays of the CRI server manager: every event that a hook reports is
// handed to every registered connection (passive ones and ended ones not
// yet reaped included), in the order of acceptance, on the thread that
// raised it; the server messages go through the manager's queue and the
// listener; the main loop drives the cyclic traffic once per pass.

#include "cri/CRIServerManager.h"

#include "core/CriLogWriter.h"
#include "cri/CRINavigationScan.h"
#include "cri/CRIRobotLink.h"
#include "cri/CRIStatusFormat.h"
#include "navigation/NavigationMaster.h"
#include "project/ProjectManager.h"

#include <thread>

namespace Zorvan {

// ---- Static callbacks -----------------------------------------------------------------------

void CRIServerManager::IpoResultsCallback(CRIEventType event, int command, int program, const std::string& name,
                                          const std::string& text)
{
    Instance()->OnIpoResultsReceived(event, command, program, name, text);
}

void CRIServerManager::IpoMoveToResultsCallback(CRIEventType event, int command, int program, const std::string& name,
                                                const std::string& text)
{
    Instance()->OnIpoMoveToResultsReceived(event, command, program, name, text);
}

void CRIServerManager::IpoPltfResultCallback(CRIEventType event, int command, int program, const std::string& name,
                                             const std::string& text)
{
    Instance()->OnIpoPltfResultsReceived(event, command, program, name, text);
}

void CRIServerManager::VariableChangedCallback(std::shared_ptr<const Programs::MemoryPosition> variable)
{
    Instance()->OnVariableChanged(variable);
}

void CRIServerManager::SendUpdatedMarkerPosesCallback(std::vector<DataTypes::Pose>& poses)
{
    Instance()->OnSendUpdatedMarkerPoses(poses);
}

void CRIServerManager::NotifyFoundPoseInMapCallback(bool found) { Instance()->OnNotifyFoundPoseInMap(found); }

void CRIServerManager::NotifyCoordinateChange(DataTypes::Pose pose) { Instance()->OnNotifyCoordinateChange(pose); }

void CRIServerManager::SendIntermediateMoveToGoalsCallback(std::deque<DataTypes::Pose> goals, int active)
{
    Instance()->OnSendIntermediateGoals(goals, active);
}

bool CRIServerManager::CANReceiveCallback(const Hardware::CanMessage& message)
{
    return Instance()->OnCANMessageReceived(message);
}

// ---- Event relays -----------------------------------------------------------------------------

void CRIServerManager::OnIpoResultsReceived(CRIEventType event, int command, int program, const std::string& name,
                                            const std::string& text)
{
    ForEachConnection([&](CRIServer& server) { server.ProcessIPOResults(event, command, program, name, text); });
}

void CRIServerManager::OnIpoMoveToResultsReceived(CRIEventType event, int command, int program, const std::string& name,
                                                  const std::string& text)
{
    ForEachConnection([&](CRIServer& server) { server.ProcessIPOMoveToResults(event, command, program, name, text); });
}

void CRIServerManager::OnIpoPltfResultsReceived(CRIEventType event, int command, int program, const std::string& name,
                                                const std::string& text)
{
    ForEachConnection([&](CRIServer& server) { server.ProcessIPOPltfResults(event, command, program, name, text); });
}

void CRIServerManager::OnVariableChanged(const std::shared_ptr<const Programs::MemoryPosition>& variable)
{
    ForEachConnection([&](CRIServer& server) { server.SendVariable(variable); });
}

void CRIServerManager::OnSendUpdatedMarkerPoses(std::vector<DataTypes::Pose>& poses)
{
    ForEachConnection([&](CRIServer& server) { server.SendMarkerPositions(poses); });
}

void CRIServerManager::OnNotifyFoundPoseInMap(bool found)
{
    ForEachConnection([&](CRIServer& server) { server.NotifyFoundInitPose(found); });
}

void CRIServerManager::OnNotifyCoordinateChange(DataTypes::Pose pose)
{
    ForEachConnection([&](CRIServer& server) { server.NotifyCoordinateChange(pose); });
}

void CRIServerManager::OnSendIntermediateGoals(const std::deque<DataTypes::Pose>& goals, int active)
{
    ForEachConnection([&](CRIServer& server) { server.SendIntermediateMoveToGoals(goals, active); });
}

bool CRIServerManager::OnCANMessageReceived(const Hardware::CanMessage& message)
{
    const Snapshot snapshot = TakeSnapshot();
    for (const std::shared_ptr<CRIServer>& server : snapshot)
        if (server->CANReceiveCallback(message))
            return true;
    return false;
}

void CRIServerManager::CallPublishCameraConfig()
{
    ForEachConnection([](CRIServer& server) { server.SendCameraConfig(); });
}

void CRIServerManager::OnKinematicsChanged()
{
    ForEachConnection([](CRIServer& server) { server.OnKinematicsChanged(); });
}

void CRIServerManager::CallPublishCloudInfo()
{
    ForEachConnection([](CRIServer& server) { server.PublishCloudInfo(); });
}

void CRIServerManager::CallRegisterApp(const std::string& app)
{
    ForEachConnection([&](CRIServer& server) { server.RegisterApp(app); });
}

void CRIServerManager::CallUnregisterApp(const std::string& app)
{
    ForEachConnection([&](CRIServer& server) { server.UnregisterApp(app); });
}

void CRIServerManager::CallRequestShowDialog(const std::string& message, const std::string& title, int type,
                                             const std::string& app)
{
    ForEachConnection([&](CRIServer& server) { server.RequestShowDialog(message, title, type, app); });
}

// ---- Server messages ------------------------------------------------------------------------------

void CRIServerManager::OnServerMessage(const std::string& text)
{
    std::lock_guard lock(m_ServerMessagesMutex);
    m_ServerMessages.push_back(text);
    // Nothing drains the queue while the listener does not run; the
    // newest texts are what a client would want.
    if (m_ServerMessages.size() > ServerMessageCap)
        m_ServerMessages.pop_front();
    m_ServerMessageCount.store(m_ServerMessages.size());
}

void CRIServerManager::SendErrorMessage(const std::string& text) { OnServerMessage("ErrorMsg " + text); }

void CRIServerManager::SendServerMessages()
{
    if (m_ServerMessageCount.load() == 0)
        return;
    std::deque<std::string> texts;
    bool taken = false;
    for (int attempt = 0; attempt < 10 && !taken; ++attempt) {
        if (m_ServerMessagesMutex.try_lock()) {
            // The count stays until the texts are handed over, so that an
            // empty count means every connection has them.
            texts.swap(m_ServerMessages);
            m_ServerMessagesMutex.unlock();
            taken = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!taken)
        return; // the texts stay for the next pass
    const Snapshot snapshot = TakeSnapshot();
    for (const std::string& text : texts)
        for (const std::shared_ptr<CRIServer>& server : snapshot)
            server->OnServerMessage(text);
    std::lock_guard lock(m_ServerMessagesMutex);
    m_ServerMessageCount.store(m_ServerMessages.size());
}

// ---- Per-pass relays ---------------------------------------------------------------------------------

void CRIServerManager::CallResetJogValues()
{
    ForEachConnection([](CRIServer& server) { server.ResetJogValues(); });
}

void CRIServerManager::CallSetCurrentPos(const DataTypes::RobotState& state)
{
    ForEachConnection([&](CRIServer& server) { server.SetCurrentPos(state); });
}

void CRIServerManager::CallPublishData()
{
    const Snapshot snapshot = TakeSnapshot();
    if (snapshot.count == 0)
        return;
    // One copy of the published state and one look at the project-file
    // notice per pass, for every connection: the notice reaches them all.
    CRIPublishPass pass;
    if (m_Robot) {
        m_Robot->UpdateRobotState(m_PassState);
        CRIFormatGlobalSignals(m_PassState.gSigs, pass.globalSignals);
    }
    if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
        pass.projectFileChanged = project->IsProjectFileUpdateNotificationScheduled();
    // While SLAM runs the navigation hub hands each processed scan out
    // once: it is taken here, once per pass, and every connection sends each
    // scan once (a connection whose navigation slot is due sends it after
    // its map and particles, the others after their pass).
    const bool slam = Navigation::NavigationMaster::Instance().m_SLAMActive.load();
    if (slam)
        CRINavigationScan::Instance().Refresh();
    for (const std::shared_ptr<CRIServer>& server : snapshot)
        server->PublishData(pass);
    if (slam)
        for (const std::shared_ptr<CRIServer>& server : snapshot)
            if (server->IsRunning())
                server->SendNewNavigationScan();
}

void CRIServerManager::CallSendServerMessage()
{
    ForEachConnection([](CRIServer& server) { server.SendServerMessage(); });
}

void CRIServerManager::CallPublishLogMessage()
{
    m_LogTexts.clear();
    m_LogStamps.clear();
    m_LogLevels.clear();
    const std::shared_ptr<Logging::CriLogWriter> writer = Log::instance()->criLogWriter;
    if (!writer)
        return;
    SteadyTime stamp;
    Logging::LogLevel level;
    std::string text;
    while (writer->FetchEntry(stamp, level, text)) {
        m_LogTexts.push_back(text);
        m_LogStamps.push_back(stamp);
        m_LogLevels.push_back(level);
    }
    if (m_LogTexts.empty())
        return;
    ForEachConnection([&](CRIServer& server) { server.PublishLogMessage(m_LogTexts, m_LogStamps, m_LogLevels); });
}

} // namespace Zorvan
