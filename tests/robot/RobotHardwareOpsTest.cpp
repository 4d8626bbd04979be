// The hardware operations on the simulated protocol: enabling against the
// emergency stop, the brake around enabling and disabling, reset, the
// referencing requests, zero torque, the brake setter and the output-table
// conversions.

#include "RobotProgramTestSupport.h"

#include "config/StateSingleton.h"
#include "support/RobotMasterTestAccess.h"

namespace ZorvanTest {
namespace {

using Zorvan::DOutTargetState;
using Zorvan::Logging::LogLevel;
using Zorvan::Programs::IPO;

class RobotHardwareOpsTest : public ArmTest {
protected:
    // Not in simulation (so that the emergency stop counts): the robot file
    // names a real protocol, the recording simulated one replaces it.
    void BuildReal() { Build(ArmHome, "QTXCANV2", "<Referencing Mandatory=\"false\"/>"); }
};

// Enabling is refused while the stop input is low or released less than its
// delay ago; the busy section lasts its 20 + 1 ms all the same.
TEST_F(RobotHardwareOpsTest, EnablingIsRefusedWhileTheEmergencyStopIsActive)
{
    BuildReal();
    ASSERT_FALSE(robot->IsSimulation());
    robot->SetEStopDIn(3);
    robot->SetEStopDelayMs(100);
    robot->EnableMotors(false);
    Tick();
    EXPECT_TRUE(robot->IsEStopDetected()); // never seen high
    ClearSleeps();
    DrainRelay();
    sim->ClearCalls();
    std::string refusal;
    EXPECT_FALSE(robot->EnableMotors(true, &refusal));
    EXPECT_EQ(refusal, "e-stop is detected");
    EXPECT_EQ(Lines(LogLevel::WARN),
              (std::vector<std::string>{"RobotMaster: Can not enable motors, e-stop is detected!"}));
    EXPECT_EQ(sim->Count("EnableMotors(true)"), 0);
    EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{20ms, 1ms}));
    EXPECT_EQ(sleepsWhileNotBusy, 0);
    EXPECT_FALSE(robot->IsHardwareBusy());

    sim->inputs[3] = true; // released
    Tick();
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "RobotMaster: ***** ESTOP RELEASED! ***** Further delay 100 ms"));
    clock.Advance(99ms);
    robot->EnableMotors(true);
    EXPECT_EQ(sim->Count("EnableMotors(true)"), 0);
    clock.Advance(2ms);
    EXPECT_TRUE(robot->EnableMotors(true));
    EXPECT_EQ(sim->Count("EnableMotors(true)"), 1);
    EXPECT_FALSE(robot->IsEStopDetected());

    // Falling again: outputs to their error targets and the brake applied.
    robot->SetBrakeDOut(6);
    Zorvan::RobotMasterTestAccess::SetOnError(*robot, 2, DOutTargetState::True);
    robot->SetBrake(true, true);
    sim->inputs[3] = false;
    Tick();
    const DataTypes::RobotState state = robot->GetWorkingState();
    EXPECT_TRUE(state.dOuts[2]);
    EXPECT_FALSE(state.dOuts[6]);
    EXPECT_TRUE(robot->IsEStopDetected());
    std::string text = "NoError";
    robot->AddRMErrorCodes(text);
    EXPECT_EQ(text, "ESTOP");
}

// Enabling releases the brake only after its delay and in a good hardware
// state; disabling applies it before the drives let go.
TEST_F(RobotHardwareOpsTest, BrakeIsReleasedAfterTheDelayAndAppliedBeforeDisabling)
{
    Build();
    robot->SetBrakeDOut(5);
    robot->SetBrakeDelayMs(300);
    bool brakeOutputWhenDisabled = true;
    sim->onCall = [&](const std::string& call) {
        if (call == "EnableMotors(false)")
            brakeOutputWhenDisabled = robot->GetWorkingState().dOuts[5];
    };
    robot->EnableMotors(true);
    EXPECT_TRUE(robot->IsBrakeReleasePending());
    EXPECT_TRUE(robot->IsBrakeActive());
    Tick(75); // 300 ms
    EXPECT_TRUE(robot->IsBrakeActive());
    Tick();
    EXPECT_FALSE(robot->IsBrakeActive());
    EXPECT_FALSE(robot->IsBrakeReleasePending());

    robot->EnableMotors(false);
    EXPECT_FALSE(brakeOutputWhenDisabled);
    EXPECT_TRUE(robot->IsBrakeActive());

    // A release request in a bad state waits for a good one.
    sim->shortError = "_MNE_LAG";
    robot->EnableMotors(true);
    Tick(100);
    EXPECT_TRUE(robot->IsBrakeActive());
    EXPECT_TRUE(robot->IsBrakeReleasePending());
    sim->shortError.clear();
    Tick(2);
    EXPECT_FALSE(robot->IsBrakeActive());
}

// As right after start-up: the position stream listens and is the motion
// source, but no client is connected, so nothing can move the arm. At rest,
// with the motors off, in the brake's delay and after its release, a
// narrowing of the limits and of the virtual box is taken.
TEST_F(RobotHardwareOpsTest, AStandingArmTakesANarrowingWhileTheStreamHasNoClient)
{
    Build();
    robot->SetBrakeDOut(5);
    robot->SetBrakeDelayMs(300);
    robot->SetPositionInterfacePort(FreeLoopbackPort());
    robot->StartPositionInterface();
    ASSERT_TRUE(WaitUntil([&] { return robot->IsPositionInterfaceStarted(); }));
    robot->UsePositionInterface(true);
    Zorvan::Kinematic::JointLimits wide{};
    robot->GetKinematic()->GetMinMaxValues(wide);
    const auto narrowed = [&](float by) {
        Zorvan::Kinematic::JointLimits limits = wide;
        limits[0] = {wide[0][0] + by, wide[0][1] - by};
        return limits;
    };
    struct Moment {
        const char* name;
        std::function<void()> reach;
    };
    const Moment moments[] = {
        {"motors off", [&] { Tick(3); }},
        {"in the brake's delay",
         [&] {
             robot->EnableMotors(true);
             Tick(10);
             ASSERT_TRUE(robot->IsBrakeActive());
         }},
        {"brake released",
         [&] {
             Tick(80);
             ASSERT_FALSE(robot->IsBrakeActive());
         }},
    };
    float by = 0.0f;
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        moment.reach();
        by += 1.0f;
        std::string refusal;
        EXPECT_TRUE(robot->SetMinMaxValues(narrowed(by), &refusal)) << refusal;
        EXPECT_TRUE(robot->SetVirtualBox(true, {-5000.0f + 10 * by, -5000, -5000}, {5000, 5000, 5000}, &refusal))
            << refusal;
    }
    robot->StopPositionInterface();
}

// Reset before enabling unless the state is one of the four plain ones.
TEST_F(RobotHardwareOpsTest, ResetEnableMotorsResetsOnlyAfterAnError)
{
    // With every drive enabled and in order there is nothing to enable (an
    // enable would hold up the cycle's exchange under a moving arm).
    struct Case {
        const char* state;
        int resets;
        int enables;
    };
    for (const Case& c :
         {Case{"_MNE", 0, 1}, Case{"MNE", 0, 1}, Case{"NoError", 0, 0}, Case{"_ESTOP", 1, 1}, Case{"_LAG", 1, 1}}) {
        SCOPED_TRACE(c.state);
        Build();
        sim->shortError = c.state;
        Tick();
        sim->ClearCalls();
        robot->ResetEnableMotors();
        EXPECT_EQ(sim->Count("ResetError"), c.resets);
        EXPECT_EQ(sim->Count("EnableMotors(true)"), c.enables);
        if (c.enables > 0) {
            ASSERT_FALSE(sim->Calls().empty());
            EXPECT_EQ(sim->Calls().back(), "EnableMotors(true)");
        }
        robot.reset();
    }
}

// Reset: every target takes its actual position, except a velocity-mode
// external axis, which stays at 0.
TEST_F(RobotHardwareOpsTest, ResetTakesTheActualPositionsAndKeepsAVelocityAxisAtZero)
{
    Build();
    Zorvan::Hardware::ExternalAxis velocityAxis;
    velocityAxis.m_Number = 0;
    velocityAxis.m_MotionMode = Zorvan::Hardware::ExternalAxis::Velocity;
    velocityAxis.m_CanId = 112;
    velocityAxis.m_GearScale = 100;
    velocityAxis.m_VelMax = 50;
    robot->SetExternalAxis(velocityAxis);
    Zorvan::Hardware::ExternalAxis positionAxis = velocityAxis;
    positionAxis.m_Number = 1;
    positionAxis.m_MotionMode = Zorvan::Hardware::ExternalAxis::Position;
    positionAxis.m_CanId = 128;
    robot->SetExternalAxis(positionAxis);
    sim->actualOffset = {1, -2, 3, -4, 5, -6, 7, 8, 0};
    Tick();
    const DataTypes::RobotState before = robot->GetWorkingState();
    robot->Reset();
    const DataTypes::RobotState after = robot->GetWorkingState();
    for (std::size_t j = 0; j < 9; ++j) {
        if (j == 6)
            EXPECT_EQ(after.targetJointPos[j], 0.0f);
        else
            EXPECT_EQ(after.targetJointPos[j], before.actualJointPos[j]) << j;
    }
    EXPECT_FLOAT_EQ(after.targetJointPos[1], static_cast<float>(ArmHome[1]) - 2.0f);
    EXPECT_EQ(sim->Calls().back(), "ResetError");
}

// Reference-all refused (the motors off, a program running) touches
// nothing and says why: the reason to the caller, a WARN line and a
// message on the display and to the clients. With the motors on it
// prepares the request the cycle carries out.
TEST_F(RobotHardwareOpsTest, ReferenceAllJointsRefusedSaysWhy)
{
    Build();
    robot->EnableMotors(false);
    ClearSleeps();
    sim->ClearCalls();
    DrainRelay();
    std::vector<std::string> messages;
    Zorvan::StateSingleton::Instance().m_ServerMessageCallback = [&](const std::string& text) {
        messages.push_back(text);
    };
    std::string refusal;
    EXPECT_FALSE(robot->ReferenceAllJoints(false, &refusal));
    EXPECT_EQ(refusal, "motors not enabled");
    EXPECT_EQ(Lines(LogLevel::WARN),
              (std::vector<std::string>{"RobotMaster: Can not reference all joints, motors not enabled"}));
    EXPECT_EQ(messages, (std::vector<std::string>{"Can not reference, motors not enabled!"}));
    EXPECT_TRUE(Sleeps().empty());
    EXPECT_TRUE(sim->Calls().empty());
    EXPECT_FALSE(robot->IsReferenceAllRequested());

    robot->EnableMotors(true);
    sim->ClearCalls();
    EXPECT_TRUE(robot->ReferenceAllJoints(false));
    EXPECT_TRUE(robot->IsReferenceAllRequested());
    EXPECT_EQ(sim->Calls(), (std::vector<std::string>{"ReferenceReset", "EnableMotors(true)"}));

    robot->GetIPO().SetReplayRunning(true);
    DrainRelay();
    messages.clear();
    EXPECT_FALSE(robot->ReferenceAllJoints(true, &refusal));
    EXPECT_EQ(refusal, "can not reference while program is running");
    EXPECT_EQ(Lines(LogLevel::WARN),
              (std::vector<std::string>{"Referencing all joints requested but program is running - not referencing"}));
    EXPECT_EQ(messages, (std::vector<std::string>{"Can not reference, program is running!"}));
    robot->GetIPO().SetReplayRunning(false);
    Zorvan::StateSingleton::Instance().m_ServerMessageCallback = nullptr;
}

// ReferenceJoint by the display's joint index: 6 to 8 are external axes as
// far as they exist, 9 and beyond is out of range.
TEST_F(RobotHardwareOpsTest, ReferenceJointByIndex)
{
    struct Case {
        int index;
        int externalAxes;
        int referencedExternal; // -1: none
        const char* warning;
    };
    const Case cases[] = {
        {6, 1, 0, nullptr},   {7, 1, -1, nullptr},
        {7, 2, 1, nullptr},   {8, 2, -1, nullptr},
        {2, 0, -2, nullptr}, // -2: robot axis 2
        {-1, 0, -1, nullptr}, {9, 3, -1, "Tried referencing but joint index 9 is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        SCOPED_TRACE(c.externalAxes);
        Build();
        for (int e = 0; e < c.externalAxes; ++e) {
            Zorvan::Hardware::ExternalAxis axis;
            axis.m_Number = e;
            axis.m_CanId = 112 + 16 * e;
            axis.m_GearScale = 100;
            robot->SetExternalAxis(axis);
        }
        DrainRelay();
        std::vector<std::string> messages;
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = [&](const std::string& text) {
            messages.push_back(text);
        };
        robot->ReferenceJoint(c.index);
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = nullptr;
        if (c.referencedExternal == -1) {
            EXPECT_TRUE(sim->referenced.empty());
            EXPECT_TRUE(messages.empty());
        } else {
            ASSERT_EQ(sim->referenced.size(), 1u);
            EXPECT_EQ(sim->referenced[0],
                      c.referencedExternal == -2 ? sim->GetRobotAxis(2).get()
                                                 : sim->GetExternalAxis(c.referencedExternal).get());
            // The display name: A3 for robot joint 2, E1/E2 for the external axes.
            EXPECT_EQ(messages,
                      (std::vector<std::string>{c.referencedExternal == -2
                                                    ? std::string("Ref Joint A3")
                                                    : "Ref Joint E" + std::to_string(c.referencedExternal + 1)}));
        }
        const std::vector<std::string> warnings = Lines(LogLevel::WARN);
        EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
        robot.reset();
    }
}

// With the brake applied a joint is not referenced.
TEST_F(RobotHardwareOpsTest, ReferenceJointIsRefusedWhileTheBrakeIsApplied)
{
    Build();
    robot->SetBrakeDOut(4);
    DrainRelay();
    robot->ReferenceJoint(Zorvan::Kinematic::AxisType::Robot, 1);
    EXPECT_TRUE(sim->referenced.empty());
    EXPECT_EQ(Lines(LogLevel::ERROR), (std::vector<std::string>{"Can not reference joint A2, brake active"}));
    robot->SetBrake(true, true);
    robot->ReferenceJoint(Zorvan::Kinematic::AxisType::Robot, 1);
    ASSERT_EQ(sim->referenced.size(), 1u);
    EXPECT_EQ(sim->referenced[0], sim->GetRobotAxis(1).get());
}

// A second switch-on touches no axis; off puts the axes back to position
// control.
TEST_F(RobotHardwareOpsTest, ZeroTorqueModeSwitchesOnlyTheAllowedAxesOnce)
{
    Build();
    using Mode = Zorvan::Hardware::AxisModule::ControlMode;
    EXPECT_TRUE(robot->IsZeroTorqueAllowed());
    EXPECT_TRUE(robot->SetZeroTorqueMode(true));
    EXPECT_EQ(sim->GetRobotAxis(1)->m_ControlMode.load(), Mode::ZeroTorque); // A2 of the robot file
    EXPECT_EQ(sim->GetRobotAxis(0)->m_ControlMode.load(), Mode::Position);
    sim->GetRobotAxis(1)->m_ControlMode.store(Mode::Position); // marker
    DrainRelay();
    EXPECT_TRUE(robot->SetZeroTorqueMode(true));
    EXPECT_EQ(sim->GetRobotAxis(1)->m_ControlMode.load(), Mode::Position);
    EXPECT_TRUE(DrainRelay().empty());
    sim->GetRobotAxis(1)->m_ControlMode.store(Mode::ZeroTorque);
    EXPECT_FALSE(robot->SetZeroTorqueMode(false));
    EXPECT_EQ(sim->GetRobotAxis(1)->m_ControlMode.load(), Mode::Position);
    std::vector<bool> axes;
    robot->GetZeroTorqueableAxes(axes);
    EXPECT_EQ(axes.size(), 16u);
    EXPECT_TRUE(axes[1]);
    EXPECT_FALSE(axes[0]);
}

// The brake setter on an output outside 0..63 does nothing and says nothing.
TEST_F(RobotHardwareOpsTest, SetBrakeWithoutABrakeOutputDoesNothing)
{
    for (const int channel : {-1, 64}) {
        SCOPED_TRACE(channel);
        Build();
        robot->SetBrakeDOut(channel);
        const DataTypes::RobotState before = robot->GetWorkingState();
        DrainRelay();
        for (const bool release : {true, false})
            for (const bool immediate : {true, false})
                robot->SetBrake(release, immediate);
        EXPECT_EQ(robot->GetWorkingState(), before);
        EXPECT_TRUE(DrainRelay().empty());
        EXPECT_FALSE(robot->IsBrakeReleasePending());
        EXPECT_FALSE(robot->IsBrakeActive());
        robot.reset();
    }
}

TEST(DOutTargetStateTest, Conversions)
{
    struct Case {
        DOutTargetState state;
        unsigned number;
        const char* text;
    };
    for (const Case& c : {Case{DOutTargetState::True, 1, "True"}, Case{DOutTargetState::False, 0, "False"},
                          Case{DOutTargetState::NoChange, 2, "NoChange"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Zorvan::DOutTargetStateToUInt(c.state), c.number);
        EXPECT_EQ(Zorvan::DOutTargetStateToString(c.state), c.text);
        EXPECT_EQ(Zorvan::DOutTargetStateFromString(c.text), c.state);
        EXPECT_EQ(Zorvan::DOutTargetStateFromUInt(c.number), c.state);
    }
    struct Parse {
        unsigned number;
        DOutTargetState state;
    };
    for (const Parse& p : {Parse{3, DOutTargetState::NoChange}, Parse{4, DOutTargetState::False},
                           Parse{5, DOutTargetState::True}, Parse{0xFFFFFFFEu, DOutTargetState::NoChange}})
        EXPECT_EQ(Zorvan::DOutTargetStateFromUInt(p.number), p.state) << p.number;
    struct Text {
        const char* text;
        DOutTargetState state;
    };
    for (const Text& t : {Text{"TRUE", DOutTargetState::True}, Text{"fAlSe", DOutTargetState::False},
                          Text{"", DOutTargetState::NoChange}, Text{"yes", DOutTargetState::NoChange},
                          Text{" true", DOutTargetState::NoChange}})
        EXPECT_EQ(Zorvan::DOutTargetStateFromString(t.text), t.state) << t.text;

    std::array<DOutTargetState, 64> targets;
    targets.fill(DOutTargetState::NoChange);
    targets[0] = DOutTargetState::True;
    targets[1] = DOutTargetState::False;
    std::array<bool, 64> outputs{};
    outputs[1] = true;
    outputs[2] = true;
    Zorvan::ApplyDOutTargets(targets, outputs);
    EXPECT_TRUE(outputs[0]);
    EXPECT_FALSE(outputs[1]);
    EXPECT_TRUE(outputs[2]);
}

} // namespace
} // namespace ZorvanTest
