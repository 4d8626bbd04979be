#pragma once
// Stands in for a bus when the simulated protocol runs: a connected flag and
// nothing else (no frames, no dump).

#include "hardware/can/HardwareInterface.h"

#include <atomic>

namespace Zorvan::Hardware {

class CANInterfaceSimulation : public IHardwareInterface {
public:
    bool Connect() override;
    void Disconnect() override;
    bool IsConnected() const override;
    void WriteMessageDump() override {}
    unsigned GetMessageDumpSize() const override { return 0; }
    void SetMessageDumpSize(unsigned) override {}

private:
    std::atomic<bool> m_Connected{false};
};

} // namespace Zorvan::Hardware
