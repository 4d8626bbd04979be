#pragma once
// The base of every robot program command and its three families.
//
// A command is built for one program element on the thread that loads the
// program ([setup]: constructor, ReadXML, SetMotionLimits, the
// links), then driven by its interpreter: logic commands are evaluated on
// the control cycle ([tick] EvaluateLogic), motion commands are asked on
// the cycle whether to break off ([tick] EvaluateAbortCondition) and by
// the path generator on its own thread for their target ([path thread]
// GetTargetPosition), external-motion commands write the cycle's pose
// themselves ([tick] InterpolateExternalPath).
//
// Result codes of EvaluateLogic, EvaluateAbortCondition and
// InterpolateExternalPath: 0 or more the next command index, -1 stay on the
// command, -2 end of the (sub)program, -11 and below call program
// n = -10 - code, -3 to -10 are kept like -1.
//
// Commands hold no lock: the program memory locks itself, the robot state
// handed in belongs to the calling thread for the call.

#include "core/MotionLimits.h"
#include "core/RobotState.h"

#include <array>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

namespace Zorvan::Kinematic {
class RobotKinematic;
}

namespace Zorvan::Programs {

class IPO;
class InterpreterControl;
class MemoryPosition;
class ProgramMemory;

class Command {
public:
    // Control-flow links before the reader fills them.
    static constexpr int NOT_LINKED = -42;
    static constexpr int END_OF_PROGRAM = -2;
    static constexpr int STAY = -1;

    // What a result code asks of the interpreter.
    static constexpr bool EndsProgram(int code) { return code == END_OF_PROGRAM; }
    static constexpr bool StaysOnCommand(int code) { return code == STAY || (code <= -3 && code >= -10); }
    // The program n that code -10 - n calls (n of 1 or more), else 0.
    static constexpr int CalledProgram(int code) { return code <= -11 ? -10 - code : 0; }

    Command() = default;
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // [setup] Reads "Disabled", then the element's own attributes. A
    // disabled element leaves the command invalid with an ERROR line; a
    // missing element too.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet);
    // [setup] The robot's limits: the interpreter's copy, taken when the
    // program is loaded (a loaded program keeps them).
    void SetMotionLimits(const DataTypes::MotionLimits& limits);
    // [setup] The interpreter that owns the command, its program memory and
    // what the flow commands ask of it; any may be null.
    void SetInterpreter(IPO* ipo, ProgramMemory* memory, InterpreterControl* control);

    // [front end, tick] Prepares a new run of the program: sets m_FirstCall.
    virtual void Init();
    // [front end, tick] Progress of an interrupted command (circular motions keep their arc).
    virtual void StoreStateForResume() {}
    virtual void RestoreStateForResume() {}
    virtual void ClearStateForResume() {}
    // [any] One line for logs and error texts.
    virtual std::string ToString() const = 0;
    // [setup] A Case (isDefault false) or DefaultCase element of an open
    // switch; the base takes every case.
    virtual bool ReadXMLforCase(tinyxml2::XMLElement* element, bool quiet, bool isDefault);
    // [setup] The element's own attributes (ReadXML calls it); quiet
    // suppresses the INFO line that describes the command.
    virtual void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) = 0;
    // [setup] The number attributes that must be finite when present: a
    // "nan", "inf" or "1e999" fails the load instead of leaving a default
    // that the robot would then drive to.
    virtual std::vector<const char*> FiniteAttributes() const { return {}; }
    // [setup] Tokenises the command's conditions after ReadXMLSpecific, so
    // that the cycle never parses one; false with the reason in error.
    virtual bool PrepareConditions(std::string& error)
    {
        (void)error;
        return true;
    }

    // [tick] Whether an evaluation may read or write program variables:
    // the interpreter then runs it under the memory's cycle hold
    // (ProgramMemory::CycleHold), else it runs it whoever holds them. True
    // unless the command knows it never does.
    virtual bool UsesProgramMemory() const { return true; }

    // Zeroes the robot joints at index m_NrRobotJoints and above (of six)
    // and the external axes at index m_NrExternalJoints and above (of three).
    void EliminateNonexistentJoints(std::array<float, 9>& joints) const;

    // ---- Program variables (any thread; throw on failure after an ERROR line)

    // Copies the variable into out and returns true. std::logic_error
    // without a program memory, std::invalid_argument "Command: Could not
    // find variable "<name>"!" when it is missing.
    bool GetVariableFromProgramMemory(const std::string& name, MemoryPosition* out) const;
    // A number variable's value; another type throws std::invalid_argument
    // "GetFromMemory: wrong variable type".
    float GetVariableNumberValue(const std::string& name) const;
    void SetVariableNumberValue(const std::string& name, float value);
    // One element (x y z a b c a1..a6 e1..e3, any letter case) of a position
    // variable; an unknown element throws "GetFromMemory: wrong element
    // access", another type "GetFromMemory: wrong variable type".
    float GetVariablePositionElement(const std::string& name, const std::string& element) const;
    // "name.element", split at the first dot; no dot throws "wrong variable type".
    float GetVariablePositionElement(const std::string& spec) const;
    // A number variable, or "name.element" of a position variable.
    float GetVariableNumberValueAny(const std::string& spec) const;
    // Writes one element; the other representation is not recomputed.
    void SetVariablePositionElement(const std::string& name, const std::string& element, float value);

    IPO* m_IPO = nullptr;
    ProgramMemory* m_ProgramMemory = nullptr;
    InterpreterControl* m_Control = nullptr;
    std::string m_TypeName;
    bool m_Valid = true;
    // Why m_Valid is false, where the command knows it: the load's error
    // names it, so the client learns more than "invalid command".
    std::string m_InvalidReason;
    int m_Predecessor = NOT_LINKED;
    int m_Successor1 = END_OF_PROGRAM;
    int m_Successor2 = END_OF_PROGRAM;
    int m_Successor3 = END_OF_PROGRAM;
    bool m_FirstCall = true;
    int m_NrRobotJoints = 6;
    int m_NrExternalJoints = 3;
    DataTypes::MotionLimits m_Limits;
    float m_VelPercent = 30.0f; // joint motions, percent of the joint maxima
    float m_Vel = 10.0f; // Cartesian path velocity, mm/s
    float m_VelUnits = 90.0f; // axis units per second (set-velocity command)
    float m_Acc = 30.0f; // percent
    float m_Smooth = 30.0f; // corner blending, percent
    bool m_Disabled = false;

protected:
    // " - Pre: %d - Succ: %d %d %d" with the four links.
    std::string LinksText() const;
};

// Commands that run without motion, evaluated once per cycle until they
// hand control on.
class LogicCommand : public Command {
public:
    // [tick] One step; cycleMs is the control cycle, state the cycle's
    // working robot state (the command may change it).
    virtual int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) = 0;
    // [tick] Whether the interpreter may run the next logic command in the same cycle.
    virtual bool IsCombinable() const = 0;
};

class CommandCondition;

// Commands whose target the path generator plans.
class MotionCommand : public Command {
public:
    enum MotionType : int { JOINT = 0, CARTESIAN = 1 };

    // [any]
    virtual MotionType GetMotionType() const = 0;
    // [path thread] The target from the state where the motion starts, and
    // the Cartesian velocity (mm/s), joint velocity, acceleration and
    // smoothing (percent) of the motion. Throws on a target it cannot give.
    virtual void GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel,
                                   float& velPercent, float& acc, float& smooth) = 0;
    // [tick] -1 to keep moving, else the code with which the motion ends.
    virtual int EvaluateAbortCondition(int cycleMs, DataTypes::RobotState* state) = 0;

protected:
    // The abort rule all motions share: m_Successor1 while text holds, else -1.
    int EvaluateAbort(CommandCondition& evaluator, const std::string& text, DataTypes::RobotState* state);
    // Hands out m_Vel, m_VelPercent, m_Acc, m_Smooth.
    void HandOutMotionParameters(float& vel, float& velPercent, float& acc, float& smooth) const;
};

// Commands that compute the robot's Cartesian set-point every cycle.
class ExternalMotionCommand : public Command {
public:
    // [any]
    virtual int GetMotionType() const = 0;
    // [tick] Moves the TCP pose in state to this cycle's set-point (or gives
    // its joints, GivenJoints); -1 while running.
    virtual int InterpolateExternalPath(int cycleMs, float override, DataTypes::RobotState* state) = 0;
    // [tick] As for motion commands.
    virtual int EvaluateAbortCondition(int cycleMs, DataTypes::RobotState* state) = 0;
    // [tick] The program stopped or failed while this command was current:
    // switch off what the command switched on in state (a dispensing
    // output must not stay on) and forget the run. The interpreter calls it
    // on a stop and after an exception of InterpolateExternalPath.
    virtual void OnProgramStopped(DataTypes::RobotState* state) { (void)state; }
    // [tick] The cycle's kinematic while InterpolateExternalPath runs (null
    // otherwise), at the joints of the state it is handed: a command may
    // look ahead along its way with it and leaves it at those joints.
    void SetCycleKinematic(Kinematic::RobotKinematic* kinematic) { m_CycleKinematic = kinematic; }
    // [tick] The arm's step of the cycle before (each joint's change of
    // set-point, whatever source made it) while InterpolateExternalPath
    // runs (null otherwise): a command holds its own steps within each
    // joint's limits from it.
    void SetCycleArmStep(const std::array<double, 9>* step) { m_CycleArmStep = step; }
    // [tick] After InterpolateExternalPath: the joints of this cycle's
    // set-point where the command gave them itself (state's pose is theirs),
    // null where the pose in state is to be solved. A step held joint by
    // joint within the limits off the way comes so: near a singularity
    // its pose would not solve back to the joints held.
    const std::array<float, 9>* GivenJoints() const { return m_JointsGiven ? &m_GivenJoints : nullptr; }

protected:
    Kinematic::RobotKinematic* m_CycleKinematic = nullptr;
    const std::array<double, 9>* m_CycleArmStep = nullptr;
    std::array<float, 9> m_GivenJoints{};
    bool m_JointsGiven = false;
};

} // namespace Zorvan::Programs
