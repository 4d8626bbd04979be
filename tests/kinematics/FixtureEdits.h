#pragma once
// Edits of robot-file fixtures and small checks shared by the tests of the
// gantry, SCARA and joint-space kinematics.

#include "core/ExternalAxis.h"
#include "kinematics/RobotKinematic.h"

#include "KinematicsTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZorvanTest {

using Edit = std::function<void(tinyxml2::XMLDocument&)>;

// The edits in their order.
inline Edit Edits(std::vector<Edit> edits)
{
    return [edits](tinyxml2::XMLDocument& document) {
        for (const Edit& edit : edits)
            edit(document);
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

inline bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The committed joints in user format.
inline Zorvan::Kinematic::JointArray UserJoints(const Zorvan::Kinematic::RobotKinematic& k)
{
    Zorvan::Kinematic::JointArray joints{};
    k.GetJoints(joints);
    return joints;
}

// The kinematic carried by a linear travel axis E1 (dependent, position
// mode) along the given direction, limited to +-range.
inline std::unique_ptr<Zorvan::Kinematic::RobotKinematic> OnTravelAxis(
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> k, int directionAngleToY, double lz0, double range)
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

// Tests that read robot files: the state object reset around each case,
// the log drained, and edited fixtures in a folder of their own.
class KinematicFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetStateObject();
        DrainRelay();
    }
    void TearDown() override { ResetStateObject(); }

    std::string Edited(const char* fixture, const Edit& edit) { return EditedFixture(m_Dir, fixture, edit); }
    static std::string Reason() { return Zorvan::StateSingleton::Instance().GetSeriousFailReason(); }

    TempDir m_Dir{"robot"};
};

} // namespace ZorvanTest
