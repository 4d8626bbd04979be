// Robot-file reading of every kinematic, and the base's own part of the
// file: the velocity elements.

#include "kinematics/RobotFile.h"

#include "config/StateSingleton.h"
#include "core/FileReplace.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace Zorvan::Kinematic {

using Logging::LogLevel;
using tinyxml2::XMLElement;

namespace {

// Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal
// concatenated with a temporary string.
std::string JointName(int joint, const char* suffix)
{
    // File names count joints from 1, the code from 0: joint 0 with suffix "Min" gives "A1Min",
    // joint 5 with "Dir" gives "A6Dir".
    std::string name(1, 'A');
    name += std::to_string(joint + 1);
    name += suffix;
    return name;
}

// The element with the velocity setting appended to its name, else the plain one.
const XMLElement* FindVelocityElement(const XMLElement& robot, const char* name, int setting)
{
    // Setting 2 of "JointVelocities" looks for "JointVelocities2" first and falls back to
    // "JointVelocities", so a setting without an element of its own shares the plain one. Null
    // only when neither exists.
    const std::string numbered = StringUtils::Format("%s%d", name, setting);
    if (const XMLElement* element = robot.FirstChildElement(numbered.c_str()))
        return element;
    return robot.FirstChildElement(name);
}

// "A1" .. "A9" into the nine slots; a missing attribute keeps its value.
void ReadNineJoints(const XMLElement& element, DataTypes::MotionLimits::JointValues& values)
{
    // Runs over the whole array, not just the joints in use, so "A7" to "A9" are taken as well
    // when the file has them.
    for (std::size_t j = 0; j < values.size(); ++j)
        values[j] = XmlUtils::QueryDouble(element, JointName(static_cast<int>(j), ""), values[j]);
}

} // namespace

// The kinematic files announce every failure with the state object's own line.
RobotFile::RobotFile(const char* prefix, LogLevel level, char quote) : ConfigFile(prefix, level, quote, true) {}

const tinyxml2::XMLDocument* RobotFile::Load(const std::string& path, const RobotFileOptions& options)
{
    // "%s" in the texts stands for the path.
    const std::string unloadable = std::string(options.notLoadableLine) + "%s";
    // The failure texts are kept as bare pointers, one of them into the local string above, which
    // therefore has to outlive the load call below.
    const LoadFailures failures{.missing = "could not find robot ini file: %s",
                                .missingReason = options.notFound,
                                .unloadable = unloadable.c_str(),
                                .unloadableReason = options.notLoadable,
                                .missingPrefix = options.notFoundPrefix,
                                .goOn = options.goOn};
    // With goOn a failed load still hands out the document, so that Open goes on to look for the
    // root and reports its absence too.
    if (!ConfigFile::Load(path, failures) && !options.goOn)
        return nullptr;
    // tinyxml2 elements belong to their document, so what Open and OpenKinematic return must not
    // be used once this document is gone or loaded anew.
    return &Document();
}

const XMLElement* RobotFile::Open(const std::string& path, const RobotFileOptions& options)
{
    // Null means that Load has already reported the failure, so nothing more is written here.
    if (Load(path, options) == nullptr)
        return nullptr;
    return RequireRoot(Document(), "Robot", "53 Robot Ini not complete");
}

const XMLElement* RobotFile::OpenKinematic(const std::string& path, const XMLElement*& robot,
                                           const RobotFileOptions& options)
{
    // The caller's pointer is overwritten in every case. It can be set while the result is null,
    // when the root exists but its Kinematic is missing or refused.
    robot = Open(path, options);
    const XMLElement* kinematic =
        robot != nullptr ? Require(*robot, "Kinematic", "54 Robot Ini not complete") : nullptr;
    // A geometry value that is not finite makes every pose NaN.
    if (kinematic != nullptr && !CheckFiniteNumbers(*kinematic, "76 Robot Ini not valid"))
        return nullptr;
    return kinematic;
}

bool RobotFile::ReadLimits(RobotKinematic& k, const XMLElement& robot, int joints, const char* reason,
                           bool ownUnrefLine) const
{
    const XMLElement* minMax = Require(robot, "SoftwareMinMax", reason);
    if (minMax == nullptr)
        return false;
    // A limit that is not finite or a minimum above its maximum leaves no
    // position the joint may take.
    const Range finite{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    // This loop only checks. The limits are stored after every pair has passed, so a refused file
    // leaves m_MinMax exactly as it was.
    for (int j = 0; j < joints && j < 6; ++j) {
        const std::string min = JointName(j, "Min"), max = JointName(j, "Max");
        if (!CheckNumber(*minMax, min.c_str(), finite, "75 Robot Ini not valid") ||
            !CheckNumber(*minMax, max.c_str(), finite, "75 Robot Ini not valid"))
            return false;
        const double low = XmlUtils::QueryDouble(*minMax, min.c_str(), 0.0);
        const double high = XmlUtils::QueryDouble(*minMax, max.c_str(), 0.0);
        // The 0.0 defaults above are no real limits, hence the test that both attributes exist:
        // with only A1Min="10" in the file, 10 > 0 would otherwise refuse a joint whose maximum
        // simply keeps its earlier value. Equal limits pass.
        if (minMax->Attribute(min.c_str()) != nullptr && minMax->Attribute(max.c_str()) != nullptr && low > high)
            return Fail(StringUtils::Format("attribute \"%s\" in line \"SoftwareMinMax\" of robot ini file is above "
                                            "\"%s\": %g > %g",
                                            min.c_str(), max.c_str(), low, high),
                        "75 Robot Ini not valid");
    }
    ReadJointLimits(*minMax, k.m_MinMax, joints);
    // Has no influence on the result: the element is optional, and without it the flags stay as
    // they are.
    ReadUnrefMinMaxIgnore(robot, k.m_UnrefMinMaxIgnore, joints, ownUnrefLine);
    return true;
}

void RobotFile::ReadUnrefMinMaxIgnore(const XMLElement& robot, std::array<bool, 9>& flags, int joints,
                                      bool ownUnrefLine) const
{
    // The temporary reader exists only to write the warning under another prefix, at this file's
    // level. The element found belongs to the document of robot, not to the reader, and so stays
    // valid after the temporary is gone.
    const XMLElement* ignore = ownUnrefLine
        ? Optional(robot, "UnrefMinMaxIgnore")
        : RobotFile("RobotKinematicGenericSixAxis", Level(), '\'').Optional(robot, "UnrefMinMaxIgnore");
    if (ignore == nullptr)
        return;
    for (int j = 0; j < joints && j < 6; ++j)
        flags[j] = XmlUtils::QueryBool(*ignore, JointName(j, ""), flags[j]);
}

bool RobotFile::ReadJointConfig(const XMLElement& config, RobotKinematic& k, int joints,
                                const char* zeroDirection) const
{
    k.brandTrafoZOffset = XmlUtils::QueryFloat(config, "zOffset", k.brandTrafoZOffset);
    for (int j = 0; j < joints && j < 6; ++j) {
        k.brandTrafoJointOffsets[j] = XmlUtils::QueryFloat(config, JointName(j, "Offset"), k.brandTrafoJointOffsets[j]);
        // Read into a local first so that a refused direction never reaches k. The current member
        // is the default and is tested as well. With A3Dir="0", the values of A1 and A2 and the
        // offset of A3 are already stored, while the direction of A3 keeps its old value.
        const float direction = XmlUtils::QueryFloat(config, JointName(j, "Dir"), k.brandTrafoJointDirections[j]);
        if (direction == 0.0f || !std::isfinite(direction))
            return Fail(StringUtils::Format("joint direction A%dDir must be a number other than 0 in robot ini file!",
                                            j + 1),
                        zeroDirection);
        k.brandTrafoJointDirections[j] = direction;
    }
    return true;
}

bool ReadArmRobotFile(RobotKinematic& arm, const std::string& path, const ArmFileReasons& reasons,
                      const ElementReader& readKinematic, FloatAttributes singularities)
{
    // Owns the loaded document, so robot, kinematic and the elements below are usable only until
    // this function returns.
    RobotFile file(reasons.prefix);
    const XMLElement* robot = nullptr;
    const XMLElement* kinematic = file.OpenKinematic(path, robot, {.notLoadable = reasons.notLoadable});
    if (kinematic == nullptr)
        return false;
    // Has to run before the joint count is taken below: a reader that changes m_NumRobotJoints,
    // for instance through ReadFourthAxis, thereby decides how many joints of limits and offsets
    // are read.
    readKinematic(*kinematic);

    const int joints = arm.m_NumRobotJoints < 6 ? arm.m_NumRobotJoints : 6;
    if (!file.ReadLimits(arm, *robot, joints, reasons.noSoftwareMinMax, true))
        return false;
    // Returns nothing: a missing or refused velocity element is reported in there, and reading
    // continues here with the joint configuration.
    arm.ReadIniFileVelocities(robot);
    const XMLElement* jointConfig = file.Require(*robot, "ManufacturerJointConfig", reasons.noJointConfig);
    if (jointConfig == nullptr || !file.ReadJointConfig(*jointConfig, arm, joints, reasons.zeroDirection))
        return false;

    // Loads no file of its own; it only looks up an element in the document already loaded, with a
    // quote character for the missing-element line.
    const RobotFile quoted(reasons.prefix, LogLevel::FATAL, '"');
    const XMLElement* element =
        (reasons.quoteSingularities ? quoted : file).Require(*robot, "SINGULARITIES", reasons.noSingularities);
    if (element == nullptr)
        return false;
    ReadFloatAttributes(*element, singularities);
    return true;
}

void ReadFloatAttributes(const XMLElement& element, FloatAttributes attributes)
{
    // The list holds pointers, so the reading writes straight into the caller's members, each of
    // which also serves as its own default.
    for (const auto& [name, member] : attributes)
        *member = XmlUtils::QueryFloat(element, name, *member);
}

bool ReadFourthAxis(const XMLElement& kinematic, bool& fourthAxis, int& joints, int jointsWithFourth)
{
    // False here does not mean that the axis is off: without the attribute both fourthAxis and
    // joints keep what they had, even if fourthAxis was already true.
    if (kinematic.Attribute("FourthAxis") == nullptr)
        return false;
    fourthAxis = XmlUtils::QueryBool(kinematic, "FourthAxis", fourthAxis);
    // Only switching on touches the count; "false" in the file does not bring joints back down.
    if (fourthAxis)
        joints = jointsWithFourth;
    return fourthAxis;
}

void ReadJointLimits(const XMLElement& minMax, JointLimits& limits, int count)
{
    // Column 0 is the minimum, column 1 the maximum. Nothing is checked here; ReadLimits tests the
    // attributes before it calls this.
    for (int j = 0; j < count && j < 6; ++j) {
        limits[j][0] = XmlUtils::QueryFloat(minMax, JointName(j, "Min"), limits[j][0]);
        limits[j][1] = XmlUtils::QueryFloat(minMax, JointName(j, "Max"), limits[j][1]);
    }
}

void WriteJointLimits(XMLElement& minMax, const JointLimits& limits, int count)
{
    // Uses the same names and columns as ReadJointLimits, so that written limits read back into
    // the same slots; change both together.
    for (int j = 0; j < count && j < 6; ++j) {
        minMax.SetAttribute(JointName(j, "Min").c_str(), limits[j][0]);
        minMax.SetAttribute(JointName(j, "Max").c_str(), limits[j][1]);
    }
}

void ScanVector(const XMLElement& element, const char* name, DataTypes::Vector3& vector)
{
    const char* text = element.Attribute(name);
    // Scanning stops at the first part that is no number: "1 0" sets x and y and keeps z, while "1
    // a 5" sets x alone.
    if (text != nullptr)
        std::sscanf(text, "%f %f %f", &vector.x, &vector.y, &vector.z);
}

bool UpdateRobotFile(RobotKinematic& kinematic, const std::string& path, std::string& error)
{
    // The file is parsed afresh and printed as a whole, so elements the kinematic does not touch
    // are carried over into the new file.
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
    // The complete text is built in memory before the file on disk is touched. CStr points into
    // the printer, which must live until the replacement is done.
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return Filesystem::ReplaceFileContents(path, printer.CStr(), error);
}

void RobotKinematic::ReadIniFileVelocities(const XMLElement* robot)
{
    if (robot == nullptr)
        return;
    // The corrected value stays in the member, so a negative setting searches for names ending in
    // 0, such as "JointVelocities0", before the plain ones.
    if (m_VelocitySetting < 0)
        m_VelocitySetting = 0;

    // Used for checks and reports alone, with its own prefix and at ERROR level, whichever reader
    // loaded the file.
    const Configuration::ConfigFile file("RobotKinematic", LogLevel::ERROR);
    // The joints in use must have positive limits: a negative velocity
    // reverses jogging, a zero one never arrives.
    const auto positive = [&](const XMLElement& element, const char* reason) {
        // Ends at the first refused joint. Because the values are copied only after this has
        // passed, an element counts as a whole: with A2="-5" not even a good A1 is taken, and the
        // earlier limits remain.
        for (int j = 0; j < m_NumRobotJoints && j < 6; ++j)
            if (!file.CheckNumber(element, JointName(j, "").c_str(),
                                  {0.0, std::numeric_limits<double>::infinity(), true}, reason))
                return false;
        return true;
    };
    if (const XMLElement* element = FindVelocityElement(*robot, "JointVelocities", m_VelocitySetting)) {
        if (positive(*element, "73 Robot Ini not valid"))
            ReadNineJoints(*element, m_Limits.jointVel);
    } else {
        // The result is ignored on purpose of the flow: the remaining elements are still read, so
        // one pass reports every missing one.
        file.Fail("line JointVelocities not found in robot ini file!", "56 Robot Ini not complete");
    }
    // Each element is looked up separately, so one setting can combine a numbered JointVelocities2
    // with the plain JointAccelerations.
    if (const XMLElement* element = FindVelocityElement(*robot, "JointAccelerations", m_VelocitySetting)) {
        if (positive(*element, "74 Robot Ini not valid"))
            ReadNineJoints(*element, m_Limits.jointAcc);
    } else {
        file.Fail("line JointAccelerations not found in robot ini file!", "57 Robot Ini not complete");
    }
    // From here on a missing element is only logged, without a numbered reason, and the limits it
    // would have set keep their values.
    if (const XMLElement* element = FindVelocityElement(*robot, "JointAccelerationIncs", m_VelocitySetting))
        ReadNineJoints(*element, m_Limits.jointAccInc);
    else
        Log::addError("RobotKinematic: line JointAccelerationIncs not found in robot ini file!");
    if (const XMLElement* element = FindVelocityElement(*robot, "CartVelocities", m_VelocitySetting)) {
        m_Limits.cartVel = XmlUtils::QueryDouble(*element, "VelTrans", m_Limits.cartVel);
        m_Limits.oriVel = XmlUtils::QueryDouble(*element, "VelOri", m_Limits.oriVel);
    } else {
        Log::addError("RobotKinematic: line CartVelocities not found in robot ini file!");
    }
    // The four attributes are independent: a file that gives only AccLin changes cartAcc and
    // leaves the other three alone.
    if (const XMLElement* element = FindVelocityElement(*robot, "CartAccelerations", m_VelocitySetting)) {
        m_Limits.cartAcc = XmlUtils::QueryDouble(*element, "AccLin", m_Limits.cartAcc);
        m_Limits.cartAccInc = XmlUtils::QueryDouble(*element, "AccLinInc", m_Limits.cartAccInc);
        m_Limits.oriAcc = XmlUtils::QueryDouble(*element, "AccOri", m_Limits.oriAcc);
        m_Limits.oriAccInc = XmlUtils::QueryDouble(*element, "AccOriInc", m_Limits.oriAccInc);
    } else {
        Log::addError("RobotKinematic: line CartAccelerations not found in robot ini file!");
    }
}

} // namespace Zorvan::Kinematic
