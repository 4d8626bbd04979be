// The bin-picking client's collection and evaluation of replies: the input
// arrives through the byte path the loop feeds from its socket, in chunks of
// random sizes (1..8192 bytes, from a generator seeded by the input's first
// byte), with images enabled. A seed may be repeated (its second byte) so
// that long replies and the 309,000-byte limit are reached from small files.

#include "FuzzTarget.h"

#include "vision/CameraBinPicking.h"

#include <algorithm>
#include <vector>

ZORVAN_FUZZ_ENTRY(binpicking_receive)
{
    if (size < 2)
        return 0;
    Zorvan::Camera::CameraBinPicking camera("fuzz");
    camera.m_imageEnabled = true;
    camera.BeginConnection();
    const std::vector<unsigned char> input(data + 2, data + size);
    const unsigned repeats = 1 + data[1] % 8;
    std::uint32_t state = data[0] * 2654435761u + 1;
    for (unsigned round = 0; round < repeats; ++round) {
        std::size_t at = 0;
        while (at < input.size()) {
            state = state * 1664525u + 1013904223u;
            const std::size_t limit = (state & 0x10000) ? 8192 : 64;
            const std::size_t chunk = std::min<std::size_t>(1 + (state >> 20) % limit, input.size() - at);
            // An exact heap copy: a read past the chunk is a sanitizer report.
            const std::vector<char> bytes(input.begin() + static_cast<std::ptrdiff_t>(at),
                                          input.begin() + static_cast<std::ptrdiff_t>(at + chunk));
            at += chunk;
            camera.Receive(bytes.data(), static_cast<int>(bytes.size()));
        }
    }
    return 0;
}
