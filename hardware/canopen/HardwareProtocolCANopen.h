#pragma once
// The hardware protocol for CANopen drives (CiA 402) and I/O modules
// (CiA 401). So far only what the robot master needs to build one from the
// robot file: the constructor with the bus and the motion profile, and the
// default digital input and output counts (10 and 10). It has no modules
// yet, sends nothing, installs no receive hook and starts no thread.
//
// Threads: as HardwareProtocol; nothing here takes a lock.

#include "hardware/HardwareProtocol.h"
#include "hardware/can/CanInterface.h"
#include "hardware/canopen/AxisModuleCanOpen.h"

#include <memory>

namespace Zorvan::Hardware {

class HardwareProtocolCANopen : public HardwareProtocol {
public:
    // A null interface throws std::invalid_argument.
    HardwareProtocolCANopen(std::shared_ptr<CANInterface> interface, AxisModuleCanOpen::CANopenProfile profile);
    ~HardwareProtocolCANopen() override;

    AxisModuleCanOpen::CANopenProfile GetProfile() const { return m_Profile; }

    // [setup] stores the names.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath) override;
    std::shared_ptr<IHardwareInterface> GetInterface() override;
    // [tick] no axes or modules yet: std::out_of_range.
    std::shared_ptr<AxisModule> GetRobotAxis(unsigned n) override;
    std::shared_ptr<DigitalIOModule> GetDigitalIOModule(unsigned n) override;
    unsigned GetRobotAxisCount() const override { return 0; }
    int GetDigitalInputCntDefault() const override { return 10; }
    int GetDigitalOutputCntDefault() const override { return 10; }
    // [tick]
    bool GetConnectionStatus() const override { return false; }
    void SetDigitalOutputs(const DigitalValues&) override {}
    void GetDigitalInputs(DigitalValues&) const override {}

private:
    std::shared_ptr<CANInterface> m_Interface;
    AxisModuleCanOpen::CANopenProfile m_Profile;
};

} // namespace Zorvan::Hardware
