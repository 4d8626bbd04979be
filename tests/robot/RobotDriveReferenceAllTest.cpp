// Reference-all on a project that names no referencing sequence, over the
// emulated drives of both buses (each runs its own referencing and moves
// its zero, DriveStormReferencing.h): every joint of the robot runs to its
// reference exactly once, one after the other in the order of the joints,
// within the limits, and the robot is referenced at the end.

#include "DriveStormReferencing.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

struct Robot {
    DriveBus bus;
    const char* family;
};

class RobotDriveReferenceAllTest : public ReferencingStormRig, public testing::WithParamInterface<Robot> {};

TEST_P(RobotDriveReferenceAllTest, WithoutASequenceEveryJointIsReferencedOnceInOrder)
{
    ASSERT_NO_FATAL_FAILURE(BuildOn(GetParam().bus, FamilyNamed(GetParam().family)));
    onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
    // The sequence of a project without one: the state object's own.
    const Zorvan::StateSingleton unread;
    Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
    state.m_PLCRefUseEvents = false;
    state.m_PLCJointToRef = unread.m_PLCJointToRef;
    state.m_PLCRefDelay = unread.m_PLCRefDelay;
    std::mt19937 random(7);
    for (unsigned j = 0; j < joints; ++j)
        PlanRun(j, random);
    ASSERT_TRUE(robot->ReferenceAllJoints(false));
    // From here on (the reset before it cut what it started).
    std::vector<Runs> before;
    for (unsigned j = 0; j < joints; ++j)
        before.push_back(RunsOf(j));
    std::vector<int> startedAt(joints, -1), endedAt(joints, -1);
    int cycle = 0;
    for (; cycle < 20000 && (robot->IsReferenceAllRequested() || protocol->IsReferencing() || AnyRuns()); ++cycle) {
        Step();
        for (unsigned j = 0; j < joints; ++j) {
            const Runs now = RunsOf(j);
            if (startedAt[j] < 0 && now.started > before[j].started)
                startedAt[j] = cycle;
            if (endedAt[j] < 0 && now.Ended() > before[j].Ended())
                endedAt[j] = cycle;
        }
    }
    EXPECT_FALSE(robot->IsReferenceAllRequested()) << "still under way after " << cycle << " cycles";
    for (unsigned j = 0; j < joints; ++j) {
        SCOPED_TRACE("A" + std::to_string(j + 1));
        EXPECT_EQ(RunsOf(j).started - before[j].started, 1u) << "runs started";
        EXPECT_EQ(RunsOf(j).Ended() - before[j].Ended(), 1u) << "runs that reached their end";
        EXPECT_TRUE(ProtocolReferenced(j));
        if (j > 0) {
            EXPECT_GT(startedAt[j], startedAt[j - 1]) << "out of order";
            EXPECT_GE(startedAt[j], endedAt[j - 1]) << "started before the joint ahead of it had ended";
        }
    }
    EXPECT_TRUE(protocol->IsReferenced());
    EXPECT_TRUE(RunToRest());
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
    onSleep = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Robots, RobotDriveReferenceAllTest,
                         testing::Values(Robot{DriveBus::CanOpen, "Arm6"}, Robot{DriveBus::Qtx, "Arm6"},
                                         Robot{DriveBus::CanOpen, "Arm4"}, Robot{DriveBus::Qtx, "Arm4"}),
                         [](const testing::TestParamInfo<Robot>& info) {
                             return std::string(BusName(info.param.bus)) + "_" + info.param.family;
                         });

} // namespace
} // namespace ZorvanTest
