// Operation-mode switches while the arm moves, on every kinematic family of
// the rig (KinematicFamilyRig.h): the automatic key (input 0) and the
// input that enables manual motion (input 1) switched during a program, a
// move-to, a jog and a stream. The speed changes along a ramp within every
// joint's acceleration: down to the manual TCP speed, up again to the
// source's own speed, and to rest when no motion is allowed; every
// set-point is judged against the robot's own limits, and the set-point
// monitor never acts.

#include "RobotMotionEdgeTestSupport.h"
#include "support/RobotMasterTestAccess.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

using Zorvan::RobotMasterTestAccess;

// A1 of every family's home has room for this (degrees, or mm on the
// gantry and on the SCARA's linear A1).
constexpr double Out = 40;

enum class Source { Program, MoveTo, Jog, Stream };

struct ModeCase {
    const char* name;
    Source source;
    int mode; // switched to while A1 moves at speed, then back to automatic
};

class RobotOperationModeFamilyTest : public RobotMotionEdgeFixture,
                                     public testing::WithParamInterface<KinematicFamily> {
protected:
    // The robot in automatic mode, both inputs wired.
    void BuildWired()
    {
        BuildFamily(GetParam());
        RobotMasterTestAccess::SetOperationModes(*robot, true);
        RobotMasterTestAccess::SetDInOperationModeAuto(*robot, 0);
        RobotMasterTestAccess::SetDInEnableManualMotion(*robot, 1);
        Switch(0);
    }
    // The key and the enable input as mode asks (0 automatic, 1 manual, 2
    // manual without motion); cycles until the robot master has taken it.
    void Switch(int mode)
    {
        sim->inputs[0] = mode == 0;
        sim->inputs[1] = mode == 1;
        for (int c = 0; c < 5 && robot->GetCycleOperationMode() != mode; ++c)
            Cycle();
        ASSERT_EQ(robot->GetCycleOperationMode(), mode);
    }
    // One cycle of the source: a jog's key held (A1 at full speed), a
    // stream's frame every other cycle (A1 on at 0.3 of its velocity while
    // frames are left).
    void Cycle()
    {
        if (m_Jogging)
            robot->SetJogValues({100});
        if (m_Client && m_Cycles++ % 2 == 0) {
            if (m_Frames > 0) {
                --m_Frames;
                m_Target[0] += 0.3 * Limits().vel[0] * 2 * Limits().cycleSeconds;
            }
            const std::string answer = m_Client->SendJoints(m_Target);
            EXPECT_EQ(answer, "OK");
        }
        Run();
    }
    // The TCP's speed over the last cycle (mm/s).
    double TcpSpeed() const
    {
        return tcp.size() < 2 ? 0.0 : (tcp.back() - tcp[tcp.size() - 2]).Length() / Limits().cycleSeconds;
    }
    void Start(Source source)
    {
        std::array<double, 6> to = HomeJoints();
        to[0] += Out;
        switch (source) {
        case Source::Program:
            Load(robot->GetIPO(), "joint.xml", Joint(to, 1, 100, 100, 0));
            ASSERT_TRUE(robot->StartProgram(nullptr));
            break;
        case Source::MoveTo:
            robot->GetMoveToIPO().MoveJoint(HomeWithA1(Out), 100, -1);
            ASSERT_TRUE(robot->StartMoveTo(nullptr));
            break;
        case Source::Jog: m_Jogging = true; break;
        case Source::Stream:
            m_Client = StartStream();
            robot->UsePositionInterface(true);
            m_Target = Joints();
            m_Frames = static_cast<int>(Out / (0.3 * Limits().vel[0] * 2 * Limits().cycleSeconds));
            break;
        }
    }
    bool Moving() const
    {
        return robot->GetIPO().IsReplayRunning() || robot->GetMoveToIPO().IsReplayRunning() || m_Frames > 0 ||
            m_Jogging || !robot->IsStanding();
    }

    std::unique_ptr<StreamClient> m_Client;
    std::array<double, 6> m_Target{};
    int m_Frames = 0;
    int m_Cycles = 0;
    bool m_Jogging = false;
};

// While A1 moves at speed: switched to manual (its TCP speed limited to half
// the speed it had) or to no motion, held there, then back to automatic;
// the source runs on to its end (a jog's key let go at the others' end).
TEST_P(RobotOperationModeFamilyTest, ASwitchWhileTheArmMovesRampsTheSpeedWithinTheLimits)
{
    const ModeCase cases[] = {
        {"program to manual", Source::Program, 1},
        {"move-to to manual", Source::MoveTo, 1},
        {"jog to manual", Source::Jog, 1},
        {"stream to manual", Source::Stream, 1},
        {"program to no motion", Source::Program, 2},
        {"move-to to no motion", Source::MoveTo, 2},
        {"jog to no motion", Source::Jog, 2},
        {"stream to no motion", Source::Stream, 2},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        BuildWired();
        Record();
        m_Events.Take();
        Start(c.source);
        const double mark = m_Family.home[0] + Out / 4;
        for (int n = 0; n < 2000 && Published().targetJointPos[0] < mark; ++n)
            Cycle();
        ASSERT_TRUE(A1AtSpeed());
        const double speed = TcpSpeed();
        ASSERT_GT(speed, 1.0);
        const double limit = speed / 2;
        RobotMasterTestAccess::SetManualModeMaxVelocity(*robot, static_cast<float>(limit));
        Switch(c.mode);
        // Manual: the speed ramps down to the limit and stays there; no
        // motion: the arm comes to rest.
        int settled = -1;
        double fastest = 0.0;
        for (int n = 0; n < 150 && (settled < 0 || n < settled + 25); ++n) {
            Cycle();
            if (settled >= 0)
                fastest = std::max(fastest, TcpSpeed());
            else if (c.mode == 1 ? TcpSpeed() <= limit * 1.001 : robot->IsStanding())
                settled = n;
        }
        EXPECT_GE(settled, 0) << "the manual speed or rest reached";
        EXPECT_LE(fastest, c.mode == 1 ? limit * 1.001 : 0.0) << "and kept";
        ASSERT_TRUE(Moving() || c.mode == 2) << "the source still runs when switched back";
        Switch(0);
        for (int n = 0; n < 5000 && Moving(); ++n) {
            // The key is let go where the other sources end.
            if (m_Jogging && Published().targetJointPos[0] >= m_Family.home[0] + Out)
                m_Jogging = false;
            Cycle();
        }
        Run(20);
        if (c.source == Source::Jog) {
            EXPECT_GT(Published().targetJointPos[0], m_Family.home[0] + Out) << "the jog went on";
        } else {
            const double end = c.source == Source::Stream ? m_Target[0] : m_Family.home[0] + Out;
            EXPECT_NEAR(Published().targetJointPos[0], end, 1e-3) << "the source reached its end";
        }
        if (c.source == Source::Program || c.source == Source::MoveTo) {
            EXPECT_EQ(EndsOf(m_Events.Take(), c.source == Source::Program ? "joint.xml" : "MoveTo"),
                      std::vector<std::string>{"PLAN"});
        }
        const SetPointVerdict verdict = Judge(SetPoints(), Limits());
        EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);
        m_Client.reset();
        m_Frames = 0;
        m_Jogging = false;
        robot->StopPositionInterface();
        robot.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotOperationModeFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
