/*
 * Lets a test call the Modbus map's table handlers directly on register tables it owns, with no
 * socket, and then check the robot operations they caused. A handler call goes from the fixture to
 * the map and from there to the recording link. The link answers queries either from fields the
 * test sets or from a real robot master, and turns commands into lines of text, passing only a few
 * of them on. SetUp must run first, since the fixture's helpers reach through the robot, map and
 * mapping it creates.
 */
#pragma once
// The robot map on the simulated six-axis arm: a root folder with the arm's
// robot file and a program tree, the robot master built from it, a map
// over a link that records the robot operations it calls and gives a robot
// state the test sets, and a mapping of the server's sizes for the table
// tests.

#include "config/StateSingleton.h"
#include "fieldbus/ModbusRobotBinding.h"
#include "fieldbus/ModbusRobotMap.h"
#include "fieldbus/ModbusServer.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "robot/RobotMaster.h"

#include "ModbusTestSupport.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZorvanTest {

// The robot link of the real robot master, recording every command as a
// line of text; the state, workload, external velocities and zero-torque
// mode come from fields the test sets.
class RecordingLink : public Zorvan::ModbusRobotLink {
public:
    // Wraps the link that BindModbusRobot makes for the robot master, so forwarded calls take the
    // same way as without recording.
    explicit RecordingLink(const std::shared_ptr<Zorvan::RobotMaster>& robot)
        : m_Robot(Zorvan::Modbus::BindModbusRobot(robot))
    {
    }

    // SetState and UpdateRobotState guard this with m_Mutex; use SetState when another thread may
    // be reading it.
    DataTypes::RobotState state;
    float workload = 0.0f;
    std::array<float, 3> velocities{};
    bool zeroTorque = false;

    // Returns a copy made under the lock, so the caller can go through it while further commands
    // are recorded.
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(m_Mutex);
        return m_Calls;
    }
    void ClearCalls()
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.clear();
    }
    void SetState(const DataTypes::RobotState& s)
    {
        std::lock_guard lock(m_Mutex);
        state = s;
    }

    // Reads.
    bool WaitForNewRobotState(std::chrono::nanoseconds timeout) override
    {
        // This waits on the real robot master. SetState does not end the wait; it only changes
        // what UpdateRobotState hands out afterwards.
        return m_Robot->WaitForNewRobotState(timeout);
    }
    void UpdateRobotState(DataTypes::RobotState& out) const override
    {
        std::lock_guard lock(m_Mutex);
        out = state;
    }
    std::shared_ptr<Zorvan::Hardware::HardwareProtocol> GetHardwareProtocol() const override
    {
        return m_Robot->GetHardwareProtocol();
    }
    const std::shared_ptr<Zorvan::Timer>& GetTimer() const override { return m_Robot->GetTimer(); }
    int GetCycleTimeMs() const override { return m_Robot->GetCycleTimeMs(); }
    float GetWorkload() const override { return workload; }
    bool IsZeroTorqueActive() const override { return zeroTorque; }
    // Fixed to true, whatever the robot master would answer, so a zero-torque request is not
    // refused here.
    bool IsZeroTorqueAllowed() const override { return true; }
    bool IsMoving() const override { return m_Robot->IsMoving(); }
    float GetOverride() const override { return m_Robot->GetOverride(); }
    Zorvan::MotionType GetMotionMode() const override { return m_Robot->GetMotionMode(); }
    float GetVelocityE1() const override { return velocities[0]; }
    float GetVelocityE2() const override { return velocities[1]; }
    float GetVelocityE3() const override { return velocities[2]; }
    Zorvan::Programs::IPO& GetIPO() override { return m_Robot->GetIPO(); }
    Zorvan::Programs::IPO& GetLogicIPO() override { return m_Robot->GetLogicIPO(); }
    Zorvan::Programs::IPO& GetMoveToIPO() override { return m_Robot->GetMoveToIPO(); }
    Zorvan::Programs::ProgramMemory& GetProgramMemory() override { return m_Robot->GetProgramMemory(); }

    // Commands: recorded; override and motion mode reach the robot master.
    void Reset() override { Record("Reset"); }
    // A bool prints as 1 or 0, so enabling gives "EnableMotors 1" and disabling "EnableMotors 0".
    void EnableMotors(bool enable) override { Record("EnableMotors " + std::to_string(enable)); }
    void ResetEnableMotors() override { Record("ResetEnableMotors"); }
    void ReferenceAllJoints(bool withProgram) override { Record("ReferenceAllJoints " + std::to_string(withProgram)); }
    void ReferenceJoint(Zorvan::Kinematic::AxisType type, unsigned index) override
    {
        // The index is recorded as it came, without adding one: an external axis with index 0
        // gives "ReferenceJoint E0", any other type with index 2 gives "ReferenceJoint A2".
        Record(std::string("ReferenceJoint ") + (type == Zorvan::Kinematic::AxisType::External ? "E" : "A") +
               std::to_string(index));
    }
    // A tool axis, by its place among the protocol's tool axes.
    void ReferenceJoint(std::shared_ptr<Zorvan::Hardware::AxisModule> axis, const std::string&) override
    {
        const auto protocol = m_Robot->GetHardwareProtocol();
        // Axes are compared by pointer identity, and the number recorded is the zero-based place.
        // Nothing is recorded when there is no protocol or the axis is not one of its tool axes,
        // so a test sees a wrong axis as a missing line.
        for (unsigned n = 0; protocol && n < protocol->GetToolAxisCount(); ++n)
            if (protocol->GetToolAxis(n) == axis)
                Record("ReferenceJoint T" + std::to_string(n));
    }
    void ResetAllJointsToZero() override { Record("ResetAllJointsToZero"); }
    void ReferenceAllWithProgram() override { Record("ReferenceAllWithProgram"); }
    bool SetZeroTorqueMode(bool on) override
    {
        // The robot master is not told. The field alone changes, so IsZeroTorqueActive reports the
        // new mode at the next read.
        Record("SetZeroTorqueMode " + std::to_string(on));
        zeroTorque = on;
        return true;
    }
    // Starting, pausing and stopping are recorded only; the robot master's program state does not
    // change through them. The stop reason prints as its enum number.
    void StartProgram() override { Record("StartProgram"); }
    void PauseProgram(Zorvan::Programs::IPO::StopReason reason) override
    {
        Record("PauseProgram " + std::to_string(reason));
    }
    void StopProgram(Zorvan::Programs::IPO::StopReason reason) override
    {
        Record("StopProgram " + std::to_string(reason));
    }
    void DeleteProgram(Zorvan::Programs::IPO::StopReason reason) override
    {
        // Unlike stopping, deleting is also carried out on the robot master, so later reads of its
        // program state see the result. Record has released the mutex by the time the robot master
        // is called.
        Record("DeleteProgram " + std::to_string(reason));
        m_Robot->DeleteProgram(reason);
    }
    void DeleteLogicProgram(Zorvan::Programs::IPO::StopReason reason) override
    {
        Record("DeleteLogicProgram " + std::to_string(reason));
        m_Robot->DeleteLogicProgram(reason);
    }
    void SetGlobalSignal(int n, bool on) override
    {
        Record("SetGlobalSignal " + std::to_string(n) + " " + std::to_string(on));
    }
    void SetManualDOut(int n, bool on) override
    {
        Record("SetManualDOut " + std::to_string(n) + " " + std::to_string(on));
    }
    // The set-point as the robot master keeps it.
    void SetVelocityE1(float velocity) override { SetVelocity(0, velocity); }
    void SetVelocityE2(float velocity) override { SetVelocity(1, velocity); }
    void SetVelocityE3(float velocity) override { SetVelocity(2, velocity); }
    // Override and motion mode leave no line in Calls. A test checks them through GetOverride and
    // GetMotionMode, which ask the same robot master.
    void SetOverride(float percent) override { m_Robot->SetOverride(percent); }
    void SetMotionMode(Zorvan::MotionType mode) override { m_Robot->SetMotionMode(mode); }
    void MoveLinear(const DataTypes::Vector3& p, const DataTypes::Vector3& o, const std::array<float, 3>& e,
                    float v) override
    {
        // Ten numbers in a fixed order: x, y, z of p, then of o, the three values of e and last v.
        // The two relative moves below use the same order, so expected lines differ only in their
        // first word.
        Record("MoveLinear " + Numbers({p.x, p.y, p.z, o.x, o.y, o.z, e[0], e[1], e[2], v}));
    }
    void MoveRelativeBase(const DataTypes::Vector3& p, const DataTypes::Vector3& o, const std::array<float, 3>& e,
                          float v) override
    {
        Record("MoveRelativeBase " + Numbers({p.x, p.y, p.z, o.x, o.y, o.z, e[0], e[1], e[2], v}));
    }
    void MoveRelativeTool(const DataTypes::Vector3& p, const DataTypes::Vector3& o, const std::array<float, 3>& e,
                          float v) override
    {
        Record("MoveRelativeTool " + Numbers({p.x, p.y, p.z, o.x, o.y, o.z, e[0], e[1], e[2], v}));
    }
    void MoveJoint(const std::array<float, 9>& j, float v) override
    {
        // Also ten numbers: the nine joint values in array order, then v.
        Record("MoveJoint " + Numbers({j[0], j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8], v}));
    }
    void MoveRelativeJoint(const std::array<float, 9>& j, float v) override
    {
        Record("MoveRelativeJoint " + Numbers({j[0], j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8], v}));
    }
    void StartMoveTo() override { Record("StartMoveTo"); }
    void StopMoveTo() override { Record("StopMoveTo"); }

private:
    void SetVelocity(int n, float velocity)
    {
        // Here n counts from zero but the recorded name counts from one: SetVelocity(1, 12.5)
        // stores velocities[1] and records "SetVelocityE2 12.5". The stored value is what
        // GetVelocityE2 then returns; the robot master does not get it.
        velocities[static_cast<std::size_t>(n)] = velocity;
        Record("SetVelocityE" + std::to_string(n + 1) + " " + Number(velocity));
    }
    static std::string Number(double value)
    {
        char text[32];
        // The %g format keeps six significant digits and drops trailing zeros, so 100.0 gives
        // "100" and a float 0.1 gives "0.1" in spite of its rounding error as a double.
        std::snprintf(text, sizeof text, "%g", value);
        return text;
    }
    static std::string Numbers(std::initializer_list<double> values)
    {
        std::string text;
        // The space goes in front of each value but the first, so 1, 2.5 and 0 give "1 2.5 0" with
        // none at the end.
        for (double value : values)
            text += (text.empty() ? "" : " ") + Number(value);
        return text;
    }
    void Record(const std::string& call)
    {
        // The mutex is not recursive, so Record must not be called with it already held.
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back(call);
    }
    std::shared_ptr<Zorvan::ModbusRobotLink> m_Robot;
    // Mutable because UpdateRobotState is const and still has to lock it.
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
};

// Holds one robot, link and map per test. The server is not started here; its instance serves as
// an argument of the handlers and as the carrier of the save hook.
class RobotMapTest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        Zorvan::Modbus::ModbusServer::ResetInstance();
        // The root path lives in a singleton shared by the whole process, so the old value is kept
        // for TearDown to put back.
        m_OldRoot = Zorvan::StateSingleton::Instance().m_RootPath;
        Zorvan::StateSingleton::Instance().m_RootPath = m_Root.Path();
        // The test works on a copy, so changes below its root do not reach the source data. It
        // must be in place before Init, which sets the robot up from it.
        std::filesystem::copy(TestDataPath("fieldbus/Data"), m_Root / "Data", std::filesystem::copy_options::recursive);
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        m_Robot->Init("Arm", "Arm6", "Arm6.xml");
        m_Link = std::make_shared<RecordingLink>(m_Robot);
        m_Map = std::make_shared<Zorvan::Modbus::RobotMap>(m_Link);
        m_Mapping = Zorvan::Modbus::Mapping::Create(Zorvan::Modbus::ModbusServer::CoilCount,
                                                    Zorvan::Modbus::ModbusServer::DiscreteInputCount,
                                                    Zorvan::Modbus::ModbusServer::HoldingRegisterCount,
                                                    Zorvan::Modbus::ModbusServer::InputRegisterCount);
        // The hook captures the fixture, so the server must not call it once the fixture is gone;
        // TearDown shuts the server down and resets it first.
        Server().SetSaveProjectHook([this] {
            ++m_Saves;
            return true;
        });
        // Drops the lines logged during set-up, so a test counts only its own.
        m_Log.Clear();
    }
    void TearDown() override
    {
        Server().Shutdown();
        Zorvan::Modbus::ModbusServer::ResetInstance();
        // Released from the outside in: the map uses the link and the link uses the robot. The
        // root path is restored only after all three are let go.
        m_Map.reset();
        m_Link.reset();
        m_Robot.reset();
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        SeriousFailTest::TearDown();
    }
    static Zorvan::Modbus::ModbusServer& Server() { return Zorvan::Modbus::ModbusServer::Instance(); }
    Zorvan::Hardware::HardwareProtocol& Protocol() { return *m_Robot->GetHardwareProtocol(); }
    const Zorvan::Modbus::Tables& T() const { return m_Mapping->GetTables(); }
    std::uint16_t* IR() const { return T().inputRegisters; }
    std::uint16_t* HR() const { return T().holdingRegisters; }

    // The table handlers on the test's own mapping.
    void ReadInput(unsigned start, int count)
    {
        m_Map->ReadInputRegisters(Server(), T(), static_cast<std::uint16_t>(start), count);
    }
    void ReadHolding(unsigned start, int count)
    {
        m_Map->ReadHoldingRegisters(Server(), T(), static_cast<std::uint16_t>(start), count);
    }
    void WriteHolding(unsigned start, const std::vector<std::uint16_t>& values)
    {
        // The handler receives just a start and a count, so the values must be in the table before
        // the call. WriteHolding(10, {7, 8}) sets registers 10 and 11 and passes start 10, count
        // 2. The range must fit in the table, as the copy checks no bounds.
        std::copy(values.begin(), values.end(), HR() + start);
        m_Map->WriteHoldingRegisters(Server(), T(), static_cast<std::uint16_t>(start), static_cast<int>(values.size()));
    }
    void ReadBits(unsigned start, int count, Zorvan::Modbus::BitTable table = Zorvan::Modbus::BitTable::DiscreteInputs)
    {
        m_Map->ReadBits(T(), table, static_cast<std::uint16_t>(start), count);
    }
    // Six robot axes, one external, two tool axes, two I/O modules.
    void AddModules()
    {
        Zorvan::Hardware::ExternalAxis external;
        external.m_CanId = 112;
        external.m_GearScale = 100;
        external.m_MotionMode = Zorvan::Hardware::ExternalAxis::Velocity;
        Protocol().AddExternalJoint(external, -1);
        Protocol().AddTool(Zorvan::Hardware::DeviceID(128u), 1, 0, -1);
        Protocol().AddTool(Zorvan::Hardware::DeviceID(144u), 1, 0, -1);
        Protocol().AddDIOModule(Zorvan::Hardware::DeviceID(160u), 16, 16, -1);
        Protocol().AddDIOModule(Zorvan::Hardware::DeviceID(176u), 16, 16, -1);
        // The bounds follow from the modules: 6 + 1 + 2 + 2 = 11 in all, of which the first 6 + 1
        // + 2 = 9 are axes. A module added above needs them raised. Every module starts without an
        // error and every axis unreferenced, so a test sets just what it examines.
        for (unsigned n = 0; n < 11; ++n) {
            Protocol().GetModule(n)->m_ErrorCode.store(Zorvan::Hardware::JointErrorCode::NoError);
            if (n < 9)
                Protocol().GetAxis(n)->m_Referenced.store(false);
        }
    }
    // A text area as pymodbus or a PLC would write it.
    static std::vector<std::uint16_t> Text(const std::string& text, bool swapped)
    {
        // The area is 32 registers long whatever the text, and starts zeroed. Handing it to
        // WriteHolding therefore passes a count of 32 even for a short text.
        std::vector<std::uint16_t> registers(32);
        Zorvan::Modbus::ModbusServer::StringToRegisters(text, registers.data(), 32, swapped);
        return registers;
    }

    // Declared first and so destroyed last, after the members that were built from its contents.
    TempDir m_Root{"root"};
    std::filesystem::path m_OldRoot;
    std::shared_ptr<Zorvan::RobotMaster> m_Robot;
    std::shared_ptr<RecordingLink> m_Link;
    std::shared_ptr<Zorvan::Modbus::RobotMap> m_Map;
    std::unique_ptr<Zorvan::Modbus::Mapping> m_Mapping;
    // Counts calls of the save hook; atomic, so calls from a thread other than the test's are
    // counted correctly.
    std::atomic<int> m_Saves{0};
    LogWatcher m_Log;
};

} // namespace ZorvanTest
