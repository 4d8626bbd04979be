#pragma once
// The kinematic of a wheeled mobile platform: geometry, velocity limits,
// wheel CAN ids, collision-stop thresholds and mission gains from the
// platform file; the jog and mission commands scaled to velocities and
// smoothed by moving averages; the accumulated wheel joint targets the
// hardware protocol sends; and two poses, the odometry integrated from the
// commanded motion and the pose reconstructed from the measured wheel
// positions. The drives (PlatformKinematicDifferential,
// PlatformKinematicMecanum) add the wheel equations.
//
// Units: commands in mm/s and deg/s, wheel values in degrees of wheel
// rotation, poses in metres and radians.
//
// The hardware layer reads only the inline wheel configuration below
// (CountPlatformAxes, GetCanId, m_GearScale) and so links no platform
// library.
//
// Threads: Init and the wheel configuration [setup]; the per-cycle calls
// [tick] (no lock, no allocation); ResetLastJoints and ResetOdometry [tick],
// or a front end while the robot master holds its cycle lock. The class
// takes no lock of its own.

#include "core/FilterAverage.h"
#include "core/Pose.h"
#include "platform/CollisionOverrides.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Zorvan {
class SensorMaster;
}

namespace Zorvan::MobilePlatform {

class PlatformKinematic {
public:
    virtual ~PlatformKinematic();
    PlatformKinematic(const PlatformKinematic&) = delete;
    PlatformKinematic& operator=(const PlatformKinematic&) = delete;

    // [setup] Reads the platform file of that platform name (path:
    // PlatformFilePath) and keeps the hub and the cycle time. 0 when read;
    // 2 to 6 for a missing, unreadable or incomplete file (the serious-fail
    // reason is set). type is not used.
    virtual int Init(const std::string& type, SensorMaster* sensors, const std::string& file, float cycleTimeMs) = 0;
    // Wheel values (degrees, or degrees per second) for a motion vx, vy (mm)
    // and omega (degrees).
    virtual std::array<float, 4> InvKin(float vx, float vy, float omega) = 0;
    // [tick] Moves the wheel targets and the odometry by one cycle of the
    // smoothed command (mm/s, deg/s).
    virtual void MovePlatform(float vx, float vy, float omega, bool ignoreCollision) = 0;
    // [tick] Integrates the measured wheel positions (degrees) into the
    // reconstructed pose.
    virtual void ReconstructPoseFromTics(std::array<float, 4> tics) = 0;
    // [tick] Factor on the mission's published velocities (1: none).
    virtual float GetCollisionOverride() = 0;
    // The motion (mm, radians) of four wheel increments (degrees).
    virtual DataTypes::Pose FwdKin(std::array<float, 4> wheels) = 0;

    // ---- Wheel configuration (inline: the hardware layer reads it) -----

    // [setup] CAN id of wheel i, low 8 bits; std::out_of_range when i is
    // not below the number of wheels (a negative i fails the same check).
    int GetCanId(int i) const { return m_CanIds.at(static_cast<std::size_t>(i)) & 0xFF; }
    // [setup] Same range check as GetCanId.
    void SetCanIDs(int i, unsigned char id) { m_CanIds.at(static_cast<std::size_t>(i)) = id; }
    // [setup] 2 (differential) or 4 (mecanum).
    unsigned CountPlatformAxes() const { return static_cast<unsigned>(m_CanIds.size()); }

    // ---- Per-cycle operations [tick] ------------------------------------

    // Jog command: forward, sideways and rotation in percent (clamped to
    // -100..100), scaled by the override in percent (clamped to 0..100).
    // Any value that is not finite makes the whole command 0.
    void JogPlatform(float x, float y, float rotation, float overridePercent);
    // Mission command: fractions of the maximum velocities (each clamped to
    // -1..1); any value that is not finite makes the whole command 0.
    void JogPlatformVelocities(std::array<float, 3> fractions);
    // One cycle: the mission command when mission, else the jog command,
    // through the moving averages into MovePlatform; both commands are
    // then cleared, so a command acts in the cycle it was written. While
    // the collision scans are lost (ScansLost) the command is 0, so the
    // platform brakes along the averages' ramp.
    void UpdatePlatform(bool mission, bool ignoreCollision);
    // Copies the targets of the configured wheels; other entries untouched.
    void GetJoints(std::array<float, 4>& out) const;
    // Copies the odometry pose and counts the metres travelled into system
    // variable 19 (at most one per call).
    void GetPoseOdo(DataTypes::Pose& out);
    void GetPoseReconstructed(DataTypes::Pose& out) const { out = m_PoseReconstructed; }
    // Wheel joint targets and last wheel positions := wheels (robot reset).
    void ResetLastJoints(const std::array<float, 4>& wheels);
    // The reconstructed pose := zero; the odometry pose stays.
    void ResetOdometry();
    // Heading (normalised), x and y of both poses := those of p; z stays.
    void UpdatePoseToSensorPose(DataTypes::Pose p);
    // How much the ramp of the smoothed command lets each wheel's turn per
    // cycle change from one cycle to the next while the platform brakes
    // from its full velocities to rest (degrees): each average's mean falls
    // by at most its full command over its window in one cycle.
    std::array<double, 4> WheelRampChange();
    // The longest the ramp takes from any velocity to rest: the widest
    // average's window of cycles, in seconds.
    double RampSeconds() const;

    // ---- Configuration read by other components [any, after Init] -------

    // {outer, inner} collision-stop distances in metres, each including half
    // the platform length. Before the file's CollisionStop step was reached
    // (a failed Init): the defaults 0.6 and 0.3 plus half the length.
    std::array<float, 2> GetCollisionThreshold() const;
    // kP_ori, kI_ori, kP_pos, kI_pos.
    void GetMissionControlParams(double& kPOri, double& kIOri, double& kPPos, double& kIPos) const;
    // The per-wheel tic values truncated to whole numbers (never written).
    void GetWheelTics(std::vector<float>& out) const;
    const std::string& GetRobotName() const { return m_RobotName; }
    const std::string& GetRobotType() const { return m_RobotType; }
    const std::string& GetKinematicType() const { return m_KinematicType; }

    float GetCycleTimeMs() const { return m_CycleTimeMs; }
    float GetMaxForward() const { return m_MaxForward; }
    float GetMaxLateral() const { return m_MaxLateral; }
    float GetMaxRotation() const { return m_MaxRotation; }
    float GetWheelRadius() const { return m_WheelRadius; }
    float GetPlatformWidth() const { return m_PlatformWidth; }
    float GetPlatformLength() const { return m_PlatformLength; }
    float GetWheelCircumference() const { return m_WheelCircumference; }
    float GetTurnCircumference() const { return m_TurnCircumference; }

    // "GearScale" of the platform file: the gear ratio of every wheel axis,
    // read directly by the hardware protocols.
    float m_GearScale = 0.0f;
    // Set by the robot master's reset once the measured wheel positions are
    // the starting point of the reconstruction.
    bool m_TicsValid = false;

    // Where the platform of that name keeps its file: Data/MobilePlatforms/
    // <name>/<name>.xml below the state object's root path (".xml" always
    // appended).
    static std::string PlatformFilePath(const std::string& name);

protected:
    // [tick] Each wheel's speed (degrees per second) at the platform
    // velocity vx, vy (mm/s) and omega (deg/s), as MovePlatform turns the
    // wheels; none without wheel equations.
    virtual std::array<double, 4> WheelSpeeds(double /*vx*/, double /*vy*/, double /*omega*/) { return {}; }
    // [tick] True while the drive limits by collision factors whose scans
    // stopped coming (and collisions are not ignored).
    virtual bool ScansLost(bool /*ignoreCollision*/) { return false; }
    // [tick] The factors in force after measured: a drop (an obstacle) at
    // once, a rise (an obstacle gone) along the ramp of its axis (one
    // average window from 0 to 1), stale factors held as they were (the
    // command brakes instead). Ignored collisions count as free.
    CollisionOverrides FollowFactors(const CollisionOverrides& measured);
    void ReleaseFactors() { m_AppliedFactors = CollisionOverrides{}; }
    // A platform of wheelCount wheels, all with CAN id 0.
    explicit PlatformKinematic(unsigned wheelCount);

    // The kinematic sections of the platform file, read by the drives in
    // their own order (PlatformKinematicFile.cpp). Each value is stored as
    // soon as it is read; a failure logs its FATAL line, sets its serious-
    // fail reason and returns its status (0: read).
    enum class Drive { Differential, Mecanum };
    // Checks and parses the file (statuses 2 and 3).
    static int LoadPlatformFile(const std::string& path, tinyxml2::XMLDocument& document);
    // The root element (status 4 when missing), then the kind's sections in
    // its order; 0 when everything required was read.
    int ReadSections(const tinyxml2::XMLDocument& document, Drive kind);
    int ReadDrive(const tinyxml2::XMLElement& root, Drive kind);
    void ReadVelocities(const tinyxml2::XMLElement& root, Drive kind);
    int ReadCanIds(const tinyxml2::XMLElement& root);
    void ReadCollisionStop(const tinyxml2::XMLElement& root);
    void ReadMissionControl(const tinyxml2::XMLElement& root);
    // The INFO lines after a successful read, then the circumferences.
    void FinishRead(Drive kind);

    // Both poses are integrated in double precision and published as the
    // float poses after every step: a float heading drifted 5e-5 rad per
    // turn of the platform.
    struct PlanarPose {
        double x = 0.0;
        double y = 0.0;
        double heading = 0.0;
    };
    static void Publish(const PlanarPose& from, DataTypes::Pose& to);

    // Adds the wheel increments of the configured wheels to the targets;
    // false, and no target changed, when one would leave the float range
    // or is not a number (a platform file with absurd dimensions).
    bool AddToJoints(const std::array<float, 4>& increments);
    // The odometry step of both drives: (dx, dy) mm rotated by the
    // end-of-cycle heading, the heading advanced by dThetaDeg.
    void IntegrateOdometry(double dx, double dy, double dThetaDeg);
    // The reconstruction step of both drives: (sx, sy) mm rotated by
    // rotation (radians) and subtracted, the heading advanced by
    // dHeadingRad.
    void SubtractReconstructed(double sx, double sy, double rotationRad, double dHeadingRad);

    float m_CycleTimeMs = 0.0f;
    DataTypes::FilterAverage m_FilterVx{30};
    DataTypes::FilterAverage m_FilterVy{50};
    DataTypes::FilterAverage m_FilterOmega{30};
    std::string m_RobotName;
    std::string m_RobotType;
    std::string m_KinematicType;
    // Accumulated in double and handed out as float: summed in float, the
    // targets lost 1e-4 of every turn against the odometry.
    std::array<double, 4> m_Joints{};
    std::array<float, 4> m_LastTics{};
    std::array<float, 3> m_JogCommand{};
    std::array<float, 3> m_MissionCommand{};
    DataTypes::Pose m_PoseOdo;
    DataTypes::Pose m_PoseReconstructed;
    PlanarPose m_OdoExact; // m_PoseOdo in double
    PlanarPose m_ReconstructedExact; // m_PoseReconstructed in double
    std::vector<float> m_WheelTics;
    std::vector<int> m_CanIds;
    DataTypes::Pose m_LastDistancePose;
    float m_DistanceRemainder = 0.0f;
    float m_MaxForward = 0.5f; // m/s
    float m_MaxLateral = 0.1f; // m/s
    float m_MaxRotation = 30.0f; // deg/s
    float m_WheelRadius = 76.2f; // mm
    float m_PlatformWidth = 271.14f; // mm
    float m_PlatformLength = 363.0f; // mm
    float m_TurnCircumference = 100.0f; // mm
    float m_WheelCircumference = 100.0f; // mm
    std::array<float, 2> m_CollisionThreshold{}; // {outer, inner} m
    CollisionOverrides m_AppliedFactors; // the tick's own
    bool m_CollisionThresholdRead = false;
    double m_kP_ori = 1.0;
    double m_kP_pos = 1.0;
    double m_kI_ori = 0.0;
    double m_kI_pos = 0.0;
};

} // namespace Zorvan::MobilePlatform
