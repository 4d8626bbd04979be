#pragma once
// The CAN bridge's rig: the simulated robot master drives the QTX protocol
// over the tests' CAN bus (its control cycle stays off), the server manager
// runs with the role-request rows and installs its bridge hook on the bus,
// and the protocol's receive hook is replaced by a counter.

#include "ManagerTestSupport.h"

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "support/hardware/TestCanBus.h"

namespace ZorvanTest {

// The QTX protocol on the tests' bus, saying when the CRI tells it that the
// system shuts down or asks for a module restart.
class RecordingQtx : public Zorvan::Hardware::HardwareProtocolQTXCANV2 {
public:
    explicit RecordingQtx(std::shared_ptr<TestCanBus> bus)
        : HardwareProtocolQTXCANV2(std::move(bus), Zorvan::Hardware::QTXCANVersion::V2)
    {
    }
    void SendShutDownSerial() override { Zorvan::Log::addInfo("TEST: shutdown serial"); }
    void RestartModules() override { Zorvan::Log::addInfo("TEST: restart modules"); }
};

class BridgeManagerTest : public ManagerTest {
protected:
    using CanMessage = Zorvan::Hardware::CanMessage;

    void SetUp() override
    {
        // The control cycle stays off: it would drive the QTX protocol.
        CRITest::SetUp();
        m_Bus->Connect();
        m_Robot->SetHardwareProtocol(std::make_shared<RecordingQtx>(m_Bus));
        Manager().m_IgnoreTimeout.store(true);
        StartManager(RoleRequestRows());
        // The protocol's receive hook, counting what reaches it.
        m_Bus->SetReceiveCallback([this](const CanMessage&) {
            ++m_ProtocolFrames;
            return true;
        });
    }
    void TearDown() override
    {
        Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::Normal);
        ManagerTest::TearDown();
        m_Bus->ClearReceiveCallback();
        m_Bus->ClearBridgeCallback();
    }

    std::shared_ptr<TestCanBus> m_Bus = std::make_shared<TestCanBus>();
    std::atomic<int> m_ProtocolFrames{0};
};

} // namespace ZorvanTest
