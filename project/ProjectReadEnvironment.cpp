// The project file's other sections: Info, Cameras, the Environment with
// its signals, views, Modbus server, cloud link and gamepad, Apps,
// PositionInterface and Logging.

#include "project/ProjectReadSections.h"

#include "core/FileLogWriter.h"
#include "core/XmlUtils.h"
#include "vision/CameraManager.h"
#include "vision/MqttClient.h"

#include <utility>

namespace Zorvan::ProjectRead {

// Info: the robot name and the author the clients show.
void ReadInfo(const XMLElement& root, ProjectManager::Settings& s)
{
    // Settings change here only for attributes that are present. A missing Info line, or one
    // lacking a name or author, leaves the earlier value in place and logs nothing.
    if (const XMLElement* info = root.FirstChildElement("Info")) {
        if (const char* name = Text(*info, "Name"))
            s.m_InfoRobotName = name;
        if (const char* author = Text(*info, "Author"))
            s.m_ConfigAuthor = author;
    }
}

// Cameras.
void ReadCameras(const XMLElement& root)
{
    // The whole element goes to the camera manager, which does the reading itself. A project
    // without this line still loads: it gets a warning, not a failure code.
    if (const XMLElement* cameras = root.FirstChildElement("Cameras"))
        Camera::CameraManager::Instance().Read(cameras);
    else
        Logger().addInternal(LogLevel::WARN,
                             "Project: Line \"Cameras\" not found in project file! Cameras not active!");
}

// Environment: GlobalSignals elements.
void ReadGlobalSignals(const XMLElement& environment, ProjectManager::Settings& s)
{
    // Signals are stored by channel number, not by position in the file, so the elements may come
    // in a different order. If two of them give the same channel, the later one overwrites the
    // name and visibility of the earlier.
    for (const XMLElement* e = environment.FirstChildElement("GlobalSignals"); e != nullptr;
         e = e->NextSiblingElement("GlobalSignals")) {
        // A negative result marks an element to pass over. The test has to stay ahead of the cast
        // below, which would turn a negative number into a huge index.
        const int n = Channel(*e, ProjectManager::GlobalSignalCount);
        if (n < 0)
            continue;
        std::string& name = s.m_GSigNames[static_cast<std::size_t>(n)];
        name = XmlUtils::QueryString(*e, "Name", "");
        // The default follows the name: a named signal is shown, an unnamed one hidden. The
        // Visible attribute is consulted afterwards so that it can override this either way.
        bool visible = !name.empty();
        if (const char* text = Text(*e, "Visible"))
            XmlUtils::ParseBool(text, visible);
        // The flags are split over two 64-bit halves because one word can't hold more than 64
        // channels. Channel 63 is bit 63 of the low half, channel 64 is bit 0 of the high half,
        // and channel 70 is bit 6 there.
        if (n < 64)
            SetBit(s.m_GSigVisibleLow, n, visible);
        else
            SetBit(s.m_GSigVisibleHigh, n - 64, visible);
    }
}

// Environment: InteractionElements.
void ReadInteractionElements(const XMLElement& environment, ProjectManager::Settings& s)
{
    // The present setting doubles as the fallback, so a file without the attribute doesn't change
    // whether the buttons are shown.
    if (const XMLElement* interaction = environment.FirstChildElement("InteractionElements"))
        s.m_ShowGripperButtons = XmlUtils::QueryBool(*interaction, "GripperButton", s.m_ShowGripperButtons);
}

// Environment: the viewport Camera.
void ReadViewportCamera(const XMLElement& environment, ProjectManager::Settings& s)
{
    if (const XMLElement* camera = environment.FirstChildElement("Camera")) {
        // The position of a name in this table is its index in m_ViewportCamera: xPos is 0 and
        // PivotDistance is 5. Reordering the names would silently swap stored values, and a new
        // one also needs the loop bound raised.
        const char* names[] = {"xPos", "yPos", "zPos", "yRot", "zRot", "PivotDistance"};
        for (std::size_t i = 0; i < 6; ++i)
            s.m_ViewportCamera[i] = XmlUtils::QueryFloat(*camera, names[i], s.m_ViewportCamera[i]);
    }
}

// Environment: GroundPlate.
void ReadGroundPlate(const XMLElement& environment, ProjectManager::Settings& s)
{
    if (const XMLElement* plate = environment.FirstChildElement("GroundPlate")) {
        // As with the camera, the order fixes the index in m_GroundPlate, from xMin at 0 to z at
        // 4. An attribute that is left out keeps the value already stored at its index.
        const char* names[] = {"xMin", "xMax", "yMin", "yMax", "z"};
        for (std::size_t i = 0; i < 5; ++i)
            s.m_GroundPlate[i] = XmlUtils::QueryDouble(*plate, names[i], s.m_GroundPlate[i]);
    } else {
        Logger().addInternal(LogLevel::WARN,
                             "Project: Line \"GroundPlate\" not found in project file! Wrong values may "
                             "get set when saving!");
    }
}

// Environment: ModbusServer, handed to the server through its hook.
void ReadModbusServer(const XMLElement& environment, const ProjectManager::ModbusConfigureHook& modbusConfigure,
                      ProjectManager::Settings& s)
{
    if (const XMLElement* modbus = environment.FirstChildElement("ModbusServer")) {
        // The two switches fall back to their present values, while port and connection limit fall
        // back to the fixed numbers 502 and 5. A limit left over from an earlier load therefore
        // doesn't survive a file that omits it.
        s.m_ModbusEnabled = XmlUtils::QueryBool(*modbus, "Active", s.m_ModbusEnabled);
        s.m_ModbusLoggingEnabled = XmlUtils::QueryBool(*modbus, "Logging", s.m_ModbusLoggingEnabled);
        s.m_ModbusPort = QueryIntAttribOrDefault(modbus, "Port", 502);
        const int limit = QueryIntAttribOrDefault(modbus, "MaxConnections", 5);
        if (limit < 0)
            Logger().addInternal(LogLevel::ERROR,
                                 "Project: Attribute \"MaxConnections\" of line \"ModbusServer\" is negative (%d), "
                                 "using 5",
                                 limit);
        // The limit is stored unsigned, so a negative number must be replaced before the cast: -1
        // would otherwise become 4294967295 where unsigned has 32 bits. Zero is not negative and
        // is passed on as 0.
        s.m_ModbusMaxConnections = limit < 0 ? 5u : static_cast<unsigned>(limit);
        // The hook runs whether or not the server is enabled, and it receives just the port and
        // the limit. Code that needs the Active or Logging flag has to take it from the settings.
        if (modbusConfigure)
            modbusConfigure(s.m_ModbusPort, s.m_ModbusMaxConnections);
        if (s.m_ModbusEnabled)
            Logger().addInternal(LogLevel::INFO,
                                 "Project: Modbus server enabled, port: %d, max connections: %d, logging %s",
                                 s.m_ModbusPort, static_cast<int>(s.m_ModbusMaxConnections),
                                 s.m_ModbusLoggingEnabled ? "enabled" : "disabled");
        else
            Logger().addInternal(LogLevel::INFO, "Project: Modbus server not enabled");
    } else {
        Logger().addInternal(LogLevel::WARN,
                             "Project: Line \"ModbusServer\" not found in project file! ModbusServer not active!");
    }
}

// Environment: the Cloud link. The credentials stay encrypted and out of the log.
void ReadCloud(const XMLElement& environment, Cloud::MqttClient* cloud)
{
    // The client is optional. With a null pointer the section is still checked and logged, but
    // nothing is applied.
    if (const XMLElement* cloudElement = environment.FirstChildElement("Cloud")) {
        const bool enabled = ComparedTrue(Text(*cloudElement, "Active"));
        const char* credentials = Text(*cloudElement, "Credentials");
        const char* clientId = Text(*cloudElement, "ClientID");
        const char* name = Text(*cloudElement, "RobotName");
        const char* owner = Text(*cloudElement, "RobotOwner");
        // These four attributes are required together. They are tested before the first setter
        // call, so an incomplete line can't leave the client with a mix of new and old identity
        // values. The two camera names are optional and become empty strings.
        if (credentials == nullptr || clientId == nullptr || name == nullptr || owner == nullptr) {
            Logger().addInternal(LogLevel::ERROR,
                                 "Project: Line \"Cloud\" is incomplete! Cloud connection is disabled!");
        } else {
            const std::string environmentCamera = XmlUtils::QueryString(*cloudElement, "CameraEnvironmentName", "");
            const std::string workareaCamera = XmlUtils::QueryString(*cloudElement, "CameraWorkareaName", "");
            Logger().addInternal(LogLevel::INFO,
                                 "Project: Cloud connection: enabled='%s', clientID='%s', robotName='%s', "
                                 "robotOwner='%s', cam environment='%s', cam workarea='%s'",
                                 enabled ? "true" : "false", clientId, name, owner, environmentCamera.c_str(),
                                 workareaCamera.c_str());
            if (cloud) {
                cloud->SetClientId(clientId);
                cloud->SetEncryptedCredentials(credentials);
                cloud->SetRobotName(name);
                cloud->SetRobotOwner(owner);
                cloud->SetEnabled(enabled);
                cloud->SetCameraEnvironment(environmentCamera);
                cloud->SetCameraWorkarea(workareaCamera);
            }
        }
    } else {
        Logger().addInternal(LogLevel::WARN,
                             "Project: Line \"Cloud\" not found in project file! Cloud connection is disabled!");
    }
}

// Apps.
void ReadApps(const XMLElement& root, ProjectManager::Settings& s)
{
    // Clearing comes before the lookup, so entries from an earlier load are gone even when the new
    // file has no Apps line.
    s.m_AppConfig.clear();
    if (const XMLElement* apps = root.FirstChildElement("Apps")) {
        for (const XMLElement* app = apps->FirstChildElement("App"); app != nullptr;
             app = app->NextSiblingElement("App")) {
            const char* name = Text(*app, "Name");
            // The name is the map key, so an element without one can't be stored and is skipped. A
            // repeated name replaces the earlier entry, and flags that are left out count as
            // false.
            if (name == nullptr)
                continue;
            s.m_AppConfig[name] = ProjectManager::AppConfigEntries{XmlUtils::QueryBool(*app, "Enabled", false),
                                                                   XmlUtils::QueryBool(*app, "Splitscreen", false)};
        }
    } else {
        Logger().addInternal(LogLevel::WARN, "Project: Line \"Apps\" not found in project file! Apps are disabled!");
    }
}

// PositionInterface.
void ReadPositionInterface(const XMLElement& root, ProjectManager::Settings& s)
{
    if (const XMLElement* position = root.FirstChildElement("PositionInterface"))
        s.m_PositionInterfaceEnabled = XmlUtils::QueryBool(*position, "Enabled", s.m_PositionInterfaceEnabled);
}

// Environment: JoypadCore, after the output names its conveyor buttons use.
void ReadJoypad(const XMLElement& environment, const ProjectManager::JoystickConfigHook& joystickConfigure,
                const ProjectManager::ConveyorOutputsHook& conveyorOutputs, const ProjectManager::Settings& s)
{
    // The output names must already be in the settings when this runs, because the conveyor
    // channels below are found by name. The settings are const here: results leave through the two
    // hooks.
    if (const XMLElement* joypad = environment.FirstChildElement("JoypadCore")) {
        if (joystickConfigure)
            joystickConfigure(*joypad);
        // The value -1 means that no output carries the name. The scan doesn't stop at a match, so
        // the highest channel wins: with Conv_fwd on outputs 3 and 7, forward ends as 7. The
        // comparison is exact, including upper and lower case.
        int forward = -1;
        int backward = -1;
        for (int n = 0; n < ProjectManager::DigitalChannelCount; ++n) {
            const std::string& name = s.m_OutputNames[static_cast<std::size_t>(n)];
            if (name == "Conv_fwd")
                forward = n;
            else if (name == "Conv_bkw")
                backward = n;
        }
        // Called even if one or both channels are -1, so the receiver has to accept -1 as "no such
        // output".
        if (conveyorOutputs)
            conveyorOutputs(forward, backward);
    }
}

// Logging: the log files' line limit.
void ReadLogging(const XMLElement& root)
{
    if (const XMLElement* logging = root.FirstChildElement("Logging")) {
        // The fallback 0 lies below the threshold, so a missing attribute leaves the writers'
        // limits alone. A value of 99 is ignored and 100 is applied; the same test keeps negative
        // numbers from reaching the unsigned cast. Writers of other kinds fail the dynamic_cast
        // and are passed over.
        const int lines = QueryIntAttribOrDefault(logging, "CoreLineCnt", 0);
        if (lines > 99)
            for (const auto& writer : Log::instance()->writers)
                if (auto* file = dynamic_cast<Logging::FileLogWriter*>(writer.get()))
                    file->SetMaxFileLength(static_cast<std::uint32_t>(lines));
    }
}

} // namespace Zorvan::ProjectRead
