/*
 * Parses an MQTT CONNECT held in a buffer, checks the password in it and builds a copy that
 * carries other credentials. Both entry points go through Parse, which walks the fields in wire
 * order with a bounds-checked reader and records offsets instead of copying. The check compares
 * the bytes at the recorded password offset; the replacement keeps everything up to the
 * credentials offset and writes new fields behind it. No state is kept between calls, so after an
 * incomplete packet the caller passes the buffer again from its first byte.
 */
#include "vision/MqttLibraryConnect.h"

namespace Zorvan::Cloud {

// A name of its own: the library's sources share units (unity builds).
namespace LibraryConnectFields {
namespace {

constexpr std::uint8_t ConnectType = 0x10;
constexpr std::uint8_t UserFlag = 0x80;
constexpr std::uint8_t PasswordFlag = 0x40;
constexpr std::uint8_t WillRetainFlag = 0x20;
constexpr std::uint8_t WillQosBits = 0x18;
constexpr std::uint8_t WillFlag = 0x04;
constexpr std::uint8_t ReservedFlag = 0x01;

// Reads fields of one packet's body; any read past its end fails and stays failed.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t at, std::size_t end) : m_Data(data), m_At(at), m_End(end) {}

    bool Ok() const { return m_Ok; }
    std::size_t At() const { return m_At; }
    std::uint8_t Byte()
    {
        if (!Need(1))
            return 0;
        return m_Data[m_At++];
    }
    std::size_t Two()
    {
        if (!Need(2))
            return 0;
        const std::size_t value = static_cast<std::size_t>(m_Data[m_At]) << 8 | m_Data[m_At + 1];
        m_At += 2;
        return value;
    }
    // A variable byte integer (at most four bytes).
    std::size_t Variable()
    {
        // Seven bits per byte, lowest group first: 0xC1 0x02 gives 65 + 2 * 128 = 321. A failed
        // Byte returns 0, which ends the loop like a last byte, so truncation shows in Ok() and
        // not in the value.
        std::size_t value = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const std::uint8_t byte = Byte();
            value |= static_cast<std::size_t>(byte & 0x7F) << (7 * k);
            if ((byte & 0x80) == 0)
                return value;
        }
        m_Ok = false;
        return 0;
    }
    void Skip(std::size_t count)
    {
        if (Need(count))
            m_At += count;
    }
    // A field with a two-byte length; its bytes' offset.
    std::size_t Field(std::size_t& length)
    {
        // After a failed read the returned offset must not be used; Parse tests Ok() before it
        // looks at data[name].
        length = Two();
        const std::size_t start = m_At;
        Skip(length);
        return start;
    }

private:
    bool Need(std::size_t count)
    {
        // Compares with the bytes left instead of adding count to m_At, so a huge count cannot
        // wrap round.
        if (!m_Ok || m_End - m_At < count) {
            m_Ok = false;
            return false;
        }
        return true;
    }

    const std::uint8_t* m_Data;
    std::size_t m_At;
    std::size_t m_End;
    bool m_Ok = true;
};

// Offsets count from the packet's first byte, not from its body. They are complete only when the
// outcome is Accepted.
struct Layout {
    MqttConnectCheck::Outcome outcome = MqttConnectCheck::Outcome::Refused;
    std::size_t total = 0; // the packet's whole size
    std::size_t bodyStart = 0; // after the fixed header
    std::size_t flagsAt = 0;
    std::size_t credentialsAt = 0; // where the user name (or the password) begins
    std::size_t passwordAt = 0;
    std::size_t passwordLength = 0;
};

Layout Parse(const std::uint8_t* data, std::size_t size)
{
    Layout layout;
    layout.outcome = MqttConnectCheck::Outcome::Incomplete;
    if (size == 0)
        return layout;
    // From here an early return means Refused unless the outcome is set back to Incomplete. A
    // wrong first byte is thus refused without waiting for more.
    layout.outcome = MqttConnectCheck::Outcome::Refused;
    if (data[0] != ConnectType)
        return layout;
    // The remaining length, which may not have arrived whole.
    std::size_t remaining = 0;
    std::size_t at = 1;
    for (unsigned k = 0;; ++k) {
        if (k == 4)
            return layout;
        if (at >= size) {
            layout.outcome = MqttConnectCheck::Outcome::Incomplete;
            return layout;
        }
        const std::uint8_t byte = data[at++];
        remaining |= static_cast<std::size_t>(byte & 0x7F) << (7 * k);
        if ((byte & 0x80) == 0)
            break;
    }
    // Tested before completeness, so an oversized announcement is refused at once instead of
    // waited for. With two length bytes, at is 3 and the largest remaining length taken is 16381.
    if (remaining > MaxLibraryConnectBytes - at)
        return layout;
    layout.total = at + remaining;
    layout.bodyStart = at;
    if (size < layout.total) {
        layout.outcome = MqttConnectCheck::Outcome::Incomplete;
        return layout;
    }

    // Bounded by the packet's own end and not by size, so no field can reach into bytes that
    // follow the packet.
    Reader body(data, at, layout.total);
    std::size_t nameLength = 0;
    const std::size_t name = body.Field(nameLength);
    const std::uint8_t level = body.Byte();
    layout.flagsAt = body.At();
    const std::uint8_t flags = body.Byte();
    body.Skip(2); // keep-alive
    if (!body.Ok() || nameLength != 4 || data[name] != 'M' || data[name + 1] != 'Q' || data[name + 2] != 'T' ||
        data[name + 3] != 'T' || (level != 4 && level != 5))
        return layout;
    // Refuses the reserved bit, will QoS 3, will QoS or retain without a will, and a missing
    // password. Flags 0xC2 pass; 0xC8 fails because it has a QoS bit without the will flag.
    if ((flags & ReservedFlag) != 0 || (flags & WillQosBits) == WillQosBits ||
        ((flags & WillFlag) == 0 && (flags & (WillQosBits | WillRetainFlag)) != 0) || (flags & PasswordFlag) == 0)
        return layout;
    if (level == 5)
        body.Skip(body.Variable()); // properties
    std::size_t length = 0;
    body.Field(length); // client id
    if ((flags & WillFlag) != 0) {
        if (level == 5)
            body.Skip(body.Variable()); // will properties
        body.Field(length); // will topic
        body.Field(length); // will message
    }
    // Taken before the optional user name, so that the replacement cuts off both credential fields
    // together.
    layout.credentialsAt = body.At();
    if ((flags & UserFlag) != 0)
        body.Field(length);
    layout.passwordAt = body.Field(layout.passwordLength);
    // The password has to end exactly where the packet does; leftover bytes mean a bad layout.
    if (!body.Ok() || body.At() != layout.total)
        return layout;
    layout.outcome = MqttConnectCheck::Outcome::Accepted;
    return layout;
}

// Equal in a time that depends on the lengths only.
bool SameBytes(const std::uint8_t* data, std::size_t length, std::string_view expected)
{
    // A wrong length is folded into the result instead of returning early, and missing bytes count
    // as 0 so the loop never reads past length.
    unsigned difference = length == expected.size() ? 0u : 1u;
    for (std::size_t k = 0; k < expected.size(); ++k)
        difference |= static_cast<unsigned>(static_cast<std::uint8_t>(expected[k]) ^ (k < length ? data[k] : 0u));
    return difference == 0;
}

void PutField(std::vector<std::uint8_t>& out, std::string_view text)
{
    out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace
} // namespace LibraryConnectFields

MqttConnectCheck CheckLibraryConnect(const std::uint8_t* data, std::size_t size, std::string_view password)
{
    const LibraryConnectFields::Layout layout = LibraryConnectFields::Parse(data, size);
    if (layout.outcome != MqttConnectCheck::Outcome::Accepted)
        return {layout.outcome, 0};
    // An empty expected password would match a CONNECT with a zero-length one, so it is refused
    // outright.
    if (password.empty() || !LibraryConnectFields::SameBytes(data + layout.passwordAt, layout.passwordLength, password))
        return {MqttConnectCheck::Outcome::Refused, 0};
    return {MqttConnectCheck::Outcome::Accepted, layout.total};
}

bool ReplaceConnectCredentials(const std::uint8_t* packet, std::size_t packetBytes, std::string_view user,
                               std::string_view password, std::vector<std::uint8_t>& out)
{
    out.clear();
    const LibraryConnectFields::Layout layout = LibraryConnectFields::Parse(packet, packetBytes);
    // Exactly one packet is taken here: bytes after it must be split off by the caller using
    // packetBytes.
    if (layout.outcome != MqttConnectCheck::Outcome::Accepted || layout.total != packetBytes || user.size() > 0xFFFF ||
        password.size() > 0xFFFF)
        return false;
    std::vector<std::uint8_t> body(packet + layout.bodyStart, packet + layout.credentialsAt);
    // The offset is shifted because body lacks the fixed header. The user flag is set even if the
    // original had none, since a user field is always written next.
    body[layout.flagsAt - layout.bodyStart] |= LibraryConnectFields::UserFlag | LibraryConnectFields::PasswordFlag;
    LibraryConnectFields::PutField(body, user);
    LibraryConnectFields::PutField(body, password);
    out.push_back(LibraryConnectFields::ConnectType);
    // At most 16 KiB + 2 * 64 KiB: three length bytes.
    std::size_t remaining = body.size();
    // Low seven bits first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
    do {
        std::uint8_t byte = static_cast<std::uint8_t>(remaining & 0x7F);
        remaining >>= 7;
        if (remaining != 0)
            byte |= 0x80;
        out.push_back(byte);
    } while (remaining != 0);
    out.insert(out.end(), body.begin(), body.end());
    return true;
}

} // namespace Zorvan::Cloud
