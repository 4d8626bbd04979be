#pragma once
// The texts of the two largest navigation messages, built in one string
// reserved for their size (one allocation each): "SENSOR CONTOUR n 0 x y
// ..." and "NAV Particles x y h ... <map pose> ", with three significant
// digits per number.
//
// Threads: pure, any thread.

#include "core/Pose.h"
#include "core/Vector3.h"

#include <string>
#include <vector>

namespace Zorvan {

// Empty for no points (nothing is sent then).
std::string CRIContourText(const std::vector<DataTypes::Vector3>& points);
// Every particle's x, y and heading, then the map pose's, each followed by
// a blank.
std::string CRIParticlesText(const std::vector<DataTypes::Pose>& particles, const DataTypes::Pose& mapPose);

} // namespace Zorvan
