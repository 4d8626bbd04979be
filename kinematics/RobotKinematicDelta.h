#pragma once
// What the three delta robots share (RobotKinematicDeltaLinear,
// RobotKinematicDeltaRot, RobotKinematicDelta2Linear): an effector that
// keeps its orientation with the tool pointing down (each class's own fixed
// flange rotation), an optional fourth axis, the travel defaults, and Init
// around the class's own part of the robot file and the points it derives
// from the dimensions.
//
// Robot file (root "Robot"), read by Init (the class's own elements between
// Kinematic and the velocities):
//   Kinematic          FourthAxis, the class's dimensions
//   ...                the class's own elements
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n],
//   CartVelocities[n], CartAccelerations[n]

#include "kinematics/RobotKinematic.h"

namespace Zorvan::Kinematic {

class RobotFile;

class RobotKinematicDelta : public RobotKinematic {
public:
    ~RobotKinematicDelta() override;

    // The Init lines of the parallel kinematics (InitParallel) around
    // ReadIniFile, then PrepareKinematic also after a failed read, so that
    // the derived points follow the dimensions in force. PrepareKinematic's
    // exception leaves Init.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
              int velocitySetting) override;
    // The diagonal of the flange's fixed rotation, the one the forward
    // kinematics give: motion commands put it into their targets, and a
    // planner handed any other would plan a turn the arm never makes.
    DataTypes::Vector3 GetDefaultOrientation() const override;

    // The file, its Kinematic with FourthAxis, the class's own sections, the
    // velocity elements. False when reading stopped at a failure (already a
    // serious fail); values read before stay.
    bool ReadIniFile(const std::string& path);
    // [setup] The points the class derives from its dimensions.
    virtual void PrepareKinematic() = 0;

    bool FourthAxis = false;

protected:
    // initLabel starts the Init header; with fourthAxisLine Init logs
    // whether the fourth axis is there, which sets m_HasOrientation;
    // jointsWithFourth is the joint count with it; flangeDiagonal is the
    // diagonal of the flange's rotation (tool pointing down).
    RobotKinematicDelta(const char* kinematicType, int joints, const char* initLabel, bool fourthAxisLine,
                        int jointsWithFourth, const DataTypes::Vector3& flangeDiagonal);
    RobotKinematicDelta(const RobotKinematicDelta&) = default;

    // [tick] The flange pose at a flange point (base frame), in the fixed
    // rotation: what the forward kinematics give before a fourth axis turns it.
    DataTypes::Matrix44 FlangeAt(const DataTypes::Vector3& point) const;

    // [setup] The class's dimensions from Kinematic and its sections of the file;
    // false after the report of the first failure.
    virtual bool ReadSections(const RobotFile& file, const tinyxml2::XMLElement& robot,
                              const tinyxml2::XMLElement& kinematic) = 0;

private:
    const char* m_InitLabel;
    bool m_FourthAxisLine;
    int m_JointsWithFourth;
    DataTypes::Vector3 m_FlangeDiagonal;
};

} // namespace Zorvan::Kinematic
