// Numbers in the robot file are checked where the file is read: each value
// that would drive the arm wrongly (a negative joint velocity reverses
// jogging, a cycle of seconds, a limit pair that leaves no position, a NaN
// in the geometry or the jog velocities) gives its numbered reason and a
// line naming the attribute, and the robot stays in serious failure.

#include "RobotCycleTestSupport.h"

#include "robot/RobotMaster.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

using ::testing::HasSubstr;

struct NumberCase {
    const char* name;
    const char* replace; // text of Arm6.xml
    const char* with;
    const char* reason;
    const char* line; // part of the line that names the attribute
};

class RobotFileNumbersTest : public RobotTest {};

TEST_F(RobotFileNumbersTest, EachBadNumberGivesItsReasonAndNamesTheAttribute)
{
    const NumberCase cases[] = {
        {"negative joint velocity", "JointVelocities A1=\"45\"", "JointVelocities A1=\"-45\"", "73 Robot Ini not valid",
         "attribute \"A1\" in line \"JointVelocities\" of robot ini file must be a number above 0: -45"},
        {"zero joint velocity", "A3=\"45\" A4=\"60\"", "A3=\"0\" A4=\"60\"", "73 Robot Ini not valid",
         "attribute \"A3\" in line \"JointVelocities\""},
        {"zero joint acceleration", "JointAccelerations A1=\"300\" A2=\"300\"",
         "JointAccelerations A1=\"300\" A2=\"0\"", "74 Robot Ini not valid",
         "attribute \"A2\" in line \"JointAccelerations\""},
        {"NaN joint velocity", "A5=\"60\" A6=\"60\" A7", "A5=\"nan\" A6=\"60\" A7", "73 Robot Ini not valid",
         "attribute \"A5\" in line \"JointVelocities\" of robot ini file must be a number above 0: nan"},
        {"cycle time of a billion ms", "CycleTimeMS=\"4\"", "CycleTimeMS=\"1000000000\"", "39 Robot Ini file not valid",
         "attribute \"CycleTimeMS\" in line \"BusConfiguration\" of robot ini file must be a number from 1 to 100: "
         "1000000000"},
        {"cycle time of 101 ms", "CycleTimeMS=\"4\"", "CycleTimeMS=\"101\"", "39 Robot Ini file not valid",
         "attribute \"CycleTimeMS\""},
        {"cycle time of 0 ms", "CycleTimeMS=\"4\"", "CycleTimeMS=\"0\"", "36 Robot Ini file not complete",
         "attribute CycleTimeMS not found in line BusConfiguration"},
        {"minimum above maximum", "A1Min=\"-120\" A1Max=\"120\"", "A1Min=\"50\" A1Max=\"-50\"",
         "75 Robot Ini not valid",
         "attribute \"A1Min\" in line \"SoftwareMinMax\" of robot ini file is above \"A1Max\": 50 > -50"},
        {"infinite limit", "A2Max=\"100\"", "A2Max=\"inf\"", "75 Robot Ini not valid", "attribute \"A2Max\""},
        {"NaN geometry", "lz0=\"122.15\"", "lz0=\"nan\"", "76 Robot Ini not valid",
         "attribute \"lz0\" in line \"Kinematic\" of robot ini file must be a finite number: nan"},
        {"overflowing geometry", "lx2=\"350\"", "lx2=\"1e999\"", "76 Robot Ini not valid", "attribute \"lx2\""},
        {"NaN jog velocity", "JogJoint=\"1.0\"", "JogJoint=\"nan\"", "40 Robot Ini file not valid",
         "attribute \"JogJoint\" in line \"Velocities\" of robot ini file must be a finite number: nan"},
        {"infinite Cartesian jog velocity", "JogCart=\"100\"", "JogCart=\"-inf\"", "40 Robot Ini file not valid",
         "attribute \"JogCart\""},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.name);
        Zorvan::StateSingleton::SetSeriousFailReason("");
        Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::Normal);
        std::string text = ReadWholeFile(RobotFile("Arm6.xml"));
        const std::size_t at = text.find(c.replace);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::string(c.replace).size(), c.with);
        const std::string file = WriteRobotFile("Numbers.xml", text);
        DrainRelay();
        {
            Zorvan::RobotMaster robot(0, false);
            robot.SetHomePos(ArmHome);
            robot.Init("TestRobot", "Arm6", file);
        }
        EXPECT_TRUE(SeriousFail());
        EXPECT_EQ(Reason(), c.reason);
        std::vector<std::string> lines;
        for (const RelayedEntry& entry : DrainRelay())
            lines.push_back(entry.text);
        EXPECT_THAT(lines, testing::Contains(HasSubstr(c.line)));
    }
}

} // namespace
} // namespace ZorvanTest
