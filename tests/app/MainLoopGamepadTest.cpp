// The main loop with the real gamepad on a FIFO: a gamepad whose reader
// ended (an unknown event) is connected again by the 4 s retry, which
// disables the motors with its line; the jog values read 0 meanwhile.

#include "GamepadTestSupport.h"
#include "MainLoopTestSupport.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;

// The recorder, with the gamepad calls going to a real gamepad.
class GamepadSystem : public RecordingSystem {
public:
    GamepadSystem(Joystick& pad, std::string path) : m_Pad(pad), m_Path(std::move(path)) {}
    float GetGamepadJogValue(int axis) override { return m_Pad.GetJogValues(axis); }
    bool IsGamepadConnected() override { return m_Pad.IsConnected(); }
    bool ConnectGamepad() override
    {
        Note("ConnectGamepad");
        return m_Pad.Connect(m_Path);
    }

private:
    Joystick& m_Pad;
    std::string m_Path;
};

TEST(MainLoopGamepadTest, RetryAfterTheReaderEndedReconnectsAndDisablesTheMotors)
{
    DrainRelay();
    GamepadRig rig(R"(Type="CSL-Wired")");
    ASSERT_TRUE(rig.Connect());
    GamepadSystem system(rig.pad, rig.fifo.Path());
    FakeClock clock;
    system.clock = &clock;
    Zorvan::OperatorSlot console;
    std::atomic<bool> stop{false};
    Zorvan::MainLoop loop(system, console, stop);
    loop.SetClock(clock.Function());
    loop.SetSleepFunction([&](std::chrono::nanoseconds d) { clock.Advance(d); });
    loop.Start();

    rig.Axis(0, 32767);
    loop.Pass();
    EXPECT_EQ(system.lastJog[0], -100.0f);

    rig.fifo.Send(0x04, 0, 1); // an unknown event type ends the reader
    ASSERT_TRUE(WaitFor([&] { return !rig.pad.IsConnected(); }));
    loop.Pass();
    EXPECT_EQ(system.lastJog[0], 0.0f) << "no stale deflection";
    EXPECT_EQ(system.Count("DisableMotors"), 0);

    const auto end = clock.Now() + 4100ms;
    while (clock.Now() < end)
        loop.Pass();
    EXPECT_EQ(system.Count("ConnectGamepad"), 1);
    EXPECT_TRUE(rig.pad.IsConnected());
    EXPECT_EQ(system.Count("DisableMotors"), 1);
    const auto info = TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::INFO);
    EXPECT_EQ(std::count(info.begin(), info.end(),
                         "New joystick connection detected: disabling motors as a safety precaution."),
              1);
    rig.pad.Disconnect();
}

} // namespace
} // namespace ZorvanTest
