#include "vision/SmartCameraMessage.h"

namespace Zorvan::Camera {

namespace {

// Every step reads at the cursor and returns the position after what it
// took, or nullptr when the text there does not fit. Every repeated token
// of the patterns is followed by a token it cannot take (a digit run by
// "#", ".", a letter or the end), so the greedy take is the only one the
// pattern can succeed with: no step needs to go back.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_End(text.data() + text.size()) {}

    bool IsDigit(const char* p) const { return p != nullptr && p < m_End && *p >= '0' && *p <= '9'; }

    // min to max digits, as many as there are.
    const char* Digits(const char* p, int min, int max) const
    {
        if (p == nullptr)
            return nullptr;
        int count = 0;
        while (count < max && IsDigit(p)) {
            ++p;
            ++count;
        }
        return count >= min ? p : nullptr;
    }

    // Unbounded digit run of at least one.
    const char* Digits(const char* p) const { return Digits(p, 1, 1 << 30); }

    const char* Literal(const char* p, std::string_view literal) const
    {
        if (p == nullptr || static_cast<std::size_t>(m_End - p) < literal.size() ||
            std::string_view(p, literal.size()) != literal)
            return nullptr;
        return p + literal.size();
    }

    const char* Char(const char* p, char c) const { return p != nullptr && p < m_End && *p == c ? p + 1 : nullptr; }

    // [\+-]? followed by min to max digits.
    const char* Signed(const char* p, int min, int max) const
    {
        if (p != nullptr && p < m_End && (*p == '+' || *p == '-'))
            ++p;
        return Digits(p, min, max);
    }

    // n characters of the set.
    const char* OneOf(const char* p, std::string_view set, int n) const
    {
        for (int i = 0; i < n; ++i) {
            if (p == nullptr || p >= m_End || set.find(*p) == std::string_view::npos)
                return nullptr;
            ++p;
        }
        return p;
    }

    // (?:\.\d{min,max})? : the fraction when it is whole, else nothing.
    const char* OptionalFraction(const char* p, int min, int max) const
    {
        if (const char* after = Digits(Char(p, '.'), min, max))
            return after;
        return p;
    }

    // [\+-]?\d{1,5}(?:\.\d{1,9})? of the object list.
    const char* ObjectNumber(const char* p) const { return OptionalFraction(Signed(p, 1, 5), 1, 9); }

    const char* End() const { return m_End; }

private:
    const char* m_End;
};

void Set(MessageGroup& group, const char* first, const char* last)
{
    group.matched = true;
    group.text = std::string_view(first, static_cast<std::size_t>(last - first));
}

// (?:([PASFIL]{4})#\d{1,10}(?:\.\d{0,5})?#\d{1,10}(g2)?(?:#([BMPRAW]{3})#(\d{9})#)?)? : groups 1 to 8.
const char* MatchResultForm(const Cursor& c, const char* p, ResultMessageMatch& m)
{
    const char* status = c.OneOf(p, "PASFIL", 4);
    const char* q = c.Digits(c.Char(status, '#'), 1, 10);
    if (const char* dot = c.Char(q, '.'))
        q = c.Digits(dot, 0, 5);
    q = c.Digits(c.Char(q, '#'), 1, 10);
    if (q == nullptr)
        return p;
    Set(m.group[1], p, status);

    // (#(\d{1,10})#(\d+)#(\d+)#([\+-]?\d+(?:\.\d+)?)#\d{1,3}(?:\.\d?)?)?
    const char* g3 = c.Char(q, '#');
    const char* g3End = c.Digits(g3, 1, 10);
    const char* g4 = c.Char(g3End, '#');
    const char* g4End = c.Digits(g4);
    const char* g5 = c.Char(g4End, '#');
    const char* g5End = c.Digits(g5);
    const char* g6 = c.Char(g5End, '#');
    const char* g6End = g6 == nullptr ? nullptr : c.OptionalFraction(c.Signed(g6, 1, 1 << 30), 1, 1 << 30);
    const char* g2End = c.Digits(c.Char(g6End, '#'), 1, 3);
    if (g2End != nullptr) {
        if (const char* dot = c.Char(g2End, '.'))
            g2End = c.Digits(dot, 0, 1);
        Set(m.group[2], q, g2End);
        Set(m.group[3], g3, g3End);
        Set(m.group[4], g4, g4End);
        Set(m.group[5], g5, g5End);
        Set(m.group[6], g6, g6End);
        q = g2End;
    }

    // (?:#([BMPRAW]{3})#(\d{9})#)?
    const char* g7 = c.Char(q, '#');
    const char* g7End = c.OneOf(g7, "BMPRAW", 3);
    const char* g8 = c.Char(g7End, '#');
    const char* g8End = c.Digits(g8, 9, 9);
    if (const char* after = c.Char(g8End, '#')) {
        Set(m.group[7], g7, g7End);
        Set(m.group[8], g8, g8End);
        q = after;
    }
    return q;
}

// (#(\d)#([\+-]?\d{1,2})#([\+-]?\d{1,4})#([\+-]?\d{1,3})#(?:\d\.\d{1,4})#(g14)?stop)? : groups 9 to 18.
const char* MatchImageForm(const Cursor& c, const char* p, ResultMessageMatch& m)
{
    const char* g10 = c.Char(p, '#');
    const char* g10End = c.Digits(g10, 1, 1);
    const char* g11 = c.Char(g10End, '#');
    const char* g11End = c.Signed(g11, 1, 2);
    const char* g12 = c.Char(g11End, '#');
    const char* g12End = c.Signed(g12, 1, 4);
    const char* g13 = c.Char(g12End, '#');
    const char* g13End = c.Signed(g13, 1, 3);
    const char* q = c.Char(c.Digits(c.Char(c.Digits(c.Char(g13End, '#'), 1, 1), '.'), 1, 4), '#');
    if (q == nullptr)
        return p;

    // (([\+-]?\d{1,3}\.\d{1,4})#([\+-]?\d{1,4})#([\+-]?\d{1,4})#(\d\.\d{1,4})#)?
    const char* g15End = c.Digits(c.Char(c.Signed(q, 1, 3), '.'), 1, 4);
    const char* g16 = c.Char(g15End, '#');
    const char* g16End = c.Signed(g16, 1, 4);
    const char* g17 = c.Char(g16End, '#');
    const char* g17End = c.Signed(g17, 1, 4);
    const char* g18 = c.Char(g17End, '#');
    const char* g18End = c.Digits(c.Char(c.Digits(g18, 1, 1), '.'), 1, 4);
    const char* g14End = c.Char(g18End, '#');

    // "stop" after the optional part; it cannot stand where the optional
    // part begins, so without it the whole form fails.
    const char* stop = c.Literal(g14End != nullptr ? g14End : q, "stop");
    if (stop == nullptr)
        return p;
    Set(m.group[9], p, stop);
    Set(m.group[10], g10, g10End);
    Set(m.group[11], g11, g11End);
    Set(m.group[12], g12, g12End);
    Set(m.group[13], g13, g13End);
    if (g14End != nullptr) {
        Set(m.group[14], q, g14End);
        Set(m.group[15], q, g15End);
        Set(m.group[16], g16, g16End);
        Set(m.group[17], g17, g17End);
        Set(m.group[18], g18, g18End);
    }
    return stop;
}

// O(n)#(n)#(n)#(n)# : the end, nullptr when it does not fit. The starts
// of the four numbers go to numbers when given.
const char* MatchObject(const Cursor& c, const char* p, const char* (*numbers)[2][4] = nullptr)
{
    p = c.Char(p, 'O');
    for (int i = 0; i < 4; ++i) {
        const char* first = p;
        const char* last = c.ObjectNumber(p);
        p = c.Char(last, '#');
        if (numbers != nullptr) {
            (*numbers)[0][i] = first;
            (*numbers)[1][i] = last;
        }
    }
    return p;
}

// M(\d{1,3})#(\d{1,2}) : the end, nullptr when it does not fit.
const char* MatchModelHeader(const Cursor& c, const char* p)
{
    return c.Digits(c.Char(c.Digits(c.Char(p, 'M'), 1, 3), '#'), 1, 2);
}

// ((M(\d{1,3})#(\d{1,2})(O…#)*)+stop)? : group 19.
const char* MatchObjectList(const Cursor& c, const char* p, ResultMessageMatch& m)
{
    const char* q = MatchModelHeader(c, p);
    if (q == nullptr)
        return p;
    // A model or object that begins and does not fit leaves a place where
    // neither another one nor "stop" can stand: the form fails.
    for (;;) {
        while (const char* object = MatchObject(c, q))
            q = object;
        const char* next = MatchModelHeader(c, q);
        if (next == nullptr)
            break;
        q = next;
    }
    const char* stop = c.Literal(q, "stop");
    if (stop == nullptr)
        return p;
    Set(m.group[19], p, stop);
    return stop;
}

} // namespace

bool MatchResultMessage(std::string_view text, ResultMessageMatch& match)
{
    match = ResultMessageMatch{};
    const Cursor c(text);
    const char* p = c.Literal(text.data(), "0000star");
    if (p == nullptr)
        return false;
    if (const char* t = c.Char(p, 't'))
        p = t;
    p = MatchResultForm(c, p, match);
    p = MatchImageForm(c, p, match);
    p = MatchObjectList(c, p, match);
    Set(match.group[0], text.data(), p);
    return true;
}

bool FindFirstObject(std::string_view text, std::array<MessageGroup, 6>& match)
{
    match = {};
    const Cursor c(text);
    for (std::size_t at = text.find('M'); at != std::string_view::npos; at = text.find('M', at + 1)) {
        const char* start = text.data() + at;
        const char* header = c.Digits(c.Char(start, 'M'), 1, 3);
        const char* objectStart = c.Digits(c.Char(header, '#'), 1, 2);
        const char* numbers[2][4] = {};
        const char* end = MatchObject(c, objectStart, &numbers);
        if (end == nullptr)
            continue;
        Set(match[0], start, end);
        Set(match[1], start + 1, header);
        for (int i = 0; i < 4; ++i)
            Set(match[static_cast<std::size_t>(i) + 2], numbers[0][i], numbers[1][i]);
        return true;
    }
    return false;
}

bool FindDeviceModel(std::string_view text, std::string_view& model)
{
    constexpr std::string_view Maker = "IFM ELECTRONIC\t";
    for (std::size_t at = text.find(Maker); at != std::string_view::npos; at = text.find(Maker, at + 1)) {
        const std::size_t first = at + Maker.size();
        std::size_t last = first;
        while (last < text.size() &&
               ((text[last] >= '0' && text[last] <= '9') || (text[last] >= 'A' && text[last] <= 'Z') ||
                (text[last] >= 'a' && text[last] <= 'z') || text[last] == '_'))
            ++last;
        if (last > first && last < text.size() && text[last] == '\t') {
            model = text.substr(first, last - first);
            return true;
        }
    }
    return false;
}

} // namespace Zorvan::Camera
