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

const Arm::Derived& Arm::Derive() const
{
    const std::array<std::uint32_t, 4> of{std::bit_cast<std::uint32_t>(lz3), std::bit_cast<std::uint32_t>(lx3),
                                          std::bit_cast<std::uint32_t>(lx4), std::bit_cast<std::uint32_t>(m_SingWrist)};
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

// Wrist-centre frame W of A1..A3 (internal joints):
// Rz(A1) · [Ry(A2) | (lx1, 0, lz0 + lz1)] · [Ry(A3) | (0, 0, lx2)] · (-lz3, 0, lx3 + lx4),
// multiplied out (A2 and A3 turn about parallel axes).
template <>
Transform RobotKinematicSerialArm<Arm>::WristFrameOf(const JointArray& j) const
{
    const Arm& k = Self();
    const auto [a1, a2, a3] = SinCosDeg3(j[0], j[1], j[2]);
    // A2 and A3 together.
    const double c23 = a2.c * a3.c - a2.s * a3.s;
    const double s23 = a2.c * a3.s + a2.s * a3.c;
    // The wrist point in the frame of A3, then of A2, then of A1.
    const double lz3 = k.lz3, forearm = ForearmLength(k);
    const double x3 = a3.c * -lz3 + a3.s * forearm;
    const double z3 = static_cast<double>(k.lx2) + (-a3.s * -lz3 + a3.c * forearm);
    const double x2 = static_cast<double>(k.lx1) + (a2.c * x3 + a2.s * z3);
    const double z2 = (static_cast<double>(k.lz0) + k.lz1) + (-a2.s * x3 + a2.c * z3);
    Transform w;
    w.R << a1.c * c23, -a1.s, a1.c * s23, a1.s * c23, a1.c, a1.s * s23, -s23, 0.0, c23;
    w.t = Vec3(a1.c * x2, a1.s * x2, z2);
    return w;
}

// Wrist matrix R of A4..A6 with the flange distance:
// [Rz(A4) · Ry(A5) · Rz(A6) | 0] · (0, 0, lx6), multiplied out.
template <>
Transform RobotKinematicSerialArm<Arm>::HandFrameOf(const JointArray& j) const
{
    const auto [a4, a5, a6] = SinCosDeg3(j[3], j[4], j[5]);
    const double c45 = a4.c * a5.c, s4c5 = a4.s * a5.c;
    Transform r;
    r.R << c45 * a6.c - a4.s * a6.s, -c45 * a6.s - a4.s * a6.c, a4.c * a5.s, //
        s4c5 * a6.c + a4.c * a6.s, -s4c5 * a6.s + a4.c * a6.c, a4.s * a5.s, //
        -a5.s * a6.c, a5.s * a6.s, a5.c;
    r.t = static_cast<double>(Self().lx6) * r.R.col(2);
    return r;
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
    // m = W^T · F, the flange in the wrist frame; the solution reads its
    // first and last columns only.
    const auto m = [&](int r, int c) { return w.R.col(r).dot(f.R.col(c)); };
    const double m00 = m(0, 0), m10 = m(1, 0), m20 = m(2, 0);
    const double m02 = m(0, 2), m12 = m(1, 2), m22 = m(2, 2);
    // The sine of A5 within the margin: hypot(m02, m12) < tan(m_SingWrist),
    // told from the squares where they are clear of it.
    const Arm::Derived& d = k.Dimensions();
    const double squared = m02 * m02 + m12 * m12;
    const bool within = squared < d.wristMarginSquaredLow ? true
        : squared > d.wristMarginSquaredHigh              ? false
                                                          : std::hypot(m02, m12) < d.wristMargin;
    if (within)
        ThrowWristSingularity(k.m_KinErrorLogged);
    // ZYZ angles: m turned back by t4 about z (m1), then by t5 about y
    // (m2), leaves the turn t6 about z. The cosine and sine of each angle
    // are those of the atan2 that gave it, taken from its arguments (the
    // trigonometry of the angle only where those vanish or are no number).
    const auto cosSin = [](double y, double x, double angle, double& c, double& s) {
        const double r = std::sqrt(x * x + y * y);
        if (r > 0.0 && r < std::numeric_limits<double>::infinity()) {
            c = x / r;
            s = y / r;
        } else {
            c = std::cos(angle);
            s = std::sin(angle);
        }
    };
    const double t4 = Atan2(m12, -m02);
    double c4 = 0.0, s4 = 0.0;
    cosSin(m12, -m02, t4, c4, s4);
    const double m1_00 = c4 * m00 - s4 * m10;
    const double m1_02 = c4 * m02 - s4 * m12;
    const double m1_10 = s4 * m00 + c4 * m10;
    const double t5 = Atan2(-m1_02, m22);
    double c5 = 0.0, s5 = 0.0;
    cosSin(-m1_02, m22, t5, c5, s5);
    const double t6 = Atan2(m1_10, c5 * m1_00 + s5 * m20);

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
    const std::array<double, 3> branches =
        NearestBranchesInLimits(k, 3, a4 * kRadToDeg, a5 * kRadToDeg, a6 * kRadToDeg);
    out[3] = static_cast<float>(branches[0]);
    out[4] = static_cast<float>(branches[1]);
    out[5] = static_cast<float>(branches[2]);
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

// SetJoints in the encoding SetPosition takes (see there).
template <>
void RobotKinematicSerialArm<Arm>::SetJoints(const JointArray& joints, bool check)
{
#if defined(__x86_64__) || defined(__i386__)
    if (Arm::HasAvx()) {
        Self().SetJointsAvx(joints, check);
        return;
    }
#endif
    Self().SetJointsPortable(joints, check);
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

bool RobotKinematicArticulatedArm6Axis::HasAvx()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("avx");
    return has;
#else
    return false;
#endif
}

void RobotKinematicArticulatedArm6Axis::SetPosition(const Matrix44& target, const JointArray& joints)
{
#if defined(__x86_64__) || defined(__i386__)
    if (HasAvx()) {
        SolvePositionAvx(target, joints);
        return;
    }
#endif
    SetPositionPortable(target, joints);
}

void RobotKinematicArticulatedArm6Axis::SetJointsPortable(const JointArray& joints, bool check)
{
    CommitForward(joints, check);
}

void RobotKinematicArticulatedArm6Axis::SetPositionPortable(const Matrix44& target, const JointArray& joints)
{
    SolvePosition(target, joints);
}

#if defined(__x86_64__) || defined(__i386__)
void RobotKinematicArticulatedArm6Axis::SolvePositionAvx(const Matrix44& target, const JointArray& joints)
{
    SolvePosition(target, joints);
}

void RobotKinematicArticulatedArm6Axis::SetJointsAvx(const JointArray& joints, bool check)
{
    CommitForward(joints, check);
}
#endif

inline void RobotKinematicArticulatedArm6Axis::SolvePosition(const Matrix44& target, const JointArray& joints)
{
    // The box and the external axes' shift only where there are any (the
    // calls alone cost the solve as much as the tests).
    if (m_VirtualBoxActive)
        CheckVirtualBox(target.GetTranslation(), m_Tcp.GetTranslation());
    Matrix44 p = target;
    p(2, 3) += brandTrafoZOffset;
    Matrix44 shifted = p;
    if (m_NumExtAxes != 0)
        SubtractLinearAxisPositionOffset(joints, shifted);

    JointArray n{};
    Transform flange = FromMatrix(shifted);
    ApplyTool(flange, m_Tool->m_ToolMatrixInverse);
    const Transform wrist = SolveFlange(*this, flange, n);
    // The forward pose that checks the solution starts from the solution's
    // own wrist frame (the frame ForwardPose would build from n anew).
    CheckPoseReaches(ToMatrix(TcpOf(wrist, HandFrame(n), *m_Tool)), shifted);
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
