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

#include <array>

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

Transform FromMatrix(const DataTypes::Matrix44& m);
DataTypes::Matrix44 ToMatrix(const Transform& f);
DataTypes::Vector3 ToVector3(const Vec3& v);

// An arm's forward chain for some joints: the wrist frame (A1 to A3) and
// the hand frame from there to the flange.
struct ArmFrames {
    Transform wrist;
    Transform hand;
};

// pose · tool (a tool's transform or its inverse); pose itself for the
// identity, the transform of no tool, which would change nothing but the
// sign of a zero.
inline Transform TimesTool(const Transform& pose, const DataTypes::Matrix44& tool)
{
    if (tool == DataTypes::Matrix44())
        return pose;
    return pose * FromMatrix(tool);
}

// Flange pose times the tool transform.
inline Transform TcpOf(const ArmFrames& frames, const Tool::Tool& tool)
{
    return TimesTool(frames.wrist * frames.hand, tool.m_ToolMatrix);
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
SinCos SinCosDeg(double degrees);

// atan2(y, x) within an ulp and a half of the exact value, about twice as
// quick as the library's; the library's own where an argument is zero, not
// finite, or the quotient extreme.
double Atan2(double y, double x);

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

} // namespace Zorvan::Kinematic::ArmMath
