// The connection's side of client identification (INFO Hello, the legacy
// check), of the project information and of the CAN bridge.

#include "cri/CRIServer.h"

#include "config/StateSingleton.h"
#include "core/StringUtils.h"
#include "cri/CRIRobotLink.h"
#include "hardware/can/CanMessage.h"
#include "project/ProjectManager.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace Zorvan {

namespace {

// strtol's reading of the leading number (0 when there is none), held to
// the int range.
int LeadingNumber(const std::string& text)
{
    // "14b" gives 14 and "abc" gives 0. Where long is wider than int, the clamp keeps a huge
    // number from wrapping in the cast.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

std::string ForwardSlashes(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Returns a reference to the one atomic in the state singleton, so a store through it is seen by
// all connections and by the other users of the mode.
std::atomic<operationMode>& Mode() { return StateSingleton::Instance().m_OperationMode; }

} // namespace

// ---- Client identification ----------------------------------------------------------------

void CRIServer::CheckLegacyClient()
{
    // Once the client is known as current or was warned, each further pass ends here without
    // reading the clock.
    if (m_LegacyWarned.load() || m_CurrentClient.load())
        return;
    if (Now() <= m_StartTime + LegacyTimeout)
        return;
    // The exchange decides between two threads that both got past the first test: only the one
    // that finds the flag unset sends the warning.
    if (m_LegacyWarned.exchange(true))
        return;
    LogCRIWarn("CRI client appears to be legacy Lumo/Pelvor or a custom application. Sending compatibility warning.");
    // The text is only queued here; it reaches the client when SendServerMessage next drains the
    // queue.
    OnServerMessage("Serious Failure You seem to be using a legacy client. Please update Lumo/Pelvor on your PC to V" +
                    std::to_string(RequiredClientMajor) + "! Ignore this if you are using a custom CRI application.");
}

void CRIServer::HandleHello(const std::string& frame)
{
    // CRISTART <id> INFO Hello "<name>" <version> <date> CRIEND
    const std::vector<std::string> parts = StringUtils::SplitIgnoreEscaped(frame, '"', false);
    if (parts.size() < 3) {
        LogClientWarn("Received incomplete Hello message");
        return;
    }
    const std::string& name = parts[1];
    // The text after the closing quote starts with a space, so field 0 is empty, field 1 is the
    // version and field 2 the date.
    const std::vector<std::string> fields = StringUtils::Split(parts[2], ' ');
    if (fields.size() < 3) {
        LogClientWarn("Received incomplete Hello message");
        return;
    }
    const std::string& version = fields[1];
    const std::string& date = fields[2];
    LogCRIInfo("Client '%s' version '%s', current date (UTC) '%s'", name.c_str(), version.c_str(), date.c_str());

    const std::vector<std::string> numbers = StringUtils::Split(version, '-');
    // "V902-14-3" stores major 14 and minor 3 and marks the client as current. "V902-13-9" stores
    // its numbers too but leaves the mark unset, so the legacy check can still fire. The names
    // below are looked at only when the version does not have this form.
    if (numbers.size() >= 3 && numbers[0] == "V902") {
        const int major = LeadingNumber(numbers[1]);
        m_ClientVersionMajor.store(major);
        m_ClientVersionMinor.store(LeadingNumber(numbers[2]));
        if (major >= 14)
            m_CurrentClient.store(true);
    } else if (name == "Tessel_CL" || name == "Tessel_OL") {
        MarkCurrentClient();
    }
}

// ---- Project information ----------------------------------------------------------------------

void CRIServer::SendProjectFile()
{
    // Asking for the project file counts as a sign of a current client. The mark is set before the
    // look-up, so it holds even when there is no project.
    MarkCurrentClient();
    // A path such as C:\a\b goes out as C:/a/b, so it needs no escaping of backslashes.
    if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
        SendToClient("INFO ProjectFile " + ForwardSlashes(project->GetProjectFilePath()));
}

void CRIServer::SendProjectInfo()
{
    const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock();
    if (!project)
        return;
    const ProjectManager::Settings settings = project->GetSettings();
    // The quotes let both names contain spaces; ApplyProjectInfo splits at the same character.
    SendToClient("INFO ProjectInfo \"" + StringUtils::EscapeBackslash(settings.m_InfoRobotName) + "\" \"" +
                 StringUtils::EscapeBackslash(settings.m_ConfigAuthor) + "\"");
}

void CRIServer::ApplyProjectInfo(const std::string& frame)
{
    const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock();
    if (!project)
        return;
    const std::vector<std::string> parts = StringUtils::SplitIgnoreEscaped(frame, '"', true);
    // Here the quoted parts are read from index 0: first the robot name, then the author. A frame
    // with one part changes only the name.
    if (!parts.empty())
        project->SetRobotName(parts[0]);
    if (parts.size() >= 2)
        project->SetConfigAuthor(parts[1]);
}

// ---- CAN bridge ----------------------------------------------------------------------------------

void CRIServer::SwitchCANBridgeOn()
{
    // The lock spans the check and the store, so the role cannot change in between for code that
    // holds the same mutex.
    std::lock_guard lock(m_RoleMutex);
    if (!IsActive() || Mode().load(std::memory_order_acquire) == operationMode::CANBridge)
        return;
    // The motors go off before the cycle leaves the hardware to the client.
    if (m_Robot)
        m_Robot->EnableMotors(false, nullptr);
    LogCRIInfo("Switching on CANBridge");
    Mode().store(operationMode::CANBridge, std::memory_order_release);
}

void CRIServer::SwitchCANBridgeOff()
{
    std::lock_guard lock(m_RoleMutex);
    // Any mode other than the bridge is left alone, so a late switch-off cannot overwrite a
    // failure state with Normal. The motors are not switched on again here.
    if (!IsActive() || Mode().load(std::memory_order_acquire) != operationMode::CANBridge)
        return;
    LogCRIInfo("Switching off CANBridge");
    Mode().store(operationMode::Normal, std::memory_order_release);
}

// The result tells the caller whether the frame was taken: true once it is queued for this client,
// false when another receiver may have it.
bool CRIServer::CANReceiveCallback(const Hardware::CanMessage& message)
{
    if (Mode().load(std::memory_order_acquire) != operationMode::CANBridge)
        return false;
    // Only the active connection owns the bridge (roles cannot change while
    // it is on); a passive one leaves the frame to the next.
    if (m_Passive.load())
        return false;
    // All eight bytes are printed whatever the length says, so the message must provide eight; the
    // client uses Len to tell which ones count.
    const std::uint8_t* data = message.GetData();
    // The time is counted from the start of this connection, not from a calendar date.
    const long long systemNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - m_StartTime).count();
    char buffer[512];
    const int written =
        std::snprintf(buffer, sizeof buffer,
                      "CANBridge Msg ID %d Len %d Data %d %d %d %d %d %d %d %d Time %ld SystemTime %lld",
                      message.GetId().GetValue(), static_cast<int>(message.GetLength()), data[0], data[1], data[2],
                      data[3], data[4], data[5], data[6], data[7], 0L, systemNs);
    // snprintf returns the length the full text would need, which may exceed the buffer. The cap
    // of 511 keeps the string within it, and an error gives an empty string.
    const std::size_t length =
        written < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(written), sizeof buffer - 1);
    Enqueue(false, -1, std::string(buffer, length));
    return true;
}

} // namespace Zorvan
