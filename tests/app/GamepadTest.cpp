// The gamepad driven through a FIFO of joystick records: buttons and their
// actions, sticks and jog values, the end of the reader and reconnection,
// and the reader against the main loop.

#include "GamepadTestSupport.h"

#include "support/AllocationCounter.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using testing::ElementsAre;
using testing::ElementsAreArray;
using Zorvan::Logging::LogLevel;
using Zorvan::PkgJoystick::JButtons;
using Zorvan::PkgJoystick::JoystickException;
using Zorvan::PkgJoystick::JsEvent;
using ZorvanTest::GamepadRig;
using ZorvanTest::MotionMode;
using ZorvanTest::WaitFor;

namespace {

// CSL-Wired: shift B7, override down B4, up B5, toggle motion B6; logical
// axis 0 on A1 (negated), 1 on A0, 2 on A3 (negated), 3 on A2.
constexpr const char* kWired = R"(Type="CSL-Wired")";

class GamepadTest : public testing::Test {
protected:
    void SetUp() override { ZorvanTest::DrainRelay(); }
};

} // namespace

TEST_F(GamepadTest, OverrideStepsUpAndDown)
{
    // The step depends on the current value: 5 goes down by 1 to 4, 12 by 5 to 7, and 100 by 10 to
    // 90. Results are held within 0 to 100, so 0.5 ends at 0 and not at -0.5.
    struct Case {
        float before;
        int button; // 5 up, 4 down
        float after;
        const char* line;
    };
    const Case cases[] = {
        {100.0f, 5, 100.0f, "Joystick: Changing override to 100%"},
        {15.0f, 5, 20.0f, "Joystick: Changing override to 20%"},
        {95.0f, 5, 100.0f, "Joystick: Changing override to 100%"},
        {3.0f, 5, 4.0f, "Joystick: Changing override to 4%"},
        {5.0f, 4, 4.0f, "Joystick: Changing override to 4%"},
        {0.5f, 4, 0.0f, "Joystick: Changing override to 0%"},
        {12.0f, 4, 7.0f, "Joystick: Changing override to 7%"},
        {100.0f, 4, 90.0f, "Joystick: Changing override to 90%"},
        {0.0f, 4, 0.0f, "Joystick: Changing override to 0%"},
    };
    GamepadRig rig(kWired);
    ASSERT_TRUE(rig.Connect());
    for (const Case& c : cases) {
        // The field is written directly and not through SetOverride, so the preset adds no
        // recorded call and the count below covers the push alone.
        rig.actions->overridePercent = c.before;
        ZorvanTest::DrainRelay();
        rig.Push(c.button);
        EXPECT_EQ(rig.actions->overridePercent, c.after) << c.before;
        // Also at the limit the override is set and logged.
        EXPECT_EQ(rig.actions->TakeCalls().size(), 1u) << c.before;
        EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::INFO), ElementsAre(c.line)) << c.before;
    }
}

TEST_F(GamepadTest, AButtonFiresOncePerPush)
{
    GamepadRig rig(kWired);
    ASSERT_TRUE(rig.Connect());
    // Button returns once the reader thread has counted the event, so the next pass is sure to see
    // the press. The three passes with the button held must yield one action.
    rig.Button(6, true);
    rig.Pass();
    rig.Pass();
    rig.Pass();
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre("ToggleMotionMode"));
    rig.Button(6, false);
    // This pass lets the evaluation see the button released, which arms it for the next press.
    rig.Pass();
    rig.Button(6, true);
    rig.Pass();
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre("ToggleMotionMode"));
}

// Beyond the dead band the rest of the travel is stretched to the full range: (percent - bias) /
// (100 - bias) * 100. With the default bias of 5, 16384 is 50 %, and 45 / 95 gives 47.37, negated
// for jog 0. 1638 is 4.999 % and stays just inside the band.
TEST_F(GamepadTest, SticksGoThroughTheDeadBand)
{
    struct Case {
        int value;
        float jog0;
    };
    // Joint mode: jog 0 is minus logical axis 1, which is A0.
    const Case cases[] = {{1638, 0.0f},     {-1638, 0.0f},    {32767, -100.0f}, {-32767, 100.0f},
                          {-32768, 100.0f}, {16384, -47.37f}, {0, 0.0f}};
    GamepadRig rig(kWired);
    ASSERT_TRUE(rig.Connect());
    for (const Case& c : cases) {
        rig.Axis(0, c.value);
        EXPECT_NEAR(rig.Pass()[0], c.jog0, 0.01f) << c.value;
    }
}

TEST_F(GamepadTest, TheConfiguredBiasSetsTheDeadBand)
{
    GamepadRig rig(R"(Type="CSL-Wired" BiasPercent="10")");
    ASSERT_TRUE(rig.Connect());
    // With the default bias of 5 this deflection would already jog, so the zero below shows that
    // the configured 10 is in use.
    rig.Axis(0, 3000); // 9.2 %
    EXPECT_EQ(rig.Pass()[0], 0.0f);
    // (55 - 10) / (100 - 10) gives 50 %, and jog 0 negates it.
    rig.Axis(0, 18022); // 55 %
    EXPECT_NEAR(rig.Pass()[0], -50.0f, 0.01f);
}

// Without shift the sticks drive jog 0 to 2 and with shift jog 3 to 5, leaving the other values at
// zero. Platform mode ignores shift: both of its rows are the same. Joint and CartBase differ here
// in the sign of jog 0.
TEST_F(GamepadTest, JogValuesFollowTheMotionModeAndShift)
{
    GamepadRig rig(kWired);
    ASSERT_TRUE(rig.Connect());
    // Logical axes: a0 = -A1, a1 = A0, a2 = -A3, a3 = A2 (each at full scale).
    rig.Axis(1, -32767); // a0 = 100
    rig.Axis(0, 32767); // a1 = 100
    rig.Axis(3, 32767); // a2 = -100
    rig.Axis(2, -32767); // a3 = -100
    struct Case {
        MotionMode mode;
        bool shift;
        std::array<float, 9> jog;
    };
    const Case cases[] = {
        {MotionMode::Joint, false, {-100, 100, -100, 0, 0, 0, 0, 0, 0}},
        {MotionMode::Joint, true, {0, 0, 0, 100, -100, -100, 0, 0, 0}},
        {MotionMode::CartBase, false, {100, 100, -100, 0, 0, 0, 0, 0, 0}},
        {MotionMode::CartTool, true, {0, 0, 0, 100, -100, -100, 0, 0, 0}},
        {MotionMode::Platform, false, {100, -100, 100, 0, 0, 0, 0, 0, 0}},
        {MotionMode::Platform, true, {100, -100, 100, 0, 0, 0, 0, 0, 0}},
    };
    // The sticks are not sent again, because the gamepad keeps the last value of each axis. Only
    // the mode and the shift button change from case to case.
    for (const Case& c : cases) {
        rig.actions->mode = c.mode;
        rig.Button(7, c.shift);
        EXPECT_THAT(rig.Pass(), ElementsAreArray(c.jog)) << static_cast<int>(c.mode) << " shift " << c.shift;
    }
}

TEST_F(GamepadTest, AnAxisButtonCountsAbove21844AndFiresOncePerPush)
{
    // CSL-Wireless in simulation: logical 3 (output toggle) on A2, logical 7
    // (reset and enable) on A6 negative.
    GamepadRig rig(R"(Type="CSL-Wireless" DOutChannelInv="-1")");
    ASSERT_TRUE(rig.Connect());
    // 21844 is the last value that does not count as pressed and 21845 the first that does. Moving
    // on to 32767 is still the same push, so the three passes give one toggle.
    rig.Axis(2, 21844);
    rig.Pass();
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre());
    rig.Axis(2, 21845);
    rig.Pass();
    rig.Axis(2, 32767);
    rig.Pass();
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre("SetManualDOut 20 on", "PlaySound gripper 1 0"));
    // Returning to the centre releases the axis button. The next push toggles output 20 off,
    // because the recorder has kept it on since the first.
    rig.Axis(2, 0);
    rig.Pass();
    rig.Axis(2, 30000);
    rig.Pass();
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre("SetManualDOut 20 off", "PlaySound gripper 1 0"));

    // The same axis in its positive direction must not trigger the entry mapped to the negative
    // one. Otherwise one side of the cross would reset the robot and enable the motors as well.
    rig.Axis(6, 30000);
    rig.Pass();
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre());
    rig.Axis(6, -30000);
    rig.Pass();
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre("Reset", "EnableMotors on"));
    // The shift button A5 is held the same way.
    rig.Axis(5, 25000);
    // GetButtonState gives the current level, so no pass is needed between the event and this
    // check.
    EXPECT_TRUE(rig.pad.GetButtonState(Zorvan::PkgJoystick::Shift));
}

TEST_F(GamepadTest, ConveyorButtonsSwitchTheTwoOutputs)
{
    // 8BitDo: conveyor forward B2, backward B5.
    GamepadRig rig(R"(Type="8BitDo")");
    // Output 10 is forward and 11 backward.
    rig.pad.SetConveyourDouts(10, 11);
    ASSERT_TRUE(rig.Connect());
    rig.Push(2);
    // The opposite direction is switched off before the wanted one goes on, so the two outputs are
    // not on together even for a moment.
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre("SetManualDOut 11 off", "SetManualDOut 10 on"));
    rig.Push(2);
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre("SetManualDOut 10 off"));
    rig.Push(2);
    // The third push has started forward again. Its calls are thrown away so that the next check
    // sees only the change of direction.
    rig.actions->TakeCalls();
    rig.Push(5);
    // Pressing backward while forward runs reverses the conveyor in a single push, again with the
    // off command first.
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre("SetManualDOut 10 off", "SetManualDOut 11 on"));
    EXPECT_FALSE(rig.actions->outputs[10]);
    EXPECT_TRUE(rig.actions->outputs[11]);

    // Without both outputs the buttons do nothing.
    rig.pad.SetConveyourDouts(10, -1);
    // Forward still has a valid output here, but one missing direction disables both buttons.
    rig.Push(2);
    rig.Push(5);
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre());
}

TEST_F(GamepadTest, OutputTogglesWithAndWithoutInverseChannel)
{
    // ept: output toggle B0, second output B1.
    GamepadRig rig(R"(Type="ept" DOutChannel="3" DOutChannelInv="4" DOutChannel2="9")");
    ASSERT_TRUE(rig.Connect());
    // The recorder starts with its outputs off, so the first push turns 3 on and sends the
    // opposite state to the inverse channel 4.
    rig.Push(0);
    EXPECT_THAT(rig.actions->TakeCalls(),
                ElementsAre("SetManualDOut 3 on", "SetManualDOut 4 off", "PlaySound gripper 1 0"));
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::INFO), ElementsAre("Joystick: Setting DOut 3/4 to 1/0"));
    rig.Push(0);
    EXPECT_THAT(rig.actions->TakeCalls(),
                ElementsAre("SetManualDOut 3 off", "SetManualDOut 4 on", "PlaySound gripper 1 0"));
    rig.Push(1);
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre("SetManualDOut 9 on", "PlaySound gripper 1 0"));
    // The relay was not drained after the second push of button 0, so its line still comes before
    // the one for output 9.
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::INFO),
                ElementsAre("Joystick: Setting DOut 3/4 to 0/1", "Joystick: Setting DOut 9 to 1"));

    // The second rig gets its own FIFO, since each FifoPad takes the next number for its name.
    // Without an inverse channel one output is switched and the log line has no slash.
    GamepadRig single(R"(Type="ept" DOutChannel="3" DOutChannelInv="-1")");
    ASSERT_TRUE(single.Connect());
    single.Push(0);
    EXPECT_THAT(single.actions->TakeCalls(), ElementsAre("SetManualDOut 3 on", "PlaySound gripper 1 0"));
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::INFO), ElementsAre("Joystick: Setting DOut 3 to 1"));
}

TEST_F(GamepadTest, StartStopAndMotionModeButtons)
{
    // 8BitDo in simulation: start/stop A7, modes B0, B1, B4, B3.
    GamepadRig rig(R"(Type="8BitDo")");
    ASSERT_TRUE(rig.Connect());
    // The axis goes back to zero with a pass of its own, so each call is a complete push and the
    // next one can fire again.
    const auto pushAxis7 = [&] {
        rig.Axis(7, 32767);
        rig.Pass();
        rig.Axis(7, 0);
        rig.Pass();
    };
    pushAxis7();
    // The recorder only notes StartProgram and does not change its running flag, so the test sets
    // the state the next push should find.
    rig.actions->programRunning = true;
    pushAxis7();
    // programRunning is still true here, yet the next push starts a mission: with a platform the
    // button looks at the mission and not at the program.
    rig.actions->platform = true;
    pushAxis7();
    rig.actions->missionRunning = true;
    pushAxis7();
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre("StartProgram", "StopProgram", "StartMission", "StopMission"));
    // The buttons are pushed in the order of logical 10 to 13, which is why 4 comes before 3; the
    // modes then come out as 0 to 3.
    for (int button : {0, 1, 4, 3})
        rig.Push(button);
    EXPECT_THAT(rig.actions->TakeCalls(),
                ElementsAre("SetMotionMode 0", "SetMotionMode 1", "SetMotionMode 2", "SetMotionMode 3"));
}

TEST_F(GamepadTest, EntriesATypeKeepsNeverFire)
{
    // CSL-Wired keeps logical 5 and 8: once they read physical button 0, and
    // a press of it stopped the conveyor and started the program.
    GamepadRig rig(kWired);
    // Both outputs are set on purpose. Without them the conveyor buttons do nothing anyway, and a
    // wrongly mapped button 0 would go unnoticed.
    rig.pad.SetConveyourDouts(10, 11);
    ASSERT_TRUE(rig.Connect());
    rig.Push(0);
    EXPECT_THAT(rig.actions->TakeCalls(), ElementsAre());
}

TEST_F(GamepadTest, ARecordSplitAcrossTwoWritesIsOneEvent)
{
    GamepadRig rig(kWired);
    ASSERT_TRUE(rig.Connect());
    const ZorvanTest::Bytes record = ZorvanTest::FifoPad::Record(0x02, 0, 32767);
    // The first three bytes do not even complete the four-byte time field. The reader has to keep
    // them and wait for the other five; starting afresh with the second write would misread type
    // and value.
    rig.fifo.Write(ZorvanTest::Bytes(record.begin(), record.begin() + 3));
    // The pause gives the reader thread time to pick up the incomplete record before the rest
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rig.fifo.Write(ZorvanTest::Bytes(record.begin() + 3, record.end()));
    ASSERT_TRUE(WaitFor([&] { return rig.pad.GetEventCount() == 1; }));
    EXPECT_EQ(rig.Pass()[0], -100.0f);
    // Initial-state records count like the others.
    rig.fifo.Send(0x82, 0, 0);
    // Type 0x82 is an axis event with the joystick interface's initial-state bit 0x80 set. It must
    // be stored like a plain 0x02, here bringing the axis back to zero.
    ASSERT_TRUE(WaitFor([&] { return rig.pad.GetEventCount() == 2; }));
    EXPECT_EQ(rig.Pass()[0], 0.0f);
}

TEST_F(GamepadTest, AnUnknownEventEndsTheReaderAndTheNextConnectWorks)
{
    GamepadRig rig(kWired);
    ASSERT_TRUE(rig.Connect());
    rig.Axis(0, 32767);
    // The stick is shown to be deflected before the reader ends, so the zero after it proves that
    // the value was cleared.
    ASSERT_EQ(rig.Pass()[0], -100.0f);
    rig.fifo.Send(0x04, 0, 1);
    // The reader ends on its own thread, so the test waits for the state to change before it looks
    // at the log.
    ASSERT_TRUE(WaitFor([&] { return !rig.pad.IsConnected(); }));
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::ERROR),
                ElementsAre("Joystick: Received unidentified event from joystick. Reader stopped."));
    // No stale deflection while the loop waits for its retry.
    EXPECT_EQ(rig.Pass()[0], 0.0f);

    // The writing end of the FIFO was left open, so the same device can be connected again. The
    // old deflection must not return with it.
    ASSERT_TRUE(rig.Connect());
    EXPECT_TRUE(rig.pad.IsConnected());
    EXPECT_EQ(rig.Pass()[0], 0.0f);
    rig.Axis(0, -32767);
    EXPECT_EQ(rig.Pass()[0], 100.0f);

    JsEvent unknown;
    // 0x03 has both the button and the axis bit set and is neither of the two known types.
    unknown.type = 0x03;
    try {
        // Called directly, the handler throws to its caller. On the reader thread the same message
        // ends up in the log, followed by the note that the reader stopped.
        rig.pad.HandleJoystickEvent(unknown);
        ADD_FAILURE() << "no exception";
    } catch (const JoystickException& e) {
        EXPECT_STREQ(e.what(), "Received unidentified event from joystick.");
    }
}

TEST_F(GamepadTest, AnUnpluggedGamepadStopsJogging)
{
    GamepadRig rig(kWired);
    ASSERT_TRUE(rig.Connect());
    rig.Axis(0, 32767);
    rig.Button(7, true);
    // With shift held, the stick that gives jog 0 otherwise drives jog 3, and with the opposite
    // sign: 100 instead of -100.
    ASSERT_EQ(rig.Pass()[3], 100.0f);
    // Closing the only writing end makes the reader see the end of the file. That is logged as a
    // warning, whereas an unknown event is an error.
    rig.fifo.Unplug();
    ASSERT_TRUE(WaitFor([&] { return !rig.pad.IsConnected(); }));
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::WARN),
                ElementsAre("Joystick: Device lost (end of device), axes and buttons released"));
    EXPECT_THAT(rig.Pass(), testing::Each(0.0f));
    // The shift button was never released by an event, so losing the device has to release it.
    // Otherwise it would still count as held after reconnecting.
    EXPECT_FALSE(rig.pad.GetButtonState(Zorvan::PkgJoystick::Shift));

    // Plugged in again: the old deflection does not come back.
    rig.fifo.Open();
    // The reopened FIFO has delivered no new record, so anything but zero could only be left over
    // from before.
    ASSERT_TRUE(rig.Connect());
    EXPECT_THAT(rig.Pass(), testing::Each(0.0f));
    rig.pad.Disconnect();
}

TEST_F(GamepadTest, NothingIsReportedWhileDisconnected)
{
    GamepadRig rig(kWired);
    ASSERT_TRUE(rig.Connect());
    rig.Axis(0, 32767);
    rig.pad.Disconnect();
    EXPECT_FALSE(rig.pad.IsConnected());
    // Here the gamepad is disconnected by a call and not lost, with the stick still at full
    // deflection; the jog values must drop to zero all the same.
    EXPECT_THAT(rig.Pass(), testing::Each(0.0f));
    // The jog values run from 0 to 8, so 9 and -1 lie just outside on either side and must read
    // zero.
    EXPECT_EQ(rig.pad.GetJogValues(9), 0.0f);
    EXPECT_EQ(rig.pad.GetJogValues(-1), 0.0f);
}

TEST_F(GamepadTest, EvaluationAllocatesNothingWhileNoButtonFires)
{
    GamepadRig rig(kWired);
    ASSERT_TRUE(rig.Connect());
    rig.Axis(0, 20000);
    rig.Axis(1, -12000);
    rig.Button(7, true);
    // This pass takes in the new axis values and the shift press before counting begins. Shift
    // stays held during the loop but triggers no action.
    rig.Pass();
    ZorvanTest::AllocationCounter counter;
    float sum = 0;
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 9; ++j)
            sum += rig.pad.GetJogValues(j);
    EXPECT_EQ(counter.Count(), 0u);
    // A sum other than zero shows that the loop evaluated real deflections and did not merely
    // return early with zeros.
    EXPECT_NE(sum, 0.0f);
}

TEST_F(GamepadTest, ReaderRunsBesideEvaluationConnectAndDisconnect)
{
    GamepadRig rig(R"(Type="8BitDo")");
    rig.pad.SetConveyourDouts(10, 11);
    ASSERT_TRUE(rig.Connect());
    // Written by this thread and read by the feeder, so it has to be atomic.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int i = 0; !stop; ++i) {
            // TrySend neither waits nor asserts, so the feeder can go on while nobody is reading
            // and a full FIFO just loses records. The values stay within -32767 and 32767: for i =
            // 1 the result is 977 - 32767 = -31790.
            rig.fifo.TrySend(0x02, static_cast<std::uint8_t>(i % 8),
                             static_cast<std::int16_t>((i * 977) % 65535 - 32767));
            rig.fifo.TrySend(0x01, static_cast<std::uint8_t>(i % 8), static_cast<std::int16_t>(i % 2));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int pass = 0; std::chrono::steady_clock::now() < end; ++pass) {
        for (float jog : rig.Pass())
            ASSERT_LE(std::abs(jog), 100.0f);
        // A button edge is queried next to the jog values so that button state, too, is read while
        // the reader thread is storing events.
        rig.pad.GetButtonEdge(Zorvan::PkgJoystick::ConveyorForward);
        // In each round of 20 passes the gamepad is disconnected at pass 10 and connected again at
        // 15. Evaluation therefore runs against a live reader, a missing one and one that has just
        // started.
        if (pass % 20 == 10)
            rig.pad.Disconnect();
        if (pass % 20 == 15)
            rig.Connect();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The feeder uses rig's FIFO, so it has to be stopped and joined before rig is destroyed.
    stop = true;
    feeder.join();
    // Without this check the test would also pass if no event had ever reached the reader.
    EXPECT_GT(rig.pad.GetEventCount(), 0);
}
