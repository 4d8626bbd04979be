// Camera images from outside bytes: the whole input as a BMP file, and the
// input after a four-byte size header (width and height, 16 bits each,
// little-endian, at most 1023) as raw RGB24 and YUYV pixels; both
// encodings of whatever parsed.

#include "FuzzTarget.h"

#include "imaging/Image.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace Zorvan::Imaging;

void Encode(const Image& image)
{
    std::vector<char> text;
    std::vector<unsigned char> cloud;
    image.EncodeCRI(text, true);
    image.EncodeCRI(text, false);
    image.EncodeCloud(cloud);
}

template <typename Make>
void Try(Make make)
{
    std::unique_ptr<Image> image;
    try {
        image = make();
    } catch (const std::invalid_argument&) {
        return;
    }
    Encode(*image);
}

} // namespace

ZORVAN_FUZZ_ENTRY(image_bitmap)
{
    const auto count = static_cast<std::uint32_t>(size);
    // An exact heap copy: a read past the input is a sanitizer report.
    const std::vector<unsigned char> bytes(data, data + size);
    Try([&] { return std::make_unique<ImageBitmap8BppIndexed>(bytes.data(), count); });
    if (size >= 4) {
        const std::uint32_t width = (data[0] | data[1] << 8) % 1024;
        const std::uint32_t height = (data[2] | data[3] << 8) % 1024;
        const std::vector<unsigned char> pixels(data + 4, data + size);
        const auto pixelCount = static_cast<std::uint32_t>(pixels.size());
        Try([&] { return std::make_unique<ImageRGB24>(pixels.data(), pixelCount, width, height); });
        Try([&] { return std::make_unique<ImageYUV>(pixels.data(), pixelCount, width, height); });
    }
    return 0;
}
