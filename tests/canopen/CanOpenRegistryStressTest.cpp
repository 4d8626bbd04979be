// The registry changing while frames are decoded and the modules are read:
// one thread adds, updates (in place) and removes an external axis and adds
// and removes an I/O module, frames of
// every kind from six drives and two I/O modules reach their decoders on the
// SocketCAN binding's reader (from the far end of its seam), and a third
// thread looks the modules up and walks them as the cycle does. Run it in
// the ThreadSanitizer build as well (ZORVAN_CANOPEN_STRESS_SECONDS).

#include "CanOpenProtocolRig.h"

#include "hardware/can/SocketCanInterface.h"
#include "support/StressDuration.h"
#include "support/hardware/CanSeamPeer.h"

#include <thread>

TEST_F(CanOpenTest, RegistryChangesWhileFramesArrive)
{
    ZorvanTest::CanSeamPeer peer;
    auto can = std::make_shared<Zorvan::Hardware::CANInterfaceSocketCAN>([&] { return peer.Open(); });
    auto protocol = std::make_unique<HardwareProtocolCANopen>(can, Zorvan::Hardware::AxisModuleCanOpen::CSP);
    ZorvanTest::TempDir folder("stress");
    protocol->Init("Robot", "CANopenTest", folder.WriteFile("Robot.xml", ZorvanTest::ValidRobotFile()).string());
    protocol->AddDIOModule(CanId(20u), 8, 8, -1);
    ASSERT_TRUE(can->Connect());

    const auto duration = ZorvanTest::StressDuration("ZORVAN_CANOPEN_STRESS_SECONDS", 300ms);
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> changes{0};
    std::thread configure([&] {
        while (!stop.load()) {
            protocol->AddExternalJoint(External(40, ExternalAxis::Velocity, 10, 100), -1);
            protocol->AddExternalJoint(External(40, ExternalAxis::Position, 10, 250), 0); // in place
            protocol->AddDIOModule(CanId(21u), 16, 8, -1);
            protocol->RemoveDIOModule(-1);
            protocol->RemoveExternalJoint(-1);
            ++changes;
        }
    });
    std::thread sender([&] {
        for (std::uint8_t k = 0; !stop.load(); ++k) {
            auto& bus = peer.Bus();
            for (unsigned node : {5u, 6u, 7u, 8u, 9u, 10u, 40u}) {
                bus.Inject(CanId(0x700u + node), {static_cast<std::uint8_t>(k % 2 ? 0x05 : 0x7F)});
                bus.Inject(CanId(0x580u + node),
                           {0x4B, 0x41, 0x60, 0, static_cast<std::uint8_t>(k % 2 ? 0x37 : 0x50), 2, 0, 0});
                bus.Inject(CanId(0x580u + node), {0x43, 0x64, 0x60, 0, k, 0, 0, 0});
                bus.Inject(CanId(0x180u + node), {0x37, 0x02, k, 0, 0, 0, 0, 8});
            }
            for (unsigned node : {20u, 21u}) {
                bus.Inject(CanId(0x580u + node), {0x4F, 0x00, 0x60, 1, k, 0, 0, 0});
                bus.Inject(CanId(0x180u + node), {k, 0});
                bus.Inject(CanId(0x700u + node), {0x05});
            }
            if (k % 16 == 0)
                bus.Inject(CanId(0x85u), {0x00, 0x10, 0x01, 0, 0, 0, 0, 0});
            std::this_thread::sleep_for(200us);
        }
    });

    double sum = 0;
    unsigned long walks = 0;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end || changes.load() < 3 || peer.FramesRead() == 0) {
        const auto modules = protocol->GetModules();
        modules->ForEachModule(
            [&](const AxisModuleCanOpen& axis) {
                sum += axis.m_PositionActual.load() + axis.m_StatusWord.load() + axis.m_NMTState.load();
                sum += axis.is_enabled() ? 1 : 0;
            },
            [&](const DigitalIOModuleCanOpen& io) {
                sum +=
                    static_cast<double>(io.m_InputBits.load() & 0xFF) + io.m_FirstInput.load() + io.m_NMTState.load();
            });
        for (unsigned i = 0; i < 10; ++i) {
            try {
                sum += static_cast<int>(protocol->GetModule(i)->m_ErrorCode.load());
            } catch (const std::out_of_range&) {
            }
        }
        sum += protocol->IsMotorsEnabled() ? 1 : 0;
        sum += protocol->GetExternalAxisCount() + protocol->GetDigitalIOModuleCount();
        ++walks;
    }
    stop = true;
    configure.join();
    sender.join();
    EXPECT_GT(walks, 0u);
    EXPECT_GT(sum, 0.0);
    EXPECT_EQ(protocol->GetExternalAxisCount(), 0u);
    EXPECT_EQ(protocol->GetDigitalIOModuleCount(), 1u);
    // Frames went through the reader to the drives.
    const int state = std::static_pointer_cast<AxisModuleCanOpen>(protocol->GetRobotAxis(0))->m_NMTState.load();
    EXPECT_TRUE(state == 5 || state == 127) << state;
    protocol.reset();
    can->Disconnect();
    DrainRelay();
}
