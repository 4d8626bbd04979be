/*
 * Converts between bytes and Base64 text, with the coders built as resumable state machines.
 * Encoding and decoding keep the step within a group and the bits left over from the last input
 * unit in a caller's record, so input may be cut anywhere between calls. A record must be
 * initialised before its first block, and encoding needs the block-end call to flush leftover bits
 * and padding. The one-shot functions follow that order on a local record, feeding large input in
 * chunks.
 */
#include "core/Base64.h"

#include <algorithm>
#include <array>
#include <climits>

namespace Base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Values of every byte: 0..63 in the alphabet, -2 for "=", -1 otherwise.
// Indexed by the unsigned byte, so no character can read outside the table.
constexpr std::array<signed char, 256> MakeDecodeTable()
{
    std::array<signed char, 256> table{};
    // The fill must come first: the alphabet and "=" entries set afterwards overwrite it.
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    table[static_cast<unsigned char>('=')] = -2;
    return table;
}

constexpr std::array<signed char, 256> decodeTable = MakeDecodeTable();

// Chunk size for one-shot coding: keeps the block coder's int counts far
// from overflow for inputs of any size.
constexpr std::size_t chunkBytes = 3 * (1u << 20);

} // namespace

void base64_init_encodestate(base64_encodestate* state)
{
    state->step = 0;
    state->result = 0;
    state->stepcount = 0;
}

char base64_encode_value(char value)
{
    // A negative char becomes 128 or more here, so it gives "=" instead of a negative index.
    unsigned char v = static_cast<unsigned char>(value);
    return v < 64 ? alphabet[v] : '=';
}

int base64_encode_block(const char* plaintext, int length, char* code, base64_encodestate* state)
{
    // Read as unsigned so that the right shifts below bring in zeros, not copies of a sign bit.
    const unsigned char* in = reinterpret_cast<const unsigned char*>(plaintext);
    char* out = code;
    unsigned char result = static_cast<unsigned char>(state->result);
    for (int i = 0; i < length; ++i) {
        unsigned char byte = in[i];
        switch (state->step) {
        case 0:
            *out++ = alphabet[byte >> 2];
            // The bits that did not fit become the top of the next 6-bit value. For "Man" (77, 97,
            // 110) the values are 19, 16|6 = 22, 4|1 = 5 and 46, giving "TWFu".
            result = static_cast<unsigned char>((byte & 0x03) << 4);
            state->step = 1;
            break;
        case 1:
            *out++ = alphabet[result | (byte >> 4)];
            result = static_cast<unsigned char>((byte & 0x0f) << 2);
            state->step = 2;
            break;
        default:
            *out++ = alphabet[result | (byte >> 6)];
            *out++ = alphabet[byte & 0x3f];
            result = 0;
            state->step = 0;
            ++state->stepcount;
            break;
        }
    }
    state->result = static_cast<char>(result);
    return static_cast<int>(out - code);
}

int base64_encode_blockend(char* code, base64_encodestate* state)
{
    char* out = code;
    // The pending bits already sit at the top of their 6-bit value, zeros below. "M" alone leaves
    // 16, so the block wrote "T" and this adds "Q==".
    switch (state->step) {
    case 1:
        *out++ = base64_encode_value(state->result);
        *out++ = '=';
        *out++ = '=';
        break;
    case 2:
        *out++ = base64_encode_value(state->result);
        *out++ = '=';
        break;
    default: break;
    }
    base64_init_encodestate(state);
    return static_cast<int>(out - code);
}

void base64_init_decodestate(base64_decodestate* state)
{
    state->step = 0;
    state->plainchar = 0;
}

int base64_decode_value(char value) { return decodeTable[static_cast<unsigned char>(value)]; }

int base64_decode_block(const char* code, int length, char* plaintext, base64_decodestate* state)
{
    unsigned char* out = reinterpret_cast<unsigned char*>(plaintext);
    unsigned char* const start = out;
    unsigned char partial = static_cast<unsigned char>(state->plainchar);
    for (int i = 0; i < length; ++i) {
        int value = base64_decode_value(code[i]);
        // Skipped characters leave step and partial untouched, so a line end inside a group does
        // no harm.
        if (value < 0)
            continue;
        unsigned char v = static_cast<unsigned char>(value);
        switch (state->step) {
        case 0:
            // Reverses the encoder's split: "TWFu" is 19, 22, 5, 46, giving 76|1 = 77, 96|1 = 97
            // and 64|46 = 110.
            partial = static_cast<unsigned char>(v << 2);
            state->step = 1;
            break;
        case 1:
            *out++ = static_cast<unsigned char>(partial | (v >> 4));
            partial = static_cast<unsigned char>((v & 0x0f) << 4);
            state->step = 2;
            break;
        case 2:
            *out++ = static_cast<unsigned char>(partial | (v >> 2));
            partial = static_cast<unsigned char>((v & 0x03) << 6);
            state->step = 3;
            break;
        default:
            *out++ = static_cast<unsigned char>(partial | v);
            partial = 0;
            state->step = 0;
            break;
        }
    }
    // Bits still pending when the text ends are never written; after "TQ==" only the byte 77 comes
    // out.
    state->plainchar = static_cast<char>(partial);
    return static_cast<int>(out - start);
}

std::string Encode(const void* bytes, std::size_t length)
{
    // Rounds up to whole groups, so 4 bytes reserve 8 characters, padding included.
    std::string text(4 * ((length + 2) / 3), '\0');
    const char* in = static_cast<const char*>(bytes);
    char* out = text.data();
    base64_encodestate state;
    base64_init_encodestate(&state);
    for (std::size_t done = 0; done < length;) {
        std::size_t chunk = std::min(chunkBytes, length - done);
        out += base64_encode_block(in + done, static_cast<int>(chunk), out, &state);
        done += chunk;
    }
    out += base64_encode_blockend(out, &state);
    text.resize(static_cast<std::size_t>(out - text.data()));
    return text;
}

std::size_t Decode(const std::string& text, void* buffer)
{
    char* out = static_cast<char*>(buffer);
    base64_decodestate state;
    base64_init_decodestate(&state);
    std::size_t written = 0;
    for (std::size_t done = 0; done < text.size();) {
        std::size_t chunk = std::min(chunkBytes, text.size() - done);
        // Output advances by the count returned, not by the chunk size, since skipped characters
        // produce nothing.
        written += static_cast<std::size_t>(
            base64_decode_block(text.data() + done, static_cast<int>(chunk), out + written, &state));
        done += chunk;
    }
    return written;
}

std::vector<unsigned char> Decode(const std::string& text)
{
    // The extra 3 covers a trailing partial group: 7 characters reserve 6 bytes and yield at most
    // 5. The resize then trims to the real count.
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    bytes.resize(Decode(text, bytes.data()));
    return bytes;
}

} // namespace Base64
