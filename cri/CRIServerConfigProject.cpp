// CONFIG replies of the project around the robot (program default state,
// cameras, cloud, configuration tool and network), of the tool, virtual
// box, referencing program and path generation, and the referencing-offset
// workers.

#include "cri/CRIServer.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "core/Network.h"
#include "core/StringUtils.h"
#include "cri/CRIRobotLink.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "project/ProjectManager.h"
#include "vision/CameraManager.h"
#include "vision/MqttClient.h"

#include <exception>
#include <locale>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace Zorvan {

namespace {

using Logging::LogLevel;

// Two spellings exist because the messages differ: the Cloud and VBox replies use the capitalised
// words, the other replies here the lower-case ones.
const char* TrueFalse(bool value) { return value ? "True" : "False"; }

const char* LowerTrueFalse(bool value) { return value ? "true" : "false"; }

// Adds the quotes only; quotes or backslashes inside the text are passed on unchanged.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

} // namespace

void CRIServer::SendProgramDefaultState()
{
    // Any state other than 0 is reported as 1, and a missing robot as 0, so the client only ever
    // reads one of these two values.
    const int state = m_Robot && m_Robot->GetProgramDefaultState() != 0 ? 1 : 0;
    SendToClient(StringUtils::Format("CONFIG ProgramDefaultState %d", state));
}

void CRIServer::SendCameraConfig()
{
    // The camera manager delivers complete messages, one per line, which are sent as they are.
    // With no lines the explicit 0 still gives the client an answer.
    const std::vector<std::string> lines = Camera::CameraManager::Instance().GetCRIConfigStrings();
    if (lines.empty()) {
        SendToClient("CONFIG Camera 0");
        return;
    }
    for (const std::string& line : lines)
        SendToClient(line);
}

void CRIServer::PublishCloudInfo()
{
    // The connection holds the cloud client weakly. Locking it keeps it alive until all fields are
    // read; once it is gone no message is sent.
    const std::shared_ptr<Cloud::MqttClient> cloud = m_MqttClient.lock();
    if (!cloud)
        return;
    // The names travel quoted as they are: the clients read them that way.
    SendToClient(std::string("CONFIG Cloud ") + TrueFalse(cloud->IsEnabled()) + " " +
                 TrueFalse(cloud->AreCredentialsSet()) + " " + TrueFalse(cloud->IsConnected()) + " " +
                 Quoted(cloud->GetClientId()) + " " + Quoted(cloud->GetRobotName()) + " " +
                 Quoted(cloud->GetRobotOwner()) + " " + Quoted(cloud->GetCameraEnvironment()) + " " +
                 Quoted(cloud->GetCameraWorkarea()));
}

void CRIServer::SendToolConfig()
{
    // The gripper name and the button flag come from different places, and each has a fallback so
    // that both fields are filled: without gripper and project the reply is CONFIG Tool none
    // false.
    const std::string gripper = StateSingleton::GetRobotGripperNonTemporary();
    const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock();
    const bool buttons = project && project->GetSettings().m_ShowGripperButtons;
    SendToClient("CONFIG Tool " + (gripper.empty() ? std::string("none") : gripper) + " " + LowerTrueFalse(buttons));
}

void CRIServer::SendVirtualBoxConfig()
{
    // A fresh copy: the live kinematic belongs to the control cycle.
    const std::unique_ptr<Kinematic::RobotKinematic> kinematic = m_Robot ? m_Robot->CloneKinematic() : nullptr;
    if (!kinematic)
        return;
    std::ostringstream out;
    // The classic locale fixes the decimal point and leaves out digit grouping. With a global
    // locale that writes a decimal comma the client would otherwise receive different numbers.
    out.imbue(std::locale::classic());
    out << "CONFIG VBox " << TrueFalse(kinematic->m_VirtualBoxActive);
    const DataTypes::Vector3& min = kinematic->m_VirtualBoxMin;
    const DataTypes::Vector3& max = kinematic->m_VirtualBoxMax;
    // The limits go in pairs per axis, not corner by corner: a minimum of (-1, -2, 0) and a
    // maximum of (1, 2, 3) are sent as -1 1 -2 2 0 3. The stream's default precision keeps six
    // significant digits, so 1234.567 goes out as 1234.57.
    out << ' ' << min.x << ' ' << max.x << ' ' << min.y << ' ' << max.y << ' ' << min.z << ' ' << max.z;
    SendToClient(out.str());
}

void CRIServer::PublishReferencingProgramConfig()
{
    // An unset program, or no robot at all, is sent as n/a, so the flag behind it stays the second
    // field.
    const std::string program = m_Robot ? m_Robot->GetReferencingProgram() : std::string();
    const bool after = m_Robot && m_Robot->IsReferencingProgramAfterRefAll();
    SendToClient("CONFIG ReferencingProgram " + (program.empty() ? std::string("n/a") : program) + " " +
                 LowerTrueFalse(after));
}

void CRIServer::PublishPathGenerationInfo()
{
    // Without a robot the look-ahead is reported as 0.
    SendToClient("CONFIG PathGeneration " + std::to_string(m_Robot ? m_Robot->GetLookAhead() : 0));
}

// ---- Configuration tool and network ---------------------------------------------------------

void CRIServer::SendQuilletVersion()
{
    // Both numbers are part of the message even when the version is not known, so they start from
    // defined values.
    int major = 0;
    int minor = 0;
    const bool known = Network::Info::GetQuilletVersion(major, minor);
    SendToClient(StringUtils::Format("CONFIG Quillet %s %d.%d", LowerTrueFalse(known), major, minor));
}

void CRIServer::SendIsWifiConfigSupported()
{
    // Filled in by the query and sent in quotes, so an empty reason still takes up its place in
    // the reply.
    std::string reason;
    const bool supported = Network::Info::IsWiFiConfigSupported(reason);
    SendToClient(std::string("CONFIG IsWiFiConfigSupported ") + LowerTrueFalse(supported) + " " + Quoted(reason));
}

void CRIServer::SendIsEthernetConfigSupported()
{
    std::string reason;
    const bool supported = Network::Info::IsEthernetConfigSupported(reason);
    SendToClient(std::string("CONFIG IsEthernetConfigSupported ") + LowerTrueFalse(supported) + " " + Quoted(reason));
}

void CRIServer::SendWiFiStatus()
{
    // The query fills these in. The starting values keep every field of the message defined,
    // whatever the query leaves untouched.
    Network::Info::WiFiModeIwconfig mode = Network::Info::WiFiModeIwconfig::Unknown;
    bool active = false;
    double quality = 0;
    double bitRate = 0;
    std::string essid;
    const bool read = Network::Info::GetWiFiStatus(mode, active, quality, bitRate, essid);
    const char* word = "Unknown";
    // A failed read is decided first, because the mode means nothing then. A mode without a word
    // of its own stays Unknown.
    if (!read)
        word = "Error";
    else if (mode == Network::Info::WiFiModeIwconfig::NoDevice)
        word = "Disabled";
    else if (mode == Network::Info::WiFiModeIwconfig::Master)
        word = "Master";
    else if (mode == Network::Info::WiFiModeIwconfig::Managed)
        word = "Managed";
    // The two numbers are written with six decimals, so a quality of 0.5 reads 0.500000. The
    // network name comes last and in quotes, as it may contain spaces.
    SendToClient(StringUtils::Format("CONFIG WiFiStatus %s %s %f %f ", LowerTrueFalse(active), word, quality, bitRate) +
                 Quoted(essid));
}

void CRIServer::SendStaticIPConfiguration()
{
    // Sets hand the entries out sorted and without duplicates, so the same configuration gives the
    // same text each time.
    std::set<std::string> ethAddresses, ethRouters, wlanAddresses, wlanRouters;
    Network::Info::GetDhcpcdConfig(ethAddresses, ethRouters, wlanAddresses, wlanRouters);
    std::string text = "CONFIG StaticIPConfig eth0 Addresses ";
    // Each item brings its own trailing space, so an empty set adds nothing and the next keyword
    // follows directly. Addresses A and B without routers give: eth0 Addresses A B Routers wlan0
    // Addresses.
    auto append = [&text](const std::set<std::string>& items) {
        for (const std::string& item : items)
            text += item + " ";
    };
    append(ethAddresses);
    text += "Routers ";
    append(ethRouters);
    text += "wlan0 Addresses ";
    append(wlanAddresses);
    text += "Routers ";
    append(wlanRouters);
    SendToClient(text);
}

// ---- Referencing offsets ------------------------------------------------------------------

void CRIServer::GetReferencingOffsetAsync(int id) { StartReferencingOffsetWorker(id, false, 0, 0, 0); }

void CRIServer::SetReferencingOffsetAsync(int id, char type, int number, int offset)
{
    StartReferencingOffsetWorker(id, true, type, number, offset);
}

// Common start of reading and writing. The work runs in a worker, so the caller does not wait for
// the hardware; reading passes zeros for the values it does not use.
void CRIServer::StartReferencingOffsetWorker(int id, bool write, char type, int number, int offset)
{
    try {
        // The request's values are captured by copy, because the worker may still run after this
        // call has returned.
        m_OffsetWorkers.Run([this, id, write, type, number,
                             offset] { RunReferencingOffsetWorker(id, write, type, number, offset); },
                            [this](const char* what) {
                                LogCRIError("Referencing offset worker: %s", what != nullptr ? what : "unknown error");
                            });
    } catch (const std::exception& e) {
        // Reached when the worker could not be started. No worker will answer then, so the failure
        // reply is sent from here under the same request id.
        LogCRIError("Could not start referencing offset worker: %s", e.what());
        SendToClient(id, write ? "CONFIG SetRefOffset FAILED" : "CONFIG GetRefOffsets FAILED");
    }
}

void CRIServer::RunReferencingOffsetWorker(int id, bool write, char type, int number, int offset)
{
    const std::string head = write ? "CONFIG SetRefOffset " : "CONFIG GetRefOffsets ";
    // Only tried, not waited for: a request that arrives while another worker is busy gets BUSY at
    // once instead of queueing behind slow hardware access.
    std::unique_lock lock(m_ReferencingOffsetMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        SendToClient(id, head + "BUSY");
        return;
    }
    const std::string reply = ReferencingOffsetReply(head, write, type, number, offset);
    // Free before the answer goes out: a client that sends its next request
    // on the answer finds no worker busy.
    lock.unlock();
    SendToClient(id, reply);
}

// Does the hardware work and returns the complete reply text without sending it, so that the
// worker can release its mutex in between. Standard exceptions end up as a FAILED reply.
std::string CRIServer::ReferencingOffsetReply(const std::string& head, bool write, char type, int number, int offset)
{
    // Offsets are read and written in normal operation only; in any other mode the hardware is not
    // touched.
    if (StateSingleton::Instance().m_OperationMode.load() != operationMode::Normal)
        return head + "OPERATION_MODE_NOT_SUPPORTED";
    try {
        const std::shared_ptr<Hardware::HardwareProtocol> protocol = m_Robot ? m_Robot->GetHardwareProtocol() : nullptr;
        if (!protocol)
            return head + "FAILED";
        if (!write) {
            // Zero-initialised and sent as nine values in index order. The message words repeat
            // the head that the worker passes for a read.
            Hardware::HardwareProtocol::ReferencingOffsets offsets{};
            if (!protocol->GetReferencingOffsets(offsets))
                return head + "FAILED";
            return StringUtils::Format("CONFIG GetRefOffsets %d %d %d %d %d %d %d %d %d", offsets[0], offsets[1],
                                       offsets[2], offsets[3], offsets[4], offsets[5], offsets[6], offsets[7],
                                       offsets[8]);
        }
        std::shared_ptr<Hardware::AxisModule> module;
        // This inner block covers the lookup alone. An out_of_range thrown by the later write is
        // thus answered with FAILED and not mistaken for a bad axis number.
        try {
            // Number 0 and below give an index no protocol has.
            const unsigned index = number > 0 ? static_cast<unsigned>(number - 1) : ~0u;
            // Upper and lower case letters mean the same. An unknown letter leaves the module
            // empty, which is answered with INVALID_TYPE below, as is a lookup that returns no
            // module.
            switch (type) {
            case 'A':
            case 'a': module = protocol->GetRobotAxis(index); break;
            case 'E':
            case 'e': module = protocol->GetExternalAxis(index); break;
            case 'T':
            case 't': module = protocol->GetToolAxis(index); break;
            case 'P':
            case 'p': module = protocol->GetPlatformAxis(index); break;
            default: break;
            }
        } catch (const std::out_of_range&) {
            return head + "IDX_OUT_OF_RANGE";
        }
        if (!module)
            return head + "INVALID_TYPE";
        module->ResetReferencingOffset();
        return head + (protocol->SetReferencingOffset(module, offset) ? "SUCCESS" : "FAILED");
    } catch (const std::exception& e) {
        // The worker answers every request, also when the hardware throws.
        LogCRIError("Referencing offsets: %s", e.what());
        return head + "FAILED";
    }
}

} // namespace Zorvan
