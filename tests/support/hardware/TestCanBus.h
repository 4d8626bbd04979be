#pragma once
// An in-process CAN bus for the protocol tests and their module emulators.
// It is a CANInterface like the SocketCAN binding: frames the controller
// sends are recorded (and dumped) while connected, and silently dropped
// while not; frames that tests or emulators inject enter the same receive
// path the SocketCAN reader uses (table, dump, bridge hook, protocol hook).
// Like SocketCAN it does not echo the controller's own frames back.

#include "hardware/can/CanInterface.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace ZorvanTest {

class TestCanBus : public Zorvan::Hardware::CANInterface {
public:
    using CanId = Zorvan::Hardware::CanId;
    using CanMessage = Zorvan::Hardware::CanMessage;
    // Sees every frame the controller sends, after it has been recorded, on
    // the sender's thread and without a lock of the bus held: an emulator
    // may inject its reply at once or queue it.
    using SendHook = std::function<void(const CanMessage&)>;

    explicit TestCanBus(unsigned tableSize = 2048);
    ~TestCanBus() override;

    using CANInterface::WriteMessage;
    void WriteMessage(CanId id, unsigned length, const std::uint8_t* data) override;
    void Disconnect() override;
    bool IsConnected() const override;

    // A received frame, through the receive path; the short form stamps it
    // with the interface's clock.
    void Inject(const CanMessage& message);
    void Inject(CanId id, std::initializer_list<std::uint8_t> data);

    // Frames sent so far (oldest first); TakeSent also forgets them.
    std::vector<CanMessage> Sent() const;
    std::vector<CanMessage> TakeSent();
    void ClearSent();
    // Room for this many sent frames, so that recording them allocates
    // nothing (for allocation counts around a protocol's cycle).
    void ReserveSent(std::size_t count);

    // Returns once no other thread runs the hook it replaced, so that the
    // object behind that hook may go.
    void SetSendHook(SendHook hook);
    // Whether sent frames are recorded (true by default); a long run (a
    // benchmark) switches it off so the record does not grow.
    void SetRecordSent(bool record) { m_RecordSent = record; }
    // [tests] Time on the sending threads inside the send hook (an
    // emulator), less the receive path it calls back into through Inject:
    // what a benchmark subtracts as the emulator's share. Off by default
    // (two clock reads per hook call and per Inject while on).
    void SetMeterHook(bool on) { m_MeterHook = on; }
    std::chrono::nanoseconds HookTime() const { return std::chrono::nanoseconds(m_HookNs.load()); }
    // What the next Connect reports (true by default).
    void SetConnectResult(bool connects) { m_ConnectResult = connects; }
    int GetConnectCount() const { return m_ConnectCount; }

protected:
    bool ConnectInternal() override;

private:
    mutable std::mutex m_Mutex;
    std::vector<CanMessage> m_Sent;
    std::shared_ptr<const SendHook> m_SendHook; // copied per frame without allocating
    int m_HooksRunning = 0; // calls of a send hook not yet returned (under m_Mutex)
    std::condition_variable m_HookDone;
    std::atomic<bool> m_Connected{false};
    std::atomic<bool> m_RecordSent{true};
    std::atomic<bool> m_MeterHook{false};
    std::atomic<std::int64_t> m_HookNs{0};
    std::atomic<bool> m_ConnectResult{true};
    std::atomic<int> m_ConnectCount{0};
};

} // namespace ZorvanTest
