/*
 * Turns the project's joint numbers into the order reference-all walks, and separately explains
 * why such a list cannot be taken. Both functions look at the entries before the first negative
 * one. ReferenceSequenceOf just stops at a joint the robot lacks, so a message needs
 * ReferenceSequenceFault.
 */
#include "config/ReferenceSequence.h"

namespace Zorvan {

namespace {

// The configured entries up to the first negative one.
std::size_t NamedCount(const std::array<int, 9>& configured)
{
    std::size_t n = 0;
    while (n < configured.size() && configured[n] >= 0)
        ++n;
    return n;
}

} // namespace

ReferenceSequence ReferenceSequenceOf(const std::array<int, 9>& configured, unsigned axes)
{
    ReferenceSequence sequence;
    const std::size_t named = NamedCount(configured);
    sequence.configured = named > 0;
    if (!sequence.configured) {
        // Bounded by the array as well: 12 axes give joints 0 to 8.
        for (unsigned j = 0; j < axes && sequence.count < sequence.joints.size(); ++j)
            sequence.joints[sequence.count++] = static_cast<int>(j);
        return sequence;
    }
    // With 6 axes, {2, 0, 7, 1, -1, ...} gives 2, 0: the 7 ends the sequence and the 1 after it is
    // not reached.
    for (std::size_t k = 0; k < named && static_cast<unsigned>(configured[k]) < axes; ++k)
        sequence.joints[sequence.count++] = configured[k];
    return sequence;
}

std::string ReferenceSequenceFault(const std::array<int, 9>& configured, unsigned axes)
{
    const std::size_t named = NamedCount(configured);
    for (std::size_t k = 0; k < named; ++k) {
        const std::string entry = "JointToRef" + std::to_string(k);
        // The test for axes above 0 also keeps axes - 1 below from wrapping.
        if (axes > 0 && static_cast<unsigned>(configured[k]) >= axes)
            return "names joint " + std::to_string(configured[k]) + " in " + entry +
                ", beyond the robot's joints 0 to " + std::to_string(axes - 1);
        // {1, 0, 1, -1, ...} is caught at k = 2, i = 0: joint 1 twice, in JointToRef0 and
        // JointToRef2.
        for (std::size_t i = 0; i < k; ++i)
            if (configured[i] == configured[k])
                return "names joint " + std::to_string(configured[k]) + " twice, in JointToRef" + std::to_string(i) +
                    " and " + entry;
    }
    return {};
}

} // namespace Zorvan
