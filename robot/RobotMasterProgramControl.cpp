// Program control that the cycle and the hardware operations need: stopping
// the motion program (the dynamic stop, referencing). Starting, pausing,
// loading and the position interface come with the program control.

#include "robot/RobotMaster.h"

namespace Zorvan {

void RobotMaster::StopProgram(Programs::IPO::StopReason reason)
{
    m_IPO.Stop(reason, "");
    m_MoveToIPO.Stop(reason, "");
    ResetVelocities();
}

} // namespace Zorvan
