#pragma once
// Framing of the position interface's byte stream: frames are
// "MSGSTART" + separator + body + separator + "MSGEND". The buffer keeps at
// most Capacity bytes (the newest), so a client never grows memory and a
// frame longer than that is lost. Bytes before a start marker are dropped,
// and the end marker is searched only after the start marker, so a stray
// "MSGEND" can never make one frame count twice.
//
// A plain value without locks or allocation; the listener thread owns it.

#include <array>
#include <cstddef>
#include <string_view>

namespace Zorvan::Network::PositionInterface {

class FrameBuffer {
public:
    static constexpr std::size_t Capacity = 512;
    static constexpr std::string_view StartMarker = "MSGSTART";
    static constexpr std::string_view EndMarker = "MSGEND";

    // Appends bytes; beyond Capacity only the newest Capacity bytes stay.
    void Append(std::string_view bytes);
    // The body of the next complete frame (without the separator bytes
    // around it; empty when the markers leave no room for one). The view
    // stays valid until the next call of any operation. False when no
    // complete frame is buffered; its bytes then stay for later appends.
    bool Next(std::string_view& body);
    void Clear();
    // Bytes buffered, the last frame handed out by Next excluded.
    std::size_t Size() const { return m_Size - m_Consumed; }

private:
    // Drops the first count bytes.
    void DropFront(std::size_t count);

    std::array<char, Capacity> m_Bytes{};
    std::size_t m_Size = 0;
    // Bytes of the frame handed out last, dropped by the next operation.
    std::size_t m_Consumed = 0;
};

} // namespace Zorvan::Network::PositionInterface
