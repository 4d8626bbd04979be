// Module lists changed on one thread while others look modules up, walk
// the lists on the receive side (the absolute-encoder log included, which
// reads what the tick publishes) and run the cycle. Meant for the
// ThreadSanitizer build (-DZORVAN_TSAN=ON); in the other builds it checks
// that nothing crashes or reaches outside a list.

#include "QtxTestRig.h"

#include <atomic>
#include <thread>

namespace {

// `count` wheels from 0xC0 on, 0x10 apart.
std::shared_ptr<Wheels> WheelsFrom0xC0(int count)
{
    std::vector<int> ids;
    for (int j = 0; j < count; ++j)
        ids.push_back(0xC0 + 0x10 * j);
    return std::make_shared<Wheels>(ids, 1.0f);
}

} // namespace

TEST(QtxListStressTest, ListChangesAgainstLookUpsReceiveWalksAndTheCycle)
{
    QtxRig rig;
    rig.InitFixture("Robot6.xml");
    rig.EmulateConfiguredModules();
    rig.bus->SetRecordSent(false);
    rig.Connect();
    ZorvanTest::TestQtx& qtx = *rig.qtx;
    qtx.SetLogAbsEnc(true);

    std::atomic<bool> done{false};
    std::atomic<long> lookUps{0};
    std::atomic<long> walks{0};
    std::atomic<long> cycles{0};

    std::thread lookUp([&] {
        Zorvan::Hardware::HardwareProtocol::ErrorCodes codes;
        Zorvan::Hardware::HardwareProtocol::ErrorTexts texts;
        Zorvan::Hardware::HardwareProtocol::DigitalValues inputs;
        while (!done) {
            for (unsigned n = 0; n < qtx.GetExternalAxisCount() + 1; ++n) {
                try {
                    lookUps += qtx.GetExternalAxis(n)->m_ControlMode.load() >= 0 ? 1 : 0;
                } catch (const std::out_of_range&) {
                }
            }
            try {
                qtx.GetDigitalIOModule(0)->m_ErrorCode.load();
            } catch (const std::out_of_range&) {
            }
            qtx.GetErrorCodes(codes);
            qtx.GetErrors(texts);
            qtx.IsReferenced();
            qtx.IsMotorsEnabled();
            qtx.GetDigitalInputs(inputs);
            if (const auto tool = qtx.GetAxisByCANID(CanId(0x90u)))
                std::dynamic_pointer_cast<Zorvan::Hardware::AxisModuleCanV2>(tool)->IsZeroTorqueSupported();
            ++lookUps;
        }
    });
    std::thread receive([&] {
        const unsigned ids[] = {0x10, 0x70, 0x90, 0xC0, 0x200, 0x210, 0x7F0};
        unsigned k = 0;
        while (!done) {
            const unsigned id = ids[k++ % 7];
            rig.bus->Inject(CanId(id + 1), {0x01, 0x02, 0x03, 0x04, 0x00, 'P', 7, static_cast<std::uint8_t>(k)});
            qtx.GetAxisByMessageID(CanId(id + 2));
            if (k % 256 == 0) // a record of the absolute-encoder log, against the tick's replies
                rig.bus->Inject(CanId(0x12u), {0xEF, 0, 0, 0x7E, 0, 0, 0x10, static_cast<std::uint8_t>(k)});
            ++walks;
        }
    });
    std::thread tick([&] {
        DataTypes::RobotState state;
        state.velocityOverride = 100;
        while (!done) {
            state.targetJointPos[0] += 0.01f;
            qtx.SetJoints(state);
            qtx.GetJoints(&state);
            ++cycles;
        }
    });

    ExternalAxis external;
    external.m_GearScale = 10;
    external.m_VelMax = 10;
    for (int round = 0; round < 150; ++round) {
        external.m_CanId = 0x70;
        external.m_MotionMode = round % 2 == 0 ? ExternalAxis::Position : ExternalAxis::Velocity;
        qtx.AddExternalJoint(external, -1);
        qtx.AddExternalJoint(external, 0); // update in place
        qtx.AddDIOModule(DeviceID(0x200u), 8, 8, -1);
        qtx.AddDIOModule(DeviceID(0x210u), 8, 8, -1);
        qtx.AddTool(DeviceID(0x90u), 1.0f + static_cast<float>(round % 3), 0, 0);
        qtx.AddPlatform(WheelsFrom0xC0(1 + round % 4));
        qtx.RemoveDIOModule(0);
        qtx.RemoveExternalJoint(-1);
        if (round % 3 == 0)
            qtx.RemoveTool(0);
        qtx.RemoveDIOModule(-1);
        ZorvanTest::DrainRelay(); // keep the relay short
    }
    // Let the readers run against the final lists too.
    while (cycles < 50 || walks < 50 || lookUps < 50)
        std::this_thread::yield();
    done = true;
    lookUp.join();
    receive.join();
    tick.join();

    EXPECT_EQ(qtx.GetRobotAxisCount(), 6u);
    EXPECT_EQ(qtx.GetExternalAxisCount(), 0u);
    EXPECT_EQ(qtx.GetDigitalIOModuleCount(), 0u);
    EXPECT_GT(cycles.load(), 0);
}
