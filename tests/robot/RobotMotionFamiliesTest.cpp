// The edges between motion sources on other kinematic families than the
// six-axis arm: a SCARA (SCARA-RRLR, a linear third joint) and a rotary
// delta with its linkage limit. Each robot's every set-point is judged
// against its own joint limits.

#include "RobotMotionEdgeTestSupport.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;

// A robot file of the simulated protocol at a 4 ms cycle around kinematic
// (its Kinematic element and limits), with the jog settings of Arm6.xml.
std::string RobotFileText(int joints, const std::string& kinematic)
{
    std::string bus = "<BusConfiguration Protocol=\"Simulation\" CycleTimeMS=\"4\" TimingMode=\"0\" "
                      "PreciseTiming=\"false\">\n<Joints NrOfJoints=\"" +
        std::to_string(joints) + "\"/>\n";
    for (int j = 0; j < joints; ++j)
        bus += "<Joint" + std::to_string(j) + " ID=\"" + std::to_string(16 * (j + 1)) +
            "\" GearScale=\"100\" GearZero=\"0\"/>\n";
    bus += "</BusConfiguration>\n";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Robot>\n" + bus + kinematic +
        "<Brake Active=\"false\"/>\n"
        "<Zorvan DebugMode=\"false\" DisplayPort=\"/dev/ttyS1\" JogBias=\"0\" FunctionButtonRefAll=\"refall\" "
        "IgnoreConsistencyCheck=\"false\"/>\n"
        "<Velocities JogCart=\"100\" JogOri=\"30\" JogJoint=\"1.0\"/>\n"
        "<AccelerationJog Active=\"true\" AccelJogJointDegPerSec2=\"90\" FastDecelJogJointDegPerSec2=\"360\" "
        "AccelJogCartMMPerSec2=\"500\" FastDecelJogCartMMPerSec2=\"1500\" AccelJogCartDegPerSec2=\"45\" "
        "FastDecelJogCartDegPerSec2=\"180\"/>\n</Robot>\n";
}

const char* const Scara =
    R"(<Kinematic Type="SCARA-RRLR" hbase="200" distx1="70" radius1="120" radius2="100" radius3="30" FourthAxis="false"/>
<SoftwareMinMax A1Min="-100" A1Max="100" A2Min="-150" A2Max="150" A3Min="-150" A3Max="150" A4Min="-170" A4Max="170"/>
<UnrefMinMaxIgnore A1="false" A2="false" A3="false" A4="false"/>
<JointVelocities A1="45" A2="45" A3="45" A4="60" A5="0" A6="0" A7="100" A8="100" A9="100"/>
<JointAccelerations A1="300" A2="300" A3="300" A4="400" A5="0" A6="0" A7="500" A8="500" A9="500"/>
<JointAccelerationIncs A1="2000" A2="2000" A3="2000" A4="2000" A5="0" A6="0" A7="2000" A8="2000" A9="2000"/>
<CartVelocities VelTrans="250" VelOri="90"/>
<CartAccelerations AccLin="800" AccLinInc="2400" AccOri="600" AccOriInc="1800"/>
<ManufacturerJointConfig zOffset="0" A1Offset="0" A2Offset="0" A3Offset="0" A4Offset="0" A1Dir="1" A2Dir="1" A3Dir="1" A4Dir="1"/>
)";

const char* const Delta =
    R"(<Kinematic Type="DeltaRotatory" mountZ="1200" lz0="97" lx1="153" lx2="280" ly1="55" lx3="750" lx4="50" lz5="6.5"/>
<Linkage MaxAngle="30" MaxReachRemaining="20"/>
<SoftwareMinMax A1Min="-60" A1Max="90" A2Min="-60" A2Max="90" A3Min="-60" A3Max="90"/>
<UnrefMinMaxIgnore A1="false" A2="false" A3="false"/>
<WorkingSpace IgnoreInJointMode="false" SphereOffsetZ="0" SphereRadius="0" CylinderRadius="0" CylinderZMax="0"/>
<JointVelocities A1="100" A2="100" A3="100" A4="100" A5="100" A6="100" A7="100" A8="100" A9="100"/>
<JointAccelerations A1="500" A2="500" A3="500" A4="500" A5="500" A6="500" A7="500" A8="500" A9="500"/>
<JointAccelerationIncs A1="2000" A2="2000" A3="2000" A4="2000" A5="2000" A6="2000" A7="2000" A8="2000" A9="2000"/>
<CartVelocities VelTrans="250" VelOri="90"/>
<CartAccelerations AccLin="800" AccLinInc="2400" AccOri="600" AccOriInc="1800"/>
)";

struct Family {
    const char* name;
    const char* kinematic;
    int joints;
    std::array<double, 9> home;
    // A Cartesian jog towards a face of the virtual box, the box around the
    // home TCP (min and max offsets from it).
    std::array<float, 9> towardsBox;
    DataTypes::Vector3 boxMin, boxMax;
    // A joint jog into what the kinematic refuses, and its state there.
    std::array<float, 9> intoRefusal;
    int refusal;
    // A square of blended lines from the home TCP: its sides and speed;
    // with jointPath a square of blended joint moves instead, u and v in
    // A1..A3 (the delta's inverse misses its own poses by a micrometre
    // more than it accepts, so it runs no lines).
    DataTypes::Vector3 u, v;
    float vel;
    bool jointPath = false;
};

const Family Families[] = {
    {"SCARA",
     Scara,
     4,
     {0, 60, 50, 0, 0, 0, 0, 0, 0},
     {0, -100},
     {-5000, -30, -5000},
     {5000, 5000, 5000},
     {100},
     14,
     {-30, 0, 0},
     {0, -30, 0},
     100},
    {"Delta",
     Delta,
     3,
     {25, 25, 25, 0, 0, 0, 0, 0, 0},
     {100},
     {-5000, -5000, -5000},
     {30, 5000, 5000},
     {100},
     12,
     {10, 0, 0},
     {0, 10, 0},
     100,
     true},
};

class RobotMotionFamiliesTest : public RobotMotionEdgeFixture {
protected:
    void Build(const Family& family)
    {
        BuildRobot(std::string(family.name) + ".xml", RobotFileText(family.joints, family.kinematic), family.home);
        limits = JointLimitTable{};
        limits.count = static_cast<std::size_t>(family.joints);
        const DataTypes::MotionLimits motion = robot->GetMotionLimits();
        Zorvan::Kinematic::JointLimits range{};
        robot->CloneKinematic()->GetMinMaxValues(range);
        for (std::size_t j = 0; j < limits.count; ++j) {
            limits.min[j] = range[j][0];
            limits.max[j] = range[j][1];
            limits.vel[j] = motion.jointVel[j];
            limits.acc[j] = motion.jointAcc[j];
        }
        worst = 0;
        tcp.clear();
    }
    std::vector<std::string> Judged() const { return Violations(SetPoints(), limits, 1.0, 1.0); }
    static std::array<double, 6> Home(const Family& family)
    {
        return {family.home[0], family.home[1], family.home[2], family.home[3], family.home[4], family.home[5]};
    }
    // The joint-space square of blended moves at vel percent.
    static std::string JointSquare(const Family& family)
    {
        const auto at = [&](const DataTypes::Vector3& d) {
            std::array<double, 6> joints = Home(family);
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

    JointLimitTable limits;
};

// A Cartesian jog into the virtual box's face and a joint jog into what the
// kinematic refuses (the SCARA's range end, the delta's linkage): the arm
// slows in time and stands within its limits, and says why.
TEST_F(RobotMotionFamiliesTest, RefusalsBrakeInTimeWithinTheLimits)
{
    for (const Family& family : Families) {
        SCOPED_TRACE(family.name);
        Build(family);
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
        EXPECT_LT(std::min({max.x - held.x, held.x - min.x, max.y - held.y, held.y - min.y}), 1.0f)
            << "stopped at the face";
        EXPECT_GE(std::min({max.x - held.x, held.x - min.x, max.y - held.y, held.y - min.y}), -1e-3f);

        robot->SetVirtualBox(false, min, max);
        robot->SetMotionMode(MotionType::Joint);
        worst = 0;
        Jog(family.intoRefusal, 1000);
        Jog({}, 100);
        EXPECT_EQ(worst, family.refusal);
        EXPECT_EQ(Judged(), std::vector<std::string>{});
        robot.reset();
    }
}

// A streaming client that leaves while A1 moves at 40 deg/s: the arm brakes
// within its limits.
TEST_F(RobotMotionFamiliesTest, AStreamingClientThatLeavesLeavesTheArmBraking)
{
    for (const Family& family : Families) {
        SCOPED_TRACE(family.name);
        Build(family);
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
        robot->StopPositionInterface();
        robot.reset();
    }
}

// A program started during a jog, and the position interface switched on
// during one: each takes the arm over within its limits.
TEST_F(RobotMotionFamiliesTest, ChangesOfSourceDuringAJogKeepTheLimits)
{
    for (const Family& family : Families) {
        SCOPED_TRACE(family.name);
        Build(family);
        Load(robot->GetIPO(), "joint.xml", Joint(Home(family), 1, 100, 100, 0));
        std::unique_ptr<StreamClient> client = StartStream();
        Record();
        Jog({100}, 100);
        robot->StartProgram();
        while (robot->GetIPO().IsReplayRunning() && SetPoints().size() < 3000)
            Jog({100}, 1);
        EXPECT_NEAR(Published().targetJointPos[0], family.home[0], 1e-3);
        Jog({-100}, 100);
        robot->UsePositionInterface(true);
        Jog({-100}, 100);
        const Points points = SetPoints();
        EXPECT_EQ(Judged(), std::vector<std::string>{});
        EXPECT_EQ(points.back(), points[points.size() - 20]) << "held by the interface";
        robot->StopPositionInterface();
        robot.reset();
    }
}

// A square of blended lines paused and continued, then stopped, then run
// with the override changing: on the same path, within the limits.
TEST_F(RobotMotionFamiliesTest, PauseStopAndOverrideOnAPathKeepThePathAndTheLimits)
{
    for (const Family& family : Families) {
        SCOPED_TRACE(family.name);
        Build(family);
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
        Load(robot->GetIPO(), "home.xml",
             family.jointPath ? Joint(Home(family), 1, 100, 100, 0) : Linear(0, 0, 0, family.vel, 0, 1));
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
        robot.reset();
    }
}

} // namespace
} // namespace ZorvanTest
