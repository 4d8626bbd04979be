/*
 * Connects the Modbus server to the robot in both directions. Requests reach the robot through
 * Binding, which forwards each ModbusRobotLink call to a RobotMaster, and the robot reaches the
 * server through two velocity hooks. BindRobotMaster sets up both, first the server's handler and
 * then the hooks. The link shares ownership of the robot, but the hooks hold a bare server
 * pointer, so UnbindRobotMaster has to run before the server is destroyed.
 */
#include "fieldbus/ModbusRobotBinding.h"

#include "fieldbus/ModbusRobotMap.h"
#include "fieldbus/ModbusServer.h"
#include "robot/RobotMaster.h"

#include <stdexcept>

namespace Zorvan::Modbus {

namespace {

// Holds no state besides the robot pointer, so every answer comes from the robot at the time of
// the call. The methods use that pointer without a null check; BindModbusRobot, the one place that
// creates a Binding, turns null away first.
class Binding final : public ModbusRobotLink {
public:
    explicit Binding(std::shared_ptr<RobotMaster> robot) : m_Robot(std::move(robot)) {}

    bool WaitForNewRobotState(std::chrono::nanoseconds timeout) override
    {
        return m_Robot->WaitForNewRobotState(timeout);
    }
    void UpdateRobotState(DataTypes::RobotState& out) const override { m_Robot->UpdateRobotState(out); }
    std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const override
    {
        return m_Robot->GetHardwareProtocol();
    }
    // Returns a reference, not a share of ownership; a caller that keeps the timer has to copy the
    // pointer.
    const std::shared_ptr<Timer>& GetTimer() const override { return m_Robot->GetTimer(); }
    int GetCycleTimeMs() const override { return m_Robot->GetCycleTimeMs(); }
    float GetWorkload() const override { return m_Robot->GetWorkload(); }
    bool IsZeroTorqueActive() const override { return m_Robot->IsZeroTorqueActive(); }
    bool IsZeroTorqueAllowed() const override { return m_Robot->IsZeroTorqueAllowed(); }
    bool IsMoving() const override { return m_Robot->IsMoving(); }
    float GetOverride() const override { return m_Robot->GetOverride(); }
    MotionType GetMotionMode() const override { return m_Robot->GetMotionMode(); }
    float GetVelocityE1() const override { return m_Robot->GetVelocityE1(); }
    float GetVelocityE2() const override { return m_Robot->GetVelocityE2(); }
    float GetVelocityE3() const override { return m_Robot->GetVelocityE3(); }

    // These references do not keep the robot alive, so they must not be held longer than the link
    // or another owner of the robot.
    Programs::IPO& GetIPO() override { return m_Robot->GetIPO(); }
    Programs::IPO& GetLogicIPO() override { return m_Robot->GetLogicIPO(); }
    Programs::IPO& GetMoveToIPO() override { return m_Robot->GetMoveToIPO(); }
    Programs::ProgramMemory& GetProgramMemory() override { return m_Robot->GetProgramMemory(); }

    void Reset() override { m_Robot->Reset(); }
    void EnableMotors(bool enable) override { m_Robot->EnableMotors(enable); }
    void ResetEnableMotors() override { m_Robot->ResetEnableMotors(); }
    void ReferenceAllJoints(bool withProgram) override { m_Robot->ReferenceAllJoints(withProgram); }
    void ReferenceJoint(Kinematic::AxisType type, unsigned index) override { m_Robot->ReferenceJoint(type, index); }
    // Takes the axis module itself, where the overload above picks the joint by type and index.
    // The pointer arrives by value and is moved on, which saves a second reference count change.
    void ReferenceJoint(std::shared_ptr<Hardware::AxisModule> axis, const std::string& name) override
    {
        m_Robot->ReferenceJoint(std::move(axis), name);
    }
    void ResetAllJointsToZero() override { m_Robot->ResetAllJointsToZero(); }
    void ReferenceAllWithProgram() override { m_Robot->ReferenceAllWithProgram(); }
    bool SetZeroTorqueMode(bool on) override { return m_Robot->SetZeroTorqueMode(on); }
    void StartProgram() override { m_Robot->StartProgram(); }
    void PauseProgram(Programs::IPO::StopReason reason) override { m_Robot->PauseProgram(reason); }
    void StopProgram(Programs::IPO::StopReason reason) override { m_Robot->StopProgram(reason); }
    void DeleteProgram(Programs::IPO::StopReason reason) override { m_Robot->DeleteProgram(reason); }
    void DeleteLogicProgram(Programs::IPO::StopReason reason) override { m_Robot->DeleteLogicProgram(reason); }
    void SetGlobalSignal(int n, bool on) override { m_Robot->SetGlobalSignal(n, on); }
    void SetManualDOut(int n, bool on) override { m_Robot->SetManualDOut(n, on); }
    void SetVelocityE1(float velocity) override { m_Robot->SetVelocityE1(velocity); }
    void SetVelocityE2(float velocity) override { m_Robot->SetVelocityE2(velocity); }
    void SetVelocityE3(float velocity) override { m_Robot->SetVelocityE3(velocity); }
    void SetOverride(float percent) override { m_Robot->SetOverride(percent); }
    void SetMotionMode(MotionType mode) override { m_Robot->SetMotionMode(mode); }

    // This and the four moves below go to the move-to IPO, not to the ones behind GetIPO and
    // GetLogicIPO. The link's interface has no place for the trailing arguments, so they are fixed
    // here for every Modbus move.
    void MoveLinear(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                    const std::array<float, 3>& external, float velocity) override
    {
        m_Robot->GetMoveToIPO().MoveLinear(position, orientation, external, velocity, "#base", -1.0f);
    }
    void MoveRelativeBase(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                          const std::array<float, 3>& external, float velocity) override
    {
        m_Robot->GetMoveToIPO().MoveRelativeBase(position, orientation, external, velocity, "#base", -1.0f);
    }
    // Unlike the two moves above, the tool-relative call takes no "#base" argument.
    void MoveRelativeTool(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                          const std::array<float, 3>& external, float velocity) override
    {
        m_Robot->GetMoveToIPO().MoveRelativeTool(position, orientation, external, velocity, -1.0f);
    }
    void MoveJoint(const std::array<float, 9>& joints, float velocity) override
    {
        m_Robot->GetMoveToIPO().MoveJoint(joints, velocity, -1.0f);
    }
    void MoveRelativeJoint(const std::array<float, 9>& joints, float velocity) override
    {
        m_Robot->GetMoveToIPO().MoveRelativeJoint(joints, velocity, -1.0f);
    }
    // Starting goes through the robot, while the moves above and StopMoveTo address the move-to
    // IPO directly.
    void StartMoveTo() override { m_Robot->StartMoveTo(nullptr); }
    // The MODBUS reason marks the stop as coming from this interface; callers cannot choose
    // another, as they can with StopProgram.
    void StopMoveTo() override { m_Robot->GetMoveToIPO().Stop(Programs::IPO::MODBUS, ""); }

private:
    std::shared_ptr<RobotMaster> m_Robot;
};

} // namespace

// A null robot gives a null link, so callers can test the result instead of meeting a failure on
// the first forwarded call.
std::shared_ptr<ModbusRobotLink> BindModbusRobot(std::shared_ptr<RobotMaster> robot)
{
    if (!robot)
        return nullptr;
    return std::make_shared<Binding>(std::move(robot));
}

void BindRobotMaster(ModbusServer& server, const std::shared_ptr<RobotMaster>& robot,
                     std::shared_ptr<MapHandler> handler)
{
    // Checked before anything is changed, so a failed call leaves the server and its present
    // handler as they were. It also means the default map below always gets a real link.
    if (!robot)
        throw std::invalid_argument("Modbus binding without a robot master");
    // A handler passed in is used as it is, and no link is created for it. Without one, a RobotMap
    // around a new Binding serves the tables. Init comes before the hooks, so if it throws, the
    // robot never gets a pointer to this server.
    server.Init(handler ? std::move(handler) : std::make_shared<RobotMap>(BindModbusRobot(robot)));
    // One pointer each: the functions keep it inline, so the cycle's calls
    // never allocate.
    ModbusServer* const target = &server;
    // The velocity goes by reference, so the server can change the robot's own variable, and the
    // server's result is returned to the robot.
    robot->SetModbusVelocityHooks([target](int n,
                                           float& velocity) { return target->GetExternalJointVelocity(n, velocity); },
                                  [target] { target->ResetExternalJointVelocities(); });
}

// Replaces both hooks with empty ones, which drops the robot's pointer to the server. The server's
// handler, and any link it holds, stays in place.
void UnbindRobotMaster(RobotMaster& robot) { robot.SetModbusVelocityHooks({}, {}); }

} // namespace Zorvan::Modbus
