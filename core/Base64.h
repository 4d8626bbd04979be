#pragma once
// Base64 with the standard alphabet of RFC 4648 and "=" padding, no line
// breaks. Decoding skips every character outside the alphabet (blanks, line
// ends, "=", any other byte), so malformed text yields fewer bytes, never an
// error. All functions are reentrant; the block coder keeps its state in the
// caller's records, so a stream can be coded in chunks.

#include <cstddef>
#include <string>
#include <vector>

namespace Base64 {

// Encoder state: the step (bytes of the current group already consumed,
// 0 to 2), the pending 6-bit value and the number of completed groups.
struct base64_encodestate {
    int step;
    char result;
    int stepcount;
};

// Decoder state: the position inside a group of four characters (0 to 3) and
// the partial output byte.
struct base64_decodestate {
    int step;
    char plainchar;
};

void base64_init_encodestate(base64_encodestate* state);
// A 6-bit value to its character; "=" for 64 and above.
char base64_encode_value(char value);
// Writes the characters of every group completed by this chunk (at most
// 4 * ceil((pending + length) / 3)) and returns their count.
int base64_encode_block(const char* plaintext, int length, char* code, base64_encodestate* state);
// Writes the padded last group (up to 4 characters, no line end, no NUL),
// returns its length (0 when the input ended on a group boundary) and resets
// the state.
int base64_encode_blockend(char* code, base64_encodestate* state);

void base64_init_decodestate(base64_decodestate* state);
// A character to its 6-bit value; -2 for "=", -1 outside the alphabet.
int base64_decode_value(char value);
// Writes the bytes decoded from this chunk (at most 3/4 of length, plus one
// for a partial group carried in) and returns their count.
int base64_decode_block(const char* code, int length, char* plaintext, base64_decodestate* state);

// 4 * ceil(length / 3) characters; empty for no bytes.
std::string Encode(const void* bytes, std::size_t length);

// Writes the decoded bytes and returns their count; buffer must hold at
// least three quarters of the text's length.
std::size_t Decode(const std::string& text, void* buffer);
std::vector<unsigned char> Decode(const std::string& text);

} // namespace Base64
