/*
 * Collects stream bytes in a fixed array and cuts frames out of it. Next returns a view into the
 * array and notes the frame's length in m_Consumed; the following Append or Next removes those
 * bytes first, which is what ends the view.
 */
#include "position/FrameBuffer.h"

#include <cstring>

namespace Zorvan::Network::PositionInterface {

void FrameBuffer::DropFront(std::size_t count)
{
    if (count >= m_Size) {
        m_Size = 0;
        return;
    }
    // Source and target overlap, so memcpy would not do.
    std::memmove(m_Bytes.data(), m_Bytes.data() + count, m_Size - count);
    m_Size -= count;
}

void FrameBuffer::Clear()
{
    m_Size = 0;
    m_Consumed = 0;
}

void FrameBuffer::Append(std::string_view bytes)
{
    // Done first, so a frame already handed out takes no room from new bytes.
    DropFront(m_Consumed);
    m_Consumed = 0;
    if (bytes.size() >= Capacity) {
        std::memcpy(m_Bytes.data(), bytes.data() + bytes.size() - Capacity, Capacity);
        m_Size = Capacity;
        return;
    }
    if (m_Size + bytes.size() > Capacity)
        DropFront(m_Size + bytes.size() - Capacity);
    std::memcpy(m_Bytes.data() + m_Size, bytes.data(), bytes.size());
    m_Size += bytes.size();
}

bool FrameBuffer::Next(std::string_view& body)
{
    DropFront(m_Consumed);
    m_Consumed = 0;
    const std::string_view text(m_Bytes.data(), m_Size);
    const std::size_t start = text.find(StartMarker);
    if (start == std::string_view::npos) {
        // Only the beginning of a start marker can matter later.
        if (m_Size > StartMarker.size() - 1)
            DropFront(m_Size - (StartMarker.size() - 1));
        return false;
    }
    DropFront(start);
    const std::string_view frame(m_Bytes.data(), m_Size);
    const std::size_t end = frame.find(EndMarker, StartMarker.size());
    if (end == std::string_view::npos)
        return false;
    // Start marker, separator, body, separator, end marker.
    const std::size_t bodyBegin = StartMarker.size() + 1;
    // In "MSGSTART;abc;MSGEND" bodyBegin is 9 and end 13, giving length 3. With a single separator
    // both are 9, and the subtraction would wrap around.
    body = end > bodyBegin ? frame.substr(bodyBegin, end - 1 - bodyBegin) : std::string_view();
    m_Consumed = end + EndMarker.size();
    return true;
}

} // namespace Zorvan::Network::PositionInterface
