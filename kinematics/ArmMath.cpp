#include "kinematics/ArmMath.h"

#include "core/Log.h"
#include "kinematics/KinematicState.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Kinematic::ArmMath {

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
