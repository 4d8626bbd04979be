#include "kinematics/RobotKinematicArticulatedArm5Axis.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"
#include "kinematics/ArmMath.h"
#include "kinematics/RobotFile.h"
#include "kinematics/RobotKinematicSerialArm.inl"
#include "kinematics/tools/Tool.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using Logging::LogLevel;
using namespace ArmMath;

WristRedundancyException::WristRedundancyException() : KinematicException(General)
{
    m_Message = "ToolComp type2: cannot change from upright motion to free motion. Please use joint motion inbetween!";
}

using Arm = RobotKinematicArticulatedArm5Axis;

namespace {

double FlangeDistance(const Arm& k) { return static_cast<double>(k.lz4) + k.lz5; }

} // namespace

// A4, the lateral offset ly0, A5 and the flange distance lz4 + lz5.
template <>
Transform RobotKinematicSerialArm<Arm>::HandFrameOf(const JointArray& j) const
{
    const Arm& k = Self();
    const double a5 = k.m_TcpXDirToFront ? j[4] - 180.0 : j[4];
    return RotYAt(j[3], Vec3(0, -k.ly0, 0)) * Transform{RotZ(a5), Vec3::Zero()} * Translation(0, 0, FlangeDistance(k));
}

template <>
ArmGeometry RobotKinematicSerialArm<Arm>::Geometry() const
{
    const Arm& k = Self();
    ArmGeometry g;
    g.lateral = k.ly0;
    g.upperArm = k.lz2;
    g.forearm = k.lz3;
    g.maxReach = static_cast<double>(k.lz2) + k.lz3;
    g.flangeDistance = FlangeDistance(k);
    g.shoulderHeight = static_cast<double>(k.lz0) + k.lz1;
    return g;
}

namespace {

// Unit vector when long enough, else unchanged.
Vec3 NormalizedOrSame(const Vec3& v) { return v.norm() > 1e-4 ? Vec3(v.normalized()) : v; }

Transform ToolInverse(const Arm& k) { return FromMatrix(k.m_Tool->m_ToolMatrixInverse); }

// The A1 direction (radians) the inverse kinematics takes for a flange pose
// in the current configuration.
double ArmDirection(const Arm& k, const Transform& flange)
{
    const Vec3 p = flange.t - FlangeDistance(k) * flange.R.col(2);
    return ArmDirectionRad(k.ly0, p.x(), p.y(), k.m_ConfFront);
}

// Angle (radians) of a direction out of the vertical plane of direction theta.
double OutOfPlane(const Vec3& direction, double theta)
{
    const Vec3 normal(-std::sin(theta), std::cos(theta), 0.0);
    return std::asin(std::min(1.0, std::fabs(direction.dot(normal))));
}

// Flange pose of the target with its approach axis projected into the
// vertical plane of direction theta (radians).
Transform ProjectIntoPlane(const Arm& k, const Transform& target, double theta)
{
    Vec3 v = RotZ(-theta * kRadToDeg) * target.R.col(2);
    v.y() = 0.0;
    const Vec3 zn = RotZ(theta * kRadToDeg) * NormalizedOrSame(v);
    // Unit axes, so that a tool offset off the flange axis keeps its length.
    const Vec3 xn = NormalizedOrSame(target.R.col(1).cross(zn));
    Transform limited = target;
    limited.R.col(0) = xn;
    limited.R.col(1) = zn.cross(xn);
    limited.R.col(2) = zn;
    return limited * ToolInverse(k);
}

Transform LimitStandard(const Arm& k, const Transform& target)
{
    const double x = target.t.x(), y = target.t.y();
    if (k.ly0 == 0.0f)
        return ProjectIntoPlane(k, target, std::atan2(y, x));
    // With a lateral offset two planes, tangent to the circle of radius ly0
    // around the A1 axis, pass through the TCP. Take the one the inverse
    // solution will agree with (its A1 is the plane's direction) that turns
    // the approach axis least; failing that, the one that turns it least.
    const double planes[2] = {ArmDirectionRad(k.ly0, x, y, true), ArmDirectionRad(k.ly0, x, y, false)};
    Transform best;
    double bestTurn = 10.0;
    bool bestAgrees = false;
    for (const double theta : planes) {
        const Transform limited = ProjectIntoPlane(k, target, theta);
        const bool agrees = OutOfPlane(limited.R.col(2), ArmDirection(k, limited)) < 1e-6;
        const double turn = OutOfPlane(target.R.col(2), theta);
        if ((agrees && !bestAgrees) || (agrees == bestAgrees && turn < bestTurn)) {
            best = limited;
            bestTurn = turn;
            bestAgrees = agrees;
        }
    }
    return best;
}

Transform RotateAboutZ(double angle, const Transform& pose)
{
    Mat3 r = pose.R;
    for (int c = 0; c < 3; ++c) {
        const double length = r.col(c).norm();
        if (length > 0.0)
            r.col(c) /= length;
    }
    return Transform{RotZ(angle * kRadToDeg) * r, pose.t};
}

double ErrorForAngle(const Arm& k, double angle, const Transform& target)
{
    const Transform f = RotateAboutZ(angle, target) * ToolInverse(k);
    const Vec3 a = NormalizedOrSame(Vec3(f.R(0, 2), f.R(1, 2), 0.0));
    // Without a lateral offset the arm plane runs through the flange position;
    // with one it is the plane of the A1 the inverse solution will take.
    const Vec3 b = k.ly0 == 0.0f ? NormalizedOrSame(Vec3(f.t.x(), f.t.y(), 0.0))
                                 : Vec3(std::cos(ArmDirection(k, f)), std::sin(ArmDirection(k, f)), 0.0);
    // The angle between them by atan2, which stays exact near 0 where acos
    // of the dot product loses half the digits.
    double e = std::atan2(a.cross(b).norm(), a.dot(b));
    if (e > kPi / 2.0)
        e -= kPi;
    return std::fabs(e);
}

// Bounds of the type-2 search's refinement: its iterations, the error
// (radians) at which it stops, and the largest error the arm accepts.
constexpr int kType2Iterations = 200;
constexpr double kType2ConvergedRad = 1e-10;
constexpr double kType2ResidualRad = 1e-7;

// The type-2 search from start with the first step: evaluate, reverse and
// halve the step when the error did not fall, keep the best turn, until
// the best error is at most stopRad or after the iterations. Returns the
// best error, its turn in bestAngle.
double SearchTurn(const Arm& k, const Transform& target, double start, double step, int iterations, double stopRad,
                  double& bestAngle)
{
    double angle = start;
    double previous = 999999.9;
    double best = 9999999.9;
    bestAngle = start;
    for (int i = 0; i < iterations; ++i) {
        const double e = ErrorForAngle(k, angle, target);
        if (!(e < previous)) {
            step = -step / 2.0;
        } else if (e < best) {
            best = e;
            bestAngle = angle;
        }
        previous = e;
        angle += step;
        if (best <= stopRad || std::fabs(step) < 1e-15)
            break;
    }
    return best;
}

Transform LimitType2(Arm& k, const Transform& target)
{
    const Transform f = target * ToolInverse(k);
    if (f.R(0, 2) * f.R(0, 2) + f.R(1, 2) * f.R(1, 2) < 0.0001) {
        k.m_Type2State = 1;
        return f;
    }
    if (k.m_Type2State == 1)
        throw WristRedundancyException();
    k.m_Type2State = 2;

    // The search of the turn: 10-degree steps, reversed and halved whenever
    // the error grows, up to 101 steps or an error of 0.005 degrees.
    double bestAngle = 0.0;
    double best = SearchTurn(k, target, 0.0, 0.17453292519943295, 101, 0.005 * kDegToRad, bestAngle);
    // 0.005 degrees left the flange up to 0.02 mm off the arm plane: the
    // same search, from the turn found with a step of the size of its
    // error, runs on until the approach axis lies in the plane to the last
    // digits or the step has nothing left to halve.
    if (best > kType2ConvergedRad && std::isfinite(best)) {
        double refinedAngle = bestAngle;
        const double refined = SearchTurn(k, target, bestAngle, std::max(2.0 * best, 1e-12), kType2Iterations,
                                          kType2ConvergedRad, refinedAngle);
        if (refined < best) {
            best = refined;
            bestAngle = refinedAngle;
        }
    }
    // A search that ended off the plane found no turn that the arm reaches.
    if (!(best <= kType2ResidualRad))
        ThrowOutOfReach(k.m_KinErrorLogged);
    return RotateAboutZ(bestAngle, target) * ToolInverse(k);
}

// A1..A5 of a TCP pose: orientation limited, then solved. Returns the
// limited flange pose, the one the solution has to reach.
Transform SolveTcp(Arm& k, const Transform& tcp, JointArray& out)
{
    const Transform f = k.m_WristRedundancy == 1 ? LimitType2(k, tcp) : LimitStandard(k, tcp);
    k.SolveA1toA3(f, out);
    const Transform w = k.WristFrame(out);
    const Mat3 m = w.R.transpose() * f.R;
    const double t4 = std::atan2(-m(0, 2), m(2, 2));
    const Mat3 m1 = RotY(t4 * kRadToDeg) * m;
    double a5 = std::atan2(m1(1, 0), m1(0, 0)) * kRadToDeg;
    if (k.m_TcpXDirToFront)
        a5 = a5 >= 0.0 ? a5 - 180.0 : a5 + 180.0;
    // In the turn inside the limits nearest the committed joints.
    out[3] = static_cast<float>(k.NearestBranchInLimits(3, -t4 * kRadToDeg));
    out[4] = static_cast<float>(k.NearestBranchInLimits(4, a5));
    return f;
}

} // namespace

template <>
void RobotKinematicSerialArm<Arm>::SetArmDefaults()
{
    SetFiveJointInitDefaults();
}

template <>
bool RobotKinematicSerialArm<Arm>::ReadArmFile(const std::string& path)
{
    static const ArmFileReasons reasons{"ArticulatedArm5Axis", "52 Robot Ini not correct"};
    Arm& k = Self();
    return ReadArmRobotFile(*this, path, reasons,
                            [&k](const tinyxml2::XMLElement& e) {
                                ReadFloatAttributes(e,
                                                    {{"lz0", &k.lz0},
                                                     {"lz1", &k.lz1},
                                                     {"lz2", &k.lz2},
                                                     {"lz3", &k.lz3},
                                                     {"lz4", &k.lz4},
                                                     {"lz5", &k.lz5},
                                                     {"ly0", &k.ly0}});
                                k.m_TcpXDirToFront = XmlUtils::QueryBool(e, "TCPXDirToFront", k.m_TcpXDirToFront);
                                k.m_WristRedundancy = 0;
                                if (const char* handling = e.Attribute("WristRedundancyHandling")) {
                                    if (StringUtils::ToLower(handling) == "type2")
                                        k.m_WristRedundancy = 1;
                                }
                                Log::addInfo(k.m_WristRedundancy == 1
                                                 ? "ArticulatedArm5Axis: Wrist redundancy handling: type2"
                                                 : "ArticulatedArm5Axis: Wrist redundancy handling: standard");
                            },
                            {{"Center", &m_SingCenter}, {"Ellbow", &m_SingEllbow}});
}

template <>
void RobotKinematicSerialArm<Arm>::AfterRead()
{
    const Arm& k = Self();
    Log::instance()->addInternal(
        LogLevel::INFO, "   Joint length: lz0 %.1lf, lz1 %.1lf, lz2 %.1lf, lz3 %.1lf, lz4 %.1lf, lz5 %.1lf, ly0 %.1lf",
        static_cast<double>(k.lz0), static_cast<double>(k.lz1), static_cast<double>(k.lz2), static_cast<double>(k.lz3),
        static_cast<double>(k.lz4), static_cast<double>(k.lz5), static_cast<double>(k.ly0));
    Log::instance()->addInternal(LogLevel::INFO, "   Singularities: Center %.1lf, Ellbow %.1lf",
                                 static_cast<double>(m_SingCenter), static_cast<double>(m_SingEllbow));
    if (m_TcpXDirToFront)
        Log::addInfo("TCP X-Direction points forwards (not compatible with old programs) - Change in robot ini file, "
                     "line \"Kinematic\", tag \"TCPXDirToFront\"");
    else
        Log::addInfo("TCP X-Direction points backwards (legacy setting) - Change in robot ini file, line "
                     "\"Kinematic\", tag \"TCPXDirToFront\"");
}

template <>
void RobotKinematicSerialArm<Arm>::SolveTcpPose(const Transform& tcp, JointArray& joints)
{
    SolveTcp(Self(), tcp, joints);
}

template class RobotKinematicSerialArm<Arm>;

RobotKinematicArticulatedArm5Axis::RobotKinematicArticulatedArm5Axis()
    : RobotKinematicSerialArm("ArticulatedArm5Axis", JointLines::Arm, true)
{
    SetUpArticulatedArm("ArticulatedArm5Axis", 5);
    m_SingCenter = 100.0f;
    m_SingEllbow = 20.0f;
}

Matrix44 RobotKinematicArticulatedArm5Axis::LimitOrientationStandard(const Matrix44& target) const
{
    return ToMatrix(LimitStandard(*this, FromMatrix(target)));
}

Matrix44 RobotKinematicArticulatedArm5Axis::LimitOrientationType2(const Matrix44& target)
{
    return ToMatrix(LimitType2(*this, FromMatrix(target)));
}

Matrix44 RobotKinematicArticulatedArm5Axis::RotateFlangeZ(double angle, const Matrix44& pose) const
{
    return ToMatrix(RotateAboutZ(angle, FromMatrix(pose)));
}

double RobotKinematicArticulatedArm5Axis::GetErrorForAngle(double angle, const Matrix44& target) const
{
    return ErrorForAngle(*this, angle, FromMatrix(target));
}

void RobotKinematicArticulatedArm5Axis::SetJoints(const JointArray& userJoints, bool check)
{
    m_Type2State = 2;
    RobotKinematicSerialArm::SetJoints(userJoints, check);
}

void RobotKinematicArticulatedArm5Axis::SetPosition(const Matrix44& target, const JointArray& joints)
{
    CheckVirtualBox(target.GetTranslation(), m_Tcp.GetTranslation());
    Matrix44 p = target;
    SubtractLinearAxisPositionOffset(joints, p);

    JointArray n{};
    // A refused target leaves the type-2 state as it was too.
    const int type2State = m_Type2State;
    try {
        const Transform limited = SolveTcp(*this, FromMatrix(p), n);
        // The limited target (with the tool) is what the arm has to reach;
        // the type-2 search's upright shortcut passes a target unchanged.
        CheckReachesTarget(n, ToMatrix(limited * FromMatrix(m_Tool->m_ToolMatrix)));
        CheckSolution(n, joints);
    } catch (...) {
        m_Type2State = type2State;
        throw;
    }

    m_Joints = n;
    m_Tcp = target;
    m_KinErrorLogged = false;
}

} // namespace Zorvan::Kinematic
