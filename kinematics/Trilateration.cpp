#include "kinematics/Trilateration.h"

#include "kinematics/KinematicState.h"

#include <cmath>

namespace Zorvan::Kinematic::DeltaMath {

using DataTypes::Vector3;

namespace {

constexpr double kSameHeight = 0.001;
constexpr double kTurnDeg = 240.0;
constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

struct Point {
    double x;
    double y;
    double z;
};

Point ToPoint(const Vector3& v) { return {v.x, v.y, v.z}; }

double SquaredNorm(const Point& p) { return p.x * p.x + p.y * p.y + p.z * p.z; }

Point TurnZ(const Point& p, double degrees)
{
    const double c = std::cos(degrees * kDegToRad);
    const double s = std::sin(degrees * kDegToRad);
    return {c * p.x - s * p.y, s * p.x + c * p.y, p.z};
}

// A point that is not finite is no solution, whatever produced it.
Vector3 Checked(const Point& p)
{
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
        throw TrilaterationException();
    return {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
}

// Centres level within the tolerance of Trilateration: the line of the
// radical planes (c, a) and (c, b) is steep, so it is parameterised by the
// height, its plan position by Cramer's rule, and intersected with sphere a.
// The height differences stay in it: taking the centres as exactly level
// put the point off by up to about twice the tolerance (a delta beside a
// pose of level arms then missed the target its inverse had solved).
Point SameZHeight(const Point& a, const Point& b, const Point& c, double ra, double rb, double rc)
{
    const double planeC = c.x * c.x + c.y * c.y;
    const double kA = ra * ra - rc * rc - a.x * a.x - a.y * a.y + planeC;
    const double kB = rb * rb - rc * rc - b.x * b.x - b.y * b.y + planeC;
    const double a11 = 2.0 * (c.x - a.x);
    const double a12 = 2.0 * (c.y - a.y);
    const double a21 = 2.0 * (c.x - b.x);
    const double a22 = 2.0 * (c.y - b.y);
    const double det = a11 * a22 - a12 * a21;
    // Centres on one line in plan: the radical lines are parallel.
    if (!(std::fabs(det) > 1e-12 * (std::fabs(a11) + std::fabs(a12)) * (std::fabs(a21) + std::fabs(a22))))
        throw TrilaterationException();
    // With h = z − a.z the planes read a11·x + a12·y = kAz − ha·h and
    // a21·x + a22·y = kBz − hb·h; for level centres kAz = kA, kBz = kB and
    // ha = hb = 0.
    const double ca = c.z - a.z;
    const double ba = b.z - a.z;
    const double ha = 2.0 * ca;
    const double hb = 2.0 * (c.z - b.z);
    const double kAz = kA + ca * ca;
    const double kBz = kB + ca * ca - ba * ba;
    // The plan position at h = 0 and its change with h.
    const double x = (kAz * a22 - a12 * kBz) / det;
    const double y = (a11 * kBz - kAz * a21) / det;
    const double xz = (a12 * hb - ha * a22) / det;
    const double yz = (ha * a21 - a11 * hb) / det;
    // Sphere a: (x + xz·h − a.x)² + (y + yz·h − a.y)² + h² = ra². The
    // constant term is taken as ra² − dx² − dy² so that level centres give
    // the former result bit for bit.
    const double dx = x - a.x;
    const double dy = y - a.y;
    const double qa = 1.0 + xz * xz + yz * yz;
    const double qb = 2.0 * (dx * xz + dy * yz);
    const double room = ra * ra - dx * dx - dy * dy;
    const double disc = qb * qb + 4.0 * qa * room;
    if (disc < 0.0)
        throw TrilaterationException();
    // qa > 0: the smaller root is the lower point.
    const double h = (-qb - std::sqrt(disc)) / (2.0 * qa);
    return {x + xz * h, y + yz * h, a.z + h};
}

Point DifferentZHeight(const Point& a, const Point& b, const Point& c, double ra, double rb, double rc)
{
    // The parameterisation divides by both height differences.
    if (c.z == a.z || c.z == b.z)
        throw TrilaterationException();
    const double kA = ra * ra - rc * rc - SquaredNorm(a) + SquaredNorm(c);
    const double kB = rb * rb - rc * rc - SquaredNorm(b) + SquaredNorm(c);
    const double dza = c.z - a.z;
    const double dzb = c.z - b.z;
    const double d = (c.x - a.x) / dza - (c.x - b.x) / dzb;
    if (d == 0.0)
        throw TrilaterationException();
    const double u = (kA / (2.0 * dza) - kB / (2.0 * dzb)) / d;
    const double v = ((c.y - b.y) / dzb - (c.y - a.y) / dza) / d;
    const double s = (kB - 2.0 * (c.x - b.x) * u) / (2.0 * dzb);
    const double t = -(2.0 * (c.y - b.y) + 2.0 * (c.x - b.x) * v) / (2.0 * dzb);

    const double qa = 1.0 + v * v + t * t;
    const double qb = 2.0 * v * (u - a.x) + 2.0 * t * (s - a.z) - 2.0 * a.y;
    const double qc = (u - a.x) * (u - a.x) + (s - a.z) * (s - a.z) + a.y * a.y - ra * ra;
    const double disc = qb * qb - 4.0 * qa * qc;
    if (qa == 0.0 || disc < 0.0)
        throw TrilaterationException();
    const double root = std::sqrt(disc);
    const double y1 = (-qb + root) / (2.0 * qa);
    const double y2 = (-qb - root) / (2.0 * qa);
    const double z1 = s + t * y1;
    const double z2 = s + t * y2;
    if (z1 > z2)
        return {u + v * y2, y2, z2};
    return {u + v * y1, y1, z1};
}

} // namespace

Vector3 Trilateration(Vector3 c1, Vector3 c2, Vector3 c3, float r1, float r2, float r3)
{
    const Point p1 = ToPoint(c1), p2 = ToPoint(c2), p3 = ToPoint(c3);
    if (std::fabs(p1.z - p2.z) < kSameHeight && std::fabs(p1.z - p3.z) < kSameHeight)
        return Checked(SameZHeight(p1, p2, p3, r1, r2, r3));
    if (std::fabs(p1.z - p3.z) < kSameHeight)
        return Checked(DifferentZHeight(p3, p1, p2, r3, r1, r2));
    if (std::fabs(p2.z - p3.z) < kSameHeight) {
        // Turned so that the radical line of the two level centres is not
        // parallel to the x-z plane (it cannot be parameterised by y there).
        const Point p = DifferentZHeight(TurnZ(p2, kTurnDeg), TurnZ(p3, kTurnDeg), TurnZ(p1, kTurnDeg), r2, r3, r1);
        return Checked(TurnZ(p, -kTurnDeg));
    }
    return Checked(DifferentZHeight(p1, p2, p3, r1, r2, r3));
}

Vector3 TurnZDeg(const Vector3& v, double degrees)
{
    const Point p = TurnZ(ToPoint(v), degrees);
    return {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
}

Vector3 TrilaterationSameZHeight(const Vector3& a, const Vector3& b, const Vector3& c, float ra, float rb, float rc)
{
    return Checked(SameZHeight(ToPoint(a), ToPoint(b), ToPoint(c), ra, rb, rc));
}

Vector3 TrilaterationDifferentZHeight(const Vector3& a, const Vector3& b, const Vector3& c, float ra, float rb,
                                      float rc)
{
    return Checked(DifferentZHeight(ToPoint(a), ToPoint(b), ToPoint(c), ra, rb, rc));
}

} // namespace Zorvan::Kinematic::DeltaMath
