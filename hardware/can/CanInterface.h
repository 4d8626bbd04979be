#pragma once
// The CAN bus interface that the QTX and CANopen protocols talk to. It keeps
// the last frame received on every identifier (the last-message table),
// hands every received frame to the CAN-bridge hook (operation mode 2 only)
// and to the protocol's receive hook, and sends frames through the bus
// driver that derives from it (SocketCAN, or the in-process bus of tests).
//
// Threads (the tags of hardware/HardwareProtocol.h): ConsumeReceivedMessage
// runs on the [bus reader] and is the only writer of the table.
// GetLastMessage and WriteMessage run on the [tick] and on [front end]s:
// both are bounded and allocation-free. Each table entry is a sequence lock (a writer makes its
// counter odd, stores, makes it even again; a reader retries while the
// counter is odd or has moved), so a reader never copies a half-written
// frame and never waits for a lock. The hooks are guarded by a mutex that
// the reader holds while it runs them: clearing a hook waits for a running
// call to end, so a protocol can clear its hook in its destructor.

#include "core/Clock.h"
#include "hardware/OperationModeSource.h"
#include "hardware/can/CanMessage.h"
#include "hardware/can/HardwareInterface.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Zorvan::Hardware {

extern template class THardwareInterface<CanMessage>;

class CANInterface : public THardwareInterface<CanMessage> {
public:
    using TimePoint = Message::TimePoint;
    // Gets every received frame; the bridge hook returns true when it has
    // taken the frame, so that the protocol does not see it.
    using ReceiveCallback = std::function<bool(const CanMessage&)>;
    using ClockFunction = Zorvan::ClockFunction;

    // Dump off, start and connect time now, no hooks, a table of tableSize
    // entries (2048 covers every standard identifier).
    explicit CANInterface(unsigned tableSize);
    ~CANInterface() override;

    // Renews the connect time (older table entries are no longer reported),
    // then opens the bus through ConnectInternal.
    bool Connect() final;
    // The number in decimal; bus drivers name their error numbers.
    std::string TranslateErrorCode(int code) const override;

    // [setup] (not while frames are received): n entries, entry j holding
    // identifier j, length 8, bytes 0x80, stamped 10 s ago.
    void SetMessageBufferSize(unsigned n);
    unsigned GetMessageBufferSize() const { return m_LastMessageCount; }

    // [tick] the newest frame on this identifier received since the last
    // Connect; false when there is none or the bus is not connected.
    // Identifier negative or beyond the table: std::invalid_argument
    // "invalid message id!".
    bool GetLastMessage(CanId id, CanMessage& out) const;
    // The same, and a number that changes with every frame stored for the
    // identifier (its entry's write count), so that a reader tells a new
    // frame from the one it read before even when both carry one stamp.
    bool GetLastMessage(CanId id, CanMessage& out, std::uint32_t& writes) const;

    // [tick, front end] send one frame; failures are the driver's log
    // lines, never exceptions or waits.
    void WriteMessage(const CanMessage& message);
    void WriteMessage(CanId id, unsigned length, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                      std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7);
    virtual void WriteMessage(CanId id, unsigned length, const std::uint8_t* data) = 0;

    // [bus reader] the receive path, called by the driver's reader for every frame:
    // table (standard identifiers only), dump, bridge hook in operation mode
    // 2, then the protocol's hook. A hook's exception is logged, never passed
    // on.
    void ConsumeReceivedMessage(const CanMessage& message);

    // [setup] install or clear the hooks. Clearing waits for a running call
    // of the hook to end. Never call these from inside a hook. A receive
    // hook installed with an owner is cleared by the owner's form only while
    // it is still that owner's: a later owner's hook stays.
    void SetReceiveCallback(ReceiveCallback callback, const void* owner = nullptr);
    void ClearReceiveCallback();
    void ClearReceiveCallback(const void* owner);
    void SetBridgeCallback(ReceiveCallback callback);
    void ClearBridgeCallback();

    // [setup] The operation mode the bridge hook waits for: the robot
    // master installs its source; without one the mode is Normal.
    void SetOperationModeSource(OperationModeSource source) { m_OperationMode.Set(source); }

    // [setup] time source for frame stamps, the connect time and the
    // drivers' rate limits (core/Clock.h); the steady clock unless a test
    // replaces it before connecting. Now: [any].
    void SetClock(ClockFunction clock);
    TimePoint Now() const;

protected:
    // [setup, main loop] Opens the bus; true when connected.
    virtual bool ConnectInternal() = 0;

private:
    // One table entry: a frame packed into three words under a sequence
    // counter (odd while written).
    struct Slot {
        std::atomic<std::uint32_t> sequence{0};
        std::atomic<std::int64_t> stampNs{0};
        std::atomic<std::uint64_t> idAndLength{0}; // identifier (low 32 bits), length (high)
        std::atomic<std::uint64_t> data{0};
    };
    static void StoreSlot(Slot& slot, const CanMessage& message);

    std::unique_ptr<Slot[]> m_LastMessages;
    unsigned m_LastMessageCount = 0;
    std::atomic<std::int64_t> m_ConnectTimeNs{0};

    mutable std::mutex m_HookMutex; // held while a hook runs
    ReceiveCallback m_ReceiveCallback;
    const void* m_ReceiveOwner = nullptr;
    ReceiveCallback m_BridgeCallback;

    ClockFunction m_Clock;
    OperationModeInput m_OperationMode;

public:
    // [any] Whether a CAN-bridge hook is installed (diagnostics and tests).
    bool HasBridgeCallback() const;
};

} // namespace Zorvan::Hardware
