#pragma once
// Relative: moves the robot by an offset from where the motion starts, by
// joint offsets (MoType "joint", motion type 0), by a Cartesian offset seen
// in a user frame ("cartbase") or along and about the tool's own axes
// ("carttool", also any other MoType), both of motion type 1. The program
// offsets are not applied. The start of the last planning is remembered, so
// that a paused program that is continued ends where the interrupted motion
// would have ended; a later pass (a loop) starts from where the robot is.
//
// Element: Relative Nr acc (50) smooth (20) AbortCondition (required)
//          MoType (required; compared lower-cased) UserFrame (empty: "#base");
//          joint: a1..a6 e1..e3 velPercent (0); otherwise x y z A B C
//          e1..e3 vel (0, mm/s). Missing offsets are 0.
//
// Threads: [setup] construction and ReadXML; [path thread]
// GetTargetPosition (the kinematic clone is used only there); [tick]
// EvaluateAbortCondition; the resume operations from the interpreter's
// threads (the flag is atomic, the remembered start belongs to the path
// thread).

#include "programs/commands/Command.h"
#include "programs/commands/CommandCondition.h"

#include "core/Vector3.h"
#include "kinematics/RobotKinematic.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

namespace Zorvan::Programs {

class CommandRelative : public MotionCommand {
public:
    std::vector<const char*> FiniteAttributes() const override
    {
        return {"x",  "y",  "z",  "a",  "b",  "c",   "a1",         "a2",  "a3",    "a4",
                "a5", "a6", "e1", "e2", "e3", "vel", "velPercent", "acc", "smooth"};
    }
    bool PrepareConditions(std::string& error) override { return m_AbortEvaluator.Prepare(m_AbortCondition, error); }
    enum RelMoType : int { joint = 0, cartbase = 1, carttool = 2 };

    // The reader's form: base mode until the element is read, offsets 0.
    CommandRelative(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                    const std::string& userFrame, std::unique_ptr<Kinematic::RobotKinematic> kinematic);
    // A joint-mode motion by the nine joint offsets, frame "#base".
    CommandRelative(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                    const std::array<float, 9>& jointOffsets, std::unique_ptr<Kinematic::RobotKinematic> kinematic);
    // A Cartesian motion by position (mm) and orientation (A, B, C in
    // degrees) and the external offsets; type joint throws std::logic_error.
    CommandRelative(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                    const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                    std::array<float, 3> externals, RelMoType type, const std::string& userFrame,
                    std::unique_ptr<Kinematic::RobotKinematic> kinematic);
    ~CommandRelative() override;

    void StoreStateForResume() override {}
    void RestoreStateForResume() override { m_ResumeRequested.store(true); }
    void ClearStateForResume() override { m_ResumeRequested.store(false); }
    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    MotionType GetMotionType() const override { return m_MoType == joint ? JOINT : CARTESIAN; }
    // The start plus the offset; base mode throws the registry's error for
    // an unknown frame. No inverse kinematics: a Cartesian target keeps the
    // start's robot joints until the path generator solves them.
    void GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel, float& velPercent,
                           float& acc, float& smooth) override;
    int EvaluateAbortCondition(int cycleMs, DataTypes::RobotState* state) override;

    // Without an orientation axis the rotation diagonal becomes the
    // kinematic's default orientation (the other elements stay); the
    // translation along base directions the robot cannot move becomes 0.
    void EliminateNonExistentOrientation(DataTypes::Matrix44& m) const;

    std::array<float, 9>* m_ProgramJointOffset;
    std::array<float, 6>* m_ProgramCartOffset;
    std::string m_AbortCondition = "false";
    RelMoType m_MoType = cartbase;
    // tcp translation x, y, z; a, b, c the angles; targetJointPos the joint
    // offsets a1..a6, e1..e3.
    DataTypes::RobotState m_Offset;
    std::string m_UserFrame;
    std::atomic<bool> m_ResumeRequested{false};
    bool m_StartStored = false;
    std::array<float, 9> m_StoredStartJoints{};
    DataTypes::Matrix44 m_StoredStartTcp;
    std::unique_ptr<Kinematic::RobotKinematic> m_Kinematic;

private:
    CommandCondition m_AbortEvaluator;
};

} // namespace Zorvan::Programs
