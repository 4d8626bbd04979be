// The robot type's parameter file: entries written into the nodes, homing
// and limit values mirrored into the drive records, the read-back, and the
// files that are missing, broken or lead out of their folder.

#include "CanOpenProtocolRig.h"

#include <filesystem>

namespace {

constexpr const char* Type = "CANopenTest";

// Takes the numbers as text so that a case can pass what no number type could hold, such as 60ZZ
// or 4.5. Nothing is escaped, so an argument with a quote or an angle bracket would break the XML.
std::string Entry(const char* node, const char* index, const char* sub, const char* size, const char* value,
                  const char* name = "P")
{
    return std::string("<Parameter NodeID=\"") + node + "\" Name=\"" + name + "\" AdressHex=\"" + index +
        "\" SubAdressHex=\"" + sub + "\" SizeInByte=\"" + size + "\" ValueDec=\"" + value + "\"/>";
}
std::string File(const std::string& entries) { return "<CANopenParameter>" + entries + "</CANopenParameter>"; }

// The read-back of node 5 as the trace shows it (four requests, or six for
// the extended firmware).
std::vector<std::string> ReadBack(bool extended = false)
{
    // Node 5 is asked on 0x600 + 5; 0x40 is the SDO upload request and the index follows low byte
    // first, so 98 60 00 is 0x6098:0. Next come 0x607C:0, 0x607D:1 and 0x607D:2. A request is
    // followed by a wait of 5 ms, a write from the file by one of 3 ms.
    std::vector<std::string> trace = {"605 40 98 60 00 00 00 00 00", "wait 5ms",
                                      "605 40 7C 60 00 00 00 00 00", "wait 5ms",
                                      "605 40 7D 60 01 00 00 00 00", "wait 5ms",
                                      "605 40 7D 60 02 00 00 00 00", "wait 5ms"};
    // 0x3701:0 and 0x3243:1 come after the four; traces are compared in order, so the place
    // matters.
    if (extended)
        trace.insert(trace.end(),
                     {"605 40 01 37 00 00 00 00 00", "wait 5ms", "605 40 43 32 01 00 00 00 00", "wait 5ms"});
    return trace;
}
std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A drive on node 5 (external axis) and an I/O module on node 9, emulated.
class CanOpenParameterFileTest : public CanOpenTest {
protected:
    void SetUp() override
    {
        CanOpenTest::SetUp();
        rig.protocol->AddExternalJoint(External(5), -1);
        rig.protocol->AddDIOModule(CanId(9u), 8, 8, -1);
        rig.emulator.AddDrive(5);
        rig.emulator.AddDigitalIO(9, 1, 1);
        drive = rig.Axis(0);
        DrainRelay();
        // Whatever adding the modules logged or sent is thrown away, so that a test sees its own
        // lines and frames alone.
        rig.TakeTrace();
    }
    std::filesystem::path FilePath() const { return rig.folder / "Data/Robots" / Type / "CANopenParameter.xml"; }
    void Write(const std::string& content) const
    {
        rig.folder.WriteFile(std::string("Data/Robots/") + Type + "/CANopenParameter.xml", content);
    }

    ProtocolRig rig;
    // Built from rig.folder, so it has to stand after rig: members are initialised in the order of
    // declaration and destroyed in reverse, which also ends the root path scope while the folder
    // still exists.
    RootPathScope root{rig.folder.Path()};
    std::shared_ptr<AxisModuleCanOpen> drive;
};

TEST_F(CanOpenParameterFileTest, EntriesGoToTheNodes)
{
    struct Case {
        const char* what;
        std::string entries;
        std::vector<std::string> trace; // before the read-back
        std::vector<std::string> lines; // INFO lines of the entries
    };
    // The size picks the command byte: 2F for one byte, 2B for two, 23 for four, with the value
    // low byte first, so 500 = 0x1F4 goes out as F4 01 and -500 as 0C FE FF FF. What cannot be
    // read whole or does not fit counts as -1 and the entry is refused: 4.5 as a size, 4294967296
    // as a value, 1607C as an index. 4294967295 does fit and is also printed as -1, so the word
    // INVALID, not the -1, tells a refused entry from a written one.
    const Case cases[] = {
        {"sizes 1, 2 and 4",
         Entry("5", "6098", "0", "1", "35") + Entry("5", "1017", "0", "2", "500") +
             Entry("5", "0x607C", "0", "4", "1000"),
         {"605 2F 98 60 00 23 00 00 00", "wait 3ms", "605 2B 17 10 00 F4 01 00 00", "wait 3ms",
          "605 23 7C 60 00 E8 03 00 00", "wait 3ms"},
         {"Parameter - ID: 5 Adr: 0x6098:0x00 Size: 1 Name: P Value: 35",
          "Parameter - ID: 5 Adr: 0x1017:0x00 Size: 2 Name: P Value: 500",
          "Parameter - ID: 5 Adr: 0x607C:0x00 Size: 4 Name: P Value: 1000"}},
        {"size 3 is refused",
         Entry("5", "607D", "02", "3", "7", "Max"),
         {},
         {"INVALID Parameter - ID: 5 Adr: 0x607D:0x02 Size: 3 Name: Max Value: 7"}},
        {"a negative limit",
         Entry("5", "607D", "2", "4", "-500"),
         {"605 23 7D 60 02 0C FE FF FF", "wait 3ms"},
         {"Parameter - ID: 5 Adr: 0x607D:0x02 Size: 4 Name: P Value: -500"}},
        {"the I/O node is written",
         Entry("9", "6200", "1", "1", "255"),
         {"609 2F 00 62 01 FF 00 00 00", "wait 3ms"},
         {"Parameter - ID: 9 Adr: 0x6200:0x01 Size: 1 Name: P Value: 255"}},
        {"node 200 lies outside the request range",
         Entry("200", "6098", "0", "1", "35"),
         {},
         {"INVALID Parameter - ID: 200 Adr: 0x6098:0x00 Size: 1 Name: P Value: 35"}},
        {"half-read numbers are absent",
         Entry("5", "60ZZ", "0", "4", "1") + Entry("5", "607C", "0", "4.5", "1") +
             Entry("5", "607C", "0", "4", "4294967296") + Entry("5", "607C", "0", "4", "12x") +
             Entry("5", "1607C", "0", "4", "1"),
         {},
         {"INVALID Parameter - ID: 5 Adr: 0xFFFFFFFF:0x00 Size: 4 Name: P Value: 1",
          "INVALID Parameter - ID: 5 Adr: 0x607C:0x00 Size: -1 Name: P Value: 1",
          "INVALID Parameter - ID: 5 Adr: 0x607C:0x00 Size: 4 Name: P Value: -1",
          "INVALID Parameter - ID: 5 Adr: 0x607C:0x00 Size: 4 Name: P Value: -1",
          "INVALID Parameter - ID: 5 Adr: 0xFFFFFFFF:0x00 Size: 4 Name: P Value: 1"}},
        {"missing attributes and unsigned 32-bit values",
         "<Parameter NodeID=\"5\" AdressHex=\"607C\" SubAdressHex=\"0\" SizeInByte=\"4\"/>" +
             Entry("5", "607C", "0", "4", "4294967295"),
         {"605 23 7C 60 00 FF FF FF FF", "wait 3ms"},
         {"INVALID Parameter - ID: 5 Adr: 0x607C:0x00 Size: 4 Name: n/a Value: -1",
          "Parameter - ID: 5 Adr: 0x607C:0x00 Size: 4 Name: P Value: -1"}},
        {"only the root element", "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(File(c.entries));
        rig.protocol->InitCANopenParameterFile(Type);
        // A refused entry adds no frame, yet the entries after it and the read-back still run,
        // which is why the read-back is appended in all cases, the empty file included.
        EXPECT_TRUE(SameTrace(rig.TakeTrace(), Then(c.trace, ReadBack())));
        auto lines = Lines(LogLevel::INFO);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), "");
        EXPECT_EQ(lines[1], "CANopen parameter file: " + FilePath().string());
        EXPECT_EQ(lines.back(), "");
        std::vector<std::string> entries; // the decoders' lines of the read-back answers aside
        for (const std::string& line : lines)
            if (line.find("Parameter - ID") != std::string::npos)
                entries.push_back(line);
        EXPECT_EQ(entries, c.lines);
        EXPECT_FALSE(SeriousFail());
    }
    // What the emulated drive holds now.
    EXPECT_EQ(rig.emulator.GetObject(5, 0x6098, 0), 35u);
    EXPECT_EQ(rig.emulator.GetObject(5, 0x1017, 0), 500u);
    // -500 as an unsigned 32-bit number. The emulated nodes keep their objects from case to case,
    // so the four values checked here come from three different cases.
    EXPECT_EQ(rig.emulator.GetObject(5, 0x607D, 2), 0xFFFFFE0Cu);
    EXPECT_EQ(rig.emulator.GetObject(9, 0x6200, 1), 255u);
}

TEST_F(CanOpenParameterFileTest, DriveValuesAreMirrored)
{
    // The read-back would overwrite the mirror with the drive's answers:
    // the drive holds other values than the file writes only while silent.
    rig.emulator.Update(5, [](auto& node) { node.sdo = false; });
    // The last two entries must leave the checked fields alone: 0x6099:1 belongs to none of them,
    // and the 17 goes to node 9. It stands after the -3 for node 5, so a mirror that overlooked
    // the node would end with a homing method of 17.
    Write(File(Entry("5", "6098", "0", "1", "-3") + Entry("5", "607C", "0", "4", "1234") +
               Entry("5", "607D", "1", "4", "-7000") + Entry("5", "607D", "2", "4", "-500") +
               Entry("5", "3243", "1", "4", "2") + Entry("5", "3701", "0", "2", "-2") +
               Entry("5", "6099", "1", "4", "99") + Entry("9", "6098", "0", "1", "17")));
    rig.protocol->InitCANopenParameterFile(Type);
    EXPECT_EQ(drive->m_HomingMethod.load(), -3);
    EXPECT_EQ(drive->m_HomeOffset.load(), 1234);
    EXPECT_EQ(drive->m_MinPositionLimit.load(), -7000);
    EXPECT_EQ(drive->m_MaxPositionLimit.load(), -500);
    EXPECT_EQ(drive->m_HomingCaptureMode.load(), 2);
    EXPECT_EQ(drive->m_LimitSwitchErrorOptionCode.load(), -2);
    // An answering drive brings its own values back into the record.
    rig.emulator.Update(5, [](auto& node) { node.sdo = true; });
    // Changed in the drive alone: the record still holds 1234 from the file and moves to 8000
    // through the answer to the read-back.
    rig.emulator.SetObject(5, 0x607C, 0, 4, 8000);
    rig.protocol->ReadBackCANopenParameters();
    EXPECT_EQ(drive->m_HomeOffset.load(), 8000);
}

TEST_F(CanOpenParameterFileTest, ExtendedFirmwareReadsBackSix)
{
    // The version string in the record is what turns the read-back from four requests into six. It
    // is stored character by character, with the index kept in the loop's initialiser.
    for (std::size_t i = 0; const char c : std::string("FIR-v1650.3"))
        drive->m_SoftwareVersion.SetChar(i++, c);
    Write(File(""));
    rig.protocol->InitCANopenParameterFile(Type);
    EXPECT_TRUE(SameTrace(rig.TakeTrace(), ReadBack(true)));
}

TEST_F(CanOpenParameterFileTest, FilesThatAreNotApplied)
{
    const std::string missing = "ProtocolCANopen: File " + FilePath().string() + " not available!";
    struct Case {
        const char* what;
        const char* content; // null: no file
        std::string type;
        std::vector<std::string> errors;
        const char* reason;
    };
    std::filesystem::create_directories(rig.folder / "Outside");
    ZorvanTest::TempDir outside("outside");
    // A well-formed file that would send 35 to 0x6098 if one of the ways out of Data/Robots were
    // followed.
    outside.WriteFile("Robot/CANopenParameter.xml", File(Entry("5", "6098", "0", "1", "35")));
    // The link's parent has to exist before create_symlink, and no file has been written under
    // Data/Robots yet.
    std::filesystem::create_directories(rig.folder / "Data/Robots");
    std::filesystem::create_symlink(outside / "Robot", rig.folder / "Data/Robots/Linked");
    const std::string absolute = (outside / "Robot").string();
    const std::string base = (rig.folder / "Data/Robots").string();
    // Three steps up from Data/Robots end beside rig.folder, where the other temporary folder is
    // expected to lie. An absolute type replaces the base when paths are joined, hence its line
    // without the base. All three ways out are logged in the words used for a missing file.
    const Case cases[] = {
        {"no file", nullptr, Type, {missing}, ""},
        {"no root element",
         "<Other/>",
         Type,
         {"ProtocolCANopen: line CANopenParameter not found in parameter file!"},
         ""},
        {"empty robot type",
         nullptr,
         "",
         {"CANopen ERROR: Trying to load parameter file but robot type is empty!"},
         ""},
        {"unparsable",
         "<CANopenParameter><Parameter",
         Type,
         {"ProtocolCANopen: could not read parameter file correctly: " + FilePath().string()},
         "80 Could not read CANopen parameters"},
        {"a type that climbs out",
         nullptr,
         "../../../" + outside.Path().filename().string() + "/Robot",
         {"ProtocolCANopen: File " + base + "/../../../" + outside.Path().filename().string() +
          "/Robot/CANopenParameter.xml not available!"},
         ""},
        {"an absolute type",
         nullptr,
         absolute,
         {"ProtocolCANopen: File " + absolute + "/CANopenParameter.xml not available!"},
         ""},
        {"a link out of the folder",
         nullptr,
         "Linked",
         {"ProtocolCANopen: File " + base + "/Linked/CANopenParameter.xml not available!"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file of the case before would otherwise still be there for the cases with no
        // content; remove just returns false if there is none.
        std::filesystem::remove(FilePath());
        if (c.content != nullptr)
            Write(c.content);
        // The unparsable case raises a serious failure, and the cases after it expect none.
        ResetState();
        rig.protocol->InitCANopenParameterFile(c.type);
        EXPECT_THAT(rig.TakeTrace(), IsEmpty()) << "nothing sent, no read-back";
        EXPECT_EQ(Lines(LogLevel::ERROR), c.errors);
        EXPECT_EQ(Reason(), c.reason);
        EXPECT_EQ(SeriousFail(), *c.reason != '\0');
    }
    // Would be 35 had the outside file been applied in one of the cases.
    EXPECT_EQ(rig.emulator.GetObject(5, 0x6098, 0), 0u);
}

} // namespace
