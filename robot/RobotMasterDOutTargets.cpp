// The DOut target tables as front ends change and read them.

#include "robot/RobotMaster.h"

namespace Zorvan {

void RobotMaster::SetDOutTargetStates(const DOutTargets& onReset, const DOutTargets& onError)
{
    std::lock_guard cycle(m_CycleMutex);
    m_DOutOnReset = onReset;
    m_DOutOnError = onError;
}

void RobotMaster::GetDOutTargetStates(DOutTargets& onReset, DOutTargets& onError) const
{
    std::lock_guard cycle(m_CycleMutex);
    onReset = m_DOutOnReset;
    onError = m_DOutOnError;
}

} // namespace Zorvan
