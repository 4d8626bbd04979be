// The console keyboard on a string input: the reader loop with its echo and
// its pause after every line, the commands and jog values it leaves in the
// console's operator slot (as the main loop would take them between two
// lines), the override steps, both key layouts, the help text, the input
// that ends and resumes, and "exit" through the ordered shutdown.

#include "MainLoopTestSupport.h"

#include "app/Keyboard.h"
#include "app/OperatorSlot.h"
#include "app/Shutdown.h"
#include "sound/SoundSingleton.h"

#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using Zorvan::KeyboardInput;
using Zorvan::OperatorCommand;
using Zorvan::Shutdown;
using Zorvan::Logging::LogLevel;

constexpr const char* ExpectedHelp = "\n"
                                     "\n"
                                     "Keyboard Commands:\n"
                                     "1: Load Joint Values and Reset\n"
                                     "2: Enable Motors\n"
                                     "567: Start/Pause/Stop\n"
                                     "8: Toggle motion mode Joint/CartBase/CartTool/Platform\n"
                                     "9: Reference All\n"
                                     "0: Set Joints to Zero\n"
                                     "qay: Joint 0 (qaz in US layout)\n"
                                     "wsx: Joint 1\n"
                                     "edc: Joint 2\n"
                                     "rfv: Joint 3\n"
                                     "tgb: Joint 4\n"
                                     "zhn: Joint 5 (yhn in US layout)\n"
                                     "ujm: Ext 1\n"
                                     "ol:  Override +/-\n"
                                     "\n"
                                     "\"help\": print this help\n"
                                     "\"us\": use US key layout\n"
                                     "\"de\": use GER key layout (default)\n"
                                     "\"dump\": write CAN dump (first call inits the dump)\n"
                                     "\"poslog start/stop\": start/stop position logging\n"
                                     "\"exit\": Shuts down the robot control software\n"
                                     "\n";

// What the slot held after one line.
struct AfterLine {
    bool taken = false;
    OperatorCommand command;
    std::array<float, 9> jog{};
};

// A keyboard on a string input, run on the test's thread: the pause after
// each line is where the test looks at the slot (and, when asked, takes the
// command as the main loop's next pass would).
class KeyboardTest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        DrainRelay();
    }

    // Types the lines (each with its newline) and runs the reader until the
    // input has ended and been polled once more.
    std::vector<AfterLine> Type(const std::vector<std::string>& lines, bool takeEachLine = true)
    {
        for (const std::string& line : lines)
            input << line << '\n';
        std::vector<AfterLine> after;
        keys.SetSleepFunction([&, count = std::size_t{0}](std::chrono::milliseconds duration) mutable {
            pauses.push_back(duration);
            ++count;
            if (count <= lines.size()) {
                AfterLine state;
                if (takeEachLine)
                    state.taken = slot.TakeCommand(state.command);
                slot.GetJogValues(state.jog);
                after.push_back(state);
            }
            if (count > lines.size())
                keys.Stop();
        });
        keys.KeyboardLoop();
        return after;
    }

    // The values of the SetOverride commands taken after each line.
    static std::vector<float> OverridesSent(const std::vector<AfterLine>& after)
    {
        std::vector<float> values;
        for (const AfterLine& state : after)
            if (state.taken && state.command.code == OperatorCommand::SetOverride)
                values.push_back(state.command.value);
        return values;
    }

    Zorvan::OperatorSlot slot;
    std::stringstream input;
    std::ostringstream output;
    KeyboardInput keys{slot, input, output};
    std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(KeyboardTest, JogPlusThreeTimesThenZeroAndTheMainLoopsResetClearsIt)
{
    const auto after = Type({"q", "q", "q", "a"});
    std::vector<float> first;
    for (const AfterLine& state : after) {
        first.push_back(state.jog[0]);
        EXPECT_FALSE(state.taken) << "a jog key is no command";
    }
    EXPECT_THAT(first, ElementsAre(10.0f, 20.0f, 30.0f, 0.0f));

    // The main loop's jog reset after a command: the next step starts at 0.
    keys.HandleLine("w");
    keys.HandleLine("w");
    keys.ResetJogValues();
    keys.HandleLine("w");
    EXPECT_EQ(slot.GetJogValue(1), 10.0f);
}

// Every jog key of both layouts: which value moves and by how much.
struct JogCase {
    const char* layout; // "" German (default), "us", or "us" then "de"
    const char* key;
    std::size_t axis;
    float value;
};

void PrintTo(const JogCase& c, std::ostream* out) { *out << '"' << c.layout << "\" \"" << c.key << '"'; }

class KeyboardJogTest : public KeyboardTest, public testing::WithParamInterface<JogCase> {};

TEST_P(KeyboardJogTest, KeyMovesOnlyItsJogValue)
{
    const JogCase& c = GetParam();
    std::vector<std::string> lines;
    if (std::string(c.layout) == "us")
        lines = {"us"};
    else if (std::string(c.layout) == "us de")
        lines = {"us", "de"};
    lines.push_back(c.key);
    const auto after = Type(lines);
    for (std::size_t axis = 0; axis < 9; ++axis)
        EXPECT_EQ(after.back().jog[axis], axis == c.axis ? c.value : 0.0f) << "axis " << axis;
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyboardJogTest,
                         testing::Values(JogCase{"", "q", 0, 10}, JogCase{"", "y", 0, -10}, JogCase{"", "z", 5, 10},
                                         JogCase{"us", "z", 0, -10}, JogCase{"us", "y", 5, 10},
                                         JogCase{"us de", "y", 0, -10}, JogCase{"us de", "z", 5, 10},
                                         JogCase{"", "w", 1, 10}, JogCase{"", "x", 1, -10}, JogCase{"", "e", 2, 10},
                                         JogCase{"", "c", 2, -10}, JogCase{"", "r", 3, 10}, JogCase{"", "v", 3, -10},
                                         JogCase{"", "t", 4, 10}, JogCase{"", "b", 4, -10}, JogCase{"", "n", 5, -10},
                                         JogCase{"us", "n", 5, -10}, JogCase{"", "u", 6, 10}, JogCase{"", "m", 6, -10},
                                         JogCase{"us", "q", 0, 10}));

TEST_F(KeyboardTest, LayoutWordsSwitchAndLogOnlyTheirOwnLines)
{
    EXPECT_EQ(keys.GetLayout(), KeyboardInput::German);
    Type({"us"});
    EXPECT_EQ(keys.GetLayout(), KeyboardInput::US);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("Keyboard layout changed to US"));
    keys.SetSleepFunction({});
    keys.HandleLine("de");
    EXPECT_EQ(keys.GetLayout(), KeyboardInput::German);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("Keyboard layout changed to GER"));
    EXPECT_EQ(output.str(), "You entered: \"us\"\nYou entered: \"de\"\n") << "echo on the output, not the log";
}

TEST_F(KeyboardTest, OverrideStepsOfTenBetweenTenAndHundredFromTheKeyboardsOwnForty)
{
    EXPECT_THAT(OverridesSent(Type({"o", "o", "o", "o", "o", "o", "o"})),
                ElementsAre(50.0f, 60.0f, 70.0f, 80.0f, 90.0f, 100.0f, 100.0f));

    Zorvan::OperatorSlot other;
    std::stringstream in("l\nl\nl\nl\nl\n");
    KeyboardInput fresh(other, in, output);
    std::vector<float> sent;
    int lines = 0;
    fresh.SetSleepFunction([&](std::chrono::milliseconds) {
        OperatorCommand command;
        if (other.TakeCommand(command)) {
            EXPECT_EQ(command.code, OperatorCommand::SetOverride);
            sent.push_back(command.value);
        }
        if (++lines == 5)
            fresh.Stop();
    });
    fresh.KeyboardLoop();
    EXPECT_THAT(sent, ElementsAre(30.0f, 20.0f, 10.0f, 10.0f, 10.0f));
}

// Every command word: the code it leaves, and the parameter and value it
// carries (only "8" and "0" set the parameter, to 0; the value stays the
// one the last override key set).
struct WordCase {
    const char* word;
    int code;
};

void PrintTo(const WordCase& c, std::ostream* out) { *out << '"' << c.word << '"'; }

class KeyboardWordTest : public KeyboardTest, public testing::WithParamInterface<WordCase> {};

TEST_P(KeyboardWordTest, WordLeavesItsCodeWithTheLastOverrideValue)
{
    const WordCase& c = GetParam();
    const auto after = Type({"o", c.word});
    ASSERT_TRUE(after.back().taken) << c.word;
    EXPECT_EQ(after.back().command.code, c.code);
    EXPECT_EQ(after.back().command.parameter, 0);
    EXPECT_EQ(after.back().command.value, 50.0f) << "the value of the earlier \"o\" stays";
    EXPECT_EQ(after.back().jog, (std::array<float, 9>{})) << "no jog value moves";
}

INSTANTIATE_TEST_SUITE_P(Words, KeyboardWordTest,
                         testing::Values(WordCase{"dump", 100}, WordCase{"poslog start", 101},
                                         WordCase{"poslog stop", 102}, WordCase{"5", 2}, WordCase{"6", 3},
                                         WordCase{"7", 4}, WordCase{"1", 10}, WordCase{"2", 11}, WordCase{"8", 14},
                                         WordCase{"9", 16}, WordCase{"0", 13}, WordCase{"55", 41}, WordCase{"66", 42},
                                         WordCase{"77", 43}),
                         [](const auto& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.word))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return "w" + name;
                         });

TEST_F(KeyboardTest, ANewerCommandReplacesOneTheMainLoopHasNotTaken)
{
    Type({"5", "6"}, false);
    OperatorCommand command;
    ASSERT_TRUE(slot.TakeCommand(command));
    EXPECT_EQ(command.code, OperatorCommand::PauseProgram);
    EXPECT_FALSE(slot.TakeCommand(command)) << "only the last one was pending";
}

TEST_F(KeyboardTest, NearMissesAreEchoedAndIgnored)
{
    const auto after = Type({"Q", " q", "q ", "HELP", "exit ", "d e", "555"});
    for (const AfterLine& state : after) {
        EXPECT_FALSE(state.taken);
        EXPECT_EQ(state.jog, (std::array<float, 9>{}));
    }
    EXPECT_EQ(output.str(),
              "You entered: \"Q\"\nYou entered: \" q\"\nYou entered: \"q \"\nYou entered: \"HELP\"\n"
              "You entered: \"exit \"\nYou entered: \"d e\"\nYou entered: \"555\"\n");
    EXPECT_EQ(keys.GetLayout(), KeyboardInput::German);
    EXPECT_EQ(Shutdown::GetSequenceCount(), 0);
}

TEST_F(KeyboardTest, EveryLineIsFollowedByOnePauseAnEmptyOnePrintsNothing)
{
    Type({"", "", "zz"});
    EXPECT_EQ(output.str(), "You entered: \"zz\"\n");
    // Three lines, then the ended input once.
    EXPECT_THAT(pauses, ElementsAre(100ms, 100ms, 100ms, 100ms));
}

TEST_F(KeyboardTest, HelpTextIsByteExactOnTheOutput)
{
    keys.PrintHelp();
    EXPECT_EQ(output.str(), ExpectedHelp);
    output.str("");
    Type({"help"});
    EXPECT_EQ(output.str(), std::string("You entered: \"help\"\n") + ExpectedHelp);
    EXPECT_TRUE(DrainRelay().empty()) << "the help is no log line";
}

TEST_F(KeyboardTest, TestSoundPlaysForYou)
{
    // No audio configuration here: the request shows as the unknown wave.
    Type({"fy"});
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                testing::Contains("SoundSingleton: Cannot play Sound. WaveFile ForYou is not defined!"));
}

TEST_F(KeyboardTest, AfterTheInputEndedTheReaderPollsAndTakesLinesThatArriveLater)
{
    input << "1\n";
    int polls = 0;
    OperatorCommand command;
    std::vector<int> codes;
    keys.SetSleepFunction([&](std::chrono::milliseconds duration) {
        EXPECT_EQ(duration, 100ms);
        ++polls;
        if (slot.TakeCommand(command))
            codes.push_back(command.code);
        if (polls == 4) // the input ended three times: more arrives
            input << "7\n";
        if (polls == 6)
            keys.Stop();
    });
    keys.KeyboardLoop();
    EXPECT_THAT(codes, ElementsAre(OperatorCommand::Reset, OperatorCommand::StopProgram));
    EXPECT_EQ(polls, 6);
}

// An input that ends or fails after jog keys is stale: the first read that
// finds it so zeroes every jog value (one WARN line), a command typed before
// stays for the main loop, and a line that comes later jogs again.
TEST_F(KeyboardTest, AnInputThatEndsOrFailsLeavesNoJogHeld)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed" : "ended");
        Zorvan::OperatorSlot jogs;
        std::stringstream in;
        in << "q\nq\nt\nl\n";
        std::ostringstream echo;
        KeyboardInput keyboard(jogs, in, echo);
        std::vector<std::array<float, 9>> after;
        keyboard.SetSleepFunction([&](std::chrono::milliseconds) {
            std::array<float, 9> jog{};
            jogs.GetJogValues(jog);
            after.push_back(jog);
            if (after.size() == 4 && fails)
                in.setstate(std::ios::badbit);
            if (after.size() == 6)
                in << "w\n"; // typed after the end
            if (after.size() == 8)
                keyboard.Stop();
        });
        DrainRelay();
        keyboard.KeyboardLoop();
        ASSERT_EQ(after.size(), 8u);
        const std::array<float, 9> held{20, 0, 0, 0, 10, 0, 0, 0, 0};
        EXPECT_EQ(after[3], held) << "still held after the last line";
        EXPECT_EQ(after[4], (std::array<float, 9>{}))
            << "the first read that finds the input " << (fails ? "failed" : "ended");
        EXPECT_EQ(after[5], (std::array<float, 9>{}));
        EXPECT_EQ(after[6], (std::array<float, 9>{0, 10, 0, 0, 0, 0, 0, 0, 0})) << "a later line jogs again";
        EXPECT_EQ(after[7], (std::array<float, 9>{})) << "and ends again";
        EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                    ElementsAre("Keyboard: The input has ended: the jog ends",
                                "Keyboard: The input has ended: the jog ends"));
        OperatorCommand command;
        ASSERT_TRUE(jogs.TakeCommand(command)) << "a command typed before the end is no jog: it stays";
        EXPECT_EQ(command.code, OperatorCommand::SetOverride);
        EXPECT_EQ(command.value, 30.0f);
    }
}

// "exit" ends in the ordered shutdown, serialised and latched with the
// other requests: a second request after the process end has begun runs no
// second sequence.
class KeyboardExitTest : public KeyboardTest {
protected:
    struct ProcessEnded {
        int status;
    };
    void SetUp() override
    {
        KeyboardTest::SetUp();
        Shutdown::Reset();
        Shutdown::SetExitFunction([](int status) { throw ProcessEnded{status}; });
        Shutdown::SetSleepFunction([](std::chrono::milliseconds) {});
    }
    void TearDown() override
    {
        Shutdown::Reset();
        KeyboardTest::TearDown();
    }
    int Exit()
    {
        try {
            keys.HandleLine("exit");
        } catch (const ProcessEnded& ended) {
            return ended.status;
        }
        return -1000;
    }
};

TEST_F(KeyboardExitTest, ExitRunsTheSoftwareShutdownOnceAndEndsWithZero)
{
    EXPECT_EQ(Exit(), 0);
    EXPECT_EQ(Shutdown::GetSequenceCount(), 1);
    const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
    EXPECT_NE(std::find(info.begin(), info.end(), "Software shutdown..."), info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "Shutdown complete"), info.end());
    EXPECT_EQ(output.str(), "You entered: \"exit\"\n");

    // The process end has begun: another "exit" ends at once, no sequence.
    EXPECT_EQ(Exit(), 0);
    EXPECT_EQ(Shutdown::GetSequenceCount(), 1);
}

} // namespace
} // namespace ZorvanTest
