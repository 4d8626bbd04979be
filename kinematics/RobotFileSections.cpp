/*
 * Carries settings between the XML of a robot file and a RobotKinematic. Open loads the file into
 * m_Document and returns its root, Require picks children from it, and the read functions copy
 * their attributes over; these pointers lead into m_Document, so the RobotFileSections object must
 * outlive them. Its errors end in Fail, which logs, sets the serious-fail state and returns false.
 * UpdateRobotFile stands apart from that path, with a document of its own and its error handed
 * back as text.
 */
#include "kinematics/RobotFileSections.h"

#include "config/StateSingleton.h"
#include "core/FileReplace.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace Zorvan::Kinematic {

using Logging::LogLevel;
using tinyxml2::XMLElement;

namespace {

// Joints count from 0 in the code and from 1 in the file: joint 0 with "Min" gives "A1Min", and an
// empty suffix gives plain "A1".
std::string JointName(int joint, const char* suffix)
{
    return "A" + std::to_string(joint + 1) + suffix;
}

} // namespace

RobotFileSections::RobotFileSections(const char* prefix, LogLevel level) : m_Prefix(prefix), m_Level(level) {}

bool RobotFileSections::Fail(LogLevel level, const std::string& text, const char* reason) const
{
    Log::instance()->addInternal(level, std::string(m_Prefix) + ": " + text);
    StateSingleton::SetOpModeSeriousFail(reason);
    return false;
}

const XMLElement* RobotFileSections::Open(const std::string& path, bool goOnWhenMissing, const char* notFoundPrefix)
{
    std::error_code error;
    // The error_code overload does not throw; a folder or a path that cannot be examined counts as
    // missing too.
    if (!std::filesystem::is_regular_file(path, error)) {
        Log::instance()->addInternal(m_Level, std::string(notFoundPrefix ? notFoundPrefix : m_Prefix) +
                                                  ": could not find robot ini file: " + path);
        StateSingleton::SetOpModeSeriousFail("51 Robot Ini not found");
        if (!goOnWhenMissing)
            return nullptr;
    }
    // LoadFile clears the document first, so elements from an earlier Open are invalid from here
    // on. goOnWhenMissing also lets a file that fails to parse go on to the search for Robot.
    if (m_Document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        Fail("could not read robot ini file correctly: " + path, "52 Robot Ini not correct");
        if (!goOnWhenMissing)
            return nullptr;
    }
    const XMLElement* robot = m_Document.FirstChildElement("Robot");
    if (robot == nullptr)
        Fail("line Robot not found in robot ini file!", "53 Robot Ini not complete");
    return robot;
}

const XMLElement* RobotFileSections::Require(const XMLElement& parent, const char* name, const char* reason,
                                             LogLevel level) const
{
    const XMLElement* element = parent.FirstChildElement(name);
    if (element == nullptr)
        Fail(level, StringUtils::Format("line %s not found in robot ini file!", name), reason);
    return element;
}

bool RobotFileSections::ReadJointConfig(const XMLElement& config, RobotKinematic& kinematic, int count) const
{
    kinematic.brandTrafoZOffset = XmlUtils::QueryFloat(config, "zOffset", kinematic.brandTrafoZOffset);
    // Stops at six whatever count says, so the external axes in slots 6 to 8 keep their
    // conversion.
    for (int j = 0; j < count && j < 6; ++j) {
        kinematic.brandTrafoJointOffsets[j] =
            XmlUtils::QueryFloat(config, JointName(j, "Offset"), kinematic.brandTrafoJointOffsets[j]);
        const float direction = XmlUtils::QueryFloat(config, JointName(j, "Dir"), kinematic.brandTrafoJointDirections[j]);
        if (direction == 0.0f || !std::isfinite(direction))
            return Fail(StringUtils::Format("joint direction A%dDir must be a number other than 0 in robot ini file!",
                                            j + 1),
                        "58 Robot Ini not valid");
        // Stored only after the test, so a refused direction never gets into the kinematic. This
        // joint's offset and the values of the joints before it are already written when the
        // method returns false.
        kinematic.brandTrafoJointDirections[j] = direction;
    }
    return true;
}

void ReadJointLimits(const XMLElement& minMax, JointLimits& limits, int count)
{
    for (int j = 0; j < count && j < 6; ++j) {
        limits[j][0] = XmlUtils::QueryFloat(minMax, JointName(j, "Min"), limits[j][0]);
        limits[j][1] = XmlUtils::QueryFloat(minMax, JointName(j, "Max"), limits[j][1]);
    }
}

void ReadUnrefMinMaxIgnore(const XMLElement& robot, std::array<bool, 9>& flags, int count)
{
    const XMLElement* ignore = robot.FirstChildElement("UnrefMinMaxIgnore");
    if (ignore == nullptr) {
        Log::addWarn("RobotKinematicGenericSixAxis: line 'UnrefMinMaxIgnore' not found in robot ini file!");
        return;
    }
    for (int j = 0; j < count && j < 6; ++j)
        flags[j] = XmlUtils::QueryBool(*ignore, JointName(j, ""), flags[j]);
}

void WriteJointLimits(XMLElement& minMax, const JointLimits& limits, int count)
{
    for (int j = 0; j < count && j < 6; ++j) {
        minMax.SetAttribute(JointName(j, "Min").c_str(), limits[j][0]);
        minMax.SetAttribute(JointName(j, "Max").c_str(), limits[j][1]);
    }
}

void ScanVector(const XMLElement& element, const char* name, DataTypes::Vector3& vector)
{
    const char* text = element.Attribute(name);
    // Scanning stops at the first part that is no number: "1 x 3" sets x and leaves y and z.
    if (text != nullptr)
        std::sscanf(text, "%f %f %f", &vector.x, &vector.y, &vector.z);
}

bool UpdateRobotFile(RobotKinematic& kinematic, const std::string& path, std::string& error)
{
    tinyxml2::XMLDocument document;
    if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        error = "could not read robot file " + path;
        return false;
    }
    XMLElement* robot = document.FirstChildElement("Robot");
    if (robot == nullptr) {
        error = "no element Robot in robot file " + path;
        return false;
    }
    kinematic.UpdateConfigurationFile(&document, robot);
    // The whole text is built in memory before the file is touched, so a failure up to here leaves
    // the file as it was.
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return Filesystem::ReplaceFileContents(path, printer.CStr(), error);
}

} // namespace Zorvan::Kinematic
