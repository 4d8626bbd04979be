#include "programs/PathElementSplineBase.h"

#include <algorithm>

namespace Zorvan::Programs {

float PathElementSplineBase::ParameterAt(const std::vector<TableElem>& table, float tMs, bool inside)
{
    if (!inside)
        return 1.0f;
    const auto next = std::upper_bound(table.begin(), table.end(), tMs,
                                       [](float t, const TableElem& entry) { return t < entry.dur; });
    if (next == table.end())
        return 1.0f;
    if (next == table.begin())
        return 0.0f;
    const TableElem& previous = *(next - 1);
    const float span = next->dur - previous.dur;
    if (span > 0.0f)
        return previous.t + (next->t - previous.t) * (tMs - previous.dur) / span;
    return next->t;
}

} // namespace Zorvan::Programs
