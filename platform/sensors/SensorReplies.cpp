/*
 * Turns the text replies of the sensors into points, distances and display values, and decides
 * when enough bytes have arrived to parse. Bytes are committed to a ReplyCollector until
 * IsComplete finds the end keyword of its kind; the text from Reply() is then ready for the
 * matching parser. Three parsers split it with ForEachToken, whose callback ends the walk by
 * returning false, while ParseDisplayReply reads from the front. Coordinates and generic values
 * pass through ReadNumbers, so a malformed token is skipped and those after it still count.
 */
#include "platform/sensors/SensorReplies.h"

#include <charconv>
#include <climits>
#include <cmath>

namespace Zorvan::Sensors {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view SkipBlanks(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    return text.substr(i);
}

// Calls f for each token up to each separator and for the text after the
// last one; f returns false to stop.
template <typename F>
void ForEachToken(std::string_view text, char separator, F f)
{
    // Empty tokens are passed on too: "1 2*2DEND*" gives "1 2", "2DEND" and "", so each callback
    // must cope with an empty view.
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = text.find(separator, begin);
        const std::string_view token =
            text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (!f(token) || end == std::string_view::npos)
            return;
        begin = end + 1;
    }
}

// Tested after narrowing to float, the type the points store: 1e300 is finite as a double but not
// as a float, and is refused.
bool FiniteFloat(double v) { return std::isfinite(static_cast<float>(v)); }

// True when a token equal to keyword stands in text, delimited by the
// separator or the ends of the text.
bool HasToken(std::string_view text, char separator, std::string_view keyword)
{
    // A match inside a longer token does not end the search. In "X2DEND*2DEND" the hit at 1 fails
    // on its left side, the one at 7 has '*' before it and the end of the text after it.
    for (std::size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
        const bool left = at == 0 || text[at - 1] == separator;
        const std::size_t after = at + keyword.size();
        const bool right = after == text.size() || text[after] == separator;
        if (left && right)
            return true;
    }
    return false;
}

// A "DEBUGDEPTH" token followed by a token that its separator closes.
bool HasDebugDepthPair(std::string_view text)
{
    // The closing '*' is required because the text may still be growing: "DEBUGDEPTH*12" could
    // continue with more digits, "DEBUGDEPTH*12*" cannot.
    constexpr std::string_view key = "DEBUGDEPTH*";
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1))
        if ((at == 0 || text[at - 1] == '*') && text.find('*', at + key.size()) != std::string_view::npos)
            return true;
    return false;
}

} // namespace

bool ReadNumbers(std::string_view text, double* out, int count)
{
    for (int i = 0; i < count; ++i) {
        text = SkipBlanks(text);
        // from_chars takes no sign '+'; the sensors never send one.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out[i]);
        // On failure the numbers before this one have already been written to out, so callers use
        // out only after true.
        if (error != std::errc() || !FiniteFloat(out[i]))
            return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        // Between two numbers a blank is a must: "1-2" stops at the '-' and is refused. After the
        // last number anything may follow, so "1 2 3" passes as a pair.
        if (i + 1 < count && (text.empty() || !IsBlank(text.front())))
            return false;
    }
    return true;
}

int DistanceMm(const DataTypes::Vector3& point)
{
    const float d = std::sqrt(point.x * point.x + point.y * point.y + point.z * point.z) * 1000.0f;
    // The negated comparison also catches NaN and infinity. The constant rounds to 2^31 as a
    // float, and the largest float below that still fits an int, so the cast is defined.
    if (!(d < 2147483647.0f))
        return INT_MAX;
    return static_cast<int>(d);
}

void ParseContourReply(std::string_view reply, std::vector<DataTypes::Vector3>& points, std::string& debugDepth,
                       PointReplyResult& result)
{
    result.closestDistance = INT_MAX;
    bool started = false;
    bool debugNext = false;
    ForEachToken(reply, '*', [&](std::string_view token) {
        // Tested before the keywords, so the token after "DEBUGDEPTH" is taken as it stands, even
        // if it reads "2DEND".
        if (debugNext) {
            debugDepth.assign(token);
            return false;
        }
        if (token == "2DEND")
            return false;
        if (token == "DEBUGDEPTH") {
            debugNext = true;
            return true;
        }
        if (token == "2DSTART") {
            points.clear();
            started = true;
            return true;
        }
        double xy[2];
        if (started && ReadNumbers(token, xy, 2)) {
            const DataTypes::Vector3 point{static_cast<float>(xy[0]), static_cast<float>(xy[1]), 0.0f};
            points.push_back(point);
            const int d = DistanceMm(point);
            // Strictly less: of points at the same distance the earliest stays. A point whose
            // distance is INT_MAX is appended but never becomes the closest.
            if (d < result.closestDistance) {
                result.closestDistance = d;
                result.closestPoint = point;
            }
        }
        return true;
    });
}

void ParsePointcloudReply(std::string_view reply, std::vector<DataTypes::Vector3>& points, PointReplyResult& result)
{
    // The first point must win whatever result holds on entry: a default closestDistance of 0
    // could not be beaten by comparison alone.
    bool first = true;
    ForEachToken(reply, '*', [&](std::string_view token) {
        if (token == "3DEND")
            return false;
        if (token == "3DSTART") {
            points.clear();
            return true;
        }
        double xyz[3];
        if (ReadNumbers(token, xyz, 3)) {
            const DataTypes::Vector3 point{static_cast<float>(xyz[0]), static_cast<float>(xyz[1]),
                                           static_cast<float>(xyz[2])};
            points.push_back(point);
            const int d = DistanceMm(point);
            if (first || d < result.closestDistance) {
                result.closestDistance = d;
                result.closestPoint = point;
            }
            first = false;
        }
        return true;
    });
}

void ParseGenericReply(std::string_view reply, GenericReply& out)
{
    std::size_t slot = 0;
    ForEachToken(reply, '#', [&](std::string_view token) {
        // Dropping empty tokens here is what permits the token.front() calls further down.
        if (token.empty() || token == "CRISTART" || token == "CRIEND")
            return true;
        if (token.starts_with("DISTANCE")) {
            // "DISTANCE<sensor> <distance> <x> <y>"
            std::string_view rest = token.substr(8);
            // The sensor's number is skipped, not used: slots fill in order of arrival, so
            // "DISTANCE3 120 1 2" as the first such token lands in slot 0.
            while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9')
                rest.remove_prefix(1);
            double values[3];
            // The limit keeps the cast to int below defined. A token refused here takes no slot,
            // so the next good one moves up.
            if (rest.empty() || !IsBlank(rest.front()) || !ReadNumbers(rest, values, 3) ||
                !(std::fabs(values[0]) < 2147483647.0))
                return true;
            if (slot >= out.distances.size() || slot >= out.positions.size()) {
                ++out.extraDistances;
                return true;
            }
            out.distances[slot] = static_cast<int>(values[0]);
            out.positions[slot] = {static_cast<float>(values[1]), static_cast<float>(values[2]), 0.0f};
            ++slot;
            return true;
        }
        if (token.starts_with("CONTOUR")) {
            // Gathered aside and moved in at the end: a "CONTOUR" token without one readable pair
            // leaves contour empty, not with its earlier points.
            std::vector<DataTypes::Vector3> points;
            ForEachToken(token, '*', [&](std::string_view sub) {
                double xy[2];
                if (sub != "CONTOUR" && ReadNumbers(sub, xy, 2))
                    points.push_back({static_cast<float>(xy[0]), static_cast<float>(xy[1]), 0.0f});
                return true;
            });
            out.contour = std::move(points);
            return true;
        }
        // Must come after the "CONTOUR" test, which shares the first letter. Only whole values
        // with a blank after the letter count: "V 24" sets voltage to 24, while "V 24.5" and "V24"
        // change nothing.
        if (token.front() == 'C' || token.front() == 'V') {
            double value = 0;
            if (token.size() > 1 && IsBlank(token[1]) && ReadNumbers(token.substr(1), &value, 1) &&
                std::fabs(value) < 2147483647.0 && value == std::trunc(value))
                (token.front() == 'C' ? out.current : out.voltage) = static_cast<int>(value);
        }
        return true;
    });
}

DisplayReply ParseDisplayReply(std::string_view reply)
{
    DisplayReply result;
    std::string_view text = SkipBlanks(reply);
    constexpr std::string_view start = "DisplaySTART";
    if (!text.starts_with(start))
        return result;
    text.remove_prefix(start.size());
    int* targets[2] = {&result.voltage, &result.second};
    for (int* target : targets) {
        if (text.empty() || !IsBlank(text.front()))
            return result;
        text = SkipBlanks(text);
        int value = 0;
        // Reads an int, so "12.5" yields 12 and leaves ".5"; the missing blank then ends the parse
        // with second still 0.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc())
            return result;
        *target = value;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    }
    return result;
}

ReplyCollector::ReplyCollector(Kind kind, std::size_t capacity) : m_Kind(kind), m_Buffer(capacity, '\0') {}

bool ReplyCollector::Commit(std::size_t n)
{
    // The clamp keeps m_Size within the buffer, on which SpaceLeft's unsigned subtraction depends.
    m_Size += std::min(n, SpaceLeft());
    // The whole text is searched again on each commit, since a keyword may arrive in two pieces,
    // such as "2DE" and "ND*".
    m_Complete = IsComplete(m_Kind, Reply());
    return m_Complete;
}

void ReplyCollector::Clear()
{
    m_Size = 0;
    m_Complete = false;
}

bool ReplyCollector::IsComplete(Kind kind, std::string_view text)
{
    switch (kind) {
    case Kind::Contour: return HasToken(text, '*', "2DEND") || HasDebugDepthPair(text);
    case Kind::Pointcloud: return HasToken(text, '*', "3DEND");
    case Kind::Generic: return HasToken(text, '#', "CRIEND");
    // The display's reply has no separator character, so the keyword counts wherever it stands.
    case Kind::Display: return text.find("DisplayEND") != std::string_view::npos;
    }
    return false;
}

} // namespace Zorvan::Sensors
