// QTX referencing: starting a referencing run, setting zero, reading and
// writing the referencing offsets in the modules' parameter memory (against
// the emulated firmware, time-outs on the fake clock), and the
// absolute-encoder log.

#include "QtxTestRig.h"

#include "core/Process.h"
#include "core/StringUtils.h"

#include <climits>
#include <functional>
#include <future>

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

// Refused (false) for a module of another class or with an error (also
// one not enabled); otherwise the reference command goes out at once and
// again with the first cycle 2 ms or more later, without a pause: the
// cycle, or the reference-all sequence on it, may be the caller.
TEST_F(QtxReferencingTest, ReferenceSingleJoint)
{
    EXPECT_FALSE(rig.qtx->ReferenceSingleJoint(std::make_shared<AxisModule>()));
    EXPECT_FALSE(rig.qtx->ReferenceSingleJoint(rig.Axis(0))); // not answered yet: module dead
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Could not reference axis: wrong module type",
                            "QTXCANv2: Can not reference joint with ID 0x10, error code 512"));
    rig.Cycle();
    ASSERT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::MotorNotEnabled);
    EXPECT_FALSE(rig.qtx->ReferenceSingleJoint(rig.Axis(0)));
    EXPECT_FALSE(rig.Axis(0)->m_Referencing.load());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Can not reference joint with ID 0x10, error code 4"));

    rig.EnableWhereTheyStand();
    rig.emulator.Update(0x10, [](auto& module) { module.referencingRun = {100000, 0, 1000.0, 1000.0}; });
    rig.waits.clear();
    DrainRelay();
    EXPECT_TRUE(rig.qtx->ReferenceSingleJoint(rig.Axis(0)));
    EXPECT_TRUE(rig.Axis(0)->m_Referencing.load());
    EXPECT_THAT(FramesTo(rig.TakeSent(), 0x10), ElementsAre(Bytes{0x01, 0x0B}));
    EXPECT_THAT(rig.waits, IsEmpty());
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::INFO, "QTXCANv2: Starting to reference joint with ID 0x10"}));
    // A cycle before 2 ms have passed leaves the repeat for the next one.
    rig.Cycle();
    EXPECT_THAT(FramesTo(rig.TakeSent(), 0x10), Not(Contains(Bytes{0x01, 0x0B})));
    rig.clock.Advance(2ms);
    rig.Cycle();
    EXPECT_THAT(FramesTo(rig.TakeSent(), 0x10), Contains(Bytes{0x01, 0x0B}));
    rig.clock.Advance(2ms);
    rig.Cycle();
    EXPECT_THAT(FramesTo(rig.TakeSent(), 0x10), Not(Contains(Bytes{0x01, 0x0B})));
    EXPECT_EQ(rig.emulator.Get(0x10).referencingRuns, 1u);
    EXPECT_TRUE(rig.Axis(0)->m_Referencing.load());

    // Without the bus no frame would go out, and no reply end the run.
    rig.qtx->Disconnect();
    DrainRelay();
    EXPECT_FALSE(rig.qtx->ReferenceSingleJoint(rig.Axis(2)));
    EXPECT_FALSE(rig.Axis(2)->m_Referencing.load());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Can not reference joint with ID 0x30: not connected"));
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

namespace {

// The six-axis robot (100 ticks a degree) with A2 (0x20) referenced once
// and standing at 10 deg; its own referencing run goes towards its switch
// at 15 deg at 30 deg/s and 150 deg/s², where its count drops by 2.5 deg,
// and brakes to rest 3 deg on. Each cycle is 10 ms; as the robot master
// does, the command of a joint that did not follow at a cycle's exchange
// is where it stands after it.
constexpr unsigned A2 = 0x20;
constexpr std::int32_t RunRest = 1500 - 250 + 300; // the switch, its new zero, the braking distance

void PrepareRun(QtxRig& rig)
{
    rig.InitFixture("Robot6.xml");
    rig.EmulateConfiguredModules();
    rig.emulator.Update(A2, [](auto& m) {
        m.positionTicks = 1000;
        m.status |= 0x80;
        m.referencingRun = {1500, 250, 3000.0, 15000.0};
    });
    rig.Connect();
    rig.EnableWhereTheyStand();
    rig.emulator.Update(A2, [](auto& m) { m.recordSetPoints = true; });
    rig.waits.clear();
    DrainRelay();
}

void RunCycle(QtxRig& rig)
{
    HardwareProtocol::FollowingJoints follows{};
    rig.qtx->GetFollowingJoints(follows);
    rig.clock.Advance(10ms);
    rig.Cycle();
    for (unsigned j = 0; j < 6; ++j)
        if (!follows[j])
            rig.state.targetJointPos[j] = rig.state.actualJointPos[j];
}

// Cycles while A2 references (at most 100); the frames it got.
std::vector<Bytes> CyclesWhileReferencing(QtxRig& rig)
{
    std::vector<Bytes> frames = FramesTo(rig.TakeSent(), A2);
    for (int c = 0; c < 100 && rig.Axis(1)->m_Referencing.load(); ++c) {
        RunCycle(rig);
        for (Bytes& frame : FramesTo(rig.TakeSent(), A2))
            frames.push_back(std::move(frame));
    }
    return frames;
}

std::int32_t PositionFrameTicks(const Bytes& frame)
{
    if (frame.size() != 8 || frame[0] != 0x14)
        return INT32_MIN;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(frame[2]) << 24 |
                                     static_cast<std::uint32_t>(frame[3]) << 16 |
                                     static_cast<std::uint32_t>(frame[4]) << 8 | static_cast<std::uint32_t>(frame[5]));
}

class QtxReferencingRunTest : public QtxTest {
protected:
    void SetUp() override
    {
        QtxTest::SetUp();
        PrepareRun(rig);
    }
};

} // namespace

// A module on its referencing run moves by itself: it is not referenced
// from the start, gets no position while it runs (velocity 0, which
// carries none: a position made before its last reply was read could be
// from before its count was reset, and once its run has ended it would
// take it), and the first position after the reply that says referenced
// is the one commanded then, where it stands by its new count.
TEST_F(QtxReferencingRunTest, TheRunGetsNoPositionAndTheFirstOneAfterItIsWhereItStands)
{
    const auto axis = rig.Axis(1);
    ASSERT_TRUE(axis->m_Referenced.load());
    ASSERT_TRUE(rig.qtx->ReferenceSingleJoint(axis));
    EXPECT_FALSE(axis->m_Referenced.load());
    EXPECT_FALSE(axis->FollowsSetPoints());
    const std::vector<Bytes> frames = CyclesWhileReferencing(rig);
    ASSERT_FALSE(axis->m_Referencing.load()) << "the run ends";
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0], (Bytes{0x01, 0x0B}));
    EXPECT_EQ(frames[1], (Bytes{0x01, 0x0B})); // the repeat, with the first cycle
    EXPECT_THAT(std::vector<Bytes>(frames.begin() + 2, frames.end()),
                testing::Each(ElementsAre(0x25, 0, 0, testing::_)));

    const QtxModuleEmulator::Module module = rig.emulator.Get(A2);
    EXPECT_EQ(module.zeroShifted, 250);
    EXPECT_EQ(module.status & 0x80, 0x80);
    EXPECT_NEAR(module.positionTicks, RunRest, 1);
    EXPECT_TRUE(axis->m_Referenced.load());
    EXPECT_FLOAT_EQ(rig.state.actualJointPos[1], static_cast<float>(module.positionTicks) / 100.0f);

    RunCycle(rig);
    const std::vector<Bytes> after = FramesTo(rig.TakeSent(), A2);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(PositionFrameTicks(after[0]), module.positionTicks);
    EXPECT_EQ(rig.emulator.Get(A2).positionTicks, module.positionTicks);
    EXPECT_TRUE(axis->FollowsSetPoints());
    for (const ZorvanTest::ReceivedSetPoint& point : rig.emulator.Get(A2).received)
        EXPECT_TRUE(point.enabled) << "a set-point while it ran, " << point.target << " at " << point.standing;

    // It follows the command from there.
    rig.state.targetJointPos[1] += 0.05f;
    RunCycle(rig);
    EXPECT_EQ(rig.emulator.Get(A2).positionTicks, module.positionTicks + 5);
}

// A run that ends before its reference leaves the joint not referenced and
// not referencing, and the module switched off: one that faults, is
// switched off, reset or restarted ends its run by itself; one gone silent
// may still hear and run on (switched off by the protocol); EndReferencing
// switches it off. A module whose last reply from before the run still
// says referenced is not shown referenced when it falls silent at once.
TEST_F(QtxReferencingRunTest, ARunCutBeforeItsReferenceLeavesTheJointNotReferenced)
{
    struct Case {
        const char* name;
        int after; // cycles into the run
        std::function<void(QtxRig&)> cut;
        LogLevel level;
        std::string line; // empty: none asked for
    };
    const auto silent = [](QtxRig& r) { r.emulator.Update(A2, [](auto& m) { m.silent = true; }); };
    const std::string cut = "QTXCANv2: Referencing of joint with ID 0x20 ended before it was referenced: ";
    const Case cases[] = {
        {"fault", 10, [](QtxRig& r) { r.emulator.Update(A2, [](auto& m) { m.errorBits = 0x84; }); }, LogLevel::ERROR,
         cut + "it reports a fault (error code 0x84)"},
        {"restart", 10,
         [](QtxRig& r) {
             r.emulator.Update(A2, [](auto& m) {
                 m.errorBits = 0x04;
                 m.status = 0x10;
             });
             r.emulator.SendStartUp(A2);
         },
         LogLevel::ERROR, cut + "it restarted (error code 0x4)"},
        {"switched off by another", 10, [](QtxRig& r) { r.emulator.Update(A2, [](auto& m) { m.errorBits = 0x04; }); },
         LogLevel::ERROR, cut + "it is switched off (error code 0x4)"},
        {"silence", 10, silent, LogLevel::ERROR, cut + "it does not answer (error code 0x200)"},
        {"silence at once", 0, silent, LogLevel::ERROR, cut + "it does not answer (error code 0x200)"},
        {"switched off", 10, [](QtxRig& r) { r.qtx->EnableMotors(false); }, LogLevel::INFO,
         "QTXCANv2: Referencing of joint with ID 0x20 ended: switched off"},
        {"ended", 10, [](QtxRig& r) { r.qtx->EndReferencing(); }, LogLevel::INFO,
         "QTXCANv2: Ending the referencing of joint with ID 0x20"},
        {"reset", 10, [](QtxRig& r) { r.qtx->ResetError(); }, LogLevel::INFO, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QtxRig run;
        PrepareRun(run);
        const auto axis = run.Axis(1);
        ASSERT_TRUE(run.qtx->ReferenceSingleJoint(axis));
        for (int i = 0; i < c.after; ++i)
            RunCycle(run);
        ASSERT_TRUE(axis->m_Referencing.load());
        DrainRelay();
        c.cut(run);
        for (int i = 0; i < 5; ++i) {
            RunCycle(run);
            EXPECT_FALSE(axis->m_Referenced.load()) << i;
        }
        EXPECT_FALSE(axis->m_Referencing.load());
        EXPECT_FALSE(axis->FollowsSetPoints());
        const QtxModuleEmulator::Module module = run.emulator.Get(A2);
        EXPECT_FALSE(module.referencing);
        EXPECT_EQ(module.referencingCuts, 1u);
        EXPECT_EQ(module.status & 0x80, 0);
        EXPECT_NE(module.errorBits, 0) << "switched off";
        if (!c.line.empty()) {
            EXPECT_THAT(DrainRelay(), Contains(RelayedEntry{c.level, c.line}));
        }
    }
}

// EndReferencing switches off every module that references and only
// those, on the calling thread at once: no pause, and no wait for the
// protocol's lock, which a front end may hold (the cycle may call it).
TEST_F(QtxReferencingRunTest, EndReferencingNeitherWaitsNorTakesTheLock)
{
    rig.emulator.Update(0x30, [](auto& m) { m.referencingRun = {-100000, 0, 3000.0, 15000.0}; });
    ASSERT_TRUE(rig.qtx->ReferenceSingleJoint(rig.Axis(1)));
    ASSERT_TRUE(rig.qtx->ReferenceSingleJoint(rig.Axis(2)));
    RunCycle(rig);
    rig.TakeSent();
    rig.waits.clear();

    HeldOnAnotherThread held([&] { return std::unique_lock(rig.qtx->Mutex()); });
    auto ended = std::async(std::launch::async, [&] { rig.qtx->EndReferencing(); });
    const bool returned = ended.wait_for(30s) == std::future_status::ready;
    held.Release();
    EXPECT_TRUE(returned) << "EndReferencing waited for the lock";

    const auto sent = rig.TakeSent();
    EXPECT_THAT(sent, testing::SizeIs(2));
    EXPECT_THAT(ZorvanTest::FramesTo(sent, A2), ElementsAre(Bytes{0x01, 0x0A}));
    EXPECT_THAT(ZorvanTest::FramesTo(sent, 0x30), ElementsAre(Bytes{0x01, 0x0A}));
    EXPECT_THAT(rig.waits, IsEmpty());
    for (unsigned n : {1u, 2u}) {
        EXPECT_FALSE(rig.Axis(n)->m_Referencing.load()) << n;
        EXPECT_FALSE(rig.Axis(n)->m_Referenced.load()) << n;
    }
    RunCycle(rig);
    EXPECT_EQ(rig.emulator.Get(A2).referencingCuts, 1u);
    EXPECT_EQ(rig.emulator.Get(0x30).referencingCuts, 1u);
    EXPECT_EQ(rig.emulator.Get(0x10).errorBits, 0) << "A1 did not reference and stays on";
}
