// The QTX protocol's cyclic exchange: the frames it sends, when it skips,
// the no-reply supervision, gear play, the gap and the allocation-free
// steady state.

#include "QtxTestRig.h"

#include "config/StateSingleton.h"

#include "support/AllocationCounter.h"

#include <limits>

using testing::ElementsAreArray;
using Zorvan::operationMode;
using Zorvan::StateSingleton;
using ZorvanTest::FramesTo;

namespace {

// Two wheels, on 0xA0 and 0xB0.
std::shared_ptr<Wheels> TwoWheels() { return std::make_shared<Wheels>(std::vector<int>{0xA0, 0xB0}, 10.0f); }

class QtxCycleTest : public QtxTest {
protected:
    void SetUp() override
    {
        QtxTest::SetUp();
        rig.StartEmulated("Robot6.xml");
        // Enabled axes take their commands (a disabled one gets where it
        // stands); the counter starts over.
        rig.EnableWhereTheyStand();
        rig.qtx->SetMessageCounter(0);
        rig.waits.clear();
    }
    // The configured modules emulated afresh, enabled (standing at 0).
    void EmulateEnabled()
    {
        rig.EmulateConfiguredModules();
        const auto lists = rig.qtx->GetModuleLists();
        // As if the enable had gone to them (a list change before switched
        // them off).
        auto enable = [&](Zorvan::Hardware::CanV2Module& module) {
            rig.emulator.Update(static_cast<unsigned>(module.m_CanId.GetValue()),
                                [](auto& emulated) { emulated.errorBits = 0; });
            module.m_DisableSent = false;
        };
        lists->ForEachModule(enable, enable);
    }

    // Cycles until the modules added since the enable (standing at 0,
    // commanded there) take their commands: the first makes them answer
    // where they stand, the second starts their command there. The counter
    // starts over.
    void HearAddedModules()
    {
        rig.Cycle();
        rig.Cycle();
        rig.TakeSent();
        rig.qtx->SetMessageCounter(0);
    }

    // Frames of one cycle.
    std::vector<CanMessage> CycleFrames()
    {
        rig.Cycle();
        return rig.TakeSent();
    }
};

} // namespace

TEST_F(QtxCycleTest, PositionFramesCarryTicksVelocityCounterAndOutputs)
{
    rig.Axis(0)->m_GearZero = 1000;
    rig.state.targetJointPos[0] = 2.5f;
    rig.state.targetJointPos[1] = -1.0f;
    const auto sent = CycleFrames();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_THAT(FramesTo(sent, 0x10), ElementsAre(Bytes{0x14, 128, 0x00, 0x00, 0x04, 0xE2, 1, 0}));
    EXPECT_THAT(FramesTo(sent, 0x20), ElementsAre(Bytes{0x14, 128, 0xFF, 0xFF, 0xFF, 0x9C, 1, 0}));
    EXPECT_EQ(rig.Axis(0)->m_TargetPosition, 2.5);
    // The emulated modules moved there and answered.
    EXPECT_EQ(rig.emulator.Get(0x10).positionTicks, 1250);
    EXPECT_EQ(rig.state.actualJointPos[0], 2.5f);
    EXPECT_EQ(rig.state.actualJointPos[1], -1.0f);

    // Velocity byte from the last velocity the axis was driven with,
    // wrapped as the firmware expects it.
    const std::pair<double, int> velocityBytes[] = {{40, 138}, {-600, 0}, {600, 22}, {0, 128}};
    for (const auto& [velocity, byte] : velocityBytes) {
        rig.Axis(2)->m_TargetVelocity = velocity;
        EXPECT_EQ(FramesTo(CycleFrames(), 0x30).at(0).at(1), byte) << velocity;
    }
}

TEST_F(QtxCycleTest, FramesByControlModeAndModuleKind)
{
    rig.qtx->AddExternalJoint(External(0x70, ExternalAxis::Velocity, 30, 10), -1);
    rig.qtx->AddTool(DeviceID(0x90u), 100, 0, 0);
    rig.qtx->AddPlatform(TwoWheels());
    rig.qtx->AddDIOModule(DeviceID(0x200u), 8, 8, -1);
    EmulateEnabled();
    rig.Axis(2)->m_ControlMode = AxisModule::ZeroTorque;
    rig.Axis(3)->m_ControlMode = AxisModule::Torque;
    HearAddedModules();

    rig.state.setpointJointVel[6] = 50;
    rig.state.velocityOverride = 50;
    rig.state.targetToolAxes[0] = 0.5f;
    rig.state.targetPlatformAxes[1] = -2;
    const auto sent = CycleFrames();
    std::vector<int> order;
    for (const CanMessage& frame : sent)
        order.push_back(frame.GetId().GetValue());
    EXPECT_THAT(order, ElementsAre(0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x90, 0xA0, 0xB0, 0x200));

    EXPECT_THAT(FramesTo(sent, 0x30), ElementsAre(Bytes{0x16, 0x00, 0x00, 1}));
    EXPECT_THAT(FramesTo(sent, 0x40), ElementsAre(Bytes{0x16, 0x00, 0x00, 1}));
    EXPECT_THAT(FramesTo(sent, 0x70), ElementsAre(Bytes{0x25, 0x00, 0x96, 1})); // 50 -> 30 -> 15 -> 150
    EXPECT_EQ(rig.qtx->GetExternalAxis(0)->m_TargetVelocity, 15);
    EXPECT_THAT(FramesTo(sent, 0x90), ElementsAre(Bytes{0x14, 128, 0, 0, 0, 50, 1, 0}));
    EXPECT_THAT(FramesTo(sent, 0xB0), ElementsAre(Bytes{0x14, 128, 0xFF, 0xFF, 0xFF, 0xEC, 1, 0}));
    EXPECT_THAT(FramesTo(sent, 0x200), ElementsAre(Bytes{0x14, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_TRUE(rig.emulator.Get(0x30).zeroTorque);
    EXPECT_EQ(rig.emulator.Get(0x70).velocityValue, 150);
    EXPECT_EQ(rig.state.actualToolAxes[0], 0.5f);
    EXPECT_EQ(rig.state.actualPlatformAxes[1], -2.0f);

    // An axis without a velocity limit (robot joints) is always sent 0.
    rig.Axis(4)->m_ControlMode = AxisModule::Velocity;
    rig.state.setpointJointVel[4] = 80;
    EXPECT_THAT(FramesTo(CycleFrames(), 0x50), ElementsAre(Bytes{0x25, 0x00, 0x00, 2}));
}

TEST_F(QtxCycleTest, VelocitySaturatesInsteadOfTurningTheAxisAround)
{
    rig.qtx->AddExternalJoint(External(0x70, ExternalAxis::Velocity, 5000, 10), -1);
    rig.emulator.AddAxis(0x70);
    rig.state.setpointJointVel[6] = 4000; // 40000 ticks/s: beyond the 16-bit field
    EXPECT_THAT(FramesTo(CycleFrames(), 0x70), ElementsAre(Bytes{0x25, 0x7F, 0xFF, 1}));
    rig.state.setpointJointVel[6] = -4000;
    EXPECT_THAT(FramesTo(CycleFrames(), 0x70), ElementsAre(Bytes{0x25, 0x80, 0x00, 2}));
    EXPECT_EQ(rig.emulator.Get(0x70).velocityValue, -32768);
}

TEST_F(QtxCycleTest, NotANumberRepeatsTheLastTargetAndInfinitySaturates)
{
    rig.Axis(0)->m_GearZero = 1000;
    rig.qtx->AddTool(DeviceID(0x90u), 100, 0, 0);
    rig.qtx->AddExternalJoint(External(0x70, ExternalAxis::Velocity, 30, 10), -1);
    EmulateEnabled();
    HearAddedModules();
    rig.state.targetJointPos[0] = 2.5f;
    rig.state.targetToolAxes[0] = 0.5f;
    rig.state.setpointJointVel[6] = 20;
    const auto first = CycleFrames();
    EXPECT_THAT(FramesTo(first, 0x70), ElementsAre(Bytes{0x25, 0x00, 0xC8, 1}));

    // A NaN set-point commands no move (it became tick 0: a jump to
    // -GearZero / GearScale): the frame repeats the last target.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    rig.state.targetJointPos[0] = nan;
    rig.state.targetToolAxes[0] = nan;
    rig.state.setpointJointVel[6] = nan;
    const auto sent = CycleFrames();
    EXPECT_THAT(FramesTo(sent, 0x10), ElementsAre(Bytes{0x14, 128, 0x00, 0x00, 0x04, 0xE2, 2, 0})); // 1250 ticks
    EXPECT_THAT(FramesTo(sent, 0x90), ElementsAre(Bytes{0x14, 128, 0x00, 0x00, 0x00, 0x32, 2, 0}));
    EXPECT_THAT(FramesTo(sent, 0x70), ElementsAre(Bytes{0x25, 0x00, 0x00, 2})); // a velocity axis stops
    EXPECT_EQ(rig.Axis(0)->m_TargetPosition, 2.5);
    EXPECT_EQ(rig.state.actualJointPos[0], 2.5f);
    EXPECT_EQ(rig.state.actualToolAxes[0], 0.5f);

    // Infinite targets keep saturating at the end of the tick range.
    rig.state.targetJointPos[0] = std::numeric_limits<float>::infinity();
    rig.state.targetJointPos[1] = -std::numeric_limits<float>::infinity();
    const auto saturated = CycleFrames();
    EXPECT_THAT(FramesTo(saturated, 0x10), ElementsAre(Bytes{0x14, 128, 0x7F, 0xFF, 0xFF, 0xFF, 3, 0}));
    EXPECT_THAT(FramesTo(saturated, 0x20), ElementsAre(Bytes{0x14, 128, 0x80, 0x00, 0x00, 0x00, 3, 0}));
}

TEST_F(QtxCycleTest, DigitalOutputsOnTheirModules)
{
    for (unsigned j = 0; j < 6; ++j)
        rig.qtx->AddDIOModule(DeviceID(0x200u + 0x10u * j), 8, 8, -1);
    rig.EmulateConfiguredModules();
    Zorvan::Hardware::HardwareProtocol::DigitalValues outputs{};
    for (unsigned n : {0u, 9u, 10u, 17u, 20u, 27u, 28u, 62u, 63u})
        outputs[n] = true;
    rig.qtx->SetDigitalOutputs(outputs);
    EXPECT_EQ(rig.Axis(0)->m_DigitalOutputs.load(), 0x201u);
    EXPECT_EQ(rig.Axis(3)->m_DigitalOutputs.load(), 0x81u);
    EXPECT_EQ(rig.Dio(0)->m_DigitalOutputs.load(), 0x181u);
    EXPECT_EQ(rig.Dio(4)->m_DigitalOutputs.load(), 0xCu);
    EXPECT_EQ(rig.Dio(5)->m_DigitalOutputs.load(), 0u);

    rig.TakeSent();
    const auto sent = CycleFrames();
    EXPECT_EQ(FramesTo(sent, 0x10).at(0).at(7), 0x01);
    EXPECT_EQ(FramesTo(sent, 0x40).at(0).at(7), 0x81);
    EXPECT_EQ(FramesTo(sent, 0x20).at(0).at(7), 0x00);
    EXPECT_EQ(FramesTo(sent, 0x200).at(0).at(7), 0x81);
    EXPECT_EQ(FramesTo(sent, 0x240).at(0).at(7), 0x0C);
    EXPECT_EQ(rig.emulator.Get(0x240).outputs, 0x0C);

    // Each call replaces the whole word.
    outputs.fill(false);
    outputs[12] = true;
    rig.qtx->SetDigitalOutputs(outputs);
    EXPECT_EQ(rig.Axis(0)->m_DigitalOutputs.load(), 0u);
    EXPECT_EQ(rig.Axis(3)->m_DigitalOutputs.load(), 0x4u);
}

TEST_F(QtxCycleTest, MessageCounterRunsOneTo254ThenZero)
{
    std::vector<int> counters;
    for (int cycle = 0; cycle < 256; ++cycle)
        counters.push_back(FramesTo(CycleFrames(), 0x10).at(0).at(6));
    std::vector<int> expected;
    for (int cycle = 1; cycle <= 256; ++cycle)
        expected.push_back(cycle % 255);
    EXPECT_EQ(counters, expected);
    EXPECT_THAT(counters, Not(Contains(255)));
}

TEST_F(QtxCycleTest, CycleSkippedWhileDisconnectedBlockedOrTheListsAreChanged)
{
    rig.Cycle();
    rig.TakeSent();
    ASSERT_EQ(rig.qtx->MessageCounter(), 1);

    rig.qtx->BlockCyclicMessages(true);
    rig.Cycle();
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
    rig.qtx->BlockCyclicMessages(false);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                ElementsAre("QTXCANv2: Blocking cyclic messages", "QTXCANv2: Unblocking cyclic messages"));

    {
        const HeldOnAnotherThread held([&] { return std::unique_lock(rig.qtx->Mutex()); });
        rig.Cycle();
        EXPECT_THAT(rig.TakeSent(), IsEmpty());
    }

    rig.qtx->Disconnect();
    rig.Cycle();
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
    EXPECT_EQ(rig.qtx->MessageCounter(), 1);

    rig.qtx->Connect();
    rig.TakeSent();
    rig.Cycle();
    EXPECT_EQ(FramesTo(rig.TakeSent(), 0x10).at(0).at(6), 2);
}

TEST_F(QtxCycleTest, SilentBusDisconnectsAfter101CyclesOutsideBridgeMode)
{
    for (unsigned id = 0x10; id <= 0x60; id += 0x10)
        rig.emulator.Update(id, [](auto& module) { module.silent = true; });
    DrainRelay();
    for (int cycle = 0; cycle < 100; ++cycle)
        rig.Cycle();
    EXPECT_TRUE(rig.qtx->GetConnectionStatus());
    EXPECT_EQ(rig.qtx->NoReplyCycles(), 100);
    EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::ModuleDead);
    rig.Cycle();
    EXPECT_FALSE(rig.qtx->GetConnectionStatus());
    EXPECT_EQ(rig.qtx->NoReplyCycles(), 0);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Did not receive any reply in 101 cycles, disconnecting"));
    rig.Cycle(); // disconnected: nothing more, and the modules show the dead bus once read
    EXPECT_EQ(rig.TakeSent().size(), 606u);

    // In CAN-bridge mode another master owns the bus: no disconnection.
    rig.qtx->Connect();
    StateSingleton::Instance().m_OperationMode.store(operationMode::CANBridge);
    for (int cycle = 0; cycle < 150; ++cycle)
        rig.Cycle();
    EXPECT_TRUE(rig.qtx->GetConnectionStatus());
    EXPECT_EQ(rig.qtx->NoReplyCycles(), 150);
    ResetState();

    // One answer resets the count.
    rig.emulator.Update(0x30, [](auto& module) { module.silent = false; });
    rig.Cycle();
    EXPECT_EQ(rig.qtx->NoReplyCycles(), 0);
}

TEST_F(QtxCycleTest, GearPlayCompensation)
{
    AxisModuleCanV2& axis = *rig.Axis(0);
    axis.m_GearPlay = 0.5f;
    axis.m_GearPlayInc = 0.1f;
    rig.qtx->SetNoError(true);
    ZorvanTest::TestQtx& qtx = *rig.qtx;

    std::vector<float> offsets;
    float target = 0;
    for (int step = 0; step < 7; ++step) {
        target += 0.2f;
        const float sent = qtx.CompensateGearPlay(axis, target);
        offsets.push_back(sent - target);
        EXPECT_EQ(axis.m_TargetPosition, target);
    }
    EXPECT_THAT(offsets,
                ElementsAre(testing::FloatNear(0.1f, 1e-6f), testing::FloatNear(0.2f, 1e-6f),
                            testing::FloatNear(0.3f, 1e-6f), testing::FloatNear(0.4f, 1e-6f),
                            testing::FloatNear(0.5f, 1e-6f), testing::FloatNear(0.5f, 1e-6f),
                            testing::FloatNear(0.5f, 1e-6f)));
    // Back by less than the hysteresis: still up.
    qtx.CompensateGearPlay(axis, target - 0.005f);
    EXPECT_TRUE(axis.m_GearPlayDirectionUp);
    EXPECT_FLOAT_EQ(axis.m_GearPlayOffset, 0.5f);
    // Further back: the offset walks down by the increment to -0.5.
    offsets.clear();
    for (int step = 0; step < 11; ++step)
        offsets.push_back(qtx.CompensateGearPlay(axis, target - 0.1f) - (target - 0.1f));
    EXPECT_FALSE(axis.m_GearPlayDirectionUp);
    EXPECT_NEAR(offsets.front(), 0.4f, 1e-6f);
    EXPECT_NEAR(offsets.back(), -0.5f, 1e-6f);

    // Without the no-error state the target goes out unchanged.
    qtx.SetNoError(false);
    EXPECT_EQ(qtx.CompensateGearPlay(axis, 1.0f), 1.0f);

    // The compensated position is what the frame carries.
    qtx.SetNoError(true);
    rig.state.targetJointPos[0] = 1.0f;
    rig.Cycle();
    EXPECT_EQ(rig.emulator.Get(0x10).positionTicks, 100 + static_cast<int>(axis.m_GearPlayOffset * 100));

    // At 0.05 and below the state is frozen.
    AxisModuleCanV2& other = *rig.Axis(1);
    other.m_GearPlay = 0.05f;
    other.m_GearPlayInc = 0.01f;
    EXPECT_EQ(qtx.CompensateGearPlay(other, 3.0f), 3.0f);
    EXPECT_EQ(other.m_GearPlayOffset, 0.0f);
    EXPECT_EQ(other.m_GearPlayTurnPoint, 0.0f);

    // Only axes in position mode are compensated.
    axis.m_ControlMode = AxisModule::Velocity;
    EXPECT_EQ(qtx.CompensateGearPlay(axis, 7.0f), 7.0f);
}

TEST_F(QtxCycleTest, GapWaitAfterEveryFrame)
{
    rig.Cycle();
    EXPECT_THAT(rig.waits, IsEmpty()); // GapMS 0
    rig.qtx->SetGapMs(0.25f);
    rig.qtx->AddDIOModule(DeviceID(0x200u), 8, 8, -1);
    rig.waits.clear();
    rig.Cycle();
    EXPECT_THAT(rig.waits, ElementsAreArray(std::vector<QtxRig::Wait>(7, {250us, QtxRig::WaitKind::Busy})));
}

TEST_F(QtxCycleTest, SteadyStateCycleAllocatesNothing)
{
    // Six axes, an external velocity axis, a gripper, two wheels, two I/O
    // modules and the base module, all answering through the emulator on
    // this thread; the gap on (its waits only advance the fake clock).
    QtxRig full;
    full.InitFixture("Complete.xml"); // three axes and a base module
    full.qtx->AddExternalJoint(External(0x70, ExternalAxis::Velocity, 100, 10), -1);
    full.qtx->AddTool(DeviceID(0x90u), 10, 0, 0);
    full.qtx->AddPlatform(TwoWheels());
    full.qtx->AddDIOModule(DeviceID(0x200u), 8, 8, -1);
    full.qtx->AddDIOModule(DeviceID(0x210u), 8, 8, -1);
    full.EmulateConfiguredModules();
    full.emulator.SetMainBoard({true});
    full.Connect();
    full.qtx->SetNoError(true);
    full.qtx->SetWaitFunction(
        [&full](std::chrono::nanoseconds duration, QtxRig::WaitKind) { full.clock.Advance(duration); });
    full.bus->SetRecordSent(false);

    Zorvan::Hardware::HardwareProtocol::DigitalValues outputs{};
    Zorvan::Hardware::HardwareProtocol::DigitalValues inputs{};
    DataTypes::RobotState state;
    state.velocityOverride = 100;
    const auto base = full.qtx->GetBaseModule();
    auto cycle = [&](int n) {
        state.targetJointPos[0] = static_cast<float>(n % 100) * 0.1f;
        state.setpointJointVel[6] = static_cast<float>(n % 7);
        outputs[20 + n % 8] = !outputs[20 + n % 8];
        full.qtx->SetDigitalOutputs(outputs);
        full.qtx->SetJoints(state);
        full.qtx->GetJoints(&state);
        full.qtx->GetDigitalInputs(inputs);
        if (n % 50 == 0) { // a reader of the base readings
            base->GetBaseInputVoltageFilteredAvg();
            base->GetBaseInputCurrentFilteredAvg();
        }
    };
    for (int n = 0; n < 400; ++n)
        cycle(n);
    DrainRelay();

    ZorvanTest::AllocationCounter allocations;
    for (int n = 0; n < 400; ++n) // includes the periodic temperature and referencing reads
        cycle(n);
    EXPECT_EQ(allocations.Count(), 0u);
    EXPECT_THAT(DrainRelay(), IsEmpty()); // nothing logged on the success path
    EXPECT_EQ(full.Axis(0)->m_ErrorCode.load(), JointErrorCode::MotorNotEnabled);
    EXPECT_NE(full.emulator.Get(0x210).cyclicFrames, 0u);
}
