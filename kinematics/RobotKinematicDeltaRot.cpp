/*
 * Turns three motor angles into the pose of a rotary delta robot, and a target pose back into
 * angles. Forward, each angle gives an elbow point, and the flange lies where three spheres of the
 * lower-arm length meet. Inverse, the tool is taken off the target and each arm solves a triangle
 * in its own frame. SetJoints and SetPosition work on local copies and store joints and TCP after
 * the last check, so a refused move leaves both as they were. PrepareKinematic must follow a
 * change of dimensions, because the forward path reads the points it derives.
 */
#include "kinematics/RobotKinematicDeltaRot.h"

#include "core/Log.h"
#include "core/XmlUtils.h"
#include "kinematics/ArmMath.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotFile.h"
#include "kinematics/Trilateration.h"
#include "kinematics/tools/Tool.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using Logging::LogLevel;
using namespace ArmMath;
using DeltaMath::TurnZDeg;

// Without the fourth-axis line of Init, which would turn the orientation off.
// The flange keeps the tool pointing down, 180 degrees about y.
RobotKinematicDeltaRot::RobotKinematicDeltaRot()
    : RobotKinematicDelta("RobotKinematicDeltaRot", 3, "RKDeltaRot", false, 4, {-1.0f, 1.0f, -1.0f})
{
    for (int j = 0; j < 4; ++j)
        m_JointType[j] = 1;
    // The default dimensions need their derived points too, so that the object can compute before
    // a file is read. In a constructor the virtual call runs this class's version.
    PrepareKinematic();
}

RobotKinematicDeltaRot::~RobotKinematicDeltaRot() = default;

// The copy takes the derived points along with the dimensions, so it needs no PrepareKinematic of
// its own.
std::unique_ptr<RobotKinematic> RobotKinematicDeltaRot::clone() const
{
    return std::make_unique<RobotKinematicDeltaRot>(*this);
}

bool RobotKinematicDeltaRot::ReadSections(const RobotFile& file, const tinyxml2::XMLElement& robot,
                                          const tinyxml2::XMLElement& kinematic)
{
    ReadFloatAttributes(kinematic,
                        {{"mountZ", &mountZ},
                         {"lz0", &lz0},
                         {"lx1", &lx1},
                         {"lx2", &lx2},
                         {"ly1", &ly1},
                         {"lx3", &lx3},
                         {"lx4", &lx4},
                         {"lz5", &lz5}});
    const tinyxml2::XMLElement* linkage = file.Require(robot, "Linkage", "55 Robot Ini not complete");
    if (linkage == nullptr)
        return false;
    ReadFloatAttributes(*linkage, {{"MaxAngle", &MaxAngle}, {"MaxReachRemaining", &MaxReachRemaining}});
    if (!file.ReadLimits(*this, robot, 3, "55 Robot Ini not complete"))
        return false;

    // Without this element the radii keep their values, 0 by default, which
    // GetWorkingSpaceDistance takes as no working space.
    if (const tinyxml2::XMLElement* space = file.Optional(robot, "WorkingSpace")) {
        IgnoreInJointMode = XmlUtils::QueryBool(*space, "IgnoreInJointMode", IgnoreInJointMode);
        ReadFloatAttributes(*space,
                            {{"SphereOffsetZ", &SphereOffsetZ},
                             {"SphereRadius", &SphereRadius},
                             {"CylinderRadius", &CylinderRadius},
                             {"CylinderZMax", &CylinderZMax}});
        Log::instance()->addInternal(LogLevel::INFO,
                                     "RobotKinematicDeltaRot working space: sphere offset Z %.1f, sphere radius %.1f, "
                                     "cylinder radius %.1f, cylinder Z max %.1f",
                                     static_cast<double>(SphereOffsetZ), static_cast<double>(SphereRadius),
                                     static_cast<double>(CylinderRadius), static_cast<double>(CylinderZMax));
    }
    // The derived points follow what was read also without Init.
    PrepareKinematic();
    return true;
}

void RobotKinematicDeltaRot::PrepareKinematic()
{
    for (int j = 0; j < 3; ++j)
        tcpJointOffset[j] = TurnZDeg(Vector3{lx4, 0.0f, lz5}, 120.0 * j);
    shoulderPos = Vector3{lx1, 0.0f, 0.0f};
    upperArm = Vector3{lx2, 0.0f, 0.0f};
}

// Hands the member elbowPos over as the output, so this overload records the elbows; ForwardPose
// passes a local array to leave the member alone.
Vector3 RobotKinematicDeltaRot::FlangePoint(const JointArray& joints) { return FlangePoint(joints, elbowPos); }

Vector3 RobotKinematicDeltaRot::FlangePoint(const JointArray& joints, std::array<Vector3, 3>& elbowPos) const
{
    std::array<Vector3, 3> centre;
    for (int j = 0; j < 3; ++j) {
        // Ry(q)·upperArm: positive angles swing the upper arm down.
        const double q = joints[j] * kDegToRad;
        // Heights count from the shoulder axes here. With the defaults, 0 degrees puts the elbow
        // at x 433, z 0, and 90 degrees at x 153, z -280.
        const Vector3 elbow{static_cast<float>(shoulderPos.x + upperArm.x * std::cos(q)), shoulderPos.y,
                            static_cast<float>(shoulderPos.z - upperArm.x * std::sin(q))};
        elbowPos[j] = TurnZDeg(elbow, 120.0 * j);
        // The effector does not turn, so moving each elbow back by its effector joint offset gives
        // a centre that is exactly lx3 from the flange point itself. One trilateration then yields
        // the flange directly.
        centre[j] = elbowPos[j] - tcpJointOffset[j];
    }
    const Vector3 p = DeltaMath::Trilateration(centre[0], centre[1], centre[2], lx3, lx3, lx3);
    // From the shoulder frame to the base frame: the defaults add 1200 - 97 = 1103, so z -600
    // becomes 503.
    return {p.x, p.y, p.z - lz0 + mountZ};
}

void RobotKinematicDeltaRot::ForwardKin(const JointArray& joints, Matrix44& pose)
{
    pose = ToMatrix(FromMatrix(FlangeAt(FlangePoint(joints))) * FromMatrix(m_Tool->m_ToolMatrix));
}

bool RobotKinematicDeltaRot::ForwardPose(const JointArray& internal, Matrix44& tcp)
{
    std::array<Vector3, 3> elbows;
    tcp = ToMatrix(FromMatrix(FlangeAt(FlangePoint(internal, elbows))) * FromMatrix(m_Tool->m_ToolMatrix));
    return true;
}

float RobotKinematicDeltaRot::ComputeOneJoint(int arm, const Vector3& v) const
{
    float other = 0.0f;
    return ComputeOneJoint(arm, v, other);
}

// Solves the triangle of shoulder, elbow and effector joint. With the defaults and v = (0, 0,
// 803.5), x is -103 and z is 700, d is 707.5 and the cosine 0.0417, so the angle at the shoulder
// is 87.6 degrees. The line to the effector lies at 98.4 degrees, which gives a joint of 10.8 and
// an other of 186.0.
float RobotKinematicDeltaRot::ComputeOneJoint(int arm, const Vector3& v, float& other) const
{
    const double x = static_cast<double>(v.x) - lx1 + lx4;
    const double y = v.y;
    const double z = static_cast<double>(v.z) - lz0 - lz5;
    const double d = std::sqrt(x * x + y * y + z * z);
    // The margin keeps the arm short of full stretch: the defaults refuse a distance above 280 +
    // 750 - 20 = 1010.
    if (d + MaxReachRemaining > static_cast<double>(lx2) + lx3)
        throw OutOfReachException('a', arm);
    // The arm's plane: the lower arm projected into it.
    const double inPlane = std::sqrt(d * d - y * y);
    const double lower = std::sqrt(static_cast<double>(lx3) * lx3 - y * y);
    const double upper = lx2;
    // The triangle of upper arm, projected lower arm and shoulder distance
    // must exist: its arccos argument is checked before use (an impossible
    // one used to become a NaN joint, refused as code 50 rather than as out
    // of reach).
    const double cosine = (upper * upper + inPlane * inPlane - lower * lower) / (2.0 * upper * inPlane);
    // Negated so that a NaN is refused as well: it arises when y exceeds lx3 and the root for the
    // lower arm turns negative. A zero inPlane also ends here, as its division gives no finite
    // cosine.
    if (!(std::fabs(cosine) <= 1.0))
        throw OutOfReachException('a', arm);
    const double elbow = std::acos(cosine);
    // The elbow on the other side of the line from shoulder to effector.
    other = static_cast<float>((-std::atan2(x, z) + elbow) * kRadToDeg + 90.0);
    // atan2(x, z) measures from straight down, while joints count from the horizontal; the 90
    // converts between them.
    return static_cast<float>((-std::atan2(x, z) - elbow) * kRadToDeg + 90.0);
}

Vector3 RobotKinematicDeltaRot::SolveJoints(const Matrix44& target, JointArray& joints) const
{
    JointArray other{};
    return SolveJoints(target, joints, other);
}

// Writes the first three entries and leaves the rest, such as A4, to the caller. An arm out of
// reach throws midway, with the arms before it already written.
Vector3 RobotKinematicDeltaRot::SolveJoints(const Matrix44& target, JointArray& joints, JointArray& other) const
{
    const Transform flange = FromMatrix(target) * FromMatrix(m_Tool->m_ToolMatrixInverse);
    const Vector3 p = ToVector3(flange.t);
    // Arm 0's frame: y mirrored, depth below the mounting plane.
    Vector3 v{p.x, -p.y, mountZ - p.z};
    for (int j = 0; j < 3; ++j) {
        float alternative = 0.0f;
        joints[j] = ComputeOneJoint(j, v, alternative);
        other[j] = alternative;
        // Mirroring y reverses the sense of rotation, so the same turn of +120 degrees that places
        // the next arm brings the point into that arm's frame.
        v = TurnZDeg(v, 120.0);
    }
    return p;
}

void RobotKinematicDeltaRot::InverseKin(const Matrix44& target, JointArray& joints) const
{
    SolveJoints(target, joints);
}

// The space is the intersection of sphere, cylinder and cap, so the largest of the three terms
// decides. Sphere and cylinder terms are differences of squares: with a cylinder radius of 300, a
// point at x 310 gives 96100 - 90000 = 6100. The result therefore serves for the test against 0
// and for comparison, not as millimetres.
float RobotKinematicDeltaRot::GetWorkingSpaceDistance(const Vector3& p) const
{
    if (CylinderRadius <= 0.0f || SphereRadius <= 0.0f)
        return 0.0f;
    const double x = p.x, y = p.y, z = p.z;
    const double dz = z - SphereOffsetZ;
    const double sphere = x * x + y * y + dz * dz - static_cast<double>(SphereRadius) * SphereRadius;
    const double cylinder = x * x + y * y - static_cast<double>(CylinderRadius) * CylinderRadius;
    const double above = z - CylinderZMax;
    const double top = above >= 0.0 ? above : -(above * above);
    const double m = std::max({sphere, cylinder, top});
    return m >= 0.0 ? static_cast<float>(m) : 0.0f;
}

void RobotKinematicDeltaRot::CheckLinkages(const JointArray& joints, const Vector3& flange) const
{
    Vector3 v{flange.x, -flange.y, mountZ - flange.z};
    for (int j = 0; j < 3; ++j) {
        const double x = static_cast<double>(v.x) - lx1 + lx4;
        const double y = v.y;
        const double z = static_cast<double>(v.z) - lz0 - lz5;
        const double q = joints[j] * kDegToRad;
        // Lower arm from the elbow to the effector joint, in the arm's frame.
        const double ux = x - lx2 * std::cos(q);
        const double uz = z - lx2 * std::sin(q);
        const double length = std::sqrt(ux * ux + y * y + uz * uz);
        // A lower arm of no length counts as not leaning: cosine 0 gives 90 - 90 = 0 degrees.
        const double cosine = length < 1e-8 ? 0.0 : std::fabs(y) / length;
        // The angle out of the arm's plane: y 400 on a length of 750 gives 32.2 degrees, above the
        // default limit of 30. The min keeps rounding from pushing the arccos argument over 1.
        const double lean = 90.0 - std::acos(std::min(cosine, 1.0)) * kRadToDeg;
        if (MaxAngle < lean)
            throw LinkageLimitedException('a', j);
        v = TurnZDeg(v, 120.0);
    }
}

float RobotKinematicDeltaRot::ToolWorkingSpaceDistance(const Vector3& tcp) const
{
    // For a tool offset along z the TCP hangs below the flange by that offset, so the sum is the
    // flange point again.
    return GetWorkingSpaceDistance(tcp + m_Tool->m_ToolMatrix.GetTranslation());
}

void RobotKinematicDeltaRot::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray q;
    UserToInternal(userJoints, q);
    if (check)
        CheckJoints(q);
    // Stores the elbow points at once, so they follow the requested joints even if a check below
    // throws.
    const Vector3 flange = FlangePoint(q);
    const Matrix44 pose = ToMatrix(FromMatrix(FlangeAt(flange)) * FromMatrix(m_Tool->m_ToolMatrix));
    const Vector3 t = pose.GetTranslation();
    if (check) {
        CheckVirtualBox(t, m_Tcp.GetTranslation());
        // A joint motion may start outside the working space as long as it
        // does not move farther out.
        if (!IgnoreInJointMode) {
            const float outside = ToolWorkingSpaceDistance(t);
            if (outside > 0.0f && outside > ToolWorkingSpaceDistance(m_Tcp.GetTranslation()))
                throw OutOfWorkingSpace();
        }
    }
    // Runs without check too: a pose the linkage cannot take is refused in either mode.
    CheckLinkages(q, flange);
    CommitJoints(q, m_NumRobotJoints);
    m_Tcp = pose;
}

void RobotKinematicDeltaRot::SetPosition(const Matrix44& target, const JointArray& joints)
{
    const Vector3 t = target.GetTranslation();
    CheckVirtualBox(t, m_Tcp.GetTranslation());
    if (ToolWorkingSpaceDistance(t) > 0.0f)
        throw OutOfWorkingSpace();
    // A4 (carried with FourthAxis) keeps its value; the checks see it so.
    JointArray q = m_Joints;
    JointArray other = m_Joints;
    const Vector3 flange = SolveJoints(target, q, other);
    // An elbow of the committed joints on the other side is kept while it
    // reaches the target (the forward computation takes the lower of two
    // effector points), so that a pose comes back as its own joints.
    JointArray kept = q;
    bool keeps = false;
    // With solutions 10.8 and 186.0 and a committed 180, the second is nearer and is taken for
    // that arm. The set in kept may mix both sides, and is accepted or dropped as a whole.
    for (int j = 0; j < 3; ++j) {
        if (std::fabs(other[j] - m_Joints[j]) < std::fabs(q[j] - m_Joints[j])) {
            kept[j] = other[j];
            keeps = true;
        }
    }
    // Made from the flange point, not from the target, because the tool is already taken off
    // there.
    const Matrix44 accepted = ToMatrix(Transform{Mat3::Identity(), Vec3(flange.x, flange.y, flange.z)});
    double missMm = 0.0, missDeg = 0.0;
    if (keeps &&
        ReachesTarget(kept, accepted, ReachCheck::FlangePosition, kReachToleranceMm, kReachToleranceDeg, missMm,
                      missDeg))
        q = kept;
    CheckReachesTarget(q, accepted, ReachCheck::FlangePosition);
    CheckLinkages(q, flange);
    CheckSolution(q, joints);

    m_Tcp.SetTranslation(t);
    // Three, unlike SetJoints, because A4 was not solved here.
    CommitJoints(q, 3);
}

} // namespace Zorvan::Kinematic
