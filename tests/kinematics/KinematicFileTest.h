#pragma once
// Fixtures of the tests that initialise kinematics from robot files: the
// state object reset around each case, the log drained before it, edited
// fixtures in a folder of their own; and, for tables of kinematic classes,
// a new kinematic of the case initialised from a file with its log.

#include "KinematicsTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ZorvanTest {

class KinematicFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetStateObject();
        DrainRelay();
    }
    void TearDown() override { ResetStateObject(); }

    // Initialised from the fixture, edited first when edit is set.
    template <typename Kinematic>
    std::unique_ptr<Kinematic> FromFixture(const std::string& fixture, const Edit& edit = {})
    {
        return MakeArm<Kinematic>(edit ? Edited(fixture, edit) : KinematicsFixture(fixture));
    }
    std::string Edited(const std::string& fixture, const Edit& edit) { return EditedFixture(m_Dir, fixture, edit); }
    static std::string Reason() { return Zorvan::StateSingleton::Instance().GetSeriousFailReason(); }

    TempDir m_Dir{"robot"};
};

// Tests of one kinematic class K whose cases start from one fixture.
template <typename K>
class KinematicClassTest : public KinematicFileTest {
protected:
    explicit KinematicClassTest(const char* fixture) : m_Fixture(fixture) {}

    // K initialised from the fixture, edited first when edit is set.
    std::unique_ptr<K> Make(const Edit& edit = {}) { return FromFixture<K>(m_Fixture, edit); }

private:
    const char* m_Fixture;
};

// Case: a table row with a make() that constructs the kinematic.
template <typename Case>
class KinematicCaseTest : public KinematicFileTest, public ::testing::WithParamInterface<Case> {
protected:
    // A new kinematic of the case initialised from the file as the robot
    // master would (4 ms cycle); the log entries of its Init.
    std::vector<RelayedEntry> InitWith(const std::string& path)
    {
        DrainRelay();
        m_Kin = this->GetParam().make();
        m_Kin->Init("TestRobot", "TestType", path, 0);
        m_Kin->m_CycleTimeMs = 4.0;
        return DrainRelay();
    }

    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> m_Kin;
};

} // namespace ZorvanTest
