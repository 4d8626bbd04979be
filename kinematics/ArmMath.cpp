#include "kinematics/ArmMath.h"

#include "core/Log.h"
#include "kinematics/KinematicState.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Kinematic::ArmMath {

Transform FromMatrix(const DataTypes::Matrix44& m)
{
    Transform f;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            f.R(r, c) = m(r, c);
        f.t(r) = m(r, 3);
    }
    return f;
}

DataTypes::Matrix44 ToMatrix(const Transform& f)
{
    DataTypes::Matrix44 m;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            m(r, c) = static_cast<float>(f.R(r, c));
        m(r, 3) = static_cast<float>(f.t(r));
    }
    return m;
}

DataTypes::Vector3 ToVector3(const Vec3& v)
{
    return {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())};
}

namespace {

// The sine and cosine for |x| <= pi/4 (radians), within an ulp: the
// minimax polynomials of the classic freely distributed math library.
double SinNear(double x)
{
    const double z = x * x;
    if (z == 0.0)
        return x; // a zero with its sign
    const double r = 8.33333333332248946124e-03 +
        z *
            (-1.98412698298579493134e-04 +
             z * (2.75573137070700676789e-06 + z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10)));
    return x + z * x * (-1.66666666666666324348e-01 + z * r);
}

double CosNear(double x)
{
    const double z = x * x;
    const double r = z *
        (4.16666666666666019037e-02 +
         z *
             (-1.38888888888741095749e-03 +
              z *
                  (2.48015872894767294178e-05 +
                   z *
                       (-2.75573143513906633035e-07 +
                        z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
    // 1 - z/2 + z·r with the rounding of 1 - z/2 taken back.
    const double half = 0.5 * z;
    const double w = 1.0 - half;
    return w + (((1.0 - w) - half) + z * r);
}

// atan(x) for x >= 0: reduced to |x| < 7/16 around atan(1/2), atan(1),
// atan(3/2) or pi/2 (their values split in a high and a low part), then
// the odd polynomial of the same library, in two interleaved halves.
double AtanOfPositive(double x)
{
    static constexpr double high[] = {4.63647609000806093515e-01, 7.85398163397448278999e-01,
                                      9.82793723247329054082e-01, 1.57079632679489655800e+00};
    static constexpr double low[] = {2.26987774529616870924e-17, 3.06161699786838301793e-17, 1.39033110312309984516e-17,
                                     6.12323399573676603587e-17};
    static constexpr double t[] = {3.33333333333329318027e-01, -1.99999999998764832476e-01,
                                   1.42857142725034663711e-01, -1.11111104054623557880e-01,
                                   9.09088713343650656196e-02, -7.69187620504482999495e-02,
                                   6.66107313738753120669e-02, -5.83357013379057348645e-02,
                                   4.97687799461593236017e-02, -3.65315727442169155270e-02,
                                   1.62858201153657823623e-02};
    int around = -1;
    if (x < 0.4375) {
        // Near zero: the polynomial alone.
    } else if (x < 0.6875) {
        around = 0;
        x = (2.0 * x - 1.0) / (2.0 + x);
    } else if (x < 1.1875) {
        around = 1;
        x = (x - 1.0) / (x + 1.0);
    } else if (x < 2.4375) {
        around = 2;
        x = (x - 1.5) / (1.0 + 1.5 * x);
    } else {
        around = 3;
        x = -1.0 / x;
    }
    const double z = x * x, w = z * z;
    const double odd = z * (t[0] + w * (t[2] + w * (t[4] + w * (t[6] + w * (t[8] + w * t[10])))));
    const double even = w * (t[1] + w * (t[3] + w * (t[5] + w * (t[7] + w * t[9]))));
    if (around < 0)
        return x - x * (odd + even);
    return high[around] - ((x * (odd + even) - low[around]) - x);
}

} // namespace

double Atan2(double y, double x)
{
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double quotient = ay / ax;
    // Zeros (signed), infinities, NaN and extreme quotients: the library.
    if (!(ax > 0.0 && ay > 0.0 && quotient > 1e-18 && quotient < 1e18))
        return std::atan2(y, x);
    constexpr double piHigh = 3.1415926535897931160e+00, piLow = 1.2246467991473531772e-16;
    double angle = AtanOfPositive(quotient);
    if (x < 0.0)
        angle = piHigh - (angle - piLow);
    return y < 0.0 ? -angle : angle;
}

SinCos SinCosDeg(double degrees)
{
    // A zero (with its sign): the machines without that joint turned.
    if (degrees == 0.0)
        return {degrees, 1.0};
    // Beyond this (or not a number) the library's reduction serves.
    if (!(std::fabs(degrees) < 1e9)) {
        const double radians = degrees * kDegToRad;
        return {std::sin(radians), std::cos(radians)};
    }
    // The nearest quarter turn (within a rounding at the halves, which
    // leaves the rest a hair beyond 45 degrees at most). degrees - 90·quarter
    // is exact: both are multiples of the ulp of degrees and the difference
    // is below 46.
    const double turns = degrees * (1.0 / 90.0);
    const long long quarter = static_cast<long long>(turns < 0.0 ? turns - 0.5 : turns + 0.5);
    const double x = (degrees - static_cast<double>(quarter) * 90.0) * kDegToRad;
    const double s = SinNear(x), c = CosNear(x);
    // Quarter turns 1 and 3 swap them, 2 and 3 negate the sine, 1 and 2
    // the cosine: selects rather than branches (the quarter of a joint's
    // angle is not predictable).
    const bool swap = (quarter & 1) != 0;
    const double sine = swap ? c : s, cosine = swap ? s : c;
    return {(quarter & 2) != 0 ? -sine : sine, ((quarter + 1) & 2) != 0 ? -cosine : cosine};
}

Mat3 RotY(double degrees)
{
    const auto [s, c] = SinCosDeg(degrees);
    Mat3 r;
    r << c, 0, s, 0, 1, 0, -s, 0, c;
    return r;
}

Mat3 RotZ(double degrees)
{
    const auto [s, c] = SinCosDeg(degrees);
    Mat3 r;
    r << c, -s, 0, s, c, 0, 0, 0, 1;
    return r;
}

Transform RotYAt(double degrees, const Vec3& t) { return Transform{RotY(degrees), t}; }

Transform Translation(double x, double y, double z) { return Transform{Mat3::Identity(), Vec3(x, y, z)}; }

Transform StackedWristFrame(const JointArray& j, float lz0, float lz1, float lz2, float lz3)
{
    return Transform{RotZ(j[0]), Vec3(0, 0, lz0)} * RotYAt(j[1], Vec3(0, 0, lz1)) * RotYAt(j[2], Vec3(0, 0, lz2)) *
        Translation(0, 0, lz3);
}

double WrapDeg(double degrees)
{
    double wrapped = std::fmod(degrees, 360.0);
    if (wrapped > 180.0)
        wrapped -= 360.0;
    else if (wrapped <= -180.0)
        wrapped += 360.0;
    return wrapped;
}

double NearestBranchDeg(double angle, double reference)
{
    return angle + 360.0 * std::round((reference - angle) / 360.0);
}

bool ElbowFlag(double q2Deg, double phiDeg) { return WrapDeg(q2Deg - phiDeg) >= 0.0; }

Reach SolveTwoLink(double x, double z, double a, double b, double phiDeg, double maxReach, bool elbow, double& q1Deg,
                   double& q2Deg)
{
    const double d = std::sqrt(x * x + z * z); // lengths of an arm: no overflow
    if (maxReach < d)
        return Reach::TooFar;
    if (d < std::fabs(a - b) || d <= 0.0)
        return Reach::TooNear;
    const double psi = Atan2(x, z);
    // Rounding can push the cosines a hair beyond +-1 at the reach limits.
    const double alpha = std::acos(std::clamp((d * d + a * a - b * b) / (2.0 * d * a), -1.0, 1.0));
    const double gamma = std::acos(std::clamp((a * a + b * b - d * d) / (2.0 * a * b), -1.0, 1.0));
    if (elbow) {
        q1Deg = (psi - alpha) * kRadToDeg;
        q2Deg = 180.0 - gamma * kRadToDeg + phiDeg;
    } else {
        q1Deg = (psi + alpha) * kRadToDeg;
        q2Deg = gamma * kRadToDeg - 180.0 + phiDeg;
    }
    return Reach::Ok;
}

double ArmDirectionRad(double lateral, double px, double py, bool front)
{
    // Without a lateral offset the second angle below is atan2(-lateral, +-rho)
    // of a zero: that zero ahead, pi of its sign behind.
    if (lateral == 0.0)
        return Atan2(py, px) - (front ? -lateral : std::copysign(kPi, -lateral));
    const double q = px * px + py * py - lateral * lateral;
    const double rho = q > 0.0 ? std::sqrt(q) : 0.0;
    return Atan2(py, px) - Atan2(-lateral, front ? rho : -rho);
}

void SolveArmA1toA3(const ArmGeometry& g, const Vec3& p, bool front, bool elbow, const RobotKinematic& k, bool& logged,
                    double& a1, double& a2, double& a3)
{
    // Distance of the arm plane's wrist from the A1 axis; with a lateral
    // offset the point lies on a line tangent to the circle of that radius.
    const double q = p.x() * p.x() + p.y() * p.y() - g.lateral * g.lateral;
    if (q < 0.0)
        ThrowOutOfReach(logged);
    const double rho = std::sqrt(q);
    const double a1Rad = ArmDirectionRad(g.lateral, p.x(), p.y(), front);
    // Without a lateral offset that is p itself, but for the sign a zero
    // coordinate may take (which the log line shows).
    double wx = p.x(), wy = p.y();
    if (g.lateral != 0.0 || wx == 0.0 || wy == 0.0) {
        wx = p.x() - g.lateral * std::sin(a1Rad);
        wy = p.y() + g.lateral * std::cos(a1Rad);
    }
    if (std::fabs(wx) < g.singCenter && std::fabs(wy) < g.singCenter)
        ThrowCenterSingularity(wx, wy, g.singCenter, logged);

    const double x = front ? rho - g.shoulderAhead : rho + g.shoulderAhead;
    if (SolveTwoLink(x, p.z(), g.upperArm, g.forearm, g.forearmAngleDeg, g.maxReach, elbow, a2, a3) != Reach::Ok)
        ThrowOutOfReach(logged);
    if (!front) {
        // Mirrored in the arm plane: the forearm's own angle mirrors too.
        a2 = -a2;
        a3 = 2.0 * g.forearmAngleDeg - a3;
    }
    a1 = k.NearestBranchInLimits(0, a1Rad * kRadToDeg);
    a2 = k.NearestBranchInLimits(1, a2);
    a3 = k.NearestBranchInLimits(2, a3);
}

void SolveArmA1toA3(const ArmGeometry& g, const Transform& flange, bool front, bool elbow, const RobotKinematic& k,
                    bool& logged, std::array<float, 9>& out)
{
    Vec3 p = flange.t - g.flangeDistance * flange.R.col(2);
    p.z() -= g.shoulderHeight;
    double a1 = 0.0, a2 = 0.0, a3 = 0.0;
    SolveArmA1toA3(g, p, front, elbow, k, logged, a1, a2, a3);
    out[0] = static_cast<float>(a1);
    out[1] = static_cast<float>(a2);
    out[2] = static_cast<float>(a3);
}

void ArmConfiguration(const Vec3& wristCenter, double a1Deg, double a3Deg, double phiDeg, bool& front, bool& elbow)
{
    const double c = std::cos(a1Deg * kDegToRad);
    const double s = std::sin(a1Deg * kDegToRad);
    elbow = ElbowFlag(a3Deg, phiDeg);
    front = c * wristCenter.x() + s * wristCenter.y() >= 0.0;
    if (!front)
        elbow = !elbow;
}

void LimitToVerticalPlane(Transform& pose)
{
    const double theta = std::atan2(pose.t.y(), pose.t.x()) * kRadToDeg;
    Vec3 v = RotZ(-theta) * pose.R.col(2);
    v.y() = 0.0;
    if (v.norm() > 1e-4)
        v.normalize();
    const Vec3 x(v.z(), 0.0, -v.x()); // (0, 1, 0) × v
    const Vec3 y = v.cross(x);
    const Mat3 back = RotZ(theta);
    pose.R.col(0) = back * x;
    pose.R.col(1) = back * y;
    pose.R.col(2) = back * v;
}

void ThrowCenterSingularity(double wx, double wy, double singCenter, bool& logged)
{
    if (!logged) {
        Log::instance()->addInternal(Logging::LogLevel::INFO,
                                     "Kinematic Error: too close to center axis! %.1lf %1.lf %1.lf", wx, wy,
                                     singCenter);
        logged = true;
    }
    throw CenterSingularityException();
}

void ThrowOutOfReach(bool& logged)
{
    if (!logged) {
        Log::addInfo("InvKin: OutofReach");
        logged = true;
    }
    throw OutOfReachException();
}

void ThrowWristSingularity(bool& logged)
{
    if (!logged) {
        Log::addInfo("InvKin: HandSingularity:");
        logged = true;
    }
    throw WristSingularityException();
}

} // namespace Zorvan::Kinematic::ArmMath
