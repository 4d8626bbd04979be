#pragma once
// The pictures cameras deliver, in four kinds, each with its two encodings:
// the CRI text (Base64 followed by one NUL byte, the NUL counted in the
// size) and the cloud bytes (JPEG). Every kind copies its input at
// construction; images are then shared as pointers to constant images and
// never change while shared: a newer picture is another object, or one that
// nobody held any more, rebuilt by its only owner (bitmaps' Rebuild).
//
// Bad input data raises std::invalid_argument from the constructor with a
// short text ("invalid file size", ...); no image results. Encoding
// failures (zlib, libjpeg) are logged and give an empty result; nothing
// reaches standard error and nothing ends the process.
//
// Threads: construction on the camera's thread; the encodings and the
// getters [any] (the encoding thread, the cloud client's thread), never on
// the tick: a JPEG of 800 x 600 pixels takes milliseconds.

#include "core/Clock.h"

#include <cstdint>
#include <ctime>
#include <vector>

namespace Zorvan::Imaging {

class Image {
public:
    virtual ~Image() = default;

    // Replaces result with the CRI text: Base64 and one NUL; empty for an
    // image without data. compress asks a bitmap for its gzip form.
    virtual void EncodeCRI(std::vector<char>& result, bool compress) const = 0;
    // Replaces result with the JPEG bytes; empty for an image without data.
    virtual void EncodeCloud(std::vector<unsigned char>& result) const = 0;

    std::uint32_t GetWidth() const { return m_width; }
    std::uint32_t GetHeight() const { return m_height; }
    // Creation time, seconds since 1970: the cloud client sends a camera's
    // picture again only when this is later than the one it sent.
    std::time_t GetTime() const { return m_time; }

    // Base64 of count bytes into output (room for 4 * ceil(count / 3) + 1),
    // then a NUL; the characters written including the NUL.
    static std::size_t EncodeDataB64(const unsigned char* bytes, std::size_t count, char* output);
    // One gzip stream of source into destination (level, window and memory
    // as zlib's defaults, gzip wrapper): its length + 1, or 0 (logged) when
    // it did not fit or zlib refused.
    static std::uint32_t CompressDataGZip(const unsigned char* source, std::uint32_t length, unsigned char* destination,
                                          std::uint32_t capacity);

protected:
    Image(std::uint32_t width, std::uint32_t height, std::time_t created)
        : m_width(width), m_height(height), m_time(created)
    {
    }
    Image(const Image&) = default;
    Image(Image&&) = default;
    Image& operator=(const Image&) = default;
    Image& operator=(Image&&) = default;

    // JPEG of width x height pixels of components bytes each (libjpeg's
    // colour space given), quality 75, baseline; empty (logged) on a
    // libjpeg error.
    void ImageDataToJPEG(const unsigned char* pixels, std::vector<unsigned char>& result, int colourSpace,
                         int components) const;
    void ImageDataToCloudGrayScale(const unsigned char* pixels, std::vector<unsigned char>& result) const;
    void ImageDataToCloudRGB24(const unsigned char* pixels, std::vector<unsigned char>& result) const;
    void ImageDataToCloudYCbCr(const unsigned char* pixels, std::vector<unsigned char>& result) const;
    // The CRI text of a grey block: type byte 0x10 and the block, or 0x11,
    // the block as one gzip stream and a 0x00; empty when compression
    // failed.
    static void ImageDataToCRIGrayScale(const unsigned char* block, std::uint32_t length, std::vector<char>& result,
                                        bool compress);
    // The CRI text of any bytes (Base64 and NUL).
    static void BytesToCRI(const unsigned char* bytes, std::size_t count, std::vector<char>& result);

    std::uint32_t m_width;
    std::uint32_t m_height;
    std::time_t m_time;
};

// An 8-bit palette bitmap (BMP file bytes), as the smart camera and the
// bin-picking server deliver them. Both encodings treat it as a grey image
// of one byte per pixel: the luma (77 R + 150 G + 29 B) >> 8 of the pixel's
// palette entry, so a grey palette gives the index itself. The CRI grey
// block keeps the file's row order (bottom row first); the cloud JPEG is
// upright (top row first).
class ImageBitmap8BppIndexed : public Image {
public:
    using PaletteEntry = std::uint8_t[4]; // blue, green, red, reserved (file order)

    // Raises std::invalid_argument: "invalid file type", "invalid file
    // size" (header, palette or pixel rows beyond count), "invalid image
    // size" (0, negative or over 2^32 pixels, more than 256 colours),
    // "bit depth not supported", "compression not supported".
    ImageBitmap8BppIndexed(const unsigned char* bytes, std::uint32_t count, std::time_t created = WallSecondsNow());

    void EncodeCRI(std::vector<char>& result, bool compress) const override;
    void EncodeCloud(std::vector<unsigned char>& result) const override;

    // [any; its sole owner] Makes this image the bitmap of the given bytes, created
    // then, reusing its pixel storage: for a picture that nobody else holds
    // any more (a camera's recycled picture), never for a shared one.
    // Raises as the constructor does, and the image is then unchanged.
    void Rebuild(const unsigned char* bytes, std::uint32_t count, std::time_t created);

    // The palette entry of pixel (x, y), rows in file order; raises
    // std::runtime_error without data.
    const PaletteEntry& GetPixel(std::uint32_t x, std::uint32_t y) const;
    // The grey byte of every pixel, rows in file order.
    std::vector<unsigned char> GreyBytes() const;

    static std::uint16_t Read2Byte(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }
    static std::uint32_t Read4Byte(const unsigned char* at)
    {
        return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
            static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
    }

private:
    void Parse(const unsigned char* bytes, std::uint32_t count);
    // The grey block: width, height, width (32-bit little-endian each),
    // then the grey bytes.
    void GreyBlock(std::vector<unsigned char>& block) const;

    PaletteEntry m_palette[256] = {};
    std::vector<unsigned char> m_data; // palette indices, width x height
};

// The bytes of a JPEG file, kept unchecked: both encodings hand them on.
class ImageJPEG : public Image {
public:
    ImageJPEG(const unsigned char* bytes, std::uint32_t count, std::time_t created = WallSecondsNow());

    void EncodeCRI(std::vector<char>& result, bool compress) const override;
    void EncodeCloud(std::vector<unsigned char>& result) const override;
    void Parse(const unsigned char* bytes, std::uint32_t count);

    const std::vector<unsigned char>& GetData() const { return m_data; }
    std::uint32_t GetSize() const { return m_size; }

private:
    std::vector<unsigned char> m_data;
    std::uint32_t m_size = 0;
};

// The raw kinds: three bytes per pixel, sent as a JPEG both ways (the CRI
// text is the Base64 of the cloud JPEG; compress is ignored).
class ImageRaw : public Image {
public:
    void EncodeCRI(std::vector<char>& result, bool compress) const override;
    const std::vector<unsigned char>& GetData() const { return m_data; }

protected:
    using Image::Image;
    std::vector<unsigned char> m_data;
};

// Raw 24-bit pixels (red, green, blue), rows in the order delivered.
class ImageRGB24 : public ImageRaw {
public:
    // Raises std::invalid_argument "invalid image data length (<count> <
    // <need>)" when count is below width x height x 3; extra bytes are
    // ignored.
    ImageRGB24(const unsigned char* bytes, std::uint32_t count, std::uint32_t width, std::uint32_t height,
               std::time_t created = WallSecondsNow());
    void EncodeCloud(std::vector<unsigned char>& result) const override;

private:
    void Parse(const unsigned char* bytes, std::uint32_t count);
};

// Raw YUYV (4:2:2) pixels, stored as three bytes (Y, Cb, Cr) per pixel.
class ImageYUV : public ImageRaw {
public:
    // Raises std::invalid_argument "invalid image data length (<count> <
    // <need>)" unless count is exactly width x height x 2, and "invalid
    // image data length while parsing" for an odd pixel count.
    ImageYUV(const unsigned char* bytes, std::uint32_t count, std::uint32_t width, std::uint32_t height,
             std::time_t created = WallSecondsNow());
    void EncodeCloud(std::vector<unsigned char>& result) const override;

private:
    void Parse(const unsigned char* bytes, std::uint32_t count);
};

} // namespace Zorvan::Imaging
