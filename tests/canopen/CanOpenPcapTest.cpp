// Debian's tshark, an independent CANopen dissector, reads the recorded SDO
// traffic of the client and the emulated drive as our decoders do.

#include "CanOpenTestRig.h"

#include "support/TempDir.h"
#include "support/hardware/CanPcap.h"

#include <cstdio>

namespace {

// The width counts the digits without the 0x: 0x6041 with 4 gives 0x6041, and 0 with 2 gives 0x00.
std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// Bytes 4 to 7 whatever the data size, so the frame must be eight bytes long; the comparison loop
// leaves the short one out.
std::string DataHex(const CanMessage& frame)
{
    std::string text;
    char byte[4];
    for (unsigned i = 4; i < 8; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", frame[i]);
        text += byte;
    }
    return text;
}

} // namespace

TEST_F(CanOpenTest, TsharkReadsTheSdoFramesAsWeDo)
{
    ASSERT_TRUE(ZorvanTest::HaveTshark()) << "tshark is missing: scripts/setup.sh installs it";
    SdoRig rig;
    auto axis = rig.AddDrive(5, 1.0, 0.0);
    rig.emulator.SetObject(5, 0x6064, 0, 4, 0x12345678);
    // The last argument makes the object read-only, on which the write to 0x6041 further down
    // relies for its abort.
    rig.emulator.SetObject(5, 0x6041, 0, 2, 0x0237, false);

    std::vector<CanMessage> trace;
    // Called after each transfer, so that a request lands at an even index and its answer right
    // behind it: the seven transfers fill 0 to 13. The fixed row numbers at the end rely on this.
    const auto record = [&] {
        for (auto& frame : rig.TakeSent())
            trace.push_back(frame);
        for (auto& frame : rig.TakeReceived())
            trace.push_back(frame);
    };
    rig.sdo.RequestSDO(CanId(5u), 0x6041, 0);
    record();
    rig.sdo.RequestSDO(CanId(5u), 0x6064, 0);
    record();
    rig.sdo.RequestSDO(CanId(5u), 0x6060, 0);
    record();
    rig.sdo.SendSDO(CanId(5u), 0x6040, 0, 0x0Fu);
    record();
    rig.sdo.SendSDO(CanId(5u), 0x2000, 1, 3, 0xABCDEFu);
    record();
    rig.sdo.SendSDO(CanId(5u), 0x6082, 0, 4, 0x01020304u); // not in the drive: abort
    record();
    rig.sdo.SendSDO(CanId(5u), 0x6041, 0, 1u); // read-only: abort
    record();
    // Index 14, pushed by hand because it does not come from the emulated drive. It names 0x6064
    // without a value, and the position checked below must remain 0x12345678.
    trace.push_back(rig.FromNode(0x580, 5, {0x43, 0x64, 0x60})); // short answer
    rig.bus->Inject(trace.back());
    EXPECT_EQ(axis->m_StatusWord.load(), 0x0237);
    EXPECT_EQ(axis->m_PositionActual.load(), 0x12345678);

    const ZorvanTest::TempDir dir("pcap");
    const std::filesystem::path file = dir / "sdo.pcap";
    ZorvanTest::WriteCanPcap(file, trace);
    const auto rows = ZorvanTest::TsharkFields(file,
                                               {"canopen.sdo.ccs", "canopen.sdo.scs", "canopen.sdo.n",
                                                "canopen.sdo.main_idx", "canopen.sdo.sub_idx", "canopen.sdo.data.bytes",
                                                "canopen.sdo.abort_code", "_ws.malformed"});
    ASSERT_EQ(rows.size(), trace.size());
    for (std::size_t i = 0; i + 1 < trace.size(); ++i) {
        const CanMessage& frame = trace[i];
        const auto& row = rows[i];
        ASSERT_EQ(row.size(), 8u);
        // Requests go out on 0x600 + node and answers come back on 0x580 + node, here 0x605 and
        // 0x585.
        const bool request = frame.GetId().GetValue() >= 0x600;
        // The top three bits: 0x40 and 0x43 give 2, 0x80 gives 4.
        const unsigned specifier = frame[0] >> 5;
        SCOPED_TRACE(frame.ToString());
        EXPECT_EQ(request ? row[0] : row[1], std::to_string(specifier));
        EXPECT_EQ(row[3], Hex(static_cast<unsigned>(frame[1] | frame[2] << 8), 4));
        EXPECT_EQ(row[4], Hex(frame[3], 2));
        EXPECT_EQ(row[7], "") << "not malformed";
        // The code is low byte first. The last byte is cast before its shift, as 24 places could
        // push an int into its sign bit.
        if (specifier == 4) { // abort
            EXPECT_EQ(row[6],
                      Hex(static_cast<unsigned>(frame[4] | frame[5] << 8 | frame[6] << 16) |
                              static_cast<unsigned>(frame[7]) << 24,
                          8));
        } else if ((request && specifier == 1) || (!request && specifier == 2)) {
            // Expedited with size: the size is 4 - n, the data the four bytes.
            EXPECT_EQ(row[2], std::to_string((frame[0] >> 2) & 3)) << "size bits";
            EXPECT_EQ(row[5], DataHex(frame));
        }
    }
    // Our decoders read the value from its own width; tshark agrees on the
    // size of every upload answer.
    EXPECT_EQ(rows[1][2], "2") << "0x6041 has two bytes";
    EXPECT_EQ(rows[3][2], "0") << "0x6064 has four";
    EXPECT_EQ(rows[5][2], "3") << "0x6060 has one";
    EXPECT_EQ(rows[6][2], "2") << "the controlword download has two";
    // 0xABCDEF with size 3 leaves one of the four data bytes unused, hence n = 1.
    EXPECT_EQ(rows[8][2], "1") << "the 3-byte download";
    EXPECT_EQ(rows[11][6], "0x06020000");
    EXPECT_EQ(rows[13][6], "0x06010002");
    // The loop above stopped one short of this row.
    EXPECT_NE(rows.back()[7], "") << "a short SDO frame is malformed";
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                testing::Contains("CANopen: Dropped short SDO answer from node 0x05 (ID 0x585, length 3)"));
}
