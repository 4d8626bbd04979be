#pragma once
// A scan world's scan as MRPT's 2-D range scan, for the benchmarks that
// feed MRPT's filters the same scans as ours: 1000 rays counter-clockwise
// from the heading, invalid where the world returned no point.

#include "support/navigation/ScanWorld.h"

#include <mrpt/obs/CObservation2DRangeScan.h>
#include <mrpt/poses/CPose3D.h>

#include <cmath>
#include <numbers>

namespace ZorvanBench {

inline mrpt::obs::CObservation2DRangeScan::Ptr MrptScan(const ZorvanTest::Navigation::Scan& scan)
{
    auto obs = mrpt::obs::CObservation2DRangeScan::Create();
    const float step = static_cast<float>(ZorvanTest::Navigation::ScanWorld::kRayStepDeg * std::numbers::pi / 180);
    obs->aperture = step * (ZorvanTest::Navigation::ScanWorld::kRays - 1);
    obs->rightToLeft = true;
    obs->maxRange = static_cast<float>(ZorvanTest::Navigation::ScanWorld::kMaxRange);
    // MRPT's first ray points at −aperture/2; ours at the heading.
    obs->sensorPose = mrpt::poses::CPose3D(0, 0, 0, obs->aperture / 2, 0, 0);
    obs->resizeScan(ZorvanTest::Navigation::ScanWorld::kRays);
    for (int i = 0; i < ZorvanTest::Navigation::ScanWorld::kRays; ++i) {
        obs->setScanRange(static_cast<std::size_t>(i), 0.0f);
        obs->setScanRangeValidity(static_cast<std::size_t>(i), false);
    }
    for (std::size_t k = 0; k < scan.points.size(); ++k) {
        const auto ray = static_cast<std::size_t>(scan.ray[k]);
        obs->setScanRange(ray, std::hypot(scan.points[k].x, scan.points[k].y));
        obs->setScanRangeValidity(ray, true);
    }
    return obs;
}

} // namespace ZorvanBench
