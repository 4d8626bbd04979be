// Decoding what the emulated nodes answer (each value from its own width,
// the unused bytes 0xAA), error texts, emergencies, statuswords and the
// homing follow-up.

#include "CanOpenTestRig.h"

namespace {

// Requests the object from the emulated node and returns the log entries
// the answer produced.
std::vector<RelayedEntry> Read(SdoRig& rig, unsigned node, int index, int sub)
{
    // Lines left over from earlier steps are thrown away first, so the returned vector holds what
    // this one answer caused. Read puts the answer on the bus without a request from the code
    // under test, so it adds nothing to the frames that TakeSent returns.
    DrainRelay();
    rig.emulator.Transmit(rig.emulator.Answer(node, index, sub));
    return DrainRelay();
}

} // namespace

TEST_F(CanOpenTest, GeneralObjectsOfADrive)
{
    SdoRig rig;
    auto axis = rig.AddDrive(5);
    const CanId node(5u);

    rig.emulator.SetText(5, 0x1008, "Drive");
    // The name arrives one character per subindex: subindex 1 carries 'D', subindex 5 carries 'e'.
    // These requests go through the SDO object itself and therefore count as sent frames at the
    // end of the test.
    for (int sub = 1; sub <= 5; ++sub)
        rig.sdo.RequestSDO(node, 0x1008, sub);
    EXPECT_EQ(axis->m_DeviceName.Get(), "Drive");
    // Subindex 0 and 33 change nothing; a non-printable character is a 0.
    rig.Inject(0x580, 5, {0x4F, 0x08, 0x10, 0x00, 'Q', 0xAA, 0xAA, 0xAA});
    // The injected bytes are the command (0x4F, an answer with one data byte), the index low byte
    // first (0x08, 0x10 for 0x1008), the subindex and the data. An accepted 'Q' would show up in
    // the name.
    rig.Inject(0x580, 5, {0x4F, 0x08, 0x10, 33, 'Q', 0xAA, 0xAA, 0xAA});
    EXPECT_EQ(axis->m_DeviceName.Get(), "Drive");
    // The three characters are 'v', 0x07 and '2'. The unprintable 0x07 is stored as 0 and ends the
    // text, so the '2' behind it is stored but does not appear and the version reads "v".
    rig.Inject(0x580, 5, {0x4F, 0x0A, 0x10, 0x01, 'v', 0xAA, 0xAA, 0xAA});
    rig.Inject(0x580, 5, {0x4F, 0x0A, 0x10, 0x02, 0x07, 0xAA, 0xAA, 0xAA});
    rig.Inject(0x580, 5, {0x4F, 0x0A, 0x10, 0x03, '2', 0xAA, 0xAA, 0xAA});
    EXPECT_EQ(axis->m_SoftwareVersion.Get(), "v");

    // One value of 0x3202 with the exact log lines its answer must give. Bit 0 chooses between the
    // closed and open loop texts; 0x41 has bits 0 and 6 set and adds the BLDC line. In open loop
    // 0x00 brings the warning about current reduction, while 0x08, with bit 3 set, does not.
    struct Submode {
        std::uint32_t value;
        std::vector<RelayedEntry> lines;
    };
    const Submode submodes[] = {
        {0x41,
         {{LogLevel::INFO, "CANopen: Joint 0x05 in closed loop mode"},
          {LogLevel::INFO, "CANopen: Joint 0x05 is in BLDC mode"}}},
        {0x00,
         {{LogLevel::INFO, "CANopen: Joint 0x05 in open loop mode"},
          {LogLevel::WARN,
           "CANopen: WARNING! Open loop current reduction not enabled for joint 0x05. Is this intended?"}}},
        {0x08, {{LogLevel::INFO, "CANopen: Joint 0x05 in open loop mode"}}},
    };
    for (const Submode& s : submodes) {
        // The arguments are node, index, subindex, width in bytes and value. The width decides how
        // many data bytes of the answer are valid.
        rig.emulator.SetObject(5, 0x3202, 0, 4, s.value);
        EXPECT_EQ(Read(rig, 5, 0x3202, 0), s.lines) << s.value;
        EXPECT_EQ(axis->m_MotorDriveSubmode.load(), s.value);
    }

    // The raw values are scaled on decoding: 24100 / 1000 gives 24.1 for the voltage and 355 / 10
    // gives 35.5 for the temperature.
    rig.emulator.SetObject(5, 0x4014, 1, 4, 24100);
    rig.emulator.SetObject(5, 0x4014, 2, 4, 12000);
    rig.emulator.SetObject(5, 0x4014, 3, 4, 355);
    Read(rig, 5, 0x4014, 1);
    Read(rig, 5, 0x4014, 3);
    // Subindex 2 is read last on purpose: if its 12000 were taken for a voltage or a temperature,
    // it would overwrite one of the two values checked next.
    Read(rig, 5, 0x4014, 2);
    EXPECT_FLOAT_EQ(static_cast<float>(axis->m_SupplyVoltageActual.load()), 24.1f);
    EXPECT_FLOAT_EQ(static_cast<float>(axis->m_TemperatureActual.load()), 35.5f);

    // The current is the magnitude in mA in both loop modes.
    for (std::uint32_t submode : {0x00u, 0x01u}) {
        // The loop mode must be decoded before the currents, because it selects their subindices:
        // 1 and 2 in closed loop, 3 and 4 in open loop. With 3000 and -4000 the magnitude is
        // sqrt(3000² + 4000²) = 5000, while the two components are kept signed and divided by
        // 1000, as 3.0 and -4.0.
        rig.emulator.SetObject(5, 0x3202, 0, 4, submode);
        Read(rig, 5, 0x3202, 0);
        rig.emulator.SetObject(5, 0x2039, submode ? 1 : 3, 4, 3000);
        rig.emulator.SetObject(5, 0x2039, submode ? 2 : 4, 4, static_cast<std::uint32_t>(-4000));
        Read(rig, 5, 0x2039, submode ? 1 : 3);
        Read(rig, 5, 0x2039, submode ? 2 : 4);
        EXPECT_DOUBLE_EQ(axis->m_CurrentActual.load(), 5000.0) << submode;
        EXPECT_FLOAT_EQ(axis->m_CurrentA.load(), 3.0f);
        EXPECT_FLOAT_EQ(axis->m_CurrentB.load(), -4.0f);
        // Answers of 0 wipe both components, so the next pass cannot succeed with values left by
        // this one and has to decode its own pair of subindices.
        rig.emulator.SetObject(5, 0x2039, submode ? 1 : 3, 4, 0);
        rig.emulator.SetObject(5, 0x2039, submode ? 2 : 4, 4, 0);
        Read(rig, 5, 0x2039, submode ? 1 : 3);
        Read(rig, 5, 0x2039, submode ? 2 : 4);
    }

    rig.emulator.SetObject(5, 0x3243, 1, 4, 2);
    EXPECT_THAT(Read(rig, 5, 0x3243, 1),
                ElementsAre(RelayedEntry{LogLevel::INFO,
                                         "CANopen: Got homing capture mode for joint with ID 0x05: falling edge"}));
    EXPECT_EQ(axis->m_HomingCaptureMode.load(), 2);
    // The option code is a signed 16-bit value: 0xFFFE is 65534 - 65536 = -2. Widening it without
    // the sign would log and store 65534.
    rig.emulator.SetObject(5, 0x3701, 0, 2, 0xFFFE);
    EXPECT_THAT(Read(rig, 5, 0x3701, 0),
                ElementsAre(RelayedEntry{LogLevel::INFO,
                                         "CANopen: Got limit switch error option code of joint with ID 0x05: -2"}));
    EXPECT_EQ(axis->m_LimitSwitchErrorOptionCode.load(), -2);
    // The error count is one byte wide. Reading more than that byte would mix the 0xAA filler into
    // the count and give something other than 3.
    rig.emulator.SetObject(5, 0x1003, 0, 1, 3);
    Read(rig, 5, 0x1003, 0);
    EXPECT_EQ(axis->m_NumberOfErrors.load(), 3);
    EXPECT_THAT(rig.TakeSent().size(), 5u); // only the five name requests
}

TEST_F(CanOpenTest, ProfileObjectsOfADrive)
{
    SdoRig rig;
    auto axis = rig.AddDrive(5, 10.0, 0.0);
    // The target profile is the reference for the answers of 0x6061: mode 8 agrees with CSP and
    // stays silent, mode 7 disagrees and is logged.
    axis->m_TargetProfile.store(AxisModuleCanOpen::CSP);

    rig.emulator.SetObject(5, 0x6061, 0, 1, 8);
    EXPECT_THAT(Read(rig, 5, 0x6061, 0), IsEmpty());
    EXPECT_EQ(axis->m_ActualProfile.load(), AxisModuleCanOpen::CSP);
    // The log line prints the enumerators, not the mode bytes of the drive: IPO is 2 and CSP is 3
    // there, although the drive reports them as 7 and 8. The differing actual profile is stored
    // all the same.
    rig.emulator.SetObject(5, 0x6061, 0, 1, 7);
    EXPECT_THAT(Read(rig, 5, 0x6061, 0),
                ElementsAre(RelayedEntry{LogLevel::INFO,
                                         "CANopen: Actual profile 2 of joint 0x05 does not match target profile 3."}));
    EXPECT_EQ(axis->m_ActualProfile.load(), AxisModuleCanOpen::IPO);

    struct Mode {
        std::uint32_t mode;
        AxisModuleCanOpen::CANopenProfile profile;
    };
    // An answer of 0x6060 replaces the target profile. Modes without a profile of their own, here
    // 0, 2 and 0xFF, become None; 0 directly follows CSV, so None has to be written there and
    // cannot be a leftover.
    for (const Mode& m :
         {Mode{1, AxisModuleCanOpen::Position}, Mode{3, AxisModuleCanOpen::Velocity},
          Mode{6, AxisModuleCanOpen::Homing}, Mode{7, AxisModuleCanOpen::IPO}, Mode{8, AxisModuleCanOpen::CSP},
          Mode{9, AxisModuleCanOpen::CSV}, Mode{0, AxisModuleCanOpen::None}, Mode{2, AxisModuleCanOpen::None},
          Mode{0xFF, AxisModuleCanOpen::None}}) {
        rig.emulator.SetObject(5, 0x6060, 0, 1, m.mode);
        Read(rig, 5, 0x6060, 0);
        EXPECT_EQ(axis->m_TargetProfile.load(), m.profile) << m.mode;
    }

    // The position is a signed 32-bit value divided by the 10.0 passed to AddDrive: -1005 / 10 =
    // -100.5.
    rig.emulator.SetObject(5, 0x6064, 0, 4, static_cast<std::uint32_t>(-1005));
    Read(rig, 5, 0x6064, 0);
    EXPECT_DOUBLE_EQ(axis->m_PositionActual.load(), -100.5);
    rig.emulator.SetObject(5, 0x6040, 0, 2, 0x1F);
    Read(rig, 5, 0x6040, 0);
    EXPECT_EQ(axis->m_ControlWord.load(), 0x1F);
    rig.emulator.SetObject(5, 0x6078, 0, 2, 0xFFFF);
    Read(rig, 5, 0x6078, 0);
    EXPECT_EQ(axis->m_CurrentActual.load(), 65535.0);
    // The velocity is signed 16-bit: 0xFFF6 is 65526 - 65536 = -10.
    rig.emulator.SetObject(5, 0x6044, 0, 2, 0xFFF6);
    Read(rig, 5, 0x6044, 0);
    EXPECT_EQ(axis->m_VelocityActual.load(), -10.0);
    // The homing method is signed 8-bit: 0xFD is 253 - 256 = -3. Manufacturer methods are negative
    // in CiA 402, so the sign must survive the decoding.
    rig.emulator.SetObject(5, 0x6098, 0, 1, 0xFD);
    EXPECT_THAT(Read(rig, 5, 0x6098, 0),
                ElementsAre(RelayedEntry{LogLevel::INFO, "CANopen: Got homing method of joint with ID 0x05: -3"}));
    EXPECT_EQ(axis->m_HomingMethod.load(), -3);
    rig.emulator.SetObject(5, 0x607C, 0, 4, static_cast<std::uint32_t>(-50));
    EXPECT_THAT(Read(rig, 5, 0x607C, 0),
                ElementsAre(RelayedEntry{LogLevel::INFO, "CANopen: Got homing offset of joint with id 0x05: -50"}));
    EXPECT_EQ(axis->m_HomeOffset.load(), -50);
    // 0x607D answers are not decoded; 0x4014:2 is nothing.
    rig.emulator.SetObject(5, 0x607D, 1, 4, 1234);
    EXPECT_THAT(Read(rig, 5, 0x607D, 1), IsEmpty());
    EXPECT_EQ(axis->m_MinPositionLimit.load(), 0);
}

TEST_F(CanOpenTest, ObjectsOfAnIoModule)
{
    SdoRig rig;
    auto io = rig.AddDigitalIO(9, 2, 1);
    // The module has 2 input bytes and 1 output byte. Subindex 8 lies beyond those two and is
    // filled as well, to reach the top byte of the 64-bit input word.
    rig.emulator.SetObject(9, 0x6000, 8, 1, 0x5A);
    rig.emulator.SetObject(9, 0x6000, 1, 1, 0xA5);
    EXPECT_THAT(Read(rig, 9, 0x6000, 0),
                ElementsAre(RelayedEntry{
                    LogLevel::INFO,
                    "CANopen: Got number of DIn subindices for module with ID 0x09: 2 (up to 16 inputs)"}));
    EXPECT_EQ(io->m_InputBytes.load(), 2);
    EXPECT_EQ(io->m_ErrorCode.load(), JointErrorCode::NoError);
    // Subindex n fills byte n - 1 of the input word: 0x5A from subindex 8 lands in bits 56 to 63,
    // 0xA5 from subindex 1 in bits 0 to 7. Reading 8 before 1 shows that the second answer leaves
    // the other byte alone.
    Read(rig, 9, 0x6000, 8);
    Read(rig, 9, 0x6000, 1);
    EXPECT_EQ(io->m_InputBits.load(), 0x5A000000000000A5u);
    // Subindex 9 would be a ninth byte and has no place in the 64-bit word, so its 0xFF is
    // dropped. The answer still proves that the module is alive and clears ModuleDead.
    io->m_ErrorCode.store(JointErrorCode::ModuleDead);
    rig.Inject(0x580, 9, {0x4F, 0x00, 0x60, 9, 0xFF, 0xAA, 0xAA, 0xAA});
    EXPECT_EQ(io->m_InputBits.load(), 0x5A000000000000A5u);
    EXPECT_EQ(io->m_ErrorCode.load(), JointErrorCode::NoError);

    EXPECT_THAT(Read(rig, 9, 0x6200, 0),
                ElementsAre(RelayedEntry{
                    LogLevel::INFO,
                    "CANopen: Got number of DOut subindices for module with ID 0x09: 1 (up to 8 outputs)"}));
    EXPECT_EQ(io->m_OutputBytes.load(), 1);
    // A count of zero is a valid answer: the usual line reports 0 outputs and a second one says
    // that the module has none.
    rig.emulator.SetObject(9, 0x6200, 0, 1, 0);
    EXPECT_THAT(TextsOf(Read(rig, 9, 0x6200, 0), LogLevel::INFO),
                ElementsAre("CANopen: Got number of DOut subindices for module with ID 0x09: 0 (up to 0 outputs)",
                            "CANopen: No DOut on IO module with ID 0x09"));
    // More than a frame's eight bytes: eight, with one warning.
    rig.emulator.SetObject(9, 0x6000, 0, 1, 12);
    EXPECT_THAT(TextsOf(Read(rig, 9, 0x6000, 0), LogLevel::WARN),
                ElementsAre("CANopen: DIn byte count 12 of IO module with ID 0x09 limited to 8"));
    EXPECT_EQ(io->m_InputBytes.load(), 8);
    // A current answer from an I/O module changes nothing.
    rig.Inject(0x580, 9, {0x43, 0x39, 0x20, 0x01, 0x10, 0x00, 0x00, 0x00});
    EXPECT_THAT(DrainRelay(), IsEmpty());
}

TEST_F(CanOpenTest, ErrorRegisterAnswerLogsTheFieldAndAsksForIt)
{
    SdoRig rig;
    auto axis = rig.AddDrive(5);
    // Register 0 means no error: no line is logged, and the error field is not requested either.
    rig.emulator.SetObject(5, 0x1001, 0, 1, 0);
    EXPECT_THAT(Read(rig, 5, 0x1001, 0), IsEmpty());
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
    // After a fault: the register's placeholder line, then the drive's own
    // entry of the same class with its texts.
    rig.emulator.SetObject(5, 0x1003, 1, 4, 0x0D208611);
    // Bit 5 alone gives the class PROF. The register says nothing about number and code, so the
    // first line carries 0xff and 0xffff as placeholders. The request this answer triggers is
    // served by the emulator at once, which is why a single Read returns both lines.
    rig.emulator.SetObject(5, 0x1001, 0, 1, 0x20);
    EXPECT_THAT(Read(rig, 5, 0x1001, 0),
                ElementsAre(RelayedEntry{LogLevel::INFO,
                                         "CANopen: Error #0 at joint 0x05: class='PROF' number='unknown 0xff' "
                                         "code='unknown 0xffff'"},
                            RelayedEntry{LogLevel::INFO,
                                         "CANopen: Error #1 at joint 0x05: class='PROF' number='Fault due to following "
                                         "error' code='error in position monitoring: position lag too large'"}));
    EXPECT_EQ(axis->m_ErrorRegister.load(), 0x20);
    // Exactly one upload request goes out, for 0x1003 subindex 1, the newest entry of the error
    // field.
    EXPECT_THAT(FramesTo(rig.TakeSent(), 0x605), ElementsAre(Bytes{0x40, 0x03, 0x10, 0x01, 0, 0, 0, 0}));
    // The next poll of the register repeats neither line.
    EXPECT_THAT(Read(rig, 5, 0x1001, 0), IsEmpty());
}

TEST(CanOpenTextTest, RegisterCodeAndNumberTexts)
{
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorRegister(0x00), "");
    // Bit 6 has no name. Alone it gives UNKNOWN, but together with named bits it adds nothing:
    // 0x7F sets bits 0 to 6 and lists six names. The names are joined from the lowest bit up, so
    // 0x89 (bits 0, 3 and 7) reads GEN_TEMP_MAN.
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorRegister(0x40), "UNKNOWN");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorRegister(0x80), "MAN");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorRegister(0x03), "GEN_CUR");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorRegister(0x89), "GEN_TEMP_MAN");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorRegister(0x7F), "GEN_CUR_VOL_TEMP_COM_PROF");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorCode(0x0000), "n/a");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorCode(0x8611),
              "error in position monitoring: position lag too large");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorCode(0xFFFF), "unknown 0xffff");
    // Unknown codes are printed in hex without leading zeros.
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorCode(0x0010), "unknown 0x10");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorNumber(0), "Watchdog-Reset");
    // 27 is the last number with a text; 28 (0x1c) marks the end of the table and must fall back
    // to the unknown text instead of reading past it.
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorNumber(27), "Unexpected Sync length");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorNumber(28), "unknown 0x1c");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorNumber(255), "unknown 0xff");
}

TEST_F(CanOpenTest, EmergencyLines)
{
    SdoRig rig;
    rig.AddDrive(5);
    rig.AddDigitalIO(9);
    // With code and register both 0 the emergency reports no error and is not logged. A register
    // of 0x01 is enough to log it even though the code stays 0, as the next frame shows.
    rig.emulator.SendEmergency(5, 0x0000, 0x00);
    EXPECT_THAT(DrainRelay(), IsEmpty());
    rig.emulator.SendEmergency(5, 0x0000, 0x01);
    // The five manufacturer bytes are printed as one number in frame order, without leading zeros
    // but with at least two digits: 01 02 03 04 05 becomes 0x102030405, five zeros become 0x00.
    // Node 9 is no motor, so its register and code stay raw hex instead of being translated with
    // the drive texts.
    rig.emulator.SendEmergency(5, 0x4200, 0x00, {0x01, 0x02, 0x03, 0x04, 0x05});
    rig.emulator.SendEmergency(9, 0x8130, 0x11, {0, 0, 0, 0, 0xAB});
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::INFO,
                                         "Received EMERGENCY message from joint 0x05: err reg 'GEN', err code 'n/a', "
                                         "manufacturer err '0x00'"},
                            RelayedEntry{LogLevel::INFO,
                                         "Received EMERGENCY message from joint 0x05: err reg 'none', err code "
                                         "'temperature error', manufacturer err '0x102030405'"},
                            RelayedEntry{LogLevel::INFO,
                                         "Received EMERGENCY message from device 0x09 (not a motor): err reg '0x11', "
                                         "err code '0x8130', manufacturer err '0xAB'"}));
    // A full emergency has eight bytes. With three, the register and manufacturer fields cannot be
    // read completely, so the frame is reported as an error and not decoded.
    rig.Inject(0x80, 5, {0x00, 0x42, 0x08});
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::ERROR,
                                         "CANopen: Dropped short emergency from node 0x05 "
                                         "(ID 0x085, length 3)"}));
}

// A babbling node cannot rotate the logs away; the count shows what was held back.
TEST_F(CanOpenTest, BusLinesAreLimitedPerNode)
{
    SdoRig rig;
    rig.AddDrive(5);
    rig.AddDrive(6);
    // Node 5 produces 26 lines in total, 25 emergencies and one short frame, and all count towards
    // the same limit. Ten pass and 16 are held back; the line of node 6 passes because each node
    // has its own limit.
    for (int i = 0; i < 25; ++i)
        rig.emulator.SendEmergency(5, 0x1000, 0x01);
    rig.Inject(0x80, 5, {0x01});
    rig.emulator.SendEmergency(6, 0x1000, 0x01);
    auto lines = DrainRelay();
    EXPECT_EQ(lines.size(), 11u) << "ten of node 5, one of node 6";
    // After one second node 5 may log again. Its first line carries the 16 held back before, and
    // reporting them resets the count, so the line after that has no suffix.
    rig.clock.Advance(1s);
    rig.Inject(0x80, 5, {0x01});
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::ERROR,
                                         "CANopen: Dropped short emergency from node 0x05 "
                                         "(ID 0x085, length 1) (16 similar lines suppressed)"}));
    rig.Inject(0x80, 5, {0x01});
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("CANopen: Dropped short emergency from node 0x05 (ID 0x085, length 1)"));
}

// One class text for all modules: a repeat from any drive is not logged.
TEST_F(CanOpenTest, ErrorFieldLinesAreNotRepeated)
{
    SdoRig rig;
    auto five = rig.AddDrive(5);
    auto six = rig.AddDrive(6);
    // The arguments after the axis are the entry's subindex, error number, class and code. The
    // second call repeats TEMP and is dropped although it comes from another drive. CUR differs
    // and is logged; after it TEMP is a change again, so entry 3 appears with the same texts as
    // entry 1.
    rig.sdo.ParsePredefinedErrorField(five, 1, 12, 0x08, 0x4200);
    rig.sdo.ParsePredefinedErrorField(six, 1, 12, 0x08, 0x4200);
    rig.sdo.ParsePredefinedErrorField(six, 2, 2, 0x02, 0x2300);
    rig.sdo.ParsePredefinedErrorField(five, 3, 12, 0x08, 0x4200);
    rig.sdo.ParsePredefinedErrorField(five, 4, 0, 0x00, 0x0000);
    EXPECT_THAT(
        TextsOf(DrainRelay(), LogLevel::INFO),
        ElementsAre(
            "CANopen: Error #1 at joint 0x05: class='TEMP' number='Temperature limit exceeded' code='temperature "
            "error'",
            "CANopen: Error #2 at joint 0x06: class='CUR' number='Output current too high' code='current too high at "
            "output of control'",
            "CANopen: Error #3 at joint 0x05: class='TEMP' number='Temperature limit exceeded' code='temperature "
            "error'",
            "CANopen: Error #4 at joint 0x05: class='none' number='Watchdog-Reset' code='n/a'"));
    // Through an answer of 0x1003:2 (number in byte 7, class in byte 6).
    rig.emulator.SetObject(5, 0x1003, 2, 4, 0x0D108611);
    EXPECT_THAT(Read(rig, 5, 0x1003, 2),
                ElementsAre(RelayedEntry{LogLevel::INFO,
                                         "CANopen: Error #2 at joint 0x05: class='COM' number='Fault due to "
                                         "following error' code='error in position monitoring: position lag "
                                         "too large'"}));
}

TEST_F(CanOpenTest, StatuswordStates)
{
    SdoRig rig;
    auto axis = rig.AddDrive(5);
    struct Case {
        std::uint16_t word;
        const char* text;
    };
    // Bits outside the state pattern must not matter: 0x0218 and 0x0208 differ in bit 4 and are
    // both a fault. Bit 5 does matter, as it separates operation_enabled (0x0237) from
    // quick_stop_active (0x0217).
    const Case cases[] = {
        {0x0000, "not_ready_to_switch_on"},
        {0x0250, "switch_on_disabled"},
        {0x0231, "ready_to_switch_on"},
        {0x0233, "switched_on"},
        {0x0237, "operation_enabled"},
        {0x0217, "quick_stop_active"},
        {0x021F, "fault_reaction_active"},
        {0x0218, "fault"},
        {0x0208, "fault"},
        {0x0201, "start_up"},
    };
    for (const Case& c : cases) {
        rig.emulator.SetObject(5, 0x6041, 0, 2, c.word);
        Read(rig, 5, 0x6041, 0);
        EXPECT_EQ(axis->m_StatusWord.load(), c.word);
        EXPECT_EQ(axis->m_ErrorText.Get(), c.text) << std::hex << c.word;
        // The direct call must return the same text that the decoded answer stored in the axis.
        EXPECT_EQ(rig.sdo.ParseStatusWord(axis, c.word), c.text);
    }
}

TEST_F(CanOpenTest, HomingFollowUp)
{
    SdoRig rig;
    auto axis = rig.AddDrive(5);
    axis->m_TargetProfile.store(AxisModuleCanOpen::Homing);
    axis->m_LimitSwitchErrorOptionCode.store(-2);
    // No statusword yields this value for the homing bits, so the first word counts as a change
    // even when its homing bits are 0.
    axis->m_HomingStatusBits.store(0xFFFF); // as the homing set-up leaves it
    // Homing is judged by bits 10, 12 and 13 (mask 0x3400). The second word works out to 0x0237
    // again, so it is a repeat and logs nothing. 0x1637 has bits 10 and 12 set: target reached and
    // homing attained, which finishes the homing.
    for (std::uint16_t word : {0x0237, 0x0637 & ~0x0400, 0x1637})
        rig.sdo.ParseStatusWord(axis, word);
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::INFO, "Joint 0x05: Homing active"},
                            RelayedEntry{LogLevel::INFO, "Joint 0x05: Homing done"},
                            RelayedEntry{LogLevel::INFO, "CANopen: Homing finished joint 0x05"}));
    EXPECT_TRUE(axis->m_Referenced.load());
    EXPECT_EQ(axis->m_HomingState.load(), 5);
    // Finishing asks the drive for its new position and writes the stored option code back to
    // 0x3701: -2 goes out as FE FF.
    EXPECT_THAT(FramesTo(rig.TakeSent(), 0x605),
                ElementsAre(Bytes{0x40, 0x64, 0x60, 0, 0, 0, 0, 0}, Bytes{0x2B, 0x01, 0x37, 0, 0xFE, 0xFF, 0, 0}));
    // The same homing bits a second time must not finish the homing again: no log line, no
    // position request, no second write.
    rig.sdo.ParseStatusWord(axis, 0x1637);
    EXPECT_THAT(DrainRelay(), IsEmpty());
    EXPECT_THAT(rig.TakeSent(), IsEmpty());

    struct Case {
        std::uint16_t word;
        int state;
        RelayedEntry line;
    };
    // The homing bits are 0x2000 (error, moving), 0x2400 (error, stopped), 0x0400 (interrupted)
    // and 0x1000 (attained, target not reached). Neighbouring cases differ in these bits, so every
    // word is seen as a change.
    const Case errors[] = {
        {0x2237, 7, {LogLevel::ERROR, "Joint 0x05: Homing error, motor still moving"}},
        {0x2637, 7, {LogLevel::ERROR, "Joint 0x05: Homing error, motor stopped"}},
        {0x0637, 4, {LogLevel::INFO, "Joint 0x05: Homing interrupted or not started"}},
        {0x1237, 6, {LogLevel::INFO, "Joint 0x05: Homing confirmed but target not reached"}},
    };
    for (const Case& c : errors) {
        rig.sdo.ParseStatusWord(axis, c.word);
        EXPECT_EQ(axis->m_HomingState.load(), c.state) << std::hex << c.word;
        auto lines = DrainRelay();
        // The assertion guards front(), which is undefined on an empty vector.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.line);
        rig.TakeSent();
    }
    // Bits 12 and 13 together, attained and error at once, match none of the homing states, so the
    // 6 of the last case stays.
    rig.sdo.ParseStatusWord(axis, 0x3237);
    EXPECT_EQ(axis->m_HomingState.load(), 6) << "0x3000 leaves the state";
    EXPECT_THAT(DrainRelay(), IsEmpty());

    // Outside the homing profiles nothing is evaluated.
    axis->m_TargetProfile.store(AxisModuleCanOpen::CSP);
    // The starting values are restored so that an evaluation would be visible: 0x1637 finished the
    // homing above, and here it must leave the bits, the flag, the log and the bus untouched.
    axis->m_HomingStatusBits.store(0xFFFF);
    axis->m_Referenced.store(false);
    rig.sdo.ParseStatusWord(axis, 0x1637);
    EXPECT_EQ(axis->m_HomingStatusBits.load(), 0xFFFF);
    EXPECT_FALSE(axis->m_Referenced.load());
    EXPECT_THAT(DrainRelay(), IsEmpty());
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
}
