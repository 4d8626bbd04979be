/*
 * Turns 8-bit indexed bitmaps, JPEG bytes, RGB24 and YUV pixel data into two outputs:
 * zero-terminated Base64 text (EncodeCRI) and JPEG bytes (EncodeCloud). The constructors store the
 * input through Parse, which throws std::invalid_argument on bitmap, RGB24 or YUV data that does
 * not fit. RGB24 and YUV images reach the text by way of their JPEG, while a bitmap sends a grey
 * block with a size header, gzip-compressed on request. JPEG input passes through unchanged. A
 * failing encoder logs the reason and leaves an empty result instead of throwing.
 */
#include "imaging/Image.h"

#include "core/Base64.h"
#include "core/Log.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <jpeglib.h>
#include <zlib.h>

namespace Zorvan::Imaging {

namespace {

// 14 bytes of file header plus 40 bytes of info header; the palette is read from right behind
// them.
constexpr std::uint32_t BitmapHeaderSize = 54;
constexpr int JpegQuality = 75;

// A zlib stream with the gzip wrapper and zlib's default parameters; ended
// on destruction whatever happened.
class GZipStream {
public:
    GZipStream() = default;
    // Not copyable: two copies would both end the same zlib stream.
    GZipStream(const GZipStream&) = delete;
    GZipStream& operator=(const GZipStream&) = delete;
    ~GZipStream()
    {
        if (m_Initialised)
            deflateEnd(&m_Stream);
    }

    bool Init()
    {
        // 15 is the largest window (32 KiB), the added 16 asks zlib for a gzip header and trailer,
        // and 8 is its default memory level.
        const int result = deflateInit2(&m_Stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        m_Initialised = result == Z_OK;
        switch (result) {
        case Z_OK: break;
        case Z_MEM_ERROR: Log::addError("Could not compress image: not enough memory"); break;
        case Z_STREAM_ERROR: Log::addError("Could not compress image: invalid parameter"); break;
        case Z_VERSION_ERROR: Log::addError("Could not compress image: incompatible library version"); break;
        default: break;
        }
        return m_Initialised;
    }

    // Room that one deflate call with Z_FINISH always finishes in.
    uLong Bound(uLong length) { return deflateBound(&m_Stream, length); }

    // One deflate of source into destination: the stream's length + 1, or 0.
    std::uint32_t Compress(const unsigned char* source, std::uint32_t length, unsigned char* destination,
                           std::uint32_t capacity)
    {
        // The cast only satisfies zlib's non-const pointer type; deflate does not write to its
        // input.
        m_Stream.next_in = const_cast<Bytef*>(source);
        m_Stream.avail_in = length;
        m_Stream.next_out = destination;
        m_Stream.avail_out = capacity;
        // With Z_FINISH and the whole input at hand, only Z_STREAM_END means a complete stream.
        // Z_OK means the output room ran out first, so it counts as a failure here. total_out
        // counts from Init, so one GZipStream serves one Compress.
        switch (deflate(&m_Stream, Z_FINISH)) {
        case Z_STREAM_END: return static_cast<std::uint32_t>(m_Stream.total_out) + 1;
        case Z_OK: Log::addError("Could not compress image: not done yet"); break;
        case Z_STREAM_ERROR: Log::addError("Could not compress image: inconsistent stream state"); break;
        case Z_BUF_ERROR: Log::addError("Could not compress image: buffer error"); break;
        default: break;
        }
        return 0;
    }

private:
    // Zeroed because deflateInit2 reads the allocator pointers; null ones select zlib's own
    // allocation.
    z_stream m_Stream{};
    bool m_Initialised = false;
};

// libjpeg's errors come back here instead of ending the process; its
// messages never reach standard error.
struct JpegErrorManager {
    // Must stay the first member: libjpeg knows only the address of manager, and JpegErrorExit
    // casts it back to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return to it, hence the jump back into CompressJpeg.
[[noreturn]] void JpegErrorExit(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->jump, 1);
}

void JpegSilent(j_common_ptr) {}

// The compression proper, free of objects with destructors between the
// jump point and the jumps. rows holds one pointer per row. True when
// *output holds *outputSize bytes (the library's buffer, which the caller
// frees also on failure); message gets libjpeg's text on failure.
bool CompressJpeg(JSAMPROW* rows, std::uint32_t width, std::uint32_t height, int components, J_COLOR_SPACE colourSpace,
                  unsigned char** output, unsigned long* outputSize, char* message)
{
    jpeg_compress_struct info;
    JpegErrorManager errors;
    // The error manager is in place before jpeg_create_compress, which can already report an
    // error. jpeg_std_error fills in every callback, so the two replacements have to follow it.
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JpegErrorExit;
    errors.manager.output_message = JpegSilent;
    // setjmp gives 0 on the direct call and 1 after JpegErrorExit, so an error in any libjpeg call
    // below ends here. message needs room for JMSG_LENGTH_MAX characters, the most format_message
    // may write.
    if (setjmp(errors.jump) != 0) {
        errors.manager.format_message(reinterpret_cast<j_common_ptr>(&info), message);
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    // Given a null pointer and size 0, libjpeg allocates the buffer itself and grows it as needed.
    // Pointer and length are final only after jpeg_finish_compress.
    jpeg_mem_dest(&info, output, outputSize);
    info.image_width = width;
    info.image_height = height;
    info.input_components = components;
    info.in_color_space = colourSpace;
    // The defaults depend on in_color_space, so that is set before; they also reset the quality,
    // so that is set afterwards.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, JpegQuality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // One call may take fewer rows than offered; next_scanline tells how far it came, and the loop
    // offers the rest.
    while (info.next_scanline < info.image_height)
        jpeg_write_scanlines(&info, rows + info.next_scanline, info.image_height - info.next_scanline);
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// The weights add up to 256, so the shift by 8 divides by their sum and the result fits a byte:
// white gives 255 * 256 >> 8 = 255, pure red 77 * 255 >> 8 = 76.
std::uint8_t Luma(const ImageBitmap8BppIndexed::PaletteEntry& entry)
{
    // blue, green, red in file order
    return static_cast<std::uint8_t>((77u * entry[2] + 150u * entry[1] + 29u * entry[0]) >> 8);
}

// The grey byte of each palette index.
std::array<std::uint8_t, 256> GreyTable(const ImageBitmap8BppIndexed::PaletteEntry (&palette)[256])
{
    // Computed once per encoding, so that a pixel costs one look-up. With 256 entries every byte
    // value is a valid index.
    std::array<std::uint8_t, 256> grey;
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = Luma(palette[i]);
    return grey;
}

// count is the length received and need the length that the image size calls for, in 64 bits
// because it may exceed 32.
[[noreturn]] void DataLength(std::uint32_t count, std::uint64_t need)
{
    throw std::invalid_argument("invalid image data length (" + std::to_string(count) + " < " + std::to_string(need) +
                                ")");
}

} // namespace

// ---- Shared routines --------------------------------------------------------------------------

std::size_t Image::EncodeDataB64(const unsigned char* bytes, std::size_t count, char* output)
{
    // In chunks: the block coder counts in int.
    constexpr std::size_t Chunk = 3u << 20;
    // One state runs through all chunks and the closing call, so that they form a single Base64
    // text. output must have room for 4 characters per started group of 3 bytes, plus the zero.
    Base64::base64_encodestate state;
    Base64::base64_init_encodestate(&state);
    char* at = output;
    for (std::size_t done = 0; done < count;) {
        const std::size_t length = std::min(Chunk, count - done);
        at += Base64::base64_encode_block(reinterpret_cast<const char*>(bytes + done), static_cast<int>(length), at,
                                          &state);
        done += length;
    }
    at += Base64::base64_encode_blockend(at, &state);
    *at++ = '\0';
    // The count includes the terminating zero: 4 input bytes give 8 characters and the result 9.
    return static_cast<std::size_t>(at - output);
}

// Returns the stream's length + 1, so that 0 is free to mean failure; a caller that needs the true
// length subtracts 1. Too small a capacity fails with a log line.
std::uint32_t Image::CompressDataGZip(const unsigned char* source, std::uint32_t length, unsigned char* destination,
                                      std::uint32_t capacity)
{
    GZipStream stream;
    if (!stream.Init())
        return 0;
    return stream.Compress(source, length, destination, capacity);
}

void Image::BytesToCRI(const unsigned char* bytes, std::size_t count, std::vector<char>& result)
{
    // No bytes give an empty vector, without even the terminating zero. The encoders rely on this
    // to report a failure as an empty result.
    if (count == 0) {
        result.clear();
        return;
    }
    // Each started group of 3 bytes becomes 4 characters, plus the zero: 10 bytes need 4 * 4 + 1 =
    // 17. The second resize cuts the vector to what was really written.
    result.resize(4 * ((count + 2) / 3) + 1);
    result.resize(EncodeDataB64(bytes, count, result.data()));
}

// The compress flag is ignored, since the pixels already travel as a JPEG. If EncodeCloud fails,
// jpeg is empty and so is the result.
void ImageRaw::EncodeCRI(std::vector<char>& result, bool) const
{
    std::vector<unsigned char> jpeg;
    EncodeCloud(jpeg);
    BytesToCRI(jpeg.data(), jpeg.size(), result);
}

void Image::ImageDataToCRIGrayScale(const unsigned char* block, std::uint32_t length, std::vector<char>& result,
                                    bool compress)
{
    // Reused by the thread's next encoding: fresh pages of a few hundred
    // kilobytes per pass cost as much as the Base64 work.
    thread_local std::vector<unsigned char> work;
    // Stays 0 when the stream cannot be set up or finished, which makes BytesToCRI clear the
    // result.
    std::size_t count = 0;
    if (compress) {
        GZipStream stream;
        if (stream.Init()) {
            // deflateBound: one deflate call always finishes in it, whatever
            // the block holds (a fixed 1.02 x the block failed small and
            // noisy bitmaps).
            const uLong capacity = stream.Bound(length);
            work.resize(capacity + 2); // type byte, stream, 0x00
            work[0] = 0x11;
            const std::uint32_t written =
                stream.Compress(block, length, work.data() + 1, static_cast<std::uint32_t>(capacity));
            // written is the stream's length + 1, and the stream starts at index 1, so it is also
            // the index just behind the stream. A stream of 100 bytes fills 1 to 100 and gives
            // 101: the zero goes to index 101 and count becomes 102.
            if (written > 0) {
                work[written] = 0x00; // after the stream (the buffer is reused)
                count = static_cast<std::size_t>(written) + 1;
            }
        }
    } else {
        // The uncompressed form is the type byte and the block, with no closing 0x00.
        work.resize(static_cast<std::size_t>(length) + 1);
        work[0] = 0x10;
        std::memcpy(work.data() + 1, block, length);
        count = work.size();
    }
    // Only count bytes are encoded; after compression, work is usually longer than its content.
    BytesToCRI(work.data(), count, result);
}

// pixels must hold m_height rows of m_width * components bytes without padding. colourSpace
// carries a J_COLOR_SPACE value as int. An image without area gives an empty result, as libjpeg
// refuses such sizes.
void Image::ImageDataToJPEG(const unsigned char* pixels, std::vector<unsigned char>& result, int colourSpace,
                            int components) const
{
    result.clear();
    if (m_width == 0 || m_height == 0)
        return;
    std::vector<JSAMPROW> rows(m_height);
    const std::size_t stride = static_cast<std::size_t>(m_width) * static_cast<std::size_t>(components);
    // The row pointers refer straight into the caller's pixels, so nothing is copied; libjpeg only
    // reads through them.
    for (std::uint32_t i = 0; i < m_height; ++i)
        rows[i] = const_cast<JSAMPROW>(pixels + i * stride);
    unsigned char* output = nullptr;
    unsigned long outputSize = 0;
    char message[JMSG_LENGTH_MAX] = {};
    const bool done = CompressJpeg(rows.data(), m_width, m_height, components, static_cast<J_COLOR_SPACE>(colourSpace),
                                   &output, &outputSize, message);
    if (done)
        result.assign(output, output + outputSize);
    else
        Log::addError(std::string("Image: Could not encode JPEG: ") + message);
    std::free(output);
}

void Image::ImageDataToCloudGrayScale(const unsigned char* pixels, std::vector<unsigned char>& result) const
{
    ImageDataToJPEG(pixels, result, JCS_GRAYSCALE, 1);
}

void Image::ImageDataToCloudRGB24(const unsigned char* pixels, std::vector<unsigned char>& result) const
{
    ImageDataToJPEG(pixels, result, JCS_RGB, 3);
}

// For pixels that are already YCbCr, so that libjpeg has no colour conversion to do.
void Image::ImageDataToCloudYCbCr(const unsigned char* pixels, std::vector<unsigned char>& result) const
{
    ImageDataToJPEG(pixels, result, JCS_YCbCr, 3);
}

// ---- Bitmap -----------------------------------------------------------------------------------

ImageBitmap8BppIndexed::ImageBitmap8BppIndexed(const unsigned char* bytes, std::uint32_t count, std::time_t created)
    : Image(0, 0, created)
{
    // The base starts at size 0 x 0; Parse sets the real size once the header has been checked.
    Parse(bytes, count);
}

void ImageBitmap8BppIndexed::Parse(const unsigned char* bytes, std::uint32_t count)
{
    // Every read is checked against count, sizes in 64 bits: the header,
    // the palette and the pixel rows (BMP rows are padded to 4 bytes).
    if (count < 2 || bytes[0] != 'B' || bytes[1] != 'M')
        throw std::invalid_argument("invalid file type");
    // The length test comes first, so that this and the later header reads stay within bytes. Data
    // behind the declared file size is accepted.
    if (count < BitmapHeaderSize || count < Read4Byte(bytes + 2))
        throw std::invalid_argument("invalid file size");
    // Read as signed, so that a negative size shows as such. The limit on the product below keeps
    // the pixel count within 32 bits.
    const auto width = static_cast<std::int32_t>(Read4Byte(bytes + 18));
    const auto height = static_cast<std::int32_t>(Read4Byte(bytes + 22));
    // Negative sizes (top-down bitmaps) are refused.
    if (width <= 0 || height <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > UINT32_MAX)
        throw std::invalid_argument("invalid image size");
    if (static_cast<std::int16_t>(Read2Byte(bytes + 28)) != 8)
        throw std::invalid_argument("bit depth not supported");
    if (Read4Byte(bytes + 30) != 0)
        throw std::invalid_argument("compression not supported");
    // 0 stands for the full palette of an 8-bit bitmap. With 256 entries of 4 bytes the file needs
    // at least 54 + 1024 = 1078 bytes.
    std::uint32_t colours = Read4Byte(bytes + 46);
    if (colours == 0)
        colours = 256;
    if (colours > 256)
        throw std::invalid_argument("invalid image size");
    if (BitmapHeaderSize + 4ull * colours > count)
        throw std::invalid_argument("invalid file size");
    const std::uint64_t offset = Read4Byte(bytes + 10);
    // Rounds the width up to a multiple of 4: 5 becomes 8, while 8 stays 8. The length check that
    // follows expects the padding of the last row too.
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) + 3) & ~std::uint64_t{3};
    if (offset + stride * static_cast<std::uint64_t>(height) > count)
        throw std::invalid_argument("invalid file size");

    // Everything is checked: from here on nothing but the allocation of a
    // larger pixel buffer can fail, which leaves the image as it was.
    const std::size_t pixelCount = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (stride == static_cast<std::uint64_t>(width)) {
        // Unpadded rows are one block: copied once, without zeroing first,
        // into the buffer kept from before where it is large enough.
        const unsigned char* pixels = bytes + offset;
        m_data.assign(pixels, pixels + pixelCount);
    } else {
        // Drops the padding, so that m_data holds width bytes per row: at width 5, row 2 is read
        // 16 bytes behind offset and written to index 10.
        m_data.resize(pixelCount);
        for (std::uint64_t row = 0; row < static_cast<std::uint64_t>(height); ++row)
            std::memcpy(m_data.data() + row * static_cast<std::uint64_t>(width), bytes + offset + row * stride,
                        static_cast<std::size_t>(width));
    }
    // Cleared first, so that no entry of the previous bitmap survives. A pixel index beyond the
    // file's colours then gives black.
    std::memset(m_palette, 0, sizeof m_palette);
    std::memcpy(m_palette, bytes + BitmapHeaderSize, 4u * colours);
    m_width = static_cast<std::uint32_t>(width);
    m_height = static_cast<std::uint32_t>(height);
}

// The time changes only after Parse has succeeded, so refused data leaves the former picture
// together with its own time.
void ImageBitmap8BppIndexed::Rebuild(const unsigned char* bytes, std::uint32_t count, std::time_t created)
{
    Parse(bytes, count);
    m_time = created;
}

// y counts rows in file order, so 0 is the bottom row. The caller keeps x below the width and y
// below the height. The reference points into the image's palette, which the next Rebuild
// overwrites.
const ImageBitmap8BppIndexed::PaletteEntry& ImageBitmap8BppIndexed::GetPixel(std::uint32_t x, std::uint32_t y) const
{
    if (m_data.empty())
        throw std::runtime_error("Bitmap8BppIndexed: image data not allocated!");
    return m_palette[m_data[static_cast<std::size_t>(y) * m_width + x]];
}

std::vector<unsigned char> ImageBitmap8BppIndexed::GreyBytes() const
{
    const std::array<std::uint8_t, 256> grey = GreyTable(m_palette);
    std::vector<unsigned char> bytes(m_data.size());
    std::transform(m_data.begin(), m_data.end(), bytes.begin(), [&grey](unsigned char index) { return grey[index]; });
    return bytes;
}

// Writes width, height and width again as 32-bit values, then one grey byte per pixel in file
// order. For 640 x 480 the header is 80 02 00 00, E0 01 00 00, 80 02 00 00 in hexadecimal.
void ImageBitmap8BppIndexed::GreyBlock(std::vector<unsigned char>& block) const
{
    block.resize(12 + m_data.size());
    for (int field = 0; field < 3; ++field) {
        const std::uint32_t value = field == 1 ? m_height : m_width;
        // Shifting puts the lowest byte first whatever the byte order of the machine.
        for (int i = 0; i < 4; ++i)
            block[field * 4 + i] = static_cast<unsigned char>(value >> (8 * i));
    }
    const std::array<std::uint8_t, 256> grey = GreyTable(m_palette);
    std::transform(m_data.begin(), m_data.end(), block.begin() + 12,
                   [&grey](unsigned char index) { return grey[index]; });
}

void ImageBitmap8BppIndexed::EncodeCRI(std::vector<char>& result, bool compress) const
{
    if (m_data.empty()) {
        result.clear();
        return;
    }
    // One buffer per thread, so that concurrent encodings do not share it. It has to be separate
    // from the work buffer, which is filled while this block is being read.
    thread_local std::vector<unsigned char> block; // reused, as the work buffer
    GreyBlock(block);
    ImageDataToCRIGrayScale(block.data(), static_cast<std::uint32_t>(block.size()), result, compress);
}

void ImageBitmap8BppIndexed::EncodeCloud(std::vector<unsigned char>& result) const
{
    if (m_data.empty()) {
        result.clear();
        return;
    }
    // The file keeps its bottom row first (top-down bitmaps are refused),
    // a JPEG starts with its top row: the rows go in reverse, so the cloud
    // shows the picture upright. The CRI grey block keeps the file's order,
    // which its clients expect.
    const std::array<std::uint8_t, 256> grey = GreyTable(m_palette);
    std::vector<unsigned char> upright(m_data.size());
    const std::size_t width = m_width;
    for (std::size_t row = 0; row < m_height; ++row) {
        // With 3 rows, output row 0 comes from file row 2 and output row 2 from file row 0.
        // Subtracting 1 before row keeps the unsigned index from wrapping.
        const unsigned char* from = m_data.data() + (m_height - 1 - row) * width;
        std::transform(from, from + width, upright.data() + row * width,
                       [&grey](unsigned char index) { return grey[index]; });
    }
    ImageDataToCloudGrayScale(upright.data(), result);
}

// ---- JPEG -------------------------------------------------------------------------------------

ImageJPEG::ImageJPEG(const unsigned char* bytes, std::uint32_t count, std::time_t created) : Image(0, 0, created)
{
    Parse(bytes, count);
}

// Keeps the bytes as they come, without looking into them, so width and height stay 0. m_size
// always matches the length of m_data.
void ImageJPEG::Parse(const unsigned char* bytes, std::uint32_t count)
{
    m_data.assign(bytes, bytes + count);
    m_size = count;
}

// The data is a JPEG already, so it is only put into Base64 and the compress flag has no effect.
void ImageJPEG::EncodeCRI(std::vector<char>& result, bool) const { BytesToCRI(m_data.data(), m_size, result); }

void ImageJPEG::EncodeCloud(std::vector<unsigned char>& result) const { result = m_data; }

// ---- RGB24 ------------------------------------------------------------------------------------

ImageRGB24::ImageRGB24(const unsigned char* bytes, std::uint32_t count, std::uint32_t width, std::uint32_t height,
                       std::time_t created)
    : ImageRaw(width, height, created)
{
    // Parse computes the expected length from m_width and m_height, which the base constructor has
    // set by now.
    Parse(bytes, count);
}

void ImageRGB24::Parse(const unsigned char* bytes, std::uint32_t count)
{
    // The product is formed in 64 bits so that large sizes do not wrap: 640 x 480 needs 921600
    // bytes. Longer input is accepted and its surplus left out; shorter input throws.
    const std::uint64_t need = static_cast<std::uint64_t>(m_width) * m_height * 3;
    if (count < need)
        DataLength(count, need);
    m_data.assign(bytes, bytes + need);
}

void ImageRGB24::EncodeCloud(std::vector<unsigned char>& result) const
{
    if (m_data.empty()) {
        result.clear();
        return;
    }
    ImageDataToCloudRGB24(m_data.data(), result);
}

// ---- YUV --------------------------------------------------------------------------------------

ImageYUV::ImageYUV(const unsigned char* bytes, std::uint32_t count, std::uint32_t width, std::uint32_t height,
                   std::time_t created)
    : ImageRaw(width, height, created)
{
    Parse(bytes, count);
}

void ImageYUV::Parse(const unsigned char* bytes, std::uint32_t count)
{
    // Two bytes per pixel, and the length has to match exactly, unlike RGB24, where a surplus is
    // allowed.
    const std::uint64_t pixels = static_cast<std::uint64_t>(m_width) * m_height;
    if (count != pixels * 2)
        DataLength(count, pixels * 2);
    if (pixels == 0) {
        m_data.clear();
        return;
    }
    // Two pixels share one U and one V, so an odd pixel count would leave half a group.
    if (pixels % 2 != 0)
        throw std::invalid_argument("invalid image data length while parsing");
    // Filled as a local and moved in at the end, so that a failed allocation leaves m_data
    // untouched.
    std::vector<unsigned char> data(pixels * 3);
    unsigned char* out = data.data();
    for (std::uint64_t group = 0; group < pixels / 2; ++group) {
        // Each group of 4 bytes becomes two full Y, U, V pixels, 6 bytes in all, with U and V
        // repeated: 10, 20, 30, 40 gives 10, 20, 40 and 30, 20, 40.
        const unsigned char* in = bytes + group * 4; // Y0, U, Y1, V
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[3];
        out[3] = in[2];
        out[4] = in[1];
        out[5] = in[3];
        out += 6;
    }
    m_data = std::move(data);
}

// Parse has already spread the data to 3 bytes per pixel, the layout the YCbCr encoder takes.
void ImageYUV::EncodeCloud(std::vector<unsigned char>& result) const
{
    if (m_data.empty()) {
        result.clear();
        return;
    }
    ImageDataToCloudYCbCr(m_data.data(), result);
}

} // namespace Zorvan::Imaging
