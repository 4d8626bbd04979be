#pragma once
// The robot master's test fixture: a root folder of its own with the robot
// and tool fixtures below Data/, the state object's mode and reason reset,
// the log relay drained, the platform hubs reset.

#include "config/StateSingleton.h"
#include "navigation/NavigationMaster.h"
#include "platform/SensorMaster.h"
#include "robot/RobotMaster.h"
#include "robot/SetPointMonitor.h"
#include "support/SeriousFailTest.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ZorvanTest {

// Every robot test fails when the set-point monitor acted during it (on any
// robot master of the process): an action is a fault of a motion source,
// whatever the test itself looks at. A test that provokes the monitor on
// purpose reads the count itself and then calls AcceptMonitorActions().
class RobotTest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        m_MonitorActionsBefore = Zorvan::SetPointMonitor::ProcessActions();
        SeriousFailTest::SetUp();
        m_OldRoot = Zorvan::StateSingleton::Instance().m_RootPath;
        Zorvan::StateSingleton::Instance().m_RootPath = m_Root.Path();
        std::filesystem::copy(TestDataPath("robot/Data"), m_Root / "Data", std::filesystem::copy_options::recursive);
        ResetHubs();
    }
    void TearDown() override
    {
        ExpectMonitorQuiet();
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        Zorvan::RobotMaster::SetMissionInterpreterFactory({});
        ResetHubs();
        SeriousFailTest::TearDown();
    }
    static void ResetHubs()
    {
        // Stopped while the flags still name the sensors a test started.
        Zorvan::SensorMaster::Instance().Stop();
        Zorvan::SensorMaster::Instance().m_ContourActive = false;
        Zorvan::SensorMaster::Instance().m_LidarActive = false;
        Zorvan::Navigation::NavigationMaster::Instance().Stop();
    }

    // Writes Data/Robots/<name> and returns the name.
    std::string WriteRobotFile(const std::string& name, const std::string& content) const
    {
        m_Root.WriteFile("Data/Robots/" + name, content);
        return name;
    }
    std::filesystem::path RobotFile(const std::string& name) const { return m_Root / ("Data/Robots/" + name); }

    // A robot master built with Init from a robot file of the fixture.
    static std::unique_ptr<Zorvan::RobotMaster> Robot(const std::string& file = "Gantry.xml", bool simulation = false,
                                                      int velocity = 0)
    {
        auto robot = std::make_unique<Zorvan::RobotMaster>(velocity, simulation);
        robot->Init("TestRobot", "Gantry", file);
        return robot;
    }

    static std::vector<std::string> Lines(Zorvan::Logging::LogLevel level) { return TextsOf(DrainRelay(), level); }
    static bool Contains(const std::vector<std::string>& lines, const std::string& text)
    {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // The monitor's actions since the test began (or since the last
    // AcceptMonitorActions), on every robot master of the process.
    std::uint64_t MonitorActions() const { return Zorvan::SetPointMonitor::ProcessActions() - m_MonitorActionsBefore; }
    void AcceptMonitorActions() { m_MonitorActionsBefore = Zorvan::SetPointMonitor::ProcessActions(); }
    void ExpectMonitorQuiet()
    {
        EXPECT_EQ(MonitorActions(), 0u) << "the set-point monitor kept steps from the drives: a motion source broke a "
                                           "joint's limits (its \"Set-point monitor:\" ERROR lines name it)";
        AcceptMonitorActions();
    }

    TempDir m_Root{"root"};
    std::filesystem::path m_OldRoot;
    std::uint64_t m_MonitorActionsBefore = 0;
};

// Minimal robot file around the given parts.
inline std::string RobotXml(const std::string& bus, const std::string& kinematic, const std::string& rest = "")
{
    return "<?xml version=\"1.0\"?>\n<Robot>\n" + bus + "\n" + kinematic + "\n" + rest + "\n</Robot>\n";
}

inline std::string Bus(const std::string& protocol, const std::string& more = "CycleTimeMS=\"10\"")
{
    return "<BusConfiguration Protocol=\"" + protocol + "\" " + more +
        "><Joints NrOfJoints=\"1\"/>"
        "<Joint0 ID=\"16\" GearScale=\"100\"/></BusConfiguration>";
}

inline std::string Kin(const std::string& type) { return "<Kinematic Type=\"" + type + "\"/>"; }

} // namespace ZorvanTest
