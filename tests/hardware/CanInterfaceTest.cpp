/*
 * Plays frames into a CAN bus double and checks what the interface stores, hands to its hooks and
 * writes to its message dump. Inject stands for the receiving side. Its results are read back
 * through GetLastMessage, through counters in the hooks, or as log lines taken from the relay with
 * DrainRelay. The fixture feeds the bus a fake clock and the operation mode, so a test decides how
 * a frame's stamp lies to the connect time and whether the bridge hook is asked. The mode and the
 * log relay are shared by the whole process and have to be reset around each test.
 */
#include "hardware/can/CanInterface.h"

#include "config/StateSingleton.h"

#include "support/ExpectThrowText.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/hardware/TestCanBus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using testing::ElementsAre;
using Zorvan::operationMode;
using Zorvan::StateSingleton;
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanMessage;
using Zorvan::Logging::LogLevel;
using ZorvanTest::DrainRelay;
using ZorvanTest::ExpectThrowText;
using ZorvanTest::FakeClock;
using ZorvanTest::TestCanBus;
using ZorvanTest::TextsOf;

namespace {

class CanInterfaceTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The mode is process-wide: one left over from an earlier test would decide which hook
        // gets the frames here.
        StateSingleton::Instance().m_OperationMode.store(operationMode::Normal);
        bus.SetClock(clock.Function());
        // The operation mode as the robot master tells it: the state object's.
        bus.SetOperationModeSource([] { return StateSingleton::Instance().m_OperationMode.load(); });
        // Drops lines logged earlier, since the tests compare the drained lines as complete lists.
        DrainRelay();
    }
    // Also runs after a failed assertion, so CANBridge or SeriousFail does not leak into later
    // tests.
    void TearDown() override { StateSingleton::Instance().m_OperationMode.store(operationMode::Normal); }

    // Answers false for an identifier with nothing to report, but lets the exception for one
    // outside the table through.
    bool Last(unsigned id, CanMessage& out) const { return bus.GetLastMessage(CanId(id), out); }

    // Declared before the bus, so it is destroyed after it: the bus holds a function that reads
    // this clock.
    FakeClock clock;
    TestCanBus bus;
};

} // namespace

TEST_F(CanInterfaceTest, NothingIsReportedBeforeTheFirstFrameAfterConnect)
{
    CanMessage out;
    bus.Inject(CanId(0x12u), {1, 2}); // before any connect: stored, but older than the connect
    // The fake clock stands still by itself. Without this step the frame and the connect would
    // have the same stamp.
    clock.Advance(1ms);
    ASSERT_TRUE(bus.Connect());
    for (unsigned id = 0; id < 2048; ++id)
        ASSERT_FALSE(Last(id, out)) << id;

    // Puts the next frame 1 ms after the connect, so that it counts as new.
    clock.Advance(1ms);
    bus.Inject(CanId(0x12u), {0x01, 0xFF});
    ASSERT_TRUE(Last(0x12, out));
    EXPECT_EQ(out.ToString(), "ID: 0x12 DLC: 2 MSG: 01 ff");
    EXPECT_EQ(out.m_TimeStamp, clock.Now());
    EXPECT_FALSE(Last(0x13, out));

    // A reconnection hides what came before it.
    clock.Advance(1ms);
    // The stored frame is now 1 ms older than the connect time, although nothing has removed it
    // from the table.
    bus.Connect();
    EXPECT_FALSE(Last(0x12, out));

    bus.Inject(CanId(0x12u), {3});
    bus.Disconnect();
    EXPECT_FALSE(Last(0x12, out));
}

// The table's entries are made with a filler (bytes 0x80) that is no
// frame: an entry nothing has been stored in is never reported, also when
// its stamp lies after the connect (the table made while the clock stood
// ahead of the one the bus then runs on). Each frame stored changes the
// entry's write count, one read twice does not.
TEST_F(CanInterfaceTest, AnEntryNothingWasStoredInIsNeverReported)
{
    CanMessage out;
    std::uint32_t writes = 0;
    const auto start = clock.Now();
    clock.Advance(std::chrono::hours(1));
    bus.SetMessageBufferSize(2048);
    clock.Set(start);
    ASSERT_TRUE(bus.Connect());
    clock.Advance(1ms);
    for (unsigned id = 0; id < 2048; ++id)
        ASSERT_FALSE(bus.GetLastMessage(CanId(id), out, writes)) << id;

    bus.Inject(CanId(0x21u), {0x00, 0x01});
    ASSERT_TRUE(bus.GetLastMessage(CanId(0x21u), out, writes));
    EXPECT_EQ(out.ToString(), "ID: 0x21 DLC: 2 MSG: 00 01");
    const std::uint32_t first = writes;
    ASSERT_TRUE(bus.GetLastMessage(CanId(0x21u), out, writes));
    EXPECT_EQ(writes, first);
    // The same two bytes again: the count has to change even when the content does not, or a
    // reader could not tell a repeated frame from the old one.
    bus.Inject(CanId(0x21u), {0x00, 0x01});
    ASSERT_TRUE(bus.GetLastMessage(CanId(0x21u), out, writes));
    EXPECT_NE(writes, first);
    EXPECT_FALSE(bus.GetLastMessage(CanId(0x22u), out, writes));
}

TEST_F(CanInterfaceTest, IdentifiersOutsideTheTableAreRefused)
{
    CanMessage out;
    // The default table covers 0 to 2047, so 2048 is the first identifier outside it. A default
    // CanId has the value -1.
    ExpectThrowText<std::invalid_argument>([&] { Last(2048, out); }, "invalid message id!");
    ExpectThrowText<std::invalid_argument>([&] { bus.GetLastMessage(CanId(), out); }, "invalid message id!");

    // The limit follows the table's size: with 100 entries 99 is the last index, and 100 is
    // refused although it is a valid CAN identifier.
    TestCanBus small(100);
    ExpectThrowText<std::invalid_argument>([&] { small.GetLastMessage(CanId(100u), out); }, "invalid message id!");
}

TEST_F(CanInterfaceTest, NonStandardIdentifierIsHookedAndDumpedButNotStored)
{
    // With the default table the look-up of 3000 would throw. Here it passes the range check, so
    // the false below shows that the frame was not stored.
    TestCanBus wide(4096); // a table that would have room for it
    wide.SetClock(clock.Function());
    wide.Connect();
    clock.Advance(1ms);
    std::vector<int> hooked;
    wide.SetReceiveCallback([&](const CanMessage& m) {
        hooked.push_back(m.GetId().GetValue());
        return false;
    });
    wide.SetMessageDumpSize(5);
    wide.Inject(CanId(3000u), {1});

    CanMessage out;
    EXPECT_FALSE(wide.GetLastMessage(CanId(3000u), out));
    EXPECT_THAT(hooked, ElementsAre(3000));
    DrainRelay();
    wide.WriteMessageDump();
    const auto lines = TextsOf(DrainRelay(), LogLevel::INFO);
    ASSERT_EQ(lines.size(), 1u);
    // Only the end is compared, as the line starts with the index and a time. 3000 is 0xBB8.
    EXPECT_THAT(lines[0], testing::EndsWith("ID: 0xBB8 DLC: 1 MSG: 01"));
}

TEST_F(CanInterfaceTest, BridgeHookOnlyInCanBridgeMode)
{
    int bridged = 0;
    int received = 0;
    // Captured by reference, so the test can change the bridge's answer without setting the hook
    // again.
    bool bridgeTakes = true;
    bus.SetBridgeCallback([&](const CanMessage&) {
        ++bridged;
        return bridgeTakes;
    });
    bus.SetReceiveCallback([&](const CanMessage&) {
        ++received;
        return true;
    });

    // No connect is needed for the hooks: an injected frame reaches them on an unconnected bus
    // too.
    bus.Inject(CanId(1u), {1});
    EXPECT_EQ(bridged, 0);
    EXPECT_EQ(received, 1);

    StateSingleton::Instance().m_OperationMode.store(operationMode::CANBridge);
    bus.Inject(CanId(1u), {1});
    EXPECT_EQ(bridged, 1);
    EXPECT_EQ(received, 1); // taken by the bridge

    // A bridge that answers false has only looked at the frame, which then goes on to the receive
    // hook: both counts rise.
    bridgeTakes = false;
    bus.Inject(CanId(1u), {1});
    EXPECT_EQ(bridged, 2);
    EXPECT_EQ(received, 2);

    // Outside CANBridge mode the bridge is not asked at all, so its count stays at 2.
    StateSingleton::Instance().m_OperationMode.store(operationMode::SeriousFail);
    bus.Inject(CanId(1u), {1});
    EXPECT_EQ(bridged, 2);
    EXPECT_EQ(received, 3);
}

TEST_F(CanInterfaceTest, ThrowingHookIsLoggedAndTheNextFrameArrives)
{
    bus.Connect();
    int calls = 0;
    bus.SetReceiveCallback([&](const CanMessage& m) -> bool {
        ++calls;
        if (m[0] == 1)
            throw std::runtime_error("boom");
        return true;
    });
    clock.Advance(1ms);
    bus.Inject(CanId(5u), {1});
    // This frame does not make the hook throw. It shows that the exception before it neither
    // removed the hook nor stopped reception.
    bus.Inject(CanId(6u), {2});
    EXPECT_EQ(calls, 2);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR), ElementsAre("Exception during CAN receive: boom"));
    CanMessage out;
    EXPECT_TRUE(Last(5, out)); // stored before the hook ran
    EXPECT_TRUE(Last(6, out));
    EXPECT_TRUE(bus.IsConnected());
}

TEST_F(CanInterfaceTest, ClearingTheReceiveHookWaitsForARunningCall)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    bus.SetReceiveCallback([&](const CanMessage&) {
        // Only the first call signals and blocks: a second set_value on the same promise would
        // throw.
        if (++calls == 1) {
            entered.set_value();
            released.wait();
        }
        return true;
    });
    std::thread reader([&] { bus.Inject(CanId(1u), {1}); });
    // Clearing may start only once the reader is inside the hook. Otherwise the hook could be gone
    // before the frame arrives, and there would be nothing to wait for.
    entered.get_future().wait();

    std::atomic<bool> cleared{false};
    std::thread owner([&] {
        bus.ClearReceiveCallback();
        cleared = true;
    });
    // Gives the owner time to return if it did not wait. A slow machine can only make this check
    // pass too easily, not fail wrongly.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(cleared.load()); // still inside the hook
    // Has to come before the joins, as both threads wait for it.
    release.set_value();
    owner.join();
    reader.join();
    EXPECT_TRUE(cleared.load());

    bus.Inject(CanId(1u), {1});
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(CanInterfaceTest, DumpWritesTheNewestEntriesOldestFirst)
{
    bus.SetMessageDumpSize(3);
    const auto start = bus.GetStartTime();
    for (std::uint8_t k = 1; k <= 5; ++k) {
        const std::uint8_t data[] = {k, 0xFF};
        // The dump holds three entries, so of k = 1 to 5 the last three stay. For k = 3 the stamp
        // is 12048 ms after the start, printed as whole seconds and then the milliseconds in six
        // digits: 12.000048.
        bus.Inject(CanMessage(CanId(0x12u), 2, data, start + 12045ms + std::chrono::milliseconds(k)));
    }
    DrainRelay();
    bus.WriteMessageDump();
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("I -->   0 12.000048 ID: 0x12 DLC: 2 MSG: 03 ff",
                            "I -->   1 12.000049 ID: 0x12 DLC: 2 MSG: 04 ff",
                            "I -->   2 12.000050 ID: 0x12 DLC: 2 MSG: 05 ff"));
    // Writing the dump also empties it, so a second call has nothing to log.
    bus.WriteMessageDump();
    EXPECT_TRUE(DrainRelay().empty());
}

TEST_F(CanInterfaceTest, DumpMixesDirectionsInOrder)
{
    // The test bus drops what is sent while it is not connected, and the outgoing line would be
    // missing.
    bus.Connect();
    bus.SetMessageDumpSize(10);
    bus.WriteMessage(CanId(0x20u), 3, 0x14, 0x80, 0x05, 0, 0, 0, 0, 0);
    bus.Inject(CanId(0x21u), {0x07});
    DrainRelay();
    bus.WriteMessageDump();
    const auto lines = TextsOf(DrainRelay(), LogLevel::INFO);
    ASSERT_EQ(lines.size(), 2u);
    // The index runs on through both directions. The time is compared only by its shape.
    EXPECT_THAT(lines[0], testing::MatchesRegex("O <--   0 [ 0-9]{2}\\.[0-9]{6} ID: 0x20 DLC: 3 MSG: 14 80 05"));
    EXPECT_THAT(lines[1], testing::MatchesRegex("I -->   1 [ 0-9]{2}\\.[0-9]{6} ID: 0x21 DLC: 1 MSG: 07"));
}

TEST_F(CanInterfaceTest, DumpSizeChangeIsLoggedOnce)
{
    bus.SetMessageDumpSize(50);
    bus.SetMessageDumpSize(50);
    EXPECT_EQ(bus.GetMessageDumpSize(), 50u);
    // A size of 0 switches the dump off: the frame injected below leaves no line.
    bus.SetMessageDumpSize(0);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Setting message dump size to 50 messages", "Setting message dump size to 0 messages"));
    bus.Inject(CanId(1u), {1});
    bus.WriteMessageDump();
    EXPECT_TRUE(DrainRelay().empty());
}

TEST_F(CanInterfaceTest, TestBusRecordsWhatIsSentWhileConnected)
{
    bus.WriteMessage(CanId(1u), 1, 0x11, 0, 0, 0, 0, 0, 0, 0); // not connected: dropped
    bus.Connect();
    std::vector<CanMessage> seen;
    bus.SetSendHook([&](const CanMessage& m) { seen.push_back(m); });
    const std::uint8_t data[] = {9, 8};
    bus.WriteMessage(CanMessage(CanId(2u), 2, data, {}));
    // Hands the recorded frames over and empties the record, which is why Sent() is empty at the
    // end.
    const auto sent = bus.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ToString(), "ID: 0x02 DLC: 2 MSG: 09 08");
    EXPECT_EQ(seen.size(), 1u);
    CanMessage out;
    EXPECT_FALSE(Last(2, out)); // no echo of the controller's own frames
    EXPECT_TRUE(bus.Sent().empty());
}
