/*
 * Reads robot files step by step and brings a kinematic from its defaults to a logged, ready
 * state. Constructors fill in defaults first; InitParallel then runs the base Init, lets a
 * caller's callback overwrite values from the file, logs them and converts the limits. The
 * callback can use RobotFileReader, which reports a missing element once and returns null or false
 * instead of throwing, so each result has to be checked before the next step. Slots 0 to 5 hold
 * robot joints and 6 to 8 external axes throughout.
 */
#include "kinematics/KinematicSetUp.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"

#include <filesystem>
#include <system_error>

namespace Zorvan::Kinematic {

using Logging::LogLevel;
using tinyxml2::XMLElement;

namespace {

// The limit already in the slot is passed along as the default, so constructor limits have to be
// in place before reading.
void ReadJointLimits(const XMLElement& softwareMinMax, int joints, JointLimits& limits)
{
    // File names count from one, slots from zero: j = 0 reads A1Min and A1Max, j = 5 reads A6Min
    // and A6Max. The cap at 6 keeps a larger joint count out of the external axes' slots.
    for (int j = 0; j < joints && j < 6; ++j) {
        const std::string name = "A" + std::to_string(j + 1);
        limits[j][0] = XmlUtils::QueryFloat(softwareMinMax, name + "Min", limits[j][0]);
        limits[j][1] = XmlUtils::QueryFloat(softwareMinMax, name + "Max", limits[j][1]);
    }
}

void ReadUnrefMinMaxIgnore(const XMLElement& robot, int joints, std::array<bool, 9>& flags)
{
    // Unlike SoftwareMinMax this element may be absent: the flags keep their values and reading
    // still counts as successful.
    const XMLElement* ignore = robot.FirstChildElement("UnrefMinMaxIgnore");
    if (ignore == nullptr) {
        Log::addWarn("RobotKinematicGenericSixAxis: line 'UnrefMinMaxIgnore' not found in robot ini file!");
        return;
    }
    for (int j = 0; j < joints && j < 6; ++j)
        flags[j] = XmlUtils::QueryBool(*ignore, "A" + std::to_string(j + 1), flags[j]);
}

void LogJointLines(const RobotKinematic& k)
{
    const JointLimits& limits = k.m_MinMax;
    for (int j = 0; j < k.m_NumRobotJoints && j < 6; ++j)
        Log::instance()->addInternal(
            LogLevel::INFO,
            "   Joint %d:  Min %.1lf  Max %.1lf   MaxVel %.1lf   MaxAcc %.1lf   JointOffset %.1lf   JointDirection %.1lf",
            j, static_cast<double>(limits[j][0]), static_cast<double>(limits[j][1]),
            static_cast<double>(k.m_JointVel[j]), static_cast<double>(k.m_JointAcc[j]),
            static_cast<double>(k.brandTrafoJointOffsets[j]), static_cast<double>(k.brandTrafoJointDirections[j]));
    // External axes start at slot 6 however many robot joints there are, so e = 1 is slot 7 even
    // on a three-joint robot. The log numbers both groups from zero: A1 appears as "Joint 0".
    for (unsigned e = 0; e < k.m_NumExtAxes && e < 3; ++e) {
        const std::size_t slot = 6 + e;
        Log::instance()->addInternal(
            LogLevel::INFO, "   ExtJoint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf",
            static_cast<int>(e), static_cast<double>(limits[slot][0]), static_cast<double>(limits[slot][1]),
            static_cast<double>(k.m_JointVel[slot]), static_cast<double>(k.brandTrafoJointOffsets[slot]),
            static_cast<double>(k.brandTrafoJointDirections[slot]));
    }
}

} // namespace

RobotFileReader::RobotFileReader(const char* prefix, bool quoteNames) : m_Prefix(prefix), m_QuoteNames(quoteNames) {}

// The returned element belongs to m_Document. It is valid only while this reader lives and until
// another file is loaded into it, so callers must copy out what they need before then.
const XMLElement* RobotFileReader::Open(const std::string& path, const char* notLoadable)
{
    // With the error_code overload a file system error yields false instead of an exception, and
    // is then reported like a missing file.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        Fail("could not find robot ini file: " + path, "51 Robot Ini not found");
        return nullptr;
    }
    if (m_Document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        Fail("could not read robot ini file correctly: " + path, notLoadable);
        return nullptr;
    }
    const XMLElement* robot = m_Document.FirstChildElement("Robot");
    if (robot == nullptr)
        Fail(m_QuoteNames ? "line 'Robot' not found in robot ini file!" : "line Robot not found in robot ini file!",
             "53 Robot Ini not complete");
    return robot;
}

const XMLElement* RobotFileReader::OpenKinematic(const std::string& path, const char* notLoadable,
                                                const XMLElement*& robot)
{
    // Assigned before Kinematic is looked up, so after a null result robot tells the cases apart:
    // null when the file or root failed, set when only Kinematic is missing.
    robot = Open(path, notLoadable);
    return robot != nullptr ? Require(*robot, "Kinematic", "54 Robot Ini not complete") : nullptr;
}

const XMLElement* RobotFileReader::Require(const XMLElement& parent, const char* name, const char* reason)
{
    const XMLElement* element = parent.FirstChildElement(name);
    if (element == nullptr)
        Fail(StringUtils::Format(m_QuoteNames ? "line '%s' not found in robot ini file!"
                                              : "line %s not found in robot ini file!",
                                 name),
             reason);
    return element;
}

bool RobotFileReader::ReadLimits(RobotKinematic& k, const XMLElement& robot, int joints, const char* reason,
                                 const char* missingPrefix)
{
    const XMLElement* minMax = robot.FirstChildElement("SoftwareMinMax");
    if (minMax == nullptr) {
        const char* line = m_QuoteNames ? "line 'SoftwareMinMax' not found in robot ini file!"
                                        : "line SoftwareMinMax not found in robot ini file!";
        // The temporary reader loads nothing; it exists just to write the same line under another
        // log prefix.
        if (missingPrefix != nullptr)
            RobotFileReader(missingPrefix, m_QuoteNames).Fail(line, reason);
        else
            Fail(line, reason);
        return false;
    }
    // The values stay in the file's format here. InitParallel converts them after its callback, so
    // converting them here as well would apply the conversion twice.
    ReadJointLimits(*minMax, joints, k.m_MinMax);
    ReadUnrefMinMaxIgnore(robot, joints, k.m_UnrefMinMaxIgnore);
    return true;
}

// Logs and switches the operating mode, then returns normally. Stopping is left to the caller,
// which sees the failure only through the null or false it gets.
void RobotFileReader::Fail(const std::string& text, const char* reason) const
{
    Log::addFatal(m_Prefix + ": " + text);
    StateSingleton::SetOpModeSeriousFail(reason);
}

void ReadFourthAxis(const XMLElement& kinematic, bool& fourthAxis, int& joints, int jointsWithFourth)
{
    // Without the attribute both values stay as they are, even if fourthAxis is already true. With
    // jointsWithFourth = 4, true sets joints to 4, while false leaves the count the caller came
    // with.
    if (kinematic.Attribute("FourthAxis") == nullptr)
        return;
    fourthAxis = XmlUtils::QueryBool(kinematic, "FourthAxis", fourthAxis);
    if (fourthAxis)
        joints = jointsWithFourth;
}

void InitParallel(RobotKinematic& k, const char* label, const std::string& robotName, const std::string& robotType,
                  const std::string& robotFile, int velocitySetting, const std::function<void()>& read,
                  const bool* fourthAxis, const std::function<void()>& prepare)
{
    // The qualified name picks the base version. An unqualified call would, with a virtual Init,
    // land in the derived override that may be the caller.
    k.RobotKinematic::Init(robotName, robotType, robotFile, velocitySetting);
    Log::addInfo(" ");
    Log::instance()->addInternal(LogLevel::INFO, "%s %s / %s  - Kinematic Data: ", label, robotName.c_str(),
                                 robotType.c_str());
    k.m_Tcp = DownwardStartPose();
    // Called without a check, so read must hold a function; an empty std::function would throw.
    // Only prepare may be empty.
    read();
    // A pointer, because read() may just have changed the flag; a copy taken at the call would
    // still hold the earlier value.
    if (fourthAxis != nullptr) {
        Log::addInfo(*fourthAxis ? "Fourth Axis is available" : "Fourth Axis is NOT available");
        k.m_HasOrientation = *fourthAxis;
    }
    // Has to precede SetMinMaxValues so that the log shows the limits in the format of the robot
    // file.
    LogJointLines(k);
    k.SetMinMaxValues(k.m_MinMax);
    if (prepare)
        prepare();
    Log::addInfo(" ");
}

void SetUpParallelDefaults(RobotKinematic& k, const char* kinematicType, int joints)
{
    k.m_KinematicType = kinematicType;
    k.m_NumRobotJoints = joints;
    k.m_JointVel.fill(100.0f);
    k.m_JointAcc.fill(100.0f);
    k.m_JointAccInc.fill(100.0f);
    k.m_AccLin = 1000.0;
    k.m_AccLinInc = 2000.0;
}

// Slots 4 and 5 are left alone. Slot 3 gets its range whether or not a fourth axis is fitted.
void SetDeltaLimits(RobotKinematic& k)
{
    k.m_MinMax[0] = {-5.0f, 500.0f};
    k.m_MinMax[1] = {-5.0f, 500.0f};
    k.m_MinMax[2] = {-5.0f, 300.0f};
    for (int slot : {3, 6, 7, 8})
        k.m_MinMax[slot] = {-179.5f, 179.5f};
}

DataTypes::Matrix44 DownwardStartPose()
{
    // The rotation is a half turn about Y: (x, y, z) becomes (-x, y, -z), so the tool's Z axis (0,
    // 0, 1) ends up as (0, 0, -1).
    return DataTypes::Matrix44({-1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 300.0f});
}

void CommitForward(RobotKinematic& k, const JointArray& internal, const DataTypes::Matrix44& tcp)
{
    // Slots between the joint count and 6 keep their old values: with four joints, 0 to 3 and 6 to
    // 8 are written, 4 and 5 are not.
    for (int i = 0; i < k.m_NumRobotJoints && i < 6; ++i)
        k.m_Joints[i] = internal[i];
    for (int i = 6; i < 9; ++i)
        k.m_Joints[i] = internal[i];
    k.m_Tcp = tcp;
}

} // namespace Zorvan::Kinematic
