/*
 * Turns the text bodies of position frames into targets and formats positions back into such text.
 * For an incoming body, each group key is searched for separately, the numbers behind it are split
 * at blanks and converted one by one, and the result goes into the matching optional field of the
 * target. A group missing from the body leaves its field as it was, so the caller decides what the
 * target holds beforehand. Outgoing bodies are written in one call into a fixed buffer.
 */
#include "position/PositionMessage.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace Zorvan::Network::PositionInterface {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool IsGroupKey(std::string_view token) { return token == "J" || token == "E" || token == "C"; }

enum class GroupEnd {
    Full, // every number read
    Short, // cut by the body's end or another key
    Invalid, // cut by a token that is neither
};

// Reads up to values.size() numbers from text into values.
template <std::size_t N>
GroupEnd ReadGroup(std::string_view text, std::array<float, N>& values)
{
    std::size_t at = 0;
    // Stops after N numbers without looking at what follows. In a short group the remaining values
    // keep what the caller put there: "J 10 20 E 5" leaves the last four of six zeroed joints at
    // zero.
    for (std::size_t read = 0; read < N; ++read) {
        while (at < text.size() && IsBlank(text[at]))
            ++at;
        if (at == text.size())
            return GroupEnd::Short;
        std::size_t end = at;
        while (end < text.size() && !IsBlank(text[end]))
            ++end;
        const std::string_view token = text.substr(at, end - at);
        // A lone "E" passes the character filter of ParseFiniteNumber but has no digits, so it
        // fails the conversion and is then recognised as a key.
        if (!ParseFiniteNumber(token, values[read]))
            return IsGroupKey(token) ? GroupEnd::Short : GroupEnd::Invalid;
        at = end;
    }
    return GroupEnd::Full;
}

// The text after the first occurrence of key, or nothing.
bool FindGroup(std::string_view body, std::string_view key, std::string_view& rest)
{
    const std::size_t at = body.find(key);
    if (at == std::string_view::npos)
        return false;
    rest = body.substr(at + key.size());
    return true;
}

} // namespace

bool ParseFiniteNumber(std::string_view token, float& value)
{
    if (token.empty())
        return false;
    // from_chars also reads "inf", "nan" and hexadecimal digits: allow the
    // characters of decimal numbers only.
    for (char c : token)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
            return false;
    // from_chars accepts a leading minus but no plus, so the plus is removed here; the second test
    // keeps "+-5" from being read as -5.
    if (token.front() == '+') {
        token.remove_prefix(1);
        if (token.empty() || token.front() == '+' || token.front() == '-')
            return false;
    }
    double number = 0.0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), number);
    if (error != std::errc() || end != token.data() + token.size())
        return false;
    // A double holds values a float cannot: 1e39 converts without error above but does not fit the
    // narrowing below.
    if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max()))
        return false;
    value = static_cast<float>(number);
    return true;
}

bool ParseTargetBody(std::string_view body, TargetPosition& target)
{
    std::string_view rest;
    if (FindGroup(body, "J ", rest)) {
        std::array<float, 6> joints{};
        if (ReadGroup(rest, joints) == GroupEnd::Invalid)
            return false;
        target.joints = joints;
    }
    if (FindGroup(body, "E ", rest)) {
        std::array<float, 3> axes{};
        if (ReadGroup(rest, axes) == GroupEnd::Invalid)
            return false;
        target.externalAxes = axes;
    }
    if (FindGroup(body, "C ", rest)) {
        std::array<float, 6> pose{};
        if (ReadGroup(rest, pose) != GroupEnd::Full)
            return false;
        target.position = DataTypes::Vector3{pose[0], pose[1], pose[2]};
        target.orientation = DataTypes::Vector3{pose[3], pose[4], pose[5]};
    }
    return true;
}

std::size_t FormatPositionBody(char (&buffer)[MaxPositionBody], const std::array<float, 9>& joints,
                               const DataTypes::Vector3& position, const std::array<float, 3>& orientation)
{
    auto d = [](float v) { return static_cast<double>(v); };
    const int written =
        std::snprintf(buffer, MaxPositionBody, "Pos J %g %g %g %g %g %g E %g %g %g C %g %g %g %g %g %g", d(joints[0]),
                      d(joints[1]), d(joints[2]), d(joints[3]), d(joints[4]), d(joints[5]), d(joints[6]), d(joints[7]),
                      d(joints[8]), d(position.x), d(position.y), d(position.z), d(orientation[0]), d(orientation[1]),
                      d(orientation[2]));
    if (written < 0)
        return 0;
    // snprintf returns the length the full text would need, so a cut body is reported as the 255
    // characters really in the buffer.
    return static_cast<std::size_t>(written) < MaxPositionBody ? static_cast<std::size_t>(written)
                                                               : MaxPositionBody - 1;
}

} // namespace Zorvan::Network::PositionInterface
