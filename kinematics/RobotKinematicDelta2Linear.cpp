/*
 * Solves a planar arm with two carriages on straight rails as circle and line geometry in x and z.
 * PrepareKinematic turns the dimensions into rail points and unit directions, on which both
 * directions of the computation rest, so it has to run after a dimension changes. SetJoints goes
 * from joints to carriage points and intersects the two arm circles; SetPosition takes tool and
 * flange offset off the target and intersects each rail with a circle around the effector joint.
 * Both store joints and TCP pose only at their end, so an exception on the way leaves the previous
 * ones in force.
 */
#include "kinematics/RobotKinematicDelta2Linear.h"

#include "kinematics/ArmMath.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotFile.h"
#include "kinematics/tools/Tool.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using namespace ArmMath;

namespace {

// A point of the x-z plane in double precision.
struct Xz {
    double x;
    double z;
};

Xz ToXz(const Vector3& v) { return {v.x, v.z}; }

Vector3 ToVector(const Xz& p) { return {static_cast<float>(p.x), 0.0f, static_cast<float>(p.z)}; }

// Steps a along the line of centres to the foot point m, then h to either side at right angles.
// With centres (-100, 560) and (100, 560) and both radii 400, d is 200, a is 100 and h about
// 387.3, which gives p1 = (0, 172.7) and p2 = (0, 947.3).
int CircleCircle(const Xz& c1, double r1, const Xz& c2, double r2, Xz& p1, Xz& p2)
{
    p1 = p2 = {0.0, 0.0};
    const double dx = c2.x - c1.x;
    const double dz = c2.z - c1.z;
    const double d = std::sqrt(dx * dx + dz * dz);
    // Circles too far apart, one inside the other, or identical. Past this line d is above 0,
    // which the divisions below need: equal centres with different radii already fail the second
    // test.
    if (r1 + r2 < d || std::fabs(r1 - r2) > d || (d == 0.0 && r1 == r2))
        return 0;
    const double a = (r1 * r1 - r2 * r2 + d * d) / (2.0 * d);
    // Rounding may leave a hair below zero where the circles touch.
    const double h = std::sqrt(std::max(0.0, r1 * r1 - a * a));
    const Xz m{c1.x + dx * a / d, c1.z + dz * a / d};
    p1 = {m.x + dz * h / d, m.z - dx * h / d};
    p2 = {m.x - dz * h / d, m.z + dx * h / d};
    return r1 + r2 == d ? 1 : 2;
}

// Parameters t of the points a + t·(b - a) at distance r from c.
int LineCircle(const Xz& c, double r, const Xz& a, const Xz& b, double& t1, double& t2)
{
    const double ux = b.x - a.x;
    const double uz = b.z - a.z;
    const double qa = ux * ux + uz * uz;
    // qa is the squared distance of a and b, so points closer than about 0.0003 count as no line.
    // t1 and t2 are then left as the caller set them.
    if (qa <= 1e-7)
        return 0;
    const double qb = 2.0 * ((a.x - c.x) * ux + (a.z - c.z) * uz);
    const double qc = (a.x - c.x) * (a.x - c.x) + (a.z - c.z) * (a.z - c.z) - r * r;
    const double disc = qb * qb - 4.0 * qa * qc;
    if (disc < 0.0)
        return 0;
    if (disc == 0.0) {
        t1 = t2 = -qb / (2.0 * qa);
        return 1;
    }
    const double root = std::sqrt(disc);
    // As qa is positive, t1 is the point further in the direction from a to b. Neither value is
    // held to 0..1, so a point may lie beyond either end of the rail.
    t1 = (-qb + root) / (2.0 * qa);
    t2 = (-qb - root) / (2.0 * qa);
    return 2;
}

Xz Along(const Xz& a, const Xz& b, double t) { return {a.x + t * (b.x - a.x), a.z + t * (b.z - a.z)}; }

} // namespace

// The flange keeps the tool pointing down, 180 degrees about x.
RobotKinematicDelta2Linear::RobotKinematicDelta2Linear()
    : RobotKinematicDelta("RobotKinematicDelta2Linear", 2, "RKDelta2Linear", true, 3, {1.0f, -1.0f, -1.0f})
{
    m_JointType[0] = m_JointType[1] = 2;
    m_JointType[2] = 1;
    // Gives the default dimensions usable rail points before any Init. During construction the
    // call reaches this class's own version.
    PrepareKinematic();
}

RobotKinematicDelta2Linear::~RobotKinematicDelta2Linear() = default;

std::unique_ptr<RobotKinematic> RobotKinematicDelta2Linear::clone() const
{
    return std::make_unique<RobotKinematicDelta2Linear>(*this);
}

bool RobotKinematicDelta2Linear::ReadSections(const RobotFile& file, const tinyxml2::XMLElement& robot,
                                              const tinyxml2::XMLElement& kinematic)
{
    ReadFloatAttributes(kinematic,
                        {{"mountZ", &mountZ},
                         {"railLUX", &railLUX},
                         {"railLUZ", &railLUZ},
                         {"railLDX", &railLDX},
                         {"railLDZ", &railLDZ},
                         {"railRUX", &railRUX},
                         {"railRUZ", &railRUZ},
                         {"railRDX", &railRDX},
                         {"railRDZ", &railRDZ},
                         {"distStab", &distStab},
                         {"connDepth", &connDepth},
                         {"lengthJoint", &lengthJoint},
                         {"tcpLeft", &tcpLeft},
                         {"tcpRight", &tcpRight},
                         {"tcpHeight", &tcpHeight}});
    // Limits are read for the two rails only, also with a fourth axis, since that joint is not
    // computed here.
    return file.ReadLimits(*this, robot, 2, "55 Robot Ini not complete");
}

void RobotKinematicDelta2Linear::PrepareKinematic()
{
    // Heights count down from mountZ, and the left rail's x values are negated, so the file gives
    // both sides as positive numbers. The defaults put the left rail from (-100, 0, 560) to (-250,
    // 0, 710), with the direction about (-0.707, 0, 0.707).
    const std::array<Vector3, 2> starts{Vector3{-railLUX, 0.0f, mountZ - railLUZ},
                                        Vector3{railRUX, 0.0f, mountZ - railRUZ}};
    const std::array<Vector3, 2> ends{Vector3{-railLDX, 0.0f, mountZ - railLDZ},
                                      Vector3{railRDX, 0.0f, mountZ - railRDZ}};
    for (int j = 0; j < 2; ++j) {
        linAxisStart[j] = starts[j];
        linAxisEnd[j] = ends[j];
        const std::optional<Vector3> direction = (ends[j] - starts[j]).Normalized();
        if (!direction)
            throw std::invalid_argument(j == 0 ? "could not prepare kinematic, linAxisDirection[0] has length 0"
                                               : "could not prepare kinematic, linAxisDirection[1] has length 0");
        linAxisDirection[j] = *direction;
        linAxisPos[j] = starts[j];
    }
}

Vector3 RobotKinematicDelta2Linear::CarriagePoint(int rail, float joint) const
{
    // The direction has length 1, so the joint value is the distance from the rail start. On the
    // default left rail a joint of 100 gives about (-170.7, 0, 630.7).
    const double q = joint;
    const Vector3& s = linAxisStart[rail];
    const Vector3& d = linAxisDirection[rail];
    return {static_cast<float>(s.x + d.x * q), 0.0f, static_cast<float>(s.z + d.z * q)};
}

int RobotKinematicDelta2Linear::FindCircleCircleIntersections(const Vector3& c1, float r1, const Vector3& c2, float r2,
                                                              Vector3& p1, Vector3& p2) const
{
    Xz a, b;
    const int count = CircleCircle(ToXz(c1), r1, ToXz(c2), r2, a, b);
    p1 = ToVector(a);
    p2 = ToVector(b);
    return count;
}

int RobotKinematicDelta2Linear::FindLineCircleIntersections(const Vector3& centre, float radius, const Vector3& a,
                                                            const Vector3& b, Vector3& p1, Vector3& p2) const
{
    double t1 = 0.0, t2 = 0.0;
    const int count = LineCircle(ToXz(centre), radius, ToXz(a), ToXz(b), t1, t2);
    p1 = count > 0 ? ToVector(Along(ToXz(a), ToXz(b), t1)) : Vector3{};
    p2 = count > 1 ? ToVector(Along(ToXz(a), ToXz(b), t2)) : Vector3{};
    return count;
}

Matrix44 RobotKinematicDelta2Linear::PoseOfCarriages(const Vector3& left, const Vector3& right) const
{
    Xz p1, p2;
    if (CircleCircle(ToXz(left), lengthJoint, ToXz(right), lengthJoint, p1, p2) == 0)
        throw OutOfReachException();
    // The lower point; the second on equal heights.
    const Xz joint = p1.z < p2.z ? p1 : p2;
    // From the effector joint to the flange: with the default offsets a joint at (0, 172.7) puts
    // the flange at (10, 152.7). InverseKin undoes the same two offsets with opposite signs.
    const Vector3 point{static_cast<float>(joint.x + tcpLeft), 0.0f, static_cast<float>(joint.z - tcpHeight)};
    return ToMatrix(FromMatrix(FlangeAt(point)) * FromMatrix(m_Tool->m_ToolMatrix));
}

// Only the first two joints enter the pose; a fourth axis does not turn it.
void RobotKinematicDelta2Linear::ForwardKin(const JointArray& joints, Matrix44& pose) const
{
    pose = PoseOfCarriages(CarriagePoint(0, joints[0]), CarriagePoint(1, joints[1]));
}

void RobotKinematicDelta2Linear::InverseKin(const Matrix44& target, JointArray& joints) const
{
    JointArray other{};
    if (!InverseKin(target, joints, other))
        throw OutOfReachException();
}

bool RobotKinematicDelta2Linear::InverseKin(const Matrix44& target, JointArray& joints, JointArray& other) const
{
    // Reverses PoseOfCarriages: first the tool comes off, then the flange offset. Only x and z of
    // the flange are used from here on; the target's rotation matters through the tool offset
    // alone.
    const Transform flange = FromMatrix(target) * FromMatrix(m_Tool->m_ToolMatrixInverse);
    const Xz effector{flange.t.x() - tcpLeft, flange.t.z() + tcpHeight};
    std::array<Xz, 2> carriage{};
    for (int j = 0; j < 2; ++j) {
        const Xz start = ToXz(linAxisStart[j]);
        const Xz end = ToXz(linAxisEnd[j]);
        double t1 = 0.0, t2 = 0.0;
        if (LineCircle(effector, lengthJoint, start, end, t1, t2) == 0)
            throw OutOfReachException();
        // The higher carriage: the arm hangs from it. On a level rail the
        // outer one (left rail to the left, right rail to the right).
        const Xz p1 = Along(start, end, t1);
        const Xz p2 = Along(start, end, t2);
        bool first = p1.z > p2.z;
        if (p1.z == p2.z)
            first = j == 0 ? p1.x < p2.x : p1.x > p2.x;
        const double t = first ? t1 : t2;
        carriage[j] = first ? p1 : p2;
        // Signed distance from the rail start, positive towards the end.
        const double railLength = std::hypot(end.x - start.x, end.z - start.z);
        // t is a fraction of the rail, so the rail length turns it into the joint value. For the
        // default left rail and an effector joint at (0, 172.7), t1 is 0 and t2 about -3.25 at a
        // rail length of 212.1: the higher point gives joint 0, the other about -689.
        joints[j] = static_cast<float>(t * railLength);
        other[j] = static_cast<float>((first ? t2 : t1) * railLength);
    }
    // The forward computation takes the lower intersection of the arm
    // circles; a solution whose effector joint is the upper one is not the
    // inverse of it.
    const double dx = carriage[1].x - carriage[0].x;
    const double dz = carriage[1].z - carriage[0].z;
    const double span = std::hypot(dx, dz);
    // Signed distance of the effector joint from the line through the carriages, by the cross
    // product. Its sign flips when the right carriage stands left of the left one, so the return
    // multiplies it by dx: a positive product means above the line in either case. Carriages at
    // -100 and 100 on height 560 with the joint at 172.7 give -387.3, which is accepted. The
    // tolerance comes to 1e-6 of distance, and carriages exactly above each other pass.
    const double above =
        span > 0.0 ? (dx * (effector.z - carriage[0].z) - dz * (effector.x - carriage[0].x)) / span : 0.0;
    return !(above * dx > 1e-6 * std::fabs(dx));
}

void RobotKinematicDelta2Linear::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray q;
    UserToInternal(userJoints, q);
    if (check)
        CheckJoints(q);
    // The carriage points stay also when the arms cannot meet.
    linAxisPos[0] = CarriagePoint(0, q[0]);
    linAxisPos[1] = CarriagePoint(1, q[1]);
    Matrix44 pose = PoseOfCarriages(linAxisPos[0], linAxisPos[1]);
    // A tool can bring a y part into the translation. It is cleared because SetPosition refuses a
    // target whose y is not exactly 0, and this pose may come back as one.
    pose(1, 3) = 0.0f;
    // Needs the previous m_Tcp as the other point, so it stays ahead of the assignment below.
    if (check)
        CheckVirtualBox(pose.GetTranslation(), m_Tcp.GetTranslation());
    CommitJoints(q, m_NumRobotJoints);
    m_Tcp = pose;
}

void RobotKinematicDelta2Linear::SetPosition(const Matrix44& target, const JointArray& joints)
{
    if (target(1, 3) != 0.0f)
        throw std::runtime_error("Kinematics Error Delta2: Y motion is not allowed");
    CheckVirtualBox(target.GetTranslation(), m_Tcp.GetTranslation());
    // The flange the carriages have to reach (the target's own orientation
    // carries the tool, as the solution takes it).
    const Matrix44 accepted = ToMatrix(FromMatrix(target) * FromMatrix(m_Tool->m_ToolMatrixInverse));
    JointArray q{};
    JointArray other{};
    // A false result is not final yet: the other carriage points may still give a valid pose, so
    // it is judged only after they have been tried.
    const bool higherReach = InverseKin(target, q, other);
    // The other carriage point of a rail is kept where the committed joints
    // use it and it reaches the target, so that a pose comes back as its
    // own joints.
    JointArray kept = q;
    bool keeps = false;
    // With a committed joint of -600, a higher solution of 0 and another of -689, the gaps are 600
    // and 89, so the other one is kept. On equal gaps the higher carriage stays.
    for (int j = 0; j < 2; ++j)
        if (std::fabs(other[j] - m_Joints[j]) < std::fabs(q[j] - m_Joints[j])) {
            kept[j] = other[j];
            keeps = true;
        }
    double missMm = 0.0, missDeg = 0.0;
    // The kept joints are tested as a set and taken or dropped together. If they miss the target,
    // q stands, provided its effector joint is the lower intersection.
    if (keeps &&
        ReachesTarget(kept, accepted, ReachCheck::FlangePosition, kReachToleranceMm, kReachToleranceDeg, missMm,
                      missDeg))
        q = kept;
    else if (!higherReach)
        throw OutOfReachException();
    CheckReachesTarget(q, accepted, ReachCheck::FlangePosition);
    CheckSolution(q, joints);

    // Stores the target itself rather than the pose recomputed from q, so rounding in the solution
    // does not creep into the TCP.
    m_Tcp = target;
    CommitJoints(q, 4);
}

bool RobotKinematicDelta2Linear::ForwardPose(const JointArray& internal, Matrix44& tcp)
{
    ForwardKin(internal, tcp);
    return true;
}

void RobotKinematicDelta2Linear::GetMoveDirections(bool& x, bool& y, bool& z) const
{
    x = true;
    y = false;
    z = true;
}

} // namespace Zorvan::Kinematic
