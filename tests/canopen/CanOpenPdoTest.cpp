// Process data and error reporting of the CANopen protocol, case by case:
// the PDO coding (frames built, frames decoded into the records), the
// drives' error codes, the protocol's error text, the supply voltage and
// the digital channel map.

#include "CanOpenProtocolRig.h"

#include <limits>

namespace {

using Zorvan::Hardware::HardwareProtocol;

// Makes a record that is not added to the protocol; the tests hand it to the coding functions
// themselves. It starts as ModuleDead. With a scale of 10 and a zero of 0, 1000 counts read as
// 100.0.
std::shared_ptr<AxisModuleCanOpen> Drive(AxisModuleCanOpen::CANopenProfile profile, double scale = 10, double zero = 0)
{
    auto drive = std::make_shared<AxisModuleCanOpen>(CanId(5u));
    drive->SetGear(scale, zero);
    drive->m_TargetProfile.store(profile);
    return drive;
}

CanMessage Frame(unsigned id, std::vector<std::uint8_t> bytes)
{
    return CanMessage(CanId(id), static_cast<unsigned>(bytes.size()), bytes.data(), {});
}

class CanOpenPdoTest : public ZorvanTest::CanOpenTest {
protected:
    void SetUp() override
    {
        CanOpenTest::SetUp();
        DrainRelay();
        rig.TakeSent();
    }
    std::vector<std::string> Sent()
    {
        std::vector<std::string> texts;
        for (const auto& frame : rig.TakeSent())
            texts.push_back(ProtocolRig::FrameText(frame));
        return texts;
    }
    ProtocolRig rig;
};

// Transmit PDOs of a drive: what each frame leaves in the record.
TEST_F(CanOpenPdoTest, DriveTransmitPdosDecoded)
{
    struct Case {
        const char* name;
        AxisModuleCanOpen::CANopenProfile profile;
        int code;
        std::vector<std::uint8_t> data;
        double position; // NaN: unchanged
        // 0 stands for a frame that was not decoded; the expected error code in the loop is
        // derived from it, so a decoded case needs a statusword other than 0.
        std::uint16_t statusWord;
        std::uint8_t errorRegister;
        AxisModuleCanOpen::CANopenProfile actual;
        std::vector<std::string> sent;
        std::string line; // ERROR line, if any
    };
    const double same = std::numeric_limits<double>::quiet_NaN();
    // Bytes 0 and 1 are the statusword, 2 to 5 the position count, 6 the error register and 7 the
    // mode display, low byte first: E8 03 00 00 is 1000 counts, at scale 10 a position of 100.0,
    // and FB FF FF FF is -5 counts or -0.5. A display of 0 or -1 leaves no actual profile. An
    // error register other than 0 makes the protocol ask node 5 for 0x1003:1. A CSV target profile
    // or a missing byte leaves the whole record alone.
    const std::vector<Case> cases = {
        {"TPDO1",
         AxisModuleCanOpen::CSP,
         0x180,
         {0x37, 0x02, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x08},
         100.0,
         0x0237,
         0,
         AxisModuleCanOpen::CSP,
         {},
         ""},
        {"error register asks the newest error",
         AxisModuleCanOpen::CSP,
         0x180,
         {0x37, 0x02, 0xE8, 0x03, 0x00, 0x00, 0x01, 0x08},
         100.0,
         0x0237,
         1,
         AxisModuleCanOpen::CSP,
         {"605 40 03 10 01 00 00 00 00"},
         ""},
        {"display 0",
         AxisModuleCanOpen::IPO,
         0x180,
         {0x37, 0x02, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00},
         100.0,
         0x0237,
         0,
         AxisModuleCanOpen::None,
         {},
         ""},
        {"display -1",
         AxisModuleCanOpen::Velocity,
         0x180,
         {0x37, 0x02, 0xE8, 0x03, 0x00, 0x00, 0x00, 0xFF},
         100.0,
         0x0237,
         0,
         AxisModuleCanOpen::None,
         {},
         ""},
        {"negative count, homing",
         AxisModuleCanOpen::Homing,
         0x180,
         {0x50, 0x02, 0xFB, 0xFF, 0xFF, 0xFF, 0x00, 0x06},
         -0.5,
         0x0250,
         0,
         AxisModuleCanOpen::Homing,
         {},
         ""},
        {"Position drives are decoded",
         AxisModuleCanOpen::Position,
         0x180,
         {0x37, 0x02, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x01},
         1.0,
         0x0237,
         0,
         AxisModuleCanOpen::Position,
         {},
         ""},
        {"CSV ignored",
         AxisModuleCanOpen::CSV,
         0x180,
         {0x37, 0x02, 0xE8, 0x03, 0x00, 0x00, 0x01, 0x09},
         same,
         0,
         0,
         AxisModuleCanOpen::None,
         {},
         ""},
        {"short TPDO1",
         AxisModuleCanOpen::CSP,
         0x180,
         {0x37, 0x02, 0xE8, 0x03, 0x00, 0x00, 0x00},
         same,
         0,
         0,
         AxisModuleCanOpen::None,
         {},
         "CANopen: Dropped short TPDO from node 0x05 (ID 0x185, length 7)"},
        {"TPDO4 nothing",
         AxisModuleCanOpen::CSP,
         0x480,
         {0x37, 0x02, 0xE8, 0x03, 0x00, 0x00, 0x01, 0x08},
         same,
         0,
         0,
         AxisModuleCanOpen::None,
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto drive = Drive(c.profile);
        // No case decodes to -7, so an untouched position can be told from one written as 0.
        drive->m_PositionActual.store(-7.0);
        rig.protocol->PDO().ParsePDO(drive, c.code, Frame(static_cast<unsigned>(c.code) + 5, c.data));
        EXPECT_EQ(drive->m_PositionActual.load(), std::isnan(c.position) ? -7.0 : c.position);
        EXPECT_EQ(drive->m_StatusWord.load(), c.statusWord);
        EXPECT_EQ(drive->m_ErrorRegister.load(), c.errorRegister);
        EXPECT_EQ(drive->m_ActualProfile.load(), c.actual);
        EXPECT_EQ(Sent(), c.sent);
        // A decoded TPDO1 shows the drive alive; anything else leaves it dead.
        EXPECT_EQ(drive->m_ErrorCode.load(), c.statusWord != 0 ? JointErrorCode::NoError : JointErrorCode::ModuleDead);
        const auto lines = Lines(LogLevel::ERROR);
        if (c.line.empty())
            EXPECT_THAT(lines, IsEmpty());
        else
            EXPECT_THAT(lines, ElementsAre(c.line));
    }
    auto drive = Drive(AxisModuleCanOpen::CSP);
    rig.protocol->PDO().ParsePDO(drive, 0x180, Frame(0x185, {0x37, 0x02, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(drive->m_ErrorText.Get(), "operation_enabled");
}

TEST_F(CanOpenPdoTest, DriveSupplyAndCurrents)
{
    auto drive = Drive(AxisModuleCanOpen::CSP);
    // 24100 mV and 355 tenths of a degree.
    rig.protocol->PDO().ParsePDO(drive, 0x280, Frame(0x285, {0x24, 0x5E, 0x00, 0x00, 0x63, 0x01, 0x00, 0x00}));
    // The value passes through float, so the expected one does as well: the double 24.1 differs
    // from 24.1f and the exact comparison would fail.
    EXPECT_EQ(drive->m_SupplyVoltageActual.load(), static_cast<double>(24.1f));
    EXPECT_EQ(drive->m_TemperatureActual.load(), static_cast<double>(35.5f));
    // 3000 mA and -4000 mA: the magnitude in mA, as by SDO.
    rig.protocol->PDO().ParsePDO(drive, 0x380, Frame(0x385, {0xB8, 0x0B, 0x00, 0x00, 0x60, 0xF0, 0xFF, 0xFF}));
    // B8 0B is 3000, and 60 F0 FF FF is -4000 in 32 bits. The two single currents are kept in
    // amperes with their sign, while the total is in milliamperes: the root of 3000 squared plus
    // 4000 squared is 5000.
    EXPECT_EQ(drive->m_CurrentA.load(), 3.0f);
    EXPECT_EQ(drive->m_CurrentB.load(), -4.0f);
    EXPECT_DOUBLE_EQ(drive->m_CurrentActual.load(), 5000.0);
    // Short ones change nothing.
    rig.protocol->PDO().ParsePDO(drive, 0x280, Frame(0x285, {0x00, 0x00, 0x00, 0x00}));
    rig.protocol->PDO().ParsePDO(drive, 0x380, Frame(0x385, {}));
    EXPECT_EQ(drive->m_SupplyVoltageActual.load(), static_cast<double>(24.1f));
    EXPECT_DOUBLE_EQ(drive->m_CurrentActual.load(), 5000.0);
    // One line for the four-byte frame and one for the empty one. Four bytes would be enough for
    // the voltage, but the frame is dropped as a whole.
    EXPECT_EQ(Lines(LogLevel::ERROR).size(), 2u);
}

TEST_F(CanOpenPdoTest, SetPointFrames)
{
    struct Case {
        AxisModuleCanOpen::CANopenProfile profile;
        bool velocity; // SendVelPDO, else SendPosPDO
        double value;
        std::vector<std::string> sent;
    };
    // The fraction is cut off toward zero: 1234.9 becomes 1234 (D2 04) and -1.7 becomes -1. 1e12
    // is held at the largest 32-bit value and NaN becomes 0; both need handling before the cast,
    // since converting such a double to an int is undefined. Position set-points go out for CSP
    // and IPO, velocity set-points for Velocity; the other pairs tried here send nothing, CSV
    // included.
    const std::vector<Case> cases = {
        {AxisModuleCanOpen::CSP, false, 1234.9, {"205 D2 04 00 00"}},
        {AxisModuleCanOpen::IPO, false, -1.7, {"205 FF FF FF FF"}},
        {AxisModuleCanOpen::CSP, false, 1e12, {"205 FF FF FF 7F"}},
        {AxisModuleCanOpen::CSP, false, std::numeric_limits<double>::quiet_NaN(), {"205 00 00 00 00"}},
        {AxisModuleCanOpen::Velocity, false, 5, {}},
        {AxisModuleCanOpen::Position, false, 5, {}},
        {AxisModuleCanOpen::Velocity, true, -2.5, {"205 FE FF FF FF"}},
        {AxisModuleCanOpen::CSV, true, 5, {}},
        {AxisModuleCanOpen::CSP, true, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.profile << (c.velocity ? " velocity " : " position ") << c.value);
        // The scale of 10 has no effect on what is sent: the set-point is taken as counts already.
        auto drive = Drive(c.profile);
        if (c.velocity)
            rig.protocol->PDO().SendVelPDO(drive, c.value);
        else
            rig.protocol->PDO().SendPosPDO(drive, c.value);
        EXPECT_EQ(Sent(), c.sent);
    }
}

TEST_F(CanOpenPdoTest, IoModuleFrames)
{
    auto module = std::make_shared<DigitalIOModuleCanOpen>(CanId(9u));
    module->m_OutputBytes.store(2);
    module->m_OutputBits.store(0x201); // outputs 0 and 9
    rig.protocol->PDO().SendDIOPDO(module);
    // With no output bytes a frame still goes out, with length 0, which is the bare 209 in the
    // list.
    module->m_OutputBytes.store(0);
    rig.protocol->PDO().SendDIOPDO(module);
    EXPECT_THAT(Sent(), ElementsAre("209 01 02", "209"));

    module->m_InputBytes.store(1);
    // Bits above the one input byte are preset so that the check shows the whole word being
    // replaced: 0xA5, not 0xFFA5.
    module->m_InputBits.store(0xFF00);
    rig.protocol->PDO().ParseDIOPDO(module, 0x180, Frame(0x189, {0xA5}));
    EXPECT_EQ(module->m_InputBits.load(), 0xA5u);
    EXPECT_EQ(module->m_ErrorCode.load(), JointErrorCode::NoError);
    // Other PDOs are not the inputs; a frame shorter than the inputs is
    // dropped with its line.
    module->m_ErrorCode.store(JointErrorCode::ModuleDead);
    // ModuleDead was set beforehand because an accepted input frame writes NoError, as the first
    // one did: if one of the next two were accepted, the code would show it.
    rig.protocol->PDO().ParseDIOPDO(module, 0x280, Frame(0x289, {0x11}));
    module->m_InputBytes.store(2);
    rig.protocol->PDO().ParseDIOPDO(module, 0x180, Frame(0x189, {0x11}));
    EXPECT_EQ(module->m_InputBits.load(), 0xA5u);
    EXPECT_EQ(module->m_ErrorCode.load(), JointErrorCode::ModuleDead);
    EXPECT_THAT(Lines(LogLevel::ERROR), ElementsAre("CANopen: Dropped short TPDO from node 0x09 (ID 0x189, length 1)"));
    // Bytes beyond the inputs are not looked at.
    rig.protocol->PDO().ParseDIOPDO(module, 0x180, Frame(0x189, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(module->m_InputBits.load(), 0x2211u);
}

TEST_F(CanOpenPdoTest, DriveErrorCodes)
{
    struct Case {
        AxisModuleCanOpen::CANopenProfile profile;
        std::uint16_t statusWord;
        std::uint8_t reg;
        bool connected;
        int code;
    };
    // The expected codes are put together from bits. 0x4 stands for a drive that is not enabled; a
    // fault (0x0218) adds 0x80 and makes 0x84. Bit 13 of the statusword adds 0x10 for CSP and
    // Position but not for Velocity. From the error register, 0x09 gives 0x80 and 0x01, 0x02 gives
    // 0x40, and 0x10 gives 0x8. A statusword of 0 reads as dead, 0x200, and a register of 0x01
    // adds 0x80 to that. The Homing and None rows yield 0x4 even without a connection, where CSP
    // yields 0x100.
    const std::vector<Case> cases = {
        {AxisModuleCanOpen::CSP, 0x0237, 0, true, 0},         {AxisModuleCanOpen::CSP, 0x2237, 0, true, 0x10},
        {AxisModuleCanOpen::Position, 0x2237, 0, true, 0x10}, {AxisModuleCanOpen::Velocity, 0x2237, 0, true, 0},
        {AxisModuleCanOpen::CSP, 0x0250, 0, true, 0x4},       {AxisModuleCanOpen::CSP, 0x0221, 0, true, 0x4},
        {AxisModuleCanOpen::CSP, 0x0223, 0, true, 0x4},       {AxisModuleCanOpen::CSP, 0x0207, 0, true, 0x6},
        {AxisModuleCanOpen::CSP, 0x0218, 0, true, 0x84},      {AxisModuleCanOpen::CSP, 0x021F, 0, true, 0x84},
        {AxisModuleCanOpen::CSP, 0x0200, 0, true, 0x84},      {AxisModuleCanOpen::CSP, 0, 0, true, 0x200},
        {AxisModuleCanOpen::CSP, 0x0237, 0x09, true, 0x81},   {AxisModuleCanOpen::CSP, 0x0237, 0x02, true, 0x40},
        {AxisModuleCanOpen::CSP, 0x0237, 0x10, true, 0x8},    {AxisModuleCanOpen::CSP, 0x0237, 0xE4, true, 0x80},
        {AxisModuleCanOpen::CSP, 0, 0x01, true, 0x280},       {AxisModuleCanOpen::Homing, 0x0237, 0x09, true, 0x4},
        {AxisModuleCanOpen::None, 0x0218, 0, true, 0x4},      {AxisModuleCanOpen::CSP, 0x0237, 0, false, 0x100},
        {AxisModuleCanOpen::Homing, 0x0237, 0, false, 0x4},   {AxisModuleCanOpen::None, 0x0237, 0, false, 0x4},
    };
    for (const Case& c : cases) {
        // The plus turns the 8-bit register into an int; without it the stream would print a
        // character.
        SCOPED_TRACE(testing::Message() << c.profile << " 0x" << std::hex << c.statusWord << " reg 0x" << +c.reg
                                        << (c.connected ? "" : " disconnected"));
        // Touches the bus just when a row differs from the one before. The last rows leave it
        // disconnected, which is why Connect follows the loop.
        if (c.connected != rig.bus->IsConnected()) {
            if (c.connected)
                ASSERT_TRUE(rig.bus->Connect());
            else
                rig.bus->Disconnect();
        }
        auto drive = Drive(c.profile);
        // A new record is ModuleDead, which would outweigh the statusword, as the check after the
        // loop shows.
        drive->m_ErrorCode.store(JointErrorCode::NoError);
        drive->StoreStatusWord(c.statusWord);
        drive->m_ErrorRegister.store(c.reg);
        EXPECT_EQ(static_cast<int>(rig.protocol->TranslateJointErrorCode(drive)), c.code);
    }
    // A drive the watchdog found silent is dead, whatever it said last.
    ASSERT_TRUE(rig.bus->Connect());
    auto drive = Drive(AxisModuleCanOpen::CSP);
    drive->StoreStatusWord(0x0237);
    EXPECT_EQ(static_cast<int>(rig.protocol->TranslateJointErrorCode(drive)), 0x200);
    // Not ready and not counted as enabled although the drive says so: out
    // of NMT operational (communication), in another mode than asked
    // (driver).
    drive->m_ErrorCode.store(JointErrorCode::NoError);
    // 0x7F is the NMT state pre-operational. 0x100C is 0x1000 with 0x8 for communication and 0x4
    // for not enabled, although the statusword is still 0x0237.
    drive->m_NmtHold.store(0x7F);
    EXPECT_EQ(static_cast<int>(rig.protocol->TranslateJointErrorCode(drive)), 0x100C);
    EXPECT_FALSE(drive->is_enabled());
    // -1 lifts the hold, so the next code comes from the modes alone: 8 asked against 1 reported
    // gives 0x1084, that is 0x1000 with 0x80 and 0x4, and equal modes bring it back to 0.
    drive->m_NmtHold.store(-1);
    drive->m_ModeAsked.store(8);
    drive->m_ModeReported.store(1);
    EXPECT_EQ(static_cast<int>(rig.protocol->TranslateJointErrorCode(drive)), 0x1084);
    EXPECT_FALSE(drive->is_enabled());
    drive->m_ModeReported.store(8);
    EXPECT_EQ(static_cast<int>(rig.protocol->TranslateJointErrorCode(drive)), 0);
    EXPECT_TRUE(drive->is_enabled());
}

TEST_F(CanOpenPdoTest, ErrorCodesOfAllModules)
{
    rig.InitValid();
    // Six drives, then fourteen I/O modules: sixteen entries are filled.
    for (unsigned node = 20; node < 34; ++node)
        rig.protocol->AddDIOModule(CanId(node), 8, 8, -1);
    for (unsigned i = 0; i < 6; ++i) {
        rig.Axis(i)->m_ErrorCode.store(JointErrorCode::NoError);
        rig.Axis(i)->m_TargetProfile.store(AxisModuleCanOpen::CSP);
        rig.Axis(i)->StoreStatusWord(i == 2 ? 0x0250 : 0x0237);
    }
    rig.Dio(0)->m_ErrorCode.store(JointErrorCode::NoError);
    // I/O modules follow the drives, so these two are entries 6 and 7; the modules after them keep
    // their initial ModuleDead, 0x200.
    rig.Dio(1)->m_ErrorCode.store(JointErrorCode::BusDead);
    HardwareProtocol::ErrorCodes codes;
    // A filler that would show up in the list if an entry were left unwritten. The last four of
    // the twenty modules have no entry.
    codes.fill(static_cast<JointErrorCode>(0x7777));
    rig.protocol->GetErrorCodes(codes);
    std::vector<int> values;
    for (JointErrorCode code : codes)
        values.push_back(static_cast<int>(code));
    EXPECT_THAT(values,
                ElementsAre(0, 0, 0x4, 0, 0, 0, 0, 0x100, 0x200, 0x200, 0x200, 0x200, 0x200, 0x200, 0x200, 0x200));
}

TEST_F(CanOpenPdoTest, ErrorTexts)
{
    rig.InitValid();
    rig.protocol->AddDIOModule(CanId(20u), 8, 8, -1);
    struct Case {
        const char* name;
        // Called in the loop, not while the list is built: the cases share the same six drives, so
        // each state has to be set up right before its check.
        std::function<void()> arrange;
        const char* text;
        const char* shortText;
    };
    // Every drive reported, in CSP as asked, with these statuswords.
    auto states = [&](std::vector<std::uint16_t> words) {
        for (unsigned i = 0; i < 6; ++i) {
            const auto drive = rig.Axis(i);
            // Has to come first: it puts the drive back to dead, as the "never reported" case uses
            // it, and so would undo the stores below. It also removes the NMT hold that an earlier
            // case left on axis 2, which would otherwise be named before a later axis.
            drive->ResetForConnect();
            drive->m_TargetProfile.store(AxisModuleCanOpen::CSP);
            drive->m_ModeAsked.store(8);
            drive->m_ModeReported.store(8);
            drive->StoreStatusWord(words[i]);
            drive->m_ErrorCode.store(JointErrorCode::NoError);
        }
        rig.Dio(0)->m_ErrorCode.store(JointErrorCode::NoError);
    };
    const std::vector<std::uint16_t> enabled(6, 0x0237);
    // Axis 0 is node 5, so axis 2 is named as joint 0x07 and axis 5 as joint 0x0A. Several cases
    // set two conditions to show which one wins: the NMT hold of axis 2 hides the dead axis 3, a
    // dead I/O module hides a drive that is just switched on, and BusDead outranks ModuleDead on
    // the same module.
    const std::vector<Case> cases = {
        {"all enabled", [&] { states(enabled); }, "operation_enabled", "operation_enabled"},
        {"one switched on",
         [&] {
             states({0x0237, 0x0233, 0x0237, 0x0237, 0x0237, 0x0237});
         },
         "switched_on", "switched_on"},
        {"the lowest state wins",
         [&] {
             states({0x0233, 0x0250, 0x0237, 0x0237, 0x0237, 0x0237});
         },
         "switch_on_disabled", "switch_on_disabled"},
        {"homing",
         [&] {
             states(enabled);
             rig.Axis(3)->m_TargetProfile.store(AxisModuleCanOpen::HomingSetToZero);
         },
         "homing", "Homing"},
        {"fault",
         [&] {
             states({0x0237, 0x0218, 0x0237, 0x0237, 0x0237, 0x0237});
         },
         "fault", "fault"},
        {"never reported",
         [&] {
             states(enabled);
             rig.Axis(4)->ResetForConnect();
         },
         "module dead", "DEAD"},
        // A drive that takes no set-point names the error, whatever its
        // last statusword said; the first in axis order.
        {"dead by the watchdog",
         [&] {
             states({0x0237, 0x0233, 0x0237, 0x0237, 0x0237, 0x0237});
             rig.Axis(2)->m_ErrorCode.store(JointErrorCode::ModuleDead);
         },
         "module dead", "DEAD"},
        {"left NMT operational",
         [&] {
             states(enabled);
             rig.Axis(2)->m_NmtHold.store(4);
             rig.Axis(3)->m_ErrorCode.store(JointErrorCode::ModuleDead);
         },
         "joint 0x07: NMT state STOPPED", "NMT_0x07_STOPPED"},
        {"mode refused",
         [&] {
             states(enabled);
             rig.Axis(5)->m_ModeRefused.store(true);
             rig.Axis(5)->m_ModeReported.store(-1);
         },
         "joint 0x0A: mode of operation 8 asked (refused), none reported", "MODE_0x0A_ASKED_8_REPORTED_NONE"},
        {"another mode reported",
         [&] {
             states(enabled);
             rig.Axis(1)->m_ModeReported.store(7);
         },
         "joint 0x06: mode of operation 8 asked, 7 reported", "MODE_0x06_ASKED_8_REPORTED_7"},
        {"I/O bus dead",
         [&] {
             states(enabled);
             rig.Dio(0)->m_ErrorCode.store(JointErrorCode::BusDead | JointErrorCode::ModuleDead);
         },
         "bus dead", "BUS"},
        {"I/O module dead",
         [&] {
             states({0x0237, 0x0233, 0x0237, 0x0237, 0x0237, 0x0237});
             rig.Dio(0)->m_ErrorCode.store(JointErrorCode::ModuleDead);
         },
         "dio module dead", "DEAD"},
        {"disconnected", [&] { rig.bus->Disconnect(); }, "not connected", "NotConnected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reconnects after a disconnected case, so the place of that case in the list does not
        // matter.
        ASSERT_TRUE(rig.bus->IsConnected() || rig.bus->Connect());
        c.arrange();
        std::string text, shortText;
        rig.protocol->GetError(text, shortText);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(shortText, c.shortText);
    }
}

TEST_F(CanOpenPdoTest, ErrorTextsWithoutDrives)
{
    std::string text, shortText;
    rig.protocol->GetError(text, shortText);
    EXPECT_EQ(text, "not inited");
    EXPECT_EQ(shortText, "NotInited");
    rig.protocol->AddDIOModule(CanId(20u), 8, 8, -1);
    // Healthy on purpose: the text "module dead" below then comes from the lack of drives, not
    // from this module, whose own text would be "dio module dead".
    rig.Dio(0)->m_ErrorCode.store(JointErrorCode::NoError);
    DrainRelay();
    rig.protocol->GetError(text, shortText);
    EXPECT_EQ(text, "module dead");
    EXPECT_EQ(shortText, "DEAD");
    EXPECT_THAT(Lines(LogLevel::ERROR), ElementsAre("CANopen: Invalid value of 'worstIdx', no modules configured?"));
}

TEST_F(CanOpenPdoTest, SupplyVoltageIsTheMeanOfLiveDrives)
{
    rig.InitValid();
    rig.Axis(0)->m_SupplyVoltageActual.store(static_cast<double>(24.1f));
    // Too low to count as a live drive, like the four drives left untouched: the mean stays at
    // 24.1 V, returned as 24100 mV, where counting this one would give 12075.
    rig.Axis(1)->m_SupplyVoltageActual.store(static_cast<double>(0.05f));
    rig.protocol->ReadVoltagePower();
    EXPECT_EQ(rig.protocol->GetSupplyVoltage(), 24100.0f);
    EXPECT_THAT(Sent(), IsEmpty()) << "PDO mode asks nothing";
    rig.protocol->SetUsePDOs(false);
    // Now no drive counts, and the result is 0 rather than a division by zero.
    rig.Axis(0)->m_SupplyVoltageActual.store(0);
    rig.protocol->ReadVoltagePower();
    EXPECT_EQ(rig.protocol->GetSupplyVoltage(), 0.0f);
    EXPECT_EQ(Sent().size(), 6u) << "SDO mode asks every drive";
}

TEST_F(CanOpenPdoTest, DigitalChannelMap)
{
    for (unsigned node = 20; node < 26; ++node)
        rig.protocol->AddDIOModule(CanId(node), 8, 8, -1);
    HardwareProtocol::DigitalValues outputs{};
    // Channels run in tens: from 20 on, i / 10 - 2 is the module and i % 10 the bit. 29 is bit 9
    // of module 0, and 45 is bit 5 of module 2, 0x20. 0 and 19 reach no module here, and module 5
    // would begin at 70, beyond the 64 channels.
    for (unsigned i : {0u, 19u, 20u, 29u, 30u, 39u, 45u, 60u, 63u})
        outputs[i] = true;
    rig.protocol->SetDigitalOutputs(outputs);
    std::vector<std::uint64_t> bits;
    for (unsigned m = 0; m < 6; ++m)
        bits.push_back(rig.Dio(m)->m_OutputBits.load());
    EXPECT_THAT(bits, ElementsAre(0x201u, 0x201u, 0x20u, 0u, 0x9u, 0u));

    // Sets 16 bits although the modules have 8 inputs, so that bits 8 and 9 would show up if they
    // were passed on.
    for (unsigned m = 0; m < 6; ++m)
        rig.Dio(m)->m_InputBits.store(0xFFFF);
    HardwareProtocol::DigitalValues inputs;
    // Filled with true so that a channel the call leaves alone is noticed: 0 to 19 must come back
    // false.
    inputs.fill(true);
    rig.protocol->GetDigitalInputs(inputs);
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned b = i % 10;
        // Of ten channels the first eight carry inputs, so 28 and 29 are false; 60 to 63 are bits
        // 0 to 3 of module 4.
        const bool expected = i >= 20 && (i < 60 ? b < 8 : true);
        EXPECT_EQ(inputs[i], expected) << "input " << i;
    }
}

} // namespace
