/*
 * Turns joint angles into a tool pose and back for three arm variants whose two links swing in a
 * horizontal plane. The base class runs each cycle and hands the variant's chain to Flange and its
 * inverse to SolveFlange, while SolveArm does the planar triangle they share. SetJoints and
 * SetPosition work on local copies and commit m_Joints and m_Tcp last, so an exception on the way
 * leaves the committed pose as it was. SetJoints alone chooses the elbow side here, and the
 * inverse reads it, so a Cartesian move depends on the joints committed before it. Init must fill
 * the geometry and limits first.
 */
#include "kinematics/RobotKinematicSCARA.h"

#include "core/Log.h"
#include "core/XmlUtils.h"
#include "kinematics/ArmMath.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotFile.h"
#include "kinematics/tools/Tool.h"

#include <tinyxml2.h>

#include <cmath>
#include <string>
#include <utility>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using Logging::LogLevel;
using namespace ArmMath;

namespace {

// [Rz(degrees) | (x, y, z)]
Transform RotZAt(double degrees, double x, double y, double z) { return Transform{RotZ(degrees), Vec3(x, y, z)}; }

// Direction (degrees) from the wrist to the flange in the horizontal plane,
// and the wrist: the flange less the last link along the flange z axis.
double LastLinkDirection(const Transform& flange, double lastLink, Vec3& wrist)
{
    // This fits chains that end in a 90 degree turn about y, which lays the flange z axis along
    // the last link. With the flange at x 200, its z axis along +x and a link of 30, the wrist is
    // at x 170 and the direction is 0.
    wrist = flange.t - lastLink * flange.R.col(2);
    return std::atan2(flange.t.y() - wrist.y(), flange.t.x() - wrist.x()) * kRadToDeg;
}

} // namespace

float LimitTo180(float angle)
{
    // fmod keeps the sign of its first argument, so angles below -180 need the extra turn that
    // follows: -190 gives -10, then -190, then 170. An angle of 190 gives 10, then -170 directly.
    double r = std::fmod(static_cast<double>(angle) + 180.0, 360.0) - 180.0;
    if (r < -180.0)
        r += 360.0;
    return static_cast<float>(r);
}

// ---- Shared --------------------------------------------------------------

RobotKinematicSCARA::RobotKinematicSCARA(const char* kinematicType, int joints, const char* initLabel, int elbowSlot)
    : m_InitLabel(initLabel), m_ElbowSlot(elbowSlot)
{
    m_KinematicType = kinematicType;
    m_NumRobotJoints = joints;
    // A bent start pose: the elbow is at -40, which agrees with the initial m_ElbowNegative of
    // true for the variants whose elbow is slot 2.
    m_Joints[0] = 100.0f;
    m_Joints[1] = 30.0f;
    m_Joints[2] = -40.0f;
    brandTrafoJointOffsets[2] = 90.0f;
}

RobotKinematicSCARA::~RobotKinematicSCARA() = default;

// Defaults go in before ReadIniFile because the reader returns early on failure, and whatever it
// did not reach keeps these values. The joint count is logged and the limits are passed on only
// afterwards, since reading can change both.
void RobotKinematicSCARA::Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
                               int velocitySetting)
{
    BeginArmInit(m_InitLabel, robotName, robotType, robotFile, velocitySetting);
    m_Tcp(0, 0) = 1.0f;
    m_Tcp(1, 1) = 1.0f;
    m_Tcp(2, 2) = 1.0f;
    m_Tcp.SetTranslation(400.0f, 50.0f, 300.0f);
    m_Limits.jointVel.fill(20.0f);
    m_Limits.jointAcc.fill(100.0f);
    m_MinMax.fill({-150.0f, 150.0f});

    ReadIniFile(robotFile);

    Log::addInfo("Nr of joints: " + std::to_string(m_NumRobotJoints + static_cast<int>(m_NumExtAxes)));
    LogJointData(JointLines::Arm);
    SetMinMaxValues(m_MinMax);
    Log::instance()
        ->addInternal(LogLevel::INFO,
                      "Kinematic length: hbase %.1lf, distx1 %.1lf, radius1 %.1lf, radius2 %.1lf, radius3 %.1lf",
                      static_cast<double>(hbase), static_cast<double>(distx1), static_cast<double>(radius1),
                      static_cast<double>(radius2), static_cast<double>(radius3));
    Log::addInfo(" ");
    m_OutOfReachLogged = false;
}

// Values are stored as they are read, so a failure in the limits leaves the new lengths in place
// but skips velocities and joint configuration. The count passed in joints is fixed by the variant
// and does not follow m_NumRobotJoints, so the A4 entries are read even when FourthAxis is off.
void RobotKinematicSCARA::ReadScaraFile(const std::string& path, bool minMaxError, int joints,
                                        const ElementReader& readKinematic)
{
    RobotFile file(m_KinematicType.c_str());
    const tinyxml2::XMLElement* robot = nullptr;
    const tinyxml2::XMLElement* kinematic = file.OpenKinematic(path, robot);
    if (kinematic == nullptr)
        return;
    ReadFloatAttributes(
        *kinematic,
        {{"hbase", &hbase}, {"distx1", &distx1}, {"radius1", &radius1}, {"radius2", &radius2}, {"radius3", &radius3}});
    // The variant's callback runs before the limits are read, and it may set m_NumRobotJoints.
    readKinematic(*kinematic);
    // A second reader is used only so that a limits failure can be logged at its own level; the
    // other steps go through file.
    const RobotFile limits(m_KinematicType.c_str(), minMaxError ? LogLevel::ERROR : LogLevel::FATAL);
    if (!limits.ReadLimits(*this, *robot, joints, "55 Robot Ini not complete"))
        return;
    ReadIniFileVelocities(robot);
    const tinyxml2::XMLElement* config = file.Require(*robot, "ManufacturerJointConfig", "58 Robot Ini not complete");
    if (config != nullptr)
        file.ReadJointConfig(*config, *this, joints);
}

void RobotKinematicSCARA::CheckCycleJoints(const JointArray& q, bool) { CheckJoints(q); }

void RobotKinematicSCARA::ForwardKin(const JointArray& q, Matrix44& out) const
{
    Transform flange;
    Flange(q, flange);
    // The tool is multiplied on the right because its matrix is expressed in the flange frame.
    // SetPosition undoes this with m_ToolMatrixInverse on the same side.
    out = ToMatrix(flange * FromMatrix(m_Tool->m_ToolMatrix));
}

bool RobotKinematicSCARA::ForwardPose(const JointArray& q, Matrix44& tcp)
{
    ForwardKin(q, tcp);
    return true;
}

// The caller must already have removed the tool and the travel axes' shift. The result still
// depends on committed state, because SolveArm uses m_ElbowNegative and picks turns near the
// committed joints.
void RobotKinematicSCARA::InverseKin(const Matrix44& flange, JointArray& q) { SolveFlange(FromMatrix(flange), q); }

void RobotKinematicSCARA::SetJoints(const JointArray& joints, bool check)
{
    JointArray q;
    UserToInternal(joints, q);
    if (check)
        CheckCycleJoints(q, false);
    Matrix44 tcp;
    ForwardKin(q, tcp);
    // ForwardKin knows nothing of the travel axes, so their shift has to be added before the box
    // check and the commit.
    AddLinearAxisPositionOffset(q, tcp);
    if (check)
        CheckVirtualBox(tcp.GetTranslation(), m_Tcp.GetTranslation());
    m_Joints = q;
    m_Tcp = tcp;
    // The wrap makes the sign independent of full turns: 350 becomes -10 and counts as negative. A
    // straight elbow at exactly 0 counts as positive.
    m_ElbowNegative = LimitTo180(q[m_ElbowSlot]) < 0.0f;
}

// The box check takes the target with the travel shift still in it. The shift is then taken out
// for the arm's own solution and added back to the forward pose before the commit.
void RobotKinematicSCARA::SetPosition(const Matrix44& target, const JointArray& joints)
{
    CheckVirtualBox(target.GetTranslation(), m_Tcp.GetTranslation());
    Matrix44 shifted = target;
    const DataTypes::Vector3 shift = SubtractLinearAxisPositionOffset(joints, shifted);
    // Zeroing matters because a solver writes only its own leading slots, three or four of them.
    // Slots 6 to 8 are copied from the caller below, and the rest stay 0.
    JointArray l{};
    const Transform flange = FromMatrix(shifted) * FromMatrix(m_Tool->m_ToolMatrixInverse);
    SolveFlange(flange, l);
    for (int i = 6; i < 9; ++i)
        l[i] = joints[i];
    // The arm keeps an orientation of its own: the flange position is what
    // it has to reach.
    CheckReachesTarget(l, ToMatrix(flange), ReachCheck::FlangePosition);
    CheckCycleJoints(l, true);
    Matrix44 tcp;
    // The committed pose is computed from the solution, not copied from the target, so m_Tcp shows
    // the orientation the arm really takes when the target asked for another one.
    ForwardKin(l, tcp);
    tcp.SetTranslation(tcp.GetTranslation() + shift);
    m_Joints = l;
    m_Tcp = tcp;
    // Reached only on success, which lets the next out-of-reach target be logged again; repeated
    // failures in between stay quiet.
    m_OutOfReachLogged = false;
}

// Solves the triangle of shoulder, elbow and wrist with the law of cosines. Alpha is the angle at
// the shoulder between the first link and the line to the wrist, beta the heading of that line,
// and gamma the inner angle at the elbow, which is 180 for a straight arm.
void RobotKinematicSCARA::SolveArm(double wx, double wy, int shoulderSlot, double& shoulder, double& elbow)
{
    const double r1 = radius1;
    const double r2 = radius2;
    const double dx = wx - distx1;
    const double d = std::sqrt(dx * dx + wy * wy);
    // A target within 5 mm of the stretched arm is refused.
    if (r1 + r2 - 5.0 < d)
        ThrowOutOfReach(m_OutOfReachLogged);
    // With links of 120 and 100 and d * d = 24400, gamma is acos(0) = 90 and alpha about 39.8. At
    // d = 10 the gamma term is 24300 / 24000, above 1, so acos returns NaN; at d = 0 the division
    // by zero in alpha leads to NaN too. The test below relies on this.
    const double alpha = std::acos((d * d + r1 * r1 - r2 * r2) / (2.0 * d * r1)) * kRadToDeg;
    const double beta = std::atan2(wy, dx) * kRadToDeg;
    const double gamma = std::acos((r1 * r1 + r2 * r2 - d * d) / (2.0 * r1 * r2)) * kRadToDeg;
    // On the shoulder axis, or nearer to it than the folded arm reaches.
    if (std::isnan(alpha) || std::isnan(beta) || std::isnan(gamma))
        ThrowOutOfReach(m_OutOfReachLogged);
    // The two mirror solutions reach the same wrist. For gamma 90 the elbow is -90 with the
    // shoulder ahead of the wrist line, or +90 with it behind.
    if (m_ElbowNegative) {
        shoulder = beta + alpha;
        elbow = gamma - 180.0;
    } else {
        shoulder = beta - alpha;
        elbow = 180.0 - gamma;
    }
    // beta plus or minus alpha can leave the range of one turn: 170 + 39.8 gives 209.8, the same
    // direction as -150.2. Limits and the committed joint decide which is used, and the elbow is
    // expected in the slot right after the shoulder.
    shoulder = NearestBranchInLimits(shoulderSlot, shoulder);
    elbow = NearestBranchInLimits(shoulderSlot + 1, elbow);
}

// ---- SCARA-LRRR ------------------------------------------------------------

RobotKinematicSCARALRRR::RobotKinematicSCARALRRR() : RobotKinematicSCARA("RobotKinematicSCARALRRR", 4, "ScaraLRRR", 2)
{
    // Type 2 stands for a linear joint and 1 for a turning one, in step with Flange, where q[0]
    // only changes the height.
    m_JointType = {2, 1, 1, 1, 0, 0, 0, 0, 0};
}

RobotKinematicSCARALRRR::~RobotKinematicSCARALRRR() = default;

// The copy takes the geometry and the elbow side along, so its inverse starts on the same branch.
std::unique_ptr<RobotKinematic> RobotKinematicSCARALRRR::clone() const
{
    return std::make_unique<RobotKinematicSCARALRRR>(*this);
}

void RobotKinematicSCARALRRR::ReadIniFile(const std::string& path)
{
    ReadScaraFile(path, true, 4, [this](const tinyxml2::XMLElement& kinematic) {
        ReadFloatAttributes(kinematic,
                            {{"distz1", &distz1},
                             {"distz2", &distz2},
                             {"distz3", &distz3},
                             {"distA2A4Singularity", &distA2A4Singularity}});
        FourthAxis = XmlUtils::QueryBool(kinematic, "FourthAxis", FourthAxis);
        m_NumRobotJoints = FourthAxis ? 4 : 3;
    });
    // Without A4 the tool's turn about the vertical follows the arm.
    m_HasOrientation = FourthAxis;
}

DataTypes::Vector3 RobotKinematicSCARALRRR::GetDefaultOrientation() const { return {1.0f, -1.0f, -1.0f}; }

// Both branches end in a rotation that equals a half turn about the flange x axis: z points down
// and x keeps the heading of the last frame. With the default lengths, no A4 and q = (100, 0, 0),
// the flange is at x = 70 + 120 + 100 = 290 and z = 200 + 100 = 300.
void RobotKinematicSCARALRRR::Flange(const JointArray& q, Transform& flange) const
{
    const Transform arm =
        RotZAt(q[1], distx1, 0.0, static_cast<double>(hbase) + q[0]) * RotZAt(q[2], radius1, 0.0, distz1);
    if (FourthAxis)
        flange = arm * RotZAt(q[3], radius2, 0.0, distz2) * RotYAt(180.0, Vec3(radius3, 0.0, distz3)) *
            RotZAt(180.0, 0.0, 0.0, 0.0);
    else
        flange =
            arm * RotYAt(90.0, Vec3(radius2, 0.0, distz2)) * RotZAt(180.0, 0.0, 0.0, 0.0) * RotYAt(-90.0, Vec3::Zero());
}

void RobotKinematicSCARALRRR::SolveFlange(const Transform& flange, JointArray& q)
{
    Vec3 wrist = flange.t;
    double theta = 0.0;
    // Height depends on A1 alone, so it separates from the planar problem: the fixed steps are
    // subtracted and the remainder is the lift. A change to a z offset in Flange must be mirrored
    // here.
    double a1 = flange.t.z() - hbase - distz1 - distz2;
    if (FourthAxis) {
        // The last link lies along the flange x axis (the exact inverse of
        // the forward chain), at the flange's heading.
        theta = std::atan2(flange.R(1, 0), flange.R(0, 0)) * kRadToDeg;
        wrist.x() -= radius3 * std::cos(theta * kDegToRad);
        wrist.y() -= radius3 * std::sin(theta * kDegToRad);
        a1 -= distz3;
    }
    double a2 = 0.0, a3 = 0.0;
    SolveArm(wrist.x(), wrist.y(), 1, a2, a3);

    // c and s are the wrist's coordinates seen from the shoulder, along and across the first link.
    // The pose is refused when the square of their product is below the threshold: with 25, when
    // |c * s| is under 5. An elbow at 90 gives 120 * 100 and passes; one close to 180 has s near 0
    // and fails.
    const double c = radius1 + radius2 * std::cos(a3 * kDegToRad);
    const double s = radius2 * std::sin(a3 * kDegToRad);
    if (distA2A4Singularity > (c * c) * (s * s))
        throw GenericSingularity();

    q[0] = static_cast<float>(a1);
    q[1] = static_cast<float>(a2);
    q[2] = static_cast<float>(a3);
    // Headings add up along the chain, so A4 is what remains: a theta of 90 with A2 at 30 and A3
    // at -40 leaves 100.
    q[3] = FourthAxis ? static_cast<float>(NearestBranchInLimits(3, theta - a2 - a3)) : 0.0f;
}

void RobotKinematicSCARALRRR::CheckCycleJoints(const JointArray& q, bool inverse) { CheckJointsSCARALRRR(q, inverse); }

void RobotKinematicSCARALRRR::CheckJointsSCARALRRR(const JointArray& q, bool rollover)
{
    // Comes before the velocity calculation, which runs even when skipLimitChecks is set.
    CheckNAN(q);
    JointArray a = q;
    JointArray b = m_Joints;
    JointLimits limits = m_MinMax;
    for (int i = 2; i <= 3; ++i) {
        const float offset = brandTrafoJointOffsets[i];
        const float direction = brandTrafoJointDirections[i];
        // Inverts internal = user * direction + offset. Committed joints and limits go through the
        // same formula as the new joints, otherwise the comparisons would mix two scales.
        a[i] = (a[i] - offset) / direction;
        b[i] = (b[i] - offset) / direction;
        // A pair of zeros is left alone, since an offset of 90 would turn it into -90 and -90.
        if (std::fabs(limits[i][0]) > 0.001f || std::fabs(limits[i][1]) > 0.001f) {
            limits[i][0] = (limits[i][0] - offset) / direction;
            limits[i][1] = (limits[i][1] - offset) / direction;
            // A negative direction reverses the ends: -150 and 150 with offset 90 and direction -1
            // become 240 and -60, stored as -60 to 240.
            if (limits[i][1] < limits[i][0])
                std::swap(limits[i][0], limits[i][1]);
        }
    }
    CalculateLastJointVel(a, b);
    if (skipLimitChecks)
        return;
    CheckJointLimitsRobot(a, limits);
    if (rollover)
        CheckRollover(a, b);
    CheckJointLimitsExternal(q);
}

// ---- SCARA-RRLR ------------------------------------------------------------

RobotKinematicSCARARRLR::RobotKinematicSCARARRLR() : RobotKinematicSCARA("RobotKinematicSCARARRLR", 4, "ScaraLRRR", 2)
{
    // As the chain moves them: A1 vertical, A2..A4 turning.
    m_JointType = {2, 1, 1, 1, 0, 0, 0, 0, 0};
}

RobotKinematicSCARARRLR::~RobotKinematicSCARARRLR() = default;

std::unique_ptr<RobotKinematic> RobotKinematicSCARARRLR::clone() const
{
    return std::make_unique<RobotKinematicSCARARRLR>(*this);
}

void RobotKinematicSCARARRLR::ReadIniFile(const std::string& path)
{
    ReadScaraFile(path, false, 4, [this](const tinyxml2::XMLElement& kinematic) {
        FourthAxis = XmlUtils::QueryBool(kinematic, "FourthAxis", FourthAxis);
        m_NumRobotJoints = FourthAxis ? 4 : 3;
    });
}

// The final 90 degree turn about y lays the flange z axis along the last link, which is what
// LastLinkDirection relies on. Without A4 the flange sits at radius2, and radius3 plays no part.
void RobotKinematicSCARARRLR::Flange(const JointArray& q, Transform& flange) const
{
    const Transform arm =
        RotZAt(q[1], distx1, 0.0, static_cast<double>(hbase) + q[0]) * RotZAt(q[2], radius1, 0.0, 0.0);
    if (FourthAxis)
        flange = arm * RotZAt(q[3], radius2, 0.0, 0.0) * RotYAt(90.0, Vec3(radius3, 0.0, 0.0));
    else
        flange = arm * RotYAt(90.0, Vec3(radius2, 0.0, 0.0));
}

void RobotKinematicSCARARRLR::SolveFlange(const Transform& flange, JointArray& q)
{
    Vec3 wrist = flange.t;
    double theta = 0.0;
    if (FourthAxis)
        theta = LastLinkDirection(flange, radius3, wrist);
    double a2 = 0.0, a3 = 0.0;
    SolveArm(wrist.x(), wrist.y(), 1, a2, a3);
    // The chain adds no height steps after the first frame, so the wrist height less hbase is the
    // lift.
    q[0] = static_cast<float>(wrist.z() - hbase);
    q[1] = static_cast<float>(a2);
    q[2] = static_cast<float>(a3);
    q[3] = FourthAxis ? static_cast<float>(NearestBranchInLimits(3, theta - a2 - a3)) : 0.0f;
}

// ---- SCARA-RRR -------------------------------------------------------------

RobotKinematicSCARARRR::RobotKinematicSCARARRR() : RobotKinematicSCARA("RobotKinematicSCARARRR", 3, "ScaraRRR", 1)
{
    m_JointType = {1, 1, 1, 0, 0, 0, 0, 0, 0};
}

RobotKinematicSCARARRR::~RobotKinematicSCARARRR() = default;

std::unique_ptr<RobotKinematic> RobotKinematicSCARARRR::clone() const
{
    return std::make_unique<RobotKinematicSCARARRR>(*this);
}

void RobotKinematicSCARARRR::ReadIniFile(const std::string& path)
{
    ReadScaraFile(path, false, 3, [this](const tinyxml2::XMLElement& kinematic) {
        ReadFloatAttributes(kinematic, {{"h1", &h1}, {"h2", &h2}, {"h3", &h3}});
    });
}

void RobotKinematicSCARARRR::Flange(const JointArray& q, Transform& flange) const
{
    flange = RotZAt(q[0], distx1, 0.0, hbase) * RotZAt(q[1], radius1, 0.0, h1) * RotZAt(q[2], radius2, 0.0, h2) *
        RotYAt(90.0, Vec3(radius3, 0.0, h3));
}

void RobotKinematicSCARARRR::SolveFlange(const Transform& flange, JointArray& q)
{
    Vec3 wrist;
    const double theta = LastLinkDirection(flange, radius3, wrist);
    // No joint changes the height here, so it must equal the fixed sum built up in Flange. The
    // tolerance of 0.001 absorbs rounding; without this test the planar solution would silently
    // ignore z.
    const double planeHeight = static_cast<double>(hbase) + h1 + h2 + h3;
    if (std::fabs(wrist.z() - planeHeight) > 0.001)
        ThrowOutOfReach(m_OutOfReachLogged);
    double a1 = 0.0, a2 = 0.0;
    // The shoulder is slot 0 in this variant, as there is no linear axis in front of it.
    SolveArm(wrist.x(), wrist.y(), 0, a1, a2);
    q[0] = static_cast<float>(a1);
    q[1] = static_cast<float>(a2);
    q[2] = static_cast<float>(NearestBranchInLimits(2, theta - a1 - a2));
}

} // namespace Zorvan::Kinematic
