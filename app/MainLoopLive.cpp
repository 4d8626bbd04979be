/*
 * Forwards each request of the main loop to the object that carries it out: the robot link, the
 * CRI server manager, the state object, the display or the gamepad. A missing robot is tolerated
 * throughout, so those calls then do nothing or return a neutral answer. The client calls share
 * one pointer: AcquireActiveClient fills it, the jog and command getters read it, and
 * ReleaseActiveClient drops it at the end. Variable and project writes go to the save worker as
 * slot requests, while the other calls run on the calling thread.
 */
#include "app/MainLoopLive.h"

#include "app/ConsoleReport.h"
#include "app/ConsoleRobotLink.h"
#include "app/Display4DS.h"
#include "app/Gamepad.h"
#include "config/StateSingleton.h"
#include "core/Network.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "hardware/HardwareProtocol.h"
#include "project/ProjectManager.h"
#include "vision/CameraManager.h"

namespace Zorvan {

namespace {

// The save worker's slots.
enum SaveSlot : std::size_t { VariablesSlot, ProjectSlot };

} // namespace

// The jobs stand in the order of SaveSlot: entry 0 writes the variables, entry 1 the project.
// Changing one order without the other would make a request run the wrong write.
LiveMainLoopSystem::LiveMainLoopSystem(std::shared_ptr<ConsoleRobotLink> robot, std::shared_ptr<ProjectManager> project,
                                       Display4DS& display, PkgJoystick::Joystick& gamepad)
    : m_Robot(std::move(robot)), m_Project(std::move(project)), m_Display(display), m_Gamepad(gamepad),
      m_Saves({[] { StateSingleton::Instance().WriteVariablesToStorage(); },
               [this] {
                   // Checked when the job runs on the worker, because the system may have been
                   // built without a project or robot; the request then ends without a write.
                   if (m_Project && m_Robot)
                       m_Robot->SaveProject(*m_Project, false);
               }})
{
}

LiveMainLoopSystem::~LiveMainLoopSystem() = default;

void LiveMainLoopSystem::CopyPublishedState(DataTypes::RobotState& state)
{
    // Without a robot the caller's state stays exactly as it was passed in.
    if (m_Robot)
        m_Robot->UpdateRobotState(state);
}

void LiveMainLoopSystem::ClientsSetCurrentPos(const DataTypes::RobotState& state)
{
    CRIServerManager::Instance()->CallSetCurrentPos(state);
}

void LiveMainLoopSystem::ClientsPublishData() { CRIServerManager::Instance()->CallPublishData(); }

void LiveMainLoopSystem::ClientsSendServerMessage() { CRIServerManager::Instance()->CallSendServerMessage(); }

void LiveMainLoopSystem::ClientsPublishLogMessage() { CRIServerManager::Instance()->CallPublishLogMessage(); }

bool LiveMainLoopSystem::AcquireActiveClient()
{
    // Keeping the shared pointer pins one connection, so the jog values and the command of a pass
    // come from the same client even if the manager's active one changes in between.
    m_Client = CRIServerManager::Instance()->GetActiveServer();
    return m_Client != nullptr;
}

void LiveMainLoopSystem::GetClientJogValues(JogValues& out)
{
    // With no client the values are zeroed rather than left alone, so the caller can't go on using
    // jog values from an earlier pass.
    if (m_Client)
        m_Client->GetJogValues(out);
    else
        out.fill(0.0f);
}

bool LiveMainLoopSystem::TakeClientCommand(OperatorCommand& out)
{
    // The order matters: the client is tested before it is used, and the code is looked at only
    // after TakeCommand has filled it. A false result can still leave out changed, so callers must
    // go by the return value.
    return m_Client && m_Client->TakeCommand(out.code, out.parameter, out.value) && out.code != 0;
}

void LiveMainLoopSystem::ReleaseActiveClient() { m_Client.reset(); }

operationMode LiveMainLoopSystem::GetOperationMode() { return StateSingleton::Instance().m_OperationMode.load(); }

std::string LiveMainLoopSystem::GetSeriousFailReason() { return StateSingleton::Instance().GetSeriousFailReason(); }

void LiveMainLoopSystem::DisplayAndServerSetMessage(const std::string& text)
{
    StateSingleton::DisplayAndServerSetMessage(text);
}

bool LiveMainLoopSystem::IsVariableWriteDue()
{
    const StateSingleton& state = StateSingleton::Instance();
    // Either reason is enough: a write that was asked for explicitly, or the timer having run out.
    return state.IsWriteQueued() || state.IsWriteTimerExceeded();
}

void LiveMainLoopSystem::WriteVariables() { m_Saves.Request(VariablesSlot); }

void LiveMainLoopSystem::SaveProjectDebounced() { m_Saves.Request(ProjectSlot); }

void LiveMainLoopSystem::SaveRobotFileDebounced()
{
    // Runs directly on the calling thread and does not pass through the save worker, unlike the
    // two requests above.
    if (m_Robot)
        m_Robot->UpdateConfiguration();
}

bool LiveMainLoopSystem::IsSimulation() { return m_Robot && m_Robot->IsSimulation(); }

bool LiveMainLoopSystem::IsBusConnected()
{
    // Without a protocol there is nothing to connect.
    const auto protocol = m_Robot ? m_Robot->GetHardwareProtocol() : nullptr;
    // No robot or no protocol counts as connected, so a caller that reconnects on false has no
    // reason to try. ConnectBus does nothing in the same case.
    return !protocol || protocol->GetConnectionStatus();
}

void LiveMainLoopSystem::ConnectBus()
{
    if (const auto protocol = m_Robot ? m_Robot->GetHardwareProtocol() : nullptr)
        protocol->Connect();
}

void LiveMainLoopSystem::SetJogValues(const JogValues& values)
{
    if (m_Robot)
        m_Robot->SetJogValues(values);
}

void LiveMainLoopSystem::DisableMotors()
{
    if (m_Robot)
        m_Robot->EnableMotors(false);
}

void LiveMainLoopSystem::DisplaySetStatus(const std::string& text) { m_Display.SetStatus(text); }

void LiveMainLoopSystem::DisplaySetValues(const DataTypes::RobotState& state) { m_Display.SetValues(state); }

void LiveMainLoopSystem::GetDisplayJogValues(JogValues& out) { out = m_Display.GetJogValues(); }

bool LiveMainLoopSystem::TakeDisplayCommand(OperatorCommand& out)
{
    int code = 0;
    int parameter = 0;
    float value = 0.0f;
    m_Display.GetCommand(code, parameter, value);
    // Code 0 is the display's way of saying nothing is pending; out is then left untouched, and
    // parameter and value are dropped.
    if (code == 0)
        return false;
    out = OperatorCommand{code, parameter, value};
    return true;
}

float LiveMainLoopSystem::GetGamepadJogValue(int axis) { return m_Gamepad.GetJogValues(axis); }

bool LiveMainLoopSystem::IsGamepadConnected() { return m_Gamepad.IsConnected(); }

bool LiveMainLoopSystem::ConnectGamepad() { return m_Gamepad.Connect(GamepadDevice); }

StatusLineContext LiveMainLoopSystem::GetStatusLineContext()
{
    StatusLineContext context;
    // Without a robot the context goes back with its default values, so the caller needs no check
    // of its own.
    if (!m_Robot)
        return context;
    // A missing protocol leaves just the axis counts at their defaults; the program states below
    // come from the interpreters and are filled in regardless.
    if (const auto protocol = m_Robot->GetHardwareProtocol()) {
        context.robotAxes = protocol->GetRobotAxisCount();
        context.externalAxes = protocol->GetExternalAxisCount();
        context.toolAxes = protocol->GetToolAxisCount();
        context.platformAxes = protocol->GetPlatformAxisCount();
    }
    context.motion = {m_Robot->GetIPO().IsProgramLoaded(), static_cast<int>(m_Robot->GetIPO().GetRunState())};
    context.logic = {m_Robot->GetLogicIPO().IsProgramLoaded(), static_cast<int>(m_Robot->GetLogicIPO().GetRunState())};
    return context;
}

void LiveMainLoopSystem::PrintReports(const DataTypes::RobotState& state)
{
    // All four reports read through the robot link, so without it nothing is printed.
    if (!m_Robot)
        return;
    PrintRobotStateFrequencyStatus(*m_Robot);
    PrintHardwareStatus(*m_Robot, state);
    PrintExtendedStatus(*m_Robot);
    PrintBaseStatus(*m_Robot);
}

void LiveMainLoopSystem::LogNetworkAddressesActive() { Network::Info::LogNetworkAddressesActive(); }

} // namespace Zorvan
