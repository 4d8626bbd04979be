// SDO answers as the client routes them: confirmations, aborts, short
// frames, and the index ranges that choose the decoder.

#include "CanOpenTestRig.h"

namespace {

// A CANopen module that is neither a drive nor an I/O module.
class OtherModule : public CanOpenModule, public Zorvan::Hardware::HardwareModule {
public:
    using CanOpenModule::CanOpenModule;
};

// Builds the eight payload bytes of an SDO abort: command byte 0x80, the index with its low byte
// first, the subindex, then the abort code, also low byte first. Abort(0x607A, 2, 0x06090031)
// gives 80 7A 60 02 31 00 09 06.
std::vector<std::uint8_t> Abort(int index, int sub, std::uint32_t code)
{
    // The casts keep the low eight bits of each shifted value; without them the braced list would
    // be a narrowing conversion from int and would not compile.
    return {0x80,
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(sub),
            static_cast<std::uint8_t>(code),
            static_cast<std::uint8_t>(code >> 8),
            static_cast<std::uint8_t>(code >> 16),
            static_cast<std::uint8_t>(code >> 24)};
}

} // namespace

TEST_F(CanOpenTest, ConfirmationChangesNothing)
{
    // Both injected frames carry command byte 0x60, the answer to a download, so their last four
    // bytes are no value even though they are filled in here. Decoded as values they would replace
    // 12.5 with a position made from 0x44332211 and the controlword 0x0F with 0x07.
    SdoRig rig;
    auto axis = rig.AddDrive(5, 10.0, 0.0);
    axis->m_PositionActual.store(12.5);
    axis->m_ControlWord.store(0x0F);
    rig.Inject(0x580, 5, {0x60, 0x64, 0x60, 0x00, 0x11, 0x22, 0x33, 0x44});
    rig.Inject(0x580, 5, {0x60, 0x40, 0x60, 0x00, 0x07, 0x00, 0x00, 0x00});
    EXPECT_EQ(axis->m_PositionActual.load(), 12.5);
    EXPECT_EQ(axis->m_ControlWord.load(), 0x0F);
    // A confirmation must leave no trace elsewhere either: no log line and no follow-up frame.
    EXPECT_THAT(DrainRelay(), IsEmpty());
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
}

TEST_F(CanOpenTest, EveryAbortCodeHasItsText)
{
    // ParseSDOError is called directly on a built frame and returns the text, so this checks the
    // wording without the routing. The last two codes have no text of their own and fall back to
    // the bare number in hex without leading zeros: 0x05040005 becomes "5040005".
    SdoRig rig;
    auto axis = rig.AddDrive(5);
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {0x05030000, "toggle bit not changed (missing message)"},
        {0x05040001, "command specifier unknown"},
        {0x06010000, "unsupported access"},
        {0x06010002, "read only entry"},
        {0x06020000, "object not existing"},
        {0x06040041, "object can not be pdo mapped"},
        {0x06040042, "mapped pdo exceed pdo"},
        {0x06070012, "parameter length too long"},
        {0x06070013, "parameter length too short"},
        {0x06090011, "subindex not existing"},
        {0x06090031, "value too great"},
        {0x06090032, "value too small"},
        {0x08000000, "general error"},
        {0x08000022, "data cannot be read ot stored in this state (could not configure PDO)"},
        {0x05040005, "unknown error: 5040005"},
        {0x00000001, "unknown error: 1"},
    };
    for (const Case& c : cases) {
        // The index is printed in lower-case hex, the subindex and the device ID in decimal. Index
        // and subindex come back out of the frame, so a swapped byte in either would show here.
        EXPECT_EQ(rig.sdo.ParseSDOError(axis, rig.FromNode(0x580, 5, Abort(0x607A, 2, c.code))),
                  std::string(c.text) + " (object: 0x607a, subindex: 2, device ID: 5)");
    }
}

// Through the emulated drive: a download of an object it lacks.
TEST_F(CanOpenTest, AbortFromTheDriveIsLogged)
{
    SdoRig rig;
    rig.AddDrive(5);
    // The extra argument 4 is an explicit size. Without it the client would look 0x6082 up in its
    // own table, find nothing and send no frame, so the drive could never answer with an abort.
    // 0x607D subindex 3 below is sent the same way.
    rig.sdo.SendSDO(CanId(5u), 0x6082, 0, 4, 0u);
    rig.sdo.SendSDO(CanId(5u), 0x6041, 0, 0x1234u); // read-only
    rig.sdo.SendSDO(CanId(5u), 0x6099, 2, 7u); // index unknown to the drive
    rig.sdo.SendSDO(CanId(5u), 0x607D, 3, 4, 7u); // subindex unknown
    // Each download yields exactly one ERROR line, in the order of sending; the texts show that
    // the drive tells an unknown index from an unknown subindex of a known index.
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("CANopen SDO ERROR: object not existing (object: 0x6082, subindex: 0, device ID: 5)",
                            "CANopen SDO ERROR: read only entry (object: 0x6041, subindex: 0, device ID: 5)",
                            "CANopen SDO ERROR: object not existing (object: 0x6099, subindex: 2, device ID: 5)",
                            "CANopen SDO ERROR: subindex not existing (object: 0x607d, subindex: 3, device ID: 5)"));
}

TEST_F(CanOpenTest, AbortsOfIdentificationAreSilentAndAbortsKeepValues)
{
    SdoRig rig;
    auto axis = rig.AddDrive(5, 1.0, 0.0);
    axis->m_PositionActual.store(42.0);
    // Aborts for 0x1008 and 0x100A produce no line at all, whereas the same kind of answer for
    // 0x6064 further down is logged. The name staying empty shows that the abort code was not
    // taken for text.
    rig.Inject(0x580, 5, Abort(0x1008, 20, 0x06090011));
    rig.Inject(0x580, 5, Abort(0x100A, 20, 0x06090011));
    EXPECT_THAT(DrainRelay(), IsEmpty());
    EXPECT_EQ(axis->m_DeviceName.Get(), "");
    // Read as a position, the code bytes 00 00 00 08 would be 0x08000000 counts, far from 42, so a
    // decoder that ignored the 0x80 command byte would be caught here.
    rig.Inject(0x580, 5, Abort(0x6064, 0, 0x08000000));
    EXPECT_EQ(axis->m_PositionActual.load(), 42.0);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("CANopen SDO ERROR: general error (object: 0x6064, subindex: 0, device ID: 5)"));
}

// A 3-byte position answer once set the position to -zero/scale.
TEST_F(CanOpenTest, ShortAnswersAreDroppedWithALine)
{
    SdoRig rig;
    auto axis = rig.AddDrive(5, 1000.0, 500.0);
    axis->m_PositionActual.store(1.5);
    // With only three bytes there is no value to read. Filling the gap with zeros would give (0 -
    // 500) / 1000 = -0.5 instead of the stored 1.5.
    rig.Inject(0x580, 5, {0x43, 0x64, 0x60});
    // An empty payload has neither command byte nor index, so the log line can name the sender
    // only from the frame identifier: 0x585 - 0x580 = 5.
    rig.Inject(0x580, 5, {});
    // Seven bytes are still one too few: a frame is dropped unless it has the full eight, even
    // when the missing byte would be the top byte of the value.
    rig.Inject(0x580, 5, {0x43, 0x64, 0x60, 0x00, 0xD0, 0x07, 0x00});
    EXPECT_EQ(axis->m_PositionActual.load(), 1.5);
    // A dropped frame does not count as a sign of life, so the drive keeps the dead bit it started
    // with. A complete answer, even an abort, would clear it.
    EXPECT_EQ(axis->m_ErrorCode.load(), JointErrorCode::ModuleDead);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("CANopen: Dropped short SDO answer from node 0x05 (ID 0x585, length 3)",
                            "CANopen: Dropped short SDO answer from node 0x05 (ID 0x585, length 0)",
                            "CANopen: Dropped short SDO answer from node 0x05 (ID 0x585, length 7)"));
}

// Nothing else would clear them, and the robot would never become ready.
TEST_F(CanOpenTest, AnyAnswerFromADriveClearsItsDeadBits)
{
    SdoRig rig;
    auto axis = rig.AddDrive(5);
    // PositionLag is set beside the two dead bits to show that they are masked out one by one: the
    // answer proves that the drive and the bus are alive, but says nothing about a lag.
    axis->m_ErrorCode.store(JointErrorCode::ModuleDead | JointErrorCode::BusDead | JointErrorCode::PositionLag);
    rig.Inject(0x580, 5, Abort(0x6082, 0, 0x06020000));
    EXPECT_EQ(axis->m_ErrorCode.load(), JointErrorCode::PositionLag);
    auto io = rig.AddDigitalIO(9);
    // An abort holds no value for a profile decoder, so the I/O module stays dead here. A value
    // answer in the profile range does clear its code, as the index range test shows.
    rig.Inject(0x580, 9, Abort(0x6000, 1, 0x06020000));
    EXPECT_EQ(io->m_ErrorCode.load(), JointErrorCode::ModuleDead) << "an I/O module's code is the profile decoder's";
}

TEST_F(CanOpenTest, IndexRangeChoosesTheDecoder)
{
    SdoRig rig;
    auto axis = rig.AddDrive(5);
    auto io = rig.AddDigitalIO(9);
    // The node number given to the constructor and the key in the map must agree, since the
    // answers injected below as node 12 have to find this module.
    auto other = std::make_shared<OtherModule>(CanId(12u));
    rig.modules[12] = other;

    // 0x6041 from an I/O module: the I/O decoder (alive, nothing else).
    rig.Inject(0x580, 9, {0x4B, 0x41, 0x60, 0x00, 0x37, 0x02, 0xAA, 0xAA});
    EXPECT_EQ(io->m_ErrorCode.load(), JointErrorCode::NoError);
    // The same frame would give a drive the statusword 0x0237; for the I/O module it must not leak
    // into the input bits.
    EXPECT_EQ(io->m_InputBits.load(), 0u);
    // From a drive: the drive decoder.
    rig.Inject(0x580, 5, {0x4B, 0x41, 0x60, 0x00, 0x37, 0x02, 0xAA, 0xAA});
    // The value is two bytes, low byte first: 37 02 is 0x0237. The 0xAA bytes after it are filler
    // that must not reach the result.
    EXPECT_EQ(axis->m_StatusWord.load(), 0x0237);
    // Below 0x6000 and above 0x9FFF: the general decoder, for every kind.
    rig.Inject(0x580, 9, {0x4F, 0x01, 0x10, 0x00, 0x00, 0xAA, 0xAA, 0xAA});
    rig.Inject(0x580, 12, {0x4F, 0x08, 0x10, 0x01, 'X', 0xAA, 0xAA, 0xAA});
    EXPECT_EQ(other->m_DeviceName.Get(), "X");
    // 0xA000 is the first index past the profile range. Together with 0x9FFF below, which is
    // refused for this module, it pins the upper boundary on both sides.
    rig.Inject(0x580, 12, {0x4F, 0x00, 0xA0, 0x01, 'X', 0xAA, 0xAA, 0xAA});
    // Draining here also empties the relay, so the two errors expected at the end can come only
    // from the two profile range answers that follow.
    EXPECT_THAT(DrainRelay(), IsEmpty());
    // The profile range from a module of neither kind.
    rig.Inject(0x580, 12, {0x4B, 0x41, 0x60, 0x00, 0x37, 0x02, 0xAA, 0xAA});
    rig.Inject(0x580, 12, {0x4B, 0xFF, 0x9F, 0x00, 0x37, 0x02, 0xAA, 0xAA});
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::ERROR, "Received SDO answer for module of unknown type"},
                            RelayedEntry{LogLevel::ERROR, "Received SDO answer for module of unknown type"}));
}

// Command bytes other than 0x60 and 0x80 carry a value whatever their size
// bits say.
TEST_F(CanOpenTest, AnyOtherCommandByteIsAValue)
{
    SdoRig rig;
    auto axis = rig.AddDrive(5);
    rig.Inject(0x580, 5, {0x00, 0x40, 0x60, 0x00, 0x0F, 0x00, 0xAA, 0xAA});
    EXPECT_EQ(axis->m_ControlWord.load(), 0x0F);
    // By the CANopen coding 0x4F announces one data byte, yet both bytes 06 01 are read and give
    // 0x0106. The width follows the object, not the command byte, and the 0xAA filler stays out.
    rig.Inject(0x580, 5, {0x4F, 0x40, 0x60, 0x00, 0x06, 0x01, 0xAA, 0xAA});
    EXPECT_EQ(axis->m_ControlWord.load(), 0x0106);
}
