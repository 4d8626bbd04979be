#pragma once
// An n-dimensional Bezier curve evaluated by de Casteljau's scheme, used by
// the spline path elements. Where the processor has FMA instructions the
// same scheme runs inline and the arc-length walk eight parameters at a
// time, with results identical to the plain form's. Control points are appended in curve order (the
// first is the start of the curve). A plain value, not synchronised: the
// evaluation reuses scratch buffers of the object.

#include "core/Vector3.h"
#include "core/VectorN.h"

#include <vector>

namespace DataTypes {

class BezierCasteljau {
public:
    // Throws std::invalid_argument "Bezier: wrong dimension!" below 1.
    explicit BezierCasteljau(int dimension);

    int GetDimension() const { return m_Dimension; }
    int GetPointCount() const;

    // All overloads append at the end, despite their name.
    // A length other than the dimension throws std::invalid_argument
    // "Bezier: wrong dimension!".
    void AddStartPoint(const VectorN& p);
    // Needs dimension 3, else the same exception.
    void AddStartPoint(const Vector3& p);
    // Copies `dimension` floats from p (not checked).
    void AddStartPoint(const float* p);
    // A point of zeros whose first coordinate is v.
    void AddStartPoint(float v);

    // Writes the point at parameter t (not limited to [0, 1]) into out
    // (`dimension` floats) and returns 0. Fewer than two control points
    // throw std::invalid_argument.
    int Interpolate(float t, float* out);

    // Approximate length from n equal parameter steps; 0 for n <= 0.
    float GetLength3D(int n);

    // Advances *t by `step` until the path length *distance is covered and
    // returns the point there (half a step back). When the curve ends first,
    // *distance becomes the length covered and *t ends at the end. A
    // distance <= 0 returns the point at *t itself. A *t beyond 1 gives the
    // end point and *t = 1.
    VectorN ProceedCart(double* t, double* distance, double step);

    // Dumps the control points and 50 samples to standard output; needs a
    // dimension of at least 3 (else std::invalid_argument).
    void Test();

private:
    // Euclidean distance of two points, summed in double.
    double Distance(const float* a, const float* b) const;
    // ProceedCart's end: half a step back from parameter, kept within
    // start..1, the point there into result and the parameter into *t.
    void Finish(double* t, double parameter, double start, double step, VectorN& result);

    int m_Dimension;
    // Control points, `dimension` floats each, one after the other.
    std::vector<float> m_Points;
    // Scratch for Interpolate (the length walks' two samples are the
    // calling thread's: a path of many blends holds four curves a blend).
    std::vector<float> m_Work;
};

} // namespace DataTypes
