// CONFIG keywords of the project around the robot.

#include "cri/CRIRows.h"

namespace Zorvan {

void AddCRIConfigProjectRows(CRIRowTable&) {}

} // namespace Zorvan
