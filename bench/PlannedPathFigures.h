#pragma once
// Figures of a planned path that tell whether a change of planning kept
// it: its set-points' digest and the time it takes.

#include "programs/PathGenerator_02Linear.h"

#include <cstdint>
#include <cstring>

namespace ZorvanBench {

// A digest of the planned elements' set-points, every 4 ms of their time
// (joints and TCP, bit for bit): a change of planning that keeps it keeps
// the path.
inline double SetPointDigest(const Zorvan::Programs::PathGenerator_02Linear& generator)
{
    std::uint64_t digest = 1469598103934665603ULL;
    const auto mix = [&digest](float value) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        digest = (digest ^ bits) * 1099511628211ULL;
    };
    float offset = 0.0f;
    for (std::size_t k = 0; k < generator.m_Elements.size(); ++k) {
        const float end = generator.m_ElementEndTimes[k];
        for (float t = 0.0f; t < end - offset; t += 4.0f) {
            DataTypes::RobotState state;
            generator.m_Elements[k]->GetPosition(t, state);
            for (const float joint : state.targetJointPos)
                mix(joint);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 4; ++c)
                    mix(state.tcp(r, c));
        }
        offset = end;
    }
    // Six digits, as a counter shows them.
    return static_cast<double>(digest % 1000000);
}

// The time the planned path takes, its time scale included.
inline double PathMs(const Zorvan::Programs::PathGenerator_02Linear& generator)
{
    return generator.m_TimeScale.Empty() ? generator.m_ElementEndTimes.back() : generator.m_TimeScale.PathDurationMs();
}

} // namespace ZorvanBench
