// A drive or module that restarts while the arm moves (its start-up frame
// or boot-up; switched off by it) stops the arm along a controlled stop
// with no action of the set-point monitor: from the restart on the joint
// follows nothing, whatever a reply says before it is enabled again, and it
// is judged again only from its own report, at rest where it stands. The
// QTX module may report its switch-off one reply after its start-up frame.

#include "RobotDriveRig.h"

#include <gmock/gmock.h>

#include <cstdlib>

namespace ZorvanTest {
namespace {

enum class RestartKind {
    Reported, // QTX: start-up frame, then "not enabled" in every reply; CANopen: boot-up
    ReportedLate, // QTX: start-up frame, one more reply without "not enabled"
};

struct RestartCase {
    DriveBus bus;
    RestartKind kind;
    const char* family;
    bool circle; // a circle instead of blended lines
};

std::string RestartCaseName(const testing::TestParamInfo<RestartCase>& info)
{
    const RestartCase& c = info.param;
    return std::string(BusName(c.bus)) + (c.kind == RestartKind::ReportedLate ? "_late_" : "_") + c.family +
        (c.circle ? "_circle" : "_lines");
}

const RestartCase RestartCases[] = {
    {DriveBus::Qtx, RestartKind::Reported, "Arm6", false},
    {DriveBus::Qtx, RestartKind::ReportedLate, "Arm6", false},
    {DriveBus::Qtx, RestartKind::ReportedLate, "Arm4", false},
    {DriveBus::Qtx, RestartKind::ReportedLate, "Arm6", true},
    {DriveBus::CanOpen, RestartKind::Reported, "Arm6", false},
    {DriveBus::CanOpen, RestartKind::Reported, "Arm4", false},
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << RestartCaseName({c, 0}); }

class RobotDriveRestartTest : public RobotDriveTest, public testing::WithParamInterface<RestartCase> {};

TEST_P(RobotDriveRestartTest, ARestartWhileTheArmMovesGivesNoMonitorAction)
{
    const RestartCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BuildOn(c.bus, FamilyNamed(c.family)));
    if (c.circle)
        Load(robot->GetIPO(), "circle.xml",
             Linear(30, 0, 0, 150, 20, 1) + Circular({0, 30, 0}, {-30, 0, 0}, 150, 0, 2, 360));
    else
        Load(robot->GetIPO(), "square.xml",
             Linear(60, 0, -30, 150, 20, 1) + Linear(60, 60, -30, 150, 20, 2) + Linear(0, 60, 0, 150, 20, 3) +
                 Linear(0, 0, 0, 150, 20, 4));
    robot->StartProgram();
    Step(120);
    ASSERT_TRUE(robot->GetIPO().IsReplayRunning()) << testing::PrintToString(m_Events.Take());
    // The joint that moves fastest restarts.
    const auto [restarted, fastest] = FastestDrive();
    ASSERT_GT(fastest, 0) << "the arm moves when the drive restarts";

    if (c.kind == RestartKind::ReportedLate) {
        faultTimes[restarted].push_back(clock.Now());
        qtxEmulator->SendStartUp(Node(restarted));
        Step();
        faultTimes[restarted].push_back(clock.Now());
        qtxEmulator->Update(Node(restarted), [](auto& m) {
            m.errorBits = 0x04;
            m.status = static_cast<std::uint8_t>(m.status & ~0xC0);
        });
    } else {
        Inject(DriveFault::Restart, restarted);
    }
    ASSERT_TRUE(RunToRest()) << "the arm comes to rest";
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    EXPECT_FALSE(Ready()) << Published().hardwareStateString;
    EXPECT_EQ(MonitorActions(), 0u) << "no drive that follows was stepped beyond its limits";
    EXPECT_THAT(Judged(), testing::IsEmpty());
    AcceptMonitorActions();

    // Reset and enabled where it stands, the program runs to its end.
    ResetEnableAndRunToTheEnd();
}

INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveRestartTest, testing::ValuesIn(RestartCases), RestartCaseName);

} // namespace
} // namespace ZorvanTest
