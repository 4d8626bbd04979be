// Settings the project file carries: the program default state.

#include "robot/RobotMaster.h"

namespace Zorvan {

void RobotMaster::SetProgramDefaultState(int state)
{
    m_IPO.m_StopOnError.store(state != 0);
}

int RobotMaster::GetProgramDefaultState() const
{
    return m_IPO.m_StopOnError.load() ? 1 : 0;
}

} // namespace Zorvan
