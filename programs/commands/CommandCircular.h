#pragma once
// Circular: a Cartesian arc (motion type 1) from where the previous motion
// ends through a helper point to an end point, or a given angle along the
// circle through those three points. The geometry is a CircleParameters
// computed at planning time and shared with the path generator's arc
// element, which writes back the angle reached; a paused arc is resumed
// on the same circle from that angle.
//
// Element (every attribute required except UserFrame): AbortCondition Nr
//   vel acc smooth UserFrame useAngle angle Source; numerical: p1x p1y p1z
//   (helper) p2x p2y p2z (end) a b c (lower case) e1 e2 e3; Source
//   "variable": VariableHelperName VariableEndName (read when planned).
//
// The points and the orientation are given in the user frame; they are
// turned into base coordinates first, then the directions and the
// orientation the robot does not have are removed.
//
// Threads: [setup] construction and ReadXML; [path thread]
// GetTargetPosition and GetCircle; [tick] EvaluateAbortCondition; the
// resume operations from the interpreter's thread. m_CircleMutex guards
// the two circle pointers and the resume request against each other.

#include "programs/commands/CircleParameters.h"
#include "programs/commands/Command.h"
#include "programs/commands/CommandCondition.h"

#include "kinematics/RobotKinematic.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>

namespace Zorvan::Programs {

class CommandCircular : public MotionCommand {
public:
    bool PrepareConditions(std::string& error) override { return m_AbortEvaluator.Prepare(m_AbortCondition, error); }
    // The text argument (the reader's default frame) is not used: the
    // frame is "#base" until the element names one.
    CommandCircular(const std::string& userFrame, std::unique_ptr<Kinematic::RobotKinematic> kinematic);
    ~CommandCircular() override;

    // A new run has no arc yet: one paused before its first planning
    // resumes by planning from where the arm stands, not on the last run's.
    void Init() override;
    void StoreStateForResume() override;
    void RestoreStateForResume() override;
    void ClearStateForResume() override;
    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    MotionType GetMotionType() const override { return CARTESIAN; }
    // Computes m_Circle from the start and writes the end of the arc with
    // the target orientation and E1..E3 into *target. Throws for an unknown
    // frame, undefined variables and circles that cannot be built.
    void GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel, float& velPercent,
                           float& acc, float& smooth) override;
    int EvaluateAbortCondition(int cycleMs, DataTypes::RobotState* state) override;

    // The angle form (m_Angle) when m_UseAngle, else the three-point form.
    std::shared_ptr<CircleParameters> CalculateCircleParameters(const DataTypes::Vector3& start,
                                                                const DataTypes::Vector3& helper,
                                                                const DataTypes::Vector3& end) const;
    // Components along directions the robot cannot move become 0.
    void EliminateNonExistentDirection(DataTypes::Vector3& p) const;
    // Without an orientation axis: the A, B, C of the kinematic's default
    // orientation.
    void EliminateNonExistentOrientation(DataTypes::Vector3& abc) const;
    // The circle of the last planning, for the path generator.
    std::shared_ptr<CircleParameters> GetCircle() const;
    // A resume restored and not yet consumed by a planning.
    bool IsResumeRequested() const;

    bool m_SourceIsVariable = false;
    DataTypes::Vector3 m_HelperPoint{};
    DataTypes::Vector3 m_TargetPoint{};
    DataTypes::Vector3 m_Orientation{}; // A, B, C in degrees
    std::array<float, 3> m_Externals{};
    std::string m_VariableHelperName = "Position1";
    std::string m_VariableEndName = "Position2";
    std::string m_UserFrame;
    bool m_UseAngle = false;
    double m_Angle = 0.0; // degrees
    std::string m_AbortCondition = "false";
    std::array<float, 9> m_StoredJoints{};
    DataTypes::Vector3 m_StoredOrientation{}; // base frame, degrees
    std::unique_ptr<Kinematic::RobotKinematic> m_Kinematic;

private:
    mutable std::mutex m_CircleMutex;
    // Guarded by m_CircleMutex.
    std::shared_ptr<CircleParameters> m_Circle;
    bool m_ResumeRequested = false;
    std::shared_ptr<CircleParameters> m_ResumeCircle;

    CommandCondition m_AbortEvaluator;
};

} // namespace Zorvan::Programs
