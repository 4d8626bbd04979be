#pragma once
// The main loop's system as the process runs it: the robot (through the
// console's link, app/ConsoleRobotLink.h), the CRI server manager, the
// state object, the project manager, the status display and the gamepad.
// Tests use a recorder instead (tests/app/).
//
// Threads: [main loop] every call. WriteVariables and SaveProjectDebounced
// only ask: the writes run on the system's save worker (app/SaveWorker.h),
// so a slow disk never holds the pass that sends STATUS.

#include "app/MainLoop.h"
#include "app/SaveWorker.h"

#include <memory>

namespace Zorvan {

class ConsoleRobotLink;
class ProjectManager;
class CRIServer;
class Display4DS;
namespace PkgJoystick {
class Joystick;
}

class LiveMainLoopSystem : public MainLoopSystem {
public:
    // The gamepad's device.
    static constexpr const char* GamepadDevice = "/dev/input/js0";

    // robot (the console's link over the robot master) and project may be
    // empty only when the project was not read.
    LiveMainLoopSystem(std::shared_ptr<ConsoleRobotLink> robot, std::shared_ptr<ProjectManager> project,
                       Display4DS& display, PkgJoystick::Joystick& gamepad);
    ~LiveMainLoopSystem() override;

    // [any] No write runs on the save worker and none is asked for.
    bool AreSavesIdle() const { return m_Saves.IsIdle(); }

    void CopyPublishedState(DataTypes::RobotState& state) override;
    void ClientsSetCurrentPos(const DataTypes::RobotState& state) override;
    void ClientsPublishData() override;
    void ClientsSendServerMessage() override;
    void ClientsPublishLogMessage() override;
    bool AcquireActiveClient() override;
    void GetClientJogValues(JogValues& out) override;
    bool TakeClientCommand(OperatorCommand& out) override;
    void ReleaseActiveClient() override;

    operationMode GetOperationMode() override;
    std::string GetSeriousFailReason() override;
    void DisplayAndServerSetMessage(const std::string& text) override;
    bool IsVariableWriteDue() override;
    void WriteVariables() override;
    void SaveProjectDebounced() override;
    void SaveRobotFileDebounced() override;

    bool IsSimulation() override;
    bool IsBusConnected() override;
    void ConnectBus() override;
    void SetJogValues(const JogValues& values) override;
    void DisableMotors() override;

    void DisplaySetStatus(const std::string& text) override;
    void DisplaySetValues(const DataTypes::RobotState& state) override;
    void GetDisplayJogValues(JogValues& out) override;
    bool TakeDisplayCommand(OperatorCommand& out) override;

    float GetGamepadJogValue(int axis) override;
    bool IsGamepadConnected() override;
    bool ConnectGamepad() override;

    StatusLineContext GetStatusLineContext() override;
    void PrintReports(const DataTypes::RobotState& state) override;
    void LogNetworkAddressesActive() override;

private:
    std::shared_ptr<ConsoleRobotLink> m_Robot;
    std::shared_ptr<ProjectManager> m_Project;
    Display4DS& m_Display;
    PkgJoystick::Joystick& m_Gamepad;
    // The active connection, held within one pass.
    std::shared_ptr<CRIServer> m_Client;
    // Last: it goes first, while what its jobs use is still there.
    SaveWorker m_Saves;
};

} // namespace Zorvan
