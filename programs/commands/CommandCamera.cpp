/*
 * Copies a camera's latest result into two program variables, or asks a camera to recognise,
 * through the CameraLink that GetCameraLink returns at that moment. Reading the XML just stores
 * names; cameras and variables are looked up when a command is evaluated, so a wrong name shows up
 * there as an exception. The Camera command fetches both variables into its own buffers, lets the
 * link overwrite pose and class number, checks the numbers and then stores both buffers back.
 * Every throw for an unknown camera comes before the first store.
 */
#include "programs/commands/CommandCamera.h"

#include "programs/ProgramMemory.h"
#include "programs/commands/CameraLink.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

namespace {

// The ERROR line and std::invalid_argument "<kind>: Camera <name> does not
// exist" (a long name is cut, the text stays within 128 characters).
[[noreturn]] void NoSuchCamera(const char* kind, const std::string& name)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s: Camera %s does not exist", kind, name.c_str());
    // Logged before the throw, so the line is there whatever the catcher does with the exception.
    Log::addError(text);
    throw std::invalid_argument(text);
}

bool AllFinite(std::initializer_list<float> values)
{
    for (const float v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

// Limits a text to 255 bytes: one of 300 bytes comes back as its first 255, a shorter one
// unchanged. The pointer must not be null, since a std::string is built from it.
std::string Cut(const char* text)
{
    std::string result(text);
    if (result.size() > 255)
        result.resize(255);
    return result;
}

} // namespace

CommandCamera::CommandCamera() { m_TypeName = "CommandCamera"; }

std::string CommandCamera::ToString() const
{
    const std::string text = "Command Camera " + m_CameraName + " PosVariable: " + m_PosVariable +
        " ClassVariable: " + m_ClassVariable + LinksText();
    return Cut(text.c_str());
}

void CommandCamera::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    (void)quiet;
    const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
    const char* camera = element->Attribute("CameraName");
    const char* position = element->Attribute("VarTargetPos");
    const char* modelClass = element->Attribute("VarModelClass");
    // The members are assigned after this check, so a refused element leaves the earlier names in
    // place. An attribute that is present but empty passes.
    if (camera == nullptr || position == nullptr || modelClass == nullptr) {
        m_Valid = false;
        Log::addError("Could not read CommandCamera, incomplete arguments");
        return;
    }
    m_CameraName = camera;
    // The variable names are lower-cased, while the camera name goes to the link exactly as
    // written.
    m_PosVariable = StringUtils::ToLower(position);
    m_ClassVariable = StringUtils::ToLower(modelClass);
    m_Valid = true;
    Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Camera: %s PosVariable: %s ClassVariable: %s", nr,
                                 m_CameraName.c_str(), m_PosVariable.c_str(), m_ClassVariable.c_str());
}

int CommandCamera::EvaluateLogic(int cycleMs, DataTypes::RobotState* state)
{
    (void)cycleMs;
    (void)state;
    GetVariableFromProgramMemory(m_PosVariable, &m_Position);
    GetVariableFromProgramMemory(m_ClassVariable, &m_Class);
    DataTypes::RobotState& pose = m_Position.m_State;
    // Starting from the variable's present pose means a camera that writes nothing leaves it as it
    // was: x = 100 stays 100, while the class number becomes -1 from the initial result.
    DataTypes::Vector3 position = pose.tcp.GetTranslation();
    DataTypes::Vector3 orientation{pose.a, pose.b, pose.c};
    int result = -1;
    // A camera without a result leaves these or sets zeros and -1.
    const std::shared_ptr<CameraLink> cameras = GetCameraLink();
    if (!cameras || !cameras->GetTargetPos(m_CameraName, position, orientation, result))
        NoSuchCamera("CommandCamera", m_CameraName);
    // A number that is not finite never reaches a position variable: the
    // result counts as failed, as a camera without a result gives it.
    if (!AllFinite({position.x, position.y, position.z, orientation.x, orientation.y, orientation.z})) {
        Log::instance()->addInternal(LogLevel::WARN,
                                     "CommandCamera: Camera %s gave a number that is not finite: no result",
                                     Cut(m_CameraName.c_str()).c_str());
        // One bad number discards the whole result: a position of 100, NaN, 50 is stored as 0, 0,
        // 0 with zero angles and class -1, never as a mix of new and old values.
        position = {};
        orientation = {};
        result = -1;
    }
    // pose refers into m_Position, so these two calls fill the very buffer that is stored below.
    pose.tcp.SetTranslation(position);
    pose.SetABC(orientation.x, orientation.y, orientation.z);
    m_Class.m_Value = static_cast<double>(result);
    m_ProgramMemory->SetVariable(m_Position, StoreContentType::Cartesian, true);
    m_ProgramMemory->SetVariable(m_Class, StoreContentType::Unchanged, true);
    return m_Successor1;
}

CommandCameraTrigger::CommandCameraTrigger() { m_TypeName = "CommandCameraTrigger"; }

std::string CommandCameraTrigger::ToString() const
{
    const std::string text = "Command CameraTrigger " + m_CameraName + LinksText();
    return Cut(text.c_str());
}

void CommandCameraTrigger::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    (void)quiet;
    const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
    const char* camera = element->Attribute("CameraName");
    if (camera == nullptr) {
        m_Valid = false;
        Log::addError("Could not read CommandCamera, incomplete arguments");
        return;
    }
    m_CameraName = camera;
    m_Valid = true;
    Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: CameraTrigger: %s", nr, m_CameraName.c_str());
}

int CommandCameraTrigger::EvaluateLogic(int cycleMs, DataTypes::RobotState* state)
{
    (void)cycleMs;
    (void)state;
    const std::shared_ptr<CameraLink> cameras = GetCameraLink();
    // A missing link and a refusal by the link end in the same exception. On success no result is
    // fetched here; that is left to a Camera command evaluated later.
    if (!cameras || !cameras->TriggerImageRecognition(m_CameraName))
        NoSuchCamera("CommandCameraTrigger", m_CameraName);
    return m_Successor1;
}

} // namespace Zorvan::Programs
