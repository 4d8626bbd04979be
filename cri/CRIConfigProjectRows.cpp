// CONFIG keywords of the project around the robot: PLC interface and
// triggers, program default state, cameras, Modbus server, cloud
// connection, position interface, gamepad, project-file edits, the
// configuration tool and the network. Reading keywords answer every
// connection; the others act only for the active one.

#include "cri/CRIConfigRowSupport.h"
#include "cri/CRIModbusControl.h"
#include "cri/CRIServer.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "cri/CRIRobotLink.h"
#include "project/ProjectManager.h"
#include "project/ProjectPaths.h"
#include "robot/PLCTrigger.h"
#include "vision/CameraBinPicking.h"
#include "vision/CameraIFMO2D.h"
#include "vision/CameraManager.h"
#include "vision/CameraUSB.h"
#include "vision/MqttClient.h"

#include <tinyxml2.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace Zorvan {

namespace CRIConfig {

// Decides only on finiteness: 1e999 overflows to infinity and is refused, as are inf and nan,
// while a word without a number reads as 0 and passes. value is written in both cases, so a caller
// must not use it after false.
bool ReadFinite(const std::string& word, double& value)
{
    value = std::strtod(word.c_str(), nullptr);
    return std::isfinite(value);
}

} // namespace CRIConfig

namespace {

using namespace CRIConfig;
using Logging::LogLevel;

// The PLC interface numbers in the order of the CRI messages.
constexpr std::array<int StateSingleton::*, 16> PLCNumbers = {
    &StateSingleton::m_PLCEnableNumber,
    &StateSingleton::m_PLCRequestReferenceNumber,
    &StateSingleton::m_PLCPlayNumber,
    &StateSingleton::m_PLCNoFaultNumber,
    &StateSingleton::m_PLCProgramRunningNumber,
    &StateSingleton::m_PLCRobotIsReferenced,
    &StateSingleton::m_PLCPauseNumber,
    &StateSingleton::m_PLCAltStartNumber,
    &StateSingleton::m_PLCAltStopNumber,
    &StateSingleton::m_PLCStartMissionNumber,
    &StateSingleton::m_PLCShutdownNumber,
    &StateSingleton::m_PLCAddJointNumber,
    &StateSingleton::m_PLCAddLinearNumber,
    &StateSingleton::m_PLCFaultNumber,
    &StateSingleton::m_PLCProgramNotRunningNumber,
    &StateSingleton::m_PLCMissionRunningNumber,
};

// Writes the spelling SetPLCInterfaceEnabled compares with; there, true in small letters counts as
// off.
const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// ---- PLC interface and triggers ---------------------------------------------------------

void GetPLCInterface(CRIServer& connection)
{
    StateSingleton& state = StateSingleton::Instance();
    std::string text = "CONFIG PLCInterface";
    // Walks the member pointers of PLCNumbers, so the reply has the numbers in the order
    // SetPLCInterface stores them. An entry moved in that table moves in both messages.
    for (int StateSingleton::*number : PLCNumbers)
        text += " " + std::to_string(state.*number);
    connection.SendToClient(text);
}

void SetPLCInterface(CRIServer& connection, CRIRequest& request)
{
    Info("CRI-Server: Setting PLC interface numbers");
    std::array<int, 16> n;
    // -1 marks a number the message does not give. All 16 are stored below, so a message with
    // three numbers sets the other 13 to -1 instead of keeping their old values.
    n.fill(-1);
    int id = 0;
    request.Scan("CRISTART %d CONFIG SetPLCInterface %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", &id, &n[0],
                 &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7], &n[8], &n[9], &n[10], &n[11], &n[12], &n[13], &n[14],
                 &n[15]);
    StateSingleton& state = StateSingleton::Instance();
    for (std::size_t i = 0; i < PLCNumbers.size(); ++i)
        state.*PLCNumbers[i] = n[i];
    connection.SaveProjectConfig();
}

void GetPLCInterfaceEnabled(CRIServer& connection)
{
    StateSingleton& state = StateSingleton::Instance();
    connection.SendToClient(std::string("CONFIG PLCInterfaceEnabled ") + TrueFalse(state.m_PLCActive) + " " +
                            TrueFalse(state.m_PLCAutoConnect));
}

void SetPLCInterfaceEnabled(CRIServer& connection, CRIRequest& request)
{
    const std::vector<std::string> words = Words(request, 2);
    StateSingleton& state = StateSingleton::Instance();
    // Only the exact word True switches on; a missing word counts as off. The size test comes
    // first because an empty message leaves no words[0] to read.
    state.m_PLCActive = words.size() > 0 && words[0] == "True";
    Info(state.m_PLCActive ? "CRI-Server: Setting PLC interface enabled"
                           : "CRI-Server: Setting PLC interface disabled");
    state.m_PLCAutoConnect = words.size() > 1 && words[1] == "True";
    Info(state.m_PLCAutoConnect ? "CRI-Server: Setting PLC interface auto connect"
                                : "CRI-Server: Setting PLC interface no auto connect");
    connection.SaveProjectConfig();
}

void GetPLCTriggers(CRIServer& connection)
{
    using namespace PLCTrigger;
    const std::vector<PLCInterfaceTrigger> triggers = CRIRobotOf(connection).GetPLCTriggers();
    if (triggers.empty()) {
        connection.SendToClient("CONFIG PLCTrigger 0 0");
        return;
    }
    // The count covers the full list, including triggers skipped below. With 3 triggers and a
    // blank in the second name, the client gets the indexes 0 and 2, both with the count 3.
    const std::string count = std::to_string(triggers.size());
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        const PLCInterfaceTrigger& t = triggers[i];
        // A blank would split the name on the client's side.
        if (t.m_FileName.find(' ') != std::string::npos)
            continue;
        // After index and count come the five words AddPLCTrigger reads, in the same order. An
        // empty file name goes out as none, which AddPLCTrigger turns back into an empty one;
        // otherwise the line would be one field short.
        connection.SendToClient("CONFIG PLCTrigger " + std::to_string(i) + " " + count + " " + TrueFalse(t.m_Active) +
                                (t.m_SignalType == SignalType::DIn ? " DIn " : " GSig ") + std::to_string(t.m_Channel) +
                                (t.m_TargetType == TargetType::Program ? " Program " : " Mission ") +
                                (t.m_FileName.empty() ? std::string("none") : t.m_FileName));
    }
}

void ClearPLCTriggers(CRIServer& connection)
{
    CRIRobotOf(connection).ClearPLCTriggers();
    Info("CIR-Server: PLC triggers cleared");
}

void AddPLCTrigger(CRIServer& connection, CRIRequest& request)
{
    using namespace PLCTrigger;
    const std::vector<std::string> words = Words(request, 5);
    if (words.size() < 5) {
        Error("CRI-Server: Received incomplete AddPLCTrigger message");
        return;
    }
    // A message such as true DIn 3 Program pick.xml gives an active trigger on DIn channel 3.
    // Words other than din and program are not refused but fall to the second choice, GSig and
    // Mission, and a channel without digits becomes 0.
    const bool active = StringUtils::ToLower(words[0]) == "true";
    const SignalType signal = StringUtils::ToLower(words[1]) == "din" ? SignalType::DIn : SignalType::GSig;
    const int channel = static_cast<int>(std::strtol(words[2].c_str(), nullptr, 10));
    const TargetType target = StringUtils::ToLower(words[3]) == "program" ? TargetType::Program : TargetType::Mission;
    std::string file = words[4] == "none" ? std::string() : ProjectPaths::WithSlashes(words[4]);
    // A name outside the program or mission folder is refused like a
    // missing file: the trigger is kept inactive.
    std::string confined;
    if (!ProjectPaths::DataName(file, target == TargetType::Mission ? "Missions" : "Programs", "trigger file",
                                confined))
        Error("CRI-Server: PLC-Trigger file '" + file + "' refused");
    // The trigger is built from confined, not from the name received, and it is added and saved
    // after a refusal as well.
    const PLCInterfaceTrigger trigger(active, signal, channel, target, confined);
    CRIRobotOf(connection).AddPLCTrigger(trigger);
    connection.SaveProjectConfig();
    Info("CRI-Server: PLC-Trigger added: " + trigger.ToString());
}

// ---- Program default state ----------------------------------------------------------------

void SetProgramDefaultState(CRIServer& connection, CRIRequest& request)
{
    const std::string word = FirstWord(request);
    // A nonzero number means 1 (STOP); 0 or a word without a number means 0 (PAUSE). So 2 gives 1
    // and an empty word gives 0.
    const int state = std::strtol(word.c_str(), nullptr, 10) != 0 ? 1 : 0;
    Info(state == 1 ? "CRI-Server: Program default state set to STOP"
                    : "CRI-Server: Program default state set to PAUSE");
    CRIRobotLink& robot = CRIRobotOf(connection);
    // An unchanged state ends here, without a save and without a reply to the client.
    if (state == robot.GetProgramDefaultState())
        return;
    robot.SetProgramDefaultState(state);
    connection.SaveProjectConfig();
    connection.SendProgramDefaultState();
}

// ---- Cameras ------------------------------------------------------------------------------

// Words each camera type needs (type and name included).
std::size_t CameraWordCount(const std::string& type)
{
    // The counts follow from the highest index SetCamera reads without a further test: words[17],
    // words[15] and words[4]. A new field there needs a higher count here. The 2 at the end also
    // holds for None and for unknown types.
    if (type == Camera::CameraIFMO2D::TYPE_ID)
        return 18;
    if (type == Camera::CameraBinPicking::TYPE_ID)
        return 16;
    if (type == Camera::CameraUSB::TYPE_ID)
        return 5;
    return 2;
}

// Reads count numbers from words[first...] into values; false (logged)
// when one is not finite.
bool ReadNumbers(const std::vector<std::string>& words, std::size_t first, std::size_t count, double* values,
                 const std::string& name)
{
    // The caller has to check the word count first, as words[first + i] is not tested against the
    // size. On false the values before the bad one are already written, so the array must not be
    // used.
    for (std::size_t i = 0; i < count; ++i)
        if (!ReadFinite(words[first + i], values[i])) {
            Error("CRI-Server: Could not change camera configuration of camera '" + name + "', invalid number '" +
                  words[first + i] + "'");
            return false;
        }
    return true;
}

bool LowerTrue(const std::string& word) { return StringUtils::ToLower(word) == "true"; }

// origin, look, up (three each) and the z distance from values.
void SetView(Camera::CameraView& view, const double* v)
{
    view.m_origin = {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
    view.m_look = {static_cast<float>(v[3]), static_cast<float>(v[4]), static_cast<float>(v[5])};
    view.m_up = {static_cast<float>(v[6]), static_cast<float>(v[7]), static_cast<float>(v[8])};
    view.m_zDistance = v[9];
}

// The word count and the numbers are checked first; only then is the program stopped and the
// registry changed. A message refused by these checks leaves program, cameras and project file
// untouched. A camera is built anew from the message and handed over with its fields filled, so
// the registry does not see a half-set one.
void SetCamera(CRIServer& connection, CRIRequest& request)
{
    const std::vector<std::string> words = Words(request);
    const std::string type = words.empty() ? std::string() : words[0];
    const std::string name = words.size() > 1 ? words[1] : std::string();
    if (words.size() < CameraWordCount(type)) {
        Error("CRI-Server: Could not change camera configuration of camera '" + name + "', type '" + type +
              "': incomplete message");
        return;
    }
    // The numbers of the network cameras, read (and refused) before
    // anything changes.
    const bool smart = type == Camera::CameraIFMO2D::TYPE_ID;
    const bool binPicking = type == Camera::CameraBinPicking::TYPE_ID;
    double v[12] = {};
    // The numbers start at words[5], behind type, name, active, ip and port. The smart type takes
    // 12, up to words[16], with the image flag at 17; bin picking takes 10, up to words[14], with
    // the flag at 15.
    if ((smart || binPicking) && !ReadNumbers(words, 5, smart ? 12 : 10, v, name))
        return;
    // Comes before the registry replaces or removes a camera that the running program might be
    // using.
    CRIRobotOf(connection).StopProgram(Programs::IPO::USER);
    Camera::CameraManager& registry = Camera::CameraManager::Instance();
    if (type == "None") {
        registry.Remove(name);
    } else if (smart) {
        // words: type name active ip port sx sy ox oy oz lx ly lz ux uy uz zd image [robot coordinates]
        auto camera = std::make_unique<Camera::CameraIFMO2D>(name);
        camera->m_active = true;
        camera->m_ip = words[3];
        camera->m_port = static_cast<int>(std::strtol(words[4].c_str(), nullptr, 10));
        camera->m_scaleX = v[0];
        camera->m_scaleY = v[1];
        // v[0] and v[1] hold the scale, so the view starts at v + 2. Bin picking has no scale and
        // passes v itself.
        SetView(*camera, v + 2);
        camera->m_imageEnabled = LowerTrue(words[17]);
        // The 19th word is optional, hence the size test; a message without it gives 0.
        camera->m_coordinateType = words.size() > 18 && words[18] == "1" ? 1 : 0;
        // release() ends the ownership of the unique_ptr, so the registry has the camera from here
        // on. Up to this line an exception would still free it.
        registry.Add(camera.release());
    } else if (binPicking) {
        // words: type name active ip port ox oy oz lx ly lz ux uy uz zd image
        auto camera = std::make_unique<Camera::CameraBinPicking>(name);
        camera->m_active = true;
        camera->m_ip = words[3];
        camera->m_port = static_cast<int>(std::strtol(words[4].c_str(), nullptr, 10));
        SetView(*camera, v);
        camera->m_imageEnabled = LowerTrue(words[15]);
        registry.Add(camera.release());
    } else if (type == Camera::CameraUSB::TYPE_ID) {
        // words: type name active device image
        const int device = static_cast<int>(std::strtol(words[3].c_str(), nullptr, 10));
        auto camera = std::make_unique<Camera::CameraUSB>(name, device);
        camera->m_active = true;
        camera->m_imageEnabled = LowerTrue(words[4]);
        registry.Add(camera.release());
    } else {
        Error("CRI-Server: Could not change camera configuration of camera '" + name + "', type '" + type +
              "' is not implemented");
    }
    connection.SaveProjectConfig();
}

// ---- Modbus server --------------------------------------------------------------------------

void SetModbus(CRIServer& connection, CRIRequest& request)
{
    std::string enabledWord, loggingWord;
    int port = 502;
    int maxConnections = 5;
    int id = 0;
    const CRIScanResult scan = request.Scan("CRISTART %d CONFIG SetModbus %31s %d %d %31s", &id, &enabledWord, &port,
                                            &maxConnections, &loggingWord);
    const int count = scan.count;
    // A count of 3 means that id, enabled and port were read but not the limit, so the defaults
    // above do not stand in for missing values. A limit of at least 1 also keeps the conversion to
    // unsigned below from turning a negative number into a huge one.
    if (count <= 3 || scan.refused || port < 1 || port > 65535 || maxConnections < 1) {
        Error("CRI-Server: Incomplete or invalid SetModbus message");
        return;
    }
    const bool enabled = StringUtils::ToLower(enabledWord) == "true";
    const bool logging = count == 5 && StringUtils::ToLower(loggingWord) == "true";
    const std::shared_ptr<ProjectManager> project = connection.GetProjectManager();
    if (!project) {
        Error("CRI-Server: Could not set Modbus configuration, no project manager!");
        return;
    }
    const std::shared_ptr<CRIModbusControl> modbus = CRIModbusControl::Get();
    if (!modbus) {
        Error("CRI-Server: Could not set Modbus configuration, Modbus server not available!");
        return;
    }
    // Set ahead of the comparison, so a message that changes only the logging takes effect without
    // restarting the server.
    modbus->SetLoggingEnabled(logging);
    project->SetModbusLoggingEnabled(logging);
    const unsigned limit = static_cast<unsigned>(maxConnections);
    // An equal configuration ends here, so a repeated message does not restart a running server.
    // enabled is compared with the project, port and limit with the server itself.
    if (enabled == project->IsModbusEnabled() && port == modbus->GetPort() && limit == modbus->GetMaxConnections())
        return;
    Log::instance()->addInternal(LogLevel::INFO,
                                 "CRI-Server: Changing Modbus server configuration: enabled=%s, port=%d, max "
                                 "connections=%d",
                                 enabled ? "true" : "false", port, maxConnections);
    // Port and limit go in before Restart, so the server comes up with the new values.
    modbus->SetPort(port);
    modbus->SetMaxConnections(limit);
    modbus->SetLoggingEnabled(logging);
    if (enabled)
        modbus->Restart();
    else
        modbus->Stop();
    project->SetModbusEnabled(enabled);
    connection.SaveProjectConfig();
}

void GetModbus(CRIServer& connection)
{
    const std::shared_ptr<ProjectManager> project = connection.GetProjectManager();
    if (!project) {
        Error("CRI-Server: Could not get Modbus configuration, no project manager!");
        return;
    }
    const std::shared_ptr<CRIModbusControl> modbus = CRIModbusControl::Get();
    if (!modbus) {
        Error("CRI-Server: Could not get Modbus configuration, Modbus server not available!");
        return;
    }
    // enabled and logging come from the project, port and limit from the server, in the word order
    // SetModbus reads.
    connection.SendToClient(std::string("CONFIG Modbus ") + TrueFalse(project->IsModbusEnabled()) + " " +
                            std::to_string(modbus->GetPort()) + " " + std::to_string(modbus->GetMaxConnections()) +
                            " " + TrueFalse(project->IsModbusLoggingEnabled()));
}

// ---- Cloud ------------------------------------------------------------------------------------

void SetCloudConnection(CRIServer& connection, CRIRequest& request)
{
    const std::shared_ptr<Cloud::MqttClient> cloud = connection.GetMqttClient();
    if (!cloud) {
        Error("CRI-Server: Could not change cloud connection, cloud not available");
        return;
    }
    try {
        const bool enabled = StringUtils::ToLower(FirstWord(request)) == "true";
        // Splitting at the quotes puts the quoted texts at odd positions: true "id" "user" "pw"
        // gives the head, id, a blank, user, a blank, pw and the rest, hence parts[1], parts[3]
        // and parts[5] below. With false the pieces outside the quotes are kept, unlike in
        // ProjectXml.
        const std::vector<std::string> parts = StringUtils::SplitIgnoreEscaped(request.Frame(), '"', false);
        const char* enabledText = enabled ? "true" : "false";
        // Without a quote there is a single piece: the message only switches the connection, and
        // the id and credentials stay.
        if (parts.size() == 1) {
            Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: Received SetCloudConnection: enabled=%s",
                                         enabledText);
            cloud->SetEnabled(enabled);
            return;
        }
        if (parts.size() < 6) {
            Error("CRI-Server: Could not parse CONFIG SetCloudConnection: Incomplete parameters");
            return;
        }
        const std::string& clientId = parts[1];
        const std::string& user = parts[3];
        const std::string& password = parts[5];
        // The password itself is never logged.
        Log::instance()->addInternal(LogLevel::INFO,
                                     "CRI-Server: Received SetCloudConnection: enabled=%s, client ID='%s', user "
                                     "name='%s', has password=%s",
                                     enabledText, clientId.c_str(), user.c_str(), password.empty() ? "no" : "yes");
        // Switched off first, so the id and credentials are not exchanged under a live connection.
        // It is switched on again only when user and password are both given; otherwise the
        // credentials are cleared and the cloud stays off, even if the message says true.
        cloud->SetEnabled(false);
        cloud->SetClientId(clientId);
        if (!user.empty() && !password.empty()) {
            cloud->SetCredentials(user, password);
            cloud->SetEnabled(enabled);
        } else {
            cloud->ClearCredentials();
        }
        connection.SaveProjectConfig();
    } catch (const std::exception& e) {
        Error(std::string("CRI-Server: Could not parse CONFIG SetCloudConnection: ") + e.what());
    }
}

void SetCloudInfo(CRIServer& connection, CRIRequest& request)
{
    const std::shared_ptr<Cloud::MqttClient> cloud = connection.GetMqttClient();
    if (!cloud) {
        Error("CRI-Server: Could not change cloud info, cloud not available");
        return;
    }
    try {
        const std::vector<std::string> parts = StringUtils::SplitIgnoreEscaped(request.Frame(), '"', false);
        // Without robot name and owner nothing changes (they used to be
        // cleared).
        if (parts.size() < 4) {
            Error("CRI-Server: Could not parse CONFIG SetCloudInfo: Incomplete parameters");
            return;
        }
        const std::string& name = parts[1];
        const std::string& owner = parts[3];
        // Environment and workarea are taken only together. Four quoted texts give 9 pieces,
        // enough for both; three give 7, fewer than 8, so both become empty, and the setters below
        // then replace the old values with empty ones.
        const std::string environment = parts.size() >= 8 ? parts[5] : std::string();
        const std::string workarea = parts.size() >= 8 ? parts[7] : std::string();
        cloud->SetRobotName(name);
        cloud->SetRobotOwner(owner);
        cloud->SetCameraEnvironment(environment);
        cloud->SetCameraWorkarea(workarea);
        Log::instance()->addInternal(LogLevel::INFO,
                                     "CRI-Server: Received SetCloudInfo: robot name='%s', robot owner='%s', camera "
                                     "environment='%s', camera workarea='%s'",
                                     name.c_str(), owner.c_str(), environment.c_str(), workarea.c_str());
        connection.SaveProjectConfig();
    } catch (const std::exception& e) {
        Error(std::string("CRI-Server: Could not parse CONFIG SetCloudInfo: ") + e.what());
    }
}

// ---- Position interface, gamepad, project file ----------------------------------------------------

void SendPositionInterfaceState(CRIServer& connection)
{
    const CRIRobotLink& robot = CRIRobotOf(connection);
    // The reply starts with CMD, not CONFIG, and writes true and false in small letters, first for
    // started, then for in use. It answers GetPositionInterface and also closes
    // SetPositionInterface.
    connection.SendToClient("CMD PositionInterface " + std::to_string(robot.GetPositionInterfacePort()) +
                            (robot.IsPositionInterfaceStarted() ? " true" : " false") +
                            (robot.IsPositionInterfaceInUse() ? " true" : " false"));
}

void SetPositionInterface(CRIServer& connection, CRIRequest& request)
{
    const std::string word = StringUtils::ToLower(FirstWord(request));
    CRIRobotLink& robot = CRIRobotOf(connection);
    // A start when already started, or a stop when not started, is logged but reaches neither the
    // robot nor the project file. A word other than true or false changes nothing and just gets
    // the state below.
    if (word == "true") {
        if (!robot.IsPositionInterfaceStarted()) {
            Info("CRIServer: Requesting Position Interface start");
            robot.StartPositionInterface();
            connection.SaveProjectConfig();
        } else {
            Info("CRIServer: Requesting Position Interface start but is already started");
        }
    } else if (word == "false") {
        if (robot.IsPositionInterfaceStarted()) {
            Info("CRIServer: Requesting Position Interface stop");
            robot.StopPositionInterface();
            connection.SaveProjectConfig();
        } else {
            Info("CRIServer: Requesting Position Interface stop but is not started");
        }
    }
    SendPositionInterfaceState(connection);
}

void SetJoypad(CRIServer& connection, CRIRequest& request)
{
    // Works on the raw text, because the XML holds blanks at which a split into words would break
    // it up. rfind takes the last CRIEND, so the same word inside an attribute does not cut the
    // element short.
    const std::string_view text = request.Text();
    const std::size_t begin = text.find("<Joypad");
    const std::size_t end = text.rfind(" CRIEND");
    // The last test covers a CRIEND that stands before the element; end - begin would wrap around
    // to a huge length there.
    if (begin == std::string_view::npos || end == std::string_view::npos || begin > end)
        return;
    const std::shared_ptr<ProjectManager> project = connection.GetProjectManager();
    if (!project)
        return;
    const std::string xml(text.substr(begin, end - begin));
    // Only one well-formed Joypad element reaches the project file: a
    // broken one would keep the next start from reading it.
    tinyxml2::XMLDocument document;
    const bool parsed = document.Parse(xml.c_str(), xml.size()) == tinyxml2::XML_SUCCESS;
    const tinyxml2::XMLElement* root = parsed ? document.RootElement() : nullptr;
    // The search above also finds names that only begin with Joypad, so the root name is compared
    // in full. The parser accepts further elements behind the root, which is why a sibling is
    // tested for.
    if (root == nullptr || std::string_view(root->Name()) != "Joypad" || root->NextSiblingElement() != nullptr) {
        Error("CRI-Server: Could not set gamepad configuration: " +
              std::string(parsed ? "not one Joypad element" : document.ErrorStr()));
        return;
    }
    project->SetGamepadConfiguration(xml);
}

void ProjectXml(CRIServer& connection, CRIRequest& request)
{
    const std::shared_ptr<ProjectManager> project = connection.GetProjectManager();
    if (!project)
        return;
    const std::string sub(request.NextToken());
    if (sub == "UPDATE") {
        const std::string path(request.NextToken());
        // With true only the quoted pieces come back, so front() is the first quoted text. Quotes
        // inside the XML have to be escaped in the message, as in b=\"1\", or they would end the
        // piece early; the unescape then restores b="1".
        const std::vector<std::string> quoted = StringUtils::SplitIgnoreEscaped(request.Frame(), '"', true);
        const std::string xml = quoted.empty() ? std::string() : StringUtils::UnescapeBackslash(quoted.front());
        // If the path is left out, the next word lands in its place: the XML with its leading
        // quote, or the closing CRIEND. Both are refused, so neither is taken for a place in the
        // project.
        if (path.empty() || path == "CRIEND" || path.front() == '"' || xml.empty()) {
            Error("CRIServer: Could not update project XML: path or new XML empty");
            return;
        }
        project->UpdateElement(path, xml);
    } else if (sub == "REMOVE") {
        const std::string path(request.NextToken());
        if (path.empty() || path == "CRIEND") {
            Error("CRIServer: Could not remove element from project XML: path empty");
            return;
        }
        project->RemoveElement(path);
    }
}

// ---- Table ------------------------------------------------------------------------------------

using Handler = void (*)(CRIServer&, CRIRequest&);
using Reply = void (*)(CRIServer&);

void AddActive(CRIRowTable& table, const char* keyword, Handler handler)
{
    table.Add(CRIKind::CONFIG, CRIRow{keyword, handler, CRIGuard::ActiveOnly, CRIMatch::Exact});
}

// The lambda fits a reply that needs no request to the signature of the row. It captures the
// function pointer by value, as the row is used after this call has returned.
void AddReader(CRIRowTable& table, const char* keyword, Reply reply)
{
    table.Add(CRIKind::CONFIG,
              CRIRow{keyword, [reply](CRIServer& connection, CRIRequest&) { reply(connection); }, CRIGuard::Any,
                     CRIMatch::Exact});
}

} // namespace

// A keyword that changes something is registered through AddActive, one that only reports through
// AddReader. Readers answer connections that are not active, so a handler added there must not
// change state. The last call adds the rows of the axes, the tool and the virtual box to the same
// table.
void AddCRIConfigProjectRows(CRIRowTable& table)
{
    AddReader(table, "GetPLCInterface", GetPLCInterface);
    AddActive(table, "SetPLCInterface", SetPLCInterface);
    AddReader(table, "GetPLCInterfaceEnabled", GetPLCInterfaceEnabled);
    AddActive(table, "SetPLCInterfaceEnabled", SetPLCInterfaceEnabled);
    AddReader(table, "GetPLCTriggers", GetPLCTriggers);
    // The lambda drops the request to match Handler; as it captures nothing, it converts to the
    // plain function pointer AddActive takes.
    AddActive(table, "ClearPLCTriggers", [](CRIServer& connection, CRIRequest&) { ClearPLCTriggers(connection); });
    AddActive(table, "AddPLCTrigger", AddPLCTrigger);
    AddReader(table, "GetProgramDefaultState", [](CRIServer& connection) { connection.SendProgramDefaultState(); });
    AddActive(table, "SetProgramDefaultState", SetProgramDefaultState);
    AddActive(table, "SetCamera", SetCamera);
    AddReader(table, "GetCameras", [](CRIServer& connection) { connection.SendCameraConfig(); });
    AddActive(table, "ClearCameras", [](CRIServer&, CRIRequest&) { Camera::CameraManager::Instance().Clear(); });
    AddActive(table, "SetModbus", SetModbus);
    AddReader(table, "GetModbus", GetModbus);
    AddActive(table, "SetCloudConnection", SetCloudConnection);
    AddActive(table, "SetCloudInfo", SetCloudInfo);
    AddReader(table, "GetCloud", [](CRIServer& connection) { connection.PublishCloudInfo(); });
    AddReader(table, "GetPositionInterface", SendPositionInterfaceState);
    AddActive(table, "SetPositionInterface", SetPositionInterface);
    AddActive(table, "SetJoypad", SetJoypad);
    AddActive(table, "PROJECT_XML", ProjectXml);
    // The connection builds the version and network replies itself, so these rows only forward to
    // it.
    AddReader(table, "GetQuilletVersion", [](CRIServer& connection) { connection.SendQuilletVersion(); });
    AddReader(table, "IsWiFiConfigSupported", [](CRIServer& connection) { connection.SendIsWifiConfigSupported(); });
    AddReader(table, "IsEthernetConfigSupported",
              [](CRIServer& connection) { connection.SendIsEthernetConfigSupported(); });
    AddReader(table, "GetWiFiStatus", [](CRIServer& connection) { connection.SendWiFiStatus(); });
    AddReader(table, "GetStaticIPConfiguration", [](CRIServer& connection) { connection.SendStaticIPConfiguration(); });
    CRIConfig::AddAxisToolRows(table);
}

} // namespace Zorvan
