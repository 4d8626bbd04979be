// Line features from arbitrary scans: the first four bytes seed the
// extractor's parameters, the rest are read as float triples (x, y, z) and
// segmented. A segment whose θ, ρ or terminal points are not finite is a
// finding (abort).

#include "FuzzTarget.h"

#include "navigation/slam/FeatureExtraction.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using Zorvan::Navigation::SLAM::FeatureExtraction;
using Zorvan::Navigation::SLAM::LineSegment;

ZORVAN_FUZZ_ENTRY(scan_features)
{
    std::uint32_t seed = 0;
    const std::size_t head = std::min<std::size_t>(size, sizeof seed);
    std::memcpy(&seed, data, head);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> minPoints(0, 20);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    FeatureExtraction extractor;
    // Mostly near the configuration defaults, now and then far off.
    extractor.Initialize(minPoints(random), 2.0f * unit(random), 0.1f * unit(random), 0.1f * unit(random),
                         0.02f * unit(random));
    std::vector<DataTypes::Vector3> points((size - head) / (3 * sizeof(float)));
    for (std::size_t i = 0; i < points.size(); ++i)
        std::memcpy(&points[i], data + head + i * 3 * sizeof(float), 3 * sizeof(float));
    std::vector<LineSegment> segments;
    extractor.SequentialSegmentation(points, segments);
    for (const LineSegment& s : segments) {
        const float values[] = {s.m_Theta, s.m_Rho, s.m_StartPoint.x, s.m_StartPoint.y, s.m_EndPoint.x, s.m_EndPoint.y};
        for (float v : values)
            if (!std::isfinite(v))
                std::abort();
    }
    return 0;
}
