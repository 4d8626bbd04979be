// The look-up table of a Cartesian blend: the points of its planned speed
// profile thinned to those the points beside them do not stand for, and
// how the curve moves between two kept points.
#pragma once

#include "programs/PathElement.h"

#include <algorithm>
#include <vector>

namespace Zorvan::Programs::SplineTable {

// A point of the planned profile before it goes into the table.
struct ProfilePoint {
    double u = 0.0;
    double s = 0.0; // mm
    double ms = 0.0;
    double v = 0.0; // mm/s
    double perMm = 0.0;
    double reach = 0.0; // how far the pose moves per unit of u (mm, degrees)
};

// How the curve moves between two kept points, in line: the tick samples
// a blend through these every cycle, the time scale at every point.

// The end slopes (by the share of the stretch) of the cubic below.
inline void StretchSlopes(double u0, double u1, double perMm0, double perMm1, double ds, double& m0, double& m1)
{
    const double mean = (u1 - u0) / ds;
    m0 = std::min(perMm0, 3.0 * mean) * ds;
    m1 = std::min(perMm1, 3.0 * mean) * ds;
}

// The cubic with the end slopes m0 and m1.
inline double StretchCubic(double u0, double u1, double m0, double m1, double ds, double s)
{
    const double x = s / ds;
    const double x2 = x * x;
    const double x3 = x2 * x;
    const double u = (2 * x3 - 3 * x2 + 1) * u0 + (x3 - 2 * x2 + x) * m0 + (-2 * x3 + 3 * x2) * u1 + (x3 - x2) * m1;
    return std::clamp(u, u0, u1);
}

// Between two points of the profile (ds mm apart, seconds s apart, at the
// speeds v0 and v1 mm/s) the distance covered tau seconds after the first:
// the cubic in time with those ends and speeds. Where the profile's speed
// changes at a constant rate (the time 2 ds / (v0 + v1)) that is the
// constant rate itself; over a stretch the table thinned, it follows the
// speed's change the way the points left out did.
inline double StretchDistance(double v0, double v1, double ds, double seconds, double tau)
{
    if (!(seconds > 0.0))
        return ds;
    const double x = std::clamp(tau / seconds, 0.0, 1.0);
    const double x2 = x * x;
    const double x3 = x2 * x;
    return std::clamp((x3 - 2 * x2 + x) * seconds * v0 + (3 * x2 - 2 * x3) * ds + (x3 - x2) * seconds * v1, 0.0, ds);
}

// The curve parameter s mm into such a stretch, from the parameters u0 and
// u1 at its ends and the parameter per millimetre there: a cubic through
// both ends with those slopes (held to three times the mean, so that it
// rises steadily).
inline double StretchParameter(double u0, double u1, double perMm0, double perMm1, double ds, double s)
{
    double m0 = 0.0;
    double m1 = 0.0;
    StretchSlopes(u0, u1, perMm0, perMm1, ds, m0, m1);
    return StretchCubic(u0, u1, m0, m1, ds, s);
}

// The table keeps the points that the ones beside them do not stand for
// (within tol; 0 keeps every point), and the slowest point.
void KeepTable(const std::vector<ProfilePoint>& points, std::vector<PathElement::TableElem>& table, double tol);

} // namespace Zorvan::Programs::SplineTable
