/*
 * Checks Base64 at two levels: the one-shot Encode and Decode, and the block functions beneath the
 * same interface that carry unfinished groups in a state object. Expected results come from known
 * vectors, from the openssl command and from comparing chunked with one-shot coding. The remaining
 * tests fix the edges: decoding skips foreign characters instead of failing, and its output stays
 * within three quarters of the text length.
 */
#include "core/Base64.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A fixed seed gives the same bytes in every run, so a failure can be repeated.
std::string RandomBytes(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xff);
    return bytes;
}

} // namespace

TEST(Base64, Rfc4648Vectors)
{
    struct Row {
        const char* plain;
        const char* encoded;
    };
    // The lengths cover all three remainders of a division by 3: "foo" needs no padding, "fooba"
    // one '=' and "foob" two.
    const Row rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
    };
    for (const Row& row : rows) {
        std::string plain(row.plain);
        EXPECT_EQ(Base64::Encode(plain.data(), plain.size()), row.encoded) << row.plain;
        EXPECT_EQ(Text(Base64::Decode(row.encoded)), plain) << row.encoded;
    }
    // These bits split into 62, 63, 62, 63, which are the last two characters of the alphabet. The
    // bytes lie above 0x7f, so sign extension in the shifts would show as well.
    const unsigned char high[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(Base64::Encode(high, sizeof(high)), "+/+/");
    EXPECT_EQ(Base64::Decode("+/+/"), std::vector<unsigned char>(high, high + 3));
}

TEST(Base64, AgreesWithOpensslOnLargeInput)
{
    std::string bytes = RandomBytes(100000, 7);
    std::string encoded = Base64::Encode(bytes.data(), bytes.size());
    // 100000 bytes make 33334 groups of three, the last one padded, and 33334 * 4 = 133336. No
    // line breaks are inserted.
    EXPECT_EQ(encoded.size(), 133336u);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);

    ZorvanTest::TempDir dir;
    dir.WriteFile("plain.bin", bytes);
    // The option -A makes openssl write one line, matching Encode; a final newline is stripped
    // below.
    std::string command =
        "openssl base64 -A -in '" + (dir / "plain.bin").string() + "' -out '" + (dir / "plain.b64").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string reference = ZorvanTest::ReadWholeFile(dir / "plain.b64");
    while (!reference.empty() && reference.back() == '\n')
        reference.pop_back();
    EXPECT_EQ(encoded, reference);
    EXPECT_EQ(Text(Base64::Decode(encoded)), bytes);
}

TEST(Base64, ChunkedCodingEqualsOneShot)
{
    const std::string bytes = RandomBytes(1000, 3);
    const std::string oneShot = Base64::Encode(bytes.data(), bytes.size());
    // Sizes that are no multiple of 3 when encoding, or of 4 when decoding, cut through groups, so
    // the state must carry the leftover bits to the next call.
    for (int chunk : {1, 2, 3, 4, 5, 7, 64, 999}) {
        Base64::base64_encodestate state;
        Base64::base64_init_encodestate(&state);
        std::string out(oneShot.size(), '\0');
        int written = 0;
        for (std::size_t at = 0; at < bytes.size(); at += static_cast<std::size_t>(chunk)) {
            int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(chunk), bytes.size() - at));
            written += Base64::base64_encode_block(bytes.data() + at, n, out.data() + written, &state);
        }
        // Writes the last group with its padding. 1000 bytes leave one over, so without this call
        // the text would be incomplete. Decoding needs no such closing call.
        written += Base64::base64_encode_blockend(out.data() + written, &state);
        out.resize(static_cast<std::size_t>(written));
        EXPECT_EQ(out, oneShot) << chunk;

        Base64::base64_decodestate decodeState;
        Base64::base64_init_decodestate(&decodeState);
        std::string plain(bytes.size(), '\0');
        int decoded = 0;
        for (std::size_t at = 0; at < oneShot.size(); at += static_cast<std::size_t>(chunk)) {
            int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(chunk), oneShot.size() - at));
            decoded += Base64::base64_decode_block(oneShot.data() + at, n, plain.data() + decoded, &decodeState);
        }
        EXPECT_EQ(decoded, static_cast<int>(bytes.size())) << chunk;
        EXPECT_EQ(plain, bytes) << chunk;
    }
}

TEST(Base64, BlockendWithNothingPendingWritesNothing)
{
    Base64::base64_encodestate state;
    Base64::base64_init_encodestate(&state);
    char out[8] = {};
    EXPECT_EQ(Base64::base64_encode_block("abc", 3, out, &state), 4);
    EXPECT_EQ(Base64::base64_encode_blockend(out, &state), 0);
    // Of the eight bits of "a" six make the first character, 'Y'. The other two wait in the state
    // until the blockend call turns them into "Q==".
    EXPECT_EQ(Base64::base64_encode_block("a", 1, out, &state), 1);
    EXPECT_EQ(Base64::base64_encode_blockend(out + 1, &state), 3);
    EXPECT_EQ(std::string(out, 4), "YQ==");
}

TEST(Base64, MalformedTextIsSkippedNotRejected)
{
    // Inserts each foreign string at every position of "YWJj", both ends included. Even '=' in the
    // middle does not end the decoding.
    for (std::size_t at = 0; at <= 4; ++at) {
        for (const char* inserted : {" ", "\n", "\r\n", "=", "\xff", "*"}) {
            std::string text = "YWJj";
            text.insert(at, inserted);
            EXPECT_EQ(Text(Base64::Decode(text)), "abc") << at << " " << inserted;
        }
    }
    // Two characters carry 12 bits, enough for one byte without padding; a single one carries 6
    // and yields nothing.
    EXPECT_EQ(Text(Base64::Decode("YQ")), "a");
    EXPECT_TRUE(Base64::Decode("Y").empty());
    EXPECT_TRUE(Base64::Decode("").empty());
    EXPECT_TRUE(Base64::Decode("====").empty());

    // Every byte value, the alphabet's included: only the alphabet counts.
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    // Listed in ascending byte order, the order in which the loop above meets these characters.
    std::string alphabetOnly = "+/0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(Base64::Decode(all), Base64::Decode(alphabetOnly));
}

TEST(Base64, DecodeStaysInsideThreeQuartersOfTheText)
{
    for (std::size_t length = 0; length < 40; ++length) {
        std::string text(length, 'A');
        // Exactly the promised room: AddressSanitizer catches any byte beyond.
        std::vector<unsigned char> buffer(length * 3 / 4);
        // Integer division rounds down: five characters carry 30 bits, so 5 * 3 / 4 = 3 whole
        // bytes.
        EXPECT_EQ(Base64::Decode(text, buffer.data()), length * 3 / 4) << length;
    }
}

TEST(Base64, CharacterValues)
{
    EXPECT_EQ(Base64::base64_encode_value(0), 'A');
    EXPECT_EQ(Base64::base64_encode_value(63), '/');
    // Values outside 0 to 63 give the padding character instead of reading past the table.
    EXPECT_EQ(Base64::base64_encode_value(64), '=');
    EXPECT_EQ(Base64::base64_encode_value(static_cast<char>(-1)), '=');
    EXPECT_EQ(Base64::base64_decode_value('A'), 0);
    EXPECT_EQ(Base64::base64_decode_value('/'), 63);
    // Padding has its own code, -2, distinct from -1 for other foreign characters.
    EXPECT_EQ(Base64::base64_decode_value('='), -2);
    EXPECT_EQ(Base64::base64_decode_value('\xff'), -1);
    EXPECT_EQ(Base64::base64_decode_value('\n'), -1);
}
