#pragma once
// Time-stamped bus messages: Message is the common base, CanMessage one
// classic CAN frame (identifier, data length 0 to 8, eight data bytes,
// receive or send time). Frames are plain values of fixed size: building,
// copying and reading one never allocates (ToString does).

#include "core/Clock.h"
#include "hardware/can/DeviceID.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace Zorvan::Hardware {

class Message {
public:
    using Clock = SteadyClock;
    using TimePoint = Clock::time_point;

    Message() = default;
    explicit Message(TimePoint timeStamp) : m_TimeStamp(timeStamp) {}
    Message(const Message&) = default;
    Message& operator=(const Message&) = default;
    virtual ~Message();

    // [any]
    virtual const std::uint8_t* GetData() const = 0;
    virtual unsigned GetLengthMax() const = 0;
    virtual unsigned GetLength() const = 0;
    virtual std::uint8_t operator[](unsigned n) const = 0;
    virtual std::uint8_t& operator[](unsigned n) = 0;
    virtual std::string ToString() const = 0;

    // Steady-clock now (or the given now) minus the time stamp.
    Clock::duration GetDurationSince() const;
    Clock::duration GetDurationSince(TimePoint now) const { return now - m_TimeStamp; }

    TimePoint m_TimeStamp{};
};

class CanMessage : public Message {
public:
    static constexpr unsigned MaxLength = 8;
    using Data = std::array<std::uint8_t, MaxLength>;

    // Identifier -1, length 0, all bytes 0, time stamp at the clock's epoch.
    CanMessage() = default;
    // Zeroes all eight bytes, then copies the first `length` of data (data
    // may be null for length 0). A length above 8 throws std::out_of_range
    // "invalid CAN message length".
    CanMessage(CanId id, unsigned length, const Data& data, TimePoint timeStamp);
    CanMessage(CanId id, unsigned length, const std::uint8_t* data, TimePoint timeStamp);

    const std::uint8_t* GetData() const override { return m_Data.data(); }
    unsigned GetLengthMax() const override { return MaxLength; }
    unsigned GetLength() const override { return m_Length; }
    // n above 7 throws std::out_of_range; bytes at or beyond the length
    // are readable and hold what was stored.
    std::uint8_t operator[](unsigned n) const override { return m_Data.at(n); }
    std::uint8_t& operator[](unsigned n) override { return m_Data.at(n); }
    // "ID: 0x10 DLC: 3 MSG: 14 80 05"
    std::string ToString() const override;

    const CanId& GetId() const { return m_Id; }
    void SetId(CanId id) { m_Id = id; }
    // Length above 8: std::out_of_range; the data bytes stay.
    void SetLength(unsigned length);
    // Stores all eight bytes and the length (above 8: std::out_of_range).
    void SetData(unsigned length, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4,
                 std::uint8_t b5, std::uint8_t b6, std::uint8_t b7);

    // Identifier, length, bytes and time stamp equal.
    bool operator==(const CanMessage& other) const;

private:
    CanId m_Id;
    unsigned m_Length = 0;
    Data m_Data{};
};

} // namespace Zorvan::Hardware
