#pragma once
// The robot side of the Modbus map: the robot link the application hands
// the server. It fills the coil and discrete-input status bits, the input
// registers and the holding registers from the robot master, and turns
// written coils and holding registers into robot-master, interpreter and
// program-memory calls.
//
// Every call into the robot goes through one of the protected virtual
// operations below, named after the robot master's own, which by default
// call the robot master. Tests derive from the map to see the calls and
// to hand it a robot state of their own. The control cycle reads the
// external-axis velocities through hooks BindRobotMaster installs
// (fieldbus/ModbusRobotBinding.h).
//
// Threads: [listener] ReadBits, WriteCoil and the register handlers, one
// at a time; they share scratch storage, so a read allocates nothing
// (apart from names, texts and program variables). [state thread]
// WaitForNewCycle, with scratch of its own.

#include "core/RobotState.h"
#include "fieldbus/ModbusRobotLink.h"
#include "programs/IPO.h"
#include "robot/RobotMaster.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace Zorvan::Hardware {
class HardwareProtocol;
}

namespace Zorvan::Modbus {

class RobotMap : public RobotLink {
public:
    // Input register 0..2: product number and version; 3 the map version.
    static constexpr std::uint16_t ProductNumber = 980;
    static constexpr std::uint16_t MajorVersion = 15;
    static constexpr std::uint16_t MinorVersion = 0;

    explicit RobotMap(std::shared_ptr<RobotMaster> robot);
    ~RobotMap() override = default;

    // ---- RobotLink ------------------------------------------------------------
    bool WaitForNewCycle(std::chrono::milliseconds timeout, int& kinematicState) override;
    void SetModbusVariablesEnabled(bool enabled) override;
    void ReadBits(const Tables& tables, BitTable table, std::uint16_t start, int count) override;
    std::uint16_t WriteCoil(ModbusServer& server, const Tables& tables, std::uint16_t address,
                            std::uint16_t lastAddress) override;
    void ReadInputRegisters(ModbusServer& server, const Tables& tables, std::uint16_t start, int count) override;
    void ReadHoldingRegisters(ModbusServer& server, const Tables& tables, std::uint16_t start, int count) override;
    void WriteHoldingRegisters(ModbusServer& server, const Tables& tables, std::uint16_t start, int count) override;

    // ---- Conversions of the maps (saturating, NaN gives 0) -----------------------
    // x N products truncated toward zero into a signed 32-bit value.
    static std::int32_t ToInt32(double value);
    // The same into an unsigned 32-bit value, negative products giving 0.
    static std::uint32_t ToUInt32(double value);
    // A program variable's number: rounded half away from zero, unsigned.
    static std::uint32_t RoundToUInt32(double value);
    // A 32-bit value into two registers, low word first, and back.
    static void PutInt32(std::uint16_t* registers, std::int32_t value);
    static std::int32_t GetInt32(const std::uint16_t* registers);
    // The selected browser entry without its leading folders (a folder
    // keeps its trailing "/").
    static std::string BrowserShortName(const std::string& entry);

protected:
    // ---- Robot operations the map uses [listener unless said] -------------------
    // Reads.
    virtual void CopyRobotState(DataTypes::RobotState& out); // [listener, state thread]
    virtual std::shared_ptr<Hardware::HardwareProtocol> GetProtocol();
    virtual bool IsZeroTorqueActive();
    virtual bool IsZeroTorqueAllowed();
    virtual bool IsMoving();
    virtual float GetWorkload();
    // n = 0..2 for E1..E3.
    virtual float GetVelocityExternal(int n);
    // Commands.
    virtual void Reset();
    virtual void EnableMotors(bool enable);
    virtual void ResetEnableMotors();
    virtual void ReferenceAllJoints(bool withProgram);
    // index from 0 within its kind of axis.
    virtual void ReferenceRobotJoint(unsigned index);
    virtual void ReferenceExternalJoint(unsigned index);
    virtual void ReferenceToolAxis(unsigned index);
    virtual void ResetAllJointsToZero();
    virtual void ReferenceAllWithProgram();
    virtual bool SetZeroTorqueMode(bool on);
    virtual void StartProgram();
    virtual void PauseProgram(Programs::IPO::StopReason reason);
    virtual void StopProgram(Programs::IPO::StopReason reason);
    virtual void SetGlobalSignal(int n, bool on);
    virtual void SetManualDOut(int n, bool on);
    virtual void SetVelocityExternal(int n, float velocity);
    virtual void SetOverride(float percent);
    virtual void SetMotionMode(MotionType mode);
    // The move-to interpreter: the moves of the coil groups, then its start.
    virtual void MoveLinear(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                            const std::array<float, 3>& external, float velocity);
    virtual void MoveRelativeBase(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                                  const std::array<float, 3>& external, float velocity);
    virtual void MoveRelativeTool(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                                  const std::array<float, 3>& external, float velocity);
    virtual void MoveJoint(const std::array<float, 9>& joints, float velocity);
    virtual void MoveRelativeJoint(const std::array<float, 9>& joints, float velocity);
    virtual void StartMoveTo();
    virtual void StopMoveTo();

    RobotMaster& Robot() { return *m_Robot; }

private:
    // Coil and discrete-input map.
    void FillBit(std::uint8_t* bits, unsigned size, std::uint16_t address, std::uint16_t& last);
    std::uint32_t ModuleErrorWord(Hardware::HardwareProtocol* protocol);
    // The modules' error word, gathered once per bit read.
    std::uint32_t RequestErrorWord();
    void FillReferenced(std::uint8_t* bits, unsigned size, unsigned first, bool withTools);
    void CartesianMoveTo(const Tables& tables, std::uint16_t coil);
    void JointMoveTo(const Tables& tables, std::uint16_t coil);

    // Register maps.
    bool FillInputRegister(const Tables& tables, std::uint16_t address, std::uint16_t& last);
    // logMissing: the server's request logging is on, so a missing
    // variable gets its line.
    void ReadRegisters(const Tables& tables, std::uint16_t start, int count, unsigned tableSize, const char* kind,
                       const char* handler, bool (RobotMap::*fill)(const Tables&, std::uint16_t, std::uint16_t&),
                       bool logMissing);
    bool FillHoldingRegister(const Tables& tables, std::uint16_t address, std::uint16_t& last);
    void FillModuleErrors(std::uint16_t* registers, unsigned first, unsigned areaSize,
                          const std::array<unsigned, 5>& groupSizes);
    void FillModuleValues(std::uint16_t* registers, unsigned first, const std::array<unsigned, 4>& groupSizes,
                          int which);
    void FillPose(std::uint16_t* registers);
    void FillJoints(std::uint16_t* registers);
    void MissingVariable(const char* name);
    void FillNumberVariable(std::uint16_t* registers, const char* prefix, int n);
    void FillPositionVariable(std::uint16_t* registers, const char* prefix, int n);
    void FillText(std::uint16_t* registers, const std::string& text, bool swapped);
    void WriteVelocityPair(const Tables& tables, int axis, std::uint16_t written);
    void WriteOverride(ModbusServer& server, std::uint16_t value);
    void WriteReplayMode(ModbusServer& server, std::uint16_t value);
    void WriteProgramName(ModbusServer& server, const Tables& tables, bool logic);
    void WritePositionSlot(const std::uint16_t* slot, int n);

    std::shared_ptr<RobotMaster> m_Robot;
    // Listener scratch. The protocol is fetched once per request: the
    // robot master hands it out under the lock its cycle try-locks.
    std::shared_ptr<Hardware::HardwareProtocol> m_Protocol;
    DataTypes::RobotState m_State;
    bool m_Swapped = false;
    bool m_MissingLogged = false;
    bool m_ErrorWordRead = false;
    std::uint32_t m_ErrorWord = 0;
    std::string m_Name;
    std::string m_Text;
    // State-thread scratch.
    DataTypes::RobotState m_CycleState;
};

} // namespace Zorvan::Modbus
