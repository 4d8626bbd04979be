// The keyboard's reader thread against the main loop: lines typed as fast
// as the reader takes them while the loop takes commands, merges the jog
// values and resets them. Nothing is torn (every command and jog value is
// one the keyboard could have produced) and the last command typed is never
// lost. Short here; long in the ThreadSanitizer build, which must stay
// clean.

#include "MainLoopTestSupport.h"

#include "app/Keyboard.h"

#include "support/SeriousFailTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <sstream>
#include <thread>

namespace ZorvanTest {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int Rounds = 4000;
#else
constexpr int Rounds = 400;
#endif

using Zorvan::KeyboardInput;
using Zorvan::OperatorCommand;

class KeyboardStressTest : public SeriousFailTest {};

bool IsStepOfTen(float value) { return std::fmod(value, 10.0f) == 0.0f; }

TEST_F(KeyboardStressTest, ReaderThreadAgainstTheLoopTearsNothingAndLosesNoLastCommand)
{
    // Each round: the override keys (so every command carries a value of
    // 10 to 100), jog keys of every axis, commands, a layout switch and an
    // unknown line.
    const char* round[] = {"o",  "q", "w", "5", "e", "o", "y", "z", "l", "8",       "us", "z",    "y",
                           "de", "r", "t", "u", "6", "0", "a", "m", "x", "nothing", "9",  "dump", "l"};
    std::stringstream input;
    int lineCount = 0;
    for (int i = 0; i < Rounds; ++i)
        for (const char* line : round) {
            input << line << '\n';
            ++lineCount;
        }
    input << "7\n"; // the last command typed
    ++lineCount;

    LoopRig rig;
    std::atomic<int> pauses{0};
    std::ostringstream echo;
    KeyboardInput keys(rig.console, input, echo);
    // No pause between lines: a yield here would wait a whole scheduling
    // round for each line on a machine whose cores are busy.
    keys.SetSleepFunction([&](std::chrono::milliseconds) { pauses.fetch_add(1); });
    keys.Start();

    const std::set<int> codes{2, 3, 4, 13, 14, 16, 33, 100};
    int passes = 0;
    while (pauses.load() <= lineCount) {
        rig.loop->Pass();
        for (const float value : rig.system.lastJog)
            ASSERT_TRUE(IsStepOfTen(value)) << value;
        if (++passes % 7 == 0)
            keys.ResetJogValues();
    }
    keys.Stop();
    rig.loop->Pass(); // whatever is still pending

    ASSERT_FALSE(rig.executed.empty());
    for (const OperatorCommand& command : rig.executed) {
        EXPECT_TRUE(codes.count(command.code)) << command.code;
        EXPECT_EQ(command.parameter, 0);
        EXPECT_TRUE(command.value >= 10.0f && command.value <= 100.0f && IsStepOfTen(command.value)) << command.value;
    }
    EXPECT_EQ(rig.executed.back().code, OperatorCommand::StopProgram);
}

} // namespace
} // namespace ZorvanTest
