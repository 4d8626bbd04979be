#include "programs/PathElementSplineBase.h"

#include <algorithm>

namespace Zorvan::Programs {

float PathElementSplineBase::ParameterAt(const std::vector<TableElem>& table, float tMs, bool inside)
{
    if (!inside)
        return 1.0f;
    const std::size_t k = FirstAfter(table, tMs);
    if (k == table.size())
        return 1.0f;
    if (k == 0)
        return 0.0f;
    const TableElem& previous = table[k - 1];
    const TableElem& next = table[k];
    const float span = next.dur - previous.dur;
    if (span > 0.0f)
        return previous.t + (next.t - previous.t) * (tMs - previous.dur) / span;
    return next.t;
}

std::size_t PathElementSplineBase::FirstAfter(const std::vector<TableElem>& table, float tMs)
{
    const auto next = std::upper_bound(table.begin(), table.end(), tMs,
                                       [](float t, const TableElem& entry) { return t < entry.dur; });
    return static_cast<std::size_t>(next - table.begin());
}

} // namespace Zorvan::Programs
