// DynamicControl::Update as the control cycle calls it: when it checks at
// all, the dynamic stop, and the force-control jog output. Measured currents
// come from the simulated protocol's axis records.

#include "support/AllocationCounter.h"

#include "DynamicsTestSupport.h"

#include <cmath>
#include <numbers>

namespace ZorvanTest {
namespace {

// A pendulum on 1 m at joint 0 (1 kg: at 0 degrees a model force within
// 1e-7 of 0; 0 kg: exactly 0), the given DynamicAxis elements.
std::string Pendulum(const std::string& axes, const std::string& attributes = "", const char* mass = "1")
{
    return "<Dynamic DynamicType=\"1Axis\" LogInterval=\"-1\" LogIntervalFile=\"-1\" " + attributes +
        "><Lagrangian1Axis Mass=\"" + mass + "\" Radius=\"1000\"/>" + axes + "</Dynamic>";
}

const std::string StopAxis0 = "<DynamicAxis AxisIndex=\"0\" StopEnabled=\"1\" StopForce=\"10\"/>";

class DynamicControlUpdateTest : public DynamicsTest {
protected:
    // Enabled, and past the start delay and the first two samples of a run
    // (the first only records positions, the second has no previous
    // velocity): the next tick is the first that is checked.
    void EnableAndPassStartDelay(DynamicsRig& rig)
    {
        rig.Enable(true);
        for (int tick = 0; tick < 301; ++tick)
            ASSERT_TRUE(rig.Tick());
    }
};

TEST_F(DynamicControlUpdateTest, NoCheckWithoutModelOrUsableHardwareState)
{
    const std::string file = WriteRobotFile(Pendulum(StopAxis0));
    DataTypes::RobotState state;
    state.jointCurrents[0] = 50; // deviation 50, far beyond the threshold
    std::array<float, 9> jog{};

    DynamicControl bare; // never initialised: no model
    state.hardwareStateString = "NoError";
    for (int tick = 0; tick < 10; ++tick)
        EXPECT_TRUE(bare.Update(state, jog, 10s));

    struct Case {
        const char* text;
        bool checked;
    };
    for (const Case c : {Case{"NoError", true}, Case{"operation_enabled", true}, Case{"_DEAD", true},
                         Case{"MNE", false}, Case{"NotConnected", false}, Case{"n/a", false}, Case{"", false}}) {
        SCOPED_TRACE(c.text);
        DynamicControl dynamics;
        dynamics.Initialize(file, state);
        state.hardwareStateString = c.text;
        // The third cycle of a run is the first that is checked.
        EXPECT_TRUE(dynamics.Update(state, jog, 10s));
        EXPECT_TRUE(dynamics.Update(state, jog, 10s));
        EXPECT_EQ(dynamics.Update(state, jog, 10s), !c.checked);
        EXPECT_EQ(dynamics.GetState().m_CurrentFilter[0].GetAverage(), c.checked ? 50.0f : 0.0f);
    }

    // A cycle in an unusable state interrupts the run: three more to the check.
    DynamicControl dynamics;
    dynamics.Initialize(file, state);
    state.hardwareStateString = "NoError";
    EXPECT_TRUE(dynamics.Update(state, jog, 10s));
    EXPECT_TRUE(dynamics.Update(state, jog, 10s));
    state.hardwareStateString = "MNE";
    EXPECT_TRUE(dynamics.Update(state, jog, 10s));
    state.hardwareStateString = "NoError";
    EXPECT_TRUE(dynamics.Update(state, jog, 10s));
    EXPECT_TRUE(dynamics.Update(state, jog, 10s));
    EXPECT_FALSE(dynamics.Update(state, jog, 10s));
}

TEST_F(DynamicControlUpdateTest, StartDelayAfterEachEnable)
{
    DynamicsRig rig(WriteRobotFile(Pendulum(StopAxis0)));
    rig.SetCurrent(0, 50);

    // Before the first enable (the time since it is negative) nothing is
    // checked and the filters stay untouched.
    EXPECT_EQ(rig.TicksUntilStop(500), 0);
    EXPECT_EQ(rig.dynamics.GetState().m_CurrentFilter[0].GetAverage(), 0.0f);
    EXPECT_EQ(rig.dynamics.GetState().m_SampleCount, 0);

    // The delay is 3 s: ticks 1..299 lie within it, 300 starts the run, 302
    // is the first check.
    rig.Enable(true);
    EXPECT_EQ(rig.TicksUntilStop(400), 302);

    // Each enable restarts the delay, also while it runs.
    rig.Enable(false);
    EXPECT_EQ(rig.TicksUntilStop(50), 0);
    rig.Enable(true);
    EXPECT_EQ(rig.TicksUntilStop(150), 0);
    rig.Enable(false);
    rig.Enable(true);
    EXPECT_EQ(rig.TicksUntilStop(400), 302);
}

TEST_F(DynamicControlUpdateTest, StartDelayFromTheRobotFile)
{
    DynamicsRig rig(WriteRobotFile(Pendulum(StopAxis0, "StartDelay=\"0.5\"")));
    rig.SetCurrent(0, 50);
    rig.Enable(true);
    EXPECT_EQ(rig.TicksUntilStop(400), 52);
}

// StopEnabled on axis 0, StopForce 10: a steady deviation of 12 stops in the
// first cycle whose average over the five-sample window exceeds 10, the
// fifth after the step (4 x 12 / 5 = 9.6, 5 x 12 / 5 = 12).
TEST_F(DynamicControlUpdateTest, DynamicStopWhenTheAveragedDeviationExceedsStopForce)
{
    DynamicsRig rig(WriteRobotFile(Pendulum(StopAxis0)));
    EnableAndPassStartDelay(rig);
    EXPECT_EQ(rig.TicksUntilStop(20), 0);
    DrainRelay();
    rig.SetCurrent(0, 12);
    EXPECT_EQ(rig.TicksUntilStop(20), 5);
    EXPECT_EQ(Lines(LogLevel::INFO),
              (std::vector<std::string>{
                  "DynamicControl: Joint 0 exceeded allowed torque deviation from model: 12.0 Nm > 10.0 Nm"}));

    // From the start of the check a steady 12 stops at once.
    DynamicsRig steady(WriteRobotFile(Pendulum(StopAxis0)));
    steady.SetCurrent(0, -12);
    steady.Enable(true);
    EXPECT_EQ(steady.TicksUntilStop(400), 302);
}

TEST_F(DynamicControlUpdateTest, NoStopAtTheThresholdOrWithoutStopEnabled)
{
    struct Case {
        const char* name;
        std::string axes;
        unsigned joint;
        double current;
        const char* mass = "1";
    };
    const std::vector<Case> cases = {
        {"deviation equal to StopForce", StopAxis0, 0, 10, "0"},
        {"StopEnabled off", "<DynamicAxis AxisIndex=\"0\" StopForce=\"10\"/>", 0, 500},
        {"no DynamicAxis: scale 0", "", 0, 500},
        {"a joint the model does not evaluate", "<DynamicAxis AxisIndex=\"1\" StopEnabled=\"1\"/>", 1, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DynamicsRig rig(WriteRobotFile(Pendulum(c.axes, "", c.mass)));
        rig.SetCurrent(c.joint, c.current);
        rig.Enable(true);
        EXPECT_EQ(rig.TicksUntilStop(400), 0);
    }
}

// A model of one joint other than 0 is checked at that joint, where it puts
// its force.
TEST_F(DynamicControlUpdateTest, OneAxisModelIsCheckedAtItsOwnJoint)
{
    // 100 kg on 1 m at 90 degrees: a model force of -100 x 9.807 x pi/180 =
    // -17.1 at joint 2, threshold 10.
    const std::string dynamic =
        "<Dynamic DynamicType=\"1Axis\" LogInterval=\"-1\" LogIntervalFile=\"-1\"><Lagrangian1Axis Mass=\"100\" "
        "Radius=\"1000\" Axis=\"2\"/><DynamicAxis AxisIndex=\"2\" StopEnabled=\"1\"/>"
        "<DynamicAxis AxisIndex=\"0\" StopEnabled=\"1\"/></Dynamic>";
    const double model = -100 * 9.807 * std::numbers::pi / 180;

    DynamicsRig unmatched(WriteRobotFile(dynamic));
    unmatched.state.targetJointPos[2] = 90;
    unmatched.Enable(true);
    DrainRelay();
    EXPECT_EQ(unmatched.TicksUntilStop(400), 302);
    EXPECT_EQ(Lines(LogLevel::INFO),
              (std::vector<std::string>{
                  "DynamicControl: Joint 2 exceeded allowed torque deviation from model: 17.1 Nm > 10.0 Nm"}));
    EXPECT_NEAR(unmatched.dynamics.GetState().m_ModelForce[2], model, 1e-3);

    // A measured force that matches the model: no stop; joint 0 is not
    // evaluated, whatever its current.
    DynamicsRig matched(WriteRobotFile(dynamic));
    matched.state.targetJointPos[2] = 90;
    matched.SetCurrent(2, std::round(model));
    matched.SetCurrent(0, 500);
    matched.Enable(true);
    EXPECT_EQ(matched.TicksUntilStop(400), 0);
}

// An arm that stands away from zero, or already moves, when the check starts
// is not stopped by a velocity or acceleration made up from stale samples.
TEST_F(DynamicControlUpdateTest, RunStartDoesNotInventMotion)
{
    // 100 kg on 1 m: at 45 degrees a gravity force of -12.1.
    const std::string dynamic =
        "<Dynamic DynamicType=\"1Axis\" LogInterval=\"-1\" LogIntervalFile=\"-1\"><Lagrangian1Axis Mass=\"100\" "
        "Radius=\"1000\"/><DynamicAxis AxisIndex=\"0\" StopEnabled=\"1\"/></Dynamic>";
    DynamicsRig standing(WriteRobotFile(dynamic));
    standing.state.targetJointPos[0] = 45;
    standing.SetCurrent(0, -12);
    standing.Enable(true);
    EXPECT_EQ(standing.TicksUntilStop(400), 0);

    // Moving at 30 degrees/s around 0 when the run starts, after a pause.
    DynamicsRig moving(WriteRobotFile(dynamic));
    moving.Enable(true);
    for (int tick = 0; tick < 400; ++tick) {
        moving.state.targetJointPos[0] = static_cast<float>(-3.0 + 0.3 * (tick - 300));
        ASSERT_TRUE(moving.Tick()) << "tick " << tick;
    }
}

struct JogCase {
    const char* name;
    double deviation; // model minus measured force
    float start; // jog value before the cycle
    float expected; // after it
    bool forceControl = true;
};

// Window 1: the jog output of a cycle is added as it is. MinJogForce 2,
// JogScale 5, MaxJog 50.
TEST_F(DynamicControlUpdateTest, ForceControlDeadBandAndLimits)
{
    const std::vector<JogCase> cases = {
        {"inside the dead band", 1.0, 0.0f, 0.0f},
        {"at the dead band's edge", -2.0, 10.0f, 10.0f},
        {"beyond it", 7.0, 0.0f, 25.0f},
        {"beyond it, negative", -7.0, 5.0f, -20.0f},
        {"MaxJog", 20.0, 0.0f, 50.0f},
        {"-MaxJog", -20.0, 0.0f, -50.0f},
        {"+100", 7.0, 90.0f, 100.0f},
        {"-100", -20.0, -80.0f, -100.0f},
        {"force control off", 7.0, 30.0f, 30.0f, false},
        {"force control off, negative", -20.0, -42.5f, -42.5f, false},
    };
    for (const JogCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Measured force = -current, so the deviation is the current.
        DynamicsRig rig(
            WriteRobotFile(Pendulum("<DynamicAxis AxisIndex=\"0\" JogEnabled=\"1\" ScaleCurrToForce=\"-1\"/>",
                                    "NumSamplesInput=\"1\" NumSamplesOutput=\"1\"")));
        EXPECT_TRUE(rig.dynamics.m_ForceControlConfigured.load());
        rig.dynamics.m_ForceControlOn.store(c.forceControl);
        rig.SetCurrent(0, c.deviation);
        rig.Enable(true);
        for (int tick = 0; tick < 302; ++tick)
            ASSERT_TRUE(rig.Tick());
        rig.jogValues.fill(0.0f);
        rig.jogValues[0] = c.start;
        rig.jogValues[1] = 77.0f;
        EXPECT_TRUE(rig.Tick());
        EXPECT_FLOAT_EQ(rig.jogValues[0], c.expected);
        EXPECT_EQ(rig.jogValues[1], 77.0f); // no other joint touched
        // Over more cycles the values stay within +-100, or untouched.
        for (int tick = 0; tick < 20; ++tick)
            EXPECT_TRUE(rig.Tick());
        EXPECT_LE(std::abs(rig.jogValues[0]), 100.0f);
        if (!c.forceControl) {
            EXPECT_EQ(rig.jogValues[0], c.start);
        }
    }
}

// A deviation within +-MinJogForce feeds 0 into the output filter, so the
// jog value only gets the filter's average of earlier outputs; with a
// window of two (each cycle pushes the output and then its average) it
// halves every cycle: 25, 12.5, 6.25, ...
TEST_F(DynamicControlUpdateTest, ForceControlOutputFallsTowardsZeroInsideTheDeadBand)
{
    DynamicsRig rig(WriteRobotFile(Pendulum("<DynamicAxis AxisIndex=\"0\" JogEnabled=\"1\" ScaleCurrToForce=\"-1\"/>",
                                            "NumSamplesInput=\"1\" NumSamplesOutput=\"2\"")));
    rig.dynamics.m_ForceControlOn.store(true);
    EnableAndPassStartDelay(rig);
    rig.SetCurrent(0, 7);
    rig.jogValues.fill(0.0f);
    ASSERT_TRUE(rig.Tick());
    EXPECT_FLOAT_EQ(rig.jogValues[0], 25.0f);

    rig.SetCurrent(0, 1);
    float expected = 25.0f;
    for (int tick = 0; tick < 12; ++tick) {
        expected /= 2;
        rig.jogValues[0] = 0.0f;
        ASSERT_TRUE(rig.Tick());
        EXPECT_FLOAT_EQ(rig.jogValues[0], expected) << "cycle " << tick;
    }

    // Switching force control off leaves the values alone from then on.
    rig.dynamics.m_ForceControlOn.store(false);
    rig.SetCurrent(0, 20);
    rig.jogValues[0] = 3.0f;
    for (int tick = 0; tick < 5; ++tick)
        ASSERT_TRUE(rig.Tick());
    EXPECT_EQ(rig.jogValues[0], 3.0f);
}

// The check with the three-axis model and both logs on, at every cycle:
// no heap allocation on the cycle's thread.
TEST_F(DynamicControlUpdateTest, UpdateAllocatesNothing)
{
    DynamicsRig rig(WriteRobotFile(
        "<Dynamic DynamicType=\"3Axis\" LogInterval=\"0\" LogIntervalFile=\"0\"><Lagrangian3Axes Mass1=\"2\" "
        "JointLength1=\"300\" Friction1=\"0.5\"/><DynamicAxis AxisIndex=\"0\" JogEnabled=\"1\" StopEnabled=\"1\" "
        "StopForce=\"1e9\"/><DynamicAxis AxisIndex=\"1\" JogEnabled=\"1\"/><DynamicAxis AxisIndex=\"2\" "
        "StopEnabled=\"1\" StopForce=\"1e9\"/></Dynamic>"));
    rig.dynamics.m_ForceControlOn.store(true);
    rig.Enable(true);
    rig.state.hardwareStateString = "NoError";
    const auto sinceEnable = 10s;
    {
        AllocationCounter counter;
        for (int tick = 0; tick < 100; ++tick) {
            rig.clock.Advance(10ms);
            rig.state.targetJointPos[1] = static_cast<float>(tick) * 0.1f;
            rig.state.jointCurrents[0] = tick % 7;
            rig.jogValues.fill(0.0f);
            ASSERT_TRUE(rig.dynamics.Update(rig.state, rig.jogValues, sinceEnable));
        }
        EXPECT_EQ(counter.Count(), 0u);
    }
    rig.dynamics.WaitForLogWriter();
}

} // namespace
} // namespace ZorvanTest
