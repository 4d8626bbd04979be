/*
 * Reads the joint layout of a robot file in steps that build on each other: load the file, find
 * the bus section, read the joint count, then look up joints by number. A step that fails reports
 * it and returns false, null or -1, so the caller has to stop there. The first steps report
 * through the configuration reader, the joint lookup through the caller's callback. Returned
 * elements belong to the XML document and are valid only as long as it lives.
 */
#include "hardware/BusSection.h"

#include "core/StringUtils.h"
#include "core/XmlUtils.h"
#include "hardware/HardwareProtocol.h"

#include <tinyxml2.h>

namespace Zorvan::Hardware {

using Configuration::ConfigFile;

bool LoadRobotFile(const std::string& path, ConfigFile& file)
{
    return file.Load(path,
                     {.missing = "File %s not available!",
                      .missingReason = "61 Robot ini file not found",
                      .unloadable = "could not read ini correctly: %s",
                      .unloadableReason = "62 Robot ini file not valid"});
}

const tinyxml2::XMLElement* FindBusConfiguration(const tinyxml2::XMLDocument& document, const ConfigFile& file,
                                                 const tinyxml2::XMLElement*& robot)
{
    // The out parameter is set before the bus section is looked up, so it can be non-null although
    // the function returns null. Callers must test the return value.
    robot = file.RequireRoot(document, "Robot", "63 Robot ini file not complete");
    return robot != nullptr ? file.Require(*robot, "BusConfiguration", "64 Robot ini file not complete") : nullptr;
}

int ReadJointCount(const tinyxml2::XMLElement& bus, const ConfigFile& file)
{
    const tinyxml2::XMLElement* joints = file.Require(bus, "Joints", "66 Robot ini file not complete");
    if (joints == nullptr)
        return -1;
    // With -1 as the fallback, a missing attribute and a negative number such as -3 end in the
    // same failure. A count of 0 is accepted.
    const int count = XmlUtils::QueryInt(*joints, "NrOfJoints", -1);
    if (count < 0) {
        file.Fail("attribute NrOfJoints not found in line Joints of robot ini file!", "67 Robot ini file not complete");
        return -1;
    }
    constexpr unsigned MaxJoints = HardwareProtocol::MaxRobotAxes;
    // The limit is cast to int to keep the comparison signed. The limit itself passes, one more
    // fails.
    if (count > static_cast<int>(MaxJoints)) {
        // The robot state has six joint slots.
        file.Fail(StringUtils::Format("attribute NrOfJoints %d in line Joints of robot ini file is out of range (0 "
                                      "to %u)!",
                                      count, MaxJoints),
                  "67 Robot ini file not complete");
        return -1;
    }
    return count;
}

const tinyxml2::XMLElement* FindJoint(const tinyxml2::XMLElement& bus, int j, int& id, const JointFailure& failure)
{
    // The number goes into the name unchanged, so j = 2 looks for "Joint2". If that name occurs
    // twice, the first element is taken.
    const std::string name = StringUtils::Format("Joint%d", j);
    const tinyxml2::XMLElement* joint = bus.FirstChildElement(name.c_str());
    if (joint == nullptr) {
        failure("joint definition not found!", "68 Robot ini file not complete");
        return nullptr;
    }
    // Written before the checks, so after a range failure id still holds the rejected number, 3000
    // for example. If the joint element is missing, id is left untouched.
    id = XmlUtils::QueryInt(*joint, "ID", -1);
    if (id < 0) {
        failure("joint ID not found!", "69 Robot ini file not complete");
        return nullptr;
    }
    if (id > HardwareProtocol::MaxModuleCanId) {
        failure(StringUtils::Format("joint ID %d out of range (0 to %d)!", id, HardwareProtocol::MaxModuleCanId),
                "69 Robot ini file not complete");
        return nullptr;
    }
    return joint;
}

} // namespace Zorvan::Hardware
