/*
 * Looks up the curve parameter for a time or a distance in a table ordered by dur and dist. Time
 * look-ups interpolate linearly between the two entries around the time, distance look-ups run a
 * cubic between them. The binary searches need that order, and the table is only read.
 */
#include "programs/PathElementSplineBase.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Programs {

float PathElementSplineBase::ParameterAt(const std::vector<TableElem>& table, float tMs, bool inside)
{
    if (!inside)
        return 1.0f;
    // An empty table gives k = 0 and size 0 alike; testing for the end first makes it yield 1, not
    // 0.
    const std::size_t k = FirstAfter(table, tMs);
    if (k == table.size())
        return 1.0f;
    if (k == 0)
        return 0.0f;
    const TableElem& previous = table[k - 1];
    const TableElem& next = table[k];
    const float span = next.dur - previous.dur;
    // With dur 10 and 20, t 0.2 and 0.6, tMs = 15 gives 0.2 + 0.4 * 5 / 10 = 0.4.
    if (span > 0.0f)
        return previous.t + (next.t - previous.t) * (tMs - previous.dur) / span;
    return next.t;
}

std::size_t PathElementSplineBase::FirstAfter(const std::vector<TableElem>& table, float tMs)
{
    // An entry whose dur equals tMs counts as passed: dur 0, 10, 10, 20 at tMs 10 give index 3.
    const auto next = std::upper_bound(table.begin(), table.end(), tMs,
                                       [](float t, const TableElem& entry) { return t < entry.dur; });
    return static_cast<std::size_t>(next - table.begin());
}

std::size_t PathElementSplineBase::FirstAfter(const std::vector<TableElem>& table, float tMs,
                                              std::atomic<std::uint32_t>& hint)
{
    // k is the answer where the entry before it does not exceed tMs and k
    // itself does (or is the end): the dur never fall.
    const auto answers = [&](std::size_t k) {
        return k <= table.size() && (k == 0 || !(tMs < table[k - 1].dur)) && (k == table.size() || tMs < table[k].dur);
    };
    // Relaxed order suffices: the hint is only a guess, checked against the table before use.
    const std::size_t last = hint.load(std::memory_order_relaxed);
    for (const std::size_t k : {last, last + 1})
        if (answers(k)) {
            hint.store(static_cast<std::uint32_t>(k), std::memory_order_relaxed);
            return k;
        }
    const std::size_t k = FirstAfter(table, tMs);
    hint.store(static_cast<std::uint32_t>(k), std::memory_order_relaxed);
    return k;
}

float PathElementSplineBase::ParameterInStretch(const TableElem& from, const TableElem& to, double sInto)
{
    const double ds = static_cast<double>(to.dist) - from.dist;
    if (!(ds > 0.0))
        return to.t;
    const double s = std::clamp(sInto, 0.0, ds);
    const double du = static_cast<double>(to.t) - from.t;
    const double mean = du / ds;
    // Multiplying by ds turns a slope per unit of distance into one per x, which runs from 0 to 1.
    const double m0 = std::min(static_cast<double>(from.perUnit), 3.0 * mean) * ds;
    const double m1 = std::min(static_cast<double>(to.perUnit), 3.0 * mean) * ds;
    const double x = s / ds;
    const double x2 = x * x;
    const double x3 = x2 * x;
    const double u =
        (2 * x3 - 3 * x2 + 1) * from.t + (x3 - 2 * x2 + x) * m0 + (-2 * x3 + 3 * x2) * to.t + (x3 - x2) * m1;
    // Rounding may overshoot the ends; the clamp needs from.t <= to.t.
    return static_cast<float>(std::clamp(u, static_cast<double>(from.t), static_cast<double>(to.t)));
}

float PathElementSplineBase::ParameterAtDistance(const std::vector<TableElem>& table, double s)
{
    if (table.empty())
        return 1.0f;
    const auto next = std::upper_bound(table.begin(), table.end(), s,
                                       [](double d, const TableElem& entry) { return d < entry.dist; });
    if (next == table.begin())
        return table.front().t;
    if (next == table.end())
        return table.back().t;
    // Here from.dist <= s < next->dist, so the offset is never negative.
    const TableElem& from = *(next - 1);
    return ParameterInStretch(from, *next, s - from.dist);
}

} // namespace Zorvan::Programs
