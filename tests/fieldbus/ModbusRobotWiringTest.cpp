// The Modbus server bound to a live robot master (fieldbus/ModbusRobotBinding.h):
// the real robot map on the simulated six-axis arm, its control cycle driven
// by hand on a fake clock, PLCs on loopback. What the map's recording tests
// cannot show: that coils, registers and error bits reach the robot master
// and its cycle, and that the cycle reaches the server only through the
// hooks the binding installs.
#include "fieldbus/ModbusRobotBinding.h"

#include "RobotMapTestSupport.h"
#include "support/FakeClock.h"

#include <gmock/gmock.h>

#include <cmath>
#include <fstream>
#include <set>

using namespace ZorvanTest;
using Zorvan::Logging::LogLevel;
using Zorvan::Modbus::ModbusServer;

namespace {

class BoundRobot : public RobotMapTest {
protected:
    void SetUp() override
    {
        RobotMapTest::SetUp();
        // Each read of the cycle's clock may move it on, so that a tick
        // takes time and the workload is measured.
        m_Robot->SetClock([this] {
            m_Clock.Advance(m_ClockStep.load());
            return m_Clock.Now();
        });
        m_Robot->SetSleepFunction([](std::chrono::nanoseconds) {});
        Protocol().Connect();
        Protocol().m_ReferencingMandatory = false;
        m_Robot->FinishInit(false);
        ASSERT_FALSE(SeriousFail()) << Reason();
        Zorvan::Modbus::BindRobotMaster(Server(), m_Robot);
        m_Port = FreePort();
        Server().SetPort(m_Port);
        Server().Start();
        ASSERT_TRUE(m_Log.WaitFor("Modbus Server started"));
        m_Client = std::make_unique<LibmodbusClient>(m_Port);
        ASSERT_TRUE(m_Client->Connected());
    }
    void TearDown() override
    {
        m_Client.reset();
        // Before the server goes: the hooks point at it.
        Zorvan::Modbus::UnbindRobotMaster(*m_Robot);
        RobotMapTest::TearDown();
    }
    // Ticks until the move-to interpreter has stopped, within a bound: a
    // move that never ends fails the test, not the suite.
    bool TickUntilMoveToStopped()
    {
        for (int i = 0; i < 20000; ++i) {
            if (m_Robot->GetMoveToIPO().GetRunState() == Zorvan::Programs::IPO::STOPPED)
                return true;
            Tick();
        }
        return false;
    }
    void Tick(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            m_Clock.Advance(std::chrono::milliseconds(4));
            m_Robot->tick();
        }
    }
    void Enable()
    {
        m_Robot->EnableMotors(true);
        Tick(2); // the motion gate reads the text of the cycle before
        ASSERT_EQ(Published().hardwareStateString, "NoError");
    }
    DataTypes::RobotState Published() const
    {
        DataTypes::RobotState state;
        m_Robot->UpdateRobotState(state);
        return state;
    }
    // The write handlers run after the reply: the next request is answered
    // only once they ended.
    void Sync() { ASSERT_EQ(modbus_read_input_registers(**m_Client, 0, 1, m_Scratch), 1); }
    void Coil(int address, int value)
    {
        ASSERT_EQ(modbus_write_bit(**m_Client, address, value), 1);
        Sync();
    }
    bool Bit(int address)
    {
        std::uint8_t value = 0;
        EXPECT_EQ(modbus_read_input_bits(**m_Client, address, 1, &value), 1);
        return value != 0;
    }
    std::vector<unsigned> ErrorBits()
    {
        std::uint8_t bits[21] = {};
        EXPECT_EQ(modbus_read_input_bits(**m_Client, 2043, 21, bits), 21);
        std::vector<unsigned> set;
        for (unsigned k = 0; k < 21; ++k)
            if (bits[k])
                set.push_back(2043 + k);
        return set;
    }
    std::array<std::uint16_t, 2> Holding(int address)
    {
        std::array<std::uint16_t, 2> values{};
        EXPECT_EQ(modbus_read_registers(**m_Client, address, 2, values.data()), 2);
        return values;
    }
    // E1 in velocity mode, as a conveyor or turntable is driven.
    void AddVelocityE1()
    {
        Zorvan::Hardware::ExternalAxis axis;
        axis.m_Number = 0;
        axis.m_MotionMode = Zorvan::Hardware::ExternalAxis::Velocity;
        axis.m_CanId = 112;
        axis.m_GearScale = 100;
        axis.m_VelMax = 80;
        m_Robot->SetExternalAxis(axis);
    }

    FakeClock m_Clock;
    std::atomic<std::chrono::nanoseconds> m_ClockStep{std::chrono::nanoseconds::zero()};
    int m_Port = 0;
    std::unique_ptr<LibmodbusClient> m_Client;
    std::uint16_t m_Scratch[4]{};
};

// Writes the values x 0.01 as 32-bit registers, low word first, from start.
std::vector<std::uint16_t> Hundredths(const std::vector<double>& values)
{
    std::vector<std::uint16_t> registers(values.size() * 2);
    for (std::size_t k = 0; k < values.size(); ++k)
        Zorvan::Modbus::RobotMap::PutInt32(registers.data() + 2 * k,
                                           static_cast<std::int32_t>(std::lround(values[k] * 100.0)));
    return registers;
}

// A1 jogged into its upper limit: the cycle publishes the joint-limit state,
// the state thread marks 2043 and its class bit, and both stay after the
// joint is free again until coil 2042 rises.
TEST_F(BoundRobot, AJointJoggedIntoItsLimitSetsTheErrorBitsUntilCleared)
{
    Enable();
    // Whatever the cycles before enabling marked is cleared first.
    ASSERT_TRUE(Eventually([&] {
        Tick();
        Coil(2042, 0);
        Coil(2042, 1);
        const std::vector<unsigned> bits = ErrorBits();
        return std::count(bits.begin(), bits.end(), 2043u) == 0;
    }));
    std::array<float, 9> jog{};
    jog[0] = 100.0f;
    int state = 0;
    for (int i = 0; i < 20000 && state == 0; ++i) {
        m_Robot->SetJogValues(jog);
        Tick();
        state = Published().kinematicState;
    }
    ASSERT_EQ(state, 14) << "A1 at " << Published().actualJointPos[0];
    EXPECT_NEAR(Published().actualJointPos[0], 120.0, 1.0);
    // The state thread takes a publication it waits for; keep pushing.
    EXPECT_TRUE(Eventually([&] {
        m_Robot->SetJogValues(jog);
        Tick();
        const std::vector<unsigned> bits = ErrorBits();
        return std::count(bits.begin(), bits.end(), 2043u) && std::count(bits.begin(), bits.end(), 2050u);
    })) << ::testing::PrintToString(ErrorBits());

    // Jogged back: no error any more, the bits stay. The ticks are spread
    // out so that the state thread has taken the error-free cycles.
    jog[0] = -100.0f;
    for (int i = 0; i < 20; ++i) {
        m_Robot->SetJogValues(jog);
        Tick();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(Published().kinematicState, 0);
    EXPECT_THAT(ErrorBits(), ::testing::IsSupersetOf({2043u, 2050u}));
    Coil(2042, 0); // the clearing above left it at 1
    EXPECT_THAT(ErrorBits(), ::testing::IsSupersetOf({2043u, 2050u}));
    Coil(2042, 1);
    for (int i = 0; i < 5; ++i) {
        Tick();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ErrorBits(), std::vector<unsigned>{2044u}) << "only the error-free cycles marked since";
}

// 181/182 = 25, 0 from pymodbus drive the velocity-mode E1 at 2.5 through
// the cycle's hook; the robot master's stop zeroes the set-point and the
// registers, and so does coil 124 (the PLC's program stop).
TEST_F(BoundRobot, RegisterVelocityDrivesE1UntilTheProgramStop)
{
    AddVelocityE1();
    Enable();
    const auto write = [&] {
        bool ok = false;
        const std::string out = RunPython("import logging\n"
                                          "logging.disable(logging.CRITICAL)\n"
                                          "from pymodbus.client import ModbusTcpClient\n"
                                          "c = ModbusTcpClient('127.0.0.1', port=" +
                                              std::to_string(m_Port) +
                                              ", timeout=30)\n"
                                              "assert c.connect()\n"
                                              "assert not c.write_registers(181, [25, 0], slave=1).isError()\n",
                                          ok);
        ASSERT_TRUE(ok) << out;
    };
    struct Stop {
        const char* how;
        std::function<void()> stop;
    };
    const std::vector<Stop> stops = {
        {"StopProgram", [&] { m_Robot->StopProgram(Zorvan::Programs::IPO::USER); }},
        {"coil 124",
         [&] {
             Coil(124, 0);
             Coil(124, 1);
         }},
    };
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.how);
        write();
        Tick(5);
        EXPECT_FLOAT_EQ(m_Robot->GetVelocityE1(), 2.5f);
        EXPECT_FLOAT_EQ(Published().setpointJointVel[6], 2.5f);
        // 181 reads back the robot master's E1 x 10.
        EXPECT_EQ(Holding(181), (std::array<std::uint16_t, 2>{25, 0}));

        s.stop();
        Tick();
        float velocity = 1.0f;
        EXPECT_FALSE(Server().GetExternalJointVelocity(0, velocity));
        EXPECT_EQ(m_Robot->GetVelocityE1(), 0.0f);
        EXPECT_EQ(Published().setpointJointVel[6], 0.0f);
        Tick(5);
        EXPECT_EQ(Published().setpointJointVel[6], 0.0f) << "the client's value is gone, not only overwritten once";
        EXPECT_EQ(Holding(181), (std::array<std::uint16_t, 2>{0, 0}));
    }
}

// Unbound, the cycle sees no client velocity; bound again, it does.
TEST_F(BoundRobot, UnbindingCutsTheCycleOffTheRegisters)
{
    AddVelocityE1();
    Enable();
    const std::uint16_t velocity[2] = {25, 0};
    ASSERT_EQ(modbus_write_registers(**m_Client, 181, 2, velocity), 2);
    Sync();
    Zorvan::Modbus::UnbindRobotMaster(*m_Robot);
    Tick(5);
    EXPECT_EQ(m_Robot->GetVelocityE1(), 0.0f);
    m_Robot->StopProgram(Zorvan::Programs::IPO::USER);
    float e1 = 0.0f;
    EXPECT_TRUE(Server().GetExternalJointVelocity(0, e1)) << "no reset reached the server";
    EXPECT_FLOAT_EQ(e1, 2.5f);
    Zorvan::Modbus::BindRobotMaster(Server(), m_Robot);
    Tick(5);
    EXPECT_FLOAT_EQ(m_Robot->GetVelocityE1(), 2.5f);
}

// The command coils reach the robot master's own operations on the
// simulated arm: what each changes there, and the robot master's line.
TEST_F(BoundRobot, CommandCoilsReachTheRobotMaster)
{
    AddModules();
    auto& protocol = Protocol();
    const auto referenced = [&](std::shared_ptr<Zorvan::Hardware::AxisModule> axis) {
        return [&protocol, axis] { return axis->m_Referenced.load(); };
    };
    struct Case {
        int coil;
        bool enabledBefore;
        std::string line;
        std::function<bool()> done;
    };
    const std::vector<Case> cases = {
        {53, false, "Simulation: enabling motors", [&] { return protocol.IsMotorsEnabled(); }},
        {53, true, "Simulation: disabling motors", [&] { return !protocol.IsMotorsEnabled(); }},
        {52, true, "RobotMaster: Resetting Joints", [&] { return !protocol.IsMotorsEnabled(); }},
        {60, true, "Modbus: Reference all joints requested", [&] { return m_Robot->IsReferenceAllRequested(); }},
        {62, true, "Simulation: referencing axis with ID", referenced(protocol.GetRobotAxis(1))},
        {67, true, "Simulation: referencing axis with ID", referenced(protocol.GetExternalAxis(0))},
        {71, true, "Simulation: referencing axis with ID", referenced(protocol.GetToolAxis(1))},
        {73, true, "Simulation: resetting errors",
         [&] {
             return protocol.GetRobotAxis(0)->m_Referenced.load() && protocol.GetExternalAxis(0)->m_Referenced.load();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.coil);
        m_Robot->EnableMotors(c.enabledBefore);
        for (unsigned n = 0; n < 9; ++n)
            protocol.GetAxis(n)->m_Referenced.store(false);
        m_Log.Clear();
        Coil(c.coil, 0);
        Coil(c.coil, 1);
        EXPECT_EQ(m_Log.CountContaining(c.line), 1u);
        EXPECT_TRUE(c.done());
    }
    // Only the axis asked for is referenced.
    EXPECT_FALSE(protocol.GetToolAxis(0)->m_Referenced.load()) << "T2 asked for, not T1";
}

// Reference-all from coil 60 with the motors off is refused with a WARN
// line saying why, and the PLC reads the refusal in the display message
// registers beside the motors' bit (53) that names the cause. Enabled, the
// same coil starts the sequence.
TEST_F(BoundRobot, ReferenceAllWithTheMotorsOffShowsItsRefusal)
{
    auto& state = Zorvan::StateSingleton::Instance();
    state.SetClock(m_Clock.Function());
    const auto display = [&] {
        std::uint16_t area[32] = {};
        EXPECT_EQ(modbus_read_input_registers(**m_Client, 400, 32, area), 32);
        return ModbusServer::StringFromRegisters(area, 32, false);
    };
    m_Robot->EnableMotors(false);
    Tick(10);
    const auto drain = [&] {
        std::string drained;
        while (state.DisplayGetMessage(&drained))
            m_Clock.Advance(std::chrono::milliseconds(600));
    };
    drain();
    m_Log.Clear();
    Coil(60, 1);
    EXPECT_FALSE(m_Robot->IsReferenceAllRequested());
    EXPECT_TRUE(m_Log.Has("RobotMaster: Can not reference all joints, motors not enabled", LogLevel::WARN));
    EXPECT_EQ(display(), "Can not reference, motors not enabled!");
    EXPECT_FALSE(Bit(53));

    Enable();
    Tick(10);
    drain();
    Coil(60, 0);
    Coil(60, 1);
    EXPECT_TRUE(m_Robot->IsReferenceAllRequested());
    EXPECT_EQ(display(), "Ref All Joints with Program");
    state.SetClock({});
}

// Input register 16: the robot master's workload in percent.
TEST_F(BoundRobot, WorkloadComesFromTheCycle)
{
    Enable();
    m_ClockStep = 300us;
    Tick(120);
    m_ClockStep = 0ns;
    const float workload = m_Robot->GetWorkload();
    ASSERT_GT(workload, 0.05f);
    std::uint16_t value = 0;
    ASSERT_EQ(modbus_read_input_registers(**m_Client, 16, 1, &value), 1);
    EXPECT_EQ(value, static_cast<std::uint16_t>(workload * 100.0));
}

// Coils 200..299 are the global signals, 300..363 the manual outputs, both
// counted from 0 on the robot master.
TEST_F(BoundRobot, SignalAndOutputCoilsReachTheRobotMaster)
{
    Coil(205, 1);
    Coil(307, 1);
    EXPECT_TRUE(m_Robot->GetGlobalSignal(5));
    EXPECT_TRUE(m_Robot->GetDOut(7));
    EXPECT_FALSE(m_Robot->GetGlobalSignal(4));
    EXPECT_FALSE(m_Robot->GetDOut(6));
    Coil(205, 0);
    Coil(307, 0);
    EXPECT_FALSE(m_Robot->GetGlobalSignal(5));
    EXPECT_FALSE(m_Robot->GetDOut(7));
}

// 110 reads whether the robot master allows zero torque, 111 switches it.
TEST_F(BoundRobot, ZeroTorqueCoilsFollowTheRobotMaster)
{
    EXPECT_FALSE(Bit(110)) << "the arm configures no zero-torque joint";
    Coil(111, 1);
    EXPECT_TRUE(
        m_Log.Has("RobotMaster: Tried to switch zero torque mode but is not allowed for any joint", LogLevel::WARN));
    Coil(111, 0);
    m_Robot->GetDynamicControl().m_ForceControlConfigured.store(true);
    EXPECT_TRUE(Bit(110));
    Coil(111, 1);
    EXPECT_TRUE(m_Robot->GetDynamicControl().m_ForceControlOn.load());
    EXPECT_TRUE(m_Log.Has("RobotMaster: Enabling force control", LogLevel::INFO));
    Coil(111, 0);
    EXPECT_FALSE(m_Robot->GetDynamicControl().m_ForceControlOn.load());
}

// Bits 112 and 2025 say the robot moves whatever moves it: a jog too, not
// only a running program; and they clear once nothing moves it any more.
TEST_F(BoundRobot, TheMovingBitsFollowAJogNotOnlyAProgram)
{
    Enable();
    EXPECT_FALSE(Bit(112));
    const float before = Published().targetJointPos[1];
    std::array<float, 9> jog{};
    jog[1] = 50.0f;
    m_Robot->SetJogValues(jog);
    Tick(5);
    ASSERT_NE(Published().targetJointPos[1], before) << "the jog moves A2";
    EXPECT_TRUE(Bit(112)) << "jogged";
    EXPECT_TRUE(Bit(2025)) << "jogged";
    m_Robot->SetJogValues({});
    Tick(5);
    EXPECT_FALSE(Bit(112));
    EXPECT_FALSE(Bit(2025));
}

// Coil 103 moves the arm to the joints of 142..159 at the velocity of 180,
// coil 100 linearly to the pose of 130..141 in "#base": the arm arrives.
TEST_F(BoundRobot, MoveToCoilsBringTheArmToTheRegisterTargets)
{
    Enable();
    const std::vector<double> joints = {12.5, -20.0, 35.25, 5.0, 40.0, -15.75, 0.0, 0.0, 0.0};
    const std::vector<std::uint16_t> jointRegisters = Hundredths(joints);
    ASSERT_EQ(modbus_write_registers(**m_Client, 142, static_cast<int>(jointRegisters.size()), jointRegisters.data()),
              static_cast<int>(jointRegisters.size()));
    const std::uint16_t velocity = 500; // 50 %
    ASSERT_EQ(modbus_write_registers(**m_Client, 180, 1, &velocity), 1);
    Coil(103, 0);
    Coil(103, 1);
    Tick();
    ASSERT_EQ(m_Robot->GetMoveToIPO().GetRunState(), Zorvan::Programs::IPO::RUNNING);
    ASSERT_TRUE(TickUntilMoveToStopped());
    Tick(3);
    DataTypes::RobotState state = Published();
    for (std::size_t j = 0; j < 6; ++j)
        EXPECT_NEAR(state.targetJointPos[j], joints[j], 1e-3) << "A" << j + 1;

    // From there 20 mm along x, 10 mm down y, 15 mm up z, orientation kept.
    const DataTypes::Vector3 start = state.tcp.GetTranslation();
    const std::vector<double> pose = {std::round((start.x + 20.0) * 100.0) / 100.0,
                                      std::round((start.y - 10.0) * 100.0) / 100.0,
                                      std::round((start.z + 15.0) * 100.0) / 100.0,
                                      std::round(state.a * 100.0) / 100.0,
                                      std::round(state.b * 100.0) / 100.0,
                                      std::round(state.c * 100.0) / 100.0};
    const std::vector<std::uint16_t> poseRegisters = Hundredths(pose);
    ASSERT_EQ(modbus_write_registers(**m_Client, 130, static_cast<int>(poseRegisters.size()), poseRegisters.data()),
              static_cast<int>(poseRegisters.size()));
    Coil(101, 0);
    Coil(102, 0);
    Coil(100, 0);
    Coil(100, 1);
    Tick();
    ASSERT_EQ(m_Robot->GetMoveToIPO().GetRunState(), Zorvan::Programs::IPO::RUNNING);
    ASSERT_TRUE(TickUntilMoveToStopped());
    Tick(3);
    state = Published();
    const DataTypes::Vector3 end = state.tcp.GetTranslation();
    EXPECT_NEAR(end.x, pose[0], 1e-3);
    EXPECT_NEAR(end.y, pose[1], 1e-3);
    EXPECT_NEAR(end.z, pose[2], 1e-3);
    // Angles compare on the circle: 180 and -180 are one orientation.
    const auto angleGap = [](double a, double b) { return std::abs(std::remainder(a - b, 360.0)); };
    EXPECT_LT(angleGap(state.a, pose[3]), 1e-3) << state.a;
    EXPECT_LT(angleGap(state.b, pose[4]), 1e-3) << state.b;
    EXPECT_LT(angleGap(state.c, pose[5]), 1e-3) << state.c;
}

// The signal and output blocks read what the robot master published with
// its next cycle, whoever changed them.
TEST_F(BoundRobot, SignalAndOutputBlocksReadBackAfterTheNextCycle)
{
    m_Robot->SetGlobalSignal(12, true);
    m_Robot->SetManualDOut(3, true);
    Tick(2);
    const auto bits = [&](int start, int count) {
        std::vector<std::uint8_t> values(static_cast<std::size_t>(count));
        EXPECT_EQ(modbus_read_bits(**m_Client, start, count, values.data()), count);
        std::vector<int> set;
        for (int k = 0; k < count; ++k)
            if (values[static_cast<std::size_t>(k)])
                set.push_back(start + k);
        return set;
    };
    EXPECT_TRUE(Eventually([&] {
        Tick();
        return bits(200, 100) == std::vector<int>{212} && bits(300, 64) == std::vector<int>{303};
    })) << ::testing::PrintToString(bits(200, 100))
        << " " << ::testing::PrintToString(bits(300, 64));
    m_Robot->SetGlobalSignal(12, false);
    m_Robot->SetManualDOut(3, false);
    EXPECT_TRUE(Eventually([&] {
        Tick();
        return bits(200, 100).empty() && bits(300, 64).empty();
    }));
}

// 262..265 follow a running program: one program of three commands, the
// command being run, and 65535 once it has stopped.
TEST_F(BoundRobot, ARunningProgramShowsItsCountsAndIndex)
{
    std::ofstream(m_Root / "Data" / "Programs" / "three.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n"
           "  <Joint Nr=\"1\" AbortCondition=\"false\" a1=\"10\" a2=\"0\" a3=\"0\" a4=\"0\" a5=\"0\" a6=\"0\" "
           "velPercent=\"50\"/>\n"
           "  <Joint Nr=\"2\" AbortCondition=\"false\" a1=\"20\" a2=\"0\" a3=\"0\" a4=\"0\" a5=\"0\" a6=\"0\" "
           "velPercent=\"50\"/>\n"
           "  <Joint Nr=\"3\" AbortCondition=\"false\" a1=\"30\" a2=\"0\" a3=\"0\" a4=\"0\" a5=\"0\" a6=\"0\" "
           "velPercent=\"50\"/>\n"
           "</Program>\n";
    Enable();
    const auto counts = [&] {
        std::array<std::uint16_t, 4> values{};
        EXPECT_EQ(modbus_read_input_registers(**m_Client, 262, 4, values.data()), 4);
        return values;
    };
    EXPECT_EQ(counts()[0], 0);
    EXPECT_EQ(counts()[3], 65535) << "nothing runs";
    ASSERT_EQ(m_Robot->GetIPO().LoadProgramSynchronous("three.xml", false), 0);
    m_Robot->GetIPO().m_ReplayMode.store(Zorvan::Programs::IPO::SINGLE);
    m_Robot->StartProgram();
    Tick();
    ASSERT_EQ(m_Robot->GetIPO().GetRunState(), Zorvan::Programs::IPO::RUNNING);
    std::set<int> seen;
    for (int i = 0; i < 20000 && m_Robot->GetIPO().GetRunState() != Zorvan::Programs::IPO::STOPPED; ++i) {
        Tick();
        if (i % 25 != 0)
            continue;
        const int running = m_Robot->GetIPO().GetCurrentCommandIdx();
        const std::array<std::uint16_t, 4> now = counts();
        if (m_Robot->GetIPO().GetRunState() == Zorvan::Programs::IPO::STOPPED)
            break;
        EXPECT_EQ(now[0], 1) << "one program";
        EXPECT_EQ(now[1], 0) << "the main program is active";
        EXPECT_EQ(now[2], 3) << "its three commands";
        EXPECT_EQ(now[3], running);
        seen.insert(now[3]);
    }
    EXPECT_EQ(m_Robot->GetIPO().GetRunState(), Zorvan::Programs::IPO::STOPPED);
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2})) << "each command was seen running";
    EXPECT_EQ(counts()[3], 65535);
    EXPECT_NEAR(Published().targetJointPos[0], 30.0, 1e-3);
}

} // namespace
