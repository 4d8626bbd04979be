#pragma once
// The robot side of the Modbus map: the map handler the application hands
// the server. It walks the map's tables (fieldbus/ModbusMapRows.h): fills
// the coil and discrete-input status bits, the input registers and the
// holding registers, and turns written coils and holding registers into
// calls of the robot link (fieldbus/ModbusRobotLink.h), the only way it
// reaches the robot. Tests hand it a link of their own to see the calls
// and to set the robot state. The control cycle reads the external-axis
// velocities through hooks BindRobotMaster installs
// (fieldbus/ModbusRobotBinding.h).
//
// Threads: [listener] ReadBits, WriteCoil and the register handlers, one
// at a time; they share scratch storage, so a read allocates nothing
// (apart from names, texts and program variables). [state thread]
// WaitForNewCycle, with scratch of its own.

#include "core/RobotState.h"
#include "fieldbus/ModbusMapHandler.h"
#include "fieldbus/ModbusMapRows.h"
#include "fieldbus/ModbusRobotLink.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace Zorvan::Modbus {

class RobotMap : public MapHandler {
public:
    // Input register 0..2: product number and version; 3 the map version.
    static constexpr std::uint16_t ProductNumber = 980;
    static constexpr std::uint16_t MajorVersion = 15;
    static constexpr std::uint16_t MinorVersion = 0;

    explicit RobotMap(std::shared_ptr<ModbusRobotLink> robot);
    ~RobotMap() override = default;

    // ---- MapHandler ------------------------------------------------------------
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

    // ---- What the rows' operations share [listener] ---------------------------------
    // The modules' error word, gathered once per bit read.
    std::uint32_t RequestErrorWord(MapScope& scope);
    // A program variable no program made: one DEBUG line per request while
    // the server logs its requests.
    void MissingVariable(const char* name);
    // Scratch texts.
    std::string& Name() { return m_Name; }
    std::string& Text() { return m_Text; }

private:
    MapScope Scope(ModbusServer& server, const Tables& tables);
    void Encode(MapScope& scope, const RegisterRow& row, unsigned index, std::uint16_t* registers);
    bool FillRegister(MapScope& scope, std::span<const RegisterRow> rows, std::uint16_t* registers,
                      std::uint16_t address, std::uint16_t& last);
    // logMissing: the server's request logging is on, so a missing
    // variable gets its line.
    void ReadRegisters(ModbusServer& server, const Tables& tables, std::uint16_t start, int count, bool input,
                       bool logMissing);
    std::uint16_t WriteRegister(MapScope& scope, std::uint16_t address);

    std::shared_ptr<ModbusRobotLink> m_Robot;
    // Listener scratch. The protocol is fetched once per request: the
    // robot master hands it out under the lock its cycle try-locks.
    std::shared_ptr<Hardware::HardwareProtocol> m_Protocol;
    DataTypes::RobotState m_State;
    bool m_MissingLogged = false;
    bool m_ErrorWordRead = false;
    std::uint32_t m_ErrorWord = 0;
    std::string m_Name;
    std::string m_Text;
    // State-thread scratch.
    DataTypes::RobotState m_CycleState;
};

} // namespace Zorvan::Modbus
