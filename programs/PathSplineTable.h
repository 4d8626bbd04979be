// The look-up table of a Cartesian blend: the points of its planned speed
// profile thinned to those the points beside them do not stand for, and
// how the curve moves between two kept points.
#pragma once

#include "programs/PathElement.h"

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

// Between two points of the profile (ds mm apart, seconds s apart, at the
// speeds v0 and v1 mm/s) the distance covered tau seconds after the first.
double StretchDistance(double v0, double v1, double ds, double seconds, double tau);

// The curve parameter s mm into a stretch from the parameters u0 and u1 at
// its ends and the parameter per millimetre there.
double StretchParameter(double u0, double u1, double perMm0, double perMm1, double ds, double s);

// The table keeps the points that the ones beside them do not stand for
// (within tol; 0 keeps every point), and the slowest point.
void KeepTable(const std::vector<ProfilePoint>& points, std::vector<PathElement::TableElem>& table, double tol);

} // namespace Zorvan::Programs::SplineTable
