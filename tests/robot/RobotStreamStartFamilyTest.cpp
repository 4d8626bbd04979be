// A streaming client that starts from rest, on every kinematic family of the
// rig (KinematicFamilyRig.h), at the rates clients use: 50, 100 and 250
// frames a second, A1 at 0.9 of its velocity from the first frame on. Every
// frame is accepted and followed, every set-point within the robot's
// limits; a target no pace can reach is refused, as the stream's first frame
// and later, and the frames after it are judged by their own pace.

#include "RobotMotionEdgeTestSupport.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;

class RobotStreamStartFamilyTest : public RobotMotionEdgeFixture, public testing::WithParamInterface<KinematicFamily> {
protected:
    // A jump A1 cannot make at any pace of a stream (its velocity over the
    // longest interval that still counts as one): 60 degrees on a slow arm.
    double Jump() const
    {
        const double vel = Limits().vel[0];
        return vel * 1.0 < 60.0 ? 60.0 : 2.0 * vel;
    }
    // The family's robot, standing, with a streaming client as its motion
    // source on the test's time from 0; set-points recorded from here.
    std::unique_ptr<StreamClient> BuildAndConnect()
    {
        BuildFamily(GetParam());
        m_Now = {};
        m_NextCycle = Cycle;
        std::unique_ptr<StreamClient> client = StartStream();
        robot->UsePositionInterface(true);
        Record();
        return client;
    }
    // Frames every interval from the test's time now, A1 moving from where
    // it stands at 0.9 of its velocity from the first frame on, as far as
    // its range leaves room (at most 0.3 s); every answer checked. first,
    // when not empty, is answered to a frame sent first: the jump.
    // Returns A1's last target.
    double StreamFromRest(StreamClient& client, std::chrono::nanoseconds interval)
    {
        const SetPointLimits limits = Limits();
        std::array<double, 6> target = Joints();
        const double start = target[0];
        const double perFrame = 0.9 * limits.vel[0] * std::chrono::duration<double>(interval).count();
        const double room = std::isfinite(limits.max[0]) ? 0.5 * (limits.max[0] - start) : 1e9;
        const double distance = std::min(0.9 * limits.vel[0] * 0.3, room);
        const int frames = static_cast<int>(std::ceil(distance / perFrame));
        const std::chrono::nanoseconds begin = m_Now;
        for (int k = 0; k < frames; ++k) {
            RunUntil(begin + interval * k);
            target[0] = start + (k + 1) * perFrame;
            EXPECT_EQ(client.SendJoints(target), "OK") << "frame " << k << " of " << frames;
        }
        RunUntil(begin + interval * frames + 1500ms);
        return target[0];
    }
};

TEST_P(RobotStreamStartFamilyTest, AStreamFromRestAtTheRatesClientsUseIsAcceptedWithinTheLimits)
{
    for (const std::chrono::nanoseconds interval : {20ms, 10ms, 4ms}) {
        SCOPED_TRACE(std::to_string(1000ms / interval) + " frames a second");
        std::unique_ptr<StreamClient> client = BuildAndConnect();
        worst = 0;
        const double last = StreamFromRest(*client, interval);
        EXPECT_EQ(worst, 0) << "no frame refused";
        EXPECT_NEAR(Published().targetJointPos[0], last, 1e-3) << "followed to the last frame";
        const SetPointVerdict verdict = Judge(SetPoints(), Limits());
        EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);

        // A jump no pace reaches stays refused, and is not followed.
        std::array<double, 6> jump = Joints();
        jump[0] -= Jump();
        EXPECT_EQ(client->SendJoints(jump), "ERROR VELOCITY A1");
        RunUntil(m_Now + 200ms);
        EXPECT_NEAR(Published().targetJointPos[0], last, 1e-3);
        client.reset();
        robot->StopPositionInterface();
        robot.reset();
    }
}

// A client whose first frame is such a jump is refused it; its next frames,
// from rest at 0.9 of A1's velocity, are accepted and followed.
TEST_P(RobotStreamStartFamilyTest, AFirstFrameThatJumpsIsRefusedAndTheFramesAfterItAreJudgedByTheirPace)
{
    std::unique_ptr<StreamClient> client = BuildAndConnect();
    std::array<double, 6> jump = Joints();
    jump[0] -= Jump();
    EXPECT_EQ(client->SendJoints(jump), "ERROR VELOCITY A1");
    RunUntil(m_Now + 10ms);
    worst = 0;
    const double last = StreamFromRest(*client, 10ms);
    EXPECT_EQ(worst, 0) << "no frame refused after the jump";
    EXPECT_NEAR(Published().targetJointPos[0], last, 1e-3);
    const SetPointVerdict verdict = Judge(SetPoints(), Limits());
    EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);
}

INSTANTIATE_TEST_SUITE_P(Families, RobotStreamStartFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
