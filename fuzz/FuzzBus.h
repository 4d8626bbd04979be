#pragma once
// A CAN interface without a bus for the QTX targets: frames go nowhere,
// received ones enter the real receive path (table, dump, hooks).

#include "hardware/can/CanInterface.h"

#include <atomic>

namespace ZorvanFuzz {

class FuzzBus : public Zorvan::Hardware::CANInterface {
public:
    FuzzBus() : CANInterface(2048) {}
    using CANInterface::WriteMessage;
    void WriteMessage(Zorvan::Hardware::CanId, unsigned, const std::uint8_t*) override {}
    void Disconnect() override { m_Connected = false; }
    bool IsConnected() const override { return m_Connected; }

protected:
    bool ConnectInternal() override
    {
        m_Connected = true;
        return true;
    }

private:
    std::atomic<bool> m_Connected{false};
};

} // namespace ZorvanFuzz
