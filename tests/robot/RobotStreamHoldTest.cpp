// A streaming client on loopback that loses control of the arm, on every
// kinematic family of the rig (KinematicFamilyRig.h): a program or a
// move-to takes the arm over, or control is switched off. Every frame after
// that is answered "ERROR INACTIVE", never "OK", none is queued and none is
// followed; switched on again, the stream starts anew from where the arm
// stands and is followed.

#include "RobotMotionEdgeTestSupport.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

enum class Takeover { Program, MoveTo, ControlOff };

struct TakeoverCase {
    const char* name;
    Takeover takeover;
};

const TakeoverCase TakeoverCases[] = {
    {"a program started", Takeover::Program},
    {"a move-to started", Takeover::MoveTo},
    {"control switched off", Takeover::ControlOff},
};

// Where the program and the move-to take A1 (from home; every family has
// room for it).
constexpr double TakeoverA1 = -10;

class RobotStreamHoldTest : public RobotMotionEdgeFixture, public testing::WithParamInterface<KinematicFamily> {};

TEST_P(RobotStreamHoldTest, AFrameTheArmDoesNotFollowIsAnsweredWithTheReasonNotOK)
{
    for (const TakeoverCase& c : TakeoverCases) {
        SCOPED_TRACE(c.name);
        BuildFamily(GetParam());
        std::unique_ptr<StreamClient> client = StartStream();
        robot->UsePositionInterface(true);
        Record();
        // A frame every 8 ms, A1 at a third of its velocity.
        const double perFrame = Limits().vel[0] * 0.008 / 3;
        std::array<double, 6> target = StreamJoint(*client, 0, perFrame, 30);
        ASSERT_TRUE(A1AtSpeed()) << "the stream moves A1";

        switch (c.takeover) {
        case Takeover::Program: {
            std::array<double, 6> to = HomeJoints();
            to[0] += TakeoverA1;
            Load(robot->GetIPO(), "back.xml", Joint(to, 1, 100, 100, 0));
            ASSERT_TRUE(robot->StartProgram(nullptr));
            break;
        }
        case Takeover::MoveTo:
            robot->GetMoveToIPO().MoveJoint(HomeWithA1(TakeoverA1), 100, -1);
            ASSERT_TRUE(robot->StartMoveTo(nullptr));
            Run(1); // the cycle takes the arm over
            break;
        case Takeover::ControlOff: robot->UsePositionInterface(false); break;
        }
        const std::size_t from = SetPoints().size();
        const std::size_t queued = robot->GetPositionInterface().GetQueuedTargets();
        for (int k = 0; k < 25; ++k) {
            target[0] += perFrame;
            EXPECT_EQ(client->SendJoints(target), "ERROR INACTIVE") << "frame " << k;
            EXPECT_LE(robot->GetPositionInterface().GetQueuedTargets(), queued) << "frame " << k << " is queued";
            Run(2);
        }
        RunToRest();
        if (c.takeover == Takeover::Program || c.takeover == Takeover::MoveTo) {
            EXPECT_NEAR(Published().targetJointPos[0], m_Family.home[0] + TakeoverA1, 1e-3)
                << "the arm went where the program took it";
        } else {
            // Not followed: from the takeover on A1 only slows down.
            const Points points = SetPoints();
            for (std::size_t i = from + 1; i < points.size(); ++i)
                EXPECT_LE(std::fabs(points[i][0] - points[i - 1][0]),
                          std::fabs(points[i - 1][0] - points[i - 2][0]) + 1e-6)
                    << "set-point " << i;
        }

        // In control again: the stream starts anew from where the arm stands.
        robot->UsePositionInterface(true);
        const std::array<double, 6> last = StreamJoint(*client, 0, -perFrame, 30);
        Run(100);
        EXPECT_NEAR(Published().targetJointPos[0], last[0], 1e-3) << "followed again";
        const SetPointVerdict verdict = Judge(SetPoints(), Limits());
        EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);
        client.reset();
        robot->StopPositionInterface();
        robot.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotStreamHoldTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
