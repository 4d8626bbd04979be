#pragma once
// What the Linear and JointToCart commands share: a Cartesian pose (x, y, z
// in mm, A, B, C in degrees, E1..E3) in a user frame, given as attributes
// or by a position variable, read from the same attributes and turned into
// a base pose each time the path generator asks for the target. The
// interpreter's program offsets are added to the base pose (x, y, z to the
// translation, a, b, c to the angles) and its joint offsets E1..E3 to the
// external axes.
//
// Element: Nr, the velocity (class's attribute), acc, smooth,
//          AbortCondition (required), UserFrame (empty: "#base"),
//          Source ("numerical" default or "variable", any letter case),
//          x y z a b c e1 e2 e3 (lower case; numerical) or VariableName
//          (variable, required).
//
// Threads: [setup] construction and ReadXML; [path thread] the target;
// [tick] EvaluateAbortCondition.

#include "programs/commands/Command.h"
#include "programs/commands/CommandCondition.h"

#include "core/Matrix44.h"
#include "core/RobotState.h"
#include "core/Vector3.h"

#include <array>
#include <string>

namespace Zorvan::Programs {

class CommandCartesianTarget : public MotionCommand {
public:
    std::vector<const char*> FiniteAttributes() const override
    {
        return {"x", "y", "z", "a", "b", "c", "e1", "e2", "e3", "vel", "velPercent", "acc", "smooth"};
    }
    bool PrepareConditions(std::string& error) override { return m_AbortEvaluator.Prepare(m_AbortCondition, error); }
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    int EvaluateAbortCondition(int cycleMs, DataTypes::RobotState* state) override;

    std::array<float, 9>* m_ProgramJointOffset;
    std::array<float, 6>* m_ProgramCartOffset;
    std::string m_AbortCondition = "false";
    std::string m_Source = "numerical";
    std::string m_VariableName;
    std::string m_UserFrame;
    // What of a robot state the command keeps (a long program holds
    // thousands of them): the TCP matrix, A, B, C and the joints.
    struct TargetPose {
        DataTypes::Matrix44 tcp;
        std::array<float, 9> targetJointPos{};
        float a = 0.0f;
        float b = 0.0f;
        float c = 0.0f;

        // As a robot state's: the angles, and the matrix's rotation from them.
        void SetABC(float newA, float newB, float newC);
        // A robot state holding the pose, everything else as a fresh one's.
        DataTypes::RobotState State() const;
    };
    // The given pose: tcp translation and rotation, a, b, c, E1..E3 in
    // targetJointPos[6..8].
    TargetPose m_Target;

protected:
    CommandCartesianTarget(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                           const std::string& userFrame);

    // [setup] The class's names in its texts ("Linear", "JointToCart").
    virtual const char* ElementName() const = 0;
    // [setup] The velocity attribute ("vel", "velPercent") and where it goes.
    virtual const char* VelocityAttribute() const = 0;
    virtual void StoreVelocity(float velocity) = 0;
    // [setup] The INFO lines after a successful read.
    virtual void LogNumerical(int nr) const = 0;
    virtual void LogVariable(int nr) const = 0;

    // [path thread] Writes the target into *target as a base pose
    // (translation and A, B, C with the rotation) plus the program offsets:
    // from the variable (its whole state), or from m_Target (the whole of
    // it when wholeTarget, else only its E1..E3). Throws for an unknown
    // frame, a missing variable or one that is not a position, and for a
    // pose that is not finite, given or as computed: std::runtime_error
    // "NAN value in Cartesian position in X" (Y, Z, A, B, C), the
    // kinematic's "NAN value in joint position in E1" (E2, E3). A motion
    // to such a place has no length and would end at once, as if made.
    void WriteBaseTarget(DataTypes::RobotState* target, bool wholeTarget, DataTypes::Vector3& position,
                         DataTypes::Vector3& abc) const;
    // Fills m_Target from a pose and external axes.
    void SetTargetPose(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                       const std::array<float, 3>& externals);

private:
    CommandCondition m_AbortEvaluator;
};

} // namespace Zorvan::Programs
