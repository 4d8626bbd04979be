#include "cri/CRIFrame.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace Zorvan {

bool CRIContainsReservedToken(std::string_view payload)
{
    return payload.find(CRIFrameStart) != std::string_view::npos || payload.find(CRIFrameEnd) != std::string_view::npos;
}

bool CRIFormatFrame(int id, std::string_view payload, std::string& out) { return CRIFormatFrame(id, payload, {}, out); }

bool CRIFormatFrame(int id, std::string_view head, std::string_view tail, std::string& out)
{
    if (CRIContainsReservedToken(head) || CRIContainsReservedToken(tail))
        return false;
    // A token across the seam lies within the last and first few bytes.
    const std::size_t reach = std::max(CRIFrameStart.size(), CRIFrameEnd.size()) - 1;
    std::string seam(head.substr(head.size() - std::min(head.size(), reach)));
    seam.append(tail.substr(0, reach));
    if (CRIContainsReservedToken(seam))
        return false;
    char number[16];
    const auto converted = std::to_chars(number, number + sizeof number, id);
    out.clear();
    out.reserve(head.size() + tail.size() + 32);
    out.append(CRIFrameStart);
    out.push_back(' ');
    out.append(number, converted.ptr);
    out.push_back(' ');
    out.append(head);
    out.append(tail);
    out.push_back(' ');
    out.append(CRIFrameEnd);
    out.push_back('\n');
    return true;
}

CRIFrameReader::CRIFrameReader() : m_Buffer(new char[BufferSize]()) {}

void CRIFrameReader::Reset()
{
    std::memset(m_Buffer.get(), 0, m_Stored);
    m_Stored = 0;
    m_StartMatch = 0;
    m_State = State::Searching;
}

std::size_t CRIFrameReader::Search(const char* data, std::size_t size)
{
    // "CRISTART" does not overlap itself, so a count of matched bytes is the
    // whole window: a mismatch restarts at 0, or at 1 on a 'C'.
    std::size_t i = 0;
    while (i < size) {
        if (m_StartMatch == 0) {
            const void* c = std::memchr(data + i, 'C', size - i);
            if (c == nullptr)
                return size;
            i = static_cast<std::size_t>(static_cast<const char*>(c) - data);
        }
        const char byte = data[i++];
        if (byte == CRIFrameStart[m_StartMatch]) {
            if (++m_StartMatch == CRIFrameStart.size()) {
                std::memcpy(m_Buffer.get(), CRIFrameStart.data(), CRIFrameStart.size());
                m_Stored = CRIFrameStart.size();
                m_StartMatch = 0;
                m_State = State::Body;
                return i;
            }
        } else {
            m_StartMatch = byte == 'C' ? 1 : 0;
        }
    }
    return i;
}

std::size_t CRIFrameReader::Append(const char* data, std::size_t size, std::size_t& length, bool& overflow)
{
    char* buffer = m_Buffer.get();
    const std::size_t before = m_Stored;
    const std::size_t take = std::min(size, MaxFrameLength - before);
    // Only the frame's own bytes are copied: a read holds many frames, and
    // copying (then clearing) the rest of the read for each would cost the
    // whole read per frame.

    // An end that begins in bytes stored earlier (never inside "CRISTART")
    // shows with at most five new bytes.
    const std::size_t from = std::max(CRIFrameStart.size(), before >= 5 ? before - 5 : 0);
    if (from < before) {
        const std::size_t seam = std::min<std::size_t>(take, CRIFrameEnd.size() - 1);
        std::memcpy(buffer + before, data, seam);
        const std::size_t at = std::string_view(buffer + from, before + seam - from).find(CRIFrameEnd);
        if (at != std::string_view::npos) {
            length = from + at + CRIFrameEnd.size();
            // Bytes behind the end belong to the stream after the frame.
            std::memset(buffer + length, 0, before + seam - length);
            m_Stored = length;
            return length - before;
        }
        std::memset(buffer + before, 0, seam);
    }
    // An end that begins in the new bytes.
    const std::size_t at = std::string_view(data, take).find(CRIFrameEnd);
    const std::size_t used = at != std::string_view::npos ? at + CRIFrameEnd.size() : take;
    std::memcpy(buffer + before, data, used);
    m_Stored = before + used;
    if (at != std::string_view::npos) {
        length = m_Stored;
        return used;
    }
    if (m_Stored == MaxFrameLength) {
        overflow = true;
        Reset();
    }
    return take;
}

void CRIFrameReader::FinishFrame(std::size_t length)
{
    std::memset(m_Buffer.get(), 0, length);
    m_Stored = 0;
    m_State = State::Searching;
}

} // namespace Zorvan
