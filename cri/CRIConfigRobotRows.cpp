// CONFIG keywords of the robot, its axes and its I/O.

#include "cri/CRIRows.h"

namespace Zorvan {

void AddCRIConfigRobotRows(CRIRowTable&) {}

} // namespace Zorvan
