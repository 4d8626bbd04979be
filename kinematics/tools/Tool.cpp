/*
 * Loads a tool's geometry and gripper settings from XML and keeps the gripper state that the
 * concrete classes act on. Init resolves the name, lets ReadConfigFile fill the fields and hand
 * the INTERFACE element to the subclass, then derives both matrices and the scale from those
 * fields. From then on the setters exchange target, current state and hardware position through
 * relaxed atomics, and Update runs the subclass step and publishes the result. The scale has to be
 * in place before the setters can convert to hardware units.
 */
#include "kinematics/tools/Tool.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "core/RobotState.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace Zorvan::Kinematic::Tool {

using Logging::LogLevel;
using tinyxml2::XMLElement;

namespace {

// Scales up to this size count as no scale, which also keeps SetHWPosition from dividing by zero.
// The scale is the motion range over 100, so a range of 1 hardware unit or less has no effect.
constexpr float kScaleTolerance = 0.01f;

float Clamp100(float state) { return std::clamp(state, 0.0f, 100.0f); }

bool IsRegularFile(const std::filesystem::path& path)
{
    // With an error code the query yields false instead of throwing, so a path that cannot be
    // examined is handled like a missing file.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

[[noreturn]] void Fail(const char* format, const std::string& path)
{
    throw ToolConfigurationException(StringUtils::Format(format, path.c_str()));
}

} // namespace

// Out of line so that the tool's virtual table lives in one unit.
Tool::~Tool() = default;

bool Tool::ToolFilePath(const std::string& fileName, std::filesystem::path& path)
{
    try {
        // The caller's path is assigned only when the join succeeds; a refused name leaves it
        // untouched.
        path = Filesystem::JoinInside(StateSingleton::Instance().m_RootPath / "Data" / "Tools", fileName);
        return true;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Tool: refused tool file name \"%s\": %s", fileName.c_str(),
                                     e.what());
        return false;
    }
}

bool Tool::CheckConfigFileExists(const std::string& fileName)
{
    std::filesystem::path path;
    return ToolFilePath(fileName, path) && IsRegularFile(path);
}

void Tool::Init(const std::string& fileName)
{
    m_Filename = fileName;
    std::filesystem::path path;
    if (!ToolFilePath(fileName, path))
        Fail("tool configuration file \"%s\" not found", fileName);
    ReadConfigFile(path);

    // A fresh matrix keeps a repeated Init from building on the old transform. The inverse is
    // taken only once rotation and translation are both set.
    m_ToolMatrix = DataTypes::Matrix44();
    m_ToolMatrix.SetRotationABCDeg(m_OffsetC, m_OffsetB, m_OffsetA);
    m_ToolMatrix.SetTranslation(m_OffsetX, m_OffsetY, m_OffsetZ);
    m_ToolMatrixInverse = m_ToolMatrix.Inverse();
    // MotionMin 10 and MotionMax 60 give 0.5 units per percent, so state 50 lies at 35.
    m_StateScale = (m_MotionMax - m_MotionMin) / 100.0f;
    // Stores the same state again to recompute the hardware position, because a constructor may
    // have set the state while the scale was still 0.
    SetCurrentState(GetCurrentState());
    Log::instance()->addInternal(LogLevel::INFO, "   Offsets: x: %.1f  y: %.1f  z: %.1f  -  a: %.1f  b: %.1f  c: %.1f",
                                 static_cast<double>(m_OffsetX), static_cast<double>(m_OffsetY),
                                 static_cast<double>(m_OffsetZ), static_cast<double>(m_OffsetA),
                                 static_cast<double>(m_OffsetB), static_cast<double>(m_OffsetC));
}

void Tool::InitEmpty()
{
    m_ToolMatrix = DataTypes::Matrix44();
    m_ToolMatrixInverse = DataTypes::Matrix44();
    // With scale 0 the next call stores the state alone and leaves the hardware position as it
    // was.
    m_StateScale = 0.0f;
    SetCurrentState(GetCurrentState());
    Log::addInfo("   Offsets: x: 0.0  y: 0.0  z: 0.0  -  a: 0.0  b: 0.0  c: 0.0");
}

void Tool::ReadConfigFile(const std::filesystem::path& path)
{
    const std::string name = path.string();
    Log::instance()->addInternal(LogLevel::INFO, "Tool: reading configuration file \"%s\"", name.c_str());
    // Cleared before the first check, so a failed read does not leave the previous protocol and
    // motion behind.
    m_Protocol.clear();
    m_Motion.clear();

    if (!IsRegularFile(path))
        Fail("tool configuration file \"%s\" not found", name);
    tinyxml2::XMLDocument document;
    if (document.LoadFile(name.c_str()) != tinyxml2::XML_SUCCESS)
        Fail("could not read tool configuration file \"%s\"", name);
    const XMLElement* tool = document.FirstChildElement("Tool");
    if (tool == nullptr)
        Fail("element \"Tool\" not found in tool configuration file \"%s\"", name);

    const XMLElement* offset = tool->FirstChildElement("OFFSET");
    if (offset == nullptr)
        Fail("element \"OFFSET\" not found in tool configuration file \"%s\"", name);
    m_OffsetX = XmlUtils::QueryFloat(*offset, "OffsetX", 0.0f);
    m_OffsetY = XmlUtils::QueryFloat(*offset, "OffsetY", 0.0f);
    m_OffsetZ = XmlUtils::QueryFloat(*offset, "OffsetZ", 0.0f);
    m_OffsetA = XmlUtils::QueryFloat(*offset, "OffsetA", 0.0f);
    m_OffsetB = XmlUtils::QueryFloat(*offset, "OffsetB", 0.0f);
    m_OffsetC = XmlUtils::QueryFloat(*offset, "OffsetC", 0.0f);

    const XMLElement* kinematic = tool->FirstChildElement("KINEMATIC");
    if (kinematic == nullptr)
        Fail("element \"KINEMATIC\" not found in tool configuration file \"%s\"", name);
    const char* motion = kinematic->Attribute("Motion");
    if (motion == nullptr)
        Fail("attribute \"Motion\" not found in element \"Kinematic\" of tool configuration file \"%s\"", name);
    m_Motion = StringUtils::ToLower(motion);
    if (m_Motion == "rotationaltwofinger" || m_Motion == "rotational" || m_Motion == "linear") {
        // The present field values are the fallback, so the member defaults matter for attributes
        // the file omits.
        m_MotionMin = XmlUtils::QueryFloat(*kinematic, "MotionMin", m_MotionMin);
        m_MotionMax = XmlUtils::QueryFloat(*kinematic, "MotionMax", m_MotionMax);
        m_MotionVel = XmlUtils::QueryFloat(*kinematic, "MotionVel", m_MotionVel);
    } else if (m_Motion == "digital") {
        m_MotionVel = XmlUtils::QueryFloat(*kinematic, "MotionVel", m_MotionVel);
    }

    const XMLElement* interface = tool->FirstChildElement("INTERFACE");
    if (interface == nullptr)
        Fail("element \"INTERFACE\" not found in tool configuration file \"%s\"", name);
    const char* protocol = interface->Attribute("Protocol");
    if (protocol == nullptr)
        Fail("attribute \"Protocol\" not found in element \"INTERFACE\" of tool configuration file \"%s\"", name);
    m_Protocol = StringUtils::ToLower(protocol);

    // Has to follow the protocol assignment, since subclasses check m_Protocol before reading
    // their attributes.
    ParseInterfaceConfig(*interface);
}

std::string Tool::ReadGripperProtocolFromFile(const std::string& fileName)
{
    // An empty name means no tool rather than an error, so it returns before ToolFilePath can
    // refuse and log it.
    if (fileName.empty())
        return {};
    std::filesystem::path path;
    if (!ToolFilePath(fileName, path) || !IsRegularFile(path))
        throw ToolConfigurationException("file does not exist");
    tinyxml2::XMLDocument document;
    if (document.LoadFile(path.string().c_str()) != tinyxml2::XML_SUCCESS)
        throw ToolConfigurationException("could not load tool file");
    const XMLElement* tool = document.FirstChildElement("Tool");
    if (tool == nullptr)
        throw ToolConfigurationException("element \"Tool\" not found");
    const XMLElement* interface = tool->FirstChildElement("INTERFACE");
    if (interface == nullptr)
        throw ToolConfigurationException("element \"INTERFACE\" not found");
    const char* protocol = interface->Attribute("Protocol");
    if (protocol == nullptr)
        throw ToolConfigurationException("attribute \"Protocol\" not found");
    return StringUtils::ToLower(protocol);
}

std::string Tool::GetFilenameNonTemporary() const
{
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (m_Filename.rfind("MyRobots", 0) != 0)
        return m_Filename;
    return Filesystem::TrimTopFolder(Filesystem::TrimTopFolder(m_Filename));
}

void Tool::SetTargetState(float state) { m_TargetState.store(Clamp100(state), std::memory_order_relaxed); }

float Tool::HWPositionOfState(float state) const
{
    return std::fabs(m_StateScale) > kScaleTolerance ? m_StateScale * state + m_MotionMin : state;
}

void Tool::SetCurrentState(float state)
{
    const float current = Clamp100(state);
    m_CurrentState.store(current, std::memory_order_relaxed);
    // Without a scale the hardware position keeps its last value, although HWPositionOfState would
    // return the state itself.
    if (std::fabs(m_StateScale) > kScaleTolerance)
        m_HWPosition.store(HWPositionOfState(current), std::memory_order_relaxed);
}

void Tool::SetHWPosition(float position)
{
    m_HWPosition.store(position, std::memory_order_relaxed);
    if (std::fabs(m_StateScale) > kScaleTolerance) {
        // Reverses HWPositionOfState: with MotionMin 10 and scale 0.5, position 35 gives state 50.
        // Target and current state get the same value, so a stepping gripper such as ToolBus sees
        // no distance left to travel.
        const float state = (position - m_MotionMin) / m_StateScale;
        m_TargetState.store(state, std::memory_order_relaxed);
        m_CurrentState.store(state, std::memory_order_relaxed);
    }
}

// Builds on the target, not the current state, so repeated jogs add up while the gripper is still
// moving. With target 99 and m_MotionVel 3, a full input asks for 102 and is stored as 100.
void Tool::JogGripper(float input) { SetTargetState(GetTargetState() + m_MotionVel * std::clamp(input, -1.0f, 1.0f)); }

void Tool::Update(DataTypes::RobotState& state)
{
    // Runs first because it moves the current state that the next two lines publish.
    UpdateInternal(state);
    state.targetToolAxes[0] = GetCurrentState();
    state.actualToolAxes[0] = GetHWPosition();
}

} // namespace Zorvan::Kinematic::Tool
