// The smart camera's receive path: the input arrives in chunks of random
// sizes (1..128 bytes, from a generator seeded by the input's first byte),
// as the loop hands them over: picture bytes while a picture is being
// received, otherwise into the message buffer and its evaluation; now and
// then a pass without data evaluates a held message. Images are enabled,
// so picture replies and bitmap headers are followed.

#include "FuzzTarget.h"

#include "vision/CameraIFMO2D.h"

#include <algorithm>
#include <vector>

ZORVAN_FUZZ_ENTRY(smart_camera_receive)
{
    if (size == 0)
        return 0;
    Zorvan::Camera::CameraIFMO2D camera("fuzz");
    camera.m_imageEnabled = true;
    camera.m_coordinateType = data[0] & 1;
    camera.m_scaleX = 0.5;
    camera.m_scaleY = 0.5;
    camera.m_up = {1, 0, 0};
    camera.m_look = {0, 0, -1};
    camera.m_zDistance = 500;
    camera.CreateTransferMatrix();

    std::uint32_t state = data[0] * 2654435761u + 1;
    std::size_t at = 1;
    while (at < size) {
        state = state * 1664525u + 1013904223u;
        const std::size_t chunk = std::min<std::size_t>(1 + (state >> 24) % 128, size - at);
        // An exact heap copy: a read past the chunk is a sanitizer report.
        const std::vector<char> bytes(data + at, data + at + chunk);
        at += chunk;
        if (camera.ImageLength() != 0) {
            camera.ConsumePartialImageData(bytes.data(), static_cast<int>(bytes.size()));
        } else {
            camera.ConsumePartialMessage(bytes.data(), static_cast<int>(bytes.size()));
            camera.ParsePartialMessage();
        }
        if ((state & 0x700) == 0 && camera.ImageLength() == 0)
            camera.ParseHeldMessage();
    }
    if (camera.ImageLength() == 0)
        camera.ParseHeldMessage();
    return 0;
}
