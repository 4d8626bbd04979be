// The edges between motion sources on the simulated six-axis arm of
// Arm6.xml: a refusal of the kinematic (virtual box) in the middle of a jog
// or a stream, a streaming client that leaves, a change of source while the
// arm moves, a pause, a stop and override changes on a running path, and a
// new streaming client after an old one. Every set-point handed to the
// drives is recorded and judged against each joint's position, velocity
// and acceleration limits; paths are compared with the same program run
// undisturbed.

#include "RobotMotionEdgeTestSupport.h"
#include "support/RobotMasterTestAccess.h"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <thread>

namespace ZorvanTest {
namespace {

using ::testing::ElementsAre;
using Zorvan::EXECACK;
using Zorvan::EXECEND;
using Zorvan::EXECPAUSE;
using Zorvan::MotionType;

class RobotMotionEdgeTest : public RobotMotionEdgeFixture {
protected:
    // A square of blended 150 mm lines at 250 mm/s from the home TCP, in the
    // y-z plane, back to the start.
    std::string Square() const { return RobotMotionEdgeFixture::Square({0, 150, 0}, {0, 0, -150}, 250); }
    std::vector<DataTypes::Vector3> ReferenceSquare() { return RobotMotionEdgeFixture::ReferenceSquare(Square()); }
    // The arm built, the square run once undisturbed (its TCP path
    // returned), then run again with every set-point recorded up to 1.5 s
    // into it, the events so far dropped.
    std::vector<DataTypes::Vector3> SquareUnderWay()
    {
        BuildArm();
        std::vector<DataTypes::Vector3> reference = ReferenceSquare();
        Record();
        robot->StartProgram();
        Run(375);
        m_Events.Take();
        return reference;
    }
};

// ---- Refusals of the kinematic ------------------------------------------------

struct BoxCase {
    const char* name;
    MotionType mode;
    std::array<float, 9> jog;
    // The box face in the way: the home TCP plus this on x (max) and z (min).
    float xMax;
    float zMin;
};

// A jog into the virtual box's face: the arm slows in time and stops at
// the face, within every joint's limits, and says why it stands.
TEST_F(RobotMotionEdgeTest, AJogIntoTheVirtualBoxStopsAtItsFaceWithinTheLimits)
{
    const BoxCase cases[] = {
        {"Cartesian base jog +x", MotionType::CartBase, {100}, 40, -1000},
        {"joint jog of A2", MotionType::Joint, {0, 100}, 1000, -40},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        BuildArm();
        const DataTypes::Vector3 home = Tcp();
        const DataTypes::Vector3 max{home.x + c.xMax, 5000, 5000};
        const DataTypes::Vector3 min{-5000, -5000, home.z + c.zMin};
        robot->SetVirtualBox(true, min, max);
        robot->SetMotionMode(c.mode);
        Record();
        worst = 0;
        Jog(c.jog, 500);
        const DataTypes::Vector3 held = Tcp();
        Jog({}, 100);
        EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{});
        EXPECT_NE(worst, 0) << "the state tells why the arm stands";
        EXPECT_LE(held.x, max.x + 1e-3f);
        EXPECT_GE(held.z, min.z - 1e-3f);
        EXPECT_LT(std::min(max.x - held.x, held.z - min.z), 1.0f) << "stopped at the face, not short of it";
        // Back out of the box's face the arm jogs as before.
        const std::array<float, 9> back = {-c.jog[0], -c.jog[1]};
        Jog(back, 50);
        EXPECT_EQ(Published().kinematicState, 0);
        EXPECT_GT((Tcp() - held).Length(), 1.0f);
        robot.reset();
    }
}

// A stream that drives A2 into the box's face: the arm stops at the face
// within the limits, the stream's later frames are held there.
TEST_F(RobotMotionEdgeTest, AStreamIntoTheVirtualBoxStopsAtItsFaceWithinTheLimits)
{
    BuildArm();
    const DataTypes::Vector3 home = Tcp();
    robot->SetVirtualBox(true, {-5000, -5000, home.z - 40}, {5000, 5000, 5000});
    std::unique_ptr<StreamClient> client = StartStream();
    robot->UsePositionInterface(true);
    Record();
    StreamJoint(*client, 1, 0.32, 200); // A2 at 40 deg/s for 1.6 s
    Run(100);
    EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{});
    EXPECT_NE(worst, 0);
    EXPECT_GE(Tcp().z, home.z - 40 - 1e-3f);
    EXPECT_LT(Tcp().z, home.z - 39);
}

// ---- A streaming client that leaves -------------------------------------------

TEST_F(RobotMotionEdgeTest, AStreamingClientThatLeavesMidMotionLeavesTheArmBrakingWithinTheLimits)
{
    BuildArm();
    std::unique_ptr<StreamClient> client = StartStream();
    robot->UsePositionInterface(true);
    Record();
    StreamJoint(*client, 0, 0.352, 100); // A1 at 44 deg/s
    const float moving = Published().targetJointPos[0];
    client->Close();
    ASSERT_TRUE(WaitUntil([&] { return !robot->GetPositionInterface().IsAvailable(); }));
    Run(100);
    const Points points = SetPoints();
    EXPECT_EQ(Violations(points, 1.0, 1.0), std::vector<std::string>{});
    EXPECT_FALSE(robot->IsPositionInterfaceInUse());
    EXPECT_EQ(points.back(), points[points.size() - 20]) << "at rest";
    EXPECT_GT(points.back()[0], moving + 1.0f) << "braked, not stopped dead";
}

// In manual mode (operation mode 1) a stream is followed at no more than
// the manual TCP speed, and within the joints' limits.
TEST_F(RobotMotionEdgeTest, InManualModeAStreamIsFollowedAtTheManualSpeed)
{
    BuildArm();
    Zorvan::RobotMasterTestAccess::SetManualModeMaxVelocity(*robot, 50.0f);
    Zorvan::RobotMasterTestAccess::SetOperationModes(*robot, true);
    std::unique_ptr<StreamClient> client = StartStream();
    robot->UsePositionInterface(true);
    Run(2);
    ASSERT_EQ(robot->GetCycleOperationMode(), 1);
    Record();
    const double start = Joints()[0];
    const std::array<double, 6> target = StreamJoint(*client, 0, 0.32, 100); // 40 deg/s, some 230 mm/s at the TCP
    Run(1000);
    double fastest = 0.0;
    for (std::size_t i = 1; i < tcp.size(); ++i)
        fastest = std::max(fastest, static_cast<double>((tcp[i] - tcp[i - 1]).Length()) / CycleSeconds);
    EXPECT_LE(fastest, 50.0 * 1.001);
    EXPECT_GT(fastest, 40.0) << "it moved at the manual speed";
    EXPECT_NEAR(Published().targetJointPos[0], target[0], 1e-3) << "and reached the stream's end";
    EXPECT_GT(target[0], start + 20.0);
    EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{});
}

// ---- A change of source while the arm moves --------------------------------------

TEST_F(RobotMotionEdgeTest, ThePositionInterfaceSwitchedOnDuringAJogTakesOverWithinTheLimits)
{
    BuildArm();
    std::unique_ptr<StreamClient> client = StartStream();
    Record();
    Jog({100}, 150); // A1 at full speed
    robot->UsePositionInterface(true);
    Jog({100}, 150);
    const Points points = SetPoints();
    EXPECT_TRUE(robot->IsPositionInterfaceInUse());
    EXPECT_EQ(Violations(points, 1.0, 1.0), std::vector<std::string>{});
    EXPECT_EQ(points.back(), points[points.size() - 20]) << "the interface holds the arm once it stands";
}

TEST_F(RobotMotionEdgeTest, AProgramStartedDuringAJogTakesOverWithinTheLimits)
{
    BuildArm();
    Load(robot->GetIPO(), "joint.xml", Joint({-30, -20, 30, 0, 45, 0}, 1, 100, 100, 0));
    Record();
    Jog({100}, 150);
    robot->StartProgram();
    EXPECT_TRUE(robot->GetIPO().IsReplayRunning()) << "accepted";
    while (robot->GetIPO().IsReplayRunning() && SetPoints().size() < 3000)
        Jog({100}, 1);
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    const Points points = SetPoints();
    EXPECT_EQ(Violations(points, 1.0, 1.0), std::vector<std::string>{});
    EXPECT_NEAR(points.back()[0], -30.0f, 1e-3f) << "the program reached its target";
}

TEST_F(RobotMotionEdgeTest, ThePositionInterfaceSwitchedOnDuringAProgramStopsItWithinTheLimits)
{
    BuildArm();
    std::unique_ptr<StreamClient> client = StartStream();
    Load(robot->GetIPO(), "joint.xml", Joint({100, -20, 30, 0, 45, 0}, 1, 100, 100, 0));
    Record();
    robot->StartProgram();
    Run(150); // A1 at full speed
    m_Events.Take();
    robot->UsePositionInterface(true);
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning()) << "the program stopped at once";
    EXPECT_THAT(Only(EXECEND), ElementsAre(RobotEvent{EXECEND, 0, 0, "joint.xml", "USER"}));
    Run(150);
    const Points points = SetPoints();
    EXPECT_TRUE(robot->IsPositionInterfaceInUse());
    EXPECT_EQ(Violations(points, 1.0, 1.0), std::vector<std::string>{});
    EXPECT_EQ(points.back(), points[points.size() - 20]) << "at rest";
}

// ---- Pause, stop and override on a running path ----------------------------------

// Paused 1.5 s into a square of blended lines, the path comes to rest along
// itself; continued, once at rest or while still braking, it ramps up
// again on the same path and runs to its end. Every set-point keeps the
// joints' limits.
TEST_F(RobotMotionEdgeTest, APausedPathStopsAlongItselfAndContinuesOnTheSamePath)
{
    for (const int pausedCycles : {150, 10}) {
        SCOPED_TRACE(pausedCycles);
        const std::vector<DataTypes::Vector3> reference = SquareUnderWay();
        robot->PauseProgram(IPO::USER);
        const std::vector<RobotEvent> paused = m_Events.Take();
        ASSERT_FALSE(paused.empty());
        EXPECT_EQ(paused.front().event, EXECPAUSE);
        EXPECT_EQ(paused.front().text, "USER");
        Run(pausedCycles);
        if (pausedCycles > 100) {
            const Points stopped = SetPoints();
            EXPECT_EQ(stopped.back(), stopped[stopped.size() - 20]) << "at rest while paused";
            EXPECT_TRUE(robot->IsStanding());
        }
        ASSERT_TRUE(robot->StartProgram(nullptr));
        while (robot->GetIPO().IsReplayRunning() && tcp.size() < 5000)
            Run();
        Run(5);
        EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLAN) << "ran to its end";
        EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{});
        EXPECT_LT(FarthestFrom(tcp, reference), 0.05) << "on the square's path throughout";
        EXPECT_LT((tcp.back() - reference.back()).Length(), 1e-3f);
        tcp.clear();
        robot.reset();
    }
}

// Stopped 1.5 s into the square, the program ends at once (EXECEND USER)
// and the set-point comes to rest along the path within the limits; so
// does a move-to stopped on its way. The controlled stop's caller can wait
// for the rest.
TEST_F(RobotMotionEdgeTest, AStoppedPathEndsAtOnceAndComesToRestAlongItself)
{
    const std::vector<DataTypes::Vector3> reference = SquareUnderWay();
    const int at = Published().programCommandIndex; // where the path's timing has the run
    ASSERT_GE(at, 1);
    robot->StopProgram(IPO::USER);
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::STOPPED);
    EXPECT_THAT(Only(EXECEND), ElementsAre(RobotEvent{EXECEND, at, 0, "square.xml", "USER"}));
    EXPECT_FALSE(robot->IsStanding());
    Run(150);
    const Points points = SetPoints();
    EXPECT_EQ(Violations(points, 1.0, 1.0), std::vector<std::string>{});
    EXPECT_EQ(points.back(), points[points.size() - 20]) << "at rest";
    EXPECT_TRUE(robot->IsStanding());
    EXPECT_LT(FarthestFrom(tcp, reference), 0.05);
    EXPECT_TRUE(m_Events.Take().empty()) << "nothing after the stop's event";

    // The move-to interpreter's motion, stopped as CRI's "Move Stop" does.
    tcp.clear();
    const DataTypes::Vector3 from = Tcp();
    Load(robot->GetMoveToIPO(), "MoveTo.xml", Linear(0, 150, -150, 250, 0, 1));
    ASSERT_TRUE(robot->GetMoveToIPO().Start());
    Run(100);
    robot->GetMoveToIPO().Stop(IPO::USER, "");
    Run(150);
    const Points all = SetPoints();
    EXPECT_EQ(Violations(all, 1.0, 1.0), std::vector<std::string>{});
    EXPECT_EQ(all.back(), all[all.size() - 20]) << "at rest";
    const DataTypes::Vector3 line = HomePlus(0, 150, -150) - from;
    for (const DataTypes::Vector3& p : tcp) {
        const DataTypes::Vector3 off = p - from;
        const float along = (off.x * line.x + off.y * line.y + off.z * line.z) / (line.Length() * line.Length());
        EXPECT_LT((off - line * along).Length(), 0.05f) << "on the line";
    }
}

// A program loaded and started while the stopped path still comes to rest:
// the new run begins once the arm stands, from there, and runs to its end.
TEST_F(RobotMotionEdgeTest, ARunStartedWhileAStoppedPathComesToRestBeginsFromRest)
{
    BuildArm();
    Load(robot->GetIPO(), "square.xml", Square());
    Record();
    robot->StartProgram();
    Run(375);
    robot->StopProgram(IPO::USER);
    Run(3);
    Load(robot->GetIPO(), "back.xml", Linear(0, 0, 0, 250, 0, 1));
    ASSERT_TRUE(robot->GetIPO().IsHalting());
    ASSERT_TRUE(robot->StartProgram(nullptr));
    while (robot->GetIPO().IsReplayRunning() && tcp.size() < 5000)
        Run();
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLAN);
    EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{});
    EXPECT_LT((Tcp() - HomePlus(0, 0, 0)).Length(), 1e-3f) << "back at the start";
}

// WaitForStandstill returns once the stopped path has come to rest, with
// the cycle on a thread of its own as the timer runs it. The stop finds the
// arm moving where the last cycle published it: it is given before that
// thread runs, so that no cycle lands between the reading and the stop.
TEST_F(RobotMotionEdgeTest, TheControlledStopsCallerWaitsForTheRest)
{
    BuildArm();
    Load(robot->GetIPO(), "square.xml", Square());
    robot->StartProgram();
    Run(375);
    ASSERT_FALSE(robot->IsStanding()) << "the path moves when the stop comes";
    const std::array<float, 9> moving = Published().targetJointPos;
    robot->StopProgram(IPO::USER);
    ASSERT_FALSE(robot->IsStanding()) << "the stopped path is still coming to rest";
    std::atomic<bool> stop{false};
    std::thread timer([&] {
        while (!stop.load()) {
            Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const bool rested = robot->WaitForStandstill(std::chrono::seconds(30));
    const std::array<float, 9> at = Published().targetJointPos;
    const std::uint64_t published = robot->GetPublicationCount();
    EXPECT_TRUE(WaitUntil([&] { return robot->GetPublicationCount() > published + 20; }));
    const std::array<float, 9> later = Published().targetJointPos;
    stop = true;
    timer.join();
    EXPECT_TRUE(rested);
    EXPECT_NE(at, moving) << "it came to rest along the path, not where the stop found it";
    EXPECT_EQ(later, at) << "nothing moved after the wait";
}

TEST_F(RobotMotionEdgeTest, OverrideChangesOnARunningPathAreRampedAndKeepThePath)
{
    BuildArm();
    const std::vector<DataTypes::Vector3> reference = ReferenceSquare();
    Record();
    robot->StartProgram();
    const float overrides[] = {10, 100, 10, 100};
    for (const float o : overrides) {
        Run(100);
        robot->SetOverride(o);
    }
    while (robot->GetIPO().IsReplayRunning() && tcp.size() < 10000)
        Run();
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLAN);
    EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{});
    EXPECT_LT(FarthestFrom(tcp, reference), 0.05);
}

// ---- A new streaming client --------------------------------------------------------

// After a client that streamed every 2 ms has gone, a client streaming A1
// +20 degrees at 40 deg/s at 100 frames a second (6 and 14 ms apart in
// turn) is judged by its own pace: followed to its end, every frame
// answered "OK". A jump is refused, and its answer says so.
TEST_F(RobotMotionEdgeTest, ANewStreamingClientIsJudgedByItsOwnPace)
{
    BuildArm();
    StreamAfterAFastClient(0, 0.4, 50);
    EXPECT_EQ(Violations(SetPoints(), 1.0, 1.0), std::vector<std::string>{});
}

} // namespace
} // namespace ZorvanTest
