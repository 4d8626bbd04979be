#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"
#include "kinematics/ArmMath.h"
#include "kinematics/RobotFile.h"
#include "kinematics/RobotKinematicSerialArm.inl"
#include "kinematics/tools/Tool.h"

#include <tinyxml2.h>

#include <bit>
#include <cmath>
#include <limits>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using Logging::LogLevel;
using namespace ArmMath;

using Arm = RobotKinematicArticulatedArm6Axis;

namespace {

double ForearmLength(const Arm& k) { return static_cast<double>(k.lx3) + k.lx4; }

} // namespace

const Arm::Derived& Arm::Dimensions() const
{
    const std::array<std::uint32_t, 4> of{std::bit_cast<std::uint32_t>(lz3), std::bit_cast<std::uint32_t>(lx3),
                                          std::bit_cast<std::uint32_t>(lx4), std::bit_cast<std::uint32_t>(m_SingWrist)};
    const std::array<std::uint32_t, 4>& was = m_Derived.of;
    if (m_Derived.valid && was[0] == of[0] && was[1] == of[1] && was[2] == of[2] && was[3] == of[3])
        return m_Derived.derived;
    Derived& d = m_Derived.derived;
    d.forearm = std::hypot(static_cast<double>(lz3), ForearmLength(*this));
    // The forearm's offset angle phi (m_ForearmAngle), from the lengths in use.
    d.forearmAngleDeg = std::atan2(static_cast<double>(lz3), ForearmLength(*this)) * kRadToDeg;
    d.wristMargin = std::tan(static_cast<double>(m_SingWrist) * kDegToRad);
    // x² + y² lies within a few rounding steps of hypot(x, y)²: a part in a
    // billion either side leaves hypot only the sines right at the margin.
    // Margins whose square would lose precision all go to hypot.
    const double squared = d.wristMargin * d.wristMargin;
    const bool plain = d.wristMargin > 1e-100 && d.wristMargin < 1e100;
    d.wristMarginSquaredLow = plain ? squared * (1.0 - 1e-9) : -std::numeric_limits<double>::infinity();
    d.wristMarginSquaredHigh = plain ? squared * (1.0 + 1e-9) : std::numeric_limits<double>::infinity();
    m_Derived.of = of;
    m_Derived.valid = true;
    return d;
}

// Wrist-centre frame W of A1..A3 (internal joints).
template <>
Transform RobotKinematicSerialArm<Arm>::WristFrameOf(const JointArray& j) const
{
    const Arm& k = Self();
    const Transform base{RotZ(j[0]), Vec3::Zero()};
    return base * RotYAt(j[1], Vec3(k.lx1, 0, static_cast<double>(k.lz0) + k.lz1)) * RotYAt(j[2], Vec3(0, 0, k.lx2)) *
        Translation(-k.lz3, 0, ForearmLength(k));
}

// Wrist matrix R of A4..A6 with the flange distance.
template <>
Transform RobotKinematicSerialArm<Arm>::HandFrameOf(const JointArray& j) const
{
    return Transform{RotZ(j[3]) * RotY(j[4]) * RotZ(j[5]), Vec3::Zero()} * Translation(0, 0, Self().lx6);
}

template <>
ArmGeometry RobotKinematicSerialArm<Arm>::Geometry() const
{
    const Arm& k = Self();
    ArmGeometry g;
    g.shoulderAhead = k.lx1;
    g.upperArm = k.lx2;
    const Arm::Derived& d = k.Dimensions();
    g.forearm = d.forearm;
    g.forearmAngleDeg = d.forearmAngleDeg;
    g.maxReach = static_cast<double>(k.lx2) + ForearmLength(k);
    g.flangeDistance = static_cast<double>(k.lx6);
    g.shoulderHeight = static_cast<double>(k.lz0) + k.lz1;
    return g;
}

namespace {

// A4..A6 (internal degrees) from the flange pose relative to the wrist frame.
void SolveA4toA6(Arm& k, const Transform& f, const Transform& w, JointArray& out)
{
    const Mat3 m = w.R.transpose() * f.R;
    // The sine of A5 within the margin: hypot(m02, m12) < tan(m_SingWrist),
    // told from the squares where they are clear of it.
    const Arm::Derived& d = k.Dimensions();
    const double squared = m(0, 2) * m(0, 2) + m(1, 2) * m(1, 2);
    const bool within = squared < d.wristMarginSquaredLow ? true
        : squared > d.wristMarginSquaredHigh              ? false
                                                          : std::hypot(m(0, 2), m(1, 2)) < d.wristMargin;
    if (within)
        ThrowWristSingularity(k.m_KinErrorLogged);
    const double t4 = std::atan2(m(1, 2), -m(0, 2));
    const Mat3 m1 = RotZ(t4 * kRadToDeg) * m;
    const double t5 = std::atan2(-m1(0, 2), m1(2, 2));
    const Mat3 m2 = RotY(t5 * kRadToDeg) * m1;
    const double t6 = std::atan2(m2(1, 0), m2(0, 0));

    // The first solution has A5 <= 0; keep the sign of A5 of the last
    // SetJoints (taken from A5 wrapped into (-180, 180]).
    const bool first = k.m_ConfWrist ? t5 >= 0.0 : t5 <= 0.0;
    double a4 = -t4, a5 = -t5, a6 = t6;
    if (!first) {
        a4 = t4 < 0.0 ? -t4 - kPi : -t4 + kPi;
        a5 = t5;
        a6 = t6 > 0.0 ? t6 - kPi : t6 + kPi;
    }
    // Each in the turn inside the limits nearest its committed joint: the
    // closed form gives them in (-180, 180] only.
    out[3] = static_cast<float>(k.NearestBranchInLimits(3, a4 * kRadToDeg));
    out[4] = static_cast<float>(k.NearestBranchInLimits(4, a5 * kRadToDeg));
    out[5] = static_cast<float>(k.NearestBranchInLimits(5, a6 * kRadToDeg));
}

// A1..A6 of a flange pose; returns the wrist frame of A1..A3, whose
// origin becomes the wrist centre.
Transform SolveFlange(Arm& k, const Transform& f, JointArray& out)
{
    k.SolveA1toA3(f, out);
    const Transform w = k.WristFrame(out);
    k.m_WristCenter = ToVector3(w.t);
    SolveA4toA6(k, f, w, out);
    return w;
}

} // namespace

// A1..A6 of a flange pose.
template <>
void RobotKinematicSerialArm<Arm>::SolveFlangePose(const Transform& f, JointArray& out)
{
    SolveFlange(Self(), f, out);
}

template <>
void RobotKinematicSerialArm<Arm>::SetArmDefaults()
{
    m_Tcp = Matrix44();
    m_Tcp.SetTranslation(400.0f, 50.0f, 300.0f);
    for (int j = 0; j < 6; ++j) {
        m_Limits.jointVel[j] = 20.0f;
        m_Limits.jointAcc[j] = 500.0f;
        m_MinMax[j] = {-180.0f, 180.0f};
    }
    m_MinMax[0] = {-120.0f, 120.0f};
    m_MinMax[1] = {-180.0f, 100.0f};
}

template <>
bool RobotKinematicSerialArm<Arm>::ReadArmFile(const std::string& path)
{
    static const ArmFileReasons reasons{.prefix = "ArticulatedArm6Axis",
                                        .notLoadable = "52 Robot Ini not valid",
                                        .noSoftwareMinMax = "54 Robot Ini not complete",
                                        .noJointConfig = "54 Robot Ini not complete",
                                        .noSingularities = "55 Robot Ini not complete",
                                        .zeroDirection = "54 Robot Ini not valid",
                                        .quoteSingularities = false};
    Arm& k = Self();
    return ReadArmRobotFile(*this, path, reasons,
                            [&k](const tinyxml2::XMLElement& e) {
                                ReadFloatAttributes(e,
                                                    {{"lz0", &k.lz0},
                                                     {"lx1", &k.lx1},
                                                     {"lz1", &k.lz1},
                                                     {"lx2", &k.lx2},
                                                     {"lx3", &k.lx3},
                                                     {"lz3", &k.lz3},
                                                     {"lx4", &k.lx4},
                                                     {"lx6", &k.lx6}});
                                if (const char* wrist = e.Attribute("Wrist")) {
                                    const std::string kind = StringUtils::ToLower(wrist);
                                    if (kind == "angular")
                                        k.m_WristAngular = true;
                                    else if (kind == "differential")
                                        k.m_WristDifferential = true;
                                }
                            },
                            {{"Wrist", &k.m_SingWrist}, {"Center", &m_SingCenter}, {"Ellbow", &m_SingEllbow}});
}

template <>
void RobotKinematicSerialArm<Arm>::AfterRead()
{
    Arm& k = Self();
    Log::instance()->addInternal(
        LogLevel::INFO,
        "   Joint length: lz0 %.1lf, lx1 %.1lf, lz1 %.1lf, lx2 %.1lf, lx3 %.1lf, lz3 %.1lf, lx4 %.1lf, lx6 %.1lf",
        static_cast<double>(k.lz0), static_cast<double>(k.lx1), static_cast<double>(k.lz1), static_cast<double>(k.lx2),
        static_cast<double>(k.lx3), static_cast<double>(k.lz3), static_cast<double>(k.lx4), static_cast<double>(k.lx6));
    Log::instance()->addInternal(LogLevel::INFO, "   Singularities: Center %.1lf, Ellbow %.1lf Wrist %.1lf",
                                 static_cast<double>(m_SingCenter), static_cast<double>(m_SingEllbow),
                                 static_cast<double>(k.m_SingWrist));
    k.m_ForearmAngle = std::atan(k.lz3 / (k.lx3 + k.lx4));
}

template <>
void RobotKinematicSerialArm<Arm>::KeepConfiguration(const Transform& wrist, const JointArray& j)
{
    // The sign of the wrist bend, whatever turn (or A5 offset) A5 is in.
    Self().m_ConfWrist = WrapDeg(j[4]) <= 0.0;
    ArmConfiguration(wrist.t, j[0], j[2], Self().Dimensions().forearmAngleDeg, m_ConfFront, m_ConfElbow);
}

template class RobotKinematicSerialArm<Arm>;

RobotKinematicArticulatedArm6Axis::RobotKinematicArticulatedArm6Axis()
    : RobotKinematicSerialArm("ArticulatedArm6Axis", JointLines::ArmWithAcceleration, true)
{
    SetUpArticulatedArm("ArticulatedArm6Axis", 6);
    m_SingCenter = 100.0f;
    m_SingEllbow = 20.0f;
}

void RobotKinematicArticulatedArm6Axis::ComputeA4toA6(const Matrix44& flange, const Matrix44& wrist, JointArray& joints)
{
    SolveA4toA6(*this, FromMatrix(flange), FromMatrix(wrist), joints);
}

void RobotKinematicArticulatedArm6Axis::SetPosition(const Matrix44& target, const JointArray& joints)
{
    CheckVirtualBox(target.GetTranslation(), m_Tcp.GetTranslation());
    Matrix44 p = target;
    p(2, 3) += brandTrafoZOffset;
    Matrix44 shifted = p;
    SubtractLinearAxisPositionOffset(joints, shifted);

    JointArray n{};
    const Transform wrist = SolveFlange(*this, FromMatrix(shifted) * FromMatrix(m_Tool->m_ToolMatrixInverse), n);
    // The forward pose that checks the solution starts from the solution's
    // own wrist frame (the frame ForwardPose would build from n anew).
    CheckPoseReaches(ToMatrix(TcpOf({wrist, HandFrame(n)}, *m_Tool)), shifted);
    CheckSolution(n, joints);

    m_Joints = n;
    m_Tcp = p;
    m_KinErrorLogged = false;
}

void RobotKinematicArticulatedArm6Axis::AdaptJointsToMotors(JointArray& joints) const
{
    if (!m_WristDifferential)
        return;
    const float a5 = joints[4], a6 = joints[5];
    joints[4] = a5 - a6;
    joints[5] = a5 + a6;
}

void RobotKinematicArticulatedArm6Axis::AdaptMotorsToJoints(JointArray& joints) const
{
    if (!m_WristDifferential)
        return;
    const float m5 = joints[4], m6 = joints[5];
    joints[4] = (m5 + m6) / 2.0f;
    joints[5] = (m6 - m5) / 2.0f;
}

} // namespace Zorvan::Kinematic
