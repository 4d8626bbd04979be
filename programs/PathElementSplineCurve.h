#pragma once
// The position curve of a Cartesian blend in double (PathElementSpline):
// its derivatives by the curve parameter and its length between two
// parameters (4-point Gauss-Legendre; the curve is a polynomial, so short
// pieces are exact to rounding), and the arc length along it.
//
// The control points' differences that the derivatives use are worked out
// once: a blend's planning asks for thousands of derivatives. They are
// the very values each derivative computed before, so the results keep
// every bit; the derivatives depend on nothing else (Shape), which lets
// two blends of the same shape share their planning.

#include "core/Vector3.h"
#include "programs/PathVectors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Zorvan::Programs::SplineCurve {

using Point = std::array<double, 3>;

// What the derivatives of a curve depend on: the differences of its
// control points (the first derivative) and their second differences
// (the second), each as the derivatives compute them.
struct Shape {
    bool cubic = false;
    Point d0{}; // p1 - p0
    Point d1{}; // p2 - p1 (the end for the quadratic)
    Point d2{}; // p3 - p2 (cubic)
    Point a{}; // p2 - 2 p1 + p0
    Point b{}; // p3 - 2 p2 + p1 (cubic)
};

// The curvature (1/mm) of a curve with the derivatives d1 (whose length
// is speed) and d2; infinite where the curve stands still.
inline double CurvatureOf(const Point& d1, double speed, const Point& d2)
{
    const Point cross{d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2], d1[0] * d2[1] - d1[1] * d2[0]};
    if (!(speed > 1e-12))
        return PathVectors::Norm(d2) > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
    return PathVectors::Norm(cross) / (speed * speed * speed);
}

class Curve {
public:
    Curve(const DataTypes::Vector3* points, bool cubic) : m_Cubic(cubic)
    {
        const auto point = [](const DataTypes::Vector3& v) { return Point{v.x, v.y, v.z}; };
        m_P[0] = point(points[0]);
        m_P[1] = point(points[1]);
        m_P[2] = point(cubic ? points[2] : points[3]);
        m_P[3] = point(points[3]);
        m_Shape.cubic = cubic;
        for (std::size_t k = 0; k < 3; ++k) {
            m_Shape.d0[k] = m_P[1][k] - m_P[0][k];
            m_Shape.d1[k] = m_P[2][k] - m_P[1][k];
            m_Shape.d2[k] = m_P[3][k] - m_P[2][k];
            m_Shape.a[k] = m_P[2][k] - 2 * m_P[1][k] + m_P[0][k];
            m_Shape.b[k] = m_P[3][k] - 2 * m_P[2][k] + m_P[1][k];
            m_Second[k] = 2.0 * m_Shape.a[k];
        }
        if (!cubic) {
            m_Shape.d2 = {};
            m_Shape.b = {};
        }
    }
    const Shape& ShapeOf() const { return m_Shape; }
    Point Value(double u) const
    {
        Point p{};
        for (std::size_t k = 0; k < 3; ++k) {
            if (m_Cubic)
                p[k] = (1 - u) * (1 - u) * (1 - u) * m_P[0][k] + 3 * u * (1 - u) * (1 - u) * m_P[1][k] +
                    3 * u * u * (1 - u) * m_P[2][k] + u * u * u * m_P[3][k];
            else
                p[k] = (1 - u) * (1 - u) * m_P[0][k] + 2 * u * (1 - u) * m_P[1][k] + u * u * m_P[2][k];
        }
        return p;
    }
    Point First(double u) const
    {
        Point d{};
        if (m_Cubic) {
            for (std::size_t k = 0; k < 3; ++k)
                d[k] =
                    3.0 * ((1 - u) * (1 - u) * m_Shape.d0[k] + 2 * u * (1 - u) * m_Shape.d1[k] + u * u * m_Shape.d2[k]);
        } else {
            for (std::size_t k = 0; k < 3; ++k)
                d[k] = 2.0 * ((1 - u) * m_Shape.d0[k] + u * m_Shape.d1[k]);
        }
        return d;
    }
    Point Second(double u) const
    {
        if (!m_Cubic)
            return m_Second;
        Point d{};
        for (std::size_t k = 0; k < 3; ++k)
            d[k] = 6.0 * ((1 - u) * m_Shape.a[k] + u * m_Shape.b[k]);
        return d;
    }
    double Speed(double u) const { return PathVectors::Norm(First(u)); }
    // At u[0] and u[1]: the speed and the curvature (CurvatureOf from First
    // and Second), two at a time where the compiler allows, to the bit as
    // one at a time (a blend's planning asks for hundreds).
    void CurvaturesAt(const double (&u)[2], double (&speed)[2], double (&curvature)[2]) const
    {
#if defined(__GNUC__)
        const Pair at{u[0], u[1]};
        Pair d1[3];
        FirstLanes(at, d1);
        Pair d2[3];
        if (m_Cubic) {
            const Pair rest = 1.0 - at;
            for (std::size_t k = 0; k < 3; ++k)
                d2[k] = 6.0 * (rest * m_Shape.a[k] + at * m_Shape.b[k]);
        } else {
            for (std::size_t k = 0; k < 3; ++k)
                d2[k] = Pair{m_Second[k], m_Second[k]};
        }
        const Pair cross[3] = {d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2],
                               d1[0] * d2[1] - d1[1] * d2[0]};
        const Pair speeds = Roots(d1[0] * d1[0] + d1[1] * d1[1] + d1[2] * d1[2]);
        const Pair turns =
            Roots(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]) / (speeds * speeds * speeds);
        for (int l = 0; l < 2; ++l) {
            speed[l] = speeds[l];
            curvature[l] = speeds[l] > 1e-12
                ? turns[l]
                : CurvatureOf({d1[0][l], d1[1][l], d1[2][l]}, speeds[l], {d2[0][l], d2[1][l], d2[2][l]});
        }
#else
        for (int l = 0; l < 2; ++l) {
            const Point d1 = First(u[l]);
            speed[l] = PathVectors::Norm(d1);
            curvature[l] = CurvatureOf(d1, speed[l], Second(u[l]));
        }
#endif
    }
    // The 4-point Gauss-Legendre rule on [0, 1] that Length uses.
    static constexpr double GaussAt[4] = {0.0694318442029737, 0.3300094782075719, 0.6699905217924281,
                                          0.9305681557970263};
    static constexpr double GaussWeight[4] = {0.1739274225687269, 0.3260725774312731, 0.3260725774312731,
                                              0.1739274225687269};
    // The length between parameters a and b: the speeds at the rule's
    // points, weighted and added up in order, times b - a.
    double Length(double a, double b) const
    {
        const double* const X = GaussAt;
        const double* const W = GaussWeight;
#if defined(__GNUC__)
        // The four speeds two at a time (a blend's planning asks for
        // thousands of lengths), added up in the same order.
        const double width = b - a;
        const Pair low = Speeds(Pair{a + width * X[0], a + width * X[1]});
        const Pair high = Speeds(Pair{a + width * X[2], a + width * X[3]});
        double sum = 0.0;
        sum += W[0] * low[0];
        sum += W[1] * low[1];
        sum += W[2] * high[0];
        sum += W[3] * high[1];
        return sum * width;
#else
        double sum = 0.0;
        for (int i = 0; i < 4; ++i)
            sum += W[i] * Speed(a + (b - a) * X[i]);
        return sum * (b - a);
#endif
    }

private:
#if defined(__GNUC__)
    // Two parameters at a time: each lane computes what Speed computes,
    // operation for operation (no fused multiply-add), so the bits are
    // the same.
    typedef double Pair __attribute__((vector_size(16)));
    // First at both lanes' parameters.
    void FirstLanes(const Pair& u, Pair (&d)[3]) const
    {
        const Pair rest = 1.0 - u;
        if (m_Cubic) {
            const Pair a = rest * rest;
            const Pair b = 2.0 * u * rest;
            const Pair c = u * u;
            for (std::size_t k = 0; k < 3; ++k)
                d[k] = 3.0 * (a * m_Shape.d0[k] + b * m_Shape.d1[k] + c * m_Shape.d2[k]);
        } else {
            for (std::size_t k = 0; k < 3; ++k)
                d[k] = 2.0 * (rest * m_Shape.d0[k] + u * m_Shape.d1[k]);
        }
    }
    // Square roots of sums of squares (never below zero), as std::sqrt
    // gives them.
    static Pair Roots(const Pair& squares)
    {
#if defined(__SSE2__)
        return reinterpret_cast<Pair>(_mm_sqrt_pd(reinterpret_cast<__m128d>(squares)));
#else
        return Pair{std::sqrt(squares[0]), std::sqrt(squares[1])};
#endif
    }
    Pair Speeds(const Pair& u) const
    {
        Pair d[3];
        FirstLanes(u, d);
        return Roots(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }
#endif

    bool m_Cubic;
    Point m_P[4];
    Shape m_Shape;
    Point m_Second{}; // the quadratic's, which does not change
};

// Arc length from the start of the curve, from panels of equal parameter
// width; the parameter at a given length by Newton's method from a nearby
// parameter, bisection where Newton would leave its bracket.
class ArcLength {
public:
    static constexpr int Panels = 64;

    explicit ArcLength(const Curve& curve) : m_Curve(curve)
    {
        m_Sum[0] = 0.0;
        for (int i = 0; i < Panels; ++i)
            m_Sum[i + 1] =
                m_Sum[i] + curve.Length(static_cast<double>(i) / Panels, static_cast<double>(i + 1) / Panels);
    }
    double Total() const { return m_Sum[Panels]; }
    double At(double u) const
    {
        u = std::clamp(u, 0.0, 1.0);
        const int i = std::min(static_cast<int>(u * Panels), Panels - 1);
        const double from = static_cast<double>(i) / Panels;
        // A piece without width adds nothing (its quadrature is 0 exactly).
        return u == from ? m_Sum[i] : m_Sum[i] + m_Curve.Length(from, u);
    }
    // The parameter at arc length s (below Total()), searched from the
    // parameter `from`, whose arc length `at` is at most s.
    double Parameter(double s, double from, double at) const
    {
        // Pieces within a panel directly, longer ones from the panels'
        // sums, so that the quadrature stays exact.
        const auto excess = [&](double u) {
            return (u - from <= 1.0 / Panels ? at + m_Curve.Length(from, u) : At(u)) - s;
        };
        double low = from;
        double high = 1.0;
        const double speed = m_Curve.Speed(from);
        double u = speed > 0.0 ? std::min(from + (s - at) / speed, 1.0) : 0.5 * (low + high);
        for (int i = 0; i < 60; ++i) {
            const double f = excess(u);
            if (std::fabs(f) <= 1e-10 * (1.0 + s))
                break;
            if (f > 0.0)
                high = u;
            else
                low = u;
            const double d = m_Curve.Speed(u);
            const double next = d > 0.0 ? u - f / d : low;
            u = next > low && next < high ? next : 0.5 * (low + high);
        }
        return u;
    }

private:
    const Curve& m_Curve;
    double m_Sum[Panels + 1];
};

} // namespace Zorvan::Programs::SplineCurve
