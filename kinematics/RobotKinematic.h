#pragma once
// Abstract base of every robot-arm kinematic: the nine-joint model (A1..A6 in
// slots 0..5, external axes E1..E3 in slots 6..8; degrees and millimetres)
// with its user <-> internal conversion, joint limits, velocity limits from
// the robot file, the committed joints and TCP pose, the shared tool, up to
// three external axes with the TCP shift of a linear axis carrying the robot,
// the virtual box and the joint and workspace checks.
//
// Joint formats: internal = user * direction + offset per slot
// (brandTrafoJointDirections / brandTrafoJointOffsets). The object stores and
// computes internal values; GetJoints and SetJoints speak the user format.
//
// Threads (the tags of hardware/HardwareProtocol.h): no lock. The robot
// master drives the one live object from the control cycle; every other
// thread ([front end], [main loop]) works on its own clone(). Clones share
// the tool object and never see later changes of the live object.
//
// [tick] (bounded, no allocation, no logging while everything passes):
// SetJoints, SetPosition, GetJoints, the checks, the linear-axis offset
// operations, KinAdaptorToInternalFormat, GetPosition. Failures throw the
// KinematicException family (allocating the message) and log once per run
// of failures. Everything else (Init, robot-file reading, external axes,
// limits, tools, clone) is [setup].

#include "core/JointStep.h"
#include "core/Matrix44.h"
#include "core/MotionLimits.h"
#include "core/Vector3.h"

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace DataTypes {
struct RobotState;
}

namespace Zorvan {
namespace Logging {
class CSVLogger;
}
namespace Hardware {
class ExternalAxis;
}

namespace Kinematic {

namespace Tool {
class Tool;
}

// A1..A6, E1..E3.
using JointArray = std::array<float, 9>;
// [min, max] per slot.
using JointLimits = std::array<std::array<float, 2>, 9>;

class RobotKinematic {
public:
    RobotKinematic();
    virtual ~RobotKinematic();

    // ---- Virtual operations -------------------------------------------

    // [setup, front end] A heap copy of the complete kinematic; the tool object is shared.
    virtual std::unique_ptr<RobotKinematic> clone() const = 0;
    // [setup] Stores name, type and velocity setting; the classes call it first and
    // then read their part of the robot file.
    virtual void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
                      int velocitySetting);
    // [tick] All nine committed joints in user format.
    virtual void GetJoints(JointArray& joints) const;
    // [tick] Does nothing in the base.
    virtual void GetVelocities(JointArray& velocities) const;
    // [tick] Converts the nine values from user to internal format in place
    // and adds brandTrafoZOffset to z.
    virtual void KinAdaptorToInternalFormat(JointArray& joints, float& z) const;
    // [tick] Forward kinematics of user joints; with check the joint checks
    // and the virtual box run first. Commits only when everything passed.
    virtual void SetJoints(const JointArray& joints, bool check);
    // [tick] Inverse kinematics of a TCP pose; joints supplies E1..E3 (used as
    // given) and is not written. The result is read back with GetJoints.
    virtual void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints);
    // [front end] Does nothing in the base.
    virtual void UpdateConfigurationFile(tinyxml2::XMLDocument* document, tinyxml2::XMLElement* robot);
    // [any] (1, 1, 1): the rotation diagonal motion commands use while
    // m_HasOrientation is false.
    virtual DataTypes::Vector3 GetDefaultOrientation() const;
    // [any] All true in the base: every Cartesian direction can move.
    virtual void GetMoveDirections(bool& x, bool& y, bool& z) const;
    // [tick] Does nothing in the base.
    virtual void LogLastVels(Logging::CSVLogger& logger);
    // [setup, front end] The attributes of the robot file's VariableJoints this type keeps, one
    // per length slot (X0, Y0, Z); null for a slot it has none for. None in
    // the base.
    virtual std::array<const char*, 3> VariableJointNames() const;

    // ---- Limits, joints, external axes, tool ----------------------------

    // Stores the nine user-format pairs in internal format (ascending).
    void SetMinMaxValues(const JointLimits& limits);
    // The limits back in user format; a slot with direction 0 is skipped
    // (left as it was in the output) with an error line.
    void GetMinMaxValues(JointLimits& limits) const;
    void AddExternalAxis(const Hardware::ExternalAxis& axis);
    void RemoveExternalAxis(unsigned int index);
    // [tick] Copies m_Tcp and m_TcpAbc into the state.
    void GetPosition(DataTypes::RobotState& state) const;
    // m_Joints := user joints in internal format; velocities 0.
    void ResetLastJoints(const JointArray& joints);
    // [tick] Commits internal joints: the first robotJoints (at most six)
    // and E1..E3; the other slots keep their values.
    void CommitJoints(const JointArray& internal, int robotJoints);
    void CalculateLastJointVel(const JointArray& newJoints, const JointArray& oldJoints);
    // Reads the velocity and acceleration elements of the robot file's root.
    void ReadIniFileVelocities(const tinyxml2::XMLElement* robot);
    // [tick] The summed TCP shift of the dependent external axes.
    DataTypes::Vector3 ComputeLinearAxisPositionOffset(const JointArray& joints);
    DataTypes::Vector3 AddLinearAxisPositionOffset(const JointArray& joints, DataTypes::Matrix44& pose);
    DataTypes::Vector3 AddLinearAxisPositionOffset(const JointArray& joints, const DataTypes::Vector3& point);
    DataTypes::Vector3 SubtractLinearAxisPositionOffset(const JointArray& joints, DataTypes::Matrix44& pose);
    DataTypes::Vector3 SubtractLinearAxisPositionOffset(const JointArray& joints, const DataTypes::Vector3& point);
    // Inverse kinematics on a temporary clone; the caller's E1..E3 come back
    // unchanged; exceptions of SetPosition pass on. Allocates (the clone).
    void TranslateCartBaseToJoints(const DataTypes::Vector3& position, const DataTypes::Vector3& abc,
                                   JointArray& joints) const;
    // Installs the tool (shared); an empty pointer installs a new ToolNone.
    void SetTool(std::shared_ptr<Tool::Tool> tool);

    // ---- Joint and workspace checks ([tick]; internal format) -----------

    // [any] Sets one of the kinematic's flags while it lives, then gives it
    // back the value it had.
    class FlagWhileAlive {
    public:
        FlagWhileAlive(const FlagWhileAlive&) = delete;
        FlagWhileAlive& operator=(const FlagWhileAlive&) = delete;
        ~FlagWhileAlive() { m_Flag = m_Was; }

    protected:
        FlagWhileAlive(RobotKinematic& kinematic, bool RobotKinematic::*flag) : m_Flag(kinematic.*flag), m_Was(m_Flag)
        {
            m_Flag = true;
        }

    private:
        bool& m_Flag;
        bool m_Was;
    };

    // [tick] While one lives, the checks of the kinematic log nothing and
    // leave their one-line-per-run state as it was; what they answer and
    // throw is unchanged. For a look-ahead's probe of a pose the arm may
    // never take: a refusal there is a question answered, not a failure of
    // the arm's own path, which its caller reports.
    class QuietProbe : public FlagWhileAlive {
    public:
        explicit QuietProbe(RobotKinematic& kinematic) : FlagWhileAlive(kinematic, &RobotKinematic::m_Quiet) {}
    };

    // [any] While one lives, a solution is the joints of a pose to keep (a
    // position variable stored), not a step the arm takes: the rollover
    // check, which judges a jump within one cycle from the committed joints,
    // does not apply. The limit checks still do.
    class PoseOnly : public FlagWhileAlive {
    public:
        explicit PoseOnly(RobotKinematic& kinematic) : FlagWhileAlive(kinematic, &RobotKinematic::m_PoseOnly) {}
    };

    // NaN test, joint velocities, then (unless skipLimitChecks) robot limits,
    // rollover and external limits. Commits nothing.
    void CheckJoints(const JointArray& joints);
    void CheckNAN(const JointArray& joints) const;
    void CheckJointLimitsRobot(const JointArray& joints, const JointLimits& limits);
    void CheckJointLimitsRobot(const JointArray& joints);
    void CheckRollover(const JointArray& joints, const JointArray& oldJoints);
    void CheckJointLimitsExternal(const JointArray& joints);
    // [any] Joints in user format, before anything moves towards them: the
    // robot's joints and the external axes present must be finite
    // (JointNANException) and within their limits (JointMinException,
    // JointMaxException, naming the axis and the value). Logs nothing.
    void CheckUserJointsWithinLimits(const std::array<double, 9>& joints) const;
    // The same against user limits from GetMinMaxValues, for a run of checks
    // over which the limits and conversions hold (the conversion costs more
    // than the check).
    void CheckUserJointsWithinLimits(const std::array<double, 9>& joints, const JointLimits& userLimits) const;
    // Throws when a joint moves faster than m_Limits.jointVel between old and new.
    void CheckJointsVelocity(const JointArray& oldJoints, const JointArray& newJoints, double cycleMs) const;
    // [tick] How far a joint may step in one cycle, in user units: a little
    // below its velocity and acceleration limits (so that float set-points
    // pass the checks of the same limits), within its software range where
    // the limit checks would hold it.
    Zorvan::Motion::JointStepLimit StepLimit(std::size_t joint, double cycleSeconds) const;
    // A TCP outside the active box may only stay or move back towards it.
    void CheckVirtualBox(const DataTypes::Vector3& newPos, const DataTypes::Vector3& refPos) const;

    // ---- Reaching the accepted target ([tick]) ---------------------------
    //
    // SetPosition commits joints only when their forward pose reaches the
    // target it accepted (the target itself, or as the class limits it to
    // what it can reach); otherwise it refuses with the class's no-solution
    // code and changes nothing. A solver fault thus becomes a refusal, never
    // a motion to some other place.

    // Largest miss of the accepted target.
    static constexpr double kReachToleranceMm = 1e-3;
    static constexpr double kReachToleranceDeg = 1e-3;
    enum class ReachCheck {
        Pose, // TCP position and orientation
        Position, // TCP position only
        FlangePosition, // accepted is a flange pose: the flange position only
                        // (machines that keep an orientation of their own)
    };
    // TCP pose (tool included, no linear-axis shift) of internal joints. It
    // changes neither the committed joints and pose nor the configuration.
    // False in the base: a kinematic without an inverse.
    virtual bool ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp);
    // Whether the forward pose of internal reaches accepted within the
    // tolerances (no log, no throw), with the misses; a forward computation
    // that throws a kinematic exception reaches nothing.
    bool ReachesTarget(const JointArray& internal, const DataTypes::Matrix44& accepted, ReachCheck what,
                       double toleranceMm, double toleranceDeg, double& missMm, double& missDeg);
    // Refuses (ThrowNoSolution, after one log line per run of refusals)
    // joints whose forward pose misses accepted (without linear-axis shift)
    // by more than the tolerances, or is not a number. Allocation-free while
    // it passes.
    void CheckReachesTarget(const JointArray& internal, const DataTypes::Matrix44& accepted,
                            ReachCheck what = ReachCheck::Pose, double toleranceMm = kReachToleranceMm,
                            double toleranceDeg = kReachToleranceDeg);
    // The same where the caller holds the joints' forward pose already
    // (ForwardPose's, reached): it is not computed again.
    void CheckPoseReaches(const DataTypes::Matrix44& reached, const DataTypes::Matrix44& accepted,
                          ReachCheck what = ReachCheck::Pose, double toleranceMm = kReachToleranceMm,
                          double toleranceDeg = kReachToleranceDeg);
    // The class's refusal of a target it has no solution for; the base
    // throws OutOfReachException (22).
    [[noreturn]] virtual void ThrowNoSolution() const;

    // ---- Joint branches ([tick]) ----------------------------------------

    // The slot's limits with the tolerance of the limit checks (1e-6 of the
    // range) hold value; a slot without limits holds every value.
    bool WithinLimits(int slot, double value) const;
    // angle + k·360 (internal degrees) for a turning joint: of the values
    // inside the slot's limits the one nearest the committed joint, or, with
    // none inside, the one nearest the committed joint (the limit check then
    // decides).
    // In line: each solution of an arm asks it for every turning joint,
    // and the angle nearly always lies within half a turn of the committed
    // joint and inside the limits.
    double NearestBranchInLimits(int slot, double angleDeg) const;

    // ---- Conversions ([tick]) -------------------------------------------

    void UserToInternal(const JointArray& user, JointArray& internal) const;
    void InternalToUser(const JointArray& internal, JointArray& user) const;

    // ---- Data ------------------------------------------------------------

    // When set, CheckJoints only tests for NaN and renews m_LastJointVel
    // (the CRI server sets it on its own copy).
    bool skipLimitChecks = false;
    std::string m_RobotName;
    std::string m_RobotType;
    std::string m_KinematicType;
    int m_NumRobotJoints = 0;
    // External axes present from E1 without a gap (0..3).
    unsigned int m_NumExtAxes = 0;
    int m_VelocitySetting = -1;
    // TCP pose of the committed joints, base frame.
    DataTypes::Matrix44 m_Tcp;
    // Copied by GetPosition; the arm kinematics do not compute it.
    std::array<float, 3> m_TcpAbc{};
    // Committed joints, internal format.
    JointArray m_Joints{};
    // Joint velocities of the last CheckJoints, internal units per second.
    JointArray m_LastJointVel{};
    std::shared_ptr<Tool::Tool> m_Tool;
    // Internal format after Init; a pair with both values within 0.001 of 0
    // is no limit.
    JointLimits m_MinMax{};
    std::array<bool, 9> m_UnrefMinMaxIgnore{};
    bool m_HasOrientation = true;
    // 1 rotary (rollover check), 2 linear, 0 unused.
    std::array<int, 9> m_JointType{};
    // Velocity and acceleration limits as the robot file gives them.
    DataTypes::MotionLimits m_Limits;
    // Robot file Kinematic "TCPXDirToFront" (five-axis arm only).
    bool m_TcpXDirToFront = false;
    std::array<bool, 3> m_ExtPresent{};
    std::array<bool, 3> m_ExtIndependent{true, true, true};
    // TCP shift each external axis caused in the last offset computation.
    std::array<DataTypes::Vector3, 3> m_ExtOffset{};
    // (0, 0, lz0) of a dependent axis, zero for an independent one.
    std::array<DataTypes::Vector3, 3> m_ExtBaseOffset{};
    std::array<int, 3> m_ExtDirectionAngleToY{};
    float brandTrafoZOffset = 0.0f;
    std::array<float, 9> brandTrafoJointOffsets{};
    std::array<float, 9> brandTrafoJointDirections{1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Set by the robot master before any check runs.
    double m_CycleTimeMs = 0.0;
    bool m_VirtualBoxActive = false;
    DataTypes::Vector3 m_VirtualBoxMin{};
    DataTypes::Vector3 m_VirtualBoxMax{};
    // Each allows one log line per run of violations of its check.
    bool m_LogJointLimits = true;
    bool m_LogExtLimits = true;
    bool m_LogRollover = true;
    // The same for CheckReachesTarget.
    bool m_LogMissedTarget = true;
    // A QuietProbe lives: the checks log nothing.
    bool m_Quiet = false;
    // A PoseOnly lives: no rollover check.
    bool m_PoseOnly = false;
    // Referenced state per module, copied in by the robot master every cycle.
    std::array<bool, 16> m_Referenced{};

protected:
    RobotKinematic(const RobotKinematic&) = default;
    RobotKinematic& operator=(const RobotKinematic&) = default;

    // Whether forward pose reached meets accepted within the tolerances,
    // with the misses (as ReachesTarget). Without missesWhenReached the
    // angle is left 0 where it is surely within its tolerance (the checks,
    // which report a miss only where the pose does not reach).
    bool PoseReaches(DataTypes::Matrix44 reached, const DataTypes::Matrix44& accepted, ReachCheck what,
                     double toleranceMm, double toleranceDeg, double& missMm, double& missDeg,
                     bool missesWhenReached = true) const;
    // A miss refused as CheckReachesTarget refuses it (nothing where reaches).
    void RefuseMiss(bool reaches, double missMm, double missDeg);

    // Formats of the per-joint Init lines.
    enum class JointLines {
        Arm, // "   Joint 0: Min .. Max .. MaxVel .. JointOffset .. JointDirection .."
        ArmWithAcceleration, // the same with "MaxAcc" after "MaxVel"
        Parallel, // with acceleration, wider spacing: "   Joint 0:  Min ..  Max ..   MaxVel .."
    };
    // The per-joint INFO lines of Init: robot joints in the given format and
    // the external axes present, limits as read (user format).
    void LogJointData(JointLines format) const;

    // Shared steps of the kinematic classes.
    // Constructor of an arm: type name and the first `joints` joints rotary.
    void SetUpArm(const char* kinematicType, int joints);
    // Constructor of the articulated arms (five- and six-axis, DorrinKid):
    // SetUpArm, A2 at 30 and A3 at 40 degrees (internal), and A3's offset 90,
    // so that user A3 = 0 points the forearm forward.
    void SetUpArticulatedArm(const char* kinematicType, int joints);
    // Constructor of the deltas, the cylindrical machine and the gantries:
    // type name, joint count, velocity, acceleration and acceleration
    // increment 100 for all nine slots, AccLin 1000 and AccLinInc 2000.
    void SetUpParallel(const char* kinematicType, int joints);
    // The travel limits the deltas and gantries start with: A1 and A2
    // [-5, 500], A3 [-5, 300], A4 and E1..E3 [-179.5, 179.5].
    void SetTravelLimits();
    // Init defaults of the five-joint arms and the separate joints before
    // their file is read: every slot's velocity, acceleration and limits
    // [-limit, limit], AccLin 1000 and AccLinInc 2000.
    void SetInitDefaults(float jointVelocity, float jointAcceleration, float limit);
    // Those of the five-joint arms (five-axis, DorrinKid): 20, 100 and 150,
    // with the TCP at (400, 50, 300) without rotation.
    void SetFiveJointInitDefaults();
    // Start of Init: the base's Init, then the blank line and the header
    // "<label> <name> / <type>  - Kinematic Data: ".
    void BeginArmInit(const char* label, const std::string& robotName, const std::string& robotType,
                      const std::string& robotFile, int velocitySetting);
    // Init of the deltas and the cylindrical machine: BeginArmInit, the TCP
    // pointing down at (0, 0, 300), read(); with fourthAxis "Fourth Axis is
    // available" or "... is NOT available" (the orientation can be set only
    // with it); the joint lines (Parallel); the limits to internal format;
    // prepare() when given (its exception leaves Init); a closing blank line.
    void InitParallel(const char* label, const std::string& robotName, const std::string& robotType,
                      const std::string& robotFile, int velocitySetting, const std::function<void()>& read,
                      const bool* fourthAxis, const std::function<void()>& prepare);
    // [tick] End of an inverse solution: E1..E3 from the caller's joints as
    // given, then the joint checks.
    void CheckSolution(JointArray& solution, const JointArray& joints);

private:
    // NearestBranchInLimits wherever its quick case does not decide.
    double NearestBranchSearched(int slot, double angleDeg) const;
    // CheckNAN's refusal of the first joint that is no number, if any.
    void RefuseNAN(const JointArray& joints) const;
    // CheckJoints after the velocities: the limit and rollover checks.
    void CheckJointLimitsAndRollover(const JointArray& joints);
    // CheckPoseReaches wherever its quick case does not decide.
    void CheckPoseReachesFully(const DataTypes::Matrix44& reached, const DataTypes::Matrix44& accepted, ReachCheck what,
                               double toleranceMm, double toleranceDeg);
    // A solution that reaches its target: the next miss is logged again.
    void NoteReached()
    {
        if (!m_Quiet)
            m_LogMissedTarget = true;
    }
};

// In line below: each inverse solution runs them, and the arms' solutions
// take them into their own code.

// The squared Frobenius distance of two rotations at or below which the
// angle between them is surely within toleranceDeg (sin x >= x - x³/6, with
// a part in a billion to spare); below 0 for a tolerance it does not serve.
inline double SureRotationDistanceSquared(double toleranceDeg)
{
    if (!(toleranceDeg > 0.0 && toleranceDeg < 90.0))
        return -1.0;
    const double half = toleranceDeg * (3.14159265358979323846 / 360.0);
    const double sine = half - half * half * half / 6.0;
    return 8.0 * sine * sine * (1.0 - 1e-9);
}

// The squared distance of the positions of two poses.
inline double PositionMissSquared(const DataTypes::Matrix44& reached, const DataTypes::Matrix44& accepted)
{
    double position = 0.0;
    for (int r = 0; r < 3; ++r)
        position += std::pow(static_cast<double>(reached(r, 3)) - accepted(r, 3), 2);
    return position;
}

// The squared Frobenius distance of the rotations of two poses.
inline double RotationDistanceSquared(const DataTypes::Matrix44& reached, const DataTypes::Matrix44& accepted)
{
    double distance = 0.0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            distance += std::pow(static_cast<double>(reached(r, c)) - accepted(r, c), 2);
    return distance;
}

inline void RobotKinematic::CheckSolution(JointArray& solution, const JointArray& joints)
{
    solution[6] = joints[6];
    solution[7] = joints[7];
    solution[8] = joints[8];
    CheckJoints(solution);
}

inline void RobotKinematic::CheckNAN(const JointArray& joints) const
{
    bool any = false;
    for (const float joint : joints)
        any |= std::isnan(joint);
    if (any)
        RefuseNAN(joints);
}

inline void RobotKinematic::CheckJoints(const JointArray& joints)
{
    CheckNAN(joints);
    for (std::size_t j = 0; j < joints.size(); ++j)
        m_LastJointVel[j] = static_cast<float>(static_cast<double>(joints[j] - m_Joints[j]) / m_CycleTimeMs * 1000.0);
    if (!skipLimitChecks)
        CheckJointLimitsAndRollover(joints);
}

inline void RobotKinematic::CheckPoseReaches(const DataTypes::Matrix44& reached, const DataTypes::Matrix44& accepted,
                                             ReachCheck what, double toleranceMm, double toleranceDeg)
{
    // Nearly always the pose, within the position's tolerance and surely
    // within the angle's (PoseReaches' quick case).
    if (what == ReachCheck::Pose && std::sqrt(PositionMissSquared(reached, accepted)) <= toleranceMm &&
        RotationDistanceSquared(reached, accepted) <= SureRotationDistanceSquared(toleranceDeg)) {
        NoteReached();
        return;
    }
    CheckPoseReachesFully(reached, accepted, what, toleranceMm, toleranceDeg);
}

inline double RobotKinematic::NearestBranchInLimits(int slot, double angleDeg) const
{
    // The committed joint within 179 degrees of a moderate angle: the angle
    // in the committed joint's own turn is the nearest by far, and it is
    // the value the search computes (angle + 0 ahead of the committed
    // joint, angle - 360 + 360 behind it, roundings included).
    const auto s = static_cast<std::size_t>(slot);
    const double apart = m_Joints[s] - angleDeg;
    if (std::fabs(apart) <= 179.0 && std::fabs(angleDeg) < 1e6) {
        const double nearest = apart >= 0.0 ? angleDeg + 0.0 : (angleDeg - 360.0) + 360.0;
        if (nearest >= m_MinMax[s][0] && nearest <= m_MinMax[s][1])
            return nearest;
    }
    return NearestBranchSearched(slot, angleDeg);
}

} // namespace Kinematic
} // namespace Zorvan
