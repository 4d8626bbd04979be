#pragma once
// The CRI frame in both directions.
//
// Client to server: "CRISTART <id> <KIND> ... CRIEND". Bytes outside frames
// are ignored, the first "CRIEND" after a "CRISTART" ends the frame, and a
// frame that reaches MaxFrameLength bytes without its end is dropped.
// CRIFrameReader finds the frames in the byte stream however the stream is
// cut into reads.
//
// Server to client: "CRISTART <id> <payload> CRIEND\n"; a payload never holds
// either token (FormatFrame refuses it).
//
// Threads: a reader belongs to one thread (the connection's reader, or a
// test or benchmark driving it); the free functions are pure.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Zorvan {

inline constexpr std::string_view CRIFrameStart = "CRISTART";
inline constexpr std::string_view CRIFrameEnd = "CRIEND";

// True when the payload holds "CRISTART" or "CRIEND".
bool CRIContainsReservedToken(std::string_view payload);

// Writes "CRISTART <id> <payload> CRIEND\n" into out (replacing what it held,
// reusing its capacity). False, out untouched, for a payload with a reserved
// token.
bool CRIFormatFrame(int id, std::string_view payload, std::string& out);
// The same for a payload made of head and tail, as if they were one text (a
// token across their seam counts too).
bool CRIFormatFrame(int id, std::string_view head, std::string_view tail, std::string& out);

class CRIFrameReader {
public:
    // A frame of this many bytes (from the "C" of CRISTART through the "D"
    // of CRIEND) is still handed on; one byte more is dropped.
    static constexpr std::size_t MaxFrameLength = 204795;
    // One buffer per reader, allocated once.
    static constexpr std::size_t BufferSize = 204800;

    enum class State { Searching, Body };

    CRIFrameReader();
    CRIFrameReader(const CRIFrameReader&) = delete;
    CRIFrameReader& operator=(const CRIFrameReader&) = delete;

    // Feeds received bytes. onFrame(char* frame, std::size_t length) gets
    // every complete frame, zero-terminated behind its last byte, in stream
    // order; the bytes stay valid only during the call. onOverflow() is
    // called for every frame dropped for its length. No allocation.
    template <typename OnFrame, typename OnOverflow>
    void Consume(const char* data, std::size_t size, OnFrame&& onFrame, OnOverflow&& onOverflow);

    // Searching: between frames (also inside an unfinished "CRISTART");
    // Body: a frame has begun.
    State GetState() const { return m_State; }
    // Forgets a partial frame.
    void Reset();

private:
    // Consumes bytes before a frame start; returns how many were used. Sets
    // m_State to Body when "CRISTART" is complete.
    std::size_t Search(const char* data, std::size_t size);
    // Appends body bytes; returns how many were used and, in length, the
    // length of a frame that ended (0 when none). overflow reports a frame
    // dropped for its length.
    std::size_t Append(const char* data, std::size_t size, std::size_t& length, bool& overflow);
    // After a frame was handed on: clears the bytes it used.
    void FinishFrame(std::size_t length);

    std::unique_ptr<char[]> m_Buffer;
    std::size_t m_Stored = 0; // bytes of the frame in m_Buffer
    std::size_t m_StartMatch = 0; // bytes of "CRISTART" matched while searching
    State m_State = State::Searching;
};

template <typename OnFrame, typename OnOverflow>
void CRIFrameReader::Consume(const char* data, std::size_t size, OnFrame&& onFrame, OnOverflow&& onOverflow)
{
    while (size > 0) {
        std::size_t used = 0;
        if (m_State == State::Searching) {
            used = Search(data, size);
        } else {
            std::size_t length = 0;
            bool overflow = false;
            used = Append(data, size, length, overflow);
            if (length > 0) {
                onFrame(m_Buffer.get(), length);
                FinishFrame(length);
            } else if (overflow) {
                onOverflow();
            }
        }
        data += used;
        size -= used;
    }
}

} // namespace Zorvan
