// The four image kinds: bitmap parsing and its refusals, the raw kinds, and
// both encodings, each checked by an independent decoder (Python's base64
// and gzip, Pillow) rather than by the code under test.

#include "imaging/Image.h"

#include "VisionTestSupport.h"

#include "core/Base64.h"

#include "support/ExpectThrowText.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace Zorvan::Imaging;
using namespace ZorvanTest;
using Bytes = std::vector<unsigned char>;

// Checks the image kinds from two sides: refusals are compared by exact exception text, encodings
// are written to files and handed to ImageCheck, which answers "OK" on agreement. Bitmap tests
// start from a fixture file or build one in memory, then patch header fields by byte offset
// through the little-endian helpers. The raw kinds take small literal buffers or generated
// pictures. Texts and reference files for the decoder go into the temporary directory the fixture
// owns, so every path must come from it while the test runs.
void Put4(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Low byte first, as bitmap headers store their 16-bit fields: 24 becomes 0x18, 0x00. Like its
// four-byte sibling it does no bounds check, so the buffer must already reach past the field.
void Put2(Bytes& bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<unsigned char>(value);
    bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}

// Parses a heap copy of exactly these bytes, so that AddressSanitizer sees
// any read past them; the exception's text, or "" when it parsed.
std::string ParseText(const Bytes& bytes)
{
    // Empty input still gets one allocated byte, while the count handed to the parser stays 0. For
    // other sizes the block ends exactly where the input ends; any slack here would hide an
    // over-read.
    const auto exact = std::make_unique<unsigned char[]>(bytes.size() + (bytes.empty() ? 1 : 0));
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    try {
        ImageBitmap8BppIndexed image(exact.get(), static_cast<std::uint32_t>(bytes.size()));
        // The empty text stands for success, so a table entry with error "" expects the bytes to
        // parse.
        return "";
    } catch (const std::invalid_argument& e) {
        // Only the refusal type is turned into text. Any other exception leaves the function and
        // fails the test instead of passing for a refusal.
        return e.what();
    }
}

// Writes the whole buffer, closing NUL included, and returns the path as the string ImageCheck
// takes. The name must be a full path from the fixture's File().
std::string CriFile(const std::vector<char>& text, const std::string& name) { return WriteBytes(name, text).string(); }

// GoogleTest builds a new fixture for each test, so each has its own directory and file names may
// repeat between tests.
class ImageTest : public ::testing::Test {
protected:
    TempDir m_Dir{"image"};
    std::string File(const std::string& name) const { return (m_Dir / name).string(); }
};

TEST_F(ImageTest, TheCamerasBitmapParsesAndItsCriTextsDecode)
{
    const Bytes file = BitmapFixture("grey640x480.bmp");
    // 54 header bytes, 1024 palette bytes (256 entries of 4) and 640 x 480 = 307200 pixels make
    // 308278. It is asserted first because the numbers below rest on it.
    ASSERT_EQ(file.size(), 308278u);
    const ImageBitmap8BppIndexed image(file.data(), static_cast<std::uint32_t>(file.size()));
    EXPECT_EQ(image.GetWidth(), 640u);
    EXPECT_EQ(image.GetHeight(), 480u);

    std::vector<char> plain;
    image.EncodeCRI(plain, false);
    EXPECT_EQ(ImageCheck("cri-bitmap", TestDataPath("vision/grey640x480.bmp").string(),
                         CriFile(plain, File("plain.txt")), "0"),
              "OK");
    // The last character is the closing NUL and not part of the Base64, hence size() - 1.
    const Bytes decoded = Base64::Decode(std::string(plain.data(), plain.size() - 1));
    // One leading byte, three 4-byte numbers, then one byte for each of the 307200 pixels.
    ASSERT_EQ(decoded.size(), 1u + 12 + 307200);
    // The numbers are little-endian: 0x80, 0x02 is 0x0280 = 640 and 0xE0, 0x01 is 0x01E0 = 480.
    // The third repeats 640. At this width a row has no fill bytes, so width and stride are equal
    // and this check cannot tell them apart.
    EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + 13),
              (Bytes{0x10, 0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0, 0x80, 0x02, 0, 0}));

    std::vector<char> packed;
    image.EncodeCRI(packed, true);
    EXPECT_LT(packed.size(), plain.size());
    // The last argument mirrors the compress flag given to EncodeCRI. The two must change
    // together, or the decoder expects the other form.
    EXPECT_EQ(ImageCheck("cri-bitmap", TestDataPath("vision/grey640x480.bmp").string(),
                         CriFile(packed, File("packed.txt")), "1"),
              "OK");
}

TEST_F(ImageTest, RowsAreReadWithTheBitmapStrideAndTinyBitmapsCompress)
{
    // Widths that are not a multiple of 4 carry fill bytes at each row end;
    // bitmaps this small did not fit a gzip buffer of 1.02 x their size.
    for (const char* name : {"grey13x7.bmp", "grey3x2.bmp"}) {
        // Width 13 is stored in rows of 16 bytes and width 3 in rows of 4, so there are 3 and 1
        // fill bytes to skip.
        SCOPED_TRACE(name);
        const Bytes file = BitmapFixture(name);
        const ImageBitmap8BppIndexed image(file.data(), static_cast<std::uint32_t>(file.size()));
        for (const bool compress : {false, true}) {
            std::vector<char> text;
            image.EncodeCRI(text, compress);
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(ImageCheck("cri-bitmap", TestDataPath(std::string("vision/") + name).string(),
                                 CriFile(text, File("text.txt")), compress ? "1" : "0"),
                      "OK");
        }
    }
}

TEST_F(ImageTest, ARebuiltBitmapIsTheNewFileAndARefusedOneLeavesItAsItWas)
{
    // A recycled picture: the 640 x 480 one becomes a padded 13 x 7 one,
    // then the 640 x 480 again in the storage it kept, and input it
    // refuses changes nothing, pixels and time included.
    const Bytes large = BitmapFixture("grey640x480.bmp");
    const Bytes padded = BitmapFixture("grey13x7.bmp");
    // Separately parsed references: a rebuilt image must hold the same grey bytes as one
    // constructed directly from the same file.
    const ImageBitmap8BppIndexed fromLarge(large.data(), static_cast<std::uint32_t>(large.size()));
    const ImageBitmap8BppIndexed fromPadded(padded.data(), static_cast<std::uint32_t>(padded.size()));
    ImageBitmap8BppIndexed image(large.data(), static_cast<std::uint32_t>(large.size()), 10);

    image.Rebuild(padded.data(), static_cast<std::uint32_t>(padded.size()), 20);
    EXPECT_EQ(image.GetWidth(), 13u);
    EXPECT_EQ(image.GetHeight(), 7u);
    EXPECT_EQ(image.GetTime(), 20);
    EXPECT_EQ(image.GreyBytes(), fromPadded.GreyBytes());

    image.Rebuild(large.data(), static_cast<std::uint32_t>(large.size()), 30);
    EXPECT_EQ(image.GetWidth(), 640u);
    EXPECT_EQ(image.GreyBytes(), fromLarge.GreyBytes());

    Bytes other = large;
    // Only the width field at offset 18 is spoiled. The size field still matches the count, so the
    // refusal comes from the dimension check.
    Put4(other, 18, 0); // width 0
    // Holds the bytes by reference, so the two vectors must outlive the loop; a temporary would
    // dangle here.
    struct Refused {
        const Bytes& bytes;
        std::uint32_t count;
        const char* text;
    };
    // The first entry passes good bytes with a count of 1000, below the 308278 in their size
    // field.
    for (const Refused& refused : {Refused{large, 1000, "invalid file size"},
                                   Refused{other, static_cast<std::uint32_t>(other.size()), "invalid image size"}}) {
        SCOPED_TRACE(refused.text);
        ExpectThrowText<std::invalid_argument>([&] { image.Rebuild(refused.bytes.data(), refused.count, 40); },
                                               refused.text);
        // Width, height, time and pixels must all still be those of the last successful Rebuild.
        // The time stays 30; the 40 offered with the refused input must not stick.
        EXPECT_EQ(image.GetWidth(), 640u);
        EXPECT_EQ(image.GetHeight(), 480u);
        EXPECT_EQ(image.GetTime(), 30);
        EXPECT_EQ(image.GreyBytes(), fromLarge.GreyBytes());
    }
}

TEST_F(ImageTest, NoisyBitmapsCompressWhateverTheirContent)
{
    // Random pixels do not shrink: the stream is larger than the block.
    for (const std::uint32_t side : {1u, 2u, 8u, 32u}) {
        SCOPED_TRACE(side);
        // Rounds up to a multiple of 4: sides 1 and 2 give 4, while 8 and 32 stay as they are. For
        // side 1 the file is therefore 54 + 1024 + 4 = 1082 bytes.
        const std::uint32_t stride = (side + 3) & ~3u;
        Bytes file(54 + 1024 + stride * side);
        file[0] = 'B';
        file[1] = 'M';
        // Written after the vector has its final size, because the parser compares this field with
        // the count it is given.
        Put4(file, 2, static_cast<std::uint32_t>(file.size()));
        Put4(file, 10, 54 + 1024);
        Put4(file, 14, 40);
        Put4(file, 18, side);
        Put4(file, 22, side);
        Put2(file, 26, 1);
        Put2(file, 28, 8);
        // A grey palette: blue, green and red of entry i are all i, and the fourth byte stays 0.
        // Each pixel's grey value is then its index.
        for (int i = 0; i < 256; ++i)
            file[54 + 4 * i] = file[55 + 4 * i] = file[56 + 4 * i] = static_cast<unsigned char>(i);
        // A fixed seed makes every run and every side start the same sequence. The unsigned
        // product wraps by definition, and the shift by 16 takes higher bits, since the low ones
        // of such a generator repeat quickly. Fill bytes get noise too.
        unsigned seed = 12345;
        for (std::size_t i = 54 + 1024; i < file.size(); ++i)
            file[i] = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
        const std::string bmp = WriteBytes(File("noisy.bmp"), file).string();
        const ImageBitmap8BppIndexed image(file.data(), static_cast<std::uint32_t>(file.size()));
        std::vector<char> text;
        image.EncodeCRI(text, true);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(ImageCheck("cri-bitmap", bmp, CriFile(text, File("noisy.txt")), "1"), "OK");
    }
}

// One row of the header table: the label for the trace, the edit made to a good file, and the
// exact refusal text.
struct BitmapCase {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* error; // "" parses
};

TEST_F(ImageTest, BitmapHeadersAreCheckedInOrder)
{
    // Several entries share one text, so an edit must break just the thing it names. The offset
    // 0xFFFFFFF0 is chosen near the top of 32 bits: adding the 7 rows of 16 bytes there would wrap
    // to 96 and look like a valid position.
    const std::vector<BitmapCase> cases = {
        {"as written", [](Bytes&) {}, ""},
        {"BA", [](Bytes& b) { b[1] = 'A'; }, "invalid file type"},
        {"XM", [](Bytes& b) { b[0] = 'X'; }, "invalid file type"},
        {"count below the file-size field", [](Bytes& b) { Put4(b, 2, static_cast<std::uint32_t>(b.size() + 1)); },
         "invalid file size"},
        {"width 0", [](Bytes& b) { Put4(b, 18, 0); }, "invalid image size"},
        {"height 0", [](Bytes& b) { Put4(b, 22, 0); }, "invalid image size"},
        {"24 bits", [](Bytes& b) { Put2(b, 28, 24); }, "bit depth not supported"},
        {"compression 1", [](Bytes& b) { Put4(b, 30, 1); }, "compression not supported"},
        // Bad input: never a read outside the bytes given.
        {"negative width", [](Bytes& b) { Put4(b, 18, static_cast<std::uint32_t>(-13)); }, "invalid image size"},
        {"negative height (top-down)", [](Bytes& b) { Put4(b, 22, static_cast<std::uint32_t>(-7)); },
         "invalid image size"},
        {"width x height over 32 bits",
         [](Bytes& b) {
             // 0x10000 x 0x10000 is 2^32, which wraps to 0 in 32 bits. Both fields are needed, as
             // neither value alone overflows.
             Put4(b, 18, 0x10000);
             Put4(b, 22, 0x10000);
         },
         "invalid image size"},
        {"colours used 257", [](Bytes& b) { Put4(b, 46, 257); }, "invalid image size"},
        {"palette past the end",
         [](Bytes& b) {
             // Room for 25 of the 256 palette entries.
             b.resize(54 + 100);
             // The size field is made to agree with the shortened file. Otherwise the refusal
             // could come from that field, with the same text, and the palette would go untested.
             Put4(b, 2, static_cast<std::uint32_t>(b.size()));
         },
         "invalid file size"},
        {"pixel rows past the end",
         [](Bytes& b) {
             b.resize(b.size() - 1);
             // Again the field follows the new length, 1189 for 1190, so only the last row's
             // missing byte is wrong.
             Put4(b, 2, static_cast<std::uint32_t>(b.size()));
         },
         "invalid file size"},
        {"pixel offset past the end", [](Bytes& b) { Put4(b, 10, 0xFFFFFFF0u); }, "invalid file size"},
        {"header only", [](Bytes& b) { b.resize(53); }, "invalid file size"},
        {"two bytes", [](Bytes& b) { b.resize(2); }, "invalid file size"},
        {"one byte", [](Bytes& b) { b.resize(1); }, "invalid file type"},
        {"nothing", [](Bytes& b) { b.clear(); }, "invalid file type"},
    };
    for (const BitmapCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each case, so that no edit carries over into the next.
        Bytes file = BitmapFixture("grey13x7.bmp");
        c.change(file);
        EXPECT_EQ(ParseText(file), c.error);
    }
}

TEST_F(ImageTest, ColoursUsedLimitsThePalette)
{
    Bytes file = BitmapFixture("grey13x7.bmp");
    // Only the count of colours changes. The full palette stays in the file and the pixel offset
    // is untouched, so the rows still start at 54 + 1024.
    Put4(file, 46, 16);
    const ImageBitmap8BppIndexed image(file.data(), static_cast<std::uint32_t>(file.size()));
    // Entry i of the grey palette is (i, i, i); from 16 on nothing was taken.
    for (std::uint32_t y = 0; y < 7; ++y)
        for (std::uint32_t x = 0; x < 13; ++x) {
            // Rows are 16 bytes apart for 13 pixels. GetPixel's y is compared with the y-th row as
            // stored, so it counts in file order.
            const std::size_t index = file[54 + 1024 + y * 16 + x];
            const auto& entry = image.GetPixel(x, y);
            // An index beyond the palette is not an error: it reads as black.
            const unsigned expected = index < 16 ? index : 0;
            EXPECT_EQ(entry[0], expected) << x << "," << y;
            EXPECT_EQ(entry[2], expected) << x << "," << y;
        }
}

TEST_F(ImageTest, RawKindsCheckTheirLength)
{
    // 46 bytes for a 4 x 3 picture that needs 36. The surplus is accepted and dropped, so GetData
    // holds 36.
    const Bytes rgb(4 * 3 * 3 + 10, 7);
    const ImageRGB24 longer(rgb.data(), static_cast<std::uint32_t>(rgb.size()), 4, 3);
    EXPECT_EQ(longer.GetData().size(), 36u);
    ExpectThrowText<std::invalid_argument>([&] { ImageRGB24(rgb.data(), 35, 4, 3); },
                                           "invalid image data length (35 < 36)");
    // Width x height x 3 in 64 bits: a wrapped product would accept it.
    ExpectThrowText<std::invalid_argument>([&] { ImageRGB24(rgb.data(), 46, 0x10000, 0x10000); },
                                           "invalid image data length (46 < 12884901888)");

    // Six bytes are the right length for 3 x 1 at two bytes a pixel, yet an odd width is refused:
    // four bytes describe a pair of pixels.
    const Bytes yuyv3{1, 2, 3, 4, 5, 6};
    ExpectThrowText<std::invalid_argument>([&] { ImageYUV(yuyv3.data(), 6, 3, 1); },
                                           "invalid image data length while parsing");
    // The same wording when the data is longer than the image.
    ExpectThrowText<std::invalid_argument>([&] { ImageYUV(yuyv3.data(), 6, 2, 1); },
                                           "invalid image data length (6 < 4)");
    // Each group of four is Y, U, Y, V, and the pair shares U and V. 10, 20, 11, 30 becomes (10,
    // 20, 30) and (11, 20, 30), so 8 bytes grow to 12.
    const Bytes yuyv4{10, 20, 11, 30, 12, 21, 13, 31};
    const ImageYUV four(yuyv4.data(), 8, 4, 1);
    EXPECT_EQ(four.GetData(), (Bytes{10, 20, 30, 11, 20, 30, 12, 21, 31, 13, 21, 31}));
}

TEST_F(ImageTest, EmptyImagesGiveEmptyEncodings)
{
    // data() of an empty vector may be null, so the constructors must cope with that when the
    // count is 0.
    const Bytes none;
    const ImageRGB24 rgb(none.data(), 0, 0, 5);
    const ImageYUV yuv(none.data(), 0, 7, 0);
    const ImageJPEG jpeg(none.data(), 0);
    for (const Image* image : std::initializer_list<const Image*>{&rgb, &yuv, &jpeg}) {
        // Both outputs start with content, so the test shows that the encoders clear them and do
        // not merely leave them alone.
        std::vector<char> text{'x'};
        std::vector<unsigned char> cloud{1};
        image->EncodeCRI(text, true);
        image->EncodeCloud(cloud);
        EXPECT_TRUE(text.empty());
        EXPECT_TRUE(cloud.empty());
    }
}

TEST_F(ImageTest, JpegBytesPassThroughBothEncodings)
{
    // Lengths 1, 2 and 3 cover the Base64 endings with two, one and no padding characters; 4
    // starts a second group.
    for (const std::size_t length : {1u, 2u, 3u, 4u, 1000u}) {
        SCOPED_TRACE(length);
        Bytes bytes(length);
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<unsigned char>(i * 37 + 1);
        const ImageJPEG image(bytes.data(), static_cast<std::uint32_t>(length));
        std::vector<char> text;
        image.EncodeCRI(text, true);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\0');
        // Base64 of the bytes as they are, plus the NUL, although compression was asked for.
        // Length 4 gives 4 x 2 + 1 = 9 and length 1000 gives 4 x 334 + 1 = 1337.
        EXPECT_EQ(text.size(), 4 * ((length + 2) / 3) + 1);
        EXPECT_EQ(ImageCheck("cri-bytes", CriFile(text, File("jpeg.txt")),
                             WriteBytes(File("jpeg.bin"), bytes).string()),
                  "OK");
        std::vector<unsigned char> cloud;
        image.EncodeCloud(cloud);
        EXPECT_EQ(cloud, bytes);
    }
}

// A smooth test picture: what a camera sees, not noise.
Bytes Rgb(std::uint32_t width, std::uint32_t height)
{
    // Widened before multiplying, so the size is not computed in 32 bits.
    Bytes pixels(static_cast<std::size_t>(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<unsigned char>(x * 255 / width);
            p[1] = static_cast<unsigned char>(y * 255 / height);
            p[2] = static_cast<unsigned char>(((x / 40 + y / 40) % 2) ? 200 : 60);
        }
    return pixels;
}

// The YUYV counterpart of Rgb: brightness rises to the right, U rises downwards and V alternates
// in 64-pixel squares. The width must be even, because each step writes a whole four-byte pair and
// an odd last column would run past the buffer.
Bytes Yuyv(std::uint32_t width, std::uint32_t height)
{
    Bytes pixels(static_cast<std::size_t>(width) * height * 2);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; x += 2) {
            unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 2];
            p[0] = static_cast<unsigned char>(16 + x * 200 / width);
            p[1] = static_cast<unsigned char>(64 + y * 128 / height);
            // The second pixel of the pair has its own brightness, taken at x + 1; U and V are
            // computed once for both.
            p[2] = static_cast<unsigned char>(16 + (x + 1) * 200 / width);
            p[3] = static_cast<unsigned char>(((x / 64 + y / 64) % 2) ? 180 : 90);
        }
    return pixels;
}

TEST_F(ImageTest, CloudAndCriJpegsDecodeToTheSource)
{
    const Bytes rgb = Rgb(800, 600);
    const ImageRGB24 rgbImage(rgb.data(), static_cast<std::uint32_t>(rgb.size()), 800, 600);
    const Bytes yuyv = Yuyv(800, 600);
    const ImageYUV yuvImage(yuyv.data(), static_cast<std::uint32_t>(yuyv.size()), 800, 600);
    // References only: the images and their source bytes above live until the end of the test.
    struct Case {
        const Image& image;
        const Bytes& source;
        const char* kind;
    };
    for (const Case& c : {Case{rgbImage, rgb, "rgb"}, Case{yuvImage, yuyv, "yuyv"}}) {
        SCOPED_TRACE(c.kind);
        const std::string raw = WriteBytes(File("source.raw"), c.source).string();
        std::vector<unsigned char> cloud;
        c.image.EncodeCloud(cloud);
        EXPECT_EQ(ImageCheck("jpeg", WriteBytes(File("cloud.jpg"), cloud).string(), "RGB", "800", "600", raw, c.kind,
                             "30"),
                  "OK");
        // The CRI text of a raw image is the Base64 of that JPEG.
        std::vector<char> text;
        // Compared with cloud.jpg, which the check above wrote, so the cloud encoding must come
        // first. It also means both encodings must produce the same JPEG bytes.
        c.image.EncodeCRI(text, false);
        EXPECT_EQ(ImageCheck("cri-bytes", CriFile(text, File("cri.txt")), File("cloud.jpg")), "OK");
    }
}

TEST_F(ImageTest, BitmapsGoToTheCloudAsGreyJpegs)
{
    // A grey palette gives the index; a colour one its luma, within two
    // levels of Pillow's own conversion. The files keep their bottom row
    // first; the JPEG shows the picture upright, as Pillow does.
    for (const char* name : {"grey640x480.bmp", "colour96x40.bmp"}) {
        SCOPED_TRACE(name);
        const Bytes file = BitmapFixture(name);
        const ImageBitmap8BppIndexed image(file.data(), static_cast<std::uint32_t>(file.size()));
        std::vector<unsigned char> cloud;
        image.EncodeCloud(cloud);
        const std::string bmp = TestDataPath(std::string("vision/") + name).string();
        const std::string jpeg = WriteBytes(File("grey.jpg"), cloud).string();
        // The grey fixture's noise and wrapping gradient lose more in a JPEG
        // than flat colour blocks: only its PSNR is held.
        const bool flat = std::string(name).starts_with("colour");
        // A tolerance of 255 is the whole range of a byte, so it can never fail for the noisy
        // fixture.
        EXPECT_EQ(ImageCheck("grey-jpeg", jpeg, bmp, flat ? "2" : "255", "30"), "OK");
    }
    const Bytes file = BitmapFixture("grey13x7.bmp");
    const ImageBitmap8BppIndexed image(file.data(), static_cast<std::uint32_t>(file.size()));
    const std::vector<unsigned char> grey = image.GreyBytes();
    // GreyBytes drops the fill bytes but keeps the file's row order. Pixel (2, 3) is at 3 x 13 + 2
    // = 41 there and at 3 x 16 + 2 = 50 within the stored rows.
    for (std::uint32_t y = 0; y < 7; ++y)
        for (std::uint32_t x = 0; x < 13; ++x)
            EXPECT_EQ(grey[y * 13 + x], file[54 + 1024 + y * 16 + x]);
}

TEST_F(ImageTest, LibjpegErrorsGiveAnEmptyResultAndALogLineOnly)
{
    // Wider than a JPEG may be: libjpeg refuses it. Its message must not
    // reach standard error, and the process goes on.
    const Bytes wide(70000 * 3, 128);
    const ImageRGB24 image(wide.data(), static_cast<std::uint32_t>(wide.size()), 70000, 1);
    // Discards entries logged earlier, so the count at the end covers only the two encodings
    // below.
    DrainRelay();
    const std::string errPath = File("stderr.txt");
    // Anything still buffered must go to the real standard error before descriptor 2 is
    // redirected.
    std::fflush(stderr);
    // A second descriptor for the original standard error, the only way back after dup2 replaces
    // number 2.
    const int saved = dup(2);
    const int capture = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Checked before the redirection, so a failed open ends the test with standard error
    // untouched.
    ASSERT_GE(capture, 0);
    dup2(capture, 2);
    std::vector<unsigned char> cloud{1, 2};
    image.EncodeCloud(cloud);
    std::vector<char> text{'x'};
    image.EncodeCRI(text, true);
    // Flushed while descriptor 2 still points at the file, or late output would escape the
    // capture.
    std::fflush(stderr);
    // Restored before the expectations, so whatever they print does not land in the file being
    // examined.
    dup2(saved, 2);
    close(saved);
    close(capture);
    EXPECT_TRUE(cloud.empty());
    EXPECT_TRUE(text.empty());
    // The logger's console lines only: libjpeg itself printed nothing.
    for (const std::string& line : FileLines(errPath))
        EXPECT_NE(WithoutTime(line).find("ERROR:\tImage: Could not encode JPEG: "), std::string::npos) << line;
    const auto errors = TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::ERROR);
    // One entry from EncodeCloud and one from EncodeCRI: each call reports its own failure.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].starts_with("Image: Could not encode JPEG: ")) << errors[0];
}

TEST_F(ImageTest, CriTextsEndInOneNulAfterTheirBase64)
{
    const Bytes file = BitmapFixture("grey13x7.bmp");
    const ImageBitmap8BppIndexed bitmap(file.data(), static_cast<std::uint32_t>(file.size()));
    const Bytes rgb = Rgb(16, 8);
    const ImageRGB24 rgbImage(rgb.data(), static_cast<std::uint32_t>(rgb.size()), 16, 8);
    for (const Image* image : std::initializer_list<const Image*>{&bitmap, &rgbImage})
        for (const bool compress : {false, true}) {
            std::vector<char> text;
            image->EncodeCRI(text, compress);
            // More than one character, so a lone NUL does not count as a text.
            ASSERT_GT(text.size(), 1u);
            EXPECT_EQ(text.back(), '\0');
            const std::string body(text.data(), text.size() - 1);
            // A NUL inside would cut the text short for a reader that treats it as a C string.
            EXPECT_EQ(body.find('\0'), std::string::npos);
            // Padded Base64 comes in groups of four, so a line break or a lost padding character
            // would generally show here.
            EXPECT_EQ(body.size() % 4, 0u);
        }
}

} // namespace
