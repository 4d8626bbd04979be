// SYSTEM, CANBridge and INFO keywords. None of them sends CMDACK or
// CMDERROR; replies go to the requesting client only.

#include "cri/CRIRows.h"
#include "cri/CRIServer.h"
#include "cri/CRISystemHooks.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "core/SystemSupport.h"
#include "cri/CRIRobotLink.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/can/CanInterface.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace Zorvan {

namespace {

using Logging::LogLevel;

// The "%.*s" precision has to be an int, and a string_view need not end in a zero, so its length
// must be passed along.
int Width(std::string_view text) { return static_cast<int>(text.size()); }

// Null when the connection has no robot or the robot has no protocol, so callers test the result
// before using it.
std::shared_ptr<Hardware::HardwareProtocol> ProtocolOf(CRIServer& connection)
{
    const auto& robot = connection.GetRobot();
    return robot ? robot->GetHardwareProtocol() : nullptr;
}

// ---- SYSTEM ------------------------------------------------------------------------------------

void LogInfo(const char* text) { Log::instance()->addInternal(LogLevel::INFO, "%s", text); }

// Every request goes through the application's ordered shutdown.
void RunShutdown(CRIShutdownKind kind)
{
    // The true asks the hook to write the configuration as well. A false result means that no hook
    // is installed, which is only logged; the client gets no reply.
    if (!CRISystemHooks::Shutdown(kind, true))
        Log::instance()->addInternal(LogLevel::ERROR, "CRI-Server: No shutdown function installed, cannot shut down");
}

void HandleShutdown(CRIServer& connection, CRIRequest& request)
{
    // The id is read only to step over its field; the code alone decides what happens.
    int id = 0;
    int code = 0;
    const CRIScanResult read = request.Scan("CRISTART %d SYSTEM Shutdown %d CRIEND", &id, &code);
    if (!read.Complete(2)) {
        Log::instance()->addInternal(LogLevel::ERROR, "CRI-Server: Incomplete or incorrect shutdown command");
        return;
    }
    switch (code) {
    case 99:
        LogInfo("CRI-Server: Received software shutdown request");
        RunShutdown(CRIShutdownKind::Software);
        break;
    case 100:
        LogInfo("CRI-Server: Received system shutdown request");
        // The hook is called first, so the serial message goes out only once the hook has
        // returned.
        RunShutdown(CRIShutdownKind::PowerOff);
        if (const auto protocol = ProtocolOf(connection))
            protocol->SendShutDownSerial();
        break;
    case 101:
        LogInfo("CRI-Server: Received system restart request");
        RunShutdown(CRIShutdownKind::Reboot);
        break;
    // This one bypasses the shutdown hook: only the hardware modules are restarted and the process
    // goes on. Without a protocol nothing happens beyond the log entry.
    case 102:
        LogInfo("CRI-Server: Received module restart request");
        if (const auto protocol = ProtocolOf(connection))
            protocol->RestartModules();
        break;
    default: Log::instance()->addInternal(LogLevel::ERROR, "CRI-Server: Unknown shutdown code %d", code); break;
    }
}

// "INFO <head> " and the 16 values, each followed by one blank.
void SendTemperatures(CRIServer& connection, const char* head, bool motor)
{
    const auto& robot = connection.GetRobot();
    DataTypes::RobotState state;
    // Without a robot the reply is still sent, with the values of a freshly constructed state.
    if (robot)
        robot->UpdateRobotState(state);
    const std::array<float, 16>& values = motor ? state.temperatureMotor : state.temperatureBoard;
    // The values are appended directly, so the head has to bring its own trailing blank.
    std::string text = head;
    char number[64];
    for (const float value : values) {
        // "%f" prints six decimals, so 36.5 becomes "36.500000 ". Even the largest float needs
        // only 48 characters with sign and blank, which fits the buffer.
        std::snprintf(number, sizeof number, "%f ", static_cast<double>(value));
        text += number;
    }
    connection.SendToClient(text);
}

void SendDataDirectory(CRIServer& connection)
{
    std::string path = (StateSingleton::Instance().m_RootPath / "Data").string();
    // Clients get forward slashes only, so a root path containing backslashes is rewritten in the
    // reply; the stored path is not changed.
    std::replace(path.begin(), path.end(), '\\', '/');
    connection.SendToClient("INFO DataDirectory " + path);
}

void SendPlatform(CRIServer& connection)
{
    namespace Support = Hardware::SystemSupport;
    connection.SendToClient("INFO Platform Linux " + Support::SystemTypeToString(Support::GetSystemType()));
}

// ---- CANBridge -------------------------------------------------------------------------------

void SendBridgeMessage(CRIServer& connection, CRIRequest& request)
{
    // The mode is shared by the whole process, not kept per connection. Outside CANBridge mode the
    // request is refused before it is even parsed.
    auto& mode = StateSingleton::Instance().m_OperationMode;
    if (mode.load(std::memory_order_acquire) != operationMode::CANBridge) {
        connection.LogCRIError("Request to send CAN message: switch to CANBridge mode first!");
        return;
    }
    int id = 0;
    // The -1 defaults lie outside the valid ranges, so a field that was not read cannot pass as
    // identifier 0 or length 0. The data values start at zero instead, which fills the bytes
    // behind a short frame.
    int identifier = -1;
    int length = -1;
    std::array<int, 8> values{};
    // The count includes the id, the identifier and the length before any data, so a message with
    // Len 2 needs a count of at least 5. Complete is not used, because a frame with fewer than
    // eight values ends before the format does. Surplus values are accepted, but the length passed
    // on stays the one the client gave.
    const CRIScanResult read =
        request.Scan("CRISTART %d CANBridge Msg ID %d Len %d Data %d %d %d %d %d %d %d %d CRIEND", &id, &identifier,
                     &length, &values[0], &values[1], &values[2], &values[3], &values[4], &values[5], &values[6],
                     &values[7]);
    // A frame goes onto the live bus only when it is whole: identifier,
    // length and that many data values, all in range.
    const bool valid = !read.refused && read.count >= 3 && identifier >= 0 &&
        identifier < static_cast<int>(Hardware::CanId::Count) && length >= 0 &&
        length <= static_cast<int>(Hardware::CanMessage::MaxLength) && read.count >= 3 + length;
    if (!valid) {
        const std::string_view text = request.Text();
        connection.LogCRIError("Invalid CAN message (identifier 0 to 2047, length 0 to 8 and that many data values "
                               "needed), nothing sent: '%.*s'",
                               Width(text), text.data());
        return;
    }
    const auto protocol = ProtocolOf(connection);
    // The cast gives null when the protocol's interface is not a CAN one, so a missing protocol
    // and an unsuitable interface end in the same branch.
    const auto can = protocol ? std::dynamic_pointer_cast<Hardware::CANInterface>(protocol->GetInterface()) : nullptr;
    if (!can) {
        connection.LogCRIError("Hardware protocol is not supported by CAN bridge, closing bridge");
        // Leaving the mode makes later Msg requests stop at the check above until CANBridge mode
        // is set again.
        mode.store(operationMode::Normal, std::memory_order_release);
        return;
    }
    std::array<std::uint8_t, 8> data{};
    // Only the low eight bits of each value are kept: 300 goes out as 44 and -1 as 255.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(values[i] & 0xFF);
    can->WriteMessage(Hardware::CanId(static_cast<unsigned>(identifier)), static_cast<unsigned>(length), data.data());
}

// ---- Rows --------------------------------------------------------------------------------------

} // namespace

// Queries are open to any connection, while the keywords that act on the machine or change project
// data are active rows. No row captures a connection; the handler receives it with each call.
void AddCRISystemRows(CRIRowTable& table)
{
    // SYSTEM: Shutdown is the active connection's; a passive one's request
    // reaches the chain end, which is silent for it.
    table.Add(CRIKind::SYSTEM, CRIActiveRow("Shutdown", HandleShutdown));
    // The last argument chooses the source array: false for the board, true for the motor
    // temperatures.
    table.Add(CRIKind::SYSTEM, CRIAnyRow("GetBoardTemp", [](CRIServer& c, CRIRequest&) {
                  SendTemperatures(c, "INFO BoardTemp ", false);
              }));
    table.Add(CRIKind::SYSTEM, CRIAnyRow("GetMotorTemp", [](CRIServer& c, CRIRequest&) {
                  SendTemperatures(c, "INFO MotorTemp ", true);
              }));
    table.Add(CRIKind::SYSTEM, CRIAnyRow("GetDataDirectory", [](CRIServer& c, CRIRequest&) { SendDataDirectory(c); }));
    table.Add(CRIKind::SYSTEM, CRIAnyRow("GetProjectFile", [](CRIServer& c, CRIRequest&) { c.SendProjectFile(); }));
    table.Add(CRIKind::SYSTEM, CRIAnyRow("GetPlatform", [](CRIServer& c, CRIRequest&) { SendPlatform(c); }));

    // CANBridge: every keyword is the active connection's.
    table.Add(CRIKind::CANBridge, CRIActiveRow("SwitchOn", [](CRIServer& c, CRIRequest&) { c.SwitchCANBridgeOn(); }));
    table.Add(CRIKind::CANBridge, CRIActiveRow("SwitchOff", [](CRIServer& c, CRIRequest&) { c.SwitchCANBridgeOff(); }));
    table.Add(CRIKind::CANBridge, CRIActiveRow("Msg", SendBridgeMessage));

    // INFO: unknown keywords are ignored (no chain end).
    table.Add(CRIKind::INFO, CRIAnyRow("GetProjectInfo", [](CRIServer& c, CRIRequest&) { c.SendProjectInfo(); }));
    // Reading the project info is open to any connection, but changing it is not. The handler gets
    // its own string, as Text yields only a view.
    table.Add(CRIKind::INFO, CRIActiveRow("SetProjectInfo", [](CRIServer& c, CRIRequest& r) {
                  c.ApplyProjectInfo(std::string(r.Text()));
              }));
    table.Add(CRIKind::INFO,
              CRIAnyRow("Hello", [](CRIServer& c, CRIRequest& r) { c.HandleHello(std::string(r.Text())); }));
}

} // namespace Zorvan
