#pragma once
// Helpers of the kinematics tests: kinematics initialised from the
// robot-file fixtures (or edited copies of them), edits of those fixtures,
// joint vectors, tools with a TCP offset, and the state object reset
// between cases.

#include "config/StateSingleton.h"
#include "core/ExternalAxis.h"
#include "core/Log.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/tools/ToolNone.h"

#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <tinyxml2.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ZorvanTest {

// The names every kinematics test uses; a test file takes them, with the
// helpers below, by `using namespace ZorvanTest`.
using namespace Zorvan::Kinematic;
using DataTypes::Matrix44;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;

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

// A change of a robot file's document.
using Edit = std::function<void(tinyxml2::XMLDocument&)>;

// Fixture below tests/data/kinematics.
inline std::string KinematicsFixture(const std::string& name) { return TestDataPath("kinematics/" + name).string(); }

// A copy of a fixture after edit, written below dir under a name of its
// own; returns its path.
inline std::string EditedFixture(const TempDir& dir, const std::string& name, const Edit& edit)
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
inline Edit SetAttribute(const std::string& element, const std::string& name, const std::string& value)
{
    return [element, name, value](tinyxml2::XMLDocument& document) {
        document.RootElement()->FirstChildElement(element.c_str())->SetAttribute(name.c_str(), value.c_str());
    };
}

// Removes the first element of that name below the root.
inline Edit RemoveElement(const char* element)
{
    return [element](tinyxml2::XMLDocument& document) {
        document.RootElement()->DeleteChild(document.RootElement()->FirstChildElement(element));
    };
}

inline Edit RemoveAttribute(const char* element, const char* attribute)
{
    return [element, attribute](tinyxml2::XMLDocument& document) {
        document.RootElement()->FirstChildElement(element)->DeleteAttribute(attribute);
    };
}

// The edits in their order.
inline Edit Edits(std::vector<Edit> edits)
{
    return [edits](tinyxml2::XMLDocument& document) {
        for (const Edit& edit : edits)
            edit(document);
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

// Makes the kinematic of a table case; edited fixtures go below the folder.
using KinematicMaker = std::function<std::unique_ptr<Zorvan::Kinematic::RobotKinematic>(const TempDir&)>;

// K initialised from the fixture (MakeArm), edited first when edit is set.
template <typename K>
KinematicMaker FromFile(std::string fixture, Edit edit = nullptr)
{
    return [fixture, edit](const TempDir& dir) -> std::unique_ptr<Zorvan::Kinematic::RobotKinematic> {
        return MakeArm<K>(edit ? EditedFixture(dir, fixture, edit) : KinematicsFixture(fixture));
    };
}

// A new K, not initialised, for a test that initialises it itself.
template <typename K>
std::function<std::unique_ptr<Zorvan::Kinematic::RobotKinematic>()> Construct()
{
    return [] { return std::make_unique<K>(); };
}

// The kinematic carried by a linear travel axis E1 (dependent, position
// mode) along the given direction, limited to +-range.
inline std::unique_ptr<Zorvan::Kinematic::RobotKinematic>
OnTravelAxis(std::unique_ptr<Zorvan::Kinematic::RobotKinematic> k, int directionAngleToY, double lz0, double range)
{
    Zorvan::Hardware::ExternalAxis axis;
    axis.m_Number = 0;
    axis.m_Kinematic = Zorvan::Hardware::ExternalAxis::Dependent;
    axis.m_DirectionAngleToY = directionAngleToY;
    axis.m_Lz0 = lz0;
    axis.m_Min = -range;
    axis.m_Max = range;
    k->AddExternalAxis(axis);
    return k;
}

// User joints A1, A2, ... as given; the other slots 0.
template <typename... Values>
Zorvan::Kinematic::JointArray Joints(Values... values)
{
    return {static_cast<float>(values)...};
}

// The committed joints in user format.
inline Zorvan::Kinematic::JointArray UserJoints(const Zorvan::Kinematic::RobotKinematic& k)
{
    Zorvan::Kinematic::JointArray joints{};
    k.GetJoints(joints);
    return joints;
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

inline bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace ZorvanTest
