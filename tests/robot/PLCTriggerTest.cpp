// The PLC trigger record (validation, names below the data folders, the
// one-line description) and the robot master's list of at most ten.

#include "RobotTestSupport.h"

#include "robot/PLCTrigger.h"

namespace ZorvanTest {
namespace {

using Zorvan::Logging::LogLevel;
using Zorvan::PLCTrigger::PLCInterfaceTrigger;
using Zorvan::PLCTrigger::SignalType;
using Zorvan::PLCTrigger::TargetType;

// A trigger with a bad channel or name can still be built: it keeps its cleaned name and is merely
// inactive.
TEST(PLCTriggerTest, ValidationTable)
{
    struct Case {
        SignalType signal;
        int channel;
        std::string name;
        bool active;
        std::string stored;
    };
    // Channels run from 0 to 63 for DIn and up to 99 for GSig, so the rows sit on both sides of
    // those ends. Backslashes become slashes and the part up to the Programs or Missions folder is
    // cut off. The name is judged after that cut, and ".." counts only as a whole path part, so
    // "..x" passes.
    const Case cases[] = {
        {SignalType::DIn, 0, "a.xml", true, "a.xml"},
        {SignalType::DIn, 63, "a.xml", true, "a.xml"},
        {SignalType::DIn, 64, "a.xml", false, "a.xml"},
        {SignalType::DIn, -1, "a.xml", false, "a.xml"},
        {SignalType::GSig, 99, "a.xml", true, "a.xml"},
        {SignalType::GSig, 100, "a.xml", false, "a.xml"},
        {SignalType::DIn, 3, "", false, ""},
        {SignalType::DIn, 3, "C:\\Data\\Programs\\sub\\a.xml", true, "sub/a.xml"},
        {SignalType::GSig, 3, "/x/Missions/m.xml", true, "m.xml"},
        {SignalType::DIn, 3, "sub\\b.xml", true, "sub/b.xml"},
        // Names that would leave the program and mission folders.
        {SignalType::DIn, 3, "/etc/passwd", false, "/etc/passwd"},
        {SignalType::DIn, 3, "../secret.xml", false, "../secret.xml"},
        {SignalType::DIn, 3, "C:\\Data\\Programs\\..\\..\\x.xml", false, "../../x.xml"},
        {SignalType::GSig, 3, "D:\\x.xml", false, "D:/x.xml"},
        {SignalType::DIn, 3, "sub/..x/a..xml", true, "sub/..x/a..xml"},
    };
    for (const Case& c : cases) {
        const PLCInterfaceTrigger trigger(true, c.signal, c.channel, TargetType::Program, c.name);
        EXPECT_EQ(trigger.m_Active, c.active) << c.channel << " " << c.name;
        EXPECT_EQ(trigger.m_FileName, c.stored) << c.name;
        // The last signal starts as true for refused triggers as well, before any input has been
        // read.
        EXPECT_TRUE(trigger.m_LastSignal);
    }
    // An inactive trigger stays inactive whatever it names.
    EXPECT_FALSE(PLCInterfaceTrigger(false, SignalType::DIn, 1, TargetType::Program, "a.xml").m_Active);
}

TEST(PLCTriggerTest, Description)
{
    EXPECT_EQ(PLCInterfaceTrigger(true, SignalType::GSig, 5, TargetType::Mission, "tour.xml").ToString(),
              "Active=True, SignalType=GSig, Channel=5, TargetType=Mission, FileName=tour.xml");
    // The text shows the state after validation, not the arguments: channel 64 turned Active to
    // False, and the backslash became a slash.
    EXPECT_EQ(PLCInterfaceTrigger(true, SignalType::DIn, 64, TargetType::Program, "sub\\a.xml").ToString(),
              "Active=False, SignalType=DIn, Channel=64, TargetType=Program, FileName=sub/a.xml");
}

class RobotPLCTriggerTest : public RobotTest {};

TEST_F(RobotPLCTriggerTest, AtMostTenInOrderAndAClearReusesTheFirstSlot)
{
    auto robot = Robot();
    // Clears the messages of building the robot, so that the exact list below holds only what
    // adding triggers logs.
    DrainRelay();
    EXPECT_TRUE(robot->GetPLCTriggers().empty());
    // Eleven triggers, one over the limit. The last, on channel 10, is dropped with an info line,
    // and the ten before it keep their places.
    for (int i = 0; i < 11; ++i)
        robot->AddPLCTrigger(
            PLCInterfaceTrigger(true, SignalType::DIn, i, TargetType::Program, "p" + std::to_string(i)));
    EXPECT_EQ(Lines(LogLevel::INFO), (std::vector<std::string>{"Can not add more than 10 PLC triggers"}));
    const auto triggers = robot->GetPLCTriggers();
    ASSERT_EQ(triggers.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(triggers[static_cast<std::size_t>(i)].m_Channel, i);

    robot->ClearPLCTriggers();
    EXPECT_TRUE(robot->GetPLCTriggers().empty());
    robot->AddPLCTrigger(PLCInterfaceTrigger(true, SignalType::GSig, 42, TargetType::Mission, "m.xml"));
    // Exactly one entry shows that the cleared triggers do not come back with the next add; the
    // assertion also guards the access to index 0 below.
    ASSERT_EQ(robot->GetPLCTriggers().size(), 1u);
    EXPECT_EQ(robot->GetPLCTriggers()[0].m_Channel, 42);
    EXPECT_EQ(robot->GetPLCTriggers()[0].m_TargetType, TargetType::Mission);
}

} // namespace
} // namespace ZorvanTest
