// The edges between motion sources on the rig's other kinematic families
// (KinematicFamilyRig.h): its SCARA with tool axis and its rotary delta,
// each judged against its own limits. A jog into the virtual box and into
// what the kinematic refuses (a range end, the delta's linkage), a stream
// into the same, a streaming client that leaves, a change of source during
// a jog and during a program, a new streaming client after a fast one, and
// a path paused, stopped and run with override changes.

#include "RobotMotionEdgeTestSupport.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;

struct Family {
    const char* name; // of the rig
    // A Cartesian jog towards a face of the virtual box, the box's faces
    // as offsets from the home TCP.
    std::array<float, 9> towardsBox;
    DataTypes::Vector3 boxMin, boxMax;
    // A joint jog into what the kinematic refuses, and its state there.
    std::array<float, 9> intoRefusal;
    int refusal;
    // The state a stream that way ends in: a stream is held on a range end
    // without one (heldJoint's maximum).
    int streamRefusal;
    std::size_t heldJoint;
    // A square of blended lines from the home TCP (sides u and v, speed in
    // mm/s); with jointPath a square of blended joint moves instead, u and
    // v in A1..A3 and the speed in percent (the delta's inverse misses its
    // own poses by a micrometre more than it accepts, so it runs no lines).
    DataTypes::Vector3 u, v;
    float vel;
    bool jointPath = false;
    // A joint move of A1 by this from home, which the position interface
    // interrupts at speed.
    double programA1 = 40;
    // A1's step of a new streaming client's 10 ms frames: 0.9 of its
    // velocity limit.
    double paceA1 = 0;
};

const Family Families[] = {
    {"ScaraTool",
     {100},
     {-5000, -5000, -5000},
     {30, 5000, 5000},
     {0, 100},
     14,
     0,
     1,
     {-40, 0, 0},
     {0, 40, 0},
     200,
     false,
     40,
     2.25},
    {"DeltaRot",
     {100},
     {-5000, -5000, -5000},
     {30, 5000, 5000},
     {-100, 0, 100},
     12,
     12,
     0,
     {10, 0, 0},
     {0, 10, 0},
     50,
     true,
     40,
     2.7},
};

void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

class RobotMotionFamiliesTest : public RobotMotionEdgeFixture, public testing::WithParamInterface<Family> {
protected:
    void SetUp() override
    {
        RobotMotionEdgeFixture::SetUp();
        BuildFamily(FamilyNamed(GetParam().name));
    }
    std::vector<std::string> Judged() const { return Violations(SetPoints(), Limits(), 1.0, 1.0); }
    // The joint-space square of blended moves.
    std::string JointSquare(const Family& family) const
    {
        const auto at = [&](const DataTypes::Vector3& d) {
            std::array<double, 6> joints = HomeJoints();
            joints[0] += d.x;
            joints[1] += d.y;
            joints[2] += d.z;
            return joints;
        };
        const DataTypes::Vector3 u = family.u;
        const DataTypes::Vector3 v = family.v;
        return Joint(at(u), 1, family.vel, 100, 50) + Joint(at(u + v), 2, family.vel, 100, 50) +
            Joint(at(v), 3, family.vel, 100, 50) + Joint(at({0, 0, 0}), 4, family.vel, 100, 0);
    }
};

// A Cartesian jog into the virtual box's face and a joint jog into what the
// kinematic refuses (the SCARA's range end, the delta's linkage): the arm
// slows in time and stands within its limits, and says why.
TEST_P(RobotMotionFamiliesTest, RefusalsBrakeInTimeWithinTheLimits)
{
    const Family& family = GetParam();
    const DataTypes::Vector3 home = Tcp();
    const DataTypes::Vector3 min = home + family.boxMin;
    const DataTypes::Vector3 max = home + family.boxMax;
    robot->SetVirtualBox(true, min, max);
    robot->SetMotionMode(MotionType::CartBase);
    Record();
    Jog(family.towardsBox, 500);
    const DataTypes::Vector3 held = Tcp();
    Jog({}, 100);
    EXPECT_NE(worst, 0);
    const float inside = std::min({max.x - held.x, held.x - min.x, max.y - held.y, held.y - min.y});
    EXPECT_LT(inside, 1.0f) << "stopped at the face";
    EXPECT_GE(inside, -1e-3f);

    robot->SetVirtualBox(false, min, max);
    robot->SetMotionMode(MotionType::Joint);
    worst = 0;
    Jog(family.intoRefusal, 1000);
    Jog({}, 100);
    EXPECT_EQ(worst, family.refusal);
    EXPECT_EQ(Judged(), std::vector<std::string>{});
}

// A stream that drives the joints into what the kinematic refuses (the
// SCARA's range end, the delta's linkage) at 40 units a second: the arm
// comes to rest in time within its limits (at the delta's linkage saying
// why, on the SCARA's range end), and the stream's later frames are held
// there.
TEST_P(RobotMotionFamiliesTest, AStreamIntoARefusalComesToRestInTimeWithinTheLimits)
{
    const Family& family = GetParam();
    std::unique_ptr<StreamClient> client = StartStream();
    robot->UsePositionInterface(true);
    Record();
    std::array<double, 6> perFrame{};
    for (std::size_t j = 0; j < perFrame.size(); ++j)
        perFrame[j] = 0.0032 * family.intoRefusal[j];
    StreamJoints(*client, perFrame, 400);
    Run(100);
    const Points points = SetPoints();
    EXPECT_EQ(Judged(), std::vector<std::string>{});
    EXPECT_EQ(worst, family.streamRefusal);
    EXPECT_EQ(points.back(), points[points.size() - 50]) << "at rest";
    if (family.streamRefusal == 0) {
        const std::size_t j = family.heldJoint;
        EXPECT_EQ(points.back()[j], static_cast<float>(Limits().max[j])) << "held on the range end";
    }
}

// A streaming client that leaves while A1 moves at 40 units a second: the
// arm brakes within its limits.
TEST_P(RobotMotionFamiliesTest, AStreamingClientThatLeavesLeavesTheArmBraking)
{
    std::unique_ptr<StreamClient> client = StartStream();
    robot->UsePositionInterface(true);
    Record();
    StreamJoint(*client, 0, 0.32, 60);
    client->Close();
    ASSERT_TRUE(WaitUntil([&] { return !robot->GetPositionInterface().IsAvailable(); }));
    Run(100);
    const Points points = SetPoints();
    EXPECT_EQ(Judged(), std::vector<std::string>{});
    EXPECT_EQ(points.back(), points[points.size() - 20]) << "at rest";
}

// A program started during a jog, and the position interface switched on
// during one: each takes the arm over within its limits.
TEST_P(RobotMotionFamiliesTest, ChangesOfSourceDuringAJogKeepTheLimits)
{
    Load(robot->GetIPO(), "joint.xml", Joint(HomeJoints(), 1, 100, 100, 0));
    std::unique_ptr<StreamClient> client = StartStream();
    Record();
    Jog({100}, 100);
    robot->StartProgram();
    while (robot->GetIPO().IsReplayRunning() && SetPoints().size() < 3000)
        Jog({100}, 1);
    EXPECT_NEAR(Published().targetJointPos[0], HomeJoints()[0], 1e-3);
    Jog({-100}, 100);
    robot->UsePositionInterface(true);
    Jog({-100}, 100);
    const Points points = SetPoints();
    EXPECT_EQ(Judged(), std::vector<std::string>{});
    EXPECT_EQ(points.back(), points[points.size() - 20]) << "held by the interface";
}

// The position interface switched on while a program drives A1 at speed:
// the program stops at once and its path comes to rest within the limits;
// then the interface holds the arm.
TEST_P(RobotMotionFamiliesTest, ThePositionInterfaceSwitchedOnDuringAProgramStopsItWithinTheLimits)
{
    const Family& family = GetParam();
    std::unique_ptr<StreamClient> client = StartStream();
    std::array<double, 6> to = HomeJoints();
    to[0] += family.programA1;
    Load(robot->GetIPO(), "joint.xml", Joint(to, 1, 100, 100, 0));
    Record();
    robot->StartProgram();
    Run(40);
    const Points before = SetPoints();
    ASSERT_GE(before.size(), 2u);
    EXPECT_GT(std::fabs(before.back()[0] - before[before.size() - 2][0]), 0.1f) << "A1 at speed";
    robot->UsePositionInterface(true);
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning()) << "the program stopped at once";
    Run(150);
    const Points points = SetPoints();
    EXPECT_TRUE(robot->IsPositionInterfaceInUse());
    EXPECT_EQ(Judged(), std::vector<std::string>{});
    EXPECT_EQ(points.back(), points[points.size() - 20]) << "at rest";
}

// After a client that streamed every 2 ms, a new client streaming A1 at 0.9
// of its velocity limit in frames 6 and 14 ms apart is judged by its own
// pace, and a refused jump's answer says so.
TEST_P(RobotMotionFamiliesTest, ANewStreamingClientIsJudgedByItsOwnPace)
{
    const Family& family = GetParam();
    StreamAfterAFastClient(0, family.paceA1, 15);
    EXPECT_EQ(Judged(), std::vector<std::string>{});
}

// A square of blended moves paused and continued, then stopped, then run
// with the override changing: on the same path, within the limits.
TEST_P(RobotMotionFamiliesTest, PauseStopAndOverrideOnAPathKeepThePathAndTheLimits)
{
    const Family& family = GetParam();
    const std::string square = family.jointPath ? JointSquare(family) : Square(family.u, family.v, family.vel);
    const std::vector<DataTypes::Vector3> reference = ReferenceSquare(square);
    ASSERT_GT(reference.size(), 100u);
    const int third = static_cast<int>(reference.size() / 3);
    Record();

    std::vector<DataTypes::Vector3> onPath;
    const auto keep = [&] {
        onPath.insert(onPath.end(), tcp.begin(), tcp.end());
        tcp.clear();
    };
    robot->StartProgram();
    Run(third);
    robot->PauseProgram(IPO::USER);
    Run(100);
    robot->StartProgram();
    while (robot->GetIPO().IsReplayRunning() && tcp.size() < 10000)
        Run();
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLAN) << "paused and continued to the end";
    keep();

    robot->StartProgram();
    Run(third);
    robot->StopProgram(IPO::USER);
    Run(100);
    EXPECT_TRUE(robot->IsStanding());
    keep();
    // Back to the start, off the square, for the override run.
    Load(robot->GetIPO(), "home.xml", Joint(HomeJoints(), 1, 100, 100, 0));
    robot->StartProgram();
    while (robot->GetIPO().IsReplayRunning() && tcp.size() < 10000)
        Run();
    tcp.clear();

    Load(robot->GetIPO(), "square.xml", square);
    robot->StartProgram();
    for (const float o : {10.0f, 100.0f, 10.0f, 100.0f}) {
        Run(third / 2);
        robot->SetOverride(o);
    }
    while (robot->GetIPO().IsReplayRunning() && tcp.size() < 40000)
        Run();
    keep();
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLAN);
    EXPECT_EQ(Judged(), std::vector<std::string>{});
    EXPECT_LT(FarthestFrom(onPath, reference), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Families, RobotMotionFamiliesTest, testing::ValuesIn(Families),
                         [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

} // namespace
} // namespace ZorvanTest
