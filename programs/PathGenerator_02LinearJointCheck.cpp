// The joint path's checks while it is planned: each target within the
// kinematic's limits and its forward computation, then the planned path
// every cycle.

#include "programs/PathGenerator_02Linear.h"

#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace Zorvan::Programs {

using DataTypes::RobotState;

void PathGenerator_02Linear::CheckJointTarget(const RobotState& target, Kinematic::RobotKinematic* forward) const
{
    std::array<double, 9> joints{};
    std::copy(target.targetJointPos.begin(), target.targetJointPos.end(), joints.begin());
    {
        std::lock_guard lock(m_KinematicMutex);
        if (m_Kinematic)
            m_Kinematic->CheckUserJointsWithinLimits(joints);
    }
    // What the kinematic's forward computation refuses (a delta's
    // linkage, arms that cannot meet).
    if (forward != nullptr)
        forward->SetJoints(target.targetJointPos, false);
}

void PathGenerator_02Linear::CheckJointPath(Kinematic::RobotKinematic& forward) const
{
    if (m_Elements.empty() || !(m_ElementEndTimes.back() > 0.0f))
        return;
    const double total = m_ElementEndTimes.back();
    // Every cycle of the planned path, at most MostPoints of them.
    constexpr double MostPoints = 65536.0;
    const double cycleMs = forward.m_CycleTimeMs > 0.0 ? forward.m_CycleTimeMs : 4.0;
    const double step = std::max(cycleMs, total / MostPoints);
    std::size_t element = 0;
    bool within = true;
    // Setting the joints leaves the limits as they are.
    Kinematic::JointLimits userLimits{};
    forward.GetMinMaxValues(userLimits);
    for (double t = 0.0;; t = std::min(t + step, total)) {
        while (element + 1 < m_Elements.size() && t >= m_ElementEndTimes[element])
            ++element;
        const float offset = element == 0 ? 0.0f : m_ElementEndTimes[element - 1];
        RobotState state;
        m_Elements[element]->GetPosition(static_cast<float>(t - offset), state);
        std::array<double, 9> joints{};
        std::copy(state.targetJointPos.begin(), state.targetJointPos.end(), joints.begin());
        try {
            forward.SetJoints(state.targetJointPos, false);
        } catch (const std::exception& e) {
            throw std::runtime_error(RefusedPose(m_Elements[element]->m_CommandIndex, e.what()));
        }
        // A blend may swing a joint past the targets on either side: a
        // step that leaves the limits refuses the path (one that starts
        // beyond them is the sampler's to judge).
        try {
            forward.CheckUserJointsWithinLimits(joints, userLimits);
            within = true;
        } catch (const std::exception& e) {
            if (within && t > 0.0)
                throw std::runtime_error(RefusedPose(m_Elements[element]->m_CommandIndex, e.what()));
            within = false;
        }
        if (!(t < total))
            break;
    }
}

} // namespace Zorvan::Programs
