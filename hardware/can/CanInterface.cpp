#include "hardware/can/CanInterface.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <cstring>
#include <stdexcept>
#include <thread>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {
std::int64_t ToNs(Message::TimePoint time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}
} // namespace

CANInterface::CANInterface(unsigned tableSize)
{
    m_ConnectTimeNs.store(ToNs(Now()));
    SetMessageBufferSize(tableSize);
}

CANInterface::~CANInterface() = default;

bool CANInterface::Connect()
{
    m_ConnectTimeNs.store(ToNs(Now()));
    return ConnectInternal();
}

std::string CANInterface::TranslateErrorCode(int code) const { return StringUtils::Format("%d", code); }

void CANInterface::SetMessageBufferSize(unsigned n)
{
    auto table = std::make_unique<Slot[]>(n);
    const TimePoint stamp = Now() - std::chrono::seconds(10);
    CanMessage::Data data;
    data.fill(0x80);
    for (unsigned j = 0; j < n; ++j) {
        // Identifiers beyond the standard range cannot be stored as frames;
        // their entries keep the empty identifier and are never reported.
        const CanId id = j < CanId::Count ? CanId(j) : CanId();
        StoreSlot(table[j], CanMessage(id, 8, data, stamp));
        // The filler is no frame: with a clock set after the table was made
        // its stamp may lie after a connect, and its bytes would read as a
        // module's reply (0x80808080 ticks, a target far out).
        table[j].sequence.store(0, std::memory_order_relaxed);
    }
    m_LastMessages = std::move(table);
    m_LastMessageCount = n;
}

void CANInterface::StoreSlot(Slot& slot, const CanMessage& message)
{
    // Take the entry: make the counter odd. Only the bus reader writes in
    // the system, but an exclusive take (acquiring the previous writer's
    // stores) keeps several writers (tests, emulators) safe.
    std::uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
    for (;;) {
        if ((sequence & 1u) == 0 &&
            slot.sequence.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed))
            break;
        if ((sequence & 1u) != 0) {
            std::this_thread::yield();
            sequence = slot.sequence.load(std::memory_order_relaxed);
        }
    }

    // Release stores: none of them becomes visible before the odd counter.
    std::uint64_t data = 0;
    std::memcpy(&data, message.GetData(), sizeof data);
    const std::uint64_t idAndLength =
        static_cast<std::uint32_t>(message.GetId().GetValue()) | static_cast<std::uint64_t>(message.GetLength()) << 32;
    slot.stampNs.store(ToNs(message.m_TimeStamp), std::memory_order_release);
    slot.idAndLength.store(idAndLength, std::memory_order_release);
    slot.data.store(data, std::memory_order_release);

    slot.sequence.store(sequence + 2, std::memory_order_release);
}

bool CANInterface::GetLastMessage(CanId id, CanMessage& out) const
{
    std::uint32_t writes = 0;
    return GetLastMessage(id, out, writes);
}

bool CANInterface::GetLastMessage(CanId id, CanMessage& out, std::uint32_t& writes) const
{
    if (id.GetValue() < 0 || static_cast<unsigned>(id.GetValue()) >= m_LastMessageCount)
        throw std::invalid_argument("invalid message id!");
    if (!IsConnected())
        return false;

    const Slot& slot = m_LastMessages[static_cast<unsigned>(id.GetValue())];
    std::int64_t stampNs;
    std::uint64_t idAndLength;
    std::uint64_t data;
    for (;;) {
        const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0) { // being written: the writer needs a few stores
            std::this_thread::yield();
            continue;
        }
        // Acquire loads: a value from a write in progress makes the counter
        // read below see that write's odd value (or a later one).
        stampNs = slot.stampNs.load(std::memory_order_acquire);
        idAndLength = slot.idAndLength.load(std::memory_order_acquire);
        data = slot.data.load(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) == before) {
            writes = before / 2;
            break;
        }
    }

    // Nothing received on it since the table was made, or since the last
    // connect.
    if (writes == 0 || stampNs < m_ConnectTimeNs.load())
        return false;
    CanMessage::Data bytes;
    std::memcpy(bytes.data(), &data, sizeof data);
    const auto storedId = static_cast<std::int32_t>(static_cast<std::uint32_t>(idAndLength));
    out = CanMessage(storedId >= 0 ? CanId(static_cast<unsigned>(storedId)) : CanId(),
                     static_cast<unsigned>(idAndLength >> 32), bytes, TimePoint(std::chrono::nanoseconds(stampNs)));
    return true;
}

void CANInterface::WriteMessage(const CanMessage& message)
{
    WriteMessage(message.GetId(), message.GetLength(), message.GetData());
}

void CANInterface::WriteMessage(CanId id, unsigned length, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
                                std::uint8_t b3, std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7)
{
    const std::uint8_t data[CanMessage::MaxLength] = {b0, b1, b2, b3, b4, b5, b6, b7};
    WriteMessage(id, length, data);
}

void CANInterface::ConsumeReceivedMessage(const CanMessage& message)
{
    const auto value = static_cast<unsigned>(message.GetId().GetValue());
    if (value < CanId::Count && value < m_LastMessageCount)
        StoreSlot(m_LastMessages[value], message);

    AddMessageToDump(message, 0, true);

    std::lock_guard lock(m_HookMutex);
    try {
        if (m_BridgeCallback && m_OperationMode.Get() == operationMode::CANBridge && m_BridgeCallback(message))
            return;
        if (m_ReceiveCallback)
            m_ReceiveCallback(message);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Exception during CAN receive: %s", e.what());
    } catch (...) {
        Log::instance()->addInternal(LogLevel::ERROR, "Exception during CAN receive: %s", "unknown exception");
    }
}

void CANInterface::SetReceiveCallback(ReceiveCallback callback, const void* owner)
{
    std::lock_guard lock(m_HookMutex);
    m_ReceiveCallback = std::move(callback);
    m_ReceiveOwner = owner;
}

void CANInterface::ClearReceiveCallback() { SetReceiveCallback(nullptr); }

void CANInterface::ClearReceiveCallback(const void* owner)
{
    std::lock_guard lock(m_HookMutex);
    if (m_ReceiveOwner != owner)
        return;
    m_ReceiveCallback = nullptr;
    m_ReceiveOwner = nullptr;
}

void CANInterface::SetBridgeCallback(ReceiveCallback callback)
{
    std::lock_guard lock(m_HookMutex);
    m_BridgeCallback = std::move(callback);
}

void CANInterface::ClearBridgeCallback() { SetBridgeCallback(nullptr); }

bool CANInterface::HasBridgeCallback() const
{
    std::lock_guard lock(m_HookMutex);
    return static_cast<bool>(m_BridgeCallback);
}

void CANInterface::SetClock(ClockFunction clock) { m_Clock = std::move(clock); }

CANInterface::TimePoint CANInterface::Now() const { return ClockNow(m_Clock); }

} // namespace Zorvan::Hardware
