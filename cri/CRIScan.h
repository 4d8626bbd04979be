#pragma once
// The one number reader of every CRI request. A request is read with a
// scanf-style format that spells out the whole frame, for example
// "CRISTART %d CMD Override %f CRIEND"; CRIScan accepts what the C library's
// sscanf accepts with the same format, and counts the fields the same way,
// but a number that is not finite or does not fit its target (NaN, "inf",
// 1e40 for a float, an int beyond its range) is refused: the field is
// stored as 0, still counted, and the result says refused. Keyword rows
// answer a refused number with their error reply; ALIVEJOG keeps the 0.
//
// Conversions: %d and %i (int), %u and %x (unsigned), %llx (unsigned long
// long), %f (float), %lf (double), %s and %Ns (std::string, at most N
// characters), %c (char), %%; an optional width on any of them. A blank in
// the format matches any run of white space, also none; any other
// character must match itself.
//
// Threads: pure, any thread. No allocation for numbers and %c.

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Zorvan {

struct CRIScanResult {
    // Fields read, refused ones included (sscanf's count, never negative).
    int count = 0;
    // A number that was not finite or out of its target's range.
    bool refused = false;

    // At least fields read, none refused.
    bool Complete(int fields) const { return !refused && count >= fields; }
};

namespace CRIScanDetail {

enum class Target { Int, Unsigned, UnsignedLongLong, Float, Double, Char, String };

struct Output {
    Target type;
    void* pointer;
};

template <typename T>
Output MakeOutput(T* pointer)
{
    if constexpr (std::is_same_v<T, int>)
        return {Target::Int, pointer};
    else if constexpr (std::is_same_v<T, unsigned>)
        return {Target::Unsigned, pointer};
    else if constexpr (std::is_same_v<T, unsigned long long>)
        return {Target::UnsignedLongLong, pointer};
    else if constexpr (std::is_same_v<T, float>)
        return {Target::Float, pointer};
    else if constexpr (std::is_same_v<T, double>)
        return {Target::Double, pointer};
    else if constexpr (std::is_same_v<T, char>)
        return {Target::Char, pointer};
    else if constexpr (std::is_same_v<T, std::string>)
        return {Target::String, pointer};
    else
        static_assert(sizeof(T) == 0, "CRIScan: unsupported target type");
}

// text must be zero-terminated. Throws std::logic_error when the format
// and the outputs do not agree (a fault of the caller, not of the input).
CRIScanResult Scan(const char* text, const char* format, const Output* outputs, std::size_t count);

} // namespace CRIScanDetail

// Reads text (zero-terminated) with format into the outputs, in order.
template <typename... T>
CRIScanResult CRIScan(const char* text, const char* format, T*... outputs)
{
    if constexpr (sizeof...(T) == 0) {
        return CRIScanDetail::Scan(text, format, nullptr, 0);
    } else {
        const CRIScanDetail::Output list[] = {CRIScanDetail::MakeOutput(outputs)...};
        return CRIScanDetail::Scan(text, format, list, sizeof...(T));
    }
}

// The frame every client sends every cycle, in its common form: "CRISTART",
// the id and "ALIVEJOG" followed by nine plain decimal numbers (digits,
// point, exponent, a leading minus), each with single blanks around it.
// Reads it as CRIScan(text, "CRISTART %d ALIVEJOG %f %f %f %f %f %f %f %f
// %f CRIEND", ...) does, without walking the format. False, with nothing
// written, for any other text: the caller scans that.
bool CRIScanPlainAliveJog(const char* text, int& id, std::array<float, 9>& values);

// The id of a frame that begins "CRISTART <plain integer> " (single blanks,
// an int, no sign '+'), read as CRIScan(text, "CRISTART %d", ...) does.
// False, id untouched, for any other text: the caller scans that.
bool CRIScanPlainId(const char* text, int& id);

} // namespace Zorvan
