// Jogging on the simulated six-axis arm: the jog values and their
// watchdog, joint jogging with its ramps and the manual-mode speed limit,
// Cartesian jogging in a user frame and in the tool frame, external axes in
// velocity mode, and the motion modes.

#include "RobotCycleTestSupport.h"

#include "config/UserFramesSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "support/RobotMasterTestAccess.h"

#include <algorithm>
#include <cmath>

namespace ZorvanTest {
namespace {

using DataTypes::Vector3;
using Zorvan::MotionType;
using Zorvan::Logging::LogLevel;

constexpr double Dt = 0.004;

class RobotJogTest : public ArmTest {
protected:
    void TearDown() override
    {
        Zorvan::UserFramesSingleton::Instance()->SetActiveFrame("#base");
        ArmTest::TearDown();
    }
    // Keeps the jog values coming, as the main loop does, for count cycles;
    // returns the published joint targets after each.
    std::vector<std::array<float, 9>> Jog(const std::array<float, 9>& values, int count)
    {
        std::vector<std::array<float, 9>> targets;
        for (int i = 0; i < count; ++i) {
            robot->SetJogValues(values);
            Tick();
            targets.push_back(Published().targetJointPos);
        }
        return targets;
    }
    // Published TCP positions over count cycles of jogging.
    std::vector<Vector3> JogTcp(const std::array<float, 9>& values, int count)
    {
        std::vector<Vector3> positions;
        for (int i = 0; i < count; ++i) {
            robot->SetJogValues(values);
            Tick();
            positions.push_back(Tcp());
        }
        return positions;
    }
    // TCP position of joint values by forward kinematics on a clone.
    Vector3 Forward(const std::array<float, 9>& joints) const
    {
        auto clone = robot->CloneKinematic();
        clone->SetJoints(joints, false);
        return clone->m_Tcp.GetTranslation();
    }
    static Vector3 Unit(const Vector3& v) { return v / v.Length(); }
    static void ExpectDirection(const Vector3& actual, const Vector3& expected, double tolerance)
    {
        const Vector3 a = Unit(actual);
        EXPECT_NEAR(a.x, expected.x, tolerance);
        EXPECT_NEAR(a.y, expected.y, tolerance);
        EXPECT_NEAR(a.z, expected.z, tolerance);
    }
};

TEST_F(RobotJogTest, JogValuesAreLimitedToPlusMinusHundred)
{
    Build();
    robot->SetJogValues({150, -300, 50, -0.5f, 100, -100, 0, 101, -100.5f});
    EXPECT_EQ(robot->GetJogValues(), (std::array<float, 9>{100, -100, 50, -0.5f, 100, -100, 0, 100, -100}));
}

// The watchdog holds the last values for 30 cycles; then they go to 0 at
// once and the joint comes to rest at the fast-deceleration rate (the old
// decay of 0.05 per cycle kept it moving for thousands of cycles).
TEST_F(RobotJogTest, StalledJogSourceStopsTheRobotAtTheFastRate)
{
    Build();
    Enable();
    Jog({0, 0, 0, 0, 0, 30, 0, 0, 0}, 60); // past the ramp
    robot->SetJogValues({0, 0, 0, 0, 0, 30, 0, 0, 0});
    // Nothing arrives any more.
    for (int i = 0; i < 30; ++i) {
        Tick();
        EXPECT_EQ(robot->GetJogValues()[5], 30.0f) << i;
    }
    std::array<float, 9> previous = Published().targetJointPos;
    Tick();
    EXPECT_EQ(robot->GetJogValues(), (std::array<float, 9>{}));
    // 30 % of 60 deg/s = 18 deg/s, braking at 360 deg/s^2: 1.44 deg/s per cycle.
    double velocity = 18.0;
    int cycles = 1;
    for (; cycles < 20; ++cycles) {
        const std::array<float, 9> now = Published().targetJointPos;
        const double measured = (now[5] - previous[5]) / Dt;
        velocity = std::max(0.0, velocity - 360.0 * Dt);
        EXPECT_NEAR(measured, velocity, 2e-3) << cycles;
        previous = now;
        if (measured == 0.0)
            break;
        Tick();
    }
    EXPECT_EQ(cycles, 13); // 18 / 1.44 = 12.5 cycles of braking, then rest
}

// Hand guiding: force control turns the pushed joint's deviation into jog
// values, with no front end sending any; the stalled watchdog must not wipe
// them out every cycle.
TEST_F(RobotJogTest, ForceControlJogsWhileNoFrontEndSends)
{
    Build(ArmHome, "Simulation",
          "<Dynamic DynamicType=\"1Axis\" LogInterval=\"-1\" LogIntervalFile=\"-1\" StartDelay=\"0\" "
          "NumSamplesInput=\"1\" NumSamplesOutput=\"1\"><Lagrangian1Axis Mass=\"1\" Radius=\"1000\"/>"
          "<DynamicAxis AxisIndex=\"0\" JogEnabled=\"1\" ScaleCurrToForce=\"-1\"/></Dynamic>");
    robot->GetDynamicControl().SetClock([this] {
        return Zorvan::Dynamics::DynamicsTimePoint(
            std::chrono::duration_cast<Zorvan::Dynamics::DynamicsTimePoint::duration>(clock.Now().time_since_epoch()));
    });
    Enable();
    ASSERT_TRUE(robot->SetZeroTorqueMode(true));
    ASSERT_TRUE(robot->GetDynamicControl().m_ForceControlOn.load());
    const float start = Published().targetJointPos[0];
    sim->GetRobotAxis(0)->m_Current = 7; // pushed
    Tick(40);
    EXPECT_GT(robot->GetJogValues()[0], 50.0f);
    EXPECT_GT(Published().targetJointPos[0], start + 0.1f);
}

// Joint jog 100 at override 50 commands half the joint's maximum velocity,
// reached at the joint's rate; releasing stops at the fast rate.
TEST_F(RobotJogTest, JointJogRampsToHalfTheMaximumVelocityAndStopsAtTheFastRate)
{
    Build();
    Enable();
    robot->SetOverride(50);
    std::array<float, 9> previous = Published().targetJointPos;
    const std::vector<std::array<float, 9>> targets = Jog({100, 0, 0, 0, 0, 0, 0, 0, 0}, 80);
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const double velocity = (targets[k][0] - previous[0]) / Dt;
        EXPECT_NEAR(velocity, std::min(22.5, 90.0 * Dt * static_cast<double>(k + 1)), 2e-3) << k;
        for (std::size_t j = 1; j < 9; ++j)
            EXPECT_EQ(targets[k][j], previous[j]);
        previous = targets[k];
    }
    // The fast rate (360) is above A1's acceleration limit (300): the joint
    // stops at its limit, a hair below it.
    const double stopRate = 300.0 * 0.995;
    const std::vector<std::array<float, 9>> stopping = Jog({}, 20);
    for (std::size_t k = 0; k < stopping.size(); ++k) {
        const double velocity = (stopping[k][0] - previous[0]) / Dt;
        EXPECT_NEAR(velocity, std::max(0.0, 22.5 - stopRate * Dt * static_cast<double>(k + 1)), 2e-3) << k;
        previous = stopping[k];
    }
}

// Manual mode: the TCP moves at most at the manual limit, whatever the joint
// jog asks; the speed reduction is logged once per activation.
TEST_F(RobotJogTest, ManualModeLimitsTheTcpSpeedOfJointJogging)
{
    Build();
    Zorvan::RobotMasterTestAccess::SetOperationModes(*robot, true);
    Zorvan::RobotMasterTestAccess::SetOperationMode(*robot, 1);
    Enable();
    const std::string line = "Safety speed reduction getting active: 250.00 mm/s maximum!";
    for (int activation = 1; activation <= 2; ++activation) {
        SCOPED_TRACE(activation);
        std::array<float, 9> previous = Published().targetJointPos;
        double fastest = 0.0;
        const int direction = activation == 1 ? 1 : -1;
        for (const std::array<float, 9>& targets : Jog({0, 100.0f * direction, 0, 0, 0, 0, 0, 0, 0}, 150)) {
            fastest = std::max(fastest, static_cast<double>((Forward(targets) - Forward(previous)).Length()) / Dt);
            previous = targets;
        }
        EXPECT_LE(fastest, 250.0 * 1.001);
        EXPECT_GE(fastest, 250.0 * 0.99); // the limit, not less
        Jog({}, 40); // released: below the limit again
        const std::vector<std::string> info = Lines(LogLevel::INFO);
        EXPECT_EQ(std::count(info.begin(), info.end(), line), 1);
    }
}

// Manual mode, Cartesian jogging faster than the limit: once the ramp is
// done the TCP translates at the limit, measured on the published poses;
// the rotation is not limited.
TEST_F(RobotJogTest, ManualModeLimitsTheTcpSpeedOfCartesianJogging)
{
    Build();
    Zorvan::RobotMasterTestAccess::SetOperationModes(*robot, true);
    Zorvan::RobotMasterTestAccess::SetOperationMode(*robot, 1);
    Zorvan::RobotMasterTestAccess::SetManualModeMaxVelocity(*robot, 60.0f); // below the 100 mm/s of JogCart
    Enable();
    robot->SetMotionMode(MotionType::CartBase);
    const std::array<float, 9> jog{100, 0, 0, 0, 0, 100, 0, 0, 0};
    JogTcp(jog, 200); // past both ramps (30 deg/s at 45 deg/s^2: 167 cycles)
    const DataTypes::RobotState start = Published();
    DataTypes::RobotState previous = start;
    constexpr int Cycles = 50;
    for (int i = 0; i < Cycles; ++i) {
        robot->SetJogValues(jog);
        Tick();
        const DataTypes::RobotState now = Published();
        const Vector3 step = now.tcp.GetTranslation() - previous.tcp.GetTranslation();
        EXPECT_NEAR(step.Length() / Dt, 60.0, 0.1) << i;
        previous = now;
    }
    // The turn between the first and the last orientation: 30 deg/s at
    // 100 % (over many cycles, as one cycle's turn is below float's reach).
    double trace = 0.0;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            trace += static_cast<double>(start.tcp(k, r)) * previous.tcp(k, r);
    const double turned = std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
    EXPECT_NEAR(turned, 30.0 * Cycles * Dt, 0.05);
    EXPECT_EQ(Published().kinematicState, 0);
}

// CartBase in a frame turned 90 degrees about z moves along the frame's x
// (the base's y), also while it turns: a frame away from the base adds no
// translation of its own, and the speed stays the commanded one.
TEST_F(RobotJogTest, CartBaseJogMovesAlongTheActiveFramesAxes)
{
    Build();
    Enable();
    Zorvan::UserFramesSingleton& frames = *Zorvan::UserFramesSingleton::Instance();
    const Vector3 origin{1000, 500, 0};
    frames.DefineUserFrame("turned",
                           DataTypes::UserFrame(origin, origin + Vector3{0, 1, 0}, origin + Vector3{-1, 0, 0}));
    frames.SetActiveFrame("turned");
    robot->SetMotionMode(MotionType::CartBase);
    struct Case {
        const char* name;
        std::array<float, 9> jog;
    };
    const Case cases[] = {
        {"x only", {50, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"x while turning about z", {50, 0, 0, 0, 0, 100, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Vector3 start = JogTcp(c.jog, 150).back(); // past the ramp
        Vector3 previous = start;
        for (const Vector3& p : JogTcp(c.jog, 20)) {
            EXPECT_NEAR((p - previous).Length() / Dt, 50.0, 0.1);
            previous = p;
        }
        ExpectDirection(previous - start, {0, 1, 0}, 1e-3);
        Jog({}, 60);
    }
    EXPECT_EQ(Published().kinematicState, 0);
}

// CartTool z moves along the tool's z axis.
TEST_F(RobotJogTest, CartToolJogMovesAlongTheToolAxis)
{
    Build();
    Enable();
    robot->SetMotionMode(MotionType::CartTool);
    const DataTypes::Matrix44 tcp = Published().tcp;
    const Vector3 toolZ{tcp(0, 2), tcp(1, 2), tcp(2, 2)};
    const std::vector<Vector3> positions = JogTcp({0, 0, 40, 0, 0, 0, 0, 0, 0}, 60);
    ExpectDirection(positions.back() - positions.front(), toolZ, 1e-3);
    EXPECT_NEAR((positions.back() - positions[positions.size() - 2]).Length() / Dt, 40.0, 0.1);
}

// A pure rotation turns the tool about the TCP: the position stays.
TEST_F(RobotJogTest, PureRotationKeepsTheTcpInPlace)
{
    for (const MotionType mode : {MotionType::CartBase, MotionType::CartTool}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Build();
        Enable();
        robot->SetMotionMode(mode);
        const DataTypes::RobotState start = Published();
        const Vector3 position = start.tcp.GetTranslation();
        for (const Vector3& p : JogTcp({0, 0, 0, 60, -40, 100, 0, 0, 0}, 100))
            EXPECT_LT((p - position).Length(), 1e-3);
        const DataTypes::RobotState end = Published();
        EXPECT_GT(std::fabs(end.c - start.c) + std::fabs(end.b - start.b) + std::fabs(end.a - start.a), 1.0);
        EXPECT_EQ(end.kinematicState, 0);
        robot.reset();
    }
}

// A velocity-mode external axis follows the Modbus client's velocity, or the
// jog value, which then clears the client's velocities.
TEST_F(RobotJogTest, VelocityModeExternalAxisFollowsModbusOrTheJog)
{
    Build();
    robot->SetExternalAxis(VelocityExternalAxis());
    int resets = 0;
    float modbus = 12.5f;
    robot->SetModbusVelocityHooks(
        [&](int n, float& velocity) {
            velocity = 0.0f;
            if (n != 0 || modbus == 0.0f)
                return false;
            velocity = modbus;
            return true;
        },
        [&] {
            ++resets;
            modbus = 0.0f;
        });
    Enable();
    resets = 0;
    modbus = 12.5f; // the client sends again after the enabling cycle's reset
    Jog({}, 2);
    EXPECT_EQ(Published().setpointJointVel[6], 12.5f);
    EXPECT_EQ(resets, 0);
    Jog({0, 0, 0, 0, 0, 0, 50, 0, 0}, 2);
    EXPECT_EQ(Published().setpointJointVel[6], 40.0f); // 50 % of 80, no override
    EXPECT_EQ(resets, 1);
    Jog({}, 1);
    EXPECT_EQ(Published().setpointJointVel[6], 0.0f);
    // In the Cartesian modes the axis follows Modbus alone.
    robot->SetMotionMode(MotionType::CartBase);
    modbus = -7.0f;
    Jog({0, 0, 0, 0, 0, 0, 50, 0, 0}, 2);
    EXPECT_EQ(Published().setpointJointVel[6], -7.0f);
    EXPECT_EQ(resets, 1);
}

TEST_F(RobotJogTest, ToggleMotionModeCyclesTheFourModesOnly)
{
    Build();
    const std::pair<MotionType, const char*> cycle[] = {
        {MotionType::CartBase, "RobotMaster:  Changing motion mode to ROBOT-CART-BASE"},
        {MotionType::CartTool, "RobotMaster:  Changing motion mode to ROBOT-CART-TOOL"},
        {MotionType::Platform, "RobotMaster:  Changing motion mode to PLATFORM-CART"},
        {MotionType::Joint, "RobotMaster:  Changing motion mode to ROBOT-JOINT"},
    };
    DrainRelay();
    for (const auto& [mode, line] : cycle) {
        robot->ToggleMotionMode();
        EXPECT_EQ(robot->GetMotionMode(), mode);
        EXPECT_EQ(Lines(LogLevel::INFO), (std::vector<std::string>{line}));
    }
    EXPECT_EQ(robot->GetMotionModeString(), "Joint");
    robot->SetMotionMode(static_cast<MotionType>(5));
    EXPECT_TRUE(Lines(LogLevel::INFO).empty());
    robot->ToggleMotionMode();
    EXPECT_EQ(static_cast<int>(robot->GetMotionMode()), 5);
    EXPECT_EQ(robot->GetMotionModeString(), "na");
    EXPECT_TRUE(Lines(LogLevel::INFO).empty());
}

// External velocities: set only while enabled and no program runs, limited
// to the axis' maximum; kept at a pause and given back once.
TEST_F(RobotJogTest, ExternalVelocitiesAndTheirProgramPause)
{
    Build();
    Zorvan::Hardware::ExternalAxis axis;
    axis.m_Number = 0;
    axis.m_MotionMode = Zorvan::Hardware::ExternalAxis::Velocity;
    axis.m_CanId = 112;
    axis.m_GearScale = 100;
    axis.m_VelMax = 80;
    robot->SetExternalAxis(axis);
    robot->EnableMotors(false);
    robot->SetVelocityE1(30);
    EXPECT_EQ(robot->GetVelocityE1(), 0.0f); // motors off
    robot->EnableMotors(true);
    robot->SetVelocityE1(300);
    EXPECT_EQ(robot->GetVelocityE1(), 80.0f);
    robot->GetIPO().SetReplayRunning(true);
    robot->SetVelocityE1(10);
    EXPECT_EQ(robot->GetVelocityE1(), 80.0f); // a program runs
    robot->StoreProgramVelocities();
    robot->RestoreProgramVelocities(); // running: nothing
    EXPECT_EQ(robot->GetWorkingState().savedJointVel[6], 80.0f);
    robot->GetIPO().SetReplayRunning(false);
}

} // namespace
} // namespace ZorvanTest
