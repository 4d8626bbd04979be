/*
 * Turns joint angles in degrees into rotations and rigid transforms, picks equivalent angles a
 * whole number of turns apart, and derives configuration flags from joints. Sines and cosines of
 * the rotations come from SinCosDeg, so quarter turns are exact. ArmConfiguration runs through
 * ElbowFlag and WrapDeg, so full turns of A3 leave the flag alone. Nothing is stored here; the
 * throwing helpers change only the caller's logged flag.
 */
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
    // With all joints at 0 the wrist stands at height lz0 + lz1 + lz2 + lz3.
    return Transform{RotZ(j[0]), Vec3(0, 0, lz0)} * RotYAt(j[1], Vec3(0, 0, lz1)) * RotYAt(j[2], Vec3(0, 0, lz2)) *
        Translation(0, 0, lz3);
}

double WrapDeg(double degrees)
{
    // fmod keeps the sign and stays within one turn, so one correction suffices: 540 gives 180,
    // -180 becomes 180.
    double wrapped = std::fmod(degrees, 360.0);
    if (wrapped > 180.0)
        wrapped -= 360.0;
    else if (wrapped <= -180.0)
        wrapped += 360.0;
    return wrapped;
}

double NearestBranchDeg(double angle, double reference)
{
    // For -170 with reference 175, 345 / 360 rounds to 1, giving 190.
    return angle + 360.0 * std::round((reference - angle) / 360.0);
}

bool ElbowFlag(double q2Deg, double phiDeg) { return WrapDeg(q2Deg - phiDeg) >= 0.0; }

void ArmConfiguration(const Vec3& wristCenter, double a1Deg, double a3Deg, double phiDeg, bool& front, bool& elbow)
{
    const double c = std::cos(a1Deg * kDegToRad);
    const double s = std::sin(a1Deg * kDegToRad);
    elbow = ElbowFlag(a3Deg, phiDeg);
    front = c * wristCenter.x() + s * wristCenter.y() >= 0.0;
    // SolveArmA1toA3 mirrors A3 about phi behind the axis, which flips the sign ElbowFlag tests.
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
    // An approach straight down, v = (0, 0, -1), gives x = (-1, 0, 0) and y = (0, 1, 0).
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
