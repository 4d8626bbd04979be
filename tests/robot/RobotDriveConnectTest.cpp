// Drives that roll on by themselves from their first report on: under a
// bus protocol just set (switched off mid-motion by a fault or another
// controller), or connected again while the arm coasts (moved by another
// controller meanwhile). Where they stand is unknown until their own
// reports have stood still: an enable pressed right after the connect is
// refused with the usual text, and pressed again once they stand it
// enables where they stand.

#include "RobotDriveRig.h"

#include "support/LogCapture.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

enum class ConnectKind {
    NewProtocol, // the bus protocol set and connected
    Reconnect, // the same protocol disconnected and connected again
};

struct ConnectCase {
    DriveBus bus;
    ConnectKind kind;
};

std::string ConnectCaseName(const testing::TestParamInfo<ConnectCase>& info)
{
    return std::string(BusName(info.param.bus)) +
        (info.param.kind == ConnectKind::NewProtocol ? "_new_protocol" : "_reconnect");
}

void PrintTo(const ConnectCase& c, std::ostream* out) { *out << ConnectCaseName({c, 0}); }

class RobotDriveConnectTest : public RobotDriveTest, public testing::WithParamInterface<ConnectCase> {};

TEST_P(RobotDriveConnectTest, AnEnableRightAfterTheConnectWaitsForTheDrivesToStand)
{
    const ConnectCase c = GetParam();
    if (c.kind == ConnectKind::NewProtocol) {
        ASSERT_NO_FATAL_FAILURE(PrepareOn(c.bus));
        robot->SetHardwareProtocol(protocol);
        protocol->Connect();
    } else {
        ASSERT_NO_FATAL_FAILURE(BuildOn(c.bus));
        MotorsOff();
        ASSERT_TRUE(RunToRest());
        protocol->Disconnect();
        ASSERT_FALSE(protocol->GetConnectionStatus());
        const Zorvan::SteadyTime away = clock.Now();
        // The main loop sees the bus away and connects again a few cycles
        // later; another controller moved the arm meanwhile (unheard: a
        // set-point to a drive that does not follow may lag by that).
        Tick(5);
        for (unsigned j = 0; j < joints; ++j) {
            const std::int32_t moved = j % 2 == 0 ? 30000 : -30000;
            SetDrivePosition(j, (DrivePosition(j) + moved) / CountsPerUnit);
            rolled[j].push_back({clock.Now(), moved});
        }
        protocol->Connect();
        for (unsigned j = 0; j < joints; ++j)
            unheard[j].push_back({away, clock.Now()});
    }
    ASSERT_TRUE(protocol->GetConnectionStatus());
    StartRecording();
    RollAll(0.5);

    DrainRelay();
    robot->EnableMotors(true);
    EXPECT_THAT(DrainRelayTexts(Zorvan::Logging::LogLevel::ERROR),
                testing::Contains("RobotMaster: enable refused, the arm still brakes"));
    // Pressed in every cycle from then on: refused while they roll, it
    // enables once they stand.
    for (int cycle = 0; cycle < 2000; ++cycle) {
        Tick();
        if (Ready())
            break;
        robot->EnableMotors(true);
    }
    Tick(3);
    EXPECT_TRUE(Ready()) << Published().hardwareStateString;
    // Nothing enabled while it still rolled (Roll's finding), nothing sent
    // beyond a limit.
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

const ConnectCase ConnectCases[] = {
    {DriveBus::CanOpen, ConnectKind::NewProtocol},
    {DriveBus::Qtx, ConnectKind::NewProtocol},
    {DriveBus::CanOpen, ConnectKind::Reconnect},
    {DriveBus::Qtx, ConnectKind::Reconnect},
};

INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveConnectTest, testing::ValuesIn(ConnectCases), ConnectCaseName);

} // namespace
} // namespace ZorvanTest
