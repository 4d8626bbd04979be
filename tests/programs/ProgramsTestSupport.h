#pragma once
// Fixtures of the program-memory tests: a state object of the test's own
// whose storage file lives in a temporary folder, a program memory on it,
// a recorder for the variable-change hook, and the kinematic clones the
// memory converts with, built from the robot-file fixtures.

#include "programs/ProgramMemory.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"
#include "kinematics/RobotKinematicCartesian.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZorvanTest {

using Zorvan::Programs::MemoryPosition;
using Zorvan::Programs::ProgramMemory;
using Zorvan::Programs::StoreContentType;

// Copies of what the variable-change hook received, in order.
class HookRecorder {
public:
    void Install(ProgramMemory& memory)
    {
        memory.SetVariableChangedCallback([this](std::shared_ptr<const MemoryPosition> variable) {
            std::lock_guard lock(m_Mutex);
            m_Seen.push_back(*variable);
        });
    }
    std::vector<MemoryPosition> Seen() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Seen;
    }
    std::size_t Count() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Seen.size();
    }
    std::vector<std::string> Names() const
    {
        std::lock_guard lock(m_Mutex);
        std::vector<std::string> names;
        for (const MemoryPosition& variable : m_Seen)
            names.push_back(variable.m_Name);
        return names;
    }
    void Reset()
    {
        std::lock_guard lock(m_Mutex);
        m_Seen.clear();
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<MemoryPosition> m_Seen;
};

// A kinematic of class K initialised from tests/data/programs/<file> as the
// robot master would (4 ms cycle).
template <typename K>
std::unique_ptr<Zorvan::Kinematic::RobotKinematic> KinematicFromFixture(const std::string& file)
{
    auto kinematic = std::make_unique<K>();
    kinematic->Init("TestRobot", "TestType", TestDataPath("programs/" + file).string(), 0);
    kinematic->m_CycleTimeMs = 4.0;
    return kinematic;
}

inline std::unique_ptr<Zorvan::Kinematic::RobotKinematic> SixAxisArm()
{
    return KinematicFromFixture<Zorvan::Kinematic::RobotKinematicArticulatedArm6Axis>("arm6.xml");
}

// The six-axis arm's state at the joints given: its TCP pose (A, B, C
// included) and those joints as targets.
inline DataTypes::RobotState SixAxisArmAt(const std::array<float, 9>& joints)
{
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> model = SixAxisArm();
    model->SetJoints(joints, false);
    DataTypes::RobotState state;
    model->GetPosition(state);
    state.UpdateABC();
    state.targetJointPos = joints;
    return state;
}

inline std::unique_ptr<Zorvan::Kinematic::RobotKinematic> Gantry()
{
    return KinematicFromFixture<Zorvan::Kinematic::RobotKinematicCartesian3Axis>("gantry3.xml");
}

// A state with the pose (mm, degrees) and the joints given.
inline DataTypes::RobotState PositionState(float x, float y, float z, float a, float b, float c,
                                           std::array<float, 9> joints = {})
{
    DataTypes::RobotState state;
    state.tcp.SetTranslation(x, y, z);
    state.SetABC(a, b, c);
    state.targetJointPos = joints;
    return state;
}

inline std::string JointsText(const std::array<float, 9>& joints)
{
    std::string text = "joints {";
    for (std::size_t i = 0; i < joints.size(); ++i)
        text += (i ? ", " : "") + std::to_string(joints[i]);
    return text + "}";
}

// A state object and a program memory of the test's own; the storage file
// goes to a temporary folder. The memory is built in the body of the
// fixture, after the state object, and destroyed before it.
class ProgramMemoryTest : public ::testing::Test {
protected:
    ProgramMemoryTest()
    {
        m_State.m_RootPath = m_Dir.Path();
        DrainRelay();
        m_Memory = std::make_unique<ProgramMemory>(m_State);
    }

    ProgramMemory& Memory() { return *m_Memory; }
    void InitializeWith(std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic)
    {
        m_Memory->Initialize(std::move(kinematic), &m_RobotState);
    }
    std::vector<std::string> LogTexts(Zorvan::Logging::LogLevel level) { return TextsOf(DrainRelay(), level); }

    TempDir m_Dir{"memory"};
    Zorvan::StateSingleton m_State;
    // The robot master's record that Initialize is given.
    DataTypes::RobotState m_RobotState;
    HookRecorder m_Hook;
    std::unique_ptr<ProgramMemory> m_Memory;
};

} // namespace ZorvanTest
