// Robot-file reading shared by the arm kinematics: the velocity elements and
// the elements every arm's file has in common. Set-up work only.

#include "kinematics/RobotKinematic.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cmath>
#include <filesystem>
#include <system_error>

namespace Zorvan::Kinematic {

using Logging::LogLevel;
using tinyxml2::XMLElement;

namespace {

// The element with the velocity setting appended to its name, else the plain one.
const XMLElement* FindVelocityElement(const XMLElement& robot, const char* name, int setting)
{
    // Setting 2 turns "JointVelocities" into "JointVelocities2". Setting 0 is appended as well, so
    // "JointVelocities0" wins over the plain element if the file has both.
    const std::string numbered = StringUtils::Format("%s%d", name, setting);
    if (const XMLElement* element = robot.FirstChildElement(numbered.c_str()))
        return element;
    // Null when neither form exists; the callers take that as a missing element.
    return robot.FirstChildElement(name);
}

// "A1" .. "A9" into the nine slots; a missing attribute keeps its value.
void ReadNineJoints(const XMLElement& element, std::array<float, 9>& values)
{
    // Attribute names count from 1 and slots from 0, so A1 to A6 fill the arm slots 0 to 5 and A7
    // to A9 the external-axis slots 6 to 8.
    for (std::size_t j = 0; j < values.size(); ++j)
        values[j] = XmlUtils::QueryFloat(element, "A" + std::to_string(j + 1), values[j]);
}

// Flags the failure without ending the read: the caller carries on with the next element. The
// reason is set before the mode, so code reacting to the mode change finds it in place.
void FailSerious(const char* reason)
{
    StateSingleton::SetSeriousFailReason(reason);
    StateSingleton::Instance().m_OperationMode.store(operationMode::SeriousFail);
}

} // namespace

// Each element is looked up on its own, so a file may number some of them for the current setting
// and leave others plain. Missing joint velocities or accelerations put the controller into
// serious fail, while the other three elements only log an error and leave their members as they
// were. Nothing is returned, so a caller can't tell from the call that an element was missing.
void RobotKinematic::ReadIniFileVelocities(const XMLElement* robot)
{
    if (robot == nullptr)
        return;
    // The member itself is changed, not a copy. A setting of -1 therefore searches for
    // "JointVelocities0" and then the plain name, never for a name ending in "-1".
    if (m_VelocitySetting < 0)
        m_VelocitySetting = 0;

    if (const XMLElement* element = FindVelocityElement(*robot, "JointVelocities", m_VelocitySetting)) {
        ReadNineJoints(*element, m_JointVel);
    } else {
        Log::addError("RobotKinematic: line JointVelocities not found in robot ini file!");
        FailSerious("56 Robot Ini not complete");
    }
    if (const XMLElement* element = FindVelocityElement(*robot, "JointAccelerations", m_VelocitySetting)) {
        ReadNineJoints(*element, m_JointAcc);
    } else {
        Log::addError("RobotKinematic: line JointAccelerations not found in robot ini file!");
        FailSerious("57 Robot Ini not complete");
    }
    // From here on a missing element is not a serious fail; the values held before the call stay
    // in force.
    if (const XMLElement* element = FindVelocityElement(*robot, "JointAccelerationIncs", m_VelocitySetting))
        ReadNineJoints(*element, m_JointAccInc);
    else
        Log::addError("RobotKinematic: line JointAccelerationIncs not found in robot ini file!");
    if (const XMLElement* element = FindVelocityElement(*robot, "CartVelocities", m_VelocitySetting)) {
        m_VelTrans = XmlUtils::QueryDouble(*element, "VelTrans", m_VelTrans);
        m_VelOri = XmlUtils::QueryDouble(*element, "VelOri", m_VelOri);
    } else {
        Log::addError("RobotKinematic: line CartVelocities not found in robot ini file!");
    }
    if (const XMLElement* element = FindVelocityElement(*robot, "CartAccelerations", m_VelocitySetting)) {
        m_AccLin = XmlUtils::QueryDouble(*element, "AccLin", m_AccLin);
        m_AccLinInc = XmlUtils::QueryDouble(*element, "AccLinInc", m_AccLinInc);
        m_AccOri = XmlUtils::QueryDouble(*element, "AccOri", m_AccOri);
        m_AccOriInc = XmlUtils::QueryDouble(*element, "AccOriInc", m_AccOriInc);
    } else {
        Log::addError("RobotKinematic: line CartAccelerations not found in robot ini file!");
    }
}

// The initialisation is positional, so the texts must stay in the order of the struct's fields;
// two swapped strings would still compile and report the wrong reason.
RobotKinematic::RobotFileTexts RobotKinematic::NumberedFileTexts(const char* prefix, const char* notLoadable)
{
    return RobotFileTexts{prefix,
                          "51 Robot Ini not found",
                          notLoadable,
                          "53 Robot Ini not complete",
                          "54 Robot Ini not complete",
                          "55 Robot Ini not complete",
                          "58 Robot Ini not complete",
                          "59 Robot Ini not complete",
                          "58 Robot Ini not valid",
                          true};
}

// Reads the sections in a fixed order and stops at the first required one that is missing. There
// is no rollback: after false, members filled by earlier sections keep their new values. The two
// callbacks handle the sections that differ between arms, and their elements belong to the local
// document, so they must copy what they need and keep no pointer.
bool RobotKinematic::ReadArmRobotFile(const std::string& path, const RobotFileTexts& texts,
                                      const ElementReader& readKinematic, const ElementReader& readSingularities)
{
    // Always gives false, so a failing step can log, set the reason and leave in a single return
    // statement.
    const auto fail = [&texts](const std::string& line, const char* reason) {
        Log::addFatal(std::string(texts.prefix) + ": " + line);
        StateSingleton::SetOpModeSeriousFail(reason);
        return false;
    };
    const auto missing = [&fail](const char* element, const char* reason) {
        return fail(StringUtils::Format("line %s not found in robot ini file!", element), reason);
    };

    // The error_code overload does not throw; a path that can't be queried ends up as not found,
    // as does a directory.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return fail("could not find robot ini file: " + path, texts.notFound);
    tinyxml2::XMLDocument document;
    if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS)
        return fail("could not read robot ini file correctly: " + path, texts.notLoadable);
    const XMLElement* robot = document.FirstChildElement("Robot");
    if (robot == nullptr)
        return missing("Robot", texts.noRobot);

    const XMLElement* kinematic = robot->FirstChildElement("Kinematic");
    if (kinematic == nullptr)
        return missing("Kinematic", texts.noKinematic);
    // Runs before the limits, velocities and joint configuration are read, so the callback can't
    // rely on this file's values for them.
    readKinematic(*kinematic);

    // Caps the loops at the arm slots: a four-joint arm reads A1 to A4, and external axes get no
    // limits, offsets or directions from this function.
    const int joints = m_NumRobotJoints < 6 ? m_NumRobotJoints : 6;
    const XMLElement* minMax = robot->FirstChildElement("SoftwareMinMax");
    if (minMax == nullptr)
        return missing("SoftwareMinMax", texts.noSoftwareMinMax);
    for (int j = 0; j < joints; ++j) {
        const std::string name = "A" + std::to_string(j + 1);
        m_MinMax[j][0] = XmlUtils::QueryFloat(*minMax, name + "Min", m_MinMax[j][0]);
        m_MinMax[j][1] = XmlUtils::QueryFloat(*minMax, name + "Max", m_MinMax[j][1]);
    }

    // Optional, unlike its neighbours: without it the flags keep their values and reading goes on.
    if (const XMLElement* ignore = robot->FirstChildElement("UnrefMinMaxIgnore")) {
        for (int j = 0; j < joints; ++j)
            m_UnrefMinMaxIgnore[j] = XmlUtils::QueryBool(*ignore, "A" + std::to_string(j + 1), m_UnrefMinMaxIgnore[j]);
    } else {
        Log::instance()->addInternal(LogLevel::WARN, "%s: line UnrefMinMaxIgnore not found in robot ini file!",
                                     texts.prefix);
    }

    // A serious fail raised in here does not stop the read, so a true result does not prove that
    // the velocity elements were present.
    ReadIniFileVelocities(robot);

    const XMLElement* jointConfig = robot->FirstChildElement("ManufacturerJointConfig");
    if (jointConfig == nullptr)
        return missing("ManufacturerJointConfig", texts.noJointConfig);
    brandTrafoZOffset = XmlUtils::QueryFloat(*jointConfig, "zOffset", brandTrafoZOffset);
    for (int j = 0; j < joints; ++j) {
        const std::string name = "A" + std::to_string(j + 1);
        brandTrafoJointOffsets[j] = XmlUtils::QueryFloat(*jointConfig, name + "Offset", brandTrafoJointOffsets[j]);
        // Every conversion back to the user format divides by the direction.
        const float direction = XmlUtils::QueryFloat(*jointConfig, name + "Dir", brandTrafoJointDirections[j]);
        // NaN compares unequal to 0, so it needs the finite test. With A3Dir="0", A1 and A2
        // already have their new directions and A3 its new offset, but A3 keeps its old direction
        // because the store comes after this check.
        if (direction == 0.0f || !std::isfinite(direction))
            return fail(StringUtils::Format("joint direction %sDir must be a number other than 0 in robot ini file!",
                                            name.c_str()),
                        texts.zeroDirection);
        brandTrafoJointDirections[j] = direction;
    }

    const XMLElement* singularities = robot->FirstChildElement("SINGULARITIES");
    // The quotes alter only the logged line; the element searched for is the same.
    if (singularities == nullptr)
        return missing(texts.quoteSingularities ? "\"SINGULARITIES\"" : "SINGULARITIES", texts.noSingularities);
    readSingularities(*singularities);
    return true;
}

// Each pair names an attribute and the float it fills. The current value serves as the default, so
// an absent attribute leaves it unchanged; the pointers are dereferenced unchecked and must not be
// null.
void RobotKinematic::ReadFloatAttributes(const XMLElement& element,
                                         std::initializer_list<std::pair<const char*, float*>> attributes)
{
    for (const auto& [name, member] : attributes)
        *member = XmlUtils::QueryFloat(element, name, *member);
}

// Joints are logged from 0, so "Joint 0" is A1 in the robot file. The flag adds the acceleration
// for arm joints only.
void RobotKinematic::LogJointData(bool withAcceleration) const
{
    const JointLimits& limits = m_MinMax;
    const int joints = m_NumRobotJoints < 6 ? m_NumRobotJoints : 6;
    for (int j = 0; j < joints; ++j) {
        if (withAcceleration)
            Log::instance()->addInternal(
                LogLevel::INFO,
                "   Joint %d: Min %.1lf Max %.1lf MaxVel %.1lf MaxAcc %.1lf JointOffset %.1lf JointDirection %.1lf", j,
                static_cast<double>(limits[j][0]), static_cast<double>(limits[j][1]),
                static_cast<double>(m_JointVel[j]), static_cast<double>(m_JointAcc[j]),
                static_cast<double>(brandTrafoJointOffsets[j]), static_cast<double>(brandTrafoJointDirections[j]));
        else
            Log::instance()->addInternal(
                LogLevel::INFO, "   Joint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf",
                j, static_cast<double>(limits[j][0]), static_cast<double>(limits[j][1]),
                static_cast<double>(m_JointVel[j]), static_cast<double>(brandTrafoJointOffsets[j]),
                static_cast<double>(brandTrafoJointDirections[j]));
    }
    // External axes start at slot 6 even when the arm has fewer joints, and the cap of 3 keeps the
    // index within the nine slots: ExtJoint 2 is slot 8.
    for (unsigned k = 0; k < m_NumExtAxes && k < 3; ++k) {
        const std::size_t slot = 6 + k;
        Log::instance()->addInternal(
            LogLevel::INFO, "   ExtJoint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf",
            static_cast<int>(k), static_cast<double>(limits[slot][0]), static_cast<double>(limits[slot][1]),
            static_cast<double>(m_JointVel[slot]), static_cast<double>(brandTrafoJointOffsets[slot]),
            static_cast<double>(brandTrafoJointDirections[slot]));
    }
}

} // namespace Zorvan::Kinematic
