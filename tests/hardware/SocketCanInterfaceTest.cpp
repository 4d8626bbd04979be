/*
 * Tests the SocketCAN binding and the throttle that thins out repeated error lines. Most cases run
 * over a socket pair: the opener hands the binding one end, and the test keeps the other as peer,
 * where it sends and reads raw can_frame records. The binding reads on its own thread, so a test
 * waits for a log line or a hooked frame before it checks results. Draining the log relay removes
 * the entries it returns, so the place of each drain decides what later checks see. Timestamps and
 * log intervals follow a fake clock that the tests move by hand.
 */
#include "hardware/can/SocketCanInterface.h"

#include "hardware/can/ErrorSeriesThrottle.h"

#include "support/ExpectThrowText.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CANInterfaceSocketCAN;
using Zorvan::Hardware::CanMessage;
using Zorvan::Hardware::ErrorSeriesThrottle;
using Zorvan::Logging::LogLevel;
using ZorvanTest::DrainRelay;
using ZorvanTest::ExpectThrowText;
using ZorvanTest::FakeClock;
using ZorvanTest::TextsOf;

namespace {

// Counts the entries of /proc/self/fd. The iterator's own descriptor is among them, so the number
// is one too high, but equally so in each call, and two results can be compared.
int OpenDescriptorCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Reading the descriptor flags fails with -1 once the number is closed. A number that has since
// been reused would count as open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Polls in real time, not on the fake clock, because the reader is a real thread. The predicate
// runs at least once and is not called again after it has returned true, so it may have side
// effects such as draining the log.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 5000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A dlc of 0xFF means that the length comes from the data. Another value is written as given, so a
// frame can claim 9 bytes while it carries 8.
can_frame Frame(canid_t id, std::vector<std::uint8_t> data, std::uint8_t dlc = 0xFF)
{
    can_frame frame;
    // Clears the padding and the unused data bytes too, so that log texts showing all eight bytes
    // are predictable.
    std::memset(&frame, 0, sizeof frame);
    frame.can_id = id;
    frame.len = dlc == 0xFF ? static_cast<std::uint8_t>(data.size()) : dlc;
    // The payload array holds 8 bytes; longer data is cut off here.
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 8), frame.data);
    return frame;
}

// The binding over one end of a socket pair; the test plays the bus on the
// other end with the same 16-byte frame records.
class SocketCanSeamTest : public testing::Test {
protected:
    void SetUp() override
    {
        DrainRelay();
        can.SetClock(clock.Function());
    }
    void TearDown() override
    {
        // Ends the reader while the mutex and the list that its hook uses still exist. Both are
        // declared after can and so are destroyed before it.
        can.Disconnect();
        if (peer >= 0)
            close(peer);
    }

    CANInterfaceSocketCAN::SocketOpener Opener()
    {
        return [this] {
            int ends[2];
            // SOCK_SEQPACKET keeps record boundaries, so one send arrives as one recv, as on a CAN
            // socket, and a closed end shows as a recv of 0.
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
                throw std::runtime_error("socketpair failed");
            // On a second connect the old bus end is still open; it is closed here so that its
            // descriptor is not lost.
            if (peer >= 0)
                close(peer);
            peer = ends[1];
            // The binding owns this end from now on and closes it in Disconnect.
            return ends[0];
        };
    }

    // A full record is 16 bytes: 4 for the identifier, 4 for the length and padding, 8 for the
    // data.
    void SendFromBus(const can_frame& frame) { ASSERT_EQ(send(peer, &frame, sizeof frame, 0), 16); }

    can_frame ReadOnBus()
    {
        can_frame frame;
        std::memset(&frame, 0, sizeof frame);
        // Blocks until a record arrives. EXPECT is used because ASSERT cannot stand in a function
        // that returns a value; after a failed read the caller gets the zeroed frame.
        EXPECT_EQ(recv(peer, &frame, sizeof frame, 0), 16);
        return frame;
    }

    // Connects, takes the greeting frame off the bus and waits until the
    // reader has started (its first log line), so that later log checks
    // see only what the test itself causes.
    void ConnectAndStartReader()
    {
        // A failed ASSERT leaves only this helper; the test that called it carries on.
        ASSERT_TRUE(can.Connect());
        const can_frame greeting = ReadOnBus();
        ASSERT_EQ(greeting.can_id, 0x10u);
        ASSERT_TRUE(WaitFor([&] {
            const auto texts = TextsOf(DrainRelay(), LogLevel::INFO);
            return std::find(texts.begin(), texts.end(), "Starting SocketCAN ReadLoop..") != texts.end();
        }));
    }

    // Records every frame the protocol's hook gets.
    void Hook()
    {
        can.SetReceiveCallback([this](const CanMessage& message) {
            // The hook runs on the reader's thread while the test's thread asks for the count,
            // hence the lock in both places.
            std::lock_guard lock(mutex);
            received.push_back(message);
            return true;
        });
    }
    std::size_t ReceivedCount()
    {
        std::lock_guard lock(mutex);
        return received.size();
    }

    FakeClock clock;
    int peer = -1;
    // Opener() only builds the lambda here; the socket pair is made when Connect calls it.
    CANInterfaceSocketCAN can{Opener()};
    std::mutex mutex;
    std::vector<CanMessage> received;
};

} // namespace

TEST(SocketCan, ConnectFailsCleanlyWithoutACanDevice)
{
    FakeClock clock;
    CANInterfaceSocketCAN can;
    can.SetClock(clock.Function());
    DrainRelay();
    // Taken before the first attempt, so that a descriptor left open by one of the 1000 failed
    // attempts would raise the second count.
    const int before = OpenDescriptorCount();
    EXPECT_FALSE(can.Connect());
    // With the call above this makes 1000 attempts, all at the same fake time.
    for (int i = 1; i < 1000; ++i)
        ASSERT_FALSE(can.Connect());
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_FALSE(can.IsConnected());
    EXPECT_EQ(can.GetSocket(), -1);

    const auto entries = DrainRelay();
    const auto errors = TextsOf(entries, LogLevel::ERROR);
    ASSERT_EQ(errors.size(), 1u); // the main loop retries every 25 ms: not one line each
    EXPECT_THAT(errors[0], StartsWith("Could not connect to CAN module via SocketCAN! (1): "));
    EXPECT_THAT(TextsOf(entries, LogLevel::INFO), ElementsAre("....... SocketCAN connecting ......"));

    // Once the fake time has moved on by 61 s the next failure is logged again. Of the 1000
    // earlier attempts one had its own line, which leaves the 999 reported here.
    clock.Advance(61s);
    EXPECT_FALSE(can.Connect());
    const auto later = DrainRelay();
    EXPECT_THAT(TextsOf(later, LogLevel::INFO),
                ElementsAre("....... SocketCAN connecting ......",
                            "SocketCAN: 999 further connect attempts had failed the same way"));
    EXPECT_THAT(TextsOf(later, LogLevel::ERROR), ElementsAre(errors[0]));
}

TEST(SocketCan, FailedBindOrLookupClosesTheSocket)
{
    struct Row {
        const char* interfaceName;
        const char* text;
    };
    // The name "lo" is the loopback interface on Linux: it passes the look-up and fails only at
    // the bind, so both steps are covered.
    const Row rows[] = {
        {"zorvanNoSuchCan", "Could not find CAN interface zorvanNoSuchCan: No such device"},
        {"lo", "Could not bind CAN socket: "},
        {"", "Invalid CAN interface name: "},
    };
    for (const Row& row : rows) {
        // Any socket does: the interface look-up works on it, a CAN bind does not.
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        try {
            // Ownership of fd passes to this call: when it throws, the descriptor is already
            // closed, and the caller must not close it again.
            CANInterfaceSocketCAN::BindCanSocket(fd, row.interfaceName);
            ADD_FAILURE() << "bound " << row.interfaceName;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), StartsWith(row.text));
        }
        EXPECT_FALSE(IsOpen(fd)) << row.interfaceName;
    }
}

TEST(SocketCan, WritesWhileDisconnectedAreSilent)
{
    // Creating the binding does not run the opener. A write that tried to connect would run into
    // this exception.
    CANInterfaceSocketCAN can([]() -> int { throw std::runtime_error("never opened"); });
    // With room for 10 entries in the dump, the empty log at the end also shows that the unsent
    // frame was not recorded there.
    can.SetMessageDumpSize(10);
    DrainRelay();
    // After the identifier come the length and then the eight data bytes: one byte counts here,
    // the 7.
    can.WriteMessage(CanId(5u), 1, 7, 0, 0, 0, 0, 0, 0, 0);
    can.WriteMessageDump();
    can.Disconnect();
    EXPECT_TRUE(DrainRelay().empty());
}

TEST(ErrorSeriesThrottle, LogsFirstTenthTwentyFifthAndEveryFiftieth)
{
    ErrorSeriesThrottle throttle;
    std::vector<int> logged; // failure numbers (1-based) that give a line
    std::vector<int> counts;
    // The count handed back is the number of failures before the current one: failure 11 reports
    // 10, failure 26 reports 25, and 51, 101 and 151 report 50, 100 and 150. The loop runs to 151
    // to show the step of 50 repeating.
    for (int i = 1; i <= 151; ++i) {
        int count = -1;
        const auto line = throttle.Failure(32, count);
        if (line != ErrorSeriesThrottle::Line::None) {
            logged.push_back(i);
            // A Short line is entered as -1, whatever count holds, so only the counted lines are
            // compared by number.
            counts.push_back(line == ErrorSeriesThrottle::Line::Short ? -1 : count);
        }
    }
    EXPECT_THAT(logged, ElementsAre(1, 11, 26, 51, 101, 151));
    EXPECT_THAT(counts, ElementsAre(-1, 10, 25, 50, 100, 150));

    // A success restarts the series, and so does another error number.
    int count = 0;
    // After the success, error 32 gives a Short line again and its repeat gives none. Error 11
    // then starts a new series with no success in between.
    throttle.Success();
    EXPECT_EQ(throttle.Failure(32, count), ErrorSeriesThrottle::Line::Short);
    EXPECT_EQ(throttle.Failure(32, count), ErrorSeriesThrottle::Line::None);
    EXPECT_EQ(throttle.Failure(11, count), ErrorSeriesThrottle::Line::Short);
}

TEST_F(SocketCanSeamTest, ConnectStartsTheReaderAndSendsTheGreeting)
{
    can.SetMessageDumpSize(10);
    ASSERT_TRUE(can.Connect());
    EXPECT_TRUE(can.IsConnected());
    // Kept to show that the second Connect below leaves the same socket in place.
    const int socket = can.GetSocket();
    EXPECT_GE(socket, 0);

    const can_frame greeting = ReadOnBus();
    EXPECT_EQ(greeting.can_id, 0x10u);
    EXPECT_EQ(greeting.len, 8);
    EXPECT_EQ(greeting.data[0], 0x42);
    EXPECT_EQ(greeting.data[1], 0x43);
    EXPECT_EQ(greeting.data[2], 0x00);

    // The line comes from the reader's thread and may not be there yet when Connect returns. The
    // polling also takes it out of the relay, so that the dump check below finds a single INFO
    // line.
    ASSERT_TRUE(WaitFor([&] {
        const auto texts = TextsOf(DrainRelay(), LogLevel::INFO);
        return std::find(texts.begin(), texts.end(), "Starting SocketCAN ReadLoop..") != texts.end();
    }));

    // A second connect neither opens a socket nor starts a reader.
    EXPECT_TRUE(can.Connect());
    EXPECT_EQ(can.GetSocket(), socket);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                ElementsAre("Tried to connect to CAN bus but already connected"));

    can.WriteMessageDump();
    const auto dump = TextsOf(DrainRelay(), LogLevel::INFO);
    // The dump writes one INFO line per recorded frame, and so far only the greeting has passed.
    ASSERT_EQ(dump.size(), 1u);
    EXPECT_THAT(dump[0],
                testing::MatchesRegex("O <--   0 [ 0-9]{2}\\.[0-9]{6} ID: 0x10 DLC: 8 MSG: 42 43 00 00 00 00 00 00"));
}

TEST_F(SocketCanSeamTest, ReceivedFramesReachTableDumpAndHook)
{
    // The hook is set before the reader starts, so no frame can arrive ahead of it.
    Hook();
    can.SetMessageDumpSize(10);
    ConnectAndStartReader();
    // Moves the clock past the connect time, so the timestamp check below fails if the frame is
    // not stamped on arrival.
    clock.Advance(1ms);

    SendFromBus(Frame(0x21, {})); // length 0: no trace at all
    SendFromBus(Frame(0x21, {0x01, 0x02, 0x03}));
    // Frames keep their order, so the empty one has been handled by now. Had it reached the hook,
    // it would be received[0] and fail the text check.
    ASSERT_TRUE(WaitFor([&] { return ReceivedCount() == 1; }));

    CanMessage last;
    // The table is read as soon as the hook has counted the frame, so the test relies on the
    // binding storing a frame before it calls the hook.
    ASSERT_TRUE(can.GetLastMessage(CanId(0x21u), last));
    EXPECT_EQ(last.ToString(), "ID: 0x21 DLC: 3 MSG: 01 02 03");
    EXPECT_EQ(last.m_TimeStamp, clock.Now());
    EXPECT_EQ(received[0].ToString(), "ID: 0x21 DLC: 3 MSG: 01 02 03");

    DrainRelay();
    can.WriteMessageDump();
    const auto dump = TextsOf(DrainRelay(), LogLevel::INFO);
    ASSERT_EQ(dump.size(), 2u); // the greeting and the frame of length 3
    // Received frames are marked "I -->", sent ones "O <--". The running number starts at 0 with
    // the greeting, so the 1 here shows that the empty frame used up no number.
    EXPECT_THAT(dump[1], testing::MatchesRegex("I -->   1 [ 0-9]{2}\\.[0-9]{6} ID: 0x21 DLC: 3 MSG: 01 02 03"));
}

TEST_F(SocketCanSeamTest, FramesThatCannotBeRepresentedAreLoggedAndDropped)
{
    Hook();
    ConnectAndStartReader();

    // CAN_EFF_FLAG is bit 31, which makes the identifier 0x80000123, above the INT_MAX of
    // 0x7FFFFFFF.
    SendFromBus(Frame(CAN_EFF_FLAG | 0x123, {0xAA, 0xBB})); // extended identifier
    SendFromBus(Frame(0x22, {1, 2, 3, 4, 5, 6, 7, 8}, 9)); // length code 9
    // The first half of a frame record in little-endian order: identifier 0x23, length 1, padding,
    // and no data bytes.
    const std::uint8_t shortRecord[8] = {0x23, 0, 0, 0, 1, 0, 0, 0};
    ASSERT_EQ(send(peer, shortRecord, sizeof shortRecord, 0), 8); // truncated record
    // CAN_RTR_FLAG is bit 30: 0x40000024 still fits into an int, so this frame can be represented
    // and gets as far as the hook.
    SendFromBus(Frame(CAN_RTR_FLAG | 0x24, {0x05})); // remote request: hooked, not stored
    SendFromBus(Frame(0x25, {0x06}));
    // Frame 0x25 was sent last, so when it is counted the three bad records before it have been
    // handled and their errors logged.
    ASSERT_TRUE(WaitFor([&] { return ReceivedCount() == 2; }));

    EXPECT_EQ(received[0].GetId().GetValue(), static_cast<int>(CAN_RTR_FLAG | 0x24));
    EXPECT_EQ(received[1].GetId(), CanId(0x25u));
    CanMessage last;
    EXPECT_FALSE(can.GetLastMessage(CanId(0x24u), last));
    EXPECT_FALSE(can.GetLastMessage(CanId(0x123u), last));
    EXPECT_FALSE(can.GetLastMessage(CanId(0x22u), last));
    // The truncated record is shown with eight zero data bytes, so nothing of the preceding 0x22
    // frame may remain in the reader's record.
    EXPECT_THAT(
        TextsOf(DrainRelay(), LogLevel::ERROR),
        ElementsAre("SocketCAN: Exception while parsing CAN message (ID=0x80000123 DLC=0x02 data=0xAA 0xBB 0x00 0x00 "
                    "0x00 0x00 0x00 0x00): given device ID exceeds INT_MAX",
                    "SocketCAN: Exception while parsing CAN message (ID=0x22 DLC=0x09 data=0x01 0x02 0x03 0x04 0x05 "
                    "0x06 0x07 0x08): invalid CAN message length",
                    "SocketCAN: Exception while parsing CAN message (ID=0x23 DLC=0x01 data=0x00 0x00 0x00 0x00 0x00 "
                    "0x00 0x00 0x00): truncated CAN frame"));
}

TEST_F(SocketCanSeamTest, RepeatedWriteFailuresAreThrottled)
{
    can.SetMessageDumpSize(20);
    ConnectAndStartReader();
    ASSERT_EQ(shutdown(peer, SHUT_RD), 0); // the bus takes no more frames: every write fails

    for (int i = 0; i < 12; ++i)
        can.WriteMessage(CanId(5u), 2, 7, 1, 0, 0, 0, 0, 0, 0);
    // Of 12 failures the first gives the plain line, the eleventh the one with the 10 before it,
    // and the twelfth gives none.
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("CAN write failed on ID 0x05 (first byte 7): Broken pipe",
                            "CAN write failed on ID 0x05 (first byte 7): Broken pipe (10)"));

    can.WriteMessageDump();
    const auto dump = TextsOf(DrainRelay(), LogLevel::INFO);
    // The greeting and 12 failed writes: the dump records each failure, also those the log leaves
    // out.
    ASSERT_EQ(dump.size(), 13u);
    // Only the two bytes that the length covers are shown, though eight were passed.
    EXPECT_THAT(dump[12], testing::EndsWith("ID: 0x05 DLC: 2 MSG: 07 01 ERROR: Broken pipe"));
    EXPECT_TRUE(can.IsConnected()); // no reconnection while connected
}

TEST_F(SocketCanSeamTest, FrameThatCannotBeDumpedWarnsAtMostEveryFifteenSeconds)
{
    ConnectAndStartReader();
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    can.WriteMessage(CanId(5u), 9, data); // a length code the dump cannot hold; the dump is even off
    // The writes happen at 0, 14 and 16 s. The second is within 15 s of the first warning and
    // stays silent; the third is 16 s after it and warns. The silent one must not restart the
    // interval, or the third would come only 2 s into it.
    clock.Advance(14s);
    can.WriteMessage(CanId(5u), 9, data);
    clock.Advance(2s);
    can.WriteMessage(CanId(5u), 9, data);
    const std::string warning = "SocketCAN: Could not add CAN message (ID=0x05 DLC=0x09 data=0x01 0x02 0x03 0x04 0x05 "
                                "0x06 0x07 0x08) to dump: invalid CAN message length";
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN), ElementsAre(warning, warning));
}

TEST_F(SocketCanSeamTest, DisconnectEndsTheReaderPromptly)
{
    can.SetWaits(-1, -1); // the reader's waits never run out: only the wake-up ends them
    ConnectAndStartReader();
    can.Disconnect(); // returns only because it woke the reader
    EXPECT_FALSE(can.IsConnected());
    EXPECT_EQ(can.GetSocket(), -1);
    // The reader's last line is already there when Disconnect returns, so Disconnect has to wait
    // for the reader to finish.
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), testing::Contains("SocketCAN ReadLoop stopped"));

    // The binding's end is closed: the bus sees the end of the stream.
    can_frame frame;
    // A recv of 0 means end of stream; nothing is written to frame, so it needs no clearing.
    EXPECT_EQ(recv(peer, &frame, sizeof frame, 0), 0);

    can.Disconnect(); // not connected: nothing
    EXPECT_TRUE(DrainRelay().empty());

    // And it connects again on a fresh socket.
    ASSERT_TRUE(can.Connect());
    // The opener has made a new pair and replaced peer, so this reads the greeting of the second
    // connection.
    EXPECT_EQ(ReadOnBus().can_id, 0x10u);
}

TEST_F(SocketCanSeamTest, ReadFailuresAreLoggedOnceAndDoNotSpin)
{
    // The pause after a failed read never runs out: a reader that paused
    // fails exactly once, one that spun fails again and again.
    can.SetWaits(-1, -1);
    can.SetMessageDumpSize(20);
    ConnectAndStartReader();
    close(peer); // the bus end disappears: every read fails from now on
    // Keeps TearDown from closing the number a second time, when it may already belong to another
    // descriptor.
    peer = -1;
    const std::string failure = "SocketCAN ReadLoop: failed to read: Connection reset by peer";
    std::vector<std::string> warnings;
    ASSERT_TRUE(WaitFor([&] {
        const auto fresh = TextsOf(DrainRelay(), LogLevel::WARN);
        // Each drain removes what it returns, so the warnings are gathered over the polls and none
        // is lost to the final check.
        warnings.insert(warnings.end(), fresh.begin(), fresh.end());
        return !warnings.empty();
    }));
    can.Disconnect(); // returns only because it ended the pause
    // No reader runs any more, so this drain completes the list; a second failure would make it
    // longer than one entry.
    const auto rest = TextsOf(DrainRelay(), LogLevel::WARN);
    warnings.insert(warnings.end(), rest.begin(), rest.end());
    EXPECT_THAT(warnings, ElementsAre(failure));
    can.WriteMessageDump(); // one entry per failed read
    const auto dump = TextsOf(DrainRelay(), LogLevel::INFO);
    // The filter skips the greeting's entry. A reader that kept failing would show up here even if
    // the log had thinned out its warnings.
    EXPECT_EQ(std::count_if(dump.begin(), dump.end(),
                            [](const std::string& line) {
                                return line.find("Connection reset by peer") != std::string::npos;
                            }),
              1);
}
