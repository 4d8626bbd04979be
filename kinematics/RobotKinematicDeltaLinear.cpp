#include "kinematics/RobotKinematicDeltaLinear.h"

#include "core/StringUtils.h"
#include "kinematics/ArmMath.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotFile.h"
#include "kinematics/Trilateration.h"
#include "kinematics/tools/Tool.h"

#include <cmath>
#include <optional>
#include <stdexcept>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using namespace ArmMath;
using DeltaMath::TurnZDeg;

namespace {

Vec3 ToVec3(const Vector3& v) { return {v.x, v.y, v.z}; }

// The flange turned about its own axis by A4 when there is one.
Transform TurnedBy(const Matrix44& flange, bool fourthAxis, float a4)
{
    Transform turned = FromMatrix(flange);
    if (fourthAxis)
        turned.R = turned.R * RotZ(a4);
    return turned;
}

// Minus the target's turn about z, in [-180, 180): A4 of a pose whose
// rotation m is Rx(180)·Rz(A4).
float FourthAxisOf(const Matrix44& m)
{
    const double a = std::atan2(-m(1, 0), -m(0, 0)) * kRadToDeg;
    double q = a >= 0.0 ? 180.0 - a : -(a + 180.0);
    // Into [-180, 180): a target turned by exactly a half turn gives -180
    // whichever side of it rounding puts the angle.
    if (q >= 180.0)
        q -= 360.0;
    else if (q < -180.0)
        q += 360.0;
    return static_cast<float>(q);
}

} // namespace

// The flange keeps the tool pointing down, 180 degrees about x.
RobotKinematicDeltaLinear::RobotKinematicDeltaLinear()
    : RobotKinematicDelta("RobotKinematicDeltaLinear", 3, "RKCartesian", true, 4, {1.0f, -1.0f, -1.0f})
{
    m_JointType[0] = m_JointType[1] = m_JointType[2] = 2;
    m_JointType[3] = 1;
    PrepareKinematic();
}

RobotKinematicDeltaLinear::~RobotKinematicDeltaLinear() = default;

std::unique_ptr<RobotKinematic> RobotKinematicDeltaLinear::clone() const
{
    return std::make_unique<RobotKinematicDeltaLinear>(*this);
}

bool RobotKinematicDeltaLinear::ReadSections(const RobotFile& file, const tinyxml2::XMLElement& robot,
                                             const tinyxml2::XMLElement& kinematic)
{
    ReadFloatAttributes(kinematic,
                        {{"mountZ", &mountZ},
                         {"distZ1", &distZ1},
                         {"distZ2", &distZ2},
                         {"radius1", &radius1},
                         {"radius2", &radius2},
                         {"lengthJoint", &lengthJoint},
                         {"distJoint", &distJoint},
                         {"tcpRadius", &tcpRadius},
                         {"tcpHeight", &tcpHeight}});
    const tinyxml2::XMLElement* linkage = file.Require(robot, "Linkage", "55 Robot Ini not complete");
    if (linkage == nullptr)
        return false;
    ReadFloatAttributes(*linkage, {{"MaxAngle", &MaxAngle}});
    return file.ReadLimits(*this, robot, FourthAxis ? 4 : 3, "55 Robot Ini not complete");
}

void RobotKinematicDeltaLinear::PrepareKinematic()
{
    for (int j = 0; j < 3; ++j) {
        const double turn = 120.0 * j;
        const Vector3 start{radius1, 0.0f, mountZ - distZ1};
        const Vector3 end{radius2, 0.0f, mountZ - distZ1 - distZ2};
        linAxisStart[j] = TurnZDeg(start, turn);
        linAxisEnd[j] = TurnZDeg(end, turn);
        tcpJointOffset[j] = TurnZDeg(Vector3{tcpRadius, 0.0f, tcpHeight}, turn);
        const std::optional<Vector3> direction = (end - start).Normalized();
        if (!direction)
            throw std::invalid_argument(
                StringUtils::Format("could not prepare kinematic, vector 'linAxisDirection[%d]' has length 0", j));
        linAxisDirection[j] = TurnZDeg(*direction, turn);
    }
}

Vector3 RobotKinematicDeltaLinear::CarriagePoint(int arm, float joint) const
{
    const Vec3 p = ToVec3(linAxisStart[arm]) + ToVec3(linAxisDirection[arm]) * static_cast<double>(joint);
    return ToVector3(p);
}

Vector3 RobotKinematicDeltaLinear::FlangePoint(const JointArray& joints, std::array<Vector3, 3>& carriages) const
{
    std::array<Vector3, 3> centre;
    for (int j = 0; j < 3; ++j) {
        carriages[j] = CarriagePoint(j, joints[j]);
        centre[j] = carriages[j] - tcpJointOffset[j];
    }
    return DeltaMath::Trilateration(centre[0], centre[1], centre[2], lengthJoint, lengthJoint, lengthJoint);
}

void RobotKinematicDeltaLinear::ForwardKin(const JointArray& joints, Matrix44& pose) const
{
    std::array<Vector3, 3> carriages;
    const Vector3 p = FlangePoint(joints, carriages);
    pose = ToMatrix(TurnedBy(FlangeAt(p), FourthAxis, joints[3]) * FromMatrix(m_Tool->m_ToolMatrix));
}

float RobotKinematicDeltaLinear::ComputeOneJoint(int arm, const Vector3& flange)
{
    float other = 0.0f;
    return ComputeOneJoint(arm, flange, other);
}

float RobotKinematicDeltaLinear::ComputeOneJoint(int arm, const Vector3& flange, float& other)
{
    const Vector3 effectorJoint = flange + tcpJointOffset[arm];
    const Vector3 v = effectorJoint - linAxisEnd[arm];
    const Vector3 w = linAxisStart[arm] - linAxisEnd[arm];
    if (!v.Normalized())
        throw std::invalid_argument(StringUtils::Format("targetPos[%d] - linAxisEnd[%d] is 0", arm, arm));
    if (!w.Normalized())
        throw std::invalid_argument(StringUtils::Format("linAxisStart[%d] - linAxisEnd[%d] is 0", arm, arm));

    // The carriage lies on the rail line at lengthJoint from the effector
    // joint: s from the rail end towards the start solves
    // s² - 2·s·(ŵ·v) + |v|² - L² = 0. Of the two points the one nearer the
    // rail start is taken (the arm hangs from its carriage); it is valid for
    // an effector joint on either side of the rail end.
    const Vec3 vd = ToVec3(v);
    const Vec3 wd = ToVec3(w);
    const double railLength = wd.norm();
    const double along = wd.dot(vd) / railLength;
    const double length = lengthJoint;
    const double disc = along * along - vd.squaredNorm() + length * length;
    if (disc < 0.0)
        throw OutOfReachException();
    const double s = along + std::sqrt(disc);
    const float value = static_cast<float>(railLength - s);
    // The carriage on the far side of the effector joint along the rail.
    other = static_cast<float>(railLength - (along - std::sqrt(disc)));
    linAxisPos[arm] = CarriagePoint(arm, value);
    return value;
}

void RobotKinematicDeltaLinear::InverseKin(const Matrix44& target, JointArray& joints)
{
    const Transform flange = FromMatrix(target) * FromMatrix(m_Tool->m_ToolMatrixInverse);
    const Vector3 p = ToVector3(flange.t);
    for (int j = 0; j < 3; ++j)
        joints[j] = ComputeOneJoint(j, p);
}

void RobotKinematicDeltaLinear::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray internal;
    ForwardAndCommit(
        *this, userJoints, check, false,
        [this](const JointArray& q) {
            // The carriage points stay also when the arms cannot meet.
            const Vector3 p = FlangePoint(q, linAxisPos);
            return ArmFrames{TurnedBy(FlangeAt(p), FourthAxis, q[3]), Transform{}};
        },
        internal);
}

bool RobotKinematicDeltaLinear::ForwardPose(const JointArray& internal, Matrix44& tcp)
{
    ForwardKin(internal, tcp);
    return true;
}

void RobotKinematicDeltaLinear::SetPosition(const Matrix44& target, const JointArray& joints)
{
    CheckVirtualBox(target.GetTranslation(), m_Tcp.GetTranslation());
    Matrix44 corrected = target;
    SubtractLinearAxisPositionOffset(joints, corrected);

    // Per rail the carriage nearer the rail start, which the forward
    // computation's lower effector point agrees with; a carriage of the
    // committed joints on the other side is kept while it reaches the
    // target, so that a pose comes back as its own joints.
    const Transform flange = FromMatrix(corrected) * FromMatrix(m_Tool->m_ToolMatrixInverse);
    const Vector3 p = ToVector3(flange.t);
    JointArray q{};
    JointArray kept{};
    bool keeps = false;
    for (int j = 0; j < 3; ++j) {
        float other = 0.0f;
        q[j] = ComputeOneJoint(j, p, other);
        kept[j] = std::fabs(other - m_Joints[j]) < std::fabs(q[j] - m_Joints[j]) ? other : q[j];
        keeps = keeps || kept[j] != q[j];
    }
    if (FourthAxis) {
        // The flange's own turn, the tool transform taken off first (as the
        // gantries do), in the turn inside the limits nearest the joint.
        q[3] = static_cast<float>(NearestBranchInLimits(3, FourthAxisOf(ToMatrix(flange))));
        kept[3] = q[3];
    }
    const Matrix44 accepted = ToMatrix(flange);
    double missMm = 0.0, missDeg = 0.0;
    if (keeps &&
        ReachesTarget(kept, accepted, ReachCheck::FlangePosition, kReachToleranceMm, kReachToleranceDeg, missMm,
                      missDeg))
        q = kept;
    CheckReachesTarget(q, accepted, ReachCheck::FlangePosition);
    CheckSolution(q, joints);

    CommitJoints(q, 4);
    m_Tcp = target;
}

} // namespace Zorvan::Kinematic
