#pragma once
// Helpers of the kinematics tests: arms initialised from the robot-file
// fixtures (or edited copies of them), tools with a TCP offset, and the
// state object reset between cases.

#include "config/StateSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/tools/ToolNone.h"

#include "support/TempDir.h"

#include <tinyxml2.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace ZorvanTest {

// The base alone: six rotary joints, limits +-100, every joint referenced,
// E1..E3 limited to +-500, a 4 ms cycle, committed joints all 0.
class BareKinematic : public Zorvan::Kinematic::RobotKinematic {
public:
    BareKinematic()
    {
        m_NumRobotJoints = 6;
        m_CycleTimeMs = 4.0;
        for (int j = 0; j < 6; ++j) {
            m_JointType[j] = 1;
            m_MinMax[j] = {-100.0f, 100.0f};
        }
        for (int k = 6; k < 9; ++k)
            m_MinMax[k] = {-500.0f, 500.0f};
        m_Referenced.fill(true);
    }
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> clone() const override
    {
        return std::make_unique<BareKinematic>(*this);
    }
};

// Fixture below tests/data/kinematics.
inline std::string KinematicsFixture(const std::string& name)
{
    return TestDataPath("kinematics/" + name).string();
}

// A copy of a fixture after edit, written below dir under a name of its
// own; returns its path.
inline std::string EditedFixture(const TempDir& dir, const std::string& name,
                                 const std::function<void(tinyxml2::XMLDocument&)>& edit)
{
    tinyxml2::XMLDocument document;
    if (document.LoadFile(KinematicsFixture(name).c_str()) != tinyxml2::XML_SUCCESS)
        return {};
    edit(document);
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    static int count = 0;
    return dir.WriteFile("edited-" + std::to_string(++count) + "-" + name, printer.CStr()).string();
}

// Sets an attribute of the first element of that name below the root.
inline std::function<void(tinyxml2::XMLDocument&)> SetAttribute(const std::string& element, const std::string& name,
                                                                 const std::string& value)
{
    return [element, name, value](tinyxml2::XMLDocument& document) {
        document.RootElement()->FirstChildElement(element.c_str())->SetAttribute(name.c_str(), value.c_str());
    };
}

// An arm initialised from a robot file, with the cycle time the robot
// master would set.
template <typename Arm>
std::unique_ptr<Arm> MakeArm(const std::string& robotFile, double cycleTimeMs = 4.0)
{
    auto arm = std::make_unique<Arm>();
    arm->Init("TestRobot", "TestType", robotFile, 0);
    arm->m_CycleTimeMs = cycleTimeMs;
    return arm;
}

// A tool whose flange-to-TCP transform is the given pose.
inline std::shared_ptr<Zorvan::Kinematic::Tool::Tool> MakeTool(const DataTypes::Matrix44& flangeToTcp)
{
    auto tool = std::make_shared<Zorvan::Kinematic::Tool::ToolNone>();
    tool->m_ToolMatrix = flangeToTcp;
    tool->m_ToolMatrixInverse = flangeToTcp.Inverse();
    return tool;
}

inline DataTypes::Matrix44 Pose(double x, double y, double z, double a, double b, double c)
{
    DataTypes::Matrix44 m;
    m.SetRotationABCDeg(a, b, c);
    m.SetTranslation(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    return m;
}

inline std::string JointsText(const Zorvan::Kinematic::JointArray& joints)
{
    std::ostringstream out;
    out.precision(9);
    out << "{";
    for (std::size_t i = 0; i < joints.size(); ++i)
        out << (i ? ", " : "") << joints[i];
    out << "}";
    return out.str();
}

// Back to normal operation with no fail reason.
inline void ResetStateObject()
{
    Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::Normal);
    Zorvan::StateSingleton::SetSeriousFailReason("");
}

} // namespace ZorvanTest
