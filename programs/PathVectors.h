// Small vector arithmetic in double shared by the path's curve elements
// and its time scale.

#pragma once

#include <array>
#include <cmath>

namespace Zorvan::Programs::PathVectors {

inline double Norm(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

} // namespace Zorvan::Programs::PathVectors
