// The SDO client's object table and the request and download frames it
// writes.

#include "CanOpenTestRig.h"

#include <set>
#include <utility>

TEST_F(CanOpenTest, ObjectTableHasEveryObjectOnce)
{
    // Inserting into a set reports false in its second member when the key was there before, so a
    // duplicate index and subindex pair fails with its own numbers. The fixed size catches an
    // object that was dropped or added.
    SdoRig rig;
    const auto& table = rig.sdo.GetParameters();
    EXPECT_EQ(table.size(), 186u);
    std::set<std::pair<int, int>> seen;
    for (const auto& entry : table) {
        EXPECT_TRUE(seen.insert({entry.Index, entry.SubIndex}).second)
            << std::hex << entry.Index << ":" << entry.SubIndex;
        // A size code of 2 fails here, as does an access code of 1; a new table row has to keep to
        // these values.
        EXPECT_TRUE(entry.SizeCode == 0 || entry.SizeCode == 1 || entry.SizeCode == 3) << entry.Name;
        EXPECT_TRUE(entry.Access == 0 || entry.Access == 2) << entry.Name;
        EXPECT_FALSE(entry.Name.empty());
    }
    // FindParameter returns null for a pair it does not hold. The lines below dereference its
    // result at once, so they may name only objects that are in the table.
    EXPECT_NE(rig.sdo.FindParameter(0x1008, 0), nullptr);
    EXPECT_NE(rig.sdo.FindParameter(0x100A, 0), nullptr);
    EXPECT_NE(rig.sdo.FindParameter(0x100A, 32), nullptr);
    EXPECT_EQ(rig.sdo.FindParameter(0x1003, 0)->Flag, 0);
    EXPECT_EQ(rig.sdo.FindParameter(0x6000, 0)->Flag, 0);
    EXPECT_EQ(rig.sdo.FindParameter(0x6200, 0)->Flag, 0);
    EXPECT_EQ(rig.sdo.FindParameter(0x6040, 0)->Flag, 1);
    // The last digit of the index counts the PDOs from zero while the name counts from one: 0x1803
    // is PDO 4 and 0x1600 is PDO 1. For a mapping the subindex is the object's place, so subindex
    // 4 is the "4th Object".
    EXPECT_EQ(rig.sdo.FindParameter(0x1803, 3)->Name, "Transmit PDO 4 Communication Parameter - Inhibit Time");
    EXPECT_EQ(rig.sdo.FindParameter(0x1600, 4)->Name, "Receive PDO 1 Mapping - 4th Object");
}

TEST_F(CanOpenTest, RequestsOfObjectsOutsideTheTableAreRefused)
{
    // The lookup goes by index and subindex together: 0x1003 and 0x6000 are in the table with
    // subindex 0 but refused with subindex 9.
    SdoRig rig;
    struct Case {
        int index, sub;
        const char* line;
    };
    const Case cases[] = {
        {0x1003, 9, "RequestSDO Error: index 0x1003 with subindex 9 not defined!"},
        {0x6000, 9, "RequestSDO Error: index 0x6000 with subindex 9 not defined!"},
        {0x6044, 0, "RequestSDO Error: index 0x6044 with subindex 0 not defined!"},
        {0x6078, 0, "RequestSDO Error: index 0x6078 with subindex 0 not defined!"},
        {0x6082, 0, "RequestSDO Error: index 0x6082 with subindex 0 not defined!"},
    };
    for (const Case& c : cases) {
        rig.sdo.RequestSDO(CanId(5u), c.index, c.sub);
        EXPECT_THAT(rig.TakeSent(), IsEmpty());
        // A refused request is logged at INFO, while a refused download in table form is an ERROR.
        // The relay is drained in each round, so every case must produce exactly its own line.
        EXPECT_THAT(DrainRelay(), ElementsAre(RelayedEntry{LogLevel::INFO, c.line}));
    }
}

TEST_F(CanOpenTest, RequestAndDownloadFrames)
{
    SdoRig rig;
    const CanId node(5u);
    struct Case {
        const char* name;
        std::function<void(HardwareProtocolCANopenSDO&)> call;
        std::vector<Bytes> frames;
    };
    // SendSDO without a size takes the width from the object table; with a size before the value
    // it uses that and skips the table. The width picks the command byte: 0x2F for one, 0x2B for
    // two, 0x27 for three and 0x23 for four bytes. Higher bytes of the value are cut off and
    // unused ones are zero, so 0x123 sent as one byte becomes 23 00 00 00. Cases with an empty
    // frame list must send nothing.
    const Case cases[] = {
        {"upload 0x6041", [&](auto& s) { s.RequestSDO(node, 0x6041, 0); }, {{0x40, 0x41, 0x60, 0, 0, 0, 0, 0}}},
        {"controlword", [&](auto& s) { s.SendSDO(node, 0x6040, 0, 0x0Fu); }, {{0x2B, 0x40, 0x60, 0, 0x0F, 0, 0, 0}}},
        {"mode", [&](auto& s) { s.SendSDO(node, 0x6060, 0, 8u); }, {{0x2F, 0x60, 0x60, 0, 8, 0, 0, 0}}},
        {"limit switch option, two bytes of all ones",
         [&](auto& s) { s.SendSDO(node, 0x3701, 0, 0xFFFFFFFFu); },
         {{0x2B, 0x01, 0x37, 0, 0xFF, 0xFF, 0, 0}}},
        {"homing method, one byte",
         [&](auto& s) { s.SendSDO(node, 0x6098, 0, 0x123u); },
         {{0x2F, 0x98, 0x60, 0, 0x23, 0, 0, 0}}},
        {"SI unit velocity, four bytes",
         [&](auto& s) { s.SendSDO(node, 0x60A9, 0, 0x00410300u); },
         {{0x23, 0xA9, 0x60, 0, 0x00, 0x03, 0x41, 0x00}}},
        {"RPDO1 identifier, four bytes",
         [&](auto& s) { s.SendSDO(node, 0x1400, 1, 0x80000205u); },
         {{0x23, 0x00, 0x14, 1, 0x05, 0x02, 0x00, 0x80}}},
        {"explicit size 4 outside the table",
         [&](auto& s) { s.SendSDO(node, 0x6082, 0, 4, 0u); },
         {{0x23, 0x82, 0x60, 0, 0, 0, 0, 0}}},
        {"explicit size 3",
         [&](auto& s) { s.SendSDO(node, 0x2000, 7, 3, 0xAABBCCDDu); },
         {{0x27, 0x00, 0x20, 7, 0xDD, 0xCC, 0xBB, 0}}},
        {"explicit size 2",
         [&](auto& s) { s.SendSDO(node, 0x2000, 1, 2, 0x1234u); },
         {{0x2B, 0x00, 0x20, 1, 0x34, 0x12, 0, 0}}},
        {"explicit size 1",
         [&](auto& s) { s.SendSDO(node, 0x2000, 1, 1, 0x1234u); },
         {{0x2F, 0x00, 0x20, 1, 0x34, 0, 0, 0}}},
        {"explicit size 7", [&](auto& s) { s.SendSDO(node, 0x6040, 0, 7, 1u); }, {}},
        {"explicit size 0", [&](auto& s) { s.SendSDO(node, 0x6040, 0, 0, 1u); }, {}},
        {"request outside the table", [&](auto& s) { s.RequestSDO(node, 0x6082, 0); }, {}},
    };
    for (const Case& c : cases) {
        c.call(rig.sdo);
        const auto sent = rig.TakeSent();
        // Requests to a node travel on 0x600 plus its number, here 0x605.
        EXPECT_EQ(FramesTo(sent, 0x605), c.frames) << c.name;
        // The total is compared as well, so that a stray frame under another identifier cannot
        // pass unnoticed.
        EXPECT_EQ(sent.size(), c.frames.size()) << c.name;
        for (const auto& frame : sent)
            EXPECT_EQ(frame.GetLength(), 8u) << c.name;
    }
}

TEST_F(CanOpenTest, TableFormOfAMissingObjectLogsAndSendsNothing)
{
    SdoRig rig;
    // The 1u is the value, not a size. The width would have to come from the table, so without an
    // entry no frame can be built; the same object goes out when the caller states the size.
    rig.sdo.SendSDO(CanId(5u), 0x6082, 0, 1u);
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::ERROR, "ERROR - could not find SDO 0x6082, subindex 0 in list!"}));
}

TEST_F(CanOpenTest, DebugLinesOfDownloadsAndStatuswords)
{
    SdoRig rig(true);
    // Size 7 is refused and no frame leaves, yet the debug line appears below just as for the
    // valid download. The line therefore reports the call, not a frame that was sent.
    rig.sdo.SendSDO(CanId(5u), 0x6040, 0, 7, 0x0Fu);
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
    rig.sdo.SendSDO(CanId(5u), 0x6040, 0, 0x0Fu);
    EXPECT_EQ(rig.TakeSent().size(), 1u);
    auto axis = rig.AddDrive(5);
    // The state is decoded from some of the statusword's bits: 0x0237 & 0x6F is 0x27, the pattern
    // of an enabled drive, while the line prints the whole word.
    rig.sdo.ParseStatusWord(axis, 0x0237);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Send SDO ID: 0x05 Index: 0x6040:00 value: 0x0000000F",
                            "Send SDO ID: 0x05 Index: 0x6040:00 value: 0x0000000F",
                            "Status ID: 0x05 Code: 0x0237 value: operation_enabled"));
}
