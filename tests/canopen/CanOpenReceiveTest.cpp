// The protocol's receive hook: the alien-master check, the routing of every
// kind of frame to its module's decoder, heartbeats and the receive time;
// and the hook on the SocketCAN binding's real reader thread.

#include "CanOpenProtocolRig.h"

#include "hardware/can/SocketCanInterface.h"
#include "support/hardware/CanSeamPeer.h"

#include <deque>
#include <thread>

namespace {

class CanOpenReceiveTest : public CanOpenTest {
protected:
    void SetUp() override
    {
        CanOpenTest::SetUp();
        rig.InitValid(); // drives on nodes 5 to 10
        rig.protocol->AddDIOModule(CanId(20u), 8, 8, -1);
        rig.emulator.AddDrive(5);
        DrainRelay();
        rig.TakeSent();
    }
    ProtocolRig rig;
};

} // namespace

TEST_F(CanOpenReceiveTest, AlienFramesStopTheOperation)
{
    struct Case {
        unsigned id;
        const char* line;
    };
    const Case aliens[] = {
        {0x000, "CANopen: Received alien NMT message (ID 0) - ABORT!"},
        {0x080, "CANopen: Received alien Sync message (ID 128) - ABORT!"},
        {0x100, "CANopen: Received alien TimeStamp message (ID 256) - ABORT!"},
        {0x200, "CANopen: Received alien PDO or SDO (ID 512) - ABORT!"},
        {0x27F, "CANopen: Received alien PDO or SDO (ID 639) - ABORT!"},
        {0x280, "CANopen: Received alien PDO or SDO (ID 640) - ABORT!"},
        {0x47F, "CANopen: Received alien PDO or SDO (ID 1151) - ABORT!"},
        {0x580, "CANopen: Received alien PDO or SDO (ID 1408) - ABORT!"},
        {0x601, "CANopen: Received alien PDO or SDO (ID 1537) - ABORT!"},
        {0x700, "CANopen: Received alien PDO or SDO (ID 1792) - ABORT!"},
    };
    for (const Case& c : aliens) {
        ResetState();
        rig.Inject(c.id, {0x01, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_THAT(DrainRelay(), ElementsAre(RelayedEntry{LogLevel::INFO, c.line})) << std::hex << c.id;
        EXPECT_EQ(Reason(), "79 alien CAN msg");
        EXPECT_TRUE(SeriousFail());
    }
    for (unsigned id : {0x281u, 0x581u, 0x701u, 0x7FFu, 0x180u}) {
        ResetState();
        rig.Inject(id, {0x05, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_FALSE(SeriousFail()) << std::hex << id;
    }
    DrainRelay();
    ResetState();
    rig.protocol->SetAllowAlienMessages(true);
    for (const Case& c : aliens)
        rig.Inject(c.id, {0x01, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(SeriousFail());
    EXPECT_THAT(DrainRelay(), IsEmpty());
}

TEST_F(CanOpenReceiveTest, FramesReachTheirDecoders)
{
    auto& p = *rig.protocol;
    // Heartbeats: one line per change of state.
    rig.Inject(0x705, {0x7F});
    rig.Inject(0x705, {0x05});
    rig.Inject(0x705, {0x85}); // the toggle bit is not the state
    rig.Inject(0x714, {0x04});
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("CANopen: Device 5 changed state to PRE-OPERATIONAL",
                            "CANopen: Device 5 changed state to OPERATIONAL",
                            "CANopen: Device 20 changed state to STOPPED"));
    EXPECT_EQ(rig.Axis(0)->m_NMTState.load(), 5);
    // A heartbeat without its byte would read as a boot-up.
    rig.Inject(0x705, {});
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("CANopen: Dropped short heartbeat from node 0x05 (ID 0x705, length 0)"));
    EXPECT_EQ(rig.Axis(0)->m_NMTState.load(), 5);

    // An emergency: its line, then the error register is asked for.
    rig.Inject(0x85, {0x00, 0x42, 0x08, 0, 0, 0, 0, 0});
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Received EMERGENCY message from joint 0x05: err reg 'TEMP', err code 'temperature error', "
                            "manufacturer err '0x00'"));
    EXPECT_THAT(FramesTo(rig.TakeSent(), 0x605), ElementsAre(Bytes{0x40, 0x01, 0x10, 0x00, 0, 0, 0, 0}));

    // An SDO answer.
    rig.Inject(0x585, {0x4B, 0x41, 0x60, 0x00, 0x37, 0x02, 0xAA, 0xAA});
    EXPECT_EQ(rig.Axis(0)->m_StatusWord.load(), 0x0237);
    EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::NoError);
    rig.Inject(0x594, {0x4F, 0x00, 0x60, 0x01, 0x5A, 0xAA, 0xAA, 0xAA});
    EXPECT_EQ(rig.Dio(0)->m_InputBits.load(), 0x5Au);

    // Transmit PDOs reach the PDO decoder in PDO mode only (error register
    // 0: no error-field request follows).
    for (unsigned code : {0x180u, 0x280u, 0x380u, 0x480u})
        rig.Inject(code + 5, {1, 2, 3, 4, 5, 6, 0, 8});
    EXPECT_EQ(p.pdoFrames.load(), 4);
    EXPECT_EQ(p.lastPdoCode.load(), 0x480);
    p.SetUsePDOs(false);
    rig.Inject(0x185, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(p.pdoFrames.load(), 4);
    EXPECT_THAT(DrainRelay(), IsEmpty());
}

TEST_F(CanOpenReceiveTest, ReceiveTimeOnlyFromRegisteredModules)
{
    auto& p = *rig.protocol;
    rig.clock.Advance(1s);
    rig.Inject(0x705, {0x05});
    const auto stamp = p.GetLastReceiveTime();
    EXPECT_EQ(stamp, rig.clock.Now());
    DrainRelay();
    rig.clock.Advance(1s);
    struct Case {
        unsigned id;
        std::vector<std::uint8_t> data;
    };
    // Node 30 has no module; 0x7F0 and 0x7A5 are of no kind.
    for (const Case& c : {Case{0x71E, {0x05}}, Case{0x59E, {0x4B, 0x41, 0x60, 0, 0, 0, 0, 0}}, Case{0x7F0, {1}},
                          Case{0x7A5, {1}}, Case{0x1A5, {1}}}) {
        EXPECT_FALSE(p.ReceiveCallback(
            CanMessage(CanId(c.id), static_cast<unsigned>(c.data.size()), c.data.data(), rig.clock.Now())))
            << std::hex << c.id;
    }
    EXPECT_EQ(p.GetLastReceiveTime(), stamp);
    EXPECT_TRUE(p.ReceiveCallback(CanMessage(CanId(0x705u), 1, std::vector<std::uint8_t>{5}.data(), rig.clock.Now())));
    EXPECT_EQ(p.GetLastReceiveTime(), rig.clock.Now());
    EXPECT_EQ(p.GetTimeoutCount(), 0);

    // Outside normal operation nothing is handled.
    for (auto mode : {Zorvan::operationMode::SeriousFail, static_cast<Zorvan::operationMode>(2)}) {
        Zorvan::StateSingleton::Instance().m_OperationMode.store(mode);
        rig.clock.Advance(1s);
        EXPECT_FALSE(
            p.ReceiveCallback(CanMessage(CanId(0x705u), 1, std::vector<std::uint8_t>{0x7F}.data(), rig.clock.Now())));
        EXPECT_FALSE(
            p.ReceiveCallback(CanMessage(CanId(0x601u), 1, std::vector<std::uint8_t>{0x7F}.data(), rig.clock.Now())));
    }
    EXPECT_EQ(rig.Axis(0)->m_NMTState.load(), 5);
    EXPECT_THAT(DrainRelay(), IsEmpty());
}

// On the SocketCAN binding: the real reader thread runs the hook; the
// emulated drive answers from the far end of the seam.
TEST_F(CanOpenTest, HookOnTheSocketCanReader)
{
    ZorvanTest::CanSeamPeer peer;
    ZorvanTest::CanOpenNodeEmulator emulator(peer.Bus());
    emulator.AddDrive(5);
    emulator.SetObject(5, 0x6041, 0, 2, 0x0237, false);
    auto can = std::make_shared<Zorvan::Hardware::CANInterfaceSocketCAN>([&] { return peer.Open(); });
    auto protocol = std::make_unique<HardwareProtocolCANopen>(can, Zorvan::Hardware::AxisModuleCanOpen::CSP);
    ZorvanTest::TempDir folder("seam");
    protocol->Init("Robot", "CANopenTest", folder.WriteFile("Robot.xml", ZorvanTest::ValidRobotFile()).string());
    ASSERT_TRUE(can->Connect());
    auto drive = std::static_pointer_cast<AxisModuleCanOpen>(protocol->GetRobotAxis(0));
    protocol->SDO().RequestSDO(CanId(5u), 0x6041, 0);
    EXPECT_TRUE(WaitUntil([&] { return drive->m_StatusWord.load() == 0x0237; })) << drive->m_StatusWord.load();
    EXPECT_EQ(drive->m_ErrorText.Get(), "operation_enabled");
    can->Disconnect();
}

// The destructor clears the hook (waiting for a running call): frames that
// keep arriving never reach a destroyed protocol (AddressSanitizer).
TEST_F(CanOpenTest, DestroyingTheProtocolWhileFramesArrive)
{
    ZorvanTest::CanSeamPeer peer;
    auto can = std::make_shared<Zorvan::Hardware::CANInterfaceSocketCAN>([&] { return peer.Open(); });
    ZorvanTest::TempDir folder("seam");
    const std::string file = folder.WriteFile("Robot.xml", ZorvanTest::ValidRobotFile()).string();
    ASSERT_TRUE(can->Connect());
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (unsigned k = 0; !stop.load(); ++k) {
            peer.Bus().Inject(CanId(0x705u), {static_cast<std::uint8_t>(k % 2 ? 0x05 : 0x7F)});
            peer.Bus().Inject(CanId(0x585u), {0x4B, 0x41, 0x60, 0, static_cast<std::uint8_t>(k), 2, 0, 0});
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 20; ++round) {
        auto protocol = std::make_unique<HardwareProtocolCANopen>(can, Zorvan::Hardware::AxisModuleCanOpen::CSP);
        protocol->Init("Robot", "CANopenTest", file);
        std::this_thread::sleep_for(2ms);
        protocol.reset();
    }
    stop = true;
    sender.join();
    can->Disconnect();
    DrainRelay();
}

// A protocol built on the interface before the old one is released keeps
// hearing its frames when the old one goes.
TEST_F(CanOpenReceiveTest, ReleasingAnOldProtocolLeavesTheNewOnesHook)
{
    auto second = std::make_unique<TestCanOpen>(rig.bus, AxisModuleCanOpen::CSP);
    second->Init("Robot", "CANopenTest", (rig.folder.Path() / "Robot.xml").string());
    rig.protocol.reset();
    DrainRelay();
    rig.Inject(0x705, {0x05});
    EXPECT_EQ(second->GetModules()->m_RobotAxes[0]->m_NMTState.load(), 5);
    EXPECT_THAT(Lines(LogLevel::INFO), ElementsAre("CANopen: Device 5 changed state to OPERATIONAL"));
    second.reset();
    rig.Inject(0x705, {0x7F});
    EXPECT_THAT(DrainRelay(), IsEmpty()) << "the last one cleared its own hook";
}

// A drive that says it left NMT operational is held at once; once it shows
// it is operational again (heartbeat, first transmit PDO) the hold ends,
// except after a boot-up, which only its next set-up ends.
TEST_F(CanOpenReceiveTest, HeartbeatsHoldADriveThatLeftOperational)
{
    const auto drive = rig.Axis(1); // node 6
    struct Step {
        unsigned id;
        std::vector<std::uint8_t> data;
        int hold;
    };
    const std::vector<std::uint8_t> tpdo = {0x37, 0x02, 0, 0, 0, 0, 0, 0x08};
    const Step steps[] = {
        {0x706, {0x05}, -1}, {0x706, {0x7F}, 0x7F}, {0x186, tpdo, -1},  {0x706, {0x04}, 4}, {0x705, {0x05}, 4},
        {0x706, {0x05}, -1}, {0x706, {0x00}, 0},    {0x706, {0x05}, 0}, {0x186, tpdo, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << step.id << " " << +step.data[0]);
        rig.bus->Inject(
            CanMessage(CanId(step.id), static_cast<unsigned>(step.data.size()), step.data.data(), rig.bus->Now()));
        EXPECT_EQ(drive->m_NmtHold.load(), step.hold);
        EXPECT_EQ(drive->IsHeld(), step.hold >= 0);
    }
    rig.protocol->InitProfile(drive, false);
    EXPECT_FALSE(drive->IsHeld()) << "the set-up ends a boot-up's hold";
}

// The bus reader may lag behind the bus: a heartbeat a drive sent while
// still pre-operational, just before the set-up's start reached it, is read
// only after the set-up ended. It holds nothing, whether the PDO set-up or
// the set-up of a drive mapped already started the drive; a heartbeat sent
// after the start holds it again.
TEST_F(CanOpenReceiveTest, AHeartbeatSentBeforeTheStartHoldsNothingWhenReadAfterTheSetUp)
{
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped already" : "with its PDO set-up");
        ProtocolRig r;
        r.InitValid();
        r.emulator.AddDrive(5);
        const auto drive = r.Axis(0);
        if (mapped)
            r.protocol->InitProfile(drive, false);
        r.emulator.ChangeNmtState(5, 0x7F);
        ASSERT_TRUE(drive->IsHeld());
        r.bus->TakeSent();

        // From the start on the reader stalls; first in its queue is the
        // heartbeat the drive sent before it took the start.
        std::deque<CanMessage> unread;
        bool stalled = false;
        r.bus->SetReceiveCallback(
            [&](const CanMessage& frame) {
                if (!stalled)
                    return r.protocol->ReceiveCallback(frame);
                unread.push_back(frame);
                return true;
            },
            r.protocol.get());
        r.protocol->SetWaitFunction([&](std::chrono::nanoseconds pause) {
            for (const CanMessage& frame : r.bus->TakeSent())
                if (!stalled && frame.GetId().GetValue() == 0 && frame[0] == 0x01 && frame[1] == 5) {
                    stalled = true;
                    const std::uint8_t preOperational = 0x7F;
                    unread.push_back(CanMessage(CanId(0x705u), 1, &preOperational, r.bus->Now()));
                }
            r.clock.Advance(pause);
            r.emulator.Poll();
        });
        r.protocol->InitProfile(drive, false);
        ASSERT_TRUE(stalled) << "the set-up started the drive";
        ASSERT_EQ(r.emulator.Get(5).nmtState, 0x05);

        // The reader catches up, frame by frame.
        stalled = false;
        ASSERT_GE(unread.size(), 2u);
        for (; !unread.empty(); unread.pop_front()) {
            r.protocol->ReceiveCallback(unread.front());
            EXPECT_FALSE(drive->IsHeld()) << ProtocolRig::FrameText(unread.front());
        }
        EXPECT_EQ(drive->m_NmtHold.load(), -1) << "the answer after the start was read";
        r.emulator.ChangeNmtState(5, 0x04);
        EXPECT_TRUE(drive->IsHeld()) << "stopped after the start";
    }
}
