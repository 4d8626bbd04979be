#pragma once

// The grid benches' world: the "loop" scan world, a 400 × 400 grid of
// 0.05 m cells centred on it, and scans at twelve standstill poses around
// its corridor (the same seeds for every bench, so ours and each peer see
// the same points).

#include "support/navigation/ScanWorld.h"

#include <cstdint>
#include <vector>

namespace ZorvanBench::GridWorld {

inline constexpr int kSize = 400;
inline constexpr double kCell = 0.05;
inline constexpr double kOriginX = 6.0;
inline constexpr double kOriginY = 4.0;

inline const ZorvanTest::Navigation::ScanWorld& World()
{
    static const ZorvanTest::Navigation::ScanWorld world = ZorvanTest::Navigation::ScanWorld::Load("loop");
    return world;
}

struct Standstill {
    DataTypes::Pose pose;
    ZorvanTest::Navigation::Scan scan;
};

inline const std::vector<Standstill>& StandstillScans()
{
    static const std::vector<Standstill> scans = [] {
        const DataTypes::Pose poses[12] = {{1.5f, 1.5f, 0.3f},  {4.5f, 1.5f, 0.0f},  {7.5f, 1.5f, 1.0f},
                                           {10.5f, 1.5f, 2.0f}, {10.5f, 4.0f, 1.6f}, {10.5f, 6.5f, 3.0f},
                                           {7.5f, 6.5f, -2.0f}, {4.5f, 6.5f, 3.1f},  {1.5f, 6.5f, -1.0f},
                                           {1.5f, 4.0f, -1.5f}, {6.0f, 1.2f, 0.7f},  {6.0f, 6.8f, -0.7f}};
        std::vector<Standstill> list;
        std::uint32_t seed = 100;
        for (const DataTypes::Pose& p : poses)
            list.push_back({p, World().ScanAt(p, seed++)});
        return list;
    }();
    return scans;
}

} // namespace ZorvanBench::GridWorld
