// The CiA 402 drive control: the controlword walks of the power state
// machine, enabling and disabling against emulated drives, the
// operating-mode and PDO set-up as traces, referencing and the error reset.

#include "CanOpenProtocolRig.h"

#include "hardware/can/SocketCanInterface.h"
#include "support/hardware/CanPcap.h"
#include "support/hardware/CanSeamPeer.h"

#include <cmath>
#include <thread>

namespace {

// A download as the trace shows it: "605 2B 40 60 00 06 00 00 00".
std::string W(unsigned node, int index, int subIndex, unsigned size, std::uint32_t value)
{
    // Expedited download commands indexed by size - 1: 0x2F for one byte, 0x2B for two, 0x27 for
    // three, 0x23 for four. The size must therefore be 1 to 4.
    static constexpr unsigned Commands[] = {0x2F, 0x2B, 0x27, 0x23};
    std::uint8_t bytes[4] = {};
    // Data goes out low byte first, and bytes beyond the size stay 0. W(5, 0x607D, 2, 4, 2050)
    // ends in 02 08 00 00, because 2050 is 0x0802.
    for (unsigned i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    char text[64];
    std::snprintf(text, sizeof text, "%03X %02X %02X %02X %02X %02X %02X %02X %02X", 0x600 + node, Commands[size - 1],
                  index & 0xFF, index >> 8, subIndex, bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}
std::string C(unsigned value) { return W(5, 0x6040, 0, 2, value); } // controlword of node 5
std::string R(unsigned node, int index, int subIndex)
{
    // An upload request is command 0x40 with index and subindex; its four data bytes are zero.
    char text[64];
    std::snprintf(text, sizeof text, "%03X 40 %02X %02X %02X 00 00 00 00", 0x600 + node, index & 0xFF, index >> 8,
                  subIndex);
    return text;
}
const std::string Status = R(5, 0x6041, 0);

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

void SetFirmware(AxisModuleCanOpen& drive, const std::string& text)
{
    // Clearing comes first, otherwise the tail of a longer earlier text would remain behind a
    // shorter one. SetChar counts from 0, unlike the SDO subindices, which start at 1 for the
    // first character.
    drive.m_SoftwareVersion.Clear();
    for (std::size_t i = 0; i < text.size(); ++i)
        drive.m_SoftwareVersion.SetChar(i, text[i]);
}

std::size_t CountStarting(const std::vector<std::string>& lines, const std::string& prefix)
{
    // rfind with position 0 can match at the start of the line only, so a prefix that occurs later
    // in a line is not counted.
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

// One drive on node 5 (an external axis), emulated; the protocol profile
// as given.
class DriveRig {
public:
    // The log lines and frames caused by adding the axis are discarded at the end, so a test that
    // uses this rig starts with an empty trace and an empty log.
    explicit DriveRig(AxisModuleCanOpen::CANopenProfile profile = AxisModuleCanOpen::CSP) : rig(profile)
    {
        rig.protocol->AddExternalJoint(External(5), -1);
        rig.emulator.AddDrive(5);
        drive = rig.Axis(0);
        DrainRelay();
        rig.TakeTrace();
    }
    ProtocolRig rig;
    std::shared_ptr<AxisModuleCanOpen> drive;
};

class CanOpenDriveControlTest : public CanOpenTest {};

using Status_ = HardwareProtocolCANopen::ControlWordStatus;

TEST_F(CanOpenDriveControlTest, StateMachineWalks)
{
    using P = HardwareProtocolCANopen;
    // One requested transition: the state text and firmware the drive starts with, the target, and
    // the exact frames and waits that must follow.
    struct Case {
        const char* state;
        Status_ target;
        AxisModuleCanOpen::CANopenProfile profile;
        const char* firmware;
        std::vector<std::string> trace;
        std::size_t changes; // "Changing state" lines
        const char* line; // a line that must be there (or null)
    };
    // Before it is enabled, the drive's target is where it stands (asked
    // afresh): a CSP drive follows its target at once.
    const std::vector<std::string> start = {R(5, 0x6064, 0), W(5, 0x607A, 0, 4, 0)};
    // The walk up has three controlwords: 6 (shutdown), 7 (switch on) and 0x0F (enable operation),
    // each followed by 50 ms. The target position is set between 7 and 0x0F, while the drive does
    // not follow it yet. The statusword is read back at the end.
    const std::vector<std::string> up =
        Join({{C(6), "wait 50ms", C(7), "wait 50ms"}, start, {C(0x0F), "wait 50ms", Status}});
    // A fault is reset by the rising edge of bit 7, so 0 is written before 0x80; without it, a bit
    // that was already set would have no effect. The reset counts as one state change, which makes
    // 4 together with the three of the walk up.
    const std::vector<std::string> reset = {C(0), "wait 50ms", C(0x80), "wait 50ms", "wait 50ms"};
    // An empty state text is treated like a fault and goes through the reset. From quick stop,
    // 0x0B (0x0F without bit 2) comes first. Going down to switched_on takes controlword 7, except
    // for an IPO drive with other than FIR-v1650 firmware, which gets 0. A target that cannot be
    // reached sends no frame.
    const Case cases[] = {
        {"operation_enabled",
         P::operation_enabled,
         AxisModuleCanOpen::CSP,
         "FW-1.0",
         {},
         0,
         "CANopen: Joint 0x05: Ignoring requested state change from operation_enabled to operation_enabled"},
        {"switch_on_disabled", P::operation_enabled, AxisModuleCanOpen::CSP, "FW-1.0", up, 3,
         "CANopen: Joint 5: Changing state from switch_on_disabled to ready_to_switch_on"},
        {"fault", P::operation_enabled, AxisModuleCanOpen::CSP, "FW-1.0", Join({reset, up}), 4,
         "CANopen: Joint 0x05: Fault reset from status word 0x218"},
        {"fault_reaction_active", P::operation_enabled, AxisModuleCanOpen::CSP, "FW-1.0", Join({reset, up}), 4,
         nullptr},
        {"", P::operation_enabled, AxisModuleCanOpen::CSP, "FW-1.0", Join({reset, up}), 4, nullptr},
        {"quick_stop_active", P::operation_enabled, AxisModuleCanOpen::CSP, "FW-1.0",
         Join({{C(0x0B), "wait 100ms"}, start, {C(0x0F), "wait 50ms", Status}}), 1,
         "CANopen: Joint 0x05: Quick stop reset via operation_enabled from status word 0x218"},
        {"switched_on",
         P::quick_stop_active,
         AxisModuleCanOpen::CSP,
         "FW-1.0",
         {},
         0,
         "CANopen: Requested invalid state change from switched_on to quick_stop_active"},
        {"operation_enabled",
         P::switched_on,
         AxisModuleCanOpen::CSP,
         "FW-1.0",
         {C(7), "wait 50ms", Status},
         1,
         nullptr},
        {"operation_enabled",
         P::switched_on,
         AxisModuleCanOpen::IPO,
         "FW-1.0",
         {C(0), "wait 50ms", Status},
         1,
         nullptr},
        {"operation_enabled",
         P::switched_on,
         AxisModuleCanOpen::IPO,
         "FIR-v1650.2",
         {C(7), "wait 50ms", Status},
         1,
         nullptr},
        {"operation_enabled", P::fault, AxisModuleCanOpen::CSP, "FW-1.0", {C(2), "wait 50ms", Status}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " -> " + P::ControlWordStatusToString(c.target) + " " + c.firmware);
        DriveRig d;
        // The starting state is the text, not the statusword: the word is 0x0218 in every case and
        // turns up in the expected log lines, while the walk follows c.state.
        d.drive->m_ErrorText.Set(c.state);
        d.drive->m_TargetProfile.store(c.profile);
        // An arbitrary marker: when no controlword is sent, the copy must still be 0x1234 at the
        // end.
        d.drive->m_ControlWord.store(0x1234);
        d.drive->m_StatusWord.store(0x0218);
        SetFirmware(*d.drive, c.firmware);
        d.rig.protocol->SetControlWord(d.drive, c.target);
        const auto trace = d.rig.TakeTrace();
        EXPECT_TRUE(SameTrace(trace, c.trace));
        const auto lines = Lines(LogLevel::INFO);
        EXPECT_EQ(CountStarting(lines, "CANopen: Joint 5: Changing state"), c.changes);
        if (c.line != nullptr) {
            EXPECT_THAT(lines, testing::Contains(c.line));
        }
        // Every value written is the drive's controlword copy.
        std::string last;
        // The prefix is a two-byte write to 0x6040 of node 5. The last such entry is kept, since
        // the copy has to match the final controlword and not one from the middle of the walk.
        for (const std::string& entry : trace)
            if (entry.rfind("605 2B 40 60", 0) == 0)
                last = entry;
        if (!last.empty()) {
            EXPECT_EQ(C(d.drive->m_ControlWord.load()), last);
        } else {
            EXPECT_EQ(d.drive->m_ControlWord.load(), 0x1234);
        }
    }
    // Texts and values without a counterpart have fixed fallbacks: the state text maps to fault,
    // the out-of-range value 9 to "unknown".
    EXPECT_EQ(P::ControlWordStringToStatus("not_ready_to_switch_on"), P::fault);
    EXPECT_EQ(P::ControlWordStatusToString(static_cast<Status_>(9)), "unknown");
}

// Six drives against the emulator: enabled one after the other, switched
// off again (both firmware kinds), and a drive that answers nothing.
TEST_F(CanOpenDriveControlTest, EnableAndDisableTheMotors)
{
    ProtocolRig rig;
    rig.InitValid();
    for (unsigned node = 5; node <= 10; ++node)
        rig.emulator.AddDrive(node);
    SetFirmware(*rig.Axis(2), "FIR-v1650.1");
    // The mask 0x6F keeps the bits that tell the CiA 402 states apart: 0x27 is operation enabled,
    // 0x23 switched on, 0x21 ready to switch on.
    auto states = [&] {
        std::vector<std::uint32_t> words;
        for (unsigned node = 5; node <= 10; ++node)
            words.push_back(rig.emulator.GetObject(node, 0x6041, 0) & 0x6F);
        return words;
    };
    for (std::uint32_t start : {0x0250u, 0x0218u}) { // switch on disabled, fault
        SCOPED_TRACE(start);
        // The drives are put into the starting state behind the protocol's back, so
        // RequestStatusWord has to follow; otherwise the protocol would still work with the states
        // of the previous pass.
        for (unsigned node = 5; node <= 10; ++node)
            rig.emulator.SetObject(node, 0x6041, 0, 2, start, false);
        rig.protocol->RequestStatusWord();
        EXPECT_FALSE(rig.protocol->IsMotorsEnabled());
        // The time is read from the rig's clock. Six drives one after the other, with three waits
        // of 50 ms, take 6 * 150 = 900 ms. From a fault the reset adds 150 ms per drive, 1800 ms
        // in total, which fits the upper bound of 1900.
        const auto begin = rig.clock.Now();
        rig.protocol->EnableMotors(true);
        const auto took = rig.clock.Now() - begin;
        EXPECT_THAT(states(), testing::Each(0x27u));
        EXPECT_TRUE(rig.protocol->IsMotorsEnabled());
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LE(took, std::chrono::milliseconds(start == 0x0250 ? 1000 : 1900));

        rig.protocol->EnableMotors(false);
        EXPECT_THAT(states(), testing::Each(0x23u)) << "every drive switched on, none left enabled";
        EXPECT_FALSE(rig.protocol->IsMotorsEnabled());
    }
    // A drive that answers nothing: the others are enabled, it is not.
    rig.emulator.Update(7, [](auto& node) { node.silent = true; });
    // One drive that does not answer is enough to make IsMotorsEnabled false, but it must not keep
    // node 5 from being enabled.
    rig.protocol->EnableMotors(true);
    EXPECT_FALSE(rig.protocol->IsMotorsEnabled());
    EXPECT_EQ(rig.emulator.GetObject(5, 0x6041, 0) & 0x6F, 0x27u);
    rig.TakeTrace();
}

// The IPO drive's first set-up with PDOs, as one trace; the second set-up
// repeats only the state and mode part.
TEST_F(CanOpenDriveControlTest, IpoSetUpWithPdos)
{
    DriveRig d(AxisModuleCanOpen::IPO);
    d.rig.protocol->RequestStatusWord(); // switch_on_disabled
    // The loop mode has to be known before the set-up, because it decides which subindices of
    // 0x2039 go into the third transmit PDO: 1 and 2 here, 3 and 4 in open loop.
    d.rig.protocol->SDO().RequestSDO(CanId(5u), 0x3202, 0); // closed loop
    d.rig.TakeTrace();
    DrainRelay();
    // The raw frames are collected apart from the text trace and need their own reset; otherwise
    // the capture below would contain downloads from before the set-up.
    d.rig.traceFrames.clear();
    d.rig.protocol->InitProfileMotors(false);
    // The transition starts from the statusword the drive answers first.
    const std::vector<std::string> state = {Status, C(6), "wait 50ms", Status, "wait 10ms"};
    // The order of writes for one transmit PDO: the COB-ID with bit 31 set makes it invalid, then
    // come the transmission type and a mapping count of 0. After that the entries are written,
    // then their count, and last the COB-ID without bit 31. For n = 0 this is 0x80000185 at the
    // start and 0x185 at the end.
    auto tpdo = [](int n, std::uint32_t cobId, std::uint32_t type, std::vector<std::uint32_t> map) {
        std::vector<std::string> t = {W(5, 0x1800 + n, 1, 4, 0x80000000u + cobId), W(5, 0x1800 + n, 2, 1, type),
                                      W(5, 0x1A00 + n, 0, 1, 0), "wait 5ms"};
        for (std::size_t i = 0; i < map.size(); ++i)
            t.push_back(W(5, 0x1A00 + n, static_cast<int>(i + 1), 4, map[i]));
        t.insert(t.end(),
                 {"wait 5ms", W(5, 0x1A00 + n, 0, 1, static_cast<std::uint32_t>(map.size())),
                  W(5, 0x1800 + n, 1, 4, cobId)});
        return t;
    };
    // The PDOs are set up between two NMT commands for node 5, 80 (enter pre-operational) and 01
    // (start). A mapping entry is index, subindex and length in bits: 0x60410010 is 0x6041:0 with
    // 16 bits. The first PDO holds 16 + 32 + 8 + 8 = 64 bits, a full frame. Type 1 sends on every
    // SYNC, type 20 on every 20th.
    const std::vector<std::string> pdos = Join({
        {"000 80 05", "wait 50ms", "wait 20ms"},
        tpdo(0, 0x185, 1, {0x60410010, 0x60640020, 0x10010008, 0x60610008}),
        tpdo(1, 0x285, 20, {0x40140120, 0x40140320}),
        tpdo(2, 0x385, 20, {0x20390120, 0x20390220}),
        {W(5, 0x1400, 1, 4, 0x80000205), W(5, 0x1400, 2, 1, 1), W(5, 0x1600, 0, 1, 0), "wait 5ms",
         W(5, 0x1600, 1, 4, 0x60C10120), "wait 5ms", W(5, 0x1600, 0, 1, 1), W(5, 0x1400, 1, 4, 0x205), "wait 100ms",
         "000 01 05", "wait 50ms"},
    });
    // The interpolation time is a value and a power of ten: 20 and 0xFD (-3) mean 20 * 10^-3 s,
    // that is 20 ms. Mode 7 is written after the other objects, and then the drive is asked which
    // mode it really took.
    const std::vector<std::string> mode = {W(5, 0x3701, 0, 2, 0xFFFF),
                                           "wait 5ms",
                                           W(5, 0x3243, 1, 4, 0),
                                           "wait 5ms",
                                           W(5, 0x60C2, 1, 1, 20),
                                           W(5, 0x60C2, 2, 1, 0xFD),
                                           "wait 5ms",
                                           W(5, 0x60C4, 6, 1, 1),
                                           "wait 5ms",
                                           W(5, 0x6060, 0, 1, 7),
                                           R(5, 0x6061, 0),
                                           "wait 5ms"};
    // The set-up that started the drive ends with a read of its heartbeat
    // time (before the profile request of all drives).
    std::vector<std::string> started = mode;
    // end() - 2 is the read of 0x6061, so the heartbeat read is placed directly before it and
    // after the mode write.
    started.insert(started.end() - 2, R(5, 0x1017, 0));
    EXPECT_TRUE(SameTrace(d.rig.TakeTrace(), Join({state, pdos, started})));
    // Byte for byte as a CANopen dissector reads them: tshark finds the
    // same object, subindex and data in every download of the set-up.
    ASSERT_TRUE(ZorvanTest::HaveTshark());
    std::vector<CanMessage> downloads;
    // The top three bits of the first byte are the command: 0x20 is a download request, so 0x2F,
    // 0x2B and 0x23 pass the filter while uploads (0x40) and frames with other IDs are left out.
    for (const CanMessage& frame : d.rig.traceFrames)
        if (frame.GetId().GetValue() == 0x605 && (frame[0] & 0xE0) == 0x20)
            downloads.push_back(frame);
    const ZorvanTest::TempDir dir("pcap");
    ZorvanTest::WriteCanPcap(dir / "setup.pcap", downloads);
    const auto rows = ZorvanTest::TsharkFields(dir / "setup.pcap",
                                               {"canopen.sdo.main_idx", "canopen.sdo.sub_idx", "canopen.sdo.data.bytes",
                                                "_ws.malformed"});
    // The loop reads rows and downloads by the same index, so a differing count has to end the
    // test here.
    ASSERT_EQ(rows.size(), downloads.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CanMessage& frame = downloads[i];
        char index[16], sub[8], data[16];
        // The index is put together from its low and high byte: 00 18 gives 0x1800. The data is
        // compared in wire order with its zero padding, so a two-byte 0xFFFF reads ffff0000.
        std::snprintf(index, sizeof index, "0x%04x", frame[1] | frame[2] << 8);
        std::snprintf(sub, sizeof sub, "0x%02x", frame[3]);
        std::snprintf(data, sizeof data, "%02x%02x%02x%02x", frame[4], frame[5], frame[6], frame[7]);
        EXPECT_EQ(rows[i][0], index);
        EXPECT_EQ(rows[i][1], sub);
        EXPECT_EQ(rows[i][2], data);
        EXPECT_EQ(rows[i][3], "");
    }
    EXPECT_THAT(Lines(LogLevel::ERROR), IsEmpty()) << "the drive took every write";
    // Reading the objects back shows the end state in the drive: four entries in the first
    // mapping, and a COB-ID of 0x185 with bit 31 clear, so the PDO is valid.
    EXPECT_EQ(d.rig.emulator.GetObject(5, 0x1A00, 0), 4u);
    EXPECT_EQ(d.rig.emulator.GetObject(5, 0x1A02, 1), 0x20390120u);
    EXPECT_EQ(d.rig.emulator.GetObject(5, 0x1600, 1), 0x60C10120u);
    EXPECT_EQ(d.rig.emulator.GetObject(5, 0x1800, 1), 0x185u);
    EXPECT_EQ(d.drive->m_TargetProfile.load(), AxisModuleCanOpen::IPO);
    EXPECT_EQ(d.drive->m_ActualProfile.load(), AxisModuleCanOpen::IPO);

    // Once mapped, a set-up repeats the state and mode part only (the
    // drive is ready to switch on now).
    d.rig.protocol->InitProfileMotors(false);
    EXPECT_TRUE(SameTrace(d.rig.TakeTrace(), Join({{Status, "wait 10ms"}, mode})))
        << "ready_to_switch_on kept: no controlword";
}

// The other set-ups, by their distinguishing frames.
TEST_F(CanOpenDriveControlTest, SetUpVariants)
{
    {
        SCOPED_TRACE("CSP without PDOs");
        DriveRig d(AxisModuleCanOpen::CSP);
        d.rig.protocol->SetUsePDOs(false);
        // The drive already stands in ready_to_switch_on, so the trace has no controlword between
        // the statusword read and the first object.
        d.rig.emulator.SetObject(5, 0x6041, 0, 2, 0x0231, false); // ready to switch on
        d.rig.protocol->InitProfile(d.drive, false);
        EXPECT_TRUE(SameTrace(d.rig.TakeTrace(),
                              {Status, "wait 10ms", W(5, 0x3701, 0, 2, 0xFFFF), "wait 5ms", W(5, 0x3243, 1, 4, 0),
                               "wait 5ms", W(5, 0x6060, 0, 1, 8), "wait 5ms", W(5, 0x60C2, 1, 1, 20), "wait 5ms",
                               W(5, 0x60C2, 2, 1, 0xFD), "wait 5ms"}));
    }
    {
        SCOPED_TRACE("velocity external axis on an IPO protocol");
        ProtocolRig rig(AxisModuleCanOpen::IPO);
        // The axis's own kind goes before the profile of the protocol: mode 3 is written although
        // the protocol was created for IPO.
        rig.protocol->AddExternalJoint(External(5, ExternalAxis::Velocity, 10), -1);
        rig.emulator.AddDrive(5);
        rig.protocol->SetUsePDOs(false);
        rig.emulator.SetObject(5, 0x6041, 0, 2, 0x0231, false);
        rig.TakeTrace();
        rig.protocol->InitProfile(rig.Axis(0), false);
        const auto trace = rig.TakeTrace();
        EXPECT_THAT(trace, testing::Contains("605 23 A9 60 00 00 03 41 00"));
        EXPECT_THAT(trace, testing::Contains(W(5, 0x6060, 0, 1, 3)));
        EXPECT_EQ(rig.Axis(0)->m_TargetProfile.load(), AxisModuleCanOpen::Velocity);
    }
    {
        SCOPED_TRACE("FIR-v1650 kept enabled");
        DriveRig d(AxisModuleCanOpen::CSP);
        d.rig.protocol->SetUsePDOs(false);
        SetFirmware(*d.drive, "FIR-v1650.1");
        // The drive starts enabled, so the set-up has to take it down first: trace[0] is the
        // statusword read and trace[1] the controlword 7.
        d.rig.emulator.SetObject(5, 0x6041, 0, 2, 0x0237, false); // operation enabled
        d.drive->m_ControlWord.store(0x0F);
        d.rig.protocol->InitProfile(d.drive, false);
        const auto trace = d.rig.TakeTrace();
        ASSERT_GE(trace.size(), 2u);
        EXPECT_EQ(trace[1], C(7)) << "to switched_on";
        // In the trace the index stands low byte first, so " 01 37 " is 0x3701 and " 43 32 " is
        // 0x3243. Neither object may be touched on this firmware.
        for (const std::string& entry : trace)
            EXPECT_TRUE(entry.find(" 01 37 ") == std::string::npos && entry.find(" 43 32 ") == std::string::npos)
                << entry;
    }
    {
        SCOPED_TRACE("open loop and an I/O module with 2 input and 1 output bytes");
        DriveRig d(AxisModuleCanOpen::CSP);
        d.rig.emulator.SetObject(5, 0x3202, 0, 4, 0x40); // bit 0 clear: open loop
        d.rig.protocol->SDO().RequestSDO(CanId(5u), 0x3202, 0);
        // The protocol counts in bits, 16 inputs and 8 outputs, the emulator in bytes, 2 and 1.
        // Both must describe the same module for the mappings below to fit.
        d.rig.protocol->AddDIOModule(CanId(9u), 16, 8, -1);
        d.rig.emulator.AddDigitalIO(9, 2, 1);
        d.rig.protocol->InitProfileMotors(false);
        d.rig.protocol->InitProfileIO();
        EXPECT_EQ(d.rig.emulator.GetObject(5, 0x1A02, 1), 0x20390320u);
        EXPECT_EQ(d.rig.emulator.GetObject(5, 0x1A02, 2), 0x20390420u);
        // Outputs are mapped into the receive PDO and inputs into the transmit PDO, one entry of 8
        // bits per byte: 0x60000208 is 0x6000 subindex 2 with 8 bits. The COB-ID 0x189 is 0x180
        // plus node 9.
        EXPECT_EQ(d.rig.emulator.GetObject(9, 0x1600, 0), 1u);
        EXPECT_EQ(d.rig.emulator.GetObject(9, 0x1600, 1), 0x62000108u);
        EXPECT_EQ(d.rig.emulator.GetObject(9, 0x1A00, 0), 2u);
        EXPECT_EQ(d.rig.emulator.GetObject(9, 0x1A00, 1), 0x60000108u);
        EXPECT_EQ(d.rig.emulator.GetObject(9, 0x1A00, 2), 0x60000208u);
        EXPECT_EQ(d.rig.emulator.GetObject(9, 0x1800, 1), 0x189u);
        EXPECT_THAT(Lines(LogLevel::ERROR), IsEmpty());
    }
}

// A mapping changes only while its PDO is invalid and empty: the emulator
// refuses otherwise, as a drive does.
TEST_F(CanOpenDriveControlTest, EmulatorRefusesMappingOfAValidPdo)
{
    DriveRig d;
    // 0x185 has bit 31 clear, which makes the PDO valid. The mapping write that follows is then
    // refused, which shows as an error line naming 0x1a00 and an entry that is still 0.
    d.rig.protocol->SDO().SendSDO(CanId(5u), 0x1800, 1, 0x185u); // valid
    d.rig.protocol->SDO().SendSDO(CanId(5u), 0x1A00, 1, 0x60410010u);
    EXPECT_THAT(Lines(LogLevel::ERROR), testing::Contains(testing::HasSubstr("0x1a00")));
    EXPECT_EQ(d.rig.emulator.GetObject(5, 0x1A00, 1), 0u);
}

// The homing set-up's objects by firmware and method (the homing start
// itself: CanOpenHomingTest.cpp).
TEST_F(CanOpenDriveControlTest, HomingSetUps)
{
    {
        SCOPED_TRACE("FIR-v1650");
        DriveRig d;
        SetFirmware(*d.drive, "FIR-v1650.1");
        d.drive->m_HomingMethod.store(17);
        // As in the profile set-up, 0x3701 and 0x3243 must not appear for this firmware, here even
        // with homing method 17 selected.
        d.rig.protocol->InitJointForHoming(d.drive);
        for (const std::string& entry : d.rig.TakeTrace())
            EXPECT_TRUE(entry.find(" 01 37 ") == std::string::npos && entry.find(" 43 32 ") == std::string::npos)
                << entry;
    }
    // Position limits and home offset of the axis with the two limit values that must reach the
    // drive.
    struct Limits {
        int low, high, offset;
        std::uint32_t written[2];
    };
    // The limits are shifted by the home offset: -1000 + 50 = -950, as unsigned 32 bits
    // 0xFFFFFC4A, and 2000 + 50 = 2050. When the lower limit is 0, both are written as 0 and no
    // offset is added to the upper one.
    for (const Limits& l : {Limits{-1000, 2000, 50, {0xFFFFFC4A, 2050}}, Limits{0, 2000, 50, {0, 0}}}) {
        SCOPED_TRACE(l.low);
        DriveRig d;
        d.drive->m_MinPositionLimit.store(l.low);
        d.drive->m_MaxPositionLimit.store(l.high);
        d.drive->m_HomeOffset.store(l.offset);
        d.rig.protocol->InitJointForHomingSetToZero(d.drive);
        // The offset in the drive is zeroed before the limits are written. Method 35 takes the
        // current position as home, and mode 6 (homing) comes last, when its parameters are in
        // place.
        EXPECT_TRUE(SameTrace(d.rig.TakeTrace(),
                              {W(5, 0x607C, 0, 4, 0), "wait 5ms", W(5, 0x607D, 1, 4, l.written[0]), "wait 5ms",
                               W(5, 0x607D, 2, 4, l.written[1]), "wait 5ms", W(5, 0x6098, 0, 1, 35), "wait 5ms",
                               W(5, 0x6060, 0, 1, 6), "wait 5ms"}));
    }
}

TEST_F(CanOpenDriveControlTest, ResetError)
{
    for (auto profile : {AxisModuleCanOpen::IPO, AxisModuleCanOpen::CSP}) {
        SCOPED_TRACE(profile);
        ProtocolRig rig(profile);
        rig.protocol->AddExternalJoint(External(5, ExternalAxis::Position, 0, 1000), -1);
        rig.protocol->AddExternalJoint(External(6, ExternalAxis::Velocity, 10), -1);
        rig.emulator.AddDrive(5);
        rig.emulator.AddDrive(6);
        rig.protocol->SetUsePDOs(false);
        auto position = rig.Axis(0);
        auto velocity = rig.Axis(1);
        // With a factor of 1000 and an offset of 500, the raw position 2000 becomes (2000 - 500) /
        // 1000 = 1.5.
        position->SetGear(1000, 500);
        rig.emulator.SetObject(5, 0x6064, 0, 4, 2000, false); // 1.5 in joint units
        velocity->m_TargetProfile.store(AxisModuleCanOpen::Velocity);
        velocity->m_ControlWord.store(0x06); // off: stays off
        velocity->m_ErrorText.Set("ready_to_switch_on");
        rig.emulator.SetObject(6, 0x6041, 0, 2, 0x0231, false);
        // Both drives are out of operation by their state texts. The controlword copies make the
        // difference: 0x0F leads to a new walk up, 0x06 does not.
        position->m_ErrorText.Set("switch_on_disabled"); // after a fault reaction
        position->m_ControlWord.store(0x0F); // enabled before: enabled again
        rig.TakeTrace();
        rig.protocol->ResetError();
        const auto trace = rig.TakeTrace();
        // The velocity drive is stopped before anything else: 0x106 is its controlword 0x06 with
        // the halt bit 8 added, followed by a target velocity of 0. Then mode and position of both
        // drives are read.
        const std::vector<std::string> start = {W(6, 0x6040, 0, 2, 0x106),
                                                W(6, 0x60FF, 0, 4, 0),
                                                "wait 10ms",
                                                R(5, 0x6061, 0),
                                                "wait 5ms",
                                                R(6, 0x6061, 0),
                                                "wait 5ms",
                                                "wait 10ms",
                                                R(5, 0x6064, 0),
                                                R(6, 0x6064, 0),
                                                "wait 10ms"};
        // Each drive's target where it stands, its position asked afresh.
        std::vector<std::string> targets;
        // The target object follows the profile of the protocol. For IPO, 0x60C4:6 goes to 0 and
        // back to 1 before the new set-point is written to 0x60C1; for CSP, 0x607A is written
        // directly. Node 5 gets the raw 2000 just read, so it has no distance to travel when
        // enabled.
        if (profile == AxisModuleCanOpen::IPO)
            targets =
                {R(5, 0x6064, 0), W(5, 0x60C4, 6, 1, 0), "wait 5ms", W(5, 0x60C4, 6, 1, 1), W(5, 0x60C1, 1, 4, 2000),
                 R(6, 0x6064, 0), W(6, 0x60C4, 6, 1, 0), "wait 5ms", W(6, 0x60C4, 6, 1, 1), W(6, 0x60C1, 1, 4, 0)};
        else
            targets = {R(5, 0x6064, 0), W(5, 0x607A, 0, 4, 2000), R(6, 0x6064, 0), W(6, 0x607A, 0, 4, 0)};
        // The walk up of node 5 follows in the same trace and is checked by its result further
        // down. std::min keeps the end iterator valid if fewer frames were sent than expected.
        const std::vector<std::string> prefix(trace.begin(),
                                              trace.begin() +
                                                  static_cast<long>(
                                                      std::min(trace.size(), start.size() + targets.size())));
        EXPECT_TRUE(SameTrace(prefix, Join({start, targets})));
        EXPECT_EQ(position->m_TargetPosition, 1.5);
        EXPECT_TRUE(position->m_StartHold.IsArmed()) << "held at 1.5 until the command starts there";
        EXPECT_EQ(position->m_StartHold.Position(), 1.5);
        EXPECT_FALSE(velocity->m_StartHold.IsArmed()) << "a velocity axis holds by its velocity";
        // The enabled drive is enabled again, the one that was off stays off.
        EXPECT_EQ(rig.emulator.GetObject(5, 0x6041, 0) & 0x6F, 0x27u);
        EXPECT_EQ(rig.emulator.GetObject(6, 0x6041, 0) & 0x6F, 0x21u);
    }
}

// Disconnect leaves no drive powered: velocity drives halted, enabled
// drives switched on, then the bus closed.
TEST_F(CanOpenDriveControlTest, DisconnectSwitchesTheDrivesOff)
{
    DriveRig d;
    d.rig.protocol->AddExternalJoint(External(6, ExternalAxis::Velocity, 10), -1);
    d.rig.emulator.AddDrive(6);
    auto velocity = d.rig.Axis(1);
    velocity->m_TargetProfile.store(AxisModuleCanOpen::Velocity);
    // The velocity drive's controlword 0x0F turns into 0x10F, the same word with the halt bit.
    // Node 5 gets its state through the stored statusword 0x0237, operation enabled, and is
    // therefore the one that receives controlword 7.
    velocity->m_ControlWord.store(0x0F);
    d.drive->StoreStatusWord(0x0237);
    d.rig.TakeTrace();
    d.rig.protocol->Disconnect();
    EXPECT_TRUE(SameTrace(d.rig.TakeTrace(), {W(6, 0x6040, 0, 2, 0x10F), W(6, 0x60FF, 0, 4, 0), C(7)}));
    EXPECT_FALSE(d.rig.protocol->GetConnectionStatus());
}

// A node that restarts (boot-up) lost its mapping: its flag is cleared.
TEST_F(CanOpenDriveControlTest, BootUpClearsThePdoFlag)
{
    DriveRig d;
    d.drive->m_PDOSetUp.store(true);
    // 0x705 is 0x700 plus node 5, and a single data byte of 0 is the CANopen boot-up message.
    d.rig.Inject(0x705, {0x00});
    EXPECT_FALSE(d.drive->m_PDOSetUp.load());
    EXPECT_THAT(Lines(LogLevel::WARN), ElementsAre(testing::HasSubstr("restarted")));
}

} // namespace

namespace {

// The blocking drive operations on a front-end thread while the answers
// are decoded on the SocketCAN binding's reader and a tick thread runs the
// cycle's checks every 4 ms. Run it in the ThreadSanitizer build too.
TEST_F(CanOpenDriveControlTest, DriveOperationsBesideTheCycle)
{
    // The peer is declared first because the emulator uses its bus and the binding's open function
    // refers to it; locals are destroyed in reverse order, so it outlives both.
    ZorvanTest::CanSeamPeer peer;
    ZorvanTest::CanOpenNodeEmulator emulator(peer.Bus());
    emulator.AddDrive(5);
    emulator.AddDrive(6);
    auto can = std::make_shared<Zorvan::Hardware::CANInterfaceSocketCAN>([&] { return peer.Open(); });
    TestCanOpen protocol(can, AxisModuleCanOpen::CSP);
    protocol.SetUsePDOs(false);
    // Pauses are cut to at most 2 ms to keep the test short. Polling the emulator after the pause
    // lets the drives react while a blocking operation is still waiting for them.
    protocol.SetWaitFunction([&](std::chrono::nanoseconds pause) {
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(2)));
        emulator.Poll();
    });
    protocol.AddExternalJoint(External(5), -1);
    protocol.AddExternalJoint(External(6, ExternalAxis::Velocity, 10), -1);
    ASSERT_TRUE(can->Connect());
    auto drive = std::static_pointer_cast<AxisModuleCanOpen>(protocol.GetExternalAxis(0));

    std::atomic<bool> stop{false};
    std::atomic<int> ticks{0};
    // The thread uses the protocol and both atomics by reference and must be joined before they go
    // out of scope. Up to the join the checks are EXPECTs: an ASSERT would return early and
    // destroy a joinable thread, which ends the program through std::terminate.
    std::thread tick([&] {
        const DataTypes::RobotState state;
        while (!stop.load()) {
            protocol.SetJoints(state);
            protocol.SendSync();
            (void)protocol.IsMotorsEnabled();
            protocol.CheckHomingFinished();
            ++ticks;
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    protocol.RequestStatusWord();
    // The answer is decoded on the reader thread, so the state appears some time after the request
    // returns and has to be waited for before the motors are enabled.
    EXPECT_TRUE(WaitUntil([&] { return drive->m_ErrorText.Get() == "switch_on_disabled"; }));
    protocol.EnableMotors(true);
    protocol.ResetError();
    // The cycle walks the homing start as the drive answers.
    EXPECT_TRUE(protocol.ReferenceSingleJoint(drive));
    // 0x1F is 0x0F with bit 4, which starts the homing in homing mode. ReferenceSingleJoint
    // returns before this word is on the bus.
    EXPECT_TRUE(WaitUntil([&] { return emulator.GetObject(5, 0x6040, 0) == 0x1Fu; }))
        << "the homing start arrives last";
    // The tick thread is stopped before Disconnect, so no cycle call runs while the bus is being
    // closed.
    stop = true;
    tick.join();
    EXPECT_GT(emulator.Get(5).downloads, 10u);
    protocol.Disconnect();
}

} // namespace
