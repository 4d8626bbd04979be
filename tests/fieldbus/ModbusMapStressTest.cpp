// Clients on every table of the real robot map while the control cycle
// runs at 4 ms and another thread changes override, motion mode and replay
// mode, the cycle reading the velocity registers of a velocity-mode E1
// through the binding's hooks and program stops zeroing them (short here;
// run it under ThreadSanitizer for the races).
#include "RobotMapTestSupport.h"

#include "fieldbus/ModbusRobotBinding.h"

#include <atomic>
#include <thread>

using namespace ZorvanTest;

namespace {

class MapStress : public RobotMapTest {
protected:
    // The running cycle must not reach a server the fixture frees.
    void TearDown() override
    {
        Zorvan::Modbus::UnbindRobotMaster(*m_Robot);
        RobotMapTest::TearDown();
    }
};

TEST_F(MapStress, ClientsSettersAndTheCycleTogether)
{
    auto map = std::make_shared<Zorvan::Modbus::RobotMap>(Zorvan::Modbus::BindModbusRobot(m_Robot));
    // Connected and enabled, so that the cycle publishes kinematic state 0
    // (a robot not ready publishes 99).
    Protocol().Connect();
    Zorvan::Hardware::ExternalAxis e1;
    e1.m_Number = 0;
    e1.m_MotionMode = Zorvan::Hardware::ExternalAxis::Velocity;
    e1.m_CanId = 112;
    e1.m_GearScale = 100;
    e1.m_VelMax = 80;
    m_Robot->SetExternalAxis(e1);
    m_Robot->FinishInit();
    m_Robot->EnableMotors(true);
    const int port = FreePort();
    Server().SetPort(port);
    Zorvan::Modbus::BindRobotMaster(Server(), m_Robot, map);
    Server().Start();
    ASSERT_TRUE(m_Log.WaitFor("Modbus Server started"));
    EXPECT_TRUE(m_Robot->GetProgramMemory().HasVariable("mb_pos_w16")) << "the server made the Modbus variables";

    std::atomic<bool> stop{false};
    std::thread setter([&] {
        unsigned k = 0;
        while (!stop.load()) {
            m_Robot->SetOverride(static_cast<float>(k % 100));
            m_Robot->SetMotionMode(static_cast<Zorvan::MotionType>(k % 3));
            m_Robot->GetIPO().m_ReplayMode.store(static_cast<Zorvan::Programs::IPO::ReplayMode>(k % 3));
            ++k;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&, c] {
            LibmodbusClient client(port);
            if (!client.Connected()) {
                ++failures;
                return;
            }
            std::uint16_t registers[125];
            std::uint8_t bits[2000];
            for (int round = 0; round < 15; ++round) {
                const auto value = static_cast<std::uint16_t>(round + c);
                const std::uint16_t velocities[6] = {value, 0, value, 0, 0, 0};
                if (modbus_write_registers(*client, 181, 6, velocities) != 6 ||
                    modbus_write_register(*client, 187, value * 100) != 1 ||
                    modbus_write_register(*client, 188, value % 4) != 1 ||
                    modbus_write_register(*client, 207, value) != 1 || modbus_write_register(*client, 260, 7) != 1 ||
                    modbus_write_register(*client, 261, value % 3) != 1 ||
                    modbus_write_register(*client, 332, value % 4) != 1)
                    ++failures;
                for (int start = 0; start < 2128; start += 125) {
                    const int count = std::min(125, 2128 - start);
                    if (modbus_read_input_registers(*client, start, count, registers) != count ||
                        modbus_read_registers(*client, start, count, registers) != count)
                        ++failures;
                }
                if (modbus_read_bits(*client, 0, 2000, bits) != 2000 ||
                    modbus_read_input_bits(*client, 0, 2000, bits) != 2000)
                    ++failures;
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    stop.store(true);
    setter.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(m_Log.CountContaining("Exception in Modbus"), 0u);
    EXPECT_GT(m_Robot->GetPublicationCount(), 0u);
    // The state thread marked the published cycles' kinematic state (0).
    LibmodbusClient client(port);
    std::uint8_t noError = 0;
    EXPECT_TRUE(Eventually([&] { return modbus_read_input_bits(*client, 2044, 1, &noError) == 1 && noError == 1; }));
    Server().Shutdown();
}

} // namespace
