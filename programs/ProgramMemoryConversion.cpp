// Program variables: the conversions between joints and poses on the
// memory's kinematic clone, and the warning when one fails.

#include "programs/ProgramMemory.h"
#include "programs/ProgramMemoryContent.h"

#include "core/Log.h"
#include "kinematics/RobotKinematic.h"

#include <exception>
#include <mutex>
#include <string>

namespace Zorvan::Programs {

using Logging::LogLevel;

// ---- Conversions ------------------------------------------------------------

ProgramMemory::ConversionResult ProgramMemory::Convert(DataTypes::RobotState& state, StoreContentType contentType,
                                                       const PositionValues& previous, const std::array<float, 9>& seed,
                                                       bool* missed)
{
    ConversionResult result;
    if (!Converts(contentType))
        return result;
    std::unique_lock lock(m_KinematicMutex, std::defer_lock);
    if (HoldHere() != nullptr) {
        // The cycle's hold has the clone.
    } else if (missed == nullptr) {
        lock.lock();
    } else if (!lock.try_lock()) {
        *missed = true;
        return result;
    }
    if (!m_Kinematic) {
        if (contentType == StoreContentType::Joints)
            throw std::logic_error("kinematic not set in ProgramMemory");
        return result; // joints stay as given until a kinematic exists
    }
    try {
        if (contentType == StoreContentType::Joints) {
            m_Kinematic->SetJoints(state.targetJointPos, false);
            m_Kinematic->GetPosition(state);
            state.UpdateABC();
        } else {
            // Start from the robot's current joints, so that the solution
            // keeps the configuration the robot is in.
            if (m_CurrentState != nullptr)
                m_Kinematic->SetJoints(seed, false);
            // A stored pose moves nothing: a wrist that turns far from the
            // seed is no jump within a cycle (a move to it is judged then).
            const Kinematic::RobotKinematic::PoseOnly poseOnly(*m_Kinematic);
            Kinematic::JointArray joints = state.targetJointPos;
            m_Kinematic->SetPosition(state.tcp, joints);
            m_Kinematic->GetJoints(joints);
            state.targetJointPos = joints;
        }
    } catch (const std::exception& e) {
        result.failed = true;
        result.error = e.what();
    } catch (const char* text) {
        result.failed = true;
        result.error = text != nullptr ? text : "";
    }
    if (result.failed) {
        // Keep the half that was given and the other half as it was: joints
        // the kinematic happened to leave would drive a joint move to a
        // place nobody asked for.
        if (contentType == StoreContentType::Cartesian) {
            for (std::size_t j = 0; j < 6; ++j)
                state.targetJointPos[j] = previous.targetJointPos[j];
        } else {
            state.tcp = previous.tcp;
            state.a = previous.a;
            state.b = previous.b;
            state.c = previous.c;
        }
    }
    return result;
}

void ProgramMemory::LogConversionFailure(std::string_view name, StoreContentType contentType,
                                         const ConversionResult& result)
{
    if (!result.failed)
        return;
    const std::string lower = ToLowerCase(name);
    if (contentType == StoreContentType::Cartesian)
        Log::instance()->addInternal(LogLevel::WARN,
                                     "ProgramMemory: No joints for the pose of variable \"%s\" (%s): pose stored as "
                                     "given, joints kept",
                                     lower.c_str(), result.error.c_str());
    else
        Log::instance()->addInternal(LogLevel::WARN,
                                     "ProgramMemory: No pose for the joints of variable \"%s\" (%s): joints stored as "
                                     "given, pose kept",
                                     lower.c_str(), result.error.c_str());
}

} // namespace Zorvan::Programs
