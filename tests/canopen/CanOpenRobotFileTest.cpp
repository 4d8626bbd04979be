// The robot file's CANopen bus section: the valid file, and one mutation
// per failure with its line and numbered reason.

#include "CanOpenProtocolRig.h"

using ZorvanTest::Mutated;
using ZorvanTest::ValidRobotFile;

// Feeds robot files to Init and checks what the protocol keeps from them. The tests start from the
// text of one valid file, change it with Mutated, let a ProtocolRig read it, and then look at the
// getters, the joint modules and the relayed log lines. Required entries that are missing or
// unusable end in a serious failure with a numbered reason; optional settings and timings that do
// not fit only log and leave a usable value behind. The failure state outlives a rig, so a test
// that loops over failures has to reset it between files.
TEST_F(CanOpenTest, ValidRobotFile)
{
    ProtocolRig rig;
    rig.InitValid();
    EXPECT_FALSE(SeriousFail());
    const auto lines = DrainRelay();
    // The complete list in order, so an added or reworded INFO line fails here. Joint 3 has no
    // gear play attributes in the file; they read as 0 and cause no warning.
    EXPECT_THAT(
        TextsOf(lines, LogLevel::INFO),
        ElementsAre(
            "Protocol CANopen: reading config file...", "ProtocolCANopen: cycletime: 20 ms",
            "ProtocolCANopen: GapMS: 0.5 SyncGapMS: 1.0", "Protocol CANopen: 6 joints:",
            "   Joint 0: CAN ID 0x05 - GearScale 1000.000 - GearZero 500.000 - GearPlay 0.000 - GearPlayInc 0.000",
            "   Joint 1: CAN ID 0x06 - GearScale -2000.500 - GearZero 0.000 - GearPlay 0.000 - GearPlayInc 0.000",
            "   Joint 2: CAN ID 0x07 - GearScale 1000.000 - GearZero 0.000 - GearPlay 0.000 - GearPlayInc 0.000",
            "   Joint 3: CAN ID 0x08 - GearScale 1000.000 - GearZero 0.000 - GearPlay 0.000 - GearPlayInc 0.000",
            "   Joint 4: CAN ID 0x09 - GearScale 1000.000 - GearZero 0.000 - GearPlay 0.000 - GearPlayInc 0.000",
            "   Joint 5: CAN ID 0x0A - GearScale 1000.000 - GearZero -250.000 - GearPlay 0.000 - GearPlayInc 0.000",
            "Protocol ProtocolCANopen: Referencing mandatory: false"));
    EXPECT_THAT(TextsOf(lines, LogLevel::WARN), IsEmpty());
    auto& p = *rig.protocol;
    EXPECT_EQ(p.GetCycleTimeMs(), 20);
    EXPECT_EQ(p.GetGapMs(), 0.5f);
    EXPECT_EQ(p.GetSyncGapMs(), 1.0f);
    EXPECT_TRUE(p.UsesPDOs());
    EXPECT_FALSE(p.AllowsAlienMessages());
    EXPECT_FALSE(p.m_ReferencingMandatory);
    ASSERT_EQ(p.GetRobotAxisCount(), 6u);
    // The valid file gives the joints nodes 5 to 10. Each is entered in the id map but stays
    // ModuleDead, since reading a file says nothing about whether the drive answers.
    for (unsigned n = 0; n < 6; ++n) {
        EXPECT_EQ(rig.Axis(n)->m_CanId.GetValue(), static_cast<int>(5 + n));
        EXPECT_EQ(p.GetModules()->m_IdMap[5 + n], rig.Axis(n));
        EXPECT_EQ(rig.Axis(n)->m_ErrorCode.load(), JointErrorCode::ModuleDead);
    }
    EXPECT_EQ(rig.Axis(1)->m_GearScale, -2000.5);
}

TEST_F(CanOpenTest, RobotFileFailures)
{
    struct Case {
        const char* name;
        std::string text; // empty: no file
        // The failures are logged as FATAL except for the missing Referencing line, which is an
        // ERROR and yet sets the reason and the serious failure like the others.
        LogLevel level;
        // Expected text without the "ProtocolCANopen: " prefix; a %s stands for the path of the
        // file, which is known only once the rig has its folder.
        std::string line;
        const char* reason;
    };
    const std::string valid = ValidRobotFile();
    const std::string bus = "CycleTimeMS=\"20\" GapMS=\"0.5\"";
    // Several bad values share the line of a missing attribute: CycleTimeMS 0 and 256, GapMS -1,
    // NrOfJoints 7 and a GearScale that is no number. An ID outside 1..127 keeps number 69 but
    // says invalid instead of not complete. 1e40 and -1e39 are valid decimals but too large for a
    // float, so they become infinite and fail the finite check. The Joint entries must stand
    // beside the Joints element; wrapped inside it they are not found.
    const Case cases[] = {
        {"no file", "", LogLevel::FATAL, "File %s not available!", "61 Protocol Ini file not found"},
        {"no XML", "<Robot><BusConfiguration>", LogLevel::FATAL, "could not read ini correctly: %s",
         "62 Protocol Ini file not valid"},
        {"no Robot", Mutated(Mutated(valid, "<Robot>", "<Rob>"), "</Robot>", "</Rob>"), LogLevel::FATAL,
         "line Robot not found in robot ini file!", "33 Robot ini file not complete"},
        {"no BusConfiguration", Mutated(Mutated(valid, "<BusConfiguration", "<Bus"), "</BusConfiguration>", "</Bus>"),
         LogLevel::FATAL, "line BusConfiguration not found in robot ini file!", "34 Robot ini file not complete"},
        {"no CycleTimeMS", Mutated(valid, "CycleTimeMS=\"20\"", ""), LogLevel::FATAL,
         "attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
         "36 Robot ini file not complete"},
        {"CycleTimeMS 0", Mutated(valid, "CycleTimeMS=\"20\"", "CycleTimeMS=\"0\""), LogLevel::FATAL,
         "attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
         "36 Robot ini file not complete"},
        {"CycleTimeMS 256", Mutated(valid, "CycleTimeMS=\"20\"", "CycleTimeMS=\"256\""), LogLevel::FATAL,
         "attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
         "36 Robot ini file not complete"},
        {"no GapMS", Mutated(valid, "GapMS=\"0.5\"", ""), LogLevel::FATAL,
         "attribute GapMS not found in line BusConfiguration of robot ini file!", "65 Protocol Ini file not complete"},
        {"GapMS -1", Mutated(valid, "GapMS=\"0.5\"", "GapMS=\"-1\""), LogLevel::FATAL,
         "attribute GapMS not found in line BusConfiguration of robot ini file!", "65 Protocol Ini file not complete"},
        {"no Joints", Mutated(valid, "<Joints NrOfJoints=\"6\"/>", ""), LogLevel::FATAL,
         "line Joints not found in robot ini file!", "66 Protocol Ini file not complete"},
        {"no NrOfJoints", Mutated(valid, "NrOfJoints=\"6\"", ""), LogLevel::FATAL,
         "attribute NrOfJoints not found in line Joints of project file!", "67 Protocol Ini file not complete"},
        {"NrOfJoints 7", Mutated(valid, "NrOfJoints=\"6\"", "NrOfJoints=\"7\""), LogLevel::FATAL,
         "attribute NrOfJoints not found in line Joints of project file!", "67 Protocol Ini file not complete"},
        {"no Joint3", Mutated(valid, "<Joint3 ID=\"8\" GearScale=\"1000\" GearZero=\"0\"/>", ""), LogLevel::FATAL,
         "joint definition not found!", "68 Protocol Ini file not complete"},
        {"joints inside Joints",
         Mutated(Mutated(valid, "<Joints NrOfJoints=\"6\"/>", "<Joints NrOfJoints=\"6\">"), "</BusConfiguration>",
                 "</Joints></BusConfiguration>"),
         LogLevel::FATAL, "joint definition not found!", "68 Protocol Ini file not complete"},
        {"no ID", Mutated(valid, "ID=\"7\"", ""), LogLevel::FATAL, "joint ID not found!",
         "69 Protocol Ini file not complete"},
        {"ID 0", Mutated(valid, "ID=\"7\"", "ID=\"0\""), LogLevel::FATAL, "joint ID 0 out of range (1..127)!",
         "69 Protocol Ini file invalid"},
        {"ID 128", Mutated(valid, "ID=\"7\"", "ID=\"128\""), LogLevel::FATAL, "joint ID 128 out of range (1..127)!",
         "69 Protocol Ini file invalid"},
        {"no GearScale", Mutated(valid, "GearScale=\"-2000.5\"", ""), LogLevel::FATAL, "joint GearScale not found!",
         "70 Protocol Ini file not complete"},
        {"GearScale text", Mutated(valid, "GearScale=\"-2000.5\"", "GearScale=\"abc\""), LogLevel::FATAL,
         "joint GearScale not found!", "70 Protocol Ini file not complete"},
        {"GearScale 0", Mutated(valid, "GearScale=\"-2000.5\"", "GearScale=\"0\""), LogLevel::FATAL,
         "joint GearScale must be a finite number other than 0!", "70 Protocol Ini file not complete"},
        {"GearScale inf", Mutated(valid, "GearScale=\"-2000.5\"", "GearScale=\"1e40\""), LogLevel::FATAL,
         "joint GearScale must be a finite number other than 0!", "70 Protocol Ini file not complete"},
        {"no GearZero", Mutated(valid, "GearZero=\"-250\"", ""), LogLevel::FATAL, "joint GearZero not found!",
         "71 Protocol Ini file not complete"},
        {"GearZero inf", Mutated(valid, "GearZero=\"-250\"", "GearZero=\"-1e39\""), LogLevel::FATAL,
         "joint GearZero must be a finite number!", "71 Protocol Ini file not complete"},
        {"no Referencing", Mutated(valid, "<Referencing Mandatory=\"false\"/>", ""), LogLevel::ERROR,
         "line Referencing not found in project file!", "72 Protocol Ini file not complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reason and the serious failure are kept outside the rig; without a reset, one case
        // could pass on what the case before it left behind.
        ResetState();
        ProtocolRig rig;
        // An empty text leaves the file unwritten, so the path points to nothing in a folder that
        // does exist.
        const std::filesystem::path file =
            c.text.empty() ? rig.folder / "Missing.xml" : rig.folder.WriteFile("Robot.xml", c.text);
        DrainRelay();
        // Init reports a bad file through the log, the reason and the failure flag, and must not
        // throw to its caller.
        EXPECT_NO_THROW(rig.protocol->Init("Robot", "CANopenTest", file.string()));
        std::string line = c.line;
        if (const auto at = line.find("%s"); at != std::string::npos)
            line.replace(at, 2, file.string());
        EXPECT_THAT(TextsOf(DrainRelay(), c.level), testing::Contains("ProtocolCANopen: " + line));
        EXPECT_EQ(Reason(), c.reason);
        EXPECT_TRUE(SeriousFail());
    }
}

TEST_F(CanOpenTest, OptionalBusSettings)
{
    const std::string valid = ValidRobotFile();
    {
        ProtocolRig rig;
        // Both settings are optional: each missing one is warned about, and a new protocol then
        // works with a sync gap of 0 and with PDOs on.
        rig.InitText(Mutated(Mutated(valid, "SyncGapMS=\"1\"", ""), "UsePDOs=\"true\"", ""));
        EXPECT_THAT(
            TextsOf(DrainRelay(), LogLevel::WARN),
            ElementsAre("ProtocolCANopen: attribute SyncGapMS not found in line BusConfiguration of robot ini "
                        "file! Using default value 0 ms.",
                        "ProtocolCANopen: attribute UsePDOs not found in line BusConfiguration of robot ini file!"));
        EXPECT_EQ(rig.protocol->GetSyncGapMs(), 0.0f);
        EXPECT_TRUE(rig.protocol->UsesPDOs());
    }
    {
        ProtocolRig rig;
        // A value that is present but not a boolean is not treated like a missing one: "maybe"
        // turns PDOs off, while leaving the attribute out keeps them on. A Referencing line
        // without Mandatory makes referencing mandatory.
        rig.InitText(Mutated(Mutated(valid, "UsePDOs=\"true\"", "UsePDOs=\"maybe\" AllowAlienMessages=\"true\""),
                             "<Referencing Mandatory=\"false\"/>", "<Referencing/>"));
        EXPECT_FALSE(rig.protocol->UsesPDOs());
        EXPECT_TRUE(rig.protocol->AllowsAlienMessages());
        EXPECT_TRUE(rig.protocol->m_ReferencingMandatory);
        const auto lines = DrainRelay();
        // The XML reader's own warning about "maybe" comes first.
        EXPECT_THAT(TextsOf(lines, LogLevel::WARN),
                    ElementsAre(testing::HasSubstr("UsePDOs"),
                                "ProtocolCANopen: WARNING: Alien CAN message check is disabled!",
                                "Use parameter 'AllowAlienMessages' in line 'BusConfiguration' only for debugging!"));
        EXPECT_THAT(TextsOf(lines, LogLevel::INFO),
                    testing::Contains("Protocol ProtocolCANopen: Referencing mandatory: true"));
    }
    {
        // No joints is a robot file too; Referencing is still required.
        ProtocolRig rig;
        // With 0 joints the joint entries are not asked for, so reading gets as far as the
        // Referencing line, which comes after them, and fails there with 72.
        rig.InitText(
            Mutated(Mutated(valid, "NrOfJoints=\"6\"", "NrOfJoints=\"0\""), "<Referencing Mandatory=\"false\"/>", ""));
        EXPECT_EQ(rig.protocol->GetRobotAxisCount(), 0u);
        EXPECT_EQ(Reason(), "72 Protocol Ini file not complete");
    }
}

// A gap of 1e16 ms was undefined behaviour in the tick, 1e6 a wait of 1000 s.
TEST_F(CanOpenTest, GapsMustFitInTheCycle)
{
    const std::string valid = ValidRobotFile();
    struct Case {
        const char* gap;
        const char* syncGap;
        // Values expected after the read; a refused setting stays at the 0 a new protocol starts
        // with.
        float gapKept, syncGapKept;
        std::vector<std::string> errors;
    };
    // The limit is 6 x GapMS + SyncGapMS <= CycleTimeMS, with one frame per joint. 3 and 2 give 18
    // + 2 = 20 and just fit; 3 and 3 give 21, so only the sync gap is refused. GapMS is judged
    // first: once 1e16 or 1e6 is refused, the sync gap of 1 is measured against a gap of 0 and
    // accepted.
    const Case cases[] = {
        {"1e16",
         "1",
         0,
         1,
         {"ProtocolCANopen: GapMS 1e+16 too large: 6 frames per cycle do not fit in 20 ms, GapMS 0.0 kept"}},
        {"1e6",
         "1",
         0,
         1,
         {"ProtocolCANopen: GapMS 1e+06 too large: 6 frames per cycle do not fit in 20 ms, GapMS 0.0 kept"}},
        {"3", "2", 3, 2, {}},
        {"3",
         "3",
         3,
         0,
         {"ProtocolCANopen: SyncGapMS 3 too large: with the gaps of 6 frames it does not fit in 20 ms, SyncGapMS 0.0 "
          "kept"}},
        {"0",
         "inf",
         0,
         0,
         {"ProtocolCANopen: SyncGapMS inf too large: with the gaps of 6 frames it does not fit in 20 ms, SyncGapMS 0.0 "
          "kept"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        ProtocolRig rig;
        rig.InitText(Mutated(Mutated(valid, "GapMS=\"0.5\"", std::string("GapMS=\"") + c.gap + "\""), "SyncGapMS=\"1\"",
                             std::string("SyncGapMS=\"") + c.syncGap + "\""));
        // A gap that does not fit is logged as an error, but the robot file still counts as read.
        EXPECT_FALSE(SeriousFail());
        EXPECT_EQ(rig.protocol->GetGapMs(), c.gapKept);
        EXPECT_EQ(rig.protocol->GetSyncGapMs(), c.syncGapKept);
        EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR), c.errors);
    }
}

TEST_F(CanOpenTest, SecondInitAndAFailedRead)
{
    ProtocolRig rig;
    const std::string valid = ValidRobotFile();
    // Both switches are set against their defaults, so that the second read can show whether they
    // are kept or reset.
    rig.InitText(Mutated(valid, "UsePDOs=\"true\"", "UsePDOs=\"false\" AllowAlienMessages=\"true\""));
    const auto first = rig.Axis(0);
    rig.protocol->AddDIOModule(CanId(40u), 8, 8, -1);
    // The second file leaves the optional settings out: they stay.
    rig.InitText(Mutated(Mutated(Mutated(valid, "UsePDOs=\"true\"", ""), "SyncGapMS=\"1\"", ""), "NrOfJoints=\"6\"",
                         "NrOfJoints=\"2\""));
    EXPECT_FALSE(SeriousFail());
    // A new read builds new joint objects, even for a node id that stays the same; a pointer taken
    // before it is stale. The I/O module added by hand is not part of the file and survives.
    EXPECT_NE(rig.Axis(0), first);
    EXPECT_EQ(rig.protocol->GetRobotAxisCount(), 2u);
    EXPECT_EQ(rig.protocol->GetDigitalIOModuleCount(), 1u);
    EXPECT_FALSE(rig.protocol->UsesPDOs());
    EXPECT_TRUE(rig.protocol->AllowsAlienMessages());
    EXPECT_EQ(rig.protocol->GetSyncGapMs(), 1.0f);
    // Node 7 was joint 2 of the first file. With two joints only nodes 5 and 6 are left, so its
    // place in the map must be empty.
    EXPECT_EQ(rig.protocol->GetModules()->m_IdMap[7], nullptr);

    // Stops at joint 2: joints 0 and 1 as read, the rest provisional, the
    // id map as it was.
    DrainRelay();
    // Taken before the failing read, for the comparison at the end of this test.
    const auto map = rig.protocol->GetModules()->m_IdMap;
    rig.InitText(Mutated(valid, "ID=\"7\"", ""));
    EXPECT_EQ(Reason(), "69 Protocol Ini file not complete");
    ASSERT_EQ(rig.protocol->GetRobotAxisCount(), 6u);
    EXPECT_EQ(rig.Axis(1)->m_CanId.GetValue(), 6);
    EXPECT_EQ(rig.Axis(1)->m_GearScale, -2000.5);
    // The provisional id is the joint index plus 1, so joint 2 has 3 and joint 5 has 6. That 6 is
    // also the real id of joint 1, so ids are not unique after a failed read, and the joint list
    // and the id map no longer belong together.
    EXPECT_EQ(rig.Axis(2)->m_CanId.GetValue(), 3);
    EXPECT_EQ(rig.Axis(5)->m_CanId.GetValue(), 6);
    // The start value of a new axis record, not a number from the file.
    EXPECT_EQ(rig.Axis(5)->m_GearScale, 100.0);
    EXPECT_EQ(rig.protocol->GetModules()->m_IdMap, map);
}

// PDOTimeoutSyncs: SYNCs a drive's first transmit PDO may miss in a row, a
// whole number of at least 1 (5 without it); another value is warned about
// and the one before kept.
TEST_F(CanOpenTest, PdoTimeoutSyncs)
{
    struct Case {
        const char* attribute;
        int syncs;
        // A null pointer means that no warning at all may appear.
        const char* warning; // a part of it
    };
    const Case cases[] = {
        {"", 5, nullptr},
        {" PDOTimeoutSyncs=\"3\"", 3, nullptr},
        {" PDOTimeoutSyncs=\"0\"", 5, "ProtocolCANopen: PDOTimeoutSyncs 0 is below 1, 5 kept"},
        {" PDOTimeoutSyncs=\"many\"", 5, "PDOTimeoutSyncs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        ProtocolRig rig;
        // The attribute is spliced in behind UsePDOs, which is why the texts in the table begin
        // with a space.
        rig.InitText(Mutated(ValidRobotFile(), "UsePDOs=\"true\"", std::string("UsePDOs=\"true\"") + c.attribute));
        EXPECT_FALSE(SeriousFail());
        // An unusable value must leave the 5 in place and is no serious failure, so the file still
        // counts as read.
        EXPECT_EQ(rig.protocol->GetPdoTimeoutSyncs(), c.syncs);
        const auto warnings = TextsOf(DrainRelay(), LogLevel::WARN);
        if (c.warning == nullptr)
            EXPECT_THAT(warnings, IsEmpty());
        else
            EXPECT_THAT(warnings, ElementsAre(testing::HasSubstr(c.warning)));
    }
}

// SDO mode: a Profile Position drive's set-point pauses 1 ms in the tick;
// when the pauses of a cycle add up to more than the cycle time, reading the
// robot file says so with the numbers.
TEST_F(CanOpenTest, SdoModePausesBeyondTheCycleAreWarnedAbout)
{
    struct Case {
        AxisModuleCanOpen::CANopenProfile profile;
        const char* usePdos;
        const char* cycle;
        bool warned;
    };
    // With the valid file's gaps the sum is 1.0 + 6 x (0.5 + 1) = 10.0 ms. A cycle of 4 ms is
    // exceeded, while 10 ms is met exactly and brings no warning. The gaps alone take 1.0 + 6 x
    // 0.5 = 4 ms, so they still pass the gap check at a cycle of 4 and the pause warning stands
    // alone. The other rows change the profile or turn PDOs on, and either is enough to drop the
    // pauses.
    const Case cases[] = {
        {AxisModuleCanOpen::Position, "false", "4", true}, {AxisModuleCanOpen::Position, "false", "10", false},
        {AxisModuleCanOpen::Position, "true", "4", false}, {AxisModuleCanOpen::CSP, "false", "4", false},
        {AxisModuleCanOpen::IPO, "false", "4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.profile << " UsePDOs " << c.usePdos << " cycle " << c.cycle);
        // The profile belongs to the protocol and is fixed when the rig is built; the robot file
        // supplies only the timing and UsePDOs.
        ProtocolRig rig(c.profile);
        rig.InitText(
            Mutated(Mutated(ValidRobotFile(), "UsePDOs=\"true\"", std::string("UsePDOs=\"") + c.usePdos + "\""),
                    "CycleTimeMS=\"20\"", std::string("CycleTimeMS=\"") + c.cycle + "\""));
        // Too many pauses are only warned about: the settings are kept and the read succeeds.
        EXPECT_FALSE(SeriousFail());
        const auto warnings = TextsOf(DrainRelay(), LogLevel::WARN);
        if (c.warned)
            EXPECT_THAT(warnings,
                        ElementsAre("ProtocolCANopen: in SDO mode the pauses of 6 Profile Position drives "
                                    "add up to 10.0 ms a cycle (SyncGapMS 1.0, GapMS 0.5 and 1 ms each), "
                                    "more than CycleTimeMS 4"));
        else
            EXPECT_THAT(warnings, IsEmpty());
    }
}
