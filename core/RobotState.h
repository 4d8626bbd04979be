#pragma once
// The snapshot of the whole robot that the control cycle builds every cycle
// and hands by value to every consumer (interpreters, kinematics, servers,
// display, persistent position variables). A flat record of fixed-size
// arrays: copying it allocates nothing while its three texts stay short
// (within the string's small-buffer size, 15 characters here).
//
// Joint arrays: A1..A6 = 0..5, E1..E3 = 6..8. Module arrays follow the
// hardware protocol's module order (robot, external, tool, platform axes).
// Not synchronised: share it only under the owner's lock, work on copies.

#include "core/JointErrorCode.h"
#include "core/Matrix44.h"
#include "core/Pose.h"

#include <array>
#include <string>

namespace DataTypes {

struct RobotState {
    Matrix44 tcp; // TCP pose in base coordinates (mm)
    std::array<float, 9> targetJointPos{}; // commanded joints (deg or mm)
    std::array<float, 9> actualJointPos{}; // measured joints
    std::array<float, 9> setpointJointPos{}; // path generation set-points
    std::array<float, 9> setpointJointVel{}; // velocity set-points (6..8 also E1..E3 in velocity mode)
    std::array<float, 9> savedJointVel{}; // E1..E3 velocities saved while a program runs
    std::array<float, 9> setpointJointAcc{}; // acceleration set-points
    std::array<float, 3> targetToolAxes{};
    std::array<float, 3> actualToolAxes{};
    std::array<float, 4> targetPlatformAxes{};
    std::array<float, 4> actualPlatformAxes{};
    std::array<float, 4> reservedAxisValues{}; // no writer; copied and compared
    Pose platformPoseMap; // pose in the navigation map
    Pose platformPose; // current platform pose
    Pose platformPoseOdometry; // pose from odometry
    std::array<float, 3> platformVelocity{};
    std::array<Zorvan::Hardware::JointErrorCode, 16> jointErrorCodes{};
    std::array<float, 16> temperatureBoard{}; // degrees Celsius per module
    std::array<float, 16> temperatureMotor{};
    std::array<bool, 64> dIns{};
    std::array<bool, 64> dOuts{};
    std::array<bool, 100> gSigs{};
    std::array<double, 4> reservedValues{}; // no writer; copied and compared
    float cartesianVelocity = 0.0f; // TCP speed, mm/s
    float velocityOverride = 0.0f; // percent
    std::string hardwareStateString = "n/a";
    std::string previousHardwareStateString; // as of the cycle's last change check
    int kinematicState = 0; // Zorvan::Kinematic::KinematicState
    int supplyVoltage = 0;
    int currentAll = 0;
    std::array<int, 16> jointCurrents{};
    int eStop = 0;
    float temperatureCPU = 0.0f; // degrees Celsius
    bool allReferenced = false;
    std::array<bool, 16> moduleReferenced{};
    // The robot can be commanded along Cartesian x, y, z: the control cycle
    // fills them every cycle from the kinematic's move directions.
    std::array<bool, 3> cartesianAxisAvailable{};
    int programCommandIndex = 0; // -1 when there is none
    int programIndex = 0;
    int programState = 0; // 1 running, 2 holding a command, else 0
    int reservedProgramValue = 0; // no writer; sent by the status display
    std::string programName;
    float a = 0.0f; // TCP orientation in degrees, kept in step with tcp
    float b = 0.0f;
    float c = 0.0f;

    // Rotation block of tcp from a, b, c; the translation stays.
    void UpdateMatrixFromABC();
    // a, b, c from the rotation block of tcp.
    void UpdateABC();
    // Stores the angles, then UpdateMatrixFromABC.
    void SetABC(float a, float b, float c);

    // Every member in declaration order, exactly: no tolerance, a NaN is
    // never equal, 0 equals -0, texts by content.
    bool operator==(const RobotState& other) const = default;
};

} // namespace DataTypes
