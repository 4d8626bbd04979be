// The QTX receive hook: another master on the bus, the dispatch by first
// byte, the base board's readings and the two-stage shutdown request, and
// the allocation-free steady state with base readings arriving.

#include "QtxTestRig.h"

#include "config/StateSingleton.h"

#include "support/AllocationCounter.h"

#include <atomic>
#include <thread>

using Zorvan::operationMode;
using Zorvan::StateSingleton;
using Zorvan::Hardware::HardwareProtocol;

namespace {

// Feeds raw CAN frames into a simulated bus and checks what the receive hook makes of them: axis
// and base values, log entries, the global state and calls to the shutdown hook. The checks follow
// an Inject directly, so its effects must be there when it returns. Time limits are measured on
// the rig's fake clock, which the tests advance by hand. DrainRelay returns the collected log
// entries and empties them, so a part that compares exact lines needs the earlier ones drained
// first. Some tests build a QtxRig of their own where they need another configuration or a fresh
// shutdown sequence.
class QtxReceiveTest : public QtxTest {
protected:
    void SetUp() override
    {
        QtxTest::SetUp();
        rig.InitFixture("Complete.xml"); // axes 0x10, 0x20, 0x30, base module 1
        // The configured I/O module gives the alien-command test a target that is not an axis.
        rig.qtx->AddDIOModule(DeviceID(0x200u), 8, 8, -1);
        rig.bus->Connect();
        // Entries logged during set-up would otherwise turn up in the first exact comparison of a
        // test.
        DrainRelay();
    }
};

} // namespace

TEST_F(QtxReceiveTest, AlienCommandOnAConfiguredModuleIsASeriousFailureInNormalModeOnly)
{
    struct Case {
        const char* name;
        unsigned id;
        std::uint8_t firstByte;
        operationMode mode;
        bool fails;
    };
    // A case fails only if the mode is Normal, the first byte is one of the command bytes and the
    // identifier is the command identifier of an axis or I/O module. 0x21 is axis 0x20 plus 1, so
    // it does not count, and neither does the base module at 0x01, although it is configured.
    const Case cases[] = {
        {"position frame to an axis", 0x20, 0x14, operationMode::Normal, true},
        {"0xBB to an I/O module", 0x200, 0xBB, operationMode::Normal, true},
        {"0xFE to an axis", 0x30, 0xFE, operationMode::Normal, true},
        {"position frame on a reply identifier", 0x21, 0x14, operationMode::Normal, false},
        {"position frame to the base module", 0x01, 0x14, operationMode::Normal, false},
        {"another first byte", 0x20, 0x25, operationMode::Normal, false},
        {"CAN-bridge mode", 0x20, 0x14, operationMode::CANBridge, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the failure left by the case before. A failure is reported once, so without the
        // reset the next failing case would log nothing. The mode is stored afterwards so that the
        // reset cannot overwrite it.
        ResetState();
        StateSingleton::Instance().m_OperationMode.store(c.mode);
        rig.bus->Inject(CanId(c.id), {c.firstByte, 0x80, 0, 0, 0, 0, 1, 0});
        const auto errors = TextsOf(DrainRelay(), LogLevel::ERROR);
        if (c.fails) {
            EXPECT_TRUE(SeriousFail());
            EXPECT_EQ(Reason(), "79 alien CAN msg");
            EXPECT_THAT(errors, ElementsAre("ERROR - alien CAN command detected - ABORT!"));
        } else {
            // An accepted frame must leave no trace: the mode is still the one stored above, and
            // no reason is recorded.
            EXPECT_EQ(StateSingleton::Instance().m_OperationMode.load(), c.mode);
            EXPECT_EQ(Reason(), "");
            EXPECT_THAT(errors, IsEmpty());
        }
    }
    // Once failed, later command frames are not reported again.
    ResetState();
    rig.bus->Inject(CanId(0x10u), {0x14, 0, 0, 0, 0, 0, 0, 0});
    rig.bus->Inject(CanId(0x10u), {0x14, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR).size(), 1u);
}

TEST_F(QtxReceiveTest, DispatchByFirstByte)
{
    struct Case {
        const char* name;
        unsigned id;
        // The number of bytes becomes the length of the frame, so a case can also send fewer than
        // eight.
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> errors;
    };
    // In a 0x07 frame byte 3 is the error code, bytes 4-5 are word1 and bytes 6-7 word2, high byte
    // first: 68 00 01 00 02 gives code 0x68, word1 1 and word2 2. The axis number in the text is
    // the upper half of the identifier, so 0x22 is axis 2 and 0xFF axis 15.
    const Case cases[] = {
        {"0x07 with byte 1 set is an error frame, not an acknowledgement",
         0x22,
         {0x07, 0x05, 0x00, 0x68, 0x00, 0x01, 0x00, 0x02},
         {"QTXCANv2: unknown error message 0x68 from ID 0x22 (axis 2)! word1: 1 - word2: 2"}},
        {"0x07 with byte 2 set is ignored", 0x22, {0x07, 0x05, 0x01, 0x68, 0x00, 0x01, 0x00, 0x02}, {}},
        {"a refusal logs nothing", 0x22, {0x07, 0x00, 0x00, 0x68, 0x00, 0x94, 0x02, 0x00}, {}},
        {"named error frame",
         0x12,
         {0x07, 0x00, 0x00, 0x77, 0x00, 0x05, 0x00, 0x07},
         {"QTXCANv2: Position lag on ID 0x12 (axis 1)! actPos : 5 - cmdPos: 7"}},
        {"base error bits on the base identifier + 2",
         0x03,
         {0xE1, 0x03, 0x00},
         {"QTXCANv2: Base low voltage error bits changed: 0x03, VIN,Motor"}},
        {"base error bits on another identifier", 0x04, {0xE1, 0x04, 0x01}, {}},
        {"advanced error information",
         0x32,
         {0xE0, 0x04, 0, 0, 0, 0, 0, 0},
         {"Extended motor error on axis 3 (0x04): Over current in RMS"}},
        {"unknown first byte", 0x22, {0x55, 0x07, 0x00, 0x77}, {}},
        {"first byte dispatched on the shutdown identifier too",
         0xFF,
         {0x07, 0x00, 0x00, 0x90, 0, 0, 0, 0},
         {"QTXCANv2: unknown error message 0x90 from ID 0xFF (axis 15)! word1: 0 - word2: 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.bus->Inject(
            CanMessage(CanId(c.id), static_cast<unsigned>(c.bytes.size()), c.bytes.data(), rig.clock.Now()));
        EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR), c.errors);
    }
}

TEST_F(QtxReceiveTest, BaseReadingsReachTheirFilters)
{
    // Voltage is in thousandths in bytes 2-3 and temperature in hundredths in bytes 6-7: 0xBB80 is
    // 48000, or 48 V, and 0x0DDE is 3550, or 35.5 degrees. Kind 0xAA carries three raw currents,
    // in bytes 2-3, 4-5 and 6-7.
    const auto base = rig.qtx->GetBaseModule();
    rig.bus->Inject(CanId(0x04u), {0x12, 0x99, 0xBB, 0x80, 0xFF, 0xFF, 0x0D, 0xDE}); // 48 V, 35.5 degrees
    rig.bus->Inject(CanId(0x04u), {0x12, 0x99, 0xBF, 0x68, 0x00, 0x00, 0x0E, 0x42}); // 49 V, 36.5 degrees
    rig.bus->Inject(CanId(0x04u), {0x12, 0xAA, 0x01, 0x02, 0x00, 0x30, 0x12, 0x34});
    rig.bus->Inject(CanId(0x04u), {0x12, 0x55, 0x01, 0x02, 0x00, 0x30, 0x12, 0x34}); // unknown kind
    EXPECT_DOUBLE_EQ(base->GetBaseMotorBusVoltage(), 49.0);
    // The mean of 48 and 49 V. Reading it also uses up the samples, which the check for 0.0
    // further down relies on.
    EXPECT_DOUBLE_EQ(base->GetBaseMotorBusVoltageFilteredAvg(), 48.5);
    EXPECT_DOUBLE_EQ(base->GetBaseTemperatureFilteredAvg(), 36.0);
    EXPECT_EQ(base->GetBaseMotorCurrentMaxFiltered(), 0x102);
    EXPECT_EQ(base->GetBaseDIOCurrentMaxFiltered(), 0x30);
    EXPECT_EQ(base->GetBaseInputCurrentMaxFiltered(), 0x1234);

    // On the base identifier + 2, or on + 3 of another module: ignored.
    rig.bus->Inject(CanId(0x03u), {0x12, 0x99, 0x10, 0x00, 0, 0, 0, 0});
    rig.bus->Inject(CanId(0x13u), {0x12, 0x99, 0x10, 0x00, 0, 0, 0, 0});
    // No sample has arrived since the last read, so the average is 0. Had either frame been taken,
    // 0x1000 would have shown as 4.096 V.
    EXPECT_DOUBLE_EQ(base->GetBaseMotorBusVoltageFilteredAvg(), 0.0);

    QtxRig noBase;
    noBase.StartOnBus("Robot6.xml");
    // With no base module configured the reading is dropped without a log entry.
    noBase.bus->Inject(CanId(0x04u), {0x12, 0x99, 0x10, 0x00, 0, 0, 0, 0});
    EXPECT_EQ(noBase.qtx->GetBaseModule(), nullptr);
    EXPECT_THAT(DrainRelay(), IsEmpty());
}

TEST_F(QtxReceiveTest, EventFramesShorterThanTheirLayoutCountAsNotReceived)
{
    const auto axis = rig.Axis(0); // 0x10, answers on 0x12
    const auto base = rig.qtx->GetBaseModule();
    // A known voltage other than zero, so that a short readings frame decoded by mistake would
    // show as a change.
    rig.bus->Inject(CanId(0x04u), {0x12, 0x99, 0xBB, 0x80, 0xFF, 0xFF, 0x0D, 0xDE}); // 48 V
    DrainRelay();
    struct Case {
        const char* name;
        unsigned id;
        std::initializer_list<std::uint8_t> bytes;
        const char* line;
    };
    // Each frame has a first byte that selects a decoder but ends before the data that decoder
    // needs. The last two differ only in byte 3, which decides whether a 0x07 frame is named an
    // error or a parameter refusal.
    const Case cases[] = {
        {"referencing offset", 0x12, {0x63}, "Referencing offset message ID: 0x12 DLC: 1 MSG: 63"},
        {"parameter reply",
         0x12,
         {0x96, 0x02, 0x02, 0x00, 0x10},
         "Parameter reply ID: 0x12 DLC: 5 MSG: 96 02 02 00 10"},
        {"absolute encoder",
         0x12,
         {0xEF, 0x00, 0x00, 0x7E, 0x00, 0x01},
         "Absolute encoder message ID: 0x12 DLC: 6 MSG: ef 00 00 7e 00 01"},
        {"base readings", 0x04, {0x12, 0x99}, "Base readings message ID: 0x04 DLC: 2 MSG: 12 99"},
        {"base error bits", 0x03, {0xE1, 0x01}, "Base error message ID: 0x03 DLC: 2 MSG: e1 01"},
        {"advanced error", 0x12, {0xE0, 0x01}, "Advanced error message ID: 0x12 DLC: 2 MSG: e0 01"},
        {"module error", 0x12, {0x07, 0x00, 0x00, 0x70}, "Error message ID: 0x12 DLC: 4 MSG: 07 00 00 70"},
        {"parameter refusal", 0x12, {0x07, 0x00, 0x00, 0xAA}, "Parameter refusal ID: 0x12 DLC: 4 MSG: 07 00 00 aa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // State 1 is a parameter write in progress, the only state in which a refusal counts.
        // Still finding 1 afterwards shows that the short refusal was not acted on.
        axis->m_ParameterWriteState = 1;
        rig.bus->Inject(CanId(c.id), c.bytes);
        EXPECT_THAT(DrainRelay(),
                    ElementsAre(
                        RelayedEntry{LogLevel::ERROR, std::string("QTXCANv2: ") + c.line + " too short, ignored"}));
        EXPECT_FALSE(axis->IsReferencingOffsetSet()); // a one-byte frame set it to 0
        EXPECT_EQ(axis->m_AbsoluteEncoderValue.load(), 0.0);
        EXPECT_EQ(axis->m_AdvancedErrorInfo.load(), 0u);
        EXPECT_EQ(axis->m_ParameterWriteState.load(), 1);
        EXPECT_DOUBLE_EQ(base->GetBaseMotorBusVoltage(), 48.0); // "12 99" set it to 0 V
        EXPECT_EQ(base->GetBaseLowVoltageErrorBits(), 0u);
    }
}

TEST_F(QtxReceiveTest, BaseReadingsAndTheErrorQueryAllocateNothingInSteadyState)
{
    // The base board reports its readings with every reply and nobody asks
    // for them: collecting them must not grow anything.
    rig.EmulateConfiguredModules();
    rig.emulator.Update(0x01, [](auto& module) { module.sendBaseReadings = true; });
    rig.emulator.SetMainBoard({true});
    rig.qtx->SetGapMs(0);
    rig.Connect();
    // A record of sent frames would grow with each cycle and be counted as allocations.
    rig.bus->SetRecordSent(false);
    // Both strings live outside the lambda so that their capacity is kept from one cycle to the
    // next.
    std::string shortText;
    std::string scratch;
    auto cycle = [&] {
        rig.Cycle();
        rig.qtx->GetErrorShort(shortText, scratch);
    };
    // The warm-up lets buffers reach their final size before counting starts.
    for (int n = 0; n < 300; ++n)
        cycle();
    DrainRelay();

    ZorvanTest::AllocationCounter allocations;
    for (int n = 0; n < 500; ++n)
        cycle();
    // The count is read before DrainRelay, whose returned list could itself allocate.
    EXPECT_EQ(allocations.Count(), 0u);
    EXPECT_THAT(DrainRelay(), IsEmpty());
    const auto base = rig.qtx->GetBaseModule();
    EXPECT_DOUBLE_EQ(base->GetBaseMotorBusVoltageFilteredAvg(), 48.0); // 800 samples, all taken
    EXPECT_DOUBLE_EQ(base->GetBaseTemperatureFilteredAvg(), 35.5);
    EXPECT_EQ(scratch, "Status:  - motor not enabled");
}

// --- Shutdown request ---

namespace {

// Byte 1 is the stage, 0x0C or 0x29, and byte 2 must be 0x71. Copying an initializer_list does not
// copy its bytes, but these arrays last as long as the program, so the copies in the case tables
// stay valid.
const std::initializer_list<std::uint8_t> StageOne = {0x01, 0x0C, 0x71, 0, 0, 0, 0, 0};
const std::initializer_list<std::uint8_t> StageTwo = {0x01, 0x29, 0x71, 0, 0, 0, 0, 0};
const CanId ShutdownId(0xFFu);

} // namespace

TEST_F(QtxReceiveTest, ShutdownRequestStageTwoWithinASecond)
{
    rig.bus->Inject(ShutdownId, StageOne);
    rig.clock.Advance(900ms);
    rig.bus->Inject(ShutdownId, StageTwo);
    EXPECT_THAT(rig.shutdowns, ElementsAre(true));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("QTXCANv2: Shutdown request stage 1", "QTXCANv2: Shutdown request stage 2 final"));

    // The cycle's own check finds the same stage-2 frame: still one shutdown.
    rig.clock.Advance(10ms);
    rig.Cycle();
    EXPECT_THAT(rig.shutdowns, ElementsAre(true));
    EXPECT_THAT(DrainRelay(), IsEmpty());
}

TEST_F(QtxReceiveTest, ShutdownRequestOutOfSequence)
{
    struct Case {
        const char* name;
        bool stageOneFirst;
        std::chrono::milliseconds gap;
        std::initializer_list<std::uint8_t> second;
        std::vector<RelayedEntry> lines;
    };
    // A wrong stage or a late one is logged as a sequence error, while a frame whose byte 2 is not
    // 0x71 is no request at all and is passed over without a line.
    const Case cases[] = {
        {"stage 2 too late",
         true,
         1100ms,
         StageTwo,
         {{LogLevel::INFO, "QTXCANv2: Shutdown request stage 1"},
          {LogLevel::ERROR, "QTXCANv2: Shutdown request - error in sequence, received 0x29"}}},
        {"stage 2 without stage 1",
         false,
         100ms,
         StageTwo,
         {{LogLevel::ERROR, "QTXCANv2: Shutdown request - error in sequence, received 0x29"}}},
        {"unknown stage",
         true,
         100ms,
         {0x01, 0x30, 0x71, 0, 0, 0, 0, 0},
         {{LogLevel::INFO, "QTXCANv2: Shutdown request stage 1"},
          {LogLevel::ERROR, "QTXCANv2: Shutdown request - error in sequence, received 0x30"}}},
        {"byte 2 not 0x71",
         true,
         100ms,
         {0x01, 0x29, 0x70, 0, 0, 0, 0, 0},
         {{LogLevel::INFO, "QTXCANv2: Shutdown request stage 1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, because a stage 1 accepted in one case could still be pending
        // in the next.
        QtxRig fresh;
        fresh.StartOnBus("Robot6.xml");
        if (c.stageOneFirst)
            fresh.bus->Inject(ShutdownId, StageOne);
        fresh.clock.Advance(c.gap);
        fresh.bus->Inject(ShutdownId, c.second);
        EXPECT_THAT(fresh.shutdowns, IsEmpty());
        EXPECT_EQ(DrainRelay(), c.lines);
    }
}

TEST_F(QtxReceiveTest, CyclicCheckAloneAndItsFiftyMillisecondLimit)
{
    // Without Init no receive hook is installed: only the cycle sees the frames.
    QtxRig rigWithoutHook;
    rigWithoutHook.bus->Connect();
    auto& bus = *rigWithoutHook.bus;
    auto cycle = [&] { rigWithoutHook.Cycle(); };

    bus.Inject(ShutdownId, StageOne);
    // 60 ms is beyond the 50 ms limit, so the cycle passes over the frame. The 20 ms used below is
    // within it.
    rigWithoutHook.clock.Advance(60ms);
    cycle(); // too old
    EXPECT_THAT(DrainRelay(), IsEmpty());

    bus.Inject(ShutdownId, StageOne);
    rigWithoutHook.clock.Advance(20ms);
    cycle();
    cycle(); // taken into account already
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("QTXCANv2: Shutdown request stage 1"));

    bus.Inject(CanId(0xFFu), {0x01, 0x29, 0x72, 0, 0, 0, 0, 0}); // not a request
    cycle();
    EXPECT_THAT(DrainRelay(), IsEmpty());

    // Two limits apply: stage 2 must follow stage 1 within a second, which about half a second
    // does, and the frame itself must be under 50 ms old, so it is injected after the clock has
    // moved.
    rigWithoutHook.clock.Advance(500ms);
    bus.Inject(ShutdownId, StageTwo);
    cycle();
    cycle();
    EXPECT_THAT(rigWithoutHook.shutdowns, ElementsAre(true));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("QTXCANv2: Shutdown request stage 2 final"));
}

TEST_F(QtxReceiveTest, RepeatedStageTwoIsIgnoredWithOneLineAndTheNextStageOneReArms)
{
    // Stage 2 comes at 100 ms and is repeated at 200 and 300 ms. The repeats are still within a
    // second of stage 1, so it is the request already made, not the time limit, that holds them
    // back. Two repeats give a single line.
    rig.bus->Inject(ShutdownId, StageOne);
    rig.clock.Advance(100ms);
    rig.bus->Inject(ShutdownId, StageTwo);
    rig.clock.Advance(100ms);
    rig.bus->Inject(ShutdownId, StageTwo); // the board repeats it: ignored, one line
    rig.clock.Advance(100ms);
    rig.bus->Inject(ShutdownId, StageTwo);
    rig.Cycle(); // the cyclic check finds the newest frame taken already
    EXPECT_THAT(rig.shutdowns, ElementsAre(true));
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::INFO, "QTXCANv2: Shutdown request stage 1"},
                            RelayedEntry{LogLevel::INFO, "QTXCANv2: Shutdown request stage 2 final"},
                            RelayedEntry{LogLevel::INFO,
                                         "QTXCANv2: Shutdown request stage 2 repeated, ignored: the "
                                         "shutdown was requested already"}));

    // The request did not power the board off: a second, correctly
    // sequenced request is handed over again (it used to vanish).
    rig.clock.Advance(5s);
    // A new stage 1 ends the state in which stage 2 counts as a repeat, so the hook is called a
    // second time.
    rig.bus->Inject(ShutdownId, StageOne);
    rig.clock.Advance(200ms);
    rig.bus->Inject(ShutdownId, StageTwo);
    EXPECT_THAT(rig.shutdowns, ElementsAre(true, true));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("QTXCANv2: Shutdown request stage 1", "QTXCANv2: Shutdown request stage 2 final"));
}

TEST_F(QtxReceiveTest, ShutdownWithoutAHookOnlyWarns)
{
    // The sequence is still followed without a hook; only its last step changes, from a call to a
    // warning.
    rig.qtx->SetShutdownHook(nullptr);
    rig.bus->Inject(ShutdownId, StageOne);
    rig.bus->Inject(ShutdownId, StageTwo);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                ElementsAre("System shutdown requested by the hardware, but no shutdown handler is installed"));
}

TEST_F(QtxReceiveTest, ReceiveSideAndCycleRacingForOneStageTwoFrame)
{
    // The bus reader and the tick both find the stage-2 frame: one shutdown.
    for (int round = 0; round < 10; ++round) {
        QtxRig racing;
        racing.InitFixture("Robot6.xml");
        racing.EmulateConfiguredModules();
        racing.Connect();
        std::atomic<int> shutdowns{0};
        // Replaces the rig's own hook with an atomic counter, since either thread may be the one
        // that calls it.
        racing.qtx->SetShutdownHook([&shutdowns](bool) { ++shutdowns; });
        std::atomic<bool> done{false};
        std::atomic<int> cycles{0};
        std::thread tick([&] {
            DataTypes::RobotState state;
            while (!done) {
                racing.qtx->SetJoints(state);
                ++cycles;
            }
        });
        racing.bus->Inject(ShutdownId, StageOne);
        racing.clock.Advance(100ms);
        racing.bus->Inject(ShutdownId, StageTwo);
        // Waits for two more finished cycles. The first may have begun before the stage 2 frame
        // arrived; the second began after it and so had the chance to find it.
        for (const int seen = cycles.load(); cycles.load() < seen + 2;)
            std::this_thread::yield();
        done = true;
        // The thread uses the rig and the counters by reference, so it must have ended before they
        // go out of scope. Joining also makes the count final before it is checked.
        tick.join();
        EXPECT_EQ(shutdowns.load(), 1) << round;
    }
    DrainRelay();
}
