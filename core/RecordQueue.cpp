/*
 * Keeps variable-length records in a ring of bytes, so that one thread can push while another pops
 * without a lock. Push writes a header and the data at the head, and Pop copies them out at the
 * tail. Both positions only grow and are masked down to an offset on access, so head - tail is the
 * number of bytes in use.
 */
#include "core/RecordQueue.h"

#include <algorithm>
#include <cstring>

namespace Zorvan {

namespace {

struct Header {
    std::uint32_t kind;
    std::uint32_t size;
};
static_assert(sizeof(Header) == 8);

// Rounds the data up to 8 bytes, so headers stay aligned and never wrap: 5 bytes take 8 + 8 = 16.
std::size_t Footprint(std::size_t size) { return sizeof(Header) + ((size + 7) & ~std::size_t{7}); }

std::size_t PowerOfTwo(std::size_t bytes)
{
    // The offset mask needs a power of two; 100 becomes 128.
    std::size_t capacity = 64;
    while (capacity < bytes)
        capacity *= 2;
    return capacity;
}

} // namespace

RecordQueue::RecordQueue(std::size_t capacityBytes)
    : m_Capacity(PowerOfTwo(capacityBytes)), m_Bytes(new char[m_Capacity])
{
}

void RecordQueue::CopyIn(std::uint64_t at, const void* data, std::size_t size)
{
    if (size == 0)
        return;
    const std::size_t offset = static_cast<std::size_t>(at & (m_Capacity - 1));
    // With capacity 64, 16 bytes at position 120 split into 8 at offset 56 and 8 at the start.
    const std::size_t first = std::min(size, m_Capacity - offset);
    std::memcpy(m_Bytes.get() + offset, data, first);
    std::memcpy(m_Bytes.get(), static_cast<const char*>(data) + first, size - first);
}

void RecordQueue::CopyOut(std::uint64_t at, void* data, std::size_t size) const
{
    if (size == 0)
        return;
    const std::size_t offset = static_cast<std::size_t>(at & (m_Capacity - 1));
    const std::size_t first = std::min(size, m_Capacity - offset);
    std::memcpy(data, m_Bytes.get() + offset, first);
    std::memcpy(static_cast<char*>(data) + first, m_Bytes.get(), size - first);
}

bool RecordQueue::Push(std::uint32_t kind, std::string_view data, std::size_t reserve)
{
    const std::size_t need = Footprint(data.size());
    const std::uint64_t head = m_Head.load(std::memory_order_relaxed);
    const std::uint64_t tail = m_Tail.load(std::memory_order_acquire);
    const std::size_t room = m_Capacity - static_cast<std::size_t>(head - tail);
    // need > room is tested first, so room - need cannot wrap below zero.
    if (data.size() > UINT32_MAX || need > room || reserve > room - need)
        return false;
    const Header header{kind, static_cast<std::uint32_t>(data.size())};
    CopyIn(head, &header, sizeof header);
    CopyIn(head + sizeof header, data.data(), data.size());
    // Publishes the record after its bytes are written; pairs with the acquire in Pop.
    m_Head.store(head + need, std::memory_order_release);
    m_Pushed.fetch_add(1, std::memory_order_release);
    return true;
}

bool RecordQueue::Pop(std::uint32_t& kind, std::string& data)
{
    const std::uint64_t tail = m_Tail.load(std::memory_order_relaxed);
    if (tail == m_Head.load(std::memory_order_acquire))
        return false;
    Header header{};
    CopyOut(tail, &header, sizeof header);
    kind = header.kind;
    data.resize(header.size);
    CopyOut(tail + sizeof header, data.data(), header.size);
    // Frees the space only after the copy, so Push cannot overwrite a record still being read.
    m_Tail.store(tail + Footprint(header.size), std::memory_order_release);
    m_Popped.fetch_add(1, std::memory_order_release);
    return true;
}

} // namespace Zorvan
