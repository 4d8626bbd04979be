#include "cri/CRIScan.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <locale.h>

namespace Zorvan::CRIScanDetail {

namespace {

// Numbers on the wire use the point whatever the process locale is.
locale_t CLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const char* SkipSpace(const char* p)
{
    while (IsSpace(*p))
        ++p;
    return p;
}

// The characters a field may use: all of them, or the first width ones
// copied (zero-terminated) into scratch.
struct Field {
    const char* begin;
    bool copied;
};

Field Limit(const char* p, int width, char (&scratch)[128])
{
    if (width <= 0)
        return {p, false};
    std::size_t n = 0;
    const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(width), sizeof scratch - 1);
    while (n < limit && p[n] != '\0') {
        scratch[n] = p[n];
        ++n;
    }
    scratch[n] = '\0';
    return {scratch, true};
}

enum class Outcome { Stored, Refused, Failed };

// The end of the characters a decimal number may use from p on: from_chars
// needs its range, and the text runs on to the frame's end.
const char* NumberEnd(const char* p)
{
    while ((*p >= '0' && *p <= '9') || *p == '.' || *p == '-' || *p == '+' || *p == 'e' || *p == 'E')
        ++p;
    return p;
}

// A plain decimal number ([-]digits or point): std::from_chars reads it as
// strtod and strtoll do, several times faster; everything else (a '+',
// hexadecimal, inf and nan, a value out of range) goes the C library's way.
bool PlainDecimal(const char* p) { return (*p >= '0' && *p <= '9') || *p == '.' || *p == '-'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [-]digits[.digits] with at most 15 digits and no exponent, the form
// clients send: the digits make an integer below 2^53 and the power of ten
// of at most 15 decimals is a double too, so one exact division rounds the
// value as from_chars (correctly rounded) does. nullptr for any other text.
const char* ShortDecimal(const char* p, double& value)
{
    static constexpr double PowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool negative = *p == '-';
    const char* q = p + (negative ? 1 : 0);
    std::uint64_t digits = 0;
    int count = 0;
    // Past 15 digits the text is refused below; the sum may wrap meanwhile.
    for (; IsDigit(*q); ++q, ++count)
        digits = digits * 10 + static_cast<std::uint64_t>(*q - '0');
    int decimals = 0;
    if (*q == '.') {
        for (++q; IsDigit(*q); ++q, ++decimals)
            digits = digits * 10 + static_cast<std::uint64_t>(*q - '0');
    }
    count += decimals;
    if (count == 0 || count > 15 || *q == 'e' || *q == 'E')
        return nullptr;
    const double magnitude = static_cast<double>(digits) / PowersOfTen[decimals];
    value = negative ? -magnitude : magnitude;
    return q;
}

// A plain decimal read as from_chars reads it; nullptr when it reads none.
const char* ReadPlainDouble(const char* p, double& value)
{
    if (const char* end = ShortDecimal(p, value))
        return end;
    const auto [end, error] = std::from_chars(p, NumberEnd(p), value);
    return error == std::errc() ? end : nullptr;
}

struct Conversion {
    char kind = 0; // d i u x f s c
    int width = 0; // 0: none
    int lengthL = 0; // number of 'l' modifiers
};

template <typename Store>
Outcome ReadInteger(const char*& p, const Conversion& conversion, Store store)
{
    char scratch[128];
    const Field field = Limit(p, conversion.width, scratch);
    const int base = conversion.kind == 'i' ? 0 : conversion.kind == 'x' ? 16 : 10;
    const bool isSigned = conversion.kind == 'd' || conversion.kind == 'i';
    if (conversion.kind == 'd' && !field.copied && PlainDecimal(field.begin)) {
        long long value = 0;
        const auto [end, error] = std::from_chars(field.begin, NumberEnd(field.begin), value);
        if (error == std::errc() && value >= INT_MIN && value <= INT_MAX) {
            p += end - field.begin;
            return store(true, value, 0ULL);
        }
    }
    char* end = nullptr;
    errno = 0;
    if (isSigned) {
        const long long value = strtoll_l(field.begin, &end, base, CLocale());
        if (end == field.begin)
            return Outcome::Failed;
        p += end - field.begin;
        const bool fits = errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
        return store(fits, static_cast<long long>(fits ? value : 0), 0ULL);
    }
    // An unsigned conversion takes no sign: a negative number does not fit.
    const bool negative = *field.begin == '-';
    const unsigned long long value = strtoull_l(field.begin, &end, base, CLocale());
    if (end == field.begin)
        return Outcome::Failed;
    p += end - field.begin;
    const bool fits = errno != ERANGE && !(negative && value != 0);
    return store(fits, 0LL, fits ? value : 0ULL);
}

Outcome ReadReal(const char*& p, const Conversion& conversion, bool isDouble, void* target)
{
    char scratch[128];
    const Field field = Limit(p, conversion.width, scratch);
    if (!field.copied && PlainDecimal(field.begin)) {
        double value = 0;
        const char* end = ReadPlainDouble(field.begin, value);
        // "0x..." is hexadecimal to strtod.
        if (end != nullptr && *end != 'x' && *end != 'X' && std::isfinite(value) &&
            (isDouble || std::fabs(value) <= static_cast<double>(FLT_MAX))) {
            p += end - field.begin;
            if (isDouble)
                *static_cast<double*>(target) = value;
            else
                *static_cast<float*>(target) = static_cast<float>(value);
            return Outcome::Stored;
        }
    }
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(field.begin, &end, CLocale());
    if (end == field.begin)
        return Outcome::Failed;
    p += end - field.begin;
    // Underflow gives a tiny or zero value, which is kept; overflow, NaN and
    // infinity are refused.
    bool fits = std::isfinite(value);
    if (fits && !isDouble)
        fits = std::fabs(value) <= static_cast<double>(FLT_MAX);
    if (isDouble)
        *static_cast<double*>(target) = fits ? value : 0.0;
    else
        *static_cast<float*>(target) = fits ? static_cast<float>(value) : 0.0f;
    return fits ? Outcome::Stored : Outcome::Refused;
}

[[noreturn]] void Mismatch(const char* format)
{
    throw std::logic_error(std::string("CRI scan format and outputs differ: ") + format);
}

Target TargetOf(const Conversion& conversion, const char* format)
{
    switch (conversion.kind) {
    case 'd':
    case 'i':
        if (conversion.lengthL == 0)
            return Target::Int;
        break;
    case 'u':
    case 'x':
        if (conversion.lengthL == 0)
            return Target::Unsigned;
        if (conversion.lengthL == 2)
            return Target::UnsignedLongLong;
        break;
    case 'f':
        if (conversion.lengthL == 0)
            return Target::Float;
        if (conversion.lengthL == 1)
            return Target::Double;
        break;
    case 's':
        if (conversion.lengthL == 0)
            return Target::String;
        break;
    case 'c':
        if (conversion.lengthL == 0)
            return Target::Char;
        break;
    default: break;
    }
    Mismatch(format);
}

} // namespace

CRIScanResult Scan(const char* text, const char* format, const Output* outputs, std::size_t count)
{
    CRIScanResult result;
    std::size_t next = 0;
    const char* p = text;
    const char* f = format;

    auto take = [&](Target expected) -> void* {
        if (next >= count || outputs[next].type != expected)
            Mismatch(format);
        return outputs[next++].pointer;
    };

    bool stopped = false;
    while (*f != '\0') {
        if (IsSpace(*f)) {
            while (IsSpace(*f))
                ++f;
            if (!stopped)
                p = SkipSpace(p);
            continue;
        }
        if (*f != '%' || f[1] == '%') {
            const char expected = *f == '%' ? '%' : *f;
            f += *f == '%' ? 2 : 1;
            if (stopped)
                continue;
            if (expected == '%')
                p = SkipSpace(p);
            if (*p == expected)
                ++p;
            else
                stopped = true;
            continue;
        }

        // A conversion: %[width][l|ll]kind.
        ++f;
        Conversion conversion;
        while (*f >= '0' && *f <= '9')
            conversion.width = conversion.width * 10 + (*f++ - '0');
        while (*f == 'l') {
            ++conversion.lengthL;
            ++f;
        }
        conversion.kind = *f;
        if (conversion.kind == '\0')
            Mismatch(format);
        ++f;

        // Every output is matched to its conversion, also after the input
        // stopped, so that a wrong format shows at once.
        void* target = take(TargetOf(conversion, format));
        if (stopped)
            continue;

        if (conversion.kind == 'c') {
            if (*p == '\0') {
                stopped = true;
                continue;
            }
            *static_cast<char*>(target) = *p++;
            ++result.count;
            continue;
        }

        p = SkipSpace(p);
        if (*p == '\0') {
            stopped = true;
            continue;
        }

        Outcome outcome = Outcome::Failed;
        if (conversion.kind == 's') {
            const char* begin = p;
            std::size_t n = 0;
            const std::size_t limit = conversion.width > 0 ? static_cast<std::size_t>(conversion.width) : SIZE_MAX;
            while (n < limit && p[n] != '\0' && !IsSpace(p[n]))
                ++n;
            static_cast<std::string*>(target)->assign(begin, n);
            p += n;
            outcome = Outcome::Stored;
        } else if (conversion.kind == 'f') {
            outcome = ReadReal(p, conversion, conversion.lengthL == 1, target);
        } else {
            const Target type = TargetOf(conversion, format);
            outcome = ReadInteger(p, conversion, [&](bool fits, long long s, unsigned long long u) {
                switch (type) {
                case Target::Int: *static_cast<int*>(target) = static_cast<int>(s); break;
                case Target::UnsignedLongLong: *static_cast<unsigned long long*>(target) = u; break;
                default:
                    if (u > UINT_MAX) {
                        *static_cast<unsigned*>(target) = 0;
                        return Outcome::Refused;
                    }
                    *static_cast<unsigned*>(target) = static_cast<unsigned>(u);
                    break;
                }
                return fits ? Outcome::Stored : Outcome::Refused;
            });
        }

        if (outcome == Outcome::Failed) {
            stopped = true;
            continue;
        }
        ++result.count;
        if (outcome == Outcome::Refused)
            result.refused = true;
    }
    if (next != count)
        Mismatch(format);
    return result;
}

} // namespace Zorvan::CRIScanDetail

namespace Zorvan {

namespace {

// The word at text followed by one blank; text is moved behind them.
bool Word(const char*& text, std::string_view word)
{
    for (std::size_t i = 0; i < word.size(); ++i)
        if (text[i] != word[i])
            return false;
    if (text[word.size()] != ' ')
        return false;
    text += word.size() + 1;
    return true;
}

// "CRISTART", one blank, a plain integer ([-]digits, at most ten) that fits
// an int and one blank; text is moved behind them. False for any other text.
bool PlainStartAndId(const char*& text, int& id)
{
    using namespace CRIScanDetail;
    const char* p = text;
    if (!Word(p, "CRISTART"))
        return false;
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    long long value = 0;
    int digits = 0;
    for (; IsDigit(*p) && digits <= 10; ++p, ++digits)
        value = value * 10 + (*p - '0');
    value = negative ? -value : value;
    if (digits == 0 || digits > 10 || *p != ' ' || value < INT_MIN || value > INT_MAX)
        return false;
    id = static_cast<int>(value);
    text = p + 1;
    return true;
}

} // namespace

bool CRIScanPlainId(const char* text, int& id) { return PlainStartAndId(text, id); }

bool CRIScanPlainAliveJog(const char* text, int& id, std::array<float, 9>& values)
{
    using namespace CRIScanDetail;
    int identifier = 0;
    if (!PlainStartAndId(text, identifier) || !Word(text, "ALIVEJOG"))
        return false;
    // Plain numbers, each followed by one blank; anything the scanner would
    // read otherwise (a sign '+', hexadecimal, inf and nan, out of range, a
    // number running into other characters) is not taken.
    std::array<float, 9> read{};
    for (float& value : read) {
        double parsed = 0;
        // A short decimal is always finite and within a float's range.
        const char* end = ShortDecimal(text, parsed);
        if (end == nullptr) {
            end = PlainDecimal(text) ? ReadPlainDouble(text, parsed) : nullptr;
            if (end == nullptr || !std::isfinite(parsed) || std::fabs(parsed) > static_cast<double>(FLT_MAX))
                return false;
        }
        if (*end != ' ')
            return false;
        value = static_cast<float>(parsed);
        text = end + 1;
    }
    id = identifier;
    values = read;
    return true;
}

} // namespace Zorvan
