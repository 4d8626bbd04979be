#pragma once
// The shrinking of the seeded searches (the motion storm, the path-file
// storm): a failing sequence of steps cut down to the shortest that still
// fails the same way, so that it replays as a named case. Runs of steps
// are left out, halving their length, then each step's delay (cycles
// before it) is shortened to 0, a quarter or a half of it.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ZorvanTest {

// steps: each with an int delay; fails(candidate) runs a candidate and
// says whether it still fails the same way. keepOne: a sequence of no
// steps is no candidate.
template <typename Step, typename Fails>
std::vector<Step> ShrinkSteps(std::vector<Step> steps, Fails&& fails, bool keepOne)
{
    for (std::size_t chunk = std::max<std::size_t>(steps.size() / 2, 1); chunk >= 1 && !steps.empty(); chunk /= 2) {
        for (std::size_t at = 0; at < steps.size();) {
            std::vector<Step> candidate = steps;
            candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(at),
                            candidate.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, steps.size())));
            if ((!keepOne || !candidate.empty()) && fails(candidate))
                steps = candidate;
            else
                at += chunk;
        }
        if (chunk == 1)
            break;
    }
    for (Step& step : steps)
        for (const int delay : {0, step.delay / 4, step.delay / 2}) {
            if (delay >= step.delay)
                continue;
            const int was = step.delay;
            step.delay = delay;
            if (fails(steps))
                break;
            step.delay = was;
        }
    return steps;
}

} // namespace ZorvanTest
