// The status display against a panel played on a pseudo-terminal: port
// opening and detection, input frames and keys, the writer's frames and
// their order, failed writes, and the reader and writer threads against the
// main loop's calls.

#include "app/Display4DS.h"
#include "config/StateSingleton.h"

#include "DisplayTestFrames.h"
#include "PanelTestSupport.h"

#include "support/AllocationCounter.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using testing::Contains;
using testing::ElementsAre;
using testing::Not;
using Zorvan::Display4DS;
using Zorvan::OperatorCommand;
using Zorvan::StateSingleton;
using Zorvan::Logging::LogLevel;
using ZorvanTest::Bytes;
using ZorvanTest::CentredFrame;
using ZorvanTest::InputFrame;
using ZorvanTest::PtyPanel;
using ZorvanTest::WaitFor;

namespace {

// A clock that moves only when the test moves it. Each one starts after
// every earlier one, so times the process's state object kept from an
// earlier test always lie in the past.
class ManualClock {
public:
    // Dividing two durations gives a plain count, here 3.6e15 ns, and += on the atomic returns the
    // new sum: the first clock starts at 1000 h, the second at 2000 h. A test must advance its
    // clock by less than 1000 h for this order to hold.
    ManualClock() : m_Ns(s_Start += std::chrono::hours(1000) / std::chrono::nanoseconds(1)) {}
    Display4DS::Clock::time_point Now() const { return Display4DS::Clock::time_point(std::chrono::nanoseconds(m_Ns)); }
    void Advance(std::chrono::nanoseconds step) { m_Ns += step.count(); }
    // The function keeps a pointer to this clock, so whoever holds it must drop it or be destroyed
    // before the clock is.
    std::function<Display4DS::Clock::time_point()> Function()
    {
        return [this] { return Now(); };
    }

private:
    static inline std::atomic<std::int64_t> s_Start{0};
    // Atomic because the display's own threads can read the time while the test thread advances
    // it.
    std::atomic<std::int64_t> m_Ns;
};

// Fixture for a display on a pseudo-terminal under manual time. Most tests call ConnectQuiet and
// then drive single passes with Feed and Pass, which makes frames and counters exact; the tests
// about opening and about threads call OpenPort or Connect themselves.
class DisplayTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A static that tests overwrite; SetUp and TearDown both restore 30 so that no test
        // inherits another's dead zone.
        Display4DS::jogBias = 30;
        StateSingleton::Instance().SetClock(clock.Function());
        display = std::make_unique<Display4DS>();
        display->SetClock(clock.Function());
        // Records the requested waits but really sleeps 200 us. A silent port, which asks for 1120
        // ms in 48 sleeps, then costs about 10 ms, and the test can still compare the requested
        // durations.
        display->SetPortSleep([this](std::chrono::milliseconds duration) {
            sleeps.push_back(static_cast<int>(duration.count()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        ZorvanTest::DrainRelay();
    }
    void TearDown() override
    {
        // Goes first because destroying the display stops its threads, which may still use the
        // clock, the sleep function and the message queue.
        display.reset();
        // Leave the process's message queue empty for the next test.
        std::string text;
        // A message can be handed out again until its display time is over, so each round moves
        // the clock on by a second. The limit of 20 keeps a message that never expires from
        // hanging the teardown.
        for (int i = 0; i < 20 && StateSingleton::Instance().DisplayGetMessage(&text); ++i)
            clock.Advance(std::chrono::seconds(1));
        // The state object outlives the fixture, and its clock function points into the fixture.
        StateSingleton::Instance().SetClock(nullptr);
        Display4DS::jogBias = 30;
    }

    // Connects to the panel, waits for the first writer pass, then stops the
    // threads so that the test runs each pass itself.
    void ConnectQuiet()
    {
        // Must be waiting before Connect, which accepts a port on seeing the pair 0xFF 0x00.
        panel.Send({0xFF, 0x00});
        ASSERT_TRUE(display->Connect(panel.Path()));
        ASSERT_TRUE(WaitFor([&] { return display->GetBreaksSent() > 0; }));
        // From here on the test thread is the sole caller of WriteUpdate and ReadCommands. The
        // drains that follow discard what the threads sent and logged, so later checks see just
        // the test's own passes.
        display->StopUpdater();
        panel.Drain();
        ZorvanTest::DrainRelay();
    }
    // One frame from the panel, read by one reader pass.
    void Feed(const Bytes& frame)
    {
        panel.Send(frame);
        display->ReadCommands();
        // Bytes left over would be read as the head of the next frame and shift every field in it.
        ASSERT_EQ(panel.Pending(), 0);
    }
    // One writer pass and everything it sent.
    Bytes Pass()
    {
        // Drain takes whatever is waiting, so the result is this pass's output provided the line
        // was empty before.
        display->WriteUpdate();
        return panel.Drain();
    }

    // Declared before the display and so destroyed after it, even when a test ends early.
    ManualClock clock;
    PtyPanel panel;
    std::unique_ptr<Display4DS> display;
    std::vector<int> sleeps;
};

} // namespace

// ------------------------------------------------------------ opening ---

TEST_F(DisplayTest, APanelSendingAFrameStartConnectsAndStartsBothThreads)
{
    // A stray byte, a doubled 0xFF and a trailing byte surround the pair: the search must still
    // find 0xFF 0x00 when the first 0xFF is followed by another one.
    panel.Send({0x12, 0xFF, 0xFF, 0x00, 0x34});
    EXPECT_TRUE(display->Connect(panel.Path()));
    EXPECT_TRUE(display->IsConnected());
    ASSERT_TRUE(WaitFor([&] { return display->GetBreaksSent() > 0 && display->GetReadCalls() > 0; }));
    const auto info = ZorvanTest::DrainRelayTexts(LogLevel::INFO);
    // The first six lines come from Connect in a fixed order. The two start lines come from
    // separate threads, so they are checked with Contains, whatever their order.
    EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 6),
              (std::vector<std::string>{" ", "Display 4DS: Connecting...",
                                        "Display 4DS: Trying serial port " + panel.Path(),
                                        "Display 4DS: Opened successfully. Configuring...",
                                        "Display 4DS: Port successfully configured, checking connection",
                                        "Display 4DS: Connection successful"}));
    EXPECT_THAT(info, Contains("Display4DS: Writer started"));
    EXPECT_THAT(info, Contains("Display4DS: Reader started"));

    // Raw, 8 data bits, 115200 Bd: what the panel's firmware expects.
    termios tty{};
    // Terminal settings belong to the device and not to the descriptor, so a second open of the
    // same path shows what the display configured.
    const int fd = ::open(panel.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::tcgetattr(fd, &tty), 0);
    ::close(fd);
    // Frames are binary. Canonical mode would hold bytes back until a line end, ICRNL would turn a
    // stick value of 13 into 10, and IXON would swallow 17 and 19 as flow control.
    EXPECT_EQ(tty.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tty.c_iflag & (IXON | ICRNL | INLCR | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(tty.c_oflag, 0u);
    EXPECT_EQ(tty.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tty.c_cflag & PARENB, 0u);
    EXPECT_EQ(::cfgetospeed(&tty), static_cast<speed_t>(B115200));
    // With both at zero a read returns at once when nothing is waiting, so a reader pass does not
    // block on a quiet panel.
    EXPECT_EQ(tty.c_cc[VMIN], 0);
    EXPECT_EQ(tty.c_cc[VTIME], 0);

    display.reset();
    const auto stopped = ZorvanTest::DrainRelayTexts(LogLevel::INFO);
    EXPECT_THAT(stopped, Contains("Display4DS: Writer stopped"));
    EXPECT_THAT(stopped, Contains("Display4DS: Reader stopped"));
}

TEST_F(DisplayTest, ASilentPortIsClosedAgainAfterFiftyReads)
{
    // Holds both 0xFF and 0x00 but never one directly after the other, and ends on a lone 0xFF, so
    // neither byte alone may count as a frame start.
    panel.Send({0xFF, 0x01, 0x00, 0xFF});
    EXPECT_EQ(display->OpenPort(panel.Path()), -1);
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::WARN),
                ElementsAre("Display 4DS: Port available but no display connected"));
    // 100 ms after opening, 100 ms after configuring, 20 ms per empty read.
    std::vector<int> expected{100, 100};
    // Four of the fifty reads each get one of the sent bytes, and a read that gets a byte does not
    // sleep: 50 - 4 = 46 waits.
    expected.insert(expected.end(), 46, 20);
    EXPECT_EQ(sleeps, expected);
    EXPECT_EQ(panel.OpenDescriptors(), 1); // the test's own
}

TEST_F(DisplayTest, PortsThatAreNoPanelGiveTheirLines)
{
    ZorvanTest::TempDir dir;
    const std::string file = dir.WriteFile("regular", "not a tty").string();
    const std::string missing = (dir / "ttyMissing").string();
    struct Case {
        std::string port;
        LogLevel level;
        std::string line;
    };
    // The cases stop at different stages: the path is missing or empty, the path opens but is no
    // terminal, and a directory cannot be opened for reading and writing. The empty path leaves
    // two spaces in its line.
    const Case cases[] = {
        {missing, LogLevel::WARN, "Display 4DS: Trying serial port " + missing + " - does not exist"},
        {"", LogLevel::WARN, "Display 4DS: Trying serial port  - does not exist"},
        {file, LogLevel::ERROR, "Error: device is not a tty..."},
        {dir.Path().string(), LogLevel::WARN, "Display 4DS: Port not available"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display->OpenPort(c.port), -1) << c.port;
        EXPECT_THAT(ZorvanTest::DrainRelayTexts(c.level), ElementsAre(c.line)) << c.port;
    }
}

TEST_F(DisplayTest, WithoutAnyPanelTheLoopGetsZerosAndNoCommand)
{
    ZorvanTest::TempDir dir;
    PtyPanel silent;
    // One candidate is missing, one is a plain file and one is a terminal that says nothing.
    // Connect has to go through all three before it gives up.
    display->m_PortCandidates = {(dir / "serial0").string(), dir.WriteFile("ttyO0", "").string(), silent.Path()};
    EXPECT_FALSE(display->Connect((dir / "ttyO1").string()));
    EXPECT_FALSE(display->IsConnected());
    const auto info = ZorvanTest::DrainRelayTexts(LogLevel::INFO);
    EXPECT_THAT(info, Contains("Display 4DS: Detecting serial port"));
    EXPECT_THAT(info, Contains("Display 4DS: Trying serial port " + silent.Path()));
    EXPECT_THAT(info, Not(Contains("Display4DS: Writer started")));

    display->ReadCommands();
    display->WriteUpdate();
    // Passes without an open port return before they count, so both counters stay at zero.
    EXPECT_EQ(display->GetReadCalls(), 0);
    EXPECT_EQ(display->GetBreaksSent(), 0);
    EXPECT_THAT(display->GetJogValues(), testing::Each(0.0f));
    int code = -1, parameter = -1;
    float value = -1;
    display->GetCommand(code, parameter, value);
    // Code 0 means that no command is waiting.
    EXPECT_EQ(code, 0);
}

TEST_F(DisplayTest, DetectionTakesTheFirstCandidateThatAnswers)
{
    ZorvanTest::TempDir dir;
    PtyPanel later;
    later.Send({0xFF, 0x00});
    panel.Send({0xFF, 0x00});
    // The later panel would answer too. That its path is never logged shows that the search ends
    // at the first success, after skipping the missing port.
    display->m_PortCandidates = {(dir / "serial0").string(), panel.Path(), later.Path()};
    EXPECT_TRUE(display->Connect(""));
    const auto info = ZorvanTest::DrainRelayTexts(LogLevel::INFO);
    EXPECT_THAT(info, Contains("Display 4DS: Detecting serial port"));
    EXPECT_THAT(info, Contains("Display 4DS: Connection successful"));
    EXPECT_THAT(info, Not(Contains("Display 4DS: Trying serial port " + later.Path())));
}

// -------------------------------------------------------------- input ---

TEST_F(DisplayTest, InputFramesSetTheJogValues)
{
    ConnectQuiet();
    // The distance from 128, less the bias of 30, is halved and cut to a whole number: 255 is 127
    // away, 97 after the bias, so 48; 200 gives 42 and so 21. The first two axes come out with
    // reversed sign, so 255 becomes -48 and 0 becomes 49.
    Feed(InputFrame(0, 0, {255, 0, 200, 60, 128, 128, 128, 128, 128}, 0));
    EXPECT_THAT(display->GetJogValues(), ElementsAre(-48, 49, 21, -19, 0, 0, 0, 0, 0));
    Feed(CentredFrame());
    EXPECT_THAT(display->GetJogValues(), testing::Each(0.0f));

    // Without a bias the halves reach 63 and 64, so this part shows the limit of 50: 188 gives 60
    // / 2 = 30, while 255 gives 63 and is held at 50. The fifth axis is reversed too, so 0 gives
    // +50.
    Display4DS::jogBias = 0;
    Feed(InputFrame(0, 0, {128, 128, 188, 255, 0, 128, 128, 128, 128}, 0));
    EXPECT_THAT(display->GetJogValues(), ElementsAre(0, 0, 30, 50, 50, 0, 0, 0, 0));
    Feed(InputFrame(6, 0, {128, 128, 128, 128, 128, 128, 188, 0, 255}, 0));
    EXPECT_THAT(display->GetJogValues(), ElementsAre(0, 0, 0, 0, 0, 0, 30, -50, 50));

    display->ResetJogValues();
    EXPECT_THAT(display->GetJogValues(), testing::Each(0.0f));
}

// The panel sends frames all the time: jog values older than the bound, or
// read before a failed line, jog nothing; a new frame jogs again.
TEST_F(DisplayTest, AJogEndsWhenThePanelFallsSilentOrItsLineFails)
{
    ConnectQuiet();
    const Bytes jog = InputFrame(0, 0, {255, 128, 128, 128, 128, 128, 128, 128, 128}, 0);
    Feed(jog);
    // Lands exactly on the maximum age. The limit is inclusive, and one millisecond more ends the
    // jog.
    clock.Advance(Display4DS::JogFrameMaxAge);
    EXPECT_EQ(display->GetJogValues()[0], -48.0f) << "still fresh at the bound";
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_THAT(display->GetJogValues(), testing::Each(0.0f));
    EXPECT_THAT(display->GetJogValues(), testing::Each(0.0f)) << "a stale frame never jogs again";
    // Two stale reads but one line: the end of a jog is logged when it happens and not on each
    // later call.
    EXPECT_THAT(ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::WARN),
                ElementsAre("Display4DS: No frame from the panel for 250 ms: the jog ends"));

    Feed(jog);
    EXPECT_EQ(display->GetJogValues()[0], -48.0f) << "a new frame jogs again";
    display->ReadCommands(); // nothing waiting: silence is not a failure
    EXPECT_EQ(display->GetJogValues()[0], -48.0f);

    // Unplugged: the next read fails and the jog ends without waiting.
    panel.CloseMaster();
    // A hang-up differs from an empty read: it zeroes the jog at once although the clock has not
    // moved. The second failed read below adds no second line.
    display->ReadCommands();
    EXPECT_THAT(display->GetJogValues(), testing::Each(0.0f));
    display->ReadCommands();
    EXPECT_THAT(display->GetJogValues(), testing::Each(0.0f));
    EXPECT_THAT(ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::WARN),
                ElementsAre("Display4DS: The panel's line hung up: the jog ends"));
}

TEST_F(DisplayTest, ShortReadsAndFramesWithoutTheirStartAreDropped)
{
    ConnectQuiet();
    Display4DS::jogBias = 0;
    // Key 30 posts a Reset that stays untaken, and the stick gives -30. Both must survive the bad
    // frames below.
    Feed(InputFrame(0, 0, {188, 128, 128, 128, 128, 128, 128, 128, 128}, 30));
    const auto before = display->GetJogValues();
    ASSERT_EQ(before[0], -30.0f);

    // Both bad frames carry key 50 and full deflections. Were either accepted, EnableMotors would
    // replace the Reset and the jog values would change.
    Bytes sixteen = InputFrame(0, 0, {255, 255, 255, 255, 255, 255, 255, 255, 255}, 50);
    sixteen.pop_back();
    Bytes badStart = InputFrame(0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 50);
    badStart[1] = 0x01;
    const int calls = display->GetReadCalls();
    Feed(sixteen);
    Feed(badStart);
    display->ReadCommands(); // nothing waiting
    // Dropped and empty reads count as well; the counter tells how often the reader ran, not how
    // many frames it accepted.
    EXPECT_EQ(display->GetReadCalls(), calls + 3);
    EXPECT_EQ(display->GetJogValues(), before);
    int code, parameter;
    float value;
    display->GetCommand(code, parameter, value);
    EXPECT_EQ(code, OperatorCommand::Reset); // from the last good frame only
}

TEST_F(DisplayTest, KeysPostOperatorCommands)
{
    ConnectQuiet();
    int code = -1, parameter = -1;
    float value = -1;

    Feed(CentredFrame(0, 60, 75));
    display->GetCommand(code, parameter, value);
    EXPECT_EQ(code, OperatorCommand::SetOverride);
    EXPECT_EQ(value, 75.0f);
    // Taking a command clears its code but leaves the value at 75, so callers must look at the
    // code first.
    display->GetCommand(code, parameter, value);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(value, 75.0f);

    Feed(CentredFrame(0, 75));
    display->GetCommand(code, parameter, value);
    EXPECT_EQ(code, OperatorCommand::ReferenceJoint);
    EXPECT_EQ(parameter, 6);

    DataTypes::RobotState state;
    // An output key toggles: key 125 asks for off when the last robot state has output 5 on, and
    // for on otherwise. SetValues therefore has to come before Feed.
    state.dOuts[5] = true;
    display->SetValues(state);
    Feed(CentredFrame(0, 125));
    display->GetCommand(code, parameter, value);
    EXPECT_EQ(code, OperatorCommand::DOutOff);
    EXPECT_EQ(parameter, 5);
    state.dOuts[5] = false;
    display->SetValues(state);
    Feed(CentredFrame(0, 125));
    display->GetCommand(code, parameter, value);
    EXPECT_EQ(code, OperatorCommand::DOutOn);
    EXPECT_EQ(parameter, 5);

    // A newer key replaces a command not yet taken; an unknown key or none
    // leaves it.
    Feed(CentredFrame(0, 30));
    Feed(CentredFrame(0, 50));
    Feed(CentredFrame(0, 76));
    Feed(CentredFrame(0, 0));
    // Key 50 has replaced the Reset of key 30; the unknown key 76 and the empty key 0 changed
    // nothing. Parameter 5 and value 75 are left from earlier commands, as EnableMotors sets
    // neither.
    display->GetCommand(code, parameter, value);
    EXPECT_EQ(code, OperatorCommand::EnableMotors);
    EXPECT_EQ(parameter, 5);
    EXPECT_EQ(value, 75.0f);
}

// ------------------------------------------------------------- output ---

TEST_F(DisplayTest, PositionFramesByteForByteInBothLayouts)
{
    const DataTypes::RobotState state = ZorvanTest::SampleRobotState();
    display->SetValues(state); // the filters see this supply from the first pass on
    ConnectQuiet();
    // Connect presets the temperatures until the next robot state.
    EXPECT_EQ(Pass(), ZorvanTest::ExpectedJointFrame(true));
    display->SetValues(state);
    EXPECT_EQ(Pass(), ZorvanTest::ExpectedJointFrame());
    // Page 7 switches the next position frame to the platform layout and page 2 switches it back.
    // The choice comes from the panel's input frame, not from the robot state.
    Feed(CentredFrame(7));
    EXPECT_EQ(Pass(), ZorvanTest::ExpectedPlatformFrame());
    Feed(CentredFrame(2));
    EXPECT_EQ(Pass(), ZorvanTest::ExpectedJointFrame());
}

TEST_F(DisplayTest, SupplyIsSmoothedOverFiveFramesCurrentIsNot)
{
    DataTypes::RobotState state = ZorvanTest::SampleRobotState();
    display->SetValues(state);
    ConnectQuiet();
    state.supplyVoltage = 30000;
    state.currentAll = 5000;
    display->SetValues(state);
    // Two-byte numbers go high byte first, so 0x5F 0xF0 reads as 95 * 256 + 240 = 24560.
    const auto supplyOf = [](const Bytes& frame) { return frame.at(39) * 256 + frame.at(40); };
    const auto currentOf = [](const Bytes& frame) { return frame.at(41) * 256 + frame.at(42); };
    Bytes frame = Pass();
    EXPECT_GT(supplyOf(frame), 24560);
    EXPECT_LT(supplyOf(frame), 30000);
    EXPECT_EQ(currentOf(frame), 500);
    // One pass is already done, so these four complete the window of five and the last old sample
    // drops out. Current shows 500 in the first frame, since it is sent in tenths without a
    // filter.
    for (int i = 0; i < 4; ++i)
        frame = Pass();
    EXPECT_EQ(supplyOf(frame), 30000);
}

TEST_F(DisplayTest, MessageBeforeFileNameBeforePositionOneFramePerPassAfterABreak)
{
    ConnectQuiet();
    display->ShowFileName("prog1.prg");
    StateSingleton::DisplayAndServerSetMessage("Hello");
    // Taken as a base because the writer thread has already sent breaks and frames during
    // ConnectQuiet.
    const int breaks = display->GetBreaksSent();
    const int bytes = display->GetBytesWritten();

    // The text field is 33 bytes: the text, a zero and then spaces. Three bytes before it and two
    // after make 38; the file name's field of 20 makes 25 in the same way.
    Bytes message = {0xFF, 0x02, 34, 'H', 'e', 'l', 'l', 'o', 0};
    message.insert(message.end(), 27, ' ');
    message.insert(message.end(), {0x42, 0xFF});
    Bytes fileName = {0xFF, 0x01, 20, 'p', 'r', 'o', 'g', '1', '.', 'p', 'r', 'g', 0};
    fileName.insert(fileName.end(), 10, ' ');
    fileName.insert(fileName.end(), {0x42, 0xFF});

    // The message is sent until it has been shown its time; the file name,
    // handed out in the first pass already, waits for it and is not lost.
    Bytes frame = Pass();
    int passes = 1;
    int messages = 0;
    // Ends on the first frame that is not the message. The count then includes that pass: four
    // message frames leave messages at 4 and passes at 5. The limit stops a message that never
    // expires.
    for (; frame == message && passes < 10; ++passes) {
        ++messages;
        clock.Advance(std::chrono::milliseconds(300));
        frame = Pass();
    }
    EXPECT_GE(messages, 1);
    EXPECT_EQ(frame, fileName);
    const Bytes position = Pass();
    ASSERT_EQ(position.size(), 103u);
    EXPECT_EQ(position[1], 0x00);
    EXPECT_EQ(Pass().size(), 103u);
    // One break per pass: those of the loop, the file name's included, and the two position
    // passes.
    EXPECT_EQ(display->GetBreaksSent(), breaks + passes + 2);
    EXPECT_EQ(display->GetBytesWritten(), bytes + 38 * messages + 25 + 103 + 103);
}

TEST_F(DisplayTest, LongTextsAreCutToTheirFields)
{
    DataTypes::RobotState state;
    state.programName = std::string(300, 'p');
    state.hardwareStateString = std::string(300, 's');
    ConnectQuiet();
    display->SetValues(state);
    display->SetStatus(std::string(300, 't'));
    StateSingleton::DisplayAndServerSetMessage(std::string(300, 'm'));
    display->ShowFileName(std::string(300, 'f'));

    Bytes message = Pass();
    ASSERT_EQ(message.size(), 38u);
    // A text as long as its field fills all 33 bytes, leaving no room for the zero that follows a
    // shorter one.
    EXPECT_EQ(std::string(message.begin() + 3, message.begin() + 36), std::string(33, 'm'));
    Bytes name = message;
    // A second per pass outlasts the message, after which the waiting file name gets its turn.
    for (int i = 0; i < 10 && name.size() == 38u; ++i) {
        clock.Advance(std::chrono::seconds(1));
        name = Pass();
    }
    ASSERT_EQ(name.size(), 25u);
    EXPECT_EQ(std::string(name.begin() + 3, name.begin() + 23), std::string(20, 'f'));
    const Bytes position = Pass();
    ASSERT_EQ(position.size(), 103u);
    EXPECT_EQ(std::string(position.begin() + 52, position.begin() + 72), std::string(20, 'p'));
    EXPECT_EQ(std::string(position.begin() + 81, position.begin() + 101), std::string(20, 's'));
    // The cut applies to the frames; the stored status keeps its full length.
    EXPECT_EQ(display->GetStatus(), std::string(300, 't'));
}

TEST_F(DisplayTest, AFailedWriteIsLoggedOnceThenCountedEveryMinute)
{
    ConnectQuiet();
    const int bytes = display->GetBytesWritten();
    panel.CloseMaster();
    // The clock stands still, so five failures give one line and four stay counted for the next
    // report.
    for (int i = 0; i < 5; ++i)
        display->WriteUpdate();
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::ERROR),
                ElementsAre("Display4DS: Write failed: Input/output error"));
    clock.Advance(std::chrono::seconds(59));
    display->WriteUpdate();
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::ERROR), ElementsAre());
    clock.Advance(std::chrono::seconds(1));
    display->WriteUpdate();
    // The six are the four silent failures above, one at 59 s and the one at 60 s that triggers
    // the report. Counting then starts anew, so the next failure is silent again.
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::ERROR),
                ElementsAre("Display4DS: Write failed 6 more times in 60 s, last: Input/output error"));
    display->WriteUpdate();
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::ERROR), ElementsAre());
    EXPECT_EQ(display->GetBytesWritten(), bytes);
}

TEST_F(DisplayTest, WriterPassesAllocateNothingInSteadyState)
{
    ConnectQuiet();
    const DataTypes::RobotState state = ZorvanTest::SampleRobotState();
    display->SetValues(state);
    // A first pass lets buffers reach their size before counting starts.
    Pass();
    std::size_t allocations = 0;
    for (int i = 0; i < 50; ++i) {
        {
            // The inner scope ends before Receive, whose returned bytes would otherwise be
            // counted. Receiving each frame also keeps the line from filling up and the write from
            // failing.
            ZorvanTest::AllocationCounter counter;
            display->SetValues(state);
            display->WriteUpdate();
            display->ReadCommands();
            allocations += counter.Count();
        }
        ASSERT_EQ(panel.Receive(103).size(), 103u);
    }
    EXPECT_EQ(allocations, 0u);
}

// ------------------------------------------------------------ threads ---

TEST_F(DisplayTest, ReaderAndWriterRunBesideTheMainLoop)
{
    panel.Send({0xFF, 0x00});
    ASSERT_TRUE(display->Connect(panel.Path()));
    std::atomic<bool> stop{false};
    // The panel: a frame every millisecond with moving sticks and keys, and
    // it reads what the controller sends.
    std::thread panelSide([&] {
        // Pages, sticks and keys change with i, and even rounds send no key. SendNoWait and
        // Discard keep this side from blocking when either direction is full, so it can always see
        // stop.
        for (int i = 0; !stop; ++i) {
            const Bytes frame = InputFrame(i % 8, i % 256, {i % 256, 255 - i % 256, 128, 0, 255, 10, 20, 30, 40},
                                           (i % 2) ? 10 + i % 180 : 0);
            panel.SendNoWait(frame);
            panel.Discard();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    DataTypes::RobotState state = ZorvanTest::SampleRobotState();
    // Real time, because the threads must truly overlap. The manual clock stands still here, so no
    // jog value grows stale.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int commands = 0;
    while (std::chrono::steady_clock::now() < end) {
        state.targetJointPos[0] += 0.5f;
        state.dOuts[7] = !state.dOuts[7];
        display->SetValues(state);
        display->SetStatus("running");
        int code, parameter;
        float value;
        display->GetCommand(code, parameter, value);
        commands += code != 0;
        // Fifty is the limit of a jog value at any bias, so a larger one would mean a damaged
        // read.
        for (float jog : display->GetJogValues())
            ASSERT_LE(std::abs(jog), 50.0f);
        // Resets from this thread while the reader is storing new values, to exercise both writers
        // of the jog values.
        if (commands % 7 == 3)
            display->ResetJogValues();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    panelSide.join();
    EXPECT_GT(display->GetReadCalls(), 0);
    EXPECT_GT(display->GetBytesWritten(), 0);
    // Destroys the display with its threads still running, so the destructor has to stop them
    // itself.
    display.reset();
}

TEST_F(DisplayTest, APanelThatStopsReadingFailsWritesUntilItReadsAgain)
{
    ConnectQuiet();
    // Draining empties the relay, so each pass adds its entries here and the conditions below can
    // look at the whole run.
    std::vector<ZorvanTest::RelayedEntry> log;
    const auto pass = [&] {
        display->WriteUpdate();
        const auto entries = ZorvanTest::DrainRelay();
        log.insert(log.end(), entries.begin(), entries.end());
    };
    // The panel reads nothing: the line fills up and writes stop going out.
    for (int i = 0; i < 10000 && ZorvanTest::TextsOf(log, LogLevel::ERROR).empty(); ++i)
        pass();
    ASSERT_THAT(ZorvanTest::TextsOf(log, LogLevel::ERROR),
                ElementsAre("Display4DS: Write failed: Resource temporarily unavailable"));
    // Twenty more failures add no line, since the clock stands still and the one-minute report
    // never falls due.
    for (int i = 0; i < 20; ++i)
        pass();
    // It reads again: the writer says so.
    ASSERT_TRUE(WaitFor([&] {
        // Space may come back in steps, so reading and writing alternate until a write succeeds.
        panel.Discard();
        pass();
        return !ZorvanTest::TextsOf(log, LogLevel::INFO).empty();
    }));
    // Writes may fail and recover more than once while the line empties, so the wording of each
    // line is checked and not the number of lines.
    for (const std::string& line : ZorvanTest::TextsOf(log, LogLevel::INFO))
        EXPECT_THAT(line, testing::StartsWith("Display4DS: Write works again ("));
    for (const std::string& line : ZorvanTest::TextsOf(log, LogLevel::ERROR))
        EXPECT_EQ(line, "Display4DS: Write failed: Resource temporarily unavailable");
}
