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
    constexpr double Infinite = std::numeric_limits<double>::infinity();
    return turn.along[j] > 1e-12 && turn.along[j] < Infinite && turn.across[j] >= 0.0 && turn.across[j] < Infinite &&
        turn.limit[j] >= 0.0 && turn.limit[j] < Infinite;
}

// Over the speeds squared w from 0 to the lowest at which a plain axis
// leaves nothing (w0), axis j of a turn leaves max(0, r_j - s_j w) per
// unit of the speed's change (r_j = limit / along, s_j = across / along):
// a straight line in w. Axis k hides axis j where its line lies below j's
// at both ends by HideMargin of r_j, so everywhere between; beyond w0 the
// axis that leaves nothing there sets the least (0), and it is never
// hidden (no line lies below 0 there). Without a turn (w0 infinite) the
// lines are compared at 0 and by their slopes. An axis whose limit is 0
// always leaves 0 and is never hidden either.
//
// Which of the turn's plain axes are hidden, by their place in plain.
std::array<bool, kTurnAxes> HiddenAxes(const PathRunProfile::AxesTurn& turn,
                                       const std::array<std::size_t, kTurnAxes>& plain, std::size_t count)
{
    std::array<double, kTurnAxes> r, s, end;
    double w0 = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t j = plain[i];
        r[i] = turn.limit[j] / turn.along[j];
        s[i] = turn.across[j] / turn.along[j];
        // Lines out of a double's range are not compared.
        if (!std::isfinite(r[i]) || !std::isfinite(s[i]))
            return {};
        if (s[i] > 0.0)
            w0 = std::min(w0, r[i] / s[i]);
    }
    const bool turns = std::isfinite(w0);
    // The lowest line at each end: the only ones tried as hiding others
    // (an axis one of them does not hide is kept, which costs room only).
    std::size_t low = 0;
    std::size_t lowEnd = 0;
    for (std::size_t i = 0; i < count; ++i) {
        end[i] = turns ? r[i] - s[i] * w0 : -s[i];
        if (r[i] < r[low])
            low = i;
        if (end[i] < end[lowEnd])
            lowEnd = i;
    }
    std::array<bool, kTurnAxes> hidden{};
    for (std::size_t i = 0; i < count; ++i) {
        const double margin = r[i] * HideMargin;
        if (!(margin > 0.0))
            continue;
        const double below = r[i] - margin;
        const double endBelow = end[i] - (turns ? margin : 0.0);
        const auto hides = [&](std::size_t k) { return k != i && r[k] <= below && end[k] <= endBelow; };
        hidden[i] = hides(low) || hides(lowEnd);
    }
    return hidden;
}

} // namespace

void PathRunProfile::Plan(const std::vector<Stretch>& stretches, const std::vector<AxesTurn>& axes)
{
    std::vector<Stretch> work(stretches);
    PlanOver(work, axes);
}

void PathRunProfile::PlanOver(std::vector<Stretch>& stretches, const std::vector<AxesTurn>& axes)
{
    AxesTurns turns;
    turns.Reserve(axes.size());
    for (const AxesTurn& turn : axes)
        turns.Add(turn);
    turns.Seal();
    PlanOver(stretches, turns);
}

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
    std::array<std::size_t, kTurnAxes> plain{};
    std::size_t count = 0;
    for (std::size_t j = 0; j < kTurnAxes; ++j)
        if (PlainAxis(turn, j))
            plain[count++] = j;
    const std::array<bool, kTurnAxes> hidden = HiddenAxes(turn, plain, count);
    bool falls = true;
    for (std::size_t j = 0, i = 0; j < kTurnAxes; ++j) {
        falls = falls && turn.across[j] >= 0.0;
        const bool isPlain = i < count && plain[i] == j;
        if (isPlain && hidden[i++])
            continue;
        // Standing still without a turn, an axis limits nothing.
        if (turn.along[j] <= 1e-12 && turn.across[j] == 0.0 && turn.limit[j] >= 0.0)
            continue;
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

std::size_t PathRunProfile::AxesTurns::AxesKept() const
{
    std::size_t kept = 0;
    for (const Block& block : m_Blocks)
        kept += block.axes.size();
    return kept;
}

} // namespace Zorvan::Programs
