/*
 * Holds the parts of a robot arm model that do not depend on its geometry: format conversion,
 * limits, external axes, the test of a solution against its target, and common steps of Init.
 * SetJoints, SetPosition and ForwardPose are stubs here for a geometry to override. In
 * InitParallel the limits in m_MinMax start as user values, are logged as such and then pass once
 * through SetMinMaxValues, after which they are internal values like m_Joints. AddExternalAxis
 * belongs after the default limits are set, because SetInitDefaults and SetTravelLimits overwrite
 * the external slots as well.
 */
#include "kinematics/RobotKinematic.h"

#include "core/ExternalAxis.h"
#include "core/Log.h"
#include "core/RobotState.h"
#include "kinematics/KinematicState.h"
#include "kinematics/tools/Tool.h"
#include "kinematics/tools/ToolNone.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using Logging::LogLevel;

// m_Tool starts as a ToolNone rather than null, and SetTool never installs null either, because
// PoseReaches dereferences it without a test.
RobotKinematic::RobotKinematic() : m_Tool(std::make_shared<Tool::ToolNone>()) {}

RobotKinematic::~RobotKinematic() = default;

void RobotKinematic::Init(const std::string& robotName, const std::string& robotType, const std::string&,
                          int velocitySetting)
{
    m_RobotName = robotName;
    m_RobotType = robotType;
    m_VelocitySetting = velocitySetting;
}

void RobotKinematic::SetUpArm(const char* kinematicType, int joints)
{
    m_KinematicType = kinematicType;
    m_NumRobotJoints = joints;
    for (int j = 0; j < joints && j < 6; ++j)
        m_JointType[j] = 1;
}

void RobotKinematic::SetUpArticulatedArm(const char* kinematicType, int joints)
{
    SetUpArm(kinematicType, joints);
    m_Joints[1] = 30.0f;
    m_Joints[2] = 40.0f;
    // With offset 90 and direction 1, the internal 40 of A3 reads as (40 - 90) / 1 = -50 in user
    // format.
    brandTrafoJointOffsets[2] = 90.0f;
}

void RobotKinematic::SetUpParallel(const char* kinematicType, int joints)
{
    m_KinematicType = kinematicType;
    m_NumRobotJoints = joints;
    m_Limits.jointVel.fill(100.0f);
    m_Limits.jointAcc.fill(100.0f);
    m_Limits.jointAccInc.fill(100.0f);
    m_Limits.cartAcc = 1000.0;
    m_Limits.cartAccInc = 2000.0;
}

void RobotKinematic::SetTravelLimits()
{
    m_MinMax[0] = {-5.0f, 500.0f};
    m_MinMax[1] = {-5.0f, 500.0f};
    m_MinMax[2] = {-5.0f, 300.0f};
    for (int slot : {3, 6, 7, 8})
        m_MinMax[slot] = {-179.5f, 179.5f};
}

void RobotKinematic::SetInitDefaults(float jointVelocity, float jointAcceleration, float limit)
{
    m_Limits.jointVel.fill(jointVelocity);
    m_Limits.jointAcc.fill(jointAcceleration);
    m_MinMax.fill({-limit, limit});
    m_Limits.cartAcc = 1000.0;
    m_Limits.cartAccInc = 2000.0;
}

void RobotKinematic::SetFiveJointInitDefaults()
{
    m_Tcp = Matrix44();
    m_Tcp.SetTranslation(400.0f, 50.0f, 300.0f);
    SetInitDefaults(20.0f, 100.0f, 150.0f);
}

void RobotKinematic::BeginArmInit(const char* label, const std::string& robotName, const std::string& robotType,
                                  const std::string& robotFile, int velocitySetting)
{
    // The qualified name bypasses virtual dispatch; a plain Init call would reach the derived
    // Init, which would recurse if it is the caller of this step.
    RobotKinematic::Init(robotName, robotType, robotFile, velocitySetting);
    Log::addInfo(" ");
    Log::instance()->addInternal(LogLevel::INFO, "%s %s / %s  - Kinematic Data: ", label, robotName.c_str(),
                                 robotType.c_str());
}

void RobotKinematic::InitParallel(const char* label, const std::string& robotName, const std::string& robotType,
                                  const std::string& robotFile, int velocitySetting, const std::function<void()>& read,
                                  const bool* fourthAxis, const std::function<void()>& prepare)
{
    BeginArmInit(label, robotName, robotType, robotFile, velocitySetting);
    m_Tcp = Matrix44({-1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 300.0f});
    read();
    // Looked at only after read(), so the flag may be one that read() fills in.
    if (fourthAxis != nullptr) {
        Log::addInfo(*fourthAxis ? "Fourth Axis is available" : "Fourth Axis is NOT available");
        m_HasOrientation = *fourthAxis;
    }
    LogJointData(JointLines::Parallel);
    // Comes after the log lines, which show user values, and before prepare(), which thus finds
    // internal ones. Source and destination are the same array; that works because both ends of a
    // pair are computed before the pair is stored. A second call would convert the limits twice.
    SetMinMaxValues(m_MinMax);
    if (prepare)
        prepare();
    Log::addInfo(" ");
}

void RobotKinematic::LogJointData(JointLines format) const
{
    const JointLimits& limits = m_MinMax;
    for (int j = 0; j < m_NumRobotJoints && j < 6; ++j) {
        const double min = limits[j][0], max = limits[j][1], vel = m_Limits.jointVel[j], acc = m_Limits.jointAcc[j];
        const double offset = brandTrafoJointOffsets[j], direction = brandTrafoJointDirections[j];
        switch (format) {
        case JointLines::Arm:
            Log::instance()
                ->addInternal(LogLevel::INFO,
                              "   Joint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf", j,
                              min, max, vel, offset, direction);
            break;
        case JointLines::ArmWithAcceleration:
            Log::instance()->addInternal(
                LogLevel::INFO,
                "   Joint %d: Min %.1lf Max %.1lf MaxVel %.1lf MaxAcc %.1lf JointOffset %.1lf JointDirection %.1lf", j,
                min, max, vel, acc, offset, direction);
            break;
        case JointLines::Parallel:
            Log::instance()->addInternal(LogLevel::INFO,
                                         "   Joint %d:  Min %.1lf  Max %.1lf   MaxVel %.1lf   MaxAcc %.1lf   "
                                         "JointOffset %.1lf   JointDirection %.1lf",
                                         j, min, max, vel, acc, offset, direction);
            break;
        }
    }
    for (unsigned k = 0; k < m_NumExtAxes && k < 3; ++k) {
        const std::size_t slot = 6 + k;
        Log::instance()->addInternal(
            LogLevel::INFO, "   ExtJoint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf",
            static_cast<int>(k), static_cast<double>(limits[slot][0]), static_cast<double>(limits[slot][1]),
            static_cast<double>(m_Limits.jointVel[slot]), static_cast<double>(brandTrafoJointOffsets[slot]),
            static_cast<double>(brandTrafoJointDirections[slot]));
    }
}

void RobotKinematic::CommitJoints(const JointArray& internal, int robotJoints)
{
    // With robotJoints 4, slots 4 and 5 keep their old values while the external slots are still
    // copied.
    for (int i = 0; i < robotJoints && i < 6; ++i)
        m_Joints[i] = internal[i];
    for (int i = 6; i < 9; ++i)
        m_Joints[i] = internal[i];
}

void RobotKinematic::UserToInternal(const JointArray& user, JointArray& internal) const
{
    // With direction -1 and offset 90, user 30 becomes 30 * -1 + 90 = 60, and InternalToUser
    // returns (60 - 90) / -1 = 30. Each slot depends on itself alone, so both arrays may be the
    // same one, as in KinAdaptorToInternalFormat.
    for (std::size_t i = 0; i < internal.size(); ++i)
        internal[i] = user[i] * brandTrafoJointDirections[i] + brandTrafoJointOffsets[i];
}

void RobotKinematic::InternalToUser(const JointArray& internal, JointArray& user) const
{
    // Needs a direction other than 0 in every slot; a 0 would give infinity or NaN here, not an
    // error.
    for (std::size_t i = 0; i < user.size(); ++i)
        user[i] = (internal[i] - brandTrafoJointOffsets[i]) / brandTrafoJointDirections[i];
}

void RobotKinematic::GetJoints(JointArray& joints) const { InternalToUser(m_Joints, joints); }

void RobotKinematic::GetVelocities(JointArray&) const {}

void RobotKinematic::KinAdaptorToInternalFormat(JointArray& joints, float& z) const
{
    z += brandTrafoZOffset;
    UserToInternal(joints, joints);
}

void RobotKinematic::SetJoints(const JointArray&, bool) {}

void RobotKinematic::SetPosition(const Matrix44&, const JointArray&) {}

bool RobotKinematic::ForwardPose(const JointArray&, Matrix44&) { return false; }

void RobotKinematic::ThrowNoSolution() const { throw OutOfReachException(); }

bool RobotKinematic::ReachesTarget(const JointArray& internal, const Matrix44& accepted, ReachCheck what,
                                   double toleranceMm, double toleranceDeg, double& missMm, double& missDeg)
{
    // Stays NaN when there is no forward pose to measure, so the log line of RefuseMiss shows nan
    // rather than a made-up distance.
    missMm = std::numeric_limits<double>::quiet_NaN();
    missDeg = 0.0;
    Matrix44 reached;
    try {
        // False means that the class has no forward model, as in the base; there is then nothing
        // to compare, and the solution is let through.
        if (!ForwardPose(internal, reached))
            return true;
    } catch (const KinematicException&) {
        return false; // no forward pose at all (arms that cannot meet)
    }
    return PoseReaches(reached, accepted, what, toleranceMm, toleranceDeg, missMm, missDeg);
}

bool RobotKinematic::PoseReaches(Matrix44 reached, const Matrix44& accepted, ReachCheck what, double toleranceMm,
                                 double toleranceDeg, double& missMm, double& missDeg, bool missesWhenReached) const
{
    missDeg = 0.0;
    if (what == ReachCheck::FlangePosition)
        reached = m_Tool->m_ToolMatrixInverse * reached; // Matrix44: a * b is b·a, the flange
    missMm = std::sqrt(PositionMissSquared(reached, accepted));
    // Angle between the orientations from the Frobenius distance of the
    // rotations, ||R1 - R2|| = 2·sqrt(2)·sin(angle / 2): exact for the small
    // angles that matter here, unlike the trace.
    if (what == ReachCheck::Pose) {
        const double distance = RotationDistanceSquared(reached, accepted);
        // The quick way out for the checks: for 0.001 degrees the bound on the squared distance is
        // about 6.09e-10, and at or below it the asin is spared and missDeg stays 0. Callers that
        // want the real angle leave missesWhenReached true.
        if (!missesWhenReached && missMm <= toleranceMm && distance <= SureRotationDistanceSquared(toleranceDeg))
            return true;
        // A turn of 90 degrees has squared distance 4, so sqrt gives 2, 2 / 2.828 is 0.707, its
        // asin is 45 degrees, and doubled that is 90. The min keeps rounding from pushing the
        // argument past 1, where asin has no value; with 1.0 as its first argument it also turns a
        // NaN distance into 1, hence 180 degrees.
        missDeg = 2.0 * std::asin(std::min(1.0, std::sqrt(distance) / (2.0 * std::sqrt(2.0)))) *
            (180.0 / 3.14159265358979323846);
    }
    // Written so that NaN fails.
    return missMm <= toleranceMm && missDeg <= toleranceDeg;
}

void RobotKinematic::CheckReachesTarget(const JointArray& internal, const Matrix44& accepted, ReachCheck what,
                                        double toleranceMm, double toleranceDeg)
{
    double missMm = 0.0, missDeg = 0.0;
    const bool reaches = ReachesTarget(internal, accepted, what, toleranceMm, toleranceDeg, missMm, missDeg);
    RefuseMiss(reaches, missMm, missDeg);
}

void RobotKinematic::CheckPoseReachesFully(const Matrix44& reached, const Matrix44& accepted, ReachCheck what,
                                           double toleranceMm, double toleranceDeg)
{
    double missMm = 0.0, missDeg = 0.0;
    const bool reaches = PoseReaches(reached, accepted, what, toleranceMm, toleranceDeg, missMm, missDeg, false);
    RefuseMiss(reaches, missMm, missDeg);
}

void RobotKinematic::RefuseMiss(bool reaches, double missMm, double missDeg)
{
    if (reaches) {
        NoteReached();
        return;
    }
    // One line per run: of miss, miss, hit, miss the first and the last are logged, since
    // NoteReached sets the flag again at the hit. Under a QuietProbe the flag is neither used up
    // nor renewed.
    if (m_LogMissedTarget && !m_Quiet) {
        // The misses are distances: the magnitude changes only the sign a
        // miss of no number carries, which follows the order the arithmetic
        // happened to take, so the line reads "nan" every time.
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "%s: the solution misses the target by %.4lf mm and %.4lf deg, refused",
                                     m_KinematicType.c_str(), std::fabs(missMm), std::fabs(missDeg));
        m_LogMissedTarget = false;
    }
    ThrowNoSolution();
}

void RobotKinematic::UpdateConfigurationFile(tinyxml2::XMLDocument*, tinyxml2::XMLElement*) {}

Vector3 RobotKinematic::GetDefaultOrientation() const { return {1.0f, 1.0f, 1.0f}; }

void RobotKinematic::GetMoveDirections(bool& x, bool& y, bool& z) const
{
    x = true;
    y = true;
    z = true;
}

void RobotKinematic::LogLastVels(Logging::CSVLogger&) {}

std::array<const char*, 3> RobotKinematic::VariableJointNames() const { return {nullptr, nullptr, nullptr}; }

void RobotKinematic::SetMinMaxValues(const JointLimits& limits)
{
    for (std::size_t j = 0; j < limits.size(); ++j) {
        float a = limits[j][0] * brandTrafoJointDirections[j] + brandTrafoJointOffsets[j];
        float b = limits[j][1] * brandTrafoJointDirections[j] + brandTrafoJointOffsets[j];
        // A negative direction turns the pair round: user [0, 120] with direction -1 and offset 90
        // gives 90 and -30, stored as [-30, 90]. NearestBranchInLimits relies on the lower value
        // coming first.
        if (a > b)
            std::swap(a, b);
        m_MinMax[j] = {a, b};
    }
}

void RobotKinematic::GetMinMaxValues(JointLimits& limits) const
{
    for (std::size_t j = 0; j < limits.size(); ++j) {
        const float dir = brandTrafoJointDirections[j];
        // A division by 0 would hand out infinite or NaN limits. The caller's pair stays as it
        // came in, so it should hold usable values before the call.
        if (dir == 0.0f) {
            Log::instance()->addInternal(
                LogLevel::ERROR,
                "Error while converting kinematic limits: brandTrafoJointDirections for axis %d is 0, skipping axis",
                static_cast<int>(j));
            continue;
        }
        float a = (m_MinMax[j][0] - brandTrafoJointOffsets[j]) / dir;
        float b = (m_MinMax[j][1] - brandTrafoJointOffsets[j]) / dir;
        if (a > b)
            std::swap(a, b);
        limits[j] = {a, b};
    }
}

void RobotKinematic::AddExternalAxis(const Hardware::ExternalAxis& axis)
{
    // As unsigned, a negative number becomes a very large one, so the single test below refuses it
    // as well.
    const unsigned n = static_cast<unsigned>(axis.m_Number);
    if (n > 2) {
        Log::addError("Cannot add more then 3 External Joints!");
        return;
    }
    const std::size_t slot = 6 + n;
    m_ExtIndependent[n] = axis.m_Kinematic == Hardware::ExternalAxis::Independent;
    m_ExtPresent[n] = true;
    m_ExtBaseOffset[n] = {0.0f, 0.0f, 0.0f};
    if (!m_ExtIndependent[n])
        m_ExtBaseOffset[n].z = static_cast<float>(axis.m_Lz0);
    m_ExtDirectionAngleToY[n] = axis.m_DirectionAngleToY;
    if (axis.m_MotionMode == Hardware::ExternalAxis::Position) {
        m_MinMax[slot] = {static_cast<float>(axis.m_Min), static_cast<float>(axis.m_Max)};
    } else {
        // Outside Position mode the axis's m_Min and m_Max are not used; an infinite range holds
        // every finite value.
        const float inf = std::numeric_limits<float>::infinity();
        m_MinMax[slot] = {-inf, inf};
    }
    // Exactly the axis's values: the robot master and every consumer read them from here.
    m_Limits.jointVel[slot] = axis.m_VelMax;
    m_Limits.jointAcc[slot] = axis.m_Acc;
    m_Limits.jointAccInc[slot] = axis.m_AccInc;

    // Counted afresh from E1 up to the first gap: with E1 and E3 present the count is 1, and
    // adding E2 brings it to 3. Loops over m_NumExtAxes therefore pass over an axis behind a gap.
    m_NumExtAxes = 0;
    while (m_NumExtAxes < 3 && m_ExtPresent[m_NumExtAxes])
        ++m_NumExtAxes;

    Log::instance()->addInternal(
        LogLevel::INFO,
        "Kin: Ext%d - lz0: %.1lf  DirectionAngleToY: %d  Min: %.1lf  Max: %.1lf  -  MaxVel: %.1lf  -  MaxAcc: %.1lf",
        static_cast<int>(n), static_cast<double>(m_ExtBaseOffset[n].z), m_ExtDirectionAngleToY[n],
        static_cast<double>(m_MinMax[slot][0]), static_cast<double>(m_MinMax[slot][1]), m_Limits.jointVel[slot],
        m_Limits.jointAcc[slot]);
}

void RobotKinematic::RemoveExternalAxis(unsigned int index)
{
    if (index >= m_NumExtAxes)
        return;
    --m_NumExtAxes;
    // Closes the gap so that the present axes again start at E1: removing index 0 of three moves
    // E2 and E3 down one place. The count is already lowered, so i + 1 is at most 2 and 7 + i at
    // most 8, the last slot.
    for (unsigned i = index; i < m_NumExtAxes; ++i) {
        m_ExtPresent[i] = m_ExtPresent[i + 1];
        m_ExtIndependent[i] = m_ExtIndependent[i + 1];
        m_ExtBaseOffset[i] = m_ExtBaseOffset[i + 1];
        m_ExtDirectionAngleToY[i] = m_ExtDirectionAngleToY[i + 1];
        m_MinMax[6 + i] = m_MinMax[7 + i];
        m_Limits.jointVel[6 + i] = m_Limits.jointVel[7 + i];
        m_Limits.jointAcc[6 + i] = m_Limits.jointAcc[7 + i];
        m_Limits.jointAccInc[6 + i] = m_Limits.jointAccInc[7 + i];
    }
    m_ExtPresent[m_NumExtAxes] = false;
}

void RobotKinematic::GetPosition(DataTypes::RobotState& state) const
{
    state.tcp = m_Tcp;
    state.a = m_TcpAbc[0];
    state.b = m_TcpAbc[1];
    state.c = m_TcpAbc[2];
}

// No check runs here. CheckJoints measures speed from m_Joints, so calling this at a jump in
// position keeps the jump from showing up as a huge velocity.
void RobotKinematic::ResetLastJoints(const JointArray& joints)
{
    UserToInternal(joints, m_Joints);
    m_LastJointVel.fill(0.0f);
}

void RobotKinematic::CalculateLastJointVel(const JointArray& newJoints, const JointArray& oldJoints)
{
    // The difference per cycle in milliseconds, times 1000, is units per second: 0.1 degrees in 10
    // ms gives 10 degrees per second. m_CycleTimeMs starts at 0 and must be set before.
    for (std::size_t i = 0; i < m_LastJointVel.size(); ++i)
        m_LastJointVel[i] = static_cast<float>((static_cast<double>(newJoints[i]) - static_cast<double>(oldJoints[i])) /
                                               m_CycleTimeMs * 1000.0);
}

Vector3 RobotKinematic::ComputeLinearAxisPositionOffset(const JointArray& joints)
{
    Vector3 sum{};
    for (unsigned i = 0; i < m_NumExtAxes && i < 3; ++i) {
        if (!m_ExtPresent[i] || m_ExtIndependent[i])
            continue;
        const float e = joints[6 + i];
        // The direction angle turns the travel about z, away from +y. With e = 250 and height 100
        // the shift is (0, 250, 100) at 0, (250, 0, 100) at -90, (-250, 0, 100) at 90 and (0,
        // -250, 100) at 180; other angles count as 0.
        Vector3 shift{0.0f, e, m_ExtBaseOffset[i].z};
        switch (m_ExtDirectionAngleToY[i]) {
        case -90:
            shift.x = e;
            shift.y = 0.0f;
            break;
        case 90:
            shift.x = -e;
            shift.y = 0.0f;
            break;
        case 180: shift.y = -e; break;
        default: break;
        }
        m_ExtOffset[i] = shift;
        sum += shift;
    }
    return sum;
}

Vector3 RobotKinematic::AddLinearAxisPositionOffset(const JointArray& joints, Matrix44& pose)
{
    const Vector3 shift = ComputeLinearAxisPositionOffset(joints);
    pose.SetTranslation(pose.GetTranslation() + shift);
    return shift;
}

Vector3 RobotKinematic::AddLinearAxisPositionOffset(const JointArray& joints, const Vector3& point)
{
    return point + ComputeLinearAxisPositionOffset(joints);
}

Vector3 RobotKinematic::SubtractLinearAxisPositionOffset(const JointArray& joints, Matrix44& pose)
{
    // Without external axes the shift is 0 and the pose as it is (t - 0 is
    // t): every solution of the arms asks this.
    if (m_NumExtAxes == 0)
        return {};
    const Vector3 shift = ComputeLinearAxisPositionOffset(joints);
    // Undoes AddLinearAxisPositionOffset, up to rounding, as long as both get the same E1 to E3;
    // the rotation is left alone.
    pose.SetTranslation(pose.GetTranslation() - shift);
    return shift;
}

Vector3 RobotKinematic::SubtractLinearAxisPositionOffset(const JointArray& joints, const Vector3& point)
{
    return point - ComputeLinearAxisPositionOffset(joints);
}

void RobotKinematic::TranslateCartBaseToJoints(const Vector3& position, const Vector3& abc, JointArray& joints) const
{
    const float e1 = joints[6], e2 = joints[7], e3 = joints[8];
    // SetPosition below is given these committed joints, so it sees the live object's external
    // axis positions and not those passed in joints.
    JointArray current{};
    GetJoints(current);
    const std::unique_ptr<RobotKinematic> copy = clone();
    Matrix44 pose;
    pose.SetRotationABCDeg(abc.x, abc.y, abc.z);
    pose.SetTranslation(position);
    // Runs on the clone because a solution commits its joints, and the live object must not
    // change. If it throws, joints has not been written yet.
    copy->SetPosition(pose, current);
    copy->GetJoints(joints);
    joints[6] = e1;
    joints[7] = e2;
    joints[8] = e3;
}

void RobotKinematic::SetTool(std::shared_ptr<Tool::Tool> tool)
{
    // Replaces only this object's pointer; clones made earlier keep the tool they had.
    m_Tool = tool ? std::move(tool) : std::make_shared<Tool::ToolNone>();
}

} // namespace Zorvan::Kinematic
