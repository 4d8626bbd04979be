// Reading the project file at start-up: the robot master, the state
// object's project settings, the hubs and front ends, and the settings the
// manager keeps. The steps run in the order the later ones rely on (the
// robot file before the tool, the output names before the gamepad's
// conveyor outputs); a failure ends reading and keeps what came before.
// Each section's reader is in ProjectReadSections.h.

#include "project/ProjectManager.h"

#include "config/ConfigFile.h"
#include "config/StateSingleton.h"
#include "core/Log.h"
#include "project/ProjectPaths.h"
#include "project/ProjectReadSections.h"
#include "project/ProjectRobotBinding.h"
#include "vision/MqttClient.h"

#include <filesystem>
#include <utility>

namespace Zorvan {

using Logging::LogLevel;
using tinyxml2::XMLElement;

// Turns a tinyxml2 load result into a log text and returns true for success alone, with the text
// cleared. The other codes fill text and return false; the two methods here that load a file
// themselves test for success first, so they use just the text.
bool ProjectManager::TranslateXmlError(tinyxml2::XMLError code, std::string& text)
{
    // The classic library's texts by meaning: this one numbers its errors
    // differently and has no "element mismatch" or "identifying tag".
    switch (code) {
    case tinyxml2::XML_SUCCESS: text.clear(); return true;
    case tinyxml2::XML_NO_ATTRIBUTE: text = "no attribute"; break;
    case tinyxml2::XML_WRONG_ATTRIBUTE_TYPE: text = "wrong attribute type"; break;
    case tinyxml2::XML_ERROR_FILE_NOT_FOUND: text = "file not found"; break;
    case tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED: text = "file could not be opened"; break;
    case tinyxml2::XML_ERROR_FILE_READ_ERROR: text = "file read error"; break;
    case tinyxml2::XML_ERROR_PARSING_ELEMENT: text = "error parsing element"; break;
    case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE: text = "error parsing attribute"; break;
    case tinyxml2::XML_ERROR_PARSING_TEXT: text = "error parsing text"; break;
    case tinyxml2::XML_ERROR_PARSING_CDATA: text = "error parsing data"; break;
    case tinyxml2::XML_ERROR_PARSING_COMMENT: text = "error parsing comment"; break;
    case tinyxml2::XML_ERROR_PARSING_DECLARATION: text = "error parsing declaration"; break;
    case tinyxml2::XML_ERROR_PARSING_UNKNOWN: text = "error parsing unknown"; break;
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT: text = "empty document"; break;
    case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT: text = "mismatched element"; break;
    case tinyxml2::XML_ERROR_PARSING: text = "error parsing"; break;
    case tinyxml2::XML_CAN_NOT_CONVERT_TEXT: text = "can not convert text"; break;
    case tinyxml2::XML_NO_TEXT_NODE: text = "no text node"; break;
    default: text = "unknown error"; break;
    }
    return false;
}

int ProjectManager::ReadProjectFile(const std::shared_ptr<RobotMaster>& robot)
{
    std::lock_guard save(m_Mutex);
    if (!robot) {
        Configuration::ConfigFile("Project").Fail("no robot master", "4 project file not found");
        return 1;
    }
    // The sections fill a copy, so other threads keep seeing the old settings until the swap
    // below. The swap happens for a failure code as well, which publishes the sections read before
    // the failure.
    Settings settings = GetSettings();
    // The binding is a temporary that lives to the end of this statement, long enough for
    // ReadLocked; nothing may keep the reference it gets.
    const int result = ReadLocked(*BindProjectRobot(*robot), settings);
    // Locked after ReadLocked has returned, because ReadLocked takes m_DataMutex itself, once for
    // the path and once for the hooks.
    std::lock_guard data(m_DataMutex);
    m_Settings = std::move(settings);
    return result;
}

// Returns 0 on success, 1 when the path is refused or names no file, 2 when the document cannot be
// loaded, 3 without a ProjectFile element, or else the code of the section that failed. Calls
// already made on the robot are not undone by a failure.
int ProjectManager::ReadLocked(ProjectRobotLink& robot, Settings& s)
{
    StateSingleton& state = StateSingleton::Instance();
    const Configuration::ConfigFile reasons("Project");

    // The file.
    std::string file = GetProjectFilePath();
    if (file.empty()) {
        reasons.Fail("empty project file name", "4 project file not found");
        return 1;
    }
    // A leading slash or a colon anywhere is refused, so "/data/a.prj" and "C:/a.prj" end here
    // while "Data/a.prj" goes on. The check must come before the join below: joining
    // std::filesystem paths drops the left side when the right one is absolute.
    if (file.front() == '/' || file.find(':') != std::string::npos) {
        Configuration::ConfigFile("Project", LogLevel::ERROR)
            .Fail("no or absolute path to project file given!", "4 invalid project file name");
        return 1;
    }
    file = (state.m_RootPath / file).string();
    {
        // Stored before the file is looked for, so the full path is kept even if a step below
        // fails.
        std::lock_guard data(m_DataMutex);
        m_ProjectFile = file;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        const std::string why = Configuration::ConfigFile::NoFileReason(file);
        reasons.Fail("Could not find project file " + file + (why.empty() ? "" : ": " + why),
                     "4 project file not found");
        return 1;
    }

    // The document; the line says why it could not be read or parsed.
    tinyxml2::XMLDocument document;
    if (std::string why; !Configuration::ConfigFile::LoadDocument(document, file, why)) {
        reasons.Fail("Could not parse xml project file correctly: " + file + ": " + why, "5 .prj not valid");
        return 2;
    }
    const XMLElement* root = document.FirstChildElement("ProjectFile");
    if (root == nullptr) {
        reasons.Fail("Line \"ProjectFile\" not found in project file!", "6 .prj file not complete");
        return 3;
    }

    // The elements in the order of the file.
    using namespace ProjectRead;
    ReadInfo(*root, s);
    // Holds raw pointers filled from root, so it must not outlive document, which owns the nodes.
    RobotElement robotElement;
    if (const int result = ReadRobot(*root, reasons, robot, s, state, robotElement); result != 0)
        return result;
    ReadProgram(*root, robot, s);
    VirtualBox box;
    ReadVirtualBox(*root, box);
    // Gives no code back, so trouble with the robot file does not end the reading here, unlike the
    // sections that return a result.
    ApplyRobot(robotElement, box, reasons, robot);
    if (const int result = ReadMobilePlatform(*root, reasons, robot, s); result != 0)
        return result;
    if (const int result = ReadExternalAxes(*root, reasons, robot); result != 0)
        return result;
    ReadDIOModules(*root, robot);
    ReadOutputs(*root, robot, s);
    ReadInputs(*root, s);
    if (const int result = ReadPLCInterface(*root, reasons, robot, state); result != 0)
        return result;
    ReadReferencing(*root, robot);
    ReadPLCTriggers(*root, robot);
    ReadOperationModes(*root, state);
    ReadCameras(*root);
    LogPLCInterface(state);

    // Without Environment reading ends here.
    const XMLElement* environment = root->FirstChildElement("Environment");
    // Apps, PositionInterface and Logging hang below root, yet they are passed over here too, and
    // s keeps its incoming values for the first two.
    if (environment == nullptr)
        return 0;

    // Hooks and the cloud client, copied so that none is called under the lock.
    ModbusConfigureHook modbusConfigure;
    JoystickConfigHook joystickConfigure;
    ConveyorOutputsHook conveyorOutputs;
    std::shared_ptr<Cloud::MqttClient> cloud;
    {
        std::lock_guard data(m_DataMutex);
        modbusConfigure = m_ModbusConfigureHook;
        joystickConfigure = m_JoystickConfigHook;
        conveyorOutputs = m_ConveyorOutputsHook;
        // The copy shares ownership, so the client lives until ReadLocked returns even if m_Cloud
        // is replaced meanwhile. ReadCloud below gets the plain pointer, which is null without a
        // client.
        cloud = m_Cloud;
    }

    ReadGlobalSignals(*environment, s);
    ReadInteractionElements(*environment, s);
    ReadViewportCamera(*environment, s);
    ReadGroundPlate(*environment, s);
    ReadModbusServer(*environment, modbusConfigure, s);
    ReadCloud(*environment, cloud.get());
    ReadApps(*root, s);
    ReadPositionInterface(*root, s);
    ReadJoypad(*environment, joystickConfigure, conveyorOutputs, s);
    ReadLogging(*root);
    return 0;
}

// Reads the platform file name afresh from the project file on disk instead of from the settings.
// Returns an empty string when the document or its ProjectFile element cannot be read, when
// MobilePlatform or its File is absent, and when the name is refused.
std::string ProjectManager::GetMobilePltfConfigName() const
{
    const std::string path = GetProjectFilePath();
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError error = document.LoadFile(path.c_str());
    if (error != tinyxml2::XML_SUCCESS) {
        std::string text;
        TranslateXmlError(error, text);
        Configuration::ConfigFile("Updating project")
            .Fail("Could not parse project file '" + path + "' correctly: " + text, "10 .prj file corrupt");
        return {};
    }
    const XMLElement* root = document.FirstChildElement("ProjectFile");
    if (root == nullptr) {
        Configuration::ConfigFile("ProjectManager")
            .Fail("Line ProjectFile not found in project file!", "11 .prj file corrupt");
        return {};
    }
    const XMLElement* platform = root->FirstChildElement("MobilePlatform");
    const char* file = platform != nullptr ? platform->Attribute("File") : nullptr;
    if (file == nullptr)
        return {};
    std::string name;
    // Used as a check alone: the name it fills in is dropped and the attribute's own text is
    // returned.
    if (!ProjectPaths::DataName(ProjectPaths::WithSlashes(file), "MobilePlatforms", "platform file", name))
        return {};
    // The returned std::string is built before document is destroyed, so the pointer into the
    // document is still good here.
    return file;
}

} // namespace Zorvan
