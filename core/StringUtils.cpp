/*
 * Builds new strings from its inputs and leaves those unchanged; no mutable state is shared
 * between calls. EscapeBackslash and UnescapeBackslash search the same pair table from opposite
 * sides, so a new escape needs only one entry there. SplitIgnoreEscaped unescapes the pieces that
 * a separator closes, and both ParseBool forms end in a comparison of text lowered by ToLower.
 */
#include "core/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <strings.h>

namespace StringUtils {

namespace {
// (escape letter, character) pairs of the backslash escapes.
constexpr std::pair<char, char> escapeSequences[] = {
    {'\\', '\\'}, {'"', '"'},  {'\'', '\''}, {'?', '?'},  {'a', '\a'}, {'b', '\b'},
    {'f', '\f'},  {'n', '\n'}, {'r', '\r'},  {'t', '\t'}, {'v', '\v'},
};
} // namespace

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // For "a,,b" the separators are found at 1 and 2, which gives "a" and an empty piece; "b" is
    // added after the loop.
    for (std::size_t pos = text.find(separator); pos != std::string::npos; pos = text.find(separator, start)) {
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::string> SplitIgnoreEscaped(const std::string& text, char separator, bool quotedOnly)
{
    std::vector<std::string> pieces;
    std::size_t backslashes = 0;
    std::size_t pieceStart = 0;
    std::size_t separatorCount = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The run counted so far lies directly before c: after one backslash a separator is plain
        // text, after two it splits, as the two escape each other.
        if (c == separator && backslashes % 2 == 0) {
            ++separatorCount;
            // With quotedOnly only the piece closed by an even separator lies
            // inside a pair.
            if (!quotedOnly || separatorCount % 2 == 0)
                pieces.push_back(UnescapeBackslash(text.substr(pieceStart, i - pieceStart)));
            // Moves on for skipped pieces too, so that text outside a pair does not leak into the
            // next quoted piece. With a double quote as separator, x "a" y "b" gives a and b.
            pieceStart = i + 1;
        }
        backslashes = (c == '\\') ? backslashes + 1 : 0;
    }
    // With quotedOnly the rest after the last separator is outside a pair, or in one that was not
    // closed, and is dropped.
    if (!quotedOnly)
        pieces.push_back(text.substr(pieceStart));
    return pieces;
}

std::string SplitGetLast(const std::string& text, const std::string& separator)
{
    // An empty separator is found at every position without moving start, so the loop below would
    // not end.
    if (separator.empty())
        return text;
    // Drop through each occurrence found from the front; overlapping
    // occurrences count as the front search meets them.
    std::size_t start = 0;
    // In "aaa" the separator "aa" is found at 0 and the search resumes at 2, so the result is "a";
    // a search from the back would leave nothing.
    for (std::size_t pos = text.find(separator); pos != std::string::npos; pos = text.find(separator, start))
        start = pos + separator.size();
    return text.substr(start);
}

std::string Trim(const std::string& text, char c)
{
    std::size_t first = text.find_first_not_of(c);
    // Covers an empty text and one made only of c; past this point the search from the back must
    // find a character.
    if (first == std::string::npos)
        return std::string();
    std::size_t last = text.find_last_not_of(c);
    return text.substr(first, last - first + 1);
}

std::string Replace(const std::string& text, const std::string& from, const std::string& to)
{
    // An empty from would match at position 0 again after every replacement.
    if (from.empty())
        throw std::logic_error("can not replace when from an empty string");
    // A to that contains from would put a new match in place of each one removed, and the loop
    // would not end.
    if (to.find(from) != std::string::npos)
        throw std::logic_error("can not replace '" + from + "' to '" + to +
                               "' in string, it is contained in the to value");
    std::string result = text;
    // Every search starts at the beginning again, so occurrences formed by a
    // replacement with its surroundings are replaced as well.
    for (std::size_t pos = result.find(from); pos != std::string::npos; pos = result.find(from))
        result.replace(pos, from.size(), to);
    return result;
}

std::string ToLower(const std::string& text)
{
    std::string result = text;
    // The cast matters: tolower is undefined for negative values other than EOF, which a plain
    // char above 127 can become. Bytes are converted singly, so multi-byte characters are not
    // treated as units.
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

bool ParseBool(const std::string& text, bool defaultValue)
{
    std::string lower = ToLower(text);
    if (lower == "true" || lower == "1")
        return true;
    if (lower == "false" || lower == "0")
        return false;
    // Nothing is trimmed, so " true" with its leading space ends here too.
    return defaultValue;
}

bool ParseBool(const char* text, bool defaultValue)
{
    // Must come before the conversion, as building a std::string from a null pointer is undefined.
    if (text == nullptr)
        return defaultValue;
    return ParseBool(std::string(text), defaultValue);
}

std::string Format(const char* format, ...)
{
    char buffer[8192];
    va_list args;
    va_start(args, format);
    // Returns the length of the whole text even when the buffer cuts it short. 8191 characters
    // still fit beside the terminator; from 8192 on the second pass is needed.
    int length = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (length < 0)
        return std::string();
    if (static_cast<std::size_t>(length) < sizeof(buffer))
        return std::string(buffer, static_cast<std::size_t>(length));
    std::string result(static_cast<std::size_t>(length), '\0');
    // The first vsnprintf used up args, so the list is started afresh.
    va_start(args, format);
    // The extra byte is the string's own terminator, which vsnprintf overwrites with another zero.
    vsnprintf(result.data(), result.size() + 1, format, args);
    va_end(args);
    return result;
}

std::string EscapeBackslash(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        // Looks up the raw character, so a line feed becomes a backslash and n; characters without
        // an entry are copied as they are.
        auto it = std::find_if(std::begin(escapeSequences), std::end(escapeSequences),
                               [c](const std::pair<char, char>& e) { return e.second == c; });
        if (it != std::end(escapeSequences)) {
            result += '\\';
            result += it->first;
        } else {
            result += c;
        }
    }
    return result;
}

std::string UnescapeBackslash(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            result += text[i];
            continue;
        }
        if (++i >= text.size())
            break; // a backslash at the very end is dropped
        char c = text[i];
        auto it = std::find_if(std::begin(escapeSequences), std::end(escapeSequences),
                               [c](const std::pair<char, char>& e) { return e.first == c; });
        // An unknown escape loses only its backslash. There are no numeric escapes: \x41 becomes
        // x41.
        result += (it != std::end(escapeSequences)) ? it->second : c;
    }
    return result;
}

std::string UnescapeHtml(const std::string& text)
{
    static const std::string quot = "&quot;";
    static const std::string amp = "&amp;";
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Output is not scanned again: "&amp;quot;" becomes "&quot;", not a quote character,
        // because i has passed the whole match.
        if (text.compare(i, quot.size(), quot) == 0) {
            result += '"';
            i += quot.size();
        } else if (text.compare(i, amp.size(), amp) == 0) {
            result += '&';
            i += amp.size();
        } else {
            result += text[i++];
        }
    }
    return result;
}

bool FileComparator(const std::string& a, const std::string& b)
{
    // Rank: empty names, then folders, then files. Comparing ranks first
    // keeps the predicate a strict weak order.
    auto rank = [](const std::string& name) { return name.empty() ? 0 : (name.back() == '/' ? 1 : 2); };
    int rankA = rank(a);
    int rankB = rank(b);
    if (rankA != rankB)
        return rankA < rankB;
    // Names that differ only in case compare as equivalent, false both ways, as sorting requires.
    // Ranks were settled above, so "b/" comes before "A.txt".
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

} // namespace StringUtils
