// One thread decodes answers and statuswords of six drives and two I/O
// modules at full rate (as the bus reader) while another reads everything
// the cycle and the front ends read of the records. Run it in the
// ThreadSanitizer build as well (ZORVAN_CANOPEN_STRESS_SECONDS).

#include "CanOpenTestRig.h"

#include "support/StressDuration.h"

#include <atomic>
#include <cmath>
#include <thread>

// Feeds hand-built SDO answers straight into the parser on a second thread, so decoding writes the
// drive and I/O records while the test thread loads the same fields. The two threads meet only in
// those records and in two atomics, one to stop the decoder and one counting its passes. The
// set-up ends before the decoder starts, and the final checks run after it has been joined, so
// they see the result of the last complete pass.
TEST_F(CanOpenTest, DecodingWhileTheRecordsAreRead)
{
    SdoRig rig;
    std::vector<std::shared_ptr<AxisModuleCanOpen>> drives;
    for (unsigned node = 1; node <= 6; ++node) {
        drives.push_back(rig.AddDrive(node, 1000.0, 500.0));
        drives.back()->m_TargetProfile.store(AxisModuleCanOpen::CSP);
    }
    std::vector<std::shared_ptr<DigitalIOModuleCanOpen>> ios = {rig.AddDigitalIO(20, 2, 2), rig.AddDigitalIO(21, 1, 1)};
    rig.bus->SetRecordSent(false);

    const auto duration = ZorvanTest::StressDuration("ZORVAN_CANOPEN_STRESS_SECONDS", 300ms);
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> decoded{0};
    std::thread reader([&] {
        const std::uint16_t words[] = {0x0250, 0x0231, 0x0233, 0x0237, 0x0218, 0x1637};
        for (std::uint32_t k = 0; !stop.load(); ++k) {
            for (unsigned node = 1; node <= 6; ++node) {
                // The node number shifts the choice, so in each pass the six drives get six
                // different words: with k = 0, node 1 takes 0x0231 and node 6 takes 0x0250.
                const std::uint16_t word = words[(k + node) % 6];
                // Data goes low byte first, so 0x0237 is sent as 37 02. Command byte 0x4B
                // announces two data bytes; the 0xAA behind them is filler that must not reach a
                // record.
                rig.sdo.ParseSDOAnswer(rig.modules[node],
                                       rig.FromNode(0x580, node,
                                                    {0x4B, 0x41, 0x60, 0, static_cast<std::uint8_t>(word),
                                                     static_cast<std::uint8_t>(word >> 8), 0xAA, 0xAA}));
                // Only the low 16 bits of k are sent, so the counts run from 0 to 65535 and start
                // again.
                rig.sdo.ParseSDOAnswer(rig.modules[node],
                                       rig.FromNode(0x580, node,
                                                    {0x43, 0x64, 0x60, 0, static_cast<std::uint8_t>(k),
                                                     static_cast<std::uint8_t>(k >> 8), 0, 0}));
                rig.sdo.ParseSDOAnswer(rig.modules[node],
                                       rig.FromNode(0x580, node,
                                                    {0x43, 0x39, 0x20, 1, static_cast<std::uint8_t>(k), 0, 0, 0}));
                rig.sdo.ParseSDOAnswer(rig.modules[node],
                                       rig.FromNode(0x580, node, {0x43, 0x14, 0x40, 1, 0x24, 0x5E, 0, 0}));
                rig.sdo.ParseSDOAnswer(rig.modules[node],
                                       rig.FromNode(0x580, node, {0x4F, 0x61, 0x60, 0, 8, 0xAA, 0xAA, 0xAA}));
                // Sub-index and letter cycle with different periods, 32 and 26, so the text keeps
                // changing: k = 0 sends 'A' at sub-index 1, k = 32 sends 'G' there.
                rig.sdo.ParseSDOAnswer(rig.modules[node],
                                       rig.FromNode(0x580, node,
                                                    {0x4F, 0x08, 0x10, static_cast<std::uint8_t>(1 + k % 32),
                                                     static_cast<std::uint8_t>('A' + k % 26), 0xAA, 0xAA, 0xAA}));
            }
            for (unsigned node : {20u, 21u}) {
                rig.sdo.ParseSDOAnswer(rig.modules[node],
                                       rig.FromNode(0x580, node,
                                                    {0x4F, 0x00, 0x60, static_cast<std::uint8_t>(1 + k % 2),
                                                     static_cast<std::uint8_t>(k), 0xAA, 0xAA, 0xAA}));
                rig.sdo.ParseSDOAnswer(rig.modules[node],
                                       rig.FromNode(0x580, node, {0x4F, 0x00, 0x62, 0, 2, 0xAA, 0xAA, 0xAA}));
            }
            // Counts whole passes of 40 answers, six for each drive and two for each I/O module,
            // not single frames.
            decoded += 1;
        }
    });

    // As the cycle and the front ends read them.
    double sum = 0;
    unsigned long reads = 0;
    const auto end = std::chrono::steady_clock::now() + duration;
    // Runs on past the duration until ten passes are decoded, so a decoder thread that is
    // scheduled late still leaves values for the checks below.
    while (std::chrono::steady_clock::now() < end || decoded.load() < 10) {
        for (const auto& drive : drives) {
            // Each load is atomic by itself, but the sum is no snapshot: its terms may come from
            // different passes.
            sum += drive->m_PositionActual.load() + drive->m_CurrentActual.load() +
                drive->m_SupplyVoltageActual.load() + drive->m_TemperatureActual.load() +
                drive->m_VelocityActual.load();
            sum += drive->is_enabled() ? 1 : 0;
            sum += static_cast<int>(drive->GetDriveState()) + drive->m_StatusWord.load() + drive->m_ControlWord.load();
            sum += drive->m_ActualProfile.load() + drive->m_TargetProfile.load() + drive->m_HomingState.load();
            sum += drive->m_Referenced.load() ? 1 : 0;
            sum += static_cast<int>(drive->m_ErrorCode.load());
            sum += static_cast<double>(drive->m_ErrorText.Get().size() + drive->m_DeviceName.Get().size());
        }
        for (const auto& io : ios)
            sum += static_cast<double>(io->m_InputBits.load() & 0xFF) + io->m_InputBytes.load() +
                io->m_OutputBytes.load() + static_cast<int>(io->m_ErrorCode.load());
        ++reads;
    }
    stop = true;
    // The decoder finishes its current pass before it ends. It holds references to locals of this
    // test, so it must be joined before they go out of scope.
    reader.join();
    EXPECT_GT(reads, 0u);
    EXPECT_GT(sum, 0.0);
    // The last values are whole values of one frame each.
    for (const auto& drive : drives) {
        // Turns the position back into counts with the drive's scale 1000 and zero 500: 1500
        // counts are position 1, and 1 * 1000 + 500 gives 1500. A fraction would mean a value no
        // frame carried.
        const double counts = drive->m_PositionActual.load() * 1000.0 + 500.0;
        EXPECT_EQ(counts, std::floor(counts));
        // One drive always ends on 0x0218, which has the fault bit (bit 3) set, so this also
        // checks that the statusword alone leaves no error code.
        EXPECT_EQ(drive->m_ErrorCode.load(), JointErrorCode::NoError);
        EXPECT_EQ(drive->m_ActualProfile.load(), AxisModuleCanOpen::CSP);
    }
    EXPECT_EQ(ios[0]->m_OutputBytes.load(), 2);
}
