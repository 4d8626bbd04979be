// QTX referencing: starting a referencing run, setting zero, reading and
// writing the referencing offsets in the modules' parameter memory (against
// the emulated firmware, time-outs on the fake clock), and the
// absolute-encoder log.

#include "QtxTestRig.h"

#include "core/Process.h"
#include "core/StringUtils.h"

#include <functional>

using Zorvan::Hardware::HardwareProtocol;
using ZorvanTest::QtxModuleEmulator;

namespace {

using ZorvanTest::Bytes;
using ZorvanTest::BytesOf;

// The frames sent to one identifier, leaving out the disable commands.
std::vector<Bytes> FramesTo(const std::vector<CanMessage>& sent, int id)
{
    std::vector<Bytes> frames = ZorvanTest::FramesTo(sent, id);
    std::erase(frames, Bytes{0x01, 0x0A});
    return frames;
}

class QtxReferencingTest : public QtxTest {
protected:
    void SetUp() override
    {
        QtxTest::SetUp();
        rig.StartEmulated("Complete.xml"); // 0x10 version 3, 0x20 version 2, 0x30 version 3
    }

    // SetReferencingOffset with the time it took on the fake clock.
    bool WriteOffset(unsigned axis, int offset, std::chrono::nanoseconds& took)
    {
        const auto start = rig.clock.Now();
        const bool result = rig.qtx->SetReferencingOffset(rig.Axis(axis), offset);
        took = rig.clock.Now() - start;
        return result;
    }
};

} // namespace

TEST_F(QtxReferencingTest, ReferenceSingleJoint)
{
    rig.qtx->ReferenceSingleJoint(std::make_shared<AxisModule>());
    rig.qtx->ReferenceSingleJoint(rig.Axis(0)); // not answered yet: module dead
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Could not reference axis: wrong module type",
                            "QTXCANv2: Can not reference joint with ID 0x10, error code 512"));

    rig.EnableWhereTheyStand(); // a module runs its referencing only when enabled
    rig.waits.clear();
    DrainRelay();
    rig.qtx->ReferenceSingleJoint(rig.Axis(0));
    EXPECT_TRUE(rig.Axis(0)->m_Referencing.load());
    EXPECT_THAT(FramesTo(rig.TakeSent(), 0x10), ElementsAre(Bytes{0x01, 0x0B}, Bytes{0x01, 0x0B}));
    EXPECT_EQ(rig.waits, std::vector<QtxRig::Wait>(2, {2ms, QtxRig::WaitKind::Sleep}));
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::INFO, "QTXCANv2: Starting to reference joint with ID 0x10"}));
    rig.Cycle(); // the module reports the run's end
    EXPECT_TRUE(rig.Axis(0)->m_Referenced.load());
    EXPECT_FALSE(rig.Axis(0)->m_Referencing.load());
}

TEST_F(QtxReferencingTest, SetToZeroPosition)
{
    rig.emulator.Update(0x20, [](auto& module) { module.positionTicks = 5000; });
    rig.qtx->SetToZeroPos(rig.Axis(1));
    EXPECT_THAT(FramesTo(rig.TakeSent(), 0x20),
                ElementsAre(Bytes{0x01, 0x08, 0x7D, 0x00}, Bytes{0x01, 0x08, 0x7D, 0x00}));
    EXPECT_EQ(rig.waits, (std::vector<QtxRig::Wait>{{500us, QtxRig::WaitKind::Sleep}, {1ms, QtxRig::WaitKind::Sleep}}));
    EXPECT_EQ(rig.emulator.Get(0x20).positionTicks, 0);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("QTXCANv2: Setting joint with ID 0x20 to zero..."));

    rig.qtx->SetToZeroPos(std::make_shared<AxisModule>()); // another class: left alone
    rig.qtx->Disconnect();
    rig.qtx->SetToZeroPos(rig.Axis(1));
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::INFO, "QTXCANv2: Setting joint with ID 0x20 to zero..."},
                            RelayedEntry{LogLevel::ERROR,
                                         "QTXCANv2: Could not set joint with ID 0x20 to zero: not connected"}));
}

TEST_F(QtxReferencingTest, WriteOffsetToAVersion3Module)
{
    rig.qtx->SetSequencedEnableByReadyFlag(false);
    rig.EnableWhereTheyStand();
    ASSERT_TRUE(rig.qtx->IsMotorsEnabled());
    rig.TakeSent();
    DrainRelay();

    EXPECT_TRUE(rig.qtx->SetReferencingOffset(rig.Axis(0), 123456));
    const auto sent = rig.TakeSent();
    EXPECT_THAT(FramesTo(sent, 0x10),
                ElementsAre(Bytes{0x01, 0xCD}, Bytes{0x94, 0x02, 0x02, 0x00, 0x01, 0xE2, 0x40},
                            Bytes{0x96, 0x02, 0x02}));
    EXPECT_EQ(BytesOf(sent.front()), (Bytes{0x01, 0x0A})); // the motors are disabled first...
    for (unsigned id : {0x10u, 0x20u, 0x30u}) // ...and stay so
        EXPECT_EQ(rig.emulator.Get(id).errorBits, 0x04) << id;
    EXPECT_EQ(rig.Axis(0)->GetReferencingOffset(), 123456);
    EXPECT_EQ(rig.Axis(0)->m_ParameterWriteState.load(), 2);
    EXPECT_EQ(rig.emulator.Get(0x10).parameters.at({2, 2}), 123456);
    const auto lines = DrainRelay();
    EXPECT_THAT(TextsOf(lines, LogLevel::WARN),
                ElementsAre("QTXCANv2: Blocking cyclic messages", "QTXCANv2: Unblocking cyclic messages"));
    EXPECT_THAT(TextsOf(lines, LogLevel::ERROR),
                ElementsAre("QTXCANv2: Referencing offset of axis with ID 0x10 successfully set to 123456"));
    EXPECT_THAT(TextsOf(lines, LogLevel::INFO),
                testing::IsSupersetOf({"QTXCANv2: Writing referencing offset to axis with ID 0x10...",
                                       "QTXCANv2: Got referencing offset 123456 for axis with ID 0x12"}));

    // The cycle runs again afterwards.
    rig.Cycle();
    EXPECT_THAT(FramesTo(rig.TakeSent(), 0x10), ElementsAre(testing::SizeIs(8)));
}

TEST_F(QtxReferencingTest, WriteOffsetToAVersion2Module)
{
    std::chrono::nanoseconds took{};
    EXPECT_TRUE(WriteOffset(1, -2, took));
    EXPECT_THAT(FramesTo(rig.TakeSent(), 0x20),
                ElementsAre(Bytes{0x01, 0xCD}, Bytes{0x02, 0x82, 0xFF, 0xFF, 0xFF, 0xFE, 0x92}, Bytes{0x03, 0x63}));
    EXPECT_EQ(rig.emulator.Get(0x20).referencingOffset, -2);
    EXPECT_EQ(took, 1100ms); // no acknowledgement: the write phase runs its full second
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                Contains("QTXCANv2: Got referencing offset -2 and referencing speed 0 for axis with ID 0x22"));
}

TEST_F(QtxReferencingTest, WriteOffsetOutcomes)
{
    struct Case {
        const char* name;
        std::function<void(QtxModuleEmulator::Module&)> firmware;
        bool result;
        std::vector<std::string> errors;
        std::chrono::milliseconds took;
    };
    const Case cases[] = {
        {"silent module",
         [](auto& m) { m.silent = true; },
         false,
         {"QTXCANv2: Could not read referencing offset from axis with ID 0x30"},
         2050ms},
        {"memory stays locked",
         [](auto& m) { m.refuseUnlock = true; },
         false,
         {"QTXCANv2: Failed to write referencing offset to axis with ID 0x30: Not unlocked",
          "QTXCANv2: Could not read referencing offset from axis with ID 0x30"},
         1100ms},
        {"locked, but the module holds the value already",
         [](auto& m) {
             m.refuseUnlock = true;
             m.parameters[{2, 2}] = 1234;
         },
         true,
         {"QTXCANv2: Failed to write referencing offset to axis with ID 0x30: Not unlocked",
          "QTXCANv2: Referencing offset of axis with ID 0x30 successfully set to 1234"},
         150ms},
        {"write fails",
         [](auto& m) { m.failWrites = true; },
         false,
         {"QTXCANv2: Failed to write referencing offset to axis with ID 0x30: Could not write",
          "QTXCANv2: Could not read referencing offset from axis with ID 0x30"},
         1100ms},
        {"write lost",
         [](auto& m) {
             m.writesLost = true;
             m.parameters[{2, 2}] = 7;
         },
         false,
         {"QTXCANv2: Got wrong offset value from axis with ID 0x30: expected 1234, got 7"},
         150ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.emulator.AddAxis(0x30, 3); // fresh firmware state
        rig.emulator.Update(0x30, c.firmware);
        std::chrono::nanoseconds took{};
        EXPECT_EQ(WriteOffset(2, 1234, took), c.result);
        EXPECT_EQ(took, c.took);
        EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR), c.errors);
    }
    EXPECT_FALSE(rig.qtx->SetReferencingOffset(std::make_shared<AxisModule>(), 1));
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::ERROR, "QTXCANv2: Could not write offsets to axis, invalid type"}));
}

TEST_F(QtxReferencingTest, RefusalOnlyEndsTheWriteInProgress)
{
    // A refusal counts while the write is in progress (state 1), when it
    // names the write command or the parameter being written.
    struct Case {
        int state;
        std::uint8_t reason, byte5, byte6;
        int after;
    };
    const Case cases[] = {
        {1, 0xAA, 0x94, 0x00, 3}, {1, 0x68, 0x02, 0x02, 4}, {1, 0x68, 0x94, 0x07, 4}, {1, 0x68, 0x02, 0x03, 1},
        {1, 0x67, 0x94, 0x02, 1}, {2, 0xAA, 0x94, 0x02, 2}, {0, 0x68, 0x02, 0x02, 0}, {4, 0xAA, 0x02, 0x02, 4},
    };
    const auto axis = rig.Axis(0);
    axis->m_ParameterIndex = 2;
    axis->m_ParameterSubIndex = 2;
    for (const Case& c : cases) {
        axis->m_ParameterWriteState = c.state;
        rig.bus->Inject(CanId(0x12u), {0x07, 0x00, 0x00, c.reason, 0x00, c.byte5, c.byte6, 0x00});
        EXPECT_EQ(axis->m_ParameterWriteState.load(), c.after)
            << c.state << " " << int(c.reason) << " " << int(c.byte5) << " " << int(c.byte6);
    }
    // The acknowledgement, likewise only while in progress.
    axis->m_ParameterWriteState = 3;
    rig.bus->Inject(CanId(0x12u), {0x06, 0x00, 0x00, 0x68});
    EXPECT_EQ(axis->m_ParameterWriteState.load(), 3);
    axis->m_ParameterWriteState = 1;
    rig.bus->Inject(CanId(0x13u), {0x06, 0x00, 0x00, 0x68});
    EXPECT_EQ(axis->m_ParameterWriteState.load(), 2);
    EXPECT_THAT(DrainRelay(), IsEmpty());
}

TEST_F(QtxReferencingTest, ReadOffsetsOfTheRobotAndExternalAxes)
{
    rig.qtx->AddExternalJoint(External(0x70, ExternalAxis::Position, 0, 10), -1);
    rig.emulator.AddAxis(0x70, static_cast<int>(rig.Axis(3)->m_ProtocolVersion));
    rig.emulator.Update(0x10, [](auto& m) { m.parameters[{2, 2}] = 111; });
    rig.emulator.Update(0x20, [](auto& m) { m.referencingOffset = 222; });
    rig.emulator.Update(0x30, [](auto& m) { m.parameters[{2, 2}] = -333; });
    rig.emulator.Update(0x70, [](auto& m) {
        m.parameters[{2, 2}] = 777;
        m.referencingOffset = 777;
    });
    DrainRelay();

    HardwareProtocol::ReferencingOffsets offsets;
    offsets.fill(-1);
    EXPECT_TRUE(rig.qtx->GetReferencingOffsets(offsets));
    EXPECT_EQ(offsets, (HardwareProtocol::ReferencingOffsets{111, 222, -333, -1, -1, -1, 777, -1, -1}));
    const auto sent = rig.TakeSent();
    EXPECT_THAT(FramesTo(sent, 0x20), ElementsAre(Bytes{0x03, 0x63}));
    EXPECT_THAT(FramesTo(sent, 0x30), ElementsAre(Bytes{0x96, 0x02, 0x02}));
    EXPECT_EQ(rig.waits.front(), (QtxRig::Wait{50ms, QtxRig::WaitKind::Sleep})); // all asked before the first pause
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                ElementsAre("QTXCANv2: Blocking cyclic messages", "QTXCANv2: Unblocking cyclic messages"));

    rig.emulator.Update(0x30, [](auto& m) { m.silent = true; });
    const auto start = rig.clock.Now();
    offsets.fill(-1);
    EXPECT_FALSE(rig.qtx->GetReferencingOffsets(offsets));
    EXPECT_EQ(rig.clock.Now() - start, 1s);
    EXPECT_EQ(offsets, (HardwareProtocol::ReferencingOffsets{111, 222, 0, -1, -1, -1, 777, -1, -1}));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                ElementsAre("QTXCANv2: Blocking cyclic messages",
                            "QTXCANv2: Got no referencing offset for axis A3 ID 0x30",
                            "QTXCANv2: Unblocking cyclic messages"));
}

TEST_F(QtxReferencingTest, OffsetRepliesForOtherIdentifiersOrParameters)
{
    rig.bus->Inject(CanId(0x52u), {0x63, 0x00, 0x00, 0x00, 0x05, 0x00, 0xFF, 0xFE});
    rig.bus->Inject(CanId(0x12u), {0x96, 0x02, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00});
    EXPECT_FALSE(rig.Axis(0)->IsReferencingOffsetSet());
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::INFO,
                                         "QTXCANv2: Got referencing offset 5 and referencing "
                                         "speed -2 for axis with ID 0x52"}));
}

// --- Absolute encoders ---

namespace {

// The rows of a ';'-separated file as Python's csv module reads them
// (blanks after a separator skipped), one row per line, fields joined by '|'.
std::vector<std::vector<std::string>> ReadCsvWithPython(const std::string& path)
{
    const std::string script = "import csv, sys\n"
                               "with open(sys.argv[1], newline='') as f:\n"
                               "    for row in csv.reader(f, delimiter=';', skipinitialspace=True):\n"
                               "        print('|'.join(row))\n";
    const std::string output = System::Exec(0, 10s, "/usr/bin/python3", "python3", "-c", script, path);
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : ZorvanTest::SplitLines(output))
        rows.push_back(StringUtils::Split(line, '|'));
    return rows;
}

} // namespace

TEST_F(QtxReferencingTest, AbsoluteEncoderReadingsAndTheirLog)
{
    auto absEnc = [&](unsigned id, std::uint8_t code, std::int32_t hundredths) {
        const auto v = static_cast<std::uint32_t>(hundredths);
        rig.bus->Inject(CanId(id),
                        {0xEF, 0, 0, code, static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    };
    rig.qtx->SetLogAbsEnc(false);
    absEnc(0x12, 0x7E, 2050);
    EXPECT_EQ(rig.Axis(0)->m_AbsoluteEncoderValue.load(), 0.0);

    rig.qtx->SetLogAbsEnc(true);
    // Enabled axes, commanded first where they stand, follow their commands.
    for (unsigned id : {0x10u, 0x20u, 0x30u})
        rig.emulator.Update(id, [](auto& module) { module.errorBits = 0; });
    rig.Cycle();
    rig.state.targetJointPos = rig.state.actualJointPos;
    rig.Cycle();
    // The tick hands the motor positions to the log with the replies.
    rig.state.targetJointPos[0] = 10; // GearScale 100, GearZero 1000: motor position 20
    rig.state.targetJointPos[1] = 2; // GearScale -50.5, GearZero 0: motor position -2
    rig.state.targetJointPos[2] = 1; // GearScale 10, GearZero -20: motor position -1
    rig.Cycle();
    ASSERT_EQ(rig.state.actualJointPos[1], 2.0f);
    absEnc(0x22, 0x7E, 1234);
    absEnc(0x32, 0x55, 1234);
    EXPECT_DOUBLE_EQ(rig.Axis(1)->m_AbsoluteEncoderValue.load(), 12.34);
    EXPECT_EQ(rig.Axis(2)->m_AbsoluteEncoderValue.load(), 0.0);
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::ERROR,
                                         "QTXCANv2: AbsEnc Joint 3: Received SPI message "
                                         "code 0x55 not equal to 0x7E! Message not valid!"}));
    EXPECT_EQ(ZorvanTest::FileLines("absoluteEncoder.csv").size(), 1u); // only the first axis writes a record

    absEnc(0x12, 0x7E, 2050);
    EXPECT_DOUBLE_EQ(rig.Axis(0)->m_AbsoluteEncoderValue.load(), 20.5);
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::DEBUG,
                                         "QTXCANv2 AbsEncPos: 20.50 12.34 0.00 0.00 0.00 "
                                         "0.00 -§§- 0.50 14.34 1.00 0.00 0.00 0.00"}));

    const auto rows = ReadCsvWithPython("absoluteEncoder.csv");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].size(), 20u); // time, six triples, the empty field after the last separator
    EXPECT_EQ(rows[0][0], "time");
    EXPECT_EQ(rows[0][18], "Delta6");
    ASSERT_EQ(rows[1].size(), 11u); // time, a triple per axis, the empty field
    EXPECT_GE(std::stod(rows[1][0]), 0.0);
    const double expected[] = {20, 20.5, 0.5, -2, 12.34, 14.34, -1, 0, 1};
    for (unsigned j = 0; j < 9; ++j)
        EXPECT_NEAR(std::stod(rows[1][1 + j]), expected[j], 1e-6) << j;
    EXPECT_EQ(rows[1][10], "");
}
