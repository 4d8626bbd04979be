#include "programs/PathRunAxesTurns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Zorvan::Programs {

namespace {

// The axes of an AxesTurn.
constexpr std::size_t kTurnAxes = PathRunProfile::AxesTurn{}.along.size();
// How much lower (as a share) an axis's limit per speed must be for it to
// hide another: far above the rounding of the few operations in Left, so
// that the hidden axis's share never comes out below it.
constexpr double HideMargin = 1e-9;

// Whether axis j of turn moves (as Left judges it) with plain, finite
// values: only such axes hide others or are hidden.
bool PlainAxis(const PathRunProfile::AxesTurn& turn, std::size_t j)
{
    return turn.along[j] > 1e-12 && std::isfinite(turn.along[j]) && std::isfinite(turn.across[j]) &&
        std::isfinite(turn.limit[j]) && turn.across[j] >= 0.0 && turn.limit[j] >= 0.0;
}

// Over the speeds squared w from 0 to the lowest at which a plain axis
// leaves nothing (w0), axis j of a turn leaves max(0, r_j - s_j w) per
// unit of the speed's change (r_j = limit / along, s_j = across / along):
// a straight line in w. Axis k hides axis j where its line lies below j's
// at both ends by HideMargin of r_j, so everywhere between; beyond w0 the axis
// that leaves nothing there sets the least (0), and it is never hidden
// (no line lies below 0 there). An axis whose limit is 0 always leaves 0
// and is never hidden either.
struct AxisLines {
    std::array<double, kTurnAxes> r{};
    std::array<double, kTurnAxes> s{};
    double w0 = std::numeric_limits<double>::infinity();
};

AxisLines AxisLinesOf(const PathRunProfile::AxesTurn& turn, const std::array<bool, kTurnAxes>& plain)
{
    AxisLines lines;
    for (std::size_t j = 0; j < kTurnAxes; ++j) {
        if (!plain[j])
            continue;
        lines.r[j] = turn.limit[j] / turn.along[j];
        lines.s[j] = turn.across[j] / turn.along[j];
        if (lines.s[j] > 0.0)
            lines.w0 = std::min(lines.w0, lines.r[j] / lines.s[j]);
    }
    return lines;
}

bool AxisHides(const AxisLines& lines, std::size_t k, std::size_t j)
{
    const double margin = lines.r[j] * HideMargin;
    if (!(lines.r[j] > 0.0) || !(lines.r[k] <= lines.r[j] - margin))
        return false;
    if (!std::isfinite(lines.w0))
        return lines.s[k] >= lines.s[j];
    return lines.r[k] - lines.s[k] * lines.w0 <= lines.r[j] - lines.s[j] * lines.w0 - margin;
}

} // namespace

void PathRunProfile::AxesTurns::Reserve(std::size_t turns) { m_Blocks.reserve((turns + kBlock - 1) / kBlock); }

int PathRunProfile::AxesTurns::Add(const AxesTurn& turn)
{
    if (m_Sealed)
        throw std::logic_error("PathRunProfile::AxesTurns: sealed");
    const std::size_t local = m_Count % kBlock;
    if (local == 0) {
        m_Open.clear();
        m_Open.reserve(kBlock * kTurnAxes);
        m_OpenBlock.start.fill(0);
        m_OpenBlock.falls = 0;
    }
    std::array<bool, kTurnAxes> plain{};
    for (std::size_t j = 0; j < kTurnAxes; ++j)
        plain[j] = PlainAxis(turn, j);
    const AxisLines lines = AxisLinesOf(turn, plain);
    bool falls = true;
    for (std::size_t j = 0; j < kTurnAxes; ++j) {
        falls = falls && turn.across[j] >= 0.0;
        // Standing still without a turn, an axis limits nothing.
        if (turn.along[j] <= 1e-12 && turn.across[j] == 0.0 && turn.limit[j] >= 0.0)
            continue;
        bool hidden = false;
        for (std::size_t k = 0; plain[j] && !hidden && k < kTurnAxes; ++k)
            hidden = k != j && plain[k] && AxisHides(lines, k, j);
        if (!hidden)
            m_Open.push_back({turn.along[j], turn.across[j], turn.limit[j]});
    }
    if (falls)
        m_OpenBlock.falls |= std::uint32_t{1} << local;
    m_OpenBlock.start[local + 1] = static_cast<std::uint16_t>(m_Open.size());
    ++m_Count;
    if (m_Count % kBlock == 0)
        Close();
    return static_cast<int>(m_Count - 1);
}

void PathRunProfile::AxesTurns::Close()
{
    Block block;
    block.axes.assign(m_Open.begin(), m_Open.end());
    block.start = m_OpenBlock.start;
    block.falls = m_OpenBlock.falls;
    m_Blocks.push_back(std::move(block));
    m_Open.clear();
}

void PathRunProfile::AxesTurns::Seal()
{
    if (m_Sealed)
        return;
    if (m_Count % kBlock != 0)
        Close();
    m_Open = {};
    m_Sealed = true;
}

double PathRunProfile::AxesTurns::Left(std::size_t i, double v) const
{
    const Block& block = m_Blocks[i / kBlock];
    const std::size_t local = i % kBlock;
    double left = std::numeric_limits<double>::infinity();
    for (std::size_t k = block.start[local]; k < block.start[local + 1]; ++k) {
        const Axis& axis = block.axes[k];
        const double rest = axis.limit - axis.across * v * v;
        if (axis.along > 1e-12)
            left = std::min(left, std::max(0.0, rest) / axis.along);
        else if (rest < 0.0)
            left = 0.0;
    }
    return left;
}

bool PathRunProfile::AxesTurns::FallsWithSpeed(std::size_t i) const
{
    return (m_Blocks[i / kBlock].falls >> (i % kBlock) & 1U) != 0;
}

std::size_t PathRunProfile::AxesTurns::AxesKept() const
{
    std::size_t kept = 0;
    for (const Block& block : m_Blocks)
        kept += block.axes.size();
    return kept;
}

} // namespace Zorvan::Programs
