#pragma once
// Geometry shared by the arm kinematics, for their sources only (it pulls in
// Eigen): rigid transforms in double precision, the planar two-link
// solution, the projection of an approach axis into the arm plane and the
// log-once inverse-kinematics errors. Everything here is fixed-size and
// allocation-free except the throws.
//
// The arms compute in double with the exact value of pi and convert to and
// from DataTypes::Matrix44 at their interface, so that a forward and inverse
// round trip keeps well below a thousandth of a degree or millimetre.

#include "core/Matrix44.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/tools/Tool.h"

#include <Eigen/Core>
#include <Eigen/Geometry> // cross products

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace Zorvan::Kinematic::ArmMath {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = kPi / 180.0;

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

// Rigid transform p -> R·p + t. Unlike DataTypes::Matrix44, the product is
// the ordinary one: (a * b) applies b first, then a.
struct Transform {
    Mat3 R = Mat3::Identity();
    Vec3 t = Vec3::Zero();

    Transform operator*(const Transform& other) const { return Transform{R * other.R, R * other.t + t}; }
    // Exact for a rotation block (transpose).
    Transform Inverse() const
    {
        const Mat3 rt = R.transpose();
        return Transform{rt, -(rt * t)};
    }
};

inline Transform FromMatrix(const DataTypes::Matrix44& m)
{
    Transform f;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            f.R(r, c) = m(r, c);
        f.t(r) = m(r, 3);
    }
    return f;
}

inline DataTypes::Matrix44 ToMatrix(const Transform& f)
{
    DataTypes::Matrix44 m;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            m(r, c) = static_cast<float>(f.R(r, c));
        m(r, 3) = static_cast<float>(f.t(r));
    }
    return m;
}

inline DataTypes::Vector3 ToVector3(const Vec3& v)
{
    return {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())};
}

// An arm's forward chain for some joints: the wrist frame (A1 to A3) and
// the hand frame from there to the flange.
struct ArmFrames {
    Transform wrist;
    Transform hand;
};

// m == DataTypes::Matrix44(): every element equal to the identity's (0
// equal to -0, NaN to nothing). Every solution asks it of the tool twice:
// compared a row at a time (the compiler's vectors, which compare as
// floats do).
inline bool IsIdentity(const DataTypes::Matrix44& m)
{
    using Row = float __attribute__((vector_size(16)));
    const auto row = [&m](int r) { return Row{m(r, 0), m(r, 1), m(r, 2), m(r, 3)}; };
    const auto equal = (row(0) == Row{1, 0, 0, 0}) & (row(1) == Row{0, 1, 0, 0}) & (row(2) == Row{0, 0, 1, 0}) &
        (row(3) == Row{0, 0, 0, 1});
    return (equal[0] & equal[1] & equal[2] & equal[3]) != 0;
}

// pose · tool (a tool's transform or its inverse); pose itself for the
// identity, the transform of no tool, which would change nothing but the
// sign of a zero.
inline Transform TimesTool(const Transform& pose, const DataTypes::Matrix44& tool)
{
    if (IsIdentity(tool))
        return pose;
    return pose * FromMatrix(tool);
}

// TimesTool in place, without a copy of the pose.
inline void ApplyTool(Transform& pose, const DataTypes::Matrix44& tool)
{
    if (!IsIdentity(tool))
        pose = pose * FromMatrix(tool);
}

// Flange pose times the tool transform.
inline Transform TcpOf(const Transform& wrist, const Transform& hand, const Tool::Tool& tool)
{
    Transform tcp = wrist * hand;
    ApplyTool(tcp, tool.m_ToolMatrix);
    return tcp;
}

inline Transform TcpOf(const ArmFrames& frames, const Tool::Tool& tool)
{
    return TcpOf(frames.wrist, frames.hand, tool);
}

// The wrist frame as a matrix; its origin is stored as the wrist centre.
inline DataTypes::Matrix44 WristMatrix(const Transform& wrist, DataTypes::Vector3& wristCenter)
{
    wristCenter = ToVector3(wrist.t);
    return ToMatrix(wrist);
}

// The TCP pose of an arm's frames; the wrist centre stored as above.
inline DataTypes::Matrix44 TcpMatrix(const ArmFrames& frames, const Tool::Tool& tool, DataTypes::Vector3& wristCenter)
{
    wristCenter = ToVector3(frames.wrist.t);
    return ToMatrix(TcpOf(frames, tool));
}

// SetJoints as every arm runs it (tick): the user joints in internal format,
// the joint checks when asked, the forward chain frames(internal), the
// linear-axis shift, the virtual box when asked, then the commit of the pose
// and of the joints: all nine, or (commitAll false) the robot's own and E1
// to E3. A failing check throws before anything is committed. Returns the
// frames for the configuration flags.
template <typename Frames>
ArmFrames ForwardAndCommit(RobotKinematic& k, const JointArray& user, bool check, bool commitAll, Frames frames,
                           JointArray& internal)
{
    k.UserToInternal(user, internal);
    if (check)
        k.CheckJoints(internal);
    const ArmFrames f = frames(internal);
    DataTypes::Matrix44 tcp = ToMatrix(TcpOf(f, *k.m_Tool));
    k.AddLinearAxisPositionOffset(internal, tcp);
    if (check)
        k.CheckVirtualBox(tcp.GetTranslation(), k.m_Tcp.GetTranslation());
    if (commitAll)
        k.m_Joints = internal;
    else
        k.CommitJoints(internal, k.m_NumRobotJoints);
    k.m_Tcp = tcp;
    return f;
}

// The sine and cosine of an angle in degrees. The angle is reduced to
// within 45 degrees of a multiple of 90 exactly, in degrees, before it is
// turned into radians: within an ulp of the exact values (sin 180 is 0),
// and about twice as quick as the library's for radians.
struct SinCos {
    double s;
    double c;
};
// In line: the forward chain of every solution takes six.
inline SinCos SinCosDeg(double degrees);
// SinCosDeg of three angles at once, to the same bits: the lanes of one
// vector take the same operations (the six-axis arm's chain turns three
// joints at a time).
inline std::array<SinCos, 3> SinCosDeg3(double a, double b, double c);

// atan2(y, x) within an ulp and a half of the exact value, about twice as
// quick as the library's; the library's own where an argument is zero, not
// finite, or the quotient extreme.
inline double Atan2(double y, double x);

// k.NearestBranchInLimits of the slots first, first + 1 and first + 2
// (first at most 3), to its bits: its usual case decided for the three at
// once in the lanes of one vector, any other case slot by slot.
inline std::array<double, 3> NearestBranchesInLimits(const RobotKinematic& k, int first, double a, double b, double c);

// Rotations about the base axes by degrees (right-handed).
Mat3 RotY(double degrees);
Mat3 RotZ(double degrees);
// [Ry(degrees) | t]
Transform RotYAt(double degrees, const Vec3& t);
Transform Translation(double x, double y, double z);
// The wrist frame of the articulated arms whose links stand on one another
// (four- and five-axis): A1 about the base z axis lifted by lz0, A2 lz1 and
// A3 lz2 above that, the wrist point lz3 beyond A3 (internal degrees, mm).
Transform StackedWristFrame(const JointArray& j, float lz0, float lz1, float lz2, float lz3);

// The angle in (-180, 180].
double WrapDeg(double degrees);
// angle + k·360 closest to reference.
double NearestBranchDeg(double angle, double reference);
// Elbow choice of a joint angle q2 whose second link leaves at q2 - phi:
// true for the stretched-to-folded half that the elbow-true solution gives.
bool ElbowFlag(double q2Deg, double phiDeg);

enum class Reach { Ok, TooFar, TooNear };

// Planar two-link arm: joint 1 at the origin of a plane with x horizontal
// and z up, its angle q1 measured from the vertical towards +x; link a to
// joint 2; the second link (length b) leaves joint 2 at q1 + q2 - phi from
// the vertical. Solves for the end of the second link at (x, z): elbow true
// gives q1 = psi - alpha, q2 = 180 - gamma + phi; elbow false q1 = psi +
// alpha, q2 = gamma - 180 + phi (degrees). Refuses a target farther than
// maxReach (TooFar) or nearer than the folded arm reaches (TooNear).
Reach SolveTwoLink(double x, double z, double a, double b, double phiDeg, double maxReach, bool elbow, double& q1Deg,
                   double& q2Deg);

// An arm whose A1 turns about the base z axis, whose A2 axis lies
// shoulderAhead in front of the A1 axis and whose upper arm and forearm
// (SolveTwoLink's a, b and phi) move in the vertical plane of A1.
struct ArmGeometry {
    double shoulderAhead = 0.0; // mm
    double lateral = 0.0; // the solved point lies this far along -y of the arm (mm)
    double upperArm = 0.0; // mm
    double forearm = 0.0; // mm
    double forearmAngleDeg = 0.0; // phi
    double maxReach = 0.0; // from the A2 axis, mm
    double singCenter = 0.0; // half-width of the square around the A1 axis, mm
    double flangeDistance = 0.0; // wrist point to flange along the flange z axis, mm
    double shoulderHeight = 0.0; // A2 axis above the base, mm
};

// Direction (radians) of the arm, A1, that holds the point (px, py) of its
// plane, which lies lateral along -y of the arm: with the point ahead of the
// A1 axis (front) or behind it. Points nearer the axis than lateral get the
// direction at zero distance.
double ArmDirectionRad(double lateral, double px, double py, bool front);

// A1, A2, A3 (degrees) that put the point p (base x, y; z measured from the
// A2 axis height) in the given configuration: front puts the wrist ahead of
// the A1 axis, back behind it (A1 turned by 180, the arm mirrored). Each is
// taken in the 360-degree branch inside k's limits nearest its committed
// (internal) joint (RobotKinematic::NearestBranchInLimits), where the closed
// form alone may leave it a turn away from a value inside the limits.
// Throws code 21 (wrist within singCenter of the A1 axis in x and y) or 22
// (out of reach, also inside the folded arm's reach), logging once through
// logged.
void SolveArmA1toA3(const ArmGeometry& g, const Vec3& p, bool front, bool elbow, const RobotKinematic& k, bool& logged,
                    double& a1, double& a2, double& a3);
// The same for a flange pose: the wrist point lies flangeDistance back
// along the flange z axis, its height is taken from shoulderHeight; A1..A3
// into out[0..2].
void SolveArmA1toA3(const ArmGeometry& g, const Transform& flange, bool front, bool elbow, const RobotKinematic& k,
                    bool& logged, std::array<float, 9>& out);

// Configuration of committed joints: front when the wrist centre lies ahead
// of the A1 axis; elbow from A3 (ElbowFlag), inverted behind the axis.
void ArmConfiguration(const Vec3& wristCenter, double a1Deg, double a3Deg, double phiDeg, bool& front, bool& elbow);

// Keeps the position; turns the approach axis (third column) into the
// vertical plane through the position, sets the x axis to the plane normal
// crossed with it and y = z × x. The rotation about the approach axis is
// discarded.
void LimitToVerticalPlane(Transform& pose);

// Log once (while logged is false, then set it), throw every time.
[[noreturn]] void ThrowCenterSingularity(double wx, double wy, double singCenter, bool& logged);
[[noreturn]] void ThrowOutOfReach(bool& logged);
[[noreturn]] void ThrowWristSingularity(bool& logged);

namespace Detail {

// The sine and cosine for |x| <= pi/4 (radians), within an ulp: the
// minimax polynomials of the classic freely distributed math library.
// SinCosDeg hands it no -0 (its own case): x itself wherever x·x is 0.
// T is double or a vector of doubles (the same operations in each lane),
// passed by reference: a vector by value would be passed differently with
// and without AVX.
template <typename T>
inline void SinNear(const T& x, T& sine)
{
    const T z = x * x;
    const T r = 8.33333333332248946124e-03 +
        z *
            (-1.98412698298579493134e-04 +
             z * (2.75573137070700676789e-06 + z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10)));
    sine = x + z * x * (-1.66666666666666324348e-01 + z * r);
}

template <typename T>
inline void CosNear(const T& x, T& cosine)
{
    const T z = x * x;
    const T r = z *
        (4.16666666666666019037e-02 +
         z *
             (-1.38888888888741095749e-03 +
              z *
                  (2.48015872894767294178e-05 +
                   z *
                       (-2.75573143513906633035e-07 +
                        z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
    // 1 - z/2 + z·r with the rounding of 1 - z/2 taken back.
    const T half = 0.5 * z;
    const T w = 1.0 - half;
    cosine = w + (((1.0 - w) - half) + z * r);
}

// atan(x) for x >= 0: reduced to |x| < 7/16 around atan(1/2), atan(1),
// atan(3/2) or pi/2 (their values split in a high and a low part), then
// the odd polynomial of the same library, in two interleaved halves.
inline double AtanOfPositive(double x)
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

} // namespace Detail

inline SinCos SinCosDeg(double degrees)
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
    double s = 0.0, c = 0.0;
    Detail::SinNear(x, s);
    Detail::CosNear(x, c);
    // Quarter turns 1 and 3 swap them, 2 and 3 negate the sine, 1 and 2
    // the cosine: selects rather than branches (the quarter of a joint's
    // angle is not predictable).
    const bool swap = (quarter & 1) != 0;
    const double sine = swap ? c : s, cosine = swap ? s : c;
    return {(quarter & 2) != 0 ? -sine : sine, ((quarter + 1) & 2) != 0 ? -cosine : cosine};
}

inline std::array<SinCos, 3> SinCosDeg3(double a, double b, double c)
{
    using Doubles = double __attribute__((vector_size(32)));
    using Longs = std::int64_t __attribute__((vector_size(32)));
    using Ints = int __attribute__((vector_size(16)));
    // The fourth lane idles on a moderate angle. Selections are masks of
    // whole lanes applied as bit operations (exact), in the lanes of doubles
    // (a cast between vectors of one size keeps the bits).
    const Doubles degrees{a, b, c, 1.0};
    const Longs degreesBits = (Longs)degrees;
    const Longs sign = Longs{} | std::numeric_limits<std::int64_t>::min();
    const Longs sizeBits = degreesBits & ~sign;
    const Longs moderate = (Doubles)sizeBits < 1e9;
    // An angle beyond the reduction or no number (hardly ever): each alone.
    if (!(moderate[0] & moderate[1] & moderate[2]))
        return {SinCosDeg(a), SinCosDeg(b), SinCosDeg(c)};
    // SinCosDeg's steps lane by lane; the quarter fits an int here. Half a
    // turn with the sign of turns: -0 gives the quarter 0 either way.
    const Doubles turns = degrees * (1.0 / 90.0);
    const Doubles halves = Doubles{} + 0.5;
    const Longs halfBits = (Longs)halves | ((Longs)turns & sign);
    const Ints quarter = __builtin_convertvector(turns + (Doubles)halfBits, Ints);
    const Doubles x = (degrees - __builtin_convertvector(quarter, Doubles) * 90.0) * kDegToRad;
    Doubles s, co;
    Detail::SinNear(x, s);
    Detail::CosNear(x, co);
    const Longs swap = __builtin_convertvector(quarter & 1, Doubles) != 0.0;
    const Longs negateSine = __builtin_convertvector(quarter & 2, Doubles) != 0.0;
    const Longs negateCosine = __builtin_convertvector((quarter + 1) & 2, Doubles) != 0.0;
    const Longs zero = degrees == 0.0;
    const Longs sBits = (Longs)s, cBits = (Longs)co;
    const Longs sine = ((cBits & swap) | (sBits & ~swap)) ^ (negateSine & sign);
    const Longs cosine = ((sBits & swap) | (cBits & ~swap)) ^ (negateCosine & sign);
    // A zero keeps its sign as the sine, as SinCosDeg's own case.
    const Doubles ones = Doubles{} + 1.0;
    const Longs one = (Longs)ones;
    const Longs sinesBits = (degreesBits & zero) | (sine & ~zero);
    const Longs cosinesBits = (one & zero) | (cosine & ~zero);
    const Doubles sines = (Doubles)sinesBits;
    const Doubles cosines = (Doubles)cosinesBits;
    return {SinCos{sines[0], cosines[0]}, SinCos{sines[1], cosines[1]}, SinCos{sines[2], cosines[2]}};
}

inline std::array<double, 3> NearestBranchesInLimits(const RobotKinematic& k, int first, double a, double b, double c)
{
    using Doubles = double __attribute__((vector_size(32)));
    using Longs = std::int64_t __attribute__((vector_size(32)));
    using Floats = float __attribute__((vector_size(16)));
    static_assert(sizeof(JointArray) == 9 * sizeof(float) && sizeof(JointLimits) == 18 * sizeof(float));
    const auto s = static_cast<std::size_t>(first);
    // The committed joints and the limits of the three slots and of the
    // one after them (the fourth lane, whose result is not used).
    Floats joints, pairs01, pairs23;
    std::memcpy(&joints, &k.m_Joints[s], sizeof joints);
    std::memcpy(&pairs01, &k.m_MinMax[s], sizeof pairs01);
    std::memcpy(&pairs23, &k.m_MinMax[s + 2], sizeof pairs23);
    const Doubles lows = __builtin_convertvector(__builtin_shufflevector(pairs01, pairs23, 0, 2, 4, 6), Doubles);
    const Doubles highs = __builtin_convertvector(__builtin_shufflevector(pairs01, pairs23, 1, 3, 5, 7), Doubles);
    const Doubles angle{a, b, c, 0.0};
    // NearestBranchInLimits' quick case, lane by lane; selections as masks
    // applied as bit operations, as in SinCosDeg3.
    const Doubles apart = __builtin_convertvector(joints, Doubles) - angle;
    const Longs sign = Longs{} | std::numeric_limits<std::int64_t>::min();
    const Longs near = ((Doubles)((Longs)apart & ~sign) <= 179.0) & ((Doubles)((Longs)angle & ~sign) < 1e6);
    const Longs ahead = apart >= 0.0;
    const Longs nearestBits = ((Longs)(angle + 0.0) & ahead) | ((Longs)((angle - 360.0) + 360.0) & ~ahead);
    const Doubles nearest = (Doubles)nearestBits;
    const Longs decided = near & (nearest >= lows) & (nearest <= highs);
    if (decided[0] & decided[1] & decided[2])
        return {nearest[0], nearest[1], nearest[2]};
    return {k.NearestBranchInLimits(first, a), k.NearestBranchInLimits(first + 1, b),
            k.NearestBranchInLimits(first + 2, c)};
}

inline double Atan2(double y, double x)
{
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double quotient = ay / ax;
    // Zeros (signed), infinities, NaN and extreme quotients: the library.
    // A zero or an infinity makes the quotient 0, infinite or no number,
    // which the bounds turn away as they do the extremes.
    if (!(quotient > 1e-18 && quotient < 1e18))
        return std::atan2(y, x);
    constexpr double piHigh = 3.1415926535897931160e+00, piLow = 1.2246467991473531772e-16;
    double angle = Detail::AtanOfPositive(quotient);
    if (x < 0.0)
        angle = piHigh - (angle - piLow);
    // The angle is above 0 here and y neither zero nor no number: the sign
    // of y is the choice between the angle and its negative, without a
    // branch.
    return std::copysign(angle, y);
}

// In line: the six-axis arm's solution runs them on every solve, and the
// calls between them cost it as much as some of their arithmetic.

inline Reach SolveTwoLink(double x, double z, double a, double b, double phiDeg, double maxReach, bool elbow,
                          double& q1Deg, double& q2Deg)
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

inline double ArmDirectionRad(double lateral, double px, double py, bool front)
{
    // Without a lateral offset the second angle below is atan2(-lateral, +-rho)
    // of a zero: that zero ahead, pi of its sign behind.
    if (lateral == 0.0)
        return Atan2(py, px) - (front ? -lateral : std::copysign(kPi, -lateral));
    const double q = px * px + py * py - lateral * lateral;
    const double rho = q > 0.0 ? std::sqrt(q) : 0.0;
    return Atan2(py, px) - Atan2(-lateral, front ? rho : -rho);
}

inline void SolveArmA1toA3(const ArmGeometry& g, const Vec3& p, bool front, bool elbow, const RobotKinematic& k,
                           bool& logged, double& a1, double& a2, double& a3)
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
    const std::array<double, 3> branches = NearestBranchesInLimits(k, 0, a1Rad * kRadToDeg, a2, a3);
    a1 = branches[0];
    a2 = branches[1];
    a3 = branches[2];
}

inline void SolveArmA1toA3(const ArmGeometry& g, const Transform& flange, bool front, bool elbow,
                           const RobotKinematic& k, bool& logged, std::array<float, 9>& out)
{
    Vec3 p = flange.t - g.flangeDistance * flange.R.col(2);
    p.z() -= g.shoulderHeight;
    double a1 = 0.0, a2 = 0.0, a3 = 0.0;
    SolveArmA1toA3(g, p, front, elbow, k, logged, a1, a2, a3);
    out[0] = static_cast<float>(a1);
    out[1] = static_cast<float>(a2);
    out[2] = static_cast<float>(a3);
}

} // namespace Zorvan::Kinematic::ArmMath
