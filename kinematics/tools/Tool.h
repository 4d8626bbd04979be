#pragma once
// The tool mounted on the robot's flange: the fixed transform from the
// flange to the tool centre point (TCP) and, for grippers, a gripper state
// from 0 (closed, gripping) to 100 (open, released) that the concrete class
// maps onto digital outputs or a bus axis once per control cycle.
//
// Tool files live below <root>/Data/Tools; a tool is named by its path
// relative to that folder (subfolders allowed). Absolute names and names
// with ".." are refused like a missing file, so a name from a client cannot
// reach a file elsewhere.
//
// Threads (the tags of hardware/HardwareProtocol.h): a kinematic and all
// its clones share one tool object and only read m_ToolMatrix /
// m_ToolMatrixInverse, which are set once at Init. The gripper state is
// three atomic floats: the control cycle runs Update and SetTargetState,
// [front end] threads may call SetTargetState and SetHWPosition.
//
// [tick]: Update (and the class's UpdateInternal), SetTargetState,
// SetCurrentState, JogGripper: bounded, no allocation, no logging.
// Everything else is [setup].

#include "core/Matrix44.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tinyxml2 {
class XMLElement;
}

namespace DataTypes {
struct RobotState;
}

namespace Zorvan::Kinematic::Tool {

// Every failure of reading a tool file.
class ToolConfigurationException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Tool {
public:
    virtual ~Tool();
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    // [setup, front end] Reads Data/Tools/<fileName> below the root path, builds the transforms
    // and the gripper scale. Throws ToolConfigurationException.
    virtual void Init(const std::string& fileName);
    // [setup, front end] The class's own attributes of the file's INTERFACE element.
    virtual void ParseInterfaceConfig(const tinyxml2::XMLElement& interface) = 0;
    // [tick] Maps the gripper state onto the robot state.
    virtual void UpdateInternal(DataTypes::RobotState& state) = 0;

    // A pure flange tool: identity transform, no gripper scale.
    void InitEmpty();
    // The reading step of Init for a complete path. Throws
    // ToolConfigurationException.
    void ReadConfigFile(const std::filesystem::path& path);

    // The lower-cased Protocol of a tool file; empty for an empty name.
    // Throws ToolConfigurationException.
    static std::string ReadGripperProtocolFromFile(const std::string& fileName);
    // True when the name is acceptable and names a regular file.
    static bool CheckConfigFileExists(const std::string& fileName);
    // Data/Tools/<fileName> below the root path, or false (with a log line)
    // for an empty or absolute name or one with "..".
    static bool ToolFilePath(const std::string& fileName, std::filesystem::path& path);

    // m_Filename without its first two folders when it lies below "MyRobots".
    std::string GetFilenameNonTemporary() const;

    // [tick] Clamped to 0..100.
    void SetTargetState(float state);
    // [tick] Clamped to 0..100; moves the hardware position with it when the
    // tool has a gripper scale.
    void SetCurrentState(float state);
    // The gripper's read-back position: target and current state follow it
    // (unclamped) when the tool has a gripper scale.
    void SetHWPosition(float position);
    // [any] The hardware position of a gripper state: MotionMin + scale x
    // state where the tool has a gripper scale, else the state itself.
    float HWPositionOfState(float state) const;
    // [tick] Moves the target by m_MotionVel per unit of input (-1..1).
    void JogGripper(float input);
    // [tick] UpdateInternal, then the current state into targetToolAxes[0]
    // and the hardware position into actualToolAxes[0].
    void Update(DataTypes::RobotState& state);

    float GetTargetState() const { return m_TargetState.load(std::memory_order_relaxed); }
    float GetCurrentState() const { return m_CurrentState.load(std::memory_order_relaxed); }
    float GetHWPosition() const { return m_HWPosition.load(std::memory_order_relaxed); }

    // Tool file name relative to the tools folder; empty without a file.
    std::string m_Filename;
    // KINEMATIC Motion and INTERFACE Protocol, lower-cased.
    std::string m_Motion;
    std::string m_Protocol;
    // TCP offset in the flange frame: mm and degrees (A about x, C about z).
    float m_OffsetX = 0.0f;
    float m_OffsetY = 0.0f;
    float m_OffsetZ = 0.0f;
    float m_OffsetA = 0.0f;
    float m_OffsetB = 0.0f;
    float m_OffsetC = 0.0f;
    // Flange to TCP.
    DataTypes::Matrix44 m_ToolMatrix;
    // TCP to flange: the inverse of m_ToolMatrix.
    DataTypes::Matrix44 m_ToolMatrixInverse;
    // Hardware units per percent of gripper state, (MotionMax - MotionMin) / 100.
    float m_StateScale = 0.0f;
    // Bus gripper: hardware units per cycle; jogging: percent per input unit.
    float m_MotionVel = 3.0f;
    // Hardware position at state 0 and at state 100.
    float m_MotionMin = 0.0f;
    float m_MotionMax = 0.0f;

protected:
    Tool() = default;

    // Gripper state 0..100 and the position in hardware units.
    std::atomic<float> m_TargetState{0.0f};
    std::atomic<float> m_CurrentState{0.0f};
    std::atomic<float> m_HWPosition{0.0f};
};

} // namespace Zorvan::Kinematic::Tool
